// The sysop's shell: a pseudo-terminal, libvterm, and the window above the
// status rows.
#include "platform/host/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <cstring>

#include "platform/emu/video.h"
#include "platform/host/cp437_utf8.h"
#include "platform/host/hangup.h"
#include "platform/host/system.h"

namespace host {

namespace {

constexpr const char* FALLBACK_SHELL = "/bin/sh";
// How long the screen may lag behind a busy program's output.
constexpr int REDRAW_MS = 10;
// After the program ends, how long its last output is waited for.
constexpr int DRAIN_MS = 200;
constexpr int KEY_LOOK_MS = 20;

bool is_program(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

// ANSI colour numbers (red 1, green 2, ...) to the PC's (blue 1, green 2,
// red 4).
constexpr uint8_t PC_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int nearest_index(const VTermColor& c) {
    // The sixteen colours by their brightest component and which components
    // stand out.
    int r = c.rgb.red, g = c.rgb.green, b = c.rgb.blue;
    int top = r > g ? (r > b ? r : b) : (g > b ? g : b);
    if (top < 0x40) return 0;
    int cut = top / 2;
    int index = (r > cut ? 1 : 0) | (g > cut ? 2 : 0) | (b > cut ? 4 : 0);
    return index | (top > 0xC0 ? 8 : 0);
}

}  // namespace

std::string shell_program(const char* comspec, const char* shell_env) {
    if (is_program(comspec)) return comspec;
    if (is_program(shell_env)) return shell_env;
    return FALLBACK_SHELL;
}

uint8_t shell_attribute(int fg_index, int bg_index, bool bold, bool reverse) {
    int fg = fg_index < 0 ? 7 : fg_index;
    int bg = bg_index < 0 ? 0 : bg_index;
    if (bold && fg < 8) fg += 8;
    if (reverse) {
        int t = fg;
        fg = bg;
        bg = t;
    }
    uint8_t f = static_cast<uint8_t>(PC_COLOUR[fg & 7] | (fg & 8));
    // A bright background would be blinking text on the PC: keep it plain.
    uint8_t k = PC_COLOUR[bg & 7];
    return static_cast<uint8_t>(k << 4 | f);
}

struct ShellWindow::Impl {
    emu::Machine& m;
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    std::string replies;
    // What was last written into the machine's screen; -1: never written.
    int chars[SHELL_ROWS][SHELL_COLUMNS];
    uint8_t attrs[SHELL_ROWS][SHELL_COLUMNS];
    int cursor_row = -1, cursor_col = -1;

    explicit Impl(emu::Machine& machine) : m(machine) {
        vt = vterm_new(SHELL_ROWS, SHELL_COLUMNS);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, &Impl::output, this);
        screen = vterm_obtain_screen(vt);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
        std::memset(chars, 0xFF, sizeof chars);
        std::memset(attrs, 0, sizeof attrs);
    }
    ~Impl() { vterm_free(vt); }

    static void output(const char* s, size_t len, void* user) {
        static_cast<Impl*>(user)->replies.append(s, len);
    }

    int colour_index(VTermColor c, bool foreground) {
        if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
        if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) return c.indexed.idx;
        vterm_screen_convert_color_to_rgb(screen, &c);
        return nearest_index(c);
    }

    void bios(uint8_t ah, uint8_t al, uint16_t bx, uint16_t cx, uint16_t dx) {
        IntRegs r = {};
        r.ax = static_cast<uint16_t>(ah << 8 | al);
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        m.interrupt(0x10, r);
    }

    void set_cursor(int row, int col) {
        // INT 10h 02h (set cursor position), page 0
        bios(emu::VIDEO_SET_CURSOR, 0, 0, 0, static_cast<uint16_t>(row << 8 | col));
    }

    void flush() {
        if (m.video == nullptr) return;
        bool moved = false;
        for (int row = 0; row < SHELL_ROWS; ++row) {
            for (int col = 0; col < SHELL_COLUMNS; ++col) {
                VTermScreenCell cell;
                VTermPos pos = {row, col};
                if (!vterm_screen_get_cell(screen, pos, &cell)) continue;
                uint32_t cp = cell.chars[0];
                int mapped = cp == 0 ? ' ' : cp437_from_glyph(static_cast<char32_t>(cp));
                // What CP437 cannot show is shown as the PC shows an unknown.
                uint8_t ch = static_cast<uint8_t>(mapped < 0 ? '?' : mapped);
                uint8_t attr = shell_attribute(colour_index(cell.fg, true), colour_index(cell.bg, false),
                                               cell.attrs.bold, cell.attrs.reverse);
                if (chars[row][col] == ch && attrs[row][col] == attr) continue;
                chars[row][col] = ch;
                attrs[row][col] = attr;
                set_cursor(row, col);
                // INT 10h 09h (write character and attribute), one cell
                bios(emu::VIDEO_WRITE_CELL, ch, attr, 1, 0);
                moved = true;
            }
        }
        VTermPos cur;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &cur);
        int row = cur.row < 0 ? 0 : (cur.row >= SHELL_ROWS ? SHELL_ROWS - 1 : cur.row);
        int col = cur.col < 0 ? 0 : (cur.col >= SHELL_COLUMNS ? SHELL_COLUMNS - 1 : cur.col);
        if (moved || row != cursor_row || col != cursor_col) {
            set_cursor(row, col);
            cursor_row = row;
            cursor_col = col;
        }
    }
};

ShellWindow::ShellWindow(emu::Machine& m) : impl_(std::make_unique<Impl>(m)) {}
ShellWindow::~ShellWindow() = default;

void ShellWindow::feed(const char* bytes, size_t n) {
    if (n > 0) vterm_input_write(impl_->vt, bytes, n);
}

std::string ShellWindow::take_replies() {
    std::string r;
    r.swap(impl_->replies);
    return r;
}

void ShellWindow::flush() { impl_->flush(); }

namespace {

int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            continue;
        }
        if (w <= 0) return;  // the program is gone: its keys go nowhere
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

int16_t run_shell(emu::Machine& m, const std::vector<std::string>& argv, ShellHost& host) {
    if (argv.empty()) return DOS_ENOENT;
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    ws.ws_row = SHELL_ROWS;
    ws.ws_col = SHELL_COLUMNS;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return DOS_ENOENT;
    if (pid == 0) {
        // The terminal the shell sees is libvterm's, an xterm of 80x23.
        ::setenv("TERM", "xterm", 1);
        ::setenv("LINES", "23", 1);
        ::setenv("COLUMNS", "80", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);

    ShellWindow window(m);
    bool keyboard = true;
    bool keys_came = false;  // the keyboard answered once: it was there
    bool dirty = false;
    int64_t drawn_at = 0;
    bool child_gone = false;
    int64_t drain_until = 0;
    bool hung_up = false;
    for (;;) {
        std::vector<Waitable> waits;
        waits.push_back({master, WAIT_READ, 0});
        WaitHandle key_handle = keyboard && !child_gone ? host.terminal_handle() : NO_HANDLE;
        if (key_handle >= 0) waits.push_back({key_handle, WAIT_READ, 0});
        host.add_line_waits(waits);
        int64_t now = monotonic_ms();
        // The machine's next tick keeps the lines and the clock moving; keys
        // the terminal holds without a descriptor to wait on are looked for
        // often enough to feel immediate.
        int timeout = keyboard && key_handle < 0 ? KEY_LOOK_MS : 55;
        if (dirty) timeout = static_cast<int>(drawn_at + REDRAW_MS > now ? drawn_at + REDRAW_MS - now : 0);
        if (child_gone) timeout = static_cast<int>(drain_until > now ? drain_until - now : 0);
        int n = wait_for(waits.data(), waits.size(), static_cast<int64_t>(timeout) * 1000000);
        if (n < 0 && errno != EINTR) break;

        bool ended = false;
        if (waits[0].ready & (WAIT_READ | WAIT_HANGUP | WAIT_ERROR)) {
            char buf[4096];
            ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) {
                window.feed(buf, static_cast<size_t>(got));
                dirty = true;
                std::string replies = window.take_replies();
                if (!replies.empty()) write_all(master, replies.data(), replies.size());
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;  // EIO: every process on the terminal has gone
            }
        }
        // Keys may come from the wiring's other inputs (a console socket) as
        // well as the terminal, so every wake asks: read_keys never waits.
        if (keyboard && !child_gone) {
            uint8_t buf[256];
            int got = host.read_keys(buf, static_cast<int>(sizeof buf));
            if (got > 0) write_all(master, reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
            if (got >= 0) keys_came = true;
            // The sysop's terminal has gone: nobody can type the exit, so the
            // shell is hung up as a closed terminal would hang it up.
            if (got < 0 && keys_came) ::kill(pid, SIGHUP);
            if (got < 0) keyboard = false;
        }
        host.serve_lines(m);
        // The board has hung up the call (hangup.h): the door is to end, so
        // the shell is hung up as a closed terminal would hang it up.
        if (!hung_up && !child_gone && hangup_signal() != 0) {
            hung_up = true;
            ::kill(pid, SIGHUP);
        }

        if (!child_gone) {
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                child_gone = true;
                drain_until = monotonic_ms() + DRAIN_MS;
            }
        }
        now = monotonic_ms();
        if (dirty && (now - drawn_at >= REDRAW_MS || ended || child_gone)) {
            window.flush();
            host.redraw(m);
            dirty = false;
            drawn_at = now;
        }
        if (ended || (child_gone && now >= drain_until)) break;
    }
    window.flush();
    host.redraw(m);
    ::close(master);
    wait_handles_changed();
    if (!child_gone) {
        int status;
        // The terminal is gone, so the shell has no reason left to stay.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGHUP);
            ::waitpid(pid, &status, 0);
        }
    }
    return 0;
}

}  // namespace host
