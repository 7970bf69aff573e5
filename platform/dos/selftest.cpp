// SELFTEST.EXE: the DOS platform checked on its own, under DOSBox or on a
// real PC: the interrupt stubs (register frames, chaining with changed
// registers, nested entry), int86 on a patched number and on INT 10h, far
// memory, the heap, DOS files, the environment and the string functions.
// Each failed check prints a line; the exit code is the number of failures
// (0: all passed).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "app/app.h"
#include "platform/dos.h"
#include "platform/runtime.h"

namespace {

int failures;

void check(bool ok, const char* what) {
    if (!ok) {
        std_printf("FAIL %s\r\n", what);
        ++failures;
    }
}

// ------------------------------------------------------------ interrupts
//
// Two free user vectors: the handler under test on 60h, a chain target on 61h.
const uint8_t VEC_TEST = 0x60;
const uint8_t VEC_TARGET = 0x61;
const uint16_t FLAG_CF = 0x0001;

enum Mode : uint8_t { CHANGE, CHAIN, NEST, FOREIGN };
volatile uint8_t mode;
volatile uint16_t target_saw_ax;
volatile uint16_t target_saw_ds;
volatile uint16_t nested_bx;

void target_handler(IntRegs* r) {
    target_saw_ax = r->ax;
    target_saw_ds = r->ds;
    r->bx = 0x2222;
}

void test_handler(IntRegs* r) {
    switch (mode) {
    case CHANGE:
        // Every register comes back changed, the carry flag set.
        r->ax = static_cast<uint16_t>(r->ax + 1);
        r->bx = static_cast<uint16_t>(r->si ^ r->di);
        r->cx = r->dx;
        r->dx = 0xBEEF;
        r->si = 0x5151;
        r->di = 0xD1D1;
        r->es = 0x1234;
        r->flags = static_cast<uint16_t>(r->flags | FLAG_CF);
        break;
    case CHAIN:
        r->ax = 0x1111;
        chain_intr(getvect(VEC_TARGET), r);
        return;
    case NEST: {
        // An interrupt issued from inside a handler, on the handler's stack.
        REGS n = {};
        n.x.ax = 0x4242;
        int86(VEC_TARGET, &n, &n);
        nested_bx = n.x.bx;
        r->ax = 0x7777;
        break;
    }
    case FOREIGN:
        r->ax = static_cast<uint16_t>(r->bx + 1);
        break;
    }
}

// An interrupt that comes on a stack outside the data group (as from DOS, the
// BIOS or a child process): the stub moves to its own stack and comes back
// to the caller's SS:ESP, the upper half of ESP included.
void test_foreign_stack() {
    const uint16_t STACK_BYTES = 512;
    uint8_t* block = static_cast<uint8_t*>(mem_alloc(STACK_BYTES + 16));
    check(block != nullptr, "a stack for the foreign-stack test");
    if (block == nullptr) return;
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=r"(ds));
    uint16_t off = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(block));
    // A segment of its own at the block's first whole paragraph.
    uint16_t seg = static_cast<uint16_t>(ds + (off + 15) / 16);
    uint32_t esp = 0x00010000UL | (STACK_BYTES - 4);
    uint16_t ax = 0;
    uint32_t esp_after = 0;
    uint16_t ss_after = 0;
    mode = FOREIGN;
    asm volatile(
        "movw %%ss, %%si\n\t"
        "movl %%esp, %%edi\n\t"
        "cli\n\t"
        "movw %w[seg], %%ss\n\t"
        "movl %[esp], %%esp\n\t"
        "sti\n\t"
        "int $0x60\n\t"
        "cli\n\t"
        "movl %%esp, %[esp]\n\t"
        "movw %%ss, %w[seg]\n\t"
        "movw %%si, %%ss\n\t"
        "movl %%edi, %%esp\n\t"
        "sti"
        : "=a"(ax), [seg] "+r"(seg), [esp] "+r"(esp)
        : "b"(0x1233)
        : "esi", "edi", "memory", "cc");
    esp_after = esp;
    ss_after = seg;
    check(ax == 0x1234, "handler entered from a foreign stack");
    check(esp_after == (0x00010000UL | (STACK_BYTES - 4)) && ss_after == static_cast<uint16_t>(ds + (off + 15) / 16),
          "the foreign SS:ESP comes back whole");
    mem_free(block);
}

void test_stubs() {
    FarPtr old_test = getvect(VEC_TEST);
    FarPtr old_target = getvect(VEC_TARGET);
    setvect(VEC_TEST, handler_address(test_handler));
    setvect(VEC_TARGET, handler_address(target_handler));
    check(getvect(VEC_TEST) == handler_address(test_handler), "vector 60h reads back as set");
    check(handler_address(test_handler) != handler_address(target_handler), "two handlers, two stubs");

    REGS r = {};
    SREGS s = {};
    mode = CHANGE;
    r.x.ax = 0x0100;
    r.x.si = 0x00FF;
    r.x.di = 0xFF00;
    r.x.dx = 0x4444;
    s.ds = 0x0040;
    s.es = 0x0050;
    int86x(VEC_TEST, &r, &r, &s);
    check(r.x.ax == 0x0101 && r.x.bx == 0xFFFF && r.x.cx == 0x4444 && r.x.dx == 0xBEEF,
          "handler's AX-DX reach the caller");
    check(r.x.si == 0x5151 && r.x.di == 0xD1D1, "handler's SI and DI reach the caller");
    check(s.es == 0x1234 && s.ds == 0x0040, "handler's ES reaches the caller, DS kept");
    check(r.x.cflag != 0, "handler's carry flag reaches the caller");

    test_foreign_stack();

    mode = CHAIN;
    REGS c = {};
    c.x.ax = 0x0001;
    int86(VEC_TEST, &c, &c);
    check(target_saw_ax == 0x1111, "chain target sees the changed AX");
    check(c.x.ax == 0x1111 && c.x.bx == 0x2222, "chain target returns straight to the caller");

    mode = NEST;
    REGS n = {};
    int86(VEC_TEST, &n, &n);
    check(nested_bx == 0x2222 && n.x.ax == 0x7777, "nested interrupt inside a handler");

    setvect(VEC_TEST, old_test);
    setvect(VEC_TARGET, old_target);
    check(getvect(VEC_TEST) == old_test, "vector 60h put back");
}

// A screen guard's shape: pass every INT 10h on to the BIOS.
FarPtr saved_video;
volatile uint16_t video_calls;

void video_pass(IntRegs* r) {
    video_calls = static_cast<uint16_t>(video_calls + 1);
    chain_intr(saved_video, r);
}

void test_video_chain() {
    saved_video = getvect(0x10);
    setvect(0x10, handler_address(video_pass));
    REGS r = {};
    r.h.ah = 0x03;  // INT 10h 03h, read cursor position
    r.h.bh = 0;
    r.x.dx = 0xFFFF;
    int86(0x10, &r, &r);
    setvect(0x10, saved_video);
    check(video_calls == 1, "INT 10h entered the handler");
    check(r.h.dh < 50 && r.h.dl < 132, "INT 10h chained to the BIOS answers the cursor");
}

// ------------------------------------------------------ memory and files

void test_far_memory() {
    // The BIOS's inter-application area (0040:00F0-00FF) is free to use.
    uint8_t before = peekb(0x0040, 0x00F0);
    pokeb(0x0040, 0x00F0, 0x5A);
    check(peekb(0x0040, 0x00F0) == 0x5A, "pokeb/peekb through a segment");
    check(peekb(0x0000, 0x0004 * 0x21 + 2) == reg_lo(far_seg(getvect(0x21))), "peekb of the vector table");
    pokeb(0x0040, 0x00F0, before);
}

void test_heap() {
    void* a = mem_alloc(1200);
    void* b = mem_alloc(4096);
    check(a != nullptr && b != nullptr && a != b, "two blocks");
    if (a != nullptr) memset(a, 0xAA, 1200);
    if (b != nullptr) memset(b, 0xBB, 4096);
    check(a != nullptr && static_cast<uint8_t*>(a)[1199] == 0xAA, "first block keeps its bytes");
    check(mem_alloc(0) == nullptr, "no block of 0 bytes");
    check(mem_alloc(0xFFF0) == nullptr, "no block larger than the heap");
    mem_free(a);
    mem_free(b);
    // Freed neighbours merge: one block the size of both fits again.
    void* big = mem_alloc(1200 + 4096);
    check(big != nullptr, "freed blocks merge");
    mem_free(big);
    mem_free(nullptr);
}

void test_files() {
    const char name[] = "SELFTEST.TMP";
    DosStream* w = stream_open(name, "wt");
    check(w != nullptr, "create a file");
    if (w == nullptr) return;
    stream_puts("one\ntwo\n", w);
    stream_close(w);

    uint16_t h = 0;
    check(dos_open(name, DOS_READ, &h) == DOS_OK, "open it");
    int32_t size = 0;
    check(dos_seek(h, 0, 2, &size) == DOS_OK && size == 10, "text mode wrote CR LF (size by seek)");
    int32_t pos = 0;
    check(dos_seek(h, 5, 0, &pos) == DOS_OK && pos == 5, "seek from the start");
    char buf[8] = {};
    uint16_t got = 0;
    check(dos_read(h, buf, 3, &got) == DOS_OK && got == 3 && memcmp(buf, "two", 3) == 0, "read after seek");
    check(dos_close(h) == DOS_OK, "close");
    check(dos_close(h) == DOS_EBADF, "close twice: invalid handle");
    check(dos_open("NO_SUCH.FIL", DOS_READ, &h) == DOS_ENOENT, "missing file: 2");

    REGS d = {};
    d.h.ah = 0x41;  // INT 21h 41h, delete file at DS:DX
    d.x.dx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name));
    int86(0x21, &d, &d);
    check(d.x.cflag == 0 && dos_open(name, DOS_READ, &h) == DOS_ENOENT, "delete it (int86 with DS:DX)");

    char cwd[64];
    check(dos_get_cwd(0, cwd) == DOS_OK, "current directory");
    check(dos_get_drive() < 26, "current drive");
}

void test_environment() {
    const char* comspec = env_get("COMSPEC");
    check(comspec != nullptr && strlen(comspec) > 0, "COMSPEC in the environment");
    check(env_get("COMSPE") == nullptr, "a name's prefix is not the name");
    check(env_get("SUMBREL_NO_SUCH_VARIABLE") == nullptr, "missing variable");
}

// ----------------------------------------------------------------- strings

void test_strings() {
    char b[16];
    memcpy(b, "0123456789", 11);
    memmove(b + 2, b, 5);
    check(memcmp(b, "0101234789", 10) == 0, "memmove up, overlapping");
    memcpy(b, "0123456789", 11);
    memmove(b, b + 2, 5);
    check(memcmp(b, "2345656789", 10) == 0, "memmove down, overlapping");
    memset(b, 'x', 3);
    check(memcmp(b, "xxx5", 4) == 0, "memset");
    check(memcmp("ab", "ac", 2) < 0 && memcmp("ac", "ab", 2) > 0 && memcmp("ab", "ab", 2) == 0, "memcmp");
    check(strlen("") == 0 && strlen("abc") == 3, "strlen");
    check(strcmp("abc", "abd") < 0 && strcmp("b", "abc") > 0 && strcmp("x", "x") == 0, "strcmp");
    check(strcmp("\xE9", "a") > 0, "strcmp compares unsigned bytes");
    check(strncmp("abcX", "abcY", 3) == 0 && strncmp("ab", "abc", 3) < 0, "strncmp");
    const char* s = "a;b";
    check(strchr(s, ';') == s + 1 && strchr(s, 'z') == nullptr && strchr(s, '\0') == s + 3, "strchr");
    char f[32];
    str_format(f, sizeof f, "%d %lu %x", -12, 123456789UL, 0xBEEFu);
    check(strcmp(f, "-12 123456789 beef") == 0, "formatting with 32-bit numbers");
}

}  // namespace

void door_main(int argc, char** argv) {
    check(argc >= 1 && argv[argc] == nullptr, "argument list");
    test_strings();
    test_heap();
    test_far_memory();
    test_stubs();
    test_video_chain();
    test_files();
    test_environment();
    if (failures == 0) std_puts("SELFTEST OK\r\n");
    dos_exit(static_cast<int16_t>(failures));
}
