// The PC speaker on the host: the tones the door plays through PIT channel 2
// reach a sound device when one opens (SDL2 audio, a square wave at the
// tone's frequency), else the sysop's terminal rings its bell once per tune.
// Nothing here is ever an error: a machine without sound just stays quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/emu/machine.h"

namespace host {

// Tones closer together than this belong to one tune (the page alert plays
// three short tones, then waits about a second before the next cycle).
constexpr emu::Nanos TUNE_GAP = 1000000000LL;

class Sound {
public:
    virtual ~Sound() = default;
    // The speaker started at hz (> 0) or stopped (0), at real time `now`.
    virtual void speaker(uint32_t hz, emu::Nanos now) = 0;
};

// The bell stand-in: one ring at the first tone of every tune.
class BellSound : public Sound {
public:
    explicit BellSound(std::function<void()> ring) : ring_(std::move(ring)) {}
    void speaker(uint32_t hz, emu::Nanos now) override;

private:
    std::function<void()> ring_;
    bool sounding_ = false;
    emu::Nanos last_sound_ = -1;  // when the speaker last sounded; -1 never
};

// For tests: every change of the speaker as it came, and the bells the
// bell stand-in would have rung for them.
class RecordingSound : public Sound {
public:
    struct Change {
        emu::Nanos at;
        uint32_t hz;
    };
    RecordingSound();
    void speaker(uint32_t hz, emu::Nanos now) override;
    const std::vector<Change>& changes() const { return changes_; }
    int bells() const { return bells_; }

private:
    std::vector<Change> changes_;
    int bells_ = 0;
    BellSound bell_;
};

// SDL2 audio when a playback device opens at the first tone (SUMBREL_SOUND=bell
// skips it, SUMBREL_SOUND=off gives silence), else the bell stand-in with
// `ring`.
std::unique_ptr<Sound> open_sound(std::function<void()> ring);

// The system's sound device, opened now, or null when there is none (the
// system's part of open_sound, in posix/ and win32/).
std::unique_ptr<Sound> open_sound_device();

}  // namespace host
