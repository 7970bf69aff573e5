// The pager application: program entry and configuration, access control,
// the paging menu with the hours of operation, and the page alert.
#pragma once

#include <stdint.h>

#include "platform/runtime.h"

// Capacities of the configuration texts, terminator not counted. The
// paths' are the machine's (platform/dos.h).
enum : uint16_t {
    DROP_DIR_CAP = PATH_DIR_CAP,
    BBS_NAME_CAP = 58,
    DOOR_PASSWORD_CAP = 97,
    ACCESS_FILE_CAP = PATH_FILE_CAP,
    HOURS_CAP = 11,
};

// The twelve configuration items, in the order of the file. Filled once at
// start (items 1-5 before door_init, 6-12 after it), read-only afterwards.
struct DoorConfig {
    char drop_dir[DROP_DIR_CAP + 1];
    char bbs_name[BBS_NAME_CAP + 1];
    uint8_t pcboard_flag;
    int16_t com_irq;
    uint16_t com_base;
    int16_t security_mode;
    int16_t passkey;
    char door_password[DOOR_PASSWORD_CAP + 1];
    int16_t min_security;
    char access_file[ACCESS_FILE_CAP + 1];
    char hours[HOURS_CAP + 1];
    int16_t topic_prompt;
};

extern DoorConfig cfg;

// The drop-file directory's length as the configuration gives it: more
// than DROP_DIR_CAP when drop_dir holds it cut. The drop file's reader
// says so where it uses it, on a screen that start-up has cleared.
extern uint16_t drop_dir_length;

// The configuration file read when the command line names none.
extern const char DEFAULT_CONFIG[];

// Program entry: runs the whole door and never returns (it always ends in
// dos_exit). argv[1], when present, is the configuration file's path.
[[noreturn]] void door_main(int argc, char** argv);

// Opens the configuration file, reads items 1-5, and returns the open file
// positioned after line 5. Ends the process with 1 when it cannot be opened.
DosStream* read_config(const char* path);
// Reads items 6-12 from the file read_config returned, and closes it.
void read_config_rest(DosStream* f);

[[noreturn]] void banner_exit(int16_t code);

// Access control.
void check_access();
int16_t in_access_list(const char* path);

// The paging menu and the hours of operation.
void page_menu();
int16_t within_hours();

// The page alert.
void page_sysop();
