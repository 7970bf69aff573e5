// Tick delays and speaker tones on the emulated PC: ticks counted as changes
// of the BIOS count (midnight included), the DOS date moved on once, and the
// speaker programmed and gated through port 61h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/pc.h"
#include "platform/emu/machine.h"
#include "platform/runtime.h"
#include "platform/emu/pit_speaker.h"
#include "platform/sim/sim.h"

namespace {

uint32_t bios_ticks() {
    return static_cast<uint32_t>(peekb(0x40, 0x6C)) | static_cast<uint32_t>(peekb(0x40, 0x6D)) << 8 |
           static_cast<uint32_t>(peekb(0x40, 0x6E)) << 16 | static_cast<uint32_t>(peekb(0x40, 0x6F)) << 24;
}

TEST(Timing, DelayCountsTickChanges) {
    for (uint16_t n : {1, 18, 54}) {
        SCOPED_TRACE(n);
        sim::Sim s;
        // An empty script has run out at once; `end` runs until the body returns.
        EXPECT_TRUE(s.script("end\n"));
        uint32_t before = 0, after = 0;
        s.run([&] {
            before = bios_ticks();
            tick_delay(n);
            after = bios_ticks();
        });
        EXPECT_EQ(after - before, n);
    }
}

TEST(Timing, DelayOfZeroReturnsAtOnce) {
    sim::Sim s;
    // An empty script has run out at once; `end` runs until the body returns.
    EXPECT_TRUE(s.script("end\n"));
    uint32_t before = 0, after = 0;
    s.run([&] {
        before = bios_ticks();
        tick_delay(0);
        after = bios_ticks();
    });
    EXPECT_EQ(after, before);
}

// Across midnight the count's reset to 0 is one tick, and DOS's date moves
// on exactly once whichever read of the delay saw the midnight flag: one
// inside the delay, or the first read when midnight passed before the call.
TEST(Timing, DelayAcrossMidnightMovesTheDateOnce) {
    for (bool before_call : {false, true}) {
        SCOPED_TRACE(before_call ? "midnight before the delay" : "midnight during the delay");
        sim::Sim s;
        ASSERT_TRUE(s.script("time 23:59:59\nend\n")) << s.error();
        uint32_t start = 0, end = 0;
        int day_after = 0;
        s.run([&] {
            emu::Machine& m = emu::Machine::current();
            if (before_call) m.advance_to(m.now() + 2000000000LL);
            start = bios_ticks();
            tick_delay(36);
            end = bios_ticks();
            day_after = m.dos_day;
            dos_time();  // DOS must not move the date again
        });
        EXPECT_EQ(day_after, 29);
        EXPECT_EQ(s.machine().dos_day, 29);
        EXPECT_EQ(s.machine().peek(emu::BDA_SEG, emu::BDA_MIDNIGHT), 0);
        uint32_t counted = end >= start ? end - start : end + static_cast<uint32_t>(emu::TICKS_PER_DAY) - start;
        EXPECT_EQ(counted, 36u);
    }
}

TEST(Timing, TunePitchesAndPort61) {
    struct Case {
        uint16_t hz;
        uint16_t divisor;
    } cases[] = {{880, 1355}, {780, 1529}, {580, 2057}};
    for (uint8_t other_bits : {0x30, 0xFC}) {
        sim::Sim s;
        // An empty script has run out at once; `end` runs until the body returns.
        EXPECT_TRUE(s.script("end\n"));
        std::vector<uint16_t> divisors;
        std::vector<uint8_t> during, after;
        s.run([&] {
            outportb(emu::PORT_61, other_bits);
            for (const auto& tc : cases) {
                speaker_freq(tc.hz);
                divisors.push_back(s.machine().speaker->divisor());
                tone(tc.hz, 1);
                after.push_back(inportb(emu::PORT_61));
            }
        });
        ASSERT_EQ(divisors.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(divisors[i], cases[i].divisor);
            EXPECT_EQ(after[i], other_bits) << "port 61h after the tone";
        }
        EXPECT_EQ(s.machine().speaker->mode(), 3);
        // The wiring heard three tones of one tick or less.
        ASSERT_EQ(s.tones().size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(s.tones()[i].hz, emu::PIT_HZ / cases[i].divisor);
            EXPECT_LE(s.tones()[i].ticks, 1);
        }
    }
}

}  // namespace
