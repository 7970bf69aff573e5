// The attaching side of the sysop's console socket.
#include "platform/host/sysop/attach.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host/sysop/console_server.h"
#include "platform/host/terminal.h"

namespace host {

namespace {

constexpr size_t READ_CHUNK = 16384;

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
    term.set_footer(std::string("sumbrel attach ") + path + ": Ctrl-] detaches, the door runs on");
    // A blank screen and the hint at once: a door still waiting for its
    // caller on a tcp-listen line sends its first frame only then.
    Frame frame = blank_frame();
    term.draw(frame);
    std::string in;
    std::string last_line;  // the door's last line
    bool refused = false;
    bool detached = false;
    bool door_gone = false;
    while (!detached && !door_gone) {
        struct pollfd fds[2] = {{sock, POLLIN, 0}, {term.fd(), POLLIN, 0}};
        int n = ::poll(fds, term.fd() >= 0 ? 2 : 1, -1);
        if (n < 0) {
            // A signal: SIGWINCH, after which the frame is drawn to the new size.
            if (errno == EINTR) term.draw(frame);
            continue;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[READ_CHUNK];
            ssize_t got = ::recv(sock, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                door_gone = true;
            } else {
                in.append(buf, static_cast<size_t>(got));
            }
            bool new_frame = false;
            while (in.size() >= MESSAGE_HEADER) {
                size_t len = (static_cast<uint8_t>(in[1]) << 8) | static_cast<uint8_t>(in[2]);
                if (in.size() < MESSAGE_HEADER + len) break;
                char type = in[0];
                std::string payload = in.substr(MESSAGE_HEADER, len);
                in.erase(0, MESSAGE_HEADER + len);
                if (type == 'F' && decode_frame(payload, &frame)) {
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
