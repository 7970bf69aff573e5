// Paging text for the caller: the MORE prompt at each full page of a display
// file, the file display itself with its stop keys, and the any-key pause.
#include "term/term.h"

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"

#include <string.h>

namespace {

const int16_t KEY_CTRL_K = 11;
const int16_t KEY_CTRL_X = 24;
const int16_t KEY_ENTER = 13;
const uint8_t CTRL_Z = 26;

// Display modes (ctx.display_mode).
const uint8_t DISPLAY_NONE = 0;
const uint8_t DISPLAY_FILE = 1;
const uint8_t DISPLAY_PAUSE = 2;

// First bytes of a display file that choose its paging.
const int FIRST_NO_PAGING = '{';
const int FIRST_PAUSE = '@';

// The name with the "G" of the ANSI variant, and its terminator.
enum : uint16_t { DISPLAY_NAME_SIZE = 40 };
enum : uint16_t { DISPLAY_BUFFER_SIZE = 4096 };

// Each ANSI form shows the characters of its plain form, so one count erases
// either.
const char more_short_ansi[] =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, "
    "[\x1b[31mC\x1b[33m]ontinous\x1b[0m ";
const char more_short_plain[] = "MORE - [Y]es, [N]o, [C]ontinous ";
const char more_short_erase[] = "\x1b[32D\x1b[K";
const int16_t MORE_SHORT_LENGTH = 32;

const char more_long_ansi[] =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, "
    "[\x1b[31mC\x1b[33m]ontinous, [\x1b[31mR\x1b[33m]edisplay\x1b[0m ";
const char more_long_plain[] = "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ";
const char more_long_erase[] = "\x1b[45D\x1b[K";
const int16_t MORE_LONG_LENGTH = 45;

const char any_key_ansi[] =
    "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m ";
const char any_key_plain[] = "Press [Any Key] To Continue ";
const char any_key_erase[] = "\x1b[28D\x1b[K";
const int16_t ANY_KEY_LENGTH = 28;

const char ansi_suffix[] = "G";

// Raised while the line end of an N answer is written: with a page length
// of 1 that line end reaches the next page boundary at once, and a prompt
// from there would only ask the same question again.
uint8_t more_answering = 0;

// The sysop keys that the MORE handling takes while text is written: Home,
// End, PgDn, PgUp and F1 to F10.
bool is_output_hot_key(uint8_t scan) {
    return scan == 0x47 || scan == 0x4F || scan == 0x51 || scan == 0x49 ||
           (scan >= 0x3B && scan <= 0x44);
}

bool more_answer(int16_t key, bool with_redisplay) {
    return key == KEY_ENTER || key == ' ' || key == 'Y' || key == 'N' || key == 'C' ||
           (with_redisplay && key == 'R');
}

bool any_key_answer(int16_t key) {
    return (key >= 32 && key <= 126) || key == KEY_ENTER || key == KEY_CTRL_K ||
           key == KEY_CTRL_X;
}

void more_prompt() {
    bool long_form = ctx.display_mode != DISPLAY_NONE;
    if (ctx.ansi_mode) {
        door_print(long_form ? more_long_ansi : more_short_ansi, 0, 0);
    } else {
        door_print(long_form ? more_long_plain : more_short_plain, 0, 0);
    }

    int16_t key;
    do {
        check_idle();
        key = get_key();
    } while (!more_answer(key, long_form));

    if (ctx.ansi_mode) {
        door_color(long_form ? more_long_erase : more_short_erase);
    } else {
        door_backspace(long_form ? MORE_LONG_LENGTH : MORE_SHORT_LENGTH);
    }
    door_color(color_bright_yellow);

    if (key == 'N') {
        more_answering = 1;
        door_newline(1);
        more_answering = 0;
        ctx.more_stop = 1;
        ctx.more_nonstop = 0;
    } else if (key == 'C') {
        ctx.more_nonstop = 1;
    } else if (key == 'R') {
        ctx.redisplay = 1;
    }
}

}  // namespace

void more_check() {
    ++ctx.line_count;

    uint16_t word;
    if (local_key_waiting(&word) && is_output_hot_key(reg_hi(word))) get_key();

    if (ctx.page_length > ctx.line_count) return;

    ctx.line_count = 0;
    if (ctx.page_length == 0) ctx.more_nonstop = 1;
    if (ctx.more_nonstop) {
        if (key_waiting() != 0) {
            int16_t key = get_key();
            if (key == KEY_CTRL_K || key == KEY_CTRL_X) ctx.more_nonstop = 0;
        }
        if (ctx.more_nonstop) return;
    }

    ctx.last_activity = time_now();
    if (!ctx.more_enabled || more_answering) return;

    cursor_visible(1);
    if (ctx.display_mode == DISPLAY_PAUSE) {
        press_any_key();
    } else {
        more_prompt();
    }
    cursor_visible(0);
}

void show_file(const char* name) {
    char ansi_name[DISPLAY_NAME_SIZE];
    const char* chosen = name;
    if (ctx.ansi_mode && strlen(name) + sizeof ansi_suffix <= DISPLAY_NAME_SIZE) {
        str_copy(ansi_name, DISPLAY_NAME_SIZE, name);
        str_append(ansi_name, DISPLAY_NAME_SIZE, ansi_suffix);
        if (!file_missing(ansi_name)) chosen = ansi_name;
    }

    door_newline(1);
    status_clock();

    // Untranslated: CR and Ctrl-Z bytes reach the loop as they are stored.
    DosStream* f = stream_open(chosen, "rb");
    if (f == nullptr) return;
    char* buffer = static_cast<char*>(mem_alloc(DISPLAY_BUFFER_SIZE));
    if (buffer != nullptr) stream_setbuf(f, buffer, DISPLAY_BUFFER_SIZE);

    ctx.more_enabled = 1;
    ctx.more_stop = 0;
    ctx.more_nonstop = 0;
    ctx.line_count = 0;
    door_color(color_bright_yellow);

    int first = stream_getc(f);
    if (first == FIRST_NO_PAGING) {
        ctx.more_enabled = 0;
    } else if (first == FIRST_PAUSE) {
        ctx.display_mode = DISPLAY_PAUSE;
    } else {
        // A Ctrl-Z is never shown, not even as the first byte.
        if (first != STREAM_EOF && first != CTRL_Z) door_putc(static_cast<uint8_t>(first));
        ctx.display_mode = DISPLAY_FILE;
    }
    cursor_visible(0);

    // A read error ends the display like the end of the file.
    bool at_end = first == STREAM_EOF;
    while (!at_end && !ctx.more_stop) {
        int c = stream_getc(f);
        if (c == STREAM_EOF) {
            at_end = true;
        } else if (c != CTRL_Z) {
            door_putc(static_cast<uint8_t>(c));
        }
        if (ctx.redisplay) {
            stream_rewind(f);
            ctx.redisplay = 0;
            at_end = false;
        }

        // An "@" file cannot be stopped.
        if (ctx.display_mode == DISPLAY_PAUSE) continue;
        if (key_waiting() == 0) continue;

        // Straight from the two sources: no upper-casing, no hot keys.
        int16_t key = 0;
        uint16_t word;
        if (local_key_waiting(&word)) {
            key = read_local_key();
            if (ctx.more_nonstop && key != KEY_CTRL_K && key != KEY_CTRL_X) continue;
        }
        if (!ctx.local_mode && !ring_empty()) {
            key = remote_getc();
            if (ctx.more_nonstop && key != KEY_CTRL_K && key != KEY_CTRL_X) continue;
        }
        if (key == KEY_CTRL_K || key == KEY_CTRL_X) {
            ctx.line_count = 0;
            door_newline(1);
            break;
        }
    }

    ctx.more_enabled = 0;
    cursor_visible(1);
    stream_close(f);
    if (buffer != nullptr) mem_free(buffer);

    ctx.display_mode = DISPLAY_NONE;
    ctx.redisplay = 0;
    door_newline(1);
}

void press_any_key() {
    door_print(ctx.ansi_mode ? any_key_ansi : any_key_plain, 0, 0);
    ctx.last_activity = time_now();

    int16_t key;
    do {
        check_idle();
        key = get_key();
    } while (!any_key_answer(key));

    if (ctx.ansi_mode) {
        door_color(any_key_erase);
    } else {
        door_backspace(ANY_KEY_LENGTH);
    }
    door_color(color_bright_yellow);
}
