// DOOR32.SYS read into the DOOR.SYS the door reads (see door32.h).
#include "platform/host/door32.h"

#include <climits>
#include <vector>

namespace host {

namespace {

constexpr char CTRL_Z = 0x1A;
// Beyond this a number is no count a board means; the field's own range
// cuts it further.
constexpr int64_t NUMBER_MAX = 1000000000000LL;
// DOOR.SYS's 16-bit signed fields (node, level, minutes left).
constexpr int64_t FIELD16_MAX = 32767;
constexpr int DOOR32_LINES = 11;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines(1);
    size_t end = text.size() < Door32::MAX_READ ? text.size() : Door32::MAX_READ;
    for (size_t i = 0; i < end && lines.size() <= DOOR32_LINES; ++i) {
        char c = text[i];
        if (c == CTRL_Z) break;
        if (c == '\r' || c == '\n') {
            // CR LF is one line end; a lone CR or LF is one too.
            if (c == '\r' && i + 1 < end && text[i + 1] == '\n') ++i;
            lines.emplace_back();
            continue;
        }
        if (lines.back().size() < Door32::LINE_CAP) lines.back() += c;
    }
    lines.resize(DOOR32_LINES);
    return lines;
}

// The leading decimal digits after blanks, or `otherwise` when there are
// none (a sign makes it no number: no field here is negative).
int64_t number(const std::string& s, int64_t otherwise) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size() || s[i] < '0' || s[i] > '9') return otherwise;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > NUMBER_MAX) v = NUMBER_MAX;
    }
    return v;
}

// A text field: control characters (Ctrl-Z and DEL among them, which would
// end or mar the DOOR.SYS line) become blanks; blanks at both ends go.
std::string text(const std::string& s) {
    std::string t;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        t += (u < 0x20 || u == 0x7F) ? ' ' : c;
    }
    size_t a = t.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = t.find_last_not_of(' ');
    return t.substr(a, b - a + 1);
}

int64_t cut(int64_t v, int64_t max) { return v > max ? max : v; }

}  // namespace

Door32 parse_door32(const std::string& file) {
    std::vector<std::string> l = split_lines(file);
    Door32 d;
    int64_t comm = number(l[0], -1);
    d.comm = comm >= Door32::LOCAL && comm <= Door32::TELNET ? static_cast<int>(comm) : -1;
    d.handle = number(l[1], -1);
    if (d.handle > INT_MAX) d.handle = -1;
    d.rate = number(l[2], 0);
    d.board = text(l[3]);
    d.record = number(l[4], 0);
    d.real_name = text(l[5]);
    d.alias = text(l[6]);
    d.level = number(l[7], 0);
    d.minutes = number(l[8], 0);
    d.emulation = number(l[9], 0);
    d.node = number(l[10], 0);
    return d;
}

std::string door_sys_from_door32(const Door32& d, bool line_named) {
    const std::string name = d.alias.empty() ? d.real_name : d.alias;
    // A rate DOOR.SYS's 16-bit field cannot hold (115200) is given as
    // unknown rather than as its low 16 bits.
    const int64_t rate = d.rate <= 65535 ? d.rate : 0;
    // Avatar, RIP and the richer emulations all take ANSI.
    const bool ansi = d.emulation >= 1 && d.emulation <= 4;
    const std::string zero_date = "00/00/00";
    const char* port = d.comm == Door32::LOCAL && !line_named ? "COM0:" : "COM1:";
    auto n = [](int64_t v) { return std::to_string(v); };
    // Token and number lines must not be empty (the door's reader skips
    // blank lines in front of them); whole lines may.
    const std::string lines[] = {
        port,                                         //  1 port
        n(rate),                                      //  2 connect rate
        "8",                                          //  3 data bits
        n(cut(d.node, FIELD16_MAX)),                  //  4 node
        "N",                                          //  5 port rate: the connect rate
        "N", "N", "N", "N",                           //  6-9 screen, printer, page bell, alarm
        name,                                         // 10 the caller's name
        "", "", "", "",                               // 11-14 city, phones, password
        n(cut(d.level, FIELD16_MAX)),                 // 15 security level
        "0",                                          // 16 times on
        zero_date,                                    // 17 last call
        "00:00",                                      // 18
        n(cut(d.minutes, FIELD16_MAX)),               // 19 minutes left
        ansi ? "GR" : "NG",                           // 20 graphics
        "0",                                          // 21 page length: no MORE prompts
        "N",                                          // 22 expert
        "",                                           // 23 conferences
        "0",                                          // 24
        zero_date,                                    // 25 expiry
        n(cut(d.record, INT32_MAX)),                  // 26 user record
        "Z",                                          // 27 default protocol
        "0", "0", "0", "0",                           // 28-31 uploads, downloads, daily kB, limit
        zero_date,                                    // 32 birth date
        ".", ".",                                     // 33-34 main and general directory
        // DOOR32.SYS does not name the sysop; the door's page messages
        // name whoever DOOR.SYS names.
        "Sysop",                                      // 35
        name,                                         // 36 alias
        "00:00",                                      // 37 event time
        "Y", "Y",                                     // 38-39
        // Not "N": the node stays as line 4 gives it, with no marker file
        // consulted.
        "Y",                                          // 40 record locking
        "14", "0",                                    // 41-42 default colour, time credit
        zero_date,                                    // 43 new-files scan
        "", "",                                       // 44-45
        "0", "0", "0", "0",                           // 46-49 file and kB counts
        "",                                           // 50
        "0", "0",                                     // 51-52 doors opened, messages left
    };
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

std::string door32_line_setting(const Door32& d) {
    if (d.handle < 0) return "";
    if (d.comm == Door32::TELNET) return "fd:" + std::to_string(d.handle) + ",telnet";
    if (d.comm == Door32::SERIAL) return "fd:" + std::to_string(d.handle);
    return "";
}

}  // namespace host
