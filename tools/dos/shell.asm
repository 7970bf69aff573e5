; SHELL.COM: the sysop's DOS shell as sumbrel-sim has it.
;
; Test-only. RUN.BAT names this program in COMSPEC unless the script sets
; COMSPEC itself, so the door's F5 runs it in place of an interactive
; COMMAND.COM (which would wait for the sysop's EXIT): like sumbrel-sim's
; interpreter it returns at once with success.

        cpu     8086
        org     100h

        mov     ax, 4C00h               ; INT 21h 4Ch (terminate), code 0
        int     21h
