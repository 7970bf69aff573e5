// The caller's line on POSIX (see line_transport.h): a serial device, a TCP
// socket, a socket the BBS handed over, or the standard input and output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/host/line_transport.h"
#include "platform/host/posix/serial.h"
#include "platform/host/system.h"

namespace host {

namespace {

// The UART's divisor latch gives 115200 / divisor bps.
constexpr uint32_t UART_CLOCK_BPS = 115200;
// LCR bits.
constexpr uint8_t LCR_WORD_LENGTH = 0x03;  // 00: 5 bits ... 11: 8 bits
constexpr uint8_t LCR_STOP_BITS = 0x04;    // 2 stop bits (1.5 with 5 bits)
constexpr uint8_t LCR_PARITY = 0x08;       // parity enable
constexpr uint8_t LCR_EVEN = 0x10;         // even parity select
constexpr uint8_t LCR_STICK = 0x20;        // stick parity
constexpr uint8_t LCR_BREAK = 0x40;        // set break

struct Speed {
    uint32_t bps;
    speed_t code;
};
constexpr Speed SPEEDS[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},   {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200}, {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

// The standard rate nearest to what the divisor gives (divisor 0 acts as
// 65536 on the 8250).
speed_t speed_for(uint16_t divisor) {
    uint32_t bps = UART_CLOCK_BPS / (divisor == 0 ? 65536u : divisor);
    const Speed* best = &SPEEDS[0];
    for (const Speed& s : SPEEDS) {
        uint32_t d = s.bps > bps ? s.bps - bps : bps - s.bps;
        uint32_t bd = best->bps > bps ? best->bps - bps : bps - best->bps;
        if (d < bd) best = &s;
    }
    return best->code;
}

bool is_socket(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void set_nodelay(int fd) {
    // The door writes an echo at a time; Nagle's wait would delay each.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

addrinfo* resolve_address(const std::string& host_part, const std::string& port, bool passive,
                          std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host_part.empty() ? nullptr : host_part.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        *why = ::gai_strerror(rc);
        return nullptr;
    }
    return list;
}

int listen_and_accept(const std::string& address, const std::string& com, std::string* error,
                      const std::function<void(const std::string&)>& notice, const CallerWait& wait) {
    std::string host_part, port, why;
    if (!split_host_port(address, host_part, port)) {
        *error = com + ": tcp-listen needs HOST:PORT, not \"" + address + "\"";
        return -1;
    }
    addrinfo* list = resolve_address(host_part, port, true, &why);
    if (list == nullptr) {
        *error = com + ": cannot listen on " + address + ": " + why;
        return -1;
    }
    int listener = -1;
    int saved = 0;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        listener = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) {
            saved = errno;
            continue;
        }
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener, a->ai_addr, a->ai_addrlen) == 0 && ::listen(listener, 1) == 0) break;
        saved = errno;
        ::close(listener);
        listener = -1;
    }
    ::freeaddrinfo(list);
    if (listener < 0) {
        *error = com + ": cannot listen on " + address + ": " + std::strerror(saved);
        return -1;
    }
    std::string waiting = com + ": waiting for a caller on " + address;
    if (notice) {
        notice(waiting);
    } else {
        std::fprintf(stderr, "%s\n", waiting.c_str());
    }
    // Waited for elsewhere, the listener does not block: a caller who was
    // gone again before accept() sends the line back to its wait.
    if (wait) ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    int fd;
    for (;;) {
        if (wait && !wait(listener)) {
            fd = -1;
            break;
        }
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
    }
    saved = errno;
    // The call's socket blocks as a line's socket always has (accept4 gives
    // it no O_NONBLOCK of the listener's).
    ::close(listener);
    if (fd < 0) *error = com + ": cannot take a caller on " + address + ": " + std::strerror(saved);
    return fd;
}

int connect_out(const std::string& address, const std::string& com, std::string* error) {
    std::string host_part, port, why;
    if (!split_host_port(address, host_part, port) || host_part.empty()) {
        *error = com + ": tcp needs HOST:PORT, not \"" + address + "\"";
        return -1;
    }
    addrinfo* list = resolve_address(host_part, port, false, &why);
    if (list == nullptr) {
        *error = com + ": cannot connect to " + address + ": " + why;
        return -1;
    }
    int fd = -1;
    int saved = 0;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            saved = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) break;
        saved = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) *error = com + ": cannot connect to " + address + ": " + std::strerror(saved);
    return fd;
}

// A serial device, opened without waiting for carrier and without becoming
// the door's controlling terminal, taken exclusively.
int open_device(const std::string& path, const std::string& com, std::string* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) {
            *error = com + ": " + path + " is in use by another program";
        } else {
            *error = com + ": cannot open " + path + ": " + std::strerror(errno);
        }
        return -1;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        *error = com + ": " + path + " is not a serial device";
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        *error = com + ": " + path + " is in use by another program";
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);  // later opens by others fail with EBUSY
    termios t;
    if (::tcgetattr(fd, &t) != 0) {
        *error = com + ": cannot set up " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void put_back(int fd, const termios& t) { ::tcsetattr(fd, TCSANOW, &t); }

}  // namespace

void uart_format_to_termios(uint16_t divisor, uint8_t lcr, termios& t) {
    ::cfmakeraw(&t);
    // CLOCAL: the modem lines are the door's to read, not the driver's to
    // act on; no HUPCL: the call stays up when the door closes the port.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(HUPCL | CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    static constexpr tcflag_t SIZES[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= SIZES[lcr & LCR_WORD_LENGTH];
    if (lcr & LCR_STOP_BITS) t.c_cflag |= CSTOPB;
    if (lcr & LCR_PARITY) {
        t.c_cflag |= PARENB;
        if ((lcr & LCR_EVEN) == 0) t.c_cflag |= PARODD;
        if (lcr & LCR_STICK) t.c_cflag |= CMSPAR;
    }
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = speed_for(divisor);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
}

namespace {

// Descriptors: one for a socket, a device or a descriptor handed over; the
// standard input and output for stdio.
class FdTransport : public LineTransport {
public:
    FdTransport(LineKind kind, int in_fd, int out_fd, bool owns_fds)
        : kind_(kind), in_fd_(in_fd), out_fd_(out_fd), owns_fds_(owns_fds) {}

    ~FdTransport() override {
        if (restore_) put_back(in_fd_, *restore_);
        if (kind_ == LineKind::Device) ::ioctl(in_fd_, TIOCNXCL);
        if (owns_fds_) {
            ::close(in_fd_);
            if (out_fd_ != in_fd_) ::close(out_fd_);
            wait_handles_changed();
        }
    }

    // The descriptors made ready for the line (see open_transport).
    void set_up() {
        socket_ = is_socket(in_fd_) && is_socket(out_fd_);
        if (socket_) set_nodelay(in_fd_);
        if (owns_fds_) nonblocking_ = set_nonblocking(in_fd_);
        if (!socket_ && !owns_fds_) {
            // A closed pipe must end the call, not the door.
            std::signal(SIGPIPE, SIG_IGN);
        }
        if (kind_ == LineKind::Stdio && ::isatty(in_fd_)) {
            // A BBS that runs its doors on a pseudo-terminal: the caller's keys
            // come one at a time, unechoed, until the door ends.
            termios t;
            if (::tcgetattr(in_fd_, &t) == 0) {
                restore_ = t;
                ::cfmakeraw(&t);
                t.c_cc[VMIN] = 1;
                t.c_cc[VTIME] = 0;
                ::tcsetattr(in_fd_, TCSANOW, &t);
            }
        }
        if (kind_ == LineKind::Device) {
            int bits = 0;
            pty_ = ::ioctl(in_fd_, TIOCMGET, &bits) != 0;
        }
    }

    long read(uint8_t* buffer, size_t n) override {
        ssize_t k;
        do {
            k = socket_ ? ::recv(in_fd_, buffer, n, MSG_DONTWAIT) : ::read(in_fd_, buffer, n);
        } while (k < 0 && errno == EINTR);
        if (k > 0) return static_cast<long>(k);
        // 0: a look said there was something: end of input, or a terminal
        // hung up (a pseudo-terminal whose other end closed).
        if (k == 0) return ENDED;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return NOTHING_NOW;
        return ENDED;  // EIO (a pseudo-terminal's other end closed), ECONNRESET
    }

    long write(const uint8_t* data, size_t n) override {
        for (;;) {
            ssize_t k;
            if (socket_) {
                k = ::send(out_fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            } else if (nonblocking_) {
                k = ::write(out_fd_, data, n);
            } else {
                // A descriptor shared with the BBS keeps its blocking mode:
                // write only what poll() says fits (a pipe takes PIPE_BUF at
                // once).
                pollfd p{out_fd_, POLLOUT, 0};
                if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0)
                    return (p.revents & (POLLERR | POLLHUP)) ? ENDED_ASKING : FULL;
                k = ::write(out_fd_, data, n < PIPE_BUF ? n : PIPE_BUF);
            }
            if (k >= 0) return static_cast<long>(k);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return FULL;
            return ENDED;  // EPIPE, ECONNRESET, EIO: the caller is gone
        }
    }

    bool look(bool* readable, bool* writable) override {
        pollfd p[2];
        int n = 0;
        p[n++] = pollfd{in_fd_, POLLIN, 0};
        int out_slot = 0;
        if (out_fd_ != in_fd_) {
            out_slot = n;
            p[n++] = pollfd{out_fd_, POLLOUT, 0};
        } else {
            p[0].events |= POLLOUT;
        }
        if (::poll(p, static_cast<nfds_t>(n), 0) < 0) return false;
        *readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        *writable = (p[out_slot].revents & POLLOUT) != 0;
        return true;
    }

    int waits(Waitable* out, int capacity, bool want_read, bool want_write) const override {
        if (capacity <= 0) return 0;
        uint8_t in_want = want_read ? WAIT_READ : 0;
        uint8_t out_want = want_write ? WAIT_WRITE : 0;
        if (out_fd_ == in_fd_) {
            if ((in_want | out_want) == 0) return 0;
            out[0] = Waitable{in_fd_, static_cast<uint8_t>(in_want | out_want), 0};
            return 1;
        }
        int n = 0;
        if (in_want != 0) out[n++] = Waitable{in_fd_, in_want, 0};
        if (out_want != 0 && n < capacity) out[n++] = Waitable{out_fd_, out_want, 0};
        return n;
    }

    void wait_writable(int ms) override {
        pollfd p{out_fd_, POLLOUT, 0};
        ::poll(&p, 1, ms);
    }

    WaitHandle handle() const override { return in_fd_; }

    bool has_modem_lines() const override { return kind_ == LineKind::Device && !pty_; }

    void set_control(bool dtr, bool rts) override {
        if (!has_modem_lines()) return;
        int dtr_bit = TIOCM_DTR, rts_bit = TIOCM_RTS;
        ::ioctl(in_fd_, dtr ? TIOCMBIS : TIOCMBIC, &dtr_bit);
        ::ioctl(in_fd_, rts ? TIOCMBIS : TIOCMBIC, &rts_bit);
    }

    void set_format(uint16_t divisor, uint8_t lcr, bool known) override {
        if (kind_ != LineKind::Device) return;
        termios t;
        if (::tcgetattr(in_fd_, &t) != 0) return;
        if (known) {
            uart_format_to_termios(divisor, lcr, t);
        } else {
            // Until the door programs the UART the port keeps the rate and
            // format the BBS left, so the call is not disturbed.
            constexpr tcflag_t KEEP = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
            speed_t in_speed = ::cfgetispeed(&t), out_speed = ::cfgetospeed(&t);
            tcflag_t kept = t.c_cflag & KEEP;
            uart_format_to_termios(divisor, lcr, t);
            t.c_cflag = (t.c_cflag & ~KEEP) | kept;
            ::cfsetispeed(&t, in_speed);
            ::cfsetospeed(&t, out_speed);
        }
        ::tcsetattr(in_fd_, TCSANOW, &t);
        bool want_break = (lcr & LCR_BREAK) != 0;
        if (want_break != break_on_) {
            ::ioctl(in_fd_, want_break ? TIOCSBRK : TIOCCBRK);
            break_on_ = want_break;
        }
    }

    bool modem_inputs(ModemInputs* in) override {
        if (!has_modem_lines()) return false;
        int bits = 0;
        if (::ioctl(in_fd_, TIOCMGET, &bits) != 0) return false;
        in->cts = (bits & TIOCM_CTS) != 0;
        in->dsr = (bits & TIOCM_DSR) != 0;
        in->dcd = (bits & TIOCM_CD) != 0;
        in->ri = (bits & TIOCM_RI) != 0;
        return true;
    }

    std::string peer_address() const override {
        sockaddr_storage a;
        socklen_t len = sizeof a;
        if (!socket_ || ::getpeername(in_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
        char host[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
            return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
        }
        if (a.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
            return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
        }
        return "";
    }

private:
    LineKind kind_;
    int in_fd_;
    int out_fd_;
    bool owns_fds_;
    bool socket_ = false;       // recv/send with MSG_DONTWAIT | MSG_NOSIGNAL
    bool nonblocking_ = false;  // O_NONBLOCK set on a descriptor of our own
    bool pty_ = false;          // a device without modem lines
    bool break_on_ = false;
    std::optional<termios> restore_;  // a terminal on stdio, put back at the end
};

}  // namespace

bool classify_line(const std::string& target, LineKind* kind) {
    auto starts = [&](const char* prefix) { return target.rfind(prefix, 0) == 0; };
    if (starts("tcp-listen:")) {
        *kind = LineKind::Listen;
    } else if (starts("tcp:")) {
        *kind = LineKind::Connect;
    } else if (starts("fd:")) {
        *kind = LineKind::Fd;
    } else if (target == "stdio") {
        *kind = LineKind::Stdio;
    } else if (starts("/") || starts(".")) {
        *kind = LineKind::Device;
    } else {
        return false;
    }
    return true;
}

const char* line_forms() { return "a device path, tcp-listen:HOST:PORT, tcp:HOST:PORT, fd:N or stdio"; }

std::string default_line(int com_index) { return "/dev/ttyS" + std::to_string(com_index); }

std::unique_ptr<LineTransport> open_transport(LineKind kind, const std::string& target, const std::string& com,
                                              std::string* error, const std::function<void(const std::string&)>& notice,
                                              const CallerWait& wait) {
    std::unique_ptr<FdTransport> t;
    switch (kind) {
    case LineKind::Listen: {
        int fd = listen_and_accept(target.substr(11), com, error, notice, wait);
        if (fd < 0) return nullptr;
        t = std::make_unique<FdTransport>(kind, fd, fd, true);
        break;
    }
    case LineKind::Connect: {
        int fd = connect_out(target.substr(4), com, error);
        if (fd < 0) return nullptr;
        t = std::make_unique<FdTransport>(kind, fd, fd, true);
        break;
    }
    case LineKind::Fd: {
        std::string digits = target.substr(3);
        bool ok = !digits.empty() && digits.size() <= 9 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
        if (!ok) {
            *error = com + ": fd: needs a descriptor number, not \"" + digits + "\"";
            return nullptr;
        }
        int fd = std::atoi(digits.c_str());
        if (::fcntl(fd, F_GETFD) < 0) {
            *error = com + ": fd:" + digits + " is not open";
            return nullptr;
        }
        t = std::make_unique<FdTransport>(kind, fd, fd, false);
        break;
    }
    case LineKind::Stdio:
        if (::fcntl(STDIN_FILENO, F_GETFD) < 0 || ::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
            *error = com + ": stdio: the standard input or output is not open";
            return nullptr;
        }
        t = std::make_unique<FdTransport>(kind, STDIN_FILENO, STDOUT_FILENO, false);
        break;
    case LineKind::Device: {
        int fd = open_device(target, com, error);
        if (fd < 0) return nullptr;
        t = std::make_unique<FdTransport>(kind, fd, fd, true);
        break;
    }
    }
    t->set_up();
    return t;
}

}  // namespace host
