// The speaker on the host without a sound device: the terminal's bell once
// per tune, a tune being tones with gaps under a second.
#include <gtest/gtest.h>

#include "platform/host/sound.h"

namespace {

constexpr emu::Nanos MS = 1000000;

TEST(Sound, BellOncePerTune) {
    host::RecordingSound r;
    // The page alert: three tones with short gaps...
    emu::Nanos t = 0;
    for (uint32_t hz : {1000u, 1500u, 2000u}) {
        r.speaker(hz, t);
        r.speaker(0, t + 110 * MS);
        t += 165 * MS;
    }
    EXPECT_EQ(r.bells(), 1);
    // ...a change of pitch without silence between is the same tune...
    r.speaker(800, t);
    r.speaker(900, t + 50 * MS);
    r.speaker(0, t + 100 * MS);
    EXPECT_EQ(r.bells(), 1);
    // ...and after a pause of a second and more, the next cycle's tune.
    t += 100 * MS + host::TUNE_GAP;
    r.speaker(1000, t);
    r.speaker(0, t + 110 * MS);
    EXPECT_EQ(r.bells(), 2);
    ASSERT_EQ(r.changes().size(), 11u);
    EXPECT_EQ(r.changes()[0].hz, 1000u);
    EXPECT_EQ(r.changes()[1].hz, 0u);
    EXPECT_EQ(r.changes()[1].at, 110 * MS);
}

TEST(Sound, StopWithoutToneRingsNothing) {
    host::RecordingSound r;
    r.speaker(0, 0);
    r.speaker(0, 5 * host::TUNE_GAP);
    EXPECT_EQ(r.bells(), 0);
}

}  // namespace
