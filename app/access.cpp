// Access control: once per run, before the paging menu, the caller is
// admitted or the program ends with -99. A refused caller is told nothing on
// the line: the reason and the banner go to the local screen alone.
#include <string.h>

#include "app/app.h"
#include "door/door.h"
#include "door/text_read.h"
#include "pc/pc.h"
#include "platform/runtime.h"
#include "term/term.h"

namespace {

enum : uint16_t {
    // A line read takes at most TEXT_LINE_MAX characters and drops the last
    // (the line end), so one character fewer is kept.
    ACCESS_NAME_CAP = TEXT_LINE_MAX - 1,
};

enum : int16_t {
    MODE_OPEN = 0,
    MODE_LIST = 1,
    PASSKEY_POLLS_PER_SECOND = 18,
};

const char refused_list[] = "\r\nUsername Not in Access List\r\n";
const char refused_level[] = "\r\nSecurity too low for Sumbrel\r\n";
const char refused_passkey[] = "\r\nBad or No Passkey\r\n";
const char refused_password[] = "\r\nBad Password!\r\n";
const char list_create_failed[] = "\r\nUnable to Create Access File!\r\n";
const char list_open_failed[] = "\r\nUnable to Open Access File!\r\n";
// A missing list is created with one entry nobody is called, so the sysop
// finds the file to fill in.
const char list_seed[] = "9999\n";
const char password_prompt = ':';
const char password_mask[] = "XXXXXXXXXXXX";

// The colour goes to the local screen whatever ansi_mode says.
void local_error(const char* message) {
    local_puts(color_bright_red);
    local_puts(message);
}

[[noreturn]] void refuse(const char* reason) {
    local_error(reason);
    banner_exit(-99);
}

}  // namespace

int16_t in_access_list(const char* path) {
    if (str_icmp(ctx.user_name, "SYSOP") == 0) return 1;

    if (file_missing(path) == 1) {
        DosStream* created = stream_open(path, "wt");
        if (!created) {
            local_error(list_create_failed);
            return 0;
        }
        stream_puts(list_seed, created);
        stream_close(created);
        return 0;
    }

    DosStream* list = stream_open(path, "rt");
    if (!list) {
        local_error(list_open_failed);
        return 0;
    }
    int16_t found = 0;
    char line[ACCESS_NAME_CAP + 1];
    // The last character read goes: the line end, or for a line longer than
    // one read or a last line without a line end, its last character.
    while (text_line(list, line, ACCESS_NAME_CAP) != TEXT_EOF) {
        // A TAB in the first column ends the list.
        if (line[0] == '\t') break;
        if (str_icmp(line, ctx.user_name) == 0) {
            found = 1;
            break;
        }
    }
    stream_close(list);
    return found;
}

void check_access() {
    int16_t mode = cfg.security_mode;
    if (mode == MODE_OPEN) return;
    if (mode == MODE_LIST) {
        if (in_access_list(cfg.access_file) == 0) refuse(refused_list);
        return;
    }

    if (ctx.security_level < cfg.min_security) refuse(refused_level);

    // The wait is security_mode seconds, counted in polls of one tick; the
    // count is a 16-bit number, so it wraps as the door's arithmetic does.
    int16_t polls = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint16_t>(mode) * PASSKEY_POLLS_PER_SECOND));
    int16_t key = KEY_NONE;
    for (int16_t i = 0; i < polls; i++) {
        key = get_key();
        if (key != KEY_NONE) break;
        tick_delay(1);
    }
    // Only the first key counts; no key at all never matches.
    if (key == KEY_NONE || key != cfg.passkey) refuse(refused_passkey);

    door_putc(password_prompt);
    char answer[DOOR_PASSWORD_CAP + 1];
    size_t len = strlen(cfg.door_password);
    if (len > DOOR_PASSWORD_CAP) len = DOOR_PASSWORD_CAP;
    memset(answer, ' ', len);
    answer[len] = '\0';
    echo_dots = 1;
    field_input(answer, password_mask);
    echo_dots = 0;
    if (strcmp(answer, cfg.door_password) != 0) refuse(refused_password);
}
