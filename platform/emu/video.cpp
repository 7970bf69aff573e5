// INT 10h on the 80x25 colour text screen. Requests for other display pages
// act on page 0: the emulated adapter shows one page, and the door and DOS
// only ever name page 0.
#include "platform/emu/video.h"

#include <cstring>

namespace emu {

namespace {

constexpr int LAST_ROW = SCREEN_ROWS - 1;
constexpr int LAST_COL = SCREEN_COLUMNS - 1;

// BIOS data area: the cursor shape's two bytes.
constexpr uint16_t BDA_CURSOR_END = BDA_CURSOR_SHAPE;
constexpr uint16_t BDA_CURSOR_START = BDA_CURSOR_SHAPE + 1;
constexpr uint16_t BDA_CURSOR_COL = BDA_CURSOR_POS;
constexpr uint16_t BDA_CURSOR_ROW = BDA_CURSOR_POS + 1;

// Teletype control characters.
constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;

int clip(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

bool on_screen(int row, int col) {
    return row >= 0 && row < SCREEN_ROWS && col >= 0 && col < SCREEN_COLUMNS;
}

}  // namespace

Video::Video(Machine& m) : m_(m) {
    std::memset(chars_, ' ', sizeof chars_);
    std::memset(attrs_, VIDEO_NORMAL_ATTRIBUTE, sizeof attrs_);
    m_.poke(BDA_SEG, BDA_VIDEO_MODE, VIDEO_MODE_TEXT_80X25);
    set_cursor(0, 0);
    m_.poke(BDA_SEG, BDA_CURSOR_START, CURSOR_START_LINE);
    m_.poke(BDA_SEG, BDA_CURSOR_END, CURSOR_END_LINE);
    m_.install_service(0x10, [](void* video, IntRegs& r) { static_cast<Video*>(video)->service(r); }, this);
}

uint8_t Video::char_at(int row, int col) const { return on_screen(row, col) ? chars_[row][col] : 0; }
uint8_t Video::attr_at(int row, int col) const { return on_screen(row, col) ? attrs_[row][col] : 0; }

// The data area is where the cursor lives; anything poked there beyond the
// screen counts as its last row or column.
int Video::cursor_row() const { return clip(m_.peek(BDA_SEG, BDA_CURSOR_ROW), LAST_ROW); }
int Video::cursor_col() const { return clip(m_.peek(BDA_SEG, BDA_CURSOR_COL), LAST_COL); }

uint16_t Video::cursor_shape() const {
    return reg_make(m_.peek(BDA_SEG, BDA_CURSOR_START), m_.peek(BDA_SEG, BDA_CURSOR_END));
}

bool Video::cursor_hidden() const { return (m_.peek(BDA_SEG, BDA_CURSOR_START) & CURSOR_HIDDEN_BIT) != 0; }

void Video::set_cursor(int row, int col) {
    m_.poke(BDA_SEG, BDA_CURSOR_COL, static_cast<uint8_t>(clip(col, LAST_COL)));
    m_.poke(BDA_SEG, BDA_CURSOR_ROW, static_cast<uint8_t>(clip(row, LAST_ROW)));
}

void Video::service(IntRegs& r) {
    uint8_t al = reg_lo(r.ax);
    switch (reg_hi(r.ax)) {
    case VIDEO_SET_CURSOR_SHAPE:
        m_.poke(BDA_SEG, BDA_CURSOR_START, reg_hi(r.cx));
        m_.poke(BDA_SEG, BDA_CURSOR_END, reg_lo(r.cx));
        break;
    case VIDEO_SET_CURSOR:
        set_cursor(reg_hi(r.dx), reg_lo(r.dx));
        break;
    case VIDEO_GET_CURSOR:
        r.dx = reg_make(static_cast<uint8_t>(cursor_row()), static_cast<uint8_t>(cursor_col()));
        r.cx = cursor_shape();
        break;
    case VIDEO_SCROLL_UP:
    case VIDEO_SCROLL_DOWN: {
        int lines = al;
        if (reg_hi(r.ax) == VIDEO_SCROLL_DOWN) lines = -lines;
        scroll(reg_hi(r.cx), reg_lo(r.cx), reg_hi(r.dx), reg_lo(r.dx), lines, reg_hi(r.bx));
        break;
    }
    case VIDEO_READ_CELL: {
        int row = cursor_row(), col = cursor_col();
        r.ax = reg_make(attrs_[row][col], chars_[row][col]);
        break;
    }
    case VIDEO_WRITE_CELL:
        write_cells(al, reg_lo(r.bx), r.cx, false);
        break;
    case VIDEO_WRITE_CHAR:
        write_cells(al, 0, r.cx, true);
        break;
    case VIDEO_TELETYPE:
        teletype(al);
        break;
    case VIDEO_GET_MODE:
        r.ax = reg_make(SCREEN_COLUMNS, VIDEO_MODE_TEXT_80X25);
        r.bx = reg_make(0, reg_lo(r.bx));  // BH: the active page
        break;
    default:
        break;  // not on this adapter: the registers come back unchanged
    }
}

void Video::scroll(int top, int left, int bottom, int right, int lines, uint8_t fill) {
    ++cell_changes_;
    top = clip(top, LAST_ROW);
    bottom = clip(bottom, LAST_ROW);
    left = clip(left, LAST_COL);
    right = clip(right, LAST_COL);
    // An upside-down window (a screen guard's clipping can make one) is empty.
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    int width = right - left + 1;
    int n = lines < 0 ? -lines : lines;
    if (n == 0 || n >= height) n = height;  // blank the whole window
    auto move_row = [&](int to, int from) {
        std::memmove(&chars_[to][left], &chars_[from][left], width);
        std::memmove(&attrs_[to][left], &attrs_[from][left], width);
    };
    auto blank_row = [&](int row) {
        std::memset(&chars_[row][left], ' ', width);
        std::memset(&attrs_[row][left], fill, width);
    };
    if (lines >= 0) {
        for (int row = top; row + n <= bottom; ++row) move_row(row, row + n);
        for (int row = bottom - n + 1; row <= bottom; ++row) blank_row(row);
    } else {
        for (int row = bottom; row - n >= top; --row) move_row(row, row - n);
        for (int row = top; row < top + n; ++row) blank_row(row);
    }
}

void Video::write_cells(uint8_t ch, uint8_t attr, uint16_t count, bool keep_attr) {
    ++cell_changes_;
    int cell = cursor_row() * SCREEN_COLUMNS + cursor_col();
    // On a PC the cells run on into the next page's memory; here they stop
    // at the end of the screen.
    for (int i = 0; i < count && cell < SCREEN_ROWS * SCREEN_COLUMNS; ++i, ++cell) {
        int row = cell / SCREEN_COLUMNS, col = cell % SCREEN_COLUMNS;
        chars_[row][col] = ch;
        if (!keep_attr) attrs_[row][col] = attr;
    }
}

void Video::teletype(uint8_t ch) {
    ++cell_changes_;
    int row = cursor_row(), col = cursor_col();
    switch (ch) {
    case BEL:
        return;
    case BS:
        if (col > 0) set_cursor(row, col - 1);
        return;
    case CR:
        set_cursor(row, 0);
        return;
    case LF:
        break;
    default:
        chars_[row][col] = ch;
        if (++col <= LAST_COL) {
            set_cursor(row, col);
            return;
        }
        col = 0;
        break;
    }
    // To the next row; from the bottom one the whole screen scrolls up, and
    // the new row takes the attribute of the cell the cursor stands on.
    if (row < LAST_ROW) {
        set_cursor(row + 1, col);
        return;
    }
    set_cursor(row, col);
    scroll(0, 0, LAST_ROW, LAST_COL, 1, attrs_[row][col]);
}

}  // namespace emu
