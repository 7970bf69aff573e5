// The sysop chat: both sides type, every character goes to both screens at
// once, with a simple word wrap at the wrap column. No line buffer, no log.
#include <string.h>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/runtime.h"
#include "term/term.h"

enum : uint8_t {
    CHAT_WORD_CAP = 90,
    CHAT_WRAP_COL = 76,
};

int8_t chat_wrap_col = CHAT_WRAP_COL;
int8_t chat_col = 0;
// 0: no word is being collected; n >= 1: chat_word holds its first n - 1
// characters. A word starts at a space and is at most 76 characters long.
int8_t chat_word_len = 0;
char chat_word[CHAT_WORD_CAP];

namespace {

enum : int16_t {
    CHAT_BS = 8,
    CHAT_CTRL_K = 11,
    CHAT_ENTER = 13,
    CHAT_CTRL_X = 24,
    CHAT_ESC = 27,
    CHAT_DEL = 127,
};

const char chat_greeting[] = "Hi, This Is ";
const char chat_newline[] = "\r\n";

void chat_send(uint8_t c) {
    local_putc(c);
    if (!ctx.local_mode) remote_putc(c);
}

void chat_send_text(const char* s) {
    local_puts(s);
    if (!ctx.local_mode) remote_puts(s);
}


}  // namespace

void chat_wrap_word(uint8_t erase) {
    int16_t len = static_cast<int16_t>(chat_word_len - 1);
    if (len < 0) len = 0;
    if (len > CHAT_WORD_CAP - 1) len = CHAT_WORD_CAP - 1;
    chat_word[len] = '\0';
    door_backspace(erase);
    chat_send_text(chat_newline);
    chat_send_text(chat_word);
    ctx.line_count++;
    chat_col = static_cast<int8_t>(strlen(chat_word));
    chat_word_len = 0;
    chat_word[0] = '\0';
}

void chat_char(int16_t c) {
    if (c == ' ') {
        memset(chat_word, 0, sizeof chat_word);
        chat_word_len = 1;
        if (chat_col >= chat_wrap_col) {
            // A space at the end of the line breaks it, as Enter does.
            chat_word_len = 0;
            c = CHAT_ENTER;
        }
    } else if (c != CHAT_BS && c != CHAT_DEL && chat_word_len != 0) {
        // Bounded for safety; the wrap column keeps a word far shorter.
        if (chat_word_len < CHAT_WORD_CAP - 1) {
            chat_word[chat_word_len - 1] = static_cast<char>(c);
            chat_word_len++;
        }
    }

    if (c == CHAT_BS || c == CHAT_DEL) {
        // Never back onto the previous line.
        if (chat_col > 0) {
            door_backspace(1);
            chat_col--;
            if (chat_word_len > 0) chat_word_len--;
        }
        return;
    }

    if (chat_col >= chat_wrap_col && c != CHAT_ENTER) {
        if (chat_word_len != 0) {
            chat_wrap_word(static_cast<uint8_t>(chat_word_len - 1));
        } else {
            chat_word[0] = static_cast<char>(c);
            chat_word[1] = '\0';
            chat_word_len = 2;
            chat_wrap_word(0);
        }
        return;
    }

    chat_send(static_cast<uint8_t>(c));
    chat_col++;

    if (c == CHAT_ENTER) {
        // The local line feed goes by standard output, the caller's as LF.
        std_putc('\n');
        if (!ctx.local_mode) remote_putc(10);
        chat_col = 0;
        chat_word_len = 0;
        chat_word[0] = '\0';
    }
}

void sysop_chat() {
    door_notice(CHAT_STARTS, "");
    ctx.chat_active = 1;
    chat_wrap_col = CHAT_WRAP_COL;
    chat_col = 0;
    chat_word_len = 0;
    chat_clock(1);
    door_color(color_bright_green);
    door_newline(2);
    door_print(chat_greeting, 0, 0);
    door_print(ctx.sysop_name, 1, 1);
    door_newline(1);

    // Both turns share k: the last key taken in a pass decides whether the
    // chat ends.
    int16_t k = 0;
    while (k != CHAT_ESC && k != CHAT_CTRL_X) {
        // The chat is a wait like any prompt: a caller who hangs up ends the
        // call now, not at the sysop's next key.
        if (port_open) carrier_check();
        if (local_key_waiting()) {
            door_color(color_bright_green);
            while (local_key_waiting()) {
                k = get_key();
                if (k == CHAT_ESC || k == CHAT_CTRL_X || k == CHAT_CTRL_K) break;
                if (k == KEY_NONE || k > 255) continue;
                if (k == KEY_STATUS_PAGE) {
                    // The status line has set the local colour back.
                    door_color(color_bright_green);
                    continue;
                }
                chat_char(k);
            }
        }
        if (!ctx.local_mode && !ring_empty()) {
            door_color(color_bright_white);
            while (!ring_empty()) {
                k = remote_getc();
                if (k == CHAT_CTRL_X) break;
                if (k == 0) continue;
                chat_char(k);
            }
        }
    }

    ctx.chat_active = 0;
    ctx.last_activity = time_now();
    chat_clock(0);
    door_notice(CHAT_ENDS, "");
    door_color(color_bright_yellow);
}
