// The sysop's console on Linux: the terminal the door runs in, or plain
// standard output when that is no terminal.
//
// Modes, chosen by open():
// - Screen: standard output (or /dev/tty, when standard input and output
//   carry the caller's line) is a terminal. The PC screen is drawn into it
//   by changed cells (screen_render.h) and the keys are read raw and decoded
//   into BIOS key words (key_decoder.h). The normal screen is used, never
//   the alternate one, so the last frame stays after the door. A terminal
//   smaller than 80x25 shows a one-line notice instead, and the screen in
//   full again once it has grown (SIGWINCH).
// - Plain: standard output is a file or a pipe. The console bytes (what
//   DOS and the standard output write, ANSI sequences included) are written
//   out as they come; the keyboard stays empty.
// - None: the caller's line is on standard input and output and there is
//   no /dev/tty, or /dev/tty is the very terminal that carries the line (a
//   board that runs its doors in a pseudo-terminal: the devices are
//   compared, not the names). Nothing is shown, no key comes.
//
// Raw mode is undone on every way out: restore() (also run by the
// destructor and at exit()), and SIGTERM, SIGHUP, SIGINT, SIGQUIT and the
// crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), whose handlers
// put the saved terminal settings back, reset colours and cursor, and then
// raise the signal again with its default action, so the parent sees the
// process end by that signal. Only one Terminal may be open at a time.
// With Options::leave_hangup_signals, SIGTERM and SIGHUP are left to their
// own handler (hangup.h), which calls restore_from_signal() itself.
//
// How the wiring uses it:
//   Terminal term;
//   term.open({.stdio_is_line = line_is_stdio});
//   the wait:      term.fd() for reading (-1: leave it out), timeout no later
//                  than term.next_deadline() (the ESC timeout; NEVER: none)
//   service():     term.read_and_decode(*m.keyboard, m.now());
//                  term.draw(*m.video)   (cheap when nothing changed)
//   console_byte:  term.console_byte(b)  (written out in Plain mode only)
//   the shell:     term.read_raw(...) for the sysop's bytes undecoded
//   the end:       term.restore()
// Times are the machine's (emu::Nanos); the terminal reads no clock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/emu/machine.h"
#include "platform/host/key_decoder.h"
#include "platform/host/screen_render.h"

namespace emu {
class Keyboard;
class Video;
}  // namespace emu

namespace host {

// Whether `fd` is where the door's standard input or output goes: the same
// terminal device, or the same open file, pipe or socket. On a stdio line
// that is the caller's line, where nothing of the sysop's may be written.
bool same_as_stdio(int fd);

class Terminal {
public:
    enum class Mode { Closed, Screen, Plain, None };
    struct Options {
        // Standard input and output carry the caller's line: the sysop's
        // console is /dev/tty when there is one.
        bool stdio_is_line = false;
        // Without a terminal, nothing at all goes to standard output (None
        // instead of Plain): the screen is served on a console socket, and a
        // board may have joined standard output to the caller's line.
        bool no_plain_output = false;
        // SIGTERM and SIGHUP have a handler of their own (hangup.h): the
        // terminal installs none for them.
        bool leave_hangup_signals = false;
    };

    Terminal() = default;
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Chooses the mode as above and, for a terminal, enters raw mode and
    // installs the signal handlers. Never fails: without a usable terminal
    // the mode is Plain or None.
    void open(const Options& options);
    // The same on given descriptors (for tests): Screen when out_fd is a
    // terminal, else Plain. in_fd -1: no keyboard. Neither is closed later.
    void open_fds(int in_fd, int out_fd);
    Mode mode() const { return mode_; }

    // -- keys
    // The descriptor to poll for input (POLLIN), or -1: no keyboard, the
    // terminal has gone, or decoded keys are held until the door takes some.
    int fd() const;
    // When time alone must bring a key (a lone ESC becoming Esc), or NEVER.
    emu::Nanos next_deadline() const { return decoder_.deadline(); }
    // Reads what the terminal has sent (without waiting), decodes it, and
    // moves key words into the BIOS keyboard buffer as long as it has room;
    // the rest stay held for the next call, in order.
    // known_quiet: the wiring's poll() has just found nothing to read.
    void read_and_decode(emu::Keyboard& keyboard, emu::Nanos now, bool known_quiet = false);
    // The two halves of read_and_decode: read and decode without waiting,
    // then take decoded keys one by one.
    void poll_input(emu::Nanos now);
    bool take_key(uint16_t* word);
    // The sysop's bytes undecoded, for a program in a pseudo-terminal (the
    // shell): up to `room` bytes if any have arrived. 0: none now; -1: no
    // keyboard or the terminal has gone.
    int read_raw(uint8_t* buffer, int room);

    // -- output
    // Brings the terminal up to date with the screen; writes nothing when
    // nothing changed. In Plain mode writes out the console bytes gathered.
    void draw(const emu::Video& video);
    void draw(const Frame& frame);
    // A byte that reached the console driver: written out in Plain mode
    // (gathered up to a line or CONSOLE_BUFFER bytes), ignored otherwise.
    void console_byte(uint8_t b);
    static constexpr size_t CONSOLE_BUFFER = 4096;
    // The terminal's bell (Screen mode only).
    void bell();
    // Bytes written to the terminal as they are (Screen mode only); the
    // next draw() then redraws the screen in full.
    void write_raw(const char* bytes, size_t count);
    // A line shown below the screen (row 26) whenever the screen is drawn
    // in full on a terminal tall enough; empty: none.
    // A line below the 80x25 screen, drawn with the next draw() when it
    // changed, and with every full redraw.
    void set_footer(const std::string& text) {
        if (text != footer_) footer_dirty_ = true;
        footer_ = text;
    }
    // The terminal is smaller than 80x25 and shows the notice.
    bool showing_notice() const { return notice_shown_; }

    // What the signal handlers do before the process ends: the reset bytes
    // written and the saved settings put back. Async-signal-safe.
    static void restore_from_signal();

    // Leaves the terminal as it was found: console bytes written out,
    // colours reset and cursor shown below the last frame, the saved
    // settings back, the signal handlers removed. Safe to call again.
    void restore();

private:
    void write_all(const char* bytes, size_t count);
    void write_all(const std::string& s) { write_all(s.data(), s.size()); }
    void query_size();
    void flush_console();
    // Whether the terminal's size may have changed since the last draw
    // (each system's own way of telling).
    bool size_changed() const;
    // draw(frame) in Screen mode: the system's own drawing.
    void draw_screen(const Frame& frame);
    void input_gone();

    Mode mode_ = Mode::Closed;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int own_fd_ = -1;  // /dev/tty, opened here and closed by restore()
    bool output_dead_ = false;
    int rows_ = FRAME_ROWS, columns_ = FRAME_COLUMNS;
    bool notice_shown_ = false;
    int notice_rows_ = 0, notice_columns_ = 0;
    ScreenRenderer renderer_;
    // What the renderer last drew from the video, so that a door waiting at
    // a prompt, drawn at every tick, costs no frame and no comparison.
    bool drawn_known_ = false;
    uint32_t drawn_changes_ = 0;
    int drawn_row_ = 0, drawn_col_ = 0;
    bool drawn_hidden_ = false;
    KeyDecoder decoder_;
    std::string console_;
    std::string footer_;
    bool footer_dirty_ = false;
};

}  // namespace host
