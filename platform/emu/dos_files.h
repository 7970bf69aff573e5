// DOS's file system on the emulated PC: drives mapped onto host folders,
// DOS paths resolved against them without regard to case, the current drive
// and directories, and the handle table of INT 21h 3Ch-42h.
//
// Two ways of mapping paths, chosen when the PC is assembled:
// - sim (the default): each drive is a host folder (drive C: is PcOptions'
//   drive_c); a path without a drive is on the current drive.
// - host (PcOptions::host_paths): the door runs on a Linux board, whose
//   configuration and drop files hold the board's own paths. A path without
//   a drive letter is the host's own, used as written: /home/bbs/node1/
//   DOOR.SYS from the root, node1\door.sys from the process's current
//   directory (".." may climb above it). A drive letter X: is the folder
//   that the door's environment variable SUMBREL_DRIVE_X names (upper-case
//   X), else /. The environment is the Machine's (Machine::environment, the
//   door's own, which the host wiring fills from the process's), looked up
//   at each use. drive_c is not used.
// Either way slashes and backslashes both separate components, and a
// component that does not exist as written matches an entry differing only
// in the case of its letters.
//
// Handles 0-4 are the standard devices (CON input, CON output, CON error,
// AUX, PRN); handles 1 and 2 write through the console driver, so standard
// output is seen on the local screen as DOS would show it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/emu/machine.h"

namespace emu {

// DOS errors beyond those dos.h names.
constexpr int16_t DOS_EFUNCTION = 1;     // invalid function (a bad seek origin)
constexpr int16_t DOS_ESEEK = 25;        // seek error (a position before the start)
constexpr int16_t DOS_EREAD_FAULT = 30;  // read fault

class DosFiles : public Part {
public:
    static constexpr int HANDLES = 20;         // the process's handle table
    static constexpr int STD_HANDLES = 5;      // 0-4: the standard devices
    static constexpr int DRIVES = 26;          // A: to Z:
    static constexpr uint8_t DRIVE_C = 2;
    static constexpr size_t CWD_MAX = 63;      // INT 21h 47h: 64 bytes with the terminator

    DosFiles(Machine& m, const std::string& drive_c, bool host_paths = false);
    ~DosFiles() override;
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;

    // Map a drive (0 = A:) onto a host folder; its current directory becomes
    // the root.
    void map_drive(uint8_t drive, const std::string& host_folder);
    bool host_paths() const { return host_paths_; }

    // -- drives and directories
    uint8_t drive() const { return current_drive_; }
    // 0, or DOS_EDRIVE for an unmapped drive (the current drive stays).
    int16_t set_drive(uint8_t drive);
    // drive: 0 the current one, 1 A:, ... buf gets the directory without the
    // drive and leading backslash.
    int16_t get_cwd(uint8_t drive, char* buf64);
    int16_t chdir(const char* dos_path);

    // -- handles; each returns 0 or a DOS error
    int16_t open(const char* dos_path, uint8_t mode, uint16_t* handle);
    int16_t create(const char* dos_path, uint16_t* handle);
    int16_t close(uint16_t handle);
    int16_t read(uint16_t handle, void* buf, uint16_t n, uint16_t* got);
    // n == 0 cuts the file at the current position, as DOS does.
    int16_t write(uint16_t handle, const void* buf, uint16_t n, uint16_t* put);
    int16_t seek(uint16_t handle, int32_t offset, uint8_t whence, int32_t* pos);

    // A file that does not exist but that the wiring can stand in for (host
    // paths only): a read-only open of a missing file asks `source` with its
    // folder and DOS name (as the door spelled it); when it gives true, the
    // open succeeds on a private copy of *contents, as if the file held it.
    // The host wiring serves DOOR.SYS from a board's DOOR32.SYS this way.
    using MissingFileSource =
        std::function<bool(const std::string& host_folder, const std::string& dos_name, std::string* contents)>;
    void set_missing_file_source(MissingFileSource source) { missing_source_ = std::move(source); }

    // The host path a DOS path names. A missing final component is spelled
    // as given (*err = DOS_ENOENT); a missing directory or drive gives "".
    std::string host_path(const char* dos_path, int16_t* err);
    // The entry of a host folder (as a MissingFileSource is given it) that
    // a DOS name names, matched as the components of a path are; "" when
    // there is none. The folder is the host's, never read as a DOS path:
    // on Windows its drive letter is the host's, not SUMBREL_DRIVE_X's.
    static std::string host_entry(const std::string& host_folder, const std::string& dos_name);

    // -- fault hooks for tests (a path is taken relative to the current
    // drive and directory at the time of the call, and covers everything
    // below it)
    // Opening or creating the path gives DOS_EACCES.
    void deny(const std::string& dos_path);
    // Writing, creating it or creating in it gives DOS_EACCES.
    void read_only(const std::string& dos_path);
    // The nth dos_read from now (1 = the next) fails with DOS_EREAD_FAULT.
    void fail_read_after(int n) { fail_read_after_ = n; }
    // A file gone bad half-way: from the nth read (1 = the first) of every
    // handle opened on the path from now on, each read fails with
    // DOS_EREAD_FAULT.
    void fail_reads_of(const std::string& dos_path, int nth);

private:
    struct Resolved;
    struct Handle {
        // Memory: a file that the wiring stands in for, read from its text.
        enum Kind { Free, StdIn, StdOut, StdErr, Aux, Prn, File, Memory } kind = Free;
        intptr_t file = -1;  // File: the host's (host_file.h)
        std::string memory;  // Memory: its bytes and the read position
        size_t memory_at = 0;
        uint8_t access = 0;  // DOS_READ, DOS_WRITE or DOS_READ_WRITE
        int reads = 0;       // reads made on it so far
        int fail_from = 0;   // the read from which on each fails; 0: none
    };

    int16_t resolve(const char* dos_path, Resolved& r) const;
    int16_t open_stand_in(const Resolved& r, uint8_t access, uint16_t* handle);
    // The host folder a drive's paths start from ("" when unmapped).
    std::string root(int drive) const;
    static std::string dos_key(int drive, const std::vector<std::string>& parts);
    static bool marked(const std::vector<std::string>& marks, const std::string& key);
    int16_t free_handle(uint16_t* handle) const;
    Handle* file_handle(uint16_t handle);

    // In host mode the paths without a drive letter are a drive of their
    // own, past Z:, whose root is the host's / and whose current directory
    // starts as the process's.
    static constexpr int HOST_DRIVE = DRIVES;

    Machine& m_;
    bool host_paths_ = false;
    std::string roots_[DRIVES + 1];             // host folders; empty: unmapped
    std::vector<std::string> cwd_[DRIVES + 1];  // components, host spelling
    uint8_t current_drive_ = DRIVE_C;
    Handle handles_[HANDLES];
    std::vector<std::string> denied_;
    std::vector<std::string> read_only_;
    int fail_read_after_ = 0;
    struct BadFile {
        std::string key;
        int nth;
    };
    std::vector<BadFile> bad_files_;
    MissingFileSource missing_source_;
};

}  // namespace emu
