// DOS files with the host wiring's paths: a Linux board's own paths used as
// written, drive letters through SUMBREL_DRIVE_X, names found whatever
// their case, and either kind of slash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

namespace fs = std::filesystem;
using emu::DosFiles;
using emu::Machine;

struct QuietWiring : emu::Wiring {
    void service(Machine&) override {}
    void idle(Machine& m, emu::Nanos deadline) override { m.advance_to(deadline); }
};

std::string make_temp_dir() { return sim::make_temp_folder("sumbrel-paths-"); }

std::string backslashed(std::string s) {
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    return s;
}

// A board folder with a node directory; the process stands in the board
// folder while the machine is built, as a BBS starts its doors there.
class HostPathsTest : public ::testing::Test {
protected:
    HostPathsTest() : board_(make_temp_dir()), m_(&wiring_) {
        put("Node1/DOOR.SYS", "node one");
        put("Node1/door.sys.bak", "backup");
        std::error_code ec;
        saved_cwd_ = fs::current_path(ec);
        fs::current_path(board_, ec);
        EXPECT_FALSE(ec) << ec.message();
        files_ = &m_.add_part<DosFiles>(m_, "", true);
        m_.files = files_;
    }
    ~HostPathsTest() override {
        if (!saved_cwd_.empty()) {
            std::error_code ec;
            fs::current_path(saved_cwd_, ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        fs::remove_all(board_);
    }

    void put(const std::string& name, const std::string& bytes) {
        fs::path p = fs::path(board_) / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }


    std::string board_;
    fs::path saved_cwd_;
    QuietWiring wiring_;
    Machine m_;
    DosFiles* files_ = nullptr;
};

TEST_F(HostPathsTest, PathsFindTheBoardsFiles) {
    m_.environment = {"SUMBREL_DRIVE_D=" + board_, "SUMBREL_DRIVE_F=" + board_ + "/Node1/"};
    const std::string base = fs::path(board_).filename().string();
    struct Case {
        std::string path;
        std::string content;
    } cases[] = {
        // The host's own paths, absolute and relative, as written.
        {board_ + "/Node1/DOOR.SYS", "node one"},
        {"Node1/DOOR.SYS", "node one"},
        {"./Node1/./DOOR.SYS", "node one"},
        {"../" + base + "/Node1/DOOR.SYS", "node one"},
        // Either slash; any case when the exact name is not there.
        {backslashed(board_ + "/Node1/DOOR.SYS"), "node one"},
        {"node1\\door.sys", "node one"},
        {"NODE1/Door.Sys.BAK", "backup"},
        // A drive letter: its SUMBREL_DRIVE_X folder, in either case and
        // with a trailing slash in the variable.
        {"D:\\NODE1\\DOOR.SYS", "node one"},
        {"d:/node1/door.sys", "node one"},
        {"D:NODE1\\DOOR.SYS", "node one"},  // D:'s current directory is its root
        {"F:\\DOOR.SYS", "node one"},
        // Without a variable, the host's root; where the host's paths have
        // drive letters (Windows), the host's drive of that letter.
        {fs::path(board_).has_root_name() ? backslashed(board_) + "\\NODE1\\DOOR.SYS"
                                          : "E:" + backslashed(board_) + "\\NODE1\\DOOR.SYS",
         "node one"},
        // Errors as DOS gives them.
        {"Node1/MISSING.SYS", "error 2"},
        {"Nowhere/DOOR.SYS", "error 3"},
        {"D:\\NOWHERE\\DOOR.SYS", "error 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(dos_file_text(c.path), c.content) << c.path;
}

// The exact name wins over one that differs in case, on a host whose
// folders can hold both.
TEST_F(HostPathsTest, TheExactNameWins) {
    if (folder_ignores_case(board_)) GTEST_SKIP() << "the host's folder cannot hold both names";
    put("both/README", "upper");
    put("both/readme", "lower");
    EXPECT_EQ(dos_file_text("both/README"), "upper");
    EXPECT_EQ(dos_file_text("both/readme"), "lower");
    EXPECT_EQ(dos_file_text("both/ReadMe"), "upper");  // the first in byte order: 'R' < 'r'
}

TEST_F(HostPathsTest, TheDrivesFolderIsReadAtEachUse) {
    EXPECT_EQ(dos_file_text("D:\\NODE1\\DOOR.SYS"), "error 3");  // D: is / while unset
    m_.environment = {"SUMBREL_DRIVE_D=" + board_};
    EXPECT_EQ(dos_file_text("D:\\NODE1\\DOOR.SYS"), "node one");
}

TEST_F(HostPathsTest, FilesAreWrittenWhereThePathSays) {
    uint16_t h = 0;
    ASSERT_EQ(dos_create("node1\\Out.Log", &h), DOS_OK);
    uint16_t put_n = 0;
    ASSERT_EQ(dos_write(h, "x", 1, &put_n), DOS_OK);
    ASSERT_EQ(dos_close(h), DOS_OK);
    // Created in the existing Node1, not in a new node1.
    EXPECT_TRUE(folder_has_entry(board_ + "/Node1", "Out.Log"));
    EXPECT_FALSE(folder_has_entry(board_, "node1"));
}

TEST_F(HostPathsTest, ChangingDirectoryMovesTheRelativePaths) {
    ASSERT_EQ(dos_chdir("node1"), DOS_OK);
    EXPECT_EQ(dos_file_text("DOOR.SYS"), "node one");
    // The board's folder as a path of the host's own: without the drive
    // letter a Windows path has (the process stands on the board's drive),
    // which would name a DOS drive.
    const std::string own = fs::path(board_).has_root_name()
                                ? (fs::path(board_).root_directory() / fs::path(board_).relative_path()).string()
                                : board_;
    ASSERT_EQ(dos_chdir(own.c_str()), DOS_OK);
    EXPECT_EQ(dos_file_text("Node1/DOOR.SYS"), "node one");
    // The DOS drive and its current directory are untouched by either.
    char dir[64];
    ASSERT_EQ(dos_get_cwd(0, dir), DOS_OK);
    EXPECT_STREQ(dir, "");
    EXPECT_EQ(dos_get_drive(), DosFiles::DRIVE_C);
}

// A missing file the wiring stands in for is read from the stand-in's text;
// a file that exists, a write, a missing folder and a refusal are as DOS has
// them, and nothing is written into the folder.
TEST_F(HostPathsTest, AMissingFileCanBeStoodInFor) {
    std::vector<std::string> asked;
    files_->set_missing_file_source([&](const std::string& folder, const std::string& name, std::string* text) {
        asked.push_back(folder + "|" + name);
        if (name != "NEW.SYS") return false;
        *text = "stand-in";
        return true;
    });
    EXPECT_EQ(dos_file_text("node1\\NEW.SYS"), "stand-in");
    EXPECT_EQ(dos_file_text("Node1/DOOR.SYS"), "node one");
    EXPECT_EQ(dos_file_text("Node1/OTHER.SYS"), "error 2");
    EXPECT_EQ(dos_file_text("Nowhere/NEW.SYS"), "error 3");
    uint16_t h = 0;
    EXPECT_EQ(dos_open("Node1/NEW.SYS", DOS_READ_WRITE, &h), DOS_ENOENT);
    // The folders as the host spells them (either slash on Windows).
    for (std::string& a : asked) a = fs::path(a).generic_string();
    const std::string board = fs::path(board_).generic_string();
    EXPECT_EQ(asked, (std::vector<std::string>{board + "/Node1|NEW.SYS", board + "/Node1|OTHER.SYS"}));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(fs::path(board_) / "Node1")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 2);
}

// The sim mapping stays: without host paths, a path without a drive is on
// drive C:, which is the folder given.
TEST(SimPaths, StayOnDriveC) {
    std::string dir = make_temp_dir();
    fs::create_directories(fs::path(dir) / "Node1");
    std::ofstream(fs::path(dir) / "Node1" / "DOOR.SYS") << "sim";
    QuietWiring wiring;
    Machine m(&wiring);
    m.files = &m.add_part<DosFiles>(m, dir);
    m.environment = {"SUMBREL_DRIVE_C=/nonexistent"};
    uint16_t h = 0;
    EXPECT_EQ(dos_open("\\NODE1\\DOOR.SYS", DOS_READ, &h), DOS_OK);
    dos_close(h);
    EXPECT_EQ(dos_open((dir + "/Node1/DOOR.SYS").c_str(), DOS_READ, &h), DOS_ENOPATH);
    fs::remove_all(dir);
}

}  // namespace
