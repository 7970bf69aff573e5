// DOS's file system on the emulated PC: DOS paths finding host files, the
// handle calls of dos.h with their DOS errors, drives and directories, the
// fault hooks, and standard output reaching the console driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dos.h"
#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"
#include "platform/sim/sim.h"
#include "tests/unit/door_fixture.h"

namespace {

namespace fs = std::filesystem;
using emu::DosFiles;
using emu::Machine;

// Console bytes are appended in the order they arrive, so a test can compare the whole output as
// one string. Idling moves the emulated clock straight to the deadline.
struct RecordingWiring : emu::Wiring {
    std::string console;
    void service(Machine&) override {}
    void idle(Machine& m, emu::Nanos deadline) override { m.advance_to(deadline); }
    void console_byte(uint8_t b) override { console += static_cast<char>(b); }
};

std::string make_temp_dir() { return sim::make_temp_folder("sumbrel-files-"); }

// A bare machine with only its DOS file system, drive C: on a fresh folder.
class FilesTest : public ::testing::Test {
protected:
    // m_ takes the address of wiring_, so wiring_ must stay declared before it. The dos_ calls
    // name no machine or file system; setting m_.files is what puts this part behind them.
    FilesTest() : dir_(make_temp_dir()), m_(&wiring_) {
        files_ = &m_.add_part<DosFiles>(m_, dir_);
        m_.files = files_;
        removal_.dir = dir_;
    }

    // Parent folders are made first because an ofstream creates none. The stream is a temporary,
    // closed at the end of its statement, so the bytes are on disk before a DOS call looks for
    // them.
    void put(const std::string& name, const std::string& bytes) {
        fs::path p = fs::path(dir_) / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Reads through the host, past the DOS layer, so it shows what really reached the disk. A
    // missing file gives an empty string, the same as an empty one.
    std::string get(const std::string& name) const {
        std::ifstream in(fs::path(dir_) / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Spelled exactly so, in a folder that exists exactly so.
    bool host_has(const std::string& name) const {
        // fs::exists would accept another spelling where the host ignores case, and then
        // "DOOR.SYS" would seem present beside "Door.Sys".
        const fs::path p = fs::path(dir_) / name;
        return folder_has_entry(p.parent_path().string(), p.filename().string());
    }

    // A handle that did open is closed at once, so a long table of cases cannot use up the
    // process's handles.
    int16_t open_error(const char* dos_path, uint8_t mode = DOS_READ) {
        uint16_t h = 0;
        int16_t err = dos_open(dos_path, mode, &h);
        if (err == DOS_OK) dos_close(h);
        return err;
    }

    // The folder goes last, once the machine has closed its handles:
    // Windows keeps a folder that holds open files.
    struct Removal {
        // A copy of the path, since members go in reverse order of declaration and dir_ is gone
        // before this destructor runs.
        std::string dir;
        ~Removal() {
            std::error_code ec;
            // The error_code overload reports failure without throwing, which a destructor must
            // not do.
            fs::remove_all(dir, ec);
        }
    } removal_;
    std::string dir_;
    RecordingWiring wiring_;
    Machine m_;
    DosFiles* files_;
};

TEST_F(FilesTest, DosPathsFindTheHostFile) {
    put("Door.Sys", "drop");
    put("Sub/Dir/Welcome.TXT", "welcome");
    // Only there to make the folder "deeper", which the case with ".." enters and leaves again.
    put("Sub/Dir/deeper/x", "");
    struct Case {
        const char* path;
        const char* content;
    } cases[] = {
        {"DOOR.SYS", "drop"},
        {"door.sys", "drop"},
        {"C:DOOR.SYS", "drop"},
        {"c:\\Door.Sys", "drop"},
        {"\\door.SYS", "drop"},
        {"/DOOR.SYS", "drop"},
        {"SUB\\DIR\\WELCOME.TXT", "welcome"},
        {"sub/dir/welcome.txt", "welcome"},
        {"C:\\sub/DIR\\WELCOME.txt", "welcome"},
        {"C:\\SUB\\.\\DIR\\DEEPER\\..\\WELCOME.TXT", "welcome"},
        {"SUB\\\\DIR\\WELCOME.TXT", "welcome"},
    };
    for (const Case& c : cases) EXPECT_EQ(dos_file_text(c.path), c.content) << c.path;
}

TEST_F(FilesTest, TheExactNameWinsOverOtherCases) {
    // On such a folder the second put would overwrite the first, and both names would read
    // "upper".
    if (folder_ignores_case(dir_)) GTEST_SKIP() << "the host's folder cannot hold both names";
    put("case", "lower");
    put("CASE", "upper");
    EXPECT_EQ(dos_file_text("case"), "lower");
    EXPECT_EQ(dos_file_text("CASE"), "upper");
    // No exact match: the first in byte order, whatever the folder's order.
    EXPECT_EQ(dos_file_text("Case"), "upper");
}

TEST_F(FilesTest, OpenErrors) {
    put("FILE.TXT", "x");
    put("SUB/INNER.TXT", "y");
    // The file exists and could otherwise be opened, so the DOS_EACCES of its row can come only
    // from this mark.
    files_->deny("SUB\\INNER.TXT");
    struct Case {
        const char* path;
        // The low three bits hold the access, bits 4 to 6 the sharing mode and bit 7 the inherit
        // flag; 0x50 therefore asks for sharing mode 5 with read access. The rows with a bad mode
        // name a file that exists, so the mode alone causes their error.
        uint8_t mode;
        int16_t err;
    } cases[] = {
        {"MISSING.TXT", DOS_READ, DOS_ENOENT},
        {"", DOS_READ, DOS_ENOENT},
        {"SUB\\MISSING.TXT", DOS_READ, DOS_ENOENT},
        {"NODIR\\FILE.TXT", DOS_READ, DOS_ENOPATH},
        {"FILE.TXT\\X", DOS_READ, DOS_ENOPATH},       // a file is no directory
        {"..\\FILE.TXT", DOS_READ, DOS_ENOPATH},      // nothing above the root
        {"SUB", DOS_READ, DOS_EACCES},                // a directory is no file
        {"sub\\inner.txt", DOS_READ, DOS_EACCES},     // marked denied, any spelling
        {"D:FILE.TXT", DOS_READ, DOS_EDRIVE},
        {"FILE.TXT", 3, DOS_EACCESS_CODE},
        {"FILE.TXT", 0x07, DOS_EACCESS_CODE},
        {"FILE.TXT", 0x50, DOS_EACCESS_CODE},         // no such sharing mode
        {"FILE.TXT", DOS_READ_WRITE | DOS_DENY_NONE, DOS_OK},
        {"FILE.TXT", 0x80 | DOS_WRITE, DOS_OK},       // the inherit bit is taken
    };
    for (const Case& c : cases) EXPECT_EQ(open_error(c.path, c.mode), c.err) << c.path;
    uint16_t h = 0;
    // For a create, a missing last name is no error, but the folder and the drive must exist.
    EXPECT_EQ(dos_create("NODIR\\NEW.TXT", &h), DOS_ENOPATH);
    EXPECT_EQ(dos_create("SUB", &h), DOS_EACCES);
    EXPECT_EQ(dos_create("E:\\NEW.TXT", &h), DOS_EDRIVE);
}

TEST_F(FilesTest, ReadOnlyRefusesWritingAndCreating) {
    put("RO/OLD.TXT", "old");
    put("CFG.TXT", "cfg");
    // Marking a folder covers what lies beneath it, even names not there yet, as the refused
    // NEW.TXT shows.
    files_->read_only("ro");
    files_->read_only("C:\\CFG.TXT");
    uint16_t h = 0;
    EXPECT_EQ(dos_create("RO\\NEW.TXT", &h), DOS_EACCES);
    // The error code alone would not reveal an empty file left behind by a refused create.
    EXPECT_FALSE(host_has("RO/NEW.TXT"));
    EXPECT_EQ(dos_create("RO\\OLD.TXT", &h), DOS_EACCES);
    EXPECT_EQ(open_error("RO\\OLD.TXT", DOS_WRITE), DOS_EACCES);
    EXPECT_EQ(open_error("cfg.txt", DOS_READ_WRITE), DOS_EACCES);
    EXPECT_EQ(dos_create("CFG.TXT", &h), DOS_EACCES);
    // Reading stays possible, and nothing was cut.
    EXPECT_EQ(dos_file_text("RO\\OLD.TXT"), "old");
    // Creating over an existing file empties it, so the refusal has to come before the truncation.
    EXPECT_EQ(dos_file_text("CFG.TXT"), "cfg");
    // Elsewhere writing works.
    ASSERT_EQ(dos_create("OTHER.TXT", &h), DOS_OK);
    EXPECT_EQ(dos_close(h), DOS_OK);
}

TEST_F(FilesTest, CreateTruncatesOrMakesTheNameAsGiven) {
    put("Door.Sys", "a long old content");
    uint16_t h = 0;
    uint16_t n = 0;
    ASSERT_EQ(dos_create("DOOR.SYS", &h), DOS_OK);
    ASSERT_EQ(dos_write(h, "new", 3, &n), DOS_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(dos_close(h), DOS_OK);
    // Without truncation the old tail would remain, as "newong old content".
    EXPECT_EQ(get("Door.Sys"), "new");
    EXPECT_FALSE(host_has("DOOR.SYS"));

    put("Logs/.keep", "");
    // The existing folder keeps the host's spelling, while the new last part takes the caller's.
    ASSERT_EQ(dos_create("LOGS\\Call.Log", &h), DOS_OK);
    EXPECT_EQ(dos_close(h), DOS_OK);
    EXPECT_TRUE(host_has("Logs/Call.Log"));
}

TEST_F(FilesTest, HandlesAndTheirErrors) {
    put("F.TXT", "0123456789");
    uint16_t h = 0;
    uint16_t n = 0;
    char buf[16];
    // These handles were never opened: 7 lies within the process's range, 20 is the first past it
    // and 99 is far beyond.
    EXPECT_EQ(dos_close(7), DOS_EBADF);
    EXPECT_EQ(dos_read(99, buf, 1, &n), DOS_EBADF);
    EXPECT_EQ(dos_write(20, "x", 1, &n), DOS_EBADF);

    ASSERT_EQ(dos_open("F.TXT", DOS_READ, &h), DOS_OK);
    EXPECT_EQ(h, 5);  // the first after the standard devices
    // The handle is valid but opened for reading, so the error is about access and not DOS_EBADF.
    EXPECT_EQ(dos_write(h, "x", 1, &n), DOS_EACCES);
    EXPECT_EQ(dos_close(h), DOS_OK);
    EXPECT_EQ(dos_close(h), DOS_EBADF);
    EXPECT_EQ(dos_read(h, buf, 1, &n), DOS_EBADF);

    ASSERT_EQ(dos_open("F.TXT", DOS_WRITE, &h), DOS_OK);
    EXPECT_EQ(dos_read(h, buf, 1, &n), DOS_EACCES);
    EXPECT_EQ(dos_close(h), DOS_OK);

    // Handles 5-19 are the process's; the sixteenth open finds none.
    uint16_t open_handles[15];
    // Taken by reference so that each handle is kept. The earlier opens are all closed by now,
    // which leaves all fifteen free.
    for (uint16_t& oh : open_handles) ASSERT_EQ(dos_open("F.TXT", DOS_READ, &oh), DOS_OK);
    EXPECT_EQ(dos_open("F.TXT", DOS_READ, &h), DOS_EMFILE);
    EXPECT_EQ(dos_create("G.TXT", &h), DOS_EMFILE);
    EXPECT_EQ(dos_close(open_handles[3]), DOS_OK);
    ASSERT_EQ(dos_open("F.TXT", DOS_READ, &h), DOS_OK);
    // The one closed handle is the only one free, so the next open must reuse it.
    EXPECT_EQ(h, open_handles[3]);
}

TEST_F(FilesTest, SeekReadWrite) {
    uint16_t h = 0;
    uint16_t n = 0;
    int32_t pos = -1;
    char buf[16] = {};
    ASSERT_EQ(dos_create("DATA.BIN", &h), DOS_OK);
    ASSERT_EQ(dos_write(h, "abcdefgh", 8, &n), DOS_OK);
    ASSERT_EQ(dos_seek(h, 2, 0, &pos), DOS_OK);
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(dos_read(h, buf, 3, &n), DOS_OK);
    EXPECT_EQ(std::string(buf, n), "cde");
    // The read moved the handle from 2 to 5, and 4 back from there is 1.
    ASSERT_EQ(dos_seek(h, -4, 1, &pos), DOS_OK);
    EXPECT_EQ(pos, 1);
    // Origin 2 counts from the end: 8 - 1 = 7, so the read of 16 bytes below finds only "h". A
    // short read is no error; n tells how much came.
    ASSERT_EQ(dos_seek(h, -1, 2, &pos), DOS_OK);
    EXPECT_EQ(pos, 7);
    ASSERT_EQ(dos_read(h, buf, 16, &n), DOS_OK);
    EXPECT_EQ(std::string(buf, n), "h");
    ASSERT_EQ(dos_read(h, buf, 16, &n), DOS_OK);
    EXPECT_EQ(n, 0);  // the end of the file
    // 8 - 9 would land before the start of the file.
    EXPECT_EQ(dos_seek(h, -9, 2, &pos), emu::DOS_ESEEK);
    EXPECT_EQ(dos_seek(h, 0, 3, &pos), emu::DOS_EFUNCTION);
    // A write of no bytes cuts the file where the handle stands.
    ASSERT_EQ(dos_seek(h, 5, 0, &pos), DOS_OK);
    ASSERT_EQ(dos_write(h, "", 0, &n), DOS_OK);
    EXPECT_EQ(dos_close(h), DOS_OK);
    EXPECT_EQ(get("DATA.BIN"), "abcde");
}

TEST_F(FilesTest, DrivesAndCurrentDirectories) {
    put("Door.Sys", "root");
    put("Sub/Dir/Welcome.TXT", "welcome");
    std::string d_dir = make_temp_dir();
    std::ofstream(fs::path(d_dir) / "ON_D.TXT") << "d";
    fs::create_directories(fs::path(d_dir) / "X");
    // Drives count from 0 here and in dos_get_drive and dos_set_drive, so 3 is D:. dos_get_cwd
    // counts from 1 and takes 0 as the current drive, so there 3 is C: and 4 is D:.
    files_->map_drive(3, d_dir);
    char cwd[64];

    EXPECT_EQ(dos_get_drive(), 2);
    ASSERT_EQ(dos_get_cwd(0, cwd), DOS_OK);
    EXPECT_STREQ(cwd, "");
    ASSERT_EQ(dos_chdir("SUB\\DIR"), DOS_OK);
    ASSERT_EQ(dos_get_cwd(3, cwd), DOS_OK);
    EXPECT_STREQ(cwd, "Sub\\Dir");  // as the host spells it
    EXPECT_EQ(dos_file_text("WELCOME.TXT"), "welcome");
    EXPECT_EQ(dos_file_text("..\\..\\DOOR.SYS"), "root");
    EXPECT_EQ(dos_file_text("\\DOOR.SYS"), "root");
    EXPECT_EQ(dos_chdir("NOPE"), DOS_ENOPATH);
    EXPECT_EQ(dos_chdir("WELCOME.TXT"), DOS_ENOPATH);
    // Changing to an unmapped drive reports a missing path, where opening a file on one gives
    // DOS_EDRIVE.
    EXPECT_EQ(dos_chdir("Q:\\"), DOS_ENOPATH);
    EXPECT_EQ(dos_chdir(""), DOS_ENOPATH);
    ASSERT_EQ(dos_get_cwd(0, cwd), DOS_OK);
    EXPECT_STREQ(cwd, "Sub\\Dir");  // failed changes leave it

    // Another drive keeps a directory of its own.
    ASSERT_EQ(dos_chdir("D:\\x"), DOS_OK);
    ASSERT_EQ(dos_get_cwd(4, cwd), DOS_OK);
    EXPECT_STREQ(cwd, "X");
    // Changing the directory on D: does not make D: the current drive.
    ASSERT_EQ(dos_get_cwd(0, cwd), DOS_OK);
    EXPECT_STREQ(cwd, "Sub\\Dir");
    // A drive letter without a root slash starts from that drive's own directory: X, then up to
    // the root of D:.
    EXPECT_EQ(dos_file_text("D:..\\ON_D.TXT"), "d");
    dos_set_drive(3);
    EXPECT_EQ(dos_get_drive(), 3);
    EXPECT_EQ(dos_file_text("\\on_d.txt"), "d");
    EXPECT_EQ(dos_file_text("C:WELCOME.TXT"), "welcome");
    dos_set_drive(7);  // unmapped: the current drive stays
    EXPECT_EQ(dos_get_drive(), 3);
    EXPECT_EQ(files_->set_drive(7), DOS_EDRIVE);
    // Drive 8 in this count is the same unmapped H: that 7 names above.
    EXPECT_EQ(dos_get_cwd(8, cwd), DOS_EDRIVE);
    ASSERT_EQ(dos_chdir("C:\\"), DOS_OK);
    ASSERT_EQ(dos_get_cwd(3, cwd), DOS_OK);
    EXPECT_STREQ(cwd, "");
    // The fixture removes only its own folder.
    fs::remove_all(d_dir);
}

TEST_F(FilesTest, HostPathForOthers) {
    put("Bin/Shell.Exe", "");
    // Starts at a value no case expects, so a call that left it unset would show.
    int16_t err = -1;
    EXPECT_EQ(files_->host_path("BIN\\SHELL.EXE", &err), dir_ + "/Bin/Shell.Exe");
    EXPECT_EQ(err, DOS_OK);
    // When only the last name is missing, the path still comes back, with the folder in the host's
    // spelling and the new name as given. A missing folder or drive gives an empty string.
    EXPECT_EQ(files_->host_path("bin\\New.Txt", &err), dir_ + "/Bin/New.Txt");
    EXPECT_EQ(err, DOS_ENOENT);
    EXPECT_EQ(files_->host_path("NONE\\X", &err), "");
    EXPECT_EQ(err, DOS_ENOPATH);
    EXPECT_EQ(files_->host_path("Z:X", &err), "");
    EXPECT_EQ(err, DOS_EDRIVE);
}

TEST_F(FilesTest, FailReadAfterFailsOneRead) {
    put("F.TXT", "abcdef");
    uint16_t h = 0;
    uint16_t n = 0;
    char buf[2];
    ASSERT_EQ(dos_open("F.TXT", DOS_READ, &h), DOS_OK);
    // The count is in bytes: the first read uses up both, and the next one fails.
    files_->fail_read_after(2);
    ASSERT_EQ(dos_read(h, buf, 2, &n), DOS_OK);
    EXPECT_EQ(std::string(buf, n), "ab");
    EXPECT_EQ(dos_read(h, buf, 2, &n), emu::DOS_EREAD_FAULT);
    EXPECT_EQ(n, 0);
    // Then reads work again, from where the handle stood.
    ASSERT_EQ(dos_read(h, buf, 2, &n), DOS_OK);
    // "cd" and not "ef" shows that the failed read did not move the handle.
    EXPECT_EQ(std::string(buf, n), "cd");
    ASSERT_EQ(dos_read(h, buf, 2, &n), DOS_OK);
    EXPECT_EQ(std::string(buf, n), "ef");
}

TEST_F(FilesTest, StandardHandles) {
    uint16_t n = 0;
    char buf[4];
    ASSERT_EQ(dos_write(DOS_STDOUT, "A\r\n", 3, &n), DOS_OK);
    EXPECT_EQ(n, 3);
    // CR and LF pass through unchanged. This machine has no console part, so the bytes are seen at
    // the wiring.
    EXPECT_EQ(wiring_.console, "A\r\n");
    ASSERT_EQ(dos_read(0, buf, sizeof buf, &n), DOS_OK);
    EXPECT_EQ(n, 0);  // nothing to read on standard input
    // Closing standard output keeps the console.
    EXPECT_EQ(dos_close(DOS_STDOUT), DOS_OK);
    // Handle 1 still writes after its close, without being opened again.
    ASSERT_EQ(dos_write(DOS_STDOUT, "B", 1, &n), DOS_OK);
    EXPECT_EQ(wiring_.console, "A\r\nB");
}

}  // namespace
