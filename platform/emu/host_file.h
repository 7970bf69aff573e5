// The host's files behind DOS's handles: the few calls that each system
// makes its own way (posix/host_file.cpp, win32/host_file.cpp). Everything
// else of DOS's file system (paths, case, drives, the handle table) is plain
// code over std::filesystem in dos_files.cpp.
//
// Every file is opened in binary mode: no system changes a byte on the way.
#pragma once

#include <cstdint>
#include <string>

namespace emu::host_file {

// An open file of the host; NONE when an open failed.
using Handle = intptr_t;
constexpr Handle NONE = -1;

// What went wrong, in the terms DOS's errors are chosen from.
enum class Fault {
    None,
    NotFound,  // the file, or a folder on its way, is not there
    TooMany,   // the process or the system has no handle left
    Io,        // the device failed
    IsFolder,  // a folder where a file was wanted
    NoSpace,   // the disk is full
    Denied,    // anything else: no access, shared away, read-only
};

enum class Access { Read, Write, ReadWrite };

// An existing file, for DOS's open (INT 21h 3Dh); other programs may open it
// too, as under DOS's deny-none sharing.
Handle open(const std::string& path, Access access, Fault* fault);
// A new or emptied file for reading and writing (INT 21h 3Ch).
Handle create(const std::string& path, Fault* fault);
void close(Handle h);

// Fewer bytes than asked only at the end of the file (read) or of the disk
// (write); *done is what moved. false with *fault on a failure.
bool read(Handle h, void* buf, uint32_t n, uint32_t* done, Fault* fault);
bool write(Handle h, const void* buf, uint32_t n, uint32_t* done, Fault* fault);

// The current position, the file's length, a move to a position from the
// start; each false when the host refuses it.
bool position(Handle h, int64_t* at);
bool size(Handle h, int64_t* bytes);
bool seek_to(Handle h, int64_t at);
// The file ends at the current position.
bool truncate_here(Handle h);

// Whether the host's own look-ups find a name whatever its case (Windows):
// then a name that exists as DOS spelled it may be spelled otherwise there.
bool names_ignore_case();

// Standard input, output and error carry bytes as they are (a program's
// first call, before it reads or writes them).
void binary_standard_streams();

}  // namespace emu::host_file
