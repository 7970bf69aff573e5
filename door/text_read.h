// Reading the door's DOS text files item by item: the configuration file,
// the drop file and the access list share these rules. The stream is opened
// in text mode, so a CR LF pair arrives as one LF and a Ctrl-Z ends the file.
//
// Every read that stores text takes the field's capacity (characters, the
// terminator not counted) and never writes past it: a longer item is cut to
// the capacity, but it is still consumed as the rule says. A read that meets
// the end of the file before taking anything leaves the field as it was.
#pragma once

#include <stdint.h>

#include "platform/runtime.h"

// The longest piece one line read takes: 98 characters, the line end
// included.
enum : uint16_t { TEXT_LINE_MAX = 98 };

// What a read met.
enum : int16_t {
    TEXT_EOF = -1,   // the end of the file, nothing taken
    TEXT_NONE = 0,   // a number read found no digit; nothing more consumed
    TEXT_OK = 1,     // the item was taken
};

// Blanks, tabs and line ends (blank lines too) are skipped, then the
// characters up to the next blank, tab or line end are taken; that character
// stays unread. TEXT_EOF (buf untouched) when the file ends before a token.
int16_t text_token(DosStream* f, char* buf, uint16_t cap);
// The same, and *length gets the token's whole length, cut or not (at most
// 65535); 0 at the end of the file.
int16_t text_token(DosStream* f, char* buf, uint16_t cap, uint16_t* length);

// A path item: a token, and one longer than the capacity (stored cut) is
// said so with text_report_cut.
int16_t text_path(DosStream* f, char* buf, uint16_t cap, const char* item);

// One line on standard error (on DOS the screen; on Linux the board's log)
// naming an item stored cut, its length and its limit.
void text_report_cut(const char* item, uint16_t length, uint16_t cap);

// Blanks, tabs and line ends are skipped, then an optional sign and decimal
// digits; the first other character stays unread. *value is set only when a
// digit was found (TEXT_OK). The value wraps in 32 bits; a 16-bit field
// keeps its low 16 bits.
int16_t text_decimal(DosStream* f, int32_t* value);
// The same with the digits 0-9, A-F, a-f after an optional 0x or 0X.
int16_t text_hex(DosStream* f, int32_t* value);

// Drops characters up to and including the next line end, at most
// TEXT_LINE_MAX of them; a longer remainder stays for the next read. Gives
// the first character dropped, or TEXT_EOF when nothing was left.
int16_t text_drop(DosStream* f);

// Reads up to and including the next line end, at most `limit` characters,
// and stores what was read in buf, cut to cap. With drop_last the last
// character read (normally the line end) is removed first. TEXT_EOF (buf
// untouched) when nothing could be read.
int16_t text_read_line(DosStream* f, char* buf, uint16_t cap, uint16_t limit, bool drop_last);
// A whole line: at most TEXT_LINE_MAX characters, its last one removed.
int16_t text_line(DosStream* f, char* buf, uint16_t cap);
// A raw line: at most TEXT_LINE_MAX characters, the line end kept.
int16_t text_raw_line(DosStream* f, char* buf, uint16_t cap);

// Reads and drops a whole line however long it is. TEXT_EOF when nothing was
// left.
int16_t text_skip_line(DosStream* f);
