// The sysop status line on the emulated PC's screen: the pages' cells and
// attributes, the clock and its refresh rule, the cursor and the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

namespace {

// Fits s to exactly n columns: a shorter text is filled with spaces and a longer one is cut, so an
// expected row padded to 80 can be compared with screen_row directly.
std::string pad(const std::string& s, size_t n) {
    std::string r = s;
    r.resize(n, ' ');
    return r;
}

// Copies at most cap characters and then writes the terminator at field[n]. The field therefore
// needs cap + 1 bytes, as cap does not count the terminator.
void set_text(char* field, size_t cap, const char* text) {
    size_t n = std::min(std::strlen(text), cap);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// The expected rows in this file are spelled out from these values, so a change here must be made
// there too: node 5 at 38400 gives " 5 (38400) ", for instance. The tests call it inside run_body
// and override single fields afterwards.
void fill_caller() {
    ctx.node_number = 5;
    ctx.connect_baud = 38400;
    set_text(ctx.user_name, USER_NAME_CAP, "JOHN Q PUBLIC");
    set_text(ctx.start_clock, CLOCK_TEXT_CAP, "12:00");
    set_text(ctx.last_call_date, DATE_CAP, "08/27/90");
    ctx.times_on = 42;
    ctx.security_level = 100;
    ctx.uploads = 3;
    ctx.downloads = 17;
    set_text(ctx.user_city, USER_CITY_CAP, "SPRINGFIELD, IL");
    set_text(ctx.home_phone, HOME_PHONE_CAP, "217-555-0100");
    set_text(ctx.work_phone, WORK_PHONE_CAP, "217-555-0199");
    set_text(ctx.user_password, USER_PASSWORD_CAP, "SECRET");
    set_text(ctx.expiry_date, DATE_CAP, "12/31/99");
    ctx.page_length = 24;
}

void bios_set_cursor(uint8_t row, uint8_t col) {
    // Zeroing the registers also leaves BH at 0, which selects display page 0 for this BIOS call.
    REGS r{};
    r.h.ah = 0x02;
    r.h.dh = row;
    r.h.dl = col;
    int86(0x10, &r, &r);
}

// Teletype text through the BIOS, standing for the door's own output.
void bios_write(const char* s) {
    for (; *s; s++) {
        REGS r{};
        r.h.ah = 0x0E;
        r.h.al = static_cast<uint8_t>(*s);
        int86(0x10, &r, &r);
    }
}

// The clock is HH:MM in columns 74-78 of row 23, which puts its colon in column 76.
std::string clock_cells(sim::Sim& s) { return s.screen_row(23).substr(74, 5); }

// Row 24 of page 0 for the caller from fill_caller. The counts are right-aligned, so 42, 3 and 17
// end in the same column after their equals signs.
const std::string page0_line2 =
    pad(" 08/27/90  TO =   42    Level = 100    U =    3    D =   17        [End]=Keys", 80);

// One variant of the start of row 23. rate_and_node must be exactly 11 characters, because the
// name is expected right behind it.
struct Page0Case {
    const char* name;
    int16_t local_mode;
    int16_t node;
    const char* rate_and_node;  // columns 0-10
};

class StatusPage0 : public ::testing::TestWithParam<Page0Case> {};

TEST_P(StatusPage0, CellsAndAttributes) {
    const Page0Case& c = GetParam();
    sim::Sim s;
    // Page 0 shows hours and minutes only, so 12:34:56 must appear as 12:34, not rounded up.
    ASSERT_TRUE(s.script("time 12:34:56\n"));
    run_body(s, [&] {
        fill_caller();
        ctx.local_mode = c.local_mode;
        ctx.node_number = c.node;
        status_line(0);
    });
    // The widths add up to the full row: 11 + 35 + 21 + 5 + 2 + 5 + 1 = 80. This places the start
    // time in column 67 and the clock in column 74.
    std::string row23 = std::string(c.rate_and_node) + pad("JOHN Q PUBLIC", 35) + std::string(21, ' ') +
                        "12:00" + "  " + "12:34" + " ";
    EXPECT_EQ(s.screen_row(23), row23);
    EXPECT_EQ(s.screen_row(24), page0_line2);
    for (int row = 23; row <= 24; row++) {
        for (int col = 0; col < 80; col++) {
            // 0xF0 is the normal 0x70 with the blink bit 0x80 added; only the clock's colon has
            // it.
            uint8_t want = (row == 23 && col == 76) ? 0xF0 : 0x70;
            ASSERT_EQ(s.attr(row, col), want) << "row " << row << " col " << col;
        }
    }
    // The text after the status line is bright yellow again.
    EXPECT_NE(s.local().rfind("\x1b[0;1;33m"), std::string::npos);
    // Drawing sends nothing to the caller, also in the cases where local_mode is 0.
    EXPECT_TRUE(s.caller().empty());
}

INSTANTIATE_TEST_SUITE_P(Pages, StatusPage0,
                         ::testing::Values(Page0Case{"remote", 0, 5, " 5 (38400) "},
                                           Page0Case{"local", 1, 5, " 5 (Local) "},
                                           Page0Case{"node0", 0, 0, " 0 (38400) "}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Page 2 is fixed text, so no caller is filled in.
TEST(StatusLine, Page2ListsTheHotKeys) {
    sim::Sim s;
    run_body(s, [] { status_line(2); });
    EXPECT_EQ(s.screen_row(23),
              pad("            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat", 80));
    // 0x18 and 0x19 are the up and down arrows of the PC character set. The bracket after them
    // also ends the hex escape, which would swallow a following hex digit.
    EXPECT_EQ(s.screen_row(24),
              pad("          [Home] = User Info      [CF10] = Answer Page      [\x18\x19] = Time", 80));
    // This cell holds the blinking colon on page 0; here it must have the plain attribute.
    EXPECT_EQ(s.attr(23, 76), 0x70);
}

TEST(StatusLine, Page4MasksThePassword) {
    sim::Sim s;
    run_body(s, [] {
        fill_caller();
        status_line(4);
    });
    EXPECT_EQ(s.screen_row(23), pad(" " + pad("SPRINGFIELD, IL", 29) + "   Home : " + pad("217-555-0100", 13) +
                                        "   Bus : " + pad("217-555-0199", 13),
                                    80));
    // SECRET has six letters and shows as six stops in a field of 12.
    EXPECT_EQ(s.screen_row(24),
              pad(" Pwrd : " + pad("......", 12) + "     Subscription : 12/31/99       Page : 24", 80));
    EXPECT_EQ(s.screen_row(24).find("SECRET"), std::string::npos);
    for (int col = 0; col < 80; col++) {
        ASSERT_EQ(s.attr(23, col), 0x70);
        ASSERT_EQ(s.attr(24, col), 0x70);
    }
}

// The empty field still takes its 12 columns, so "Subscription" stays in column 25.
TEST(StatusLine, EmptyPasswordShowsNoStops) {
    sim::Sim s;
    run_body(s, [] {
        fill_caller();
        ctx.user_password[0] = '\0';
        status_line(4);
    });
    EXPECT_EQ(s.screen_row(24),
              pad(" Pwrd : " + pad("", 12) + "     Subscription : 12/31/99       Page : 24", 80));
}

// The window keeps its text and the cursor its place and shape, also while
// the door's text sits on the last row of the window.
TEST(StatusLine, LeavesWindowAndCursorAlone) {
    sim::Sim s;
    std::string before0, before22;
    run_body(s, [&] {
        fill_caller();
        bios_set_cursor(0, 0);
        bios_write("top line");
        bios_set_cursor(22, 0);
        bios_write("bottom line");
        before0 = s.screen_row(0);
        before22 = s.screen_row(22);
        // The cursor is turned off before both draws, so the shape read at the end is not simply
        // the one from before this call.
        cursor_visible(0);
        status_line(0);
        status_line(4);
    });
    EXPECT_EQ(s.screen_row(0), before0);
    EXPECT_EQ(s.screen_row(22), before22);
    // Blank rows between the two texts rule out both stray output and a scroll.
    for (int row = 1; row < 22; row++) EXPECT_EQ(s.screen_row(row), std::string(80, ' '));
    EXPECT_EQ(s.cursor_row(), 22);
    // "bottom line" has 11 characters, so the cursor was left in column 11.
    EXPECT_EQ(s.cursor_col(), 11);
    // Shown again with the colour-mode shape (scan lines 6-7).
    EXPECT_EQ(s.machine().peek16(emu::BDA_SEG, emu::BDA_CURSOR_SHAPE), 0x0607);
}

// Values wider than their columns never reach column 79 (on row 24 a
// character there would scroll the whole screen).
TEST(StatusLine, WideValuesStayOffTheLastColumn) {
    sim::Sim s;
    std::string before0;
    run_body(s, [&] {
        fill_caller();
        ctx.node_number = 1234;
        set_text(ctx.user_name, USER_NAME_CAP, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF");
        ctx.times_on = 123456789;
        ctx.uploads = -2000000000;
        ctx.security_level = -32768;
        set_text(ctx.user_city, USER_CITY_CAP, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD");
        set_text(ctx.home_phone, HOME_PHONE_CAP, "123456789012345");
        set_text(ctx.work_phone, WORK_PHONE_CAP, "1234567890123456789012345678901234567890");
        set_text(ctx.user_password, USER_PASSWORD_CAP, "ABCDEFGHIJKLMNOPQRST");
        bios_set_cursor(0, 0);
        // A marker on the top row: if the screen scrolled, this text would leave row 0.
        bios_write("top line");
        before0 = s.screen_row(0);
        status_line(0);
        // Page 0 has to be checked here, before status_line(4) draws over the same two rows.
        EXPECT_EQ(s.screen_row(23)[79], ' ');
        EXPECT_EQ(s.screen_row(24)[79], ' ');
        // The rest of line 1 keeps its columns: name at 11, clock at 74.
        EXPECT_EQ(s.screen_row(23).substr(11, 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF");
        EXPECT_EQ(s.screen_row(23).substr(67, 5), "12:00");
        // No time is scripted in this test, so only the colon's place is checked and not the
        // digits.
        EXPECT_EQ(s.screen_row(23)[76], ':');
        status_line(4);
        EXPECT_EQ(s.screen_row(23)[79], ' ');
        EXPECT_EQ(s.screen_row(24)[79], ' ');
    });
    EXPECT_EQ(s.screen_row(0), before0);
}

TEST(StatusClock, RefreshesAMinuteAfterTheFirstCall) {
    sim::Sim s;
    ASSERT_TRUE(s.script("time 12:34:50\n"));
    run_body(s, [&] {
        fill_caller();
        status_line(0);
        // Puts the cursor inside the window, so the checks at the end can tell that the refresh
        // returned it there.
        bios_set_cursor(10, 20);
        status_clock();  // the first call only starts the minute
        EXPECT_EQ(clock_cells(s), "12:34");
        pass_seconds(30);  // the clock's minute has turned, but no 60 s yet
        status_clock();
        EXPECT_EQ(clock_cells(s), "12:34");
        // Now 59 seconds after the first call, one short of a refresh.
        pass_seconds(29);
        status_clock();
        EXPECT_EQ(clock_cells(s), "12:34");
        // Exactly 60 seconds are enough. The time is then 12:35:50, so the clock shows 12:35.
        pass_seconds(1);
        status_clock();
        EXPECT_EQ(clock_cells(s), "12:35");
    });
    EXPECT_EQ(s.attr(23, 76), 0xF0);  // the colon blinks on
    EXPECT_EQ(s.attr(23, 75), 0x70);
    EXPECT_EQ(s.screen_row(23).substr(0, 11), " 5 (38400) ");
    EXPECT_EQ(s.cursor_row(), 10);
    EXPECT_EQ(s.cursor_col(), 20);
    EXPECT_EQ(s.machine().peek16(emu::BDA_SEG, emu::BDA_CURSOR_SHAPE), 0x0607);
}

// The parameter is the page that covers page 0 when the refresh falls due.
class StatusClockHidden : public ::testing::TestWithParam<int16_t> {};

TEST_P(StatusClockHidden, NeverDrawsOverPages2And4) {
    int16_t page = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script("time 12:34:50\n"));
    std::string shown23, shown24;
    run_body(s, [&] {
        fill_caller();
        status_line(0);
        // Starts the minute while page 0 is up. Without it the later call would be the first one,
        // which draws nothing anyway, and the test would prove nothing.
        status_clock();
        status_line(page);
        shown23 = s.screen_row(23);
        shown24 = s.screen_row(24);
        // Well over a minute, so on page 0 the next call would redraw the clock.
        pass_seconds(130);
        status_clock();
    });
    EXPECT_EQ(s.screen_row(23), shown23);
    EXPECT_EQ(s.screen_row(24), shown24);
}

// No name generator is given, so the tests are numbered: /0 is page 2 and /1 is page 4.
INSTANTIATE_TEST_SUITE_P(Pages, StatusClockHidden, ::testing::Values(2, 4));

TEST(StatusClock, Page0AgainShowsTheCurrentTime) {
    sim::Sim s;
    ASSERT_TRUE(s.script("time 12:34:50\n"));
    run_body(s, [&] {
        fill_caller();
        status_line(0);
        status_clock();
        status_line(2);
        // 12:34:50 plus 75 seconds is 12:36:05. status_line(0) has to show that by itself, as
        // status_clock is not called in between.
        pass_seconds(75);
        status_line(0);
        EXPECT_EQ(clock_cells(s), "12:36");
        // Brings the time to 12:37:10, 140 seconds after the first status_clock call.
        pass_seconds(65);
        // The minute was not restarted while page 2 was up: refresh at once.
        status_clock();
        EXPECT_EQ(clock_cells(s), "12:37");
    });
}

}  // namespace
