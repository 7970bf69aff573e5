// Telnet on the caller's line: a pure, stateful filter both ways for a line
// opened with ",telnet".
//
// A telnet client sends nothing on connect when given an explicit port, so
// the door offers what a character-at-a-time terminal needs: it will echo
// (the client then stops echoing locally) and it will suppress go-ahead
// (IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD: FF FB 01 FF FB 03). BINARY
// is accepted both ways when the client asks, since the door's bytes are
// 8-bit CP437; every other option is refused (DONT to a WILL, WONT to a
// DO). On a socket the BBS handed over, the BBS has already negotiated:
// the filter then starts as if ECHO and SUPPRESS-GO-AHEAD were agreed,
// sends no offer of its own and only answers what the client asks.
//
// From the client: IAC IAC is a data byte FFh; other commands (NOP, GA, AYT,
// IP, ...) are dropped; a subnegotiation (IAC SB ... IAC SE) is dropped
// whole; option requests are answered as above. CR NUL (Enter in the
// network virtual terminal) and CR LF (a client set to send end-of-line)
// both reach the door as the CR that Enter is on a PC; DEL (the Backspace
// key of most clients) and IAC EC reach it as BS, the PC's Backspace. A
// command split across reads is completed by the next read.
//
// To the client: a data byte FFh is doubled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// Telnet commands (RFC 854) and the options the door knows.
enum : uint8_t {
    TELNET_SE = 240,    // end of subnegotiation
    TELNET_NOP = 241,
    TELNET_EC = 247,    // erase character
    TELNET_GA = 249,    // go ahead
    TELNET_SB = 250,    // subnegotiation begins
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,   // interpret as command
};
enum : uint8_t {
    TELOPT_BINARY = 0,
    TELOPT_ECHO = 1,
    TELOPT_SGA = 3,     // suppress go-ahead
};

class TelnetFilter {
public:
    // negotiate: the door opened the call itself (tcp, tcp-listen) and
    // offers its options; false for a socket the BBS handed over.
    explicit TelnetFilter(bool negotiate);

    // What to send at the start of the call (nothing when not negotiating).
    void start(std::vector<uint8_t>& to_client);

    // Client to door: data bytes for the door go to `data`, answers to the
    // client's requests (already telnet, not to be escaped) to `to_client`.
    void decode(const uint8_t* in, size_t n, std::vector<uint8_t>& data, std::vector<uint8_t>& to_client);

    // Door to client: one data byte, FFh doubled.
    static void encode(uint8_t byte, std::vector<uint8_t>& to_client);

    // Whether an option is in effect on the door's side (WILL agreed) or
    // on the client's side (DO agreed).
    bool ours(uint8_t option) const { return us_[option].on; }
    bool theirs(uint8_t option) const { return them_[option].on; }

private:
    enum class State { Data, Cr, Iac, Option, Sub, SubIac };
    // One side of an option: in effect, and whether the door asked for a
    // change it has not yet heard back about (so the answer is not answered).
    struct Side {
        bool on = false;
        bool asked = false;
    };

    void request(uint8_t verb, uint8_t option, std::vector<uint8_t>& to_client);
    static void send(uint8_t verb, uint8_t option, std::vector<uint8_t>& to_client);

    State state_ = State::Data;
    uint8_t verb_ = 0;
    bool negotiate_;
    Side us_[256];
    Side them_[256];
};

}  // namespace host
