// Timer-tick delays and the PC speaker.
#include "pc/pc.h"

#include "platform/dos.h"
#include "platform/runtime.h"

namespace {

const uint16_t BDA_SEG = 0x0040;
const uint16_t BDA_MIDNIGHT = 0x0070;

// The 8253/8254 timer and the speaker gate.
const uint16_t PIT_CHANNEL2 = 0x42;
const uint16_t PIT_CONTROL = 0x43;
const uint16_t SPEAKER_PORT = 0x61;
// Channel 2, low byte then high byte, mode 3 (square wave), binary.
const uint8_t PIT_CH2_SQUARE_WAVE = 0xB6;
// Port 61h bit 0 gates channel 2, bit 1 connects it to the speaker.
const uint8_t SPEAKER_ON_BITS = 0x03;
const uint32_t PIT_INPUT_HZ = 1193180;

}  // namespace

uint16_t tick_count() {
    REGS r = {};
    r.h.ah = 0x00;  // INT 1Ah 00h (get tick count): CX:DX, AL midnight
    int86(0x1A, &r, &r);
    if (r.h.al != 0) {
        // The read has cleared the BIOS midnight flag, and DOS advances its
        // date only when it sees that flag: hand it on, then let DOS read
        // the clock (INT 21h 2Ch, get time) while the flag is up.
        pokeb(BDA_SEG, BDA_MIDNIGHT, 1);
        dos_time();
    }
    return r.x.dx;
}

void tick_delay(uint16_t n) {
    // A delay of 0 ticks is taken to mean no delay at all.
    if (n == 0) return;
    uint16_t last = tick_count();
    uint16_t counted = 0;
    // Changes of the count are counted, not differences, so the reset to 0
    // at midnight is one ordinary tick.
    while (counted < n) {
        uint16_t now = tick_count();
        if (now != last) {
            last = now;
            ++counted;
        }
    }
}

void speaker_freq(uint16_t hz) {
    // No divisor gives 0 Hz; leave the timer as it is rather than divide by 0.
    if (hz == 0) return;
    uint16_t divisor = static_cast<uint16_t>(PIT_INPUT_HZ / hz);
    outportb(PIT_CONTROL, PIT_CH2_SQUARE_WAVE);
    outportb(PIT_CHANNEL2, reg_lo(divisor));
    outportb(PIT_CHANNEL2, reg_hi(divisor));
}

void tone(uint16_t hz, uint16_t ticks) {
    speaker_freq(hz);
    outportb(SPEAKER_PORT, static_cast<uint8_t>(inportb(SPEAKER_PORT) | SPEAKER_ON_BITS));
    tick_delay(ticks);
    outportb(SPEAKER_PORT, static_cast<uint8_t>(inportb(SPEAKER_PORT) & ~SPEAKER_ON_BITS));
}
