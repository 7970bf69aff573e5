// The attaching side of the sysop's console socket.
#include "platform/host/sysop/attach.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/host/sysop/console_protocol.h"
#include "platform/host/terminal.h"

namespace host {

namespace {

// The most one read() takes from the socket. What does not fit stays there, so the next poll()
// reports the socket readable again and the loop comes back for the rest.
constexpr size_t READ_CHUNK = 16384;
constexpr int HINT_REFRESH_MS = 1000;

void say(const std::string& line) { std::fprintf(stderr, "sumbrel attach: %s\n", line.c_str()); }

// Milliseconds on a clock that setting the system time does not move, so a deadline made from it
// keeps its length. 5 s and 250000000 ns give 5250.
int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool ConsoleClient::connect(const std::string& path, std::string* why) {
    // A client may be connected again: the old socket goes first, while the frame, node and last
    // line are reset only once the new connection stands.
    close();
    sockaddr_un addr;
    // The zeroed address and the length check below leave at least one NUL after the path: sizeof
    // sun_path - 1 bytes is the longest path that passes.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *why = path + ": the path is empty or too long for a socket";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    // A Unix socket's connect() never waits for the door: it is taken into
    // the backlog or refused at once (EAGAIN: the backlog is full).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        reader_ = MessageReader();
        frame_ = blank_frame();
        node_.reset();
        version_ = 0;
        ended_ = refused_ = false;
        last_line_.clear();
        return true;
    }
    // Kept before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == ENOENT)
        *why = path + ": no door serves a console there";
    else if (e == ECONNREFUSED)
        *why = path + ": no door is running there (the socket is left from one that ended)";
    else if (e == EACCES || e == EPERM)
        *why = path + ": permission denied: the console is its owner's own";
    else if (e == EAGAIN)
        *why = path + ": the door does not take its consoles";
    else
        *why = path + ": " + std::strerror(e);
    return false;
}

void ConsoleClient::close() {
    // fd_ at -1 marks the client closed: a second call, such as the destructor's after
    // run_attach()'s own, does nothing. ended_ and last_line_ stay as they are, so the door's last
    // words can be read after the close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ConsoleClient::Update ConsoleClient::read() {
    Update u;
    // A client that was never connected or is closed reads as ended, so a caller's loop stops
    // without a test of its own.
    if (fd_ < 0 || ended_) {
        u.ended = ended_ = true;
        return u;
    }
    char buf[READ_CHUNK];
    ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    bool closed = false;
    if (got > 0) {
        reader_.feed(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Zero means the door's end of the socket is closed; errno counts only for a negative
        // result. The three errors excepted mean nothing to read now. Messages already fed are
        // still taken below, so a last line that came before the close is not lost.
        closed = true;
    }
    while (auto msg = reader_.next()) {
        char type = msg->type;
        const std::string& payload = msg->payload;
        if (type == 'V') {
            version_ = decode_version(payload);
            // An older or equal version is accepted. A newer one ends the console with this side's
            // own line as the last one, and the messages behind it are not decoded.
            if (version_ > CONSOLE_PROTOCOL_VERSION) {
                last_line_ = newer_door_line(version_);
                refused_ = true;
                closed = true;
                break;
            }
        } else if (type == 'N') {
            if (auto s = decode_node_state(payload)) {
                if (on_state) on_state(node_, *s);
                node_ = *s;
                u.state = true;
            }
        } else if (type == 'F' && decode_frame(payload, &frame_)) {
            // Each frame is decoded into the same frame_, so several in one read leave the last.
            // One that does not decode raises no flag.
            u.frame = true;
        } else if (type == 'B') {
            u.bell = true;
        } else if (type == 'M' || type == 'R') {
            // Both types end the console with the payload as the last line; only 'R' marks it
            // refused, which run_attach() turns into exit code 1.
            last_line_ = payload;
            refused_ = type == 'R';
            closed = true;
            break;
        }
    }
    if (closed) {
        u.ended = ended_ = true;
        close();
    }
    return u;
}

bool ConsoleClient::send_keys(const uint8_t* p, size_t n) {
    // One deadline for the whole call, not for each send: if the first wait used 150 of the 200
    // ms, the next poll() gets 50.
    int64_t until = monotonic_ms() + KEY_SEND_WAIT_MS;
    while (n > 0 && fd_ >= 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t left = until - monotonic_ms();
            struct pollfd pf = {fd_, POLLOUT, 0};
            if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
            continue;
        }
        return false;
    }
    return n == 0;
}

AttachEnd attach_console(Terminal& term, ConsoleClient& console, const std::string& hint,
                         const std::string& detach_words, const std::string& first_keys,
                         const AttachCompanion* companion) {
    // The node and what it does lead the hint row, kept up to date once a
    // second (a page counts down).
    auto footer = [&] {
        const std::optional<NodeState>& node = console.node();
        if (!node) return hint;
        // A tcp-listen door waiting for its caller has read no drop file yet.
        std::string number = node->node > 0 ? "node " + std::to_string(node->node) : std::string("the node");
        return number + " " + (node->caller.empty() ? "-" : node->caller) + ", " +
               describe_activity(*node, static_cast<int64_t>(std::time(nullptr))) + " | " + detach_words;
    };
    term.set_footer(footer());
    // The newest frame at once (a blank screen from a door still waiting
    // for its caller on a tcp-listen line: it sends its first frame then).
    term.draw(console.frame());
    if (!first_keys.empty()) console.send_keys(reinterpret_cast<const uint8_t*>(first_keys.data()), first_keys.size());
    std::vector<pollfd> fds;
    for (;;) {
        if (console.ended()) return AttachEnd::DoorEnded;
        fds.clear();
        // The order is relied on below: the console is fds[0], the terminal fds[1], and a
        // companion's own start at 2. The list is built anew each round, so a companion may add a
        // different set each time.
        fds.push_back({console.fd(), POLLIN, 0});
        fds.push_back({term.fd(), POLLIN, 0});
        if (companion != nullptr && companion->add_fds) companion->add_fds(fds);
        // Without a node state the footer is the fixed hint, so there is nothing to refresh and
        // the wait has no limit.
        int n = ::poll(fds.data(), fds.size(), console.node() ? HINT_REFRESH_MS : -1);
        if (n < 0) {
            // A signal: SIGWINCH, after which the frame is drawn to the new size.
            if (errno == EINTR) term.draw(console.frame());
            continue;
        }
        if (companion != nullptr && companion->woke) companion->woke(fds, 2);
        if (n == 0) {
            term.set_footer(footer());
            term.draw(console.frame());
            continue;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ConsoleClient::Update u = console.read();
            if (u.bell) term.bell();
            if (u.state) term.set_footer(footer());
            // Only the newest of the frames that came together is drawn.
            if (u.frame || u.state) term.draw(console.frame());
            if (u.ended) return AttachEnd::DoorEnded;
        }
        if (term.fd() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t keys[256];
            int got = term.read_raw(keys, static_cast<int>(sizeof keys));
            if (got < 0) return AttachEnd::TerminalGone;
            // Bytes before the detach key still go to the door, those after it are dropped: of
            // 'a', 'b', Ctrl-], 'c' the door is sent two bytes and the loop returns Detached.
            const void* at = std::memchr(keys, DETACH_KEY, static_cast<size_t>(got));
            size_t send =
                at != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(at) - keys) : static_cast<size_t>(got);
            if (send > 0) console.send_keys(keys, send);
            if (at != nullptr) return AttachEnd::Detached;
        }
    }
}

int run_attach(const char* path) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        say("standard input and output must be a terminal");
        return 2;
    }
    ConsoleClient console;
    std::string why;
    if (!console.connect(path, &why)) {
        say(why);
        return 1;
    }

    Terminal term;
    term.open_fds(STDIN_FILENO, STDOUT_FILENO);
    AttachEnd end =
        attach_console(term, console, std::string("sumbrel attach ") + path + ": Ctrl-] detaches, the door runs on",
                       "Ctrl-] detaches");
    console.close();
    // The restore comes before the lines below are printed, so they land on the terminal as it was
    // and not on the console's screen.
    term.restore();
    // The restored terminal's cursor is on the footer's row: the last line
    // goes there in its place.
    const char* clear_line = "\r\x1b[K";
    const std::string& last = console.last_line();
    if (end == AttachEnd::Detached) {
        std::printf("%ssumbrel attach: detached; the door runs on.\n", clear_line);
    } else if (!last.empty()) {
        // The door's own lines begin "sumbrel: "; this sumbrel's refusal does not.
        bool ours = last.rfind("sumbrel", 0) != 0;
        std::printf("%s%s%s\n", clear_line, ours ? "sumbrel attach: " : "", last.c_str());
    } else {
        std::printf("%ssumbrel attach: the door closed the console.\n", clear_line);
    }
    std::fflush(stdout);
    return console.refused() ? 1 : 0;
}

}  // namespace host
