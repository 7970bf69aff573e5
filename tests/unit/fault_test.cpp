// Faults at the emulated PC's seams during whole calls: the carrier dropping
// at every kind of wait, CTS held low, a FIFO overrun, a full ring while the
// door pauses, files that fail half-way, a read-only directory and a drop
// file of random bytes. Each must end as the sysop and the caller would
// expect: the right exit code, the machine given back, no file damaged and
// nothing sent into a dead line.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "door/door.h"
#include "fuzz/targets.h"
#include "pc/pc.h"
#include "platform/dos.h"
#include "platform/emu/dos_files.h"
#include "platform/emu/uart.h"
#include "platform/sim/sim.h"

namespace {

constexpr emu::Nanos SECOND = 1000000000LL;

const char QUESTION[] = "Do you wish to Page the SysOp (Y/n) ";
const char LOST_CARRIER[] = "\r\n\r\nLost Carrier!\r\n";

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    return text;
}

// The sysop in all day; the given security mode and access list.
std::string config(int security_mode = 0, const std::string& access_file = "USERS.LST") {
    return crlf({"C:", "Test BBS", "0", "4", "3E8", std::to_string(security_mode), "0", "SECRET", "10",
                 access_file, "00:00-23:59", "0"});
}

// JOHN DOE on COM1 at 38400 bps, plain text, with the page length given.
std::string drop_file(const char* page_length = "24") { return fuzz::door_sys("COM1:", "NG", page_length); }

// Numbered lines, so that every part of a display file tells where it is.
std::string numbered_lines(int first, int count) {
    std::string text;
    char buf[32];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(buf, sizeof buf, "welcome line %04d\r\n", i);
        text += buf;
    }
    return text;
}

struct Call {
    sim::Sim s;
    std::vector<std::pair<std::string, std::string>> files;

    explicit Call(std::vector<std::pair<std::string, std::string>> f) : files(std::move(f)) {
        for (const auto& [name, text] : files) s.write_file(name, text);
    }
    void run(const std::string& script) {
        ASSERT_TRUE(s.script(script)) << s.error();
        s.run_door();
    }
    // Every file the call started with is as it was.
    void expect_files_kept() {
        for (const auto& [name, text] : files) EXPECT_EQ(s.read_file(name), text) << name;
    }
    // The vectors and the interrupt mask as the door found them, every
    // port's interrupts off.
    void expect_machine_given_back() {
        const std::string out = s.output();
        EXPECT_NE(out.find("pic mask=B8\nvector 10h=bios\nvector 1Bh=bios\nvector 23h=bios\nvector 0Ch=bios\n"),
                  std::string::npos)
            << out.substr(out.find("--- machine"));
        for (size_t at = out.find(" ier="); at != std::string::npos; at = out.find(" ier=", at + 1))
            EXPECT_EQ(out.substr(at, 7), " ier=00") << out.substr(out.find("--- machine"));
    }
    // Bytes that left the transmitter after t.
    size_t sent_after(emu::Nanos t) const {
        size_t n = 0;
        for (emu::Nanos at : s.caller_times())
            if (at > t) ++n;
        return n;
    }
    // When the end of `marker` left the transmitter (the script's next step
    // runs then).
    emu::Nanos sent_at(const std::string& marker) const {
        size_t pos = s.caller().find(marker);
        if (pos == std::string::npos) return -1;
        return s.caller_times()[pos + marker.size() - 1];
    }
};

// ------------------------------------------------- the carrier drops

// Every wait watches the carrier, the chat included: a caller who hangs up
// ends the call at once, whoever was to type next.
struct CarrierCase {
    const char* name;
    std::string welcome;      // "" for none
    int security_mode;
    std::string script;       // ends with the carrier dropping, then `end`
    std::string marker;       // the drop follows the end of this on the line
    emu::Nanos drop_at;       // or, with no marker, this virtual time
};

const CarrierCase carrier_cases[] = {
    {"at_the_page_question", "", 0,
     std::string("expect \"") + QUESTION + "\"\ncarrier off\nend 10s\n", QUESTION, 0},
    {"in_the_passkey_wait", "", 10, "wait 3s\ncarrier off\nend 10s\n", "", 3 * SECOND},
    {"at_the_more_prompt", numbered_lines(0, 60), 0,
     "expect \"MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay \"\ncarrier off\nend 10s\n",
     "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ", 0},
    {"in_a_page_cycle", "", 0,
     std::string("expect \"") + QUESTION + "\"\ncaller \"Y\\r\"\nexpect \"Paging Sysop ..\\x07.\"\ncarrier off\nend 10s\n",
     "Paging Sysop ..\x07.", 0},
    {"in_the_chat", "", 0,
     std::string("expect \"") + QUESTION +
         "\"\ncaller \"Y\\r\"\nexpect \"Paging Sysop .\"\nkey C-F10\nexpect \"Hi, This Is Mike\"\n"
         "caller \"hello\"\nexpect \"hello\"\ncarrier off\nend 10s\n",
     "hello", 0},
    {"during_a_display_file", "{" + numbered_lines(0, 2000), 0,
     "expect \"welcome line 0100\"\ncarrier off\nend 10s\n", "welcome line 0100", 0},
    {"in_the_middle_of_a_long_string", "", 0,
     std::string("expect \"") + QUESTION + "\"\ncaller \"Y\\r\"\nexpect \"Page Ends In\"\ncarrier off\nend 10s\n",
     "Page Ends In", 0},
};

class CarrierDrop : public testing::TestWithParam<CarrierCase> {};

TEST_P(CarrierDrop, EndsWith157AndSendsNothingMore) {
    const CarrierCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> files = {{"SUMBREL.CNF", config(c.security_mode)},
                                                              {"DOOR.SYS", drop_file()}};
    if (!c.welcome.empty()) files.push_back({"WELCOME", c.welcome});
    Call call(files);
    call.run(c.script);

    EXPECT_EQ(call.s.exit_line(), "exit 157");
    EXPECT_NE(call.s.local().find(LOST_CARRIER), std::string::npos);
    emu::Nanos dropped = c.marker.empty() ? c.drop_at : call.sent_at(c.marker);
    ASSERT_GE(dropped, 0) << "the marker never reached the line";
    // What the transmitter held already (its holding and shift registers)
    // still goes out; the door writes nothing more.
    EXPECT_LE(call.sent_after(dropped), 2u) << sim::escape_text(call.s.caller());
    EXPECT_EQ(call.s.caller().find("Returning to"), std::string::npos);
    call.expect_machine_given_back();
    call.expect_files_kept();
}

INSTANTIATE_TEST_SUITE_P(EveryWait, CarrierDrop, testing::ValuesIn(carrier_cases),
                         [](const testing::TestParamInfo<CarrierCase>& i) { return i.param.name; });

// ------------------------------------------------------------ CTS low

TEST(CtsLow, FromTheStartEndsTheCallAfter30SecondsWithNothingSent) {
    Call call({{"SUMBREL.CNF", config()}, {"DOOR.SYS", drop_file()}});
    call.run("cts off\nend 60s\n");
    EXPECT_EQ(call.s.exit_line(), "exit 157");
    EXPECT_EQ(call.s.caller(), "");
    EXPECT_NE(call.s.local().find(LOST_CARRIER), std::string::npos);
    call.expect_machine_given_back();
    call.expect_files_kept();
}

TEST(CtsLow, ForTenSecondsHoldsTheEchoAndLosesNothing) {
    Call call({{"SUMBREL.CNF", config()}, {"DOOR.SYS", drop_file()}});
    call.run(std::string("expect \"") + QUESTION +
             "\"\ncts off\ncaller \"Y\\r\"\nwait 10s\ncts on\n"
             "expect \"Y\\r\\n\\r\\n\\r\\n\\r\\nPage Ends In 30 Seconds.  [CTRL K] To Abort\\r\\nPaging Sysop .\" 5s\n"
             "end 1s\n");
    EXPECT_EQ(call.s.exit_line(), "exit running");
    emu::Nanos low = call.sent_at(QUESTION);
    // Nothing went out while CTS was low but what the transmitter held
    // already (the blank of the answer field and the step back onto it).
    EXPECT_LE(call.sent_after(low) - call.sent_after(low + 10 * SECOND), 2u);
}

// ------------------------------------------- overruns and a full ring

struct OverrunCase {
    const char* name;
    const char* chip;
    std::string kept;  // what the door takes of bytes 'a' to 't'
};

// Twenty bytes arrive while the door has interrupts off: a 16550 keeps the
// first 16 in its FIFO, an 8250 or 16450 only the last in its one
// register. The door takes what the chip kept, in order, and goes on.
const OverrunCase overrun_cases[] = {
    {"fifo_16550", "16550", "abcdefghijklmnop"},
    {"register_16450", "16450", "t"},
    {"register_8250", "8250", "t"},
};

class Overrun : public testing::TestWithParam<OverrunCase> {};

TEST_P(Overrun, TheDoorTakesWhatTheChipKeptAndGoesOn) {
    const OverrunCase& c = GetParam();
    sim::Sim s;
    ASSERT_TRUE(s.script(std::string("uart COM1 ") + c.chip + "\nwait 1s\ncaller \"after\"\nend 10s\n"));
    std::string got;
    s.run([&] {
        ctx.port_index = 0;
        ctx.port_speed = 19200;
        comm_open();
        disable();
        for (char b = 'a'; b <= 't'; ++b) s.machine().uarts[0]->receive(static_cast<uint8_t>(b));
        enable();
        while (!ring_empty()) got += static_cast<char>(remote_getc());
        // The port still works: what comes after arrives whole.
        while (s.machine().now() < 2 * SECOND) {
            if (!ring_empty()) got += static_cast<char>(remote_getc());
            else tick_delay(1);
        }
        uart_close();
    });
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(got, c.kept + "after");
}

INSTANTIATE_TEST_SUITE_P(Chips, Overrun, testing::ValuesIn(overrun_cases),
                         [](const testing::TestParamInfo<OverrunCase>& i) { return i.param.name; });

// The page's first cycle plays its tune for 30 ticks without looking at the
// line. A caller who sends 3000 bytes in that time (0.78 s at 38400 bps)
// overfills the ring: the oldest go, and the 1199 kept are the stream's
// tail. The tail here is all Ctrl-K, so the second cycle aborts the page at
// once; an 'a' kept from the head would have let it run on.
TEST(FullRing, WhileThePagePausesTheOldestBytesGo) {
    Call call({{"SUMBREL.CNF", config()}, {"DOOR.SYS", drop_file()}});
    const std::string flood = std::string(1801, 'a') + std::string(1199, '\x0b');
    call.run(std::string("expect \"") + QUESTION + "\"\ncaller \"Y\\r\"\nexpect \"Paging Sysop ..\"\ncaller \"" +
             sim::escape_text(flood) + "\"\nwait 3s\ncarrier off\nend 10s\n");
    const std::string& line = call.s.caller();
    size_t page = line.find("Paging Sysop ..");
    ASSERT_NE(page, std::string::npos);
    EXPECT_EQ(line.substr(page, 20), std::string("Paging Sysop ..\x07\r\n\r\n\x0c", 20));
    EXPECT_EQ(call.s.exit_line(), "exit 157");
}

// --------------------------------------------- files failing half-way

// Mode 1 with the password line padded so that items 1 to 8 fill the
// first 128 bytes exactly.
const std::string padded_config = crlf({"C:", "Test BBS" + std::string(50, ' '), "0", "4", "3E8", "1", "0",
                                        "SECRET" + std::string(39, ' '), "10", "USERS.LST", "00:00-23:59", "0"});

struct ReadFaultCase {
    const char* name;
    const char* file;   // the file that goes bad
    int nth;            // its first read that fails (a stream reads 128 bytes)
    int security_mode;
    std::string access_list;  // "" for none
    std::string welcome;      // "" for none
    std::string script;
    const char* exit_line;
    std::vector<std::string> sent;      // the caller sees these
    std::vector<std::string> not_sent;  // and never these
    std::vector<std::string> local;     // the sysop sees these
};

const ReadFaultCase read_fault_cases[] = {
    // The part read is shown; the rest of the display is given up as at
    // the end of the file, and the menu goes on.
    {"welcome_file", "WELCOME", 2, 0, "", numbered_lines(0, 600), std::string("expect \"") + QUESTION + "\"\nend 1s\n",
     "exit running", {"welcome line 0000", "welcome line 0214", QUESTION}, {"welcome line 0216"}, {}},
    // The list cannot be read to the caller's name: the caller is refused,
    // and the list is not taken for missing and written anew.
    {"access_list", "USERS.LST", 2, 1, crlf(std::vector<std::string>(20, "SOMEONE ELSE")) + "JOHN DOE\r\n", "",
     "end 10s\n", "exit 157", {}, {QUESTION}, {"\r\nUsername Not in Access List\r\n"}},
    // The configuration's first 128 bytes hold items 1 to 8 (mode 1, the
    // access list); the list's name is lost with the rest, so no list can
    // be made and the caller is refused, as with a list that cannot be
    // created.
    {"configuration", "SUMBREL.CNF", 2, -1, "", "", "end 10s\n", "exit 157", {}, {QUESTION},
     {"\r\nUnable to Create Access File!\r\n", "\r\nUsername Not in Access List\r\n"}},
    // The drop file's first 128 bytes end with the time limit (line 19):
    // the call goes on with what was read, the rest at its starting values.
    {"drop_file", "DOOR.SYS", 2, 0, "", "", std::string("expect \"") + QUESTION + "\"\nend 1s\n", "exit running",
     {QUESTION}, {}, {}},
};

class ReadFault : public testing::TestWithParam<ReadFaultCase> {};

TEST_P(ReadFault, EndsAsAtTheEndOfTheFileAndDamagesNothing) {
    const ReadFaultCase& c = GetParam();
    // Mode -1 stands for the padded configuration below.
    std::vector<std::pair<std::string, std::string>> files = {
        {"SUMBREL.CNF", c.security_mode >= 0 ? config(c.security_mode) : padded_config},
        {"DOOR.SYS", drop_file("0")}};
    if (!c.access_list.empty()) files.push_back({"USERS.LST", c.access_list});
    if (!c.welcome.empty()) files.push_back({"WELCOME", c.welcome});
    Call call(files);
    call.s.machine().files->fail_reads_of(c.file, c.nth);
    call.run(c.script);
    EXPECT_EQ(call.s.exit_line(), c.exit_line);
    for (const std::string& t : c.sent) EXPECT_NE(call.s.caller().find(t), std::string::npos) << t;
    for (const std::string& t : c.not_sent) EXPECT_EQ(call.s.caller().find(t), std::string::npos) << t;
    for (const std::string& t : c.local) EXPECT_NE(call.s.local().find(t), std::string::npos) << t;
    if (call.s.exited()) call.expect_machine_given_back();
    call.expect_files_kept();
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFault, testing::ValuesIn(read_fault_cases),
                         [](const testing::TestParamInfo<ReadFaultCase>& i) { return i.param.name; });

TEST(ReadFault, PaddedConfigurationFillsTheFirstReadWithItemsOneToEight) {
    EXPECT_EQ(padded_config.find("10\r\nUSERS.LST"), 128u);
}

// ------------------------------------------ the list's folder read-only

struct ReadOnlyCase {
    const char* name;
    std::string list;  // "" for none
    bool asked;        // the caller reaches the page question (else is refused)
    std::vector<std::string> local;
};

const ReadOnlyCase read_only_cases[] = {
    // A missing list cannot be made: the caller is refused and nothing
    // appears in the folder.
    {"list_missing", "", false,
     {"\r\nUnable to Create Access File!\r\n", "\r\nUsername Not in Access List\r\n"}},
    // A list that is there is only read, which a read-only folder allows.
    {"list_present", crlf({"JOHN DOE"}), true, {}},
};

class ReadOnlyFolder : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyFolder, TheListIsReadButNeverWritten) {
    const ReadOnlyCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> files = {{"SUMBREL.CNF", config(1, "LISTS\\USERS.LST")},
                                                              {"DOOR.SYS", drop_file()}};
    if (!c.list.empty()) files.push_back({"LISTS/USERS.LST", c.list});
    Call call(files);
    if (c.list.empty()) call.s.write_file("LISTS/.keep", "");
    call.s.machine().files->read_only("C:\\LISTS");
    call.run(std::string("expect \"") + QUESTION + "\" 5s\nend 1s\n");
    if (c.asked) {
        EXPECT_EQ(call.s.exit_line(), "exit running");
    } else {
        EXPECT_EQ(call.s.exit_code(), 157);
        call.expect_machine_given_back();
    }
    for (const std::string& t : c.local) EXPECT_NE(call.s.local().find(t), std::string::npos) << t;
    EXPECT_EQ(call.s.file_exists("LISTS/USERS.LST"), !c.list.empty());
    call.expect_files_kept();
}

INSTANTIATE_TEST_SUITE_P(Lists, ReadOnlyFolder, testing::ValuesIn(read_only_cases),
                         [](const testing::TestParamInfo<ReadOnlyCase>& i) { return i.param.name; });

// --------------------------------------------- a drop file of random bytes

struct RandomCase {
    size_t size;
    bool line_ends;  // one byte in eight a line end
};

std::vector<RandomCase> random_cases() {
    std::vector<RandomCase> v;
    for (size_t size : {0, 1, 7, 64, 200, 1000, 5000})
        for (bool line_ends : {false, true}) v.push_back({size, line_ends});
    return v;
}

// Random bytes in place of DOOR.SYS: whatever the reader makes of them, no
// field takes more than it holds, the door ends with one of its exit codes
// (or still waits at a prompt when the call's time is up), the machine is
// given back and the file is not touched. (Each case is a process of its
// own, so each call starts with the door's records fresh.)
class RandomDropFile : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomDropFile, NeverOverfillsAFieldOrDamagesAnything) {
    const RandomCase& c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(1990 + c.size * 2 + c.line_ends));
    std::string bytes(c.size, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(rng() & 0xFF);
        if (c.line_ends && rng() % 8 == 0) b = '\n';
    }
    Call call({{"SUMBREL.CNF", config()}, {"DOOR.SYS", bytes}});
    fuzz::poison_records();
    call.run("end 20s\n");
    EXPECT_EQ(fuzz::check_records(), "");
    if (call.s.exited()) {
        int code = call.s.exit_code();
        EXPECT_TRUE(code == 0 || code == 1 || code == 157) << code;
        call.expect_machine_given_back();
    }
    call.expect_files_kept();
}

INSTANTIATE_TEST_SUITE_P(Bytes, RandomDropFile, testing::ValuesIn(random_cases()),
                         [](const testing::TestParamInfo<RandomCase>& i) {
                             return std::to_string(i.param.size) + (i.param.line_ends ? "_with_line_ends" : "_bytes");
                         });

}  // namespace
