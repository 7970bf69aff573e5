// The sysop's keys: bytes from a raw-mode xterm-like terminal (xterm, tmux,
// the Linux console) decoded into BIOS key words (scan code in the high
// byte, character in the low byte), as a PC keyboard would have stored
// them. Pure: the caller reads the terminal and supplies the time.
//
// Decoded:
// - F1-F4 as ESC O P..S or ESC [ 11~..14~, the Linux console's ESC [ [ A..E
//   (F1-F5); F5-F10 as ESC [ 15~, 17~..21~; with Shift, Ctrl or Alt
//   (ESC [ 21;5~ is Ctrl-F10, 6700h) the PC's shifted function keys;
// - Home ESC [ 1~ / ESC [ H / ESC O H (also 7~), End ESC [ 4~ / ESC [ F /
//   ESC O F (also 8~), PgUp ESC [ 5~, PgDn ESC [ 6~, Ins ESC [ 2~, Del
//   ESC [ 3~, the arrows ESC [ A..D and ESC O A..D;
// - ESC with nothing after it for ESC_TIMEOUT: the Esc key 011Bh;
// - Ctrl-C: Ctrl-Break 0000h (no terminal has that key); CR Enter 1C0Dh;
//   7Fh Backspace 0E08h; other bytes below 80h the key words a US keyboard
//   gives (emu::key_word_for_char);
// - UTF-8: a character CP437 has (80h-FFh) as that byte; others dropped.
// Any other escape sequence is read to its end and dropped whole, so none
// of its bytes turns into keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/emu/machine.h"

namespace host {

// How long a lone ESC waits for the rest of a sequence before it counts
// as the Esc key. Terminals send a sequence in one write, so its bytes
// follow within microseconds; a person cannot type that fast.
constexpr emu::Nanos ESC_TIMEOUT = 50LL * 1000000;

class KeyDecoder {
public:
    // Decoded keys not yet taken. Every input byte makes at most one key,
    // so feeding at most room() bytes never loses one.
    static constexpr int QUEUE_KEYS = 64;

    // Bytes read from the terminal at time `now`.
    void feed(const uint8_t* bytes, size_t count, emu::Nanos now);
    // Time has reached `now`: a sequence still unfinished at its deadline
    // ends (a lone ESC as the Esc key, anything longer dropped).
    void advance(emu::Nanos now);
    // When advance() must next be called although no byte arrives: the
    // deadline of an unfinished sequence, or emu::NEVER.
    emu::Nanos deadline() const;

    // The oldest decoded key word; false when none is waiting.
    bool pop(uint16_t* word);
    int waiting() const { return count_; }
    // An Esc still waiting for the rest of its sequence becomes a key of its
    // own when another key follows at once, so its place is kept free.
    int room() const {
        int r = QUEUE_KEYS - count_ - (state_ == State::Escape ? 1 : 0);
        return r > 0 ? r : 0;
    }

private:
    enum class State { Ground, Escape, Csi, CsiBracket, Ss3, Utf8 };

    void byte(uint8_t b);
    void push(uint16_t word);
    void finish_csi(uint8_t final_byte);
    void finish_ss3(uint8_t final_byte);
    void reset_sequence();
    void start_utf8(uint32_t bits, int more, uint32_t least);
    void begin_param();

    State state_ = State::Ground;
    emu::Nanos deadline_ = emu::NEVER;
    // Parameters of the sequence being read (ESC [ 21;5~ has two).
    static constexpr int MAX_PARAMS = 4;
    static constexpr int PARAM_MAX = 9999;
    int params_[MAX_PARAMS] = {};
    int nparams_ = 0;
    bool odd_ = false;  // a private marker or intermediate byte: not a key we know
    // A UTF-8 character in progress.
    uint32_t code_ = 0;
    int more_ = 0;       // continuation bytes still to come
    uint32_t least_ = 0; // the smallest code point its length may encode

    uint16_t queue_[QUEUE_KEYS] = {};
    int head_ = 0, count_ = 0;
};

}  // namespace host
