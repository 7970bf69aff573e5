// The host wiring: the emulated PC wired to real things. Time is the real
// clock (the system's monotonic clock, in the machine's nanoseconds since power-on); the
// keyboard is the sysop's terminal, the screen is drawn into it; the COM
// ports' lines are serial devices or sockets; the speaker is a sound device
// or the terminal's bell; INT 21h 4Bh runs the sysop's shell.
//
// An idle door sleeps in one wait (system.h) on the terminal, every line and the
// next thing due (the machine's next tick or device event, the key
// decoder's lone-Esc deadline), so a door waiting at a prompt uses no
// measurable CPU and a key or a caller's byte wakes it at once.
//
// A hang-up signal (hangup.h) drops every line at the next look, so the
// door finds its carrier gone as it would on a dropped call; from then on
// its waits do not sleep (its clock jumps to what it waits for), so a pause
// of its own cannot keep it from that look for long. A door that
// has opened no port (local mode, or not yet started its call) watches no
// carrier: it is ended there with 157, as a hang-up ends a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/host/shell.h"
#include "platform/host/sound.h"
#include "platform/host/system.h"

namespace host {

class Terminal;
class HostLine;
class Consoles;
class PageHook;
class NodeTracker;

// The machine's clock on the host: real nanoseconds since a fixed start.
class RealClock {
public:
    RealClock();
    emu::Nanos now() const;

private:
    int64_t start_ns_;
};

// The time of day and date of the host's local time, for the PC's power-on.
struct LocalTime {
    int hour, minute, second;
    int year, month, day;
};
LocalTime local_time_now();

class HostWiring : public emu::Wiring, public ShellHost {
public:
    // terminal and sound may be null (no sysop's terminal; silence).
    HostWiring(Terminal* terminal, Sound* sound);
    ~HostWiring() override;

    // The line of COM port `com` (0-3), once the machine is assembled and
    // before the door starts: the line is looked at once here, so the UART's
    // modem inputs are the line's real state before the door's first MSR
    // read (a UART left at its power-on low DCD reads as a lost carrier).
    // It is also told how much room the door's own receive buffer has
    // (set_receive_room), so every line, however it came, feeds the door
    // no faster than it can take.
    void attach_line(emu::Machine& m, int com, HostLine* line);
    // How many bytes the door's receive buffer behind a UART can still take
    // (see HostLine::set_receive_room), for every line attached from now on.
    void set_receive_room(std::function<int(const emu::Uart&)> room) { receive_room_ = std::move(room); }
    // Every console byte is also appended to this open file (-1 none).
    void set_console_log(int fd) { console_log_ = fd; }
    // Where the door's standard error goes (DOS handle 2), one line at a
    // time without its line end; unset, it goes to the console, as on DOS.
    void set_standard_error(std::function<void(const std::string&)> report) { report_ = std::move(report); }
    // The sysop's consoles (consoles.h; on POSIX the console socket), or
    // null: they see the screen, and their keys are taken as the terminal's
    // are.
    void set_console_server(Consoles* server) { console_server_ = server; }
    // The sysop's page hook (null: none): told of each page's moments, and
    // serviced at every look at the outside world.
    void set_page_hook(PageHook* hook) { page_hook_ = hook; }
    // The node's state (sysop/node_state.h), or null: told of the door's
    // notices and the shell, and asked to read the door's records again at
    // most every REFRESH_INTERVAL.
    void set_node_tracker(NodeTracker* tracker) { node_tracker_ = tracker; }

    emu::Nanos real_now() const { return clock_.now(); }

    // The screen drawn and the lines written out, as the door ends.
    void finish(emu::Machine& m);

    // emu::Wiring
    void service(emu::Machine& m) override;
    void idle(emu::Machine& m, emu::Nanos deadline) override;
    void console_byte(uint8_t b) override;
    bool standard_error(const uint8_t* bytes, uint16_t n) override;
    void speaker(uint32_t hz) override;
    int16_t exec(const char* program, const char* tail) override;
    void door_notice(uint8_t event, const char* text) override;

    // ShellHost
    WaitHandle terminal_handle() override;
    int read_keys(uint8_t* buffer, int room) override;
    void add_line_waits(std::vector<Waitable>& waits) override;
    void serve_lines(emu::Machine& m) override;
    void redraw(emu::Machine& m) override;

    // Platform calls between two looks at the terminal and the lines while
    // the door is busy, and the longest time between two looks.
    static constexpr int CALLS_PER_LOOK = 4096;
    // Platform calls between two readings of the real clock while the door
    // is busy (and between two calls of the wiring's service): a reading
    // (clock_gettime) costs about as much as the rest of a call, and 16
    // calls take well under a microsecond. (64 cut the clock's share of a
    // display further, but the unpaced echo's p99 rose by 0.1-0.2 ms.)
    static constexpr int CALLS_PER_CLOCK = 16;
    static constexpr emu::Nanos LOOK_INTERVAL = 1000000;  // 1 ms
    // While the door is busy, the screen is drawn at most this often.
    static constexpr emu::Nanos DRAW_INTERVAL = 10000000;  // 10 ms
    // The furthest the machine's clock runs ahead of the real one while a
    // paced line sends (HostLine::run_ahead): one BIOS tick, so the tick
    // count the door reads is never more than one ahead of the real time.
    static constexpr emu::Nanos MAX_RUN_AHEAD = 65536 * 1000000000LL / emu::PIT_HZ;
    // The node's caller, level and minutes are read again this often.
    static constexpr emu::Nanos REFRESH_INTERVAL = 250000000;  // 250 ms
    // For this long after power-on they are read at every look while no
    // caller's name is known.
    static constexpr emu::Nanos EARLY_REFRESH = 2000000000;  // 2 s

private:
    void catch_up(emu::Machine& m);
    // quiet: a wait on every handle has just timed out, so there is
    // nothing to read and no need to ask again.
    void look(emu::Machine& m, bool quiet = false);
    void flush_lines();
    // Whether a line holds received bytes to feed between looks.
    void note_holding();
    // True when the screen had changed since the last draw.
    bool draw(emu::Machine& m);
    // How far the machine may now run ahead of the real clock (0: not at all).
    emu::Nanos run_ahead(emu::Machine& m) const;
    // A hang-up signal has come (hangup.h): every line is dropped.
    void hang_up(emu::Machine& m);

    RealClock clock_;
    Terminal* terminal_;
    Sound* sound_;
    HostLine* lines_[4] = {};
    int console_log_ = -1;
    std::function<void(const std::string&)> report_;
    std::string report_line_;  // standard error's line so far
    Consoles* console_server_ = nullptr;
    PageHook* page_hook_ = nullptr;
    NodeTracker* node_tracker_ = nullptr;
    emu::Nanos refreshed_at_ = 0;
    std::function<int(const emu::Uart&)> receive_room_;
    uint64_t looked_calls_ = 0;     // the machine's boundaries at the last look
    uint64_t clock_read_at_ = 0;    // and at the last reading of the clock
    bool holding_ = false;
    emu::Nanos real_at_ = 0;     // the real clock as last read
    emu::Nanos looked_at_ = 0;   // the real clock at the last look
    emu::Nanos drawn_at_ = 0;
    // The screen as last drawn: its cell count and cursor (emu::Video).
    uint32_t drawn_cells_ = 0;
    int drawn_cursor_ = -1;
    bool in_shell_ = false;
    bool hung_up_ = false;
    std::vector<Waitable> idle_waits_;  // kept, so a tick's sleep allocates nothing
};

}  // namespace host
