// What the door programs into its UART, as the Win32 communications API
// takes it, and the modem status it gives back as the UART's inputs. No
// Windows header here: line_win32.cpp checks these numbers against
// windows.h, and a unit test runs the mapping on every system.
#pragma once

#include <cstdint>

#include "platform/host/line_transport.h"

namespace host::win32 {

// DCB's Parity and StopBits, and GetCommModemStatus's bits, as windows.h
// numbers them.
enum class CommParity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class CommStopBits : uint8_t { One = 0, OneHalf = 1, Two = 2 };
constexpr uint32_t COMM_STATUS_CTS = 0x0010;   // MS_CTS_ON
constexpr uint32_t COMM_STATUS_DSR = 0x0020;   // MS_DSR_ON
constexpr uint32_t COMM_STATUS_RING = 0x0040;  // MS_RING_ON
constexpr uint32_t COMM_STATUS_RLSD = 0x0080;  // MS_RLSD_ON: carrier

struct CommFormat {
    uint32_t baud;
    uint8_t byte_size;  // 5-8
    CommParity parity;
    CommStopBits stop_bits;
    bool send_break;
};

// The UART's divisor (115200 / divisor bps; 0 is 65536 on the 8250) and
// line control register (word length, stop bits, parity, stick parity,
// break) as the port is to be set. Windows takes any rate, so the rate is
// the divisor's exactly, not the nearest standard one.
constexpr CommFormat comm_format(uint16_t divisor, uint8_t lcr) {
    CommFormat f{};
    f.baud = 115200u / (divisor == 0 ? 65536u : divisor);
    if (f.baud == 0) f.baud = 1;
    f.byte_size = static_cast<uint8_t>(5 + (lcr & 0x03));
    if (lcr & 0x04) {
        f.stop_bits = f.byte_size == 5 ? CommStopBits::OneHalf : CommStopBits::Two;
    } else {
        f.stop_bits = CommStopBits::One;
    }
    bool parity = (lcr & 0x08) != 0, even = (lcr & 0x10) != 0, stick = (lcr & 0x20) != 0;
    if (!parity) {
        f.parity = CommParity::None;
    } else if (stick) {
        // Stick parity sends the parity bit as the inverse of the even
        // select: 1 (mark) with it clear, 0 (space) with it set.
        f.parity = even ? CommParity::Space : CommParity::Mark;
    } else {
        f.parity = even ? CommParity::Even : CommParity::Odd;
    }
    f.send_break = (lcr & 0x40) != 0;
    return f;
}

// GetCommModemStatus's bits as the UART's modem inputs.
constexpr ModemInputs modem_inputs_from_status(uint32_t status) {
    ModemInputs in;
    in.cts = (status & COMM_STATUS_CTS) != 0;
    in.dsr = (status & COMM_STATUS_DSR) != 0;
    in.ri = (status & COMM_STATUS_RING) != 0;
    in.dcd = (status & COMM_STATUS_RLSD) != 0;
    return in;
}

}  // namespace host::win32
