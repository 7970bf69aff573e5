// DOOR32.SYS, the drop file of modern boards, read for a door that reads
// DOOR.SYS. A board that writes only DOOR32.SYS (eleven lines: comm type,
// handle, rate, board name, user record, real name, alias, security level,
// minutes left, emulation, node) gets the door's DOOR.SYS synthesised from
// it, so the door's own drop-file reader runs unchanged. Everything
// DOOR32.SYS does not carry is written as zero, "N", an empty line or a
// date of zeros, as the field's kind allows.
//
// The file is the board's, but its text fields come from the caller (names
// are typed at sign-up), so the reader takes nothing as given: lines end at
// CR LF, a lone LF or a lone CR; a Ctrl-Z or the end of the file ends the
// file, missing lines are empty; only the first MAX_READ bytes are read, a
// line keeps at most LINE_CAP bytes, control characters in a text become
// blanks, and a number is its leading digits, cut to its field's range.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host {

struct Door32 {
    static constexpr size_t MAX_READ = 4096;
    static constexpr size_t LINE_CAP = 80;

    enum Comm : int { LOCAL = 0, SERIAL = 1, TELNET = 2 };
    int comm = -1;          // line 1; -1 when it is not 0, 1 or 2
    int64_t handle = -1;    // line 2; -1 when it is not a number
    int64_t rate = 0;       // line 3
    std::string board;      // line 4
    int64_t record = 0;     // line 5
    std::string real_name;  // line 6
    std::string alias;      // line 7
    int64_t level = 0;      // line 8
    int64_t minutes = 0;    // line 9
    int64_t emulation = 0;  // line 10: 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 MaxGfx
    int64_t node = 0;       // line 11
};

// The fields of a DOOR32.SYS text (at most MAX_READ bytes of it are looked
// at). Always gives a record; `comm` says whether the file is usable.
Door32 parse_door32(const std::string& text);

// The DOOR.SYS that stands for it: 52 lines, each ended by CR LF and none
// longer than the door's reader takes in one read. The caller's name on
// the door's screens and status line is the alias (a board's callers are
// known by it), or the real name when the alias is empty. The port is COM1,
// or none (local) for comm type 0; with `line_named` (the sysop has set
// SUMBREL_COM1) it is COM1 whatever the comm type: the sysop's line wins
// over the file's, comm type 0 included.
std::string door_sys_from_door32(const Door32& d, bool line_named = false);

// The COM port line setting for the call a DOOR32.SYS hands over, in
// SUMBREL_COMn's form: "fd:N,telnet" for a telnet socket (the board has
// negotiated already), "fd:N" for a serial device's descriptor; "" when
// the door runs local or the handle is not usable.
std::string door32_line_setting(const Door32& d);

}  // namespace host

// -- the wiring

namespace emu {
class Machine;
}

namespace host {

// Lets the machine's DOS serve DOOR.SYS from DOOR32.SYS: when the door opens
// DOOR.SYS in a folder that lacks it but holds DOOR32.SYS (names matched
// without regard to case), it reads the DOOR.SYS above. `report` hears one
// line for each thing that did not work (a file without a comm type is
// served as no file, so the door says it cannot read DOOR.SYS, as with no
// file at all); `served`, when given, hears the record of each file served.
// The call the file hands over (comm type 1 or 2) is COM1's line: the door's
// start-up opens it (door32_line_setting) before the door runs, once it
// knows the call is on COM1 (call_port.h). A SUMBREL_COM1 in the machine's
// environment names COM1's line instead, whatever the comm type.
void serve_door32(emu::Machine& m, std::function<void(const std::string&)> report,
                  std::function<void(const Door32&)> served = {});

}  // namespace host
