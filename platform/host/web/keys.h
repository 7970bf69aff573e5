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

}  // namespace web
