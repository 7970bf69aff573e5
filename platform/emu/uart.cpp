// The 8250-family UART: 8250, 16450 and 16550 (with its 16-byte FIFOs).
#include "platform/emu/uart.h"

#include <algorithm>

namespace emu {

namespace {

// IER: interrupt enable.
enum : uint8_t {
    IER_ERBFI = 0x01,  // received data available (and FIFO timeout)
    IER_ETBEI = 0x02,  // transmit holding register empty
    IER_ELSI = 0x04,   // receiver line status
    IER_EDSSI = 0x08,  // modem status
};

// IIR: interrupt identification, highest-priority cause first.
enum : uint8_t {
    IIR_NONE = 0x01,     // bit 0 set: nothing pending
    IIR_LINE = 0x06,     // line status (overrun)
    IIR_RDA = 0x04,      // received data available / FIFO trigger reached
    IIR_TIMEOUT = 0x0C,  // FIFO character timeout
    IIR_THRE = 0x02,     // transmit holding register empty
    IIR_MODEM = 0x00,    // modem status delta
    IIR_FIFOS_ON = 0xC0,
};

// FCR: FIFO control (16550 only).
enum : uint8_t {
    FCR_ENABLE = 0x01,
    FCR_RX_RESET = 0x02,
    FCR_TX_RESET = 0x04,
    FCR_DMA_MODE = 0x08,
    FCR_TRIGGER = 0xC0,
};

// LCR: line control.
enum : uint8_t {
    LCR_WORD_LENGTH = 0x03,  // 5-8 data bits
    LCR_STOP_BITS = 0x04,    // 1.5 (5 bits) or 2 stop bits
    LCR_PARITY = 0x08,
    LCR_DLAB = 0x80,
};

// MCR: modem control.
enum : uint8_t {
    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT1 = 0x04,
    MCR_OUT2 = 0x08,  // gates the interrupt output onto the bus on a PC card
    MCR_LOOP = 0x10,
    MCR_WRITABLE = 0x1F,
};

// LSR: line status.
enum : uint8_t {
    LSR_DR = 0x01,
    LSR_OE = 0x02,
    LSR_THRE = 0x20,
    LSR_TEMT = 0x40,
};

// MSR: modem status; deltas in the low nibble, lines in the high one.
enum : uint8_t {
    MSR_DCTS = 0x01,
    MSR_DDSR = 0x02,
    MSR_TERI = 0x04,
    MSR_DDCD = 0x08,
    MSR_DELTAS = 0x0F,
    MSR_CTS = 0x10,
    MSR_DSR = 0x20,
    MSR_RI = 0x40,
    MSR_DCD = 0x80,
};

// What tells the chips apart.
struct ChipTraits {
    UartChip chip;
    bool has_fifo;     // 16-byte receive and transmit FIFOs, FCR, IIR bits 6-7
    bool has_scratch;  // SCR at base + 7 (the original 8250 has none)
};

constexpr ChipTraits CHIP_TABLE[] = {
    {UartChip::U8250, false, false},
    {UartChip::U16450, false, true},
    {UartChip::U16550, true, true},
};

constexpr int FIFO_SIZE = 16;
constexpr uint8_t TRIGGER_LEVELS[4] = {1, 4, 8, 14};
// The divisor latch divides the 1.8432 MHz crystal by 16 first.
constexpr int64_t UART_CLOCK_BPS = 115200;
// A FIFO that holds bytes below its trigger reports them after this many
// character times without a byte received or read.
constexpr int TIMEOUT_CHARS = 4;

constexpr uint16_t POWER_ON_DIVISOR = 12;  // 9600 bps
constexpr uint8_t POWER_ON_LCR = 0x03;     // 8N1

const ChipTraits& traits_of(UartChip chip) {
    for (const ChipTraits& t : CHIP_TABLE)
        if (t.chip == chip) return t;
    return CHIP_TABLE[0];
}

}  // namespace

struct Uart::State {
    Machine& m;
    UartChip chip;
    const ChipTraits& traits;
    uint16_t base;
    int irq;
    SerialLine* line;
    // The line has no rate of its own: characters take no time (see
    // SerialLine::paced).
    bool unpaced;

    uint16_t divisor = POWER_ON_DIVISOR;
    uint8_t lcr = POWER_ON_LCR;
    uint8_t ier = 0;
    uint8_t fcr = 0;
    uint8_t mcr = 0;
    uint8_t scr = 0;
    bool fifo_on = false;
    uint8_t trigger = 1;

    std::deque<uint8_t> rx;
    uint8_t last_rbr = 0;
    bool overrun = false;
    Nanos rx_last = 0;  // last byte received or read, for the FIFO timeout
    bool timed_out = false;

    std::deque<uint8_t> tx;  // THR, or the transmit FIFO
    bool shifting = false;
    uint8_t shift_byte = 0;
    Nanos shift_done = NEVER;
    bool thre_pending = false;

    // Modem inputs from the line, and the MSR as the chip sees it.
    bool in_cts = false, in_dsr = false, in_dcd = false, in_ri = false;
    uint8_t msr_lines = 0;
    uint8_t msr_deltas = 0;

    // What the line was last told, so only changes are reported.
    bool told_dtr = false, told_rts = false;
    uint16_t told_divisor = POWER_ON_DIVISOR;
    uint8_t told_lcr = POWER_ON_LCR;
    Nanos told_next = NEVER;

    State(Machine& machine, UartChip c, uint16_t b, int i, SerialLine* l)
        : m(machine), chip(c), traits(traits_of(c)), base(b), irq(i) {
        connect(l);
    }

    // The line's pacing and the rate it was left at come with it, whether
    // at power-on or when a call is handed to the port later.
    void connect(SerialLine* l) {
        line = l;
        unpaced = l != nullptr && !l->paced();
        if (l != nullptr && l->initial_divisor() != 0) divisor = told_divisor = l->initial_divisor();
    }

    bool loop() const { return (mcr & MCR_LOOP) != 0; }
    size_t fifo_capacity() const { return fifo_on ? FIFO_SIZE : 1; }

    Nanos char_time() const {
        if (unpaced) return 0;
        // Counted in half bits, for the 1.5 stop bits of a 5-bit word.
        int data_bits = 5 + (lcr & LCR_WORD_LENGTH);
        int halves = 2 * (1 + data_bits);
        if (lcr & LCR_PARITY) halves += 2;
        if (lcr & LCR_STOP_BITS)
            halves += data_bits == 5 ? 3 : 4;
        else
            halves += 2;
        int64_t div = divisor == 0 ? 65536 : divisor;
        return halves * div * 1000000000LL / (2 * UART_CLOCK_BPS);
    }

    Nanos timeout_at() const {
        if (!fifo_on || rx.empty() || timed_out) return NEVER;
        return rx_last + TIMEOUT_CHARS * char_time();
    }

    Nanos next_event() const { return std::min(shifting ? shift_done : NEVER, timeout_at()); }

    bool rx_ready() const {
        if (rx.empty()) return false;
        return !fifo_on || rx.size() >= trigger;
    }

    uint8_t lsr() const {
        uint8_t v = 0;
        if (!rx.empty()) v |= LSR_DR;
        if (overrun) v |= LSR_OE;
        if (tx.empty()) v |= LSR_THRE;
        if (tx.empty() && !shifting) v |= LSR_TEMT;
        return v;
    }

    uint8_t iir() const {
        uint8_t id = IIR_NONE;
        if ((ier & IER_ELSI) && overrun)
            id = IIR_LINE;
        else if ((ier & IER_ERBFI) && rx_ready())
            id = IIR_RDA;
        else if ((ier & IER_ERBFI) && timed_out && !rx.empty())
            id = IIR_TIMEOUT;
        else if ((ier & IER_ETBEI) && thre_pending)
            id = IIR_THRE;
        else if ((ier & IER_EDSSI) && (msr_deltas & MSR_DELTAS))
            id = IIR_MODEM;
        return static_cast<uint8_t>(id | (fifo_on ? IIR_FIFOS_ON : 0));
    }

    void update_irq() {
        bool asserted = (iir() & IIR_NONE) == 0;
        m.set_irq_line(irq, asserted && (mcr & MCR_OUT2));
        // Every change of the UART's state ends here: the machine hears
        // when its next event has moved.
        Nanos next = next_event();
        if (next != told_next) {
            told_next = next;
            m.reschedule();
        }
    }

    // -- modem lines

    void set_msr_lines(uint8_t lines) {
        uint8_t changed = lines ^ msr_lines;
        if (changed & MSR_CTS) msr_deltas |= MSR_DCTS;
        if (changed & MSR_DSR) msr_deltas |= MSR_DDSR;
        if ((msr_lines & MSR_RI) && !(lines & MSR_RI)) msr_deltas |= MSR_TERI;  // trailing edge
        if (changed & MSR_DCD) msr_deltas |= MSR_DDCD;
        msr_lines = lines;
    }

    void refresh_msr() {
        uint8_t lines = 0;
        if (loop()) {
            // Loopback wires the outputs back to the inputs inside the chip.
            if (mcr & MCR_RTS) lines |= MSR_CTS;
            if (mcr & MCR_DTR) lines |= MSR_DSR;
            if (mcr & MCR_OUT1) lines |= MSR_RI;
            if (mcr & MCR_OUT2) lines |= MSR_DCD;
        } else {
            if (in_cts) lines |= MSR_CTS;
            if (in_dsr) lines |= MSR_DSR;
            if (in_ri) lines |= MSR_RI;
            if (in_dcd) lines |= MSR_DCD;
        }
        set_msr_lines(lines);
    }

    void tell_control() {
        // In loopback the modem outputs are forced inactive.
        bool dtr = !loop() && (mcr & MCR_DTR);
        bool rts = !loop() && (mcr & MCR_RTS);
        if (dtr == told_dtr && rts == told_rts) return;
        told_dtr = dtr;
        told_rts = rts;
        if (line) line->set_control(dtr, rts);
    }

    // Reported once DLAB is cleared again: the door sets DLAB (with a 5-bit
    // word length) only to reach the divisor, which is no format of its own.
    void tell_format() {
        if (lcr & LCR_DLAB) return;
        uint8_t format = lcr;
        if (divisor == told_divisor && format == told_lcr) return;
        told_divisor = divisor;
        told_lcr = format;
        if (line) line->set_format(divisor, format);
    }

    // -- receiver

    void rx_push(uint8_t byte) {
        if (rx.size() >= fifo_capacity()) {
            overrun = true;
            if (!fifo_on) rx.back() = byte;  // the 8250's RBR is overwritten
        } else {
            rx.push_back(byte);
        }
        rx_last = m.now();
        timed_out = false;
    }

    uint8_t read_rbr() {
        m.note_activity();
        if (!rx.empty()) {
            last_rbr = rx.front();
            rx.pop_front();
        }
        rx_last = m.now();
        timed_out = false;
        return last_rbr;
    }

    // -- transmitter

    void start_shift(Nanos from) {
        shift_byte = tx.front();
        tx.pop_front();
        shifting = true;
        shift_done = from + char_time();
        if (tx.empty()) thre_pending = true;
    }

    void write_thr(uint8_t byte) {
        thre_pending = false;
        if (unpaced && !loop() && tx.empty() && !shifting) {
            // The byte is on the line at once: the holding register and the
            // transmitter stay empty, and a THRE interrupt follows as it
            // would once a byte has moved on.
            thre_pending = true;
            if (line) line->transmit(byte);
            return;
        }
        if (tx.size() >= fifo_capacity()) {
            if (!fifo_on) tx.back() = byte;  // overwrites the holding register
        } else {
            tx.push_back(byte);
        }
        if (!shifting) start_shift(m.now());
    }

    void finish_shift() {
        Nanos done = shift_done;
        uint8_t byte = shift_byte;
        shifting = false;
        shift_done = NEVER;
        if (!tx.empty()) start_shift(done);
        if (loop())
            rx_push(byte);
        else if (line)
            line->transmit(byte);
    }

    // -- FIFO control

    void write_fcr(uint8_t value) {
        if (!traits.has_fifo) return;
        bool had_tx = !tx.empty();
        bool on = (value & FCR_ENABLE) != 0;
        if (on != fifo_on) {
            // Switching the FIFOs on or off empties both.
            rx.clear();
            tx.clear();
            timed_out = false;
        }
        fifo_on = on;
        if (on) {
            if (value & FCR_RX_RESET) {
                rx.clear();
                timed_out = false;
            }
            if (value & FCR_TX_RESET) tx.clear();
            trigger = TRIGGER_LEVELS[(value & FCR_TRIGGER) >> 6];
            fcr = value & (FCR_ENABLE | FCR_DMA_MODE | FCR_TRIGGER);
        } else {
            trigger = 1;
            fcr = 0;
        }
        if (had_tx && tx.empty()) thre_pending = true;
    }
};

Uart::Uart(Machine& m, UartChip chip, uint16_t base, int irq, SerialLine* line)
    : s_(std::make_unique<State>(m, chip, base, irq, line)) {
    // Every port write ends in update_irq, which tells the machine when the
    // next event has moved.
    reschedules_itself = true;
    if (chip != UartChip::None) m.map_ports(base, 8, this);
}

Uart::~Uart() {
    if (s_->chip != UartChip::None) s_->m.unmap_ports(s_->base, 8);
}

uint16_t Uart::base() const { return s_->base; }
int Uart::irq() const { return s_->irq; }
UartChip Uart::chip() const { return s_->chip; }

void Uart::receive(uint8_t byte) {
    if (s_->loop()) return;
    s_->rx_push(byte);
    s_->update_irq();
}

Nanos Uart::char_time() const { return s_->char_time(); }

void Uart::set_line(SerialLine* line) {
    s_->connect(line);
    s_->update_irq();  // the next event moves with the character time
}

void Uart::set_modem_inputs(bool cts, bool dsr, bool dcd, bool ri) {
    s_->in_cts = cts;
    s_->in_dsr = dsr;
    s_->in_dcd = dcd;
    s_->in_ri = ri;
    s_->refresh_msr();
    s_->update_irq();
}

bool Uart::opened() const { return (s_->ier & IER_ERBFI) && (s_->mcr & MCR_OUT2); }

Uart::Registers Uart::registers() const {
    const State& s = *s_;
    return Registers{static_cast<uint8_t>(s.divisor & 0xFF),
                     static_cast<uint8_t>(s.divisor >> 8),
                     s.lcr,
                     s.ier,
                     s.fcr,
                     s.mcr,
                     s.lsr(),
                     static_cast<uint8_t>(s.msr_lines | s.msr_deltas)};
}

int Uart::rx_waiting() const { return static_cast<int>(s_->rx.size()); }

bool Uart::transmitting() const { return s_->shifting || !s_->tx.empty(); }

uint8_t Uart::port_in(uint16_t port) {
    State& s = *s_;
    bool dlab = (s.lcr & LCR_DLAB) != 0;
    uint8_t v = 0xFF;
    bool idle = false;
    // Most reads only look; those that change the chip's state (and so
    // perhaps its interrupt line) say so.
    bool changed = true;
    switch (static_cast<uint16_t>(port - s.base)) {
    case UART_RBR:  // also DLL
        v = dlab ? static_cast<uint8_t>(s.divisor & 0xFF) : s.read_rbr();
        break;
    case UART_IER:  // also DLM
        v = dlab ? static_cast<uint8_t>(s.divisor >> 8) : s.ier;
        break;
    case UART_IIR:
        v = s.iir();
        // Identifying the THRE interrupt is what acknowledges it.
        if ((v & 0x0F) == IIR_THRE) s.thre_pending = false;
        break;
    case UART_LCR:
        v = s.lcr;
        break;
    case UART_MCR:
        v = s.mcr;
        break;
    case UART_LSR:
        v = s.lsr();
        changed = s.overrun;
        s.overrun = false;  // reading LSR clears the error bits
        idle = (v & LSR_THRE) == 0;
        break;
    case UART_MSR:
        v = static_cast<uint8_t>(s.msr_lines | s.msr_deltas);
        changed = s.msr_deltas != 0;
        s.msr_deltas = 0;
        idle = (v & MSR_CTS) == 0;
        break;
    case UART_SCR:
        v = s.traits.has_scratch ? s.scr : 0xFF;
        break;
    default:
        break;
    }
    if (changed) s.update_irq();
    // Waiting for the transmitter or for CTS: let time pass. The value read
    // stays what the poll found.
    if (idle) s.m.idle_poll();
    return v;
}

void Uart::port_out(uint16_t port, uint8_t value) {
    State& s = *s_;
    bool dlab = (s.lcr & LCR_DLAB) != 0;
    switch (static_cast<uint16_t>(port - s.base)) {
    case UART_THR:  // also DLL
        if (dlab) {
            s.divisor = static_cast<uint16_t>((s.divisor & 0xFF00) | value);
            s.tell_format();
        } else {
            s.m.note_activity();
            s.write_thr(value);
        }
        break;
    case UART_IER:  // also DLM
        if (dlab) {
            s.divisor = static_cast<uint16_t>((s.divisor & 0x00FF) | (value << 8));
            s.tell_format();
        } else {
            uint8_t was = s.ier;
            s.ier = value & 0x0F;
            // Enabling ETBEI with the holding register empty raises it at once.
            if (!(was & IER_ETBEI) && (s.ier & IER_ETBEI) && s.tx.empty()) s.thre_pending = true;
        }
        break;
    case UART_FCR:
        s.write_fcr(value);
        break;
    case UART_LCR:
        s.lcr = value;
        s.tell_format();
        break;
    case UART_MCR:
        s.mcr = value & MCR_WRITABLE;
        s.refresh_msr();
        s.tell_control();
        break;
    case UART_SCR:
        s.scr = value;
        break;
    default:  // LSR and MSR are read-only here
        break;
    }
    s.update_irq();
}

Nanos Uart::next_event() const { return s_->next_event(); }

bool Uart::data_port(uint16_t port) const { return port == s_->base && (s_->lcr & LCR_DLAB) == 0; }

void Uart::advance(Nanos now) {
    State& s = *s_;
    // The transmitter first: a byte looped back restarts the FIFO timeout.
    while (s.shifting && s.shift_done <= now) s.finish_shift();
    if (s.timeout_at() <= now) s.timed_out = true;
    s.update_irq();
}

}  // namespace emu
