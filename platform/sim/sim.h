// The sim wiring: the emulated PC driven by a scenario script in virtual
// time, with everything the door sends recorded. sumbrel-sim is a thin main
// around it, and the tests use it directly.
//
// Script format and output format: see docs/sumbrel-sim.md. Virtual time
// moves only by idle jumps and the fixed cost of each platform call, so a
// script gives the same bytes on every run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/emu/machine.h"

namespace sim {

struct Tone {
    int64_t start_tick;  // BIOS tick count (since power-on) when it started
    uint32_t hz;         // PIT_HZ / divisor, truncated
    int64_t ticks;       // length in ticks
};

// A new folder in the system's temporary folder, named PREFIX and random
// letters, that only its owner may enter; "" when none could be made.
std::string make_temp_folder(const std::string& prefix);

class Sim {
public:
    // A fresh temporary folder as drive C: and current directory, removed
    // again when the Sim goes.
    Sim();
    // An existing folder as drive C: (left as it is).
    explicit Sim(const std::string& dir);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& dir() const;
    // Files in drive C:'s folder (name relative to it, as the host spells it).
    void write_file(const std::string& name, const std::string& bytes);
    std::string read_file(const std::string& name) const;
    bool file_exists(const std::string& name) const;

    // Append script commands. False on a malformed script (error() says why);
    // nothing of a malformed text is taken.
    bool script(const std::string& text);
    const std::string& error() const;

    // Run the door's program entry with the script's args until the script
    // has run out (an `end` waits for the door's exit), an expect fails, or
    // the door exits.
    void run_door();
    // Run `body` as though it were the door's program, with the script
    // acting around it, until body returns, the door exits, an expect fails
    // or `limit` of virtual time has passed. The end of the script does not
    // stop the body.
    void run(const std::function<void()>& body, emu::Nanos limit = 3600LL * 1000000000LL);

    // -- results
    bool exited() const;        // the door called dos_exit
    int exit_code() const;      // 0-255, or -1 when it did not exit
    bool expect_failed() const;
    // The first line of the output: "exit N", "exit running" or
    // "expect failed: TEXT".
    std::string exit_line() const;
    const std::string& caller() const;  // every byte the UARTs sent
    // The virtual time at which each byte of caller() was sent.
    const std::vector<emu::Nanos>& caller_times() const;
    const std::string& local() const;   // every byte that reached the console driver
    // A screen row as raw CP437 bytes (80 of them), and one cell's attribute.
    std::string screen_row(int row) const;
    uint8_t attr(int row, int col) const;
    int cursor_row() const;
    int cursor_col() const;
    const std::vector<Tone>& tones() const;
    int shell_runs() const;
    // The whole sumbrel-sim output.
    std::string output() const;

    emu::Machine& machine();

    struct Impl;

private:
    Impl* impl_;
};

// Escape bytes as scripts write them (\r \n \t \\ \" \xNN), breaking the
// text into lines after each \n.
std::string escape_bytes(const std::string& bytes);
// The same escapes on one line, with no line breaks (a script's text).
std::string escape_text(const std::string& bytes);
// CP437 byte to UTF-8.
std::string cp437_to_utf8(uint8_t c);

}  // namespace sim
