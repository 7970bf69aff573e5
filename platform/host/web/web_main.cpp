// `sumbrel web`'s command line and `--set-password`.
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host/sysop/wfc.h"
#include "platform/host/web/auth.h"
#include "platform/host/web/server.h"
#include "platform/host/web/web.h"

namespace web {

namespace {

constexpr const char* USAGE =
    "usage: sumbrel web --listen ADDR:PORT [--cert FILE --key FILE] [--config FILE] [--allow-shell]\n"
    "                   [--idle MINUTES] [--remember DAYS] [--host NAME]... [--proxy ADDR]... [--log PATH] [DIR]\n"
    "       sumbrel web --set-password [--config FILE]\n"
    "       sumbrel web --devices | --forget-devices [--config FILE]\n";
// Shorter passwords are refused: this one guards the sysop's keyboard.
constexpr size_t MIN_PASSWORD = 8;
// read_line also uses this bound, storing one byte more than it so that set_password can tell an
// overlong line from one of just the right length.
constexpr size_t MAX_PASSWORD = 1024;

void say(const std::string& line) { std::fprintf(stderr, "sumbrel web: %s\n", line.c_str()); }

// One line from `f` without its line end; false at end of input.
bool read_line(FILE* f, std::string* line) {
    line->clear();
    int c;
    // Tells an empty line, which returns true with an empty string, from end of input. A last line
    // without its newline still counts as read.
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        // A line of 2000 bytes is stored as its first 1025, so the length check refuses it instead
        // of accepting a cut password. The rest is still consumed up to the newline, so it can't
        // become the answer to the next prompt.
        if (line->size() <= MAX_PASSWORD) *line += static_cast<char>(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

// Asks on the terminal with echo off.
bool ask(FILE* tty, const char* prompt, std::string* answer) {
    std::fputs(prompt, tty);
    std::fflush(tty);
    struct termios old, quiet;
    int fd = fileno(tty);
    // When the terminal's settings can't be read there is nothing to restore, so echo is then left
    // as it is.
    bool echo_off = ::tcgetattr(fd, &old) == 0;
    if (echo_off) {
        quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    bool got = read_line(tty, answer);
    if (echo_off) ::tcsetattr(fd, TCSAFLUSH, &old);
    // With echo off the Enter key doesn't move the cursor, so the line is ended here.
    std::fputs("\n", tty);
    return got;
}

// On a terminal the password is asked for twice and must match; from a pipe or a file one line is
// taken with no confirmation. Both ways then meet the same length check before store_password.
int set_password(const std::string& config) {
    std::string password;
    if (::isatty(STDIN_FILENO)) {
        FILE* tty = std::fopen("/dev/tty", "r+");
        if (tty == nullptr) tty = stdin;
        std::string again;
        bool got = ask(tty, "New password for sumbrel web: ", &password) && ask(tty, "The same again: ", &again);
        // Must be compared before the second copy is wiped on the next line.
        bool same = password == again;
        sodium_memzero(again.data(), again.size());
        if (tty != stdin) std::fclose(tty);
        if (!got) {
            say("no password given; nothing changed");
            return 1;
        }
        if (!same) {
            sodium_memzero(password.data(), password.size());
            say("the two passwords differ; nothing changed");
            return 1;
        }
    } else if (!read_line(stdin, &password)) {
        say("no password on standard input; nothing changed");
        return 1;
    }
    // Both limits are inclusive, and size() counts bytes: a letter that takes two bytes in UTF-8
    // counts as two.
    if (password.size() < MIN_PASSWORD || password.size() > MAX_PASSWORD) {
        sodium_memzero(password.data(), password.size());
        say("the password must have from " + std::to_string(MIN_PASSWORD) + " to " + std::to_string(MAX_PASSWORD) +
            " characters; nothing changed");
        return 1;
    }
    std::string error;
    bool ok = store_password(config, password, &error);
    // Wiped before the result is looked at, so success and failure both pass through it.
    sodium_memzero(password.data(), password.size());
    if (!ok) {
        say(error + "; nothing changed");
        return 1;
    }
    std::fprintf(stderr, "sumbrel web: the password is set in %s\n", config.c_str());
    return 0;
}

// ADDR:PORT, with an IPv6 address in brackets.
bool split_listen(const std::string& s, std::string* address, unsigned short* port) {
    // The last colon is the one before the port: "[::1]:8443" splits into "[::1]" and "8443", and
    // the brackets then come off to leave "::1".
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 == s.size()) return false;
    std::string host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string digits = s.substr(colon + 1);
    // Five digits at most keep std::stoul within range; 99999 gets through here and is refused by
    // the 65535 check below. Port 0 is accepted.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long p = std::stoul(digits);
    if (p > 65535 || host.empty()) return false;
    *address = host;
    *port = static_cast<unsigned short>(p);
    return true;
}

// A whole number from 1 to `max`, or 0.
int count_of(const std::string& s, int max) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
    int n = std::stoi(s);
    return n >= 1 && n <= max ? n : 0;
}

std::string day_of(int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

int list_devices(const std::string& config) {
    Devices devices(devices_path(config));
    std::vector<Device> list;
    std::string error;
    if (!devices.list(&list, &error)) {
        say(error);
        return 1;
    }
    if (list.empty()) std::printf("No device is remembered.\n");
    for (const Device& d : list)
        std::printf("%s  signed in %s from %s, until %s: %s\n", d.hash.substr(0, 8).c_str(), day_of(d.created).c_str(),
                    d.from.c_str(), day_of(d.expires).c_str(), d.agent.empty() ? "(no browser name)" : d.agent.c_str());
    return 0;
}

int forget_devices(const std::string& config) {
    Devices devices(devices_path(config));
    size_t n = 0;
    std::string error;
    if (!devices.forget_all(&n, &error)) {
        say(error);
        return 1;
    }
    std::fprintf(stderr, "sumbrel web: %zu device%s forgotten; each must sign in again\n", n, n == 1 ? "" : "s");
    return 0;
}

// Compares text and resolves nothing: "localhost" or a longer spelling of ::1 doesn't count as
// loopback, so run_web demands TLS for it.
bool is_loopback(const std::string& address) {
    return address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace

int run_web(int argc, char** argv) {
    if (sodium_init() < 0) {
        say("libsodium could not start");
        return 1;
    }
    ServerOptions o;
    // The call log the doors write, as `sumbrel log` finds it.
    if (const char* log = std::getenv("SUMBREL_LOG"); log != nullptr) o.log = log;
    std::string config = default_config_path();
    std::string listen;
    bool setting_password = false, listing = false, forgetting = false;
    o.dir = host::default_console_dir();
    bool dir_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string minutes, days, name;
        if (a == "--listen" && value(&listen)) {
        } else if (a == "--cert" && value(&o.cert)) {
        } else if (a == "--key" && value(&o.key)) {
        } else if (a == "--config" && value(&config)) {
        } else if (a == "--log" && value(&o.log)) {
        } else if (a == "--set-password") {
            setting_password = true;
        } else if (a == "--devices") {
            listing = true;
        } else if (a == "--forget-devices") {
            forgetting = true;
        } else if (a == "--host" && value(&name) && !name.empty()) {
            o.hosts.add(name);
        } else if (a == "--proxy" && value(&name)) {
            boost::system::error_code ec;
            auto proxy = boost::asio::ip::make_address(name, ec);
            if (ec) {
                say("--proxy " + name + ": not an IP address");
                return 2;
            }
            o.proxies.push_back(proxy);
        } else if (a == "--remember" && value(&days) && count_of(days, Devices::MAX_DAYS) > 0) {
            o.remember_days = count_of(days, Devices::MAX_DAYS);
        } else if (a == "--allow-shell") {
            o.allow_shell = true;
        } else if (a == "--idle" && value(&minutes) && !minutes.empty() && minutes.size() < 6 &&
                   minutes.find_first_not_of("0123456789") == std::string::npos && std::stoi(minutes) > 0) {
            o.idle = std::chrono::minutes(std::stoi(minutes));
        } else if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && !dir_given) {
            o.dir = a;
            dir_given = true;
        } else {
            say("bad argument: " + a);
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (setting_password) return set_password(config);
    if (listing) return list_devices(config);
    if (forgetting) return forget_devices(config);
    o.devices = devices_path(config);
    if (listen.empty() || !split_listen(listen, &o.address, &o.port)) {
        say(listen.empty() ? std::string("--listen ADDR:PORT is required") : "--listen " + listen + ": not ADDR:PORT");
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (o.cert.empty() != o.key.empty()) {
        say("--cert and --key go together");
        return 2;
    }
    if (o.cert.empty() && !is_loopback(o.address)) {
        say("refusing plain HTTP on " + o.address +
            ": give --cert and --key for TLS, or listen on a loopback address behind a reverse proxy");
        return 2;
    }
    std::string error;
    if (!load_password_hash(config, &o.password_hash, &error)) {
        say(error);
        return 1;
    }
    while (o.dir.size() > 1 && o.dir.back() == '/') o.dir.pop_back();
    return serve(o);
}

}  // namespace web
