// Start-up, the exit path and the screen guard on the emulated PC.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "app/app.h"
#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/emu/uart.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

// Simulated time is counted in nanoseconds, and pass_until takes an absolute moment on that clock,
// not a duration, so callers add now() when they want a wait.
constexpr int64_t NS_PER_SECOND = 1000000000LL;

// The call goes through the INT 10h vector, so once mark_rows_and_guard has run, these helpers
// exercise video_guard instead of reaching the BIOS directly. Registers not passed in are zero,
// and returned values are dropped.
void bios(uint8_t ah, uint8_t al, uint8_t bh, uint16_t cx, uint16_t dx) {
    REGS r{};
    r.h.ah = ah;
    r.h.al = al;
    r.h.bh = bh;
    r.x.cx = cx;
    r.x.dx = dx;
    int86(0x10, &r, &r);
}
// DH takes the row and DL the column: row 23, column 40 gives DX = 1728h.
void set_cursor(uint8_t row, uint8_t col) { bios(0x02, 0, 0, 0, static_cast<uint16_t>(row << 8 | col)); }
void teletype(uint8_t c) { bios(0x0E, c, 0, 0, 0); }

// Column 0 of every row, one character each.
std::string first_column(sim::Sim& s) {
    std::string col;
    for (int row = 0; row < 25; ++row) col += s.screen_row(row)[0];
    return col;
}

const std::string LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXY";

// Rows marked A to Y at column 0 (the status rows X and Y included), then
// the guard put on INT 10h as door_init puts it.
void mark_rows_and_guard() {
    // The marks go in before the guard is installed. With the guard active, moving to rows 23 and
    // 24 would scroll the screen instead of marking those rows. Teletype also advances the cursor,
    // so it is placed afresh for each letter.
    for (int row = 0; row < 25; ++row) {
        set_cursor(static_cast<uint8_t>(row), 0);
        teletype(static_cast<uint8_t>(LETTERS[static_cast<size_t>(row)]));
    }
    // The old vector must be saved before setvect replaces it; read afterwards, it would be the
    // guard's own address.
    saved_int10 = getvect(0x10);
    setvect(0x10, handler_address(video_guard));
}

struct GuardCase {
    const char* name;
    void (*request)();
    std::string column;  // column 0 afterwards
    int row, col;        // the cursor afterwards
};

// One scroll of rows 0-22: A is lost, B to W move up one row, row 22 becomes blank, and X and Y
// stay on rows 23 and 24.
const std::string SCROLLED = "BCDEFGHIJKLMNOPQRSTUVW XY";

// Scroll requests carry the top left corner in CX and the bottom right in DX, row in the high
// byte. The window 0500h-174Fh covers rows 5-23 but must be cut at row 22: scrolling by 2 loses F
// and G, puts H to W on rows 5-20 and blanks rows 21 and 22. Uncut, it would pull X up to row 21.
// The last two cases raise a flag that lets requests through unchanged, and lower it again because
// the flags are globals that outlive the simulated machine.
const GuardCase guard_cases[] = {
    {"cursor to row 23", [] { set_cursor(23, 40); }, SCROLLED, 22, 0},
    {"cursor to row 24, column 79", [] { set_cursor(24, 79); }, SCROLLED, 22, 0},
    {"cursor to row 22", [] { set_cursor(22, 5); }, LETTERS, 22, 5},
    {"whole-screen clear", [] { set_cursor(3, 3); bios(0x06, 0, 0x07, 0x0000, 0x184F); },
     std::string(23, ' ') + "XY", 3, 3},
    {"scroll window reaching row 23",
     [] { set_cursor(3, 3); bios(0x06, 2, 0x07, 0x0500, 0x174F); },
     "ABCDE" "HIJKLMNOPQRSTUVW" "  " "XY", 3, 3},
    {"scroll window above the status rows",
     [] { set_cursor(3, 3); bios(0x06, 1, 0x07, 0x0000, 0x154F); },
     "BCDEFGHIJKLMNOPQRSTUV" " " "WXY", 3, 3},
    {"line feed on row 22", [] { set_cursor(22, 10); teletype(0x0A); }, SCROLLED, 22, 0},
    {"line feed on row 10", [] { set_cursor(10, 3); teletype(0x0A); }, LETTERS, 11, 3},
    {"other character on row 22", [] { set_cursor(22, 0); teletype('z'); },
     "ABCDEFGHIJKLMNOPQRSTUVzXY", 22, 1},
    {"status line drawing",
     [] { ctx.status_busy = 1; set_cursor(23, 40); teletype(0x0A); ctx.status_busy = 0; }, LETTERS, 24, 40},
    {"the guard's own scroll",
     [] { guard_busy = 1; set_cursor(24, 2); guard_busy = 0; }, LETTERS, 24, 2},
};

TEST(ScreenGuard, KeepsBiosOutputOffTheStatusRows) {
    for (const GuardCase& c : guard_cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        ASSERT_TRUE(s.script("end 10s"));
        s.run([&] {
            mark_rows_and_guard();
            c.request();
        });
        EXPECT_EQ(first_column(s), c.column);
        EXPECT_EQ(s.cursor_row(), c.row);
        EXPECT_EQ(s.cursor_col(), c.col);
        // The row opened by the guard's scroll must be light grey on black, which a comparison of
        // characters alone would not show.
        if (c.column == SCROLLED) {
            EXPECT_EQ(s.attr(22, 0), 0x07);
        }
    }
}

// ------------------------------------------------------ start-up and exit

std::string door_sys(const char* port) {
    // The order of the entries is the file format, since a field is known by its line number. The
    // port comes first, and the graphics field GR is the one the start-up test replaces.
    const char* lines[] = {
        port, "9600", "8", "1", "9600", "Y", "N", "Y", "Y", "JOHN DOE", "SPRINGFIELD", "555-1234",
        "555-5678", "SECRET", "100", "5", "01/01/90", "3600", "60", "GR", "23", "N", "1,2,3", "7",
        "12/31/99", "1", "Y", "0", "0", "0", "999", "01/01/60", "C:\\BBS", "C:\\BBS\\GEN", "SYSOP",
    };
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    return text;
}

void configure() {
    std::strcpy(cfg.drop_dir, "C:");
    std::strcpy(cfg.bbs_name, "Test BBS");
}

struct Before {
    FarPtr int10, int1b, int0c;
    uint8_t mask;
    int32_t heap;
};

// Must run before door_init, so that the exit test compares against the state the door found. Port
// 21h is the interrupt controller's mask register.
Before look(emu::Machine& m) {
    return {getvect(0x10), getvect(0x1B), getvect(0x0C), inportb(0x21), m.heap_free};
}

TEST(DoorStart, TakesTheVectorsAndClearsTheCallersScreen) {
    const struct {
        const char* ansi;
        const char* clear;
    } cases[] = {{"GR", "\x1b[2J"}, {"NG", "\x0c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ansi);
        sim::Sim s;
        std::string drop = door_sys("COM1:");
        // Searching with the line ends included matches GR as a whole line, not as part of another
        // field; adding 2 steps over the leading CR LF.
        drop.replace(drop.find("\r\nGR\r\n") + 2, 2, c.ansi);
        s.write_file("DOOR.SYS", drop);
        ASSERT_TRUE(s.script("end 10s"));
        s.run([&] {
            configure();
            door_init();
            EXPECT_EQ(getvect(0x10), handler_address(video_guard));
            EXPECT_EQ(getvect(0x1B), handler_address(break_handler));
            EXPECT_EQ(getvect(0x23), handler_address(break_handler));
            EXPECT_EQ(getvect(0x0C), handler_address(comm_isr));
            EXPECT_EQ(saved_int10, s.machine().power_on_vector(0x10));
            EXPECT_EQ(saved_int1b, s.machine().power_on_vector(0x1B));
            // A8h is 10101000 in binary. Bit 4 is clear, which lets IRQ 4 through, and that
            // interrupt arrives on vector 0Ch, where comm_isr now sits.
            EXPECT_EQ(inportb(0x21), 0xA8);
            pass_until(s.machine().now() + NS_PER_SECOND / 10);  // the last byte leaves
        });
        EXPECT_FALSE(s.exited());
        EXPECT_EQ(s.caller().substr(0, std::strlen(c.clear)), c.clear);
    }
}

// code is what door_exit receives and exit_code what DOS reports. DOS keeps one byte, so -99
// becomes 256 - 99 = 157.
struct ExitCase {
    const char* name;
    const char* port;
    int16_t code;
    int exit_code;
    bool goodbye_local, goodbye_caller, delay;
};

const ExitCase exit_cases[] = {
    {"normal end", "COM1:", 0, 0, true, true, true},
    {"lost carrier or refused", "COM1:", -99, 157, false, false, false},
    {"normal end in local mode", "COM0:", 0, 0, true, false, false},
};

// One process per case: door_exit runs once in a program's life.
class DoorExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(DoorExit, GoodbyeDelayAndWhatIsGivenBack) {
    const ExitCase& c = GetParam();
    {
        sim::Sim s;
        s.write_file("DOOR.SYS", door_sys(c.port));
        ASSERT_TRUE(s.script("end 100s"));
        Before before{};
        emu::Nanos called = 0, ended = 0;
        size_t caller_before = 0;
        s.run([&] {
            configure();
            before = look(s.machine());
            door_init();
            // door_init has already sent bytes to the caller. The later search starts here, so
            // that just the output of door_exit counts.
            caller_before = s.caller().size();
            called = s.machine().now();
            try {
                door_exit(c.code);
            } catch (const emu::MachineExit&) {
                // The vectors, ports and heap are inspected while the exception is in flight,
                // after door_exit has finished its clean-up but before the simulated run is over.
                ended = s.machine().now();
                EXPECT_EQ(getvect(0x10), before.int10);
                EXPECT_EQ(getvect(0x1B), before.int1b);
                EXPECT_EQ(getvect(0x0C), before.int0c);
                EXPECT_EQ(inportb(0x21), before.mask);
                EXPECT_EQ(s.machine().heap_free, before.heap);
                EXPECT_EQ(inportb(0x3F9), 0x00);  // IER: no UART interrupts
                // DTR and RTS stay up for the BBS (nothing touched in local mode).
                EXPECT_EQ(inportb(0x3FC), std::strcmp(c.port, "COM0:") ? 0x0B : 0x00);
                // The exception has to travel on to s.run, since the exit checks after the run
                // rely on it having ended the program.
                throw;
            }
        });
        ASSERT_TRUE(s.exited());
        EXPECT_EQ(s.exit_code(), c.exit_code);
        const std::string goodbye = "Returning to Test BBS.";
        EXPECT_EQ(s.local().find(goodbye) != std::string::npos, c.goodbye_local);
        EXPECT_EQ(s.caller().find(goodbye, caller_before) != std::string::npos, c.goodbye_caller);
        const std::string gray = "\x1b[0;37m";
        // Without this stop, a shorter output would make the unsigned subtraction below wrap, and
        // substr would throw.
        ASSERT_GE(s.local().size(), gray.size());
        EXPECT_EQ(s.local().substr(s.local().size() - gray.size()), gray);
        if (c.delay) {
            // The timer ticks about 18.2 times a second, so 35 ticks are some 1.9 seconds of
            // simulated time. The cases without a delay must finish within a single tick, about 55
            // ms.
            EXPECT_GE(ended - called, emu::tick_start(35));
        } else {
            EXPECT_LT(ended - called, emu::tick_start(1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ByCodeAndMode, DoorExit, ::testing::ValuesIn(exit_cases),
                         [](const ::testing::TestParamInfo<ExitCase>& param) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // "normal end" becomes normal_end. The cast keeps isalnum defined for
                             // negative char values.
                             for (const char* p = param.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(DoorExitAgain, ASecondCallFinishesTheFirstWithItsCode) {
    // The goodbye finds the carrier gone: carrier_lost calls door_exit again.
    sim::Sim s;
    s.write_file("DOOR.SYS", door_sys("COM1:"));
    ASSERT_TRUE(s.script("wait 1s\ncarrier off\nend 100s"));
    s.run([&] {
        configure();
        door_init();
        // The script drops the carrier at 1 second. Waiting until 2 seconds makes sure it is gone
        // before door_exit tries to write.
        pass_until(2 * NS_PER_SECOND);
        size_t sent = s.caller().size();
        try {
            door_exit(0);
        } catch (const emu::MachineExit&) {
            // Nothing more may go to the caller once the carrier is lost.
            EXPECT_EQ(s.caller().size(), sent);
            EXPECT_EQ(getvect(0x10), s.machine().power_on_vector(0x10));
            EXPECT_EQ(getvect(0x1B), s.machine().power_on_vector(0x1B));
            EXPECT_EQ(getvect(0x0C), s.machine().power_on_vector(0x0C));
            EXPECT_EQ(inportb(0x21), emu::PIC_POWER_ON_MASK);
            // 0Bh is DTR (1), RTS (2) and OUT2 (8) in the modem control register, so the lines
            // stay raised even on this path.
            EXPECT_EQ(inportb(0x3FC), 0x0B);
            throw;
        }
    });
    // The first call's 0 wins; an exit begun with -99 would have given 157.
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.local().find("Lost Carrier!"), std::string::npos);
    EXPECT_EQ(s.local().find("Returning to"), std::string::npos);
}

}  // namespace
