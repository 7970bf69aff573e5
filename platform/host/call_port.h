// The port the call uses, as the door itself finds it, before the door
// starts.
//
// The door learns its COM port from the drop file while it starts, and for
// COM3 and COM4 the card's IRQ and base port from its configuration (items 4
// and 5), which a DOS sysop sets to match the card's jumpers. The Linux door
// must know them earlier: it opens only the line of that port (a door never
// takes another node's modem), a tcp-listen line waits for its caller while
// the sysop's terminal is still as the shell left it, and the emulated PC is
// built with that port's card where the configuration says it is.
//
// So the door's own readers (read_config for items 1-5, read_door_sys) run
// first, on an emulated PC of their own with the same environment, the same
// paths and the same DOOR.SYS-from-DOOR32.SYS stand-in as the door's. Their
// records (cfg, ctx) are put back as they were afterwards, so the door reads
// everything again itself, exactly as it would have; only what they found is
// kept here. The files a board writes before it starts the door do not
// change while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/host/door32.h"

namespace host {

struct CallPort {
    enum class Found {
        NoConfig,    // the configuration cannot be read: the door ends with 1
        NoDropFile,  // nor can the drop file: the door ends with 1
        Local,       // COM0: the door runs on the sysop's screen alone
        Port,        // a port: com says which
    };
    Found found = Found::NoConfig;
    // The port the door opens (0 for COM1 ... 3 for COM4); -1 for a port no
    // PC has (COM5 and beyond), which the door refuses.
    int com = -1;
    // The configuration's items 4 and 5, as the door read them.
    int16_t irq = 0;
    uint16_t base = 0;
    // The drop folder held DOOR32.SYS and no DOOR.SYS: its record.
    std::optional<Door32> door32;
};

// Runs the door's readers as door_main would with these arguments (argv[1],
// when present, is the configuration's path) and this environment (the
// door's, NAME=VALUE).
CallPort find_call_port(int argc, char** argv, const std::vector<std::string>& environment);

// Where the card of the call's port sits: COM1 and COM2 at their standard
// base and IRQ, whatever items 4 and 5 say (the door uses them for COM3 and
// COM4 only), COM3 and COM4 where the items put them.
emu::UartSlot call_port_slot(const CallPort& call);

}  // namespace host
