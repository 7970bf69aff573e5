// The master 8259 programmable interrupt controller at ports 20h and 21h.
#include "platform/emu/uart.h"

namespace emu {

namespace {

// Command port writes: bit 4 set is ICW1; otherwise bit 3 tells OCW3 from OCW2.
enum : uint8_t {
    ICW1_FLAG = 0x10,
    ICW1_NEED_ICW4 = 0x01,
    ICW1_SINGLE = 0x02,
    OCW3_FLAG = 0x08,
    OCW3_READ_REGISTER = 0x02,  // RR: bit 0 (RIS) chooses ISR over IRR
    OCW3_READ_ISR = 0x01,
    OCW2_COMMAND = 0xE0,
    OCW2_NONSPECIFIC_EOI = 0x20,
    OCW2_SPECIFIC_EOI = 0x60,
    OCW2_LEVEL = 0x07,
};

// Where the initialisation sequence stands: the next write to port 21h is
// ICW2, ICW3 or ICW4 rather than the mask.
enum class Init { Done, Icw2, Icw3, Icw4 };

}  // namespace

struct Pic8259::State {
    Machine& m;
    uint8_t imr = PIC_POWER_ON_MASK;
    uint8_t irr = 0;
    uint8_t isr = 0;
    bool read_isr = false;
    bool lines[8] = {};  // the IRQ levels at the last look, for edge detection
    Init init = Init::Done;
    bool single = false;
    bool need_icw4 = false;
    uint8_t vector_base = 0x08;

    explicit State(Machine& machine) : m(machine) {}

    void end_of_interrupt(uint8_t value) {
        switch (value & OCW2_COMMAND) {
        case OCW2_NONSPECIFIC_EOI:
            // The highest-priority level in service is the one being ended.
            for (int i = 0; i < 8; ++i) {
                if (isr & (1u << i)) {
                    isr = static_cast<uint8_t>(isr & ~(1u << i));
                    break;
                }
            }
            break;
        case OCW2_SPECIFIC_EOI:
            isr = static_cast<uint8_t>(isr & ~(1u << (value & OCW2_LEVEL)));
            break;
        default:  // rotation and priority commands: the PC never uses them
            break;
        }
    }
};

Pic8259::Pic8259(Machine& m) : s_(std::make_unique<State>(m)) {
    m.map_ports(PIC_COMMAND, 2, this);
    m.pic = this;
    m.pic_acknowledge = [this] { return acknowledge(); };
}

Pic8259::~Pic8259() {
    Machine& m = s_->m;
    m.unmap_ports(PIC_COMMAND, 2);
    if (m.pic == this) {
        m.pic = nullptr;
        m.pic_acknowledge = nullptr;
    }
}

uint8_t Pic8259::mask() const { return s_->imr; }
uint8_t Pic8259::in_service() const { return s_->isr; }
uint8_t Pic8259::requests() const { return s_->irr; }

void Pic8259::sample_lines() {
    State& s = *s_;
    for (int i = 0; i < 8; ++i) {
        bool level = s.m.irq_line(i);
        if (level && !s.lines[i]) s.irr = static_cast<uint8_t>(s.irr | (1u << i));
        s.lines[i] = level;
    }
}

int Pic8259::acknowledge() {
    sample_lines();
    State& s = *s_;
    uint8_t pending = static_cast<uint8_t>(s.irr & ~s.imr);
    for (int i = 0; i < 8; ++i) {
        uint8_t bit = static_cast<uint8_t>(1u << i);
        // Anything in service blocks its own level and every lower one.
        if (s.isr & bit) return -1;
        if (pending & bit) {
            s.isr |= bit;
            s.irr = static_cast<uint8_t>(s.irr & ~bit);
            return i;
        }
    }
    return -1;
}

uint8_t Pic8259::port_in(uint16_t port) {
    State& s = *s_;
    if (port == PIC_COMMAND) return s.read_isr ? s.isr : s.irr;
    return s.imr;
}

void Pic8259::port_out(uint16_t port, uint8_t value) {
    State& s = *s_;
    if (port == PIC_COMMAND) {
        if (value & ICW1_FLAG) {
            // ICW1 starts over: mask, requests and in-service cleared.
            s.init = Init::Icw2;
            s.single = (value & ICW1_SINGLE) != 0;
            s.need_icw4 = (value & ICW1_NEED_ICW4) != 0;
            s.imr = 0;
            s.irr = 0;
            s.isr = 0;
            s.read_isr = false;
        } else if (value & OCW3_FLAG) {
            if (value & OCW3_READ_REGISTER) s.read_isr = (value & OCW3_READ_ISR) != 0;
        } else {
            s.end_of_interrupt(value);
        }
        return;
    }
    switch (s.init) {
    case Init::Icw2:
        s.vector_base = value & 0xF8;
        s.init = !s.single ? Init::Icw3 : s.need_icw4 ? Init::Icw4 : Init::Done;
        break;
    case Init::Icw3:
        s.init = s.need_icw4 ? Init::Icw4 : Init::Done;
        break;
    case Init::Icw4:
        s.init = Init::Done;
        break;
    case Init::Done:
        s.imr = value;  // OCW1
        break;
    }
}

}  // namespace emu
