// DOS's file system on the emulated PC. Paths are taken as DOS takes them and
// resolved one component at a time against the host folder of their drive;
// a component matches a host entry of the same name, or else one that
// differs only in the case of its letters, so DOS's upper-case names find a
// Linux board's lower-case files.
#include "platform/emu/dos_files.h"

#include <climits>
#include <cstring>
#include <filesystem>

#include "platform/emu/console.h"
#include "platform/emu/host_file.h"

namespace emu {

namespace {

// INT 21h 3Dh AL: access code in bits 0-2, sharing mode in bits 4-6.
constexpr uint8_t ACCESS_MASK = 0x07;
constexpr uint8_t SHARING_MASK = 0x70;
constexpr uint8_t SHARING_MAX = 0x40;  // deny-none, the highest sharing mode

bool is_separator(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool same_name(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return i == a.size() && b[i] == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool is_directory(const std::string& host) {
    std::error_code ec;
    return std::filesystem::is_directory(host, ec);
}

bool exists(const std::string& host) {
    std::error_code ec;
    return std::filesystem::exists(host, ec);
}

// The host entry of dir that a DOS component names: the exact name first,
// else the first (in byte order, so the choice does not depend on the
// folder's order) that differs only in case. Where the host's own look-up
// ignores case, the name exists under any spelling: the folder's listing
// gives the host's.
bool match(const std::string& dir, const std::string& name, std::string& found) {
    const bool there = exists(join(dir, name));
    if (there && !host_file::names_ignore_case()) {
        found = name;
        return true;
    }
    std::error_code ec;
    std::filesystem::directory_iterator d(dir, ec);
    if (ec) {
        found = name;
        return there;
    }
    bool any = false;
    for (const std::filesystem::directory_entry& e : d) {
        const std::string entry = e.path().filename().string();
        if (entry == name) {
            found = entry;
            return true;
        }
        if (same_name(name, entry.c_str()) && (!any || found > entry)) {
            found = entry;
            any = true;
        }
    }
    if (!any && there) found = name;  // a name the listing does not show (a device)
    return any || there;
}

int16_t host_error(host_file::Fault f) {
    switch (f) {
    case host_file::Fault::NotFound: return DOS_ENOPATH;
    case host_file::Fault::TooMany: return DOS_EMFILE;
    case host_file::Fault::Io: return DOS_EREAD_FAULT;
    default: return DOS_EACCES;
    }
}

// The folder a drive letter stands for when SUMBREL_DRIVE_X does not name
// one: on a system whose paths have drive letters of their own (Windows,
// where "C:/" has a root name) the host's drive of that letter, so a
// board's C:\BBS\NODE1 is where the board has it; elsewhere the root.
std::string default_root(int drive) {
    std::filesystem::path own(std::string(1, static_cast<char>('A' + drive)) + ":/");
    return own.has_root_name() ? own.generic_string() : std::string("/");
}

}  // namespace

// A DOS path taken apart: its drive, its components from the drive's root
// (host spelling where an entry exists), the host folder holding the last
// one and that entry's host name.
struct DosFiles::Resolved {
    int drive = 0;
    std::vector<std::string> parts;
    std::string dir;     // host folder of the final component (the root's own when parts is empty)
    std::string name;    // final component, host spelling when it exists
    bool exists = false;
    bool is_dir = false;
    std::string host() const { return parts.empty() ? dir : join(dir, name); }
};

DosFiles::DosFiles(Machine& m, const std::string& drive_c, bool host_paths) : m_(m), host_paths_(host_paths) {
    handles_[0].kind = Handle::StdIn;
    handles_[1].kind = Handle::StdOut;
    handles_[2].kind = Handle::StdErr;  // CON as well, unless the wiring has its own
    handles_[3].kind = Handle::Aux;
    handles_[4].kind = Handle::Prn;
    if (!host_paths_) {
        map_drive(DRIVE_C, drive_c.empty() ? std::string(".") : drive_c);
        return;
    }
    // The root of the current directory's drive ("/", or "C:/" on
    // Windows); its components are spelled as the host has them, so they
    // match exactly. A current directory that has gone leaves the root.
    roots_[HOST_DRIVE] = "/";
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) {
        if (here.has_root_name()) roots_[HOST_DRIVE] = here.root_path().generic_string();
        for (const std::filesystem::path& part : here.relative_path())
            if (!part.empty()) cwd_[HOST_DRIVE].push_back(part.string());
    }
}

DosFiles::~DosFiles() {
    for (Handle& h : handles_) {
        if (h.kind == Handle::File) host_file::close(h.file);
    }
}

std::string DosFiles::root(int drive) const {
    if (!roots_[drive].empty() || !host_paths_) return roots_[drive];
    // SUMBREL_DRIVE_X, or the host's root.
    std::string name = "SUMBREL_DRIVE_";
    name += static_cast<char>('A' + drive);
    name += '=';
    for (const std::string& e : m_.environment) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0) return e.substr(name.size());
    }
    return default_root(drive);
}

void DosFiles::map_drive(uint8_t drive, const std::string& host_folder) {
    if (drive >= DRIVES) return;
    roots_[drive] = host_folder.empty() ? std::string(".") : host_folder;
    cwd_[drive].clear();
}

// --------------------------------------------------------------- paths

int16_t DosFiles::resolve(const char* dos_path, Resolved& r) const {
    if (dos_path == nullptr || dos_path[0] == 0) return DOS_ENOENT;  // no name at all
    const char* p = dos_path;
    r.drive = host_paths_ ? HOST_DRIVE : current_drive_;
    if (p[0] != 0 && p[1] == ':') {
        char letter = upper(p[0]);
        if (letter < 'A' || letter > 'Z') return DOS_EDRIVE;
        r.drive = letter - 'A';
        p += 2;
    }
    const std::string drive_root = root(r.drive);
    if (drive_root.empty()) return DOS_EDRIVE;

    r.parts.clear();
    if (is_separator(*p)) {
        ++p;
    } else {
        r.parts = cwd_[r.drive];
    }
    while (*p != 0) {
        const char* start = p;
        while (*p != 0 && !is_separator(*p)) ++p;
        std::string part(start, p);
        if (*p != 0) ++p;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // DOS refuses to climb above a drive's root.
            if (r.parts.empty()) return DOS_ENOPATH;
            r.parts.pop_back();
            continue;
        }
        r.parts.push_back(part);
    }

    if (r.parts.empty()) {
        r.dir = drive_root;
        r.exists = true;
        r.is_dir = true;
        return DOS_OK;
    }
    // The directories on the way take the host's spelling, which the
    // current directory keeps as well.
    r.dir = drive_root;
    for (size_t i = 0; i + 1 < r.parts.size(); ++i) {
        std::string found;
        if (!match(r.dir, r.parts[i], found)) return DOS_ENOPATH;
        r.dir = join(r.dir, found);
        if (!is_directory(r.dir)) return DOS_ENOPATH;
        r.parts[i] = found;
    }
    r.name = r.parts.back();
    std::string found;
    if (match(r.dir, r.name, found)) {
        r.name = found;
        r.parts.back() = found;
        r.exists = true;
        r.is_dir = is_directory(join(r.dir, found));
    }
    return DOS_OK;
}

std::string DosFiles::dos_key(int drive, const std::vector<std::string>& parts) {
    std::string key(1, static_cast<char>('A' + drive));
    key += ':';
    for (const std::string& part : parts) {
        key += '\\';
        for (char c : part) key += upper(c);
    }
    return key;
}

bool DosFiles::marked(const std::vector<std::string>& marks, const std::string& key) {
    for (const std::string& mark : marks) {
        if (key == mark) return true;
        if (key.size() > mark.size() && key.compare(0, mark.size(), mark) == 0 &&
            (key[mark.size()] == '\\' || mark.back() == '\\'))
            return true;
    }
    return false;
}

std::string DosFiles::host_path(const char* dos_path, int16_t* err) {
    Resolved r;
    int16_t e = resolve(dos_path, r);
    if (err) {
        *err = e;
        if (e == DOS_OK && !r.exists) *err = DOS_ENOENT;
    }
    if (e != DOS_OK) return std::string();
    return r.host();
}

std::string DosFiles::host_entry(const std::string& host_folder, const std::string& dos_name) {
    std::string found;
    if (!match(host_folder, dos_name, found)) return std::string();
    return join(host_folder, found);
}

void DosFiles::deny(const std::string& dos_path) {
    Resolved r;
    if (resolve(dos_path.c_str(), r) == DOS_OK) denied_.push_back(dos_key(r.drive, r.parts));
}

void DosFiles::read_only(const std::string& dos_path) {
    Resolved r;
    if (resolve(dos_path.c_str(), r) == DOS_OK) read_only_.push_back(dos_key(r.drive, r.parts));
}

void DosFiles::fail_reads_of(const std::string& dos_path, int nth) {
    Resolved r;
    if (resolve(dos_path.c_str(), r) == DOS_OK) bad_files_.push_back({dos_key(r.drive, r.parts), nth});
}

// ------------------------------------------------------ drives, directories

int16_t DosFiles::set_drive(uint8_t drive) {
    if (drive >= DRIVES || root(drive).empty()) return DOS_EDRIVE;
    current_drive_ = drive;
    return DOS_OK;
}

int16_t DosFiles::get_cwd(uint8_t drive, char* buf64) {
    int d = drive == 0 ? current_drive_ : drive - 1;
    if (d >= DRIVES || root(d).empty()) return DOS_EDRIVE;
    std::string text;
    for (const std::string& part : cwd_[d]) {
        if (!text.empty()) text += '\\';
        text += part;
    }
    // chdir keeps the directory within CWD_MAX; the cut only guards.
    size_t n = text.size() < CWD_MAX ? text.size() : CWD_MAX;
    std::memcpy(buf64, text.data(), n);
    buf64[n] = 0;
    return DOS_OK;
}

int16_t DosFiles::chdir(const char* dos_path) {
    if (dos_path == nullptr || dos_path[0] == 0) return DOS_ENOPATH;
    Resolved r;
    int16_t err = resolve(dos_path, r);
    if (err != DOS_OK) return DOS_ENOPATH;  // an unmapped drive too, as DOS says it
    if (!r.exists || !r.is_dir) return DOS_ENOPATH;
    size_t length = 0;
    for (const std::string& part : r.parts) length += part.size() + (length ? 1 : 0);
    // The host's own directories are never reported through INT 21h 47h,
    // so they may be as long as the host allows.
    if (length > CWD_MAX && r.drive != HOST_DRIVE) return DOS_ENOPATH;
    cwd_[r.drive] = r.parts;
    return DOS_OK;
}

// ----------------------------------------------------------------- handles

int16_t DosFiles::free_handle(uint16_t* handle) const {
    for (int i = STD_HANDLES; i < HANDLES; ++i) {
        if (handles_[i].kind == Handle::Free) {
            *handle = static_cast<uint16_t>(i);
            return DOS_OK;
        }
    }
    return DOS_EMFILE;
}

DosFiles::Handle* DosFiles::file_handle(uint16_t handle) {
    if (handle >= HANDLES || handles_[handle].kind == Handle::Free) return nullptr;
    return &handles_[handle];
}

int16_t DosFiles::open(const char* dos_path, uint8_t mode, uint16_t* handle) {
    uint8_t access = mode & ACCESS_MASK;
    if (access > DOS_READ_WRITE || (mode & SHARING_MASK) > SHARING_MAX) return DOS_EACCESS_CODE;
    Resolved r;
    int16_t err = resolve(dos_path, r);
    if (err != DOS_OK) return err;
    if (r.parts.empty()) return DOS_ENOENT;  // a drive or its root is no file
    if (!r.exists) return open_stand_in(r, access, handle);
    std::string key = dos_key(r.drive, r.parts);
    if (r.is_dir || marked(denied_, key)) return DOS_EACCES;
    if (access != DOS_READ && marked(read_only_, key)) return DOS_EACCES;
    uint16_t h = 0;
    err = free_handle(&h);
    if (err != DOS_OK) return err;
    const host_file::Access how = access == DOS_READ    ? host_file::Access::Read
                                  : access == DOS_WRITE ? host_file::Access::Write
                                                        : host_file::Access::ReadWrite;
    host_file::Fault fault = host_file::Fault::None;
    host_file::Handle file = host_file::open(r.host(), how, &fault);
    if (file == host_file::NONE) {
        if (fault == host_file::Fault::NotFound) return DOS_ENOENT;
        return host_error(fault);
    }
    handles_[h] = Handle{};
    handles_[h].kind = Handle::File;
    handles_[h].file = file;
    handles_[h].access = access;
    for (const BadFile& b : bad_files_)
        if (b.key == key) handles_[h].fail_from = b.nth;
    *handle = h;
    return DOS_OK;
}

int16_t DosFiles::open_stand_in(const Resolved& r, uint8_t access, uint16_t* handle) {
    std::string contents;
    if (!host_paths_ || !missing_source_ || access != DOS_READ || !missing_source_(r.dir, r.name, &contents))
        return DOS_ENOENT;
    uint16_t h = 0;
    int16_t err = free_handle(&h);
    if (err != DOS_OK) return err;
    // Held in memory: nothing is written into the board's folder.
    handles_[h] = Handle{};
    handles_[h].kind = Handle::Memory;
    handles_[h].access = DOS_READ;
    handles_[h].memory = std::move(contents);
    *handle = h;
    return DOS_OK;
}

int16_t DosFiles::create(const char* dos_path, uint16_t* handle) {
    Resolved r;
    int16_t err = resolve(dos_path, r);
    if (err != DOS_OK) return err;
    if (r.parts.empty()) return DOS_EACCES;
    std::string key = dos_key(r.drive, r.parts);
    if (r.is_dir || marked(denied_, key) || marked(read_only_, key)) return DOS_EACCES;
    uint16_t h = 0;
    err = free_handle(&h);
    if (err != DOS_OK) return err;
    host_file::Fault fault = host_file::Fault::None;
    host_file::Handle file = host_file::create(r.host(), &fault);
    if (file == host_file::NONE) return host_error(fault);
    handles_[h] = Handle{};
    handles_[h].kind = Handle::File;
    handles_[h].file = file;
    handles_[h].access = DOS_READ_WRITE;
    *handle = h;
    return DOS_OK;
}

int16_t DosFiles::close(uint16_t handle) {
    Handle* h = file_handle(handle);
    if (h == nullptr) return DOS_EBADF;
    // The standard devices stay: a door that closes its standard output
    // still has its console.
    if (h->kind == Handle::File) host_file::close(h->file);
    if (h->kind != Handle::File && h->kind != Handle::Memory) return DOS_OK;
    *h = Handle{};
    return DOS_OK;
}

int16_t DosFiles::read(uint16_t handle, void* buf, uint16_t n, uint16_t* got) {
    *got = 0;
    Handle* h = file_handle(handle);
    if (h == nullptr) return DOS_EBADF;
    if (fail_read_after_ > 0 && --fail_read_after_ == 0) return DOS_EREAD_FAULT;
    if (h->fail_from > 0 && ++h->reads >= h->fail_from) return DOS_EREAD_FAULT;
    switch (h->kind) {
    case Handle::File: break;
    case Handle::Memory: {
        size_t left = h->memory_at < h->memory.size() ? h->memory.size() - h->memory_at : 0;
        size_t k = left < n ? left : n;
        std::memcpy(buf, h->memory.data() + h->memory_at, k);
        h->memory_at += k;
        *got = static_cast<uint16_t>(k);
        return DOS_OK;
    }
    case Handle::StdOut:
    case Handle::StdErr: return DOS_EACCES;
    default: return DOS_OK;  // no input waits on CON, AUX or PRN here
    }
    if (h->access == DOS_WRITE) return DOS_EACCES;
    uint32_t k = 0;
    host_file::Fault fault = host_file::Fault::None;
    if (!host_file::read(h->file, buf, n, &k, &fault)) {
        if (fault == host_file::Fault::IsFolder) return DOS_EACCES;
        return DOS_EREAD_FAULT;
    }
    *got = static_cast<uint16_t>(k);
    return DOS_OK;
}

int16_t DosFiles::write(uint16_t handle, const void* buf, uint16_t n, uint16_t* put) {
    *put = 0;
    Handle* h = file_handle(handle);
    if (h == nullptr) return DOS_EBADF;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    switch (h->kind) {
    case Handle::File: break;
    case Handle::Memory:
    case Handle::StdIn: return DOS_EACCES;
    case Handle::StdErr:
        if (m_.wiring().standard_error(bytes, n)) {
            *put = n;
            return DOS_OK;
        }
        [[fallthrough]];
    case Handle::StdOut:
        for (uint16_t i = 0; i < n; ++i) {
            if (m_.console) {
                m_.console->write(bytes[i]);
                continue;
            }
            m_.wiring().console_byte(bytes[i]);  // a bare machine without its console
        }
        *put = n;
        return DOS_OK;
    default:
        *put = n;  // nothing is attached to AUX or PRN: the bytes are taken
        return DOS_OK;
    }
    if (h->access == DOS_READ) return DOS_EACCES;
    if (n == 0) return host_file::truncate_here(h->file) ? DOS_OK : DOS_EACCES;
    // A full disk is no error to DOS: the caller sees fewer bytes put.
    uint32_t done = 0;
    host_file::Fault fault = host_file::Fault::None;
    if (!host_file::write(h->file, bytes, n, &done, &fault)) return DOS_EACCES;
    *put = static_cast<uint16_t>(done);
    return DOS_OK;
}

int16_t DosFiles::seek(uint16_t handle, int32_t offset, uint8_t whence, int32_t* pos) {
    Handle* h = file_handle(handle);
    if (h == nullptr) return DOS_EBADF;
    if (whence > 2) return DOS_EFUNCTION;
    if (h->kind != Handle::File && h->kind != Handle::Memory) {
        *pos = 0;  // a device has no position
        return DOS_OK;
    }
    const bool memory = h->kind == Handle::Memory;
    int64_t base = 0;
    if (whence == 1) {
        if (memory) base = static_cast<int64_t>(h->memory_at);
        else if (!host_file::position(h->file, &base)) return DOS_ESEEK;
    } else if (whence == 2) {
        if (memory) base = static_cast<int64_t>(h->memory.size());
        else if (!host_file::size(h->file, &base)) return DOS_ESEEK;
    }
    int64_t target = base + offset;
    // DOS would take a position before the start and fail the next read;
    // refusing it here keeps the handle usable.
    if (target < 0 || target > INT32_MAX) return DOS_ESEEK;
    if (memory) h->memory_at = static_cast<size_t>(target);
    else if (!host_file::seek_to(h->file, target)) return DOS_ESEEK;
    *pos = static_cast<int32_t>(target);
    return DOS_OK;
}

}  // namespace emu
