// The small C runtime the door uses: formatting into a buffer, bounded string
// helpers, DOS file streams with text mode, standard output and the clock in
// seconds. It is plain code over platform/dos.h, so the same source serves
// every machine (the DOS build links it as its runtime too).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/dos.h"

// ------------------------------------------------------------- formatting
//
// printf-style formatting into buf, which holds cap bytes with the
// terminator; the output is cut to fit and always terminated. Directives:
// %s %c %d %i %u %x %X %% with the flags '-' and '0', a width and, for %s, a
// precision (%.5s); the 'l' modifier takes a long (%ld %lu %lx). Returns the
// length written (not counting the terminator).
int str_format(char* buf, uint16_t cap, const char* fmt, ...);
int str_vformat(char* buf, uint16_t cap, const char* fmt, va_list ap);

// ----------------------------------------------------------------- strings

// Copy src into dst, which holds cap bytes with the terminator; cut to fit.
void str_copy(char* dst, uint16_t cap, const char* src);
// Append src to the string in dst (cap bytes with the terminator); cut to fit.
void str_append(char* dst, uint16_t cap, const char* src);
// Compare without regard to the case of A-Z/a-z; <0, 0, >0 like strcmp.
int str_icmp(const char* a, const char* b);
inline bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline int to_upper(int c) { return is_lower(c) ? c - 32 : c; }
inline int to_lower(int c) { return is_upper(c) ? c + 32 : c; }

// ----------------------------------------------------------- file streams
//
// Buffered streams over DOS handles, as a DOS C runtime's stdio gives them.
// Text mode ("rt", "wt"; the default): reading turns CR LF into LF and stops
// at a Ctrl-Z byte; writing turns LF into CR LF. Binary mode ("rb", "wb"):
// bytes as stored. A fixed pool of streams; no allocation unless asked for.

struct DosStream;

enum : int { STREAM_EOF = -1 };

// mode: "r" read, "w" write (created or truncated), each with "t" or "b".
// Null when the file cannot be opened; *dos_error (when not null) gets the
// DOS error code.
DosStream* stream_open(const char* path, const char* mode, int16_t* dos_error = nullptr);
int stream_close(DosStream* s);
// The next byte 0-255, or STREAM_EOF at the end of the file or on an error.
int stream_getc(DosStream* s);
// Push one byte back (at most one); the next getc returns it.
int stream_ungetc(int c, DosStream* s);
// fgets: at most n - 1 bytes up to and including the next LF, terminated.
// Null when nothing could be read.
char* stream_gets(char* buf, int n, DosStream* s);
int stream_putc(int c, DosStream* s);
int stream_puts(const char* str, DosStream* s);
int stream_flush(DosStream* s);
void stream_rewind(DosStream* s);
bool stream_eof(DosStream* s);
bool stream_error(DosStream* s);
// Give the stream a buffer of its own (setvbuf with full buffering). Call
// before the first read.
void stream_setbuf(DosStream* s, char* buf, uint16_t size);

// Standard output: a text-mode stream on DOS_STDOUT. When standard output is
// the console each byte goes out at once (no buffering).
DosStream* std_out();
// Formatted and plain writes to standard output.
void std_printf(const char* fmt, ...);
void std_puts(const char* s);  // no newline added
void std_putc(int c);

// ------------------------------------------------------------------- time

// Calendar time in whole seconds (from 1980-01-01) read from the DOS clock
// (INT 21h 2Ah date, 2Ch time). Only differences of two such times matter.
int32_t time_now();

// The DOS time of day.
struct DosTime {
    uint8_t hour, minute, second, hundredths;
};
DosTime dos_time();
