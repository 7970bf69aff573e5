// Terminal input and output: the both-channel output primitives and colour
// strings, the key reader with the sysop hot keys, the MORE prompt and text
// file display, masked field and line input, the sysop status line and chat.
#pragma once

#include <stdint.h>

// ------------------------------------------------------------ colour strings

extern const char color_black[];
extern const char color_red[];
extern const char color_green[];
extern const char color_brown[];
extern const char color_blue[];
extern const char color_magenta[];
extern const char color_cyan[];
extern const char color_white[];
extern const char color_gray[];
extern const char color_bright_red[];
extern const char color_bright_green[];
extern const char color_bright_yellow[];
extern const char color_bright_blue[];
extern const char color_bright_magenta[];
extern const char color_bright_cyan[];
extern const char color_bright_white[];

// -------------------------------------------------------- output primitives

void local_putc(uint8_t c);
void local_puts(const char* s);
void door_print(const char* text, uint8_t bell, uint8_t newline);
void door_color(const char* s);
void door_newline(uint8_t n);
void door_putc(uint8_t c);
void door_backspace(int16_t n);
void cursor_left(uint8_t move_only, uint16_t n);
void door_cls();
void local_cls();
void cursor_visible(uint8_t on);
void blank_fill(char* buf, int16_t len);
char* rtrim(char* s);

// --------------------------------------------------------------- key reader

// Key codes: 0 nothing, 1-255 a character, scan code + 256 for a local
// extended key (only KEY_CTRL_F10 leaves get_key), KEY_STATUS_PAGE after a
// status-line page switch.
enum : int16_t {
    KEY_NONE = 0,
    KEY_STATUS_PAGE = -2,
    KEY_F5 = 319,
    KEY_F8 = 322,
    KEY_F10 = 324,
    KEY_HOME = 327,
    KEY_UP = 328,
    KEY_END = 335,
    KEY_DOWN = 336,
    KEY_PGDN = 337,
    KEY_CTRL_F10 = 359,
};

int16_t get_key();
int16_t read_local_key();
// INT 16h 01h: whether a local key word waits (Ctrl-Break's 0000h counts);
// it stays in the buffer. *word, when given, gets the key word.
bool local_key_waiting(uint16_t* word = nullptr);

// ------------------------------------------------- MORE prompt and display

void more_check();
void show_file(const char* name);
void press_any_key();

// ---------------------------------------------------------- field and line

extern uint8_t echo_dots;
void field_input(char* buf, const char* mask);
void line_input(char* buf);

// -------------------------------------------------------------- status line

void status_line(int16_t page);
void status_clock();

// --------------------------------------------------------------------- chat

void sysop_chat();
void chat_char(int16_t c);
void chat_wrap_word(uint8_t erase);
