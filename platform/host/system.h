// What the host's portable core asks of the system it runs on, beside the
// caller's line (line_transport.h), the sysop's console (terminal.h), the
// page hook's process (hook_process.h), the sysop's shell (shell.h) and the
// hang-up signals (hangup.h). Each system implements them in a folder of its
// own (posix/, win32/); no file of the core includes a system header.
//
// Waiting: an idle door sleeps in one wait_for() on everything that can wake
// it (the sysop's keys, every line, the consoles) with the machine's next
// event as its deadline, so it costs no CPU at a prompt and wakes at once
// for a key or a caller's byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// A thing to wait on: a file descriptor on POSIX, a HANDLE or a SOCKET on
// Windows. Negative: nothing (left out of the wait).
using WaitHandle = intptr_t;
constexpr WaitHandle NO_HANDLE = -1;

// What a Waitable waits for (want) and what the wait found (ready).
constexpr uint8_t WAIT_READ = 0x01;    // bytes to read (or the end of them)
constexpr uint8_t WAIT_WRITE = 0x02;   // room to write
constexpr uint8_t WAIT_HANGUP = 0x04;  // ready only: the other end has gone
constexpr uint8_t WAIT_ERROR = 0x08;   // ready only: the handle has failed

struct Waitable {
    WaitHandle handle;
    uint8_t want;
    uint8_t ready;
};

// Sleeps until one of `items` is ready or `timeout_ns` has passed (negative:
// no limit; 0: only looks). Sets every item's `ready` and returns how many
// are ready: 0 when the time ran out, -1 when a signal or another failure
// cut the wait short.
int wait_for(Waitable* items, size_t count, int64_t timeout_ns);

// Tells wait_for that a handle it may wait on was closed. Whoever closes a
// handle it hands to wait_for calls this: a system that keeps what it waits
// on between calls (Linux's epoll) must not take a number opened again for
// the handle that had it before.
void wait_handles_changed();

// The system's monotonic clock in nanoseconds (on Linux CLOCK_MONOTONIC).
int64_t monotonic_ns();

// Appends one byte to an open file (the console log), never failing loudly:
// a byte that cannot be written is dropped.
void append_byte(int file, uint8_t byte);

}  // namespace host
