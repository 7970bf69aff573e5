// The ANSI.SYS-like console driver. It draws only through INT 10h as the
// vector table holds it, and reads the cursor back (03h) before every step,
// so a handler on INT 10h that moves the cursor or clips a window is obeyed
// as ANSI.SYS would obey it.
#include "platform/emu/console.h"

#include <cstdio>

#include "platform/emu/keyboard.h"
#include "platform/emu/video.h"

namespace emu {

namespace {

constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t TAB = 0x09;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t ESC = 0x1B;

constexpr int LAST_ROW = SCREEN_ROWS - 1;
constexpr int LAST_COL = SCREEN_COLUMNS - 1;
constexpr int TAB_WIDTH = 8;

// What DOS's console device puts in BX for teletype: page 0, light grey
// (the colour only matters in graphics modes).
constexpr uint16_t TELETYPE_BX = 0x0007;

// Select graphic rendition parameters.
enum : int {
    SGR_RESET = 0,
    SGR_BOLD = 1,
    SGR_BLINK = 5,
    SGR_REVERSE = 7,
    SGR_CONCEAL = 8,
    SGR_NORMAL_INTENSITY = 22,
    SGR_BLINK_OFF = 25,
    SGR_REVERSE_OFF = 27,
    SGR_CONCEAL_OFF = 28,
    SGR_FOREGROUND = 30,  // 30-37
    SGR_FOREGROUND_DEFAULT = 39,
    SGR_BACKGROUND = 40,  // 40-47
    SGR_BACKGROUND_DEFAULT = 49,
};

// ANSI colour numbers (black red green yellow blue magenta cyan white) as PC
// colours, whose bits are blue 1, green 2, red 4.
constexpr int PC_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int DEFAULT_FOREGROUND = 7;
constexpr int DEFAULT_BACKGROUND = 0;

int clip(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace

Console::Console(Machine& m) : m_(m) {}

void Console::write(uint8_t b) {
    m_.wiring().console_byte(b);
    m_.note_activity();
    switch (state_) {
    case State::Text:
        if (b == ESC) {
            state_ = State::Escape;
        } else {
            text(b);
        }
        break;
    case State::Escape:
        if (b == '[') {
            state_ = State::Params;
            seq_bytes_ = 2;
            nparams_ = 0;
        } else if (b != ESC) {
            // Not a control sequence: the ESC is dropped, the byte shown.
            state_ = State::Text;
            text(b);
        }
        break;
    case State::Params:
    case State::Quoted:
        sequence_byte(b);
        break;
    }
}

void Console::sequence_byte(uint8_t b) {
    if (++seq_bytes_ > MAX_SEQUENCE_BYTES) {
        state_ = State::Text;
        text(b);
        return;
    }
    if (state_ == State::Quoted) {
        if (b == quote_) state_ = State::Params;
        return;
    }
    if (nparams_ == 0 && (is_digit(b) || b == ';' || b == '"' || b == '\'')) {
        params_[0] = -1;
        nparams_ = 1;
    }
    int current = nparams_ - 1;
    if (is_digit(b)) {
        if (current < MAX_PARAMS) {
            int v = params_[current] < 0 ? 0 : params_[current];
            v = v * 10 + (b - '0');
            params_[current] = v > PARAM_MAX ? PARAM_MAX : v;
        }
    } else if (b == ';') {
        if (nparams_ < MAX_PARAMS) params_[nparams_] = -1;
        if (nparams_ <= MAX_PARAMS) ++nparams_;
    } else if (b == '"' || b == '\'') {
        // A string of a key redefinition: skipped to its closing quote.
        quote_ = b;
        state_ = State::Quoted;
    } else if (b == '=' || b == '?') {
        // The private marker of the mode sequences (ESC[=7h, ESC[?7h).
    } else if (b < 0x20) {
        // A control character breaks the sequence off and acts as itself.
        state_ = State::Text;
        if (b == ESC) {
            state_ = State::Escape;
        } else {
            text(b);
        }
    } else {
        state_ = State::Text;
        finish(b);
    }
}

int Console::param(int n, int dflt) const {
    if (n >= nparams_ || n >= MAX_PARAMS || params_[n] < 0) return dflt;
    return params_[n];
}

void Console::finish(uint8_t final_byte) {
    int row = 0, col = 0;
    // Cursor moves take a count of at least 1: 0 means 1 as well.
    int count = param(0, 1) < 1 ? 1 : param(0, 1);
    switch (final_byte) {
    case 'A':  // CUU, cursor up
        read_cursor(&row, &col);
        set_cursor(row - count, col);
        break;
    case 'B':  // CUD, cursor down
        read_cursor(&row, &col);
        set_cursor(row + count, col);
        break;
    case 'C':  // CUF, cursor forward
        read_cursor(&row, &col);
        set_cursor(row, col + count);
        break;
    case 'D':  // CUB, cursor back
        read_cursor(&row, &col);
        set_cursor(row, col - count);
        break;
    case 'H':  // CUP, cursor position
    case 'f':  // HVP
        row = param(0, 1) < 1 ? 1 : param(0, 1);
        col = param(1, 1) < 1 ? 1 : param(1, 1);
        set_cursor(row - 1, col - 1);
        break;
    case 'J':  // ED, erase in display
        erase_display(param(0, 0));
        break;
    case 'K':  // EL, erase in line
        erase_line(param(0, 0));
        break;
    case 'm':  // SGR, select graphic rendition
        select_graphic_rendition();
        break;
    case 's':  // SCP, save cursor position
        read_cursor(&saved_row_, &saved_col_);
        break;
    case 'u':  // RCP, restore cursor position
        set_cursor(saved_row_, saved_col_);
        break;
    case 'n':  // DSR, device status report
        if (param(0, 0) == 6 && answer_status_reports_) status_report();
        break;
    case 'h':  // SM, set mode: the screen stays 80x25 text, with wrap
    case 'l':  // RM, reset mode
        break;
    case 'p':
        // Key redefinition. Never honoured: text on the screen must not be
        // able to change what the sysop's keys do.
        break;
    default:
        break;  // unknown: dropped
    }
}

void Console::select_graphic_rendition() {
    int n = nparams_ == 0 ? 1 : (nparams_ < MAX_PARAMS ? nparams_ : MAX_PARAMS);
    for (int i = 0; i < n; ++i) {
        int v = param(i, SGR_RESET);
        if (v == SGR_RESET) {
            fg_ = DEFAULT_FOREGROUND;
            bg_ = DEFAULT_BACKGROUND;
            bold_ = blink_ = reverse_ = conceal_ = false;
        } else if (v == SGR_BOLD) {
            bold_ = true;
        } else if (v == SGR_BLINK) {
            blink_ = true;
        } else if (v == SGR_REVERSE) {
            reverse_ = true;
        } else if (v == SGR_CONCEAL) {
            conceal_ = true;
        } else if (v == SGR_NORMAL_INTENSITY) {
            bold_ = false;
        } else if (v == SGR_BLINK_OFF) {
            blink_ = false;
        } else if (v == SGR_REVERSE_OFF) {
            reverse_ = false;
        } else if (v == SGR_CONCEAL_OFF) {
            conceal_ = false;
        } else if (v >= SGR_FOREGROUND && v < SGR_FOREGROUND + 8) {
            fg_ = PC_COLOUR[v - SGR_FOREGROUND];
        } else if (v == SGR_FOREGROUND_DEFAULT) {
            fg_ = DEFAULT_FOREGROUND;
        } else if (v >= SGR_BACKGROUND && v < SGR_BACKGROUND + 8) {
            bg_ = PC_COLOUR[v - SGR_BACKGROUND];
        } else if (v == SGR_BACKGROUND_DEFAULT) {
            bg_ = DEFAULT_BACKGROUND;
        }
        // Anything else is ignored.
    }
    int fg = reverse_ ? bg_ : fg_;
    int bg = reverse_ ? fg_ : bg_;
    // The intensity and blink bits stay with the character, reversed or not;
    // concealed text is drawn in its background colour without intensity, so
    // that it cannot show as dark grey on black.
    bool bright = bold_ && !conceal_;
    if (conceal_) fg = bg;
    attr_ = static_cast<uint8_t>((blink_ ? 0x80 : 0) | (bg << 4) | (bright ? 0x08 : 0) | fg);
}

void Console::erase_display(int mode) {
    int row = 0, col = 0;
    switch (mode) {
    case 0:  // from the cursor to the end of the screen
        read_cursor(&row, &col);
        clear(row, col, row, LAST_COL);
        if (row < LAST_ROW) clear(row + 1, 0, LAST_ROW, LAST_COL);
        break;
    case 1:  // from the start of the screen to the cursor
        read_cursor(&row, &col);
        if (row > 0) clear(0, 0, row - 1, LAST_COL);
        clear(row, 0, row, col);
        break;
    case 2:  // all of it; ANSI.SYS then homes the cursor
        clear(0, 0, LAST_ROW, LAST_COL);
        set_cursor(0, 0);
        break;
    default:
        break;
    }
}

void Console::erase_line(int mode) {
    int row = 0, col = 0;
    read_cursor(&row, &col);
    switch (mode) {
    case 0: clear(row, col, row, LAST_COL); break;
    case 1: clear(row, 0, row, col); break;
    case 2: clear(row, 0, row, LAST_COL); break;
    default: break;
    }
}

void Console::status_report() {
    // The answer is typed into the BIOS key buffer, where the program that
    // asked reads it as keys.
    if (m_.keyboard == nullptr) return;
    int row = 0, col = 0;
    read_cursor(&row, &col);
    char answer[16];
    int n = std::snprintf(answer, sizeof answer, "\x1b[%d;%dR", row + 1, col + 1);
    for (int i = 0; i < n && i < static_cast<int>(sizeof answer) - 1; ++i) {
        uint8_t c = static_cast<uint8_t>(answer[i]);
        if (!m_.keyboard->push(key_word_for_char(c))) break;  // buffer full
    }
}

void Console::text(uint8_t b) {
    int row = 0, col = 0;
    switch (b) {
    case CR:
    case LF:
    case BS:
    case BEL:
        teletype(b);
        return;
    case TAB:
        read_cursor(&row, &col);
        set_cursor(row, (col / TAB_WIDTH + 1) * TAB_WIDTH);
        return;
    default:
        break;
    }
    read_cursor(&row, &col);
    bios(VIDEO_WRITE_CELL, b, attr_, 1);
    if (col < LAST_COL) {
        set_cursor(row, col + 1);
    } else {
        // Wrap at once; the new line comes by teletype, so a line feed at
        // the bottom scrolls as every other line feed does.
        teletype(CR);
        teletype(LF);
    }
}

// ------------------------------------------------------------ INT 10h calls

IntRegs Console::bios(uint8_t ah, uint8_t al, uint16_t bx, uint16_t cx, uint16_t dx) {
    IntRegs r{};
    r.ax = reg_make(ah, al);
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    m_.interrupt(0x10, r);
    return r;
}

void Console::read_cursor(int* row, int* col) {
    IntRegs r = bios(VIDEO_GET_CURSOR);  // 03h, BH = 0
    *row = clip(reg_hi(r.dx), LAST_ROW);
    *col = clip(reg_lo(r.dx), LAST_COL);
}

void Console::set_cursor(int row, int col) {
    uint8_t dh = static_cast<uint8_t>(clip(row, LAST_ROW));
    uint8_t dl = static_cast<uint8_t>(clip(col, LAST_COL));
    bios(VIDEO_SET_CURSOR, 0, 0, 0, reg_make(dh, dl));  // 02h, BH = 0
}

void Console::clear(int top, int left, int bottom, int right) {
    // 06h with AL = 0 blanks the window in the current attribute.
    bios(VIDEO_SCROLL_UP, 0, reg_make(attr_, 0), reg_make(static_cast<uint8_t>(top), static_cast<uint8_t>(left)),
         reg_make(static_cast<uint8_t>(bottom), static_cast<uint8_t>(right)));
}

void Console::teletype(uint8_t ch) { bios(VIDEO_TELETYPE, ch, TELETYPE_BX); }

}  // namespace emu
