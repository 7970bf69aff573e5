// The speaker's sound on the host: a sound device (posix/sound_device.cpp),
// the terminal bell, silence.
#include "platform/host/sound.h"

#include <cstdlib>
#include <string>

namespace host {

void BellSound::speaker(uint32_t hz, emu::Nanos now) {
    if (hz == 0) {
        // Only the stop that ends a tone is timed; a repeated stop leaves last_sound_ alone and
        // cannot lengthen the tune.
        if (sounding_) last_sound_ = now;
        sounding_ = false;
        return;
    }
    // A change of pitch without a stop never rings. After a stop at 5.0 s, a tone at 5.9 s
    // continues the tune, one at 6.0 s rings.
    bool new_tune = !sounding_ && (last_sound_ < 0 || now - last_sound_ >= TUNE_GAP);
    sounding_ = true;
    last_sound_ = now;
    if (new_tune && ring_) ring_();
}

RecordingSound::RecordingSound() : bell_([this] { ++bells_; }) {}

void RecordingSound::speaker(uint32_t hz, emu::Nanos now) {
    changes_.push_back({now, hz});
    bell_.speaker(hz, now);
}

namespace {

class SilentSound : public Sound {
public:
    void speaker(uint32_t, emu::Nanos) override {}
};

// The sound device sought at the first tone, the bell when none opens.
class FirstToneSound : public Sound {
public:
    explicit FirstToneSound(std::function<void()> ring) : ring_(std::move(ring)) {}

    void speaker(uint32_t hz, emu::Nanos now) override {
        if (chosen_ == nullptr) {
            // A stop before any tone has nothing to silence, so it does not open the device.
            if (hz == 0) return;
            chosen_ = open_sound_device();
            // Moving ring_ away is fine: chosen_ is set from here on, so this branch cannot run
            // twice.
            if (chosen_ == nullptr) chosen_ = std::make_unique<BellSound>(std::move(ring_));
        }
        chosen_->speaker(hz, now);
    }

private:
    std::function<void()> ring_;
    std::unique_ptr<Sound> chosen_;
};

}  // namespace

std::unique_ptr<Sound> open_sound(std::function<void()> ring) {
    const char* choice = std::getenv("SUMBREL_SOUND");
    std::string want = choice ? choice : "";
    // Unset or unrecognised values fall through to the device search.
    if (want == "off") return std::make_unique<SilentSound>();
    if (want == "bell") return std::make_unique<BellSound>(std::move(ring));
    return std::make_unique<FirstToneSound>(std::move(ring));
}

}  // namespace host
