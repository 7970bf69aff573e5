// The BIOS keyboard of the emulated PC: the key buffer in the BIOS data area
// and the INT 16h service that reads it. There is no keyboard controller:
// the wiring pushes finished BIOS key words (scan code in the high byte, the
// character in the low byte) as the INT 09h handler of a PC would store them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/emu/machine.h"

namespace emu {

// Where the buffer's bounds stand in the BIOS data area (AT BIOS).
enum : uint16_t {
    BDA_KBD_START = 0x80,  // offset of the buffer's first word
    BDA_KBD_END = 0x82,    // offset just past its last word
};
constexpr int KBD_BUFFER_WORDS = 16;  // one word always stays empty: 15 keys

class Keyboard : public Part {
public:
    explicit Keyboard(Machine& m);

    // Store a key word as the keyboard interrupt does; false when full.
    bool push(uint16_t word);
    // Take the oldest key word; false when the buffer is empty.
    bool pop(uint16_t* word);
    int free_slots() const;
    bool empty() const;

private:
    void service(IntRegs& r);

    Machine& m_;
};

// The key word of a named key (F1-F10, C-F10, Home, End, PgUp, PgDn, Up,
// Down, Left, Right, Esc, Enter, Bksp, C-Break, Tab), names matched without
// regard to case. False for an unknown name.
bool key_word_by_name(const std::string& name, uint16_t* word);
// The key word a US-layout PC keyboard gives for a typed character.
uint16_t key_word_for_char(uint8_t c);

}  // namespace emu
