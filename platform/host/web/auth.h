// The web console's sign-in: the sysop's password, kept only as an
// Argon2id hash (libsodium's crypto_pwhash_str) in a config file of mode
// 0600; sessions as random 256-bit tokens; wrong passwords slowed per
// address and in all.
//
// Nothing here logs, and nothing secret leaves it but the session token
// handed to the browser that signed in. Sessions are kept by a hash of
// their token, so a lookup's timing says nothing about a token's bytes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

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

// Wrong passwords, counted by the client's address (address.h):
//  - from one address, PER_ADDRESS in any minute; its next tries are
//    refused until the oldest of them is a minute old;
//  - in all, GLOBAL a minute from the addresses that are suspects (SUSPECT
//    wrong tries in the last hour); past it, suspects' tries are refused
//    and every other address's go ahead. A sysop at a new address (or after
//    one slip) is never held back by strangers' guessing, and the guessing
//    in all stays under GLOBAL a minute plus SUSPECT an hour from each
//    address the guesser has.
// A try counts as wrong until it is known to be right (then forgive()),
// so that tries sent at once are limited as tries sent one by one.
class SignInLimiter {
public:
    static constexpr int PER_ADDRESS = 5;
    static constexpr int GLOBAL = 30;
    static constexpr int SUSPECT = 2;
    static constexpr auto WINDOW = std::chrono::seconds(60);
    static constexpr auto MEMORY = std::chrono::hours(1);
    // Past this many addresses remembered, a new one counts as a suspect:
    // the table stays bounded, and the rate in all still holds.
    static constexpr size_t MAX_ADDRESSES = 100000;

    // Zero when a try from `address` may go ahead, else the seconds to wait.
    int wait_seconds(const std::string& address, Clock::time_point now);
    // The wrong tries from `address` in the last hour, up to SUSPECT (an
    // address the table has no room for counts as a suspect). Tries wait
    // for the hasher in this order, so that a guesser's tries wait behind
    // those of every address that has not failed.
    int slips(const std::string& address, Clock::time_point now);
    bool suspect(const std::string& address, Clock::time_point now) { return slips(address, now) >= SUSPECT; }
    void failed(const std::string& address, Clock::time_point now);
    // A try counted as failed turned out right.
    void forgive(const std::string& address);

private:
    struct Record {
        std::deque<Clock::time_point> failures;  // the last hour's, oldest first
        bool last_counted_in_all = false;
    };
    void forget_old(Clock::time_point now);
    int wait_for(const std::deque<Clock::time_point>& times, size_t limit, Clock::time_point now) const;
    std::map<std::string, Record> by_address_;
    std::deque<Clock::time_point> suspects_;  // the last minute's wrong tries from suspects
    Clock::time_point swept_{};
};

// The devices the sysop chose to stay signed in on ("Keep me signed in on
// this device"): each a random token in that browser's cookie, kept here
// and on disk only as the token's hash, with its end (at most
// MAX_DAYS after sign-in), the address it signed in from and its browser's
// name, in a file of mode 0600 beside the config (devices_path). The file
// outlives restarts of the server; `sumbrel web --forget-devices` empties
// it, and a running server reads it again when it has changed, so a
// device forgotten there is signed out within one look.
using WallClock = std::chrono::system_clock;

std::string devices_path(const std::string& config);

struct Device {
    std::string hash;                  // hex
    int64_t created = 0, expires = 0;  // seconds since 1970
    std::string from, agent;
};

class Devices {
public:
    static constexpr int MAX_DAYS = 30;
    static constexpr size_t MAX_DEVICES = 16;  // past it, the oldest goes

    explicit Devices(std::string path) : path_(std::move(path)) {}
    // A new device, remembered for `days`: its token, or empty with a reason.
    std::string add(WallClock::time_point now, int days, const std::string& from, const std::string& agent,
                    std::string* error);
    // Whether `token` names a remembered device whose time is not over.
    bool alive(const std::string& token, WallClock::time_point now);
    // Forgets the device of `token` (its sign-out).
    void remove(const std::string& token);
    // What the file holds now, expired ones left out. False with a reason
    // when it cannot be read (a missing file holds none).
    bool list(std::vector<Device>* out, std::string* error);
    // Forgets every device; how many there were.
    bool forget_all(size_t* count, std::string* error);

private:
    bool load(std::string* error);
    bool changed();
    bool save(std::string* error);
    template <class Change>
    bool update(Change change, std::string* error);
    std::string path_;
    std::vector<Device> devices_;
    struct Seen {
        unsigned long long inode = 0, size = 0;
        long long mtime_ns = -1;
        bool operator==(const Seen&) const = default;
    } seen_;
    static Seen seen_of(const struct stat& st);
};

}  // namespace web
