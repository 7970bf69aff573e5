// The door context: the context record and the DOOR.SYS reader, start-up and
// the single exit path with the screen guard and break handler, and the call
// clocks.
#pragma once

#include <stdint.h>

#include "platform/dos.h"

// Capacities of the context texts, terminator not counted.
enum : uint16_t {
    USER_NAME_CAP = 32,
    FIRST_NAME_CAP = 25,
    LAST_NAME_CAP = 24,
    USER_CITY_CAP = 30,
    HOME_PHONE_CAP = 15,
    WORK_PHONE_CAP = 97,
    USER_PASSWORD_CAP = 20,
    DATE_CAP = 8,         // last_call_date, expiry_date, birth_date
    DIR_CAP = PATH_DIR_CAP,  // main_dir, gen_dir: the machine's (platform/dos.h)
    SYSOP_NAME_CAP = 15,
    ALIAS_NAME_CAP = 32,
    RAW_TEXT_CAP = 11,    // event_time, new_scan_date (kept with their line end)
    CLOCK_TEXT_CAP = 5,   // "HH:MM"
};

// What the door knows about the caller and the call. One program-wide record;
// every field starts at zero except default_color (14).
struct DoorContext {
    // From DOOR.SYS.
    int16_t local_mode;
    int16_t port_index;
    uint16_t connect_baud;
    int16_t parity_bits;
    int16_t node_number;
    uint16_t port_speed;
    int16_t screen_on;
    int16_t printer_on;
    int16_t page_bell;
    int16_t caller_alarm;
    char user_name[USER_NAME_CAP + 1];
    char first_name[FIRST_NAME_CAP + 1];
    char last_name[LAST_NAME_CAP + 1];
    char user_city[USER_CITY_CAP + 1];
    char home_phone[HOME_PHONE_CAP + 1];
    char work_phone[WORK_PHONE_CAP + 1];
    char user_password[USER_PASSWORD_CAP + 1];
    int16_t security_level;
    int32_t times_on;
    char last_call_date[DATE_CAP + 1];
    int16_t time_limit;
    int16_t ansi_mode;
    int16_t page_length;
    int16_t expert_mode;
    char expiry_date[DATE_CAP + 1];
    int32_t record_number;
    int32_t uploads;
    int32_t downloads;
    int32_t daily_kb;
    int32_t daily_kb_limit;
    char birth_date[DATE_CAP + 1];
    char main_dir[DIR_CAP + 1];
    char gen_dir[DIR_CAP + 1];
    char sysop_name[SYSOP_NAME_CAP + 1];
    char alias_name[ALIAS_NAME_CAP + 1];
    char event_time[RAW_TEXT_CAP + 1];
    int16_t default_color;
    int16_t time_credit;
    char new_scan_date[RAW_TEXT_CAP + 1];
    int16_t files_limit;
    int16_t files_today;
    int32_t kb_uploaded;
    int32_t kb_downloaded;
    int32_t doors_opened;
    int32_t messages_left;

    // Door-wide state.
    int32_t door_start;
    char start_clock[CLOCK_TEXT_CAP + 1];
    int32_t last_activity;
    uint8_t chat_active;
    uint8_t raw_input;
    volatile uint8_t status_busy;  // read by the screen guard
    // The MORE state.
    int16_t line_count;
    uint8_t more_enabled;
    uint8_t more_stop;
    uint8_t more_nonstop;
    uint8_t display_mode;
    uint8_t redisplay;
};

extern DoorContext ctx;

// DOOR.SYS reader: 0 when the file was opened, 1 when it cannot be.
int16_t read_door_sys();
// 1 when path cannot be opened for a reason other than denied access.
int16_t file_missing(const char* path);

// Start-up and the exit path.
extern FarPtr saved_int10;            // INT 10h as found at start-up
extern FarPtr saved_int1b;            // INT 1Bh as found at start-up
extern volatile uint8_t guard_busy;   // the screen guard's own scroll runs
extern uint8_t exit_running;          // door_exit has begun
extern int16_t exit_code;             // the code of the door_exit that runs
void door_init();
[[noreturn]] void door_exit(int16_t code);
[[noreturn]] void carrier_lost();
void video_guard(IntRegs* regs);
void break_handler(IntRegs* regs);

// Call clocks.
void check_time();
void check_idle();
void chat_clock(int16_t start);
