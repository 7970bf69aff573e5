// The call log: its schema and migrations, the door's writer and the
// tools' reader.
#include "platform/host/sysop/call_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace host {

namespace {

// One migration per version: MIGRATIONS[v] takes a file of version v to
// version v + 1. A new version adds a migration here and never changes
// one that a door has run.
const char* const MIGRATIONS[] = {
    // To 1: the first schema.
    "CREATE TABLE calls ("
    " id INTEGER PRIMARY KEY, node INTEGER NOT NULL, caller TEXT NOT NULL, level INTEGER NOT NULL,"
    " line TEXT NOT NULL, started INTEGER NOT NULL, ended INTEGER, exit_code INTEGER, end_reason TEXT);"
    "CREATE TABLE pages ("
    " id INTEGER PRIMARY KEY, call INTEGER NOT NULL REFERENCES calls(id), started INTEGER NOT NULL,"
    " topic TEXT NOT NULL, outcome TEXT NOT NULL, answered_after INTEGER);"
    "CREATE INDEX pages_call ON pages(call);"
    "CREATE TABLE chats ("
    " id INTEGER PRIMARY KEY, call INTEGER NOT NULL REFERENCES calls(id), started INTEGER NOT NULL,"
    " seconds INTEGER NOT NULL, minutes_credited INTEGER NOT NULL);"
    "CREATE INDEX chats_call ON chats(call);",
    // To 2: the caller's address, and an index for the readers' latest calls.
    "ALTER TABLE calls ADD COLUMN peer TEXT;"
    "CREATE INDEX calls_started ON calls(started);",
};
// Ties the table to the version: the loop in migrate_call_log() finds an entry for v from 0 up to
// CALL_LOG_VERSION - 1, and raising the version without adding a migration does not compile.
static_assert(sizeof MIGRATIONS / sizeof MIGRATIONS[0] == CALL_LOG_VERSION);

// The low byte of an SQLite result is its primary code, the rest the extended one:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
bool is_busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// SQL text of this file's own, never with anything from outside in it.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One integer a statement of ours gives, or the error.
int query_int(sqlite3* db, const char* sql, int64_t* value) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *value = sqlite3_column_int64(s, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

std::string column_text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
}

// Checks a file's version for a reader or a writer: 0 is a new file only
// when it holds nothing at all (else it is some other database).
bool check_version(sqlite3* db, int64_t version, const std::string& path, std::string* error) {
    if (version > CALL_LOG_VERSION) {
        *error = "call log " + path + " has schema version " + std::to_string(version) +
                 ", newer than this sumbrel's " + std::to_string(CALL_LOG_VERSION);
        return false;
    }
    // SQLite gives user_version 0 to a fresh file and also to a database whose program never set
    // it; the count of schema objects tells them apart. An empty file passes: the writer then
    // fills it, and the reader turns it away by itself.
    if (version == 0) {
        int64_t objects = 0;
        if (query_int(db, "SELECT count(*) FROM sqlite_schema", &objects) == SQLITE_OK && objects > 0) {
            *error = path + " is an SQLite database but no call log";
            return false;
        }
    }
    return true;
}

}  // namespace

// Brings the file up to `version`, one step per transaction. A file of version 0 goes round three
// times to reach 2: it runs MIGRATIONS[0], then MIGRATIONS[1], then reads 2 and returns true. On
// false *error says why, and *busy, if asked for, whether the database was only locked.
bool migrate_call_log(sqlite3* db, int version, std::string* error, bool* busy) {
    if (busy != nullptr) *busy = false;
    version = std::min(version, CALL_LOG_VERSION);
    // The message is taken before the ROLLBACK, which would replace it. When BEGIN itself failed
    // there is no transaction, and the ROLLBACK's own error is ignored.
    auto failed = [&](int rc) {
        if (busy != nullptr) *busy = is_busy(rc);
        *error = sqlite3_errmsg(db);
        exec(db, "ROLLBACK");
        return false;
    };
    for (;;) {
        // IMMEDIATE: two doors that start on an old file at once migrate it
        // one after the other, and the second finds it done.
        if (int rc = exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return failed(rc);
        int64_t v = 0;
        if (int rc = query_int(db, "PRAGMA user_version", &v); rc != SQLITE_OK) return failed(rc);
        if (!check_version(db, v, sqlite3_db_filename(db, "main"), error)) {
            exec(db, "ROLLBACK");
            return false;
        }
        if (v >= version) return exec(db, "COMMIT") == SQLITE_OK || failed(SQLITE_ERROR);
        // The schema change and the new number are committed together. Were they apart, a crash
        // between them would leave a file whose next migration fails on a table or column that
        // already exists.
        if (int rc = exec(db, MIGRATIONS[v]); rc != SQLITE_OK) return failed(rc);
        // The version is a number of ours: the pragma takes no parameter.
        std::string set = "PRAGMA user_version = " + std::to_string(v + 1);
        if (int rc = exec(db, set.c_str()); rc != SQLITE_OK) return failed(rc);
        if (int rc = exec(db, "COMMIT"); rc != SQLITE_OK) return failed(rc);
    }
}

// --- the door's writer ---

namespace {

// How long one try waits for a busy database, on the writer's thread.
constexpr int BUSY_WAIT_MS = 100;

// A null ?1 lets SQLite give the row an id; a known id conflicts and updates the same row. The
// update keeps the id, to which the call's pages and chats refer.
const char* const CALL_UPSERT =
    "INSERT INTO calls (id, node, caller, level, line, peer, started, ended, exit_code, end_reason)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
    " ON CONFLICT (id) DO UPDATE SET node = excluded.node, caller = excluded.caller, level = excluded.level,"
    " line = excluded.line, peer = excluded.peer, started = excluded.started, ended = excluded.ended,"
    " exit_code = excluded.exit_code, end_reason = excluded.end_reason";
const char* const PAGE_INSERT =
    "INSERT INTO pages (call, started, topic, outcome, answered_after) VALUES (?1, ?2, ?3, ?4, ?5)";
const char* const CHAT_INSERT = "INSERT INTO chats (call, started, seconds, minutes_credited) VALUES (?1, ?2, ?3, ?4)";

// The length is passed, so an empty string is stored as empty text and not as NULL, which the NOT
// NULL columns would refuse. SQLITE_TRANSIENT makes SQLite copy the bytes, so t need not outlive
// the call.
void bind_text(sqlite3_stmt* s, int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// The facts of the call's own row; a change of any queues the row again.
bool same_call(const NodeState& a, const NodeState& b) {
    return a.node == b.node && a.caller == b.caller && a.level == b.level && a.line == b.line && a.peer == b.peer &&
           a.started == b.started;
}

}  // namespace

std::unique_ptr<CallLog> CallLog::open(const std::string& path, Report report, std::string* error) {
    // Created here so that it is owner-only from the start: SQLite would
    // make it 0644, and it gives the -wal and -shm files the database's mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "call log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    // One connection, used by the writer's thread alone once it runs.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = "call log " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    return std::unique_ptr<CallLog>(new CallLog(path, db, std::move(report)));
}

CallLog::CallLog(std::string path, sqlite3* db, Report report)
    : path_(std::move(path)), db_(db), report_(std::move(report)) {
    // The writer takes no signal: the door's thread handles them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    writer_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

CallLog::~CallLog() {
    // The writer is joined first, as it uses the statements and the connection. The statements go
    // before the connection: sqlite3_close() refuses while one is left.
    finish(std::chrono::milliseconds(0));
    sqlite3_finalize(call_stmt_);
    sqlite3_finalize(page_stmt_);
    sqlite3_finalize(chat_stmt_);
    sqlite3_close(db_);
}

void CallLog::watch(NodeTracker& tracker) {
    tracker.add_watcher([this](const NodeTracker& t, NodeTracker::Event e) { on_event(t, e); });
}

// On the door's thread: a few copies and a lock nobody holds for long.
void CallLog::on_event(const NodeTracker& t, NodeTracker::Event e) {
    if (!t.call_started()) return;
    const NodeState& s = t.state();
    bool ended = e == NodeTracker::Event::CallEnded;
    // The first event of a started call queues its row, ahead of any page or chat. The writer
    // takes rows in order, so call_id_ is set by the time a PageRow or ChatRow needs it. Later
    // events queue the row again only for a changed fact or the end.
    if (!call_queued_ || ended || !same_call(s, queued_state_)) {
        queue(CallRow{s, ended});
        queued_state_ = s;
        call_queued_ = true;
    }
    // A page is written once it has its outcome, a chat once it is over.
    if (e == NodeTracker::Event::PageEnded) queue(PageRow{t.pages().back()});
    if (e == NodeTracker::Event::ChatEnded) queue(ChatRow{t.chats().back()});
}

void CallLog::queue(Row row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || stop_) return;
    rows_.push_back(std::move(row));
    wake_.notify_one();
}

size_t CallLog::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

// Called with mutex_ held. Ends the logging for the rest of the run: queue() drops new rows, and
// finish() returns false without waiting for the queue. The line is not reported here but by
// run(), once it has let go of the lock.
void CallLog::fail(const std::string& why) {
    failed_ = true;
    rows_.clear();
    drained_.notify_all();
    if (report_line_.empty()) report_line_ = "call log " + path_ + ": not written: " + why;
}

// Enters and leaves with the lock held, but does the database work without it, so that queue() on
// the door's thread does not wait for a busy file. A busy try is repeated until it succeeds or
// stop_ is set; another error goes to fail().
bool CallLog::set_up(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        lock.unlock();
        std::string error;
        bool busy = false;
        // WAL is the file's own setting once made; the rest are this
        // connection's. NORMAL: a commit does not wait for the disk, only
        // a checkpoint does, and a crash loses at most the last rows.
        int rc = exec(db_, "PRAGMA journal_mode = WAL");
        if (rc == SQLITE_OK) rc = exec(db_, "PRAGMA synchronous = NORMAL");
        bool ok = false;
        if (rc != SQLITE_OK) {
            busy = is_busy(rc);
            error = sqlite3_errmsg(db_);
        } else if (migrate_call_log(db_, CALL_LOG_VERSION, &error, &busy)) {
            ok = sqlite3_prepare_v3(db_, CALL_UPSERT, -1, SQLITE_PREPARE_PERSISTENT, &call_stmt_, nullptr) ==
                     SQLITE_OK &&
                 sqlite3_prepare_v3(db_, PAGE_INSERT, -1, SQLITE_PREPARE_PERSISTENT, &page_stmt_, nullptr) ==
                     SQLITE_OK &&
                 sqlite3_prepare_v3(db_, CHAT_INSERT, -1, SQLITE_PREPARE_PERSISTENT, &chat_stmt_, nullptr) == SQLITE_OK;
            if (!ok) error = sqlite3_errmsg(db_);
        }
        lock.lock();
        if (ok) return true;
        if (!busy) {
            fail(error);
            return false;
        }
        last_busy_ = error;
        if (stop_) return false;
    }
}

// Runs one statement on the writer's thread, without the mutex: while that thread runs, it alone
// uses db_, the statements and call_id_. Returns SQLITE_DONE once the row is in, else SQLite's
// error for run() to sort.
int CallLog::write(const Row& row) {
    sqlite3_stmt* s = nullptr;
    if (const auto* c = std::get_if<CallRow>(&row)) {
        s = call_stmt_;
        const NodeState& st = c->state;
        if (call_id_ != 0)
            sqlite3_bind_int64(s, 1, call_id_);
        else
            sqlite3_bind_null(s, 1);
        sqlite3_bind_int(s, 2, st.node);
        bind_text(s, 3, st.caller);
        sqlite3_bind_int(s, 4, st.level);
        bind_text(s, 5, st.line);
        if (st.peer.empty())
            sqlite3_bind_null(s, 6);
        else
            bind_text(s, 6, st.peer);
        sqlite3_bind_int64(s, 7, st.started);
        if (c->ended) {
            sqlite3_bind_int64(s, 8, st.since);  // the moment the state became "ended"
            sqlite3_bind_int(s, 9, st.exit_code);
            bind_text(s, 10, st.end_reason);
        } else {
            // NULL in `ended` marks a call still open, which latest_calls() reads back as ended =
            // false. The upsert queued at the call's end fills all three.
            for (int i = 8; i <= 10; ++i) sqlite3_bind_null(s, i);
        }
    } else if (const auto* p = std::get_if<PageRow>(&row)) {
        s = page_stmt_;
        sqlite3_bind_int64(s, 1, call_id_);
        sqlite3_bind_int64(s, 2, p->page.started);
        bind_text(s, 3, p->page.topic);
        bind_text(s, 4, p->page.outcome);
        if (p->page.answered_after >= 0)
            sqlite3_bind_int(s, 5, p->page.answered_after);
        else
            sqlite3_bind_null(s, 5);
    } else {
        const NodeTracker::Chat& chat = std::get<ChatRow>(row).chat;
        s = chat_stmt_;
        sqlite3_bind_int64(s, 1, call_id_);
        sqlite3_bind_int64(s, 2, chat.started);
        sqlite3_bind_int(s, 3, chat.seconds);
        sqlite3_bind_int(s, 4, chat.minutes_credited);
    }
    int rc = sqlite3_step(s);
    // A statement must be reset before it can be bound and run again, after a failure as well,
    // when run() tries a busy row once more.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // Only the call's first insert sets the id. Taken later it would be wrong, since each page or
    // chat inserted moves sqlite3_last_insert_rowid() to its own row.
    if (rc == SQLITE_DONE && s == call_stmt_ && call_id_ == 0) call_id_ = sqlite3_last_insert_rowid(db_);
    return rc;
}

void CallLog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ready = set_up(lock);
    while (ready) {
        // stop_ alone does not end the loop: queued rows are still tried, and the break below
        // comes when the writer wakes to an empty queue.
        wake_.wait(lock, [this] { return !rows_.empty() || stop_; });
        if (rows_.empty()) break;
        // A copy: the row stays at the front until it is written, so a busy one is tried again and
        // a leftover is counted. The door's thread only appends meanwhile, so pop_front() below
        // removes this very row.
        Row row = rows_.front();
        writing_ = true;
        lock.unlock();
        int rc = write(row);
        std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
        lock.lock();
        writing_ = false;
        if (rc == SQLITE_DONE) {
            rows_.pop_front();
            ++written_;
            if (rows_.empty()) drained_.notify_all();
        } else if (is_busy(rc)) {
            // Tried again at once: the wait is in SQLite's busy handler.
            last_busy_ = why;
            // After the stop a busy row gets no further try, so a file that stays locked holds up
            // the exit for about one busy wait, not for good.
            if (stop_) break;
        } else {
            fail(why);
            break;
        }
    }
    if (!failed_ && !rows_.empty())
        report_line_ = "call log " + path_ + ": " + std::to_string(rows_.size()) + " row" +
                       (rows_.size() == 1 ? "" : "s") +
                       " not written: " + (last_busy_.empty() ? "the door ended first" : last_busy_);
    drained_.notify_all();
    // Copied under the lock and reported after its release, so the callback may call written(). It
    // runs on the writer's thread, which finish() joins, so it must not call finish().
    std::string line = report_line_;
    lock.unlock();
    if (!line.empty() && report_) report_(line);
}

bool CallLog::finish(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!writer_.joinable()) return rows_.empty() && !failed_;
    // `limit` bounds only this wait. Once stop_ is set the writer goes on while its writes
    // succeed, and the join waits for that too.
    drained_.wait_for(lock, limit, [this] { return (rows_.empty() && !writing_) || failed_; });
    stop_ = true;
    wake_.notify_one();
    // The writer needs the mutex to see stop_ and leave: joining with it held would hang.
    lock.unlock();
    writer_.join();
    lock.lock();
    return rows_.empty() && !failed_;
}

// --- the reader ---

std::unique_ptr<CallLogReader> CallLogReader::open(const std::string& path, std::string* error) {
    if (::access(path.c_str(), R_OK) != 0) {
        *error = "call log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    int64_t version = 0;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        // sqlite3_open_v2() does not yet read the file's contents: this is the first read, and a
        // file that is no database fails here.
        rc = query_int(db, "PRAGMA user_version", &version);
    }
    if (rc != SQLITE_OK) {
        *error = "call log " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    if (!check_version(db, version, path, error)) {
        sqlite3_close(db);
        return nullptr;
    }
    if (version == 0) {
        *error = "call log " + path + " is empty: no door has written it yet";
        sqlite3_close(db);
        return nullptr;
    }
    // An older version is left as it is, the connection being read-only; version_ lets
    // latest_calls() fit its query to it.
    return std::unique_ptr<CallLogReader>(new CallLogReader(db, static_cast<int>(version)));
}

CallLogReader::~CallLogReader() { sqlite3_close(db_); }

namespace {

// The filter's three parameters: ?1 since, ?2 node (0 any), ?3 limit (-1 all).
void bind_filter(sqlite3_stmt* s, const CallLogFilter& f) {
    sqlite3_bind_int64(s, 1, f.since);
    sqlite3_bind_int(s, 2, f.node);
    // SQLite takes a negative LIMIT as none, while 0 would give no rows.
    sqlite3_bind_int64(s, 3, f.limit == 0 ? -1 : static_cast<int64_t>(f.limit));
}

struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

// The newest calls are picked in descending order and turned round at the end: of starts 10, 20
// and 30 with limit 2 the query gives 30, 20 and the caller gets 20, 30. On false *out may hold a
// part of them.
bool CallLogReader::latest_calls(const CallLogFilter& f, std::vector<LoggedCall>* out, std::string* error) {
    out->clear();
    // A file not yet upgraded has no peer column: it reads as none known.
    std::string sql = std::string("SELECT id, node, caller, level, line, ") + (version_ >= 2 ? "peer" : "NULL") +
                      ", started, ended, exit_code, end_reason FROM calls"
                      " WHERE started >= ?1 AND (?2 = 0 OR node = ?2) ORDER BY started DESC, id DESC LIMIT ?3";
    Statement calls, pages, chats;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &calls.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT started, topic, outcome, answered_after FROM pages WHERE call = ?1"
                           " ORDER BY started, id",
                           -1, &pages.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT started, seconds, minutes_credited FROM chats WHERE call = ?1 ORDER BY started, id",
                           -1, &chats.s, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    // One read transaction: the calls and their pages as of one moment.
    exec(db_, "BEGIN");
    bind_filter(calls.s, f);
    int rc;
    while ((rc = sqlite3_step(calls.s)) == SQLITE_ROW) {
        LoggedCall c;
        c.id = sqlite3_column_int64(calls.s, 0);
        c.node = sqlite3_column_int(calls.s, 1);
        c.caller = column_text(calls.s, 2);
        c.level = sqlite3_column_int(calls.s, 3);
        c.line = column_text(calls.s, 4);
        c.peer = column_text(calls.s, 5);
        c.started = sqlite3_column_int64(calls.s, 6);
        c.ended = sqlite3_column_type(calls.s, 7) != SQLITE_NULL;
        c.ended_at = sqlite3_column_int64(calls.s, 7);
        c.exit_code = sqlite3_column_int(calls.s, 8);
        c.end_reason = column_text(calls.s, 9);
        out->push_back(std::move(c));
    }
    for (LoggedCall& c : *out) {
        // rc carries over from loop to loop: an error in the calls, or in the chats of the call
        // before, stops here.
        if (rc != SQLITE_DONE) break;
        sqlite3_bind_int64(pages.s, 1, c.id);
        while ((rc = sqlite3_step(pages.s)) == SQLITE_ROW) {
            LoggedPage p;
            p.started = sqlite3_column_int64(pages.s, 0);
            p.topic = column_text(pages.s, 1);
            p.outcome = column_text(pages.s, 2);
            p.answered_after = sqlite3_column_type(pages.s, 3) == SQLITE_NULL ? -1 : sqlite3_column_int(pages.s, 3);
            c.pages.push_back(std::move(p));
        }
        sqlite3_reset(pages.s);
        if (rc != SQLITE_DONE) break;
        sqlite3_bind_int64(chats.s, 1, c.id);
        while ((rc = sqlite3_step(chats.s)) == SQLITE_ROW)
            c.chats.push_back(
                {sqlite3_column_int64(chats.s, 0), sqlite3_column_int(chats.s, 1), sqlite3_column_int(chats.s, 2)});
        sqlite3_reset(chats.s);
    }
    // Taken before the COMMIT, which would replace the message. The COMMIT runs after an error
    // too, or the read transaction would stay open for the next query.
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
    exec(db_, "COMMIT");
    if (rc != SQLITE_DONE) return false;
    std::reverse(out->begin(), out->end());
    return true;
}

// Every outcome but 'answered' counts as missed. `since` is compared with the page's own start,
// not the call's. A single statement sees the file as of one moment by itself, so no BEGIN is
// needed.
bool CallLogReader::missed_pages(const CallLogFilter& f, std::vector<MissedPage>* out, std::string* error) {
    out->clear();
    Statement s;
    if (sqlite3_prepare_v2(
            db_,
            "SELECT c.node, c.caller, p.started, p.topic, p.outcome FROM pages p JOIN calls c ON c.id = p.call"
            " WHERE p.outcome <> 'answered' AND p.started >= ?1 AND (?2 = 0 OR c.node = ?2)"
            " ORDER BY p.started DESC, p.id DESC LIMIT ?3",
            -1, &s.s, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    bind_filter(s.s, f);
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW)
        out->push_back({sqlite3_column_int(s.s, 0), column_text(s.s, 1), sqlite3_column_int64(s.s, 2),
                        column_text(s.s, 3), column_text(s.s, 4)});
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    std::reverse(out->begin(), out->end());
    return true;
}

// --- times ---

// The log's times are seconds since 1970 in 64 bits: a 32-bit system builds
// with a 64-bit time_t (_TIME_BITS=64), or every date after January 2038
// would turn into one before 1970 here.
static_assert(sizeof(time_t) >= sizeof(int64_t), "the call log needs a 64-bit time_t");

std::string iso_time(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // Only a time past the year 2^31 fails; no log holds one but a damaged one.
    if (localtime_r(&tt, &tm) == nullptr) return "?";
    // An offset is within a day: hours and minutes fit two digits each.
    int off = static_cast<int>(tm.tm_gmtoff / 60 % (24 * 60));
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
    return buf;
}

bool parse_date(const std::string& s, int64_t* t) {
    size_t at = 0;
    auto digits = [&](int n, int lo, int hi, int* out) {
        if (at + static_cast<size_t>(n) > s.size()) return false;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            char c = s[at + static_cast<size_t>(i)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        at += static_cast<size_t>(n);
        *out = v;
        return v >= lo && v <= hi;
    };
    auto sep = [&](char c) {
        if (at >= s.size() || s[at] != c) return false;
        ++at;
        return true;
    };
    struct tm tm {};
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(4, 1970, 9999, &year) || !sep('-') || !digits(2, 1, 12, &month) || !sep('-') || !digits(2, 1, 31, &day))
        return false;
    if (at < s.size() && (s[at] == 'T' || s[at] == ' ')) {
        ++at;
        if (!digits(2, 0, 23, &hour) || !sep(':') || !digits(2, 0, 59, &minute)) return false;
        if (at < s.size() && s[at] == ':' && (++at, !digits(2, 0, 60, &second))) return false;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    if (at == s.size()) {
        tm.tm_isdst = -1;
        // -1 is also a real time (a second before 1970 in UTC, seen from
        // east of Greenwich): only errno tells the failure apart.
        errno = 0;
        time_t local = mktime(&tm);
        if (local == static_cast<time_t>(-1) && errno != 0) return false;
        *t = local;
        return true;
    }
    int offset = 0;
    if (s[at] == 'Z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        int sign = s[at] == '-' ? -1 : 1;
        ++at;
        int oh, om;
        if (!digits(2, 0, 23, &oh) || !sep(':') || !digits(2, 0, 59, &om)) return false;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (at != s.size()) return false;
    errno = 0;
    time_t utc = timegm(&tm);
    if (utc == static_cast<time_t>(-1) && errno != 0) return false;
    *t = static_cast<int64_t>(utc) - offset;
    return true;
}

}  // namespace host
