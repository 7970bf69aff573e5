// The call's port found by the door's own readers before the door starts:
// the port of the drop file (DOOR.SYS or DOOR32.SYS, wherever and however
// the configuration spells its folder), items 4 and 5 for the card of COM3
// and COM4, and the door's records left as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "door/door.h"
#include "platform/host/call_port.h"
#include "platform/sim/sim.h"

namespace {

namespace fs = std::filesystem;
using host::CallPort;

class CallPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A short name: the drop folder's path in the configuration has
        // room for 49 characters, and Windows's temporary folder is long.
        const std::string made = sim::make_temp_folder("sumbrel-cp-");
        ASSERT_FALSE(made.empty());
        dir_ = made;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void put(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // A configuration whose first five items are these, and the rest as a
    // board has them.
    void config(const std::string& name, const std::string& drop_dir, const std::string& irq,
                const std::string& base) {
        put(name, drop_dir + "\r\nTest BBS\r\n0\r\n" + irq + "\r\n" + base +
                      "\r\n0\r\n0\r\npassword\r\n10\r\nACCESS.LST\r\n00:00-23:59\r\n0\r\n");
    }
    static std::string door_sys(const std::string& port) {
        return port + "\r\n9600\r\n8\r\n1\r\n9600\r\nY\r\nN\r\nY\r\nY\r\nJOHN DOE\r\n";
    }
    // With drive C: on the test's folder, or (a board that writes its own
    // paths, whose drive letters on Windows are the host's) without it.
    CallPort find(const std::string& config_path, bool drive_c = true) {
        std::string program = "C:\\SUMBREL.EXE";
        std::string path = config_path;
        char* argv[] = {program.data(), path.data(), nullptr};
        std::vector<std::string> env;
        if (drive_c) env.push_back("SUMBREL_DRIVE_C=" + dir_.string());
        return host::find_call_port(2, argv, env);
    }

    fs::path dir_;
};

TEST_F(CallPortTest, ThePortAndTheCardAsTheDoorReadsThem) {
    struct Case {
        const char* what;
        const char* irq;
        const char* base;
        const char* port;
        int com;
        uint16_t slot_base;  // 0: the standard one
        int slot_irq;        // -1: the standard one
    } cases[] = {
        {"COM3 on IRQ 5", "5", "3E8", "COM3:", 2, 0x3E8, 5},
        {"COM4 on IRQ 7 at 2E0", "7", "2e0", "COM4:", 3, 0x2E0, 7},
        {"COM1 keeps its standard card whatever items 4 and 5 say", "5", "3E8", "COM1:", 0, 0, -1},
        {"COM2 too", "7", "2E0", "COM2", 1, 0, -1},
        {"an IRQ the 8259 has no line for reaches none", "9", "3E8", "COM3:", 2, 0x3E8, 8},
        {"a negative IRQ too", "-1", "3E8", "COM4:", 3, 0x3E8, 8},
        {"no base: the card stays where the door will not look", "4", "", "COM3:", 2, 0, 4},
        {"COM5: a port no PC has", "4", "3E8", "COM5:", -1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config("SUMBREL.CNF", "C:\\", c.irq, c.base);
        put("DOOR.SYS", door_sys(c.port));
        CallPort call = find("C:\\SUMBREL.CNF");
        EXPECT_EQ(call.found, CallPort::Found::Port);
        EXPECT_EQ(call.com, c.com);
        EXPECT_FALSE(call.door32);
        if (c.com < 0) continue;
        emu::UartSlot slot = host::call_port_slot(call);
        EXPECT_EQ(slot.chip, emu::UartChip::U16550);
        EXPECT_EQ(slot.base, c.slot_base);
        EXPECT_EQ(slot.irq, c.slot_irq);
    }
}

TEST_F(CallPortTest, TheDropFileWhereverTheDoorFindsIt) {
    // The folder as a DOS sysop spells it, the files as a Linux board
    // names them: found as the door finds them, without regard to case.
    config("board/sumbrel.cnf", "C:\\NODE1", "5", "3E8");
    put("node1/door.sys", door_sys("COM3:"));
    CallPort call = find("C:\\BOARD\\SUMBREL.CNF");
    EXPECT_EQ(call.found, CallPort::Found::Port);
    EXPECT_EQ(call.com, 2);
    EXPECT_EQ(call.irq, 5);
    EXPECT_EQ(call.base, 0x3E8);

    config("local/SUMBREL.CNF", (dir_ / "local").string(), "4", "3E8");
    put("local/DOOR.SYS", door_sys("COM0:"));
    EXPECT_EQ(find((dir_ / "local/SUMBREL.CNF").string(), false).found, CallPort::Found::Local);

    // DOOR32.SYS alone: the DOOR.SYS made from it names COM1, and the
    // record is kept for the handle.
    config("d32/SUMBREL.CNF", "C:\\D32", "4", "3E8");
    put("d32/DOOR32.SYS", "2\r\n7\r\n38400\r\nBoard\r\n1\r\nReal\r\nAlias\r\n100\r\n30\r\n1\r\n2\r\n");
    call = find("C:\\D32\\SUMBREL.CNF");
    EXPECT_EQ(call.found, CallPort::Found::Port);
    EXPECT_EQ(call.com, 0);
    ASSERT_TRUE(call.door32);
    EXPECT_EQ(host::door32_line_setting(*call.door32), "fd:7,telnet");

    config("nodrop/SUMBREL.CNF", "C:\\NOWHERE", "4", "3E8");
    EXPECT_EQ(find("C:\\NODROP\\SUMBREL.CNF").found, CallPort::Found::NoDropFile);
    EXPECT_EQ(find("C:\\MISSING.CNF").found, CallPort::Found::NoConfig);
}

TEST_F(CallPortTest, TheDefaultConfigurationInTheCurrentDirectory) {
    config(DEFAULT_CONFIG, "C:\\", "7", "2E0");
    put("DOOR.SYS", door_sys("COM4:"));
    fs::path was = fs::current_path();
    fs::current_path(dir_);
    std::string program = "C:\\SUMBREL.EXE";
    char* argv[] = {program.data(), nullptr};
    CallPort call = host::find_call_port(1, argv, {"SUMBREL_DRIVE_C=" + dir_.string()});
    fs::current_path(was);
    EXPECT_EQ(call.com, 3);
    EXPECT_EQ(call.base, 0x2E0);
}

// The door reads everything again itself: its records are as they were,
// byte for byte, whatever the readers found (a field the door's readers
// leave alone at the end of a short file must not keep a value from here).
TEST_F(CallPortTest, TheDoorsRecordsAreLeftAsTheyWere) {
    config("SUMBREL.CNF", "C:\\", "5", "3E8");
    put("DOOR.SYS", door_sys("COM3:"));
    std::memset(&cfg, 0xA5, sizeof cfg);
    std::memset(static_cast<void*>(&ctx), 0x5A, sizeof ctx);
    DoorConfig cfg_before;
    std::memcpy(&cfg_before, &cfg, sizeof cfg);
    std::vector<unsigned char> ctx_before(sizeof ctx);
    std::memcpy(ctx_before.data(), static_cast<const void*>(&ctx), sizeof ctx);

    EXPECT_EQ(find("C:\\SUMBREL.CNF").com, 2);
    EXPECT_EQ(std::memcmp(&cfg, &cfg_before, sizeof cfg), 0);
    EXPECT_EQ(std::memcmp(static_cast<const void*>(&ctx), ctx_before.data(), sizeof ctx), 0);
    // And on the way out of a configuration that is not there.
    EXPECT_EQ(find("C:\\NONE.CNF").found, CallPort::Found::NoConfig);
    EXPECT_EQ(std::memcmp(&cfg, &cfg_before, sizeof cfg), 0);
}

}  // namespace
