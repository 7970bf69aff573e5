// Formatting and the bounded string helpers of the runtime. Plain code: no
// library, no allocation, every write bounded by the capacity it was given.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/runtime.h"

namespace {

// Where formatted text goes: a buffer of cap bytes (the terminator
// included), or a stream when `stream` is set.
struct Sink {
    char* buf;
    uint16_t cap;
    uint16_t len;
    DosStream* stream;
};

void put(Sink& out, char c) {
    if (out.stream != nullptr) {
        if (stream_putc(static_cast<unsigned char>(c), out.stream) != STREAM_EOF && out.len < 0xFFFF)
            ++out.len;
        return;
    }
    if (out.len + 1 < out.cap) out.buf[out.len++] = c;
}

void pad(Sink& out, char c, int count) {
    for (; count > 0; --count) put(out, c);
}

// Longest digit string: 4294967295, or FFFFFFFF.
const int DIGITS_CAP = 10;

struct Directive {
    bool left;      // '-'
    bool zero;      // '0'
    int width;
    int precision;  // -1 when none was given
};

void put_text(Sink& out, const Directive& d, const char* s) {
    if (s == nullptr) s = "(null)";
    // Measure within the precision, so a %.5s never reads past five bytes.
    int n = 0;
    while (s[n] != 0 && (d.precision < 0 || n < d.precision)) ++n;
    if (!d.left) pad(out, ' ', d.width - n);
    for (int i = 0; i < n; ++i) put(out, s[i]);
    if (d.left) pad(out, ' ', d.width - n);
}

void put_number(Sink& out, const Directive& d, uint32_t magnitude, bool negative, unsigned base,
                bool upper_case) {
    const char* digit_chars = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[DIGITS_CAP];
    int n = 0;
    do {
        digits[n++] = digit_chars[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0 && n < DIGITS_CAP);
    int zeros = d.precision > n ? d.precision - n : 0;
    int length = n + zeros + (negative ? 1 : 0);
    int fill = d.width > length ? d.width - length : 0;
    // A precision turns the '0' flag off, as in C.
    bool zero_fill = d.zero && !d.left && d.precision < 0;
    if (!d.left && !zero_fill) pad(out, ' ', fill);
    if (negative) put(out, '-');
    if (zero_fill) pad(out, '0', fill);
    pad(out, '0', zeros);
    while (n > 0) put(out, digits[--n]);
    if (d.left) pad(out, ' ', fill);
}

int read_count(const char*& f) {
    int n = 0;
    while (is_digit(*f)) {
        if (n < 1000) n = n * 10 + (*f - '0');  // widths past 1000 are cut by cap anyway
        ++f;
    }
    return n;
}

void format(Sink& out, const char* f, va_list ap) {
    while (*f != 0) {
        if (*f != '%') {
            put(out, *f++);
            continue;
        }
        const char* start = f++;
        Directive d = {false, false, 0, -1};
        for (;; ++f) {
            if (*f == '-') {
                d.left = true;
            } else if (*f == '0') {
                d.zero = true;
            } else {
                break;
            }
        }
        d.width = read_count(f);
        if (*f == '.') {
            ++f;
            d.precision = read_count(f);
        }
        bool is_long = false;
        if (*f == 'l') {
            is_long = true;
            ++f;
        }
        char conv = *f;
        if (conv != 0) ++f;
        switch (conv) {
        case 's':
            put_text(out, d, va_arg(ap, const char*));
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            if (!d.left) pad(out, ' ', d.width - 1);
            put(out, c);
            if (d.left) pad(out, ' ', d.width - 1);
            break;
        }
        case 'd':
        case 'i': {
            // A long is 32 bits on DOS; where it is wider, its low 32 bits
            // are the value the door passed.
            int32_t v = is_long ? static_cast<int32_t>(va_arg(ap, long)) : static_cast<int32_t>(va_arg(ap, int));
            uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            put_number(out, d, magnitude, v < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint32_t v = is_long ? static_cast<uint32_t>(va_arg(ap, unsigned long))
                                 : static_cast<uint32_t>(va_arg(ap, unsigned int));
            put_number(out, d, v, false, conv == 'u' ? 10 : 16, conv == 'X');
            break;
        }
        case '%':
            put(out, '%');
            break;
        default:
            // Not a directive this runtime knows: shown as written.
            while (start < f) put(out, *start++);
            break;
        }
    }
}

}  // namespace

int str_vformat(char* buf, uint16_t cap, const char* fmt, va_list ap) {
    if (buf == nullptr || cap == 0) return 0;
    Sink out = {buf, cap, 0, nullptr};
    format(out, fmt, ap);
    buf[out.len] = 0;
    return out.len;
}

int str_format(char* buf, uint16_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = str_vformat(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

void std_printf(const char* fmt, ...) {
    // Straight into the stream: no intermediate buffer to cut the text.
    Sink out = {nullptr, 0, 0, std_out()};
    va_list ap;
    va_start(ap, fmt);
    format(out, fmt, ap);
    va_end(ap);
}

// ----------------------------------------------------------------- strings

void str_copy(char* dst, uint16_t cap, const char* src) {
    if (dst == nullptr || cap == 0) return;
    uint16_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < cap && src[i] != 0; ++i) dst[i] = src[i];
    }
    dst[i] = 0;
}

void str_append(char* dst, uint16_t cap, const char* src) {
    if (dst == nullptr || cap == 0) return;
    uint16_t len = 0;
    while (len < cap && dst[len] != 0) ++len;
    if (len == cap) {
        dst[cap - 1] = 0;  // it was never terminated within its capacity
        return;
    }
    str_copy(dst + len, static_cast<uint16_t>(cap - len), src);
}

int str_icmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = to_upper(static_cast<unsigned char>(*a));
        int cb = to_upper(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}
