; ANSWER.COM: answers the call on COM1 before the door starts, as a BBS does.
;
; Test-only. Under DOSBox's `serial1=modem listenport:P` the caller (the test
; runner) dials in by connecting to P; the modem reports RING, this program
; sends ATA, waits for CONNECT and the end of its line, and exits leaving DTR
; up, so the door takes over the live call with DCD high.
;
; The runner cannot see the modem's result codes, so the progress is told on
; COM2 (the runner's other line, `serial2=nullmodem`): 'R' at every tick
; while DTR is up and no RING has come (the runner may connect to COM2 after
; the first: what a nullmodem sends with nobody connected is lost), 'C' once
; the call is answered. KEYS.COM owns COM2's receive side; this program only
; writes to its transmitter.
;
; Exit codes: 0 answered, 1 no RING within WAIT_RING_TICKS, 2 no CONNECT
; (or no carrier after it) within WAIT_CONNECT_TICKS.

        cpu     8086
        org     100h

COM1            equ     3F8h
COM2            equ     2F8h
; 8250 registers, as offsets from the base port.
UART_RBR        equ     0               ; receive buffer (read)
UART_THR        equ     0               ; transmit holding (write)
UART_IER        equ     1               ; interrupt enable
UART_MCR        equ     4               ; modem control
UART_LSR        equ     5               ; line status
UART_MSR        equ     6               ; modem status
LSR_DR          equ     01h             ; a received byte waits
LSR_THRE        equ     20h             ; the transmitter takes a byte
MCR_DTR_RTS     equ     03h
MSR_DCD         equ     80h

BDA_SEG         equ     0040h
BDA_TICKS       equ     006Ch           ; BIOS tick count, low word

WAIT_RING_TICKS     equ 546             ; 30 s
WAIT_CONNECT_TICKS  equ 182             ; 10 s; ATA answers in about 0.04 s

start:
        ; Polled use: no interrupts from COM1, DTR and RTS up so the modem
        ; takes an incoming call (with DTR low it refuses it).
        mov     dx, COM1 + UART_IER
        xor     al, al
        out     dx, al
        mov     dx, COM1 + UART_MCR
        mov     al, MCR_DTR_RTS
        out     dx, al
        call    drain_com1

        mov     byte [announce], 'R'
        mov     si, ring_text
        mov     bx, WAIT_RING_TICKS
        call    wait_for
        jc      no_ring
        mov     byte [announce], 0

        mov     si, ata_text
        call    send_com1

        mov     si, connect_text
        mov     bx, WAIT_CONNECT_TICKS
        call    wait_for
        jc      no_connect
        ; The rest of the result line ("CONNECT 57600\r\n") is the modem's,
        ; not the caller's: leave nothing of it for the door.
        mov     si, lf_text
        mov     bx, WAIT_CONNECT_TICKS
        call    wait_for
        jc      no_connect
        mov     dx, COM1 + UART_MSR
        in      al, dx
        test    al, MSR_DCD
        jz      no_connect

        mov     al, 'C'
        call    tell_com2
        mov     ax, 4C00h               ; INT 21h 4Ch (terminate), code 0
        int     21h

no_ring:
        mov     ax, 4C01h               ; INT 21h 4Ch (terminate), code 1
        int     21h
no_connect:
        mov     ax, 4C02h               ; INT 21h 4Ch (terminate), code 2
        int     21h

; Reads COM1 until the text at SI has arrived (anything may come before
; it), or BX ticks have passed: CF set then. Sends [announce] on COM2 at
; each tick when it is not 0.
wait_for:
        push    es
        mov     ax, BDA_SEG
        mov     es, ax
        mov     cx, [es:BDA_TICKS]      ; start tick
        mov     di, si                  ; the part still to match
.poll:
        mov     dx, COM1 + UART_LSR
        in      al, dx
        test    al, LSR_DR
        jz      .idle
        mov     dx, COM1 + UART_RBR
        in      al, dx
        cmp     al, [di]
        jne     .mismatch
        inc     di
        cmp     byte [di], 0
        jne     .poll
        pop     es
        clc
        ret
.mismatch:
        mov     di, si
        cmp     al, [di]                ; it may start the text again
        jne     .poll
        inc     di
        jmp     .poll
.idle:
        mov     ax, [es:BDA_TICKS]
        cmp     ax, [last_tick]
        je      .same_tick
        mov     [last_tick], ax
        mov     al, [announce]
        or      al, al
        jz      .same_tick
        call    tell_com2
.same_tick:
        mov     ax, [es:BDA_TICKS]
        sub     ax, cx
        cmp     ax, bx
        jb      .poll
        pop     es
        stc
        ret

; Sends the zero-ended text at SI on COM1.
send_com1:
        lodsb
        or      al, al
        jz      .done
        mov     ah, al
        mov     dx, COM1 + UART_LSR
.busy:
        in      al, dx
        test    al, LSR_THRE
        jz      .busy
        mov     dx, COM1 + UART_THR
        mov     al, ah
        out     dx, al
        jmp     send_com1
.done:
        ret

; Sends AL on COM2, to the runner.
tell_com2:
        mov     ah, al
        mov     dx, COM2 + UART_LSR
.busy:
        in      al, dx
        test    al, LSR_THRE
        jz      .busy
        mov     dx, COM2 + UART_THR
        mov     al, ah
        out     dx, al
        ret

; Throws away whatever the modem said before (its echo, an old result).
drain_com1:
        mov     dx, COM1 + UART_LSR
        in      al, dx
        test    al, LSR_DR
        jz      .done
        mov     dx, COM1 + UART_RBR
        in      al, dx
        jmp     drain_com1
.done:
        ret

ring_text       db      "RING", 0
ata_text        db      "ATA", 13, 0
connect_text    db      "CONNECT", 0
lf_text         db      10, 0
announce        db      0
last_tick       dw      0
