; DRAIN.COM: lets COM1 send what the door left in it before DOSBox quits.
;
; Test-only, run from RUN.BAT after the door. The batch file's own lines run
; in no emulated time at all, so without this the last bytes the door wrote
; (still in the UART, or in the modem's queue to the caller's socket) would
; be lost when DOSBox exits. Waits until the transmitter is empty (at most
; WAIT_EMPTY_TICKS), then SETTLE_TICKS more for the modem to pass the bytes on.

        cpu     8086
        org     100h

COM1            equ     3F8h
UART_LSR        equ     5               ; line status
LSR_TEMT        equ     40h             ; holding and shift registers empty

BDA_SEG         equ     0040h
BDA_TICKS       equ     006Ch           ; BIOS tick count, low word

WAIT_EMPTY_TICKS equ    37              ; 2 s: a FIFO of 16 bytes at 110 bit/s
SETTLE_TICKS    equ     2

        mov     ax, BDA_SEG
        mov     es, ax
        mov     bx, [es:BDA_TICKS]
.sending:
        mov     dx, COM1 + UART_LSR
        in      al, dx
        test    al, LSR_TEMT
        jnz     .empty
        mov     ax, [es:BDA_TICKS]
        sub     ax, bx
        cmp     ax, WAIT_EMPTY_TICKS
        jb      .sending
.empty:
        mov     bx, [es:BDA_TICKS]
.settle:
        sti
        hlt                             ; until the next interrupt
        mov     ax, [es:BDA_TICKS]
        sub     ax, bx
        cmp     ax, SETTLE_TICKS
        jb      .settle
        mov     ax, 4C00h               ; INT 21h 4Ch (terminate), code 0
        int     21h
