// What the browser may send a door: named keys and typed text, each turned
// here into the BIOS key word (scan code and character) that the PC's
// keyboard would give, which goes to the door as a key message
// (console_protocol.h) and into its keyboard as it is. No terminal bytes are
// ever made, so nothing a browser sends, however it is split, delayed or
// batched, passes through a key decoder that could read it as an escape
// sequence; a control key comes only by name, from the table in keys.cpp.
//
// F5, the sysop's shell, is dropped unless the server runs with
// --allow-shell: every key word the web makes passes that one check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace web {

// The key word for key `name` ("answer", "chat", "f8", "up", "ctrl-x", ...),
// or nothing when the name is unknown or the key not allowed.
std::optional<uint16_t> key_word(std::string_view name, bool allow_shell);

// Typed text, UTF-8, as the key words of its characters that the door can
// take: CP437's characters, without C0 and C1 controls or DEL (Enter,
// Backspace and ESC come as named keys); anything else is left out.
std::vector<uint16_t> text_words(std::string_view utf8);

// What one message from a browser asks for. The messages, JSON objects:
//   {"t":"watch","node":N}            show node N's screen from now on
//   {"t":"key","node":N,"key":NAME}   a named key for node N's door
//   {"t":"text","node":N,"text":TEXT} typed text for node N's door
//   {"t":"alive"}                     the sysop is still there
// Anything else, or a key or text that comes to no key, is Nothing.
struct BrowserInput {
    enum class Kind { Nothing, Alive, Watch, Keys } kind = Kind::Nothing;
    int node = 0;
    std::vector<uint16_t> words;  // for Keys: what goes to the door's keyboard
};
BrowserInput browser_input(std::string_view message, bool allow_shell);

}  // namespace web
