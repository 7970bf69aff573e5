// Terminal input to BIOS key words. The sequences follow xterm's PC-style
// function keys, which tmux and libvterm share, plus the Linux console's
// ESC [ [ A..E and rxvt's ESC [ 7~ / 8~ for Home and End.
#include "platform/host/key_decoder.h"

#include "platform/emu/keyboard.h"
#include "platform/host/cp437_utf8.h"

namespace host {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t DEL = 0x7F;

// Key words of the PC keyboard (scan code in the high byte).
constexpr uint16_t KEY_ESC = 0x011B;
constexpr uint16_t KEY_CTRL_BREAK = 0x0000;
constexpr uint16_t KEY_BACKSPACE = 0x0E08;
constexpr uint16_t KEY_SHIFT_TAB = 0x0F00;
constexpr uint16_t KEY_HOME = 0x4700;
constexpr uint16_t KEY_UP = 0x4800;
constexpr uint16_t KEY_PGUP = 0x4900;
constexpr uint16_t KEY_LEFT = 0x4B00;
constexpr uint16_t KEY_RIGHT = 0x4D00;
constexpr uint16_t KEY_END = 0x4F00;
constexpr uint16_t KEY_DOWN = 0x5000;
constexpr uint16_t KEY_PGDN = 0x5100;
constexpr uint16_t KEY_INS = 0x5200;
constexpr uint16_t KEY_DEL = 0x5300;

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl).
constexpr int MOD_NONE = 1;
constexpr int MOD_SHIFT = 2;
constexpr int MOD_ALT = 3;
constexpr int MOD_CTRL = 5;

// The scan code of function key n (1-12) with a modifier, or 0 for a
// combination the PC keyboard has no code for.
uint8_t function_scan(int n, int mod) {
    // F1-F10: plain 3Bh.., Shift 54h.., Ctrl 5Eh.., Alt 68h..;
    // F11-F12: plain 85h, Shift 87h, Ctrl 89h, Alt 8Bh.
    int low = 0, high = 0;
    switch (mod) {
    case MOD_NONE: low = 0x3B; high = 0x85; break;
    case MOD_SHIFT: low = 0x54; high = 0x87; break;
    case MOD_CTRL: low = 0x5E; high = 0x89; break;
    case MOD_ALT: low = 0x68; high = 0x8B; break;
    default: return 0;
    }
    if (n >= 1 && n <= 10) return static_cast<uint8_t>(low + n - 1);
    if (n == 11 || n == 12) return static_cast<uint8_t>(high + n - 11);
    return 0;
}

// The function key ESC [ n ~ stands for (0: none).
int function_of_tilde(int n) {
    if (n >= 11 && n <= 15) return n - 10;  // F1-F5 of rxvt and old xterm
    if (n >= 17 && n <= 21) return n - 11;  // F6-F10
    if (n == 23 || n == 24) return n - 12;  // F11, F12
    return 0;
}

// The editing keys ESC [ n ~ (0: none).
uint16_t editing_of_tilde(int n) {
    switch (n) {
    case 1: case 7: return KEY_HOME;
    case 2: return KEY_INS;
    case 3: return KEY_DEL;
    case 4: case 8: return KEY_END;
    case 5: return KEY_PGUP;
    case 6: return KEY_PGDN;
    default: return 0;
    }
}

// Cursor keys by their final byte, as ESC [ x and ESC O x share them (0: none).
uint16_t cursor_key(uint8_t final_byte) {
    switch (final_byte) {
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case 'H': return KEY_HOME;
    case 'F': return KEY_END;
    default: return 0;
    }
}

bool is_final(uint8_t b) { return b >= 0x40 && b <= 0x7E; }

}  // namespace

void KeyDecoder::feed(const uint8_t* bytes, size_t count, emu::Nanos now) {
    for (size_t i = 0; i < count; ++i) {
        advance(now);
        byte(bytes[i]);
        deadline_ = state_ == State::Ground ? emu::NEVER : now + ESC_TIMEOUT;
    }
}

void KeyDecoder::advance(emu::Nanos now) {
    if (state_ == State::Ground || now < deadline_) return;
    if (state_ == State::Escape) push(KEY_ESC);
    // Anything longer was a sequence cut short: dropped.
    reset_sequence();
}

emu::Nanos KeyDecoder::deadline() const { return state_ == State::Ground ? emu::NEVER : deadline_; }

bool KeyDecoder::pop(uint16_t* word) {
    if (count_ == 0) return false;
    *word = queue_[head_];
    head_ = (head_ + 1) % QUEUE_KEYS;
    --count_;
    return true;
}

void KeyDecoder::push(uint16_t word) {
    if (count_ == QUEUE_KEYS) return;  // only when fed beyond room()
    queue_[(head_ + count_) % QUEUE_KEYS] = word;
    ++count_;
}

void KeyDecoder::reset_sequence() {
    state_ = State::Ground;
    deadline_ = emu::NEVER;
    nparams_ = 0;
    odd_ = false;
    more_ = 0;
}

void KeyDecoder::start_utf8(uint32_t bits, int more, uint32_t least) {
    state_ = State::Utf8;
    code_ = bits;
    more_ = more;
    least_ = least;
}

// Parameters past MAX_PARAMS are counted (so the sequence is known to be
// none of ours) but not kept.
void KeyDecoder::begin_param() {
    if (nparams_ < MAX_PARAMS) params_[nparams_] = 0;
    if (nparams_ <= MAX_PARAMS) ++nparams_;
}

void KeyDecoder::byte(uint8_t b) {
    switch (state_) {
    case State::Ground:
        if (b == ESC) {
            state_ = State::Escape;
        } else if (b == CTRL_C) {
            push(KEY_CTRL_BREAK);
        } else if (b == DEL) {
            push(KEY_BACKSPACE);  // what terminals send for the Backspace key
        } else if (b < 0x80) {
            push(emu::key_word_for_char(b));
        } else if (b >= 0xC2 && b <= 0xDF) {
            start_utf8(b & 0x1Fu, 1, 0x80);
        } else if (b >= 0xE0 && b <= 0xEF) {
            start_utf8(b & 0x0Fu, 2, 0x800);
        } else if (b >= 0xF0 && b <= 0xF4) {
            start_utf8(b & 0x07u, 3, 0x10000);
        }
        // else: a byte that cannot start a UTF-8 character, dropped
        return;

    case State::Escape:
        if (b == '[') {
            state_ = State::Csi;
            nparams_ = 0;
            odd_ = false;
        } else if (b == 'O') {
            state_ = State::Ss3;
            nparams_ = 0;
            odd_ = false;
        } else if (b == ESC) {
            push(KEY_ESC);  // the first of two Esc presses; the second waits
        } else {
            // Esc pressed and another key at once: both keys.
            push(KEY_ESC);
            reset_sequence();
            byte(b);
        }
        return;

    case State::Csi:
    case State::Ss3:
        if (state_ == State::Csi && b == '[' && nparams_ == 0 && !odd_) {
            state_ = State::CsiBracket;
        } else if (b >= '0' && b <= '9') {
            if (nparams_ == 0) begin_param();
            if (nparams_ <= MAX_PARAMS) {
                int& p = params_[nparams_ - 1];
                p = p * 10 + (b - '0');
                if (p > PARAM_MAX) p = PARAM_MAX;
            }
        } else if (b == ';') {
            if (nparams_ == 0) begin_param();
            begin_param();
        } else if (b >= 0x20 && b <= 0x3F) {
            odd_ = true;  // private markers and intermediates: no key of ours
        } else if (is_final(b)) {
            if (state_ == State::Csi) {
                finish_csi(b);
            } else {
                finish_ss3(b);
            }
            reset_sequence();
        } else {
            // A control or non-ASCII byte cannot belong to a sequence: the
            // sequence so far is dropped and the byte counts on its own.
            reset_sequence();
            if (b == ESC) {
                state_ = State::Escape;
            } else {
                byte(b);
            }
        }
        return;

    case State::CsiBracket:
        reset_sequence();
        if (b >= 'A' && b <= 'E') {
            push(static_cast<uint16_t>(function_scan(b - 'A' + 1, MOD_NONE) << 8));  // Linux console F1-F5
        } else if (!is_final(b)) {
            byte(b);
        }
        return;

    case State::Utf8:
        if ((b & 0xC0) != 0x80) {
            reset_sequence();  // a character cut short: dropped
            byte(b);
            return;
        }
        code_ = (code_ << 6) | (b & 0x3Fu);
        if (--more_ > 0) return;
        reset_sequence();
        if (code_ >= least_ && code_ <= 0x10FFFF && (code_ < 0xD800 || code_ > 0xDFFF)) {
            // Only the characters of 80h-FFh: a glyph of the control range
            // (a pasted smiley) must not turn into a Ctrl key.
            int c = cp437_from_glyph(code_);
            if (c >= 0x80) push(emu::key_word_for_char(static_cast<uint8_t>(c)));
        }
        return;
    }
}

void KeyDecoder::finish_csi(uint8_t final_byte) {
    if (odd_ || nparams_ > 2) return;
    int first = nparams_ >= 1 ? params_[0] : 1;
    int mod = nparams_ >= 2 ? params_[1] : MOD_NONE;
    if (mod == 0) mod = MOD_NONE;
    if (final_byte == '~') {
        if (int fn = function_of_tilde(first)) {
            if (uint8_t scan = function_scan(fn, mod)) push(static_cast<uint16_t>(scan << 8));
        } else if (uint16_t key = editing_of_tilde(first); key != 0 && mod == MOD_NONE) {
            push(key);
        }
        return;
    }
    if (first != 1) return;
    if (final_byte >= 'P' && final_byte <= 'S') {
        // xterm's F1-F4 with a modifier: ESC [ 1 ; m P..S.
        if (uint8_t scan = function_scan(final_byte - 'P' + 1, mod)) push(static_cast<uint16_t>(scan << 8));
    } else if (final_byte == 'Z' && mod == MOD_NONE) {
        push(KEY_SHIFT_TAB);
    } else if (uint16_t key = cursor_key(final_byte); key != 0 && mod == MOD_NONE) {
        push(key);
    }
}

void KeyDecoder::finish_ss3(uint8_t final_byte) {
    if (odd_ || nparams_ > 1) return;
    // Some terminals put a modifier in SS3 form: ESC O 5 P.
    int mod = nparams_ == 1 ? params_[0] : MOD_NONE;
    if (mod == 0) mod = MOD_NONE;
    if (final_byte >= 'P' && final_byte <= 'S') {
        if (uint8_t scan = function_scan(final_byte - 'P' + 1, mod)) push(static_cast<uint16_t>(scan << 8));
    } else if (uint16_t key = cursor_key(final_byte); key != 0 && mod == MOD_NONE) {
        push(key);
    }
}

}  // namespace host
