// The hours test, and the paging menu's answers and its care of the page
// bell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/app.h"
#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

namespace {

TEST(WithinHours, Table) {
    const struct {
        const char* hours;
        const char* now;
        int16_t within;
    } cases[] = {
        {"09:00-17:00", "12:00:00", 1},
        {"09:00-17:00", "09:00:00", 1},  // both ends belong to the hours
        {"09:00-17:00", "08:59:59", 0},
        {"09:00-17:00", "17:00:59", 1},  // the whole end minute, seconds ignored
        {"09:00-17:00", "17:01:00", 0},
        // Across midnight: plain numbers, so no time at all.
        {"22:00-06:00", "23:00:00", 0},
        {"22:00-06:00", "03:00:00", 0},
        {"22:00-06:00", "22:00:00", 0},
        {"00:00-23:59", "00:00:00", 1},
        {"00:00-23:59", "23:59:59", 1},
        {"12:30-12:30", "12:30:45", 1},
        {"12:30-12:30", "12:31:00", 0},
        {"12:30-12:30", "12:29:59", 0},
        // Separators are not examined.
        {"09x00 17y00", "12:00:00", 1},
        // Malformed texts: each group is read as far as it is a number.
        {"", "00:00:30", 1},      // 0-0
        {"", "00:01:00", 0},
        {"00:00-1", "00:01:00", 1},  // the end group "1" ends with the text
        {"00:00-1", "00:02:00", 0},
        {"ab:cd-ef:gh", "00:00:00", 1},
        {"ab:cd-ef:gh", "12:00:00", 0},
        {"-1:00-+1:00", "01:00:00", 1},  // -100 to 100
        {"-1:00-+1:00", "01:01:00", 0},
        {" 9:00-17:00", "09:00:00", 1},  // " 900": the blank is skipped
        {" 9:00-17:00", "08:59:00", 0},
        {"9:00-17:00", "12:00:00", 0},   // "9:0-" gives 9, "7:0" gives 7
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hours) + " at " + c.now);
        sim::Sim s;
        ASSERT_TRUE(s.script(keep(std::string("time ") + c.now + "\n")));
        int16_t got = -1;
        s.run([&] {
            std::memset(cfg.hours, '7', sizeof cfg.hours);  // stale digits past the text
            str_copy(cfg.hours, sizeof cfg.hours, c.hours);
            got = within_hours();
        });
        EXPECT_EQ(got, c.within);
    }
}

// A caller's line, with hours that take in the whole day.
void open_line_within_hours(int16_t ansi) {
    open_line(ansi);
    str_copy(cfg.hours, sizeof cfg.hours, "00:00-23:59");
}

const char QUESTION[] = "Do you wish to Page the SysOp (Y/n) ";

struct MenuRun {
    std::string caller;
    size_t tones = 0;
    int16_t page_bell = -1;
    bool returned = false;
};

MenuRun menu_with(const std::string& script, int16_t topic, int16_t page_bell) {
    sim::Sim s;
    EXPECT_TRUE(s.script(keep(script))) << s.error();
    MenuRun r;
    s.run([&] {
        open_line_within_hours(0);
        cfg.topic_prompt = topic;
        ctx.page_bell = page_bell;
        page_menu();
        r.returned = true;
        r.page_bell = ctx.page_bell;
        settle();
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    r.caller = s.caller();
    r.tones = s.tones().size();
    return r;
}

// n and N end the menu at once.
TEST(PageMenu, NoEndsTheMenu) {
    for (const char* answer : {"n", "N"}) {
        MenuRun r = menu_with(std::string("expect \"(Y/n) \" 10s\ncaller \"") + answer + "\\r\"\n", 0, 1);
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(r.caller, std::string("\x0c\r\nSumbrel Hours of Operation: 00:00-23:59\r\n") + QUESTION +
                                " \bN\r\n");
        EXPECT_EQ(r.tones, 0u);
    }
}

// Y, y, another character and a bare Enter page; the page is aborted with
// Ctrl-K, the menu comes again, and N ends it.
TEST(PageMenu, OtherAnswersPage) {
    for (const char* answer : {"y", "Y", "x", ""}) {
        SCOPED_TRACE(answer);
        MenuRun r = menu_with(std::string("expect \"(Y/n) \" 10s\ncaller \"") + answer +
                                  "\\r\"\nexpect \"Paging Sysop .\" 10s\ncaller \"\\x0b\"\n"
                                  "expect \"(Y/n) \" 10s\ncaller \"n\\r\"\n",
                              0, 1);
        EXPECT_TRUE(r.returned);
        EXPECT_NE(r.caller.find("Paging Sysop ."), std::string::npos);
        // The screen is built anew after the page.
        size_t again = r.caller.find("\x0c\r\nSumbrel Hours", 1);
        EXPECT_NE(again, std::string::npos);
    }
}

// The drop file's page bell off: the tune still sounds during the page,
// and the setting is back afterwards. Ctrl-X inside the page does not
// outlast it either.
TEST(PageMenu, PageBellIsRestored) {
    for (int16_t bell : {0, 1}) {
        SCOPED_TRACE(bell);
        MenuRun r = menu_with(
            "expect \"(Y/n) \" 10s\ncaller \"y\\r\"\nexpect \"Paging Sysop ..\" 10s\ncaller \"\\x18\"\n"
            "expect \"Continue \" 60s\ncaller \" \"\nexpect \"(Y/n) \" 10s\ncaller \"n\\r\"\n",
            0, bell);
        EXPECT_EQ(r.page_bell, bell);
        EXPECT_EQ(r.tones, 30u);  // the tune of cycle 0, then silence
    }
}

// The topic keeps its lower-case letters; the answer after it does not.
TEST(PageMenu, TopicKeepsItsCase) {
    MenuRun r = menu_with(
        "expect \"(Y/n) \" 10s\ncaller \"y\\r\"\nexpect \"Topic : \" 10s\ncaller \"Hello There\\r\"\n"
        "expect \"Paging Sysop .\" 10s\ncaller \"\\x0b\"\nexpect \"(Y/n) \" 10s\ncaller \"n\\r\"\n",
        1, 1);
    std::string want = std::string(QUESTION) + " \bY\r\n" +
                       "Please enter a topic and press ENTER to page. (Max 50 chars)\r\n" + "Topic : " +
                       "Hello There\r\n" + "\r\n\r\n\r\nPage Ends In 30 Seconds.  [CTRL K] To Abort\r\n";
    EXPECT_NE(r.caller.find(want), std::string::npos) << sim::escape_text(r.caller);
    EXPECT_NE(r.caller.find(std::string(QUESTION) + " \bN\r\n"), std::string::npos);
}

// The topic is at most 50 characters.
TEST(PageMenu, TopicOfFiftyCharacters) {
    std::string typed(60, 'a');
    MenuRun r = menu_with("expect \"(Y/n) \" 10s\ncaller \"y\\r\"\nexpect \"Topic : \" 10s\ncaller \"" + typed +
                              "\\r\"\nexpect \"Paging Sysop .\" 10s\ncaller \"\\x0b\"\n"
                              "expect \"(Y/n) \" 10s\ncaller \"n\\r\"\n",
                          1, 1);
    EXPECT_NE(r.caller.find("Topic : " + std::string(50, 'a') + "\r\n"), std::string::npos);
}

TEST(PageMenu, OutsideTheHours) {
    sim::Sim s;
    ASSERT_TRUE(s.script(keep("time 20:00:00\nexpect \"Continue\\x1b[0m \" 10s\ncaller \"q\"\n")));
    bool returned = false;
    s.run([&] {
        open_line_within_hours(1);
        str_copy(cfg.hours, sizeof cfg.hours, "09:00-17:00");
        page_menu();
        returned = true;
        settle();
    });
    EXPECT_TRUE(returned);
    std::string want = std::string("\x1b[2J\r\n\x1b[0;1;37mSumbrel Hours of Operation: \x1b[0;1;36m09:00-17:00\r\n") +
                       "\x1b[0;1;33mSorry, the SysOp is not available at this time.\r\n\r\n\x07" +
                       "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m \x1b[28D\x1b[K\x1b[0;1;33m";
    EXPECT_EQ(sim::escape_text(s.caller()), sim::escape_text(want));
}

}  // namespace
