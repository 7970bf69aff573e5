// Shared support for the tests that run the door on the emulated PC: a
// caller's line on COM1, the passing of BIOS ticks, and scripts that keep a
// body going.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/sim/sim.h"

// The script's commands, then an end that lets the body run to its own
// finish (or the door's exit).
void run_body(sim::Sim& s, const std::function<void()>& body);

// One BIOS clock read (INT 1Ah 00h): an unchanged tick idles the machine.
void idle_tick();

// Idle until the DOS clock shows `seconds` more.
void pass_seconds(int32_t seconds);

// Idle until the machine's virtual time reaches `t`.
void pass_until(emu::Nanos t);

// Wait `ticks` BIOS ticks: scripted bytes reach the ring, sent bytes the line.
void settle(int ticks = 4);

// A caller on COM1 at 38400, the sysop named Mike, and the door's clock
// started with 60 minutes. With `local_mode` set the port stays closed. The
// page length is 24 unless given: a page boundary at every line end would
// let the MORE check take keys.
void open_line(int16_t ansi, int16_t page_length = 24, int16_t local_mode = 0);

// The harness stops a body once its script has run out: keep it going.
std::string keep(const std::string& script);

// `text` written `n` times.
std::string times(int n, const std::string& text);

// The lines as a DOS text file: each ended by CR LF.
std::string dos_text(const std::vector<std::string>& lines);

// The whole content of a file read through DOS, or "error N" when it does
// not open.
std::string dos_file_text(const std::string& dos_path);

// Whether the host folder finds a name whatever its case (a Windows folder,
// also under Wine): such a folder cannot hold two names that differ only in
// case, and every spelling of a name is there.
bool folder_ignores_case(const std::string& dir);

// Whether the folder holds an entry spelled exactly so.
bool folder_has_entry(const std::string& dir, const std::string& name);
