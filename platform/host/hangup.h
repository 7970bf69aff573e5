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
// A first signal while the door's exit path runs (door_exit has begun, or
// the door has returned and the host is closing up) is the same hang-up:
// the lines drop, the exit path's pauses no longer wait, and the door ends
// within moments with its own exit code, its call logged and its consoles
// told. This is the common case of a board that signals the door as its
// caller drops, when the door has often seen the line go already: ending
// by the signal there would take the board's 157 away.
//
// Every such signal after the first ends the door at once (the board will
// not wait), after the terminal is restored and the console socket
// removed, with the door's own exit status: the one it has ended with, or
// its exit path's, or else 157, the hang-up's. Never by the signal: boards
// often send two within a millisecond (the kernel's SIGHUP as the caller's
// pseudo-terminal closes, and their own), and whether the kernel merges
// them into one or delivers both is a race the board's 157 must not hang
// on.
//
// Only a signal before the door has started ends it by the signal's
// default action (after the same restoring): a tcp-listen line still
// waiting for its caller has no call to hang up.
//
// SIGINT is not handled here: the sysop's terminal keeps it (terminal.h).
//
// Everything the handler touches is prepared before it can run: plain
// flags, a fixed path buffer and a function pointer; it calls only
// async-signal-safe functions (lstat, unlink, write, tcsetattr via the
// restorer, sigaction, raise, _exit).
#pragma once

#include <cstdint>

namespace host {

// Installs the handlers for SIGHUP and SIGTERM. Call once, first thing.
void install_hangup_signals();

// The door's own code starts: from now on a first signal is a hang-up
// rather than an end at once.
void hangup_door_starts();

// The door's exit_running and exit_code (door.h), which the handler reads
// for the status to end with.
void hangup_watch_exit(const uint8_t* running, const int16_t* code);

// A notice of the door's (platform/dos.h): a lost carrier or a refusal told
// before the exit path has begun decides the status, 157.
void hangup_call_ending(uint8_t event);

// The door has ended with `status` (its exit code's low eight bits): a
// signal from now on ends the process with it.
void hangup_door_ended(int status);

// Run by the handler before it ends the door at once: puts the sysop's
// terminal back (it must be async-signal-safe).
void hangup_set_restorer(void (*restore)());

// The console socket the handler removes before it ends the door at once,
// if the file at `path` is still the one with that device and inode.
void hangup_set_socket(const char* path, uint64_t dev, uint64_t ino);

// The hang-up signal that came (SIGHUP or SIGTERM), or 0 while none has.
int hangup_signal();

}  // namespace host
