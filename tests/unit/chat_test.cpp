// The sysop chat as the caller's line sees it: the greeting, the word wrap
// at column 76, and which keys of which side end a turn or the chat.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

extern int8_t chat_col;

namespace {

void type(const std::string& text) {
    for (unsigned char c : text) chat_char(c);
}

std::string erase(int n) { return times(n, "\b \b"); }

const std::string greeting = "\r\n\r\nHi, This Is Mike\r\n\x07\r\n";

// chat_char on its own, as both sides' characters go through it.
struct WrapCase {
    const char* name;
    std::string typed;
    std::string line;  // what the caller receives
    int col;           // the count of the line the cursor is on
};

class ChatWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(ChatWrap, CallerSeesTheLine) {
    const WrapCase& c = GetParam();
    sim::Sim s;
    int col = -1;
    run_body(s, [&] {
        open_line(0);
        ctx.chat_active = 1;
        type(c.typed);
        col = chat_col;
        settle(6);
    });
    EXPECT_EQ(s.caller(), c.line);
    EXPECT_EQ(col, c.col);
}

const std::string a76(76, 'a');
const std::string x70(70, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatWrap,
    ::testing::Values(
        // Nothing to move: the 77th character starts the next line.
        WrapCase{"no_space", a76 + "bc", a76 + "\r\nbc", 2},
        // The word and the space before it leave the old line.
        WrapCase{"word_moves", x70 + " hellow", x70 + " hello" + erase(6) + "\r\nhellow", 6},
        // The moved word's line wraps after 76 characters as well.
        WrapCase{"second_wrap", x70 + " hellow" + std::string(70, 'y') + "z",
                 x70 + " hello" + erase(6) + "\r\nhellow" + std::string(70, 'y') + "\r\nz", 1},
        // A space at column 76 breaks the line like Enter and is not shown.
        WrapCase{"space_at_end", a76 + " b", a76 + "\r\nb", 1},
        WrapCase{"enter", "ab\rcd", "ab\r\ncd", 2},
        // After Enter the count starts again at 0.
        WrapCase{"enter_then_full_line", "ab\r" + a76 + "q", "ab\r\n" + a76 + "\r\nq", 1},
        // A backspace never leaves its line.
        WrapCase{"bs_at_line_start", std::string("\b") + "a", "a", 1},
        WrapCase{"bs", "ab\bc", "ab\b \bc", 2},
        // Backing over the word's space stops the word: the wrap then moves
        // only the new character.
        WrapCase{"bs_over_space", std::string(75, 'x') + " \b\bzwq",
                 std::string(75, 'x') + " \b \b\b \bzw\r\nq", 1},
        // A LF from the caller is written like a letter.
        WrapCase{"lf_is_a_letter", "a\nb", "a\nb", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChatWrapWord, CountsALineForMore) {
    sim::Sim s;
    int16_t lines = -1;
    run_body(s, [&] {
        open_line(0);
        ctx.chat_active = 1;
        ctx.line_count = 3;
        type(a76 + "b\r");
        lines = ctx.line_count;
    });
    EXPECT_EQ(lines, 4);  // the wrap counts, the Enter does not
}

// Whole chats: sysop_chat with scripted keys and caller bytes.
std::string run_chat(const std::string& script, int16_t ansi, std::string* local = nullptr,
                     int16_t* credit = nullptr) {
    sim::Sim s;
    EXPECT_TRUE(s.script(script)) << s.error();
    run_body(s, [&] {
        open_line(ansi);
        settle(6);  // what the caller has sent so far is in the ring
        sysop_chat();
        if (credit) *credit = ctx.time_credit;
        settle(6);
    });
    EXPECT_FALSE(s.exited());
    if (local) *local = s.local();
    return s.caller();
}

TEST(SysopChat, GreetingAndColours) {
    std::string local;
    std::string line = run_chat("caller \"\\x18\"\n", 1, &local);
    EXPECT_EQ(line, "\x1b[0;1;32m" + greeting + "\x1b[0;1;37m" + "\x1b[0;1;33m");
    EXPECT_NE(local.find("\x1b[0;1;32m\r\n\r\nHi, This Is Mike\r\n\r\n"), std::string::npos);
    EXPECT_EQ(local.find('\x07'), std::string::npos);
}

TEST(SysopChat, CallerEndings) {
    struct Case {
        const char* script;
        std::string after_greeting;
    };
    for (const Case& c : {
             // Ctrl-X ends the chat and is not shown.
             Case{"caller \"hi\\x18\"\nwait 2s\ncaller \"Z\"\n", "hi"},
             // A lone ESC is shown and ends the chat.
             Case{"caller \"\\x1b\"\nwait 2s\ncaller \"Z\\x18\"\n", "\x1b"},
             // An ESC with more bytes behind it in the same turn does not.
             Case{"caller \"\\x1bhi\"\nwait 2s\ncaller \"Z\\x18\"\n", "\x1bhiZ"},
             // A caller's NUL is dropped; Ctrl-K is written like a letter.
             Case{"caller \"a\\x00\\x0bb\"\nwait 2s\ncaller \"\\x18\"\n", "a\x0b" "b"},
         }) {
        EXPECT_EQ(run_chat(c.script, 0), greeting + c.after_greeting) << c.script;
    }
}

TEST(SysopChat, SysopKeys) {
    struct Case {
        const char* script;
        std::string after_greeting;
    };
    for (const Case& c : {
             // Ctrl-K ends only the sysop's turn.
             Case{"key \"\\x0b\"\nwait 1s\nkey \"ok\"\nwait 1s\nkey Esc\n", "ok"},
             Case{"key \"hi\"\nwait 1s\nkey \"\\x18\"\nwait 1s\nkey \"Z\"\n", "hi"},
             // Enter ends the line; Ctrl-F10 and a status page write nothing.
             Case{"key \"a\"\nkey Enter\nkey C-F10\nkey End\nkey Home\nkey \"b\"\nwait 1s\nkey Esc\n",
                  "a\r\nb"},
         }) {
        EXPECT_EQ(run_chat(c.script, 0), greeting + c.after_greeting) << c.script;
    }
}

TEST(SysopChat, LineFeedAfterEnterGoesByStandardOutput) {
    std::string local;
    run_chat("key \"a\"\nkey Enter\nwait 1s\nkey Esc\n", 0, &local);
    // CR from the chat's own write, then the text-mode line end.
    EXPECT_NE(local.find("a\r\r\n"), std::string::npos);
}

TEST(SysopChat, ChatMinutesAreCredited) {
    int16_t credit = -1;
    run_chat("wait 3m\nwait 59s\ncaller \"\\x18\"\n", 0, nullptr, &credit);
    EXPECT_EQ(credit, 3);
}

TEST(SysopChat, LocalModeHasOnlyTheSysop) {
    sim::Sim s;
    ASSERT_TRUE(s.script("key \"hi\"\nwait 1s\nkey Esc\n"));
    run_body(s, [&] {
        ctx.local_mode = 1;
        ctx.page_length = 24;
        std::strcpy(ctx.sysop_name, "Mike");
        ctx.door_start = time_now();
        ctx.time_limit = 60;
        sysop_chat();
    });
    EXPECT_FALSE(s.exited());
    EXPECT_TRUE(s.caller().empty());
    EXPECT_NE(s.local().find("\r\n\r\nHi, This Is Mike\r\n\r\nhi"), std::string::npos);
}

// F10 at a prompt opens the chat inside get_key; the prompt then gets 13.
TEST(SysopChat, PromptReceivesEnterAfterF10Chat) {
    sim::Sim s;
    ASSERT_TRUE(s.script("key F10\nwait 1s\nkey \"yo\"\nwait 1s\nkey Esc\n"));
    int16_t k = 0;
    run_body(s, [&] {
        open_line(0);
        while ((k = get_key()) == 0) idle_tick();
        settle(6);
    });
    EXPECT_EQ(k, 13);
    EXPECT_EQ(s.caller(), greeting + "yo");
}

}  // namespace
