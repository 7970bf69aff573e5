// SIGHUP and SIGTERM as a hang-up (see hangup.h).
#include "platform/host/hangup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace host {

namespace {

constexpr int HANGUP_SIGNALS[] = {SIGHUP, SIGTERM};
// A Unix socket's path holds at most 108 bytes with its terminator.
constexpr size_t SOCKET_PATH_CAP = 108;

volatile sig_atomic_t g_signal = 0;        // the first hang-up signal
volatile sig_atomic_t g_door_started = 0;  // the door's own code has begun
void (*volatile g_restore)() = nullptr;
char g_socket_path[SOCKET_PATH_CAP];
volatile sig_atomic_t g_socket_set = 0;
uint64_t g_socket_dev = 0;
uint64_t g_socket_ino = 0;

[[noreturn]] void end_at_once(int sig) {
    void (*restore)() = g_restore;
    if (restore != nullptr) restore();
    if (g_socket_set) {
        struct stat st;
        if (::lstat(g_socket_path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == g_socket_dev &&
            static_cast<uint64_t>(st.st_ino) == g_socket_ino)
            ::unlink(g_socket_path);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    // Blocked while this handler runs; delivered, with its default action,
    // as soon as it is unblocked below.
    ::raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + sig);  // not reached
}

extern "C" void on_hangup_signal(int sig) {
    int saved_errno = errno;
    if (g_signal != 0 || !g_door_started) end_at_once(sig);
    g_signal = sig;
    errno = saved_errno;
}

}  // namespace

void install_hangup_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_hangup_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : HANGUP_SIGNALS) sigaddset(&sa.sa_mask, s);
    // No SA_RESTART: a door asleep in poll() wakes at once to look.
    sa.sa_flags = 0;
    for (int s : HANGUP_SIGNALS) ::sigaction(s, &sa, nullptr);
}

void hangup_door_starts() { g_door_started = 1; }

void hangup_set_restorer(void (*restore)()) { g_restore = restore; }

void hangup_set_socket(const char* path, uint64_t dev, uint64_t ino) {
    g_socket_set = 0;
    if (path == nullptr || std::strlen(path) >= SOCKET_PATH_CAP) return;
    std::strcpy(g_socket_path, path);
    g_socket_dev = dev;
    g_socket_ino = ino;
    g_socket_set = 1;
}

int hangup_signal() { return g_signal; }

}  // namespace host
