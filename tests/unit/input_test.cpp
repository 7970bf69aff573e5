// The two editors as the caller's line sees them: what each key writes, what
// ends up in the buffer, and how long the inactivity clock runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

namespace {

// Bright white as an ANSI sequence: 0 resets, 1 is bold, 37 is the white foreground. The ANSI
// cases expect it in front of the first output and again after a status page switch; the plain
// cases expect no such bytes.
const char WHITE[] = "\x1b[0;1;37m";

struct FieldCase {
    // Becomes the ending of the gtest name, so it must be unique in the suite and made of letters,
    // digits and underscores.
    const char* name;
    const char* mask;
    // Its length is the room field_input has: with three spaces and a mask of twelve X, "abcd"
    // leaves ABC and the d is passed over.
    const char* before;  // the buffer as the caller sized it
    // Backslashes are doubled so that an escape such as \r reaches the script as text and is
    // decoded there.
    std::string script;
    int16_t ansi;
    // Goes into the global echo_dots. It is written in all cases, 0 included, so none depends on
    // what an earlier one left there.
    uint8_t dots;
    const char* after;
    std::string line;  // every byte the caller receives
};

class FieldInput : public ::testing::TestWithParam<FieldCase> {};

// Runs one field against a scripted caller and checks three things: the text left in the buffer,
// the bytes behind it, and the exact output on the line.
TEST_P(FieldInput, LineAndBuffer) {
    const FieldCase& c = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script(keep(c.script))) << s.error();
    char buf[32] = {};
    std::strcpy(buf, c.before);
    // Fills what lies behind the terminator. For a buffer of one space the terminator is at index
    // 1 and the Zs run from 2 to 31. `before` may have 31 characters at most, or the copy above
    // overruns buf.
    std::memset(buf + std::strlen(buf) + 1, 'Z', sizeof buf - std::strlen(buf) - 1);  // poison
    s.run([&] {
        open_line(c.ansi);
        echo_dots = c.dots;
        field_input(buf, c.mask);
        settle();
    });
    // The inactivity limit, the time limit or a lost carrier can end the run from inside an input
    // call, and the buffer would then show an unfinished field.
    EXPECT_FALSE(s.exited()) << s.exit_line();
    EXPECT_STREQ(buf, c.after);
    // Finds a write past the field's end. The terminator's own place is covered by the string
    // comparison above: if a character replaced it, the string would run on into the Zs.
    for (size_t i = std::strlen(c.before) + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'Z') << i;
    EXPECT_EQ(sim::escape_text(s.caller()), sim::escape_text(c.line));
}

// The least obvious trace is bs_over_a_literal. After 12-3 the first BS erases the 3 with "\b \b";
// the second sends a bare "\b" over the dash and then erases the 2; the third erases the 1. The 5
// then lands on the first position, which leaves "5 -  ". With ANSI the step over the literal is
// ESC[1D, while erasing is still "\b \b". In buffer_longer_than_mask the two spaces beyond the
// mask are neither shown nor changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldInput,
    ::testing::Values(
        // The page question: the field is shown, the cursor goes back over it.
        FieldCase{"answer_upper_cased", "X", " ", "caller \"y\\r\"\n", 0, 0, "Y", " \bY\r\n"},
        FieldCase{"answer_ansi", "X", " ", "caller \"y\\r\"\n", 1, 0, "Y",
                  std::string(WHITE) + " \x1b[1DY\r\n"},
        FieldCase{"second_character_passed_over", "X", " ", "caller \"yz\\r\"\n", 0, 0, "Y", " \bY\r\n"},
        FieldCase{"bs_puts_the_space_back", "X", " ", "caller \"y\\x08n\\r\"\n", 0, 0, "N",
                  " \bY\b \bN\r\n"},
        FieldCase{"bare_enter_keeps_the_space", "X", " ", "caller \"\\r\"\n", 0, 0, " ", " \b\r\n"},
        FieldCase{"bs_at_the_first_position_writes_nothing", "X", " ", "caller \"\\x08\\x08q\\r\"\n", 0, 0,
                  "Q", " \bQ\r\n"},
        FieldCase{"mask_A_takes_letters_and_some_marks", "AAAAAA", "      ",
                  "caller \"1a-b'.:;c\\r\"\n", 0, 0, "AB'.:;", "      \b\b\b\b\b\bAB'.:;\r\n"},
        FieldCase{"mask_A_takes_a_space", "AA", "xx", "caller \" q\\r\"\n", 0, 0, " Q", "xx\b\b Q\r\n"},
        FieldCase{"mask_9_takes_digits", "999", "   ", "caller \"a1b2+3\\r\"\n", 0, 0, "123",
                  "   \b\b\b123\r\n"},
        FieldCase{"mask_hash_takes_a_number", "####", "    ", "caller \"-1a.5x\\r\"\n", 0, 0, "-1.5",
                  "    \b\b\b\b-1.5\r\n"},
        FieldCase{"mask_x_takes_anything_printable", "xx", "  ", "caller \"\\x01~\\x7f!\\r\"\n", 0, 0,
                  "~!", "  \b\b~!\r\n"},
        FieldCase{"literals_are_shown_and_skipped", "99-99", "     ", "caller \"1234\\r\"\n", 0, 0,
                  "12-34", "  -  \b\b\b\b\b12-34\r\n"},
        // BS passes back over the literal without erasing it.
        FieldCase{"bs_over_a_literal", "99-99", "     ", "caller \"123\\x08\\x08\\x085\\r\"\n", 0, 0, "5 -  ",
                  "  -  \b\b\b\b\b12-3\b \b\b\b \b\b \b5\r\n"},
        FieldCase{"bs_over_a_literal_ansi", "9-9", "   ", "caller \"12\\x08\\x08\\r\"\n", 1, 0, " - ",
                  std::string(WHITE) + " - \x1b[1D\x1b[1D\x1b[1D1-2\b \b\x1b[1D\b \b\r\n"},
        // A literal in front of the first input position is written again
        // so the cursor stands on that position.
        FieldCase{"leading_literal", "(999)", "     ", "caller \"12\\r\"\n", 0, 0, "(12 )",
                  "(   )\b\b\b\b\b(12\r\n"},
        FieldCase{"full_field_passes_more_over", "9-9", "   ", "caller \"1234\\r\"\n", 0, 0, "1-2",
                  " - \b\b\b1-2\r\n"},
        // The password: dots on the line, the characters in the buffer, and
        // no more of them than the shorter of mask and buffer.
        FieldCase{"password_dots", "XXXXXXXXXXXX", "   ", "caller \"abcd\\r\"\n", 0, 1, "ABC",
                  "   \b\b\b...\r\n"},
        FieldCase{"buffer_longer_than_mask", "XX", "    ", "caller \"abc\\r\"\n", 0, 0, "AB  ",
                  "  \b\bAB\r\n"},
        // A status page switch sends the typing colour again, nothing else.
        FieldCase{"status_page_resends_the_colour", "X", " ", "key Home\nwait 1s\ncaller \"y\\r\"\n", 1,
                  0, "Y", std::string(WHITE) + " \x1b[1D" + WHITE + "Y\r\n"},
        FieldCase{"status_page_plain_sends_nothing", "X", " ", "key End\nwait 1s\ncaller \"y\\r\"\n", 0, 0,
                  "Y", " \bY\r\n"},
        // The end of a DOS shell ends the field like Enter.
        FieldCase{"shell_ends_the_field", "X", " ", "caller \"y\"\nwait 1s\nkey F5\n", 0, 0, "Y",
                  " \bY\r\n\r\nMike Has Exited To Dos, Please Wait ...\r\n\x07\r\nI'm Back!\r\n\x07\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FieldInputLocal, LocalModeSendsNothing) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("key \"ab\\r\"\n")));
    char buf[4] = "   ";
    s.run([&] {
        ctx.local_mode = 1;
        ctx.ansi_mode = 1;
        // This test does not call open_line, so it sets the start and the limit itself: get_key
        // ends the call when no time is left.
        ctx.door_start = time_now();
        ctx.time_limit = 60;
        field_input(buf, "XXX");
    });
    // Two letters in a field of three: Enter leaves the untyped third position as the space it
    // was.
    EXPECT_STREQ(buf, "AB ");
    EXPECT_EQ(s.caller(), "");
    // The same sequence an ANSI caller would get: colour, the three blanks, three moves left, then
    // the letters.
    EXPECT_NE(s.local().find(std::string(WHITE) + "   \x1b[1D\x1b[1D\x1b[1DAB\r\n"), std::string::npos)
        << sim::escape_text(s.local());
}

struct LineCase {
    const char* name;
    // line_input gets no length, so the spaces in the buffer are its limit: with 3, "abcdef"
    // leaves ABC and the rest is not echoed.
    int size;  // spaces in the buffer
    std::string script;
    int16_t ansi;
    // Goes into ctx.raw_input; 1 keeps the case as typed.
    uint8_t raw;
    const char* after;
    std::string line;
};

class LineInput : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineInput, LineAndBuffer) {
    const LineCase& c = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script(keep(c.script))) << s.error();
    char buf[64];
    std::memset(buf, 'Z', sizeof buf);  // poison beyond the terminator
    // The count includes the terminator: for a size of 3, indexes 0 to 2 become spaces, 3 ends the
    // string and the Zs stay from 4 on. The size must therefore stay below 64.
    blank_fill(buf, static_cast<int16_t>(c.size + 1));
    s.run([&] {
        open_line(c.ansi);
        ctx.raw_input = c.raw;
        line_input(buf);
        settle();
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    EXPECT_STREQ(buf, c.after);
    for (size_t i = static_cast<size_t>(c.size) + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'Z') << i;
    EXPECT_EQ(sim::escape_text(s.caller()), sim::escape_text(c.line));
}

// What is echoed and what is kept can differ: "a b  " goes out with both trailing spaces, but the
// buffer ends after the B. A byte that is passed over leaves no trace in either, so \x01, \x7f and
// \xe1 between a and b give just AB. A BS at position 0 sends nothing, as there is no character to
// erase.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineInput,
    ::testing::Values(
        LineCase{"upper_cased", 50, "caller \"Hello\\r\"\n", 0, 0, "HELLO", "HELLO\r\n"},
        LineCase{"raw_input_keeps_the_case", 50, "caller \"Hello there\\r\"\n", 1, 1, "Hello there",
                 std::string(WHITE) + "Hello there\r\n"},
        LineCase{"enter_at_once_is_empty", 50, "caller \"\\r\"\n", 0, 0, "", "\r\n"},
        LineCase{"limit_is_the_buffer_length", 3, "caller \"abcdef\\r\"\n", 0, 0, "ABC", "ABC\r\n"},
        LineCase{"bs_at_position_0_does_nothing", 50, "caller \"\\x08ab\\x08\\r\"\n", 0, 0, "A",
                 "AB\b \b\r\n"},
        LineCase{"bs_then_new_character", 5, "caller \"abcde\\x08\\x08xy\\r\"\n", 0, 0, "ABCXY",
                 "ABCDE\b \b\b \bXY\r\n"},
        LineCase{"trailing_spaces_cut_inner_kept", 50, "caller \"a b  \\r\"\n", 0, 0, "A B", "A B  \r\n"},
        LineCase{"control_and_high_bytes_passed_over", 50, "caller \"a\\x01\\x7f\\xe1b\\r\"\n", 0, 0, "AB",
                 "AB\r\n"},
        LineCase{"status_page_resends_the_colour", 50, "caller \"a\"\nwait 1s\nkey Home\nwait 1s\ncaller \"b\\r\"\n",
                 1, 0, "AB", std::string(WHITE) + "A" + WHITE + "B\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The line's echo goes to the local screen through standard output.
TEST(LineInputLocal, EchoOnTheLocalScreen) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("key \"ok\\r\"\n")));
    char buf[8];
    blank_fill(buf, 8);
    s.run([&] {
        ctx.local_mode = 1;
        ctx.door_start = time_now();
        ctx.time_limit = 60;
        line_input(buf);
    });
    EXPECT_STREQ(buf, "OK");
    // The whole output is compared, so a stray colour sequence or a second echo would fail here.
    EXPECT_EQ(s.local(), "OK\r\n");
    EXPECT_EQ(s.screen_row(0).substr(0, 3), "OK ");
}

// A key that the field passes over still counts as the caller's activity;
// a line counts only its start.
TEST(InputIdle, FieldKeysPassedOverKeepTheCallAlive) {
    sim::Sim s;
    // The keys come at about 0, 200, 400 and 600 seconds. The limit is 4 minutes, so the call
    // lasts to the Enter only if both z keys, for which the full field has no room, start the
    // clock again.
    ASSERT_TRUE(s.script(keep("caller \"y\"\nwait 200s\ncaller \"z\"\nwait 200s\ncaller \"z\"\nwait 200s\n"
                              "caller \"\\r\"\n")));
    char buf[2] = " ";
    s.run([&] {
        open_line(0);
        field_input(buf, "X");
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    EXPECT_STREQ(buf, "Y");
}

TEST(InputIdle, LineRunsTheLimitFromItsStart) {
    sim::Sim s;
    // Here the keys are just 100 seconds apart, but the limit of 240 seconds counts from the start
    // of the line. It runs out after the c at 200 and before the Enter at 300.
    ASSERT_TRUE(s.script(keep("caller \"a\"\nwait 100s\ncaller \"b\"\nwait 100s\ncaller \"c\"\nwait 100s\n"
                              "caller \"\\r\"\n")));
    char buf[51];
    blank_fill(buf, 51);
    s.run([&] {
        open_line(0);
        line_input(buf);
    });
    EXPECT_TRUE(s.exited());
    // Running out of time is an ordinary end with code 0, unlike a lost carrier, which ends with
    // 157.
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.caller().find("No Response In 4 Minutes!"), std::string::npos);
}

}  // namespace
