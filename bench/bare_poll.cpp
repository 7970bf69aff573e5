// The least a waiting program can do on Linux while it keeps the PC's clock:
// one poll() per BIOS tick (54.925 ms), its timeout the time to the next
// tick, on a descriptor that never becomes ready. The door waiting at a
// prompt does the same and more (the line, the terminal, the emulated PC's
// tick), so this is the baseline its idle CPU is held against.
//
// usage: bare_poll SECONDS   (prints the CPU time it used, in seconds)
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long long TICK_NS = 54925439;  // 1193182 Hz / 65536

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pollfd p{fds[0], POLLIN, 0};  // the write end stays open and silent
    const long long start = now_ns();
    const long long end = start + static_cast<long long>(seconds * 1e9);
    long long next_tick = start + TICK_NS;
    unsigned long ticks = 0;
    for (;;) {
        long long now = now_ns();
        if (now >= end) break;
        while (next_tick <= now) {
            next_tick += TICK_NS;
            ++ticks;
        }
        long long wait = next_tick - now;
        int timeout_ms = static_cast<int>((wait + 999999) / 1000000);
        poll(&p, 1, timeout_ms);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("%.6f %lu\n", cpu, ticks);
    return 0;
}
