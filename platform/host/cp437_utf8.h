// CP437, the PC's character set, and UTF-8, the character set of a caller's
// terminal that does not speak CP437: a pure, stateful translation both ways
// for a line opened with ",utf8".
//
// Towards the caller the bytes 00h-7Fh pass unchanged (the door's ANSI
// sequences, CR, LF, BEL and BS must stay controls) and 80h-FFh become the
// UTF-8 of the glyph the PC draws for them. From the caller, ASCII passes,
// and a UTF-8 character becomes the CP437 byte whose glyph it is (80h-FFh,
// and also the glyphs of 01h-1Fh and 7Fh, so a pasted smiley reaches the
// door as 01h). What has no CP437 form, and invalid UTF-8 (stray
// continuation bytes, overlong forms, surrogates, code points past 10FFFFh,
// a sequence cut short), is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// The Unicode code point of the glyph the PC draws for a CP437 byte (byte 0
// draws as a space).
char32_t cp437_glyph(uint8_t byte);

// The CP437 byte whose glyph is code point cp, or -1 when none. ASCII
// 20h-7Eh maps to itself; the other glyphs to their bytes.
int cp437_from_glyph(char32_t cp);

// Appends the UTF-8 form of a code point.
void append_utf8(char32_t cp, std::vector<uint8_t>& out);

// Door to caller: one CP437 byte as the caller's UTF-8 terminal shows it.
// Stateless, so it is a free function.
void cp437_to_utf8(uint8_t byte, std::vector<uint8_t>& out);

// A name or topic of the door's (CP437) as plain text for the sysop's tools
// and the page hook's environment: UTF-8, control characters as blanks, so
// nothing a caller typed can act as a control in a terminal, a shell or a log.
std::string plain_text(const char* cp437);

// Caller to door: UTF-8 bytes to CP437. A character split across reads is
// held until its last byte arrives.
class Utf8Decoder {
public:
    void decode(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
    void decode(uint8_t byte, std::vector<uint8_t>& out);

private:
    char32_t cp_ = 0;   // the bits gathered so far
    int need_ = 0;      // continuation bytes still to come
    int length_ = 0;    // the length of the sequence being gathered
};

}  // namespace host
