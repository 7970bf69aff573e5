// The browser's keys as the PC keyboard's key words.
#include "platform/host/web/keys.h"

#include <nlohmann/json.hpp>

#include "platform/emu/keyboard.h"
#include "platform/host/cp437_utf8.h"

namespace web {

namespace {

struct NamedKey {
    std::string_view name;
    uint16_t word;  // scan code in the high byte, character in the low
};

// The buttons' keys first, then the physical keyboard's. The words are the
// ones the door's key decoder gives for the same keys from a terminal.
constexpr NamedKey KEYS[] = {
    {"answer", 0x6700},     // Ctrl-F10: answer the page
    {"chat", 0x4400},       // F10
    {"end-chat", 0x011B},   // Esc
    {"stop-bell", 0x2D18},  // Ctrl-X silences the page's tune
    {"throw-out", 0x4200},  // F8
    {"more-time", 0x4800},  // Up: five minutes more
    {"less-time", 0x5000},  // Down: five minutes less
    {"user-info", 0x4700},  // Home: status page 0
    {"hot-keys", 0x4F00},   // End: status page 2
    {"phones", 0x5100},     // PgDn: status page 4
    {"enter", 0x1C0D},
    {"backspace", 0x0E08},
    {"tab", 0x0F09},
    {"esc", 0x011B},
    {"f1", 0x3B00},
    {"f2", 0x3C00},
    {"f3", 0x3D00},
    {"f4", 0x3E00},
    {"f5", 0x3F00},
    {"f6", 0x4000},
    {"f7", 0x4100},
    {"f8", 0x4200},
    {"f9", 0x4300},
    {"f10", 0x4400},
    {"ctrl-f10", 0x6700},
    {"up", 0x4800},
    {"down", 0x5000},
    {"right", 0x4D00},
    {"left", 0x4B00},
    {"home", 0x4700},
    {"end", 0x4F00},
    {"pgup", 0x4900},
    {"pgdn", 0x5100},
    {"insert", 0x5200},
    {"delete", 0x5300},
};
// F5 (no character): the door's DOS shell, which runs the sysop's shell.
constexpr uint16_t SHELL_KEY = 0x3F00;
// Ctrl-C, as the door's key decoder gives it for a terminal's 03h.
constexpr uint16_t CTRL_BREAK = 0x0000;

// Every key word the web makes passes here, and only here is the shell
// key let through.
std::optional<uint16_t> allowed(uint16_t word, bool allow_shell) {
    if (word == SHELL_KEY && !allow_shell) return std::nullopt;
    return word;
}

// The code point of the UTF-8 character at s[*i], moving *i past it; a byte
// that starts no valid character is skipped as U+FFFD.
char32_t next_code_point(std::string_view s, size_t* i) {
    auto b = static_cast<uint8_t>(s[*i]);
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || *i + static_cast<size_t>(len) > s.size()) {
        ++*i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<uint8_t>(s[*i + static_cast<size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    *i += static_cast<size_t>(len);
    bool valid = cp >= LEAST[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    return valid ? cp : 0xFFFD;
}

}  // namespace

std::optional<uint16_t> key_word(std::string_view name, bool allow_shell) {
    // ctrl-a .. ctrl-z; Ctrl-[ is ESC and comes as "esc".
    if (name.size() == 6 && name.substr(0, 5) == "ctrl-" && name[5] >= 'a' && name[5] <= 'z') {
        auto c = static_cast<uint8_t>(name[5] - 'a' + 1);
        return allowed(c == 0x03 ? CTRL_BREAK : emu::key_word_for_char(c), allow_shell);
    }
    for (const NamedKey& k : KEYS)
        if (k.name == name) return allowed(k.word, allow_shell);
    return std::nullopt;
}

std::vector<uint16_t> text_words(std::string_view s) {
    std::vector<uint16_t> words;
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = next_code_point(s, &i);
        bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        int c = control ? -1 : host::cp437_from_glyph(cp);
        // CP437's own control-range glyphs (a smiley is 01h) are the keys
        // Ctrl-A and the like, not characters: left out like controls.
        if (c < 0x20 || c == 0x7F) continue;
        if (auto w = allowed(emu::key_word_for_char(static_cast<uint8_t>(c)), false)) words.push_back(*w);
    }
    return words;
}

BrowserInput browser_input(std::string_view message, bool allow_shell) {
    using nlohmann::json;
    BrowserInput in;
    json j = json::parse(message, nullptr, false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) return in;
    const std::string t = j["t"].get<std::string>();
    if (j.contains("node") && j["node"].is_number_integer()) {
        auto n = j["node"].get<long long>();
        if (n > 0 && n <= 99999) in.node = static_cast<int>(n);
    }
    if (t == "alive") {
        in.kind = BrowserInput::Kind::Alive;
    } else if (t == "watch") {
        in.kind = BrowserInput::Kind::Watch;
    } else if (t == "key" && j.contains("key") && j["key"].is_string()) {
        if (auto w = key_word(j["key"].get<std::string>(), allow_shell)) in.words.push_back(*w);
    } else if (t == "text" && j.contains("text") && j["text"].is_string()) {
        in.words = text_words(j["text"].get<std::string>());
    }
    if (in.kind == BrowserInput::Kind::Nothing && !in.words.empty() && in.node != 0)
        in.kind = BrowserInput::Kind::Keys;
    return in;
}

}  // namespace web
