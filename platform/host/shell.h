// The sysop's shell (F5, INT 21h 4Bh): a program in a pseudo-terminal of
// 80x23, its output interpreted by libvterm and written cell by cell into
// rows 0-22 of the emulated screen through INT 10h, so that no control
// sequence a program in the shell sends (ED 2, a scroll region, a full
// screen editor) can reach the two status rows. The sysop's keys go to it
// as the terminal sends them; the caller's line is kept serviced meanwhile,
// so the door's receive interrupt keeps filling its ring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/host/system.h"

namespace host {

constexpr int SHELL_ROWS = 23;  // rows 0-22: the door's own window
constexpr int SHELL_COLUMNS = 80;

// The program the shell runs: the door's COMSPEC when it names a program on
// this machine, else $SHELL, else /bin/sh.
std::string shell_program(const char* comspec, const char* shell_env);

// The PC attribute closest to a terminal cell's colours.
uint8_t shell_attribute(int fg_index, int bg_index, bool bold, bool reverse);

// A libvterm screen of 80x23 mirrored into rows 0-22 of the machine's
// screen through INT 10h (02h set cursor, 09h write character and
// attribute), changed cells only.
class ShellWindow {
public:
    explicit ShellWindow(emu::Machine& m);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    // Bytes the program wrote.
    void feed(const char* bytes, size_t n);
    // What the terminal answers the program (a status report), to be
    // written back to it.
    std::string take_replies();
    // Write the changed cells and the cursor into the machine's screen.
    void flush();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What the shell needs from the wiring while it runs.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    // The sysop's terminal input to wait on; NO_HANDLE: none to wait on now.
    virtual WaitHandle terminal_handle() = 0;
    // The sysop's bytes as the terminal sent them, up to `room`: the count,
    // 0 none now, -1 no keyboard at all.
    virtual int read_keys(uint8_t* buffer, int room) = 0;
    // The caller's lines to wait on beside the shell.
    virtual void add_line_waits(std::vector<Waitable>& waits) = 0;
    // After every wait: the lines read and written, the machine's clock
    // caught up and its interrupts delivered.
    virtual void serve_lines(emu::Machine& m) = 0;
    // The machine's screen may have changed.
    virtual void redraw(emu::Machine& m) = 0;
};

// Runs argv[0] with argv in a pseudo-terminal until it exits. Returns 0, or
// DOS_ENOENT when it could not be started at all.
int16_t run_shell(emu::Machine& m, const std::vector<std::string>& argv, ShellHost& host);

}  // namespace host
