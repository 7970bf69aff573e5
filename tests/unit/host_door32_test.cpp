// DOOR32.SYS: the reader of a board's file (line ends of every kind,
// missing lines, junk numbers, hostile names), and the DOOR.SYS made from it
// as the door's own reader takes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "door/door.h"
#include "platform/emu/machine.h"
#include "platform/emu/uart.h"
#include "platform/host/door32.h"
#include "platform/host/host_wiring.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

using host::Door32;

// Eleven lines in the order the reader counts them: comm type 2, handle 7, rate 38400, the board's
// name, record number 12, real name, alias, level 100, 45 minutes, emulation 1, node 3. A field is
// known only by its line's position, so adding or dropping a line here shifts the rest.
const char TYPICAL[] = "2\r\n7\r\n38400\r\nMystic BBS 1.12\r\n12\r\nJohn Public\r\nJohnny\r\n100\r\n45\r\n1\r\n3\r\n";

// The initializers follow this member order, not the order of the file: both names come last. The
// board's name and the record number are not compared here. For comm and handle -1 means none,
// since 0 is a valid value of both; the other numbers fall back to 0.
struct ParseCase {
    const char* what;
    std::string text;
    int comm;
    int64_t handle, rate, level, minutes, emulation, node;
    std::string real_name;
    std::string alias;
};

TEST(Door32Parse, TakesWhatTheFileSaysAndNothingElse) {
    // This must stay longer than LINE_CAP, or the long-line case would no longer cut anything.
    const std::string long_alias(200, 'A');
    const ParseCase cases[] = {
        {"typical, CR LF", TYPICAL, 2, 7, 38400, 100, 45, 1, 3, "John Public", "Johnny"},
        {"LF only", "2\n7\n38400\nB\n12\nJohn Public\nJohnny\n100\n45\n1\n3\n", 2, 7, 38400, 100, 45, 1, 3,
         "John Public", "Johnny"},
        {"lone CR", "0\r0\r0\rB\r0\rJo\rJ\r10\r5\r0\r1", 0, 0, 0, 10, 5, 0, 1, "Jo", "J"},
        {"blank lines count as lines", "2\r\n\r\n\r\nB\r\n", 2, -1, 0, 0, 0, 0, 0, "", ""},
        {"only two lines", "2\r\n9", 2, 9, 0, 0, 0, 0, 0, "", ""},
        {"empty file", "", -1, -1, 0, 0, 0, 0, 0, "", ""},
        {"comm type 3 is none", "3\r\n7\r\n", -1, 7, 0, 0, 0, 0, 0, "", ""},
        {"comm type with text after it", "2 telnet\r\n7\r\n", 2, 7, 0, 0, 0, 0, 0, "", ""},
        {"junk and signs are no numbers",
         "x\r\n-7\r\n+9600\r\nB\r\n1\r\nN\r\nA\r\nten\r\n-1\r\nZ\r\n9x\r\n", -1, -1, 0, 0, 0, 0, 9, "N", "A"},
        {"huge numbers are cut, the handle refused",
         "1\r\n99999999999999999999\r\n115200\r\nB\r\n1\r\nN\r\nA\r\n99999999999999\r\n70000\r\n4\r\n65537\r\n", 1, -1,
         115200, 1000000000000, 70000, 4, 65537, "N", "A"},
        {"Ctrl-Z ends the file", std::string("2\r\n5\r\n\x1a") + "300\r\n", 2, 5, 0, 0, 0, 0, 0, "", ""},
        {"control characters in a name become blanks, blanks at the ends go",
         "2\r\n5\r\n0\r\nB\r\n0\r\n  Eve\x1b[2J\x07 \r\n\tMal\x7f lory\r\n", 2, 5, 0, 0, 0, 0, 0, "Eve [2J", "Mal  lory"},
        {"a long line keeps LINE_CAP bytes, the next line is still its own",
         "2\r\n5\r\n0\r\nB\r\n0\r\nR\r\n" + long_alias + "\r\n20\r\n", 2, 5, 0, 20, 0, 0, 0, "R",
         std::string(Door32::LINE_CAP, 'A')},
        {"beyond MAX_READ nothing is read", "2\r\n" + std::string(Door32::MAX_READ, ' ') + "\r\n5\r\n", 2, -1, 0, 0,
         0, 0, 0, "", ""},
    };
    for (const ParseCase& c : cases) {
        // Names the case in each failure below; the checks are EXPECTs, so one wrong field does
        // not hide the others.
        SCOPED_TRACE(c.what);
        Door32 d = host::parse_door32(c.text);
        EXPECT_EQ(d.comm, c.comm);
        EXPECT_EQ(d.handle, c.handle);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.level, c.level);
        EXPECT_EQ(d.minutes, c.minutes);
        EXPECT_EQ(d.emulation, c.emulation);
        EXPECT_EQ(d.node, c.node);
        EXPECT_EQ(d.real_name, c.real_name);
        EXPECT_EQ(d.alias, c.alias);
    }
}

// The setting is built from the first two lines alone: type 2 adds telnet to the descriptor, type
// 1 passes it plain, and anything else, or a missing handle, gives an empty string.
TEST(Door32Parse, TheLineForTheCall) {
    struct {
        const char* text;
        const char* setting;
    } cases[] = {
        {"2\r\n7\r\n", "fd:7,telnet"},
        {"1\r\n4\r\n", "fd:4"},
        {"0\r\n7\r\n", ""},          // local: no line
        {"2\r\nsocket\r\n", ""},     // no descriptor
        {"9\r\n7\r\n", ""},          // no comm type
    };
    for (const auto& c : cases) EXPECT_EQ(host::door32_line_setting(host::parse_door32(c.text)), c.setting) << c.text;
}

// The door's own reader over the DOOR.SYS made from a DOOR32.SYS, on drive
// C: of the emulated PC.
void read_made_door_sys(const std::string& door32) {
    // ctx is global and outlives a test, so a value left by an earlier case could otherwise pass
    // for one read now.
    std::memset(&ctx, 0, sizeof ctx);
    const std::string made = host::door_sys_from_door32(host::parse_door32(door32));
    // 52 lines, each short enough for one read of the door's reader.
    size_t lines = 0, at = 0;
    // Counts only lines closed by CR LF and leaves at just behind the last one. If at then equals
    // the size, no unfinished line trails the text.
    for (size_t end; (end = made.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines)
        EXPECT_LE(end - at, 97u);
    EXPECT_EQ(lines, 52u);
    EXPECT_EQ(at, made.size());
    sim::Sim s;
    // ASSERT returns from this helper only, which is why it is void; the calling test goes on to
    // its own checks.
    ASSERT_TRUE(s.script("end\n"));
    s.write_file("DOOR.SYS", made);
    std::strcpy(cfg.drop_dir, "C:");
    cfg.pcboard_flag = 0;
    // Starts at a value that is not success, so a run that never reaches the reader fails the
    // check below.
    int16_t result = -1;
    s.run([&result] { result = read_door_sys(); });
    EXPECT_EQ(result, 0);
}

TEST(Door32DoorSys, TheDoorReadsTheFieldsDoor32Carries) {
    read_made_door_sys(TYPICAL);
    EXPECT_EQ(ctx.local_mode, 0);
    EXPECT_EQ(ctx.port_index, 0);  // COM1
    EXPECT_EQ(ctx.connect_baud, 38400);
    EXPECT_EQ(ctx.port_speed, 38400);
    EXPECT_EQ(ctx.node_number, 3);  // kept: line 40 is there, no marker file is looked for
    // The alias is taken before the real name "John Public".
    EXPECT_STREQ(ctx.user_name, "Johnny");
    EXPECT_STREQ(ctx.first_name, "Johnny");
    EXPECT_STREQ(ctx.alias_name, "Johnny");
    EXPECT_EQ(ctx.security_level, 100);
    EXPECT_EQ(ctx.time_limit, 45);
    EXPECT_EQ(ctx.ansi_mode, 1);
    EXPECT_EQ(ctx.record_number, 12);
    // What it does not carry: empty, zero or a date of zeros.
    EXPECT_STREQ(ctx.user_city, "");
    EXPECT_STREQ(ctx.user_password, "");
    EXPECT_EQ(ctx.page_length, 0);
    EXPECT_EQ(ctx.times_on, 0);
    EXPECT_EQ(ctx.uploads, 0);
    EXPECT_EQ(ctx.time_credit, 0);
    EXPECT_STREQ(ctx.last_call_date, "00/00/00");
    // Neither this name nor the 14 below appears in TYPICAL; both are fixed fill-ins.
    EXPECT_STREQ(ctx.sysop_name, "Sysop");
    EXPECT_EQ(ctx.default_color, 14);
}

TEST(Door32DoorSys, OddFilesStillGiveEachFieldItsOwnLine) {
    // The door's fields are 16 bits wide. 115200 does not fit in 65535 and becomes 0 rather than a
    // wrong rate, while 99999 is cut to 32767. Emulation 4 still gives ansi 1. The 300-byte name
    // is cut to what user_name holds.
    struct {
        const char* what;
        std::string text;
        int16_t local_mode, node, level, minutes, ansi;
        uint16_t baud;
        const char* name;
    } cases[] = {
        {"local, ASCII", "0\r\n0\r\n0\r\nB\r\n1\r\nReal Name\r\n\r\n5\r\n10\r\n0\r\n2\r\n", 1, 2, 5, 10, 0, 0,
         "Real Name"},  // no alias: the real name
        {"a rate beyond 16 bits is unknown; big numbers cut to the field",
         "2\r\n5\r\n115200\r\nB\r\n1\r\nR\r\nA\r\n99999\r\n99999\r\n4\r\n99999\r\n", 0, 32767, 32767, 32767, 1, 0,
         "A"},
        {"a name of blanks and control characters is empty", "2\r\n5\r\n0\r\nB\r\n1\r\n \x01\x7f\r\n\x1b\t\r\n7\r\n9\r\n",
         0, 0, 7, 9, 0, 0, ""},
        {"only the comm type", "2", 0, 0, 0, 0, 0, 0, ""},
        {"a name as long as a line", "2\r\n5\r\n2400\r\nB\r\n1\r\nR\r\n" + std::string(300, 'n') + "\r\n1\r\n2\r\n",
         0, 0, 1, 2, 0, 2400, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper also checks for 52 lines every time, so an odd name can neither add a line
        // nor swallow one.
        read_made_door_sys(c.text);
        EXPECT_EQ(ctx.local_mode, c.local_mode);
        EXPECT_EQ(ctx.node_number, c.node);
        EXPECT_EQ(ctx.security_level, c.level);
        EXPECT_EQ(ctx.time_limit, c.minutes);
        EXPECT_EQ(ctx.ansi_mode, c.ansi);
        EXPECT_EQ(ctx.connect_baud, c.baud);
        EXPECT_STREQ(ctx.user_name, c.name);
        // The lines after the name land where they belong.
        EXPECT_STREQ(ctx.expiry_date, "00/00/00");
        EXPECT_EQ(ctx.messages_left, 0);
        // This field keeps its newline, so the expected text has it too.
        EXPECT_STREQ(ctx.event_time, "00:00\n");
    }
}

// The host's DOS with serve_door32: which folder gets a DOOR.SYS, what is
// reported, and the record of each file served.
TEST(Door32Wiring, ServesDoorSysFromDoor32Sys) {
    namespace fs = std::filesystem;
    const std::string made = sim::make_temp_folder("sumbrel-door32-");
    // With an empty name the paths below would be relative, and the files would land in the
    // working folder.
    ASSERT_FALSE(made.empty());
    const fs::path dir = made;
    // Binary mode keeps CR LF as written, and the temporary stream closes at the end of the
    // statement, so the text is on disk before the next step.
    auto put = [&](const std::string& name, const std::string& text) {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary) << text;
    };
    put("bad/DOOR32.SYS", "telnet\r\n5\r\n");
    put("both/DOOR.SYS", "the board's own");
    put("both/DOOR32.SYS", "0\r\n0\r\n");
    // The mixed spellings here and below check that the file is found whatever the case of its
    // name.
    put("local/door32.sys", "0\r\n0\r\n0\r\nB\r\n1\r\nR\r\nA\r\n");
    put("tel/Door32.Sys", "2\r\n9\r\n38400\r\n");
    fs::create_directories(dir / "none");

    host::HostWiring wiring(nullptr, nullptr);
    // Both vectors are captured by reference below, so they are declared before the machine and
    // outlive it.
    std::vector<std::string> reports;
    std::vector<int64_t> served;
    emu::Machine m(&wiring);
    emu::PcOptions o;
    o.host_paths = true;
    // Without chips the uarts entries start out null, which the check near the end relies on.
    for (emu::UartSlot& u : o.uarts) u.chip = emu::UartChip::None;
    emu::assemble_pc(m, o);
    host::serve_door32(
        m, [&](const std::string& r) { reports.push_back(r); },
        [&](const host::Door32& d) { served.push_back(d.handle); });

    // Error 2 is DOS's "file not found"; a folder without either file gives it and no report.
    EXPECT_EQ(dos_file_text((dir / "none/DOOR.SYS").string()), "error 2");
    EXPECT_EQ(dos_file_text((dir / "both/DOOR.SYS").string()), "the board's own");
    EXPECT_EQ(dos_file_text((dir / "bad/DOOR.SYS").string()), "error 2");
    // Three opens so far and one report, from the bad file alone. ASSERT, because reports[0] is
    // read next.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("DOOR32.SYS: line 1 is no comm type", 0), 0u) << reports[0];
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(dos_file_text((dir / "local/DOOR.SYS").string()).substr(0, 7), "COM0:\r\n");
    EXPECT_EQ(dos_file_text((dir / "TEL/door.sys").string()).substr(0, 14), "COM1:\r\n38400\r\n");
    // One record per file served, in the order of the opens: handle 0 from the local call, then 9.
    EXPECT_EQ(served, (std::vector<int64_t>{0, 9}));
    EXPECT_EQ(reports.size(), 1u);
    // A SUMBREL_COM1 the sysop sets (an empty one is none) wins over comm
    // type 0: the call is on COM1.
    m.environment = {"SUMBREL_COM1="};
    EXPECT_EQ(dos_file_text((dir / "local/DOOR.SYS").string()).substr(0, 7), "COM0:\r\n");
    m.environment = {"SUMBREL_COM1=stdio"};
    EXPECT_EQ(dos_file_text((dir / "local/DOOR.SYS").string()).substr(0, 7), "COM1:\r\n");
    // Serving opens no line and fits no card: the door's start-up does that.
    for (emu::Uart* u : m.uarts) EXPECT_EQ(u, nullptr);
    fs::remove_all(dir);
}

}  // namespace
