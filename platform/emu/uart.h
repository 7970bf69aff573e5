// An 8250-family UART (8250, 16450, 16550 with FIFOs) and the master 8259
// interrupt controller of the emulated PC.
#pragma once

#include <cstdint>
#include <deque>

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

class Uart : public PortDevice {
public:
    Uart(Machine& m, UartChip chip, uint16_t base, int irq, SerialLine* line);

    uint16_t base() const;
    int irq() const;

    // -- the line side
    // A byte arrives from the line: into the receive buffer or FIFO; an
    // overrun when there is no room (the byte is lost, LSR bit 1 set).
    void receive(uint8_t byte);
    // The time one character (start, data, parity, stop bits) takes at the
    // programmed divisor and format.
    Nanos char_time() const;
    // The modem lines from the line: CTS, DSR, DCD, RI. Changes set the
    // MSR delta bits.
    void set_modem_inputs(bool cts, bool dsr, bool dcd, bool ri);
    // The door has opened the port: receive interrupt enabled and OUT2 set.
    bool opened() const;

    // -- registers as they stand, for the machine section of the output
    struct Registers {
        uint8_t dll, dlm, lcr, ier, fcr, mcr, lsr, msr;
    };
    Registers registers() const;

    // PortDevice
    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;
    Nanos next_event() const override;
    void advance(Nanos now) override;

    struct State;

private:
    State* s_;
};

class Pic8259 : public PortDevice {
public:
    explicit Pic8259(Machine& m);
    uint8_t mask() const;
    uint8_t in_service() const;
    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;

    struct State;

private:
    State* s_;
};

}  // namespace emu
