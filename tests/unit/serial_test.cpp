// The serial driver on the emulated PC: port set-up and release, the receive
// ring, sending with CTS honoured, and the carrier watch.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/app.h"
#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/emu/uart.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000LL;

// Let virtual time pass.
void pass(emu::Nanos ns) { pass_until(emu::Machine::current().now() + ns); }

// The driver takes its port and speed from ctx, so this has to run before uart_open or comm_open.
// The index counts from 0, which is COM1.
void use_port(int16_t index, uint16_t speed = 9600) {
    ctx.local_mode = 0;
    ctx.port_index = index;
    ctx.port_speed = speed;
}

std::string escaped(const std::string& bytes) {
    std::string out;
    char buf[8];
    // Two hex digits for every byte keep NULs, quotes and line ends from upsetting the script. c
    // is unsigned because a negative char would print as eight digits, 0xE9 as FFFFFFE9.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
    }
    return out;
}

// Bytes 0, 1, 2, ... modulo 251, so every byte tells its place in a run
// shorter than 251 bytes.
std::string stream(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i % 251);
    return s;
}

const char LOST_CARRIER[] = "\x1b[0;1;33m\r\n\r\nLost Carrier!\r\n";

// ------------------------------------------------------------ set-up tables

struct PortCase {
    const char* name;
    int16_t index;
    int16_t com_irq;
    uint16_t com_base;
    int16_t result;
    // The vector is 8 plus the IRQ. enable_mask is ANDed into the 8259's mask to open the line,
    // and disable_bit is its complement: IRQ 4 gives 0x0C, 0xEF and 0x10. Where result is 1 these
    // stay 0 and are not compared.
    uint16_t base, vector, enable_mask, disable_bit;
};

const PortCase port_cases[] = {
    // COM1 and COM2 take no notice of the configured IRQ and base.
    {"COM1", 0, 7, 0x2E8, 0, 0x3F8, 0x0C, 0xEF, 0x10},
    {"COM2", 1, 7, 0x2E8, 0, 0x2F8, 0x0B, 0xF7, 0x08},
    {"COM3 IRQ 2", 2, 2, 0x3E8, 0, 0x3E8, 0x0A, 0xFB, 0x04},
    {"COM3 IRQ 3", 2, 3, 0x3E8, 0, 0x3E8, 0x0B, 0xF7, 0x08},
    {"COM3 IRQ 4", 2, 4, 0x3E8, 0, 0x3E8, 0x0C, 0xEF, 0x10},
    {"COM3 IRQ 5", 2, 5, 0x3E8, 0, 0x3E8, 0x0D, 0xDF, 0x20},
    {"COM4 IRQ 6", 3, 6, 0x2E8, 0, 0x2E8, 0x0E, 0xBF, 0x40},
    {"COM4 IRQ 7", 3, 7, 0x2E8, 0, 0x2E8, 0x0F, 0x7F, 0x80},
    {"COM3 IRQ 1", 2, 1, 0x3E8, 1, 0, 0, 0, 0},
    {"COM3 IRQ 8", 2, 8, 0x3E8, 1, 0, 0, 0, 0},
    {"COM5", 4, 4, 0x3E8, 1, 0, 0, 0, 0},
    {"COM0 as index -1", -1, 4, 0x3E8, 1, 0, 0, 0, 0},
    {"no UART at the base", 3, 5, 0x2A8, 1, 0, 0, 0, 0},
};

TEST(UartSetup, PortTablesAndRefusals) {
    for (const PortCase& c : port_cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        ASSERT_TRUE(s.script("end 10s"));
        s.run([&] {
            emu::Machine& m = s.machine();
            int32_t heap = m.heap_free;
            FarPtr vectors[16];
            // Vectors 8 to 15 serve IRQ 0 to 7. All eight are noted, so that a refusal which
            // changed the wrong one would show as well.
            for (int v = 8; v < 16; ++v) vectors[v] = getvect(static_cast<uint8_t>(v));
            use_port(c.index);
            port_open = 0;
            ASSERT_EQ(uart_open(RING_SIZE, c.com_irq, c.com_base), c.result);
            if (c.result != 0) {
                // Refused before anything was taken: vectors, 8259 and heap.
                for (int v = 8; v < 16; ++v) EXPECT_EQ(getvect(static_cast<uint8_t>(v)), vectors[v]) << v;
                EXPECT_EQ(inportb(0x21), emu::PIC_POWER_ON_MASK);
                EXPECT_EQ(m.heap_free, heap);
                EXPECT_EQ(port_open, 0);
                EXPECT_EQ(ring_empty(), 1);
                return;
            }
            EXPECT_EQ(ports.base_port, c.base);
            EXPECT_EQ(ports.data_port, c.base);
            // The high divisor byte and the interrupt enable register share this address; the top
            // bit of the line control register chooses between them, which is why base + 1 is read
            // as the IER below.
            EXPECT_EQ(ports.dlm_port, c.base + 1);
            EXPECT_EQ(ports.iir_port, c.base + 2);
            EXPECT_EQ(ports.msr_port, c.base + 6);
            EXPECT_EQ(ports.irq_vector, c.vector);
            EXPECT_EQ(ports.irq_enable_mask, c.enable_mask);
            EXPECT_EQ(ports.irq_disable_bit, c.disable_bit);
            EXPECT_EQ(getvect(static_cast<uint8_t>(c.vector)), handler_address(comm_isr));
            // Just the port's own bit may be cleared. For IRQ 2 and 6 it is clear already, so the
            // mask does not change at all.
            EXPECT_EQ(inportb(0x21), emu::PIC_POWER_ON_MASK & c.enable_mask);
            EXPECT_EQ(inportb(static_cast<uint16_t>(c.base + 4)), 0x0B);  // MCR: DTR, RTS, OUT2
            EXPECT_EQ(inportb(static_cast<uint16_t>(c.base + 1)), 0x01);  // IER: receive only
            EXPECT_EQ(port_open, 1);

            uart_close();
            // The mask as it was: IRQ 3, 4, 5 and 7 closed again, IRQ 2 and
            // 6 (open in the BIOS mask) left open.
            EXPECT_EQ(getvect(static_cast<uint8_t>(c.vector)), vectors[c.vector]);
            EXPECT_EQ(inportb(0x21), emu::PIC_POWER_ON_MASK);
            EXPECT_EQ(inportb(static_cast<uint16_t>(c.base + 1)), 0x00);
            EXPECT_EQ(inportb(static_cast<uint16_t>(c.base + 4)), 0x0B);  // the modem keeps the call
            EXPECT_EQ(m.heap_free, heap);
        });
        EXPECT_FALSE(s.exited());
    }
}

TEST(UartSetup, NoHeapForTheRingRefuses) {
    sim::Sim s;
    ASSERT_TRUE(s.script("end 10s"));
    s.run([&] {
        // Makes the ring's allocation fail. The open then has to be refused with the vector
        // unchanged and the modem control register at 0x3FC still 0, so DTR and RTS were not
        // raised for a port that cannot receive.
        s.machine().fail_alloc_after = 1;
        FarPtr before = getvect(0x0C);
        use_port(0);
        EXPECT_EQ(uart_open(RING_SIZE, 4, 0x3E8), 1);
        EXPECT_EQ(getvect(0x0C), before);
        EXPECT_EQ(inportb(0x3FC), 0x00);
    });
}

// The divisor is 115200 divided by the rate, split into two bytes: 9600 gives 12, or 0x0C, and 300
// gives 384, or 0x180, hence 0x80 and 0x01. The line control value 0x03 is 8N1. For 57600 the
// division would give 2, but the driver does not take that rate, so the 1 set beforehand remains.
TEST(UartSetup, DivisorAndLineControlByRate) {
    const struct {
        uint16_t speed;
        uint8_t dll, dlm;
    } cases[] = {
        {300, 0x80, 0x01}, {1200, 0x60, 0x00}, {2400, 0x30, 0x00}, {4800, 0x18, 0x00},
        {9600, 0x0C, 0x00}, {19200, 0x06, 0x00}, {38400, 0x03, 0x00},
        // Unknown rates: the BBS's own setting (divisor 1, 7E1 here) stays.
        {600, 0x01, 0x00}, {57600, 0x01, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        sim::Sim s;
        ASSERT_TRUE(s.script("end 10s"));
        s.run([&] {
            // Bit 0x80 of the line control register turns 0x3F8 and 0x3F9 into the divisor bytes.
            // The last write, 0x1A, sets 7E1 and clears that bit again, so the order of these four
            // writes matters.
            outportb(0x3FB, 0x80);
            outportb(0x3F8, 0x01);
            outportb(0x3F9, 0x00);
            outportb(0x3FB, 0x1A);
            use_port(0, c.speed);
            comm_open();
            emu::Uart::Registers r = s.machine().uarts[0]->registers();
            bool known = c.speed != 600 && c.speed != 57600;
            EXPECT_EQ(r.dll, c.dll);
            EXPECT_EQ(r.dlm, c.dlm);
            EXPECT_EQ(r.lcr, known ? 0x03 : 0x1A);
        });
        EXPECT_FALSE(s.exited());
    }
}

// The low two bits of the value are the data bits less 5, and parity 1 adds 0x18 for even parity:
// 7 bits with parity give 2 + 0x18 = 0x1A. A parity other than 0 or 1, or a count outside 5 to 8,
// returns 2 and writes nothing.
TEST(UartSetup, LineControlValuesAndRefusedArguments) {
    const struct {
        int16_t parity, bits, result;
        uint8_t lcr;
    } cases[] = {
        {0, 8, 0, 0x03}, {1, 7, 0, 0x1A}, {0, 5, 0, 0x00}, {1, 8, 0, 0x1B},
        {2, 8, 2, 0x3F}, {0, 9, 2, 0x3F}, {0, 4, 2, 0x3F}, {-1, 8, 2, 0x3F},
    };
    sim::Sim s;
    ASSERT_TRUE(s.script("end 10s"));
    s.run([&] {
        use_port(0, 2400);
        ASSERT_EQ(uart_open(RING_SIZE, 0, 0), 0);
        for (const auto& c : cases) {
            outportb(0x3FB, 0x3F);  // a marker that a refusal leaves alone
            EXPECT_EQ(uart_set_line(c.parity, c.bits), c.result) << c.parity << "," << c.bits;
            EXPECT_EQ(inportb(0x3FB), c.lcr) << c.parity << "," << c.bits;
        }
    });
}

// 0xC1 turns the FIFO on with a trigger level of 14 bytes, and 0x01 turns it on with a level of 1.
// The 16450 and 8250 have no FIFO, so their value stays 0, busy or not. The busy case writes its
// byte before uart_open, because the driver looks at the transmitter while it opens the port.
TEST(UartSetup, FifoTriggerFallsBackWhileTheTransmitterIsBusy) {
    const struct {
        const char* chip;
        bool busy;
        uint8_t fcr;
    } cases[] = {{"16550", false, 0xC1}, {"16550", true, 0x01}, {"16450", false, 0x00}, {"8250", true, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.busy ? " busy" : " idle"));
        sim::Sim s;
        ASSERT_TRUE(s.script(std::string("uart COM1 ") + c.chip + "\nend 10s"));
        s.run([&] {
            // The BBS's last bytes still going out.
            if (c.busy) outportb(0x3F8, 'x');
            use_port(0);
            ASSERT_EQ(uart_open(RING_SIZE, 0, 0), 0);
            EXPECT_EQ(s.machine().uarts[0]->registers().fcr, c.fcr);
        });
    }
}

// uart_open returns 1 for other refusals too; uart_absent tells that this one was for want of a
// chip. Vector 0x0B is IRQ 3, the line of COM2.
TEST(UartSetup, AbsentUartIsRefusedBeforeAnyVectorChanges) {
    sim::Sim s;
    ASSERT_TRUE(s.script("uart COM2 none\nend 10s"));
    s.run([&] {
        FarPtr before = getvect(0x0B);
        uint8_t mask = inportb(0x21);
        use_port(1);
        EXPECT_EQ(uart_open(RING_SIZE, 0, 0), 1);
        EXPECT_EQ(uart_absent(), 1);
        EXPECT_EQ(getvect(0x0B), before);
        EXPECT_EQ(inportb(0x21), mask);
    });
}

// In local mode comm_open opens nothing, the sends drop their bytes, remote_getc gives -1 and
// uart_close has nothing to undo. The carrier is off on purpose: a call that still tested it would
// end the program.
TEST(UartSetup, LocalModeTouchesNothing) {
    sim::Sim s;
    ASSERT_TRUE(s.script("carrier off\nend 10s"));
    s.run([&] {
        FarPtr before = getvect(0x0C);
        port_open = 0;
        ctx.local_mode = 1;
        ctx.port_index = 0;
        comm_open();
        remote_putc('x');
        remote_puts("hello");
        EXPECT_EQ(remote_getc(), -1);
        EXPECT_EQ(ring_empty(), 1);
        uart_close();
        EXPECT_EQ(getvect(0x0C), before);
        EXPECT_EQ(inportb(0x3FC), 0x00);
        EXPECT_EQ(inportb(0x21), emu::PIC_POWER_ON_MASK);
    });
    EXPECT_FALSE(s.exited());  // no carrier test without an open port
    EXPECT_EQ(s.caller(), "");
}

// ------------------------------------------------------------------- ring

TEST(ReceiveRing, HoldsAtMost1199AndDropsTheOldest) {
    const std::string sent = stream(1200);
    sim::Sim s;
    ASSERT_TRUE(s.script("caller \"" + escaped(sent) + "\"\nend 100s"));
    std::string got;
    s.run([&] {
        use_port(0);
        comm_open();
        pass(2 * NS_PER_SECOND);  // 1200 bytes at 9600 bps take 1.25 s
        // The ring is one byte short of the 1200 sent, so the last arrival pushed out sent[0] and
        // the oldest byte left is sent[1]. key_waiting shows it without taking it, and the loop
        // below still gets it first.
        EXPECT_EQ(key_waiting(), static_cast<uint8_t>(sent[1]));
        while (!ring_empty()) got += static_cast<char>(remote_getc());
        EXPECT_EQ(remote_getc(), -1);
    });
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(got, sent.substr(1));
}

TEST(ReceiveRing, TakesRacingTheHandlerKeepOrder) {
    // The ring overflows while the stream still comes in; taking starts in
    // the middle of it and goes on while bytes arrive.
    const std::string sent = stream(1400);
    sim::Sim s;
    ASSERT_TRUE(s.script("caller \"" + escaped(sent) + "\"\nend 100s"));
    std::string got;
    s.run([&] {
        use_port(0);
        comm_open();
        emu::Nanos start = s.machine().now();
        emu::Nanos ct = s.machine().uarts[0]->char_time();
        // After 1300 character times the ring is full and about 100 bytes are gone, with 100 more
        // to come. The loop runs to 1500, past the end of the stream, and until the ring is empty.
        // Whenever it finds nothing it lets a quarter of a character time pass, since virtual time
        // has to move on for the next byte to arrive.
        pass(1300 * ct);
        // Take while the rest arrives, until the stream has ended.
        while (s.machine().now() < start + 1500 * ct || !ring_empty()) {
            if (!ring_empty())
                got += static_cast<char>(remote_getc());
            else
                pass(ct / 4);
        }
    });
    // The ring was full when taking began, so at least its 1199 bytes must come out. The last
    // check proves that the overflow did happen; without it a run that lost nothing would pass
    // too.
    ASSERT_GE(got.size(), 1199u);
    // Only the oldest bytes went, and what was taken is the stream's tail.
    EXPECT_EQ(got, sent.substr(sent.size() - got.size()));
    EXPECT_LT(got.size(), sent.size());
}

// A result of 0 has three meanings here: nothing waits, a NUL was received, or a local key without
// a character, such as F10, is first. A caller who has to know whether a byte was received asks
// ring_empty.
TEST(ReceiveRing, KeyWaitingLooksAtTheKeyboardFirst) {
    const struct {
        const char* name;
        const char* script;
        uint16_t expected;
    } cases[] = {
        {"received NUL", "caller \"\\x00x\"", 0},
        {"received byte", "caller \"y\"", 'y'},
        {"local F10 hides the ring", "caller \"y\"\nkey F10", 0},
        {"local key before the ring", "caller \"y\"\nkey \"k\"", 'k'},
        {"nothing", "wait 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        ASSERT_TRUE(s.script(std::string(c.script) + "\nend 10s"));
        s.run([&] {
            use_port(0);
            comm_open();
            pass(NS_PER_SECOND / 10);
            EXPECT_EQ(key_waiting(), c.expected);
            EXPECT_EQ(key_waiting(), c.expected);  // nothing was taken
        });
    }
    sim::Sim s;
    ASSERT_TRUE(s.script("caller \"\\x00x\"\nend 10s"));
    s.run([&] {
        use_port(0);
        comm_open();
        pass(NS_PER_SECOND / 10);
        // Here a received NUL can be told from an empty ring, for which remote_getc returns -1.
        EXPECT_EQ(remote_getc(), 0);
        EXPECT_EQ(remote_getc(), 'x');
        EXPECT_EQ(ring_empty(), 1);
    });
}

// ---------------------------------------------------------- carrier watch

TEST(CarrierWatch, LostCarrierEndsTheTakeWhileBytesWait) {
    sim::Sim s;
    ASSERT_TRUE(s.script("caller \"abc\"\nwait 1s\ncarrier off\nend 100s"));
    bool returned = false;
    s.run([&] {
        use_port(0);
        comm_open();
        // The carrier drops after one second, so it is gone by now while "abc" still waits.
        // ring_empty and key_waiting go on answering; remote_getc tests the carrier first and ends
        // the program with code 157 instead of giving the 'a'.
        pass(2 * NS_PER_SECOND);
        EXPECT_EQ(ring_empty(), 0);
        EXPECT_EQ(key_waiting(), 'a');
        remote_getc();
        returned = true;
    });
    EXPECT_FALSE(returned);
    EXPECT_EQ(s.exit_code(), 157);
    EXPECT_NE(s.local().find(LOST_CARRIER), std::string::npos);
    EXPECT_EQ(s.caller(), "");
}

// Each case in a process of its own: a lost carrier ends the program.
struct SendCase {
    // The name becomes part of the test's name, where gtest accepts letters, digits and
    // underscores but no blanks.
    const char* name;
    void (*send)();
};

// The empty string is listed because remote_puts has to test the carrier even when it has no byte
// to send.
const SendCase send_cases[] = {
    {"remote_puts_of_an_empty_string", [] { remote_puts(""); }},
    {"remote_puts", [] { remote_puts("hello"); }},
    {"remote_putc", [] { remote_putc('x'); }},
};

class CarrierLowAtSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(CarrierLowAtSend, EndsTheCallAndSendsNothing) {
    sim::Sim s;
    ASSERT_TRUE(s.script("carrier off\nend 100s"));
    bool returned = false;
    s.run([&] {
        use_port(0);
        comm_open();
        GetParam().send();
        returned = true;
    });
    EXPECT_FALSE(returned);
    EXPECT_EQ(s.exit_code(), 157);
    EXPECT_EQ(s.caller(), "");
    EXPECT_NE(s.local().find(LOST_CARRIER), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EverySend, CarrierLowAtSend, ::testing::ValuesIn(send_cases),
                         [](const ::testing::TestParamInfo<SendCase>& param) { return param.param.name; });

TEST(CarrierWatch, SendsReachTheLineInOrder) {
    sim::Sim s;
    ASSERT_TRUE(s.script("end 100s"));
    s.run([&] {
        use_port(0);
        comm_open();
        remote_puts("Hello, ");
        remote_putc('W');
        remote_puts("orld\r\n");
        pass(NS_PER_SECOND / 10);  // the last byte leaves the shift register
    });
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(s.caller(), "Hello, World\r\n");
}

TEST(CarrierWatch, CtsHeldLowFor30SecondsEndsTheCall) {
    sim::Sim s;
    ASSERT_TRUE(s.script("cts off\nend 100s"));
    emu::Nanos started = 0, ended = 0;
    s.run([&] {
        use_port(0);
        comm_open();
        started = s.machine().now();
        // An exit of the program travels as a MachineExit exception. It is caught just to note the
        // time and then thrown on, so that the sim still sees the exit and records its code.
        try {
            remote_putc('x');
        } catch (const emu::MachineExit&) {
            ended = s.machine().now();
            throw;
        }
    });
    EXPECT_EQ(s.exit_code(), 157);
    EXPECT_EQ(s.caller(), "");
    // 546 changes of the BIOS tick count, about 30 s, give or take a tick.
    EXPECT_GE(ended - started, emu::tick_start(545));
    // A tick is about 55 ms, so 546 of them make 29.99 s. The first change may come at once if a
    // tick was about to end, which is why the lower limit is 545.
    EXPECT_LE(ended - started, emu::tick_start(548));
}

struct StallCase {
    const char* name;
    const char* script;
    // -1 stands for a run that ended without the program exiting.
    int exit_code;
    const char* sent;
};

const StallCase stall_cases[] = {
    {"CTS_back_after_20_s", "cts off\nwait 20s\ncts on\nend 100s", -1, "xy"},
    {"hang_up_during_the_stall", "cts off\nwait 5s\ncarrier off\nwait 5s\ncts on\nend 100s", 157, ""},
};

class CtsStall : public ::testing::TestWithParam<StallCase> {};

// A stall of 20 s is under the 30 s limit, so both bytes go out in order once CTS is back. In the
// other case the carrier drops 5 s into the wait and CTS returns 5 s later; the wait has to notice
// the lost carrier by itself, or the 'x' would be sent after the caller had gone.
TEST_P(CtsStall, SendsWhenCtsReturnsAndNeverIntoADeadLine) {
    const StallCase& c = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script(c.script));
    s.run([&] {
        use_port(0);
        comm_open();
        remote_putc('x');
        remote_putc('y');
        pass(NS_PER_SECOND / 10);
    });
    EXPECT_EQ(s.exit_code(), c.exit_code);
    EXPECT_EQ(s.caller(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Stalls, CtsStall, ::testing::ValuesIn(stall_cases),
                         [](const ::testing::TestParamInfo<StallCase>& param) { return param.param.name; });

}  // namespace
