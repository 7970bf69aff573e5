// The web console's password file, sessions and sign-in limits.
#include "platform/host/web/auth.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace web {

namespace {

std::string hex(const unsigned char* p, size_t n) {
    std::string s(n * 2, '0');
    // The length passed is one more than s.size() because sodium_bin2hex also writes a terminating
    // zero, which lands on the string's own terminator.
    sodium_bin2hex(s.data(), s.size() + 1, p, n);
    return s;
}

// The key is the raw digest, not hex. It may hold zero bytes, so the string is built with an
// explicit length.
std::string token_hash(const std::string& token) {
    unsigned char h[crypto_generichash_BYTES];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// Works upwards first: for /a/b/c it recurses to the nearest parent that exists, then creates each
// missing level on the way back. Folders already there keep their mode.
bool make_folder(const std::string& dir, std::string* error) {
    if (dir.empty()) return true;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return true;
    size_t slash = dir.rfind('/');
    // A slash at position 0 means the parent is the root, so the recursion ends there.
    if (slash != std::string::npos && slash > 0 && !make_folder(dir.substr(0, slash), error)) return false;
    // EEXIST counts as success, since another process may create the folder between stat and
    // mkdir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string default_config_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, so the path does not depend on the working directory.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/sumbrel/web.json";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/sumbrel/web.json";
}

bool load_password_hash(const std::string& path, std::string* hash, std::string* error) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = errno == ENOENT ? path + ": no password is set; set one with: sumbrel web --set-password"
                                 : path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read below, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    // The mask 077 covers every group and other bit: mode 0640 leaves 040 and is refused, 0600
    // leaves 0.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        *error = path + ": other users may read or write it; it must be the sysop's own with mode 0600 (chmod 600 " +
                 path + ")";
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // With exceptions turned off, bad JSON gives a discarded value that is no object, so an empty,
    // cut short or malformed file ends in the message below.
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
    if (crypto_pwhash_str_alg(hashed, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        *error = "the password could not be hashed (out of memory)";
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !make_folder(path.substr(0, slash), error)) return false;
    std::string text = nlohmann::json{{"password_hash", hashed}}.dump() + "\n";
    // The temporary file sits in the same folder, because rename replaces a file atomically only
    // within one filesystem. A leftover from an interrupted run is removed first, or O_EXCL would
    // fail.
    std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    // fsync comes before the rename, so the new name does not point at contents that have not
    // reached the disk.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    int e = errno;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // If ok still holds, the rename is what failed; its errno is taken before unlink can
        // overwrite it.
        if (ok) e = errno;
        ::unlink(tmp.c_str());
        *error = path + ": " + std::strerror(e);
        return false;
    }
    return true;
}

bool verify_password(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_token() {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    std::string t = hex(raw, sizeof raw);
    // sodium_memzero is used because the compiler may drop a plain memset on a buffer that is not
    // read again.
    sodium_memzero(raw, sizeof raw);
    return t;
}

std::string Sessions::open(Clock::time_point now) {
    expire(now);
    // Expired sessions are gone by now, so a live one is dropped only when the table is really
    // full. With 64 entries one goes, leaving room for the new one. The oldest is the one unused
    // for longest, as touch() renews the time.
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
    // new_token() makes exactly 64 digits, so any other length is refused before hashing.
    if (token.size() != 64) return false;
    // Expiring first means that a session idle for too long cannot be revived by this very call.
    expire(now);
    auto it = by_hash_.find(token_hash(token));
    if (it == by_hash_.end()) return false;
    it->second = now;
    return true;
}

bool Sessions::alive(const std::string& token, Clock::time_point now) {
    if (token.size() != 64) return false;
    expire(now);
    return by_hash_.count(token_hash(token)) != 0;
}

// An unknown token erases nothing.
void Sessions::close(const std::string& token) { by_hash_.erase(token_hash(token)); }

void Sessions::expire(Clock::time_point now) {
    for (auto it = by_hash_.begin(); it != by_hash_.end();)
        it = now - it->second >= idle_ ? by_hash_.erase(it) : std::next(it);
}

int SignInLimiter::left(const Window& w, int limit, Clock::time_point now) const {
    // Five failures in a window begun at 0 s, asked about at 12.5 s with a limit of 5, leave 47.5
    // s, rounded up to 48. Rounding up keeps a caller who waits that long from returning too
    // early.
    if (w.failures < limit || now - w.start >= WINDOW) return 0;
    auto rest = std::chrono::ceil<std::chrono::seconds>(w.start + WINDOW - now).count();
    return rest > 0 ? static_cast<int>(rest) : 1;
}

// Dropping finished windows also keeps the address map from growing without end. The shared window
// is restarted rather than erased, and begins at the call that found it over.
void SignInLimiter::forget_old(Clock::time_point now) {
    for (auto it = by_address_.begin(); it != by_address_.end();)
        it = now - it->second.start >= WINDOW ? by_address_.erase(it) : std::next(it);
    if (now - all_.start >= WINDOW) all_ = Window{now, 0};
}

int SignInLimiter::wait_seconds(const std::string& address, Clock::time_point now) {
    forget_old(now);
    // Both limits apply, and the longer wait wins. Asking counts nothing; only failed() does.
    int w = left(all_, GLOBAL, now);
    auto it = by_address_.find(address);
    if (it != by_address_.end()) w = std::max(w, left(it->second, PER_ADDRESS, now));
    return w;
}

void SignInLimiter::failed(const std::string& address, Clock::time_point now) {
    forget_old(now);
    // An address that already has a window keeps its start, so further failures do not prolong the
    // wait.
    auto [it, fresh] = by_address_.try_emplace(address, Window{now, 0});
    (void)fresh;
    ++it->second.failures;
    ++all_.failures;
}

// Takes one failure back from both counts. Either window may have been renewed or dropped since
// failed() ran, hence the checks that keep the counts from going below zero.
void SignInLimiter::forgive(const std::string& address) {
    auto it = by_address_.find(address);
    if (it != by_address_.end() && it->second.failures > 0) --it->second.failures;
    if (all_.failures > 0) --all_.failures;
}

}  // namespace web
