// The DOS build's assembly: the start-up code, the software-interrupt call
// behind int86, and the entry stubs through which interrupts reach the
// door's handlers.
//
// Small model: CS is the code segment, DS = SS = ES the data segment (data,
// bss, heap and stack in one 64 KB group). The C++ code is 386 code in real
// mode: it addresses through 32-bit registers, so the upper halves of ESP
// and of every pointer must stay zero. Whoever comes back from foreign code
// (an interrupt, a child process) makes ESP 16-bit clean again.

#include "platform/dos/layout.h"

        .code16

// ------------------------------------------------------------- start-up

        .section .text.start,"ax",@progbits
        .globl  _start
_start:
        // DOS enters with DS = ES = the PSP and SS:SP at the top of the data
        // group (the header's SS is the code's paragraph count): DS = SS.
        movw    %es, %bx
        movw    %ss, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %cs:dgroup
        cld

        // The C++ code needs a 386. An 8086 keeps FLAGS bits 12-15 set; a 286
        // in real mode keeps them clear (in virtual 8086 mode, PE is set and
        // the CPU is a 386 or later anyway).
        pushf
        popw    %cx
        movw    %cx, %dx
        andw    $0x0FFF, %dx
        pushw   %dx
        popf
        pushf
        popw    %dx
        andw    $0xF000, %dx
        cmpw    $0xF000, %dx
        je      .Lold_cpu
        smsw    %dx
        testb   $1, %dl
        jnz     .Lcpu_ok
        movw    %cx, %dx
        orw     $0xF000, %dx
        pushw   %dx
        popf
        pushf
        popw    %dx
        testw   $0xF000, %dx
        jz      .Lold_cpu
.Lcpu_ok:
        pushw   %cx
        popf

        movzwl  %sp, %esp
        // .bss is not in the file: DOS leaves whatever the memory held.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %bx, dos_psp
        xorl    %ebp, %ebp
        calll   dos_start
        movw    $0x4CFF, %ax            // INT 21h 4Ch, terminate (not reached)
        int     $0x21

.Lold_cpu:
        pushw   %cx
        popf
        movw    $msg_need_386, %dx
        movb    $0x09, %ah              // INT 21h 09h, write $-terminated string
        int     $0x21
        movw    $0x4CFF, %ax            // INT 21h 4Ch, terminate
        int     $0x21

        .section .rodata.start,"a",@progbits
msg_need_386:
        .ascii  "SUMBREL needs a 386 or later.\r\n$"

// ------------------------------------------------- software interrupts
//
// void dos_int(uint32_t n, IntRegs* r): issue INT n with AX-DI, BP, DS and
// ES from *r and store what comes back, FLAGS included. The numbers the
// door uses have an INT instruction each; any other goes through one whose
// number byte is patched (not re-entrant, and no handler of the door needs
// it).

        .section .text.dos_int,"ax",@progbits
        .globl  dos_int
dos_int:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushw   %ds
        pushw   %es
        movw    %sp, %bp
        movb    24(%bp), %al            // n
        movw    28(%bp), %bx            // r
        pushw   %bx                     // kept for the way back
        pushw   $.Lint_done             // where the INT's stub returns to
        movw    $.Lint10, %cx
        cmpb    $0x10, %al
        je      1f
        movw    $.Lint16, %cx
        cmpb    $0x16, %al
        je      1f
        movw    $.Lint1a, %cx
        cmpb    $0x1A, %al
        je      1f
        movw    $.Lint21, %cx
        cmpb    $0x21, %al
        je      1f
        movb    %al, %cs:.Lint_any + 1
        movw    $.Lint_any, %cx         // the jump through retw flushes the prefetch
1:      pushw   %cx
        movw    IR_AX(%bx), %ax
        movw    IR_CX(%bx), %cx
        movw    IR_DX(%bx), %dx
        movw    IR_SI(%bx), %si
        movw    IR_DI(%bx), %di
        movw    IR_BP(%bx), %bp
        movw    IR_ES(%bx), %es
        pushw   IR_BX(%bx)
        pushw   IR_DS(%bx)
        popw    %ds
        popw    %bx
        retw

.Lint_done:
        // Only SS:SP is known to survive: a child process or a BIOS may
        // leave the upper half of ESP, DF or BP changed.
        movzwl  %sp, %esp
        pushf
        pushw   %ds
        pushw   %bx
        pushw   %bp
        movw    %ss, %bp
        movw    %bp, %ds
        movw    %sp, %bp
        movw    8(%bp), %bx             // r
        movw    %ax, IR_AX(%bx)
        movw    %cx, IR_CX(%bx)
        movw    %dx, IR_DX(%bx)
        movw    %si, IR_SI(%bx)
        movw    %di, IR_DI(%bx)
        movw    %es, IR_ES(%bx)
        popw    IR_BP(%bx)
        popw    IR_BX(%bx)
        popw    IR_DS(%bx)
        popw    IR_FLAGS(%bx)
        addw    $2, %sp
        popw    %es
        popw    %ds
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        cld
        retl

.Lint10: int    $0x10
        retw
.Lint16: int    $0x16
        retw
.Lint1a: int    $0x1A
        retw
.Lint21: int    $0x21
        retw
.Lint_any:
        .byte   0xCD, 0x00              // INT nn, nn patched
        retw

// ------------------------------------------------------ interrupt entry
//
// Each slot's entry pushes its number (a dword: on the way out by a chain it
// becomes the far target) and goes to the common code, which
//   - saves every register on the interrupted stack,
//   - loads DS = ES = the data group,
//   - moves to the slot's private stack unless it already runs on the data
//     group's stack (the door's main line, or a handler calling int86),
//   - builds a StubFrame (the IntRegs of the interrupted code, then the chain
//     target) there and calls the slot's C++ handler with its address,
//   - writes the frame's registers back over the saved ones, and
//   - returns with IRET, or, when the handler called chain_intr, far-jumps
//     to the target with the interrupted code's IRET frame on top of the
//     stack, so the target returns straight to it.
// The handler sends its own EOI.
//
// Saved on the interrupted stack, from SP up:
#define SV_GS     0
#define SV_FS     2
#define SV_ES     4
#define SV_DS     6
#define SV_EDI    8
#define SV_ESI    12
#define SV_EBP    16
#define SV_EBX    24
#define SV_EDX    28
#define SV_ECX    32
#define SV_EAX    36
#define SV_SLOT   40
#define SV_FLAGS  48                    // above the IRET frame's IP and CS

        .section .text.stubs,"ax",@progbits
        .globl  dgroup
dgroup: .word   0                       // the data group's segment, for the stubs

        .globl  stub_iret
stub_iret:
        iret

        .globl  stub_entry_0, stub_entry_1, stub_entry_2, stub_entry_3
stub_entry_0:
        pushl   $0
        jmp     stub_common
stub_entry_1:
        pushl   $1
        jmp     stub_common
stub_entry_2:
        pushl   $2
        jmp     stub_common
stub_entry_3:
        pushl   $3
        jmp     stub_common

stub_common:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %sp, %bp
        movw    %ss, %dx                // the interrupted SS:ESP
        movl    %esp, %ecx
        movw    %cs:dgroup, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %dx, %fs                // FS reaches the saved registers
        cmpw    %ax, %dx
        je      1f
        movw    %fs:SV_SLOT(%bp), %bx   // a stack of the slot's own
        incw    %bx
        shlw    $STUB_STACK_SHIFT, %bx
        addw    $stub_stacks, %bx
        movw    %ax, %ss
        movzwl  %bx, %esp
        jmp     2f
1:      movzwl  %sp, %esp
2:      pushw   %dx
        pushl   %ecx
        subw    $STUB_FRAME_SIZE, %sp
        movzwl  %sp, %edi
        movw    %fs:SV_EAX(%bp), %ax
        movw    %ax, IR_AX(%di)
        movw    %fs:SV_EBX(%bp), %ax
        movw    %ax, IR_BX(%di)
        movw    %fs:SV_ECX(%bp), %ax
        movw    %ax, IR_CX(%di)
        movw    %fs:SV_EDX(%bp), %ax
        movw    %ax, IR_DX(%di)
        movw    %fs:SV_ESI(%bp), %ax
        movw    %ax, IR_SI(%di)
        movw    %fs:SV_EDI(%bp), %ax
        movw    %ax, IR_DI(%di)
        movw    %fs:SV_EBP(%bp), %ax
        movw    %ax, IR_BP(%di)
        movw    %fs:SV_DS(%bp), %ax
        movw    %ax, IR_DS(%di)
        movw    %fs:SV_ES(%bp), %ax
        movw    %ax, IR_ES(%di)
        movw    %fs:SV_FLAGS(%bp), %ax
        movw    %ax, IR_FLAGS(%di)
        movl    $0, SF_CHAIN(%di)
        incw    stub_entries
        movw    %fs:SV_SLOT(%bp), %bx
        shlw    $2, %bx
        movl    stub_handlers(%bx), %eax
        pushl   %edi
        cld
        calll   *%eax                   // EBP and EDI survive the call
        addw    $4, %sp
        cli
        movw    STUB_FRAME_SIZE + 4(%di), %fs
        movw    IR_AX(%di), %ax
        movw    %ax, %fs:SV_EAX(%bp)
        movw    IR_BX(%di), %ax
        movw    %ax, %fs:SV_EBX(%bp)
        movw    IR_CX(%di), %ax
        movw    %ax, %fs:SV_ECX(%bp)
        movw    IR_DX(%di), %ax
        movw    %ax, %fs:SV_EDX(%bp)
        movw    IR_SI(%di), %ax
        movw    %ax, %fs:SV_ESI(%bp)
        movw    IR_DI(%di), %ax
        movw    %ax, %fs:SV_EDI(%bp)
        movw    IR_BP(%di), %ax
        movw    %ax, %fs:SV_EBP(%bp)
        movw    IR_DS(%di), %ax
        movw    %ax, %fs:SV_DS(%bp)
        movw    IR_ES(%di), %ax
        movw    %ax, %fs:SV_ES(%bp)
        movw    IR_FLAGS(%di), %ax
        movw    %ax, %fs:SV_FLAGS(%bp)
        movl    SF_CHAIN(%di), %eax
        testl   %eax, %eax
        jnz     3f
        lssl    STUB_FRAME_SIZE(%di), %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        addw    $4, %sp
        iret
3:      movl    %eax, %fs:SV_SLOT(%bp)  // offset, then segment: a far return's order
        lssl    STUB_FRAME_SIZE(%di), %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        lret

        .section .bss.stubs,"aw",@nobits
        .balign 4
        .globl  stub_entries
stub_entries:
        .space  2
        .balign 4
stub_stacks:
        .space  STUB_SLOTS << STUB_STACK_SHIFT
        .section .note.GNU-stack,"",@progbits
