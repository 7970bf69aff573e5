// The output primitives: what reaches the local console, in which order,
// and what the ANSI and local-mode flags change; the local window clear and
// the cursor shape; the two buffer helpers.
//
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "comm/comm.h"
#include "door/door.h"
#include "pc/pc.h"
#include "platform/sim/sim.h"
#include "term/term.h"

namespace {

struct Flags {
    int16_t local_mode;
    int16_t ansi_mode;
};

// The console bytes and the caller's bytes that `body` gives with the flags.
// COM1 is open in every run, so local mode alone keeps the caller's line
// quiet.
struct Written {
    std::string local;
    std::string caller;
};

Written write_with(Flags f, const std::function<void()>& body) {
    sim::Sim s;
    EXPECT_TRUE(s.script("end\n"));
    s.run([&] {
        ctx.port_index = 0;
        ctx.local_mode = 0;
        EXPECT_EQ(uart_open(RING_SIZE, 4, 0x3F8), 0);
        ctx.local_mode = f.local_mode;
        ctx.ansi_mode = f.ansi_mode;
        body();
        // Let the transmitter finish the last byte.
        tick_delay(2);
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    return {s.local(), s.caller()};
}

struct OutputCase {
    const char* what;
    Flags flags;
    std::function<void()> body;
    std::string local;
    std::string caller;
};

const Flags PLAIN = {0, 0};
const Flags ANSI = {0, 1};
const Flags LOCAL = {1, 1};

const OutputCase CASES[] = {
    {"print with both flags: text, line end, then the caller's bell",
     ANSI, [] { door_print("A", 1, 1); }, "A\r\n", "A\r\n\x07"},
    {"print with flags of 2 neither ends the line nor rings",
     ANSI, [] { door_print("text", 2, 2); }, "text", "text"},
    {"print in local mode: no bell anywhere", LOCAL, [] { door_print("A", 1, 1); }, "A\r\n", ""},
    {"colour for an ANSI caller", ANSI, [] { door_color(color_bright_green); }, "\x1b[0;1;32m", "\x1b[0;1;32m"},
    {"colour for a plain caller writes nothing", PLAIN, [] { door_color(color_bright_green); }, "", ""},
    {"colour in local mode", LOCAL, [] { door_color(color_bright_red); }, "\x1b[0;1;31m", ""},
    {"newline count", PLAIN, [] { door_newline(3); }, "\r\n\r\n\r\n", "\r\n\r\n\r\n"},
    {"putc passes every byte", PLAIN, [] { door_putc('x'); door_putc(13); door_putc(10); }, "x\r\n", "x\r\n"},
    {"backspace erases n positions", PLAIN, [] { door_backspace(2); }, "\b \b\b \b", "\b \b\b \b"},
    {"backspace of 0 or less writes nothing", PLAIN, [] { door_backspace(0); door_backspace(-3); }, "", ""},
    {"cursor left erasing", ANSI, [] { cursor_left(0, 2); }, "\b \b\b \b", "\b \b\b \b"},
    {"cursor left moving, ANSI", ANSI, [] { cursor_left(1, 2); }, "\x1b[1D\x1b[1D", "\x1b[1D\x1b[1D"},
    {"cursor left moving, plain: a bare BS", PLAIN, [] { cursor_left(1, 1); }, "\b", "\b"},
    // The local window is cleared through the BIOS, not with bytes.
    {"clear screen, ANSI caller", ANSI, [] { door_cls(); }, "", "\x1b[2J"},
    {"clear screen, plain caller: a form feed", PLAIN, [] { door_cls(); }, "", "\x0c"},
    {"clear screen in local mode", LOCAL, [] { door_cls(); }, "", ""},
    {"local_puts reaches the local screen only", ANSI,
     [] { local_puts("\x1b[0;1;33mY\x1b[0;37m"); }, "\x1b[0;1;33mY\x1b[0;37m", ""},
    // DL = FFh asks DOS for a key instead of showing a byte.
    {"the byte FFh shows nothing locally", PLAIN, [] { local_putc('A'); local_putc(0xFF); local_putc('B'); }, "AB", ""},
    {"a string goes out whole before the line end", PLAIN,
     [] { door_print("one", 0, 1); door_print("two", 0, 0); }, "one\r\ntwo", "one\r\ntwo"},
};

TEST(Output, BothChannels) {
    for (const auto& tc : CASES) {
        SCOPED_TRACE(tc.what);
        Written w = write_with(tc.flags, tc.body);
        EXPECT_EQ(w.local, tc.local);
        EXPECT_EQ(w.caller, tc.caller);
    }
}

// The window clear blanks rows 0-22 in light grey and homes the cursor; the
// status rows stay as they were.
TEST(Output, LocalClsKeepsTheStatusRows) {
    sim::Sim s;
    // An empty script has run out at once; `end` runs until the body returns.
    EXPECT_TRUE(s.script("end\n"));
    s.run([] {
        local_puts("\x1b[1;1Htop line\x1b[12;40Hmiddle\x1b[24;1HSTATUS ONE\x1b[25;1HSTATUS TWO");
        local_cls();
    });
    for (int row = 0; row <= 22; ++row) {
        EXPECT_EQ(s.screen_row(row), std::string(80, ' ')) << "row " << row;
        EXPECT_EQ(s.attr(row, 0), 0x07);
        EXPECT_EQ(s.attr(row, 79), 0x07);
    }
    EXPECT_EQ(s.screen_row(23).substr(0, 10), "STATUS ONE");
    EXPECT_EQ(s.screen_row(24).substr(0, 10), "STATUS TWO");
    EXPECT_EQ(s.cursor_row(), 0);
    EXPECT_EQ(s.cursor_col(), 0);
}

// A monochrome adapter, as INT 10h 0Fh reports it; everything else goes on
// to the machine's BIOS.
FarPtr colour_bios;
void mono_bios(IntRegs* r) {
    if (reg_hi(r->ax) == 0x0F) {  // INT 10h 0Fh (get video mode)
        r->ax = reg_make(80, 7);
        r->bx = 0;
        return;
    }
    chain_intr(colour_bios, r);
}

TEST(Output, CursorShape) {
    struct Case {
        bool mono;
        uint8_t on;
        uint16_t shape;  // start line in the high byte, end line in the low
    } cases[] = {{false, 0, 0x2000}, {false, 1, 0x0607}, {true, 1, 0x0C0D}, {true, 0, 0x2000}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "mono " << tc.mono << " on " << int(tc.on));
        sim::Sim s;
        EXPECT_TRUE(s.script("end\n"));
        uint16_t shape = 0;
        s.run([&] {
            if (tc.mono) {
                colour_bios = getvect(0x10);
                setvect(0x10, handler_address(mono_bios));
            }
            cursor_visible(tc.on);
            // The BIOS keeps the shape at 0040:0060, end line first.
            shape = static_cast<uint16_t>(peekb(0x40, 0x61) << 8 | peekb(0x40, 0x60));
        });
        EXPECT_EQ(shape, tc.shape);
    }
}

TEST(Output, BlankFillAndRtrim) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    blank_fill(buf, 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(buf[1], '#');
    blank_fill(buf, 5);
    EXPECT_STREQ(buf, "    ");
    EXPECT_EQ(buf[5], '#');

    struct {
        const char* in;
        const char* out;
    } trims[] = {
        {"    ", ""}, {"", ""}, {"a b  ", "a b"}, {"tab\t", "tab\t"}, {"x \t ", "x \t"}, {"none", "none"},
    };
    for (const auto& t : trims) {
        char s[16];
        strcpy(s, t.in);
        EXPECT_EQ(rtrim(s), s);
        EXPECT_STREQ(s, t.out) << '"' << t.in << '"';
    }
}

}  // namespace
