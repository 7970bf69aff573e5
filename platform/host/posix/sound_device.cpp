// The speaker's sound device on POSIX: SDL2 audio, loaded at the first tone
// (see sound.h).
#include <SDL.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/sound.h"

namespace host {

namespace {

// SDL2 and the libraries it pulls in (some fifty: X11, Wayland, PulseAudio,
// ALSA) are loaded only when a tune first plays: linked in, they took most
// of the door's start-up, before the first byte went out on the line.
constexpr char SDL_LIBRARY[] = "libSDL2-2.0.so.0";

struct SdlApi {
    decltype(&SDL_SetHint) set_hint = nullptr;
    decltype(&SDL_InitSubSystem) init_subsystem = nullptr;
    decltype(&SDL_QuitSubSystem) quit_subsystem = nullptr;
    decltype(&SDL_OpenAudioDevice) open_audio_device = nullptr;
    decltype(&SDL_PauseAudioDevice) pause_audio_device = nullptr;
    decltype(&SDL_CloseAudioDevice) close_audio_device = nullptr;
    bool loaded = false;
};

template <typename F>
bool load_symbol(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

// The library stays loaded for the rest of the run; nullptr when it is not
// on this machine.
const SdlApi* sdl_api() {
    static SdlApi api;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void* lib = dlopen(SDL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) {
            api.loaded = load_symbol(lib, "SDL_SetHint", &api.set_hint) &&
                         load_symbol(lib, "SDL_InitSubSystem", &api.init_subsystem) &&
                         load_symbol(lib, "SDL_QuitSubSystem", &api.quit_subsystem) &&
                         load_symbol(lib, "SDL_OpenAudioDevice", &api.open_audio_device) &&
                         load_symbol(lib, "SDL_PauseAudioDevice", &api.pause_audio_device) &&
                         load_symbol(lib, "SDL_CloseAudioDevice", &api.close_audio_device);
        }
    }
    return api.loaded ? &api : nullptr;
}

constexpr int SAMPLE_RATE = 44100;
constexpr int16_t AMPLITUDE = 6000;  // a speaker, not a siren

// A square wave at the frequency the main thread sets; the audio thread
// only reads it.
class SdlSound : public Sound {
public:
    ~SdlSound() override {
        if (sdl_ == nullptr) return;
        if (device_ != 0) sdl_->close_audio_device(device_);
        sdl_->quit_subsystem(SDL_INIT_AUDIO);
    }

    bool open() {
        const SdlApi* sdl = sdl_api();
        if (sdl == nullptr) return false;
        // The terminal's own handlers restore it on SIGINT and SIGTERM;
        // SDL must not put its own in their place.
        sdl->set_hint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (sdl->init_subsystem(SDL_INIT_AUDIO) != 0) return false;
        sdl_ = sdl;
        SDL_AudioSpec want;
        std::memset(&want, 0, sizeof want);
        want.freq = SAMPLE_RATE;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 512;  // about 12 ms: a short tone stays short
        want.callback = &SdlSound::fill;
        want.userdata = this;
        SDL_AudioSpec got;
        device_ = sdl_->open_audio_device(nullptr, 0, &want, &got, 0);
        if (device_ == 0) return false;
        rate_ = got.freq;
        sdl_->pause_audio_device(device_, 0);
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

    const SdlApi* sdl_ = nullptr;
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

// Whether any sound server or device could be there for SDL2 to open: on a
// machine with none (most servers that run a BBS) SDL2 is not even loaded,
// which keeps some fifty libraries and 6 MB out of the door.
bool audio_may_exist() {
    if (std::getenv("SDL_AUDIODRIVER") != nullptr || std::getenv("PULSE_SERVER") != nullptr) return true;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
        for (const char* sock : {"/pulse/native", "/pipewire-0"}) {
            std::string path = std::string(run) + sock;
            if (::access(path.c_str(), F_OK) == 0) return true;
        }
    }
    if (::access("/dev/dsp", F_OK) == 0) return true;
    DIR* snd = ::opendir("/dev/snd");
    if (snd == nullptr) return false;
    bool pcm = false;
    while (dirent* e = ::readdir(snd)) {
        if (std::strncmp(e->d_name, "pcm", 3) == 0) pcm = true;
    }
    ::closedir(snd);
    return pcm;
}

}  // namespace

std::unique_ptr<Sound> open_sound_device() {
    if (!audio_may_exist()) return nullptr;
    auto sdl = std::make_unique<SdlSound>();
    StderrMuted quiet;
    if (!sdl->open()) return nullptr;
    return sdl;
}

}  // namespace host
