// The call log's writer and reader over a real SQLite file: a busy
// database never holds up the door and loses nothing, two doors write one
// file at once, a chat is recorded once it is over, and the dates the
// sysop types.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/host/sysop/call_log.h"
#include "platform/host/sysop/node_state.h"

namespace {

using host::CallLog;
using host::CallLogReader;
using host::LoggedCall;
using host::NodeTracker;

// A directory of its own for one test's database, emptied and removed when the test ends. The
// tests declare it before their doors, so it is destroyed after them, once their logs have gone.
struct TempLog {
    std::string dir;
    std::string path;
    TempLog() {
        // mkdtemp writes the generated name over the X's, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/sumbrel-log-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/calls.db";
    }
    ~TempLog() {
        // rmdir takes an empty directory, so the database and the -wal and -shm files SQLite may
        // leave beside it go first. A name that isn't there makes remove fail, which is ignored.
        for (const char* end : {"", "-wal", "-shm"}) std::remove((path + end).c_str());
        ::rmdir(dir.c_str());
    }
};

// A door's call: its tracker with a clock of the test's, and its log.
struct Door {
    // The call's time moves when a test sets it, never by itself, so the durations expected below
    // are exact.
    int64_t clock = 1'800'000'000;
    NodeTracker::DoorFacts facts;
    // Both lambdas hold this Door's address, so a Door must stay where it was built: a copy's
    // tracker would go on reading the first one's facts and clock.
    NodeTracker tracker{[this] { return facts; }, [this] { return clock; }};
    std::vector<std::string> reports;
    // Declared last and so destroyed first, while the tracker it watches and the reports its
    // callback appends to still exist.
    std::unique_ptr<CallLog> log;

    Door(const std::string& path, int node, const std::string& caller) {
        facts = {node, caller, 100, 45, 0, "tcp", "127.0.0.1:4000"};
        std::string error;
        log = CallLog::open(
            path, [this](const std::string& r) { reports.push_back(r); }, &error);
        EXPECT_TRUE(log) << error;
        // The log is attached before call_starts, with the facts already filled in, so it is
        // watching when the call begins.
        log->watch(tracker);
        tracker.call_starts();
    }
    // Seconds count from the call's start, not from the last notice: at(9) after at(5) is four
    // seconds later.
    void at(int seconds, uint8_t notice, const char* text = "") {
        clock = 1'800'000'000 + seconds;
        tracker.notice(notice, text);
    }
};

// The log made by a first call (its file and schema), then held by another
// writer (BEGIN IMMEDIATE) until the test lets it go; null on failure.
sqlite3* made_then_held(const TempLog& t) {
    {
        // The inner block destroys this door and its log before the second connection opens. Its
        // finished call stays in the file as the first row, so the tests that read the file back
        // find their own call at index 1.
        Door warm(t.path, 1, "FIRST");
        warm.tracker.ended(0);
        if (!warm.log->finish(std::chrono::seconds(5))) return nullptr;
    }
    sqlite3* other = nullptr;
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so the database
    // is held although nothing is changed.
    if (sqlite3_open(t.path.c_str(), &other) != SQLITE_OK ||
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A failed sqlite3_open can still leave a handle to release, and closing a null one does
        // nothing.
        sqlite3_close(other);
        return nullptr;
    }
    return other;
}

// On failure the test is marked failed and the list comes back empty or incomplete, so callers
// assert its size before they index it.
std::vector<LoggedCall> read_all(const std::string& path) {
    std::string error;
    auto reader = CallLogReader::open(path, &error);
    EXPECT_TRUE(reader) << error;
    std::vector<LoggedCall> calls;
    if (reader) {
        host::CallLogFilter all;
        // Zero does not mean no rows: the tests get every call in the file back with it.
        all.limit = 0;
        EXPECT_TRUE(reader->latest_calls(all, &calls, &error)) << error;
    }
    return calls;
}

TEST(CallLog, BusyDatabaseHoldsUpNothingAndLosesNothing) {
    TempLog t;
    // Another writer holds the database for the whole call.
    sqlite3* other = made_then_held(t);
    ASSERT_NE(other, nullptr);
    Door d(t.path, 2, "SECOND");
    d.at(5, PAGE_STARTS, "help");
    d.at(9, PAGE_ANSWERED);
    d.at(9, CHAT_STARTS);
    d.at(70, CHAT_ENDS);
    // From 70 to 80 seconds, which makes the call 80 seconds long in the check below.
    d.clock += 10;
    d.tracker.ended(0);
    // The call is over, yet none of its rows can be in the file while the other connection holds
    // the lock.
    EXPECT_EQ(d.log->written(), 0u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(d.log->finish(std::chrono::seconds(5)));
    EXPECT_TRUE(d.reports.empty());

    std::vector<LoggedCall> calls = read_all(t.path);
    ASSERT_EQ(calls.size(), 2u);
    const LoggedCall& c = calls[1];
    EXPECT_EQ(c.node, 2);
    EXPECT_EQ(c.caller, "SECOND");
    EXPECT_EQ(c.peer, "127.0.0.1:4000");
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.ended_at - c.started, 80);
    EXPECT_EQ(c.end_reason, "normal");
    ASSERT_EQ(c.pages.size(), 1u);
    EXPECT_EQ(c.pages[0].topic, "help");
    EXPECT_EQ(c.pages[0].outcome, "answered");
    // Paged at 5 and answered at 9.
    EXPECT_EQ(c.pages[0].answered_after, 4);
    ASSERT_EQ(c.chats.size(), 1u);
    // The chat ran from 9 to 70.
    EXPECT_EQ(c.chats[0].seconds, 61);
}

TEST(CallLog, LockedToTheEndIsOneReport) {
    TempLog t;
    sqlite3* other = made_then_held(t);
    ASSERT_NE(other, nullptr);
    Door d(t.path, 2, "SECOND");
    d.at(5, PAGE_STARTS);
    d.at(8, CALL_CARRIER_LOST);
    d.tracker.ended(157);
    // The lock outlasts the 300 ms allowed, so finish gives up and returns false. The call and its
    // page are both lost, but the sysop gets a single report.
    EXPECT_FALSE(d.log->finish(std::chrono::milliseconds(300)));
    ASSERT_EQ(d.reports.size(), 1u);
    EXPECT_NE(d.reports[0].find("rows not written: database is locked"), std::string::npos) << d.reports[0];
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST(CallLog, TwoDoorsAtOnceKeepTheirOwnPages) {
    TempLog t;
    Door a(t.path, 1, "ALICE");
    Door b(t.path, 2, "BOB");
    a.at(3, PAGE_STARTS, "from alice");
    b.at(4, PAGE_STARTS, "from bob");
    b.at(6, PAGE_ABORTED);
    a.at(43, PAGE_UNANSWERED);
    // A shell in the middle of a chat: the chat is recorded once, at its end.
    b.at(50, CHAT_STARTS);
    b.tracker.shell(true);
    b.tracker.shell(false);
    b.at(80, CHAT_ENDS);
    a.tracker.ended(0);
    b.tracker.ended(0);
    ASSERT_TRUE(a.log->finish(std::chrono::seconds(5)));
    ASSERT_TRUE(b.log->finish(std::chrono::seconds(5)));

    std::vector<LoggedCall> calls = read_all(t.path);
    ASSERT_EQ(calls.size(), 2u);
    // Both calls start at the same clock value, so each is recognised by its caller and not by its
    // place in the list.
    for (const LoggedCall& c : calls) {
        ASSERT_EQ(c.pages.size(), 1u) << c.caller;
        if (c.caller == "ALICE") {
            EXPECT_EQ(c.pages[0].topic, "from alice");
            EXPECT_EQ(c.pages[0].outcome, "unanswered");
            EXPECT_TRUE(c.chats.empty());
        } else {
            EXPECT_EQ(c.pages[0].topic, "from bob");
            EXPECT_EQ(c.pages[0].outcome, "aborted");
            ASSERT_EQ(c.chats.size(), 1u);
            // From 50 to 80: the shell neither splits the chat nor shortens it.
            EXPECT_EQ(c.chats[0].seconds, 30);
        }
    }
}

TEST(CallLog, AnOlderFileIsReadAndUpgradedInPlace) {
    TempLog t;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(t.path.c_str(), &db), SQLITE_OK);
    std::string error;
    // Migrating an empty database to version 1 and no further builds the old schema, into which a
    // finished call is put by hand.
    ASSERT_TRUE(host::migrate_call_log(db, 1, &error)) << error;
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO calls (node, caller, level, line, started, ended, exit_code, end_reason)"
                           " VALUES (4, 'OLD', 10, 'serial', 100, 160, 0, 'normal')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // A reader takes the file as it is: version 1 has no peer.
    std::vector<LoggedCall> before = read_all(t.path);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].caller, "OLD");
    EXPECT_EQ(before[0].peer, "");

    // Opening the log for writing is what upgrades the file; the checks below want the current
    // version number and the old row intact, its peer still empty.
    Door d(t.path, 2, "NEW");
    d.tracker.ended(0);
    ASSERT_TRUE(d.log->finish(std::chrono::seconds(5)));
    ASSERT_EQ(sqlite3_open(t.path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), host::CALL_LOG_VERSION);
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::vector<LoggedCall> after = read_all(t.path);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].caller, "OLD");
    EXPECT_EQ(after[0].ended_at, 160);
    EXPECT_EQ(after[0].peer, "");
    EXPECT_EQ(after[1].caller, "NEW");
    EXPECT_EQ(after[1].peer, "127.0.0.1:4000");
}

TEST(CallLog, DatesAsTheSysopWritesThem) {
    // Central European time without the time zone files: UTC+1 in winter.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const int64_t noon_utc = 1798200000;  // 2026-12-25T12:00:00Z
    EXPECT_EQ(host::iso_time(noon_utc), "2026-12-25T13:00:00+01:00");
    // 180 days before 25 December is 28 June, when summer time applies, so 12:00 UTC reads as
    // 14:00 with +02:00.
    EXPECT_EQ(host::iso_time(noon_utc - 180 * 86400), "2026-06-28T14:00:00+02:00");
    // Past a 32-bit time_t's last second (2038-01-19T03:14:07Z), on every build.
    EXPECT_EQ(host::iso_time(2147483648), "2038-01-19T04:14:08+01:00");
    EXPECT_EQ(host::iso_time(32472144000), "2999-01-01T01:00:00+01:00");
    struct Case {
        const char* text;
        bool ok;
        int64_t want;
    };
    // A text without an offset is local time, and a bare date is local midnight: 2026-12-25 begins
    // at 23:00 UTC the day before, 13 hours before noon_utc. Refused are an hour without minutes,
    // a month 13, a one-digit offset, an empty text and trailing characters.
    const Case cases[] = {
        {"2026-12-25T12:00:00Z", true, noon_utc},
        {"2026-12-25T14:00:00+02:00", true, noon_utc},
        {"2026-12-25T07:30-04:30", true, noon_utc},
        {"2026-12-25 13:00", true, noon_utc},  // local time
        {"2026-12-25", true, noon_utc - 13 * 3600},
        {"2039-01-20T00:00:00Z", true, 2179094400},
        {"2999-01-01", true, 32472144000 - 3600},
        {"2999-01-01T00:00:00Z", true, 32472144000},
        {"2026-12-25T13", false, 0},
        {"2026-13-01", false, 0},
        {"2026-12-25T12:00:00+2", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
        {"2026-12-25x", false, 0},
    };
    for (const Case& c : cases) {
        int64_t got = 0;
        EXPECT_EQ(host::parse_date(c.text, &got), c.ok) << c.text;
        // For a refused text only the refusal is checked, not what is left in got.
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
