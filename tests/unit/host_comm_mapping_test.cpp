// A COM port on Windows: what the door programs into its UART as the
// communications API's rate and format, and the port's modem status as the
// UART's modem inputs (carrier and CTS are what no test under Wine can
// show: its COM devices carry data only).
#include <gtest/gtest.h>

#include "platform/host/win32/comm_mapping.h"

namespace {

using host::win32::comm_format;
using host::win32::CommParity;
using host::win32::CommStopBits;
using host::win32::modem_inputs_from_status;

TEST(CommMapping, ModemStatusBitsAreTheUartsInputs) {
    struct Case {
        uint32_t status;
        bool cts, dsr, ri, dcd;
    } cases[] = {
        {0x00, false, false, false, false},
        {0x10, true, false, false, false},   // MS_CTS_ON
        {0x20, false, true, false, false},   // MS_DSR_ON
        {0x40, false, false, true, false},   // MS_RING_ON
        {0x80, false, false, false, true},   // MS_RLSD_ON: carrier
        {0xB0, true, true, false, true},     // a live call
        {0x0F, false, false, false, false},  // bits below are no modem line
    };
    for (const Case& c : cases) {
        host::ModemInputs in = modem_inputs_from_status(c.status);
        EXPECT_EQ(in.cts, c.cts) << c.status;
        EXPECT_EQ(in.dsr, c.dsr) << c.status;
        EXPECT_EQ(in.ri, c.ri) << c.status;
        EXPECT_EQ(in.dcd, c.dcd) << c.status;
    }
}

TEST(CommMapping, UartFormatAsCommState) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        uint32_t baud;
        uint8_t bits;
        CommParity parity;
        CommStopBits stop;
        bool brk;
    } cases[] = {
        {12, 0x03, 9600, 8, CommParity::None, CommStopBits::One, false},     // 8N1
        {1, 0x03, 115200, 8, CommParity::None, CommStopBits::One, false},
        {3, 0x1A, 38400, 7, CommParity::Even, CommStopBits::One, false},     // 7E1
        {384, 0x0A, 300, 7, CommParity::Odd, CommStopBits::One, false},      // 7O1
        {12, 0x07, 9600, 8, CommParity::None, CommStopBits::Two, false},     // 8N2
        {12, 0x04, 9600, 5, CommParity::None, CommStopBits::OneHalf, false}, // 5 bits: 1.5 stop
        {12, 0x2B, 9600, 8, CommParity::Mark, CommStopBits::One, false},     // stick, even clear
        {12, 0x3B, 9600, 8, CommParity::Space, CommStopBits::One, false},    // stick, even set
        {12, 0x43, 9600, 8, CommParity::None, CommStopBits::One, true},      // break
        {7, 0x03, 16457, 8, CommParity::None, CommStopBits::One, false},     // no standard rate: as given
        {0, 0x03, 1, 8, CommParity::None, CommStopBits::One, false},         // 0 is 65536
    };
    for (const Case& c : cases) {
        host::win32::CommFormat f = comm_format(c.divisor, c.lcr);
        EXPECT_EQ(f.baud, c.baud) << c.divisor << " " << int(c.lcr);
        EXPECT_EQ(f.byte_size, c.bits) << int(c.lcr);
        EXPECT_EQ(f.parity, c.parity) << int(c.lcr);
        EXPECT_EQ(f.stop_bits, c.stop) << int(c.lcr);
        EXPECT_EQ(f.send_break, c.brk) << int(c.lcr);
    }
}

}  // namespace
