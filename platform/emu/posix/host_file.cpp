// The host's files on a POSIX system: descriptors, close-on-exec so that the
// sysop's shell and the page hook never inherit them.
#include "platform/emu/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace emu::host_file {

namespace {

// Any errno not listed, EACCES included, comes out as Denied.
Fault fault_of(int e) {
    switch (e) {
    case ENOENT: return Fault::NotFound;
    case EMFILE:
    case ENFILE: return Fault::TooMany;
    case EIO: return Fault::Io;
    case EISDIR: return Fault::IsFolder;
    case ENOSPC: return Fault::NoSpace;
    default: return Fault::Denied;
    }
}

// Writes the fault only on failure, and reads errno before another call can change it.
Handle opened(int fd, Fault* fault) {
    if (fd >= 0) return fd;
    *fault = fault_of(errno);
    return NONE;
}

}  // namespace

Handle open(const std::string& path, Access access, Fault* fault) {
    int flags = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
    return opened(::open(path.c_str(), flags | O_CLOEXEC), fault);
}

// An existing file is emptied. The umask may narrow 0644: with 077 a new file gets 0600.
Handle create(const std::string& path, Fault* fault) {
    return opened(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), fault);
}

void close(Handle h) { ::close(static_cast<int>(h)); }

bool read(Handle h, void* buf, uint32_t n, uint32_t* done, Fault* fault) {
    ssize_t k;
    // A signal that arrives before any byte was read gives EINTR, so the read is simply repeated.
    do {
        k = ::read(static_cast<int>(h), buf, n);
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
        *fault = fault_of(errno);
        *done = 0;
        return false;
    }
    *done = static_cast<uint32_t>(k);
    // End of file also lands here, as success with a count of 0.
    return true;
}

bool write(Handle h, const void* buf, uint32_t n, uint32_t* done, Fault* fault) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    *done = 0;
    // Resumes after a partial write: if 60 of 100 bytes went out, the next call sends 40 from
    // offset 60. With n 0 nothing is written.
    while (*done < n) {
        ssize_t k = ::write(static_cast<int>(h), bytes + *done, n - *done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            // A full disk after some bytes is a short write, not a failure.
            *fault = k < 0 ? fault_of(errno) : Fault::NoSpace;
            // True can come with the fault set and fewer than n bytes done, even none on a full
            // disk, so the count matters too.
            return *done > 0 || *fault == Fault::NoSpace;
        }
        *done += static_cast<uint32_t>(k);
    }
    return true;
}

// Seeking by 0 from the current place reports the offset without moving it.
bool position(Handle h, int64_t* at) {
    off_t k = ::lseek(static_cast<int>(h), 0, SEEK_CUR);
    if (k < 0) return false;
    *at = k;
    return true;
}

bool size(Handle h, int64_t* bytes) {
    struct stat st;
    if (::fstat(static_cast<int>(h), &st) != 0) return false;
    *bytes = st.st_size;
    return true;
}

bool seek_to(Handle h, int64_t at) { return ::lseek(static_cast<int>(h), static_cast<off_t>(at), SEEK_SET) >= 0; }

// The file ends at the current position: a longer one is cut, a shorter one grows with zero bytes.
bool truncate_here(Handle h) {
    off_t at = ::lseek(static_cast<int>(h), 0, SEEK_CUR);
    return at >= 0 && ::ftruncate(static_cast<int>(h), at) == 0;
}

bool names_ignore_case() { return false; }

void binary_standard_streams() {}  // a POSIX stream never changes bytes

}  // namespace emu::host_file
