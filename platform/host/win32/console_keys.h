// The Windows console's key events as the PC's BIOS key words: what a
// KEY_EVENT_RECORD says (the virtual key, the Shift, Ctrl and Alt state, the
// character the layout made) turned straight into the word the PC's
// keyboard interrupt would store, with no escape sequences in between.
#pragma once

#include <cstdint>

namespace host::win32 {

// The key word of one key press, or false for an event that is no key of
// the PC's (a key let go, Shift or Ctrl alone, a key the PC lacks).
// control_state is the record's dwControlKeyState, character its
// uChar.UnicodeChar.
bool console_key_word(uint16_t virtual_key, uint32_t control_state, char16_t character, uint16_t* word);

// The key word of Ctrl-Break, and of Ctrl-C, which stands for it as on the
// sysop's terminal under Linux.
constexpr uint16_t KEY_CTRL_BREAK = 0x0000;

}  // namespace host::win32
