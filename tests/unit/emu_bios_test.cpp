// The BIOS and DOS services of the emulated PC that are not video, console
// or files: the key buffer and INT 16h, the tick count and INT 1Ah, DOS's
// date across midnight, PIT channel 2 and port 61h, INT 21h's console,
// drive and vector functions, and the key words the wirings type.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/emu/keyboard.h"
#include "platform/emu/machine.h"
#include "platform/emu/pit_speaker.h"
#include "platform/emu/uart.h"

namespace {

using emu::Machine;
using emu::Nanos;

// The bare essentials of a wiring: keys due at given times (fed as the
// buffer has room), idling that jumps to the next key or the machine's
// deadline, and a record of the console and the speaker.
class TestWiring : public emu::Wiring {
public:
    void service(Machine& m) override {
        while (!keys.empty() && keys.front().first <= m.now() && m.keyboard->push(keys.front().second)) {
            keys.pop_front();
        }
    }
    void idle(Machine& m, Nanos deadline) override {
        ++idles;
        if (!keys.empty() && keys.front().first < deadline) deadline = keys.front().first;
        m.advance_to(deadline);
    }
    void console_byte(uint8_t b) override { console += static_cast<char>(b); }
    void speaker(uint32_t hz) override { tones.push_back(hz); }

    std::deque<std::pair<Nanos, uint16_t>> keys;
    std::string console;
    std::vector<uint32_t> tones;
    int idles = 0;
};

constexpr uint16_t ZF = 0x0040;
constexpr uint16_t CF = 0x0001;

class EmuBios : public ::testing::Test {
protected:
    void SetUp() override { power_on(12, 0, 0); }

    void power_on(int hour, int minute, int second) {
        m_.reset();
        m_ = std::make_unique<Machine>(&wiring_);
        emu::PcOptions o;
        o.hour = hour;
        o.minute = minute;
        o.second = second;
        o.drive_c = ::testing::TempDir();
        emu::assemble_pc(*m_, o);
    }

    Machine& m() { return *m_; }

    REGS call(int n, uint16_t ax, uint16_t dx = 0, uint16_t cx = 0) {
        REGS r{};
        r.x.ax = ax;
        r.x.cx = cx;
        r.x.dx = dx;
        int86(n, &r, &r);
        return r;
    }
    uint32_t ticks(REGS* out = nullptr) {
        REGS r = call(0x1A, 0x0000);  // INT 1Ah 00h: read the tick count
        if (out) *out = r;
        return (static_cast<uint32_t>(r.x.cx) << 16) | r.x.dx;
    }
    std::string dos_date() {
        REGS r = call(0x21, 0x2A00);  // INT 21h 2Ah: get date
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d", r.x.cx, r.h.dh, r.h.dl, r.h.al);
        return buf;
    }

    TestWiring wiring_;
    std::unique_ptr<Machine> m_;
};

// ------------------------------------------------------------- keyboard

TEST_F(EmuBios, KeyBufferHoldsFifteenKeysInOrderAcrossTheWrap) {
    emu::Keyboard& kb = *m().keyboard;
    // Move head and tail off the buffer's start so the ring wraps.
    for (int round = 0; round < 3; ++round) {
        for (uint16_t i = 0; i < 15; ++i) EXPECT_TRUE(kb.push(static_cast<uint16_t>(0x1E00 + round * 16 + i)));
        EXPECT_FALSE(kb.push(0x1F73));
        EXPECT_EQ(kb.free_slots(), 0);
        REGS full = call(0x16, 0x0500, 0, 0x2064);  // INT 16h 05h: store a key
        EXPECT_EQ(full.h.al, 1);
        for (uint16_t i = 0; i < 15; ++i) {
            REGS peek = call(0x16, 0x0100);  // INT 16h 01h: check, the key stays
            ASSERT_FALSE(peek.x.flags & ZF);
            REGS got = call(0x16, 0x0000);  // INT 16h 00h: read
            EXPECT_EQ(peek.x.ax, got.x.ax);
            EXPECT_EQ(got.x.ax, 0x1E00 + round * 16 + i);
        }
        EXPECT_TRUE(kb.empty());
        EXPECT_EQ(kb.free_slots(), 15);
        // Take an odd number more so the next round starts elsewhere.
        kb.push(0x0101);
        call(0x16, 0x0000);
    }
}

TEST_F(EmuBios, KeyCheckOnAnEmptyBufferSetsZeroFlagAndKeepsAx) {
    REGS r = call(0x16, 0x0100);
    EXPECT_TRUE(r.x.flags & ZF);
    EXPECT_EQ(r.x.ax, 0x0100);
    REGS s = call(0x16, 0x0500, 0, 0x4400);  // store F10
    EXPECT_EQ(s.h.al, 0);
    r = call(0x16, 0x0100);
    EXPECT_FALSE(r.x.flags & ZF);
    EXPECT_EQ(r.x.ax, 0x4400);
    EXPECT_FALSE(m().keyboard->empty());
}

TEST_F(EmuBios, KeyReadWaitsIdlyForTheNextKey) {
    Nanos due = m().now() + 3 * 1000000000LL;
    wiring_.keys.push_back({due, 0x1C0D});
    REGS r = call(0x16, 0x0000);
    EXPECT_EQ(r.x.ax, 0x1C0D);
    EXPECT_GE(m().now(), due);
    EXPECT_LT(m().now(), due + 1000000);
    // Three seconds of waiting took about one idle jump per tick, not a
    // busy loop of platform calls.
    EXPECT_LE(wiring_.idles, 60);
}

// A waiting loop of two looks (a key check, then DOS's time, as the door's
// key wait does) with only time passing. With the poll the machine idled at
// kept (the Linux door), the loop goes round once a tick; without it (sim's
// timing, unchanged) twice. Either way the key is taken in the turn after it
// comes.
TEST_F(EmuBios, AWaitingLoopTurnsOnceATickWhenItsIdlePollIsKept) {
    for (bool keep : {false, true}) {
        power_on(12, 0, 0);
        m().keep_idle_site = keep;
        wiring_.idles = 0;
        Nanos due = m().now() + 2 * 1000000000LL;
        wiring_.keys.push_back({due, 0x1C0D});
        int turns = 0;
        REGS r;
        while ((r = call(0x16, 0x0100)).x.flags & ZF) {  // INT 16h 01h: a key?
            call(0x21, 0x2C00);                          // INT 21h 2Ch: the time
            ++turns;
        }
        EXPECT_EQ(r.x.ax, 0x1C0D) << "keep " << keep;
        EXPECT_GE(m().now(), due);
        EXPECT_LT(m().now(), due + 1000000);
        EXPECT_GE(wiring_.idles, 30) << "keep " << keep;  // two seconds are 36 ticks
        if (keep)
            EXPECT_LE(turns, wiring_.idles + 1);
        else
            EXPECT_GE(turns, 2 * wiring_.idles - 1);
    }
}

TEST(EmuKeyWords, NamesAndTypedCharacters) {
    struct {
        const char* name;
        uint16_t word;
    } names[] = {
        {"F1", 0x3B00}, {"F5", 0x3F00}, {"F10", 0x4400}, {"C-F10", 0x6700}, {"Home", 0x4700},
        {"End", 0x4F00}, {"PgUp", 0x4900}, {"PgDn", 0x5100}, {"Up", 0x4800}, {"Down", 0x5000},
        {"Left", 0x4B00}, {"Right", 0x4D00}, {"Esc", 0x011B}, {"Enter", 0x1C0D}, {"Bksp", 0x0E08},
        {"C-Break", 0x0000}, {"Tab", 0x0F09}, {"f8", 0x4200},
    };
    for (const auto& n : names) {
        uint16_t w = 0xFFFF;
        EXPECT_TRUE(emu::key_word_by_name(n.name, &w)) << n.name;
        EXPECT_EQ(w, n.word) << n.name;
    }
    uint16_t w = 0x1234;
    EXPECT_FALSE(emu::key_word_by_name("F11", &w));
    EXPECT_FALSE(emu::key_word_by_name("F", &w));
    EXPECT_EQ(w, 0x1234);

    struct {
        uint8_t c;
        uint16_t word;
    } chars[] = {
        {'a', 0x1E61}, {'A', 0x1E41}, {'z', 0x2C7A}, {'Y', 0x1559}, {'n', 0x316E}, {'0', 0x0B30},
        {'1', 0x0231}, {'!', 0x0221}, {'@', 0x0340}, {' ', 0x3920}, {'/', 0x352F}, {'?', 0x353F},
        {'"', 0x2822}, {'~', 0x297E}, {'|', 0x2B7C}, {0x0B, 0x250B}, {0x18, 0x2D18}, {0x01, 0x1E01},
        {0x0D, 0x1C0D}, {0x08, 0x0E08}, {0x1B, 0x011B}, {0x09, 0x0F09}, {0x82, 0x0082}, {0xFF, 0x00FF},
    };
    for (const auto& c : chars) EXPECT_EQ(emu::key_word_for_char(c.c), c.word) << int(c.c);
}

// ---------------------------------------------------------------- timer

TEST_F(EmuBios, TickCountWrapsAtMidnightAndTheFlagIsReadOnce) {
    power_on(23, 59, 59);
    REGS r{};
    uint32_t before = ticks(&r);
    EXPECT_EQ(r.h.al, 0);
    EXPECT_GT(before, 0x1800B0u - 20);
    EXPECT_LT(before, 0x1800B0u);
    m().advance_to(m().now() + 2 * 1000000000LL);
    uint32_t after = ticks(&r);
    EXPECT_EQ(r.h.al, 1);
    EXPECT_LT(after, 40u);
    EXPECT_EQ(m().peek(emu::BDA_SEG, emu::BDA_MIDNIGHT), 0);
    ticks(&r);
    EXPECT_EQ(r.h.al, 0);
}

TEST_F(EmuBios, TickReadsThatFindNoChangeLetTimePassToTheNextTick) {
    uint32_t first = ticks();
    int reads = 0;
    while (ticks() == first) ++reads;
    // Without idling, a tick (about 55 ms) would take tens of thousands of
    // reads at the cost of one platform call each.
    EXPECT_LE(reads, 3);
    EXPECT_GE(m().now(), emu::tick_start(1));
}

// The door hands a midnight it has seen back to DOS by setting the flag
// again and asking for the time; DOS may also find the flag itself. Either
// way its date moves on exactly once.
TEST_F(EmuBios, DosDateMovesOnOnceAcrossMidnightWhoeverSawTheFlag) {
    enum Reader { DoorHandsOn, DosGetTime, DosGetDate };
    for (Reader reader : {DoorHandsOn, DosGetTime, DosGetDate}) {
        power_on(23, 59, 58);
        m().dos_year = 1990, m().dos_month = 8, m().dos_day = 28;
        EXPECT_EQ(dos_date(), "1990-08-28 2");
        m().advance_to(m().now() + 3 * 1000000000LL);
        if (reader == DoorHandsOn) {
            REGS r{};
            ticks(&r);
            ASSERT_EQ(r.h.al, 1);
            pokeb(emu::BDA_SEG, emu::BDA_MIDNIGHT, 1);
            call(0x21, 0x2C00);
        } else if (reader == DosGetTime) {
            call(0x21, 0x2C00);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(dos_date(), "1990-08-29 3") << reader;
            call(0x21, 0x2C00);
            REGS r{};
            ticks(&r);
            EXPECT_EQ(r.h.al, 0);
        }
    }
}

TEST_F(EmuBios, MidnightMovesTheDateOverMonthsYearsAndLeapDays) {
    struct {
        int y, mo, d;
        const char* next;
    } cases[] = {
        {1990, 8, 31, "1990-09-01"}, {1990, 9, 30, "1990-10-01"}, {1990, 12, 31, "1991-01-01"},
        {1991, 2, 28, "1991-03-01"}, {1992, 2, 28, "1992-02-29"}, {1992, 2, 29, "1992-03-01"},
        {2000, 2, 28, "2000-02-29"}, {2099, 2, 28, "2099-03-01"},
    };
    for (const auto& c : cases) {
        power_on(23, 59, 59);
        REGS set = call(0x21, 0x2B00, static_cast<uint16_t>(c.mo << 8 | c.d), static_cast<uint16_t>(c.y));
        ASSERT_EQ(set.h.al, 0);  // INT 21h 2Bh: a valid date is taken
        m().advance_to(m().now() + 2 * 1000000000LL);
        EXPECT_EQ(dos_date().substr(0, 10), c.next);
    }
    // 2Bh refuses what is not a date and keeps the old one.
    REGS bad = call(0x21, 0x2B00, 2 << 8 | 29, 1991);
    EXPECT_EQ(bad.h.al, 0xFF);
    EXPECT_EQ(dos_date().substr(0, 10), "2099-03-01");
}

TEST_F(EmuBios, DosTimeComesFromTheTickCount) {
    // 04:33:04 is 298295 ticks exactly.
    power_on(4, 33, 4);
    REGS r = call(0x21, 0x2C00);
    EXPECT_EQ(r.h.ch, 4);
    EXPECT_EQ(r.h.cl, 33);
    EXPECT_EQ(r.h.dh, 4);
    EXPECT_EQ(r.h.dl, 0);
    m().advance_to(emu::tick_start(91));  // 91 ticks: 4.99 seconds
    r = call(0x21, 0x2C00);
    EXPECT_EQ(r.x.cx, 0x0421);
    EXPECT_EQ(r.x.dx, 0x0863);  // 8.99 s: hundredths are truncated
    // The day's last tick still reads as the old day.
    power_on(23, 59, 59);
    m().advance_to(emu::tick_start(0x1800B0 - 1 - ticks()));
    EXPECT_EQ(ticks(), 0x1800AFu);
    r = call(0x21, 0x2C00);
    EXPECT_EQ(r.x.cx, 0x173B);
    EXPECT_EQ(r.h.dh, 59);
}

// ------------------------------------------------------- PIT and speaker

TEST_F(EmuBios, ToneProgramsChannelTwoAndKeepsTheOtherBitsOfPort61) {
    EXPECT_EQ(inportb(0x61), 0x30);
    outportb(0x43, 0xB6);  // channel 2, low then high, mode 3, binary
    outportb(0x42, 1355 & 0xFF);
    EXPECT_TRUE(wiring_.tones.empty());
    outportb(0x42, 1355 >> 8);
    EXPECT_EQ(m().speaker->divisor(), 1355);
    EXPECT_TRUE(wiring_.tones.empty());  // programmed, but the gate is closed
    outportb(0x61, inportb(0x61) | 0x03);
    EXPECT_EQ(inportb(0x61), 0x33);
    // A new pitch while it sounds is heard; the same one again is not.
    outportb(0x43, 0xB6);
    outportb(0x42, 1529 & 0xFF);
    outportb(0x42, 1529 >> 8);
    outportb(0x42, 1529 & 0xFF);
    outportb(0x42, 1529 >> 8);
    outportb(0x61, inportb(0x61) & 0xFC);
    EXPECT_EQ(inportb(0x61), 0x30);
    // Only bit 0 or only bit 1 is silence.
    outportb(0x61, 0x31);
    outportb(0x61, 0x32);
    outportb(0x42, 0);  // divisor 0 counts as 65536
    outportb(0x42, 0);
    outportb(0x61, 0xF3);
    EXPECT_EQ(inportb(0x61), 0xF3);
    EXPECT_EQ(wiring_.tones, (std::vector<uint32_t>{880, 780, 0, 18}));
}

// ------------------------------------------------------------ INT 21h

TEST_F(EmuBios, DirectConsoleWritesAndReadsWithoutWaiting) {
    for (uint8_t c : {'O', 'k', '\r', '\n', '\x1b'}) {
        REGS r = call(0x21, 0x0600, c);
        EXPECT_EQ(r.h.al, c);
    }
    EXPECT_EQ(wiring_.console, "Ok\r\n\x1b");

    REGS r = call(0x21, 0x0600, 0x00FF);
    EXPECT_TRUE(r.x.flags & ZF);
    EXPECT_EQ(r.h.al, 0);
    m().keyboard->push(0x1579);  // 'y'
    m().keyboard->push(0x4400);  // F10: 00h, then its scan code
    m().keyboard->push(0x1C0D);
    uint8_t expect[] = {'y', 0x00, 0x44, '\r'};
    for (uint8_t e : expect) {
        r = call(0x21, 0x0600, 0x00FF);
        EXPECT_FALSE(r.x.flags & ZF);
        EXPECT_EQ(r.h.al, e);
    }
    EXPECT_TRUE(m().keyboard->empty());
    r = call(0x21, 0x0600, 0x00FF);
    EXPECT_TRUE(r.x.flags & ZF);
    EXPECT_EQ(wiring_.console, "Ok\r\n\x1b");  // input is not echoed
}

TEST_F(EmuBios, DrivesVectorsAndUnknownFunctions) {
    EXPECT_EQ(call(0x21, 0x1900).h.al, 2);          // 19h: C:
    EXPECT_EQ(call(0x21, 0x0E00, 25).h.al, 5);      // 0Eh: Z: is not there
    EXPECT_EQ(dos_get_drive(), 2);

    FarPtr bios10 = getvect(0x10);
    EXPECT_EQ(bios10, m().power_on_vector(0x10));
    setvect(0x10, far_ptr(0x1234, 0x5678));
    EXPECT_EQ(getvect(0x10), far_ptr(0x1234, 0x5678));
    EXPECT_EQ(m().vector(0x10), far_ptr(0x1234, 0x5678));
    EXPECT_EQ(m().power_on_vector(0x10), bios10);

    REGS r = call(0x21, 0x5F00);
    EXPECT_TRUE(r.x.cflag);
    EXPECT_EQ(r.x.ax, 1);
}

TEST_F(EmuBios, TerminateEndsTheProcessWithTheCodeInAl) {
    try {
        call(0x21, 0x4C9D);
        FAIL() << "no exit";
    } catch (const emu::MachineExit& e) {
        EXPECT_EQ(e.code, 157);
    }
}

TEST_F(EmuBios, EveryVectorHasAPowerOnServiceAndBareIrqsAreAcknowledged) {
    for (int n = 0; n < 256; ++n) {
        FarPtr v = m().vector(static_cast<uint8_t>(n));
        EXPECT_EQ(v, m().power_on_vector(static_cast<uint8_t>(n))) << n;
        EXPECT_EQ(far_seg(v), 0xF000) << n;
    }
    EXPECT_EQ(m().peek(emu::BDA_SEG, emu::BDA_VIDEO_MODE), 0x03);
    // IRQ 4 unmasked with no handler of the door's: the BIOS's ends it, so
    // the 8259 is not left with it in service.
    outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
    m().set_irq_line(4, true);
    inportb(0x21);  // a boundary: the request is delivered
    EXPECT_EQ(m().pic->in_service(), 0);
}

}  // namespace
