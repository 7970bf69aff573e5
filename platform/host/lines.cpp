// The caller's line behind the UART's line interface: its options, telnet
// and UTF-8, pacing, gathering and holding, and the UART's modem inputs,
// over the system's transport (line_transport.h).
#include "platform/host/lines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/host/line_transport.h"

namespace host {

namespace {

// How often service() looks at the descriptors and at a device's modem lines
// while the door is busy; an idle door is woken by its wait instead.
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
// FCR bit 0: the 16550's FIFOs are on.
constexpr uint8_t FCR_ENABLE = 0x01;
constexpr int FIFO_SIZE = 16;

std::string com_name(int com_index) { return "COM" + std::to_string(com_index + 1); }

}  // namespace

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

const std::string& HostLine::peer_address() const { return peer_; }

std::unique_ptr<HostLine> open_line(int com_index, const char* setting_or_null, std::string* error,
                                    const std::function<void(const std::string&)>& notice,
                                    const CallerWait& wait_for_caller) {
    std::string scratch;
    if (error == nullptr) error = &scratch;
    error->clear();
    const std::string com = com_name(com_index);
    std::string setting = setting_or_null != nullptr ? setting_or_null : "";
    if (setting.empty()) setting = default_line(com_index);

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

    LineKind kind;
    if (!classify_line(target, &kind)) {
        *error = com + ": \"" + setting + "\" is not a line (" + line_forms() + ")";
        return nullptr;
    }
    if (kind == LineKind::Device && (telnet || divisor != 0)) {
        *error = com + ": " + (telnet ? "telnet" : "baud=") + " is for sockets, not the serial device " + target;
        return nullptr;
    }
    std::unique_ptr<LineTransport> transport = open_transport(kind, target, com, error, notice, wait_for_caller);
    if (!transport) return nullptr;
    // A handle the board handed over that is a serial port with modem lines
    // (a COM port's handle from a Windows board) is served as the serial
    // device it is: paced by its line, its carrier and CTS its own.
    if (kind == LineKind::Fd && transport->has_modem_lines()) kind = LineKind::Device;
    std::unique_ptr<HostLine> line(new HostLine(kind, std::move(transport)));
    HostLine& l = *line;
    if (kind == LineKind::Device) {
        l.pty_ = !l.transport_->has_modem_lines();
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

// Every socket line is connected when it is made (a tcp-listen line's
// caller accepted, a tcp line's connect done, an fd:N handed over live), and
// its peer never changes: asked once here, not at each look of the tools.
HostLine::HostLine(Kind kind, std::unique_ptr<LineTransport> transport)
    : kind_(kind), transport_(std::move(transport)), peer_(transport_->peer_address()) {}

HostLine::~HostLine() {
    // The door's last words (a goodbye before it exits) reach the caller.
    int64_t start = monotonic_ns();
    while (carrier_ && pending() > 0) {
        flush();
        if (!carrier_ || pending() == 0) break;
        int64_t spent = (monotonic_ns() - start) / 1000000;
        if (spent >= FINAL_FLUSH_MS) break;
        transport_->wait_writable(static_cast<int>(FINAL_FLUSH_MS - spent));
    }
    // The transport puts back and closes what it opened.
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
        long k = transport_->write(data, n);
        if (k == LineTransport::FULL) {
            // Full: the next try waits for a wait to say there is room.
            writable_ = false;
            break;
        }
        if (k == LineTransport::ENDED_ASKING) {
            lose_carrier();
            writable_ = false;
            break;
        }
        if (k == LineTransport::ENDED) {
            lose_carrier();  // the caller is gone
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
    transport_->set_control(dtr, rts);
}

void HostLine::set_format(uint16_t divisor, uint8_t lcr) {
    divisor_ = divisor;
    lcr_ = lcr;
    format_known_ = true;
    if (kind_ == Kind::Device) apply_format();
}

void HostLine::apply_format() {
    // Until the door programs the UART the port keeps the rate and format
    // the BBS left, so the call is not disturbed.
    transport_->set_format(divisor_, lcr_, format_known_);
}

void HostLine::read_modem_lines() {
    if (pty_) return;
    ModemInputs in;
    if (!transport_->modem_inputs(&in)) return;
    dev_cts_ = in.cts;
    dev_dsr_ = in.dsr;
    dev_dcd_ = in.dcd;
    dev_ri_ = in.ri;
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
    long k = transport_->read(buf, want);
    if (k > 0) {
        received(buf, static_cast<size_t>(k));
    } else if (k == LineTransport::ENDED) {
        lose_carrier();
    }
}

void HostLine::pump(emu::Nanos now) {
    if (!carrier_) return;
    bool readable = false, writable = false;
    if (!transport_->look(&readable, &writable)) return;
    if (readable) read_some();
    writable_ = writable;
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
        if (!(known_quiet && transport_->waitable() && !flush_due(now) && writable_)) pump(now);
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

// ------------------------------------------------------------- for a wait

WaitHandle HostLine::handle() const { return carrier_ ? transport_->handle() : NO_HANDLE; }

int HostLine::waits(Waitable* out, int capacity) const {
    if (!carrier_ || capacity <= 0) return 0;
    return transport_->waits(out, capacity, held_.size() < RX_HOLD_MAX, pending() > 0 || !writable_);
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
