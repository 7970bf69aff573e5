// SIGHUP and SIGTERM as a hang-up of the caller's line.
//
// A Linux board that runs doors tells a door its caller has gone by sending
// it SIGHUP (and ends one it gives up on with SIGTERM). While the door runs,
// the first such signal only sets a flag: the wiring then shows every line
// as dropped (DCD low) at its next look, and the door takes its own
// lost-carrier path ("Lost Carrier!", its exit path, exit code 157), with
// everything that follows a dropped line: the page hook's page-end, the
// console's last line, the console socket removed, the terminal restored.
//
// It ends the door at once instead, by the signal's default action after
// the terminal is restored and the console socket removed:
// - a second such signal (the board will not wait);
// - a signal while the door's exit path runs (door_exit has begun, or the
//   door has returned and the host is closing up), which ends soon anyway;
// - a signal before the door has started (a tcp-listen line still waiting
//   for its caller: there is no call to hang up).
//
// SIGINT is not handled here: the sysop's terminal keeps it (terminal.h).
//
// Everything the handler touches is prepared before it can run: plain
// flags, a fixed path buffer and a function pointer; it calls only
// async-signal-safe functions (lstat, unlink, write, tcsetattr via the
// restorer, sigaction, raise).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace host {

// Installs the handlers for SIGHUP and SIGTERM. Call once, first thing.
void install_hangup_signals();

// Whether the door's own code is running, so that a signal is a hang-up
// (true) rather than an end at once (false, the default).
void hangup_set_door_running(bool running);

// A byte the door sets when its exit path begins (door.h's exit_running):
// once it is non-zero, a signal ends the door at once.
void hangup_watch_exit_flag(const uint8_t* flag);

// Run by the handler before it ends the door at once: puts the sysop's
// terminal back (it must be async-signal-safe).
void hangup_set_restorer(void (*restore)());

// The console socket the handler removes before it ends the door at once,
// if the file at `path` is still the one with that device and inode.
void hangup_set_socket(const char* path, dev_t dev, ino_t ino);

// The hang-up signal that came (SIGHUP or SIGTERM), or 0 while none has.
int hangup_signal();

}  // namespace host
