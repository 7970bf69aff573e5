// The serial side of a POSIX line (posix/line_posix.cpp).
#pragma once

#include <termios.h>

#include <cstdint>

namespace host {

// The termios a serial device gets for what the door programmed into the
// UART: raw, CLOCAL, no HUPCL, no hardware flow control (the door watches
// CTS itself), 115200 / divisor bps (the nearest standard rate), and the
// LCR's word length, stop bits and parity (odd, even, or stick as CMSPAR).
void uart_format_to_termios(uint16_t divisor, uint8_t lcr, termios& t);

}  // namespace host
