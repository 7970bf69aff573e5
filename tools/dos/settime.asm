; SETTIME.COM: sets the clock the door reads to a scripted time of day.
;
; Test-only. The time comes in as the BIOS tick count since midnight
; (TICKS_HIGH:TICKS_LOW, given to nasm with -D; default 12:00:00), since
; DOS's time of day is read from that count; the date is 1990-08-28, as on
; sumbrel-sim, so a call gives the same bytes whatever day it runs.

        cpu     8086
        org     100h

%ifndef TICKS_HIGH
%define TICKS_HIGH 000Ch                ; 12:00:00: 43200 * 1193180 / 65536
%define TICKS_LOW  0058h                ; = 786520 ticks
%endif

        mov     cx, 1990
        mov     dx, (8 << 8) | 28
        mov     ah, 2Bh                 ; INT 21h 2Bh (set date): CX year, DH month, DL day
        int     21h
        mov     cx, TICKS_HIGH
        mov     dx, TICKS_LOW
        mov     ah, 01h                 ; INT 1Ah 01h (set tick count): CX:DX, clears the midnight flag
        int     1Ah
        mov     ax, 4C00h               ; INT 21h 4Ch (terminate), code 0
        int     21h
