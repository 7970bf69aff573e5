// The fuzz targets: every reader of outside input on the emulated PC. Each
// runs a whole call on sim (or writes straight to the console) with the
// fuzzed bytes in place of one input, and gives "" when the run kept the
// door's rules, or what it broke. The address and undefined-behaviour
// sanitizers watch everything else.
//
// The rules looked at after each run:
// - no text field of the records (cfg, ctx) holds more than its capacity:
//   every byte past the first starts as POISON, so after the run each field
//   must end, counted from its last byte, in poison and then its terminator;
//   a write past a field shows in the field after it, or leaves no
//   terminator;
// - the door ended with one of its exit codes (0, 1, 157) or was still
//   running when the call's time was up;
// - the cursor stayed on the 80 by 25 screen;
// - the file the door only reads is as it was.
//
// The pure parts of the Linux wiring have targets of their own, in
// host_targets.h.
//
// Header-only, so that the normal test run replays the committed corpus and
// the regression inputs through the same code (tests/unit/fuzz_replay_test.cpp).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "door/door.h"
#include "fuzz/host_targets.h"
#include "platform/host/door32.h"
#include "platform/emu/console.h"
#include "platform/emu/video.h"
#include "platform/sim/sim.h"

namespace fuzz {

constexpr uint8_t POISON = 0xA5;

// The longest input worth running: more than any file or call holds.
constexpr size_t LONGEST_INPUT = 8192;

struct TextField {
    const char* name;
    char* text;
    uint16_t cap;  // characters, the terminator not counted
};

inline std::vector<TextField> record_fields() {
    return {
        {"cfg.drop_dir", cfg.drop_dir, DROP_DIR_CAP},
        {"cfg.bbs_name", cfg.bbs_name, BBS_NAME_CAP},
        {"cfg.door_password", cfg.door_password, DOOR_PASSWORD_CAP},
        {"cfg.access_file", cfg.access_file, ACCESS_FILE_CAP},
        {"cfg.hours", cfg.hours, HOURS_CAP},
        {"ctx.user_name", ctx.user_name, USER_NAME_CAP},
        {"ctx.first_name", ctx.first_name, FIRST_NAME_CAP},
        {"ctx.last_name", ctx.last_name, LAST_NAME_CAP},
        {"ctx.user_city", ctx.user_city, USER_CITY_CAP},
        {"ctx.home_phone", ctx.home_phone, HOME_PHONE_CAP},
        {"ctx.work_phone", ctx.work_phone, WORK_PHONE_CAP},
        {"ctx.user_password", ctx.user_password, USER_PASSWORD_CAP},
        {"ctx.last_call_date", ctx.last_call_date, DATE_CAP},
        {"ctx.expiry_date", ctx.expiry_date, DATE_CAP},
        {"ctx.birth_date", ctx.birth_date, DATE_CAP},
        {"ctx.main_dir", ctx.main_dir, DIR_CAP},
        {"ctx.gen_dir", ctx.gen_dir, DIR_CAP},
        {"ctx.sysop_name", ctx.sysop_name, SYSOP_NAME_CAP},
        {"ctx.alias_name", ctx.alias_name, ALIAS_NAME_CAP},
        {"ctx.event_time", ctx.event_time, RAW_TEXT_CAP},
        {"ctx.new_scan_date", ctx.new_scan_date, RAW_TEXT_CAP},
        {"ctx.start_clock", ctx.start_clock, CLOCK_TEXT_CAP},
    };
}

// Each field stays an empty text, as the door's rules start it, with poison
// behind its terminator.
inline void poison_records() {
    for (const TextField& f : record_fields()) {
        f.text[0] = '\0';
        std::memset(f.text + 1, POISON, f.cap);
    }
}

inline std::string check_records() {
    std::string why;
    for (const TextField& f : record_fields()) {
        int i = f.cap;
        while (i >= 0 && static_cast<uint8_t>(f.text[i]) == POISON) --i;
        if (i < 0 || f.text[i] != '\0') why += std::string(f.name) + " holds more than its capacity; ";
    }
    return why;
}

// Drive C: for every input of this process: one folder, emptied before each
// input (the door may create files in it).
inline const std::string& drive_folder() {
    static const std::string dir = [] {
        std::string tmpl = sim::make_temp_folder("sumbrel-fuzz-");
        if (tmpl.empty()) {
            std::perror("sumbrel fuzz: temporary folder");
            std::abort();
        }
        static std::string removed_at_exit = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed_at_exit, ec);
        });
        return tmpl;
    }();
    return dir;
}

inline void empty_drive() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(drive_folder(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

inline std::string bytes(const uint8_t* data, size_t size, size_t longest = LONGEST_INPUT) {
    return std::string(reinterpret_cast<const char*>(data), size < longest ? size : longest);
}

// A display file costs the door a few platform calls for every byte on
// each screen; 2 KB hold pages enough for the MORE prompts.
constexpr size_t LONGEST_DISPLAY = 2048;

// ------------------------------------------------------- the fixed files

// A drop file for JOHN DOE on the given port line, with the ANSI line and
// the page length given. The port runs at 38400 bps, the fastest the door
// sets, so that its texts leave it in a few virtual milliseconds.
inline std::string door_sys(const char* port, const char* ansi, const char* page_length) {
    const char* lines[] = {
        port,   "38400",    "8",        "1",          "38400",      "Y",          "N",
        "Y",    "Y",        "JOHN DOE", "SPRINGFIELD, IL", "217-555-0100", "217-555-0199", "SECRET",
        "50",   "12",       "08/27/90", "32767",      "60",         ansi,         page_length,
        "N",    "1,2,3",    "1",        "12/31/99",   "1",          "Y",          "3",
        "17",   "0",        "999999",   "01/01/60",   "C:\\BBS",    "C:\\BBS\\GEN", "Mike",
    };
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    return text;
}

// A configuration with the drop file in C:'s root and the sysop in all day.
inline std::string config(int security_mode, int topic_prompt) {
    return "C:\r\nTest BBS\r\n0\r\n4\r\n3E8\r\n" + std::to_string(security_mode) +
           "\r\n0\r\nSECRET\r\n10\r\nUSERS.LST\r\n00:00-23:59\r\n" + std::to_string(topic_prompt) + "\r\n";
}

inline std::string check_end(const sim::Sim& s) {
    std::string why = check_records();
    if (s.exited() && s.exit_code() != 0 && s.exit_code() != 1 && s.exit_code() != 157)
        why += "exit code " + std::to_string(s.exit_code()) + "; ";
    if (s.cursor_row() < 0 || s.cursor_row() >= emu::SCREEN_ROWS || s.cursor_col() < 0 ||
        s.cursor_col() >= emu::SCREEN_COLUMNS)
        why += "cursor off the screen; ";
    return why;
}

// One call: the files on drive C:, the script, then the rules. A second of
// the door's waiting costs about as much as a thousand inputs read, so the
// calls end as soon as what they read has been used: half a second brings
// the door to its first prompt.
struct Call {
    std::vector<std::pair<std::string, std::string>> files;
    std::string script = "end 9t\n";
    const char* unchanged = nullptr;  // a file the door only reads
};

inline std::string run_call(const Call& c) {
    empty_drive();
    sim::Sim s(drive_folder());
    for (const auto& [name, text] : c.files) s.write_file(name, text);
    if (!s.script(c.script)) return "the target's own script: " + s.error();
    poison_records();
    s.run_door();
    std::string why = check_end(s);
    if (c.unchanged != nullptr) {
        for (const auto& [name, text] : c.files)
            if (name == c.unchanged && s.read_file(name) != text) why += name + " was changed; ";
    }
    return why;
}

// ------------------------------------------------------------ the targets

// The configuration file, read whole by the door's run.
inline std::string config_file(const uint8_t* data, size_t size) {
    Call c;
    c.files = {{"SUMBREL.CNF", bytes(data, size)}, {"DOOR.SYS", door_sys("COM1:", "NG", "24")}};
    c.unchanged = "SUMBREL.CNF";
    return run_call(c);
}

// The drop file.
inline std::string drop_file(const uint8_t* data, size_t size) {
    Call c;
    c.files = {{"SUMBREL.CNF", config(0, 0)}, {"DOOR.SYS", bytes(data, size)}};
    c.unchanged = "DOOR.SYS";
    return run_call(c);
}

// A board's DOOR32.SYS: the DOOR.SYS the host wiring makes from it has its
// 52 lines, each short enough for one read of the door's reader and free of
// control bytes, and the call the door runs on it keeps the door's rules.
inline std::string door32_file(const uint8_t* data, size_t size) {
    const std::string made = host::door_sys_from_door32(host::parse_door32(bytes(data, size)));
    std::string why;
    size_t lines = 0, at = 0;
    for (size_t end; (end = made.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines) {
        if (end - at > 97) why += "a DOOR.SYS line too long for one read; ";
        for (size_t i = at; i < end; ++i)
            if (static_cast<unsigned char>(made[i]) < 0x20 || made[i] == 0x7F) why += "a control byte in DOOR.SYS; ";
    }
    if (lines != 52 || at != made.size()) why += "DOOR.SYS is not 52 lines; ";
    Call c;
    c.files = {{"SUMBREL.CNF", config(0, 0)}, {"DOOR.SYS", made}};
    return why + run_call(c);
}

// The access list, in mode 1.
inline std::string access_list(const uint8_t* data, size_t size) {
    Call c;
    c.files = {{"SUMBREL.CNF", config(1, 0)},
               {"DOOR.SYS", door_sys("COM1:", "NG", "24")},
               {"USERS.LST", bytes(data, size)}};
    c.unchanged = "USERS.LST";
    return run_call(c);
}

// The welcome file, shown to an ANSI caller with MORE prompts every ten
// lines; the caller answers a few of them (a key that comes while the file
// is shown is taken and dropped by the display) and then asks for the rest
// without stopping.
inline std::string display_file(const uint8_t* data, size_t size) {
    Call c;
    c.files = {{"SUMBREL.CNF", config(0, 0)},
               {"DOOR.SYS", door_sys("COM1:", "GR", "10")},
               {"WELCOME", bytes(data, size, LONGEST_DISPLAY)}};
    c.script = "wait 2t\ncaller \"Y\"\nwait 2t\ncaller \"\\r\"\nwait 2t\ncaller \" \"\nwait 2t\n"
               "caller \"C\"\nend 6t\n";
    c.unchanged = "WELCOME";
    return run_call(c);
}

// The caller's bytes through the key reader, the page question, the topic,
// the page and the chat: the first byte says after how many ticks (0-15)
// the sysop presses the chat key, the rest is what the caller sends from
// the start (a quarter of a millisecond a byte).
inline std::string caller_bytes(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    Call c;
    c.files = {{"SUMBREL.CNF", config(0, 1)}, {"DOOR.SYS", door_sys("COM1:", "GR", "24")}};
    c.script = "caller \"" + sim::escape_text(bytes(data + 1, size - 1)) + "\"\nwait " +
               std::to_string(data[0] % 16) + "t\nkey F10\nend 12t\n";
    return run_call(c);
}

// Bytes written straight to the console driver, as DOS console output.
inline std::string console_bytes(const uint8_t* data, size_t size) {
    empty_drive();
    sim::Sim s(drive_folder());
    emu::Machine& m = s.machine();
    const std::string text = bytes(data, size);
    s.run([&] {
        for (char b : text) m.console->write(static_cast<uint8_t>(b));
    });
    std::string why;
    if (s.cursor_row() < 0 || s.cursor_row() >= emu::SCREEN_ROWS || s.cursor_col() < 0 ||
        s.cursor_col() >= emu::SCREEN_COLUMNS)
        why += "cursor off the screen; ";
    return why;
}

struct Target {
    const char* name;  // the folder under fuzz/corpus and fuzz/regressions
    std::string (*run)(const uint8_t* data, size_t size);
};

inline const Target TARGETS[] = {
    {"config", config_file},   {"door_sys", drop_file},  {"door32", door32_file},
    {"access_list", access_list},
    {"display", display_file}, {"caller", caller_bytes}, {"console", console_bytes},
    {"telnet", telnet_bytes},  {"keys", key_bytes},       {"utf8", utf8_bytes},
    {"web_message", web_message}, {"web_request", web_request},
};

#ifdef SUMBREL_LIBFUZZER
void fresh_door_state();

inline int fuzz_one(std::string (*run)(const uint8_t*, size_t), const uint8_t* data, size_t size) {
    fresh_door_state();
    std::string why = run(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "rule broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}

#define SUMBREL_FUZZ_TARGET(fn) \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::fuzz_one(fn, data, size); }
#endif

}  // namespace fuzz
