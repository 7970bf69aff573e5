// The console's close, the user's logoff and the system's shutdown as a
// hang-up on Windows (see hangup.h): what SIGHUP and SIGTERM are on POSIX.
//
// Windows ends a process some seconds after its console closes, once the
// handler has returned or its time is up: the handler sets the flag and
// then holds its thread, so the door's lost-carrier path runs (the lines
// drop, the door ends with 157) before the process goes. Before the door
// has started the terminal is put back and the event's default (the
// process ends) follows at once; at a second event the process ends at
// once with the door's own status. Ctrl-C and
// Ctrl-Break are left to the next handler: the sysop's console takes them
// as keys.
#include <windows.h>

#include "platform/dos.h"
#include "platform/host/hangup.h"

namespace host {

namespace {

// How long the handler holds the process for the door's exit path: under
// the five seconds Windows waits after a console closes.
constexpr DWORD EXIT_PATH_MS = 4500;

volatile LONG g_signal = 0;
constexpr LONG HUNG_UP_STATUS = 157;

volatile LONG g_door_started = 0;
volatile LONG g_door_status = -1;  // the door has ended with it
volatile LONG g_told_status = -1;  // decided by a lost carrier or refusal told before the exit path
const volatile uint8_t* volatile g_exit_running = nullptr;
const volatile int16_t* volatile g_exit_code = nullptr;

bool exit_path_runs() {
    const volatile uint8_t* running = g_exit_running;
    return running != nullptr && *running != 0;
}

// The status the door ends with, as far as it is known now (as on POSIX,
// posix/hangup.cpp): its own once it has ended, its exit path's once that
// has begun, else the hang-up's.
UINT door_status() {
    if (g_door_status >= 0) return static_cast<UINT>(g_door_status);
    if (g_told_status >= 0) return static_cast<UINT>(g_told_status);
    const volatile int16_t* code = g_exit_code;
    if (exit_path_runs() && code != nullptr) return static_cast<UINT>(*code & 0xFF);
    return HUNG_UP_STATUS;
}
void (*volatile g_restore)() = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
    if (::InterlockedCompareExchange(&g_signal, 1, 0) != 0 || g_door_started == 0) {
        void (*restore)() = g_restore;
        if (restore != nullptr) restore();
        // A second event ends the process with the door's own status (or the
        // hang-up's 157), as a second signal does on POSIX.
        if (g_door_started != 0) ::ExitProcess(door_status());
        return FALSE;
    }
    ::Sleep(EXIT_PATH_MS);
    return TRUE;
}

}  // namespace

void install_hangup_signals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

void hangup_door_starts() { ::InterlockedExchange(&g_door_started, 1); }

void hangup_watch_exit(const uint8_t* running, const int16_t* code) {
    g_exit_running = running;
    g_exit_code = code;
}

void hangup_call_ending(uint8_t event) {
    if ((event == CALL_CARRIER_LOST || event == CALL_REFUSED) && g_told_status < 0 && !exit_path_runs())
        ::InterlockedExchange(&g_told_status, HUNG_UP_STATUS);
}

void hangup_door_ended(int status) { ::InterlockedExchange(&g_door_status, status & 0xFF); }

void hangup_set_restorer(void (*restore)()) { g_restore = restore; }

// No console socket on Windows.
void hangup_set_socket(const char*, uint64_t, uint64_t) {}

int hangup_signal() { return static_cast<int>(g_signal); }

}  // namespace host
