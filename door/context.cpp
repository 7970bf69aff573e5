// The context record and the DOOR.SYS reader.
#include "door/door.h"

#include <string.h>

#include "app/app.h"
#include "door/text_read.h"

DoorContext ctx;

namespace {

const char DROP_FILE_PATH[] = "%s\\DOOR.SYS";
const char MARKER_FILE_PATH[] = "%s\\DUMMYLOK.DAT";

// A path: a directory of DIR_CAP characters, a backslash and a file name.
const uint16_t PATH_CAP = PATH_BUILT_SIZE;

const char ITEM_DROP_DIR[] = "Drop File Directory";
const char ITEM_MAIN_DIR[] = "BBS Main Directory";
const char ITEM_GEN_DIR[] = "BBS General Directory";

const uint16_t SPEED_ANSWER_Y = 19200;
// The BBS default colour when the drop file stops before line 41.
const int16_t DEFAULT_COLOR_START = 14;

// Set once line 40 has been read: the file carries the extended part.
uint8_t extended_drop;

// The line-1 port number: the digits after "COM", at most three of them,
// and none from beyond the token. A token too short to hold any (or with no
// digit there) gives 0, so the door runs locally rather than guess a port.
const uint16_t PORT_DIGITS_FROM = 3;
const uint16_t PORT_DIGITS_MAX = 3;

// A 32-bit number into a field whose width decides what is kept. Gives what
// the read met, so that the extended part can stop at the end of the file.
int16_t read_number(DosStream* f, int32_t* field) { return text_decimal(f, field); }

int16_t read_number(DosStream* f, int16_t* field) {
    int32_t v = 0;
    int16_t got = text_decimal(f, &v);
    if (got == TEXT_OK) *field = static_cast<int16_t>(v);
    return got;
}

int16_t read_number(DosStream* f, uint16_t* field) {
    int32_t v = 0;
    int16_t got = text_decimal(f, &v);
    if (got == TEXT_OK) *field = static_cast<uint16_t>(v);
    return got;
}

// The leading sign and digits of s[from..from+width), stopping at the end of
// s; 0 when no digit is found there.
int32_t leading_number(const char* s, uint16_t from, uint16_t width) {
    uint16_t len = static_cast<uint16_t>(strlen(s));
    uint16_t i = from;
    uint16_t end = from + width < len ? static_cast<uint16_t>(from + width) : len;
    bool negative = false;
    if (i < end && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    uint32_t v = 0;
    while (i < end && is_digit(s[i])) {
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
        ++i;
    }
    if (negative) v = 0u - v;
    return static_cast<int32_t>(v);
}

// A Y/N flag: only an upper-case Y as the token's first character sets it.
int16_t read_flag(DosStream* f) {
    char token[TEXT_LINE_MAX + 1] = "";
    text_token(f, token, TEXT_LINE_MAX);
    return token[0] == 'Y' ? 1 : 0;
}

// A word of the name, at most cap characters, as Capitalised.
void copy_name_word(char* dst, uint16_t cap, const char* word, uint16_t len) {
    uint16_t n = len < cap ? len : cap;
    for (uint16_t i = 0; i < n; ++i) {
        int c = to_lower(static_cast<unsigned char>(word[i]));
        dst[i] = static_cast<char>(i == 0 ? to_upper(c) : c);
    }
    dst[n] = '\0';
}

void split_name() {
    const char* s = ctx.user_name;
    char* fields[2] = {ctx.first_name, ctx.last_name};
    const uint16_t caps[2] = {FIRST_NAME_CAP, LAST_NAME_CAP};
    for (int w = 0; w < 2; ++w) {
        while (*s == ' ' || *s == '\t') ++s;
        const char* word = s;
        while (*s != '\0' && *s != ' ' && *s != '\t') ++s;
        copy_name_word(fields[w], caps[w], word, static_cast<uint16_t>(s - word));
    }
}

void read_port(DosStream* f) {
    char token[TEXT_LINE_MAX + 1] = "";
    text_token(f, token, TEXT_LINE_MAX);
    int32_t port = leading_number(token, PORT_DIGITS_FROM, PORT_DIGITS_MAX);
    if (port == 0) {
        ctx.local_mode = 1;
        ctx.port_index = 0;
    } else {
        ctx.local_mode = 0;
        ctx.port_index = static_cast<int16_t>(port - 1);
    }
}

void read_speed(DosStream* f) {
    char token[TEXT_LINE_MAX + 1] = "";
    text_token(f, token, TEXT_LINE_MAX);
    if (token[0] == 'N') {
        ctx.port_speed = ctx.connect_baud;
    } else if (token[0] == 'Y') {
        ctx.port_speed = SPEED_ANSWER_Y;
    } else {
        ctx.port_speed = static_cast<uint16_t>(leading_number(token, 0, TEXT_LINE_MAX));
    }
}

void read_ansi(DosStream* f) {
    char token[TEXT_LINE_MAX + 1] = "";
    text_token(f, token, TEXT_LINE_MAX);
    ctx.ansi_mode = strcmp(token, "GR") == 0 ? 1 : 0;
}

void skip_token(DosStream* f) {
    char token[TEXT_LINE_MAX + 1];
    text_token(f, token, TEXT_LINE_MAX);
}

// Lines 1-35: read whatever happens; a read at the end of the file leaves
// its field as it was.
void read_main_part(DosStream* f) {
    read_port(f);                                       // 1
    read_number(f, &ctx.connect_baud);                  // 2
    read_number(f, &ctx.parity_bits);                   // 3
    read_number(f, &ctx.node_number);                   // 4
    read_speed(f);                                      // 5
    ctx.screen_on = read_flag(f);                       // 6
    ctx.printer_on = read_flag(f);                      // 7
    ctx.page_bell = read_flag(f);                       // 8
    ctx.caller_alarm = read_flag(f);                    // 9
    text_drop(f);
    text_line(f, ctx.user_name, USER_NAME_CAP);         // 10
    split_name();
    text_line(f, ctx.user_city, USER_CITY_CAP);         // 11
    text_line(f, ctx.home_phone, HOME_PHONE_CAP);       // 12
    text_line(f, ctx.work_phone, WORK_PHONE_CAP);       // 13
    text_line(f, ctx.user_password, USER_PASSWORD_CAP); // 14
    read_number(f, &ctx.security_level);                // 15
    read_number(f, &ctx.times_on);                      // 16
    text_token(f, ctx.last_call_date, DATE_CAP);        // 17
    skip_token(f);                                      // 18
    read_number(f, &ctx.time_limit);                    // 19
    read_ansi(f);                                       // 20
    read_number(f, &ctx.page_length);                   // 21
    ctx.expert_mode = read_flag(f);                     // 22
    text_drop(f);
    text_skip_line(f);                                  // 23, however long
    skip_token(f);                                      // 24
    text_token(f, ctx.expiry_date, DATE_CAP);           // 25
    read_number(f, &ctx.record_number);                 // 26
    skip_token(f);                                      // 27
    read_number(f, &ctx.uploads);                       // 28
    read_number(f, &ctx.downloads);                     // 29
    read_number(f, &ctx.daily_kb);                      // 30
    read_number(f, &ctx.daily_kb_limit);                // 31
    text_drop(f);
    text_raw_line(f, ctx.birth_date, DATE_CAP);         // 32
    text_path(f, ctx.main_dir, DIR_CAP, ITEM_MAIN_DIR); // 33
    text_path(f, ctx.gen_dir, DIR_CAP, ITEM_GEN_DIR);   // 34
    text_token(f, ctx.sysop_name, SYSOP_NAME_CAP);      // 35
    text_drop(f);
}

// Lines 36-52: every read stops the reading when it meets the end of the
// file, keeping what was read so far.
void read_extended_part(DosStream* f) {
    if (text_line(f, ctx.alias_name, ALIAS_NAME_CAP) == TEXT_EOF) return;      // 36
    if (text_raw_line(f, ctx.event_time, RAW_TEXT_CAP) == TEXT_EOF) return;    // 37
    if (text_drop(f) == TEXT_EOF) return;                                      // 38
    if (text_drop(f) == TEXT_EOF) return;                                      // 39
    int16_t locking = text_drop(f);                                            // 40
    if (locking == TEXT_EOF) return;
    if (locking == 'N') ctx.node_number = 0;
    extended_drop = 1;
    if (read_number(f, &ctx.default_color) == TEXT_EOF) return;                // 41
    if (read_number(f, &ctx.time_credit) == TEXT_EOF) return;                  // 42
    if (text_drop(f) == TEXT_EOF) return;
    if (text_raw_line(f, ctx.new_scan_date, RAW_TEXT_CAP) == TEXT_EOF) return; // 43
    if (text_drop(f) == TEXT_EOF) return;                                      // 44
    if (text_drop(f) == TEXT_EOF) return;                                      // 45
    if (read_number(f, &ctx.files_limit) == TEXT_EOF) return;                  // 46
    if (read_number(f, &ctx.files_today) == TEXT_EOF) return;                  // 47
    if (read_number(f, &ctx.kb_uploaded) == TEXT_EOF) return;                  // 48
    if (read_number(f, &ctx.kb_downloaded) == TEXT_EOF) return;                // 49
    if (text_drop(f) == TEXT_EOF) return;
    if (text_drop(f) == TEXT_EOF) return;                                      // 50
    if (read_number(f, &ctx.doors_opened) == TEXT_EOF) return;                 // 51
    read_number(f, &ctx.messages_left);                                        // 52
}

// Whether anything is left to read.
bool at_end(DosStream* f) {
    int c = stream_getc(f);
    if (c == STREAM_EOF) return true;
    stream_ungetc(c, f);
    return false;
}

}  // namespace

int16_t read_door_sys() {
    // Set here rather than in the record's initialiser: nothing reads the
    // record before this, and the record can stay a plain zeroed global.
    ctx.default_color = DEFAULT_COLOR_START;
    char path[PATH_CAP];
    // A drop_dir that is not the one read_config cut (shorter) has no cut
    // to tell.
    if (drop_dir_length > DROP_DIR_CAP && strlen(cfg.drop_dir) == DROP_DIR_CAP)
        text_report_cut(ITEM_DROP_DIR, drop_dir_length, DROP_DIR_CAP);
    str_format(path, PATH_CAP, DROP_FILE_PATH, cfg.drop_dir);
    DosStream* f = stream_open(path, "rt");
    if (f == nullptr) return 1;

    extended_drop = 0;
    read_main_part(f);
    if (!at_end(f)) read_extended_part(f);
    stream_close(f);

    // Without the record-locking line 40, the marker file in the BBS main
    // directory tells whether this is a node set-up: no marker, no node.
    if (!extended_drop && cfg.pcboard_flag == 0) {
        str_format(path, PATH_CAP, MARKER_FILE_PATH, ctx.main_dir);
        if (file_missing(path) == 1) ctx.node_number = 0;
    }
    return 0;
}

int16_t file_missing(const char* path) {
    uint16_t handle = 0;
    // INT 21h 3Dh (open file), read access with deny-none sharing.
    int16_t err = dos_open(path, DOS_READ | DOS_DENY_NONE, &handle);
    if (err == DOS_OK) {
        dos_close(handle);  // INT 21h 3Eh (close file)
        return 0;
    }
    // A file that exists but is locked against us is not missing.
    return err == DOS_EACCES ? 0 : 1;
}
