// The DOOR.SYS reader: the line rules, the name split, the extended part,
// the node rules with the marker file, and that no read writes past a field.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "door/door.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// A 52-line drop file; TYPICAL[i] is line i + 1.
const Lines TYPICAL = {
    "COM2:",           // 1
    "2400",            // 2 connect_baud
    "8",               // 3 parity_bits
    "3",               // 4 node_number
    "N",               // 5 port_speed
    "Y",               // 6 screen_on
    "N",               // 7 printer_on
    "Y",               // 8 page_bell
    "N",               // 9 caller_alarm
    "JOHN Q PUBLIC",   // 10
    "SPRINGFIELD, IL", // 11
    "217-555-0100",    // 12
    "217-555-0199",    // 13
    "SECRET",          // 14
    "110",             // 15 security_level
    "70000",           // 16 times_on
    "12/01/90",        // 17 last_call_date
    "12:30",           // 18
    "60",              // 19 time_limit
    "GR",              // 20 ansi_mode
    "24",              // 21 page_length
    "Y",               // 22 expert_mode
    "A,B,C",           // 23
    "7",               // 24
    "12/31/91",        // 25 expiry_date
    "1234",            // 26 record_number
    "X",               // 27
    "5",               // 28 uploads
    "9",               // 29 downloads
    "100",             // 30 daily_kb
    "500",             // 31 daily_kb_limit
    "10/22/88",        // 32 birth_date (raw: keeps its line end when short)
    "C:\\BBS",         // 33 main_dir
    "C:\\BBS\\GEN",    // 34 gen_dir
    "SYSOP",           // 35 sysop_name
    "Johnny",          // 36 alias_name
    "02:00",           // 37 event_time (raw)
    "Y",               // 38
    "N",               // 39
    "Y",               // 40 record locking
    "7",               // 41 default_color
    "15",              // 42 time_credit
    "12/20/90",        // 43 new_scan_date (raw)
    "0",               // 44
    "0",               // 45
    "20",              // 46 files_limit
    "2",               // 47 files_today
    "300",             // 48 kb_uploaded
    "400",             // 49 kb_downloaded
    "0",               // 50
    "77",              // 51 doors_opened
    "88",              // 52 messages_left
};

DoorContext typical_context() {
    DoorContext c{};
    c.local_mode = 0;
    c.port_index = 1;
    c.connect_baud = 2400;
    c.parity_bits = 8;
    c.node_number = 3;
    c.port_speed = 2400;
    c.screen_on = 1;
    c.printer_on = 0;
    c.page_bell = 1;
    c.caller_alarm = 0;
    strcpy(c.user_name, "JOHN Q PUBLIC");
    strcpy(c.first_name, "John");
    strcpy(c.last_name, "Q");
    strcpy(c.user_city, "SPRINGFIELD, IL");
    strcpy(c.home_phone, "217-555-0100");
    strcpy(c.work_phone, "217-555-0199");
    strcpy(c.user_password, "SECRET");
    c.security_level = 110;
    c.times_on = 70000;
    strcpy(c.last_call_date, "12/01/90");
    c.time_limit = 60;
    c.ansi_mode = 1;
    c.page_length = 24;
    c.expert_mode = 1;
    strcpy(c.expiry_date, "12/31/91");
    c.record_number = 1234;
    c.uploads = 5;
    c.downloads = 9;
    c.daily_kb = 100;
    c.daily_kb_limit = 500;
    strcpy(c.birth_date, "10/22/88");
    strcpy(c.main_dir, "C:\\BBS");
    strcpy(c.gen_dir, "C:\\BBS\\GEN");
    strcpy(c.sysop_name, "SYSOP");
    strcpy(c.alias_name, "Johnny");
    strcpy(c.event_time, "02:00\n");
    c.default_color = 7;
    c.time_credit = 15;
    strcpy(c.new_scan_date, "12/20/90\n");
    c.files_limit = 20;
    c.files_today = 2;
    c.kb_uploaded = 300;
    c.kb_downloaded = 400;
    c.doors_opened = 77;
    c.messages_left = 88;
    return c;
}

// The drop-file part of ctx, from local_mode to messages_left.
void expect_context(const DoorContext& w, const std::string& what) {
    SCOPED_TRACE(what);
    const DoorContext& c = ctx;
    EXPECT_EQ(c.local_mode, w.local_mode);
    EXPECT_EQ(c.port_index, w.port_index);
    EXPECT_EQ(c.connect_baud, w.connect_baud);
    EXPECT_EQ(c.parity_bits, w.parity_bits);
    EXPECT_EQ(c.node_number, w.node_number);
    EXPECT_EQ(c.port_speed, w.port_speed);
    EXPECT_EQ(c.screen_on, w.screen_on);
    EXPECT_EQ(c.printer_on, w.printer_on);
    EXPECT_EQ(c.page_bell, w.page_bell);
    EXPECT_EQ(c.caller_alarm, w.caller_alarm);
    EXPECT_STREQ(c.user_name, w.user_name);
    EXPECT_STREQ(c.first_name, w.first_name);
    EXPECT_STREQ(c.last_name, w.last_name);
    EXPECT_STREQ(c.user_city, w.user_city);
    EXPECT_STREQ(c.home_phone, w.home_phone);
    EXPECT_STREQ(c.work_phone, w.work_phone);
    EXPECT_STREQ(c.user_password, w.user_password);
    EXPECT_EQ(c.security_level, w.security_level);
    EXPECT_EQ(c.times_on, w.times_on);
    EXPECT_STREQ(c.last_call_date, w.last_call_date);
    EXPECT_EQ(c.time_limit, w.time_limit);
    EXPECT_EQ(c.ansi_mode, w.ansi_mode);
    EXPECT_EQ(c.page_length, w.page_length);
    EXPECT_EQ(c.expert_mode, w.expert_mode);
    EXPECT_STREQ(c.expiry_date, w.expiry_date);
    EXPECT_EQ(c.record_number, w.record_number);
    EXPECT_EQ(c.uploads, w.uploads);
    EXPECT_EQ(c.downloads, w.downloads);
    EXPECT_EQ(c.daily_kb, w.daily_kb);
    EXPECT_EQ(c.daily_kb_limit, w.daily_kb_limit);
    EXPECT_STREQ(c.birth_date, w.birth_date);
    EXPECT_STREQ(c.main_dir, w.main_dir);
    EXPECT_STREQ(c.gen_dir, w.gen_dir);
    EXPECT_STREQ(c.sysop_name, w.sysop_name);
    EXPECT_STREQ(c.alias_name, w.alias_name);
    EXPECT_STREQ(c.event_time, w.event_time);
    EXPECT_EQ(c.default_color, w.default_color);
    EXPECT_EQ(c.time_credit, w.time_credit);
    EXPECT_STREQ(c.new_scan_date, w.new_scan_date);
    EXPECT_EQ(c.files_limit, w.files_limit);
    EXPECT_EQ(c.files_today, w.files_today);
    EXPECT_EQ(c.kb_uploaded, w.kb_uploaded);
    EXPECT_EQ(c.kb_downloaded, w.kb_downloaded);
    EXPECT_EQ(c.doors_opened, w.doors_opened);
    EXPECT_EQ(c.messages_left, w.messages_left);
}

// Drive C:'s root holds the drop file (drop_dir "C:"), and the marker file
// when asked for.
struct DropFile {
    std::string text;
    bool marker = false;       // C:\BBS\DUMMYLOK.DAT exists
    bool root_marker = false;  // \DUMMYLOK.DAT exists
    uint8_t pcboard = 0;
};

int16_t read_drop(const DropFile& d) {
    sim::Sim s;
    // An empty script has run out at once; `end` runs until the body returns.
    EXPECT_TRUE(s.script("end\n"));
    s.write_file("DOOR.SYS", d.text);
    if (d.marker) s.write_file("BBS/DUMMYLOK.DAT", "");
    if (d.root_marker) s.write_file("DUMMYLOK.DAT", "");
    strcpy(cfg.drop_dir, "C:");
    cfg.pcboard_flag = d.pcboard;
    int16_t result = -1;
    s.run([&result] { result = read_door_sys(); });
    EXPECT_FALSE(s.exited()) << s.exit_line();
    return result;
}

void reset_context() {
    memset(&ctx, 0, sizeof ctx);
}

struct LineCase {
    const char* what;
    std::function<void(Lines&, DoorContext&)> change;
};

const LineCase LINE_CASES[] = {
    {"the typical file", [](Lines&, DoorContext&) {}},
    {"COM0: is local mode", [](Lines& l, DoorContext& c) { l[0] = "COM0:"; c.local_mode = 1; c.port_index = 0; }},
    {"COM1: is port index 0", [](Lines& l, DoorContext& c) { l[0] = "COM1:"; c.port_index = 0; }},
    {"COM10: takes two digits", [](Lines& l, DoorContext& c) { l[0] = "COM10:"; c.port_index = 9; }},
    {"at most three digits after COM", [](Lines& l, DoorContext& c) { l[0] = "COM1234"; c.port_index = 122; }},
    {"COM with no digit is local", [](Lines& l, DoorContext& c) { l[0] = "COMX"; c.local_mode = 1; c.port_index = 0; }},
    {"a three-character token is local", [](Lines& l, DoorContext& c) { l[0] = "CO1"; c.local_mode = 1; c.port_index = 0; }},
    {"a one-character token is local", [](Lines& l, DoorContext& c) { l[0] = "1"; c.local_mode = 1; c.port_index = 0; }},
    {"line 5 Y is 19200", [](Lines& l, DoorContext& c) { l[4] = "Y"; c.port_speed = 19200; }},
    {"line 5 a number", [](Lines& l, DoorContext& c) { l[4] = "9600"; c.port_speed = 9600; }},
    {"line 5 38400 fits unsigned 16 bits", [](Lines& l, DoorContext& c) { l[4] = "38400"; c.port_speed = 38400; }},
    {"line 5 lower-case y is 0", [](Lines& l, DoorContext& c) { l[4] = "y"; c.port_speed = 0; }},
    {"flags: lower-case y and Yes", [](Lines& l, DoorContext& c) { l[5] = "y"; l[6] = "Yes"; c.screen_on = 0; c.printer_on = 1; }},
    {"GR lower case is not ANSI", [](Lines& l, DoorContext& c) { l[19] = "gr"; c.ansi_mode = 0; }},
    {"NG is not ANSI", [](Lines& l, DoorContext& c) { l[19] = "NG"; c.ansi_mode = 0; }},
    {"GRX is not ANSI", [](Lines& l, DoorContext& c) { l[19] = "GRX"; c.ansi_mode = 0; }},
    {"a one-word name", [](Lines& l, DoorContext& c) {
         l[9] = "madonna";
         strcpy(c.user_name, "madonna");
         strcpy(c.first_name, "Madonna");
         c.last_name[0] = '\0';
     }},
    {"a 40-character name keeps 32", [](Lines& l, DoorContext& c) {
         l[9] = "ALEXANDRA   MONTGOMERY-FITZWILLIAM JONES";
         strcpy(c.user_name, "ALEXANDRA   MONTGOMERY-FITZWILLI");
         strcpy(c.first_name, "Alexandra");
         strcpy(c.last_name, "Montgomery-fitzwilli");
     }},
    {"a first word longer than first_name is cut", [](Lines& l, DoorContext& c) {
         l[9] = std::string(30, 'W') + " X";
         strcpy(c.user_name, l[9].c_str());
         strcpy(c.first_name, ("W" + std::string(FIRST_NAME_CAP - 1, 'w')).c_str());
         strcpy(c.last_name, "X");
     }},
    {"a long city and phone are cut", [](Lines& l, DoorContext& c) {
         l[10] = std::string(40, 'c');
         l[11] = std::string(20, '9');
         strcpy(c.user_city, std::string(USER_CITY_CAP, 'c').c_str());
         strcpy(c.home_phone, std::string(HOME_PHONE_CAP, '9').c_str());
     }},
    {"a 97-character conferences line is skipped", [](Lines& l, DoorContext&) { l[22] = std::string(97, 'C'); }},
    {"a 300-character conferences line is skipped", [](Lines& l, DoorContext&) { l[22] = std::string(300, 'C'); }},
    {"a long birth date keeps 8 characters", [](Lines& l, DoorContext& c) { l[31] = "10/22/1988"; strcpy(c.birth_date, "10/22/19"); }},
    {"a short birth date keeps its line end", [](Lines& l, DoorContext& c) { l[31] = "1/2/88"; strcpy(c.birth_date, "1/2/88\n"); }},
    {"only the first word of the sysop line", [](Lines& l, DoorContext& c) { l[34] = "Joe Sysop"; strcpy(c.sysop_name, "Joe"); }},
    {"line 40 N clears the node", [](Lines& l, DoorContext& c) { l[39] = "N"; c.node_number = 0; }},
    {"two numbers on one line for lines 2 and 3", [](Lines& l, DoorContext&) {
         l[1] = "2400 8";
         l.erase(l.begin() + 2);
     }},
    {"a number that fails on a letter leaves its text for the next read",
     [](Lines& l, DoorContext& c) {
         // Lines 41 and 42 both fail on the x; the drop after 42 ends line
         // 41, so every later read takes the line after its own.
         l[40] = "x7";
         c.default_color = 14;
         c.time_credit = 0;
         strcpy(c.new_scan_date, "15\n");
         c.files_limit = 0;
         c.files_today = 20;
         c.kb_uploaded = 2;
         c.kb_downloaded = 300;
         c.doors_opened = 0;
         c.messages_left = 77;
     }},
};

TEST(DoorSys, LineRules) {
    for (const auto& tc : LINE_CASES) {
        Lines lines = TYPICAL;
        DoorContext want = typical_context();
        tc.change(lines, want);
        reset_context();
        EXPECT_EQ(read_drop({dos_text(lines)}), 0);
        expect_context(want, tc.what);
    }
}

// A 35-line file leaves the extended part at its starting values; the node
// rules decide node_number from line 40, the marker file and the PCBoard flag.
TEST(DoorSys, ExtendedPartAndNodeRules) {
    Lines short_file(TYPICAL.begin(), TYPICAL.begin() + 35);
    struct Case {
        const char* what;
        Lines lines;
        bool marker;
        uint8_t pcboard;
        int16_t node;
    } cases[] = {
        {"35 lines, marker present", short_file, true, 0, 3},
        {"35 lines, marker missing", short_file, false, 0, 0},
        {"35 lines, marker missing, PCBoard", short_file, false, 1, 3},
        {"52 lines with line 40 Y, marker missing", TYPICAL, false, 0, 3},
        {"52 lines with line 40 Y, marker present", TYPICAL, true, 0, 3},
    };
    for (const auto& tc : cases) {
        DoorContext want = typical_context();
        if (tc.lines.size() == 35) {
            DoorContext ext{};
            // Everything from alias_name on keeps its starting value.
            size_t from = offsetof(DoorContext, alias_name);
            memcpy(reinterpret_cast<char*>(&want) + from, reinterpret_cast<char*>(&ext) + from,
                   offsetof(DoorContext, door_start) - from);
            want.default_color = 14;
        }
        want.node_number = tc.node;
        reset_context();
        DropFile d{dos_text(tc.lines)};
        d.marker = tc.marker;
        d.pcboard = tc.pcboard;
        EXPECT_EQ(read_drop(d), 0);
        expect_context(want, tc.what);
    }
}

// Each read of the extended part stops the whole reading at the end of the
// file; the marker rule applies only while line 40 has not been read.
TEST(DoorSys, FileEndingInsideTheExtendedPart) {
    struct Case {
        size_t lines;
        int16_t node;  // no marker file: 0 until line 40 is read
    } cases[] = {{36, 0}, {39, 0}, {40, 3}, {42, 3}, {47, 3}, {51, 3}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.lines);
        Lines lines(TYPICAL.begin(), TYPICAL.begin() + static_cast<long>(tc.lines));
        reset_context();
        EXPECT_EQ(read_drop({dos_text(lines)}), 0);
        EXPECT_EQ(ctx.node_number, tc.node);
        EXPECT_STREQ(ctx.alias_name, "Johnny");
        EXPECT_EQ(ctx.default_color, tc.lines >= 41 ? 7 : 14);
        EXPECT_EQ(ctx.time_credit, tc.lines >= 42 ? 15 : 0);
        EXPECT_EQ(ctx.files_today, tc.lines >= 47 ? 2 : 0);
        EXPECT_EQ(ctx.doors_opened, tc.lines >= 51 ? 77 : 0);
        EXPECT_EQ(ctx.messages_left, 0);
    }
}

TEST(DoorSys, EmptyMainDirLooksForTheMarkerInTheRoot) {
    // The file ends before line 33, so main_dir stays empty.
    Lines lines(TYPICAL.begin(), TYPICAL.begin() + 32);
    for (bool root_marker : {false, true}) {
        SCOPED_TRACE(root_marker);
        reset_context();
        DropFile d{dos_text(lines)};
        d.root_marker = root_marker;
        EXPECT_EQ(read_drop(d), 0);
        EXPECT_STREQ(ctx.main_dir, "");
        EXPECT_EQ(ctx.node_number, root_marker ? 3 : 0);
    }
}

TEST(DoorSys, MissingFileGivesOne) {
    sim::Sim s;
    // An empty script has run out at once; `end` runs until the body returns.
    EXPECT_TRUE(s.script("end\n"));
    strcpy(cfg.drop_dir, "C:\\NOWHERE");
    int16_t result = -1;
    s.run([&result] { result = read_door_sys(); });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(s.local().empty());
}

TEST(DoorSys, EmptyFileLeavesStartingValues) {
    reset_context();
    EXPECT_EQ(read_drop({""}), 0);
    DoorContext want{};
    want.default_color = 14;
    want.local_mode = 1;  // no port number at all: the door runs locally
    expect_context(want, "empty file");
}

// No read writes past its field: the record is poisoned, the file ends right
// after an overlong item, and every byte from the field's end on is what the
// reads before it left (poison, apart from fields those reads set).
TEST(DoorSys, OverlongItemsWriteNothingPastTheirField) {
    const uint8_t POISON = 0x5A;
    struct Case {
        const char* what;
        size_t line;           // the overlong line, also the file's last
        std::string text;
        char* field;
        uint16_t cap;
        const void* tail;      // first byte that must be untouched
    } cases[] = {
        {"user_name", 10, "A " + std::string(60, 'B'), ctx.user_name, USER_NAME_CAP, ctx.user_city},
        {"first_name", 10, std::string(31, 'F') + " L", ctx.first_name, FIRST_NAME_CAP, ctx.user_city},
        {"last_name", 10, "F " + std::string(30, 'L'), ctx.last_name, LAST_NAME_CAP, ctx.user_city},
        {"user_city", 11, std::string(90, 'C'), ctx.user_city, USER_CITY_CAP, ctx.home_phone},
        {"home_phone", 12, std::string(90, 'H'), ctx.home_phone, HOME_PHONE_CAP, ctx.work_phone},
        // A whole line never gives more than 97 characters: this one just fills it.
        {"work_phone", 13, std::string(97, 'W'), ctx.work_phone, WORK_PHONE_CAP, ctx.user_password},
        {"user_password", 14, std::string(90, 'P'), ctx.user_password, USER_PASSWORD_CAP, &ctx.security_level},
        {"last_call_date", 17, std::string(90, 'D'), ctx.last_call_date, DATE_CAP, &ctx.time_limit},
        {"expiry_date", 25, std::string(90, 'E'), ctx.expiry_date, DATE_CAP, &ctx.record_number},
        {"birth_date", 32, std::string(90, 'B'), ctx.birth_date, DATE_CAP, ctx.main_dir},
        {"main_dir", 33, std::string(DIR_CAP + 41, 'M'), ctx.main_dir, DIR_CAP, ctx.gen_dir},
        {"gen_dir", 34, std::string(DIR_CAP + 41, 'G'), ctx.gen_dir, DIR_CAP, ctx.sysop_name},
        {"sysop_name", 35, std::string(90, 'S'), ctx.sysop_name, SYSOP_NAME_CAP, ctx.alias_name},
        {"alias_name", 36, std::string(90, 'A'), ctx.alias_name, ALIAS_NAME_CAP, ctx.event_time},
        {"event_time", 37, std::string(90, 'T'), ctx.event_time, RAW_TEXT_CAP, &ctx.default_color},
        {"new_scan_date", 43, std::string(90, 'N'), ctx.new_scan_date, RAW_TEXT_CAP, &ctx.files_limit},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Lines lines(TYPICAL.begin(), TYPICAL.begin() + static_cast<long>(tc.line));
        lines[tc.line - 1] = tc.text;

        // What the reads up to the overlong line leave: poison everywhere
        // they do not write. Flags whose token is missing are written as 0,
        // and the colour starts at 14.
        DoorContext want;
        memset(&want, POISON, sizeof want);
        if (tc.line < 20) want.ansi_mode = 0;
        if (tc.line < 22) want.expert_mode = 0;
        if (tc.line < 41) want.default_color = 14;

        memset(&ctx, POISON, sizeof ctx);
        EXPECT_EQ(read_drop({dos_text(lines)}), 0);
        EXPECT_EQ(strlen(tc.field), tc.cap);
        const auto* base = reinterpret_cast<const uint8_t*>(&ctx);
        const auto* w = reinterpret_cast<const uint8_t*>(&want);
        for (size_t i = static_cast<size_t>(static_cast<const uint8_t*>(tc.tail) - base); i < sizeof ctx; ++i) {
            ASSERT_EQ(base[i], w[i]) << "byte " << i;
        }
    }
}

}  // namespace
