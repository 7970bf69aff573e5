// The door's only way to the machine.
//
// This interface looks like a DOS C compiler's dos.h: registers and int86,
// port I/O, interrupt enable/disable, interrupt vectors, far memory, DOS
// files, standard output, the command interpreter and process exit. The door
// (app/, door/, comm/, term/, pc/) includes nothing else that touches the
// machine. Three machines implement it: the emulated PC on a script (sim),
// the emulated PC wired to real things (host), and a real PC in real mode.
//
// Everything here must stay expressible in a freestanding 16-bit build:
// fixed-width integers, plain structs, function pointers, no 64-bit values.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- registers

struct WordRegs {
    uint16_t ax, bx, cx, dx, si, di, cflag, flags;
};

// Overlays WordRegs on a little-endian machine: al is the low byte of ax.
struct ByteRegs {
    uint8_t al, ah, bl, bh, cl, ch, dl, dh;
};

union REGS {
    WordRegs x;
    ByteRegs h;
};

struct SREGS {
    uint16_t es, cs, ss, ds;
};

// The register frame an interrupt handler sees. A handler may change it; the
// interrupted code (or the INT instruction's issuer) gets the changed values.
struct IntRegs {
    uint16_t ax, bx, cx, dx, si, di, bp, ds, es, flags;
};

inline uint8_t reg_hi(uint16_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint8_t reg_lo(uint16_t r) { return static_cast<uint8_t>(r & 0xFF); }
inline uint16_t reg_make(uint8_t hi, uint8_t lo) {
    return static_cast<uint16_t>((hi << 8) | lo);
}

// Issue software interrupt n with the given registers (INT n). The carry
// flag comes back in out->x.cflag (non-zero when set).
void int86(int n, const REGS* in, REGS* out);
// The same with segment registers (for services that take or give ES:BX or
// DS:DX, such as INT 21h 25h/35h).
void int86x(int n, const REGS* in, REGS* out, SREGS* segs);

// ------------------------------------------------------- vectors and handlers

// A real-mode far address, segment in the high word, offset in the low word,
// as it stands in the interrupt vector table.
typedef uint32_t FarPtr;

inline FarPtr far_ptr(uint16_t seg, uint16_t off) {
    return (static_cast<uint32_t>(seg) << 16) | off;
}
inline uint16_t far_seg(FarPtr p) { return static_cast<uint16_t>(p >> 16); }
inline uint16_t far_off(FarPtr p) { return static_cast<uint16_t>(p & 0xFFFF); }

// An interrupt handler of the door. It runs with interrupts disabled, as the
// INT instruction or the interrupt left them.
typedef void (*IntHandler)(IntRegs* regs);

// The far address through which handler h is entered, for the vector table.
// The same handler always gives the same address.
FarPtr handler_address(IntHandler h);

// Interrupt vector n through DOS (INT 21h 35h, get vector; 25h, set vector).
FarPtr getvect(uint8_t n);
void setvect(uint8_t n, FarPtr handler);

// Pass an interrupt request on to the handler at `target`, with the (possibly
// changed) registers; it returns straight to whoever issued the request, so
// the caller of chain_intr must return at once and not touch regs again.
void chain_intr(FarPtr target, IntRegs* regs);

// ---------------------------------------------------------- ports and memory

uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// CLI and STI.
void disable();
void enable();

// Real-mode memory, segment:offset (the BIOS data area at 0040h, the vector
// table at 0000h).
uint8_t peekb(uint16_t seg, uint16_t off);
void pokeb(uint16_t seg, uint16_t off, uint8_t value);

// ---------------------------------------------------------------- DOS files
//
// DOS handle calls. Each returns 0 on success or the DOS error code:
// 2 file not found, 3 path not found, 4 too many open files, 5 access denied,
// 6 invalid handle, 12 invalid access code, 15 invalid drive.

enum : int16_t {
    DOS_OK = 0,
    DOS_ENOENT = 2,
    DOS_ENOPATH = 3,
    DOS_EMFILE = 4,
    DOS_EACCES = 5,
    DOS_EBADF = 6,
    DOS_ENOMEM = 8,
    DOS_EACCESS_CODE = 12,
    DOS_EDRIVE = 15,
};

// Open modes (INT 21h 3Dh, AL): access in bits 0-2, sharing in bits 4-6.
enum : uint8_t {
    DOS_READ = 0x00,
    DOS_WRITE = 0x01,
    DOS_READ_WRITE = 0x02,
    DOS_DENY_NONE = 0x40,
};

int16_t dos_open(const char* path, uint8_t mode, uint16_t* handle);    // 3Dh
int16_t dos_create(const char* path, uint16_t* handle);                // 3Ch, truncates
int16_t dos_close(uint16_t handle);                                    // 3Eh
int16_t dos_read(uint16_t handle, void* buf, uint16_t n, uint16_t* got);         // 3Fh
int16_t dos_write(uint16_t handle, const void* buf, uint16_t n, uint16_t* put);  // 40h
// whence: 0 from the start, 1 from the current position, 2 from the end.
int16_t dos_seek(uint16_t handle, int32_t offset, uint8_t whence, int32_t* pos);  // 42h

// Standard output's and standard error's handles (DOS writes both through
// the console device).
enum : uint16_t { DOS_STDOUT = 1, DOS_STDERR = 2 };

// The longest paths the door keeps, the terminator not counted: a
// directory (the drop file's; the board's main and general directories
// the drop file names), a file the configuration names (the access list),
// and the room for a path built of such a directory, a backslash and a
// file name, the terminator included. A real PC's DOS takes short paths
// and the door's records must fit its 64 KB of data; the emulated PC's
// paths are the host's own, which takes any path up to its PATH_MAX.
#if __STDC_HOSTED__
enum : uint16_t { PATH_DIR_CAP = 4095, PATH_FILE_CAP = 4095, PATH_BUILT_SIZE = PATH_DIR_CAP + 1 + 14 };
#else
enum : uint16_t { PATH_DIR_CAP = 49, PATH_FILE_CAP = 19, PATH_BUILT_SIZE = 80 };
#endif

// Drives count from 0 (A:).
uint8_t dos_get_drive();                         // 19h
void dos_set_drive(uint8_t drive);               // 0Eh
// The current directory of a drive (0 default, 1 A:, ...), without drive or
// leading backslash, at most 64 bytes with the terminator.
int16_t dos_get_cwd(uint8_t drive, char* buf);   // 47h
int16_t dos_chdir(const char* path);             // 3Bh

// ------------------------------------------------------------------ process

// Heap memory (the receive ring and the display buffer). Null when none is
// left.
void* mem_alloc(uint16_t size);
void mem_free(void* p);

// An environment variable of the door, or null.
const char* env_get(const char* name);

// Run a program (INT 21h 4Bh, load and execute) with a command tail and wait
// for it to end. 0 when it ran, else the DOS error (2 not found, 5 denied,
// 8 not enough memory).
int16_t dos_exec(const char* program, const char* tail);

// The moments of a call told to the machine: a page of the sysop, a chat,
// and why the call ends. The Linux wiring runs the sysop's page hook on
// them, shows the node's state to the sysop's consoles and keeps the call
// log, so a sysop away from the board's screen hears of the page. A PC has
// nobody to tell: on DOS, as on the scenario machine, this does nothing and
// takes no time. `text` is the caller's topic at PAGE_STARTS (empty when
// none was asked), and empty otherwise.
enum : uint8_t {
    PAGE_STARTS = 1,
    PAGE_ANSWERED = 2,     // the sysop's Ctrl-F10; the chat follows
    PAGE_ABORTED = 3,      // Ctrl-K
    PAGE_UNANSWERED = 4,   // the 30 cycles ran out
    CHAT_STARTS = 5,
    CHAT_ENDS = 6,         // the chat's minutes have been given back
    // Why the call ends, told before the exit path runs. A call that ends
    // with none of these ended normally (0) or failed to start (1).
    CALL_TIME_UP = 7,
    CALL_INACTIVE = 8,
    CALL_THROWN_OUT = 9,   // the sysop's F8
    CALL_REFUSED = 10,     // the caller may not use the door
    CALL_CARRIER_LOST = 11,
};
#if __STDC_HOSTED__
void door_notice(uint8_t event, const char* text);
#else
// The DOS program is the one freestanding build: on a real PC the call
// leaves no code at all, so the program is byte for byte what it was.
inline void door_notice(uint8_t, const char*) {}
#endif

// End the process with an exit code (INT 21h 4Ch); the parent sees its low
// eight bits.
[[noreturn]] void dos_exit(int16_t code);
