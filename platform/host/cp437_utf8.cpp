// CP437 and UTF-8 both ways, for a caller's terminal that speaks UTF-8.
#include "platform/host/cp437_utf8.h"

#include "platform/emu/cp437.h"

namespace host {

namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
constexpr char32_t SURROGATE_FIRST = 0xD800;
constexpr char32_t SURROGATE_LAST = 0xDFFF;

// The smallest code point each sequence length may carry; anything below is
// an overlong form.
constexpr char32_t MIN_FOR_LENGTH[5] = {0, 0, 0x80, 0x800, 0x10000};

}  // namespace

char32_t cp437_glyph(uint8_t byte) { return emu::cp437_glyph(byte); }

int cp437_from_glyph(char32_t cp) {
    if (cp >= 0x20 && cp <= 0x7E) return static_cast<int>(cp);
    // Byte 0 shares the space's glyph and is never chosen for it.
    for (int b = 1; b < 256; ++b) {
        if (emu::cp437_glyph(static_cast<uint8_t>(b)) == cp) return b;
    }
    return -1;
}

void append_utf8(char32_t cp, std::vector<uint8_t>& out) { emu::append_utf8(cp, out); }

std::string plain_text(const char* cp437) {
    std::vector<uint8_t> out;
    for (const char* p = cp437; *p != '\0'; ++p) {
        auto b = static_cast<uint8_t>(*p);
        if (b < 0x20 || b == 0x7F)
            out.push_back(' ');
        else
            cp437_to_utf8(b, out);
    }
    return std::string(out.begin(), out.end());
}

void cp437_to_utf8(uint8_t byte, std::vector<uint8_t>& out) {
    if (byte < 0x80) {
        out.push_back(byte);
        return;
    }
    emu::append_cp437_utf8(byte, out);
}

void Utf8Decoder::decode(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < n; ++i) decode(in[i], out);
}

void Utf8Decoder::decode(uint8_t byte, std::vector<uint8_t>& out) {
    if ((byte & 0xC0) == 0x80) {
        if (need_ == 0) return;  // a continuation byte with no lead
        cp_ = (cp_ << 6) | (byte & 0x3F);
        if (--need_ > 0) return;
        char32_t cp = cp_;
        if (cp < MIN_FOR_LENGTH[length_] || cp > MAX_CODE_POINT ||
            (cp >= SURROGATE_FIRST && cp <= SURROGATE_LAST))
            return;
        int b = cp437_from_glyph(cp);
        if (b >= 0) out.push_back(static_cast<uint8_t>(b));
        return;
    }
    // Anything else starts afresh: a sequence still open was cut short.
    need_ = 0;
    if (byte < 0x80) {
        out.push_back(byte);
    } else if ((byte & 0xE0) == 0xC0) {
        cp_ = byte & 0x1F;
        need_ = length_ = 2;
    } else if ((byte & 0xF0) == 0xE0) {
        cp_ = byte & 0x0F;
        need_ = length_ = 3;
    } else if ((byte & 0xF8) == 0xF0) {
        cp_ = byte & 0x07;
        need_ = length_ = 4;
    }
    // F8h-FFh never begin a sequence and are dropped.
    if (need_ > 0) --need_;
}

}  // namespace host
