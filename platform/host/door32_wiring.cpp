// DOOR32.SYS served to the door as DOOR.SYS, and the call it hands over
// wired to COM1 (see door32.h).
#include <strings.h>

#include <fstream>

#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"
#include "platform/emu/uart.h"
#include "platform/host/door32.h"
#include "platform/host/host_wiring.h"
#include "platform/host/lines.h"

namespace host {

namespace {

bool is_door_sys(const std::string& dos_name) { return ::strcasecmp(dos_name.c_str(), "DOOR.SYS") == 0; }

}  // namespace

void serve_door32(emu::Machine& m, HostWiring& wiring, bool com1_named, std::unique_ptr<HostLine>& line,
                  std::function<void(const std::string&)> report) {
    m.files->set_missing_file_source([&m, &wiring, com1_named, &line, report](
                                         const std::string& folder, const std::string& dos_name,
                                         std::string* contents) {
        if (!is_door_sys(dos_name)) return false;
        int16_t err = 0;
        std::string path = m.files->host_path((folder + "/DOOR32.SYS").c_str(), &err);
        if (path.empty() || err != 0) return false;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string text(Door32::MAX_READ, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        Door32 d = parse_door32(text);
        if (d.comm < 0) {
            report("DOOR32.SYS: line 1 is no comm type (0 local, 1 serial, 2 telnet): " + path);
            return false;
        }
        *contents = door_sys_from_door32(d);
        // The door opens DOOR.SYS once; a second open serves the same text
        // and leaves the line as it is.
        if (d.comm == Door32::LOCAL || com1_named || line) return true;
        std::string setting = door32_line_setting(d);
        std::string error = "DOOR32.SYS: line 2 is no descriptor";
        if (!setting.empty()) line = open_line(0, setting.c_str(), &error);
        if (!line) {
            // COM1 stays as it was: the door then says it cannot open the
            // port, or finds no carrier.
            report(error);
            return true;
        }
        emu::connect_com_port(m, 0, line.get());
        wiring.attach_line(m, 0, line.get());
        return true;
    });
}

}  // namespace host
