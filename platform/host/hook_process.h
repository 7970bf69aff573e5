// Starting the sysop's page hook and watching it: the system's part of
// page_hook.h, implemented in posix/ (and win32/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// A hook's process as the system names it (a process id on POSIX).
using HookId = int64_t;

// Starts `command` through the system's shell with `environment` as its
// whole environment ("NAME=VALUE"): its input and output go nowhere, none of
// the door's files or sockets reach it, it runs in a group of its own, and
// where the system can, something outside the door stops the whole group
// `limit_ns` after the start even when the door has ended first (then
// *outlives_door is true). Returns its id, or -1 with one line in *why
// ("PROGRAM: reason").
HookId start_hook(const std::string& command, const std::vector<std::string>& environment, int64_t limit_ns,
                  bool* outlives_door, std::string* why);

// How a hook stands, looked at without waiting. An ended hook is looked at
// once: its end is then forgotten.
struct HookState {
    enum class How { Running, Exited, Killed, Signaled, Gone };
    How how = How::Running;
    // Exited: the exit status; Killed, Signaled: the signal's number.
    int code = 0;
};
HookState hook_state(HookId id);

// Stops the hook's whole group at once (the shell and what it started).
void stop_hook(HookId id);

// What an exit status of the system's shell says of itself (" (command not
// found)"), or "".
const char* hook_exit_note(int code);

}  // namespace host
