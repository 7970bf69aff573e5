// Waiting, the clock and the local time on POSIX (see system.h).
#include "platform/host/system.h"

#include <errno.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/epoll.h>
#endif
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/host/host_wiring.h"

// A 32-bit system (armhf) builds with _FILE_OFFSET_BITS=64 and
// _TIME_BITS=64 (CMakeLists.txt): without them readdir fails with EOVERFLOW
// on a large ext4 file system, and every time after January 2038 wraps.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "64-bit file offsets and time_t");

namespace host {

namespace {

// Bumped by wait_handles_changed(): a set built before it may name a
// descriptor whose number now belongs to another file.
std::atomic<uint64_t> g_handles_epoch{0};

int poll_items(Waitable* items, size_t count, const timespec* limit) {
    // Kept between calls, so a door's sleep at every tick allocates nothing.
    static thread_local std::vector<pollfd> fds;
    fds.resize(count);
    for (size_t i = 0; i < count; ++i) {
        short events = 0;
        if (items[i].want & WAIT_READ) events |= POLLIN;
        if (items[i].want & WAIT_WRITE) events |= POLLOUT;
        fds[i] = pollfd{static_cast<int>(items[i].handle), events, 0};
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

#if defined(__linux__)
// A door at a prompt waits on the same few descriptors at every tick, and
// ppoll() asks each of them twice each time (before it sleeps and when the
// time has run out; a terminal's poll goes through its line discipline): an
// epoll set kept while the list stays the same costs nothing a descriptor
// while nothing happens. The
// set is made again when the list changes or a waited descriptor was closed
// (wait_handles_changed), since a number closed and opened again between
// two waits would otherwise look the same and never be waited on.
class WaitSet {
public:
    WaitSet() = default;
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;
    ~WaitSet() {
        if (epoll_ >= 0) ::close(epoll_);
    }

    // As wait_for; false when the items are for ppoll() instead.
    bool wait(Waitable* items, size_t count, const timespec* limit, int* ready) {
        // A kernel before 5.11, qemu-user 7 and some container filters have
        // no nanosecond epoll wait; a millisecond one would wake the door up
        // to a millisecond late at each tick. Asked once, of no set: the
        // call exists when it says the descriptor is bad.
        static const bool has_pwait2 = [] {
            epoll_event ev;
            timespec now{0, 0};
            return ::epoll_pwait2(-1, &ev, 1, &now, nullptr) < 0 && errno == EBADF;
        }();
        if (!has_pwait2) return false;
        uint64_t epoch = g_handles_epoch.load(std::memory_order_relaxed);
        // An empty list matches the set never made: ppoll() sleeps on nothing.
        if (epoch != epoch_ || !same(items, count)) {
            usable_ = build(items, count);
            epoch_ = epoch;
        }
        if (!usable_) return false;
        int n = ::epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), limit, nullptr);
        for (size_t i = 0; i < count; ++i) items[i].ready = 0;
        for (int e = 0; e < n; ++e) {
            uint32_t r = events_[static_cast<size_t>(e)].events;
            uint8_t got = 0;
            if (r & EPOLLIN) got |= WAIT_READ;
            if (r & EPOLLOUT) got |= WAIT_WRITE;
            if (r & EPOLLHUP) got |= WAIT_HANGUP;
            if (r & EPOLLERR) got |= WAIT_ERROR;
            items[events_[static_cast<size_t>(e)].data.u32].ready = got;
        }
        *ready = n < 0 ? -1 : n;
        return true;
    }

private:
    bool same(const Waitable* items, size_t count) const {
        if (count != keys_.size()) return false;
        for (size_t i = 0; i < count; ++i)
            if (keys_[i].handle != items[i].handle || keys_[i].want != items[i].want) return false;
        return true;
    }

    bool build(const Waitable* items, size_t count) {
        // A fresh set: one that named a closed descriptor whose file is
        // still open elsewhere would go on reporting that file.
        if (epoll_ >= 0) ::close(epoll_);
        keys_.assign(items, items + count);
        events_.resize(count > 0 ? count : 1);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return false;
        for (size_t i = 0; i < count; ++i) {
            if (items[i].handle < 0) continue;
            epoll_event ev{};
            if (items[i].want & WAIT_READ) ev.events |= EPOLLIN;
            if (items[i].want & WAIT_WRITE) ev.events |= EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(i);
            // A file epoll cannot wait on (a regular file, /dev/null), a
            // descriptor named twice or one not open: ppoll() says of each
            // what it always has.
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, static_cast<int>(items[i].handle), &ev) != 0) return false;
        }
        return true;
    }

    int epoll_ = -1;
    std::vector<Waitable> keys_;  // the list the set was made for
    bool usable_ = false;         // epoll_ waits on every item of keys_
    uint64_t epoch_ = 0;
    std::vector<epoll_event> events_;
};
#endif

}  // namespace

int wait_for(Waitable* items, size_t count, int64_t timeout_ns) {
    timespec ts;
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
        ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000LL);
        ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000LL);
        limit = &ts;
    }
#if defined(__linux__)
    static thread_local WaitSet set;
    int ready;
    if (set.wait(items, count, limit, &ready)) return ready;
#endif
    return poll_items(items, count, limit);
}

void wait_handles_changed() { g_handles_epoch.fetch_add(1, std::memory_order_relaxed); }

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
