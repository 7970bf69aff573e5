// The web console's password file, sessions and sign-in limits.
#include "platform/host/web/auth.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace web {

namespace {

// Gives two lower-case digits for each byte. sodium_bin2hex also writes a closing NUL, so it is
// told of one byte more than size(); that byte lands on the string's own terminator.
std::string hex(const unsigned char* p, size_t n) {
    std::string s(n * 2, '0');
    sodium_bin2hex(s.data(), s.size() + 1, p, n);
    return s;
}

// The result is raw bytes, not text, and serves as the key of the session table; hash_hex() makes
// it printable for the devices file. A fast hash without salt is enough because tokens are 32
// random bytes, which cannot be guessed from a list as a password can.
std::string token_hash(const std::string& token) {
    unsigned char h[crypto_generichash_BYTES];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// Creates missing parents first by calling itself on the path up to the last slash: for "/a/b/c"
// it tries "/a", then "/a/b", then "/a/b/c". A slash at position 0 ends the recursion at the root.
bool make_folder(const std::string& dir, std::string* error) {
    if (dir.empty()) return true;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return true;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_folder(dir.substr(0, slash), error)) return false;
    // EEXIST counts as success, since another process may have made the folder after the stat()
    // above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string default_config_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the path would otherwise depend on the directory
    // the program was started in.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/sumbrel/web.json";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/sumbrel/web.json";
}

namespace {

// The text of a file only its owner, the sysop, may read or write.
// `missing` says that it is not there (no error then).
bool read_private(const std::string& path, std::string* text, bool* missing, std::string* error,
                  struct stat* seen = nullptr) {
    *missing = false;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use fstat() on this descriptor, so the file examined is the one that is read, even if
    // the name is replaced meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *missing = errno == ENOENT;
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    // The mask 077 covers every group and other permission bit: 0640 leaves 040 and is refused,
    // 0600 leaves 0 and passes.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        *error = path + ": other users may read or write it; it must be the sysop's own with mode 0600 (chmod 600 " +
                 path + ")";
        return false;
    }
    // The caller gets the state of the very file read. A later stat() of the path could already
    // describe a newer file, and changed() would then miss that change.
    if (seen != nullptr) *seen = st;
    text->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text->size() < 1048576) text->append(buf, static_cast<size_t>(n));
    ::close(fd);
    return true;
}

// Writes `text` to a new file of mode 0600 and renames it into place, so
// the old one stays whole until the new one is.
bool write_private(const std::string& path, const std::string& text, std::string* error) {
    // The temporary file lies in the same folder because rename() replaces a file in one step only
    // within a file system. A leftover from an interrupted run is unlinked first, or O_EXCL would
    // make the open fail.
    std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    // The umask may have taken bits from the mode given to open(), so it is set again here. The
    // fsync() comes before the rename so that the final name does not come to stand for data that
    // never reached the disk.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    // Kept now because close() and unlink() may overwrite errno before the message is built.
    int e = errno;
    // close() stands first in the condition so that it runs even when the write has failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // With ok still true it was the rename that failed, so its errno is the one to report.
        if (ok) e = errno;
        ::unlink(tmp.c_str());
        *error = path + ": " + std::strerror(e);
        return false;
    }
    return true;
}

}  // namespace

bool load_password_hash(const std::string& path, std::string* hash, std::string* error) {
    std::string text;
    bool missing;
    if (!read_private(path, &text, &missing, error)) {
        if (missing) *error = path + ": no password is set; set one with: sumbrel web --set-password";
        return false;
    }
    // Parsing with exceptions off turns malformed text into a discarded value, which is no object
    // and so falls into the error below.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("password_hash") || !j["password_hash"].is_string()) {
        *error = path + ": holds no password hash; set one with: sumbrel web --set-password";
        return false;
    }
    *hash = j["password_hash"].get<std::string>();
    return true;
}

bool store_password(const std::string& path, const std::string& password, std::string* error) {
    char hashed[crypto_pwhash_STRBYTES];
    // The resulting string carries the algorithm, salt and cost limits with the hash.
    // verify_password() reads them from there, so raising the limits here leaves stored passwords
    // usable.
    if (crypto_pwhash_str_alg(hashed, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        *error = "the password could not be hashed (out of memory)";
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !make_folder(path.substr(0, slash), error)) return false;
    std::string text = nlohmann::json{{"password_hash", hashed}}.dump() + "\n";
    return write_private(path, text, error);
}

bool verify_password(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_token() {
    // 32 bytes become 64 hex digits, the length that touch(), Sessions::alive(), Devices::alive()
    // and remove() test for. A different size here must be changed there too.
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    std::string t = hex(raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    return t;
}

// Idle sessions go first, so a live one is dropped only when the table is still full. The victim
// is the one unused for longest, since touch() moves the stored time forward. Only the token's
// hash is kept; the caller holds the sole copy of the token.
std::string Sessions::open(Clock::time_point now) {
    expire(now);
    while (by_hash_.size() >= MAX_SESSIONS) {
        auto oldest = by_hash_.begin();
        for (auto it = by_hash_.begin(); it != by_hash_.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        by_hash_.erase(oldest);
    }
    std::string token = new_token();
    by_hash_[token_hash(token)] = now;
    return token;
}

bool Sessions::touch(const std::string& token, Clock::time_point now) {
    if (token.size() != 64) return false;
    expire(now);
    auto it = by_hash_.find(token_hash(token));
    if (it == by_hash_.end()) return false;
    it->second = now;
    return true;
}

// Unlike touch(), this leaves the stored time alone, so asking does not keep an idle session
// going.
bool Sessions::alive(const std::string& token, Clock::time_point now) {
    if (token.size() != 64) return false;
    expire(now);
    return by_hash_.count(token_hash(token)) != 0;
}

void Sessions::close(const std::string& token) { by_hash_.erase(token_hash(token)); }

void Sessions::expire(Clock::time_point now) {
    // A session idle for exactly idle_ has already ended. erase() returns the next element, which
    // keeps the loop's iterator valid.
    for (auto it = by_hash_.begin(); it != by_hash_.end();)
        it = now - it->second >= idle_ ? by_hash_.erase(it) : std::next(it);
}

// The seconds until fewer than `limit` of `times` fall in the last
// minute; zero when fewer do now.
int SignInLimiter::wait_for(const std::deque<Clock::time_point>& times, size_t limit, Clock::time_point now) const {
    size_t recent = 0;
    // Counts from the newest entry back and stops at the first one outside the window, which is
    // right only because times are appended in order.
    for (auto it = times.rbegin(); it != times.rend() && now - *it < WINDOW; ++it) ++recent;
    if (recent < limit) return 0;
    // The entry that must age out is the limit-th from the end. With a limit of 5 and 7 recent
    // entries that is index 2; once it leaves, 4 remain. If it is 20.3 seconds old, the 39.7
    // seconds left are rounded up to 40, so a caller who waits that long is not early.
    auto rest = std::chrono::ceil<std::chrono::seconds>(times[times.size() - limit] + WINDOW - now).count();
    return rest > 0 ? static_cast<int>(rest) : 1;
}

void SignInLimiter::forget_old(Clock::time_point now) {
    while (!suspects_.empty() && now - suspects_.front() >= WINDOW) suspects_.pop_front();
    // The whole table at most once a minute; one address's at each look.
    if (now - swept_ < WINDOW) return;
    swept_ = now;
    // An address whose failures have all aged out loses its record, which makes room under
    // MAX_ADDRESSES.
    for (auto it = by_address_.begin(); it != by_address_.end();) {
        auto& f = it->second.failures;
        while (!f.empty() && now - f.front() >= MEMORY) f.pop_front();
        it = f.empty() ? by_address_.erase(it) : std::next(it);
    }
}

int SignInLimiter::slips(const std::string& address, Clock::time_point now) {
    forget_old(now);
    auto it = by_address_.find(address);
    // When the table is full, an address without a record counts as a suspect, because failed()
    // will not be able to record its failures.
    if (it == by_address_.end()) return by_address_.size() >= MAX_ADDRESSES ? SUSPECT : 0;
    auto& f = it->second.failures;
    while (!f.empty() && now - f.front() >= MEMORY) f.pop_front();
    return static_cast<int>(std::min(f.size(), static_cast<size_t>(SUSPECT)));
}

int SignInLimiter::wait_seconds(const std::string& address, Clock::time_point now) {
    // The limit shared by all suspects delays only an address that is itself suspect; the
    // address's own limit holds in either case, and the longer wait wins.
    int w = suspect(address, now) ? wait_for(suspects_, GLOBAL, now) : 0;
    auto it = by_address_.find(address);
    if (it != by_address_.end()) w = std::max(w, wait_for(it->second.failures, PER_ADDRESS, now));
    return w;
}

void SignInLimiter::failed(const std::string& address, Clock::time_point now) {
    // Judged before this failure is recorded, so it rests on the address's earlier failures alone.
    bool in_all = suspect(address, now);
    if (in_all) suspects_.push_back(now);
    auto it = by_address_.find(address);
    if (it == by_address_.end()) {
        if (by_address_.size() >= MAX_ADDRESSES) return;
        it = by_address_.emplace(address, Record{}).first;
    }
    it->second.failures.push_back(now);
    it->second.last_counted_in_all = in_all;
    // An hour of tries at the limit is 300; more than that cannot be.
    if (it->second.failures.size() > 400) it->second.failures.pop_front();
}

void SignInLimiter::forgive(const std::string& address) {
    auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second.failures.empty()) return;
    // Takes back the newest failure only. The flag is then cleared, so a second call in a row
    // removes nothing more from suspects_.
    it->second.failures.pop_back();
    if (it->second.last_counted_in_all && !suspects_.empty()) suspects_.pop_back();
    it->second.last_counted_in_all = false;
}

std::string devices_path(const std::string& config) {
    std::string base = config;
    // "web.json" gives "web-devices.json"; a name without that ending just has the suffix added.
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0) base.resize(base.size() - 5);
    return base + "-devices.json";
}

namespace {

std::string hash_hex(const std::string& token) {
    std::string h = token_hash(token);
    return hex(reinterpret_cast<const unsigned char*>(h.data()), h.size());
}

int64_t seconds(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Text a browser gave (its User-Agent) as the listing may show it in a
// terminal: printable ASCII only, and short.
std::string printable(const std::string& s, size_t max) {
    std::string out;
    for (char c : s) {
        if (out.size() >= max) break;
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return out;
}

// An exclusive lock on a file beside `path` for as long as it lives: the
// server and `--forget-devices` change the devices one at a time.
class FileLock {
public:
    // The lock needs a file of its own: write_private() replaces the devices file by a rename, and
    // a lock on the old file would not hold back someone who opens the new one. flock() waits
    // until the other holder is done.
    explicit FileLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        // Closing the descriptor gives up the lock; the lock file itself stays.
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

Devices::Seen Devices::seen_of(const struct stat& st) {
    // A save renames a new file into place, so inode, size and time in nanoseconds together tell a
    // rewrite even when the size stays the same.
    return Seen{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool Devices::changed() {
    struct stat st;
    Seen now;
    if (::stat(path_.c_str(), &st) == 0) now = seen_of(st);
    return !(now == seen_);
}

bool Devices::load(std::string* error) {
    std::string text;
    bool missing;
    struct stat st;
    devices_.clear();
    if (!read_private(path_, &text, &missing, error, &st)) {
        seen_ = Seen{};
        // A file that is not there is an empty list, so the first add() can go on. Any other
        // failure returns false, which stops update() before it would write over a file it could
        // not read.
        return missing;
    }
    seen_ = seen_of(st);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
        *error = path_ + ": not a list of devices";
        return false;
    }
    for (const auto& d : j["devices"]) {
        // Entries without a text hash are skipped, and the next save() leaves them out of the
        // file. The test must come before d["hash"], since that operator may not be used on a
        // constant object for a key it lacks.
        if (!d.is_object() || !d.value("hash", nlohmann::json()).is_string()) continue;
        Device dev;
        dev.hash = d["hash"].get<std::string>();
        dev.created = d.value("created", int64_t{0});
        // A missing expiry reads as 0, long past, so alive() refuses the device and the next add()
        // removes it.
        dev.expires = d.value("expires", int64_t{0});
        dev.from = d.value("from", std::string());
        dev.agent = d.value("agent", std::string());
        devices_.push_back(std::move(dev));
    }
    return true;
}

bool Devices::save(std::string* error) {
    nlohmann::json list = nlohmann::json::array();
    for (const Device& d : devices_)
        list.push_back(
            {{"hash", d.hash}, {"created", d.created}, {"expires", d.expires}, {"from", d.from}, {"agent", d.agent}});
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && !make_folder(path_.substr(0, slash), error)) return false;
    if (!write_private(path_, nlohmann::json{{"devices", list}}.dump(1) + "\n", error)) return false;
    // What was written is what is known.
    struct stat st;
    // Noting the new state spares the next alive() a reload of what this object has just written.
    if (::stat(path_.c_str(), &st) == 0) seen_ = seen_of(st);
    return true;
}

// Reads the file afresh under the lock, changes the list, writes it back.
template <class Change>
bool Devices::update(Change change, std::string* error) {
    // The lock is held from the reading to the end of the writing, so a change made by another
    // process in between cannot be lost. The change must work on devices_ as just loaded, not on
    // positions found earlier.
    FileLock lock(path_);
    if (!load(error)) return false;
    change();
    return save(error);
}

std::string Devices::add(WallClock::time_point now, int days, const std::string& from, const std::string& agent,
                         std::string* error) {
    // Zero or negative days become 1, giving an expiry 86400 seconds after creation.
    days = std::clamp(days, 1, MAX_DAYS);
    std::string token = new_token();
    Device d;
    d.hash = hash_hex(token);
    d.created = seconds(now);
    d.expires = d.created + int64_t{days} * 86400;
    d.from = printable(from, 64);
    d.agent = printable(agent, 120);
    bool ok = update(
        [&] {
            // Expired devices go first so that they do not cost a valid one its place. After that
            // the front of the list goes, which is the earliest added, as new ones are appended
            // and the file keeps the order.
            std::erase_if(devices_, [&](const Device& x) { return x.expires <= d.created; });
            while (devices_.size() >= MAX_DEVICES) devices_.erase(devices_.begin());
            devices_.push_back(d);
        },
        error);
    return ok ? token : std::string();
}

bool Devices::alive(const std::string& token, WallClock::time_point now) {
    if (token.size() != 64) return false;
    std::string ignored;
    // Costs one stat() while the file is unchanged, yet devices forgotten by another process are
    // refused at the next call. If the reload fails the list is empty, so the token is refused.
    if (changed()) load(&ignored);
    std::string h = hash_hex(token);
    int64_t t = seconds(now);
    // A device made at 1000000 for one day is accepted from 913600 to 1086399. The lower bound
    // allows the clock to be set back by up to a day, but not further, which would stretch the
    // device's life.
    for (const Device& d : devices_)
        if (d.hash == h) return t < d.expires && t >= d.created - 86400;
    return false;
}

void Devices::remove(const std::string& token) {
    if (token.size() != 64) return;
    std::string h = hash_hex(token), error;
    bool known = false;
    for (const Device& d : devices_) known = known || d.hash == h;
    // A token not in the list costs neither lock nor rewrite. The erase goes by hash because
    // update() loads the list anew.
    if (known) update([&] { std::erase_if(devices_, [&](const Device& x) { return x.hash == h; }); }, &error);
}

bool Devices::list(std::vector<Device>* out, std::string* error) {
    // Needs no lock, since the rename in write_private() shows a reader either the old file or the
    // new one whole. Expired devices are left out of the result but stay in the file until the
    // next add().
    if (!load(error)) return false;
    int64_t t = seconds(WallClock::now());
    out->clear();
    for (const Device& d : devices_)
        if (d.expires > t) out->push_back(d);
    return true;
}

bool Devices::forget_all(size_t* count, std::string* error) {
    // The count is taken after the reload under the lock, so it includes devices added by another
    // process and expired ones still on file. The file remains, with an empty list.
    return update(
        [&] {
            *count = devices_.size();
            devices_.clear();
        },
        error);
}

}  // namespace web
