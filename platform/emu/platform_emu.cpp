// platform/dos.h on the emulated PC: registers, vectors, ports, far memory
// and the process services. The file calls are in platform_files.cpp.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/emu/machine.h"

using emu::Machine;

namespace {

Machine& enter() {
    Machine& m = Machine::current();
    m.boundary();
    return m;
}

void to_frame(const REGS* in, const SREGS* segs, IntRegs& r) {
    r.ax = in->x.ax;
    r.bx = in->x.bx;
    r.cx = in->x.cx;
    r.dx = in->x.dx;
    r.si = in->x.si;
    r.di = in->x.di;
    r.flags = in->x.flags;
    if (segs) {
        r.ds = segs->ds;
        r.es = segs->es;
    }
}

void from_frame(const IntRegs& r, REGS* out, SREGS* segs) {
    out->x.ax = r.ax;
    out->x.bx = r.bx;
    out->x.cx = r.cx;
    out->x.dx = r.dx;
    out->x.si = r.si;
    out->x.di = r.di;
    out->x.flags = r.flags;
    out->x.cflag = r.flags & 0x0001;
    if (segs) {
        segs->ds = r.ds;
        segs->es = r.es;
    }
}

// Heap blocks carry their size in front, for the machine's accounting.
struct BlockHeader {
    uint16_t size;
    alignas(std::max_align_t) unsigned char data[1];
};

}  // namespace

void int86(int n, const REGS* in, REGS* out) {
    Machine& m = enter();
    IntRegs r{};
    to_frame(in, nullptr, r);
    m.interrupt(static_cast<uint8_t>(n), r);
    from_frame(r, out, nullptr);
}

void int86x(int n, const REGS* in, REGS* out, SREGS* segs) {
    Machine& m = enter();
    IntRegs r{};
    to_frame(in, segs, r);
    m.interrupt(static_cast<uint8_t>(n), r);
    from_frame(r, out, segs);
}

FarPtr handler_address(IntHandler h) { return Machine::current().handler_address(h); }

FarPtr getvect(uint8_t n) {
    REGS r{};
    SREGS s{};
    r.h.ah = 0x35;  // get interrupt vector
    r.h.al = n;
    int86x(0x21, &r, &r, &s);
    return far_ptr(s.es, r.x.bx);
}

void setvect(uint8_t n, FarPtr handler) {
    REGS r{};
    SREGS s{};
    r.h.ah = 0x25;  // set interrupt vector
    r.h.al = n;
    s.ds = far_seg(handler);
    r.x.dx = far_off(handler);
    int86x(0x21, &r, &r, &s);
}

void chain_intr(FarPtr target, IntRegs* regs) {
    Machine& m = enter();
    m.call_far(target, *regs);
}

uint8_t inportb(uint16_t port) { return enter().in(port); }

void outportb(uint16_t port, uint8_t value) { enter().out(port, value); }

void disable() { enter().set_interrupts_enabled(false); }

void enable() {
    Machine& m = enter();
    m.set_interrupts_enabled(true);
    m.deliver_interrupts();
}

uint8_t peekb(uint16_t seg, uint16_t off) { return enter().peek(seg, off); }

void pokeb(uint16_t seg, uint16_t off, uint8_t value) {
    Machine& m = enter();
    m.note_activity();
    m.poke(seg, off, value);
}

void* mem_alloc(uint16_t size) {
    Machine& m = enter();
    if (m.fail_alloc_after > 0 && --m.fail_alloc_after == 0) return nullptr;
    if (size == 0 || size > m.heap_free) return nullptr;
    auto* b = static_cast<BlockHeader*>(std::malloc(offsetof(BlockHeader, data) + size));
    if (b == nullptr) return nullptr;
    b->size = size;
    m.heap_free -= size;
    m.heap_blocks.push_back(b);
    return b->data;
}

void mem_free(void* p) {
    Machine& m = enter();
    if (p == nullptr) return;
    auto* b = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(p) - offsetof(BlockHeader, data));
    m.heap_free += b->size;
    std::erase(m.heap_blocks, static_cast<void*>(b));
    std::free(b);
}

const char* env_get(const char* name) {
    Machine& m = enter();
    size_t len = std::strlen(name);
    for (const std::string& e : m.environment) {
        if (e.size() > len && e[len] == '=' && e.compare(0, len, name) == 0) return e.c_str() + len + 1;
    }
    return nullptr;
}

int16_t dos_exec(const char* program, const char* tail) {
    Machine& m = enter();
    m.note_activity();
    return m.wiring().exec(program, tail);
}

// Not entered as a platform call: a boundary would charge time and feed the
// wiring, and the door must run exactly as on a PC, which does nothing here.
void door_notice(uint8_t event, const char* text) { Machine::current().wiring().door_notice(event, text); }

void dos_exit(int16_t code) {
    Machine& m = enter();
    // DOS puts the parent's Ctrl-C exit (INT 23h) back from the program
    // segment prefix when a process ends.
    m.set_vector(0x23, m.power_on_vector(0x23));
    throw emu::MachineExit{code & 0xFF};
}
