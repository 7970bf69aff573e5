// The configuration file: twelve items, one a line, read in two stages
// around door_init (which needs the drop-file directory, the PCBoard flag
// and the COM3/COM4 port settings before it can open anything).
#include "app/app.h"

#include "door/text_read.h"

DoorConfig cfg;
uint16_t drop_dir_length;

namespace {

const char CONFIG_MISSING[] = "\n\nCould Not Read %s\n";
const char ITEM_ACCESS_FILE[] = "Access List File";

// The longest an hours line may be read, its line end included; the rest of
// a longer line stays for the next item.
const uint16_t HOURS_READ_MAX = 13;

int16_t read_int16(DosStream* f, int16_t* field) {
    int32_t v = 0;
    int16_t got = text_decimal(f, &v);
    if (got == TEXT_OK) *field = static_cast<int16_t>(v);
    return got;
}

}  // namespace

DosStream* read_config(const char* path) {
    DosStream* f = stream_open(path, "rt");
    if (f == nullptr) {
        // Nothing has been taken over yet, so there is nothing to give back.
        std_printf(CONFIG_MISSING, path);
        dos_exit(1);
    }

    text_token(f, cfg.drop_dir, DROP_DIR_CAP, &drop_dir_length);
    text_drop(f);
    text_line(f, cfg.bbs_name, BBS_NAME_CAP);

    int32_t v = 0;
    if (text_decimal(f, &v) == TEXT_OK) cfg.pcboard_flag = v != 0 ? 1 : 0;
    text_drop(f);
    read_int16(f, &cfg.com_irq);
    text_drop(f);
    if (text_hex(f, &v) == TEXT_OK) cfg.com_base = static_cast<uint16_t>(v);
    text_drop(f);
    return f;
}

void read_config_rest(DosStream* f) {
    // No rest-of-line read follows the security mode, so the passkey may
    // stand on the same line.
    read_int16(f, &cfg.security_mode);
    read_int16(f, &cfg.passkey);
    text_drop(f);
    text_line(f, cfg.door_password, DOOR_PASSWORD_CAP);
    read_int16(f, &cfg.min_security);
    text_drop(f);
    text_path(f, cfg.access_file, ACCESS_FILE_CAP, ITEM_ACCESS_FILE);
    text_drop(f);
    // The hours are read by character position: the first 11 characters of
    // at most 13, whatever they are.
    text_read_line(f, cfg.hours, HOURS_CAP, HOURS_READ_MAX, false);
    read_int16(f, &cfg.topic_prompt);
    stream_close(f);
}
