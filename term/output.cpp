// Output to both channels: the local screen first, then, unless the door
// runs locally, the caller. The colour strings live here too.
#include "term/term.h"

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"

#include <string.h>

// Each string starts with a reset, so it sets the whole attribute alone.
const char color_black[] = "\x1b[0;30m";
const char color_red[] = "\x1b[0;31m";
const char color_green[] = "\x1b[0;32m";
const char color_brown[] = "\x1b[0;33m";
const char color_blue[] = "\x1b[0;34m";
const char color_magenta[] = "\x1b[0;35m";
const char color_cyan[] = "\x1b[0;36m";
const char color_white[] = "\x1b[0;37m";
const char color_gray[] = "\x1b[0;1;30m";
const char color_bright_red[] = "\x1b[0;1;31m";
const char color_bright_green[] = "\x1b[0;1;32m";
const char color_bright_yellow[] = "\x1b[0;1;33m";
const char color_bright_blue[] = "\x1b[0;1;34m";
const char color_bright_magenta[] = "\x1b[0;1;35m";
const char color_bright_cyan[] = "\x1b[0;1;36m";
const char color_bright_white[] = "\x1b[0;1;37m";

namespace {

const char NEWLINE[] = "\r\n";
const char ERASE_ONE[] = "\b \b";
const char ANSI_CURSOR_LEFT[] = "\x1b[1D";
const char ANSI_CLEAR_SCREEN[] = "\x1b[2J";
const uint8_t FORM_FEED = 12;
const uint8_t BELL = 7;
const uint8_t BACKSPACE = 8;
const uint8_t LINE_FEED = 10;

// The window the door writes in; rows 23 and 24 belong to the status line.
const uint8_t WINDOW_BOTTOM_ROW = 22;
const uint8_t WINDOW_RIGHT_COL = 79;
const uint8_t ATTR_LIGHT_GREY = 0x07;

const uint16_t CURSOR_HIDDEN = 0x2000;  // bit 5 of the start line
const uint16_t CURSOR_MONO = 0x0C0D;
const uint16_t CURSOR_COLOUR = 0x0607;
const uint8_t VIDEO_MODE_MONO = 7;

void both_puts(const char* s) {
    local_puts(s);
    if (!ctx.local_mode) remote_puts(s);
}

void both_putc(uint8_t c) {
    local_putc(c);
    if (!ctx.local_mode) remote_putc(c);
}

void video_call(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, REGS* out) {
    REGS in = {};
    in.x.ax = ax;
    in.x.bx = bx;
    in.x.cx = cx;
    in.x.dx = dx;
    int86(0x10, &in, out);
}

}  // namespace

void local_putc(uint8_t c) {
    // INT 21h 06h (direct console output): no Ctrl-C test, no translation.
    // DL = FFh would be an input request to DOS; it is passed on as it is.
    REGS r = {};
    r.h.ah = 0x06;
    r.h.dl = c;
    int86(0x21, &r, &r);
}

void local_puts(const char* s) {
    while (*s != '\0') local_putc(static_cast<uint8_t>(*s++));
}

void door_print(const char* text, uint8_t bell, uint8_t newline) {
    both_puts(text);
    if (newline == 1) door_newline(1);
    // The bell follows the line end, and is never sounded locally.
    if (bell == 1 && !ctx.local_mode) remote_putc(BELL);
}

void door_color(const char* s) {
    if (ctx.ansi_mode) both_puts(s);
}

void door_newline(uint8_t n) {
    for (uint8_t i = 0; i < n; ++i) {
        both_puts(NEWLINE);
        more_check();
    }
}

void door_putc(uint8_t c) {
    both_putc(c);
    if (c == LINE_FEED) more_check();
}

void door_backspace(int16_t n) {
    for (int16_t i = 0; i < n; ++i) both_puts(ERASE_ONE);
}

void cursor_left(uint8_t move_only, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) {
        if (move_only == 0) {
            both_puts(ERASE_ONE);
        } else if (ctx.ansi_mode) {
            both_puts(ANSI_CURSOR_LEFT);
        } else {
            both_putc(BACKSPACE);
        }
    }
}

void door_cls() {
    local_cls();
    if (ctx.local_mode) return;
    if (ctx.ansi_mode) {
        remote_puts(ANSI_CLEAR_SCREEN);
    } else {
        remote_putc(FORM_FEED);
    }
}

void local_cls() {
    REGS r = {};
    // INT 10h 06h (scroll up), AL = 0: blank rows 0-22 in light grey.
    video_call(0x0600, reg_make(ATTR_LIGHT_GREY, 0), 0x0000,
               reg_make(WINDOW_BOTTOM_ROW, WINDOW_RIGHT_COL), &r);
    // INT 10h 02h (set cursor position): page 0, row 0, column 0.
    video_call(0x0200, 0x0000, 0x0000, 0x0000, &r);
}

void cursor_visible(uint8_t on) {
    REGS r = {};
    uint16_t shape = CURSOR_HIDDEN;
    if (on != 0) {
        // INT 10h 0Fh (get video mode): AL = mode.
        video_call(0x0F00, 0, 0, 0, &r);
        shape = r.h.al == VIDEO_MODE_MONO ? CURSOR_MONO : CURSOR_COLOUR;
    }
    // INT 10h 01h (set cursor shape): CH start line, CL end line.
    video_call(0x0100, 0, shape, 0, &r);
}

void blank_fill(char* buf, int16_t len) {
    int16_t i = 0;
    for (; i < len - 1; ++i) buf[i] = ' ';
    buf[i] = '\0';
}

char* rtrim(char* s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    s[n] = '\0';
    return s;
}
