// The key reader: which source comes first, what is upper-cased, what is
// dropped, and what each of the sysop's hot keys does and returns.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/emu/keyboard.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

// Declared ahead of the unnamed namespace: inside it, this would name a different variable and not
// the door's own.
extern char shell_dir[];

namespace {

// Modes that keys_after writes into ctx before its first get_key call.
struct Setup {
    int16_t local_mode = 0;  // raised after the port is open
    uint8_t raw_input = 0;
    uint8_t chat_active = 0;
};

// The results of `calls` calls of get_key once the script's input is in.
std::vector<int16_t> keys_after(const std::string& script, int calls, Setup setup = {},
                                std::vector<uint16_t> extra_words = {}) {
    sim::Sim s;
    // EXPECT and not ASSERT, because the gtest ASSERT macros return without a value and this
    // function returns a vector.
    EXPECT_TRUE(s.script(keep(script))) << s.error();
    std::vector<int16_t> got;
    s.run([&] {
        open_line(0);
        for (uint16_t w : extra_words) s.machine().keyboard->push(w);
        // Lets the scripted input arrive before the first read. The results then show which source
        // get_key prefers, not which key came first, and the local mode case has caller bytes
        // waiting that must be left alone.
        settle(6);
        ctx.local_mode = setup.local_mode;
        ctx.raw_input = setup.raw_input;
        ctx.chat_active = setup.chat_active;
        // get_key does not wait for a key: it returns 0 when there is none, so a fixed number of
        // calls comes to an end.
        for (int i = 0; i < calls; i++) got.push_back(get_key());
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    return got;
}

struct KeyCase {
    // Printed on failure, since the test's own name carries just the case's index.
    const char* what;
    std::string script;
    Setup setup;
    // Its size sets how many times get_key is called. A 0 means either that a key was dropped or
    // that nothing was waiting, so a case that must tell the two apart puts an ordinary key last.
    std::vector<int16_t> want;
    std::vector<uint16_t> words = {};  // key words pushed straight into the BIOS buffer
};

// A dropped key uses up a call. The eleven keys without a meaning give eleven zeros before the X,
// and a caller's NUL gives a 0 before the A. In the case with both sources, "c" and Home are
// scripted first, yet A and B from the caller come out ahead of them.
const KeyCase KEY_CASES[] = {
    {"ESC from the caller", "caller \"\\x1b\"\n", {}, {27, 0}},
    {"ESC from the keyboard", "key Esc\n", {}, {27, 0}},
    {"a caller's NUL is dropped, the next byte follows", "caller \"\\x00a\"\n", {}, {0, 'A', 0}},
    {"a caller's 255 is a character", "caller \"\\xff\"\n", {}, {255, 0}},
    {"the local character 255 is dropped", "key \"\\xff\"\n", {}, {0, 0}},
    {"lower case from either side is upper-cased", "caller \"q\"\nkey \"q\"\n", {}, {'Q', 'Q', 0}},
    {"raw input keeps the case", "caller \"q\"\nkey \"z\"\n", {0, 1, 0}, {'q', 'z'}},
    {"a chat keeps the case", "caller \"q\"\nkey \"z\"\n", {0, 0, 1}, {'q', 'z'}},
    {"capitals, digits, punctuation and codes from 128 unchanged",
     "caller \"Z5{\\x80\\xe1\"\n", {}, {'Z', '5', '{', 128, 225}},
    {"control characters come as their codes", "caller \"\\x0b\"\nkey \"\\x18\"\n", {}, {11, 24}},
    {"the caller's bytes come before waiting local keys, hot keys too",
     "key \"c\"\nkey Home\ncaller \"ab\"\n", {}, {'A', 'B', 'C', KEY_STATUS_PAGE, 0}},
    {"in local mode the ring is never read", "caller \"ab\"\nkey \"c\"\n", {1, 0, 0}, {'C', 0, 0}},
    {"Home, End and PgDn switch the status page", "key Home\nkey End\nkey PgDn\n", {},
     {KEY_STATUS_PAGE, KEY_STATUS_PAGE, KEY_STATUS_PAGE, 0}},
    {"Ctrl-F10 leaves get_key", "key C-F10\n", {}, {KEY_CTRL_F10, 0}},
    {"F10 during a chat starts nothing", "key F10\nkey \"a\"\n", {0, 0, 1}, {0, 'a'}},
    {"keys without a meaning are dropped",
     "key PgUp\nkey F1\nkey F2\nkey F3\nkey F4\nkey F6\nkey F7\nkey F9\nkey Left\nkey Right\n"
     "key C-Break\nkey \"x\"\n",
     {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'X'}},
    // Alt-A, Alt-1 and Ctrl-Home give no character code.
    {"Alt and Ctrl combinations are dropped", "", {}, {0, 0, 0, 0}, {0x1E00, 0x7800, 0x7700}},
};

class GetKeyCodes : public ::testing::TestWithParam<KeyCase> {};

TEST_P(GetKeyCodes, Results) {
    const KeyCase& tc = GetParam();
    std::vector<int16_t> got = keys_after(tc.script, static_cast<int>(tc.want.size()), tc.setup, tc.words);
    EXPECT_EQ(got, tc.want) << tc.what;
}

// Named by index because the descriptions hold spaces and commas, which gtest names may not. A
// case put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, GetKeyCodes, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

// A key word has the character in its low byte and the scan code in its high byte. A low byte
// other than 0 is returned as it is: 0x1E61 gives 0x61, 'a'. Otherwise the result is the scan code
// plus 256: 0x4400 gives 68 + 256 = 324. The word 0x0000 thus gives 256, which cannot be confused
// with a character. Upper-casing and dropping are left to get_key.
TEST(GetKey, ReadLocalKey) {
    const struct {
        uint16_t word;
        int16_t code;
    } cases[] = {
        {0x1E61, 'a'},     // not upper-cased here
        {0x4400, KEY_F10}, // scan code plus 256
        {0x6700, KEY_CTRL_F10},
        {0x0000, 256},     // the Ctrl-Break key word
        {0x00FF, 255},
    };
    for (const auto& c : cases) {
        sim::Sim s;
        ASSERT_TRUE(s.script(keep("")));
        // No case expects -1, so a read that never happened fails the comparison.
        int16_t got = -1;
        s.run([&] {
            s.machine().keyboard->push(c.word);
            got = read_local_key();
        });
        EXPECT_EQ(got, c.code) << std::hex << c.word;
    }
}

TEST(GetKey, UpAndDownMoveTheCreditByFive) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("key Up\nkey Up\nkey Down\nkey Up\n")));
    std::vector<int16_t> credits;
    s.run([&] {
        open_line(0);
        // A start that is no multiple of five shows that the step is a plain addition, also across
        // zero: -3 + 5 = 2, then 7, 2 and 7.
        ctx.time_credit = -3;
        settle(6);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(get_key(), 0);
            credits.push_back(ctx.time_credit);
        }
    });
    EXPECT_EQ(credits, (std::vector<int16_t>{2, 7, 2, 7}));
    // The caller is told nothing about a change to the time.
    EXPECT_EQ(s.caller(), "");
}

// Down until no time is left: the next call ends the call through the time
// test, before it looks at any key.
TEST(GetKey, TimeTestComesBeforeAnyKey) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("key Down\nkey Down\nkey \"a\"\n")));
    std::vector<int16_t> got;
    s.run([&] {
        open_line(0);
        // Two Downs of five take all of the 10, so the third call finds no time left.
        ctx.time_limit = 10;
        settle(6);
        for (int i = 0; i < 3; i++) got.push_back(get_key());
    });
    EXPECT_TRUE(s.exited());
    EXPECT_EQ(s.exit_code(), 0);
    // Two results for three calls: the third never returns, as the run ends inside it.
    EXPECT_EQ(got, (std::vector<int16_t>{0, 0}));
    EXPECT_NE(s.caller().find("\r\n\r\nYour Time Has Expired!\r\n"), std::string::npos) << s.caller();
    // The waiting key was never read.
    EXPECT_FALSE(s.machine().keyboard->empty());
}

// A caller who hangs up at a prompt ends the call at once with -99.
TEST(GetKey, LostCarrierEndsTheCall) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("wait 2s\ncarrier off\n")));
    s.run([&] {
        open_line(0);
        // Well short of the inactivity limit: only the carrier can end this.
        for (int i = 0; i < 200; i++) {
            get_key();
            settle(1);
        }
    });
    EXPECT_TRUE(s.exited());
    // An exit code is one byte, so -99 arrives as 256 - 99 = 157.
    EXPECT_EQ(s.exit_code(), 157);
    EXPECT_NE(s.local().find("Lost Carrier!"), std::string::npos);
}

// The status pages drawn by the hot keys are those status_line draws.
struct PageKey {
    const char* key;
    int16_t page;
};

class GetKeyStatusPage : public ::testing::TestWithParam<PageKey> {};

// Draws the page twice, once through the hot key and once by calling status_line directly, and
// compares the two bottom rows. Nothing here depends on the wording of a page.
TEST_P(GetKeyStatusPage, DrawsItsPage) {
    const PageKey& c = GetParam();
    std::string row23, row24, caller;
    {
        // The block ends this simulation before the second one starts, so the rows and the
        // caller's bytes are copied out first.
        sim::Sim by_key;
        ASSERT_TRUE(by_key.script(keep(std::string("key ") + c.key + "\n")));
        by_key.run([&] {
            open_line(0);
            settle(6);
            EXPECT_EQ(get_key(), KEY_STATUS_PAGE);
        });
        row23 = by_key.screen_row(23);
        row24 = by_key.screen_row(24);
        caller = by_key.caller();
    }
    sim::Sim direct;
    ASSERT_TRUE(direct.script(keep("")));
    direct.run([&] {
        ctx.door_start = time_now();
        settle(6);
        status_line(c.page);
    });
    EXPECT_EQ(row23, direct.screen_row(23));
    EXPECT_EQ(row24, direct.screen_row(24));
    // Two blank rows would be equal as well; this makes sure that something was drawn.
    EXPECT_NE(row24, std::string(80, ' '));
    EXPECT_EQ(caller, "");
}

INSTANTIATE_TEST_SUITE_P(Keys, GetKeyStatusPage,
                         ::testing::Values(PageKey{"Home", 0}, PageKey{"End", 2}, PageKey{"PgDn", 4}),
                         [](const auto& param_info) { return std::string(param_info.param.key); });

// The tests compare the caller's whole output with these two texts joined, so nothing may reach
// the line between them while the shell runs.
const char shell_out[] = "\r\n\r\nMike Has Exited To Dos, Please Wait ...\r\n\x07";
const char shell_in[] = "\r\nI'm Back!\r\n\x07";

struct ShellRun {
    int16_t result = -1;
    std::string caller;
    int runs = 0;
    // ctx.last_activity as get_key left it, to be compared with `before`, the clock just ahead of
    // the call.
    int32_t idle_from = 0;
    int32_t before = 0;
};

ShellRun shell_with(const std::string& script) {
    sim::Sim s;
    // The given script lines, such as changes to the environment, stand ahead of F5 and so are in
    // force when the shell is looked for.
    EXPECT_TRUE(s.script(keep(script + "key F5\n"))) << s.error();
    ShellRun r;
    s.run([&] {
        open_line(0);
        // Set to 0 so that a later value can only come from the run itself.
        ctx.last_activity = 0;
        settle(6);
        r.before = time_now();
        r.result = get_key();
        r.idle_from = ctx.last_activity;
        settle(6);
    });
    EXPECT_FALSE(s.exited());
    r.caller = s.caller();
    r.runs = s.shell_runs();
    return r;
}

TEST(GetKey, DosShellFromComspec) {
    ShellRun r = shell_with("");
    // 13 is Enter: a prompt that was waiting when the shell began ends as if the caller had
    // pressed it.
    EXPECT_EQ(r.result, 13);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.caller, std::string(shell_out) + shell_in);
    EXPECT_GE(r.idle_from, r.before);  // the inactivity clock starts again
}

TEST(GetKey, DosShellAlongThePath) {
    ShellRun r = shell_with("env \"COMSPEC=\"\nenv \"PATH=C:\\\\NONE;;C:\\\\DOS\\\\\"\n");
    EXPECT_EQ(r.result, 13);
    EXPECT_EQ(r.runs, 1);
}

TEST(GetKey, DosShellWithoutInterpreterStillComesBack) {
    ShellRun r = shell_with("env \"COMSPEC=\"\n");
    EXPECT_EQ(r.result, 13);
    // No interpreter was started, yet the result and both messages are the same as after a real
    // shell, so the prompt goes on in the same way.
    EXPECT_EQ(r.runs, 0);
    EXPECT_EQ(r.caller, std::string(shell_out) + shell_in);
}

// The directory is saved with its drive; one too long for the area is not.
struct DirCase {
    const char* name;
    // Relative to the root, without drive or leading backslash; empty stands for the root itself.
    std::string dir;
    std::string saved;
};

class GetKeyShellDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(GetKeyShellDir, SavedAndRestored) {
    const DirCase& c = GetParam();
    sim::Sim s;
    std::string host = c.dir;
    for (char& ch : host)
        if (ch == '\\') ch = '/';
    // The directory must exist on the host before the door can change to it. The simulation's own
    // directory serves as the root of C:, and the host path needs forward slashes.
    if (!host.empty()) std::filesystem::create_directories(s.dir() + "/" + host);
    ASSERT_TRUE(s.script(keep("key F5\n")));
    std::string saved;
    char cwd[64] = "?";
    s.run([&] {
        open_line(0);
        if (!c.dir.empty()) {
            // A failure here leaves just the lambda, not the test. The "?" in cwd then makes the
            // last comparison fail too.
            ASSERT_EQ(dos_chdir(c.dir.c_str()), DOS_OK);
        }
        settle(6);
        EXPECT_EQ(get_key(), 13);
        saved = shell_dir;
        dos_get_cwd(0, cwd);
    });
    EXPECT_EQ(saved, c.saved);
    // This holds for too_long as well, where no directory was saved.
    EXPECT_EQ(std::string(cwd), c.dir);  // the door is back where it was
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, GetKeyShellDir,
    ::testing::Values(
        DirCase{"root", "", "C:\\"},
        DirCase{"nested", "SUB\\INNER", "C:\\SUB\\INNER"},
        // 3 + 56 = 59 characters still fit; 60 do not.
        DirCase{"fits", "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GG",
                "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GG"},
        DirCase{"too_long", "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGG", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class GetKeyThrowOut : public ::testing::TestWithParam<int16_t> {};

TEST_P(GetKeyThrowOut, SendsTheCallerBack) {
    int16_t ansi = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("key F8\n")));
    s.run([&] {
        open_line(ansi);
        settle(6);
        get_key();
        // F8 ends the run from inside get_key, so reaching this line is a failure in itself.
        ADD_FAILURE() << "F8 came back";
    });
    EXPECT_TRUE(s.exited());
    EXPECT_EQ(s.exit_code(), 0);
    std::string want = ansi ? "\r\n\x1b[0;1;31mReturning You To The BBS\r\n\x07"
                            : "\r\nReturning You To The BBS\r\n\x07";
    // Just the start is compared, so output that follows the message does not matter.
    EXPECT_EQ(s.caller().substr(0, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(Ansi, GetKeyThrowOut, ::testing::Values(0, 1));

// F10 opens the chat; its end gives the waiting prompt an Enter.
TEST(GetKey, ChatKey) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("key F10\nwait 2s\nkey Esc\n")));
    int16_t got = -1;
    // Starts at 1 so that the 0 expected below must really have been read. The reading is taken
    // after get_key returns, and so shows that the flag is cleared once the chat is over.
    uint8_t during = 1;
    s.run([&] {
        open_line(0);
        settle(6);
        got = get_key();
        during = ctx.chat_active;
    });
    EXPECT_EQ(got, 13);
    EXPECT_EQ(during, 0);
    EXPECT_NE(s.caller().find("Hi, This Is Mike"), std::string::npos) << s.caller();
}

}  // namespace
