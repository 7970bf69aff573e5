// The caller's line once the port is open: the receive interrupt and its
// ring, polled transmit with CTS honoured, and the carrier watch.
#include <stddef.h>
#include <stdint.h>

#include "comm/comm.h"
#include "door/door.h"
#include "pc/pc.h"
#include "platform/dos.h"

namespace {

// 8259 command port (OCW2) and its non-specific end-of-interrupt.
constexpr uint16_t PIC_COMMAND = 0x20;
constexpr uint8_t PIC_EOI = 0x20;

enum : uint8_t {
    LSR_DR = 0x01,    // data ready
    LSR_THRE = 0x20,  // transmit holding register empty
    MSR_CTS = 0x10,   // clear to send
    MSR_DCD = 0x80,   // data carrier detect
};

// A modem that holds CTS low this long has stopped taking the call: 30
// seconds of BIOS ticks (18.2 a second).
constexpr uint16_t CTS_STALL_TICKS = 546;

uint8_t* ring_next(uint8_t* p) {
    ++p;
    return p == ring.ring_end ? ring.ring_start : p;
}

// Waits for CTS, watching the carrier on every look: a byte never goes into
// a dead line. A modem that keeps CTS low for 30 seconds is treated as gone.
void wait_cts() {
    uint8_t msr = inportb(ports.msr_port);  // MSR
    if ((msr & MSR_DCD) == 0) carrier_lost();
    if (msr & MSR_CTS) return;
    uint16_t last = tick_count();
    uint16_t ticks = 0;
    for (;;) {
        msr = inportb(ports.msr_port);  // MSR
        if ((msr & MSR_DCD) == 0) carrier_lost();
        if (msr & MSR_CTS) return;
        // Counting changes of the count, not differences, lets the wrap
        // at midnight count as one ordinary tick.
        uint16_t now = tick_count();
        if (now != last) {
            last = now;
            if (++ticks >= CTS_STALL_TICKS) carrier_lost();
        }
    }
}

// Waits for the transmit holding register, watching the carrier meanwhile.
void wait_thre() {
    while ((inportb(ports.lsr_port) & LSR_THRE) == 0) {  // LSR
        if ((inportb(ports.msr_port) & MSR_DCD) == 0) carrier_lost();  // MSR
    }
}

void send_byte(uint8_t c) {
    wait_cts();
    // CTS is not looked at again once the holding register is free.
    wait_thre();
    outportb(ports.data_port, c);  // THR
}

}  // namespace

void comm_isr(IntRegs* regs) {
    (void)regs;
    // One interrupt empties the whole receive FIFO.
    while (inportb(ports.lsr_port) & LSR_DR) {  // LSR
        uint8_t* w = ring.ring_write;
        *w = inportb(ports.data_port);  // RBR
        w = ring_next(w);
        ring.ring_write = w;
        // Full: the oldest unread byte makes room for the newest.
        if (w == ring.ring_read) ring.ring_read = ring_next(ring.ring_read);
    }
    enable();
    outportb(PIC_COMMAND, PIC_EOI);  // 8259 OCW2, non-specific EOI
}

void remote_putc(uint8_t c) {
    if (!port_open) return;
    carrier_check();
    send_byte(c);
}

void remote_puts(const char* s) {
    if (!port_open) return;
    carrier_check();
    for (const char* p = s; *p != '\0'; ++p) send_byte(static_cast<uint8_t>(*p));
}

int16_t remote_getc() {
    if (!port_open) return -1;
    carrier_check();
    // The handler's overflow drop must not fall between reading ring_read
    // and storing it advanced.
    disable();
    uint8_t* r = ring.ring_read;
    if (r == ring.ring_write) {
        enable();
        return -1;
    }
    uint8_t c = *r;
    ring.ring_read = ring_next(r);
    enable();
    return c;
}

uint16_t ring_empty() { return ring.ring_read == ring.ring_write ? 1 : 0; }

uint16_t key_waiting() {
    REGS r = {};
    r.x.ax = 0x0100;  // INT 16h 01h, keystroke status
    int86(0x16, &r, &r);
    // ZF clear: a key waits; its character code (0 for function keys) answers.
    if ((r.x.flags & 0x40) == 0) return r.h.al;
    uint8_t* p = ring.ring_read;
    if (p == ring.ring_write) return 0;
    return *p;
}

void carrier_check() {
    if ((inportb(ports.msr_port) & MSR_DCD) == 0) carrier_lost();  // MSR
}
