// What the browser may send a door: named keys, turned here into the
// bytes an xterm sends for them (the door's key decoder reads those), and
// typed text. The browser never sends raw bytes: text loses every control
// character, ESC among them, so no escape sequence can be typed into the
// door; a control key comes only by name, from the table in keys.cpp.
//
// F5, the sysop's shell, is in that table only when the server runs with
// --allow-shell; without it the key is dropped however it is asked for.
#pragma once

#include <string>
#include <string_view>

namespace web {

// The bytes for key `name` ("answer", "chat", "f8", "up", "ctrl-x", ...),
// or empty when the name is unknown or not allowed.
std::string key_bytes(std::string_view name, bool allow_shell);

// Typed text, UTF-8, as the door may take it: valid UTF-8 without C0 and C1
// controls or DEL; anything else is left out.
std::string printable_text(std::string_view utf8);

// What one message from a browser asks for. The messages, JSON objects:
//   {"t":"watch","node":N}            show node N's screen from now on
//   {"t":"key","node":N,"key":NAME}   a named key for node N's door
//   {"t":"text","node":N,"text":TEXT} typed text for node N's door
//   {"t":"alive"}                     the sysop is still there
// Anything else, or a key or text that comes to no bytes, is Nothing.
struct BrowserInput {
    enum class Kind { Nothing, Alive, Watch, Keys } kind = Kind::Nothing;
    int node = 0;
    std::string bytes;  // for Keys: what goes to the door
};
BrowserInput browser_input(std::string_view message, bool allow_shell);

}  // namespace web
