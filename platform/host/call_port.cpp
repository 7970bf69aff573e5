// The door's readers run ahead of the door (see call_port.h).
#include "platform/host/call_port.h"

#include <cstring>

#include "app/app.h"
#include "door/door.h"

namespace host {

namespace {

// The readers' PC: no terminal, no line, and whatever they write (a "Could
// Not Read" message) goes nowhere; the door says it again itself.
class QuietWiring : public emu::Wiring {
public:
    void service(emu::Machine&) override {}
    void idle(emu::Machine& m, emu::Nanos deadline) override {
        if (deadline != emu::NEVER) m.advance_to(deadline);
    }
};

// The master 8259 has lines 0-7 (Machine::set_irq_line takes no other): a
// card set to any other IRQ interrupts nothing. The door refuses such an
// IRQ before it looks at the card.
constexpr int NO_IRQ_LINE = 8;

// The door's records as the process started them, put back byte for byte
// (DoorContext has a volatile member, so no assignment).
struct SavedRecords {
    SavedRecords() {
        std::memcpy(&config, &cfg, sizeof cfg);
        std::memcpy(static_cast<void*>(&context), static_cast<const void*>(&ctx), sizeof ctx);
    }
    ~SavedRecords() {
        std::memcpy(&cfg, &config, sizeof cfg);
        std::memcpy(static_cast<void*>(&ctx), static_cast<const void*>(&context), sizeof ctx);
    }
    SavedRecords(const SavedRecords&) = delete;
    SavedRecords& operator=(const SavedRecords&) = delete;

    DoorConfig config;
    DoorContext context;
};

}  // namespace

CallPort find_call_port(int argc, char** argv, const std::vector<std::string>& environment) {
    CallPort call;
    SavedRecords saved;
    QuietWiring wiring;
    emu::Machine m(&wiring);
    emu::PcOptions options;
    options.host_paths = true;
    for (emu::UartSlot& u : options.uarts) u.chip = emu::UartChip::None;
    emu::assemble_pc(m, options);
    m.environment = environment;
    // The same stand-in as the door's, told nothing it finds wrong: the door
    // reports that itself.
    serve_door32(m, [](const std::string&) {}, [&call](const Door32& d) { call.door32 = d; });

    const char* path = argc > 1 ? argv[1] : DEFAULT_CONFIG;
    try {
        DosStream* f = read_config(path);
        call.irq = cfg.com_irq;
        call.base = cfg.com_base;
        stream_close(f);
    } catch (const emu::MachineExit&) {
        // read_config ends the door when the file cannot be opened.
        call.found = CallPort::Found::NoConfig;
        return call;
    }
    if (read_door_sys() != 0) {
        call.found = CallPort::Found::NoDropFile;
        return call;
    }
    if (ctx.local_mode) {
        call.found = CallPort::Found::Local;
        return call;
    }
    call.found = CallPort::Found::Port;
    // A port index the PC has no port for is left for the door to refuse.
    call.com = ctx.port_index >= 0 && ctx.port_index < 4 ? ctx.port_index : -1;
    return call;
}

emu::UartSlot call_port_slot(const CallPort& call) {
    emu::UartSlot slot;
    slot.chip = emu::UartChip::U16550;
    if (call.com < 2) return slot;  // the standard base and IRQ
    // A base of 0 (item 5 missing or no hex number) is where no card can
    // sit: the card keeps its standard base, and the door, looking at port
    // 0, finds nothing there and says it cannot open the port.
    slot.base = call.base;
    slot.irq = call.irq >= 0 && call.irq < NO_IRQ_LINE ? call.irq : NO_IRQ_LINE;
    return slot;
}

}  // namespace host
