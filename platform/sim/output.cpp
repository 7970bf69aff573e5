// The text forms of sumbrel-sim's output: script-style escapes and CP437
// shown as UTF-8.
#include <cstdio>
#include <string>

#include "platform/emu/cp437.h"
#include "platform/sim/sim.h"

namespace sim {

namespace {

void append_escaped(std::string& out, uint8_t c) {
    switch (c) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
    }
    if (c >= 0x20 && c <= 0x7E) {
        out += static_cast<char>(c);
        return;
    }
    // Lowercase hex, as the door's own texts write their escapes (\x1b).
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

}  // namespace

std::string escape_text(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) append_escaped(out, static_cast<uint8_t>(ch));
    return out;
}

std::string escape_bytes(const std::string& bytes) {
    std::string out;
    bool open_line = false;
    for (char ch : bytes) {
        append_escaped(out, static_cast<uint8_t>(ch));
        open_line = true;
        if (ch == '\n') {
            out += '\n';
            open_line = false;
        }
    }
    // A last line without its \n still ends the output line.
    if (open_line) out += '\n';
    return out;
}

std::string cp437_to_utf8(uint8_t c) {
    std::string out;
    emu::append_cp437_utf8(c, out);
    return out;
}

}  // namespace sim
