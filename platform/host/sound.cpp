// The speaker's sound on the host: SDL2 audio, the terminal bell, silence.
#include "platform/host/sound.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace host {

void BellSound::speaker(uint32_t hz, emu::Nanos now) {
    if (hz == 0) {
        if (sounding_) last_sound_ = now;
        sounding_ = false;
        return;
    }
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

constexpr int SAMPLE_RATE = 44100;
constexpr int16_t AMPLITUDE = 6000;  // a speaker, not a siren

// A square wave at the frequency the main thread sets; the audio thread
// only reads it.
class SdlSound : public Sound {
public:
    ~SdlSound() override {
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool open() {
        // The terminal's own handlers restore it on SIGINT and SIGTERM;
        // SDL must not put its own in their place.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        SDL_AudioSpec want;
        std::memset(&want, 0, sizeof want);
        want.freq = SAMPLE_RATE;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 512;  // about 12 ms: a short tone stays short
        want.callback = &SdlSound::fill;
        want.userdata = this;
        SDL_AudioSpec got;
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
        if (device_ == 0) return false;
        rate_ = got.freq;
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    void speaker(uint32_t hz, emu::Nanos) override { hz_.store(hz); }

private:
    static void fill(void* self, Uint8* stream, int len) {
        auto* s = static_cast<SdlSound*>(self);
        auto* out = reinterpret_cast<int16_t*>(stream);
        int n = len / 2;
        uint32_t hz = s->hz_.load();
        for (int i = 0; i < n; ++i) {
            if (hz == 0 || hz * 2 > static_cast<uint32_t>(s->rate_)) {
                out[i] = 0;
                continue;
            }
            // The phase in units of one sample times hz: a half period is
            // rate/2 of them.
            s->phase_ = (s->phase_ + hz) % static_cast<uint32_t>(s->rate_);
            out[i] = s->phase_ * 2 < static_cast<uint32_t>(s->rate_) ? AMPLITUDE : -AMPLITUDE;
        }
    }

    SDL_AudioDeviceID device_ = 0;
    int rate_ = SAMPLE_RATE;
    uint32_t phase_ = 0;
    std::atomic<uint32_t> hz_{0};
};

// Audio back ends report what they cannot find on standard error, which is
// often the sysop's screen: keep them quiet while the device is sought.
class StderrMuted {
public:
    StderrMuted() {
        saved_ = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~StderrMuted() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrMuted(const StderrMuted&) = delete;
    StderrMuted& operator=(const StderrMuted&) = delete;

private:
    int saved_ = -1;
};

}  // namespace

std::unique_ptr<Sound> open_sound(std::function<void()> ring) {
    const char* choice = std::getenv("SUMBREL_SOUND");
    std::string want = choice ? choice : "";
    if (want == "off") return std::make_unique<SilentSound>();
    if (want != "bell") {
        auto sdl = std::make_unique<SdlSound>();
        bool opened;
        {
            StderrMuted quiet;
            opened = sdl->open();
        }
        if (opened) return sdl;
    }
    return std::make_unique<BellSound>(std::move(ring));
}

}  // namespace host
