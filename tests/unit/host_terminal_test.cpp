// The sysop's terminal on a pseudo-terminal: raw mode and its restoration
// on every way out, the size notice, keys read and decoded, the plain mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/emu/keyboard.h"
#include "platform/emu/video.h"
#include "platform/host/screen_render.h"
#include "platform/host/terminal.h"

namespace {

using host::Terminal;

// Plays the sysop's terminal with a pseudo-terminal: Terminal gets the slave end, while the master
// end types keys and collects what was drawn. Keys go from type through the polling calls to
// take_key or the emulated BIOS buffer; screens go from draw to drain, which empties the pty so
// that the next check sees only new output. The first test forks, because its subject is how a
// process ends, and the others run Terminal in the test process. Plain mode is tested on a pipe.
constexpr tcflag_t COOKED_LFLAGS = ECHO | ICANON | ISIG;

// Owns both descriptors and closes them at the end. The slave stays open here so that the settings
// can still be read after a child using it is gone.
struct Pty {
    int master = -1, slave = -1;
    Pty(int rows, int columns) {
        struct winsize ws = {};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(columns);
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    void resize(int rows, int columns) {
        struct winsize ws = {};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(columns);
        ioctl(master, TIOCSWINSZ, &ws);
    }
    tcflag_t lflags() const {
        struct termios t;
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t.c_lflag;
    }
    // Everything the terminal side has written so far.
    std::string drain() const {
        std::string out;
        char buf[4096];
        while (true) {
            struct pollfd p = {master, POLLIN, 0};
            // A timeout of 0 makes this return at once when nothing is waiting, so an empty result
            // means no output yet, not an error.
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Types the keys and waits until the terminal side can read them all:
    // the pty hands bytes over asynchronously.
    void type(const std::string& keys) const {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        constexpr int LIMIT_MS = 5000;
        for (int waited = 0; waited < LIMIT_MS; waited += 10) {
            int ready = 0;
            // While the terminal is in canonical mode, keys without a line end do not count as
            // readable, so type belongs after the terminal has been put in raw mode.
            ASSERT_EQ(ioctl(slave, FIONREAD, &ready), 0);
            if (static_cast<size_t>(ready) >= keys.size()) return;
            struct pollfd p = {slave, POLLIN, 0};
            poll(&p, 1, 10);  // woken by the first byte; the rest follow
        }
        FAIL() << "the pty did not hand over " << keys.size() << " bytes";
    }
};

// A door whose standard input or output is a caller's line (stdio_is_line)
// takes /dev/tty for the sysop's console only when it is another terminal
// than the line's: a child's controlling terminal and its standard input
// and output, case by case. The check must hold where TIOCGDEV and
// TIOCGSID do not (qemu-user), so this runs on every build.
TEST(HostTerminal, NeverTakesTheTerminalThatCarriesTheCall) {
    enum Std { LINE_PTY, SOCKET };
    struct Case {
        const char* what;
        Std in, out;
        bool line_is_ctty;  // else the sysop's pty is (with has_ctty)
        bool has_ctty;
        Terminal::Mode want;
    };
    const Case cases[] = {
        {"the line's pty is /dev/tty", LINE_PTY, LINE_PTY, true, true, Terminal::Mode::None},
        {"only standard input is it", LINE_PTY, SOCKET, true, true, Terminal::Mode::None},
        {"only standard output is it", SOCKET, LINE_PTY, true, true, Terminal::Mode::None},
        {"the line's pty, /dev/tty another", LINE_PTY, LINE_PTY, false, true, Terminal::Mode::Screen},
        {"a socket, /dev/tty a terminal", SOCKET, SOCKET, false, true, Terminal::Mode::Screen},
        {"no /dev/tty at all", LINE_PTY, LINE_PTY, false, false, Terminal::Mode::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty line(25, 80), sysop(25, 80);
        int sock[2], ready[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            if (c.has_ctty) ioctl(c.line_is_ctty ? line.slave : sysop.slave, TIOCSCTTY, 0);
            dup2(c.in == LINE_PTY ? line.slave : sock[0], STDIN_FILENO);
            dup2(c.out == LINE_PTY ? line.slave : sock[0], STDOUT_FILENO);
            Terminal term;
            Terminal::Options o;
            o.stdio_is_line = true;
            term.open(o);
            char mode = term.mode() == Terminal::Mode::None ? 'N' : term.mode() == Terminal::Mode::Screen ? 'S' : '?';
            term.restore();
            _exit(write(ready[1], &mode, 1) == 1 ? 0 : 99);
        }
        close(ready[1]);
        char mode = 0;
        EXPECT_EQ(read(ready[0], &mode, 1), 1);
        close(ready[0]);
        close(sock[0]);
        close(sock[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(mode, c.want == Terminal::Mode::None ? 'N' : 'S');
    }
}

// How the child running the door ends.
struct Ending {
    const char* what;
    int signal;     // sent by the parent; 0: the child exits by itself
    int exit_code;  // when signal is 0
};

// A child with the pty as its controlling terminal and standard input and
// output opens the terminal in raw mode, draws, tells the parent, and then
// waits to be ended (or, told so, exits with a code).
TEST(HostTerminal, RestoredOnEveryWayOut) {
    const Ending endings[] = {
        {"SIGTERM", SIGTERM, 0}, {"SIGHUP", SIGHUP, 0},   {"SIGINT", SIGINT, 0},
        {"SIGSEGV", SIGSEGV, 0}, {"SIGABRT", SIGABRT, 0}, {"exit(3)", 0, 3},
        {"exit(0)", 0, 0},
    };
    for (const Ending& e : endings) {
        // qemu-user now and then ends the program on a SIGSEGV sent by
        // another process without running its handler (about one run in
        // eight on a loaded machine), so there only real hardware shows
        // this case.
        if (e.signal == SIGSEGV && std::getenv("SUMBREL_TEST_EMULATOR") != nullptr) continue;
        SCOPED_TRACE(e.what);
        Pty pty(25, 80);
        ASSERT_EQ(pty.lflags() & COOKED_LFLAGS, COOKED_LFLAGS);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setsid();
            ioctl(pty.slave, TIOCSCTTY, 0);
            dup2(pty.slave, STDIN_FILENO);
            dup2(pty.slave, STDOUT_FILENO);
            close(ready[0]);
            static Terminal term;  // outlives main, as the wiring's does not need to
            term.open({});
            term.draw(host::blank_frame());
            if (write(ready[1], term.mode() == Terminal::Mode::Screen ? "S" : "?", 1) != 1) _exit(99);
            char byte;
            if (e.signal == 0 && read(go[0], &byte, 1) == 1) exit(e.exit_code);  // atexit puts it back
            for (;;) pause();
        }
        close(ready[1]);
        char mode = 0;
        ASSERT_EQ(read(ready[0], &mode, 1), 1);
        close(ready[0]);
        EXPECT_EQ(mode, 'S');
        EXPECT_EQ(pty.lflags() & COOKED_LFLAGS, 0u) << "raw while the door runs";
        if (e.signal != 0) {
            kill(pid, e.signal);
        } else {
            EXPECT_EQ(write(go[1], "x", 1), 1);
        }
        close(go[0]);
        close(go[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (e.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "the signal is raised again after the restore";
            EXPECT_EQ(WTERMSIG(status), e.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), e.exit_code);
        }
        EXPECT_EQ(pty.lflags() & COOKED_LFLAGS, COOKED_LFLAGS) << "settings put back";
        std::string shown = pty.drain();
        const std::string reset = host::TERMINAL_RESET_AFTER_SCREEN;
        ASSERT_GE(shown.size(), reset.size());
        EXPECT_EQ(shown.substr(shown.size() - reset.size()), reset) << "colours and cursor reset last";
    }
}

TEST(HostTerminal, DrawsRawNeverTheAlternateScreenAndRestores) {
    Pty pty(30, 100);
    Terminal term;
    term.open_fds(pty.slave, pty.slave);
    ASSERT_EQ(term.mode(), Terminal::Mode::Screen);
    EXPECT_EQ(pty.lflags() & COOKED_LFLAGS, 0u);
    host::Frame f = host::blank_frame();
    f.chars[0][0] = 'A';
    term.draw(f);
    std::string first = pty.drain();
    EXPECT_NE(first.find('A'), std::string::npos);
    term.draw(f);
    EXPECT_EQ(pty.drain(), "") << "nothing written when nothing changed";
    term.restore();
    EXPECT_EQ(pty.lflags() & COOKED_LFLAGS, COOKED_LFLAGS);
    // drain removes what it returns, so the first frame was kept to be searched together with the
    // reset.
    std::string all = first + pty.drain();
    // The final h or l is left off, so that both entering and leaving the alternate screen would
    // be found.
    for (const char* alt : {"\x1b[?1049", "\x1b[?1047", "\x1b[?47"}) EXPECT_EQ(all.find(alt), std::string::npos);
    term.restore();  // again: harmless
    EXPECT_EQ(pty.drain(), "");
}

TEST(HostTerminal, SmallTerminalGetsANoticeUntilItGrows) {
    Pty pty(20, 70);
    Terminal term;
    term.open_fds(pty.slave, pty.slave);
    host::Frame f = host::blank_frame();
    f.chars[3][3] = 'Q';
    term.draw(f);
    std::string shown = pty.drain();
    EXPECT_EQ(shown, host::size_notice(20, 70));
    EXPECT_TRUE(term.showing_notice());
    // The frame is changed so that the silence below cannot be put down to an unchanged screen.
    f.chars[3][4] = 'R';
    term.draw(f);
    EXPECT_EQ(pty.drain(), "") << "the notice stays; the screen is not drawn";

    pty.resize(25, 80);
    // The pty is not this process's controlling terminal, so resizing it sends no signal here. The
    // handler has run by the time raise returns.
    raise(SIGWINCH);
    term.draw(f);
    shown = pty.drain();
    EXPECT_FALSE(term.showing_notice());
    EXPECT_EQ(shown.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u) << "drawn in full";
    // R was set while the notice was showing, so the full drawing has to use the current frame.
    EXPECT_NE(shown.find("QR"), std::string::npos);

    // One row short is enough for the notice, though the columns fit.
    pty.resize(24, 80);
    raise(SIGWINCH);
    term.draw(f);
    EXPECT_EQ(pty.drain(), host::size_notice(24, 80));
    term.restore();
    EXPECT_EQ(pty.drain(), host::TERMINAL_RESET_AFTER_NOTICE);
}

TEST(HostTerminal, KeysReadAndDecoded) {
    Pty pty(25, 80);
    Terminal term;
    term.open_fds(pty.slave, pty.slave);
    EXPECT_EQ(term.fd(), pty.slave);
    // The sequence up to ~ becomes the single key 6700h, y becomes 1579h and 03h becomes 0000h.
    // The last ESC is held back, as it could begin another sequence.
    pty.type("\x1b[21;5~y\x03\x1b");
    term.poll_input(1000);
    uint16_t w = 0;
    uint16_t want[] = {0x6700, 0x1579, 0x0000};
    for (uint16_t k : want) {
        ASSERT_TRUE(term.take_key(&w));
        EXPECT_EQ(w, k);
    }
    EXPECT_FALSE(term.take_key(&w)) << "the lone ESC waits";
    EXPECT_EQ(term.next_deadline(), 1000 + host::ESC_TIMEOUT);
    // The test passes the time in, so nothing sleeps; a lone ESC is released at exactly its
    // deadline.
    term.poll_input(1000 + host::ESC_TIMEOUT);
    ASSERT_TRUE(term.take_key(&w));
    EXPECT_EQ(w, 0x011B);
    EXPECT_EQ(term.next_deadline(), emu::NEVER);

    // The shell takes the bytes undecoded.
    pty.type("\x1b[A");
    uint8_t raw[16];
    ASSERT_EQ(term.read_raw(raw, sizeof raw), 3);
    EXPECT_EQ(std::memcmp(raw, "\x1b[A", 3), 0);
    EXPECT_EQ(term.read_raw(raw, sizeof raw), 0);
}

// A wiring that lets the machine stand still: the test feeds it.
class StillWiring : public emu::Wiring {
public:
    void service(emu::Machine&) override {}
    void idle(emu::Machine& m, emu::Nanos deadline) override { m.advance_to(deadline); }
};

TEST(HostTerminal, KeysBeyondTheBiosBufferWaitTheirTurn) {
    StillWiring wiring;
    emu::Machine m(&wiring);
    emu::PcOptions o;
    o.drive_c = ::testing::TempDir();
    emu::assemble_pc(m, o);
    Pty pty(25, 80);
    Terminal term;
    term.open_fds(pty.slave, pty.slave);
    pty.type("abcdefghijklmnopqrst");  // 20 keys; the BIOS buffer holds 15
    // Takes a to o and leaves p to t waiting. Ten pops then free ten slots, and the second call
    // brings in the last five behind k to o.
    term.read_and_decode(*m.keyboard, 0);
    EXPECT_EQ(m.keyboard->free_slots(), 0);
    std::string got;
    uint16_t w;
    // The count is tested before pop, or an eleventh key would be taken out and lost.
    for (int i = 0; i < 10 && m.keyboard->pop(&w); ++i) got += static_cast<char>(w & 0xFF);
    term.read_and_decode(*m.keyboard, 0);
    while (m.keyboard->pop(&w)) got += static_cast<char>(w & 0xFF);
    EXPECT_EQ(got, "abcdefghijklmnopqrst");

    // The screen comes from the emulated video adapter.
    IntRegs r = {};
    for (char c : std::string("Hi")) {
        r.ax = static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(c));  // INT 10h 0Eh teletype
        m.interrupt(0x10, r);
    }
    pty.drain();
    term.draw(*m.video);
    std::string shown = pty.drain();
    EXPECT_NE(shown.find("\x1b[1;1H\x1b[0;37;40mHi  "), std::string::npos) << shown;
    // Terminal columns count from 1: "Hi" fills 1 and 2, which leaves the cursor at 3.
    EXPECT_NE(shown.find("\x1b[1;3H"), std::string::npos) << "cursor after the text";
}

TEST(HostTerminal, PlainModeWritesConsoleBytesAndHasNoKeys) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        Terminal term;
        term.open_fds(-1, p[1]);
        EXPECT_EQ(term.mode(), Terminal::Mode::Plain);
        EXPECT_EQ(term.fd(), -1);
        // B0h has to arrive as that one byte, not as UTF-8, and "partial" has no line end, so it
        // is the draw below that must push it out.
        const std::string text = "\x1b[0;1;33mHello\r\n\xb0partial";
        for (char c : text) term.console_byte(static_cast<uint8_t>(c));
        term.draw(host::blank_frame());  // writes out what was gathered, draws nothing
        // Neither read may find a byte from this: the first must equal the text, and the next byte
        // must be '!'.
        term.bell();
        term.poll_input(0);
        uint16_t w;
        EXPECT_FALSE(term.take_key(&w));
        // Plain mode gives -1, where a terminal with no keys waiting gives 0.
        EXPECT_EQ(term.read_raw(reinterpret_cast<uint8_t*>(&w), 2), -1);
        char buf[256];
        ssize_t n = read(p[0], buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), text);
        term.console_byte('!');
    }  // the end writes out the rest
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, '!');
    close(p[0]);
    close(p[1]);
}

}  // namespace
