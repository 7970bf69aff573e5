// Buffered file streams over the DOS handle calls, with DOS text mode, and
// standard output. A fixed pool of streams, each with a buffer of its own;
// nothing is allocated.
#include <stddef.h>
#include <stdint.h>

#include "platform/dos.h"
#include "platform/runtime.h"

namespace {

const int STREAM_POOL = 8;            // streams open at once (standard output apart)
const uint16_t STREAM_BUFFER = 128;   // each stream's own buffer
const uint8_t CR = 13;
const uint8_t LF = 10;
const uint8_t CTRL_Z = 26;            // DOS's end-of-file mark in text files
const int NO_UNGET = -1;

enum : uint8_t {
    S_OPEN = 0x01,
    S_READ = 0x02,
    S_WRITE = 0x04,
    S_TEXT = 0x08,
    S_EOF = 0x10,
    S_ERROR = 0x20,
    S_UNBUFFERED = 0x40,
};

}  // namespace

struct DosStream {
    uint16_t handle;
    uint8_t flags;
    char* buf;
    uint16_t size;
    uint16_t pos;  // reading: the next unread byte of buf
    uint16_t len;  // reading: bytes in buf; writing: bytes waiting in buf
    int unget;     // the pushed-back byte, or NO_UNGET
    char own[STREAM_BUFFER];
};

namespace {

DosStream pool[STREAM_POOL];
DosStream standard_output = {DOS_STDOUT, S_OPEN | S_WRITE | S_TEXT | S_UNBUFFERED, nullptr, 0, 0, 0,
                             NO_UNGET, {}};

bool usable(const DosStream* s, uint8_t direction) {
    return s != nullptr && (s->flags & S_OPEN) && (s->flags & direction);
}

// The next raw byte without taking it, refilling the buffer when it is used
// up; -1 at the end of the file or on a read error (which is recorded).
int peek_raw(DosStream* s) {
    if (s->pos >= s->len) {
        uint16_t got = 0;
        s->pos = 0;
        s->len = 0;
        if (dos_read(s->handle, s->buf, s->size, &got) != DOS_OK) {  // INT 21h 3Fh
            s->flags |= S_ERROR;
            return -1;
        }
        if (got == 0) return -1;
        s->len = got;
    }
    return static_cast<unsigned char>(s->buf[s->pos]);
}

bool write_out(DosStream* s, const char* bytes, uint16_t n) {
    uint16_t put = 0;
    if (dos_write(s->handle, bytes, n, &put) != DOS_OK || put != n) {  // INT 21h 40h
        s->flags |= S_ERROR;
        return false;
    }
    return true;
}

bool flush_writes(DosStream* s) {
    if (!(s->flags & S_WRITE) || s->len == 0) return true;
    uint16_t n = s->len;
    s->len = 0;  // what could not be written is dropped, as a C runtime does
    return write_out(s, s->buf, n);
}

// Give back to DOS the bytes read ahead, so the handle's position is the
// stream's.
void drop_read_ahead(DosStream* s) {
    if ((s->flags & S_READ) && s->pos < s->len) {
        int32_t at = 0;
        dos_seek(s->handle, -static_cast<int32_t>(s->len - s->pos), 1, &at);  // INT 21h 42h
    }
    s->pos = 0;
    s->len = 0;
}

}  // namespace

DosStream* stream_open(const char* path, const char* mode, int16_t* dos_error) {
    if (dos_error != nullptr) *dos_error = DOS_OK;
    uint8_t flags = S_OPEN | S_TEXT;
    if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w')) {
        if (dos_error != nullptr) *dos_error = DOS_EACCESS_CODE;
        return nullptr;
    }
    flags |= mode[0] == 'r' ? S_READ : S_WRITE;
    for (const char* m = mode + 1; *m != 0; ++m) {
        if (*m == 'b') flags &= static_cast<uint8_t>(~S_TEXT);
        if (*m == 't') flags |= S_TEXT;
    }
    DosStream* s = nullptr;
    for (int i = 0; i < STREAM_POOL && s == nullptr; ++i) {
        if (!(pool[i].flags & S_OPEN)) s = &pool[i];
    }
    if (s == nullptr) {
        if (dos_error != nullptr) *dos_error = DOS_EMFILE;
        return nullptr;
    }
    uint16_t handle = 0;
    int16_t err = (flags & S_READ) ? dos_open(path, DOS_READ, &handle)  // INT 21h 3Dh
                                   : dos_create(path, &handle);         // INT 21h 3Ch
    if (err != DOS_OK) {
        if (dos_error != nullptr) *dos_error = err;
        return nullptr;
    }
    s->handle = handle;
    s->flags = flags;
    s->buf = s->own;
    s->size = STREAM_BUFFER;
    s->pos = 0;
    s->len = 0;
    s->unget = NO_UNGET;
    return s;
}

int stream_close(DosStream* s) {
    if (s == nullptr || !(s->flags & S_OPEN)) return STREAM_EOF;
    bool ok = flush_writes(s);
    // Standard output stays open: DOS closes it at the process's end.
    if (s == &standard_output) return ok ? 0 : STREAM_EOF;
    if (dos_close(s->handle) != DOS_OK) ok = false;  // INT 21h 3Eh
    s->flags = 0;
    return ok ? 0 : STREAM_EOF;
}

int stream_getc(DosStream* s) {
    if (!usable(s, S_READ)) return STREAM_EOF;
    if (s->unget != NO_UNGET) {
        int c = s->unget;
        s->unget = NO_UNGET;
        return c;
    }
    // After a read fault the stream stays failed until it is rewound, so a
    // reader never resumes past the bytes it lost.
    if (s->flags & S_ERROR) return STREAM_EOF;
    int c = peek_raw(s);
    if (c < 0 || ((s->flags & S_TEXT) && c == CTRL_Z)) {
        // Ctrl-Z stays unread: every later read stops at it again.
        if (!(s->flags & S_ERROR)) s->flags |= S_EOF;
        return STREAM_EOF;
    }
    ++s->pos;
    if ((s->flags & S_TEXT) && c == CR && peek_raw(s) == LF) {
        ++s->pos;
        return LF;
    }
    return c;
}

int stream_ungetc(int c, DosStream* s) {
    if (!usable(s, S_READ) || c == STREAM_EOF || s->unget != NO_UNGET) return STREAM_EOF;
    s->unget = static_cast<unsigned char>(c);
    s->flags &= static_cast<uint8_t>(~S_EOF);
    return s->unget;
}

char* stream_gets(char* buf, int n, DosStream* s) {
    if (buf == nullptr || n <= 0) return nullptr;
    int i = 0;
    int c = 0;
    while (i < n - 1) {
        c = stream_getc(s);
        if (c == STREAM_EOF) break;
        buf[i++] = static_cast<char>(c);
        if (c == LF) break;
    }
    // Terminated even when nothing came, so a caller that ignores the
    // result never sees an old line again.
    buf[i] = 0;
    if (i == 0 && c == STREAM_EOF) return nullptr;
    return buf;
}

int stream_putc(int c, DosStream* s) {
    if (!usable(s, S_WRITE)) return STREAM_EOF;
    char out[2];
    uint16_t n = 0;
    unsigned char b = static_cast<unsigned char>(c);
    if ((s->flags & S_TEXT) && b == LF) out[n++] = static_cast<char>(CR);
    out[n++] = static_cast<char>(b);
    if (s->flags & S_UNBUFFERED) {
        if (!write_out(s, out, n)) return STREAM_EOF;
        return b;
    }
    for (uint16_t i = 0; i < n; ++i) {
        if (s->len >= s->size && !flush_writes(s)) return STREAM_EOF;
        s->buf[s->len++] = out[i];
    }
    return b;
}

int stream_puts(const char* str, DosStream* s) {
    if (str == nullptr) return STREAM_EOF;
    for (; *str != 0; ++str) {
        if (stream_putc(static_cast<unsigned char>(*str), s) == STREAM_EOF) return STREAM_EOF;
    }
    return 0;
}

int stream_flush(DosStream* s) {
    if (s == nullptr || !(s->flags & S_OPEN)) return STREAM_EOF;
    return flush_writes(s) ? 0 : STREAM_EOF;
}

void stream_rewind(DosStream* s) {
    if (s == nullptr || !(s->flags & S_OPEN)) return;
    flush_writes(s);
    int32_t at = 0;
    dos_seek(s->handle, 0, 0, &at);  // INT 21h 42h, from the start
    s->pos = 0;
    s->len = 0;
    s->unget = NO_UNGET;
    s->flags &= static_cast<uint8_t>(~(S_EOF | S_ERROR));
}

bool stream_eof(DosStream* s) { return s != nullptr && (s->flags & S_EOF); }

bool stream_error(DosStream* s) { return s != nullptr && (s->flags & S_ERROR); }

void stream_setbuf(DosStream* s, char* buf, uint16_t size) {
    // Standard output stays unbuffered.
    if (s == nullptr || !(s->flags & S_OPEN) || s == &standard_output) return;
    // Called late it still keeps every byte: what was read ahead goes back
    // to DOS and what waits to be written goes out.
    flush_writes(s);
    drop_read_ahead(s);
    if (buf == nullptr || size == 0) {
        s->buf = s->own;
        s->size = STREAM_BUFFER;
    } else {
        s->buf = buf;
        s->size = size;
    }
}

DosStream* std_out() { return &standard_output; }

void std_puts(const char* s) { stream_puts(s, &standard_output); }

void std_putc(int c) { stream_putc(c, &standard_output); }
