// The door's run on the host (see door_run.h).
#include "platform/host/door_run.h"

#include <climits>
#include <cstring>

#include "app/app.h"
#include "platform/emu/console.h"
#include "platform/host/door32.h"
#include "platform/host/hangup.h"
#include "platform/host/page_hook.h"
#include "platform/host/terminal.h"
// Last: its `ring` is a name the headers above use for their own parameters.
#include "comm/comm.h"
#include "door/door.h"

namespace host {

namespace {

// What DOS would hand the door as its program's path.
constexpr const char* PROGRAM_PATH = "C:\\SUMBREL.EXE";

}  // namespace

int door_ring_room(const emu::Uart& uart) {
    const uint8_t* start = ring.ring_start;
    if (start == nullptr || ports.base_port != uart.base()) return INT_MAX;
    long size = ring.ring_end - start;
    long used = (ring.ring_write - ring.ring_read + size) % size;
    return static_cast<int>(size - 1 - used);  // a full ring holds size - 1
}

bool parse_time(const char* s, int* h, int* m, int* sec) {
    if (s == nullptr || std::strlen(s) != 8 || s[2] != ':' || s[5] != ':') return false;
    auto two = [&](int at, int max, int* out) {
        if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
        *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
        return *out <= max;
    };
    int hh, mm, ss;
    if (!two(0, 23, &hh) || !two(3, 59, &mm) || !two(6, 59, &ss)) return false;
    *h = hh;
    *m = mm;
    *sec = ss;
    return true;
}

void install_door_hangups() {
    install_hangup_signals();
    hangup_set_restorer(Terminal::restore_from_signal);
    hangup_watch_exit(&exit_running, &exit_code);
}

emu::PcOptions door_pc_options(const LocalTime& now, const char* time_setting) {
    emu::PcOptions options;
    options.host_paths = true;
    options.hour = now.hour;
    options.minute = now.minute;
    options.second = now.second;
    parse_time(time_setting, &options.hour, &options.minute, &options.second);
    for (emu::UartSlot& u : options.uarts) u.chip = emu::UartChip::None;
    return options;
}

std::unique_ptr<HostLine> open_call_line(const CallPort& call, const char* setting, emu::PcOptions& options,
                                         const CallerWait& wait_for_caller, std::vector<std::string>* failures) {
    std::unique_ptr<HostLine> line;
    if (call.com < 0) return line;
    std::string handed_over;
    std::string error;
    // A SUMBREL_COM1 the sysop sets wins over the handle.
    if (call.door32 && call.com == 0 && (setting == nullptr || *setting == '\0')) {
        handed_over = door32_line_setting(*call.door32);
        setting = handed_over.c_str();
        if (handed_over.empty()) error = "DOOR32.SYS: line 2 is no descriptor";
    }
    if (setting != nullptr && std::strcmp(setting, "none") == 0) {
        // No card at that port: the door says it cannot open it.
    } else if (error.empty() && (line = open_line(call.com, setting, &error, {}, wait_for_caller))) {
        options.uarts[call.com] = call_port_slot(call);
        options.lines[call.com] = line.get();
    } else {
        failures->push_back(error);
    }
    return line;
}

int run_door(HostWiring& wiring, DoorRun& run) {
    int code = 0;
    emu::Machine m(&wiring);
    // The clock is the real one: a platform call costs what it takes.
    m.call_cost = 0;
    // The door's two looks for a key at each line's end are not a wait
    // (see Machine::idle_grace): on an unpaced line they would hold every
    // line of a display for a tick.
    m.idle_grace = 1;
    // A door waiting at a prompt goes once round its loop a tick.
    m.keep_idle_site = true;
    emu::assemble_pc(m, run.options);
    m.dos_year = run.now.year;
    m.dos_month = run.now.month;
    m.dos_day = run.now.day;
    bool has_comspec = false;
    for (const std::string& e : run.environment) {
        m.environment.push_back(e);
        if (e.compare(0, 8, "COMSPEC=") == 0) has_comspec = true;
    }
    // DOS always names its command interpreter, and the door looks for
    // one on PATH only in DOS's form (';' between entries): name the
    // shell the host would run.
    if (!has_comspec) m.environment.push_back("COMSPEC=" + run.default_comspec);
    if (run.line != nullptr) wiring.attach_line(m, run.com, run.line);
    // A line the sysop named and that failed is shown at once, on the
    // screen's top row, where the door's own message will follow it.
    auto show = [&m](const std::string& f) {
        for (char c : "sumbrel: " + f + "\r\n") m.console->write(static_cast<uint8_t>(c));
    };
    for (const std::string& f : *run.failures) show(f);
    serve_door32(m, [&](const std::string& f) {
        run.failures->push_back(f);
        show(f);
    });
    std::vector<std::string> args = {PROGRAM_PATH};
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<char*> door_argv;
    for (std::string& a : args) door_argv.push_back(a.data());
    door_argv.push_back(nullptr);
    if (run.starts) run.starts();
    hangup_door_starts();
    try {
        door_main(static_cast<int>(args.size()), door_argv.data());
    } catch (const emu::MachineExit& e) {
        code = e.code;
    }
    hangup_door_ended(code);
    if (run.page_hook != nullptr) run.page_hook->door_ended();
    if (run.ended) run.ended(code & 0xFF);
    wiring.finish(m);
    return code;
}

}  // namespace host
