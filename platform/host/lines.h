// The caller's line: what a COM port of the emulated PC is wired to,
// chosen per port by the environment variable SUMBREL_COMn (n = 1-4). On
// Linux (the system's part, the transport, is line_transport.h):
//
//   (unset or empty)   the serial device /dev/ttyS(n-1)
//   /dev/PATH          a serial device (or a pseudo-terminal's slave side)
//   tcp-listen:HOST:PORT  waits for one caller (HOST may be empty for any
//                      address; [::1] for IPv6)
//   tcp:HOST:PORT      connects out
//   fd:N               a connected socket the BBS handed over; never closed
//   stdio              the door's standard input and output carry the call
//
// followed by options, each after a comma: ",telnet" (telnet option handling
// and IAC escaping, see telnet.h; not on a serial device), ",utf8" (the
// caller's terminal speaks UTF-8: CP437 is translated both ways, see
// cp437_utf8.h), ",baud" (pace a socket or stdio line at the rate the
// door programs, see below) and ",baud=RATE" (the same, starting at RATE).
// Example:
// SUMBREL_COM1=tcp-listen:127.0.0.1:2323,telnet.
//
// Pacing. A serial device is paced by its real line: the UART keeps the
// character time of the rate the door programmed. A socket or stdio line has
// no such rate, so by default it is not paced (SerialLine::paced is false):
// the UART hands each byte over as the door writes it, THRE is seen again at
// once, and received bytes enter as soon as there is room; CTS still
// follows the socket's real back-pressure. ",baud" paces it as a serial
// line would be, for callers who want the old feel. The door programs only
// the rates of its divisor table (300-38400); for any other rate in the
// drop file (115200, written by most boards for telnet callers) it leaves
// the UART's divisor as the BBS left it. On the emulated PC that is the
// power-on 9600 bps unless ",baud=RATE" names the rate the BBS left the
// port at (115200 / N: 115200, 57600, ...), so a board that writes 115200
// in DOOR.SYS wants ",baud=115200"; a rate the door does program replaces
// it, as on a PC.
//
// How the wiring uses it:
//
//   std::string error;
//   std::unique_ptr<host::HostLine> line = host::open_line(0, getenv("SUMBREL_COM1"), &error, notice);
//   if (!line) { show `error` (one line) on the sysop's screen;
//                make COM1's UartSlot UartChip::None, so the door says it
//                cannot open the port }
//   else       options.lines[0] = line.get();   // before assemble_pc
//
//   if the door's receive buffer can be seen: line->set_receive_room(...)
//   at every Wiring::service:  line->service(*m.uarts[0], m.now());
//                              (or, between looks, feed_held while holding())
//   in Wiring::idle:           n += line->waits(waits + n, capacity - n);
//                              deadline = min(deadline, line->next_deadline());
//   when the door sleeps:      line->flush();  (service() flushes too once the
//                              gathered bytes fill the buffer or the oldest
//                              has waited 10 ms)
//   while it waits on a paced line: let the machine's clock run ahead of the
//                              real one by up to line->run_ahead(uart)
//   at the door's exit:        destroy the line after the Machine (it flushes
//                              what is left, waiting up to two seconds for a
//                              slow caller, and closes what it opened).
//
// open_line blocks: tcp-listen waits in accept() for its caller (it calls
// `notice` first, with a line such as "COM1: waiting for a caller on
// 127.0.0.1:2323", or writes that line to standard error when no notice is
// given), tcp connects before it returns. It is meant to be called before
// the door starts, so the door finds a live call.
//
// The modem lines the UART sees (set by service()):
//   sockets and stdio: DCD is the connection (recv 0, ECONNRESET, EPIPE,
//     end of input or EIO end it for good), CTS is room to write (POLLOUT,
//     no write refused since, and fewer than TX_HIGH_WATER bytes, or
//     UNPACED_HIGH_WATER on an unpaced line, still waiting to go), DSR
//     high, RI low. DTR and RTS from the door are ignored.
//   a serial device: CTS, DSR, DCD and RI from TIOCMGET; DTR and RTS set with
//     TIOCMBIS/TIOCMBIC; the rate (115200 / divisor) and format (LCR: 5-8
//     data bits, parity, stop bits, break) set with termios whenever the door
//     programs the UART. HUPCL is cleared and CLOCAL set, so neither opening
//     nor the door's end hangs up the call. The port is taken exclusively
//     (TIOCEXCL and flock): a port another program holds is refused.
//   a pseudo-terminal (TIOCMGET fails with ENOTTY): DCD is whether the other
//     end is open (EIO or a hang-up on read = carrier lost), CTS and DSR high.
//
// Received bytes wait in the line until the door has opened the port
// (Uart::opened) and then enter the UART no faster than one per character
// time at the rate the door programmed (at once on an unpaced line), and
// never beyond the room in its receive buffer or FIFO, nor beyond the room
// in the door's own receive buffer when set_receive_room tells it, so the
// line causes no overrun or lost byte; what does not fit waits in the
// socket, whose window holds the caller back.
// When the call ends, the bytes that came before the end are delivered
// first, then DCD drops.
//
// Transmitted bytes (after the ,utf8 and ,telnet translation) are gathered
// and written out by flush() or when TX_GATHER (UNPACED_GATHER) of them
// wait; a short write keeps the rest, so a byte the UART sent is never lost
// while the call lives, and no write is tried again until a wait or a look
// says there is room. Writes on sockets use MSG_NOSIGNAL; writing to a
// closed pipe does not kill the door (open_line ignores SIGPIPE for stdio and fd:N lines that
// are not sockets).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/emu/uart.h"
#include "platform/host/cp437_utf8.h"
#include "platform/host/line_transport.h"
#include "platform/host/telnet.h"

namespace host {

class HostLine : public emu::SerialLine {
public:
    using Kind = LineKind;

    // Bytes gathered before service() writes them without waiting for flush().
    static constexpr size_t TX_GATHER = 512;
    // CTS drops while this many bytes still wait to be written.
    static constexpr size_t TX_HIGH_WATER = 4096;
    // The same on a line that is not paced: a whole screen goes in one
    // write, and a caller who reads slowly holds the door at about 128 kB.
    static constexpr size_t UNPACED_GATHER = 65536;
    static constexpr size_t UNPACED_HIGH_WATER = 131072;
    // Received bytes read ahead of the UART; beyond it the line is not read.
    static constexpr size_t RX_HOLD_MAX = 4096;

    ~HostLine() override;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    // -- emu::SerialLine
    void transmit(uint8_t byte) override;
    void set_control(bool dtr, bool rts) override;
    void set_format(uint16_t divisor, uint8_t lcr) override;
    bool paced() const override { return paced_; }
    uint16_t initial_divisor() const override { return initial_divisor_; }

    // -- for the wiring
    // Reads what has arrived, feeds the UART as its rate and room allow,
    // writes out a full gather buffer, and sets the UART's modem inputs.
    // known_quiet: the wiring's wait on waits() has just timed out.
    void service(emu::Uart& uart, emu::Nanos now, bool known_quiet = false);
    // Writes out the gathered bytes as far as the other end takes them now.
    void flush();
    // An unpaced line holds received bytes the UART had no room for: the
    // wiring calls feed_held at every boundary until it has none, so they
    // enter as soon as the door's interrupt handler has made room, and a
    // burst reaches the door as one, as a fast line would bring it.
    bool holding() const { return !paced_ && !held_.empty(); }
    void feed_held(emu::Uart& uart) { feed(uart, now_); }
    // The wiring's wait on waits() found something: the next service()
    // looks at the transport whenever it comes.
    void poll_woke() { next_check_ = 0; }
    // The handles to sleep on (system.h): reading while the call lives and
    // there is room to read ahead, writing while bytes wait or CTS is low.
    // Fills at most `capacity` entries and returns how many.
    int waits(Waitable* out, int capacity) const;
    // The handle the caller's bytes arrive on, NO_HANDLE once the call ended.
    WaitHandle handle() const;
    // When service() next has a held byte to give the UART, or emu::NEVER
    // (nothing held, or the UART has no room until the door reads it).
    emu::Nanos next_deadline() const;
    // How many bytes the door's own receive buffer behind `uart` can still
    // take. What the UART holds goes there first, so the line gives the UART
    // at most the difference and the door never has to drop a byte. Without
    // it only the UART's own room counts.
    void set_receive_room(std::function<int(const emu::Uart&)> room) { receive_room_ = std::move(room); }
    // How far the machine's clock may run ahead of the real one while this
    // line's characters take their time: a FIFO's worth of character times
    // (RUN_AHEAD_CHARS), and at least RUN_AHEAD_MIN, while `uart` has bytes
    // to shift out or the line holds bytes to feed it; else 0 (and always 0
    // on an unpaced line). A paced door then wakes once per FIFO's worth
    // (at 38400 bps, once per RUN_AHEAD_MIN: the socket takes that much at
    // once, and a write to it costs as much as the door's work on a hundred
    // bytes), not per
    // character: the caller gets the bytes in bursts, at the line's rate
    // over any longer time.
    emu::Nanos run_ahead(const emu::Uart& uart) const;
    static constexpr int RUN_AHEAD_CHARS = 16;
    static constexpr emu::Nanos RUN_AHEAD_MIN = 20000000;  // 20 ms

    // The board has said the caller is gone (hangup.h): the call ends now,
    // and bytes not yet delivered either way are dropped.
    void hang_up();

    Kind kind() const { return kind_; }
    // The kind as the sysop's tools name it: serial, tcp-listen, tcp, fd or
    // stdio.
    const char* kind_name() const;
    // The caller's address ("ADDR:PORT", "[ADDR]:PORT") on a TCP socket;
    // empty on any other line. It stays the call's after a hang-up.
    const std::string& peer_address() const;
    // The call (or the device) is still there.
    bool carrier() const { return carrier_; }
    // Bytes gathered and not yet written.
    size_t pending() const { return out_.size() - out_head_; }

private:
    friend std::unique_ptr<HostLine> open_line(int, const char*, std::string*,
                                               const std::function<void(const std::string&)>&, const CallerWait&);
    HostLine(Kind kind, std::unique_ptr<LineTransport> transport);

    void pump(emu::Nanos now);
    void read_some();
    void received(const uint8_t* bytes, size_t n);
    void lose_carrier();
    void read_modem_lines();
    void apply_format();
    void feed(emu::Uart& uart, emu::Nanos now);
    static int receive_capacity(const emu::Uart& uart);
    int receive_room(const emu::Uart& uart) const;
    size_t gather_limit() const { return paced_ ? TX_GATHER : UNPACED_GATHER; }
    // Gathered bytes are to be written at this look, not at the next sleep.
    bool flush_due(emu::Nanos now) const;
    void set_inputs(emu::Uart& uart);

    Kind kind_;
    std::unique_ptr<LineTransport> transport_;
    std::string peer_;  // asked once, when the line is made
    bool pty_ = false;  // a device without modem lines

    std::optional<TelnetFilter> telnet_;
    bool utf8_ = false;
    Utf8Decoder decoder_;
    bool paced_ = true;
    uint16_t initial_divisor_ = 0;
    std::function<int(const emu::Uart&)> receive_room_;
    emu::Uart* uart_ = nullptr;  // the UART the last service() fed
    emu::Nanos now_ = 0;         // the machine's time at the last service()
    emu::Nanos gathered_at_ = 0; // when the oldest gathered byte came (NEVER: not stamped yet)
    bool answer_due_ = false;    // a telnet answer waits among them

    std::vector<uint8_t> out_;
    size_t out_head_ = 0;
    std::deque<uint8_t> held_;

    bool carrier_ = true;
    bool writable_ = true;
    // Modem lines of a serial device, as its transport last read them.
    bool dev_cts_ = false, dev_dsr_ = false, dev_dcd_ = false, dev_ri_ = false;
    bool inputs_set_ = false;
    bool last_cts_ = false, last_dsr_ = false, last_dcd_ = false, last_ri_ = false;

    uint16_t divisor_ = 12;  // the UART's power-on 9600 bps, 8N1
    uint8_t lcr_ = 0x03;
    bool format_known_ = false;  // the door has programmed the UART

    emu::Nanos next_check_ = 0;
    emu::Nanos next_modem_ = 0;
    emu::Nanos feed_time_ = 0;
};

// Opens COM(com_index + 1)'s line from its SUMBREL_COMn value (null or
// empty: the port's default device). Returns the line, or null with one line
// of explanation in *error (such as "COM1: cannot connect to
// 127.0.0.1:2323: Connection refused"). `notice` hears what the sysop
// should see while open_line waits (standard error when empty).
// `wait_for_caller`, when given, is how a tcp-listen line waits for its
// caller: it is called with the listening socket and returns once that is
// readable (false: give up), so the wiring can serve the sysop's console
// meanwhile. Without it the line waits in accept() alone.
std::unique_ptr<HostLine> open_line(int com_index, const char* setting_or_null, std::string* error,
                                    const std::function<void(const std::string&)>& notice = {},
                                    const CallerWait& wait_for_caller = {});

// Whether a SUMBREL_COMn setting names the door's standard input and output
// as the line ("stdio", with or without options); null is no setting.
bool names_stdio(const char* setting);

}  // namespace host
