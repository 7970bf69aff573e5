// The least a waiting program can do on Linux while it keeps the PC's clock:
// one poll() per BIOS tick (54.925 ms), its timeout the time to the next
// tick, on a descriptor that never becomes ready. The door waiting at a
// prompt does the same and more (the line, the terminal, the emulated PC's
// tick), so this is the baseline its idle CPU is held against.
//
// With "door" it waits as the door at the page question does: ppoll() with a
// nanosecond timeout on a pseudo-terminal and a connected loopback TCP
// socket, both silent. Those two descriptors cost the kernel more to poll
// than one pipe, so this is the floor for a door with a terminal and a line.
//
// With "epoll" it waits on the same two descriptors in an epoll set made
// once (epoll_pwait2, a nanosecond timeout), as the door waits on Linux.
//
// usage: bare_poll SECONDS [door|epoll]   (prints the CPU time it used, in seconds,
//                                    and the ticks it counted)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long long TICK_NS = 54925439;  // 1193182 Hz / 65536

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A pseudo-terminal's slave and the accepted end of a loopback TCP
// connection, the descriptors a door with a terminal and a telnet line polls.
bool door_descriptors(pollfd* p) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (slave < 0 || listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return false;
    int caller = socket(AF_INET, SOCK_STREAM,
                        0);  // stays open and silent, as the master does
    if (caller < 0 || connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int line = accept(listener, nullptr, nullptr);
    if (line < 0) return false;
    p[0] = pollfd{slave, POLLIN, 0};
    p[1] = pollfd{line, POLLIN, 0};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const bool as_epoll = argc > 2 && std::strcmp(argv[2], "epoll") == 0;
    const bool as_door = as_epoll || (argc > 2 && std::strcmp(argv[2], "door") == 0);
    pollfd p[2];
    int fds[2];
    int set = -1;
    if (as_door) {
        if (!door_descriptors(p)) return 1;
        if (as_epoll) {
            set = epoll_create1(EPOLL_CLOEXEC);
            for (const pollfd& d : p) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                if (set < 0 || epoll_ctl(set, EPOLL_CTL_ADD, d.fd, &ev) != 0) return 1;
            }
        }
    } else {
        if (pipe(fds) != 0) return 1;
        p[0] = pollfd{fds[0], POLLIN, 0};  // the write end stays open and silent
    }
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
        if (as_door) {
            timespec ts{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
            if (as_epoll) {
                epoll_event ev[2];
                epoll_pwait2(set, ev, 2, &ts, nullptr);
            } else {
                ppoll(p, 2, &ts, nullptr);
            }
        } else {
            int timeout_ms = static_cast<int>((wait + 999999) / 1000000);
            poll(p, 1, timeout_ms);
        }
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("%.6f %lu\n", cpu, ticks);
    return 0;
}
