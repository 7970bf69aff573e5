// SIGHUP and SIGTERM as a hang-up (see hangup.h).
#include "platform/host/hangup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/dos.h"

namespace host {

namespace {

constexpr int HANGUP_SIGNALS[] = {SIGHUP, SIGTERM};
// A Unix socket's path holds at most 108 bytes with its terminator.
constexpr size_t SOCKET_PATH_CAP = 108;

// The exit status of a call that was hung up: -99, as DOS hands it on.
constexpr int HUNG_UP_STATUS = 157;

volatile sig_atomic_t g_signal = 0;        // the first hang-up signal
volatile sig_atomic_t g_door_started = 0;  // the door's own code has begun
volatile sig_atomic_t g_door_status = -1;  // the door has ended with it
volatile sig_atomic_t g_told_status = -1;  // decided by a lost carrier or refusal told before the exit path
const volatile uint8_t* volatile g_exit_running = nullptr;
const volatile int16_t* volatile g_exit_code = nullptr;
void (*volatile g_restore)() = nullptr;
char g_socket_path[SOCKET_PATH_CAP];
volatile sig_atomic_t g_socket_set = 0;
uint64_t g_socket_dev = 0;
uint64_t g_socket_ino = 0;

bool exit_path_runs() {
    const volatile uint8_t* running = g_exit_running;
    return running != nullptr && *running != 0;
}

// The status the door ends with, as far as it is known now: its own once it
// has ended; once its exit path has begun, that path's code; before that
// the hang-up's, since a door told of the hang-up takes its lost-carrier
// path. A lost carrier or a refusal is told before its exit path begins
// and decides the code then, as the exit path's code may not be stored
// yet when a signal comes between the door's two stores.
int door_status() {
    if (g_door_status >= 0) return g_door_status;
    if (g_told_status >= 0) return g_told_status;
    const volatile int16_t* code = g_exit_code;
    if (exit_path_runs() && code != nullptr) return *code & 0xFF;
    return HUNG_UP_STATUS;
}

void clean_up() {
    void (*restore)() = g_restore;
    if (restore != nullptr) restore();
    if (g_socket_set) {
        struct stat st;
        if (::lstat(g_socket_path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == g_socket_dev &&
            static_cast<uint64_t>(st.st_ino) == g_socket_ino)
            ::unlink(g_socket_path);
    }
}

// A call the door knows is hung up: it ends with the door's own status,
// which the board tests, never by the signal.
[[noreturn]] void end_with_status() {
    clean_up();
    ::_exit(door_status());
}

// No call yet (a tcp-listen line waiting): the signal's default action.
[[noreturn]] void end_by_signal(int sig) {
    clean_up();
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
    if (!g_door_started) end_by_signal(sig);
    if (g_signal != 0) end_with_status();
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

void hangup_watch_exit(const uint8_t* running, const int16_t* code) {
    g_exit_running = running;
    g_exit_code = code;
}

void hangup_call_ending(uint8_t event) {
    if ((event == CALL_CARRIER_LOST || event == CALL_REFUSED) && g_told_status < 0 && !exit_path_runs())
        g_told_status = HUNG_UP_STATUS;
}

void hangup_door_ended(int status) { g_door_status = status & 0xFF; }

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
