// The sysop's screen drawn into a terminal by changed cells.
#include "platform/host/screen_render.h"

#include <cstdio>
#include <cstring>

#include "platform/emu/video.h"
#include "platform/emu/cp437.h"

namespace host {

namespace {

// PC colour number (blue in bit 0, green 1, red 2) to ANSI colour number
// (red in bit 0, green 1, blue 2).
constexpr int ANSI_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint8_t ATTR_BRIGHT = 0x08;
constexpr uint8_t ATTR_BLINK = 0x80;
constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;

// Unchanged cells between two changed ones on a row are written again when
// that is shorter than moving the cursor past them.
constexpr int MERGE_GAP = 4;

constexpr char CLEAR_TERMINAL[] = "\x1b[0m\x1b[H\x1b[2J";  // SGR 0, CUP home, ED 2
constexpr char CURSOR_SHOW[] = "\x1b[?25h";                  // DECTCEM set
constexpr char CURSOR_HIDE[] = "\x1b[?25l";                  // DECTCEM reset

constexpr char SIZE_NOTICE[] = "Sumbrel needs a terminal of 80x25 or more; this one is ";

void append_cup(std::string& out, int row, int col) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
    out += buf;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

const char TERMINAL_RESET_AFTER_SCREEN[] = "\x1b[0m\x1b[?25h\x1b[25;1H\r\n";
const char TERMINAL_RESET_AFTER_NOTICE[] = "\x1b[0m\x1b[?25h\r\n";

Frame blank_frame() {
    Frame f;
    std::memset(f.chars, ' ', sizeof f.chars);
    std::memset(f.attrs, NORMAL_ATTRIBUTE, sizeof f.attrs);
    return f;
}

Frame frame_of(const emu::Video& video) {
    Frame f;
    for (int r = 0; r < FRAME_ROWS; ++r) {
        for (int c = 0; c < FRAME_COLUMNS; ++c) {
            f.chars[r][c] = video.char_at(r, c);
            f.attrs[r][c] = video.attr_at(r, c);
        }
    }
    f.cursor_row = video.cursor_row();
    f.cursor_col = video.cursor_col();
    f.cursor_hidden = video.cursor_hidden();
    return f;
}

std::string sgr_for_attribute(uint8_t attr) {
    int fg = ANSI_COLOUR[attr & 0x07] + ((attr & ATTR_BRIGHT) ? 90 : 30);
    int bg = ANSI_COLOUR[(attr >> 4) & 0x07] + 40;
    char buf[40];
    std::snprintf(buf, sizeof buf, "\x1b[0;%d;%d%sm", fg, bg, (attr & ATTR_BLINK) ? ";5" : "");
    return buf;
}

std::string ScreenRenderer::render(const Frame& f) {
    std::string out;
    const bool full = !valid_;
    int cur_row = full ? -1 : last_.cursor_row;  // where the terminal's cursor is; -1 unknown
    int cur_col = full ? -1 : last_.cursor_col;
    int pen = full ? -1 : pen_;                  // the attribute SGR last selected; -1 none
    bool visible = full ? true : !last_.cursor_hidden;
    if (full) out += CLEAR_TERMINAL;

    auto changed = [&](int r, int c) {
        return full || f.chars[r][c] != last_.chars[r][c] || f.attrs[r][c] != last_.attrs[r][c];
    };
    for (int r = 0; r < FRAME_ROWS; ++r) {
        int c = 0;
        while (c < FRAME_COLUMNS) {
            if (!changed(r, c)) {
                ++c;
                continue;
            }
            int end = c;  // the last changed cell of this run
            for (int j = c + 1; j < FRAME_COLUMNS && j - end <= MERGE_GAP; ++j) {
                if (changed(r, j)) end = j;
            }
            if (visible) {
                // Hidden while drawing, so it does not flicker across the screen.
                out += CURSOR_HIDE;
                visible = false;
            }
            if (cur_row != r || cur_col != c) append_cup(out, r, c);
            for (int k = c; k <= end; ++k) {
                if (f.attrs[r][k] != pen) {
                    pen = f.attrs[r][k];
                    out += sgr_for_attribute(static_cast<uint8_t>(pen));
                }
                emu::append_cp437_utf8(f.chars[r][k], out);
            }
            cur_row = r;
            // After the last column the terminal's cursor waits to wrap:
            // where it stands then depends on the terminal, so move anew.
            cur_col = end + 1 < FRAME_COLUMNS ? end + 1 : -1;
            c = end + 1;
        }
    }
    int want_row = clamp(f.cursor_row, 0, FRAME_ROWS - 1);
    int want_col = clamp(f.cursor_col, 0, FRAME_COLUMNS - 1);
    if (cur_row != want_row || cur_col != want_col) append_cup(out, want_row, want_col);
    if (visible != !f.cursor_hidden) out += f.cursor_hidden ? CURSOR_HIDE : CURSOR_SHOW;

    last_ = f;
    last_.cursor_row = want_row;
    last_.cursor_col = want_col;
    pen_ = pen;
    valid_ = true;
    return out;
}

std::string size_notice_text(int rows, int columns) {
    char size[40];
    std::snprintf(size, sizeof size, "%dx%d.", columns, rows);
    std::string text = std::string(SIZE_NOTICE) + size;
    // One column short of the width, so the terminal never wraps it.
    if (columns > 1 && static_cast<int>(text.size()) > columns - 1) text.resize(static_cast<size_t>(columns - 1));
    return text;
}

std::string size_notice(int rows, int columns) { return CLEAR_TERMINAL + size_notice_text(rows, columns); }

}  // namespace host
