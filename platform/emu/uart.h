// An 8250-family UART (8250, 16450, 16550 with FIFOs) and the master 8259
// interrupt controller of the emulated PC.
//
// Each device maps its own ports when it is built: a UART its eight ports
// from the base (a UartChip::None answers nowhere, so those ports read FFh
// like any unmapped port), the 8259 ports 20h and 21h. The 8259 also sets
// m.pic and m.pic_acknowledge. The UART drives its IRQ line through
// m.set_irq_line, gated by MCR OUT2 as on the PC's serial cards; the
// machine tells the 8259 at once, so that even a short pulse latches its
// request.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "platform/emu/machine.h"

namespace emu {

// UART register offsets from the base port.
enum : uint16_t {
    UART_RBR = 0,  // receive buffer (read, DLAB=0)
    UART_THR = 0,  // transmit holding (write, DLAB=0)
    UART_DLL = 0,  // divisor latch low (DLAB=1)
    UART_IER = 1,  // interrupt enable (DLAB=0)
    UART_DLM = 1,  // divisor latch high (DLAB=1)
    UART_IIR = 2,  // interrupt identification (read)
    UART_FCR = 2,  // FIFO control (write)
    UART_LCR = 3,  // line control; bit 7 DLAB
    UART_MCR = 4,  // modem control
    UART_LSR = 5,  // line status
    UART_MSR = 6,  // modem status
    UART_SCR = 7,  // scratch
};

// The standard COM ports.
constexpr uint16_t COM_BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int COM_IRQ[4] = {4, 3, 4, 3};

// Power-on state, as a BBS would leave the port: divisor 12 (9600 bps), LCR
// 03h (8N1), MCR 0, IER 0, FIFOs off, transmitter empty; the modem inputs
// read low until the wiring calls set_modem_inputs.
class Uart : public PortDevice {
public:
    Uart(Machine& m, UartChip chip, uint16_t base, int irq, SerialLine* line);
    ~Uart() override;
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    uint16_t base() const;
    int irq() const;

    // -- the line side
    // A byte arrives from the line: into the receive buffer or FIFO. With no
    // room it is an overrun (LSR bit 1): without FIFO the new byte replaces
    // the unread one, as in an 8250's RBR; with a full FIFO the new byte is
    // lost. Ignored in loopback mode, where the line is cut off.
    void receive(uint8_t byte);
    // The time one character (start, data, parity, stop bits) takes at the
    // programmed divisor and format; zero on a line that is not paced.
    Nanos char_time() const;
    // The modem lines from the line: CTS, DSR, DCD, RI. Changes set the
    // MSR delta bits.
    void set_modem_inputs(bool cts, bool dsr, bool dcd, bool ri);
    // Connect another line (null: none) before the door opens the port, as
    // a BBS hands a call to a port that had none; the line's pacing and the
    // rate it was left at (SerialLine::paced, initial_divisor) come with it.
    void set_line(SerialLine* line);
    // (The line hears set_format once DLAB is cleared after a change, and
    // set_control when DTR or RTS change.)
    // The door has opened the port: receive interrupt enabled and OUT2 set.
    bool opened() const;
    UartChip chip() const;

    // -- registers as they stand, for the machine section of the output.
    // Reading them here has no side effects (no delta or OE is cleared).
    // fcr is the last value written to the FIFO control register without
    // its self-clearing reset bits (always 0 on a chip without FIFO).
    struct Registers {
        uint8_t dll, dlm, lcr, ier, fcr, mcr, lsr, msr;
    };
    Registers registers() const;
    // Received bytes waiting in the receive buffer or FIFO.
    int rx_waiting() const;
    // A byte is being sent or waits in the transmit holding register/FIFO.
    bool transmitting() const;

    // PortDevice
    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;
    Nanos next_event() const override;
    void advance(Nanos now) override;
    // THR (DLAB clear): the byte goes to the line, which tells the wiring.
    bool data_port(uint16_t port) const override;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// 8259 registers: ports 20h (command: ICW1, OCW2, OCW3; reads IRR or ISR as
// OCW3 chose) and 21h (interrupt mask, OCW1; ICW2-4 during initialisation).
enum : uint16_t {
    PIC_COMMAND = 0x20,
    PIC_DATA = 0x21,
};
// The mask the AT BIOS leaves after POST: IRQ 0 (timer), 1 (keyboard), 2
// (cascade) and 6 (floppy) open; IRQ 3, 4, 5 and 7 (serial, parallel) closed
// until a driver opens them.
constexpr uint8_t PIC_POWER_ON_MASK = 0xB8;

// The master 8259 as the PC programs it: edge-triggered requests, fixed
// priority (IRQ 0 highest), vectors 08h-0Fh. The vector base given in ICW2
// is accepted but interrupts are always delivered at 8 + IRQ.
class Pic8259 : public PortDevice {
public:
    explicit Pic8259(Machine& m);
    ~Pic8259() override;
    Pic8259(const Pic8259&) = delete;
    Pic8259& operator=(const Pic8259&) = delete;

    uint8_t mask() const;
    uint8_t in_service() const;
    uint8_t requests() const;  // IRR
    // Look at the machine's IRQ lines: each line that has risen since the
    // last look latches its request bit (whatever the mask).
    void sample_lines();
    // The highest-priority requested, unmasked IRQ above everything in
    // service: marked in service, its request cleared. -1 when none.
    int acknowledge();
    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace emu
