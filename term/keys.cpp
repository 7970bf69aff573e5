// The key reader of every prompt: the caller's bytes and the sysop's local
// keyboard merged into one key code, with the sysop's hot keys handled on
// the way. get_key never waits; its callers loop on it.
#include "term/term.h"

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"

#include <string.h>

// The current directory, with its drive letter, while the DOS shell runs.
enum : uint16_t { SHELL_DIR_SIZE = 60 };
char shell_dir[SHELL_DIR_SIZE];

namespace {

const uint16_t FLAG_ZF = 0x40;
const int16_t KEY_ENTER = 13;
const int16_t EXTENDED_BASE = 256;

const char shell_leaving[] = " Has Exited To Dos, Please Wait ...";
const char shell_back[] = "I'm Back!";
const char throw_out[] = "Returning You To The BBS";

const char comspec_name[] = "COMSPEC";
const char path_name[] = "PATH";
const char interpreter_name[] = "command.com";
const char shell_tail[] = "/c COMMAND";

// A DOS path: 64 bytes of directory, a backslash and an 8.3 name.
enum : uint16_t { PROGRAM_PATH_SIZE = 80 };

// Saves "D:\PATH" of the current directory, unless it does not fit; then
// shell_dir keeps what it held.
void save_directory() {
    char dir[64];
    if (dos_get_cwd(0, dir) != DOS_OK) return;  // INT 21h 47h (get current directory)
    dir[sizeof dir - 1] = '\0';
    if (strlen(dir) + 3 >= SHELL_DIR_SIZE) return;
    shell_dir[0] = static_cast<char>('A' + dos_get_drive());  // INT 21h 19h (get current drive)
    shell_dir[1] = ':';
    shell_dir[2] = '\\';
    str_copy(shell_dir + 3, SHELL_DIR_SIZE - 3, dir);
}

// Runs command.com from each PATH entry in turn until one starts.
bool exec_from_path() {
    const char* p = env_get(path_name);
    if (p == nullptr) return false;
    while (*p != '\0') {
        const char* end = strchr(p, ';');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // An entry too long for a DOS path cannot name the interpreter.
        if (n > 0 && n + 1 + sizeof interpreter_name <= PROGRAM_PATH_SIZE) {
            char program[PROGRAM_PATH_SIZE];
            memcpy(program, p, n);
            program[n] = '\0';
            if (program[n - 1] != '\\' && program[n - 1] != '/') {
                str_append(program, PROGRAM_PATH_SIZE, "\\");
            }
            str_append(program, PROGRAM_PATH_SIZE, interpreter_name);
            if (dos_exec(program, shell_tail) == DOS_OK) return true;  // INT 21h 4Bh (exec)
        }
        p += n;
        if (*p == ';') ++p;
    }
    return false;
}

void run_interpreter() {
    const char* comspec = env_get(comspec_name);
    if (comspec != nullptr && *comspec != '\0' &&
        dos_exec(comspec, shell_tail) == DOS_OK) {  // INT 21h 4Bh (exec)
        return;
    }
    // A shell that cannot be started at all still brings the sysop back.
    exec_from_path();
}

int16_t dos_shell() {
    door_newline(2);
    door_print(ctx.sysop_name, 0, 0);
    door_print(shell_leaving, 1, 1);

    save_directory();
    uint8_t drive = dos_get_drive();  // INT 21h 19h (get current drive)
    run_interpreter();
    dos_set_drive(drive);                          // INT 21h 0Eh (select drive)
    if (shell_dir[0] != '\0') dos_chdir(shell_dir);  // INT 21h 3Bh (change directory)

    local_cls();
    status_line(0);
    ctx.last_activity = time_now();
    door_newline(1);
    door_print(shell_back, 1, 1);
    return KEY_ENTER;
}

[[noreturn]] void send_back() {
    door_notice(CALL_THROWN_OUT, "");
    door_newline(1);
    door_color(color_bright_red);
    door_print(throw_out, 1, 1);
    door_exit(0);
}

// The sysop's extended keys (and the local character 255).
int16_t hot_key(int16_t code) {
    switch (code) {
    case KEY_F5:
        return dos_shell();
    case KEY_F8:
        send_back();
    case KEY_F10:
        if (ctx.chat_active) return KEY_NONE;
        sysop_chat();
        return KEY_ENTER;
    case KEY_HOME:
        status_line(0);
        return KEY_STATUS_PAGE;
    case KEY_UP:
        ctx.time_credit = static_cast<int16_t>(ctx.time_credit + 5);
        return KEY_NONE;
    case KEY_END:
        status_line(2);
        return KEY_STATUS_PAGE;
    case KEY_DOWN:
        ctx.time_credit = static_cast<int16_t>(ctx.time_credit - 5);
        return KEY_NONE;
    case KEY_PGDN:
        status_line(4);
        return KEY_STATUS_PAGE;
    case KEY_CTRL_F10:
        return KEY_CTRL_F10;
    default:
        return KEY_NONE;
    }
}

}  // namespace

bool local_key_waiting(uint16_t* word) {
    // INT 16h 01h (check keystroke): ZF set when the buffer is empty; the
    // key stays in the buffer.
    REGS r = {};
    r.h.ah = 0x01;
    int86(0x16, &r, &r);
    if (word != nullptr) *word = r.x.ax;
    return (r.x.flags & FLAG_ZF) == 0;
}

int16_t read_local_key() {
    // INT 16h 00h (read keystroke): AH scan code, AL character code.
    REGS r = {};
    r.h.ah = 0x00;
    int86(0x16, &r, &r);
    if (r.h.al != 0) return r.h.al;
    return static_cast<int16_t>(r.h.ah + EXTENDED_BASE);
}

int16_t get_key() {
    status_clock();
    check_time();
    // A caller who hangs up at a prompt ends the call now, not at the
    // inactivity limit.
    if (port_open) carrier_check();

    int16_t c;
    if (!ctx.local_mode && !ring_empty()) {
        // The caller's bytes come first; local keys wait in the BIOS buffer.
        c = remote_getc();
        if (c <= 0) return KEY_NONE;
    } else {
        if (!local_key_waiting()) return KEY_NONE;
        c = read_local_key();
        if (c < 1 || c > 254) return hot_key(c);
    }

    if (!ctx.chat_active && !ctx.raw_input && is_lower(c)) c = static_cast<int16_t>(c - 32);
    return c;
}
