// The wait an idle door sleeps in (host::wait_for): what it reports of each
// kind of descriptor, over repeated waits on the same list (which Linux
// keeps in one epoll set), and after a waited number is closed and opened
// again for another file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/host/system.h"

namespace {

using host::WAIT_ERROR;
using host::WAIT_HANGUP;
using host::WAIT_READ;
using host::WAIT_WRITE;
using host::Waitable;

constexpr int64_t QUICK = 1000000;  // 1 ms: a wait expected to time out

// A pipe that, as every owner of a descriptor handed to wait_for must, says
// so when it closes one.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (r >= 0) ::close(r);
        r = -1;
        host::wait_handles_changed();
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
        host::wait_handles_changed();
    }
    void put(char c) const { EXPECT_EQ(::write(w, &c, 1), 1); }
    void take() const {
        char c;
        EXPECT_EQ(::read(r, &c, 1), 1);
    }
};

// Moves `fd` to `number` (which must be free) unless it is there already.
void move_to(int& fd, int number) {
    if (fd == number) return;
    ASSERT_EQ(::dup3(fd, number, O_CLOEXEC), number);
    ::close(fd);
    fd = number;
}

// One wait on one descriptor: what it returned and what it found.
std::pair<int, uint8_t> wait_one(int fd, uint8_t want, int64_t timeout = QUICK) {
    Waitable w{fd, want, 0xFF};
    int n = host::wait_for(&w, 1, timeout);
    return {n, w.ready};
}

TEST(WaitFor, SaysWhatEachKindOfDescriptorIsReadyFor) {
    Pipe quiet, full, widowed;
    full.put('x');
    widowed.close_write();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    char path[] = "/tmp/sumbrel-wait-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int closed = 900;  // far above any number this test opens
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    struct Case {
        const char* what;
        int fd;
        uint8_t want;
        int returned;
        uint8_t ready;
    } cases[] = {
        {"a silent pipe", quiet.r, WAIT_READ, 0, 0},
        {"a pipe with a byte", full.r, WAIT_READ, 1, WAIT_READ},
        {"a pipe whose writer is gone", widowed.r, WAIT_READ, 1, WAIT_HANGUP},
        {"a socket with room", pair[0], WAIT_READ | WAIT_WRITE, 1, WAIT_WRITE},
        // Neither a regular file nor /dev/null can be waited on by epoll:
        // both are always ready, as poll() has always said.
        {"a regular file", file, WAIT_READ, 1, WAIT_READ},
        {"/dev/null", devnull, WAIT_READ | WAIT_WRITE, 1, WAIT_READ | WAIT_WRITE},
        {"a descriptor not open", closed, WAIT_READ, 1, WAIT_ERROR},
        {"no descriptor", -1, WAIT_READ, 0, 0},
    };
    // Each twice: the second wait on the same list is the one a kept set
    // answers.
    for (const Case& c : cases)
        for (int round = 0; round < 2; ++round) {
            auto [n, ready] = wait_one(c.fd, c.want);
            EXPECT_EQ(n, c.returned) << c.what << ", wait " << round + 1;
            EXPECT_EQ(ready, c.ready) << c.what << ", wait " << round + 1;
        }
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
    ::close(devnull);
    host::wait_handles_changed();
}

TEST(WaitFor, AKeptListSeesEveryChangeBetweenWaits) {
    Pipe a, b;
    Waitable w[2] = {{a.r, WAIT_READ, 0}, {b.r, WAIT_READ, 0}};
    EXPECT_EQ(host::wait_for(w, 2, QUICK), 0);
    b.put('1');
    EXPECT_EQ(host::wait_for(w, 2, QUICK), 1);
    EXPECT_EQ(w[0].ready, 0);
    EXPECT_EQ(w[1].ready, WAIT_READ);
    // Not read: still ready at the next wait.
    EXPECT_EQ(host::wait_for(w, 2, QUICK), 1);
    EXPECT_EQ(w[1].ready, WAIT_READ);
    b.take();
    a.put('2');
    EXPECT_EQ(host::wait_for(w, 2, QUICK), 1);
    EXPECT_EQ(w[0].ready, WAIT_READ);
    EXPECT_EQ(w[1].ready, 0);
    a.take();
    EXPECT_EQ(host::wait_for(w, 2, QUICK), 0);
    // A byte that comes during a wait with no limit ends it.
    Pipe late;
    Waitable v[2] = {{a.r, WAIT_READ, 0}, {late.r, WAIT_READ, 0}};
    EXPECT_EQ(host::wait_for(v, 2, QUICK), 0);
    std::thread writer([&late] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late.put('3');
    });
    EXPECT_EQ(host::wait_for(v, 2, -1), 1);
    EXPECT_EQ(v[1].ready, WAIT_READ);
    writer.join();
}

TEST(WaitFor, ANumberClosedAndOpenedAgainIsWaitedOnAfresh) {
    // A console that detaches and another that attaches can get the same
    // descriptor number between two waits on the same list.
    auto* first = new Pipe;
    const int number = first->r;
    EXPECT_EQ(wait_one(number, WAIT_READ).first, 0);
    delete first;  // which says it closed its descriptors
    Pipe second;
    move_to(second.r, number);
    EXPECT_EQ(wait_one(number, WAIT_READ).first, 0);
    second.put('x');
    auto [n, ready] = wait_one(number, WAIT_READ);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ready, WAIT_READ);
}

TEST(WaitFor, AClosedNumberReportsNothingOfItsOldFile) {
    // The old file may live on in another descriptor (a child's, a dup):
    // the number's new file alone is waited on.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int number = pair[0];
    int kept = ::dup(pair[0]);
    EXPECT_EQ(wait_one(number, WAIT_READ).first, 0);
    ::close(pair[0]);
    host::wait_handles_changed();
    Pipe now;
    move_to(now.r, number);
    EXPECT_EQ(::write(pair[1], "old", 3), 3);
    EXPECT_EQ(wait_one(number, WAIT_READ).first, 0);
    now.put('x');
    EXPECT_EQ(wait_one(number, WAIT_READ), std::make_pair(1, WAIT_READ));
    ::close(kept);
    ::close(pair[1]);
    host::wait_handles_changed();
}

}  // namespace
