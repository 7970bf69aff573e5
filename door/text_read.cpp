#include "door/text_read.h"

namespace {

const int LINE_END = '\n';
const uint16_t LENGTH_MAX = 65535;

// Standard error is no text stream: the line end is written as DOS wants it.
const char CUT_REPORT[] = "%s Is %u Characters, Longer Than %u\r\n";
const uint16_t CUT_REPORT_CAP = 80;

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_space(int c) { return is_blank(c) || c == LINE_END; }

// The first character that is not a blank, tab or line end (or STREAM_EOF).
int skip_space(DosStream* f) {
    int c = stream_getc(f);
    while (is_space(c)) c = stream_getc(f);
    return c;
}

// The value of c as a digit of the given base, or -1.
int digit_value(int c, int base) {
    int v = -1;
    if (is_digit(c)) {
        v = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v < base ? v : -1;
}

int16_t read_number(DosStream* f, int32_t* value, int base) {
    int c = skip_space(f);
    if (c == STREAM_EOF) return TEXT_EOF;
    bool negative = false;
    if (c == '-' || c == '+') {
        // Only one character can go back to the stream, so a sign without a
        // digit after it stays consumed, as the C runtime's scanf leaves it.
        negative = c == '-';
        c = stream_getc(f);
    }
    // Unsigned arithmetic wraps like the 16-bit original's instead of
    // overflowing.
    uint32_t v = 0;
    bool any = false;
    if (base == 16 && c == '0') {
        any = true;
        c = stream_getc(f);
        if (c == 'x' || c == 'X') c = stream_getc(f);
    }
    int d = digit_value(c, base);
    while (d >= 0) {
        any = true;
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        c = stream_getc(f);
        d = digit_value(c, base);
    }
    if (c != STREAM_EOF) stream_ungetc(c, f);
    if (!any) return c == STREAM_EOF ? TEXT_EOF : TEXT_NONE;
    if (negative) v = 0u - v;
    *value = static_cast<int32_t>(v);
    return TEXT_OK;
}

}  // namespace

int16_t text_token(DosStream* f, char* buf, uint16_t cap) {
    uint16_t length = 0;
    return text_token(f, buf, cap, &length);
}

int16_t text_token(DosStream* f, char* buf, uint16_t cap, uint16_t* length) {
    *length = 0;
    int c = skip_space(f);
    if (c == STREAM_EOF) return TEXT_EOF;
    uint16_t n = 0;
    uint16_t whole = 0;
    while (c != STREAM_EOF && !is_space(c)) {
        if (n < cap) buf[n++] = static_cast<char>(c);
        if (whole < LENGTH_MAX) ++whole;
        c = stream_getc(f);
    }
    if (c != STREAM_EOF) stream_ungetc(c, f);
    buf[n] = '\0';
    *length = whole;
    return TEXT_OK;
}

int16_t text_path(DosStream* f, char* buf, uint16_t cap, const char* item) {
    uint16_t length = 0;
    int16_t got = text_token(f, buf, cap, &length);
    if (length > cap) text_report_cut(item, length, cap);
    return got;
}

void text_report_cut(const char* item, uint16_t length, uint16_t cap) {
    char line[CUT_REPORT_CAP];
    int n = str_format(line, CUT_REPORT_CAP, CUT_REPORT, item, length, cap);
    uint16_t put = 0;
    dos_write(DOS_STDERR, line, static_cast<uint16_t>(n), &put);  // INT 21h 40h, write to handle 2
}

int16_t text_decimal(DosStream* f, int32_t* value) { return read_number(f, value, 10); }

int16_t text_hex(DosStream* f, int32_t* value) { return read_number(f, value, 16); }

int16_t text_drop(DosStream* f) {
    int first = STREAM_EOF;
    for (uint16_t n = 0; n < TEXT_LINE_MAX; ++n) {
        int c = stream_getc(f);
        if (c == STREAM_EOF) break;
        if (n == 0) first = c;
        if (c == LINE_END) break;
    }
    return static_cast<int16_t>(first);
}

int16_t text_read_line(DosStream* f, char* buf, uint16_t cap, uint16_t limit, bool drop_last) {
    uint16_t read = 0;
    uint16_t stored = 0;
    while (read < limit) {
        int c = stream_getc(f);
        if (c == STREAM_EOF) break;
        ++read;
        if (stored < cap) buf[stored++] = static_cast<char>(c);
        if (c == LINE_END) break;
    }
    if (read == 0) return TEXT_EOF;
    // The last character read lies inside the field only when nothing was
    // cut; otherwise the cut has already left it out.
    if (drop_last && read <= cap) --stored;
    buf[stored] = '\0';
    return TEXT_OK;
}

int16_t text_line(DosStream* f, char* buf, uint16_t cap) {
    return text_read_line(f, buf, cap, TEXT_LINE_MAX, true);
}

int16_t text_raw_line(DosStream* f, char* buf, uint16_t cap) {
    return text_read_line(f, buf, cap, TEXT_LINE_MAX, false);
}

int16_t text_skip_line(DosStream* f) {
    int c = stream_getc(f);
    if (c == STREAM_EOF) return TEXT_EOF;
    while (c != STREAM_EOF && c != LINE_END) c = stream_getc(f);
    return TEXT_OK;
}
