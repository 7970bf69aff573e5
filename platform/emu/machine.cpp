// The emulated PC's core: its clock, memory and vector table, the I/O bus,
// interrupt delivery and the idle rule.
#include "platform/emu/machine.h"

#include <cassert>
#include <cstdlib>
#include <string_view>

namespace emu {

namespace {

// Where the power-on services and the door's handlers appear to live.
constexpr uint16_t BIOS_SEGMENT = 0xF000;
constexpr uint16_t DOOR_SEGMENT = 0x1000;
constexpr uint16_t DOOR_HANDLER_STRIDE = 0x10;

}  // namespace

Machine* Machine::current_ = nullptr;

Machine::Machine(Wiring* wiring) : wiring_(wiring), memory_(MEMORY_SIZE, 0) {
    assert(current_ == nullptr && "one emulated PC at a time");
    current_ = this;
}

Machine::~Machine() {
    parts_.clear();
    for (void* b : heap_blocks) std::free(b);
    if (current_ == this) current_ = nullptr;
}

Machine& Machine::current() {
    assert(current_ != nullptr);
    return *current_;
}

// ------------------------------------------------------------------- time

void Machine::set_time_of_day(int hour, int minute, int second) {
    int64_t seconds = hour * 3600LL + minute * 60LL + second;
    // Round up, so that the clock read back shows the second that was set.
    tick_base_ = (seconds * PIT_HZ + 65535) / 65536;
    last_tick_ = -1;
    advance_to(now_);
}

Nanos Machine::next_event() const {
    Nanos next = tick_start(tick_at(now_) + 1);
    for (const PortDevice* d : timed_) {
        Nanos t = d->next_event();
        if (t < next) next = t;
    }
    return next;
}

void Machine::advance_to(Nanos t) {
    if (t < now_) t = now_;
    // Run device events in time order up to t; each may schedule the next.
    for (;;) {
        Nanos next = NEVER;
        PortDevice* due = nullptr;
        for (PortDevice* d : timed_) {
            Nanos e = d->next_event();
            if (e <= t && e < next) {
                next = e;
                due = d;
            }
        }
        if (due == nullptr) break;
        if (next > now_) now_ = next;
        due->advance(now_);
    }
    now_ = t;
    // The BIOS timer interrupt keeps the tick count in the data area; at
    // the day's last tick it wraps the count and raises the midnight flag.
    int64_t tick = tick_at(now_);
    if (tick != last_tick_) {
        int64_t total = tick_base_ + tick;
        int64_t days_before = last_tick_ < 0 ? total / TICKS_PER_DAY
                                             : (tick_base_ + last_tick_) / TICKS_PER_DAY;
        if (total / TICKS_PER_DAY != days_before) poke(BDA_SEG, BDA_MIDNIGHT, 1);
        uint32_t count = static_cast<uint32_t>(total % TICKS_PER_DAY);
        poke16(BDA_SEG, BDA_TICK_COUNT, static_cast<uint16_t>(count & 0xFFFF));
        poke16(BDA_SEG, BDA_TICK_COUNT + 2, static_cast<uint16_t>(count >> 16));
        last_tick_ = tick;
    }
}

// --------------------------------------------------------- boundaries, idle

void Machine::boundary() {
    advance_to(now_ + call_cost);
    wiring_->service(*this);
    deliver_interrupts();
}

void Machine::idle_poll(const char* file, int line) {
    bool repeated = false;
    for (int i = 0; i < idle_sites_used_; ++i) {
        if (idle_sites_[i].line == line && std::string_view(idle_sites_[i].file) == file) repeated = true;
    }
    if (!repeated) {
        if (idle_sites_used_ < MAX_IDLE_SITES) idle_sites_[idle_sites_used_++] = {file, line};
        return;
    }
    idle_sites_used_ = 0;
    if (idle_grace_left_ > 0) {
        --idle_grace_left_;
        return;
    }
    wiring_->idle(*this, next_event());
    wiring_->service(*this);
    deliver_interrupts();
}

// ------------------------------------------------------------------ memory

uint16_t Machine::peek16(uint16_t seg, uint16_t off) const {
    return static_cast<uint16_t>(peek(seg, off) | (peek(seg, static_cast<uint16_t>(off + 1)) << 8));
}

void Machine::poke16(uint16_t seg, uint16_t off, uint16_t v) {
    poke(seg, off, static_cast<uint8_t>(v & 0xFF));
    poke(seg, static_cast<uint16_t>(off + 1), static_cast<uint8_t>(v >> 8));
}

// ------------------------------------------------------------------ vectors

FarPtr Machine::vector(uint8_t n) const {
    uint16_t off = peek16(0, static_cast<uint16_t>(n * 4));
    uint16_t seg = peek16(0, static_cast<uint16_t>(n * 4 + 2));
    return far_ptr(seg, off);
}

void Machine::set_vector(uint8_t n, FarPtr p) {
    poke16(0, static_cast<uint16_t>(n * 4), far_off(p));
    poke16(0, static_cast<uint16_t>(n * 4 + 2), far_seg(p));
}

void Machine::install_service(uint8_t n, Service s) {
    FarPtr addr = far_ptr(BIOS_SEGMENT, static_cast<uint16_t>(n * 0x10));
    services_[addr] = std::move(s);
    set_vector(n, addr);
    power_on_vectors_[n] = addr;
}

FarPtr Machine::handler_address(IntHandler h) {
    auto it = handler_addresses_.find(h);
    if (it != handler_addresses_.end()) return it->second;
    FarPtr addr = far_ptr(DOOR_SEGMENT,
                          static_cast<uint16_t>(handler_addresses_.size() * DOOR_HANDLER_STRIDE));
    handler_addresses_[h] = addr;
    handlers_[addr] = h;
    return addr;
}

void Machine::call_far(FarPtr target, IntRegs& r) {
    auto s = services_.find(target);
    if (s != services_.end()) {
        ++service_depth_;
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{service_depth_};
        s->second(r);
        return;
    }
    auto h = handlers_.find(target);
    if (h != handlers_.end()) {
        // A handler is entered as an interrupt: with interrupts disabled.
        bool was = if_;
        if_ = false;
        h->second(&r);
        if_ = was;
    }
    // Anything else behaves as a bare IRET.
}

void Machine::interrupt(uint8_t n, IntRegs& r) { call_far(vector(n), r); }

// -------------------------------------------------------------------- ports

void Machine::map_ports(uint16_t first, uint16_t count, PortDevice* dev) {
    for (uint32_t p = first; p < static_cast<uint32_t>(first) + count && p < 65536; ++p) ports_[p] = dev;
}

void Machine::unmap_ports(uint16_t first, uint16_t count) { map_ports(first, count, nullptr); }

uint8_t Machine::in(uint16_t port) {
    PortDevice* d = ports_[port];
    // Nothing drives the bus at an unmapped port: it reads all ones.
    return d ? d->port_in(port) : 0xFF;
}

void Machine::out(uint16_t port, uint8_t value) {
    note_activity();
    if (PortDevice* d = ports_[port]) d->port_out(port, value);
}

// --------------------------------------------------------------- interrupts

void Machine::set_irq_line(int irq, bool asserted) {
    if (irq >= 0 && irq < 8) irq_lines_[irq] = asserted;
}

void Machine::deliver_interrupts() {
    if (!pic_acknowledge) return;
    // Delivery nests only through the 8259's priorities: a handler that
    // enables interrupts can be interrupted by a higher-priority IRQ.
    while (if_) {
        int irq = pic_acknowledge();
        if (irq < 0) break;
        ++nesting_;
        IntRegs r{};
        interrupt(static_cast<uint8_t>(8 + irq), r);
        --nesting_;
        note_activity();
    }
}

}  // namespace emu
