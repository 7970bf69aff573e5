/* Layouts shared by the DOS build's assembly and its C++ code. */
#ifndef SUMBREL_DOS_LAYOUT_H
#define SUMBREL_DOS_LAYOUT_H

/* IntRegs (platform/dos.h), field by field. */
#define IR_AX 0
#define IR_BX 2
#define IR_CX 4
#define IR_DX 6
#define IR_SI 8
#define IR_DI 10
#define IR_BP 12
#define IR_DS 14
#define IR_ES 16
#define IR_FLAGS 18
#define IR_SIZE 20

/* An entry stub's frame: the IntRegs, then the far target chain_intr sets
   (offset, segment; zero when the handler returns normally). */
#define SF_CHAIN IR_SIZE
#define STUB_FRAME_SIZE (IR_SIZE + 4)

/* Entry stubs and their private stacks, 2 KB each: the handler, the BIOS it
   calls and an interrupt nested in either share one. */
#define STUB_SLOTS 4
#define STUB_STACK_SHIFT 11

#endif
