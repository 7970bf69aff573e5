// Channel 2 of the 8253/8254 programmable interval timer and the system
// control port 61h: together they drive the PC speaker. Channels 0 and 1
// are not modelled (the BIOS tick is kept by the machine's clock).
#pragma once

#include <cstdint>

#include "platform/emu/machine.h"

namespace emu {

// I/O ports.
enum : uint16_t {
    PIT_CHANNEL2 = 0x42,  // channel 2 count, read and written per access mode
    PIT_CONTROL = 0x43,   // mode/command register (write only)
    PORT_61 = 0x61,       // system control port B
};

// Port 61h bits.
enum : uint8_t {
    PORT61_GATE2 = 0x01,    // gate of timer channel 2
    PORT61_SPEAKER = 0x02,  // channel 2's output to the speaker
};

class PitSpeaker : public PortDevice {
public:
    explicit PitSpeaker(Machine& m);

    // Channel 2's count as last loaded; 0 counts as 65536.
    uint16_t divisor() const { return divisor_; }
    uint8_t port61() const { return port61_; }
    uint8_t mode() const { return mode_; }
    bool sounding() const { return (port61_ & (PORT61_GATE2 | PORT61_SPEAKER)) == (PORT61_GATE2 | PORT61_SPEAKER); }
    // The speaker's frequency at the current divisor.
    uint32_t hz() const;

    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;

private:
    void load_count(uint16_t count);

    Machine& m_;
    uint16_t divisor_ = 0;
    uint8_t access_ = 3;     // 1 low byte, 2 high byte, 3 low then high
    uint8_t mode_ = 3;       // counter mode 0-5
    bool high_next_ = false;  // low/high access: the high byte comes next
    uint8_t low_written_ = 0;
    bool read_high_next_ = false;
    uint8_t port61_ = 0x30;  // power-on value; bits 4 and 5 only read back here
};

}  // namespace emu
