; SCREEN.COM: keeps the text screen as the door left it, in D:\SCREEN.DAT.
;
; Test-only, run from RUN.BAT after the door: the 80x25 cells of the colour
; text page at B800:0000, a character and an attribute byte each (4000
; bytes), written as they are. The runner prints them as sumbrel-sim's
; `--- screen` section.

        cpu     8086
        org     100h

VIDEO_SEG       equ     0B800h
SCREEN_BYTES    equ     80 * 25 * 2

        mov     ah, 3Ch                 ; INT 21h 3Ch (create file)
        xor     cx, cx                  ; no attributes
        mov     dx, screen_file
        int     21h
        jc      .done
        mov     bx, ax
        push    ds
        mov     ax, VIDEO_SEG
        mov     ds, ax
        xor     dx, dx
        mov     cx, SCREEN_BYTES
        mov     ah, 40h                 ; INT 21h 40h (write to handle), DS:DX
        int     21h
        pop     ds
        mov     ah, 3Eh                 ; INT 21h 3Eh (close handle)
        int     21h
.done:
        mov     ax, 4C00h               ; INT 21h 4Ch (terminate), code 0
        int     21h

screen_file     db      'D:\SCREEN.DAT', 0
