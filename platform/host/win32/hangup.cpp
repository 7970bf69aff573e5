// The console's close, the user's logoff and the system's shutdown as a
// hang-up on Windows (see hangup.h): what SIGHUP and SIGTERM are on POSIX.
//
// Windows ends a process some seconds after its console closes, once the
// handler has returned or its time is up: the handler sets the flag and
// then holds its thread, so the door's lost-carrier path runs (the lines
// drop, the door ends with 157) before the process goes. Before the door
// has started, or at a second event, the terminal is put back and the
// event's default (the process ends) follows at once. Ctrl-C and
// Ctrl-Break are left to the next handler: the sysop's console takes them
// as keys.
#include <windows.h>

#include "platform/host/hangup.h"

namespace host {

namespace {

// How long the handler holds the process for the door's exit path: under
// the five seconds Windows waits after a console closes.
constexpr DWORD EXIT_PATH_MS = 4500;

volatile LONG g_signal = 0;
volatile LONG g_door_started = 0;
void (*volatile g_restore)() = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
    if (::InterlockedCompareExchange(&g_signal, 1, 0) != 0 || g_door_started == 0) {
        void (*restore)() = g_restore;
        if (restore != nullptr) restore();
        return FALSE;
    }
    ::Sleep(EXIT_PATH_MS);
    return TRUE;
}

}  // namespace

void install_hangup_signals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

void hangup_door_starts() { ::InterlockedExchange(&g_door_started, 1); }

void hangup_set_restorer(void (*restore)()) { g_restore = restore; }

// No console socket on Windows.
void hangup_set_socket(const char*, uint64_t, uint64_t) {}

int hangup_signal() { return static_cast<int>(g_signal); }

}  // namespace host
