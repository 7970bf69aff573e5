// The call clocks: the time limit with its one warning, the inactivity
// limit and the chat credit, on the emulated PC's DOS clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

extern int16_t time_warning;
extern int16_t minutes_left;

namespace {

const std::string warning = "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n";
const std::string expired = "\r\n\r\nYour Time Has Expired!\r\n";

// A caller on COM1 at 38400, as the drop file would give it.
void open_line() {
    ctx.local_mode = 0;
    ctx.port_index = 0;
    ctx.port_speed = 38400;
    ctx.connect_baud = 38400;
    comm_open();
}

// The bytes still in the UART reach the line.
void drain() {
    for (int i = 0; i < 4; i++) {
        int32_t t = time_now();
        while (time_now() == t) idle_tick();
    }
}

// Starts the door's clock and polls as a key wait does until the door ends
// the call. `start` is the virtual moment the door's start time was taken.
void start_and_poll(emu::Nanos& start) {
    ctx.door_start = time_now();
    ctx.last_activity = ctx.door_start;
    start = emu::Machine::current().now();
    for (;;) {
        check_time();
        idle_tick();
    }
}

// Seconds from `start` to the first byte of `text` on the caller's line, or
// -1 when it never came.
double sent_after(const sim::Sim& s, const std::string& text, emu::Nanos start) {
    size_t at = s.caller().find(text);
    if (at == std::string::npos) return -1;
    return static_cast<double>(s.caller_times()[at] - start) / 1e9;
}

// The door's clock counts whole seconds: a limit of N seconds from a start
// somewhere inside a second falls due between N - 1 and N seconds later.
void expect_due(double seconds, int32_t limit, double slack = 0.1) {
    EXPECT_GT(seconds, limit - 1.0);
    EXPECT_LE(seconds, limit + slack);
}

TEST(CheckTime, TenMinutesWarnAtFiveAndEndAtTen) {
    sim::Sim s;
    emu::Nanos start = 0;
    run_body(s, [&] {
        open_line();
        ctx.ansi_mode = 1;
        ctx.time_limit = 10;
        start_and_poll(start);
    });
    ASSERT_TRUE(s.exited());
    EXPECT_EQ(s.exit_code(), 0);
    expect_due(sent_after(s, warning, start), 300);
    expect_due(sent_after(s, expired, start), 600);
    size_t w = s.caller().find(warning);
    size_t e = s.caller().find("\x1b[0;1;31m" + expired + "\x1b[0;1;33m");
    ASSERT_NE(w, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    EXPECT_LT(w, e);
    EXPECT_EQ(s.caller().find(warning, w + 1), std::string::npos);  // once only
    EXPECT_NE(s.local().find(warning), std::string::npos);
    EXPECT_NE(s.local().find(expired), std::string::npos);
}

struct LimitCase {
    int16_t limit, credit;
    int32_t ends_at;
};

class CheckTimeLimits : public ::testing::TestWithParam<LimitCase> {};

// A credit or debit from the drop file moves the end by whole minutes.
TEST_P(CheckTimeLimits, EndAndWarning) {
    const LimitCase& c = GetParam();
    sim::Sim s;
    emu::Nanos start = 0;
    run_body(s, [&] {
        open_line();
        ctx.time_limit = c.limit;
        ctx.time_credit = c.credit;
        start_and_poll(start);
    });
    EXPECT_EQ(s.exit_code(), 0);
    expect_due(sent_after(s, expired, start), c.ends_at);
    // Five minutes or fewer from the start: warned at the first poll.
    EXPECT_GE(sent_after(s, warning, start), 0.0);
    EXPECT_LT(sent_after(s, warning, start), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckTimeLimits,
                         ::testing::Values(LimitCase{3, 0, 180}, LimitCase{3, -1, 120},
                                           LimitCase{1, 2, 180}));

TEST(CheckTime, NoTimeLeftEndsAtTheFirstPoll) {
    sim::Sim s;
    int polls = 0;
    run_body(s, [&] {
        open_line();
        ctx.door_start = time_now();
        ctx.time_limit = 0;
        for (;;) {
            polls++;
            check_time();
            idle_tick();
        }
    });
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(s.caller().find(expired), 0u);
    EXPECT_EQ(s.caller().find(warning), std::string::npos);
}

TEST(CheckTime, LocalModeNeverWarnsButStillEnds) {
    sim::Sim s;
    emu::Nanos start = 0;
    run_body(s, [&] {
        ctx.local_mode = 1;
        ctx.time_limit = 3;
        start_and_poll(start);
    });
    EXPECT_EQ(s.exit_code(), 0);
    // The exit, a few ticks after the message.
    expect_due(static_cast<double>(s.machine().now() - start) / 1e9, 180, 0.5);
    EXPECT_EQ(time_warning, 0);
    EXPECT_EQ(s.local().find("Less Than 5 Minutes"), std::string::npos);
    EXPECT_NE(s.local().find(expired), std::string::npos);
    EXPECT_TRUE(s.caller().empty());
}

TEST(CheckTime, WarningIsGivenOnceEvenAfterMoreCredit) {
    sim::Sim s;
    run_body(s, [&] {
        open_line();
        ctx.door_start = time_now();
        ctx.time_limit = 4;
        check_time();
        EXPECT_EQ(time_warning, 2);
        ctx.time_credit = 10;  // the sysop's Up key, twice
        check_time();
        pass_seconds(600);
        check_time();  // five or fewer again
        EXPECT_LE(minutes_left, 5);
        drain();
    });
    EXPECT_FALSE(s.exited());
    size_t w = s.caller().find(warning);
    ASSERT_NE(w, std::string::npos);
    EXPECT_EQ(s.caller().find(warning, w + 1), std::string::npos);
}

TEST(CheckTime, NothingIsTestedDuringAChat) {
    sim::Sim s;
    run_body(s, [&] {
        open_line();
        ctx.door_start = time_now();
        ctx.time_limit = 0;
        ctx.chat_active = 1;
        check_time();
        ctx.chat_active = 0;
        drain();
    });
    EXPECT_FALSE(s.exited());
    EXPECT_TRUE(s.caller().empty());
}

TEST(CheckIdle, FourMinutesOfSilenceAreAllowedOneSecondMoreIsNot) {
    sim::Sim s;
    emu::Nanos start = 0;
    run_body(s, [&] {
        open_line();
        ctx.door_start = time_now();
        ctx.last_activity = ctx.door_start;
        start = emu::Machine::current().now();
        ctx.time_limit = 60;
        for (;;) {
            check_idle();
            idle_tick();
        }
    });
    EXPECT_EQ(s.exit_code(), 0);
    // More than 240 whole seconds: due from 241 on.
    expect_due(sent_after(s, "No Response", start), 241);
    // The bell rings after the line end.
    EXPECT_EQ(s.caller().find("\r\n\r\nNo Response In 4 Minutes!\r\n\x07"), 0u);
    EXPECT_NE(s.local().find("\r\n\r\nNo Response In 4 Minutes!\r\n"), std::string::npos);
    EXPECT_EQ(s.local().find('\x07'), std::string::npos);
}

TEST(ChatClock, CreditsTheWholeMinutesOfAChat) {
    struct Case {
        int32_t seconds;
        int16_t minutes;
    };
    sim::Sim s;
    run_body(s, [&] {
        open_line();
        ctx.door_start = time_now();
        ctx.time_limit = 60;
        int16_t credit = 0;
        for (Case c : {Case{59, 0}, Case{90, 1}, Case{239, 3}, Case{600, 10}}) {
            ctx.chat_active = 1;
            chat_clock(1);
            pass_seconds(c.seconds);
            ctx.chat_active = 0;
            chat_clock(0);
            credit = static_cast<int16_t>(credit + c.minutes);
            EXPECT_EQ(ctx.time_credit, credit) << c.seconds << " s";
        }
    });
    EXPECT_FALSE(s.exited());
}

// The time is tested as the chat ends, with its minutes already credited.
TEST(ChatClock, TestsTheTimeAtTheEndOfTheChat) {
    sim::Sim s;
    run_body(s, [&] {
        open_line();
        ctx.door_start = time_now();
        ctx.time_limit = 2;
        check_time();  // warned
        ctx.chat_active = 1;
        chat_clock(1);
        pass_seconds(150);  // past the limit, but 2 minutes are credited
        ctx.chat_active = 0;
        chat_clock(0);
        EXPECT_EQ(ctx.time_credit, 2);
        EXPECT_EQ(minutes_left, 2);
        ctx.chat_active = 1;
        chat_clock(1);
        pass_seconds(30);
        ctx.chat_active = 0;
        chat_clock(0);  // 3.0 min passed, 2 + 2 + 0 credited: 1 left
        EXPECT_EQ(minutes_left, 1);
        pass_seconds(60);
        ctx.chat_active = 1;
        chat_clock(1);
        ctx.chat_active = 0;
        chat_clock(0);
    });
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.caller().find(expired), std::string::npos);
}

}  // namespace
