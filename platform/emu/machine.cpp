// The emulated PC's core: its clock, memory and vector table, the I/O bus,
// interrupt delivery and the idle rule.
#include "platform/emu/machine.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <string_view>

#include "platform/emu/uart.h"

namespace emu {

namespace {

// Where the power-on services and the door's handlers appear to live.
constexpr uint16_t BIOS_SEGMENT = 0xF000;
constexpr uint16_t SERVICE_STRIDE = 0x10;
constexpr uint16_t DOOR_SEGMENT = 0x1000;
constexpr uint16_t DOOR_HANDLER_STRIDE = 0x10;

}  // namespace

Machine* Machine::current_ = nullptr;

template <class T>
std::unique_ptr<T[], Machine::Free> Machine::zeroed(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], Free>(static_cast<T*>(p));
}

Machine::Machine(Wiring* wiring)
    : wiring_(wiring), memory_(zeroed<uint8_t>(MEMORY_SIZE)), ports_(zeroed<PortDevice*>(65536)) {
    assert(current_ == nullptr && "one emulated PC at a time");
    current_ = this;
}

Machine::~Machine() {
    parts_.clear();
    for (void* b : heap_blocks) std::free(b);
    if (current_ == this) current_ = nullptr;
}

// ------------------------------------------------------------------- time

void Machine::set_time_of_day(int hour, int minute, int second) {
    int64_t seconds = hour * 3600LL + minute * 60LL + second;
    // Round up, so that the clock read back shows the second that was set.
    tick_base_ = (seconds * PIT_HZ + 65535) / 65536;
    last_tick_ = -1;
    next_tick_at_ = 0;
    advance_to(now_);
}

Nanos Machine::device_due() {
    if (!device_due_known_) {
        device_due_ = NEVER;
        for (const PortDevice* d : timed_) device_due_ = std::min(device_due_, d->next_event());
        device_due_known_ = true;
    }
    return device_due_;
}

Nanos Machine::next_event() { return std::min(tick_start(tick_at(now_) + 1), device_due()); }

void Machine::advance_to(Nanos t) {
    if (t < now_) t = now_;
    // Most boundaries: no device event and no new tick before t.
    if (t < next_tick_at_ && t < device_due()) {
        now_ = t;
        return;
    }
    // Run device events in time order up to t; each may schedule the next.
    while (device_due() <= t) {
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
        device_due_known_ = false;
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
        next_tick_at_ = tick_start(tick + 1);
    }
}

// --------------------------------------------------------- boundaries, idle

void Machine::idle_poll(const char* file, int line) {
    bool repeated = false;
    for (int i = 0; i < idle_sites_used_; ++i) {
        if (idle_sites_[i].line == line &&
            (idle_sites_[i].file == file || std::string_view(idle_sites_[i].file) == file))
            repeated = true;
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
    // Kept before the idle: whatever happens in it (a key, a byte's
    // interrupt) forgets it again.
    if (keep_idle_site) idle_sites_[idle_sites_used_++] = {file, line};
    wiring_->idle(*this, next_event());
    service_at_ = 0;
    service_skip_ = 0;
    wiring_->service(*this);
    deliver_interrupts();
}

// ------------------------------------------------------------------ vectors

void Machine::set_vector(uint8_t n, FarPtr p) {
    poke16(0, static_cast<uint16_t>(n * 4), far_off(p));
    poke16(0, static_cast<uint16_t>(n * 4 + 2), far_seg(p));
}

void Machine::install_service(uint8_t n, Service s) {
    wrapped_[n] = std::make_unique<Service>(std::move(s));
    install_service(n, [](void* object, IntRegs& r) { (*static_cast<Service*>(object))(r); }, wrapped_[n].get());
}

void Machine::install_service(uint8_t n, ServiceFunction f, void* object) {
    FarPtr addr = far_ptr(BIOS_SEGMENT, static_cast<uint16_t>(n * SERVICE_STRIDE));
    if (object != wrapped_[n].get()) wrapped_[n].reset();  // a Service replaced by a plain function
    services_[n] = ServiceEntry{f, object};
    set_vector(n, addr);
    power_on_vectors_[n] = addr;
}

FarPtr Machine::handler_address(IntHandler h) {
    auto it = handler_addresses_.find(h);
    if (it != handler_addresses_.end()) return it->second;
    FarPtr addr = far_ptr(DOOR_SEGMENT, static_cast<uint16_t>(handlers_.size() * DOOR_HANDLER_STRIDE));
    handler_addresses_[h] = addr;
    handlers_.push_back(h);
    return addr;
}

void Machine::call_far(FarPtr target, IntRegs& r) {
    uint16_t seg = far_seg(target);
    uint16_t off = far_off(target);
    if (seg == BIOS_SEGMENT && off % SERVICE_STRIDE == 0 && off / SERVICE_STRIDE < 256) {
        const ServiceEntry& s = services_[off / SERVICE_STRIDE];
        if (s.function != nullptr) {
            ++service_depth_;
            struct Leave {
                int& depth;
                ~Leave() { --depth; }
            } leave{service_depth_};
            s.function(s.object, r);
            return;
        }
    }
    if (seg == DOOR_SEGMENT && off % DOOR_HANDLER_STRIDE == 0 && off / DOOR_HANDLER_STRIDE < handlers_.size()) {
        // A handler is entered as an interrupt: with interrupts disabled.
        bool was = if_;
        if_ = false;
        handlers_[off / DOOR_HANDLER_STRIDE](&r);
        if_ = was;
    }
    // Anything else behaves as a bare IRET.
}

// -------------------------------------------------------------------- ports

void Machine::map_ports(uint16_t first, uint16_t count, PortDevice* dev) {
    for (uint32_t p = first; p < static_cast<uint32_t>(first) + count && p < 65536; ++p) ports_[p] = dev;
}

void Machine::unmap_ports(uint16_t first, uint16_t count) { map_ports(first, count, nullptr); }

void Machine::out(uint16_t port, uint8_t value) {
    note_activity();
    ++port_writes_;
    PortDevice* d = ports_[port];
    if (d == nullptr || !d->reschedules_itself) device_due_known_ = false;
    if (d == nullptr || !d->data_port(port)) {
        service_at_ = 0;
        service_skip_ = 0;
    }
    if (d == nullptr) return;
    // The 8259's mask or an EOI can free a request; other devices change
    // only their lines (set_irq_line).
    if (d == pic) irq_check_ = true;
    d->port_out(port, value);
}

// --------------------------------------------------------------- interrupts

void Machine::set_irq_line(int irq, bool asserted) {
    if (irq < 0 || irq >= 8 || irq_lines_[irq] == asserted) return;
    irq_lines_[irq] = asserted;
    // The 8259 looks at once, so that even a short pulse latches its request.
    if (pic) pic->sample_lines();
    irq_check_ = true;
}

void Machine::deliver_interrupts() {
    if (!pic_acknowledge || !irq_check_) return;
    // Delivery nests only through the 8259's priorities: a handler that
    // enables interrupts can be interrupted by a higher-priority IRQ.
    while (if_) {
        int irq = pic_acknowledge();
        if (irq < 0) {
            irq_check_ = false;
            break;
        }
        ++nesting_;
        IntRegs r{};
        interrupt(static_cast<uint8_t>(8 + irq), r);
        --nesting_;
        note_activity();
    }
}

}  // namespace emu
