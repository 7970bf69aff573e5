// Putting the PC together: the clock, the BIOS data area, the vector table
// and the parts, each of which installs its own services and maps its own
// ports.
#include "platform/emu/console.h"
#include "platform/emu/dos_files.h"
#include "platform/emu/keyboard.h"
#include "platform/emu/machine.h"
#include "platform/emu/pit_speaker.h"
#include "platform/emu/uart.h"
#include "platform/emu/video.h"

namespace emu {

namespace {

// BIOS data area entries the BIOS fills at power-on.
enum : uint16_t {
    BDA_COM_PORTS = 0x00,   // 4 words: COM1-COM4 base ports, 0 when absent
    BDA_EQUIPMENT = 0x10,   // INT 11h equipment word
    BDA_MEMORY_KB = 0x13,   // INT 12h conventional memory in KB
    BDA_SCREEN_COLUMNS = 0x4A,
    BDA_CRTC_PORT = 0x63,
    BDA_SCREEN_ROWS = 0x84,  // rows minus one
};

constexpr uint8_t VIDEO_MODE_COLOR_80X25 = 0x03;
constexpr uint16_t CRTC_COLOR = 0x3D4;
// Equipment word: bits 4-5 initial video mode (10b: 80x25 colour), bits 9-11
// the number of serial ports.
constexpr uint16_t EQUIPMENT_VIDEO_80X25_COLOR = 0x0020;
constexpr int EQUIPMENT_SERIAL_SHIFT = 9;

constexpr uint8_t PIC_EOI = 0x20;  // OCW2: non-specific end of interrupt

void name_serial_ports(Machine& m, const uint16_t bases[4]) {
    uint16_t serial = 0;
    for (int i = 0; i < 4; ++i) {
        m.poke16(BDA_SEG, static_cast<uint16_t>(BDA_COM_PORTS + 2 * i), bases[i]);
        if (bases[i] != 0) ++serial;
    }
    m.poke16(BDA_SEG, BDA_EQUIPMENT,
             static_cast<uint16_t>(EQUIPMENT_VIDEO_80X25_COLOR | (serial << EQUIPMENT_SERIAL_SHIFT)));
}

void fill_data_area(Machine& m, const PcOptions& o) {
    m.poke(BDA_SEG, BDA_VIDEO_MODE, VIDEO_MODE_COLOR_80X25);
    m.poke16(BDA_SEG, BDA_SCREEN_COLUMNS, 80);
    m.poke(BDA_SEG, BDA_SCREEN_ROWS, 24);
    m.poke16(BDA_SEG, BDA_CRTC_PORT, CRTC_COLOR);
    m.poke16(BDA_SEG, BDA_MEMORY_KB, 640);
    uint16_t bases[4];
    for (int i = 0; i < 4; ++i) {
        const UartSlot& s = o.uarts[i];
        bases[i] = s.chip == UartChip::None ? 0 : (s.base != 0 ? s.base : COM_BASE[i]);
    }
    name_serial_ports(m, bases);
}

}  // namespace

void assemble_pc(Machine& m, const PcOptions& o) {
    m.set_time_of_day(o.hour, o.minute, o.second);
    fill_data_area(m, o);

    // Every vector leads somewhere: a bare IRET until a part claims it.
    for (int n = 0; n < 256; ++n) m.install_service(static_cast<uint8_t>(n), [](IntRegs&) {});
    // The BIOS's own IRQ handlers only acknowledge the 8259, so an IRQ the
    // door unmasks without a handler of its own cannot block lower ones.
    for (uint8_t n = 0x08; n <= 0x0F; ++n) {
        m.install_service(n, [&m](IntRegs&) { m.out(PIC_COMMAND, PIC_EOI); });
    }
    // Ctrl-Break (1Bh) and Ctrl-C (23h) do nothing until the door takes them.
    m.install_service(0x1B, [](IntRegs&) {});
    m.install_service(0x23, [](IntRegs&) {});

    m.video = &m.add_part<Video>(m);
    m.console = &m.add_part<Console>(m);
    m.keyboard = &m.add_part<Keyboard>(m);
    m.speaker = &m.add_part<PitSpeaker>(m);
    m.files = &m.add_part<DosFiles>(m, o.drive_c, o.host_paths);
    m.pic = &m.add_part<Pic8259>(m);
    for (int i = 0; i < 4; ++i) {
        const UartSlot& s = o.uarts[i];
        if (s.chip == UartChip::None) continue;
        uint16_t base = s.base != 0 ? s.base : COM_BASE[i];
        int irq = s.irq >= 0 ? s.irq : COM_IRQ[i];
        m.uarts[i] = &m.add_part<Uart>(m, s.chip, base, irq, o.lines[i]);
    }
    install_timer_services(m);
    install_dos_services(m);
    // install_service has recorded each vector's power-on handler as it went.
}

}  // namespace emu
