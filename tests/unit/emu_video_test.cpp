// The video BIOS (INT 10h) and the ANSI console driver over it, on a bare
// emulated PC: the cells and the cursor they leave, and the INT 10h requests
// the console makes, as a handler on the vector sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/emu/console.h"
#include "platform/emu/keyboard.h"
#include "platform/emu/machine.h"
#include "platform/emu/video.h"

namespace {

using emu::Console;
using emu::Machine;
using emu::Video;

class QuietWiring : public emu::Wiring {
public:
    void service(Machine&) override {}
    void idle(Machine&, emu::Nanos) override {}
    void console_byte(uint8_t b) override { seen += static_cast<char>(b); }
    std::string seen;
};

// A PC with only its screen and console (and, where asked, the keyboard).
struct Screen {
    QuietWiring wiring;
    Machine m{&wiring};
    Video& video;
    Console& console;

    explicit Screen(bool with_keyboard = false)
        : video(m.add_part<Video>(m)), console(m.add_part<Console>(m)) {
        m.video = &video;
        m.console = &console;
        if (with_keyboard) m.keyboard = &m.add_part<emu::Keyboard>(m);
    }

    IntRegs int10(uint8_t ah, uint8_t al = 0, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        IntRegs r{};
        r.ax = reg_make(ah, al);
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        m.interrupt(0x10, r);
        return r;
    }
    void goto_cell(int row, int col) {
        int10(0x02, 0, 0, 0, reg_make(static_cast<uint8_t>(row), static_cast<uint8_t>(col)));
    }
    void print(const std::string& s) {
        for (unsigned char c : s) console.write(c);
    }
    std::string row(int r) const {
        std::string s;
        for (int c = 0; c < emu::SCREEN_COLUMNS; ++c) s += static_cast<char>(video.char_at(r, c));
        return s;
    }
    // Row r as text without its trailing blanks.
    std::string text(int r) const {
        std::string s = row(r);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    // Every cell: the character 'A' + row, the attribute its column.
    void fill_pattern() {
        for (int r = 0; r < emu::SCREEN_ROWS; ++r) {
            for (int c = 0; c < emu::SCREEN_COLUMNS; ++c) {
                goto_cell(r, c);
                int10(0x09, static_cast<uint8_t>('A' + r), static_cast<uint16_t>(c), 1);
            }
        }
        goto_cell(0, 0);
    }
};

TEST(EmuVideo, PowerOnScreenCursorAndMode) {
    Screen s;
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            ASSERT_EQ(s.video.char_at(r, c), ' ');
            ASSERT_EQ(s.video.attr_at(r, c), 0x07);
        }
    }
    EXPECT_EQ(s.video.cursor_row(), 0);
    EXPECT_EQ(s.video.cursor_col(), 0);
    EXPECT_EQ(s.video.cursor_shape(), 0x0607);
    EXPECT_FALSE(s.video.cursor_hidden());
    EXPECT_EQ(s.m.peek(0x40, 0x60), 7);  // end line
    EXPECT_EQ(s.m.peek(0x40, 0x61), 6);  // start line
    EXPECT_EQ(s.m.peek(0x40, 0x49), 0x03);

    IntRegs mode = s.int10(0x0F, 0, 0x1234);
    EXPECT_EQ(reg_lo(mode.ax), 0x03);
    EXPECT_EQ(reg_hi(mode.ax), 80);
    EXPECT_EQ(reg_hi(mode.bx), 0);
    EXPECT_EQ(s.int10(0x08).ax, 0x0720);
    // Off the screen there are no cells.
    EXPECT_EQ(s.video.char_at(25, 0), 0);
    EXPECT_EQ(s.video.attr_at(0, -1), 0);
}

TEST(EmuVideo, CursorPositionAndShapeLiveInTheDataArea) {
    Screen s;
    s.goto_cell(12, 34);
    EXPECT_EQ(s.m.peek(0x40, 0x50), 34);
    EXPECT_EQ(s.m.peek(0x40, 0x51), 12);
    IntRegs r = s.int10(0x03);
    EXPECT_EQ(r.dx, 0x0C22);
    EXPECT_EQ(r.cx, 0x0607);

    // Rows and columns past the screen are clipped to its edge.
    s.goto_cell(40, 200);
    EXPECT_EQ(s.int10(0x03).dx, 0x184F);
    EXPECT_EQ(s.video.cursor_row(), 24);
    EXPECT_EQ(s.video.cursor_col(), 79);

    s.int10(0x01, 0, 0, 0x2000);  // bit 5 of the start line hides it
    EXPECT_TRUE(s.video.cursor_hidden());
    EXPECT_EQ(s.int10(0x03).cx, 0x2000);
    EXPECT_EQ(s.m.peek(0x40, 0x61), 0x20);
    s.int10(0x01, 0, 0, 0x0C0D);
    EXPECT_FALSE(s.video.cursor_hidden());
    EXPECT_EQ(s.video.cursor_shape(), 0x0C0D);
    EXPECT_EQ(s.m.peek(0x40, 0x60), 0x0D);

    // A cursor poked into the data area is where the BIOS finds it.
    s.m.poke(0x40, 0x50, 5);
    s.m.poke(0x40, 0x51, 7);
    EXPECT_EQ(s.int10(0x03).dx, 0x0705);
}

struct Probe {
    int row, col;
    char ch;
    uint8_t attr;
};

struct ScrollCase {
    const char* name;
    uint8_t ah, al, fill;
    uint16_t cx, dx;  // top left, bottom right
    std::vector<Probe> probes;
};

// On the pattern screen the character of a cell tells which row it came
// from and its attribute which column.
TEST(EmuVideo, ScrollWindows) {
    const ScrollCase cases[] = {
        {"up two in a window", 0x06, 2, 0x1E, 0x050A, 0x0A14,
         {{5, 10, 'H', 10}, {8, 20, 'K', 20}, {9, 10, ' ', 0x1E}, {10, 20, ' ', 0x1E},
          {4, 10, 'E', 10}, {11, 10, 'L', 10}, {5, 9, 'F', 9}, {5, 21, 'F', 21}}},
        {"down two in a window", 0x07, 2, 0x4F, 0x050A, 0x0A14,
         {{5, 10, ' ', 0x4F}, {6, 20, ' ', 0x4F}, {7, 10, 'F', 10}, {10, 20, 'I', 20},
          {4, 10, 'E', 10}, {11, 10, 'L', 10}, {10, 21, 'K', 21}}},
        {"AL 0 blanks the window", 0x06, 0, 0x70, 0x1700, 0x184F,
         {{23, 0, ' ', 0x70}, {24, 79, ' ', 0x70}, {22, 0, 'W', 0}}},
        {"more lines than the window blanks it", 0x07, 9, 0x17, 0x0000, 0x0101,
         {{0, 0, ' ', 0x17}, {1, 1, ' ', 0x17}, {0, 2, 'A', 2}, {2, 0, 'C', 0}}},
        {"whole screen up one", 0x06, 1, 0x07, 0x0000, 0x184F,
         {{0, 0, 'B', 0}, {23, 79, 'Y', 79}, {24, 0, ' ', 0x07}, {24, 79, ' ', 0x07}}},
        {"corner past the screen is clipped", 0x06, 1, 0x02, 0x1600, 0x3099,
         {{22, 0, 'X', 0}, {23, 79, 'Y', 79}, {24, 79, ' ', 0x02}, {21, 0, 'V', 0}}},
        {"upside-down window changes nothing", 0x06, 0, 0x70, 0x1700, 0x164F,
         {{22, 0, 'W', 0}, {23, 0, 'X', 0}, {24, 79, 'Y', 79}}},
    };
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.fill_pattern();
        s.int10(c.ah, c.al, reg_make(c.fill, 0), c.cx, c.dx);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(s.video.char_at(p.row, p.col), p.ch) << p.row << "," << p.col;
            EXPECT_EQ(s.video.attr_at(p.row, p.col), p.attr) << p.row << "," << p.col;
        }
        EXPECT_EQ(s.int10(0x03).dx, 0x0000);  // scrolling leaves the cursor
    }
}

TEST(EmuVideo, WriteCellsAndCharactersAtTheCursor) {
    Screen s;
    s.goto_cell(3, 78);
    s.int10(0x09, 'x', 0x1F, 4);  // runs on into the next row
    EXPECT_EQ(s.row(3).substr(78), "xx");
    EXPECT_EQ(s.row(4).substr(0, 3), "xx ");
    EXPECT_EQ(s.video.attr_at(4, 1), 0x1F);
    EXPECT_EQ(s.video.attr_at(4, 2), 0x07);
    EXPECT_EQ(s.int10(0x03).dx, 0x034E);  // not moved
    EXPECT_EQ(s.int10(0x08).ax, 0x1F78);

    // 0Ah changes the characters and keeps each cell's attribute.
    s.goto_cell(3, 79);
    s.int10(0x0A, 'y', 0x00, 3);
    EXPECT_EQ(s.video.char_at(3, 79), 'y');
    EXPECT_EQ(s.video.attr_at(3, 79), 0x1F);
    EXPECT_EQ(s.video.char_at(4, 1), 'y');
    EXPECT_EQ(s.video.attr_at(4, 1), 0x1F);
    EXPECT_EQ(s.video.char_at(4, 2), ' ');
    EXPECT_EQ(s.int10(0x03).dx, 0x034F);

    // A count past the end of the screen stops at its last cell; 0 writes none.
    s.goto_cell(24, 78);
    s.int10(0x09, 'z', 0x4E, 0xFFFF);
    EXPECT_EQ(s.row(24).substr(78), "zz");
    EXPECT_EQ(s.video.attr_at(24, 79), 0x4E);
    s.goto_cell(0, 0);
    s.int10(0x09, 'q', 0x4E, 0);
    EXPECT_EQ(s.video.char_at(0, 0), ' ');
}

TEST(EmuVideo, TeletypeControlsAndWrap) {
    Screen s;
    s.goto_cell(5, 0);
    s.int10(0x09, ' ', 0x1E, 3);
    for (char c : std::string("ab\x07"
                              "c"))
        s.int10(0x0E, static_cast<uint8_t>(c));
    EXPECT_EQ(s.text(5), "abc");
    EXPECT_EQ(s.video.attr_at(5, 0), 0x1E);  // the cell's attribute is kept
    EXPECT_EQ(s.int10(0x03).dx, 0x0503);
    s.int10(0x0E, 0x08);
    EXPECT_EQ(s.int10(0x03).dx, 0x0502);
    s.int10(0x0E, 0x0D);
    EXPECT_EQ(s.int10(0x03).dx, 0x0500);
    s.int10(0x0E, 0x08);  // no further left than column 0
    EXPECT_EQ(s.int10(0x03).dx, 0x0500);
    s.goto_cell(5, 7);
    s.int10(0x0E, 0x0A);  // the column stays
    EXPECT_EQ(s.int10(0x03).dx, 0x0607);
    EXPECT_EQ(s.text(5), "abc");  // BS, CR, LF and BEL draw nothing

    s.goto_cell(7, 79);
    s.int10(0x0E, 'w');
    EXPECT_EQ(s.video.char_at(7, 79), 'w');
    EXPECT_EQ(s.int10(0x03).dx, 0x0800);
}

TEST(EmuVideo, TeletypeAtTheBottomRowScrollsWithTheCursorCellsAttribute) {
    Screen s;
    s.fill_pattern();
    s.goto_cell(24, 10);
    s.int10(0x09, 'Y', 0x5A, 1);
    s.int10(0x0E, 0x0A);
    EXPECT_EQ(s.int10(0x03).dx, 0x180A);
    EXPECT_EQ(s.video.char_at(0, 0), 'B');
    EXPECT_EQ(s.video.char_at(23, 10), 'Y');
    EXPECT_EQ(s.video.attr_at(23, 10), 0x5A);
    EXPECT_EQ(s.row(24), std::string(80, ' '));
    EXPECT_EQ(s.video.attr_at(24, 0), 0x5A);
    EXPECT_EQ(s.video.attr_at(24, 79), 0x5A);

    // A character in the last cell wraps to the next line, which scrolls.
    s.goto_cell(24, 79);
    s.int10(0x09, ' ', 0x3C, 1);
    s.goto_cell(24, 0);
    s.int10(0x09, ' ', 0x21, 1);
    s.goto_cell(24, 79);
    s.int10(0x0E, 'e');
    EXPECT_EQ(s.int10(0x03).dx, 0x1800);
    EXPECT_EQ(s.video.char_at(23, 79), 'e');
    EXPECT_EQ(s.video.attr_at(23, 79), 0x3C);
    EXPECT_EQ(s.video.char_at(22, 10), 'Y');
    EXPECT_EQ(s.video.attr_at(24, 40), 0x21);  // from the cell at row 24, column 0
}

// -------------------------------------------------------------- the console

TEST(EmuConsole, ColourStringsGiveTheirAttributes) {
    struct Case {
        const char* text;
        uint8_t attr;
    };
    const Case cases[] = {
        {"\x1b[0;30m", 0x00},    {"\x1b[0;31m", 0x04},    {"\x1b[0;32m", 0x02},
        {"\x1b[0;33m", 0x06},    {"\x1b[0;34m", 0x01},    {"\x1b[0;35m", 0x05},
        {"\x1b[0;36m", 0x03},    {"\x1b[0;37m", 0x07},    {"\x1b[0;1;30m", 0x08},
        {"\x1b[0;1;31m", 0x0C},  {"\x1b[0;1;32m", 0x0A},  {"\x1b[0;1;33m", 0x0E},
        {"\x1b[0;1;34m", 0x09},  {"\x1b[0;1;35m", 0x0D},  {"\x1b[0;1;36m", 0x0B},
        {"\x1b[0;1;37m", 0x0F},  {"\x1b[0;30;47m", 0x70}, {"\x1b[30;47;5m", 0xF0},
        {"\x1b[1;33;40m", 0x0E}, {"\x1b[44;1;37m", 0x1F}, {"\x1b[7m", 0x70},
        {"\x1b[1;7m", 0x78},     {"\x1b[5;7m", 0xF0},     {"\x1b[8m", 0x00},
        {"\x1b[1;32;44;8m", 0x11},
        {"\x1b[1;5;36;41m\x1b[22;25m", 0x43},
        {"\x1b[1;5;7m\x1b[27m", 0x8F},
        {"\x1b[1;31m\x1b[m", 0x07},
        {"\x1b[1;31m\x1b[;32m", 0x02},  // a left-out parameter is 0
        {"\x1b[1;31m\x1b[38;39;49;99m", 0x0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + 1);
        Screen s;
        s.print(c.text);
        EXPECT_EQ(s.console.attribute(), c.attr);
        s.print("Q");
        EXPECT_EQ(s.video.char_at(0, 0), 'Q');
        EXPECT_EQ(s.video.attr_at(0, 0), c.attr);
    }
}

TEST(EmuConsole, EveryByteReachesTheWiringFirst) {
    Screen s;
    const std::string bytes = "a\x1b[2J\x1b[0;68;\"dir\";13pb\r\n\x07";
    s.print(bytes);
    EXPECT_EQ(s.wiring.seen, bytes);
}

TEST(EmuConsole, TextWrapsAtColumn80AndScrollsAtTheBottom) {
    Screen s;
    std::string line(79, '-');
    s.print(line + "|next");
    EXPECT_EQ(s.row(0), line + "|");
    EXPECT_EQ(s.text(1), "next");
    EXPECT_EQ(s.video.cursor_row(), 1);
    EXPECT_EQ(s.video.cursor_col(), 4);

    // The 80th character of the bottom row scrolls the screen at once.
    s.print("\x1b[25;1H\x1b[0;1;33m" + std::string(80, '#'));
    EXPECT_EQ(s.video.cursor_row(), 24);
    EXPECT_EQ(s.video.cursor_col(), 0);
    EXPECT_EQ(s.row(23), std::string(80, '#'));
    EXPECT_EQ(s.video.attr_at(23, 79), 0x0E);
    EXPECT_EQ(s.text(0), "next");
    EXPECT_EQ(s.text(24), "");

    s.print("\x1b[3;1Ha\tb\tc\x1b[3;76H\td");
    EXPECT_EQ(s.text(2), "a       b       c" + std::string(62, ' ') + "d");
    s.print("\x1b[4;5Hxy\bz\rw\n\x07v");
    EXPECT_EQ(s.text(3), "w   xz");
    EXPECT_EQ(s.text(4), " v");
}

TEST(EmuConsole, CursorSequences) {
    struct Case {
        const char* text;
        int row, col;
    };
    const Case cases[] = {
        {"\x1b[5;10H", 4, 9},       {"\x1b[5;10f", 4, 9},     {"\x1b[5;10H\x1b[H", 0, 0},
        {"\x1b[7H", 6, 0},          {"\x1b[;7H", 0, 6},       {"\x1b[0;0H", 0, 0},
        {"\x1b[99;99H", 24, 79},    {"\x1b[5;10H\x1b[2A", 2, 9},
        {"\x1b[5;10H\x1b[A", 3, 9}, {"\x1b[5;10H\x1b[0A", 3, 9},
        {"\x1b[5;10H\x1b[9A", 0, 9}, {"\x1b[5;10H\x1b[3B", 7, 9},
        {"\x1b[5;10H\x1b[99B", 24, 9}, {"\x1b[5;10H\x1b[C", 4, 10},
        {"\x1b[5;10H\x1b[200C", 4, 79}, {"\x1b[5;10H\x1b[4D", 4, 5},
        {"\x1b[5;10H\x1b[40D", 4, 0}, {"\x1b[5;10H\x1b[s\x1b[20;1Hab\x1b[u", 4, 9},
        {"\x1b[u", 0, 0},           {"\x1b[?7h\x1b[=7l\x1b[2;3H\x1b[7h", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + 1);
        Screen s;
        s.print(c.text);
        EXPECT_EQ(s.video.cursor_row(), c.row);
        EXPECT_EQ(s.video.cursor_col(), c.col);
    }
}

TEST(EmuConsole, EraseDisplayAndLine) {
    struct Case {
        const char* text;
        std::vector<Probe> probes;
        int row, col;  // the cursor afterwards
    };
    const Case cases[] = {
        {"\x1b[12;40H\x1b[0;30;47m\x1b[2J", {{0, 0, ' ', 0x70}, {24, 79, ' ', 0x70}, {12, 40, ' ', 0x70}}, 0, 0},
        {"\x1b[11;21H\x1b[1;34m\x1b[J",
         {{10, 19, 'K', 19}, {10, 20, ' ', 0x09}, {10, 79, ' ', 0x09}, {11, 0, ' ', 0x09},
          {24, 79, ' ', 0x09}, {9, 79, 'J', 79}},
         10, 20},
        {"\x1b[11;21H\x1b[1;34m\x1b[1J",
         {{0, 0, ' ', 0x09}, {9, 79, ' ', 0x09}, {10, 0, ' ', 0x09}, {10, 20, ' ', 0x09},
          {10, 21, 'K', 21}, {11, 0, 'L', 0}},
         10, 20},
        {"\x1b[11;21H\x1b[41m\x1b[K",
         {{10, 19, 'K', 19}, {10, 20, ' ', 0x47}, {10, 79, ' ', 0x47}, {11, 20, 'L', 20}},
         10, 20},
        {"\x1b[11;21H\x1b[41m\x1b[1K",
         {{10, 0, ' ', 0x47}, {10, 20, ' ', 0x47}, {10, 21, 'K', 21}, {9, 0, 'J', 0}},
         10, 20},
        {"\x1b[11;21H\x1b[41m\x1b[2K",
         {{10, 0, ' ', 0x47}, {10, 79, ' ', 0x47}, {9, 0, 'J', 0}, {11, 79, 'L', 79}},
         10, 20},
        {"\x1b[11;21H\x1b[5J\x1b[7K", {{10, 20, 'K', 20}, {0, 0, 'A', 0}}, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Screen s;
        s.fill_pattern();
        s.print(c.text);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(s.video.char_at(p.row, p.col), p.ch) << p.row << "," << p.col;
            EXPECT_EQ(s.video.attr_at(p.row, p.col), p.attr) << p.row << "," << p.col;
        }
        EXPECT_EQ(s.video.cursor_row(), c.row);
        EXPECT_EQ(s.video.cursor_col(), c.col);
    }
}

// Sequences that must change neither the screen nor the keys, whatever
// they hold; the text after each is shown as usual.
TEST(EmuConsole, KeyRedefinitionsAndBadSequencesAreDropped) {
    const char* dropped[] = {
        "\x1b[0;68;\"dir\";13p",    // F10 typed as "dir" Enter
        "\x1b[\"a\";\"b;c\"p",      // a string with the separator in it
        "\x1b[65;'x'p",
        "\x1b[21;5;~",              // an unknown final
        "\x1b[z",
        "\x1b[0q",
    };
    for (const char* d : dropped) {
        SCOPED_TRACE(d + 1);
        Screen s(true);
        s.print(std::string(d) + "OK");
        EXPECT_EQ(s.text(0), "OK");
        for (int r = 1; r < 25; ++r) ASSERT_EQ(s.text(r), "");
        EXPECT_EQ(s.console.attribute(), 0x07);
        EXPECT_TRUE(s.m.keyboard->empty());
    }
}

TEST(EmuConsole, SequencesAreBounded) {
    const std::string many_params = "\x1b[" + std::string(200, ';') + "1;33m";
    const std::string huge_numbers = "\x1b[99999999999999999999;4294967296H";
    Screen s;
    // Parameters past the sixteenth are read and dropped.
    s.print(many_params + "a");
    EXPECT_EQ(s.text(0), "a");
    EXPECT_EQ(s.console.attribute(), 0x07);
    s.print("\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;31;32m");  // the 17th is beyond
    EXPECT_EQ(s.console.attribute(), 0x0C);
    s.print(huge_numbers + "\x1b[Db");
    EXPECT_EQ(s.video.char_at(24, 78), 'b');

}

TEST(EmuConsole, AnEndlessSequenceIsGivenUp) {
    // What follows it shows again, and later sequences work.
    Screen t;
    t.print("\x1b[\"" + std::string(300, 'x'));
    EXPECT_FALSE(t.text(0).empty());
    EXPECT_EQ(t.text(0).find_first_not_of('x'), std::string::npos);
    t.print("\x1b[1;32mY");
    EXPECT_EQ(t.video.attr_at(t.video.cursor_row(), t.video.cursor_col() - 1), 0x0A);

}

// An ESC without '[' is dropped and the byte after it shown; a control
// character breaks a sequence off and acts as itself.
TEST(EmuConsole, BrokenSequences) {
    Screen u;
    u.print("\x1bxA\x1b[12\r\nB\x1b[3\x1b[1;32mC");
    EXPECT_EQ(u.text(0), "xA");
    EXPECT_EQ(u.text(1), "BC");
    EXPECT_EQ(u.video.attr_at(1, 1), 0x0A);
}

TEST(EmuConsole, StatusReportTypesTheCursorPosition) {
    Screen s(true);
    s.console.answer_status_reports(true);
    s.print("\x1b[5;10H\x1b[6n");
    std::string typed;
    uint16_t word = 0;
    while (s.m.keyboard->pop(&word)) typed += static_cast<char>(word & 0xFF);
    EXPECT_EQ(typed, "\x1b[5;10R");
    EXPECT_EQ(s.text(4), "");
}

// By default a status request, which only a caller's echoed bytes can
// bring, types nothing: it would reach the door as the sysop's keys.
TEST(EmuConsole, StatusReportIsNotAnsweredByDefault) {
    Screen s(true);
    s.print("\x1b[5;10H\x1b[6nX");
    uint16_t word = 0;
    EXPECT_FALSE(s.m.keyboard->pop(&word));
    EXPECT_EQ(s.text(4), "         X");
}

TEST(EmuConsole, StatusReportWithoutKeyboardIsSkipped) {
    Screen bare;
    bare.print("\x1b[6nX");
    EXPECT_EQ(bare.text(0), "X");
}

// ---------------------------------------- the console draws through INT 10h

struct Request {
    uint16_t ax, bx, cx, dx;
};
std::vector<Request> requests;
FarPtr previous_int10 = 0;
bool push_status_rows_up = false;

// Records each request and passes it on, as a door's handler on INT 10h
// would; on request it keeps the cursor off rows 23 and 24, as a screen
// guard does.
void recording_handler(IntRegs* r) {
    requests.push_back({r->ax, r->bx, r->cx, r->dx});
    if (push_status_rows_up && reg_hi(r->ax) == 0x02 && reg_hi(r->dx) >= 23) r->dx = reg_make(22, reg_lo(r->dx));
    Machine::current().call_far(previous_int10, *r);
}

struct RecordedScreen : Screen {
    RecordedScreen() {
        requests.clear();
        push_status_rows_up = false;
        previous_int10 = m.vector(0x10);
        m.set_vector(0x10, m.handler_address(recording_handler));
    }
};

TEST(EmuConsole, DrawsOnlyThroughTheVector) {
    RecordedScreen s;
    s.print("\x1b[0;1;36mA\r\n");
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(reg_hi(requests[0].ax), 0x03);
    EXPECT_EQ(requests[1].ax, 0x0941);  // 09h 'A'
    EXPECT_EQ(requests[1].bx, 0x000B);  // page 0, bright cyan
    EXPECT_EQ(requests[1].cx, 1);
    EXPECT_EQ(reg_hi(requests[2].ax), 0x02);
    EXPECT_EQ(requests[2].dx, 0x0001);
    EXPECT_EQ(requests[3].ax, 0x0E0D);  // CR and LF by teletype
    EXPECT_EQ(requests[4].ax, 0x0E0A);
    EXPECT_EQ(s.video.char_at(0, 0), 'A');
    EXPECT_EQ(s.video.attr_at(0, 0), 0x0B);
    EXPECT_EQ(s.video.cursor_row(), 1);

    requests.clear();
    s.print("\x1b[2J");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].ax, 0x0600);
    EXPECT_EQ(requests[0].bx, 0x0B00);
    EXPECT_EQ(requests[0].cx, 0x0000);
    EXPECT_EQ(requests[0].dx, 0x184F);
    EXPECT_EQ(reg_hi(requests[1].ax), 0x02);
    EXPECT_EQ(requests[1].dx, 0x0000);

    // The line feed of a wrap at column 80 comes by teletype too.
    s.print("\x1b[23;80H");
    requests.clear();
    s.print("Z");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].ax, 0x095A);
    EXPECT_EQ(requests[2].ax, 0x0E0D);
    EXPECT_EQ(requests[3].ax, 0x0E0A);
    EXPECT_EQ(s.video.cursor_row(), 23);
    EXPECT_EQ(s.video.cursor_col(), 0);
}

TEST(EmuConsole, HonoursACursorTheHandlerMoved) {
    RecordedScreen s;
    push_status_rows_up = true;
    s.print("\x1b[25;1Hab\x1b[2Bc");
    EXPECT_EQ(s.text(22), "abc");
    EXPECT_EQ(s.text(24), "");
    EXPECT_EQ(s.video.cursor_row(), 22);
    EXPECT_EQ(s.video.cursor_col(), 3);
}

}  // namespace
