// The caller's line: a serial device, a TCP socket, a socket the BBS handed
// over, or the standard input and output, behind the UART's line interface.
#include "platform/host/lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace host {

namespace {

// How often service() looks at the descriptors and at a device's modem lines
// while the door is busy; an idle door is woken by poll() instead.
constexpr emu::Nanos CHECK_INTERVAL = 1000000;        // 1 ms
constexpr emu::Nanos MODEM_INTERVAL = 10000000;       // 10 ms
// A busy door's gathered bytes are written at a look once the oldest has
// waited this long (or the gather buffer is full), and else when the door
// sleeps: a long display reaches the caller as it goes, as the sysop's
// screen is drawn, in a few large writes instead of one per look; a paced
// line's FIFO's worth goes in one write (see HostLine::run_ahead).
constexpr emu::Nanos FLUSH_AGE = 10000000;    // 10 ms
// How long the end of the line waits for a slow caller to take the last bytes.
constexpr int FINAL_FLUSH_MS = 2000;
constexpr size_t READ_CHUNK = 512;

// The UART's divisor latch gives 115200 / divisor bps.
constexpr uint32_t UART_CLOCK_BPS = 115200;
// LCR bits.
constexpr uint8_t LCR_WORD_LENGTH = 0x03;  // 00: 5 bits ... 11: 8 bits
constexpr uint8_t LCR_STOP_BITS = 0x04;    // 2 stop bits (1.5 with 5 bits)
constexpr uint8_t LCR_PARITY = 0x08;       // parity enable
constexpr uint8_t LCR_EVEN = 0x10;         // even parity select
constexpr uint8_t LCR_STICK = 0x20;        // stick parity
constexpr uint8_t LCR_BREAK = 0x40;        // set break

// FCR bit 0: the 16550's FIFOs are on.
constexpr uint8_t FCR_ENABLE = 0x01;
constexpr int FIFO_SIZE = 16;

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

std::string com_name(int com_index) { return "COM" + std::to_string(com_index + 1); }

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

// "HOST:PORT" (HOST may be empty or [v6]).
bool split_host_port(const std::string& text, std::string& host_part, std::string& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host_part = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']')
        host_part = host_part.substr(1, host_part.size() - 2);
    if (port.empty()) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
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

// ------------------------------------------------------------ the factory

const char* HostLine::kind_name() const {
    switch (kind_) {
    case Kind::Device: return "serial";
    case Kind::Listen: return "tcp-listen";
    case Kind::Connect: return "tcp";
    case Kind::Fd: return "fd";
    case Kind::Stdio: return "stdio";
    }
    return "serial";
}

std::string HostLine::peer_address() const {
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

std::unique_ptr<HostLine> open_line(int com_index, const char* setting_or_null, std::string* error,
                                    const std::function<void(const std::string&)>& notice,
                                    const CallerWait& wait_for_caller) {
    std::string scratch;
    if (error == nullptr) error = &scratch;
    error->clear();
    const std::string com = com_name(com_index);
    std::string setting = setting_or_null != nullptr ? setting_or_null : "";
    if (setting.empty()) setting = "/dev/ttyS" + std::to_string(com_index);

    // Options are the comma-separated words at the end.
    bool telnet = false, utf8 = false, baud = false;
    uint16_t divisor = 0;  // baud=RATE
    std::string target = setting;
    size_t comma = setting.find(',');
    if (comma != std::string::npos) {
        target = setting.substr(0, comma);
        std::string rest = setting.substr(comma + 1);
        while (true) {
            size_t next = rest.find(',');
            std::string word = rest.substr(0, next);
            if (word == "telnet") {
                telnet = true;
            } else if (word == "utf8") {
                utf8 = true;
            } else if (word == "baud") {
                baud = true;
            } else if (word.rfind("baud=", 0) == 0) {
                // The rate the BBS left the port at: one the divisor latch
                // can give exactly (115200 / divisor).
                std::string digits = word.substr(5);
                long rate = digits.empty() || digits.size() > 6 ||
                                    digits.find_first_not_of("0123456789") != std::string::npos
                                ? 0
                                : std::atol(digits.c_str());
                if (rate < 2 || rate > static_cast<long>(UART_CLOCK_BPS) || UART_CLOCK_BPS % rate != 0) {
                    *error = com + ": baud= needs a rate 115200 / N gives (115200, 57600, 38400 ... 2400 ...), not \"" +
                             digits + "\"";
                    return nullptr;
                }
                baud = true;
                divisor = static_cast<uint16_t>(UART_CLOCK_BPS / rate);
            } else {
                *error = com + ": unknown option \"" + word + "\" in \"" + setting +
                         "\" (telnet, utf8, baud or baud=RATE)";
                return nullptr;
            }
            if (next == std::string::npos) break;
            rest = rest.substr(next + 1);
        }
    }

    std::unique_ptr<HostLine> line;
    auto starts = [&](const char* prefix) { return target.rfind(prefix, 0) == 0; };
    if (starts("tcp-listen:")) {
        int fd = listen_and_accept(target.substr(11), com, error, notice, wait_for_caller);
        if (fd < 0) return nullptr;
        line.reset(new HostLine(HostLine::Kind::Listen, fd, fd, true));
    } else if (starts("tcp:")) {
        int fd = connect_out(target.substr(4), com, error);
        if (fd < 0) return nullptr;
        line.reset(new HostLine(HostLine::Kind::Connect, fd, fd, true));
    } else if (starts("fd:")) {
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
        line.reset(new HostLine(HostLine::Kind::Fd, fd, fd, false));
    } else if (target == "stdio") {
        if (::fcntl(STDIN_FILENO, F_GETFD) < 0 || ::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
            *error = com + ": stdio: the standard input or output is not open";
            return nullptr;
        }
        line.reset(new HostLine(HostLine::Kind::Stdio, STDIN_FILENO, STDOUT_FILENO, false));
    } else if (starts("/") || starts(".")) {
        if (telnet || divisor != 0) {
            *error = com + ": " + (telnet ? "telnet" : "baud=") + " is for sockets, not the serial device " + target;
            return nullptr;
        }
        int fd = open_device(target, com, error);
        if (fd < 0) return nullptr;
        line.reset(new HostLine(HostLine::Kind::Device, fd, fd, true));
    } else {
        *error = com + ": \"" + setting +
                 "\" is not a line (a device path, tcp-listen:HOST:PORT, tcp:HOST:PORT, fd:N or stdio)";
        return nullptr;
    }

    HostLine& l = *line;
    l.socket_ = is_socket(l.in_fd_) && is_socket(l.out_fd_);
    if (l.socket_) set_nodelay(l.in_fd_);
    if (l.owns_fds_) l.nonblocking_ = set_nonblocking(l.in_fd_);
    if (!l.socket_ && !l.owns_fds_) {
        // A closed pipe must end the call, not the door.
        std::signal(SIGPIPE, SIG_IGN);
    }
    if (l.kind_ == HostLine::Kind::Stdio && ::isatty(l.in_fd_)) {
        // A BBS that runs its doors on a pseudo-terminal: the caller's keys
        // come one at a time, unechoed, until the door ends.
        termios t;
        if (::tcgetattr(l.in_fd_, &t) == 0) {
            l.restore_ = t;
            ::cfmakeraw(&t);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            ::tcsetattr(l.in_fd_, TCSANOW, &t);
        }
    }
    if (l.kind_ == HostLine::Kind::Device) {
        int bits = 0;
        l.pty_ = ::ioctl(l.in_fd_, TIOCMGET, &bits) != 0;
        l.apply_format();
        l.read_modem_lines();
    }
    if (telnet) {
        // On a handed-over socket the BBS has already negotiated.
        l.telnet_.emplace(l.kind_ != HostLine::Kind::Fd);
        std::vector<uint8_t> greeting;
        l.telnet_->start(greeting);
        l.out_.insert(l.out_.end(), greeting.begin(), greeting.end());
        l.flush();
    }
    l.utf8_ = utf8;
    // A serial device has the real line's rate; a socket or stdio has none
    // unless the sysop asked for the old feel.
    l.paced_ = baud || l.kind_ == HostLine::Kind::Device;
    if (divisor != 0) l.initial_divisor_ = l.divisor_ = divisor;
    return line;
}

// ------------------------------------------------------------------ line

HostLine::HostLine(Kind kind, int in_fd, int out_fd, bool owns_fds)
    : kind_(kind), in_fd_(in_fd), out_fd_(out_fd), owns_fds_(owns_fds) {}

HostLine::~HostLine() {
    // The door's last words (a goodbye before it exits) reach the caller.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (carrier_ && pending() > 0) {
        flush();
        if (!carrier_ || pending() == 0) break;
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        long spent = (t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= FINAL_FLUSH_MS) break;
        pollfd p{out_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(FINAL_FLUSH_MS - spent));
    }
    if (restore_) put_back(in_fd_, *restore_);
    if (kind_ == Kind::Device) ::ioctl(in_fd_, TIOCNXCL);
    if (owns_fds_) {
        ::close(in_fd_);
        if (out_fd_ != in_fd_) ::close(out_fd_);
    }
}

void HostLine::hang_up() {
    held_.clear();
    lose_carrier();
}

void HostLine::lose_carrier() {
    carrier_ = false;
    out_.clear();
    out_head_ = 0;
}

// ---------------------------------------------------------------- transmit

void HostLine::transmit(uint8_t byte) {
    if (!carrier_) return;  // nobody is there to hear it
    // Stamped at the next service(): the last one's time may be a sleep
    // ago, which would make a byte that has just come look old.
    if (pending() == 0) gathered_at_ = emu::NEVER;
    if (utf8_) {
        // UTF-8 never holds an FFh, so there is no IAC to double.
        cp437_to_utf8(byte, out_);
    } else if (telnet_) {
        TelnetFilter::encode(byte, out_);
    } else {
        out_.push_back(byte);
    }
    if (pending() >= gather_limit() && writable_) flush();
}

void HostLine::flush() {
    while (carrier_ && pending() > 0) {
        const uint8_t* data = out_.data() + out_head_;
        size_t n = pending();
        ssize_t k;
        if (socket_) {
            k = ::send(out_fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (nonblocking_) {
            k = ::write(out_fd_, data, n);
        } else {
            // A descriptor shared with the BBS keeps its blocking mode: write
            // only what poll() says fits (a pipe takes PIPE_BUF at once).
            pollfd p{out_fd_, POLLOUT, 0};
            if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
                if (p.revents & (POLLERR | POLLHUP)) lose_carrier();
                writable_ = false;
                break;
            }
            k = ::write(out_fd_, data, n < PIPE_BUF ? n : PIPE_BUF);
        }
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Full: the next try waits for poll() to say there is room.
                writable_ = false;
                break;
            }
            lose_carrier();  // EPIPE, ECONNRESET, EIO: the caller is gone
            return;
        }
        out_head_ += static_cast<size_t>(k);
    }
    if (out_head_ == out_.size()) {
        out_.clear();
        out_head_ = 0;
        writable_ = true;
        answer_due_ = false;
    } else if (out_head_ >= TX_HIGH_WATER) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_head_));
        out_head_ = 0;
    }
}

// -------------------------------------------------------- control, format

void HostLine::set_control(bool dtr, bool rts) {
    if (kind_ != Kind::Device || pty_) return;
    int dtr_bit = TIOCM_DTR, rts_bit = TIOCM_RTS;
    ::ioctl(in_fd_, dtr ? TIOCMBIS : TIOCMBIC, &dtr_bit);
    ::ioctl(in_fd_, rts ? TIOCMBIS : TIOCMBIC, &rts_bit);
}

void HostLine::set_format(uint16_t divisor, uint8_t lcr) {
    divisor_ = divisor;
    lcr_ = lcr;
    format_known_ = true;
    if (kind_ == Kind::Device) apply_format();
}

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

void HostLine::apply_format() {
    termios t;
    if (::tcgetattr(in_fd_, &t) != 0) return;
    if (format_known_) {
        uart_format_to_termios(divisor_, lcr_, t);
    } else {
        // Until the door programs the UART the port keeps the rate and
        // format the BBS left, so the call is not disturbed.
        constexpr tcflag_t KEEP = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
        speed_t in_speed = ::cfgetispeed(&t), out_speed = ::cfgetospeed(&t);
        tcflag_t kept = t.c_cflag & KEEP;
        uart_format_to_termios(divisor_, lcr_, t);
        t.c_cflag = (t.c_cflag & ~KEEP) | kept;
        ::cfsetispeed(&t, in_speed);
        ::cfsetospeed(&t, out_speed);
    }
    ::tcsetattr(in_fd_, TCSANOW, &t);
    bool want_break = (lcr_ & LCR_BREAK) != 0;
    if (want_break != break_on_) {
        ::ioctl(in_fd_, want_break ? TIOCSBRK : TIOCCBRK);
        break_on_ = want_break;
    }
}

void HostLine::read_modem_lines() {
    if (pty_) return;
    int bits = 0;
    if (::ioctl(in_fd_, TIOCMGET, &bits) != 0) return;
    dev_cts_ = (bits & TIOCM_CTS) != 0;
    dev_dsr_ = (bits & TIOCM_DSR) != 0;
    dev_dcd_ = (bits & TIOCM_CD) != 0;
    dev_ri_ = (bits & TIOCM_RI) != 0;
}

// ----------------------------------------------------------------- receive

void HostLine::received(const uint8_t* bytes, size_t n) {
    std::vector<uint8_t> data;
    if (telnet_) {
        std::vector<uint8_t> answers;
        telnet_->decode(bytes, n, data, answers);
        out_.insert(out_.end(), answers.begin(), answers.end());
        // An answer goes out at this look, not at the door's next sleep.
        if (!answers.empty()) answer_due_ = true;
    } else {
        data.assign(bytes, bytes + n);
    }
    if (utf8_) {
        std::vector<uint8_t> cp437;
        decoder_.decode(data.data(), data.size(), cp437);
        data.swap(cp437);
    }
    held_.insert(held_.end(), data.begin(), data.end());
}

void HostLine::read_some() {
    uint8_t buf[READ_CHUNK];
    size_t room = RX_HOLD_MAX > held_.size() ? RX_HOLD_MAX - held_.size() : 0;
    size_t want = room < sizeof buf ? room : sizeof buf;
    if (want == 0) return;
    ssize_t k;
    do {
        k = socket_ ? ::recv(in_fd_, buf, want, MSG_DONTWAIT) : ::read(in_fd_, buf, want);
    } while (k < 0 && errno == EINTR);
    if (k > 0) {
        received(buf, static_cast<size_t>(k));
        return;
    }
    if (k == 0) {
        // poll() said there was something: end of input, or a terminal
        // hung up (a pseudo-terminal whose other end closed).
        lose_carrier();
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    lose_carrier();  // EIO (a pseudo-terminal's other end closed), ECONNRESET
}

void HostLine::pump(emu::Nanos now) {
    if (!carrier_) return;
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
    if (::poll(p, static_cast<nfds_t>(n), 0) < 0) return;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) read_some();
    writable_ = (p[out_slot].revents & POLLOUT) != 0;
    if (!carrier_ || !writable_) return;
    // The bytes gather until the door sleeps (HostWiring::idle flushes),
    // the buffer is full, or the oldest has waited long enough.
    if (flush_due(now)) flush();
}

bool HostLine::flush_due(emu::Nanos now) const {
    if (pending() == 0) return false;
    if (answer_due_ || pending() >= gather_limit()) return true;
    return gathered_at_ != emu::NEVER && now - gathered_at_ >= FLUSH_AGE;
}

// -------------------------------------------------------- feeding the UART

int HostLine::receive_capacity(const emu::Uart& uart) {
    bool fifo = uart.chip() == emu::UartChip::U16550 && (uart.registers().fcr & FCR_ENABLE) != 0;
    return fifo ? FIFO_SIZE : 1;
}

int HostLine::receive_room(const emu::Uart& uart) const {
    // The bytes wait for the door, as a modem's would for a port that is
    // not listening; the door's opening wakes the machine anyway.
    if (!uart.opened()) return 0;
    int room = receive_capacity(uart) - uart.rx_waiting();
    if (receive_room_) {
        // What the UART holds now goes into the door's buffer next.
        int beyond = receive_room_(uart) - uart.rx_waiting();
        if (beyond < room) room = beyond;
    }
    return room > 0 ? room : 0;
}

void HostLine::feed(emu::Uart& uart, emu::Nanos now) {
    if (held_.empty()) return;
    int room = receive_room(uart);
    if (!paced_) {
        // No character time: the bytes enter as fast as there is room.
        for (; room > 0 && !held_.empty(); --room) {
            uart.receive(held_.front());
            held_.pop_front();
        }
        return;
    }
    int capacity = receive_capacity(uart);
    emu::Nanos char_time = uart.char_time();
    // After a quiet spell a burst may fill the receive buffer at once, as
    // bytes that came while the door was busy would have; then one per
    // character time.
    emu::Nanos earliest = now - (capacity - 1) * char_time;
    if (feed_time_ < earliest) feed_time_ = earliest;
    for (; room > 0 && !held_.empty() && feed_time_ <= now; --room) {
        uart.receive(held_.front());
        held_.pop_front();
        feed_time_ += char_time;
    }
}

void HostLine::set_inputs(emu::Uart& uart) {
    bool cts, dsr, dcd, ri;
    // Bytes that came before the end of the call are delivered first.
    bool alive = carrier_ || (!held_.empty() && uart.opened());
    if (kind_ == Kind::Device && !pty_) {
        cts = dev_cts_;
        dsr = dev_dsr_;
        dcd = dev_dcd_ && alive;
        ri = dev_ri_;
    } else {
        cts = alive && writable_ && pending() < (paced_ ? TX_HIGH_WATER : UNPACED_HIGH_WATER);
        if (kind_ == Kind::Device) cts = alive;  // a pty takes what it is given
        dsr = true;
        dcd = alive;
        ri = false;
    }
    if (inputs_set_ && cts == last_cts_ && dsr == last_dsr_ && dcd == last_dcd_ && ri == last_ri_) return;
    inputs_set_ = true;
    last_cts_ = cts;
    last_dsr_ = dsr;
    last_dcd_ = dcd;
    last_ri_ = ri;
    uart.set_modem_inputs(cts, dsr, dcd, ri);
}

void HostLine::service(emu::Uart& uart, emu::Nanos now, bool known_quiet) {
    uart_ = &uart;
    now_ = now;
    if (gathered_at_ == emu::NEVER && pending() > 0) gathered_at_ = now;
    if (now >= next_check_) {
        next_check_ = now + CHECK_INTERVAL;
        // The poll just done found nothing to read and no hang-up; with
        // nothing due to be written and CTS up, asking again would tell the
        // same.
        if (!(known_quiet && !flush_due(now) && writable_)) pump(now);
    } else if (pending() >= gather_limit() && writable_) {
        flush();
    }
    if (kind_ == Kind::Device && !pty_ && now >= next_modem_) {
        next_modem_ = now + MODEM_INTERVAL;
        read_modem_lines();
    }
    feed(uart, now);
    set_inputs(uart);
}

// ------------------------------------------------------------- for poll()

int HostLine::fd() const { return carrier_ ? in_fd_ : -1; }

int HostLine::poll_fds(pollfd* fds, int capacity) const {
    if (!carrier_ || capacity <= 0) return 0;
    short in_events = held_.size() < RX_HOLD_MAX ? POLLIN : 0;
    short out_events = (pending() > 0 || !writable_) ? POLLOUT : 0;
    if (out_fd_ == in_fd_) {
        if ((in_events | out_events) == 0) return 0;
        fds[0] = pollfd{in_fd_, static_cast<short>(in_events | out_events), 0};
        return 1;
    }
    int n = 0;
    if (in_events != 0) fds[n++] = pollfd{in_fd_, in_events, 0};
    if (out_events != 0 && n < capacity) fds[n++] = pollfd{out_fd_, out_events, 0};
    return n;
}

emu::Nanos HostLine::run_ahead(const emu::Uart& uart) const {
    if (!paced_ || !carrier_ || (!uart.transmitting() && held_.empty())) return 0;
    return std::max(RUN_AHEAD_CHARS * uart.char_time(), RUN_AHEAD_MIN);
}

emu::Nanos HostLine::next_deadline() const {
    // With no room the door's reading makes room, and the next look after
    // it feeds on; the UART has not been seen before the first service.
    if (held_.empty() || uart_ == nullptr || receive_room(*uart_) == 0) return emu::NEVER;
    return paced_ ? feed_time_ : 0;
}

bool names_stdio(const char* setting) {
    return setting != nullptr && std::strncmp(setting, "stdio", 5) == 0 && (setting[5] == '\0' || setting[5] == ',');
}

}  // namespace host
