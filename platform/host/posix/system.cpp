// Waiting, the clock and the local time on POSIX (see system.h).
#include "platform/host/system.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/host/host_wiring.h"

// A 32-bit system (armhf) builds with _FILE_OFFSET_BITS=64 and
// _TIME_BITS=64 (CMakeLists.txt): without them readdir fails with EOVERFLOW
// on a large ext4 file system, and every time after January 2038 wraps.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "64-bit file offsets and time_t");

namespace host {

int wait_for(Waitable* items, size_t count, int64_t timeout_ns) {
    // Kept between calls, so a door's sleep at every tick allocates nothing.
    static thread_local std::vector<pollfd> fds;
    fds.resize(count);
    for (size_t i = 0; i < count; ++i) {
        short events = 0;
        if (items[i].want & WAIT_READ) events |= POLLIN;
        if (items[i].want & WAIT_WRITE) events |= POLLOUT;
        fds[i] = pollfd{static_cast<int>(items[i].handle), events, 0};
    }
    timespec ts;
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
        ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000LL);
        ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000LL);
        limit = &ts;
    }
    int ready = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    for (size_t i = 0; i < count; ++i) {
        short r = ready > 0 ? fds[i].revents : 0;
        uint8_t got = 0;
        if (r & POLLIN) got |= WAIT_READ;
        if (r & POLLOUT) got |= WAIT_WRITE;
        if (r & POLLHUP) got |= WAIT_HANGUP;
        if (r & (POLLERR | POLLNVAL)) got |= WAIT_ERROR;
        items[i].ready = got;
    }
    return ready < 0 ? -1 : ready;
}

int64_t monotonic_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void append_byte(int file, uint8_t byte) {
    ssize_t w;
    do {
        w = ::write(file, &byte, 1);
    } while (w < 0 && errno == EINTR);
}

LocalTime local_time_now() {
    time_t t = ::time(nullptr);
    struct tm tm {};
    // A clock so far off that it has no calendar date reads as midnight of
    // no date (every field 0): the door goes on with a time it can show.
    if (::localtime_r(&t, &tm) == nullptr) tm = {};
    return {tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace host
