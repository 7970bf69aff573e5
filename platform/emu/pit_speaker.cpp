// PIT channel 2 and port 61h. The speaker sounds while channel 2's gate and
// its connection to the speaker (port 61h bits 0 and 1) are both on; the
// wiring hears each start, each change of pitch and each stop.
#include "platform/emu/pit_speaker.h"

namespace emu {

namespace {

// The mode/command register: SC1 SC0 RW1 RW0 M2 M1 M0 BCD.
constexpr uint8_t CONTROL_CHANNEL_SHIFT = 6;
constexpr uint8_t CONTROL_ACCESS_SHIFT = 4;
constexpr uint8_t CONTROL_MODE_SHIFT = 1;
constexpr uint8_t CONTROL_CHANNEL2 = 2;
constexpr uint8_t ACCESS_LATCH = 0;
constexpr uint8_t ACCESS_LOW = 1;
constexpr uint8_t ACCESS_HIGH = 2;
constexpr uint8_t ACCESS_LOW_HIGH = 3;

}  // namespace

PitSpeaker::PitSpeaker(Machine& m) : m_(m) {
    m_.map_ports(PIT_CHANNEL2, 2, this);
    m_.map_ports(PORT_61, 1, this);
}

uint32_t PitSpeaker::hz() const {
    int64_t d = divisor_ == 0 ? 65536 : divisor_;
    return static_cast<uint32_t>(PIT_HZ / d);
}

// The counter itself is not run, so a read gives the count as loaded (a
// latch command changes nothing), a byte at a time as the access mode says.
uint8_t PitSpeaker::port_in(uint16_t port) {
    if (port == PORT_61) return port61_;
    if (port != PIT_CHANNEL2) return 0xFF;  // the control register cannot be read
    bool high = access_ == ACCESS_HIGH || (access_ == ACCESS_LOW_HIGH && read_high_next_);
    if (access_ == ACCESS_LOW_HIGH) read_high_next_ = !read_high_next_;
    return static_cast<uint8_t>(high ? divisor_ >> 8 : divisor_ & 0xFF);
}

void PitSpeaker::port_out(uint16_t port, uint8_t value) {
    m_.note_activity();
    if (port == PORT_61) {
        bool was = sounding();
        port61_ = value;
        if (sounding() && !was) m_.wiring().speaker(hz());
        if (!sounding() && was) m_.wiring().speaker(0);
        return;
    }
    if (port == PIT_CONTROL) {
        if ((value >> CONTROL_CHANNEL_SHIFT) != CONTROL_CHANNEL2) return;  // channels 0, 1, read-back
        uint8_t access = (value >> CONTROL_ACCESS_SHIFT) & 3;
        if (access == ACCESS_LATCH) return;
        access_ = access;
        mode_ = (value >> CONTROL_MODE_SHIFT) & 7;
        high_next_ = false;
        read_high_next_ = false;
        return;
    }
    // Channel 2's count.
    switch (access_) {
    case ACCESS_LOW:
        load_count(value);
        break;
    case ACCESS_HIGH:
        load_count(static_cast<uint16_t>(value << 8));
        break;
    default:
        if (!high_next_) {
            low_written_ = value;
            high_next_ = true;
        } else {
            high_next_ = false;
            load_count(static_cast<uint16_t>((value << 8) | low_written_));
        }
        break;
    }
}

// A new count takes effect once it is complete (after the high byte in
// low/high access).
void PitSpeaker::load_count(uint16_t count) {
    bool changed = count != divisor_;
    divisor_ = count;
    if (changed && sounding()) m_.wiring().speaker(hz());
}

}  // namespace emu
