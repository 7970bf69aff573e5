// The caller's line on Linux, end to end through the UART: sockets on
// 127.0.0.1, a socket pair handed over as fd:N, a pseudo-terminal as the
// serial device, the standard input and output, and the ways a line fails.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/emu/uart.h"
#include "platform/host/host_wiring.h"
#include "platform/host/lines.h"
#include "platform/host/posix/serial.h"

namespace {

using emu::Machine;
using host::HostLine;

constexpr uint16_t COM1 = 0x3F8;
constexpr uint8_t LSR_DR = 0x01;
constexpr uint8_t LSR_OE = 0x02;
constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t MSR_DCD = 0x80;
// Enough rounds of waiting for bytes that loopback always delivers them;
// the tests never depend on how fast.
constexpr int ROUNDS = 400;

struct QuietWiring : emu::Wiring {
    void service(Machine&) override {}
    void idle(Machine& m, emu::Nanos deadline) override { m.advance_to(deadline); }
};

// A PC whose COM1 is wired to the line under test, with the port opened as
// the door opens it (receive interrupt, DTR, RTS, OUT2; FIFO on or off).
struct Rig {
    QuietWiring wiring;
    std::unique_ptr<HostLine> line;
    std::unique_ptr<Machine> m;  // destroyed before the line

    void attach(std::unique_ptr<HostLine> l, bool fifo = true) {
        ASSERT_NE(l, nullptr);
        line = std::move(l);
        m = std::make_unique<Machine>(&wiring);
        emu::PcOptions o;
        o.lines[0] = line.get();
        emu::assemble_pc(*m, o);
        m->out(COM1 + 1, 0x01);                 // IER: received data
        m->out(COM1 + 2, fifo ? 0x07 : 0x00);   // FCR: FIFOs on and cleared
        m->out(COM1 + 4, 0x0B);                 // MCR: DTR, RTS, OUT2
    }
    emu::Uart& uart() { return *m->uarts[0]; }
    void step() {
        m->advance_to(m->now() + 10000000);  // 10 ms of machine time
        line->service(uart(), m->now());
    }
    // Sleeps until the line has something (or a short while), then services.
    void wait_and_step() {
        line->service(uart(), m->now());  // sees what the door has read since
        host::Waitable waits[4];
        int n = line->waits(waits, 4);
        // With bytes due or waiting for the door, go on at once; otherwise
        // wait a little for the far end.
        bool busy = line->next_deadline() != emu::NEVER || uart().rx_waiting() > 0;
        host::wait_for(waits, static_cast<size_t>(n), busy ? 0 : 5000000);
        step();
    }
    std::string read_uart() {
        std::string s;
        while (m->in(COM1 + 5) & LSR_DR) s += static_cast<char>(m->in(COM1));
        return s;
    }
    // The door reads until it has n bytes.
    std::string receive(size_t n) {
        std::string s;
        for (int i = 0; i < ROUNDS && s.size() < n; ++i) {
            wait_and_step();
            s += read_uart();
        }
        return s;
    }
    bool dcd() { return (uart().registers().msr & MSR_DCD) != 0; }
    bool cts() { return (uart().registers().msr & MSR_CTS) != 0; }
    bool wait_for_carrier_loss() {
        for (int i = 0; i < ROUNDS && dcd(); ++i) {
            wait_and_step();
            read_uart();
        }
        return !dcd();
    }
    void send(const std::string& s) {
        for (char c : s) line->transmit(static_cast<uint8_t>(c));
        line->flush();
    }
};

// What the other end reads, up to n bytes.
std::string peer_read(int fd, size_t n) {
    std::string s;
    for (int i = 0; i < ROUNDS && s.size() < n; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        char buf[4096];
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0) break;
        s.append(buf, static_cast<size_t>(k));
    }
    return s;
}

void peer_write(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

template <size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// A socket pair whose buffers hold only a few kB: the first end is soon
// full when the second does not read.
void small_socket_pair(int sv[2]) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// n bytes counting 0, 1, ... modulus - 1 and round again.
std::string counting(size_t n, int modulus) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % static_cast<size_t>(modulus));
    return s;
}

// A loopback port nobody listens on (bound and released at once).
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
}

// ------------------------------------------------------------ handed over

TEST(HostLine, HandedOverSocketCarriesBytesAndStaysOpen) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Rig r;
    std::string error;
    r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), &error));
    EXPECT_EQ(error, "");
    r.step();
    EXPECT_TRUE(r.dcd());
    EXPECT_TRUE(r.cts());

    peer_write(sv[1], bytes("hello\xff"));
    EXPECT_EQ(r.receive(6), bytes("hello\xff"));
    r.send(bytes("back\x80\xff"));
    EXPECT_EQ(peer_read(sv[1], 6), bytes("back\x80\xff"));

    // The BBS keeps the call: the descriptor survives the line.
    r.m.reset();
    r.line.reset();
    ASSERT_NE(::fcntl(sv[0], F_GETFD), -1);
    peer_write(sv[0], "still");
    EXPECT_EQ(peer_read(sv[1], 5), "still");
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(HostLine, HandedOverTelnetEscapesButDoesNotRenegotiate) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Rig r;
    r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0]) + ",telnet").c_str(), nullptr));
    r.send(bytes("\xff"));
    // No offer first: the BBS made it.
    EXPECT_EQ(peer_read(sv[1], 2), bytes("\xff\xff"));
    peer_write(sv[1], bytes("a\xff\xfd\x18" "b\r\0"));
    EXPECT_EQ(r.receive(3), "ab\r");
    EXPECT_EQ(peer_read(sv[1], 3), bytes("\xff\xfc\x18"));
    r.m.reset();
    r.line.reset();
    EXPECT_NE(::fcntl(sv[0], F_GETFD), -1);
    ::close(sv[0]);
    ::close(sv[1]);
}

// Bytes before the hang-up reach the door first; then the carrier drops
// and what the door still sends goes nowhere, without a signal.
TEST(HostLine, PeerClosingIsCarrierLost) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Rig r;
    r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), nullptr));
    r.step();
    ASSERT_TRUE(r.dcd());
    peer_write(sv[1], "bye");
    ::close(sv[1]);
    std::string got;
    for (int i = 0; i < ROUNDS && r.dcd(); ++i) {
        r.wait_and_step();
        got += r.read_uart();
    }
    EXPECT_EQ(got, "bye");
    EXPECT_FALSE(r.dcd());
    EXPECT_FALSE(r.line->carrier());
    r.send("into the void");
    EXPECT_EQ(r.line->handle(), host::NO_HANDLE);
    ::close(sv[0]);
}

// ---------------------------------------------------------------- flow

// The caller pastes more than the FIFO holds while the door is not reading:
// nothing overruns, and every byte arrives in order once the door reads.
TEST(HostLine, ReceiveNeverOverrunsTheUart) {
    for (bool fifo : {true, false}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Rig r;
        r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), nullptr), fifo);
        std::string paste;
        for (int i = 0; i < 300; ++i) paste += static_cast<char>('A' + i % 26);
        peer_write(sv[1], paste);
        for (int i = 0; i < 50; ++i) r.wait_and_step();
        EXPECT_EQ(r.uart().rx_waiting(), fifo ? 16 : 1);
        EXPECT_EQ(r.m->in(COM1 + 5) & LSR_OE, 0) << "fifo " << fifo;
        EXPECT_EQ(r.line->next_deadline(), emu::NEVER);  // waits for the door, no busy wake-ups
        EXPECT_EQ(r.receive(paste.size()), paste);
        r.m.reset();
        r.line.reset();
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

// A caller who does not read: CTS drops while the socket is full, and no
// byte is lost; they all arrive once the caller reads.
TEST(HostLine, TransmitKeepsWhatTheSocketCannotTakeYet) {
    int sv[2];
    small_socket_pair(sv);
    Rig r;
    r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), nullptr));
    std::string all = counting(200000, 251);
    for (char c : all) r.line->transmit(static_cast<uint8_t>(c));
    r.line->flush();
    ASSERT_GT(r.line->pending(), 0u);
    r.step();
    r.step();
    EXPECT_FALSE(r.cts());

    std::string got;
    for (int i = 0; i < 20 * ROUNDS && got.size() < all.size(); ++i) {
        got += peer_read(sv[1], 1);
        r.step();
    }
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    EXPECT_TRUE(r.cts());
    r.m.reset();
    r.line.reset();
    ::close(sv[0]);
    ::close(sv[1]);
}

// ----------------------------------------------------------------- pacing

constexpr uint8_t LSR_THRE_TEMT = 0x60;

// A socket line is not paced unless it asks for ,baud: the door's bytes go
// to the line as it writes them, with THRE and TEMT back at once, and the
// caller reads exactly what was written. With ,baud a byte takes its
// character time in the transmitter, as on a serial line, at the PC's
// power-on 9600 bps until the door programs a rate, or at the rate
// baud=RATE says the BBS left.
TEST(HostLine, SocketLinesArePacedOnlyWithBaud) {
    struct Case {
        const char* options;
        emu::Nanos char_time;  // 8N1: ten bits
    };
    for (Case c : {Case{"", 0}, Case{",baud", 10 * 1000000000LL / 9600},
                   Case{",telnet,baud=115200", 10 * 1000000000LL / 115200}}) {
        SCOPED_TRACE(c.options);
        bool paced = c.char_time != 0;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Rig r;
        r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0]) + c.options).c_str(), nullptr));
        EXPECT_EQ(r.line->paced(), paced);
        EXPECT_EQ(r.uart().char_time(), c.char_time);
        std::string text = "no time passes";
        std::string thre_seen;
        for (char ch : text) {
            r.m->out(COM1, static_cast<uint8_t>(ch));
            thre_seen += (r.m->in(COM1 + 5) & LSR_THRE_TEMT) == LSR_THRE_TEMT ? '+' : '-';
        }
        if (!paced) {
            EXPECT_EQ(thre_seen, std::string(text.size(), '+'));
            r.line->flush();
            EXPECT_EQ(peer_read(sv[1], text.size()), text);
        } else {
            EXPECT_EQ(thre_seen.find('+'), std::string::npos);
        }
        r.m.reset();
        r.line.reset();
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

// A door sending on a ,baud line, as the door does it: a byte into THR,
// then LSR polled until THRE, every step a platform call. The machine's
// clock may run ahead of the real one while the line sends (so the door
// wakes once per FIFO's worth, not per character), but never by more than
// a tick, and the caller gets every byte in order, no sooner on the whole
// than the line's rate allows.
TEST(HostWiring, PacedLineSendsEveryByteAtItsRateWhenWokenPerFifo) {
    constexpr uint8_t LSR_THRE = 0x20;
    constexpr uint8_t LSR_TEMT = 0x40;
    struct Case {
        const char* options;
        int bps;
        size_t bytes;
    };
    for (Case c : {Case{",baud=38400", 38400, 600}, Case{",telnet,baud=2400", 2400, 40}}) {
        SCOPED_TRACE(c.options);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string error;
        std::unique_ptr<HostLine> line =
            host::open_line(0, ("fd:" + std::to_string(sv[0]) + c.options).c_str(), &error);
        ASSERT_NE(line, nullptr) << error;
        host::HostWiring wiring(nullptr, nullptr);
        // Letters, which telnet passes as they are.
        std::string text;
        for (size_t i = 0; i < c.bytes; ++i) text += static_cast<char>('A' + i % 26);
        emu::Nanos lead = 0;
        emu::Nanos took = 0;
        {
            Machine m(&wiring);
            m.call_cost = 0;
            emu::PcOptions o;
            o.lines[0] = line.get();
            emu::assemble_pc(m, o);
            wiring.attach_line(m, 0, line.get());
            m.boundary();
            m.out(COM1 + 2, 0x07);  // FCR: FIFOs on and cleared
            m.boundary();
            m.out(COM1 + 4, 0x0B);  // MCR: DTR, RTS, OUT2
            ASSERT_EQ(m.uarts[0]->char_time(), 10 * 1000000000LL / c.bps);
            emu::Nanos start = wiring.real_now();
            for (char ch : text) {
                for (;;) {
                    m.boundary();
                    if (m.in(COM1 + 5) & LSR_THRE) break;
                    lead = std::max(lead, m.now() - wiring.real_now());
                }
                m.boundary();
                m.out(COM1, static_cast<uint8_t>(ch));
            }
            // Until the last byte has left the transmitter (TEMT).
            do m.boundary();
            while (!(m.in(COM1 + 5) & LSR_TEMT));
            took = wiring.real_now() - start;
        }
        line.reset();  // writes out what is left
        // (A handed-over telnet socket gets no offers of the door's.)
        EXPECT_EQ(peer_read(sv[1], c.bytes), text);
        EXPECT_LE(lead, host::HostWiring::MAX_RUN_AHEAD);
        emu::Nanos line_time = static_cast<emu::Nanos>(c.bytes) * 10 * 1000000000LL / c.bps;
        EXPECT_GE(took, line_time - host::HostWiring::MAX_RUN_AHEAD);
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

// A door that writes whenever CTS is up, to a caller who does not read:
// CTS drops with the gathered bytes bounded, an idle door would sleep on
// the socket's room (POLLOUT), and once the caller reads, every byte arrives
// in order.
TEST(HostLine, UnpacedTransmitHoldsTheDoorAtTheHighWater) {
    int sv[2];
    small_socket_pair(sv);
    Rig r;
    r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), nullptr));
    std::string all = counting(600000, 253);
    size_t sent = 0;
    // The door's send loop: CTS, then THR; the wiring looks now and then.
    auto door_sends = [&](int calls) {
        for (int i = 0; i < calls && sent < all.size(); ++i) {
            if (i % 64 == 0) r.line->service(r.uart(), r.m->now());
            if (r.m->in(COM1 + 6) & MSR_CTS) r.m->out(COM1, static_cast<uint8_t>(all[sent++]));
        }
    };
    door_sends(400000);
    EXPECT_LT(sent, all.size());
    EXPECT_FALSE(r.cts());
    EXPECT_LE(r.line->pending(), HostLine::UNPACED_HIGH_WATER + 64);
    host::Waitable waits[4];
    int n = r.line->waits(waits, 4);
    bool waits_for_room = false;
    for (int i = 0; i < n; ++i) waits_for_room |= (waits[i].want & host::WAIT_WRITE) != 0;
    EXPECT_TRUE(waits_for_room);

    std::string got;
    for (int i = 0; i < 100 * ROUNDS && got.size() < all.size(); ++i) {
        got += peer_read(sv[1], 1);
        r.line->flush();
        door_sends(4096);
        if (sent == all.size()) r.line->flush();
    }
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    r.m.reset();
    r.line.reset();
    ::close(sv[0]);
    ::close(sv[1]);
}

// A caller pastes far more than the door's receive buffer holds while the
// door reads slowly: an unpaced line gives the UART only what the door's
// buffer has room for (set_receive_room), so its interrupt handler never
// has to drop a byte, the UART never overruns, and every byte arrives.
TEST(HostLine, UnpacedReceiveWaitsForTheDoorsBuffer) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Rig r;
    r.attach(host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), nullptr));
    constexpr size_t RING = 40;
    std::string ring;  // the door's receive buffer, filled as its handler would
    r.line->set_receive_room([&](const emu::Uart&) { return static_cast<int>(RING - ring.size()); });
    std::string paste;
    for (int i = 0; i < 3000; ++i) paste += static_cast<char>('a' + i % 26);
    peer_write(sv[1], paste);
    std::string got;
    bool overrun = false;
    for (int i = 0; i < 4 * ROUNDS && got.size() < paste.size(); ++i) {
        r.wait_and_step();
        if (r.line->holding()) r.line->feed_held(r.uart());
        uint8_t lsr;
        while ((lsr = r.m->in(COM1 + 5)) & LSR_DR) ring += static_cast<char>(r.m->in(COM1));
        overrun |= (lsr & LSR_OE) != 0;
        ASSERT_LE(ring.size(), RING);
        // The door takes a few bytes a round.
        got += ring.substr(0, 7);
        ring.erase(0, 7);
    }
    EXPECT_FALSE(overrun);
    EXPECT_EQ(got, paste);
    r.m.reset();
    r.line.reset();
    ::close(sv[0]);
    ::close(sv[1]);
}

// ------------------------------------------------------------ TCP, telnet

TEST(HostLine, ListenWaitsForOneTelnetCaller) {
    int port = free_port();
    std::string notice, error;
    std::unique_ptr<HostLine> line;
    // The notice comes once the line listens: the caller connects then
    // (or at once when the line failed, to see why below).
    std::promise<void> listening;
    std::thread opener([&] {
        line = host::open_line(0, ("tcp-listen:127.0.0.1:" + std::to_string(port) + ",telnet").c_str(), &error,
                               [&](const std::string& text) {
                                   notice = text;
                                   listening.set_value();
                               });
        if (notice.empty()) listening.set_value();
    });
    listening.get_future().wait();
    int caller = connect_to(port);
    opener.join();
    ASSERT_GE(caller, 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(notice, "COM1: waiting for a caller on 127.0.0.1:" + std::to_string(port));

    Rig r;
    r.attach(std::move(line));
    EXPECT_EQ(peer_read(caller, 6), bytes("\xff\xfb\x01\xff\xfb\x03"));
    // The client agrees, then types "hi", Enter and a doubled FFh.
    peer_write(caller, bytes("\xff\xfd\x01\xff\xfd\x03hi\r\0\xff\xff"));
    EXPECT_EQ(r.receive(4), bytes("hi\r\xff"));
    r.send(bytes("ok\xff"));
    EXPECT_EQ(peer_read(caller, 4), bytes("ok\xff\xff"));
    ::close(caller);
    EXPECT_TRUE(r.wait_for_carrier_loss());
}

TEST(HostLine, ConnectsOutWithUtf8) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

    Rig r;
    std::string error;
    r.attach(host::open_line(2, ("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",utf8").c_str(), &error));
    int far_end = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(far_end, 0);
    r.send(bytes("\xc9\xcd\xbb\r\n"));  // a box corner, line, corner
    EXPECT_EQ(peer_read(far_end, 11), "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97\r\n");
    peer_write(far_end, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac!");  // été €!
    EXPECT_EQ(r.receive(5), bytes("\x82t\x82 !"));
    ::close(far_end);
    ::close(listener);
}

// ---------------------------------------------------------------- failures

TEST(HostLine, AFailedLineSaysWhyInOneLine) {
    int closed_port = free_port();
    struct Case {
        int com;
        std::string setting;
        std::string error;
    } cases[] = {
        {0, "tcp:127.0.0.1:" + std::to_string(closed_port),
         "COM1: cannot connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
        {1, "/dev/sumbrel-no-such-port", "COM2: cannot open /dev/sumbrel-no-such-port: No such file or directory"},
        {2, "/dev/null", "COM3: /dev/null is not a serial device"},
        {3, "fd:987", "COM4: fd:987 is not open"},
        {0, "fd:x", "COM1: fd: needs a descriptor number, not \"x\""},
        {0, "tcp:nowhere", "COM1: tcp needs HOST:PORT, not \"nowhere\""},
        {0, "tcp-listen:127.0.0.1:", "COM1: tcp-listen needs HOST:PORT, not \"127.0.0.1:\""},
        {0, "stdio,gzip", "COM1: unknown option \"gzip\" in \"stdio,gzip\" (telnet, utf8, baud or baud=RATE)"},
        {0, "stdio,baud=1000", "COM1: baud= needs a rate 115200 / N gives (115200, 57600, 38400 ... 2400 ...), not \"1000\""},
        {0, "stdio,baud=", "COM1: baud= needs a rate 115200 / N gives (115200, 57600, 38400 ... 2400 ...), not \"\""},
        {0, "/dev/ttyS0,baud=115200", "COM1: baud= is for sockets, not the serial device /dev/ttyS0"},
        {0, "/dev/ttyS0,telnet", "COM1: telnet is for sockets, not the serial device /dev/ttyS0"},
        {0, "modem", "COM1: \"modem\" is not a line (a device path, tcp-listen:HOST:PORT, tcp:HOST:PORT, fd:N or stdio)"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(host::open_line(c.com, c.setting.c_str(), &error), nullptr) << c.setting;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // The default device of a port is /dev/ttyS(n-1).
    std::string error;
    std::unique_ptr<HostLine> line = host::open_line(3, nullptr, &error);
    if (!line) {
        EXPECT_EQ(error.rfind("COM4: ", 0), 0u) << error;
        EXPECT_NE(error.find("/dev/ttyS3"), std::string::npos) << error;
    }
}

// ------------------------------------------------------ pseudo-terminal

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
        // The test holds the master; the line opens the slave by its name.
        ::close(slave);
        slave = -1;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

TEST(HostLine, PseudoTerminalAsSerialDevice) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Rig r;
    std::string error;
    r.attach(host::open_line(0, pty.path.c_str(), &error));
    EXPECT_EQ(error, "");

    // The rate and format the door programs: divisor 48 (2400 bps), LCR
    // 1Ah (7 data bits, even parity, one stop bit).
    r.m->out(COM1 + 3, 0x80);
    r.m->out(COM1 + 0, 48);
    r.m->out(COM1 + 1, 0);
    r.m->out(COM1 + 3, 0x1A);
    termios t{};
    // Only root gets past TIOCEXCL to look; anyone else is refused.
    int probe = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    if (probe < 0) {
        EXPECT_EQ(errno, EBUSY);
    }
    if (probe >= 0) {
        ASSERT_EQ(::tcgetattr(probe, &t), 0);
        // (A pseudo-terminal keeps 8 bits without parity whatever it is
        // told; the format itself is checked below.)
        EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B2400));
        EXPECT_FALSE(t.c_cflag & HUPCL);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        ::close(probe);
    }
    r.m->out(COM1 + 3, 0x03);  // back to 8 bits for the bytes below

    r.step();
    EXPECT_TRUE(r.dcd());
    EXPECT_TRUE(r.cts());
    peer_write(pty.master, bytes("dial\x80"));
    EXPECT_EQ(r.receive(5), bytes("dial\x80"));
    r.send("answer");
    EXPECT_EQ(peer_read(pty.master, 6), "answer");

    // Another program asking for the same port is refused.
    std::string busy;
    EXPECT_EQ(host::open_line(1, pty.path.c_str(), &busy), nullptr);
    EXPECT_EQ(busy, "COM2: " + pty.path + " is in use by another program");

    // The other end goes away: carrier lost.
    ::close(pty.master);
    pty.master = -1;
    EXPECT_TRUE(r.wait_for_carrier_loss());
}

// What the door programs into the UART, as termios gives it to the port.
TEST(HostLine, UartFormatAsTermios) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        speed_t speed;
        tcflag_t size;
        tcflag_t parity;  // of PARENB | PARODD | CMSPAR
        bool two_stop;
    } cases[] = {
        {12, 0x03, B9600, CS8, 0, false},                          // 8N1
        {1, 0x03, B115200, CS8, 0, false},
        {3, 0x03, B38400, CS8, 0, false},
        {48, 0x1A, B2400, CS7, PARENB, false},                    // 7E1
        {96, 0x0A, B1200, CS7, PARENB | PARODD, false},           // 7O1
        {384, 0x07, B300, CS8, 0, true},                          // 8N2
        {1047, 0x00, B110, CS5, 0, false},                        // 110 bps, 5 bits
        {6, 0x39, B19200, CS6, PARENB | CMSPAR, false},           // 6 bits, space parity
        {6, 0x2B, B19200, CS8, PARENB | PARODD | CMSPAR, false},  // mark parity
        {7, 0x03, B19200, CS8, 0, false},                         // 16457 bps: nearest is 19200
    };
    for (const Case& c : cases) {
        termios t{};
        t.c_cflag = HUPCL | CRTSCTS | CS8 | PARENB | CSTOPB;  // what a BBS might have left
        host::uart_format_to_termios(c.divisor, c.lcr, t);
        SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " lcr " << int(c.lcr));
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ(::cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ(t.c_cflag & (HUPCL | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
}

// ---------------------------------------------------------------- stdio

// The door's standard input and output as the line; end of input is the
// caller hanging up.
TEST(HostLine, StdioCarriesTheCallUntilEndOfInput) {
    int to_door[2], from_door[2];
    ASSERT_EQ(::pipe(to_door), 0);
    ASSERT_EQ(::pipe(from_door), 0);
    std::fflush(stdout);
    int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
    ::dup2(to_door[0], STDIN_FILENO);
    ::dup2(from_door[1], STDOUT_FILENO);
    ::close(to_door[0]);
    ::close(from_door[1]);

    std::string received, sent;
    bool dropped = false;
    {
        Rig r;
        r.attach(host::open_line(0, "stdio", nullptr));
        peer_write(to_door[1], "typed");
        received = r.receive(5);
        r.send("shown");
        sent = peer_read(from_door[0], 5);
        ::close(to_door[1]);
        dropped = r.wait_for_carrier_loss();
    }
    ::dup2(saved_in, STDIN_FILENO);
    ::dup2(saved_out, STDOUT_FILENO);
    ::close(saved_in);
    ::close(saved_out);
    ::close(from_door[0]);
    EXPECT_EQ(received, "typed");
    EXPECT_EQ(sent, "shown");
    EXPECT_TRUE(dropped);
}


// ------------------------------------------------------- the call's start

// The door tests carrier the moment it starts: the modem lines the UART
// shows must be the line's own before the door's first MSR read, not the
// power-on lows. Nothing here passes a platform-call boundary.
TEST(HostWiring, ModemLinesAreTheLinesOwnBeforeTheDoorsFirstRead) {
    constexpr uint8_t MSR_DSR = 0x20;
    struct Case {
        const char* name;
        bool peer_gone;
        uint8_t lines;
    };
    const Case cases[] = {
        {"a live socket", false, MSR_DCD | MSR_DSR | MSR_CTS},
        {"a caller gone already", true, MSR_DSR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (c.peer_gone) ::close(sv[1]);
        std::string error;
        std::unique_ptr<HostLine> line = host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), &error);
        ASSERT_NE(line, nullptr) << error;
        host::HostWiring wiring(nullptr, nullptr);
        {
            Machine m(&wiring);
            m.call_cost = 0;
            emu::PcOptions o;
            o.lines[0] = line.get();
            emu::assemble_pc(m, o);
            wiring.attach_line(m, 0, line.get());
            EXPECT_EQ(m.uarts[0]->registers().msr & (MSR_DCD | MSR_DSR | MSR_CTS), c.lines);
        }
        line.reset();
        ::close(sv[0]);
        if (!c.peer_gone) ::close(sv[1]);
    }

    // A pseudo-terminal as the serial device: carrier while its other end is open.
    Pty pty;
    std::string error;
    std::unique_ptr<HostLine> line = host::open_line(0, pty.path.c_str(), &error);
    ASSERT_NE(line, nullptr) << error;
    host::HostWiring wiring(nullptr, nullptr);
    Machine m(&wiring);
    emu::PcOptions o;
    o.lines[0] = line.get();
    emu::assemble_pc(m, o);
    wiring.attach_line(m, 0, line.get());
    EXPECT_EQ(m.uarts[0]->registers().msr & (MSR_DCD | MSR_CTS), MSR_DCD | MSR_CTS);
}

}  // namespace

// However a line comes (the sysop's setting, or a DOOR32.SYS call attached
// once the door reads its drop file), the wiring tells it the room in the
// door's receive buffer: a paste enters no faster than the door can take it.
TEST(HostWiring, EveryAttachedLineIsToldTheDoorsRoom) {
    constexpr int DOOR_ROOM = 3;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string error;
    std::unique_ptr<HostLine> line = host::open_line(0, ("fd:" + std::to_string(sv[0])).c_str(), &error);
    ASSERT_NE(line, nullptr) << error;
    peer_write(sv[1], "a paste of twenty bytes");
    host::HostWiring wiring(nullptr, nullptr);
    wiring.set_receive_room([](const emu::Uart&) { return DOOR_ROOM; });
    {
        Machine m(&wiring);
        m.call_cost = 0;
        emu::PcOptions o;
        o.lines[0] = line.get();
        emu::assemble_pc(m, o);
        m.out(COM1 + 1, 0x01);  // IER: received data
        m.out(COM1 + 2, 0x07);  // FCR: FIFOs on and cleared
        m.out(COM1 + 4, 0x0B);  // MCR: DTR, RTS, OUT2
        pollfd p{sv[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        wiring.attach_line(m, 0, line.get());
        EXPECT_EQ(m.uarts[0]->rx_waiting(), DOOR_ROOM);
    }
    line.reset();
    ::close(sv[0]);
    ::close(sv[1]);
}
