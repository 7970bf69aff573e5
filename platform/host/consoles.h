// The sysop's consoles beside the terminal (on POSIX the console socket,
// sysop/console_server.h), as the wiring serves them: they see the screen,
// their keys are taken as the terminal's are, and they are waited on
// wherever the lines are.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/host/system.h"

namespace emu {
class Keyboard;
class Video;
}  // namespace emu

namespace host {

class Consoles {
public:
    virtual ~Consoles() = default;
    // Consoles may attach now.
    virtual bool is_open() const = 0;
    // The handles to wait on for them.
    virtual void add_waits(std::vector<Waitable>& waits) const = 0;
    // When time alone must bring a console's key (a lone ESC), or NEVER.
    virtual emu::Nanos next_deadline() const = 0;
    // Takes new consoles, sends queued output, notices consoles gone;
    // known_quiet: a wait on their handles has just timed out.
    virtual void service(emu::Nanos now, bool known_quiet) = 0;
    // Their keys into the BIOS keyboard buffer, as far as it has room.
    virtual void take_keys(emu::Keyboard& keyboard, emu::Nanos now) = 0;
    // Their bytes undecoded (for the shell): the count, 0 none now.
    virtual int read_raw(uint8_t* buffer, int room) = 0;
    // The screen as it is now.
    virtual void draw(const emu::Video& video) = 0;
};

}  // namespace host
