// The glyphs of the PC's character ROM as Unicode, for showing CP437 text on
// a terminal that speaks UTF-8.
#pragma once

#include <cstdint>

namespace emu {

// The Unicode code point of the glyph the PC draws for a CP437 byte. Byte 0
// draws as a space; the control range 01h-1Fh and 7Fh draw their ROM glyphs.
char32_t cp437_glyph(uint8_t byte);

// Appends the UTF-8 form of code point cp to out (a std::string or a
// std::vector<uint8_t>).
template <class Bytes>
void append_utf8(char32_t cp, Bytes& out) {
    using Byte = typename Bytes::value_type;
    if (cp < 0x80) {
        out.push_back(static_cast<Byte>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<Byte>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<Byte>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<Byte>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<Byte>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<Byte>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<Byte>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<Byte>(0x80 | (cp & 0x3F)));
    }
}

// Appends the UTF-8 form of the glyph the PC draws for a CP437 byte.
template <class Bytes>
void append_cp437_utf8(uint8_t byte, Bytes& out) {
    append_utf8(cp437_glyph(byte), out);
}

}  // namespace emu
