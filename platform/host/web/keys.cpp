// The browser's keys as a terminal's bytes.
#include "platform/host/web/keys.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace web {

namespace {

// One row of KEYS. key_bytes takes the first row whose name fits, so a name should stand once;
// bytes may repeat, as chat and f10 share theirs.
struct NamedKey {
    std::string_view name;
    std::string_view bytes;
};

// The buttons' keys first, then the physical keyboard's.
constexpr NamedKey KEYS[] = {
    {"answer", "\x1b[21;5~"},  // Ctrl-F10: answer the page
    {"chat", "\x1b[21~"},      // F10
    {"end-chat", "\x1b"},      // ESC
    {"stop-bell", "\x18"},     // Ctrl-X silences the page's tune
    {"throw-out", "\x1b[19~"}, // F8
    {"more-time", "\x1b[A"},   // Up: five minutes more
    {"less-time", "\x1b[B"},   // Down: five minutes less
    {"user-info", "\x1b[1~"},  // Home: status page 0
    {"hot-keys", "\x1b[4~"},   // End: status page 2
    {"phones", "\x1b[6~"},     // PgDn: status page 4
    {"enter", "\r"},
    {"backspace", "\x7f"},
    {"tab", "\t"},
    {"esc", "\x1b"},
    {"f1", "\x1bOP"},
    {"f2", "\x1bOQ"},
    {"f3", "\x1bOR"},
    {"f4", "\x1bOS"},
    {"f6", "\x1b[17~"},
    {"f7", "\x1b[18~"},
    {"f8", "\x1b[19~"},
    {"f9", "\x1b[20~"},
    {"f10", "\x1b[21~"},
    {"ctrl-f10", "\x1b[21;5~"},
    {"up", "\x1b[A"},
    {"down", "\x1b[B"},
    {"right", "\x1b[C"},
    {"left", "\x1b[D"},
    {"home", "\x1b[1~"},
    {"end", "\x1b[4~"},
    {"pgup", "\x1b[5~"},
    {"pgdn", "\x1b[6~"},
    {"insert", "\x1b[2~"},
    {"delete", "\x1b[3~"},
};
// Kept out of KEYS so that the table search cannot hand it out: key_bytes gives it for "f5" alone,
// and then just when allow_shell is set.
constexpr std::string_view SHELL_KEY = "\x1b[15~";  // F5

}  // namespace

// A control letter's byte is its place in the alphabet: "ctrl-x" gives 'x' - 'a' + 1 = 24, the
// same 0x18 as stop-bell. Names are compared exactly, so "Ctrl-X" comes to nothing.
std::string key_bytes(std::string_view name, bool allow_shell) {
    if (name == "f5") return allow_shell ? std::string(SHELL_KEY) : std::string();
    // ctrl-a .. ctrl-z; Ctrl-[ is ESC and comes as "esc".
    if (name.size() == 6 && name.substr(0, 5) == "ctrl-" && name[5] >= 'a' && name[5] <= 'z')
        return std::string(1, static_cast<char>(name[5] - 'a' + 1));
    for (const NamedKey& k : KEYS)
        if (k.name == name) return std::string(k.bytes);
    return std::string();
}

std::string printable_text(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<uint8_t>(s[i]);
        // The lead byte's top bits give the length; 0 means a byte that starts no sequence. Such a
        // byte, or a sequence cut off by the end of the text, costs one byte, so decoding picks up
        // again at the next good lead.
        int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: for C3 A9, len is 2, C3 & 1F = 3, and 3 <<
        // 6 | 29 (hex) = E9.
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            auto c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest code point for each length, indexed by len. It drops overlong forms: C0 AF
        // decodes to 2F, below 80, and would be a second spelling of the slash.
        static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok) {
            ++i;
            continue;
        }
        bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        bool valid = cp >= LEAST[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (valid && !control) out.append(s.substr(i, static_cast<size_t>(len)));
        i += static_cast<size_t>(len);
    }
    return out;
}

BrowserInput browser_input(std::string_view message, bool allow_shell) {
    using nlohmann::json;
    BrowserInput in;
    // With exceptions off, broken JSON gives a discarded value, which is no object, so it comes
    // out as Nothing.
    json j = json::parse(message, nullptr, false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) return in;
    const std::string t = j["t"].get<std::string>();
    if (j.contains("node") && j["node"].is_number_integer()) {
        auto n = j["node"].get<long long>();
        // A node out of range stays 0, which stops keys and text below; a watch still goes out,
        // with node 0.
        if (n > 0 && n <= 99999) in.node = static_cast<int>(n);
    }
    if (t == "alive") {
        in.kind = BrowserInput::Kind::Alive;
    } else if (t == "watch") {
        in.kind = BrowserInput::Kind::Watch;
    } else if (t == "key" && j.contains("key") && j["key"].is_string()) {
        in.bytes = key_bytes(j["key"].get<std::string>(), allow_shell);
    } else if (t == "text" && j.contains("text") && j["text"].is_string()) {
        in.bytes = printable_text(j["text"].get<std::string>());
    }
    if (in.kind == BrowserInput::Kind::Nothing && !in.bytes.empty() && in.node != 0)
        in.kind = BrowserInput::Kind::Keys;
    return in;
}

}  // namespace web
