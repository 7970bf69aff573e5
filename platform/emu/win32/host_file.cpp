// The host's files on Windows: file handles of the Win32 API, which never
// translate line ends (the C runtime's text mode would), never inherited
// by the sysop's shell or the page hook, and shared for reading, writing
// and deleting as DOS's deny-none mode shares them.
#include "platform/emu/host_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>

namespace emu::host_file {

namespace {

// The Win32 errors that name one of DOS's own; everything else is a denial.
struct ErrorFault {
    DWORD error;
    Fault fault;
};
constexpr ErrorFault ERROR_FAULTS[] = {
    {ERROR_FILE_NOT_FOUND, Fault::NotFound},
    {ERROR_PATH_NOT_FOUND, Fault::NotFound},
    {ERROR_INVALID_NAME, Fault::NotFound},
    {ERROR_BAD_NETPATH, Fault::NotFound},
    {ERROR_TOO_MANY_OPEN_FILES, Fault::TooMany},
    {ERROR_DISK_FULL, Fault::NoSpace},
    {ERROR_HANDLE_DISK_FULL, Fault::NoSpace},
    {ERROR_CRC, Fault::Io},
    {ERROR_READ_FAULT, Fault::Io},
    {ERROR_WRITE_FAULT, Fault::Io},
    {ERROR_GEN_FAILURE, Fault::Io},
    {ERROR_DIRECTORY, Fault::IsFolder},
};

Fault last_fault() {
    DWORD e = GetLastError();
    for (const ErrorFault& f : ERROR_FAULTS)
        if (f.error == e) return f.fault;
    return Fault::Denied;
}

HANDLE handle_of(Handle h) { return reinterpret_cast<HANDLE>(h); }

Handle opened(HANDLE h, Fault* fault) {
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<Handle>(h);
    *fault = last_fault();
    return NONE;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The same conversion of the name as std::filesystem makes for the
// folder look-ups of dos_files.cpp, so what they find opens here.
std::wstring wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

}  // namespace

Handle open(const std::string& path, Access access, Fault* fault) {
    DWORD want = access == Access::Read    ? GENERIC_READ
                 : access == Access::Write ? GENERIC_WRITE
                                           : GENERIC_READ | GENERIC_WRITE;
    return opened(
        CreateFileW(wide(path).c_str(), want, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
        fault);
}

Handle create(const std::string& path, Fault* fault) {
    return opened(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  fault);
}

void close(Handle h) { CloseHandle(handle_of(h)); }

bool read(Handle h, void* buf, uint32_t n, uint32_t* done, Fault* fault) {
    DWORD k = 0;
    if (!ReadFile(handle_of(h), buf, n, &k, nullptr)) {
        *fault = last_fault();
        *done = 0;
        return false;
    }
    *done = k;
    return true;
}

bool write(Handle h, const void* buf, uint32_t n, uint32_t* done, Fault* fault) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    *done = 0;
    while (*done < n) {
        DWORD k = 0;
        if (!WriteFile(handle_of(h), bytes + *done, n - *done, &k, nullptr) || k == 0) {
            // A full disk after some bytes is a short write, not a failure.
            *fault = k == 0 && GetLastError() == ERROR_SUCCESS ? Fault::NoSpace : last_fault();
            return *done > 0 || *fault == Fault::NoSpace;
        }
        *done += k;
    }
    return true;
}

bool position(Handle h, int64_t* at) {
    LARGE_INTEGER zero{}, now{};
    if (!SetFilePointerEx(handle_of(h), zero, &now, FILE_CURRENT)) return false;
    *at = now.QuadPart;
    return true;
}

bool size(Handle h, int64_t* bytes) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle_of(h), &length)) return false;
    *bytes = length.QuadPart;
    return true;
}

bool seek_to(Handle h, int64_t at) {
    LARGE_INTEGER to{};
    to.QuadPart = at;
    return SetFilePointerEx(handle_of(h), to, nullptr, FILE_BEGIN) != 0;
}

bool truncate_here(Handle h) { return SetEndOfFile(handle_of(h)) != 0; }

bool names_ignore_case() { return true; }

void binary_standard_streams() {
    // The C runtime opens them in text mode whatever its default for files.
    for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace emu::host_file
