// The emulated PC: no CPU, but the devices, the BIOS and DOS services that
// the door uses, reached through platform/dos.h exactly as on a PC.
//
// One Machine exists at a time (Machine::current()). The door's platform
// calls land in platform_emu.cpp, which forwards them here. Every platform
// call is a boundary: the machine charges a small fixed cost of time, lets
// the wiring feed what is due (keys, caller bytes, modem lines), and delivers
// pending interrupts, so an IRQ can fall between any two steps of the door.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/dos.h"

namespace emu {

// Nanoseconds since power-on. Virtual on sim, real on host.
using Nanos = int64_t;
constexpr Nanos NEVER = INT64_MAX;

// The timer's input clock as the door computes with it, and the BIOS tick.
constexpr int64_t PIT_HZ = 1193180;
constexpr int64_t TICKS_PER_DAY = 0x1800B0;  // the BIOS count at midnight
// Start of BIOS tick n after power-on (65536 PIT clocks per tick).
inline Nanos tick_start(int64_t n) { return n * 65536 * 1000000000LL / PIT_HZ; }
// The tick in progress at time t.
inline int64_t tick_at(Nanos t) { return t * PIT_HZ / (65536 * 1000000000LL); }

// The cost charged to every platform call on sim.
constexpr Nanos PLATFORM_CALL_COST = 1000;

class Machine;
class Video;
class Console;
class Keyboard;
class DosFiles;
class Pic8259;
class Uart;
class PitSpeaker;

// A part of the PC owned by the machine (a device, the BIOS keyboard, DOS).
class Part {
public:
    virtual ~Part() = default;
};

// A device on the I/O bus. It gets the full port number.
class PortDevice : public Part {
public:
    virtual uint8_t port_in(uint16_t port) = 0;
    virtual void port_out(uint16_t port, uint8_t value) = 0;
    // The next moment the device has something to do on its own (a byte
    // shifted out, a FIFO timeout), or NEVER. advance() is called once time
    // has reached it. When it changes other than by a port write or
    // advance(), the device calls Machine::reschedule.
    virtual Nanos next_event() const { return NEVER; }
    virtual void advance(Nanos /*now*/) {}
    // A write to `port` only hands the line a byte (a UART's THR): the
    // wiring hears of it through its line if at all, so the write does not
    // bring the wiring's service back (Wiring::service).
    virtual bool data_port(uint16_t /*port*/) const { return false; }
    // The device calls Machine::reschedule itself whenever a port write
    // moves its next event (the UART does), so a write to it need not make
    // the machine look at every device again.
    bool reschedules_itself = false;
};

// The outside line of a UART: what the wiring connects to the port.
class SerialLine {
public:
    virtual ~SerialLine() = default;
    // A byte has left the transmitter.
    virtual void transmit(uint8_t byte) = 0;
    // DTR and RTS as the modem control register drives them.
    virtual void set_control(bool dtr, bool rts) { (void)dtr; (void)rts; }
    // The divisor and line control value the door programmed.
    virtual void set_format(uint16_t divisor, uint8_t lcr) { (void)divisor; (void)lcr; }
    // Whether characters take their time on this line at the programmed
    // rate. A line that is not paced (a socket, where no such rate exists)
    // has a character time of zero: the transmitter hands each byte over
    // the moment the door writes it, and received bytes need no time to
    // arrive. Asked once, when the UART is built.
    virtual bool paced() const { return true; }
    // The divisor latch before the door programs it, as the BBS left the
    // port; 0 for the chip's power-on value. Asked once, like paced().
    virtual uint16_t initial_divisor() const { return 0; }
};

// What the machine is wired to: the passage of time, the keyboard, the
// caller's line, the speaker and the command interpreter.
class Wiring {
public:
    virtual ~Wiring() = default;
    // At every boundary: feed what is due at the machine's current time. A
    // wiring with nothing to do for a while may say so (Machine::
    // service_again_at) and is then not called before that time, unless a
    // port other than a data port (PortDevice::data_port) is written or it
    // asks again (Machine::service_now).
    virtual void service(Machine& m) = 0;
    // The door's polling found nothing to do twice in a row: let time pass
    // until `deadline` (the machine's own next event: a tick, a UART event)
    // or until the wiring has input of its own, whichever comes first. sim
    // jumps virtual time; host sleeps in poll().
    virtual void idle(Machine& m, Nanos deadline) = 0;
    // Every byte that reaches the console driver (DOS console output and the
    // standard output), before the driver interprets it.
    virtual void console_byte(uint8_t b) { (void)b; }
    // Bytes the program writes to its standard error (DOS handle 2). False:
    // the wiring has no standard error of its own, and they go to CON, as on
    // DOS.
    virtual bool standard_error(const uint8_t* bytes, uint16_t n) {
        (void)bytes;
        (void)n;
        return false;
    }
    // The speaker started (hz > 0) or stopped (hz == 0).
    virtual void speaker(uint32_t hz) { (void)hz; }
    // A moment of the call (door_notice in dos.h). It is no platform call: no
    // time passes and nothing is fed, so the door runs as without it.
    virtual void door_notice(uint8_t event, const char* text) { (void)event; (void)text; }
    // INT 21h 4Bh: run a program; returns 0 or a DOS error.
    virtual int16_t exec(const char* program, const char* tail) { (void)program; (void)tail; return DOS_ENOENT; }
};

// The end of the door's process: thrown by dos_exit and caught by whoever
// started the door on this machine. The door's own code never catches it.
struct MachineExit {
    int code;  // the low eight bits, 0-255, as the parent sees it
};

// A service of the BIOS or DOS, entered through the vector table.
using Service = std::function<void(IntRegs&)>;
// The same as a plain function and its object, for the services the door
// calls at every byte it shows (INT 10h, 16h): no std::function on the way.
using ServiceFunction = void (*)(void* object, IntRegs&);

// The 1 MB real-mode address space (vector table, BIOS data area).
constexpr uint32_t MEMORY_SIZE = 0x100000;
inline uint32_t linear(uint16_t seg, uint16_t off) {
    return ((static_cast<uint32_t>(seg) << 4) + off) & (MEMORY_SIZE - 1);
}

// BIOS data area offsets (segment 0040h).
enum : uint16_t {
    BDA_SEG = 0x0040,
    BDA_KBD_HEAD = 0x1A,
    BDA_KBD_TAIL = 0x1C,
    BDA_KBD_BUFFER = 0x1E,   // 16 words: 15 keys
    BDA_VIDEO_MODE = 0x49,
    BDA_CURSOR_POS = 0x50,   // page 0: column, row
    BDA_CURSOR_SHAPE = 0x60, // end line, start line
    BDA_TICK_COUNT = 0x6C,   // 32-bit
    BDA_MIDNIGHT = 0x70,
};

class Machine {
public:
    explicit Machine(Wiring* wiring);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& current() {
        assert(current_ != nullptr);
        return *current_;
    }

    Wiring& wiring() { return *wiring_; }

    // -- time
    Nanos now() const { return now_; }
    // Moves time forward (never back), running device events on the way and
    // updating the BIOS tick count (with the midnight rollover).
    void advance_to(Nanos t);
    // The machine's own next event: the next tick or a device's event.
    Nanos next_event();
    // A device's next_event has changed other than by a port write or its
    // advance() (a port read, a byte from the line): the machine looks at
    // the devices again. Until then a boundary with nothing due costs no
    // look at them.
    void reschedule() { device_due_known_ = false; }
    // Set the time of day at power-on (before the door starts).
    void set_time_of_day(int hour, int minute, int second);
    // DOS's date (kept by DOS, moved on when it sees the midnight flag).
    int dos_year = 1990, dos_month = 8, dos_day = 28;

    // -- boundaries and idling
    // Called on entry to every platform call.
    void boundary() {
        Nanos t = now_ + call_cost;
        if (device_due_known_ && t < device_due_ && t < next_tick_at_)
            now_ = t;
        else
            advance_to(t);
        ++boundaries_;
        if (now_ >= service_at_) {
            if (service_skip_ > 0) {
                --service_skip_;
            } else {
                service_at_ = 0;
                wiring_->service(*this);
            }
        }
        if (irq_check_) deliver_interrupts();
    }
    // How many boundaries there have been.
    uint64_t boundaries() const { return boundaries_; }
    // From the wiring's service: the next `calls` boundaries do not call it
    // unless a port is written or service_now is called. For a wiring whose
    // time is the real clock, where a boundary moves no time of its own.
    void service_skip(int calls) { service_skip_ = calls; }
    // From the wiring's service: nothing for it to do before t unless a
    // port is written or service_now is called (both bring the next
    // boundary's service back).
    void service_again_at(Nanos t) { service_at_ = t; }
    void service_now() {
        service_at_ = 0;
        service_skip_ = 0;
    }
    // The time each boundary charges: PLATFORM_CALL_COST on sim; 0 on host,
    // whose wiring sets the clock from the real one.
    Nanos call_cost = PLATFORM_CALL_COST;
    // A platform call did something (output, a key taken, a byte read).
    void note_activity() {
        idle_sites_used_ = 0;
        idle_grace_left_ = idle_grace;
    }
    // How many repeated polls after an activity are forgiven before the
    // machine idles: 0 on sim. The door looks twice for a key at the end of
    // every line it shows (the hot-key look, then the paging look) with
    // nothing between; on sim, and behind a paced line, that idle lasts
    // until the character in the transmitter is out, but with no character
    // time it would last until the next tick. With a grace of 1, a door that
    // goes on working after such a pair never idles, and one that waits
    // idles one round of its polls later.
    int idle_grace = 0;
    // Whether the poll the machine last idled at stays known after the
    // idle (off on sim, whose timing stays as it was). A door that woke
    // with only time passed then idles at that poll's next turn: one round
    // of its loop a tick, not two. Any activity forgets it, as it forgets
    // every poll.
    bool keep_idle_site = false;
    // A poll found nothing (no key, tick unchanged, transmitter busy, CTS
    // low). When the same poll comes round again with no activity since,
    // the door is waiting: the machine idles until its next event. Waiting
    // for the same poll to repeat keeps a loop of several polls (a key poll
    // and a one-tick delay) from idling once per poll.
    // The default arguments name the place of the call.
    void idle_poll(const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // How deep the BIOS and DOS services are nested just now (1 inside a
    // service the door called, 2 inside a service that service called).
    int service_depth() const { return service_depth_; }

    // -- memory
    uint8_t peek(uint16_t seg, uint16_t off) const { return memory_[linear(seg, off)]; }
    void poke(uint16_t seg, uint16_t off, uint8_t v) { memory_[linear(seg, off)] = v; }
    uint16_t peek16(uint16_t seg, uint16_t off) const {
        return static_cast<uint16_t>(peek(seg, off) | (peek(seg, static_cast<uint16_t>(off + 1)) << 8));
    }
    void poke16(uint16_t seg, uint16_t off, uint16_t v) {
        poke(seg, off, static_cast<uint8_t>(v & 0xFF));
        poke(seg, static_cast<uint16_t>(off + 1), static_cast<uint8_t>(v >> 8));
    }

    // -- the vector table and the services behind it
    FarPtr vector(uint8_t n) const {
        return far_ptr(peek16(0, static_cast<uint16_t>(n * 4 + 2)), peek16(0, static_cast<uint16_t>(n * 4)));
    }
    void set_vector(uint8_t n, FarPtr p);
    // The vector as it stood at power-on.
    FarPtr power_on_vector(uint8_t n) const { return power_on_vectors_[n]; }
    // Install a BIOS/DOS service as vector n's power-on handler.
    void install_service(uint8_t n, Service s);
    void install_service(uint8_t n, ServiceFunction f, void* object);
    // The far address that enters a door handler (stable per handler).
    FarPtr handler_address(IntHandler h);
    // INT n: run whatever vector n holds, with these registers.
    void interrupt(uint8_t n, IntRegs& r) { call_far(vector(n), r); }
    // Run the handler at a far address (chain_intr).
    void call_far(FarPtr target, IntRegs& r);

    // -- I/O ports
    void map_ports(uint16_t first, uint16_t count, PortDevice* dev);
    void unmap_ports(uint16_t first, uint16_t count);
    uint8_t in(uint16_t port) {
        PortDevice* d = ports_[port];
        // Nothing drives the bus at an unmapped port: it reads all ones. (A
        // device whose events a read moves says so: reschedule.)
        return d ? d->port_in(port) : 0xFF;
    }
    void out(uint16_t port, uint8_t value);
    // How many port writes there have been: what only a write can change
    // (a port opened) need not be looked at again while this stays.
    uint64_t port_writes() const { return port_writes_; }

    // -- interrupts
    bool interrupts_enabled() const { return if_; }
    void set_interrupts_enabled(bool on) { if_ = on; }
    // A device's interrupt request line (IRQ 0-7 on the master 8259); the
    // 8259 model reads these. Set by the UART model.
    void set_irq_line(int irq, bool asserted);
    bool irq_line(int irq) const { return irq_lines_[irq]; }
    // The 8259 model, when present, decides which IRQ to deliver next.
    // Returns the IRQ number and marks it in service, or -1.
    std::function<int()> pic_acknowledge;
    // Deliver pending interrupts now (called at boundaries). The 8259 is
    // asked only after something that can change its answer: a line that
    // changed or a port written (the mask, an EOI).
    void deliver_interrupts();

    // -- parts, owned by the machine. Devices with events of their own
    // (PortDevice::next_event) are advanced with time.
    template <class T, class... Args>
    T& add_part(Args&&... args) {
        auto p = std::make_unique<T>(std::forward<Args>(args)...);
        T& ref = *p;
        if constexpr (std::is_base_of_v<PortDevice, T>) {
            timed_.push_back(&ref);
            reschedule();
        }
        parts_.push_back(std::move(p));
        return ref;
    }

    // -- the PC's parts, set by assemble_pc (null where absent)
    Video* video = nullptr;        // INT 10h and the 80x25 cells
    Console* console = nullptr;    // the ANSI.SYS-like console driver
    Keyboard* keyboard = nullptr;  // INT 16h and the BIOS key buffer
    DosFiles* files = nullptr;     // DOS drives, directories and handles
    Pic8259* pic = nullptr;        // ports 20h/21h
    PitSpeaker* speaker = nullptr; // PIT channel 2 and port 61h
    Uart* uarts[4] = {};           // COM1-COM4, null where no UART answers

    // -- process
    std::vector<std::string> environment;  // "NAME=VALUE"
    // Heap for mem_alloc: the bytes still free, and a fault hook that fails
    // the Nth allocation from now (1 = the next one; 0 = none).
    int32_t heap_free = 64000;
    int fail_alloc_after = 0;
    // The blocks mem_alloc gave out (as std::malloc returned them) and not
    // yet freed. DOS takes a process's memory back when it ends, so the
    // machine frees what is left when it goes.
    std::vector<void*> heap_blocks;

private:
    Wiring* wiring_;
    Nanos now_ = 0;
    int64_t tick_base_ = 0;  // tick count at power-on (time of day)
    int64_t last_tick_ = 0;  // the tick count last written to the BDA
    // Before this time the tick count in the BDA stays as it is.
    Nanos next_tick_at_ = 0;
    // The earliest next_event of the timed devices, while known.
    Nanos device_due_ = NEVER;
    bool device_due_known_ = false;
    // The 8259 may have an interrupt to give.
    bool irq_check_ = true;
    uint64_t port_writes_ = 0;
    Nanos service_at_ = 0;  // the wiring's service is due from this time
    int service_skip_ = 0;  // and after this many more boundaries
    uint64_t boundaries_ = 0;
    Nanos device_due();
    // The idle polls seen since the last activity, by their place in the code.
    static constexpr int MAX_IDLE_SITES = 8;
    struct IdleSite {
        const char* file;
        int line;
    };
    IdleSite idle_sites_[MAX_IDLE_SITES];
    int idle_sites_used_ = 0;
    int idle_grace_left_ = 0;
    int service_depth_ = 0;
    bool if_ = true;
    int nesting_ = 0;  // depth of interrupt delivery
    bool irq_lines_[8] = {};
    // The 1 MB of memory and the port table (512 kB of pointers) take a
    // page of the process only where something is written: calloc gives
    // blocks this large as the system's fresh zero pages, where a vector or
    // a member array is written whole to zero it.
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    template <class T>
    static std::unique_ptr<T[], Free> zeroed(size_t n);
    std::unique_ptr<uint8_t[], Free> memory_;
    FarPtr power_on_vectors_[256] = {};
    // The power-on service of vector n lives at F000h:n*10h, the door's
    // handler k at 1000h:k*10h; call_far finds them by that index.
    struct ServiceEntry {
        ServiceFunction function = nullptr;
        void* object = nullptr;
    };
    ServiceEntry services_[256];
    std::unique_ptr<Service> wrapped_[256];  // behind the entries installed as a Service
    std::vector<IntHandler> handlers_;
    std::map<IntHandler, FarPtr> handler_addresses_;
    std::unique_ptr<PortDevice*[], Free> ports_;
    std::vector<std::unique_ptr<Part>> parts_;
    std::vector<PortDevice*> timed_;
    static Machine* current_;
};

// What answers where on a freshly assembled PC.
enum class UartChip { None, U8250, U16450, U16550 };
struct UartSlot {
    UartChip chip = UartChip::U16550;
    uint16_t base = 0;  // 0: the COM port's standard base
    int irq = -1;       // -1: the COM port's standard IRQ
};
struct PcOptions {
    int hour = 12, minute = 0, second = 0;  // time of day at power-on
    std::string drive_c;                    // host folder of drive C: (current drive)
    // The host wiring's paths (a Linux board's own paths, SUMBREL_DRIVE_X;
    // see dos_files.h) instead of drive C: at drive_c.
    bool host_paths = false;
    UartSlot uarts[4];
    // The caller's line of each COM port (null: nothing connected; the
    // modem lines then read low).
    SerialLine* lines[4] = {};
};

// Build the PC: memory, vector table with the BIOS and DOS services, video,
// console, keyboard, timer, speaker, 8259, UARTs and DOS files.
void assemble_pc(Machine& m, const PcOptions& options);

// Services assemble_pc installs: the BIOS time of day (INT 1Ah), and DOS's
// INT 21h functions other than files (console, drives, vectors, date and
// time, process end).
void install_timer_services(Machine& m);
void install_dos_services(Machine& m);

}  // namespace emu
