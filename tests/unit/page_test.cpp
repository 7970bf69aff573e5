// The page alert: its 30 cycles of dots, bells and tunes, the three keys it
// watches, and the sysop's hint line.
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

struct PageRun {
    std::string caller;
    std::string local;
    std::vector<sim::Tone> tones;
    int16_t page_bell = -1;
    bool returned = false;
};

PageRun page_with(const std::string& script, int16_t ansi = 1, int16_t local = 0) {
    sim::Sim s;
    EXPECT_TRUE(s.script(keep(script))) << s.error();
    PageRun r;
    s.run([&] {
        open_line(ansi, 24, local);
        ctx.page_bell = 1;
        page_sysop();
        r.returned = true;
        r.page_bell = ctx.page_bell;
        settle();
    });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    r.caller = s.caller();
    r.local = s.local();
    r.tones = s.tones();
    return r;
}

const std::string GREEN = "\x1b[0;1;32m";
const std::string YELLOW = "\x1b[0;1;33m";
const std::string HEAD = "\r\n" + GREEN + "\r\n\r\nPage Ends In 30 Seconds.  [CTRL K] To Abort\r\n" + YELLOW +
                         "Paging Sysop .";

std::string dots(int n) { return times(n, ".\x07"); }

// Tunes by cycle: the first tone of each tune and how many tunes sounded.
void expect_tunes_in_cycles(const std::vector<sim::Tone>& tones, const std::vector<int>& cycles) {
    ASSERT_EQ(tones.size(), cycles.size() * 30);
    const uint32_t order[3] = {880, 780, 580};
    for (size_t i = 0; i < tones.size(); i++) {
        EXPECT_EQ(tones[i].hz, order[i % 3]) << i;
        EXPECT_EQ(tones[i].ticks, 1) << i;
    }
    // Within a tune the tones follow one another; between two tunes lie the
    // cycles without one, 18 ticks each.
    for (size_t t = 0; t < cycles.size(); t++) {
        for (size_t i = 1; i < 30; i++) {
            const sim::Tone& a = tones[t * 30 + i - 1];
            const sim::Tone& b = tones[t * 30 + i];
            EXPECT_EQ(b.start_tick, a.start_tick + a.ticks) << t << " " << i;
        }
        if (t == 0) continue;
        int64_t gap = tones[t * 30].start_tick - (tones[t * 30 - 1].start_tick + 1);
        int64_t quiet = 18 * (cycles[t] - cycles[t - 1] - 1);
        EXPECT_GE(gap, quiet) << t;
        EXPECT_LE(gap, quiet + 2) << t;
    }
}

TEST(PageSysop, RunsOut) {
    PageRun r = page_with("expect \"Continue\\x1b[0m \" 60s\ncaller \"q\"\n");
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(sim::escape_text(r.caller),
              sim::escape_text(HEAD + dots(30) + GREEN + "\r\n\r\nMike Is Not In At The Moment.\r\n\r\n" + YELLOW +
                               "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m " +
                               "\x1b[28D\x1b[K" + YELLOW));
    expect_tunes_in_cycles(r.tones, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28});
    // 15 tunes and 15 quiet cycles.
    int64_t length = r.tones.back().start_tick + 1 + 18 - r.tones.front().start_tick;
    EXPECT_GE(length, 720);
    EXPECT_LE(length, 725);
}

TEST(PageSysop, PlainCallerRunsOut) {
    PageRun r = page_with("expect \"Continue \" 60s\ncaller \"q\"\n", 0);
    std::string erase;
    for (int i = 0; i < 28; i++) erase += "\b \b";
    EXPECT_EQ(sim::escape_text(r.caller),
              sim::escape_text("\r\n\r\n\r\nPage Ends In 30 Seconds.  [CTRL K] To Abort\r\nPaging Sysop ." + dots(30) +
                               "\r\n\r\nMike Is Not In At The Moment.\r\n\r\nPress [Any Key] To Continue " + erase));
}

// Ctrl-X in cycle 4 (sent during the quiet cycle 3) silences the tune from
// cycle 4 on; the dots and bells go on for all 30 cycles.
TEST(PageSysop, CtrlXSilencesFromItsCycle) {
    for (const char* side : {"caller", "key"}) {
        SCOPED_TRACE(side);
        // Cycles 0-3 take 30 + 18 + 30 + 18 ticks.
        PageRun r = page_with(std::string("wait 85t\n") + side +
                              " \"\\x18\"\nexpect \"Continue\\x1b[0m \" 60s\ncaller \"q\"\n");
        expect_tunes_in_cycles(r.tones, {0, 2});
        EXPECT_EQ(r.page_bell, 0);  // the menu puts it back
        EXPECT_NE(r.caller.find(dots(30) + GREEN + "\r\n\r\nMike Is Not"), std::string::npos);
    }
}

TEST(PageSysop, CtrlKAbortsFromEitherSide) {
    for (const char* side : {"caller", "key"}) {
        SCOPED_TRACE(side);
        // Taken at the start of cycle 2.
        PageRun r = page_with(std::string("wait 40t\n") + side + " \"\\x0b\"\n");
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(sim::escape_text(r.caller), sim::escape_text(HEAD + dots(2) + "\r\n\r\n"));
        expect_tunes_in_cycles(r.tones, {0});
    }
}

// A key typed during the tune waits for the start of the next cycle.
TEST(PageSysop, KeysAreLookedAtOncePerCycle) {
    PageRun r = page_with("wait 5t\ncaller \"\\x0b\"\n");
    EXPECT_EQ(sim::escape_text(r.caller), sim::escape_text(HEAD + dots(1) + "\r\n\r\n"));
}

TEST(PageSysop, CtrlF10OpensTheChat) {
    PageRun r = page_with("wait 40t\nkey C-F10\nexpect \"Hi, This Is Mike\" 10s\nwait 1s\nkey Esc\n");
    EXPECT_TRUE(r.returned);
    ASSERT_EQ(r.caller.substr(0, HEAD.size() + 4), HEAD + dots(2));
    EXPECT_NE(r.caller.find("Hi, This Is Mike"), std::string::npos);
    EXPECT_EQ(r.caller.find("Is Not In"), std::string::npos);  // the page does not resume
    EXPECT_EQ(r.caller.substr(r.caller.size() - 4), "\r\n\r\n");
    EXPECT_EQ(r.tones.size(), 30u);
}

// Other keys are taken, one a cycle, and change nothing.
TEST(PageSysop, OtherKeysChangeNothing) {
    PageRun r = page_with("wait 40t\ncaller \"y\\x1b\"\nkey PgUp\nexpect \"Continue\\x1b[0m \" 60s\ncaller \"q\"\n");
    EXPECT_NE(r.caller.find(HEAD + dots(30) + GREEN), std::string::npos);
    EXPECT_EQ(r.tones.size(), 450u);
}

TEST(PageSysop, HintLineForTheSysopOnly) {
    for (int16_t ansi : {0, 1}) {
        SCOPED_TRACE(ansi);
        PageRun r = page_with("caller \"\\x0b\"\n", ansi);
        std::string hint = ansi ? "Mike\x1b[1;33;40m, Press [\x1b[31mCtrl F10\x1b[33m] To Answer Page; "
                                  "[\x1b[31mCtrl X\x1b[33m] To Stop Bell"
                                : "Mike, Press [Ctrl F10] To Answer Page; [Ctrl X] to Stop Bell";
        EXPECT_NE(r.local.find("\r\n" + hint + "\r\n"), std::string::npos) << sim::escape_text(r.local);
        EXPECT_EQ(r.caller.find("Ctrl F10"), std::string::npos);
    }
}

TEST(PageSysop, LocalModeSendsNothing) {
    PageRun r = page_with("expect-local \"Continue\\x1b[0m \" 60s\nkey \"q\"\n", 1, 1);
    EXPECT_EQ(r.caller, "");
    EXPECT_NE(r.local.find("Paging Sysop ." + std::string(30, '.') + GREEN + "\r\n\r\nMike Is Not In"),
              std::string::npos);
    EXPECT_EQ(r.tones.size(), 450u);
}

}  // namespace
