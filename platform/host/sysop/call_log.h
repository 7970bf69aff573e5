// The call log (SUMBREL_LOG=PATH): an SQLite database that every node's
// door writes its call into as the call goes, and that `sumbrel log`,
// `sumbrel wfc` and `sumbrel web` read. It is opened in WAL mode, so many
// doors write at once and a reader never holds one up.
//
// The schema, version 2 (PRAGMA user_version). Times are Unix seconds;
// texts are UTF-8.
//
//   calls   one row a call, written when the call starts, again when the
//           door has read who is calling, and last when the call ends
//     id              INTEGER PRIMARY KEY
//     node            the node number (DOOR.SYS)
//     caller          the caller's name as the status line shows it
//     level           the security level
//     line            the line's kind: serial, tcp-listen, tcp, fd, stdio
//                     or local
//     peer            the caller's address ("ADDR:PORT", "[ADDR]:PORT") on
//                     a TCP line, else NULL (from version 2)
//     started         when the call started
//     ended           when it ended; NULL while it runs, or for ever when
//                     its door was killed outright
//     exit_code       the door's exit status (0-255, -99 as 157); NULL
//                     until it ends
//     end_reason      why it ended: normal, refused, carrier-lost, time-up,
//                     inactive, thrown-out or failed; NULL until it ends
//   pages   one row a page, written when the page ends
//     id              INTEGER PRIMARY KEY
//     call            calls.id
//     started         when the page started
//     topic           the caller's topic, "" when none was asked or given
//     outcome         answered (the sysop's Ctrl-F10), aborted (the
//                     caller's Ctrl-K), unanswered (it ran out) or hangup
//     answered_after  seconds from its start to the sysop's answer; NULL
//                     unless answered
//   chats   one row a chat, written when the chat ends
//     id, call        as for pages
//     started         when the chat started
//     seconds         how long it lasted
//     minutes_credited  minutes the sysop gave back to the caller in it
//
// Indexes: pages(call), chats(call) and calls(started) (from version 2).
//
// Versions: 1, the first, had no calls.peer; 2 adds it and the index on
// calls(started). A door upgrades an older file in place, one migration per
// version, each in a transaction of its own; a file of a newer version than
// the door knows is not written (and is reported).
//
// The log's code, with SQLite, is a library of its own that the door loads
// only when it has a log to write (call_log_library.h): what a program
// outside that library holds of it are the two interfaces CallLogWriter and
// CallLogSource.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/host/sysop/node_state.h"

// SQLite's own, declared here so that the log's users need none of its headers.
struct sqlite3;
struct sqlite3_stmt;

namespace host {

constexpr int CALL_LOG_VERSION = 2;

// Brings the schema of `db` up to `version` (at most CALL_LOG_VERSION),
// one migration per version; false with *error when it cannot (a busy
// database included: *busy is then set, and a later try may succeed).
bool migrate_call_log(sqlite3* db, int version, std::string* error, bool* busy = nullptr);

// What the door holds of its call's writer.
class CallLogWriter {
public:
    virtual ~CallLogWriter() = default;
    // Records the tracker's call: its watcher queues the call's row, each
    // page and chat as it ends, and the call's end.
    virtual void watch(NodeTracker& tracker) = 0;
    // Waits at most `limit` for what is queued to be written, then stops
    // the writer. False (after one report) when rows were left unwritten.
    virtual bool finish(std::chrono::milliseconds limit) = 0;
    // Rows written so far (for tests and benchmarks).
    virtual size_t written() const = 0;
};

// A door's writer of its call. Rows are queued on the door's thread, which
// never waits for the database, and written by a thread of the log's own:
// a busy database is waited on there, and rows wait in the queue, never
// dropped while the door runs.
class CallLog : public CallLogWriter {
public:
    // Called on the log's own thread, at most once for the whole call,
    // with one line: why the log was not written (or not all of it).
    using Report = std::function<void(const std::string&)>;

    // Opens the log at `path`, creating it owner-only (0600) when there is
    // none, and starts the writer; the schema is set up on the writer's
    // thread. Nothing, with *error, when the file cannot be opened.
    static std::unique_ptr<CallLog> open(const std::string& path, Report report, std::string* error);
    ~CallLog() override;
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void watch(NodeTracker& tracker) override;
    bool finish(std::chrono::milliseconds limit) override;
    size_t written() const override;

private:
    struct CallRow {
        NodeState state;
        bool ended = false;
    };
    struct PageRow {
        NodeTracker::Page page;
    };
    struct ChatRow {
        NodeTracker::Chat chat;
    };
    using Row = std::variant<CallRow, PageRow, ChatRow>;

    CallLog(std::string path, sqlite3* db, Report report);
    void on_event(const NodeTracker& t, NodeTracker::Event e);
    void queue(Row row);
    void run();
    bool set_up(std::unique_lock<std::mutex>& lock);
    // SQLITE_DONE when written, SQLITE_BUSY to be tried again, else the error.
    int write(const Row& row);
    void fail(const std::string& why);

    std::string path_;
    sqlite3* db_;
    Report report_;
    sqlite3_stmt* call_stmt_ = nullptr;
    sqlite3_stmt* page_stmt_ = nullptr;
    sqlite3_stmt* chat_stmt_ = nullptr;
    int64_t call_id_ = 0;  // the calls row, once written

    // The door's side: what was last queued of the call's own row.
    bool call_queued_ = false;
    NodeState queued_state_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Row> rows_;
    bool writing_ = false;  // the writer holds a row it took from rows_
    bool stop_ = false;
    bool failed_ = false;
    std::string report_line_;  // the one report, once there is one
    std::string last_busy_;
    size_t written_ = 0;
    std::thread writer_;
};

// The reading side, for `sumbrel log`, `sumbrel wfc` and `sumbrel web`.
struct LoggedPage {
    int64_t started = 0;
    std::string topic;
    std::string outcome;
    int answered_after = -1;  // -1 unless answered
};
struct LoggedChat {
    int64_t started = 0;
    int seconds = 0;
    int minutes_credited = 0;
};
struct LoggedCall {
    int64_t id = 0;
    int node = 0;
    std::string caller;
    int level = 0;
    std::string line;
    std::string peer;  // empty: none known
    int64_t started = 0;
    bool ended = false;  // false: still running, or its door was killed
    int64_t ended_at = 0;
    int exit_code = 0;
    std::string end_reason;
    std::vector<LoggedPage> pages;
    std::vector<LoggedChat> chats;
};
struct MissedPage {
    int node = 0;
    std::string caller;
    int64_t started = 0;
    std::string topic;
    std::string outcome;  // aborted, unanswered or hangup
};
struct CallLogFilter {
    int64_t since = 0;  // calls (pages) started at or after this; 0: any
    int node = 0;       // 0: every node
    size_t limit = 20;  // the latest so many; 0: all
};

// What a tool holds of a log it reads.
class CallLogSource {
public:
    virtual ~CallLogSource() = default;
    // The latest calls that pass the filter, oldest first, each with its
    // pages and chats.
    virtual bool latest_calls(const CallLogFilter& f, std::vector<LoggedCall>* out, std::string* error) = 0;
    // The latest pages that were not answered, oldest first.
    virtual bool missed_pages(const CallLogFilter& f, std::vector<MissedPage>* out, std::string* error) = 0;
};

class CallLogReader : public CallLogSource {
public:
    // Opens an existing log read-only. Nothing, with *error, when there is
    // none, it is no call log, or its version is newer than this program's.
    static std::unique_ptr<CallLogReader> open(const std::string& path, std::string* error);
    ~CallLogReader() override;
    CallLogReader(const CallLogReader&) = delete;
    CallLogReader& operator=(const CallLogReader&) = delete;

    bool latest_calls(const CallLogFilter& f, std::vector<LoggedCall>* out, std::string* error) override;
    bool missed_pages(const CallLogFilter& f, std::vector<MissedPage>* out, std::string* error) override;

private:
    CallLogReader(sqlite3* db, int version) : db_(db), version_(version) {}
    sqlite3* db_;
    int version_;
};

// A moment as ISO 8601 in local time with its offset: 2026-12-25T15:40:01+01:00.
std::string iso_time(int64_t t);
// A date as a sysop writes it: YYYY-MM-DD, optionally with THH:MM[:SS] (or
// a space for the T), optionally with Z or an offset +HH:MM; local time
// when no offset is given. False when it is none of these.
bool parse_date(const std::string& s, int64_t* t);

}  // namespace host
