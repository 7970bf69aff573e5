// What start.S and the linker script give the DOS build's C++ code.
#pragma once

#include <stdint.h>

#include "platform/dos.h"

extern "C" {
// start.S: INT n with the registers of *r (AX-DI, BP, DS, ES), the results
// and FLAGS stored back.
void dos_int(uint32_t n, IntRegs* r);
// start.S: the interrupt entry stubs, one per slot of stub_handlers, and a
// bare IRET.
void stub_entry_0();
void stub_entry_1();
void stub_entry_2();
void stub_entry_3();
void stub_iret();
// start.S: counts every entry through a stub (the idle rule's activity).
extern volatile uint16_t stub_entries;

// platform_dos.cpp: the handler each stub calls, and the PSP's segment.
extern IntHandler stub_handlers[];
extern uint16_t dos_psp;

// Called by start.S with DS = SS = ES set and .bss cleared; never returns.
[[noreturn]] void dos_start();

// dos.ld: the heap's bounds, the data group's size in paragraphs (an
// absolute symbol: its address is the value), and the constructors.
extern char __heap_start[];
extern char __heap_end[];
extern char __dgroup_paras[];
typedef void (*InitFunction)();
extern InitFunction __init_array_start[];
extern InitFunction __init_array_end[];
}

// platform_dos.cpp: sets up the heap, the environment copy and the command
// line; returns argc and the argument list.
int dos_start_args(char*** argv);
