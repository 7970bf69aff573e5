// The door's run on the host, as every system's `sumbrel` does it: the
// call's line opened from the drop file's port, the machine assembled
// around the wiring, the door started on it and its exit code taken.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/host/call_port.h"
#include "platform/host/host_wiring.h"
#include "platform/host/lines.h"

namespace host {

// The room left in the door's receive ring once it has opened `uart`'s
// port (HostWiring::set_receive_room). Its interrupt handler makes room for
// a new byte in a full ring by dropping the oldest; on a line with no
// character time a caller's paste could fill it faster than the door
// reads, so the line lets in no more than this, and the rest waits in the
// line.
int door_ring_room(const emu::Uart& uart);

// "HH:MM:SS" into its parts; false (and nothing changed) for anything else.
bool parse_time(const char* s, int* h, int* m, int* sec);

// The hang-up signals (hangup.h) installed, first thing: they put the
// sysop's terminal back, and know the door's exit path.
void install_door_hangups();

// The PC the door runs on: host paths, its time of day at power-on `now`'s
// (or SUMBREL_TIME's, `time_setting`, when that is HH:MM:SS), and no serial
// card until the call's line gives its port one (open_call_line).
emu::PcOptions door_pc_options(const LocalTime& now, const char* time_setting);

// Opens the line of the call's port: `setting` is its SUMBREL_COMn (null:
// unset), which wins over a DOOR32.SYS's handle; "none" leaves the port
// without a line. On success the port gets its UART in `options`; a line
// that fails is told in one line in *failures, and the door then finds no
// UART there.
std::unique_ptr<HostLine> open_call_line(const CallPort& call, const char* setting, emu::PcOptions& options,
                                         const CallerWait& wait_for_caller, std::vector<std::string>* failures);

struct DoorRun {
    emu::PcOptions options;
    LocalTime now{};
    // The door's environment, "NAME=VALUE", and the shell it names when it
    // has no COMSPEC of its own.
    std::vector<std::string> environment;
    std::string default_comspec;
    HostLine* line = nullptr;
    int com = -1;
    // Shown on the door's screen at its start, and with what DOOR32.SYS has
    // to tell appended.
    std::vector<std::string>* failures = nullptr;
    // The door's command-line arguments after its program name.
    std::vector<std::string> args;
    PageHook* page_hook = nullptr;
    // Just before the door starts; after it has ended, with its exit status.
    std::function<void()> starts;
    std::function<void(int status)> ended;
};

// Runs the door on a machine wired to `wiring` until it exits; returns its
// exit code (-99 as the board sees it, 157, once masked to 0-255).
int run_door(HostWiring& wiring, DoorRun& run);

}  // namespace host
