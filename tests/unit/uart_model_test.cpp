// The emulated 8250/16450/16550 and 8259, driven through their ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/emu/uart.h"

namespace {

using emu::Machine;
using emu::Nanos;
using emu::Pic8259;
using emu::Uart;
using emu::UartChip;

// Lets time jump to the deadline and counts how often the machine idled.
class StepWiring : public emu::Wiring {
public:
    void service(Machine&) override {}
    void idle(Machine& m, Nanos deadline) override {
        ++idles;
        m.advance_to(deadline);
    }
    int idles = 0;
};

class RecordingLine : public emu::SerialLine {
public:
    void transmit(uint8_t byte) override { sent.push_back(static_cast<char>(byte)); }
    void set_control(bool dtr, bool rts) override { controls.push_back({dtr, rts}); }
    void set_format(uint16_t divisor, uint8_t lcr) override { formats.push_back({divisor, lcr}); }
    std::string sent;
    std::vector<std::pair<bool, bool>> controls;
    std::vector<std::pair<uint16_t, uint8_t>> formats;
};

constexpr uint16_t BASE = 0x3F8;
constexpr int IRQ = 4;

struct Rig {
    explicit Rig(UartChip chip = UartChip::U16550)
        : m(&wiring),
          pic(m.add_part<Pic8259>(m)),
          uart(m.add_part<Uart>(m, chip, BASE, IRQ, &line)) {}
    uint8_t in(uint16_t reg) { return m.in(static_cast<uint16_t>(BASE + reg)); }
    void out(uint16_t reg, uint8_t v) { m.out(static_cast<uint16_t>(BASE + reg), v); }
    void pass(Nanos d) { m.advance_to(m.now() + d); }

    StepWiring wiring;
    RecordingLine line;
    Machine m;
    Pic8259& pic;
    Uart& uart;
};

TEST(UartModel, PowerOnStateIsWhatABbsLeaves) {
    Rig r;
    Uart::Registers regs = r.uart.registers();
    EXPECT_EQ(regs.dll, 12);
    EXPECT_EQ(regs.dlm, 0);
    EXPECT_EQ(regs.lcr, 0x03);
    EXPECT_EQ(regs.mcr, 0);
    EXPECT_EQ(regs.ier, 0);
    EXPECT_EQ(regs.lsr, 0x60);
    EXPECT_EQ(r.in(emu::UART_IIR), 0x01);
    EXPECT_EQ(r.pic.mask(), emu::PIC_POWER_ON_MASK);
    // Nothing answers at a base without a UART.
    EXPECT_EQ(r.m.in(0x2E8 + emu::UART_LSR), 0xFF);
}

TEST(UartModel, CharTimeFollowsDivisorAndFormat) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        int half_bits;
    } cases[] = {
        {12, 0x03, 20},  // 8N1: ten bits
        {0, 0x03, 20},   // divisor 0 counts as 65536
        {3, 0x1A, 20},   // 7E1
        {12, 0x07, 22},  // 8N2
        {384, 0x0B, 22}, // 8O1
        {12, 0x04, 15},  // 5 bits with 1.5 stop bits
    };
    for (const Case& c : cases) {
        Rig r;
        r.out(emu::UART_LCR, 0x80);
        r.out(emu::UART_DLL, static_cast<uint8_t>(c.divisor & 0xFF));
        r.out(emu::UART_DLM, static_cast<uint8_t>(c.divisor >> 8));
        r.out(emu::UART_LCR, c.lcr);
        int64_t div = c.divisor == 0 ? 65536 : c.divisor;
        EXPECT_EQ(r.uart.char_time(), c.half_bits * div * 1000000000LL / (2 * 115200))
            << "divisor " << c.divisor << " lcr " << int(c.lcr);
    }
}

// A call handed to a port later (a DOOR32.SYS socket on a COM1 that had
// its serial device) brings its own pacing and rate with it.
TEST(UartModel, ALineConnectedLaterBringsItsPacingAndRate) {
    class SocketLine : public RecordingLine {
    public:
        bool paced() const override { return false; }
        uint16_t initial_divisor() const override { return 1; }  // 115200 bps
    };
    Rig r;
    ASSERT_GT(r.uart.char_time(), 0);
    SocketLine socket;
    r.uart.set_line(&socket);
    EXPECT_EQ(r.uart.char_time(), 0);
    EXPECT_EQ(r.uart.registers().dll, 1);
    r.out(emu::UART_THR, 'x');
    EXPECT_EQ(socket.sent, "x") << "an unpaced line takes the byte at once";
    EXPECT_EQ(r.line.sent, "");
}

TEST(UartModel, TransmitterShiftsOneByteAPerCharTime) {
    Rig r;
    Nanos ct = r.uart.char_time();
    r.out(emu::UART_THR, 'A');
    // The byte went straight on to the shift register.
    EXPECT_EQ(r.in(emu::UART_LSR) & 0x60, 0x20);
    r.out(emu::UART_THR, 'B');
    EXPECT_EQ(r.in(emu::UART_LSR) & 0x60, 0x00);
    r.pass(ct - 1);
    EXPECT_EQ(r.line.sent, "");
    r.pass(1);
    EXPECT_EQ(r.line.sent, "A");
    EXPECT_EQ(r.in(emu::UART_LSR) & 0x60, 0x20);
    r.pass(ct);
    EXPECT_EQ(r.line.sent, "AB");
    EXPECT_EQ(r.in(emu::UART_LSR) & 0x60, 0x60);
    EXPECT_EQ(r.uart.next_event(), emu::NEVER);
}

TEST(UartModel, WaitingForTheTransmitterOrCtsIdlesTheMachine) {
    Rig r;
    r.uart.set_modem_inputs(true, true, true, false);
    r.in(emu::UART_MSR);
    r.in(emu::UART_MSR);
    EXPECT_EQ(r.wiring.idles, 0);  // CTS high is a plain read

    r.out(emu::UART_THR, 'A');
    r.out(emu::UART_THR, 'B');
    int polls = 0;
    while ((r.in(emu::UART_LSR) & 0x20) == 0) ASSERT_LT(++polls, 10);
    EXPECT_EQ(r.wiring.idles, 1);
    EXPECT_EQ(r.line.sent, "A");

    r.uart.set_modem_inputs(false, true, true, false);
    r.m.note_activity();
    r.in(emu::UART_MSR);
    r.in(emu::UART_MSR);
    EXPECT_EQ(r.wiring.idles, 2);
}

TEST(UartModel, ChipsWithoutFifoIgnoreFcrAndOverwriteTheUnreadByte) {
    for (UartChip chip : {UartChip::U8250, UartChip::U16450}) {
        Rig r(chip);
        r.out(emu::UART_FCR, 0xC1);
        EXPECT_EQ(r.in(emu::UART_IIR), 0x01);
        EXPECT_EQ(r.uart.registers().fcr, 0);
        r.uart.receive('1');
        r.uart.receive('2');
        EXPECT_EQ(r.in(emu::UART_LSR) & 0x03, 0x03);
        EXPECT_EQ(r.in(emu::UART_LSR) & 0x03, 0x01);  // OE cleared by the read
        EXPECT_EQ(r.in(emu::UART_RBR), '2');
        EXPECT_EQ(r.in(emu::UART_LSR) & 0x01, 0);
    }
    // Only the original 8250 lacks the scratch register.
    for (UartChip chip : {UartChip::U8250, UartChip::U16450}) {
        Rig r(chip);
        r.out(emu::UART_SCR, 0x5A);
        EXPECT_EQ(r.in(emu::UART_SCR), chip == UartChip::U8250 ? 0xFF : 0x5A);
    }
}

TEST(UartModel, FifoTriggerLevelsAndCharacterTimeout) {
    const struct {
        uint8_t fcr;
        int trigger;
    } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
    for (const auto& c : cases) {
        Rig r;
        r.out(emu::UART_FCR, c.fcr);
        r.out(emu::UART_IER, 0x01);
        r.out(emu::UART_MCR, 0x08);
        for (int i = 0; i < c.trigger - 1; ++i) r.uart.receive(static_cast<uint8_t>('a' + i));
        if (c.trigger > 1) {
            EXPECT_EQ(r.in(emu::UART_IIR), 0xC1) << c.trigger;
            EXPECT_FALSE(r.m.irq_line(IRQ));
        }
        r.uart.receive('z');
        EXPECT_EQ(r.in(emu::UART_IIR), 0xC4) << c.trigger;
        EXPECT_TRUE(r.m.irq_line(IRQ));
    }

    Rig r;
    Nanos ct = r.uart.char_time();
    r.out(emu::UART_FCR, 0xC1);
    r.out(emu::UART_IER, 0x01);
    r.out(emu::UART_MCR, 0x08);
    r.uart.receive('x');
    r.uart.receive('y');
    r.pass(4 * ct - 1);
    EXPECT_EQ(r.in(emu::UART_IIR), 0xC1);
    r.pass(1);
    EXPECT_EQ(r.in(emu::UART_IIR), 0xCC);
    EXPECT_TRUE(r.m.irq_line(IRQ));
    EXPECT_EQ(r.in(emu::UART_RBR), 'x');  // a read ends the timeout ...
    EXPECT_EQ(r.in(emu::UART_IIR), 0xC1);
    r.pass(4 * ct);                        // ... and starts the count again
    EXPECT_EQ(r.in(emu::UART_IIR), 0xCC);
    EXPECT_EQ(r.in(emu::UART_RBR), 'y');
    EXPECT_EQ(r.in(emu::UART_IIR), 0xC1);
}

TEST(UartModel, FullFifoLosesTheNewByteAndResetEmptiesIt) {
    Rig r;
    r.out(emu::UART_FCR, 0x01);
    for (int i = 0; i < 17; ++i) r.uart.receive(static_cast<uint8_t>('A' + i));
    EXPECT_EQ(r.uart.rx_waiting(), 16);
    EXPECT_EQ(r.in(emu::UART_LSR) & 0x02, 0x02);
    std::string got;
    while (r.in(emu::UART_LSR) & 0x01) got += static_cast<char>(r.in(emu::UART_RBR));
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");

    r.uart.receive('1');
    r.out(emu::UART_FCR, 0x03);  // reset the receive FIFO
    EXPECT_EQ(r.uart.rx_waiting(), 0);
    EXPECT_EQ(r.uart.registers().fcr, 0x01);
    r.out(emu::UART_FCR, 0x00);
    EXPECT_EQ(r.in(emu::UART_IIR) & 0xC0, 0);
}

TEST(UartModel, InterruptPrioritiesAndOut2Gate) {
    Rig r;
    r.out(emu::UART_IER, 0x0F);
    // THRE is pending at once: the holding register is empty.
    EXPECT_EQ(r.in(emu::UART_IIR), 0x02);
    EXPECT_EQ(r.in(emu::UART_IIR), 0x01);  // identifying it acknowledged it
    EXPECT_FALSE(r.m.irq_line(IRQ));

    r.uart.set_modem_inputs(true, false, false, false);
    r.uart.receive('1');
    r.uart.receive('2');  // overrun
    EXPECT_FALSE(r.m.irq_line(IRQ)) << "OUT2 is clear";
    r.out(emu::UART_MCR, 0x08);
    EXPECT_TRUE(r.m.irq_line(IRQ));
    EXPECT_EQ(r.in(emu::UART_IIR), 0x06);
    r.in(emu::UART_LSR);
    EXPECT_EQ(r.in(emu::UART_IIR), 0x04);
    r.in(emu::UART_RBR);
    EXPECT_EQ(r.in(emu::UART_IIR), 0x00);
    EXPECT_EQ(r.in(emu::UART_MSR), 0x11);  // CTS and its delta
    EXPECT_EQ(r.in(emu::UART_IIR), 0x01);
    EXPECT_FALSE(r.m.irq_line(IRQ));
    r.out(emu::UART_THR, 'x');             // straight to the shift register
    EXPECT_EQ(r.in(emu::UART_IIR), 0x02);
}

TEST(UartModel, ModemStatusDeltas) {
    Rig r;
    r.uart.set_modem_inputs(true, true, true, true);
    EXPECT_EQ(r.in(emu::UART_MSR), 0xFB);  // RI rising is no delta
    EXPECT_EQ(r.in(emu::UART_MSR), 0xF0);
    r.uart.set_modem_inputs(true, true, false, false);
    EXPECT_EQ(r.in(emu::UART_MSR), 0x3C);  // TERI on the trailing edge, DDCD
    EXPECT_EQ(r.in(emu::UART_MSR), 0x30);
}

TEST(UartModel, LineHearsControlAndFormatChanges) {
    Rig r;
    r.out(emu::UART_MCR, 0x0B);
    r.out(emu::UART_MCR, 0x0B);
    r.out(emu::UART_MCR, 0x09);
    ASSERT_EQ(r.line.controls.size(), 2u);
    EXPECT_EQ(r.line.controls[0], std::make_pair(true, true));
    EXPECT_EQ(r.line.controls[1], std::make_pair(true, false));

    // The format is told once DLAB is off again, not on the way.
    r.out(emu::UART_LCR, 0x83);
    r.out(emu::UART_LCR, 0x03);
    EXPECT_TRUE(r.line.formats.empty());
    r.out(emu::UART_LCR, 0x80);
    r.out(emu::UART_DLL, 0x03);
    r.out(emu::UART_DLM, 0x00);
    r.out(emu::UART_LCR, 0x1A);
    ASSERT_EQ(r.line.formats.size(), 1u);
    EXPECT_EQ(r.line.formats[0], std::make_pair(uint16_t{3}, uint8_t{0x1A}));
    Uart::Registers regs = r.uart.registers();
    EXPECT_EQ(regs.dll, 3);
    EXPECT_EQ(regs.lcr, 0x1A);
}

TEST(UartModel, LoopbackEchoesAndMirrorsTheModemLines) {
    Rig r;
    r.uart.set_modem_inputs(true, true, true, false);
    r.in(emu::UART_MSR);
    r.out(emu::UART_MCR, 0x10 | 0x01 | 0x08);  // loop, DTR, OUT2
    EXPECT_EQ(r.in(emu::UART_MSR) & 0xF0, 0xA0);  // DSR from DTR, DCD from OUT2
    EXPECT_EQ(r.line.controls.size(), 0u);         // outputs held inactive
    r.out(emu::UART_THR, 'Q');
    r.uart.receive('!');                           // the line is cut off
    r.pass(r.uart.char_time());
    EXPECT_EQ(r.line.sent, "");
    EXPECT_EQ(r.in(emu::UART_RBR), 'Q');
    EXPECT_EQ(r.in(emu::UART_LSR) & 0x01, 0);
}

TEST(Pic8259Model, EdgesPrioritiesAndEndOfInterrupt) {
    Rig r;
    r.m.out(emu::PIC_DATA, 0x00);
    r.m.set_irq_line(4, true);
    r.m.set_irq_line(3, true);
    r.pic.sample_lines();
    r.m.set_irq_line(4, false);  // a pulse already latched stays requested
    EXPECT_EQ(r.pic.requests(), 0x18);
    EXPECT_EQ(r.m.pic_acknowledge(), 3);
    EXPECT_EQ(r.m.pic_acknowledge(), -1);  // IRQ 4 ranks below 3 in service
    EXPECT_EQ(r.pic.in_service(), 0x08);
    // A line that stays high asks only once.
    r.m.out(emu::PIC_COMMAND, 0x20);
    EXPECT_EQ(r.m.pic_acknowledge(), 4);
    r.m.set_irq_line(1, true);
    EXPECT_EQ(r.m.pic_acknowledge(), 1);  // higher priority nests
    EXPECT_EQ(r.pic.in_service(), 0x12);
    r.m.out(emu::PIC_COMMAND, 0x0B);      // OCW3: read ISR
    EXPECT_EQ(r.m.in(emu::PIC_COMMAND), 0x12);
    r.m.out(emu::PIC_COMMAND, 0x20);      // ends IRQ 1, the highest
    EXPECT_EQ(r.pic.in_service(), 0x10);
    r.m.out(emu::PIC_COMMAND, 0x64);      // specific EOI for IRQ 4
    EXPECT_EQ(r.pic.in_service(), 0x00);
    EXPECT_EQ(r.m.pic_acknowledge(), -1);
}

TEST(Pic8259Model, MaskedRequestWaitsForItsLine) {
    Rig r;
    EXPECT_EQ(r.m.in(emu::PIC_DATA), 0xB8);
    r.out(emu::UART_IER, 0x01);
    r.out(emu::UART_MCR, 0x08);
    r.uart.receive('k');
    EXPECT_EQ(r.pic.requests(), 0x10);
    EXPECT_EQ(r.m.pic_acknowledge(), -1);
    r.m.out(emu::PIC_DATA, static_cast<uint8_t>(0xB8 & 0xEF));
    EXPECT_EQ(r.m.pic_acknowledge(), 4);
}

// Which IRQ handlers ran, in order (3 and 4; neither sends an EOI).
std::string irqs_run;
void irq3_handler(IntRegs*) { irqs_run += '3'; }
void irq4_handler(IntRegs*) { irqs_run += '4'; }

TEST(Pic8259Model, HeldRequestsAreDeliveredAtTheBoundaryAfterTheMaskOrEoiFreesThem) {
    Rig r;
    irqs_run.clear();
    r.m.set_vector(0x0B, r.m.handler_address(irq3_handler));
    r.m.set_vector(0x0C, r.m.handler_address(irq4_handler));
    r.m.set_irq_line(4, true);  // masked at power-on
    r.m.boundary();
    EXPECT_EQ(irqs_run, "");
    r.m.out(emu::PIC_DATA, 0xA0);  // IRQ 3 and 4 open
    r.m.boundary();
    EXPECT_EQ(irqs_run, "4");
    // A new request of IRQ 4 waits while IRQ 4 is in service, and IRQ 3,
    // higher, nests; each end of interrupt lets the next one through.
    r.m.set_irq_line(4, false);
    r.m.set_irq_line(4, true);
    r.m.boundary();
    EXPECT_EQ(irqs_run, "4");
    r.m.out(emu::PIC_COMMAND, 0x20);
    r.m.boundary();
    EXPECT_EQ(irqs_run, "44");
    r.m.set_irq_line(3, true);
    r.m.boundary();
    EXPECT_EQ(irqs_run, "443");
    EXPECT_EQ(r.pic.in_service(), 0x18);
}

// The door's way of sending, every step a platform call (a boundary): LSR
// polled until THRE, then THR written. A THR write neither makes the
// machine look at every device again nor brings the wiring's service
// back: the UART itself says when its next event moves. So every byte
// must still leave exactly at the end of its character time, LSR must
// show it, and an interrupt that falls due in the middle of the burst
// (the THRE interrupt as each byte moves on; a caller's byte arriving)
// is delivered at the boundary where it falls due.
struct BurstLog {
    std::vector<Nanos> thre_at;  // machine time of each THRE interrupt
    std::string received;
};
BurstLog burst_log;
Machine* burst_machine = nullptr;

void burst_isr(IntRegs*) {
    Machine& m = *burst_machine;
    for (;;) {
        uint8_t iir = m.in(BASE + emu::UART_IIR);
        if (iir & 0x01) break;
        if ((iir & 0x0E) == 0x02) burst_log.thre_at.push_back(m.now());
        while (m.in(BASE + emu::UART_LSR) & 0x01) burst_log.received += static_cast<char>(m.in(BASE));
    }
    m.out(emu::PIC_COMMAND, 0x20);  // EOI
}

class TimedLine : public RecordingLine {
public:
    void transmit(uint8_t byte) override {
        RecordingLine::transmit(byte);
        sent_at.push_back(m->now());
    }
    Machine* m = nullptr;
    std::vector<Nanos> sent_at;
};

class CountingWiring : public StepWiring {
public:
    void service(Machine& m) override {
        ++services;
        m.service_again_at(emu::NEVER);
    }
    int services = 0;
};

TEST(UartModel, ThrBurstAtBoundariesKeepsEveryByteLsrAndInterruptInTime) {
    struct Case {
        const char* name;
        uint8_t fcr;
    };
    for (Case c : {Case{"fifo", 0x07}, Case{"no fifo", 0x00}}) {
        SCOPED_TRACE(c.name);
        CountingWiring wiring;
        TimedLine line;
        Machine m(&wiring);
        line.m = &m;
        burst_machine = &m;
        burst_log = {};
        m.add_part<Pic8259>(m);
        Uart& uart = m.add_part<Uart>(m, UartChip::U16550, BASE, IRQ, &line);
        m.set_vector(0x0C, m.handler_address(burst_isr));
        m.out(emu::PIC_DATA, static_cast<uint8_t>(emu::PIC_POWER_ON_MASK & ~(1 << IRQ)));
        m.out(BASE + emu::UART_FCR, c.fcr);
        m.out(BASE + emu::UART_MCR, 0x0B);  // DTR, RTS, OUT2
        m.out(BASE + emu::UART_IER, 0x03);  // received data, THRE
        const Nanos ct = uart.char_time();
        const std::string text = "a burst of bytes, one after another";
        size_t arrived_after = 10;  // a caller's byte comes in the middle
        Nanos start = m.now();
        for (size_t i = 0; i < text.size(); ++i) {
            do m.boundary();
            while (!(m.in(BASE + emu::UART_LSR) & 0x20));
            if (i == arrived_after) uart.receive('K');
            m.boundary();
            m.out(BASE + emu::UART_THR, static_cast<uint8_t>(text[i]));
            // THRE is clear right after the write while a byte shifts out.
            EXPECT_EQ(m.in(BASE + emu::UART_LSR) & 0x60, i == 0 ? 0x20 : 0x00) << i;
            // And the data write brought no service of the wiring back
            // (the EOI of the interrupt the caller's byte raised does).
            int services = wiring.services;
            m.boundary();
            if (i != arrived_after) {
                EXPECT_EQ(wiring.services, services) << i;
            }
        }
        while (!(m.in(BASE + emu::UART_LSR) & 0x40)) m.boundary();
        EXPECT_EQ(line.sent, text);
        EXPECT_EQ(burst_log.received, "K");
        // Back to back: byte k is out at the end of its character time.
        // (The machine idles to the end of a byte, so only the first byte's
        // start, at the first write, is not on that grid.)
        ASSERT_EQ(line.sent_at.size(), text.size());
        for (size_t k = 1; k < text.size(); ++k) EXPECT_EQ(line.sent_at[k] - line.sent_at[k - 1], ct) << k;
        EXPECT_LE(line.sent_at.back() - start, static_cast<Nanos>(text.size() + 1) * ct);
        // One THRE interrupt when ETBEI was enabled, one as the first byte
        // went straight on to the shift register, then one as each further
        // byte moved on, delivered at the boundary (or the idle's end) where
        // the byte before it had gone out.
        ASSERT_EQ(burst_log.thre_at.size(), text.size() + 1);
        for (size_t k = 1; k < text.size(); ++k) {
            EXPECT_GE(burst_log.thre_at[k + 1], line.sent_at[k - 1]) << k;
            EXPECT_LE(burst_log.thre_at[k + 1], line.sent_at[k - 1] + emu::PLATFORM_CALL_COST) << k;
        }
        // A control write does bring it back, at the next boundary.
        int services = wiring.services;
        m.out(BASE + emu::UART_MCR, 0x0B);
        m.boundary();
        EXPECT_EQ(wiring.services, services + 1);
        burst_machine = nullptr;
    }
}

}  // namespace
