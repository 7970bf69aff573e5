// DOOR32.SYS served to the door as DOOR.SYS (see door32.h).
#include <fstream>
#include <string>
#include <vector>

#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"
#include "platform/host/door32.h"

namespace host {

namespace {

// DOS names are matched in any case, ASCII only, as DOS matches them.
bool is_door_sys(const std::string& dos_name) {
    static constexpr char NAME[] = "DOOR.SYS";
    if (dos_name.size() != sizeof NAME - 1) return false;
    for (size_t i = 0; i < dos_name.size(); ++i) {
        char c = dos_name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != NAME[i]) return false;
    }
    return true;
}

// Whether the door's environment sets SUMBREL_COM1 (empty is unset); the
// first entry counts, as getenv() takes it.
bool com1_named(const std::vector<std::string>& environment) {
    static const std::string NAME = "SUMBREL_COM1=";
    for (const std::string& e : environment)
        if (e.compare(0, NAME.size(), NAME) == 0) return e.size() > NAME.size();
    return false;
}

}  // namespace

void serve_door32(emu::Machine& m, std::function<void(const std::string&)> report,
                  std::function<void(const Door32&)> served) {
    m.files->set_missing_file_source([&m, report, served](const std::string& folder, const std::string& dos_name,
                                                          std::string* contents) {
        if (!is_door_sys(dos_name)) return false;
        std::string path = emu::DosFiles::host_entry(folder, "DOOR32.SYS");
        if (path.empty()) return false;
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
        *contents = door_sys_from_door32(d, com1_named(m.environment));
        if (served) served(d);
        return true;
    });
}

}  // namespace host
