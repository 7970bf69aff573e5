// The sysop's terminal: raw mode, its restoration on every way out, the
// size check and the plain mode.
//
// What a signal handler needs is kept in file-level statics, prepared
// before any signal can come: the descriptor, the settings saved at open()
// and the bytes that reset the screen. The handler itself only calls
// write(), tcsetattr() and raise(), which are async-signal-safe.
#include "platform/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/emu/keyboard.h"
#include "platform/emu/video.h"
#include "platform/host/system.h"

namespace host {

namespace {

// The signals after which the terminal must not stay raw. SIGKILL and
// SIGSTOP cannot be caught; nothing can be done for them.
constexpr int RESTORING_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int SIGNAL_COUNT = sizeof RESTORING_SIGNALS / sizeof RESTORING_SIGNALS[0];

// How long a write to a terminal that does not take bytes is waited for
// before the bytes are given up (a stopped terminal must not hang the call).
constexpr int WRITE_WAIT_MS = 2000;

constexpr size_t READ_CHUNK = 256;

// -- shared with the signal handlers
volatile sig_atomic_t g_raw = 0;        // g_saved must be put back on g_tty_fd
volatile sig_atomic_t g_tty_fd = -1;    // the terminal whose settings were changed
volatile sig_atomic_t g_out_fd = -1;    // where the screen is drawn
struct termios g_saved;
// The reset written on the way out: none until something was drawn.
const char* volatile g_reset = nullptr;
volatile sig_atomic_t g_resized = 0;    // SIGWINCH came

struct sigaction g_old_actions[SIGNAL_COUNT];
struct sigaction g_old_winch;
bool g_handlers = false;
bool g_leave_hangup = false;  // SIGTERM and SIGHUP are hangup.h's
Terminal* g_open = nullptr;  // the one open Terminal, for exit()
bool g_atexit = false;

void write_reset_and_settings() {
    int fd = g_out_fd;
    const char* reset = g_reset;
    if (fd >= 0 && reset != nullptr) {
        size_t left = 0;
        while (reset[left] != '\0') ++left;  // strlen is not on the async-signal-safe list everywhere
        while (left > 0) {
            ssize_t n = write(fd, reset, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reset += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (g_raw && g_tty_fd >= 0) {
        tcsetattr(g_tty_fd, TCSANOW, &g_saved);
        g_raw = 0;
    }
}

extern "C" void on_ending_signal(int sig) {
    int saved_errno = errno;
    write_reset_and_settings();
    g_out_fd = -1;
    // SA_RESETHAND has put the default action back; the signal raised here
    // is blocked until the handler returns and then ends the process as the
    // first one would have (a fault re-executed faults again by default).
    raise(sig);
    errno = saved_errno;
}

extern "C" void on_window_change(int) { g_resized = 1; }

extern "C" void restore_at_exit() {
    if (g_open != nullptr) g_open->restore();
}

bool left_alone(int sig) { return g_leave_hangup && (sig == SIGTERM || sig == SIGHUP); }

void install_handlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        if (!left_alone(RESTORING_SIGNALS[i])) sigaction(RESTORING_SIGNALS[i], &sa, &g_old_actions[i]);
    struct sigaction winch;
    std::memset(&winch, 0, sizeof winch);
    winch.sa_handler = on_window_change;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, &g_old_winch);
    g_handlers = true;
}

void remove_handlers() {
    if (!g_handlers) return;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        if (!left_alone(RESTORING_SIGNALS[i])) sigaction(RESTORING_SIGNALS[i], &g_old_actions[i], nullptr);
    sigaction(SIGWINCH, &g_old_winch, nullptr);
    g_handlers = false;
}

// The settings of a raw terminal: every byte as it is typed, no echo, no
// signals from the keyboard (Ctrl-C is a key), no flow control (Ctrl-S and
// Ctrl-Q are keys too), no output processing (the renderer writes CR itself).
struct termios raw_settings(const struct termios& cooked) {
    struct termios raw = cooked;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// Which terminal `fd` is, as far as telling two apart needs: CONTROLLING
// for this process's controlling terminal (what /dev/tty opens), else the
// terminal's device number; 0 for no terminal at all.
//
// What this relies on, and why it holds under qemu-user as on a real
// kernel: tcgetpgrp() (TIOCGPGRP) succeeds on a descriptor of the calling
// process's controlling terminal and fails with ENOTTY on any other
// terminal; qemu-user passes it through to the host kernel. Nothing else
// is trusted for it: a descriptor opened from /dev/tty stats as /dev/tty
// itself (5, 0), not as the terminal; TIOCGDEV, which would name the
// terminal, fails with ENOSYS under qemu-user; and tcgetsid() (TIOCGSID)
// there answers 0 without an error. The one case that can be taken for
// the controlling terminal wrongly is a pseudo-terminal's master side
// (TIOCGPGRP answers for its slave): a door is never handed one, and the
// error is the safe way (a terminal taken to carry the call).
constexpr dev_t CONTROLLING = static_cast<dev_t>(-1);

dev_t terminal_identity(int fd) {
    if (!isatty(fd)) return 0;
    if (tcgetpgrp(fd) >= 0) return CONTROLLING;
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

// Whether `fd`, a terminal, is the terminal that standard input or output
// is.
bool same_terminal_as_stdio(int fd) {
    dev_t id = terminal_identity(fd);
    if (id == 0) return false;
    for (int std_fd : {STDIN_FILENO, STDOUT_FILENO})
        if (terminal_identity(std_fd) == id) return true;
    return false;
}

}  // namespace

bool same_as_stdio(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (isatty(fd) && same_terminal_as_stdio(fd)) return true;
    for (int std_fd : {STDIN_FILENO, STDOUT_FILENO}) {
        struct stat other;
        if (std_fd != fd && fstat(std_fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            return true;
    }
    return false;
}

Terminal::~Terminal() { restore(); }

void Terminal::restore_from_signal() { write_reset_and_settings(); }

void Terminal::open(const Options& options) {
    g_leave_hangup = options.leave_hangup_signals;
    if (options.stdio_is_line) {
        int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && same_terminal_as_stdio(fd)) {
            // The board's pseudo-terminal is the caller's line: the screen
            // drawn there would go to the caller.
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            restore();
            mode_ = Mode::None;
            return;
        }
        open_fds(fd, fd);
        own_fd_ = fd;
        return;
    }
    if (isatty(STDOUT_FILENO)) {
        // Keys only from a terminal: /dev/null or a file as standard input
        // would always read as ready.
        open_fds(isatty(STDIN_FILENO) ? STDIN_FILENO : -1, STDOUT_FILENO);
    } else if (options.no_plain_output) {
        restore();
        mode_ = Mode::None;
    } else {
        open_fds(-1, STDOUT_FILENO);
    }
}

void Terminal::open_fds(int in_fd, int out_fd) {
    restore();
    out_fd_ = out_fd;
    output_dead_ = false;
    notice_shown_ = false;
    renderer_ = ScreenRenderer();
    drawn_known_ = false;
    decoder_ = KeyDecoder();
    console_.clear();
    if (out_fd < 0 || !isatty(out_fd)) {
        mode_ = Mode::Plain;
        in_fd_ = -1;
        g_open = this;
        return;
    }
    mode_ = Mode::Screen;
    in_fd_ = in_fd;
    g_reset = nullptr;
    g_out_fd = out_fd;
    g_tty_fd = -1;
    install_handlers();
    if (in_fd >= 0 && isatty(in_fd) && tcgetattr(in_fd, &g_saved) == 0) {
        struct termios raw = raw_settings(g_saved);
        g_tty_fd = in_fd;
        g_raw = 1;
        tcsetattr(in_fd, TCSANOW, &raw);
    }
    g_open = this;
    if (!g_atexit) {
        atexit(restore_at_exit);
        g_atexit = true;
    }
    g_resized = 0;
    query_size();
}

void Terminal::query_size() {
    struct winsize ws;
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows_ = ws.ws_row;
        columns_ = ws.ws_col;
    } else {
        // A terminal that does not tell its size is taken to be big enough.
        rows_ = FRAME_ROWS;
        columns_ = FRAME_COLUMNS;
    }
}

int Terminal::fd() const {
    if (mode_ != Mode::Screen || in_fd_ < 0 || decoder_.room() == 0) return -1;
    return in_fd_;
}

void Terminal::input_gone() { in_fd_ = -1; }

bool Terminal::size_changed() const { return g_resized != 0; }

void Terminal::poll_input(emu::Nanos now) {
    decoder_.advance(now);
    if (mode_ != Mode::Screen || in_fd_ < 0) return;
    int room = decoder_.room();
    if (room == 0) return;
    struct pollfd p = {in_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    if ((p.revents & POLLIN) == 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) input_gone();
        return;
    }
    uint8_t buf[READ_CHUNK];
    size_t want = static_cast<size_t>(room) < sizeof buf ? static_cast<size_t>(room) : sizeof buf;
    ssize_t n = read(in_fd_, buf, want);
    if (n > 0) {
        decoder_.feed(buf, static_cast<size_t>(n), now);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_gone();  // the terminal hung up: no more keys
    }
}

bool Terminal::take_key(uint16_t* word) { return decoder_.pop(word); }

void Terminal::read_and_decode(emu::Keyboard& keyboard, emu::Nanos now, bool known_quiet) {
    uint16_t word;
    // Keys held from before go first; then what has newly arrived.
    for (int pass = 0; pass < 2; ++pass) {
        while (decoder_.waiting() > 0 && keyboard.free_slots() > 0) {
            decoder_.pop(&word);
            keyboard.push(word);
        }
        if (pass == 0) {
            if (known_quiet) {
                decoder_.advance(now);  // a lone ESC may have become Esc
            } else {
                poll_input(now);
            }
        }
    }
}

int Terminal::read_raw(uint8_t* buffer, int room) {
    if (mode_ != Mode::Screen || in_fd_ < 0) return -1;
    if (room <= 0) return 0;
    struct pollfd p = {in_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    if ((p.revents & POLLIN) == 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) input_gone();
        return in_fd_ < 0 ? -1 : 0;
    }
    ssize_t n = read(in_fd_, buffer, static_cast<size_t>(room));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    input_gone();
    return -1;
}

void Terminal::draw_screen(const Frame& frame) {
    if (g_resized) {
        g_resized = 0;
        int old_rows = rows_, old_columns = columns_;
        query_size();
        // A resized terminal may have moved or cleared what it showed.
        if (rows_ != old_rows || columns_ != old_columns) renderer_.invalidate();
    }
    if (rows_ < FRAME_ROWS || columns_ < FRAME_COLUMNS) {
        if (!notice_shown_ || notice_rows_ != rows_ || notice_columns_ != columns_) {
            write_all(size_notice(rows_, columns_));
            notice_shown_ = true;
            notice_rows_ = rows_;
            notice_columns_ = columns_;
            g_reset = TERMINAL_RESET_AFTER_NOTICE;
            renderer_.invalidate();
        }
        return;
    }
    notice_shown_ = false;
    bool full = !renderer_.drawn();
    std::string bytes = renderer_.render(frame);
    // A footer that was taken away is cleared from its row.
    bool footer = rows_ > FRAME_ROWS && ((full && !footer_.empty()) || footer_dirty_);
    if (bytes.empty() && !footer) return;
    if (footer) {
        footer_dirty_ = false;
        // Below the screen, then back to where the renderer left the cursor.
        std::string line = footer_.substr(0, static_cast<size_t>(columns_ - 1));
        bytes += "\x1b[0m\x1b[" + std::to_string(FRAME_ROWS + 1) + ";1H" + line + "\x1b[K";
        bytes += "\x1b[" + std::to_string(frame.cursor_row + 1) + ";" + std::to_string(frame.cursor_col + 1) + "H";
        // The renderer's idea of the pen is now wrong: SGR 0 was written.
        renderer_.forget_pen();
    }
    write_all(bytes);
    g_reset = TERMINAL_RESET_AFTER_SCREEN;
}

void Terminal::bell() {
    if (mode_ == Mode::Screen) write_all("\a", 1);
}

void Terminal::write_raw(const char* bytes, size_t count) {
    if (mode_ != Mode::Screen) return;
    write_all(bytes, count);
    renderer_.invalidate();
    drawn_known_ = false;
    notice_shown_ = false;
}

void Terminal::write_all(const char* bytes, size_t count) {
    while (count > 0 && !output_dead_) {
        ssize_t n = write(out_fd_, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {out_fd_, POLLOUT, 0};
            if (poll(&p, 1, WRITE_WAIT_MS) > 0) continue;
        }
        // The terminal has gone (EIO after a hang-up) or takes nothing.
        output_dead_ = true;
    }
}

void Terminal::restore() {
    if (mode_ == Mode::Closed) return;
    if (mode_ == Mode::Plain) flush_console();
    if (mode_ == Mode::Screen) {
        // Written through the same path the signal handlers use, so the
        // two ways out leave the terminal alike.
        if (output_dead_) g_reset = nullptr;
        write_reset_and_settings();
        g_reset = nullptr;
        g_out_fd = -1;
        g_tty_fd = -1;
        remove_handlers();
    }
    if (own_fd_ >= 0) {
        close(own_fd_);
        own_fd_ = -1;
        wait_handles_changed();
    }
    if (g_open == this) g_open = nullptr;
    in_fd_ = -1;
    out_fd_ = -1;
    mode_ = Mode::Closed;
}

}  // namespace host
