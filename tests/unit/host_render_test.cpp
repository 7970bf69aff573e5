// The sysop's screen drawn into a terminal: the renderer's bytes fed to a
// terminal emulator (libvterm) of 80x25 and read back cell by cell.
#include <gtest/gtest.h>

#include <vterm.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/host/cp437_utf8.h"
#include "platform/host/screen_render.h"

namespace {

using host::Frame;
using host::ScreenRenderer;

// PC colour number to ANSI colour number, as a terminal's palette holds them.
constexpr int ANSI_OF_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};

class Emulator {
public:
    Emulator() {
        vt_ = vterm_new(host::FRAME_ROWS, host::FRAME_COLUMNS);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
            if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Emulator*>(user)->cursor_visible_ = val->boolean;
            if (prop == VTERM_PROP_ALTSCREEN && val->boolean) static_cast<Emulator*>(user)->altscreen_ = true;
            return 1;
        };
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~Emulator() { vterm_free(vt_); }

    void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    VTermScreenCell cell(int row, int col) const {
        VTermScreenCell c;
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
        return c;
    }
    VTermPos cursor() const {
        VTermPos p;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return p;
    }
    bool cursor_visible() const { return cursor_visible_; }
    bool used_altscreen() const { return altscreen_; }

private:
    VTerm* vt_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    bool cursor_visible_ = true;
    bool altscreen_ = false;
};

// Every cell of the emulator shows what the frame holds: the CP437 glyph,
// the PC colours as the ANSI palette's indexes (bright foregrounds 8-15),
// the blink bit; and the cursor where the frame has it.
void expect_shows(const Emulator& e, const Frame& f) {
    int wrong = 0;
    for (int r = 0; r < host::FRAME_ROWS; ++r) {
        for (int c = 0; c < host::FRAME_COLUMNS && wrong < 10; ++c) {
            VTermScreenCell cell = e.cell(r, c);
            uint8_t a = f.attrs[r][c];
            uint32_t want = host::cp437_glyph(f.chars[r][c]);
            int fg = ANSI_OF_PC[a & 7] + ((a & 8) ? 8 : 0);
            int bg = ANSI_OF_PC[(a >> 4) & 7];
            bool ok = cell.chars[0] == want && cell.width == 1 && VTERM_COLOR_IS_INDEXED(&cell.fg) &&
                      VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.fg.indexed.idx == fg &&
                      cell.bg.indexed.idx == bg && cell.attrs.blink == ((a & 0x80) ? 1u : 0u) &&
                      !cell.attrs.bold && !cell.attrs.reverse;
            if (!ok) {
                ++wrong;
                ADD_FAILURE() << "cell " << r << "," << c << ": char U+" << std::hex << cell.chars[0]
                              << " want U+" << want << std::dec << ", fg " << int(cell.fg.indexed.idx)
                              << " want " << fg << ", bg " << int(cell.bg.indexed.idx) << " want " << bg
                              << ", blink " << cell.attrs.blink;
            }
        }
    }
    EXPECT_EQ(e.cursor().row, f.cursor_row);
    EXPECT_EQ(e.cursor().col, f.cursor_col);
    EXPECT_EQ(e.cursor_visible(), !f.cursor_hidden);
    EXPECT_FALSE(e.used_altscreen());
}

// A screen with every character and every attribute on it.
Frame busy_frame() {
    Frame f = host::blank_frame();
    for (int r = 0; r < host::FRAME_ROWS; ++r) {
        for (int c = 0; c < host::FRAME_COLUMNS; ++c) {
            f.chars[r][c] = static_cast<uint8_t>(r * host::FRAME_COLUMNS + c);
            f.attrs[r][c] = static_cast<uint8_t>((r * host::FRAME_COLUMNS + c) * 7);
        }
    }
    f.cursor_row = 12;
    f.cursor_col = 40;
    return f;
}

void put_text(Frame& f, int row, int col, const char* text, uint8_t attr) {
    for (size_t i = 0; text[i] != '\0'; ++i) {
        f.chars[row][col + static_cast<int>(i)] = static_cast<uint8_t>(text[i]);
        f.attrs[row][col + static_cast<int>(i)] = attr;
    }
}

TEST(HostRender, FirstFrameDrawsEveryCell) {
    for (const Frame& f : {host::blank_frame(), busy_frame()}) {
        Emulator e;
        // Leftovers of whatever ran in the terminal before.
        e.feed("\x1b[1;31mjunk\x1b[10;10Hmore junk");
        ScreenRenderer r;
        e.feed(r.render(f));
        expect_shows(e, f);
    }
}

TEST(HostRender, StatusLineColoursAndArrows) {
    Frame f = host::blank_frame();
    for (int row = 23; row < 25; ++row) {
        for (int c = 0; c < host::FRAME_COLUMNS; ++c) f.attrs[row][c] = 0x70;
    }
    put_text(f, 23, 0, " 1 (Local) SYSOP", 0x70);
    put_text(f, 23, 74, "12", 0x70);
    put_text(f, 23, 76, ":", 0xF0);  // the blinking colon of the clock
    put_text(f, 23, 77, "34", 0x70);
    put_text(f, 24, 60, "[\x18\x19] = Time", 0x70);
    put_text(f, 3, 0, "Hello", 0x0E);  // bright yellow text
    Emulator e;
    ScreenRenderer r;
    std::string bytes = r.render(f);
    e.feed(bytes);
    expect_shows(e, f);
    EXPECT_EQ(e.cell(24, 61).chars[0], 0x2191u);  // up arrow
    EXPECT_EQ(e.cell(24, 62).chars[0], 0x2193u);  // down arrow
    EXPECT_EQ(e.cell(23, 76).attrs.blink, 1u);
    EXPECT_EQ(e.cell(23, 75).attrs.blink, 0u);
    EXPECT_NE(bytes.find("\x1b[0;30;47m"), std::string::npos);
    EXPECT_NE(bytes.find("\x1b[0;30;47;5m"), std::string::npos);
    EXPECT_NE(bytes.find("\x1b[0;93;40m"), std::string::npos);
}

TEST(HostRender, SgrForEveryAttribute) {
    EXPECT_EQ(host::sgr_for_attribute(0x07), "\x1b[0;37;40m");
    EXPECT_EQ(host::sgr_for_attribute(0x70), "\x1b[0;30;47m");
    EXPECT_EQ(host::sgr_for_attribute(0xF0), "\x1b[0;30;47;5m");
    EXPECT_EQ(host::sgr_for_attribute(0x1F), "\x1b[0;97;44m");  // bright white on blue
    EXPECT_EQ(host::sgr_for_attribute(0x4C), "\x1b[0;91;41m");  // bright red on red
    EXPECT_EQ(host::sgr_for_attribute(0x06), "\x1b[0;33;40m");  // brown
}

TEST(HostRender, SecondFrameSendsOnlyChangedCells) {
    Frame f = busy_frame();
    Emulator e;
    ScreenRenderer r;
    e.feed(r.render(f));
    // Marks the renderer does not know about, well away from the changes:
    // they stay only if unchanged cells are not drawn again.
    // (DECSC/DECRC keep the renderer's colour and cursor around them.)
    e.feed("\x1b" "7\x1b[0;37;40m\x1b[1;1H#\x1b[25;80H#\x1b[10;40H#\x1b" "8");
    Frame g = f;
    put_text(g, 5, 10, "changed", 0x1F);
    g.chars[24][0] = 0xDB;  // a full block in the last row
    g.attrs[24][0] = 0x4E;
    g.cursor_row = 5;
    g.cursor_col = 17;
    std::string bytes = r.render(g);
    e.feed(bytes);
    EXPECT_LT(bytes.size(), 80u);
    EXPECT_EQ(e.cell(0, 0).chars[0], uint32_t('#'));
    EXPECT_EQ(e.cell(24, 79).chars[0], uint32_t('#'));
    EXPECT_EQ(e.cell(9, 39).chars[0], uint32_t('#'));
    // Apart from the marks, the terminal shows the new frame.
    for (auto [row, col] : {std::pair{0, 0}, {24, 79}, {9, 39}}) {
        g.chars[row][col] = '#';
        g.attrs[row][col] = 0x07;
    }
    expect_shows(e, g);
}

TEST(HostRender, NothingWrittenWhenNothingChanged) {
    Frame f = busy_frame();
    ScreenRenderer r;
    EXPECT_FALSE(r.render(f).empty());
    EXPECT_EQ(r.render(f), "");
    // The cursor alone: a move, nothing else.
    f.cursor_row = 0;
    f.cursor_col = 0;
    EXPECT_EQ(r.render(f), "\x1b[1;1H");
    f.cursor_hidden = true;
    EXPECT_EQ(r.render(f), "\x1b[?25l");
    EXPECT_EQ(r.render(f), "");
}

TEST(HostRender, CursorShownAndHiddenAsTheModelSays) {
    Frame f = host::blank_frame();
    Emulator e;
    ScreenRenderer r;
    f.cursor_hidden = true;
    f.cursor_row = 22;
    f.cursor_col = 79;
    e.feed(r.render(f));
    expect_shows(e, f);
    // Drawing while hidden leaves it hidden.
    put_text(f, 0, 0, "x", 0x07);
    e.feed(r.render(f));
    expect_shows(e, f);
    f.cursor_hidden = false;
    f.cursor_row = 24;
    f.cursor_col = 0;
    e.feed(r.render(f));
    expect_shows(e, f);
    // Drawing while shown shows it again afterwards.
    put_text(f, 24, 79, "y", 0x70);
    e.feed(r.render(f));
    expect_shows(e, f);
}

TEST(HostRender, InvalidateDrawsAgainInFull) {
    Frame f = busy_frame();
    ScreenRenderer r;
    r.render(f);
    Emulator e;  // a terminal that shows something else entirely
    e.feed(host::size_notice(20, 70));
    r.invalidate();
    e.feed(r.render(f));
    expect_shows(e, f);
}

TEST(HostRender, SizeNoticeFitsOnOneLine) {
    std::string n = host::size_notice(20, 70);
    EXPECT_NE(n.find("70x20"), std::string::npos);
    Emulator e;
    e.feed("\x1b[5;5Hleftover");
    e.feed(n);
    EXPECT_EQ(e.cursor().row, 0);
    EXPECT_EQ(e.cell(4, 4).chars[0], 0u) << "the notice clears the terminal";
    // A narrow terminal gets the notice cut, never wrapped.
    std::string narrow = host::size_notice(10, 30);
    Emulator e2;
    e2.feed(narrow);
    EXPECT_EQ(e2.cursor().row, 0);
    EXPECT_EQ(e2.cell(1, 0).chars[0], 0u);
    EXPECT_NE(e2.cell(0, 28).chars[0], 0u);
    EXPECT_EQ(e2.cell(0, 29).chars[0], 0u);
}

}  // namespace
