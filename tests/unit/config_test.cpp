// The configuration file: the twelve items and the reading rules that decide
// what a file that strays from one item a line gives.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// dos_text ends each entry with CR LF, so entry i is line i + 1 of the file. This list and
// typical_config describe the same file: a change to one needs the matching change in the other,
// or the first case fails.
const Lines TYPICAL = {
    "C:\\BBS\\NODE1",            // 1 drop_dir
    "The Sumbrel Test Board",   // 2 bbs_name
    "0",                        // 3 pcboard_flag
    "4",                        // 4 com_irq
    "3E8",                      // 5 com_base
    "2",                        // 6 security_mode
    "59",                       // 7 passkey
    "OPEN SESAME",              // 8 door_password
    "20",                       // 9 min_security
    "ACCESS.LST",               // 10 access_file
    "09:00-17:00",              // 11 hours
    "1",                        // 12 topic_prompt
};

// The base is read as hexadecimal, so "3E8" is 0x3E8, while "59" is plain decimal 59. The hours
// text has no line end here because its 11 characters already fill the field; a shorter text such
// as "9-5" leaves room for it.
DoorConfig typical_config() {
    DoorConfig c{};
    strcpy(c.drop_dir, "C:\\BBS\\NODE1");
    strcpy(c.bbs_name, "The Sumbrel Test Board");
    c.pcboard_flag = 0;
    c.com_irq = 4;
    c.com_base = 0x3E8;
    c.security_mode = 2;
    c.passkey = 59;
    strcpy(c.door_password, "OPEN SESAME");
    c.min_security = 20;
    strcpy(c.access_file, "ACCESS.LST");
    strcpy(c.hours, "09:00-17:00");
    c.topic_prompt = 1;
    return c;
}

// Reads `file` as the configuration, both stages, into cfg.
void read_both_stages(sim::Sim& s, const std::string& file) {
    // An empty script has run out at once; `end` runs until the body returns.
    EXPECT_TRUE(s.script("end\n"));
    // The file has to be on the simulated drive before the body runs. read_config hands over the
    // open stream and read_config_rest goes on from where it stopped. Nothing here clears cfg: the
    // caller sets its starting bytes, and items the file lacks keep them.
    s.write_file("SUMBREL.CNF", file);
    s.run([] {
        DosStream* f = read_config("SUMBREL.CNF");
        read_config_rest(f);
    });
    // A fatal assertion leaves only this helper, so after a door exit the calling test still goes
    // on to its own checks.
    ASSERT_FALSE(s.exited()) << s.exit_line();
}

// The checks are non-fatal, so one run lists each wrong field under the name of its case. Texts
// are compared up to their terminator; bytes behind it do not count.
void expect_config(const DoorConfig& want, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_STREQ(cfg.drop_dir, want.drop_dir);
    EXPECT_STREQ(cfg.bbs_name, want.bbs_name);
    EXPECT_EQ(cfg.pcboard_flag, want.pcboard_flag);
    EXPECT_EQ(cfg.com_irq, want.com_irq);
    EXPECT_EQ(cfg.com_base, want.com_base);
    EXPECT_EQ(cfg.security_mode, want.security_mode);
    EXPECT_EQ(cfg.passkey, want.passkey);
    EXPECT_STREQ(cfg.door_password, want.door_password);
    EXPECT_EQ(cfg.min_security, want.min_security);
    EXPECT_STREQ(cfg.access_file, want.access_file);
    EXPECT_STREQ(cfg.hours, want.hours);
    EXPECT_EQ(cfg.topic_prompt, want.topic_prompt);
}

// A case is a difference from the typical file: `change` edits a copy of the lines and a copy of
// the expected record. When it edits the lines alone, the result must stay the typical one.
struct ConfigCase {
    const char* what;
    // Changes to the typical file (line i is lines[i - 1]) and to what it gives.
    std::function<void(Lines&, DoorConfig&)> change;
};

const ConfigCase CASES[] = {
    {"the typical file", [](Lines&, DoorConfig&) {}},
    {"blank lines ahead of line 1 are skipped by the token read",
     [](Lines& l, DoorConfig&) { l.insert(l.begin(), {"", "   ", "\t"}); }},
    {"a pcboard flag of 5 is stored as 1",
     [](Lines& l, DoorConfig& c) { l[2] = "5"; c.pcboard_flag = 1; }},
    {"a pcboard flag given as text is 0 and its line is still dropped",
     [](Lines& l, DoorConfig& c) { l[2] = "PCB"; c.pcboard_flag = 0; }},
    {"an IRQ that is not a number leaves 0, the base is still found",
     [](Lines& l, DoorConfig& c) { l[3] = "four"; c.com_irq = 0; }},
    {"a base with a 0x prefix and lower-case digits",
     [](Lines& l, DoorConfig& c) { l[4] = "0x2e8"; c.com_base = 0x2E8; }},
    {"numbers with text after them on their lines",
     [](Lines& l, DoorConfig&) { l[3] = "4  ; COM3 IRQ"; l[4] = "3E8h base"; l[8] = "20 lowest"; }},
    {"the rest-of-line drop takes 98 characters: a longer tail is the next item",
     [](Lines& l, DoorConfig& c) {
         l[0] += std::string(98, ' ') + "Tail Board";
         l.erase(l.begin() + 1);
         strcpy(c.bbs_name, "Tail Board");
     }},
    {"the rest-of-line drop takes 98 characters: 97 blanks and one more",
     [](Lines& l, DoorConfig& c) {
         l[0] += std::string(97, ' ') + "Tail Board";
         l.erase(l.begin() + 1);
         strcpy(c.bbs_name, "ail Board");
     }},
    {"a password of exactly 97 characters is kept whole",
     [](Lines& l, DoorConfig& c) {
         l[7] = std::string(97, 'p');
         strcpy(c.door_password, l[7].c_str());
     }},
    {"a 98-character password loses its last character, not its line end",
     [](Lines& l, DoorConfig& c) {
         l[7] = std::string(97, 'p') + "Q";
         strcpy(c.door_password, std::string(97, 'p').c_str());
     }},
    {"a password line with only its line end gives an empty password",
     [](Lines& l, DoorConfig& c) { l[7] = ""; c.door_password[0] = '\0'; }},
    {"an hours line of 13 characters is read whole, the number follows",
     [](Lines& l, DoorConfig&) { l[10] = "09:00-17:00XY"; }},
    {"an hours line of more than 13 leaves a tail that gives the topic flag",
     [](Lines& l, DoorConfig& c) { l[10] = "09:00-17:00  7"; l[11] = "0"; c.topic_prompt = 7; }},
    {"an hours tail that is not a number leaves the topic flag 0",
     [](Lines& l, DoorConfig& c) { l[10] = "09:00-17:00 ;x"; c.topic_prompt = 0; }},
    {"a short hours line keeps its line end",
     [](Lines& l, DoorConfig& c) { l[10] = "9-5"; strcpy(c.hours, "9-5\n"); }},
    {"security mode and passkey on one line",
     [](Lines& l, DoorConfig&) { l[5] = "2 59"; l.erase(l.begin() + 6); }},
    {"text after the security mode shifts every later item up a line",
     [](Lines& l, DoorConfig& c) {
         l[5] = "2 x";
         c.passkey = 0;
         strcpy(c.door_password, "59");
         c.min_security = 0;              // "OPEN SESAME"
         strcpy(c.access_file, "20");
         strcpy(c.hours, "ACCESS.LST\n");
         c.topic_prompt = 9;              // "09:00-17:00" up to the colon
     }},
    {"a file that ends after line 3 leaves the rest at zero",
     [](Lines& l, DoorConfig& c) {
         l.resize(3);
         DoorConfig z{};
         memcpy(z.drop_dir, c.drop_dir, sizeof z.drop_dir);
         memcpy(z.bbs_name, c.bbs_name, sizeof z.bbs_name);
         c = z;
     }},
    {"a Ctrl-Z ends the file",
     [](Lines& l, DoorConfig& c) {
         l[5] = "\x1a" "2";
         DoorConfig z{};
         memcpy(&z, &c, offsetof(DoorConfig, security_mode));
         c = z;
     }},
    {"texts longer than their fields are cut to them",
     [](Lines& l, DoorConfig& c) {
         l[0] = std::string(DROP_DIR_CAP + 11, 'D');
         l[1] = std::string(70, 'B');
         l[9] = std::string(ACCESS_FILE_CAP + 11, 'A') + " list";
         strcpy(c.drop_dir, std::string(DROP_DIR_CAP, 'D').c_str());
         strcpy(c.bbs_name, std::string(BBS_NAME_CAP, 'B').c_str());
         strcpy(c.access_file, std::string(ACCESS_FILE_CAP, 'A').c_str());
     }},
};

TEST(Config, ReadingRules) {
    for (const auto& tc : CASES) {
        Lines lines = TYPICAL;
        DoorConfig want = typical_config();
        tc.change(lines, want);
        // cfg is global and outlives each Sim. Without the clearing, the cases for files that end
        // early would see values left by the case before.
        memset(&cfg, 0, sizeof cfg);
        sim::Sim s;
        read_both_stages(s, dos_text(lines));
        expect_config(want, tc.what);
    }
}

TEST(Config, EmptyFileLeavesEverythingZero) {
    memset(&cfg, 0, sizeof cfg);
    sim::Sim s;
    read_both_stages(s, "");
    expect_config(DoorConfig{}, "empty file");
}

// No read writes past its field: with the record poisoned and the file
// ending right after an overlong item, every byte after that field is
// still poison.
TEST(Config, OverlongItemsWriteNothingPastTheirField) {
    const uint8_t POISON = 0xA5;
    struct Case {
        const char* what;
        Lines lines;
        char* field;
        uint16_t cap;
        // A path cut is said in one line on standard error (which is CON
        // here); the drop directory's where the drop file is read.
        std::string said = "";
    } cases[] = {
        {"drop_dir", {std::string(DROP_DIR_CAP + 31, 'D')}, cfg.drop_dir, DROP_DIR_CAP},
        {"bbs_name", {"D", std::string(90, 'B')}, cfg.bbs_name, BBS_NAME_CAP},
        {"door_password", {"D", "B", "0", "4", "3E8", "2", "59", std::string(150, 'P')},
         cfg.door_password, DOOR_PASSWORD_CAP},
        {"access_file", {"D", "B", "0", "4", "3E8", "2", "59", "P", "20", std::string(ACCESS_FILE_CAP + 21, 'A')},
         cfg.access_file, ACCESS_FILE_CAP,
         "Access List File Is " + std::to_string(ACCESS_FILE_CAP + 21) + " Characters, Longer Than " +
             std::to_string(ACCESS_FILE_CAP) + "\r\n"},
        {"hours", {"D", "B", "0", "4", "3E8", "2", "59", "P", "20", "A", "09:00-17:00XY"},
         cfg.hours, HOURS_CAP},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        memset(&cfg, POISON, sizeof cfg);
        sim::Sim s;
        read_both_stages(s, dos_text(tc.lines));
        EXPECT_EQ(strlen(tc.field), tc.cap);
        EXPECT_EQ(s.local(), tc.said);
        const auto* end = reinterpret_cast<const uint8_t*>(&cfg) + sizeof cfg;
        for (const auto* p = reinterpret_cast<const uint8_t*>(tc.field) + tc.cap + 1; p < end; ++p) {
            ASSERT_EQ(*p, POISON) << "byte " << (p - reinterpret_cast<const uint8_t*>(&cfg));
        }
    }
}

// A drop directory longer than the door keeps: its cut is said in one line
// on standard error (CON here) where the drop file is looked for, after
// start-up has cleared the screen, and the door then cannot read the file.
TEST(Config, CutDropDirectoryIsSaidBeforeTheDropFileIsMissed) {
    Lines lines = TYPICAL;
    lines[0] = std::string(DROP_DIR_CAP + 1, 'D');
    sim::Sim s;
    s.write_file("SUMBREL.CNF", dos_text(lines));
    ASSERT_TRUE(s.script("end\n")) << s.error();
    s.run_door();
    EXPECT_EQ(s.exit_line(), "exit 1");
    const std::string said = "Drop File Directory Is " + std::to_string(DROP_DIR_CAP + 1) +
                             " Characters, Longer Than " + std::to_string(DROP_DIR_CAP) + "\r\n";
    const std::string missed = "\r\n\r\nCould Not Read DOOR.SYS\r\n";
    const std::string& local = s.local();
    ASSERT_GE(local.size(), said.size() + missed.size());
    EXPECT_EQ(local.substr(local.size() - said.size() - missed.size()), said + missed);
    EXPECT_TRUE(s.caller().empty());
}

// The entry: which file it reads, and what a missing one gives.
TEST(Config, MissingFileIsReportedAndEndsWithOne) {
    // `args` is script text placed ahead of "end". In the second case the default file exists,
    // which shows that a bad name given as argument does not fall back to it.
    struct Case {
        const char* args;
        bool default_file;  // SUMBREL.CNF exists
        const char* message;
    } cases[] = {
        {"", false, "\n\nCould Not Read SUMBREL.CNF\n"},
        // The first argument wins; a second one has no effect.
        {"args \"C:\\\\NOPE.CNF\" \"SUMBREL.CNF\"\n", true, "\n\nCould Not Read C:\\NOPE.CNF\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        sim::Sim s;
        if (tc.default_file) s.write_file("SUMBREL.CNF", dos_text(TYPICAL));
        ASSERT_TRUE(s.script(std::string(tc.args) + "end\n")) << s.error();
        s.run_door();
        EXPECT_EQ(s.exit_line(), "exit 1");
        // Standard output is a text stream: its LFs reach the console as CR LF.
        std::string want;
        // Puts a CR ahead of each LF: a message starting "\n\nCould" is expected as
        // "\r\n\r\nCould".
        for (const char* p = tc.message; *p != '\0'; ++p) {
            if (*p == '\n') want += '\r';
            want += *p;
        }
        // Nothing else is shown: the screen is not even cleared.
        EXPECT_EQ(s.local(), want);
        EXPECT_TRUE(s.caller().empty());
    }
}

}  // namespace
