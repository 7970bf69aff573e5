// platform/dos.h on a real PC in real mode (or DOSBox): real INT, IN/OUT,
// CLI/STI, the vector table through DOS, far memory through a segment
// register, DOS handle calls with near pointers into the data group, the
// heap, the environment, the command interpreter and exit.
//
// Pointers are 32-bit in this build but always below 64 KB: a near pointer
// is its low word, relative to DS (= SS = ES).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/dos.h"
#include "platform/dos/layout.h"
#include "platform/dos/start.h"

static_assert(sizeof(IntRegs) == IR_SIZE, "IntRegs as start.S lays it out");
static_assert(offsetof(IntRegs, ax) == IR_AX && offsetof(IntRegs, bx) == IR_BX &&
                  offsetof(IntRegs, cx) == IR_CX && offsetof(IntRegs, dx) == IR_DX &&
                  offsetof(IntRegs, si) == IR_SI && offsetof(IntRegs, di) == IR_DI &&
                  offsetof(IntRegs, bp) == IR_BP && offsetof(IntRegs, ds) == IR_DS &&
                  offsetof(IntRegs, es) == IR_ES && offsetof(IntRegs, flags) == IR_FLAGS,
              "IntRegs as start.S lays it out");

extern "C" {
IntHandler stub_handlers[STUB_SLOTS];
uint16_t dos_psp;
}

namespace {

// What an entry stub hands its handler.
struct StubFrame {
    IntRegs regs;
    uint16_t chain_off;
    uint16_t chain_seg;
};
static_assert(offsetof(StubFrame, chain_off) == SF_CHAIN && sizeof(StubFrame) == STUB_FRAME_SIZE,
              "StubFrame as start.S lays it out");

using StubEntry = void (*)();
const StubEntry stub_entries_by_slot[STUB_SLOTS] = {stub_entry_0, stub_entry_1, stub_entry_2,
                                                    stub_entry_3};

const uint16_t FLAG_CF = 0x0001;
const uint16_t FLAG_ZF = 0x0040;
const uint16_t FLAG_IF = 0x0200;

enum : uint8_t {
    INT_VIDEO = 0x10,
    INT_KEYBOARD = 0x16,
    INT_TIMER = 0x1A,
    INT_DOS = 0x21,
};

// The BIOS keyboard buffer's head and tail pointers (BDA 0040:001Ah, 001Ch).
const uint16_t BDA_SEG = 0x0040;
const uint16_t BDA_KBD_HEAD = 0x001A;
const uint16_t BDA_KBD_TAIL = 0x001C;

// PSP fields.
const uint16_t PSP_FCB1 = 0x005C;
const uint16_t PSP_FCB2 = 0x006C;

uint16_t data_segment() {
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=r"(ds));
    return ds;
}

uint16_t code_segment() {
    uint16_t cs;
    asm volatile("movw %%cs, %0" : "=r"(cs));
    return cs;
}

uint16_t cpu_flags() {
    uint16_t f;
    asm volatile("pushfw\n\tpopw %0" : "=r"(f));
    return f;
}

uint16_t near_off(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

// ------------------------------------------------------------ idle rule
//
// Every wait of the door is a loop of polls. As on the emulated PC, a poll
// that finds nothing (no key waiting, the tick count unchanged) and comes
// round again with nothing done in between means the door is waiting: the
// CPU halts until the next interrupt (the timer's within 55 ms, a key, the
// caller's byte), which costs DOSBox and a laptop's battery nothing. Other
// waits (the transmitter, CTS) are too short to halt in.

enum : uint8_t {
    IDLE_KEY = 0x01,
    IDLE_TICK = 0x02,
};

uint8_t idle_seen;         // the idle polls met since the last activity
uint16_t idle_entries;     // stub_entries when idle_seen was started
uint32_t last_tick;
uint8_t last_tick_known;

void note_activity() { idle_seen = 0; }

void idle_poll(uint8_t kind) {
    // Never with interrupts off: nothing could end the halt.
    if ((cpu_flags() & FLAG_IF) == 0) return;
    disable();
    bool halt = false;
    if (stub_entries != idle_entries) {
        // One of the door's handlers ran (the caller's byte, the screen).
        idle_entries = stub_entries;
        idle_seen = kind;
    } else if (idle_seen & kind) {
        idle_seen = 0;
        // A key stored since the check would otherwise wait for the tick.
        halt = peekb(BDA_SEG, BDA_KBD_HEAD) == peekb(BDA_SEG, BDA_KBD_TAIL) &&
               peekb(BDA_SEG, BDA_KBD_HEAD + 1) == peekb(BDA_SEG, BDA_KBD_TAIL + 1);
    } else {
        idle_seen = static_cast<uint8_t>(idle_seen | kind);
    }
    // STI takes effect after the next instruction, so an interrupt that
    // came after the checks still ends the HLT.
    if (halt)
        asm volatile("sti\n\thlt" ::: "memory");
    else
        enable();
}

void after_interrupt(int n, uint8_t function, const IntRegs& r) {
    switch (n) {
    case INT_KEYBOARD:
        // 01h/11h, keystroke status: ZF set when none waits.
        if ((function == 0x01 || function == 0x11) && (r.flags & FLAG_ZF)) {
            idle_poll(IDLE_KEY);
            return;
        }
        if (function == 0x01 || function == 0x11) return;
        break;
    case INT_TIMER:
        if (function == 0x00) {  // 00h, read system timer
            uint32_t tick = (static_cast<uint32_t>(r.cx) << 16) | r.dx;
            bool same = last_tick_known && tick == last_tick;
            last_tick = tick;
            last_tick_known = 1;
            if (same) idle_poll(IDLE_TICK);
            return;
        }
        break;
    case INT_DOS:
        // 2Ah get date, 2Ch get time: the clocks every wait loop reads.
        if (function == 0x2A || function == 0x2C) return;
        break;
    default:
        break;
    }
    note_activity();
}

IntRegs frame_from(const REGS* in) {
    IntRegs r = {};
    r.ax = in->x.ax;
    r.bx = in->x.bx;
    r.cx = in->x.cx;
    r.dx = in->x.dx;
    r.si = in->x.si;
    r.di = in->x.di;
    return r;
}

void frame_to(const IntRegs& r, REGS* out) {
    out->x.ax = r.ax;
    out->x.bx = r.bx;
    out->x.cx = r.cx;
    out->x.dx = r.dx;
    out->x.si = r.si;
    out->x.di = r.di;
    out->x.flags = r.flags;
    out->x.cflag = r.flags & FLAG_CF;
}

// A DOS call on the door's own data group; 0 or the DOS error in AX.
int16_t dos_call(IntRegs& r) {
    r.ds = data_segment();
    r.es = r.ds;
    dos_int(INT_DOS, &r);
    note_activity();
    return (r.flags & FLAG_CF) ? static_cast<int16_t>(r.ax) : static_cast<int16_t>(DOS_OK);
}

// ------------------------------------------------------------------- heap
//
// First fit over a fixed area of the data group (the linker script sizes
// it), blocks in address order, each with its size in front; a freed block
// merges with free neighbours after it.

struct HeapBlock {
    uint16_t size;  // with this header
    uint16_t used;
};

const uint16_t HEAP_ALIGN = 4;

HeapBlock* heap_first;
uint16_t heap_bytes;

HeapBlock* heap_next(HeapBlock* b) {
    return reinterpret_cast<HeapBlock*>(reinterpret_cast<uint8_t*>(b) + b->size);
}

bool heap_in(const HeapBlock* b) {
    return reinterpret_cast<const uint8_t*>(b) < reinterpret_cast<const uint8_t*>(heap_first) + heap_bytes;
}

void heap_init() {
    uintptr_t start = (reinterpret_cast<uintptr_t>(__heap_start) + HEAP_ALIGN - 1) & ~uintptr_t(HEAP_ALIGN - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(__heap_end) & ~uintptr_t(HEAP_ALIGN - 1);
    heap_first = reinterpret_cast<HeapBlock*>(start);
    heap_bytes = static_cast<uint16_t>(end - start);
    heap_first->size = heap_bytes;
    heap_first->used = 0;
}

// -------------------------------------------------------------- environment
//
// The environment block (PSP:2Ch) copied into the data group at start, so
// env_get can hand out near pointers. A variable that does not fit whole is
// left out, with all after it.

const uint16_t ENV_CAP = 2048;
char env_copy[ENV_CAP];

// The program's own path (after the environment, DOS 3 and later).
const uint16_t PROGRAM_CAP = 80;
char program_path[PROGRAM_CAP];

// The command line from PSP:80h: at most 127 bytes, split at blanks.
const uint16_t TAIL_CAP = 128;
const int ARG_CAP = 16;
char tail_copy[TAIL_CAP];
char* arg_list[ARG_CAP + 1];

void copy_environment() {
    uint16_t seg = static_cast<uint16_t>(peekb(dos_psp, 0x2C) | (peekb(dos_psp, 0x2D) << 8));
    if (seg == 0) return;
    uint16_t off = 0;
    uint16_t kept = 0;
    // Whole variables only, each with its terminator, and room for the last.
    while (peekb(seg, off) != 0 && off < 0x7FFF) {
        uint16_t len = 0;
        while (peekb(seg, static_cast<uint16_t>(off + len)) != 0 && len < 0x7FFF) ++len;
        if (kept + len + 2 <= ENV_CAP) {
            for (uint16_t i = 0; i < len; ++i) env_copy[kept + i] = static_cast<char>(peekb(seg, static_cast<uint16_t>(off + i)));
            env_copy[kept + len] = '\0';
            kept = static_cast<uint16_t>(kept + len + 1);
        }
        off = static_cast<uint16_t>(off + len + 1);
    }
    env_copy[kept] = '\0';
    // The double terminator is followed by a count word and the path.
    off = static_cast<uint16_t>(off + 1);
    if (peekb(seg, off) == 0) return;
    off = static_cast<uint16_t>(off + 2);
    uint16_t i = 0;
    for (; i + 1 < PROGRAM_CAP; ++i) {
        uint8_t c = peekb(seg, static_cast<uint16_t>(off + i));
        if (c == 0) break;
        program_path[i] = static_cast<char>(c);
    }
    program_path[i] = '\0';
}

int split_command_line() {
    uint8_t n = peekb(dos_psp, 0x80);
    if (n >= TAIL_CAP) n = TAIL_CAP - 1;
    uint16_t len = 0;
    for (; len < n; ++len) {
        uint8_t c = peekb(dos_psp, static_cast<uint16_t>(0x81 + len));
        if (c == '\r') break;
        tail_copy[len] = static_cast<char>(c);
    }
    tail_copy[len] = '\0';

    int argc = 0;
    arg_list[argc++] = program_path;
    char* p = tail_copy;
    while (*p != '\0' && argc < ARG_CAP) {
        while (*p == ' ' || *p == '\t') *p++ = '\0';
        if (*p == '\0') break;
        arg_list[argc++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    }
    arg_list[argc] = nullptr;
    return argc;
}

}  // namespace

// ------------------------------------------------------------- start-up

int dos_start_args(char*** argv) {
    heap_init();
    copy_environment();
    int argc = split_command_line();
    *argv = arg_list;
    return argc;
}

// ------------------------------------------------------------- registers

void int86(int n, const REGS* in, REGS* out) {
    IntRegs r = frame_from(in);
    uint8_t function = reg_hi(r.ax);
    r.ds = data_segment();
    r.es = r.ds;
    dos_int(static_cast<uint8_t>(n), &r);
    frame_to(r, out);
    after_interrupt(n, function, r);
}

void int86x(int n, const REGS* in, REGS* out, SREGS* segs) {
    IntRegs r = frame_from(in);
    uint8_t function = reg_hi(r.ax);
    r.ds = segs->ds;
    r.es = segs->es;
    dos_int(static_cast<uint8_t>(n), &r);
    frame_to(r, out);
    segs->ds = r.ds;
    segs->es = r.es;
    segs->cs = code_segment();
    segs->ss = data_segment();
    after_interrupt(n, function, r);
}

// ------------------------------------------------------- vectors and handlers

FarPtr handler_address(IntHandler h) {
    int slot = -1;
    for (int i = 0; i < STUB_SLOTS && slot < 0; ++i) {
        if (stub_handlers[i] == h) slot = i;
    }
    for (int i = 0; i < STUB_SLOTS && slot < 0; ++i) {
        if (stub_handlers[i] == nullptr) {
            stub_handlers[i] = h;
            slot = i;
        }
    }
    // More handlers than stubs: the extra ones are entered as a bare IRET,
    // which at least leaves the machine running.
    uint16_t off = slot < 0 ? near_off(reinterpret_cast<const void*>(stub_iret))
                            : near_off(reinterpret_cast<const void*>(stub_entries_by_slot[slot]));
    return far_ptr(code_segment(), off);
}

FarPtr getvect(uint8_t n) {
    REGS r = {};
    SREGS s = {};
    r.h.ah = 0x35;  // INT 21h 35h, get interrupt vector: ES:BX
    r.h.al = n;
    s.ds = data_segment();
    s.es = s.ds;
    int86x(INT_DOS, &r, &r, &s);
    return far_ptr(s.es, r.x.bx);
}

void setvect(uint8_t n, FarPtr handler) {
    REGS r = {};
    SREGS s = {};
    r.h.ah = 0x25;  // INT 21h 25h, set interrupt vector from DS:DX
    r.h.al = n;
    r.x.dx = far_off(handler);
    s.ds = far_seg(handler);
    s.es = data_segment();
    int86x(INT_DOS, &r, &r, &s);
}

void chain_intr(FarPtr target, IntRegs* regs) {
    // regs is the frame of the stub that entered the handler; the stub
    // jumps on once the handler has returned.
    StubFrame* f = reinterpret_cast<StubFrame*>(regs);
    f->chain_off = far_off(target);
    f->chain_seg = far_seg(target);
}

// ---------------------------------------------------------- ports and memory

uint8_t inportb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void outportb(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
    note_activity();
}

void disable() { asm volatile("cli" ::: "memory"); }

void enable() { asm volatile("sti" ::: "memory"); }

// FS is free in this build: the compiler never uses it, and the stubs keep
// the interrupted code's.
uint8_t peekb(uint16_t seg, uint16_t off) {
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(v)
                 : "r"(seg), "r"(static_cast<uint32_t>(off))
                 : "memory");
    return v;
}

void pokeb(uint16_t seg, uint16_t off, uint8_t value) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)"
                 :
                 : "r"(seg), "r"(static_cast<uint32_t>(off)), "q"(value)
                 : "memory");
    note_activity();
}

// ---------------------------------------------------------------- DOS files

int16_t dos_open(const char* path, uint8_t mode, uint16_t* handle) {
    IntRegs r = {};
    r.ax = reg_make(0x3D, mode);  // INT 21h 3Dh, open file
    r.dx = near_off(path);
    int16_t e = dos_call(r);
    if (e == DOS_OK) *handle = r.ax;
    return e;
}

int16_t dos_create(const char* path, uint16_t* handle) {
    IntRegs r = {};
    r.ax = reg_make(0x3C, 0);  // INT 21h 3Ch, create file (truncates)
    r.cx = 0;                  // normal attributes
    r.dx = near_off(path);
    int16_t e = dos_call(r);
    if (e == DOS_OK) *handle = r.ax;
    return e;
}

int16_t dos_close(uint16_t handle) {
    IntRegs r = {};
    r.ax = reg_make(0x3E, 0);  // INT 21h 3Eh, close file
    r.bx = handle;
    return dos_call(r);
}

int16_t dos_read(uint16_t handle, void* buf, uint16_t n, uint16_t* got) {
    IntRegs r = {};
    r.ax = reg_make(0x3F, 0);  // INT 21h 3Fh, read
    r.bx = handle;
    r.cx = n;
    r.dx = near_off(buf);
    int16_t e = dos_call(r);
    *got = e == DOS_OK ? r.ax : 0;
    return e;
}

int16_t dos_write(uint16_t handle, const void* buf, uint16_t n, uint16_t* put) {
    IntRegs r = {};
    r.ax = reg_make(0x40, 0);  // INT 21h 40h, write
    r.bx = handle;
    r.cx = n;
    r.dx = near_off(buf);
    int16_t e = dos_call(r);
    *put = e == DOS_OK ? r.ax : 0;
    return e;
}

int16_t dos_seek(uint16_t handle, int32_t offset, uint8_t whence, int32_t* pos) {
    IntRegs r = {};
    r.ax = reg_make(0x42, whence);  // INT 21h 42h, move file pointer: CX:DX
    r.bx = handle;
    r.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    r.dx = static_cast<uint16_t>(static_cast<uint32_t>(offset) & 0xFFFF);
    int16_t e = dos_call(r);
    if (e == DOS_OK && pos != nullptr) {
        *pos = static_cast<int32_t>((static_cast<uint32_t>(r.dx) << 16) | r.ax);
    }
    return e;
}

uint8_t dos_get_drive() {
    IntRegs r = {};
    r.ax = reg_make(0x19, 0);  // INT 21h 19h, get current drive
    dos_call(r);
    return reg_lo(r.ax);
}

void dos_set_drive(uint8_t drive) {
    IntRegs r = {};
    r.ax = reg_make(0x0E, 0);  // INT 21h 0Eh, select drive
    r.dx = drive;
    dos_call(r);
}

int16_t dos_get_cwd(uint8_t drive, char* buf) {
    IntRegs r = {};
    r.ax = reg_make(0x47, 0);  // INT 21h 47h, get current directory into DS:SI
    r.dx = drive;
    r.si = near_off(buf);
    return dos_call(r);
}

int16_t dos_chdir(const char* path) {
    IntRegs r = {};
    r.ax = reg_make(0x3B, 0);  // INT 21h 3Bh, change directory
    r.dx = near_off(path);
    return dos_call(r);
}

// ------------------------------------------------------------------ process

void* mem_alloc(uint16_t size) {
    if (size == 0 || heap_first == nullptr) return nullptr;
    uint32_t want = (static_cast<uint32_t>(size) + sizeof(HeapBlock) + HEAP_ALIGN - 1) & ~uint32_t(HEAP_ALIGN - 1);
    if (want > heap_bytes) return nullptr;
    for (HeapBlock* b = heap_first; heap_in(b); b = heap_next(b)) {
        if (b->used || b->size < want) continue;
        // Split when the rest can hold a header and a little more.
        if (b->size - want >= sizeof(HeapBlock) + HEAP_ALIGN) {
            HeapBlock* rest = reinterpret_cast<HeapBlock*>(reinterpret_cast<uint8_t*>(b) + want);
            rest->size = static_cast<uint16_t>(b->size - want);
            rest->used = 0;
            b->size = static_cast<uint16_t>(want);
        }
        b->used = 1;
        return b + 1;
    }
    return nullptr;
}

void mem_free(void* p) {
    if (p == nullptr) return;
    HeapBlock* freed = static_cast<HeapBlock*>(p) - 1;
    freed->used = 0;
    for (HeapBlock* b = heap_first; heap_in(b); b = heap_next(b)) {
        if (b->used) continue;
        HeapBlock* n = heap_next(b);
        while (heap_in(n) && !n->used) {
            b->size = static_cast<uint16_t>(b->size + n->size);
            n = heap_next(b);
        }
    }
}

const char* env_get(const char* name) {
    size_t len = strlen(name);
    for (const char* e = env_copy; *e != '\0'; e += strlen(e) + 1) {
        if (strncmp(e, name, len) == 0 && e[len] == '=') return e + len + 1;
    }
    return nullptr;
}

int16_t dos_exec(const char* program, const char* tail) {
    // DOS gave the door all free memory at load; keep only the PSP, the code
    // and the data group, so the child has the rest (INT 21h 4Ah, resize
    // memory block ES = PSP, BX paragraphs).
    IntRegs m = {};
    m.ax = reg_make(0x4A, 0);
    m.bx = static_cast<uint16_t>(data_segment() + near_off(__dgroup_paras) - dos_psp);
    m.ds = data_segment();
    m.es = dos_psp;
    dos_int(INT_DOS, &m);
    if (m.flags & FLAG_CF) return DOS_ENOMEM;

    // The command tail: its length, the text, CR.
    const uint16_t TEXT_CAP = 126;
    char command_tail[TEXT_CAP + 2];
    uint16_t n = 0;
    // A tail starts with a blank, as DOS's own command line does.
    if (tail[0] != '\0' && tail[0] != ' ') command_tail[1 + n++] = ' ';
    for (const char* p = tail; *p != '\0' && n < TEXT_CAP; ++p) command_tail[1 + n++] = *p;
    command_tail[0] = static_cast<char>(n);
    command_tail[1 + n] = '\r';

    // The parameter block of INT 21h 4Bh 00h: the parent's environment, the
    // tail, and the parent's two FCBs.
    struct ExecBlock {
        uint16_t env_seg;
        uint16_t tail_off, tail_seg;
        uint16_t fcb1_off, fcb1_seg;
        uint16_t fcb2_off, fcb2_seg;
    } block = {0, near_off(command_tail), data_segment(), PSP_FCB1, dos_psp, PSP_FCB2, dos_psp};

    IntRegs r = {};
    r.ax = reg_make(0x4B, 0x00);  // INT 21h 4Bh 00h, load and execute
    r.dx = near_off(program);
    r.bx = near_off(&block);
    int16_t e = dos_call(r);
    // The child may have left the keyboard and the clock anywhere.
    last_tick_known = 0;
    return e;
}

void dos_exit(int16_t code) {
    IntRegs r = {};
    r.ax = reg_make(0x4C, static_cast<uint8_t>(code & 0xFF));  // INT 21h 4Ch, terminate
    for (;;) dos_call(r);
}
