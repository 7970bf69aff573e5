// What the call log costs the door: the time a door's notice takes on the
// door's own thread with SUMBREL_LOG's writer watching, beside the same
// notice without it, and with another writer holding the database the
// whole time (the door must not feel it). Also the writer's own pace:
// rows a second into a file in WAL mode.
//
//   build/release/call_log_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/dos.h"
#include "platform/host/sysop/call_log.h"
#include "platform/host/sysop/node_state.h"

namespace {

// Each iteration is one page, started and aborted: two notices, one row.
constexpr int ITERATIONS = 20000;

struct Bench {
    std::string dir, path;
    Bench() {
        char tmpl[] = "/tmp/sumbrel-log-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/calls.db";
    }
    ~Bench() {
        for (const char* end : {"", "-wal", "-shm"}) std::remove((path + end).c_str());
        ::rmdir(dir.c_str());
    }
};

host::NodeTracker::DoorFacts facts() { return {1, "JOHN DOE", 100, 45, 0, "tcp", "127.0.0.1:4000"}; }

// The longest single page (two notices) is the figure that matters to a
// caller: the door must never stall for the log.
void page_notices(benchmark::State& state, host::NodeTracker& t) {
    double longest = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        t.notice(PAGE_STARTS, "help");
        t.notice(PAGE_ABORTED, "");
        longest = std::max(longest,
                           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["longest_us"] = longest;
}

void BM_NoticeWithoutLog(benchmark::State& state) {
    host::NodeTracker t(facts);
    t.call_starts();
    page_notices(state, t);
}
BENCHMARK(BM_NoticeWithoutLog)->Iterations(ITERATIONS);

void run_with_log(benchmark::State& state, bool locked) {
    Bench b;
    std::string error;
    auto log = host::CallLog::open(
        b.path, [](const std::string&) {}, &error);
    if (!log) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::NodeTracker t(facts);
    log->watch(t);
    t.call_starts();
    // Let the writer set up the schema before the clock runs.
    while (log->written() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sqlite3* other = nullptr;
    if (locked) {
        sqlite3_open(b.path.c_str(), &other);
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    page_notices(state, t);
    auto start = std::chrono::steady_clock::now();
    if (locked) {
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    t.ended(0);
    log->finish(std::chrono::seconds(60));
    double drain = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["rows_written"] = static_cast<double>(log->written());
    state.counters["drain_s"] = drain;
}

void BM_NoticeWithLog(benchmark::State& state) { run_with_log(state, false); }
BENCHMARK(BM_NoticeWithLog)->Iterations(ITERATIONS);

void BM_NoticeWithLogLocked(benchmark::State& state) { run_with_log(state, true); }
BENCHMARK(BM_NoticeWithLogLocked)->Iterations(ITERATIONS);

// The writer's pace: a call's row, then one page a row, until all are in.
void BM_WriterRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Bench b;
        std::string error;
        auto log = host::CallLog::open(
            b.path, [](const std::string&) {}, &error);
        host::NodeTracker t(facts);
        log->watch(t);
        t.call_starts();
        while (log->written() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 2000; ++i) {
            t.notice(PAGE_STARTS, "help");
            t.notice(PAGE_ABORTED, "");
        }
        state.ResumeTiming();
        log->finish(std::chrono::seconds(60));
        state.PauseTiming();
        log.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_WriterRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
