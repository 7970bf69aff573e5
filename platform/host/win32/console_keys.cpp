// The keys the PC has beyond characters, by the console's virtual key, and
// the characters by the US layout of the PC keyboard (key_word_for_char).
#include "platform/host/win32/console_keys.h"

#include <windows.h>

#include "platform/emu/keyboard.h"
#include "platform/host/cp437_utf8.h"

namespace host::win32 {

namespace {

// A key's words plain, with Shift, with Ctrl and with Alt (the BIOS's for
// an enhanced keyboard); 0xFFFF where the PC gives nothing.
constexpr uint16_t NONE = 0xFFFF;
struct KeyWords {
    uint16_t virtual_key;
    uint16_t plain, shift, ctrl, alt;
};
constexpr KeyWords KEYS[] = {
    {VK_F1, 0x3B00, 0x5400, 0x5E00, 0x6800},     {VK_F2, 0x3C00, 0x5500, 0x5F00, 0x6900},
    {VK_F3, 0x3D00, 0x5600, 0x6000, 0x6A00},     {VK_F4, 0x3E00, 0x5700, 0x6100, 0x6B00},
    {VK_F5, 0x3F00, 0x5800, 0x6200, 0x6C00},     {VK_F6, 0x4000, 0x5900, 0x6300, 0x6D00},
    {VK_F7, 0x4100, 0x5A00, 0x6400, 0x6E00},     {VK_F8, 0x4200, 0x5B00, 0x6500, 0x6F00},
    {VK_F9, 0x4300, 0x5C00, 0x6600, 0x7000},     {VK_F10, 0x4400, 0x5D00, 0x6700, 0x7100},
    {VK_F11, 0x8500, 0x8700, 0x8900, 0x8B00},    {VK_F12, 0x8600, 0x8800, 0x8A00, 0x8C00},
    {VK_HOME, 0x4700, 0x4700, 0x7700, 0x9700},   {VK_UP, 0x4800, 0x4800, 0x8D00, 0x9800},
    {VK_PRIOR, 0x4900, 0x4900, 0x8400, 0x9900},  {VK_LEFT, 0x4B00, 0x4B00, 0x7300, 0x9B00},
    {VK_RIGHT, 0x4D00, 0x4D00, 0x7400, 0x9D00},  {VK_END, 0x4F00, 0x4F00, 0x7500, 0x9F00},
    {VK_DOWN, 0x5000, 0x5000, 0x9100, 0xA000},   {VK_NEXT, 0x5100, 0x5100, 0x7600, 0xA100},
    {VK_INSERT, 0x5200, 0x5200, 0x9200, 0xA200}, {VK_DELETE, 0x5300, 0x5300, 0x9300, 0xA300},
    {VK_TAB, 0x0F09, 0x0F00, 0x9400, 0xA500},    {VK_CANCEL, KEY_CTRL_BREAK, KEY_CTRL_BREAK, KEY_CTRL_BREAK, NONE},
};

constexpr uint32_t ALT = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
constexpr uint32_t CTRL = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
constexpr uint16_t CTRL_C = 0x03;

// Alt with a letter or a digit: the key's scan code and no character.
bool alt_word(char16_t c, uint16_t* word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') {
        *word = emu::key_word_for_char(static_cast<uint8_t>(c)) & 0xFF00;
        return true;
    }
    if (c >= '1' && c <= '9') {
        *word = static_cast<uint16_t>((0x78 + c - '1') << 8);  // Alt-1 78h .. Alt-9 80h
        return true;
    }
    if (c == '0') {
        *word = 0x8100;
        return true;
    }
    return false;
}

}  // namespace

bool console_key_word(uint16_t virtual_key, uint32_t control_state, char16_t character, uint16_t* word) {
    const bool ctrl = (control_state & CTRL) != 0;
    const bool alt = (control_state & ALT) != 0;
    for (const KeyWords& k : KEYS) {
        if (k.virtual_key != virtual_key) continue;
        uint16_t w = alt && !ctrl ? k.alt : ctrl ? k.ctrl : (control_state & SHIFT_PRESSED) ? k.shift : k.plain;
        if (w == NONE) return false;
        *word = w;
        return true;
    }
    if (character == 0) return false;  // Shift, Ctrl, Alt alone, or a key the PC lacks
    // AltGr is Ctrl and Alt at once, and makes a character of the layout.
    if (alt && !ctrl) return alt_word(character, word);
    if (character == CTRL_C) {
        *word = KEY_CTRL_BREAK;
        return true;
    }
    if (character < 0x80) {
        *word = emu::key_word_for_char(static_cast<uint8_t>(character));
        return true;
    }
    // A character of the PC's upper half (an accent, a box glyph); a glyph of
    // the control range must not turn into a Ctrl key.
    int c = cp437_from_glyph(character);
    if (c < 0x80) return false;
    *word = emu::key_word_for_char(static_cast<uint8_t>(c));
    return true;
}

}  // namespace host::win32
