// INT 1Ah, the BIOS time of day: the tick count the timer interrupt keeps at
// 0040:006C and the midnight flag at 0040:0070 (the machine's clock keeps
// both current).
#include "platform/emu/machine.h"

namespace emu {

namespace {

// INT 1Ah functions.
enum : uint8_t {
    TOD_READ = 0x00,  // CX:DX tick count, AL midnight flag (cleared)
};

uint32_t tick_count(const Machine& m) {
    return static_cast<uint32_t>(m.peek16(BDA_SEG, BDA_TICK_COUNT)) |
           (static_cast<uint32_t>(m.peek16(BDA_SEG, BDA_TICK_COUNT + 2)) << 16);
}

}  // namespace

void install_timer_services(Machine& m) {
    // The count the previous read returned: a read that finds it unchanged
    // is a poll that found nothing (a tick delay spins on these).
    int64_t previous = -1;
    m.install_service(0x1A, [&m, previous](IntRegs& r) mutable {
        if (reg_hi(r.ax) != TOD_READ) return;  // the clock chip functions are absent
        // Only the door's own reads are polls: DOS reads the count for every
        // time-of-day request, and those are not waits.
        bool direct = m.service_depth() == 1;
        if (direct && tick_count(m) == previous) m.idle_poll();
        uint32_t count = tick_count(m);
        uint8_t midnight = m.peek(BDA_SEG, BDA_MIDNIGHT);
        // Reading clears the flag: whoever reads it must hand it on to DOS.
        m.poke(BDA_SEG, BDA_MIDNIGHT, 0);
        r.cx = static_cast<uint16_t>(count >> 16);
        r.dx = static_cast<uint16_t>(count & 0xFFFF);
        r.ax = reg_make(reg_hi(r.ax), midnight);
        if (direct) previous = count;
    });
}

}  // namespace emu
