// How long ten virtual minutes of a call take on the sim machine: a caller
// who sits at the page question, pages, lets the page run out, sits at the
// any-key prompt and at the question again until the inactivity limit ends
// the call. Nearly all of it is the door waiting, so this measures what an
// idle poll and an idle jump cost.
//
// And how fast the sim machine shows a 1 MB display file (page length 0,
// 38400 bps, 273 virtual seconds): the door's per-byte path, each byte about
// a dozen platform calls, so this measures what a machine boundary costs.
//
// The door's program-wide records live once per process, so each run of the
// door is a process of its own: the benchmark re-executes itself with
// --one-call for every iteration.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sim/sim.h"

namespace {

const char* self_path = nullptr;

constexpr size_t DISPLAY_BYTES = 1 << 20;

// Lines of 62 to 71 bytes, as a bulletin's.
std::string display_file() {
    std::string f;
    for (int i = 0; f.size() < DISPLAY_BYTES; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "Line %06d of the bulletin: news, files and the door list. %.*s\r\n", i,
                      i % 10, "xxxxxxxxx");
        f += line;
    }
    f.resize(DISPLAY_BYTES);
    return f;
}

// The board; the display benchmark's caller has 38400 bps, no ANSI and page
// length 0 (no MORE prompt).
void write_board(sim::Sim& s, bool display) {
    s.write_file("SUMBREL.CNF",
                 "C:\r\nBench Board\r\n0\r\n4\r\n3E8\r\n0\r\n0\r\nPW\r\n10\r\nACCESS.LST\r\n00:00-23:59\r\n0\r\n");
    const char* rate = display ? "38400" : "2400";
    const char* lines[] = {"COM1:", rate, "8", "1", rate, "Y", "N", "Y", "Y", "JOHN Q PUBLIC", "TOWN",
                           "555-0142", "555-0199", "PW", "30", "42", "08/27/90", "3600", "60",
                           display ? "NG" : "GR", display ? "0" : "24", "N",
                           "1", "1", "12/31/99", "17", "Z", "5", "12", "0", "9999", "04/01/62", "C:\\BBS",
                           "C:\\BBS\\GEN", "Mike"};
    std::string door;
    for (const char* l : lines) door += std::string(l) + "\r\n";
    s.write_file("DOOR.SYS", door);
    s.write_file("WELCOME", display ? display_file() : std::string("Welcome to the bench board.\r\n"));
}

constexpr const char* CALL =
    "time 20:00:00\n"
    "expect \"Do you wish to Page the SysOp (Y/n) \"\n"
    "wait 180s\n"                       // thinking it over
    "caller \"y\\r\"\n"
    "expect \"Is Not In At The Moment.\" 2m\n"  // the page runs out
    "wait 180s\n"                       // at the any-key prompt
    "caller \" \"\n"
    "expect \"Do you wish to Page the SysOp (Y/n) \"\n"
    "end 10m\n";                        // until the inactivity limit

constexpr const char* DISPLAY =
    "expect \"Do you wish to Page the SysOp (Y/n) \" 10m\n"
    "caller \"n\\r\"\n"
    "end\n";

int one_call(bool display) {
    sim::Sim s;
    write_board(s, display);
    if (!s.script(display ? DISPLAY : CALL)) {
        std::fprintf(stderr, "bench script: %s\n", s.error().c_str());
        return 2;
    }
    s.run_door();
    if (s.exit_line() != "exit 0") {
        std::fprintf(stderr, "bench call ended with: %s\n", s.exit_line().c_str());
        return 1;
    }
    return 0;
}

bool run_child(const char* what) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(self_path, self_path, what, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TenMinuteCall(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_child("--one-call")) {
            state.SkipWithError("the call did not end normally");
            break;
        }
    }
}
BENCHMARK(BM_TenMinuteCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// bytes_per_second is the figure: the whole run of the door, start-up and
// the sim's recording of both lines included.
void BM_DisplayMegabyte(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_child("--one-display")) {
            state.SkipWithError("the display did not end normally");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(DISPLAY_BYTES));
}
BENCHMARK(BM_DisplayMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--one-call") == 0) return one_call(false);
    if (argc == 2 && std::strcmp(argv[1], "--one-display") == 0) return one_call(true);
    self_path = argv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
