; KEYS.COM: the sysop's keyboard, typed by a test through COM2.
;
; Test-only. A resident program: every byte that arrives on COM2 (under
; DOSBox `serial2=nullmodem port:Q transparent:1`) becomes a key word in the
; BIOS keyboard buffer through INT 16h 05h, so a test types as the sysop,
; function keys included. The bytes on the line:
;
;   01h-FFh         the key word with that character and scan code 0
;                   (the door reads the scan code only when the character
;                   is 0)
;   00h SS          the key word SS00h: F1-F10, Ctrl-F10, Home, End, arrows;
;                   00h 00h is 0000h, the word Ctrl-Break leaves
;
; When the buffer is full (15 keys) the words wait in a queue of our own and
; go in as the door takes keys: on the next COM2 interrupt or timer tick.
;
; IRQ3 is shared with COM4, so the handler serves it only when COM2's
; IIR says an interrupt is pending and chains to the previous handler
; otherwise; it sends the 8259 its EOI itself when it serves.

        cpu     8086
        org     100h

COM2            equ     2F8h
; 8250 registers, as offsets from the base port.
UART_RBR        equ     0               ; receive buffer (DLAB 0, read)
UART_DLL        equ     0               ; divisor latch low (DLAB 1)
UART_IER        equ     1               ; interrupt enable (DLAB 0)
UART_DLM        equ     1               ; divisor latch high (DLAB 1)
UART_IIR        equ     2               ; interrupt identification (read)
UART_FCR        equ     2               ; FIFO control (write)
UART_LCR        equ     3               ; line control
UART_MCR        equ     4               ; modem control
UART_LSR        equ     5               ; line status
UART_MSR        equ     6               ; modem status
IIR_NONE        equ     01h             ; no interrupt pending
IER_RDA         equ     01h             ; received data available
LCR_DLAB        equ     80h
LCR_8N1         equ     03h
MCR_DTR_RTS_OUT2 equ    0Bh             ; OUT2 gates the IRQ line
LSR_DR          equ     01h

PIC_CMD         equ     20h             ; 8259 OCW2
PIC_MASK        equ     21h             ; 8259 OCW1
PIC_EOI         equ     20h             ; non-specific end of interrupt
IRQ3_BIT        equ     08h
VEC_IRQ3        equ     0Bh
VEC_USER_TICK   equ     1Ch

QUEUE_WORDS     equ     128             ; a power of two
QUEUE_MASK      equ     QUEUE_WORDS - 1

start:
        jmp     install

old_irq3        dd      0
old_tick        dd      0
q_head          db      0               ; next word to store
q_tail          db      0               ; next free slot
escape          db      0               ; 1 after a 00h byte
queue           times QUEUE_WORDS dw 0

; IRQ3 (INT 0Bh).
irq3:
        push    ax
        push    dx
        mov     dx, COM2 + UART_IIR
        in      al, dx
        test    al, IIR_NONE
        jz      .ours
        pop     dx
        pop     ax
        jmp     far [cs:old_irq3]
.ours:
        push    bx
        push    cx
        push    ds
        push    cs
        pop     ds
.read:
        mov     dx, COM2 + UART_LSR
        in      al, dx
        test    al, LSR_DR
        jz      .all_read
        mov     dx, COM2 + UART_RBR
        in      al, dx
        call    take_byte
        jmp     .read
.all_read:
        call    flush
        mov     al, PIC_EOI
        out     PIC_CMD, al
        pop     ds
        pop     cx
        pop     bx
        pop     dx
        pop     ax
        iret

; The user tick (INT 1Ch, called from the timer interrupt): keys that found
; the buffer full go in once the door has taken some.
user_tick:
        pushf
        cli
        push    ax
        push    bx
        push    cx
        push    ds
        push    cs
        pop     ds
        call    flush
        pop     ds
        pop     cx
        pop     bx
        pop     ax
        popf
        jmp     far [cs:old_tick]

; Decodes the byte in AL into the queue. Interrupts are off.
take_byte:
        cmp     byte [escape], 0
        jne     .scan
        or      al, al
        jz      .start_escape
        xor     ah, ah
        jmp     enqueue
.start_escape:
        mov     byte [escape], 1
        ret
.scan:
        mov     byte [escape], 0
        mov     ah, al
        xor     al, al
        ; fall through

; Puts the key word in AX at the queue's tail; a full queue drops it.
enqueue:
        mov     bl, [q_tail]
        mov     cl, bl
        inc     cl
        and     cl, QUEUE_MASK
        cmp     cl, [q_head]
        je      .full
        xor     bh, bh
        shl     bx, 1
        mov     [queue + bx], ax
        mov     [q_tail], cl
.full:
        ret

; Stores queued words until the BIOS buffer is full. Interrupts are off.
flush:
        mov     bl, [q_head]
        cmp     bl, [q_tail]
        je      .done
        xor     bh, bh
        shl     bx, 1
        mov     cx, [queue + bx]
        mov     ah, 05h                 ; INT 16h 05h (store keystroke): AL=1 when full
        int     16h
        or      al, al
        jnz     .done
        mov     bl, [q_head]
        inc     bl
        and     bl, QUEUE_MASK
        mov     [q_head], bl
        jmp     flush
.done:
        ret

resident_end:

install:
        mov     ax, 3500h + VEC_IRQ3    ; INT 21h 35h (get vector)
        int     21h
        mov     [old_irq3], bx
        mov     [old_irq3 + 2], es
        mov     ax, 3500h + VEC_USER_TICK
        int     21h
        mov     [old_tick], bx
        mov     [old_tick + 2], es

        cli
        mov     dx, irq3
        mov     ax, 2500h + VEC_IRQ3    ; INT 21h 25h (set vector), DS:DX
        int     21h
        mov     dx, user_tick
        mov     ax, 2500h + VEC_USER_TICK
        int     21h

        ; COM2 at 115200 bit/s 8N1, FIFO off, interrupt on received data.
        mov     dx, COM2 + UART_LCR
        mov     al, LCR_DLAB
        out     dx, al
        mov     dx, COM2 + UART_DLL
        mov     al, 1
        out     dx, al
        mov     dx, COM2 + UART_DLM
        xor     al, al
        out     dx, al
        mov     dx, COM2 + UART_LCR
        mov     al, LCR_8N1
        out     dx, al
        mov     dx, COM2 + UART_FCR
        xor     al, al
        out     dx, al
        mov     dx, COM2 + UART_MCR
        mov     al, MCR_DTR_RTS_OUT2
        out     dx, al
        mov     dx, COM2 + UART_IER
        mov     al, IER_RDA
        out     dx, al
        ; Clear what may be pending from before.
        mov     dx, COM2 + UART_LSR
        in      al, dx
        mov     dx, COM2 + UART_MSR
        in      al, dx
        mov     dx, COM2 + UART_IIR
        in      al, dx
.drain:
        mov     dx, COM2 + UART_LSR
        in      al, dx
        test    al, LSR_DR
        jz      .drained
        mov     dx, COM2 + UART_RBR
        in      al, dx
        jmp     .drain
.drained:
        in      al, PIC_MASK
        and     al, ~IRQ3_BIT & 0FFh
        out     PIC_MASK, al
        sti

        ; The environment is not needed while resident.
        mov     es, [2Ch]
        mov     ah, 49h                 ; INT 21h 49h (free memory), ES
        int     21h

        mov     dx, (resident_end - $$ + 100h + 15) >> 4
        mov     ax, 3100h               ; INT 21h 31h (keep process), DX paragraphs
        int     21h
