// Telnet option handling and IAC escaping on the caller's line.
#include "platform/host/telnet.h"

namespace host {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t BS = 0x08;
constexpr uint8_t DEL = 0x7F;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t NUL = 0x00;

// The options the door will perform itself, and those it lets the client
// perform; everything else is refused.
bool door_performs(uint8_t option) {
    return option == TELOPT_ECHO || option == TELOPT_SGA || option == TELOPT_BINARY;
}
bool client_may_perform(uint8_t option) { return option == TELOPT_SGA || option == TELOPT_BINARY; }

}  // namespace

TelnetFilter::TelnetFilter(bool negotiate) : negotiate_(negotiate) {
    if (!negotiate_) {
        // What a BBS negotiates before it runs a door.
        us_[TELOPT_ECHO].on = true;
        us_[TELOPT_SGA].on = true;
    }
}

void TelnetFilter::send(uint8_t verb, uint8_t option, std::vector<uint8_t>& to_client) {
    to_client.push_back(TELNET_IAC);
    to_client.push_back(verb);
    to_client.push_back(option);
}

void TelnetFilter::start(std::vector<uint8_t>& to_client) {
    if (!negotiate_) return;
    for (uint8_t option : {TELOPT_ECHO, TELOPT_SGA}) {
        us_[option].asked = true;
        send(TELNET_WILL, option, to_client);
    }
}

// The client's DO, DONT, WILL or WONT for an option. A request that would
// not change anything is not answered, and an answer to the door's own
// request is not answered again, so the two ends cannot loop.
void TelnetFilter::request(uint8_t verb, uint8_t option, std::vector<uint8_t>& to_client) {
    bool door_side = verb == TELNET_DO || verb == TELNET_DONT;
    bool wants_on = verb == TELNET_DO || verb == TELNET_WILL;
    Side& side = door_side ? us_[option] : them_[option];
    bool supported = door_side ? door_performs(option) : client_may_perform(option);
    uint8_t yes = door_side ? TELNET_WILL : TELNET_DO;
    uint8_t no = door_side ? TELNET_WONT : TELNET_DONT;

    bool answer = !side.asked;
    side.asked = false;
    if (wants_on) {
        if (side.on) return;
        if (!supported) {
            send(no, option, to_client);
            return;
        }
        side.on = true;
        if (answer) send(yes, option, to_client);
        return;
    }
    if (!side.on) return;
    side.on = false;
    if (answer) send(no, option, to_client);
}

void TelnetFilter::decode(const uint8_t* in, size_t n, std::vector<uint8_t>& data,
                          std::vector<uint8_t>& to_client) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = in[i];
        switch (state_) {
        case State::Cr:
            state_ = State::Data;
            if (b == NUL || b == LF) break;
            [[fallthrough]];
        case State::Data:
            if (b == TELNET_IAC) {
                state_ = State::Iac;
            } else if (b == DEL) {
                // A telnet client's Backspace key sends DEL; the door's
                // editors take the PC's Backspace, BS.
                data.push_back(BS);
            } else {
                data.push_back(b);
                if (b == CR) state_ = State::Cr;
            }
            break;
        case State::Iac:
            if (b == TELNET_IAC) {
                data.push_back(b);
                state_ = State::Data;
            } else if (b == TELNET_EC) {
                data.push_back(BS);  // erase character: the same Backspace
                state_ = State::Data;
            } else if (b >= TELNET_WILL) {
                verb_ = b;
                state_ = State::Option;
            } else if (b == TELNET_SB) {
                state_ = State::Sub;
            } else {
                state_ = State::Data;  // NOP, GA, AYT, IP and the rest: dropped
            }
            break;
        case State::Option:
            request(verb_, b, to_client);
            state_ = State::Data;
            break;
        case State::Sub:
            if (b == TELNET_IAC) state_ = State::SubIac;
            break;
        case State::SubIac:
            // IAC IAC inside is a data byte of the subnegotiation; IAC SE
            // ends it. Anything else is malformed: the subnegotiation is
            // taken as ended, so a lost SE cannot swallow the call.
            if (b == TELNET_IAC) {
                state_ = State::Sub;
            } else {
                state_ = State::Data;
                if (b != TELNET_SE) {
                    // Read it as the command it would be after an IAC.
                    const uint8_t again[2] = {TELNET_IAC, b};
                    decode(again, 2, data, to_client);
                }
            }
            break;
        }
    }
}

void TelnetFilter::encode(uint8_t byte, std::vector<uint8_t>& to_client) {
    to_client.push_back(byte);
    if (byte == TELNET_IAC) to_client.push_back(TELNET_IAC);
}

}  // namespace host
