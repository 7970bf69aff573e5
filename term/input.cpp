// The caller's answers: a fixed-length field edited under a mask, and a line
// of free text. Both take their keys from get_key, so the sysop's hot keys
// and the call clocks stay alive while the caller types.
#include "term/term.h"

#include "comm/comm.h"
#include "door/door.h"
#include "platform/runtime.h"

#include <string.h>

// Show a full stop for each accepted character (the door password).
uint8_t echo_dots = 0;

// The field being edited: its first and last input positions, and where the
// next typed character goes (field_last + 1 once the last one is typed).
int16_t field_first = 0;
int16_t field_last = 0;
int16_t field_cursor = 0;

namespace {

const int16_t KEY_BS = 8;
const int16_t KEY_ENTER = 13;
const uint8_t DOT = '.';

bool printable(int16_t c) { return c >= 32 && c <= 126; }

bool is_input_position(char m) {
    return m == 'X' || m == 'x' || m == 'A' || m == 'a' || m == '9' || m == '#';
}

bool mask_accepts(char m, int16_t c) {
    switch (m) {
    case 'X':
    case 'x':
        return printable(c);
    case 'A':
    case 'a':
        return is_upper(c) || is_lower(c) || c == ' ' || c == '\'' || c == '.' || c == ':' ||
               c == ';';
    case '9':
        return is_digit(c);
    case '#':
        // A number with its sign, point and spacing.
        return is_digit(c) || c == ' ' || c == '+' || c == '-' || c == '.';
    default:
        return false;
    }
}

void both_putc(uint8_t c) {
    local_putc(c);
    if (!ctx.local_mode) remote_putc(c);
}

// The next key, keeping the inactivity clock going while none comes.
int16_t wait_key() {
    int16_t key = get_key();
    while (key == KEY_NONE) {
        check_idle();
        key = get_key();
    }
    return key;
}

}  // namespace

void field_input(char* buf, const char* mask) {
    door_color(color_bright_white);
    cursor_visible(0);

    int16_t length = 0;
    while (mask[length] != '\0' && buf[length] != '\0') {
        if (!is_input_position(mask[length])) buf[length] = mask[length];
        both_putc(static_cast<uint8_t>(buf[length]));
        ++length;
    }
    if (length > 0) cursor_left(1, static_cast<uint16_t>(length));
    cursor_visible(1);

    // A mask without an input position leaves field_first at the end, so
    // nothing is taken and Enter is all that counts.
    field_first = length;
    field_last = static_cast<int16_t>(length - 1);
    for (int16_t i = 0; i < length; ++i) {
        if (is_input_position(mask[i])) {
            if (field_first == length) field_first = i;
            field_last = i;
        }
    }
    for (int16_t i = 0; i < field_first; ++i) both_putc(static_cast<uint8_t>(buf[i]));
    field_cursor = field_first;

    for (;;) {
        ctx.last_activity = time_now();
        int16_t key = wait_key();
        if (key == KEY_STATUS_PAGE) {
            door_color(color_bright_white);
            continue;
        }
        if (key == KEY_ENTER) break;
        if (key == KEY_BS) {
            if (field_cursor <= field_first) continue;
            while (!is_input_position(mask[field_cursor - 1])) {
                cursor_left(1, 1);
                --field_cursor;
            }
            cursor_left(0, 1);
            --field_cursor;
            buf[field_cursor] = ' ';
            continue;
        }
        if (field_cursor > field_last || !printable(key) || !mask_accepts(mask[field_cursor], key)) {
            continue;
        }
        buf[field_cursor] = static_cast<char>(key);
        both_putc(echo_dots ? DOT : static_cast<uint8_t>(key));
        ++field_cursor;
        while (field_cursor < field_last && !is_input_position(mask[field_cursor])) {
            both_putc(static_cast<uint8_t>(mask[field_cursor]));
            ++field_cursor;
        }
    }

    door_newline(1);
}

void line_input(char* buf) {
    door_color(color_bright_white);
    int16_t limit = static_cast<int16_t>(strlen(buf));
    int16_t position = 0;
    // Once for the whole line: the inactivity limit runs from its start.
    ctx.last_activity = time_now();

    for (;;) {
        int16_t key = wait_key();
        if (key == KEY_STATUS_PAGE) {
            door_color(color_bright_white);
            continue;
        }
        if (key == KEY_BS) {
            if (position > 0) {
                door_backspace(1);
                --position;
                buf[position] = ' ';
            }
            continue;
        }
        if (key == KEY_ENTER) break;
        if (position < limit && printable(key)) {
            buf[position] = static_cast<char>(key);
            // The local echo goes through standard output, not DOS direct
            // console output.
            std_putc(key);
            if (!ctx.local_mode) remote_putc(static_cast<uint8_t>(key));
            ++position;
        }
    }

    rtrim(buf);
    door_newline(1);
}
