// The attaching side of the sysop's console socket.
#include "platform/host/sysop/attach.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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

constexpr size_t READ_CHUNK = 16384;
constexpr int HINT_REFRESH_MS = 1000;

void say(const std::string& line) { std::fprintf(stderr, "sumbrel attach: %s\n", line.c_str()); }

// A connected socket, or -1 with the reason said.
int connect_console(const char* path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof addr.sun_path) {
        say(std::string(path) + ": the path is empty or too long for a socket");
        return -1;
    }
    std::memcpy(addr.sun_path, path, n);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say(std::strerror(errno));
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int e = errno;
    ::close(fd);
    if (e == ENOENT)
        say(std::string(path) + ": no door serves a console there");
    else if (e == ECONNREFUSED)
        say(std::string(path) + ": no door is running there (the socket is left from one that ended)");
    else if (e == EACCES || e == EPERM)
        say(std::string(path) + ": permission denied: the console is its owner's own");
    else
        say(std::string(path) + ": " + std::strerror(e));
    return -1;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int run_attach(const char* path) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        say("standard input and output must be a terminal");
        return 2;
    }
    int sock = connect_console(path);
    if (sock < 0) return 1;

    Terminal term;
    term.open_fds(STDIN_FILENO, STDOUT_FILENO);
    const std::string hint = std::string("sumbrel attach ") + path + ": Ctrl-] detaches, the door runs on";
    term.set_footer(hint);
    // A blank screen and the hint at once: a door still waiting for its
    // caller on a tcp-listen line sends its first frame only then.
    Frame frame = blank_frame();
    term.draw(frame);
    MessageReader reader;
    std::optional<NodeState> node;
    // The node and what it does lead the hint row, kept up to date once a
    // second (a page counts down).
    auto footer = [&] {
        if (!node) return hint;
        return "node " + std::to_string(node->node) + " " + (node->caller.empty() ? "-" : node->caller) + ", " +
               describe_activity(*node, static_cast<int64_t>(std::time(nullptr))) + " | Ctrl-] detaches";
    };
    std::string last_line;  // the door's last line
    bool refused = false;
    bool detached = false;
    bool door_gone = false;
    while (!detached && !door_gone) {
        struct pollfd fds[2] = {{sock, POLLIN, 0}, {term.fd(), POLLIN, 0}};
        int n = ::poll(fds, term.fd() >= 0 ? 2 : 1, node ? HINT_REFRESH_MS : -1);
        if (n < 0) {
            // A signal: SIGWINCH, after which the frame is drawn to the new size.
            if (errno == EINTR) term.draw(frame);
            continue;
        }
        if (n == 0) {
            term.set_footer(footer());
            term.draw(frame);
            continue;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[READ_CHUNK];
            ssize_t got = ::recv(sock, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                door_gone = true;
            } else {
                reader.feed(buf, static_cast<size_t>(got));
            }
            bool new_frame = false;
            while (auto msg = reader.next()) {
                char type = msg->type;
                const std::string& payload = msg->payload;
                if (type == 'V' && decode_version(payload) > CONSOLE_PROTOCOL_VERSION) {
                    last_line = "sumbrel attach: the door speaks console protocol " +
                                std::to_string(decode_version(payload)) + ", newer than this sumbrel's " +
                                std::to_string(CONSOLE_PROTOCOL_VERSION) + ": use the door's own sumbrel";
                    refused = true;
                    door_gone = true;
                    break;
                }
                if (type == 'N') {
                    if (auto s = decode_node_state(payload)) {
                        node = *s;
                        term.set_footer(footer());
                        new_frame = true;
                    }
                } else if (type == 'F' && decode_frame(payload, &frame)) {
                    new_frame = true;
                } else if (type == 'B') {
                    term.bell();
                } else if (type == 'M' || type == 'R') {
                    last_line = payload;
                    refused = type == 'R';
                    door_gone = true;
                }
            }
            // Only the newest of the frames that came together is drawn.
            if (new_frame) term.draw(frame);
        }
        if (term.fd() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t keys[256];
            int got = term.read_raw(keys, static_cast<int>(sizeof keys));
            if (got < 0) break;  // this terminal has gone
            const void* at = std::memchr(keys, DETACH_KEY, static_cast<size_t>(got));
            size_t send = at != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(at) - keys)
                                        : static_cast<size_t>(got);
            if (at != nullptr) detached = true;
            if (send > 0 && !send_all(sock, keys, send)) door_gone = true;
        }
    }
    ::close(sock);
    term.restore();
    // The restored terminal's cursor is on the footer's row: the last line
    // goes there in its place.
    const char* clear_line = "\r\x1b[K";
    if (detached) {
        std::printf("%ssumbrel attach: detached; the door runs on.\n", clear_line);
    } else if (!last_line.empty()) {
        std::printf("%s%s\n", clear_line, last_line.c_str());
    } else {
        std::printf("%ssumbrel attach: the door closed the console.\n", clear_line);
    }
    std::fflush(stdout);
    return refused ? 1 : 0;
}

}  // namespace host
