// The file display and its MORE prompt as the caller's line sees them: page
// lengths, the answers, the control byte at the start of a file, Ctrl-Z and
// bare LF bytes, the stop keys and the sysop's keys during a display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/emu/keyboard.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

namespace {

const std::string YELLOW = "\x1b[0;1;33m";
const std::string MORE_LONG = "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ";
const std::string MORE_LONG_ANSI =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, [\x1b[31mC\x1b[33m]ontinous, "
    "[\x1b[31mR\x1b[33m]edisplay\x1b[0m ";
const std::string MORE_SHORT_ANSI =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, [\x1b[31mC\x1b[33m]ontinous\x1b[0m ";
const std::string ANY_KEY = "Press [Any Key] To Continue ";
const std::string ANY_KEY_ANSI = "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m ";
const std::string ERASE_45 = times(45, "\b \b");
const std::string ERASE_28 = times(28, "\b \b");
// A plain caller's MORE prompt with Redisplay, and its eraser.
const std::string MORE = MORE_LONG + ERASE_45;

struct ShowCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    int16_t page_length;
    int16_t ansi;
    std::string script;
    std::string line;
};

class ShowFile : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowFile, CallerSees) {
    const ShowCase& c = GetParam();
    sim::Sim s;
    for (const auto& f : c.files) s.write_file(f.first, f.second);
    ASSERT_TRUE(s.script(keep(c.script))) << s.error();
    s.run([&] {
        open_line(c.ansi, c.page_length);
        settle();  // what the caller sent first is in the ring
        show_file("WELCOME");
        EXPECT_EQ(ctx.more_enabled, 0);
        EXPECT_EQ(ctx.display_mode, 0);
        EXPECT_EQ(ctx.redisplay, 0);
        settle();
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    EXPECT_EQ(sim::escape_text(s.caller()), sim::escape_text(c.line));
}

const std::string FIVE = "1\r\n2\r\n3\r\n4\r\n5\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShowFile,
    ::testing::Values(
        ShowCase{"prompt_at_the_full_page", {{"WELCOME", FIVE}}, 3, 0,
                 "expect \"edisplay \" 10s\ncaller \"y\"\n",
                 "\r\n1\r\n2\r\n3\r\n" + MORE + "4\r\n5\r\n\r\n"},
        ShowCase{"page_length_24", {{"WELCOME", times(50, "x\r\n")}}, 24, 0,
                 "expect \"edisplay \" 10s\ncaller \"y\"\nexpect \"edisplay \" 10s\ncaller \" \"\n",
                 "\r\n" + times(24, "x\r\n") + MORE + times(24, "x\r\n") + MORE + times(2, "x\r\n") + "\r\n"},
        ShowCase{"enter_and_space_go_on", {{"WELCOME", "a\nb\nc\nd\ne\n"}}, 2, 0,
                 "expect \"edisplay \" 10s\ncaller \"\\r\"\nexpect \"edisplay \" 10s\ncaller \" \"\n",
                 "\r\na\nb\n" + MORE + "c\nd\n" + MORE + "e\n\r\n"},
        ShowCase{"ansi_prompt_and_eraser", {{"WELCOME", "a\nb"}}, 1, 1,
                 "expect \"edisplay\\x1b[0m \" 10s\ncaller \"Y\"\n",
                 "\r\n" + YELLOW + "a\n" + MORE_LONG_ANSI + "\x1b[45D\x1b[K" + YELLOW + "b\r\n"},
        ShowCase{"page_length_0_never_prompts", {{"WELCOME", times(30, "line\r\n")}}, 0, 0, "",
                 "\r\n" + times(30, "line\r\n") + "\r\n"},
        ShowCase{"negative_page_length_prompts_every_line", {{"WELCOME", "a\nb\n"}}, -1, 0,
                 "expect \"edisplay \" 10s\ncaller \"y\"\nexpect \"edisplay \" 10s\ncaller \"y\"\n",
                 "\r\na\n" + MORE + "b\n" + MORE + "\r\n"},
        ShowCase{"n_stops_with_a_newline", {{"WELCOME", "1\n2\n3\n4\n"}}, 2, 0,
                 "expect \"edisplay \" 10s\ncaller \"n\"\n", "\r\n1\n2\n" + MORE + "\r\n\r\n"},
        // The N answer's own line end meets the next page boundary at once;
        // it asks nothing more, and the display stops.
        ShowCase{"n_with_page_length_1_stops_at_once", {{"WELCOME", "1\n2\n3\n"}}, 1, 0,
                 "expect \"edisplay \" 10s\ncaller \"N\"\n", "\r\n1\n" + MORE + "\r\n\r\n"},
        ShowCase{"c_shows_the_rest_without_prompts", {{"WELCOME", "1\n2\n3\n4\n5\n6\n"}}, 2, 0,
                 "expect \"edisplay \" 10s\ncaller \"c\"\n", "\r\n1\n2\n" + MORE + "3\n4\n5\n6\n\r\n"},
        ShowCase{"r_starts_again_from_the_first_byte", {{"WELCOME", "1\n2\n3\n"}}, 2, 0,
                 "expect \"edisplay \" 10s\ncaller \"r\"\nexpect \"edisplay \" 10s\ncaller \"y\"\n",
                 "\r\n1\n2\n" + MORE + "1\n2\n" + MORE + "3\n\r\n"},
        ShowCase{"other_answers_are_passed_over", {{"WELCOME", "1\n2"}}, 1, 0,
                 "expect \"edisplay \" 10s\ncaller \"x\\x1b5\"\nwait 1s\ncaller \"y\"\n",
                 "\r\n1\n" + MORE + "2\r\n"},
        // A file whose first byte is a line end prompts before its kind is
        // known: the short prompt, which takes no R.
        ShowCase{"short_prompt_before_the_first_byte_is_placed", {{"WELCOME", "\nX\n"}}, 1, 1,
                 "expect \"ontinous\\x1b[0m \" 10s\ncaller \"r\"\nwait 1s\ncaller \"y\"\nexpect \"edisplay\\x1b[0m \" "
                 "10s\ncaller \"y\"\n",
                 "\r\n" + YELLOW + "\n" + MORE_SHORT_ANSI + "\x1b[32D\x1b[K" + YELLOW + "X\n" + MORE_LONG_ANSI +
                     "\x1b[45D\x1b[K" + YELLOW + "\r\n"},
        ShowCase{"brace_file_no_first_byte_no_prompts", {{"WELCOME", "{1\n2\n3\n"}}, 1, 0, "",
                 "\r\n1\n2\n3\n\r\n"},
        // An "@" file pauses at each full page and does not look at keys
        // while it is shown: the Ctrl-K waits for the pause and answers it.
        ShowCase{"at_file_pauses_and_cannot_be_stopped", {{"WELCOME", "@1\n2\n3\n"}}, 2, 0,
                 "caller \"\\x0b\"\n", "\r\n1\n2\n" + ANY_KEY + ERASE_28 + "3\n\r\n"},
        ShowCase{"ctrl_z_bytes_are_never_shown", {{"WELCOME", "\x1a" "a\x1a\nb\x1a\x1a"}}, 24, 0, "",
                 "\r\na\nb\r\n"},
        ShowCase{"cr_bytes_are_not_counted", {{"WELCOME", "a\rb\rc\nd\n"}}, 2, 0,
                 "expect \"edisplay \" 10s\ncaller \"y\"\n", "\r\na\rb\rc\nd\n" + MORE + "\r\n"},
        ShowCase{"empty_file", {{"WELCOME", ""}}, 24, 0, "", "\r\n\r\n"},
        ShowCase{"missing_file_writes_only_the_newline", {}, 24, 0, "", "\r\n"},
        ShowCase{"ansi_caller_gets_the_g_file", {{"WELCOME", "plain\n"}, {"WELCOMEG", "colour\n"}}, 24, 1, "",
                 "\r\n" + YELLOW + "colour\n\r\n"},
        ShowCase{"ansi_caller_without_g_file", {{"WELCOME", "plain\n"}}, 24, 1, "",
                 "\r\n" + YELLOW + "plain\n\r\n"},
        ShowCase{"plain_caller_never_gets_the_g_file", {{"WELCOME", "plain\n"}, {"WELCOMEG", "colour\n"}}, 24, 0,
                 "", "\r\nplain\n\r\n"},
        // Waiting before the display starts, the stop key ends it at the
        // first look, after the second byte.
        ShowCase{"caller_ctrl_k_stops", {{"WELCOME", "abc\ndef\n"}}, 24, 0, "caller \"\\x0b\"\n",
                 "\r\nab\r\n\r\n"},
        ShowCase{"caller_ctrl_x_stops", {{"WELCOME", "abc\ndef\n"}}, 24, 0, "caller \"\\x18\"\n",
                 "\r\nab\r\n\r\n"},
        ShowCase{"local_ctrl_k_stops", {{"WELCOME", "abc\ndef\n"}}, 24, 0, "key \"\\x0b\"\n", "\r\nab\r\n\r\n"},
        ShowCase{"other_keys_are_dropped", {{"WELCOME", "abc\n"}}, 24, 0, "caller \"q\"\nkey \"w\"\n",
                 "\r\nabc\n\r\n"},
        // Caller and sysop both waiting: both are taken, the caller decides.
        ShowCase{"both_sides_the_caller_decides", {{"WELCOME", "abc\n"}}, 24, 0, "caller \"q\"\nkey \"\\x0b\"\n",
                 "\r\nabc\n\r\n"},
        // An Up waiting at the head of the BIOS buffer hides every key.
        ShowCase{"waiting_up_key_hides_the_stop_key", {{"WELCOME", "abc\n"}}, 24, 0, "key Up\ncaller \"\\x0b\"\n",
                 "\r\nabc\n\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// After C, the stop keys still end the display.
TEST(ShowFileKeys, StopAfterContinuous) {
    sim::Sim s;
    std::string file;
    for (int i = 0; i < 2000; i++) file += "line " + std::to_string(i) + "\r\n";
    s.write_file("WELCOME", file);
    // The Ctrl-X comes right behind the answer, while the rest is shown.
    ASSERT_TRUE(s.script(keep("expect \"edisplay \" 10s\ncaller \"c\\x18\"\n")));
    s.run([&] {
        open_line(0, 2);
        show_file("WELCOME");
        settle();
    });
    std::string line = s.caller();
    const std::string first_page = "\r\nline 0\r\nline 1\r\n" + MORE;
    ASSERT_EQ(line.substr(0, first_page.size()), first_page);
    EXPECT_EQ(line.find(MORE_LONG, first_page.size()), std::string::npos);  // no second prompt
    EXPECT_LT(line.size(), file.size());
    EXPECT_EQ(line.substr(line.size() - 4), "\r\n\r\n");
}

// The sysop's keys during a display: some are taken at the next counted
// line, the rest wait for the next prompt.
TEST(ShowFileKeys, ThrowOutAtTheNextCountedLine) {
    sim::Sim s;
    const std::string long_line = "abc" + std::string(200, 'x') + "\n";
    s.write_file("WELCOME", long_line + "def\n");
    // F8 comes while the long line is being sent: it waits for its LF.
    ASSERT_TRUE(s.script(keep("expect \"abc\" 10s\nkey F8\n")));
    s.run([&] {
        open_line(0, 24);
        show_file("WELCOME");
        ADD_FAILURE() << "F8 came back";
    });
    EXPECT_EQ(s.exit_code(), 0);
    std::string want = "\r\n" + long_line + "\r\nReturning You To The BBS\r\n\x07";
    EXPECT_EQ(sim::escape_text(s.caller().substr(0, want.size())), sim::escape_text(want));
}

TEST(ShowFileKeys, StatusKeyTakenUpKeyLeft) {
    sim::Sim s;
    s.write_file("WELCOME", "abc\ndef\n");
    ASSERT_TRUE(s.script(keep("key PgDn\nkey Up\nkey F3\n")));
    int16_t credit = -1;
    bool keys_left = false;
    uint16_t head = 0;
    s.run([&] {
        open_line(0, 24);
        settle();
        show_file("WELCOME");
        credit = ctx.time_credit;
        // PgDn went at the first counted line; Up now blocks the F3 behind it.
        REGS r{};
        r.h.ah = 0x01;  // INT 16h 01h
        int86(0x16, &r, &r);
        keys_left = (r.x.flags & 0x40) == 0;
        head = r.x.ax;
        settle();
    });
    EXPECT_EQ(s.caller(), "\r\nabc\ndef\n\r\n");
    EXPECT_EQ(credit, 0);
    EXPECT_TRUE(keys_left);
    EXPECT_EQ(head, 0x4800);
    EXPECT_NE(s.screen_row(23), std::string(80, ' '));  // page 4 was drawn
}

// Outside a display the count runs and the page boundary sets the
// inactivity clock, but no prompt comes.
TEST(MoreCheck, OutsideADisplay) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("")));
    std::vector<int16_t> counts;
    std::vector<bool> activity;
    s.run([&] {
        open_line(0, 2);
        for (int i = 0; i < 3; i++) {
            ctx.last_activity = 0;
            more_check();
            counts.push_back(ctx.line_count);
            activity.push_back(ctx.last_activity != 0);
        }
        // With more_nonstop set the boundary leaves the clock alone.
        ctx.more_nonstop = 1;
        ctx.line_count = 1;
        ctx.last_activity = 0;
        more_check();
        activity.push_back(ctx.last_activity != 0);
    });
    EXPECT_EQ(counts, (std::vector<int16_t>{1, 0, 1}));
    EXPECT_EQ(activity, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(s.caller(), "");
}

// A missing file leaves the MORE state as it was.
TEST(ShowFileKeys, MissingFileKeepsTheState) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("")));
    uint8_t stop = 0, nonstop = 0;
    s.run([&] {
        open_line(0, 24);
        ctx.more_stop = 1;
        ctx.more_nonstop = 1;
        show_file("NOSUCH");
        stop = ctx.more_stop;
        nonstop = ctx.more_nonstop;
    });
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(nonstop, 1);
}

struct AnyKeyCase {
    const char* name;
    int16_t ansi;
    std::string script;
    std::string line;
};

class PressAnyKey : public ::testing::TestWithParam<AnyKeyCase> {};

TEST_P(PressAnyKey, PromptAndEraser) {
    const AnyKeyCase& c = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script(keep(c.script)));
    s.run([&] {
        open_line(c.ansi, 24);
        press_any_key();
        settle();
    });
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(sim::escape_text(s.caller()), sim::escape_text(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PressAnyKey,
    ::testing::Values(
        AnyKeyCase{"plain", 0, "caller \"q\"\n", ANY_KEY + ERASE_28},
        AnyKeyCase{"ansi", 1, "caller \"q\"\n", ANY_KEY_ANSI + "\x1b[28D\x1b[K" + YELLOW},
        // ESC, BS, DEL, a status page and Ctrl-F10 are passed over; Enter,
        // Ctrl-K and Ctrl-X answer like a printable key.
        AnyKeyCase{"passed_over_then_enter", 0, "key Home\nkey C-F10\ncaller \"\\x1b\\x08\\x7f\\x80\\r\"\n",
                   ANY_KEY + ERASE_28},
        AnyKeyCase{"ctrl_k", 0, "caller \"\\x0b\"\n", ANY_KEY + ERASE_28},
        AnyKeyCase{"ctrl_x", 0, "caller \"\\x18\"\n", ANY_KEY + ERASE_28}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
