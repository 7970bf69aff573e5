// The web console's sign-in: the sysop's password, kept only as an
// Argon2id hash (libsodium's crypto_pwhash_str) in a config file of mode
// 0600; sessions as random 256-bit tokens; wrong passwords slowed per
// address and in all.
//
// Nothing here logs, and nothing secret leaves it but the session token
// handed to the browser that signed in. Sessions are kept by a hash of
// their token, so a lookup's timing says nothing about a token's bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace web {

using Clock = std::chrono::steady_clock;

// The config file: $XDG_CONFIG_HOME/sumbrel/web.json, else
// ~/.config/sumbrel/web.json.
std::string default_config_path();

// The password's hash from the config file at `path`. False with a
// one-line reason when the file is missing, unreadable, holds no hash, or
// may be read or written by others than its owner.
bool load_password_hash(const std::string& path, std::string* hash, std::string* error);
// Hashes `password` and writes the config file at `path` (and its folder,
// mode 0700, when missing): a new file of mode 0600 renamed into place, so
// the old one stays whole until the new one is. False with a reason.
bool store_password(const std::string& path, const std::string& password, std::string* error);
// Whether `password` is the one `hash` was made from. Slow by design
// (Argon2id): call it off the server's own thread.
bool verify_password(const std::string& hash, const std::string& password);

// A fresh session token: 32 random bytes as 64 hex digits.
std::string new_token();

class Sessions {
public:
    explicit Sessions(Clock::duration idle) : idle_(idle) {}
    // A new session; its token.
    std::string open(Clock::time_point now);
    // Whether `token` names a live session (its idle time restarts).
    bool touch(const std::string& token, Clock::time_point now);
    // Whether `token` names a live session, without counting it as a use.
    bool alive(const std::string& token, Clock::time_point now);
    void close(const std::string& token);
    size_t size() const { return by_hash_.size(); }

    // A sysop signs in from a few devices; past this the oldest session goes.
    static constexpr size_t MAX_SESSIONS = 64;

private:
    void expire(Clock::time_point now);
    Clock::duration idle_;
    std::map<std::string, Clock::time_point> by_hash_;  // token's hash -> last use
};

// Wrong passwords: after PER_ADDRESS in a window of a minute from one
// address, its further tries are refused until that window is over; after
// GLOBAL from all addresses together, everyone's are.
class SignInLimiter {
public:
    static constexpr int PER_ADDRESS = 5;
    static constexpr int GLOBAL = 30;
    static constexpr auto WINDOW = std::chrono::seconds(60);

    // Zero when a try from `address` may go ahead, else the seconds to wait.
    int wait_seconds(const std::string& address, Clock::time_point now);
    void failed(const std::string& address, Clock::time_point now);
    // A try counted as failed turned out right.
    void forgive(const std::string& address);

private:
    struct Window {
        Clock::time_point start;
        int failures = 0;
    };
    int left(const Window& w, int limit, Clock::time_point now) const;
    void forget_old(Clock::time_point now);
    std::map<std::string, Window> by_address_;
    Window all_;
};

}  // namespace web
