// INT 21h on the emulated PC, the functions other than files: direct
// console I/O, drives, vectors, date and time, process end. The file
// functions reach DosFiles through the platform calls.
#include "platform/emu/console.h"
#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"

namespace emu {

namespace {

// INT 21h functions (AH).
enum : uint8_t {
    DOS_DIRECT_CONSOLE = 0x06,  // DL=FFh input, else output DL
    DOS_SELECT_DRIVE = 0x0E,
    DOS_GET_DRIVE = 0x19,
    DOS_SET_VECTOR = 0x25,
    DOS_GET_DATE = 0x2A,
    DOS_SET_DATE = 0x2B,
    DOS_GET_TIME = 0x2C,
    DOS_GET_VECTOR = 0x35,
    DOS_TERMINATE = 0x4C,
};

// INT 16h and INT 1Ah functions DOS itself issues.
constexpr uint8_t KBD_READ = 0x00;
constexpr uint8_t KBD_CHECK = 0x01;
constexpr uint8_t TOD_READ = 0x00;

constexpr uint16_t FLAG_CF = 0x0001;
constexpr uint16_t FLAG_ZF = 0x0040;

// LASTDRIVE=E, as a plain CONFIG.SYS leaves it.
constexpr uint8_t LOGICAL_DRIVES = 5;
constexpr uint8_t DRIVE_C_WITHOUT_FILES = 2;  // C:, on a machine assembled without files

bool leap_year(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int month) {
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(y) ? 29 : DAYS[month - 1];
}

// 0 = Sunday.
int weekday(int y, int month, int d) {
    static constexpr int OFFSET[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) --y;
    return (y + y / 4 - y / 100 + y / 400 + OFFSET[month - 1] + d) % 7;
}

void next_day(Machine& m) {
    if (++m.dos_day > days_in_month(m.dos_year, m.dos_month)) {
        m.dos_day = 1;
        if (++m.dos_month > 12) {
            m.dos_month = 1;
            ++m.dos_year;
        }
    }
}

// DOS keeps its date itself and learns of midnight only from the BIOS
// midnight flag, which the read below clears: so this is the one place the
// date moves on.
uint32_t read_clock(Machine& m) {
    IntRegs r{};
    r.ax = reg_make(TOD_READ, 0);
    m.interrupt(0x1A, r);  // INT 1Ah 00h: read the tick count
    if (reg_lo(r.ax) != 0) next_day(m);
    return (static_cast<uint32_t>(r.cx) << 16) | r.dx;
}

uint8_t al(const IntRegs& r) { return reg_lo(r.ax); }
void set_al(IntRegs& r, uint8_t v) { r.ax = reg_make(reg_hi(r.ax), v); }

// DL=FFh: a key from the BIOS, without echo and without a Ctrl-C check. An
// extended key comes as 00h and then its scan code on the next call.
void console_input(Machine& m, IntRegs& r, int& pending_scan) {
    if (pending_scan >= 0) {
        set_al(r, static_cast<uint8_t>(pending_scan));
        pending_scan = -1;
        r.flags &= static_cast<uint16_t>(~FLAG_ZF);
        return;
    }
    IntRegs k{};
    k.ax = reg_make(KBD_CHECK, 0);
    m.interrupt(0x16, k);  // INT 16h 01h: is a key waiting (an idle poll when not)
    if (k.flags & FLAG_ZF) {
        set_al(r, 0);
        r.flags |= FLAG_ZF;
        return;
    }
    k = IntRegs{};
    k.ax = reg_make(KBD_READ, 0);
    m.interrupt(0x16, k);  // INT 16h 00h: take it
    set_al(r, reg_lo(k.ax));
    if (reg_lo(k.ax) == 0) pending_scan = reg_hi(k.ax);
    r.flags &= static_cast<uint16_t>(~FLAG_ZF);
}

void get_time(Machine& m, IntRegs& r) {
    int64_t hundredths = static_cast<int64_t>(read_clock(m)) * 65536 * 100 / PIT_HZ;
    // The last tick of the day ends a little after 24:00; it still belongs
    // to the old day.
    constexpr int64_t DAY = 24LL * 3600 * 100;
    if (hundredths >= DAY) hundredths = DAY - 1;
    auto hour = static_cast<uint8_t>(hundredths / 360000);
    auto minute = static_cast<uint8_t>(hundredths / 6000 % 60);
    auto second = static_cast<uint8_t>(hundredths / 100 % 60);
    auto hundredth = static_cast<uint8_t>(hundredths % 100);
    r.cx = reg_make(hour, minute);
    r.dx = reg_make(second, hundredth);
}

void service(Machine& m, IntRegs& r, int& pending_scan) {
    switch (reg_hi(r.ax)) {
    case DOS_DIRECT_CONSOLE:
        if (reg_lo(r.dx) == 0xFF) {
            console_input(m, r, pending_scan);
        } else {
            m.note_activity();
            if (m.console != nullptr) {
                m.console->write(reg_lo(r.dx));
            } else {
                m.wiring().console_byte(reg_lo(r.dx));  // a bare machine without its console
            }
            set_al(r, reg_lo(r.dx));
        }
        break;
    case DOS_SELECT_DRIVE:
        // An unknown drive leaves the current one; DOS reports nothing.
        m.note_activity();
        if (m.files != nullptr) m.files->set_drive(reg_lo(r.dx));
        set_al(r, LOGICAL_DRIVES);
        break;
    case DOS_GET_DRIVE:
        set_al(r, m.files != nullptr ? m.files->drive() : DRIVE_C_WITHOUT_FILES);
        break;
    case DOS_SET_VECTOR:
        m.note_activity();
        m.set_vector(al(r), far_ptr(r.ds, r.dx));
        break;
    case DOS_GET_VECTOR: {
        FarPtr v = m.vector(al(r));
        r.es = far_seg(v);
        r.bx = far_off(v);
        break;
    }
    case DOS_GET_DATE:
        read_clock(m);  // as DOS does, so a passed midnight shows at once
        r.cx = static_cast<uint16_t>(m.dos_year);
        r.dx = reg_make(static_cast<uint8_t>(m.dos_month), static_cast<uint8_t>(m.dos_day));
        set_al(r, static_cast<uint8_t>(weekday(m.dos_year, m.dos_month, m.dos_day)));
        break;
    case DOS_SET_DATE: {
        int y = r.cx, month = reg_hi(r.dx), d = reg_lo(r.dx);
        bool valid = y >= 1980 && y <= 2099 && month >= 1 && month <= 12 && d >= 1 &&
                     d <= days_in_month(y, month);
        m.note_activity();
        if (valid) {
            m.dos_year = y;
            m.dos_month = month;
            m.dos_day = d;
        }
        set_al(r, valid ? 0x00 : 0xFF);
        break;
    }
    case DOS_GET_TIME:
        get_time(m, r);
        break;
    case DOS_TERMINATE:
        throw MachineExit{al(r)};
    default:
        r.flags |= FLAG_CF;
        r.ax = 0x0001;  // invalid function
        break;
    }
}

}  // namespace

void install_dos_services(Machine& m) {
    // The second half of an extended key that 06h has begun to hand over.
    int pending_scan = -1;
    m.install_service(0x21, [&m, pending_scan](IntRegs& r) mutable { service(m, r, pending_scan); });
}

}  // namespace emu
