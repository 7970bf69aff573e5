// The caller's line on Windows (see line_transport.h): a TCP socket the door
// listens or connects with, a socket or a COM port's handle the board hands
// over (DOOR32.SYS), or a COM port opened through the communications API.
//
// Waiting: a socket is tied to an event with WSAEventSelect (which makes it
// non-blocking while the door runs; a handed-over socket is put back to
// blocking at the end, as boards create them), a COM port the door opens
// to the events of its overlapped read, write and WaitCommEvent. A COM handle
// the board hands over may not be open for overlapped use: it is read
// without waiting at each of the wiring's looks (at least once a BIOS tick)
// and gives no event of its own.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/line_transport.h"
#include "platform/host/win32/error_text.h"
#include "platform/host/win32/comm_mapping.h"

namespace host {

namespace {

using win32::error_text;

constexpr bool same(win32::CommParity p, int n) { return static_cast<int>(p) == n; }
constexpr bool same(win32::CommStopBits b, int n) { return static_cast<int>(b) == n; }
static_assert(same(win32::CommParity::None, NOPARITY) && same(win32::CommParity::Odd, ODDPARITY) &&
              same(win32::CommParity::Even, EVENPARITY) && same(win32::CommParity::Mark, MARKPARITY) &&
              same(win32::CommParity::Space, SPACEPARITY));
static_assert(same(win32::CommStopBits::One, ONESTOPBIT) && same(win32::CommStopBits::OneHalf, ONE5STOPBITS) &&
              same(win32::CommStopBits::Two, TWOSTOPBITS));
static_assert(win32::COMM_STATUS_CTS == MS_CTS_ON && win32::COMM_STATUS_DSR == MS_DSR_ON &&
              win32::COMM_STATUS_RING == MS_RING_ON && win32::COMM_STATUS_RLSD == MS_RLSD_ON);

bool winsock_ready(std::string* why) {
    static int started = -1;
    if (started < 0) {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : 0;
    }
    if (!started) *why = "Winsock did not start";
    return started == 1;
}

// Whether the board hands over its socket to be re-adopted whatever it
// answers (SUMBREL_SOCKET_READOPT=1): for a board whose inherited sockets
// receive but fail to send, and for tests of the re-adopting.
bool readopt_forced() {
    const char* v = std::getenv("SUMBREL_SOCKET_READOPT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// --------------------------------------------------------------- sockets

class SocketTransport : public LineTransport {
public:
    // handed_over: the board's socket (or the door's own copy of it): never
    // closed or shut down, and put back to blocking at the end.
    SocketTransport(LineKind kind, SOCKET s, bool handed_over) : kind_(kind), s_(s), handed_over_(handed_over) {
        // The door writes an echo at a time; Nagle's wait would delay each.
        BOOL one = TRUE;
        ::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        event_ = ::WSACreateEvent();
        ::WSAEventSelect(s_, event_, FD_READ | FD_WRITE | FD_CLOSE);
    }

    ~SocketTransport() override {
        ::WSAEventSelect(s_, nullptr, 0);
        ::WSACloseEvent(event_);
        if (handed_over_) {
            u_long blocking = 0;
            ::ioctlsocket(s_, FIONBIO, &blocking);
            // Not closed: the board keeps its call (a copy of the board's
            // socket goes with the door's process).
        } else {
            ::closesocket(s_);
        }
    }

    long read(uint8_t* buffer, size_t n) override {
        int k = ::recv(s_, reinterpret_cast<char*>(buffer), static_cast<int>(n), 0);
        if (k > 0) return k;
        if (k == 0) return ENDED;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? NOTHING_NOW : ENDED;
    }

    long write(const uint8_t* bytes, size_t n) override {
        int k = ::send(s_, reinterpret_cast<const char*>(bytes), static_cast<int>(n), 0);
        if (k >= 0) return k;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? FULL : ENDED;
    }

    bool look(bool* readable, bool* writable) override {
        // The event is set again by whatever comes after this.
        WSANETWORKEVENTS seen;
        ::WSAEnumNetworkEvents(s_, event_, &seen);
        WSAPOLLFD p{};
        p.fd = s_;
        p.events = POLLRDNORM | POLLWRNORM;
        if (::WSAPoll(&p, 1, 0) < 0) return false;
        *readable = (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0 || (seen.lNetworkEvents & FD_CLOSE) != 0;
        *writable = (p.revents & POLLWRNORM) != 0;
        return true;
    }

    int waits(Waitable* out, int capacity, bool want_read, bool want_write) const override {
        if (capacity <= 0 || (!want_read && !want_write)) return 0;
        uint8_t want = (want_read ? WAIT_READ : 0) | (want_write ? WAIT_WRITE : 0);
        out[0] = Waitable{reinterpret_cast<WaitHandle>(event_), want, 0};
        return 1;
    }

    void wait_writable(int ms) override {
        WSAPOLLFD p{};
        p.fd = s_;
        p.events = POLLWRNORM;
        ::WSAPoll(&p, 1, ms);
    }

    WaitHandle handle() const override { return static_cast<WaitHandle>(s_); }

    std::string peer_address() const override {
        sockaddr_storage a;
        int len = sizeof a;
        if (::getpeername(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
        }
        if (a.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
        }
        return "";
    }

private:
    LineKind kind_;
    SOCKET s_;
    bool handed_over_;
    WSAEVENT event_;
};

void no_inherit(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

addrinfo* resolve_address(const std::string& host_part, const std::string& port, bool passive, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host_part.empty() ? nullptr : host_part.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        *why = error_text(static_cast<DWORD>(rc));
        return nullptr;
    }
    return list;
}

SOCKET listen_and_accept(const std::string& address, const std::string& com, std::string* error,
                         const std::function<void(const std::string&)>& notice, const CallerWait& wait) {
    std::string host_part, port, why;
    if (!split_host_port(address, host_part, port)) {
        *error = com + ": tcp-listen needs HOST:PORT, not \"" + address + "\"";
        return INVALID_SOCKET;
    }
    addrinfo* list = resolve_address(host_part, port, true, &why);
    if (list == nullptr) {
        *error = com + ": cannot listen on " + address + ": " + why;
        return INVALID_SOCKET;
    }
    SOCKET listener = INVALID_SOCKET;
    int saved = 0;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        listener = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (listener == INVALID_SOCKET) {
            saved = ::WSAGetLastError();
            continue;
        }
        no_inherit(listener);
        // Windows' SO_REUSEADDR would let a second door take the same port:
        // exclusive use instead, as the door waits for one caller of its own.
        BOOL one = TRUE;
        ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
        if (::bind(listener, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(listener, 1) == 0) break;
        saved = ::WSAGetLastError();
        ::closesocket(listener);
        listener = INVALID_SOCKET;
    }
    ::freeaddrinfo(list);
    if (listener == INVALID_SOCKET) {
        *error = com + ": cannot listen on " + address + ": " + error_text(static_cast<DWORD>(saved));
        return INVALID_SOCKET;
    }
    std::string waiting = com + ": waiting for a caller on " + address;
    if (notice) {
        notice(waiting);
    } else {
        std::fprintf(stderr, "%s\n", waiting.c_str());
    }
    WSAEVENT ready = WSA_INVALID_EVENT;
    if (wait) {
        // Waited for elsewhere, on an event: a caller who was gone again
        // before accept() sends the line back to its wait.
        ready = ::WSACreateEvent();
        ::WSAEventSelect(listener, ready, FD_ACCEPT);
    }
    SOCKET s;
    for (;;) {
        if (wait && !wait(reinterpret_cast<WaitHandle>(ready))) {
            s = INVALID_SOCKET;
            saved = WSAEINTR;
            break;
        }
        if (wait) ::WSAResetEvent(ready);
        s = ::accept(listener, nullptr, nullptr);
        saved = ::WSAGetLastError();
        if (s != INVALID_SOCKET || (saved != WSAEINTR && saved != WSAECONNRESET && saved != WSAEWOULDBLOCK)) break;
    }
    if (wait) {
        ::WSAEventSelect(listener, nullptr, 0);
        ::WSACloseEvent(ready);
    }
    ::closesocket(listener);
    if (s == INVALID_SOCKET) {
        *error = com + ": cannot take a caller on " + address + ": " + error_text(static_cast<DWORD>(saved));
        return INVALID_SOCKET;
    }
    no_inherit(s);
    return s;
}

SOCKET connect_out(const std::string& address, const std::string& com, std::string* error) {
    std::string host_part, port, why;
    if (!split_host_port(address, host_part, port) || host_part.empty()) {
        *error = com + ": tcp needs HOST:PORT, not \"" + address + "\"";
        return INVALID_SOCKET;
    }
    addrinfo* list = resolve_address(host_part, port, false, &why);
    if (list == nullptr) {
        *error = com + ": cannot connect to " + address + ": " + why;
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    int saved = 0;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            saved = ::WSAGetLastError();
            continue;
        }
        no_inherit(s);
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
        saved = ::WSAGetLastError();
        ::closesocket(s);
        s = INVALID_SOCKET;
    }
    ::freeaddrinfo(list);
    if (s == INVALID_SOCKET)
        *error = com + ": cannot connect to " + address + ": " + error_text(static_cast<DWORD>(saved));
    return s;
}

// The board's socket as the door can use it both ways: as it is when it
// sends, else (or when forced) a copy made for the door's own process with
// WSADuplicateSocketW, which leaves the board's socket and its call as they
// are. An inherited socket may receive but fail to send with WSAENOTSOCK
// (as under Wine): a send of nothing tells, without a byte on the line.
SOCKET adopt_socket(SOCKET given, const std::string& com, std::string* error) {
    if (!readopt_forced() && ::send(given, "", 0, 0) == 0) return given;
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(given, ::GetCurrentProcessId(), &info) != 0) {
        *error = com + ": the board's socket " + std::to_string(given) +
                 " cannot be used: " + error_text(static_cast<DWORD>(::WSAGetLastError()));
        return INVALID_SOCKET;
    }
    SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    if (s == INVALID_SOCKET) {
        *error = com + ": the board's socket " + std::to_string(given) +
                 " cannot be taken over: " + error_text(static_cast<DWORD>(::WSAGetLastError()));
        return INVALID_SOCKET;
    }
    no_inherit(s);
    return s;
}

// -------------------------------------------------------------- COM ports

class CommTransport : public LineTransport {
public:
    // overlapped: the handle was opened here with FILE_FLAG_OVERLAPPED and
    // is closed at the end; else it is the board's, used without waiting.
    CommTransport(HANDLE h, bool overlapped) : h_(h), overlapped_(overlapped) {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        if (overlapped_) {
            // A read waits for the first byte, then returns with what has
            // come once the line has been quiet for READ_GAP_MS: the read
            // under way is what the door waits on.
            t.ReadIntervalTimeout = READ_GAP_MS;
        } else {
            // ReadFile returns at once with what has come, WriteFile with
            // what the driver took in a millisecond.
            t.WriteTotalTimeoutConstant = 1;
        }
        ::SetCommTimeouts(h_, &t);
        dcb_.DCBlength = sizeof dcb_;
        ::GetCommState(h_, &dcb_);
        // The door watches CTS and carrier itself, as its UART shows them:
        // no flow control of the driver's, nothing aborts on an error. DTR
        // and RTS stay as the board left them until the door sets them.
        dcb_.fBinary = TRUE;
        dcb_.fOutxCtsFlow = FALSE;
        dcb_.fOutxDsrFlow = FALSE;
        dcb_.fDsrSensitivity = FALSE;
        dcb_.fOutX = FALSE;
        dcb_.fInX = FALSE;
        dcb_.fNull = FALSE;
        dcb_.fAbortOnError = FALSE;
        if (dcb_.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb_.fDtrControl = DTR_CONTROL_ENABLE;
        if (dcb_.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb_.fRtsControl == RTS_CONTROL_TOGGLE)
            dcb_.fRtsControl = RTS_CONTROL_ENABLE;
        ::SetCommState(h_, &dcb_);
        // A port whose modem status cannot be read (a pseudo-terminal that
        // Wine gives as a COM port) has no modem lines: its carrier is the
        // connection, as a pseudo-terminal's is on POSIX.
        DWORD status = 0;
        modem_lines_ = ::GetCommModemStatus(h_, &status) != 0;
        if (overlapped_) {
            read_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            write_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            status_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // A modem line's change wakes the door too, where there are
            // modem lines to change.
            if (modem_lines_) ::SetCommMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
            start_read();
            watch_modem();
        }
    }

    ~CommTransport() override {
        if (!overlapped_) return;  // the board's handle stays as it is
        // The last words go out before the port closes; the call stays up
        // (DTR is not dropped by the door's end).
        if (writing_) finish_write(true);
        ::SetCommMask(h_, 0);  // ends the modem lines' wait
        ::CancelIo(h_);
        DWORD n;
        if (reading_) ::GetOverlappedResult(h_, &read_, &n, TRUE);
        if (watching_) ::GetOverlappedResult(h_, &status_, &n, TRUE);
        ::CloseHandle(read_.hEvent);
        ::CloseHandle(write_.hEvent);
        ::CloseHandle(status_.hEvent);
        ::CloseHandle(h_);
    }

    long read(uint8_t* buffer, size_t n) override {
        if (!overlapped_) {
            DWORD got = 0;
            if (!::ReadFile(h_, buffer, static_cast<DWORD>(n), &got, nullptr)) return ENDED;
            return got > 0 ? static_cast<long>(got) : NOTHING_NOW;
        }
        finish_read();
        if (failed_ && rx_at_ == rx_len_) return ENDED;
        size_t k = rx_len_ - rx_at_ < n ? rx_len_ - rx_at_ : n;
        std::memcpy(buffer, rx_ + rx_at_, k);
        rx_at_ += k;
        if (rx_at_ == rx_len_) start_read();
        return k > 0 ? static_cast<long>(k) : NOTHING_NOW;
    }

    long write(const uint8_t* bytes, size_t n) override {
        if (!overlapped_) {
            DWORD put = 0;
            if (!::WriteFile(h_, bytes, static_cast<DWORD>(n), &put, nullptr)) return ENDED;
            return put > 0 ? static_cast<long>(put) : FULL;
        }
        if (writing_ && !finish_write(false)) return FULL;
        if (failed_) return ENDED;
        // The bytes go into a write of their own, which the port finishes at
        // its rate; until then the line is full.
        pending_.assign(bytes, bytes + n);
        ::ResetEvent(write_.hEvent);
        DWORD put = 0;
        if (::WriteFile(h_, pending_.data(), static_cast<DWORD>(pending_.size()), &put, &write_))
            return static_cast<long>(n);
        if (::GetLastError() != ERROR_IO_PENDING) return ENDED;
        writing_ = true;
        return static_cast<long>(n);
    }

    bool look(bool* readable, bool* writable) override {
        if (!overlapped_) {
            // The board's handle is read without waiting at every look.
            *readable = true;
            *writable = true;
            return true;
        }
        if (watching_ && ::WaitForSingleObject(status_.hEvent, 0) == WAIT_OBJECT_0) {
            DWORD n;
            ::GetOverlappedResult(h_, &status_, &n, FALSE);
            watching_ = false;
            watch_modem();
        }
        finish_read();
        *readable = rx_at_ < rx_len_ || failed_;
        *writable = !writing_ || finish_write(false);
        return true;
    }

    int waits(Waitable* out, int capacity, bool want_read, bool want_write) const override {
        if (!overlapped_) return 0;
        int n = 0;
        if (capacity > n && want_read && reading_)
            out[n++] = Waitable{reinterpret_cast<WaitHandle>(read_.hEvent), WAIT_READ, 0};
        if (capacity > n && watching_)
            out[n++] = Waitable{reinterpret_cast<WaitHandle>(status_.hEvent), WAIT_READ, 0};
        if (capacity > n && want_write && writing_)
            out[n++] = Waitable{reinterpret_cast<WaitHandle>(write_.hEvent), WAIT_WRITE, 0};
        return n;
    }

    bool waitable() const override { return overlapped_; }

    void wait_writable(int ms) override {
        if (writing_) ::WaitForSingleObject(write_.hEvent, static_cast<DWORD>(ms));
    }

    WaitHandle handle() const override { return reinterpret_cast<WaitHandle>(h_); }

    bool has_modem_lines() const override { return modem_lines_; }

    void set_control(bool dtr, bool rts) override {
        ::EscapeCommFunction(h_, dtr ? SETDTR : CLRDTR);
        ::EscapeCommFunction(h_, rts ? SETRTS : CLRRTS);
    }

    void set_format(uint16_t divisor, uint8_t lcr, bool known) override {
        if (!known) return;  // the rate and format the board left
        win32::CommFormat f = win32::comm_format(divisor, lcr);
        dcb_.BaudRate = f.baud;
        dcb_.ByteSize = f.byte_size;
        dcb_.Parity = static_cast<BYTE>(f.parity);
        dcb_.fParity = f.parity != win32::CommParity::None;
        dcb_.StopBits = static_cast<BYTE>(f.stop_bits);
        ::SetCommState(h_, &dcb_);
        if (f.send_break != break_on_) {
            if (f.send_break) {
                ::SetCommBreak(h_);
            } else {
                ::ClearCommBreak(h_);
            }
            break_on_ = f.send_break;
        }
    }

    bool modem_inputs(ModemInputs* in) override {
        DWORD status = 0;
        if (!::GetCommModemStatus(h_, &status)) return false;
        *in = win32::modem_inputs_from_status(status);
        return true;
    }

private:
    // A read under way, into rx_, once the door has taken what it held.
    void start_read() {
        if (reading_ || failed_) return;
        rx_at_ = rx_len_ = 0;
        ::ResetEvent(read_.hEvent);
        DWORD got = 0;
        if (::ReadFile(h_, rx_, sizeof rx_, &got, &read_)) {
            rx_len_ = got;
        } else if (::GetLastError() == ERROR_IO_PENDING) {
            reading_ = true;
        } else {
            failed_ = true;  // the port has gone
        }
    }

    // The read under way, if it has finished: its bytes are there to take
    // (none: a read that came back empty, and the next read starts).
    void finish_read() {
        if (!reading_ || ::WaitForSingleObject(read_.hEvent, 0) != WAIT_OBJECT_0) return;
        DWORD got = 0;
        reading_ = false;
        if (!::GetOverlappedResult(h_, &read_, &got, FALSE)) {
            failed_ = true;
            return;
        }
        rx_len_ = got;
        if (got == 0) start_read();
    }

    // Waits for the next change of a modem line.
    void watch_modem() {
        if (!modem_lines_ || watching_) return;
        ::ResetEvent(status_.hEvent);
        mask_ = 0;
        if (::WaitCommEvent(h_, &mask_, &status_)) {
            ::SetEvent(status_.hEvent);  // came at once: the next look sees it
            watching_ = true;
        } else if (::GetLastError() == ERROR_IO_PENDING) {
            watching_ = true;
        }
    }

    // Whether the write under way has finished (waiting for it when `block`).
    bool finish_write(bool block) {
        DWORD put = 0;
        if (!::GetOverlappedResult(h_, &write_, &put, block ? TRUE : FALSE)) {
            if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
            failed_ = true;
        }
        writing_ = false;
        return true;
    }

    static constexpr size_t READ_CHUNK = 512;
    static constexpr DWORD READ_GAP_MS = 2;

    HANDLE h_;
    bool overlapped_;
    bool modem_lines_ = false;
    DCB dcb_{};
    OVERLAPPED read_{};
    OVERLAPPED write_{};
    OVERLAPPED status_{};
    uint8_t rx_[READ_CHUNK];
    size_t rx_at_ = 0, rx_len_ = 0;
    DWORD mask_ = 0;
    bool reading_ = false;
    bool watching_ = false;
    bool writing_ = false;
    bool failed_ = false;
    bool break_on_ = false;
    std::vector<uint8_t> pending_;
};

// "COM1" to "COM256", or "\\.\COMn", as the device name CreateFileW takes.
bool com_device_name(const std::string& target, std::wstring* device, std::string* shown) {
    std::string name = target;
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    if (name.size() < 4 || name.size() > 6) return false;
    for (int i = 0; i < 3; ++i)
        if ((name[i] & ~0x20) != "COM"[i]) return false;
    std::string digits = name.substr(3);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return false;
    int n = std::atoi(digits.c_str());
    if (n < 1 || n > 256) return false;
    *shown = "COM" + std::to_string(n);
    *device = L"\\\\.\\COM" + std::to_wstring(n);
    return true;
}

HANDLE open_com(const std::string& target, const std::string& com, std::string* error) {
    std::wstring device;
    std::string shown;
    com_device_name(target, &device, &shown);
    // No sharing: a port another program holds is refused, and no other
    // program can open it while the door has it.
    HANDLE h = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
            *error = com + ": " + shown + " is in use by another program";
        } else {
            *error = com + ": cannot open " + shown + ": " + error_text(e);
        }
        return INVALID_HANDLE_VALUE;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        *error = com + ": " + shown + " is not a serial port";
        ::CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace

bool classify_line(const std::string& target, LineKind* kind) {
    std::wstring device;
    std::string shown;
    if (target.rfind("tcp-listen:", 0) == 0) {
        *kind = LineKind::Listen;
    } else if (target.rfind("tcp:", 0) == 0) {
        *kind = LineKind::Connect;
    } else if (target.rfind("fd:", 0) == 0) {
        *kind = LineKind::Fd;
    } else if (com_device_name(target, &device, &shown)) {
        *kind = LineKind::Device;
    } else {
        return false;
    }
    return true;
}

const char* line_forms() { return "COM1-COM256, \\\\.\\COMn, tcp-listen:HOST:PORT, tcp:HOST:PORT or fd:HANDLE"; }

std::string default_line(int com_index) { return "COM" + std::to_string(com_index + 1); }

std::unique_ptr<LineTransport> open_transport(LineKind kind, const std::string& target, const std::string& com,
                                              std::string* error, const std::function<void(const std::string&)>& notice,
                                              const CallerWait& wait) {
    std::string why;
    if (kind != LineKind::Device && !winsock_ready(&why)) {
        *error = com + ": " + why;
        return nullptr;
    }
    switch (kind) {
    case LineKind::Listen: {
        SOCKET s = listen_and_accept(target.substr(11), com, error, notice, wait);
        if (s == INVALID_SOCKET) return nullptr;
        return std::make_unique<SocketTransport>(kind, s, false);
    }
    case LineKind::Connect: {
        SOCKET s = connect_out(target.substr(4), com, error);
        if (s == INVALID_SOCKET) return nullptr;
        return std::make_unique<SocketTransport>(kind, s, false);
    }
    case LineKind::Fd: {
        // The board's handle (DOOR32.SYS line 2): a socket (comm type 2) or
        // a COM port's handle (comm type 1).
        std::string digits = target.substr(3);
        bool ok = !digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string::npos;
        if (!ok) {
            *error = com + ": fd: needs a handle number, not \"" + digits + "\"";
            return nullptr;
        }
        uintptr_t value = static_cast<uintptr_t>(std::strtoull(digits.c_str(), nullptr, 10));
        HANDLE h = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!::GetHandleInformation(h, &flags)) {
            *error = com + ": fd:" + digits + " is not open";
            return nullptr;
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (::GetFileType(h) == FILE_TYPE_CHAR && ::GetCommState(h, &dcb))
            return std::make_unique<CommTransport>(h, false);
        SOCKET s = adopt_socket(static_cast<SOCKET>(value), com, error);
        if (s == INVALID_SOCKET) return nullptr;
        return std::make_unique<SocketTransport>(kind, s, true);
    }
    case LineKind::Device: {
        HANDLE h = open_com(target, com, error);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<CommTransport>(h, true);
    }
    case LineKind::Stdio: break;
    }
    *error = com + ": stdio is not a line on Windows";
    return nullptr;
}

}  // namespace host
