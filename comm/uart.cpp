// UART set-up and release: the port record, the receive ring's buffer, the
// interrupt vector and the 8259 mask line of the caller's serial port.
#include <stddef.h>
#include <stdint.h>

#include "app/app.h"
#include "comm/comm.h"
#include "pc/pc.h"
#include "door/door.h"
#include "platform/dos.h"
#include "term/term.h"

UartPorts ports;
ReceiveRing ring;
volatile uint8_t port_open;

namespace {

const char msg_cannot_open[] = "Cannot Open Communications Port!\r\n";

// 8259 interrupt mask register (OCW1).
constexpr uint16_t PIC_IMR = 0x21;

// UART register offsets from the base port.
enum : uint16_t {
    REG_DATA = 0,  // RBR/THR; DLL while DLAB is set
    REG_IER = 1,   // IER; DLM while DLAB is set
    REG_IIR = 2,   // IIR (read) / FCR (write)
    REG_LCR = 3,
    REG_MCR = 4,
    REG_LSR = 5,
    REG_MSR = 6,
};

constexpr uint16_t DRAIN_TICKS = 18;

enum : uint8_t {
    FCR_FIFO_TRIGGER_14 = 0xC1,  // FIFOs on, receive trigger at 14 bytes
    FCR_FIFO_TRIGGER_1 = 0x01,   // FIFOs on, receive trigger at 1 byte
    FCR_OFF = 0x00,
    LSR_THRE_TEMT = 0x60,        // holding register and transmitter empty
    LSR_TEMT = 0x40,             // nothing left to send
    MCR_DTR_RTS_OUT2 = 0x0B,     // OUT2 connects the UART's IRQ to the bus
    IER_RX_AVAILABLE = 0x01,
    IER_NONE = 0x00,
    LCR_DLAB = 0x80,             // DLAB must be set to reach the divisor
    LCR_EVEN_PARITY = 0x18,      // parity enable + even parity
    ABSENT = 0xFF,               // nothing drives the bus
};

// The standard ports.
struct ComPort {
    uint16_t base;
    int16_t irq;
};
const ComPort com_ports[] = {
    {0x3F8, 4},  // COM1
    {0x2F8, 3},  // COM2
};
constexpr int16_t COM_PORT_COUNT = 4;  // COM3 and COM4 take base and IRQ from the configuration

struct IrqLine {
    int16_t irq;
    uint16_t vector;
    uint16_t enable_mask;
    uint16_t disable_bit;
};
// The master 8259's lines that a serial card can use.
const IrqLine irq_lines[] = {
    {2, 0x0A, 0xFB, 0x04},
    {3, 0x0B, 0xF7, 0x08},
    {4, 0x0C, 0xEF, 0x10},
    {5, 0x0D, 0xDF, 0x20},
    {6, 0x0E, 0xBF, 0x40},
    {7, 0x0F, 0x7F, 0x80},
};
constexpr uint16_t IRQ_LINE_COUNT = sizeof irq_lines / sizeof irq_lines[0];

struct Divisor {
    uint16_t speed;
    uint16_t divisor;  // 115200 / speed
};
const Divisor divisors[] = {
    {300, 384}, {1200, 96}, {2400, 48}, {4800, 24}, {9600, 12}, {19200, 6}, {38400, 3},
};
constexpr uint16_t DIVISOR_COUNT = sizeof divisors / sizeof divisors[0];

const IrqLine* find_irq_line(int16_t irq) {
    for (uint16_t i = 0; i < IRQ_LINE_COUNT; ++i)
        if (irq_lines[i].irq == irq) return &irq_lines[i];
    return nullptr;
}

// Whether the port's 8259 line was masked when the door took it over. The
// line is masked again at release only then: a line the BIOS or the BBS
// left open (IRQ 2, or 6 with the floppy on it) stays open for them.
uint8_t irq_was_masked;

void ring_release() {
    uint8_t* buffer = ring.ring_start;
    ring.ring_start = nullptr;
    ring.ring_end = nullptr;
    ring.ring_read = nullptr;
    ring.ring_write = nullptr;
    mem_free(buffer);
}

}  // namespace

void comm_open() {
    if (ctx.local_mode) return;
    if (uart_open(RING_SIZE, cfg.com_irq, cfg.com_base) != 0) {
        local_puts(msg_cannot_open);
        door_exit(1);
    }
    // A rate outside the divisor table leaves the BBS's own settings in place.
    uart_set_line(0, 8);
}

int16_t uart_open(uint16_t size, int16_t irq, uint16_t base) {
    uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(size));
    if (buffer == nullptr) return 1;
    ring.ring_start = buffer;
    ring.ring_end = buffer + size;
    ring.ring_read = buffer;
    ring.ring_write = buffer;

    uint16_t port_base;
    int16_t line_irq;
    if (ctx.port_index == 0 || ctx.port_index == 1) {
        port_base = com_ports[ctx.port_index].base;
        line_irq = com_ports[ctx.port_index].irq;
    } else if (ctx.port_index >= 2 && ctx.port_index < COM_PORT_COUNT) {
        port_base = base;
        line_irq = irq;
    } else {
        ring_release();
        return 1;
    }
    const IrqLine* line = find_irq_line(line_irq);
    if (line == nullptr) {
        ring_release();
        return 1;
    }
    ports.base_port = port_base;
    ports.irq_vector = line->vector;
    ports.irq_enable_mask = line->enable_mask;
    ports.irq_disable_bit = line->disable_bit;

    ports.data_port = static_cast<uint16_t>(port_base + REG_DATA);
    ports.dll_port = static_cast<uint16_t>(port_base + REG_DATA);
    ports.dlm_port = static_cast<uint16_t>(port_base + REG_IER);
    ports.ier_port = static_cast<uint16_t>(port_base + REG_IER);
    ports.iir_port = static_cast<uint16_t>(port_base + REG_IIR);
    ports.lcr_port = static_cast<uint16_t>(port_base + REG_LCR);
    ports.mcr_port = static_cast<uint16_t>(port_base + REG_MCR);
    ports.lsr_port = static_cast<uint16_t>(port_base + REG_LSR);
    ports.msr_port = static_cast<uint16_t>(port_base + REG_MSR);

    if (uart_absent()) {
        ring_release();
        return 1;
    }

    // The ring and the record are complete: the handler may run from here on.
    uint8_t vector = static_cast<uint8_t>(ports.irq_vector);
    ports.saved_vector = getvect(vector);             // INT 21h 35h, get vector
    setvect(vector, handler_address(comm_isr));       // INT 21h 25h, set vector

    // With the transmitter still busy (the BBS's last bytes going out) the
    // receive trigger falls back to one byte. An 8250 or 16450 has no FCR
    // and ignores both writes.
    outportb(ports.iir_port, FCR_FIFO_TRIGGER_14);      // FCR
    if ((inportb(ports.lsr_port) & LSR_THRE_TEMT) != LSR_THRE_TEMT)  // LSR
        outportb(ports.iir_port, FCR_FIFO_TRIGGER_1);   // FCR
    outportb(ports.mcr_port, MCR_DTR_RTS_OUT2);         // MCR
    outportb(ports.ier_port, IER_RX_AVAILABLE);         // IER

    uint8_t mask = inportb(PIC_IMR);                    // 8259 OCW1
    irq_was_masked = (mask & ports.irq_disable_bit) != 0;
    outportb(PIC_IMR, static_cast<uint8_t>(mask & ports.irq_enable_mask));

    port_open = 1;
    return 0;
}

uint16_t uart_absent() {
    uint8_t rbr = inportb(ports.data_port);  // RBR
    uint8_t lsr = inportb(ports.lsr_port);   // LSR
    uint8_t lcr = inportb(ports.lcr_port);   // LCR
    return (rbr == ABSENT && lsr == ABSENT && lcr == ABSENT) ? 1 : 0;
}

int16_t uart_set_line(int16_t parity_mode, int16_t bits) {
    // Word lengths below 5 would spill into the stop, parity and DLAB bits.
    if (parity_mode < 0 || parity_mode > 1 || bits < 5 || bits > 8) return 2;
    if (uart_absent()) return 1;
    uint8_t lcr = static_cast<uint8_t>(bits - 5);
    if (parity_mode == 1) lcr = static_cast<uint8_t>(lcr | LCR_EVEN_PARITY);

    const Divisor* d = nullptr;
    for (uint16_t i = 0; i < DIVISOR_COUNT; ++i)
        if (divisors[i].speed == ctx.port_speed) d = &divisors[i];
    if (d == nullptr) return 2;

    outportb(ports.lcr_port, LCR_DLAB);                                    // LCR
    outportb(ports.dll_port, static_cast<uint8_t>(d->divisor & 0xFF));     // DLL
    outportb(ports.dlm_port, static_cast<uint8_t>(d->divisor >> 8));       // DLM
    outportb(ports.lcr_port, lcr);                                         // LCR
    return 0;
}

// Turning the FIFOs off drops what the transmit FIFO still holds, so the
// transmitter is let empty first: sixteen bytes take about half a second at
// 300 bits a second; after about a second the door goes on regardless.
static void drain_transmitter() {
    for (uint16_t i = 0; i < DRAIN_TICKS; ++i) {
        if ((inportb(ports.lsr_port) & LSR_TEMT) != 0) return;  // LSR
        tick_delay(1);
    }
}

void uart_close() {
    if (!port_open) return;
    drain_transmitter();
    outportb(ports.ier_port, IER_NONE);  // IER
    outportb(ports.iir_port, FCR_OFF);   // FCR
    if (irq_was_masked) {
        uint8_t mask = inportb(PIC_IMR);  // 8259 OCW1
        outportb(PIC_IMR, static_cast<uint8_t>(mask | ports.irq_disable_bit));
    }
    setvect(static_cast<uint8_t>(ports.irq_vector), ports.saved_vector);  // INT 21h 25h
    // Only now, with the interrupt off and the old vector back, can the
    // buffer go: the handler never writes into released memory. MCR stays as
    // it is, so DTR and RTS keep the modem on the call for the BBS.
    ring_release();
}
