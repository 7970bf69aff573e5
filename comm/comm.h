// The serial port driver: UART set-up and release, the receive interrupt and
// its ring buffer, polled transmit and the carrier watch.
#pragma once

#include <stdint.h>

#include "platform/dos.h"

enum : uint16_t { RING_SIZE = 1200 };

// The port record, filled by uart_open and read-only afterwards.
struct UartPorts {
    uint16_t base_port;
    uint16_t data_port;  // +0 RBR/THR
    uint16_t dll_port;   // +0 divisor latch low (DLAB set)
    uint16_t dlm_port;   // +1 divisor latch high (DLAB set)
    uint16_t ier_port;   // +1 interrupt enable
    uint16_t iir_port;   // +2 interrupt identification / FIFO control
    uint16_t lcr_port;   // +3 line control
    uint16_t mcr_port;   // +4 modem control
    uint16_t lsr_port;   // +5 line status
    uint16_t msr_port;   // +6 modem status
    uint16_t irq_enable_mask;
    uint16_t irq_disable_bit;
    uint16_t irq_vector;
    FarPtr saved_vector;
};

// The receive ring: filled by comm_isr, emptied by the main line.
struct ReceiveRing {
    uint8_t* volatile ring_start;
    uint8_t* volatile ring_end;
    uint8_t* volatile ring_read;
    uint8_t* volatile ring_write;
};

extern UartPorts ports;
extern ReceiveRing ring;
extern volatile uint8_t port_open;

void comm_open();
int16_t uart_open(uint16_t size, int16_t irq, uint16_t base);
void uart_close();
int16_t uart_set_line(int16_t parity_mode, int16_t bits);
uint16_t uart_absent();

void comm_isr(IntRegs* regs);
void remote_putc(uint8_t c);
void remote_puts(const char* s);
int16_t remote_getc();
uint16_t ring_empty();
uint16_t key_waiting();
void carrier_check();
