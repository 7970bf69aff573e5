// Start-up and the single exit path of the door, the screen guard on INT 10h
// that keeps rows 23 and 24 for the status line, and the break handler.
#include <stddef.h>
#include <stdint.h>

#include "app/app.h"
#include "comm/comm.h"
#include "door/door.h"
#include "pc/pc.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "term/term.h"

FarPtr saved_int10;
FarPtr saved_int1b;
volatile uint8_t guard_busy;

namespace {

const char msg_could_not_read[] = "\n\nCould Not Read %s\n";
const char name_pcboard_sys[] = "PCBOARD.SYS";
const char name_door_sys[] = "DOOR.SYS";
const char msg_returning[] = "Returning to %s.";
const char msg_lost_carrier[] = "\r\n\r\nLost Carrier!\r\n";
const char ansi_clear_screen[] = "\x1b[2J";
const char ansi_plain_gray[] = "\x1b[0;37m";
constexpr uint8_t FORM_FEED = 12;

// "Returning to " + the BBS name + "." with the terminator.
constexpr uint16_t GOODBYE_CAP = BBS_NAME_CAP + 16;
constexpr uint16_t EXIT_DELAY_TICKS = 36;
constexpr int16_t EXIT_CARRIER = -99;

enum : uint8_t {
    INT_VIDEO = 0x10,
    INT_CTRL_BREAK = 0x1B,
    INT_CTRL_C = 0x23,
};

// BIOS video functions the guard looks at, and its window.
enum : uint8_t {
    VIDEO_SET_CURSOR = 0x02,
    VIDEO_GET_CURSOR = 0x03,
    VIDEO_SCROLL_UP = 0x06,
    VIDEO_TELETYPE = 0x0E,
    LINE_FEED = 0x0A,
    STATUS_FIRST_ROW = 23,
    WINDOW_LAST_ROW = 22,
    BLANK_ATTRIBUTE = 0x07,  // light grey on black
};
constexpr uint16_t WINDOW_BOTTOM_RIGHT = 0x164F;  // row 22, column 79
constexpr uint16_t WINDOW_LAST_LINE = 0x1600;     // row 22, column 0

uint8_t int10_taken;
uint8_t int1b_taken;

}  // namespace

int16_t exit_code;  // the code of the door_exit that runs (door.h)

namespace {

// Scrolls rows 0-22 up one line and puts the cursor at row 22, column 0.
// Its own requests come back through the guard, which passes them.
void guard_scroll() {
    REGS r = {};
    r.h.ah = VIDEO_SCROLL_UP;  // INT 10h 06h, scroll up
    r.h.al = 1;
    r.h.bh = BLANK_ATTRIBUTE;
    r.x.cx = 0x0000;
    r.x.dx = WINDOW_BOTTOM_RIGHT;
    int86(INT_VIDEO, &r, &r);
    REGS c = {};
    c.h.ah = VIDEO_SET_CURSOR;  // INT 10h 02h, set cursor position
    c.h.bh = 0;
    c.x.dx = WINDOW_LAST_LINE;
    int86(INT_VIDEO, &c, &c);
}

void guarded_scroll() {
    guard_busy = static_cast<uint8_t>(guard_busy + 1);
    guard_scroll();
    guard_busy = static_cast<uint8_t>(guard_busy - 1);
}

// Everything a door_exit must give back, each thing once.
[[noreturn]] void release_and_end(int16_t code) {
    local_puts(ansi_plain_gray);
    if (int10_taken) {
        int10_taken = 0;
        setvect(INT_VIDEO, saved_int10);
    }
    if (int1b_taken) {
        int1b_taken = 0;
        setvect(INT_CTRL_BREAK, saved_int1b);
    }
    if (!ctx.local_mode) uart_close();
    dos_exit(code);
}

}  // namespace

// door_exit runs once: a second call (the goodbye found the carrier gone,
// or the time ran out inside the MORE check) only finishes the first one.
uint8_t exit_running;

void door_init() {
    local_cls();
    ctx.door_start = time_now();
    DosTime now = dos_time();
    str_format(ctx.start_clock, sizeof ctx.start_clock, "%02d:%02d", now.hour, now.minute);

    if (read_door_sys() == 1) {
        // The file looked for is DOOR.SYS either way; a PCBoard sysop knows
        // the drop file by the other name.
        std_printf(msg_could_not_read, cfg.pcboard_flag ? name_pcboard_sys : name_door_sys);
        dos_exit(1);
    }

    saved_int10 = getvect(INT_VIDEO);
    setvect(INT_VIDEO, handler_address(video_guard));
    int10_taken = 1;

    comm_open();

    // DOS puts INT 23h back from the PSP at process end, so it is not kept.
    setvect(INT_CTRL_C, handler_address(break_handler));
    saved_int1b = getvect(INT_CTRL_BREAK);
    setvect(INT_CTRL_BREAK, handler_address(break_handler));
    int1b_taken = 1;

    if (!ctx.local_mode) {
        if (ctx.ansi_mode)
            remote_puts(ansi_clear_screen);
        else
            remote_putc(FORM_FEED);
    }
    status_line(0);
}

void door_exit(int16_t code) {
    if (exit_running) release_and_end(exit_code);
    exit_running = 1;
    exit_code = code;

    if (code != EXIT_CARRIER) {
        door_color(color_bright_yellow);
        door_newline(2);
        char goodbye[GOODBYE_CAP];
        str_format(goodbye, sizeof goodbye, msg_returning, cfg.bbs_name);
        door_print(goodbye, 0, 1);
        if (!ctx.local_mode) tick_delay(EXIT_DELAY_TICKS);
    }
    release_and_end(code);
}

void carrier_lost() {
    door_notice(CALL_CARRIER_LOST, "");
    local_puts(color_bright_yellow);
    local_puts(msg_lost_carrier);
    door_exit(EXIT_CARRIER);
}

void video_guard(IntRegs* regs) {
    if (guard_busy || ctx.status_busy) {
        chain_intr(saved_int10, regs);
        return;
    }
    switch (reg_hi(regs->ax)) {
    case VIDEO_SET_CURSOR:
        if (reg_hi(regs->dx) >= STATUS_FIRST_ROW) {
            guarded_scroll();
            regs->dx = WINDOW_LAST_LINE;
        }
        break;
    case VIDEO_SCROLL_UP:
        if (reg_hi(regs->dx) >= STATUS_FIRST_ROW) regs->dx = WINDOW_BOTTOM_RIGHT;
        break;
    case VIDEO_TELETYPE:
        if (reg_lo(regs->ax) == LINE_FEED) {
            REGS c = {};
            c.h.ah = VIDEO_GET_CURSOR;  // INT 10h 03h, read cursor position
            c.h.bh = 0;
            int86(INT_VIDEO, &c, &c);
            if (c.h.dh == WINDOW_LAST_ROW) {
                // The line feed itself becomes a harmless cursor read; the
                // guard's scroll does what it would have done.
                regs->ax = reg_make(VIDEO_GET_CURSOR, 0);
                regs->bx = 0;
                guarded_scroll();
                regs->dx = WINDOW_LAST_LINE;
            }
        }
        break;
    default:
        break;
    }
    chain_intr(saved_int10, regs);
}

void break_handler(IntRegs* regs) { (void)regs; }
