// The page: 30 cycles of dots, the caller's bell and the sysop's tune, until
// the sysop answers with Ctrl-F10, someone aborts with Ctrl-K, or the time
// runs out.
#include "app/app.h"

#include "comm/comm.h"
#include "door/door.h"
#include "pc/pc.h"
#include "platform/runtime.h"
#include "term/term.h"

namespace {

const int16_t PAGE_CYCLES = 30;
const int16_t KEY_CTRL_K = 11;
const int16_t KEY_CTRL_X = 24;
const uint16_t TUNE_REPEATS = 10;
const uint16_t TUNE_HIGH_HZ = 880;
const uint16_t TUNE_MIDDLE_HZ = 780;
const uint16_t TUNE_LOW_HZ = 580;
const uint16_t QUIET_TICKS = 18;
const uint8_t BELL = 7;
const uint8_t DOT = '.';

// The sysop alone sees this line, right after the sysop's name.
const char hint_ansi[] =
    "\x1b[1;33;40m, Press [\x1b[31mCtrl F10\x1b[33m] To Answer Page; [\x1b[31mCtrl "
    "X\x1b[33m] To Stop Bell";
const char hint_plain[] = ", Press [Ctrl F10] To Answer Page; [Ctrl X] to Stop Bell";
const char countdown[] = "\r\n\r\nPage Ends In 30 Seconds.  [CTRL K] To Abort";
const char paging[] = "Paging Sysop .";
const char not_in[] = "\r\n\r\n%s Is Not In At The Moment.\r\n";

// The not-in text with the longest sysop name.
enum : uint16_t { NOT_IN_SIZE = sizeof not_in + SYSOP_NAME_CAP };

void tune() {
    for (uint16_t i = 0; i < TUNE_REPEATS; ++i) {
        tone(TUNE_HIGH_HZ, 1);
        tone(TUNE_MIDDLE_HZ, 1);
        tone(TUNE_LOW_HZ, 1);
    }
}

}  // namespace

void page_sysop() {
    door_newline(1);
    std_printf("%s%s\n", ctx.sysop_name, ctx.ansi_mode ? hint_ansi : hint_plain);
    door_color(color_bright_green);
    door_print(countdown, 0, 1);
    door_color(color_bright_yellow);
    door_print(paging, 0, 0);

    for (int16_t n = 0; n < PAGE_CYCLES; ++n) {
        // One key per cycle; keys typed during the tune wait for the next.
        int16_t key = get_key();
        if (key == KEY_CTRL_K) {
            door_notice(PAGE_ABORTED, "");
            door_newline(2);
            return;
        }
        if (key == KEY_CTRL_X) ctx.page_bell = 0;
        if (key == KEY_CTRL_F10) {
            door_notice(PAGE_ANSWERED, "");
            door_newline(1);
            sysop_chat();
            door_newline(2);
            return;
        }

        if (!ctx.local_mode) remote_putc(DOT);
        if (ctx.page_bell && n % 2 == 0) {
            tune();
        } else {
            tick_delay(QUIET_TICKS);
        }
        if (!ctx.local_mode) remote_putc(BELL);
        local_putc(DOT);
    }

    door_notice(PAGE_UNANSWERED, "");
    char text[NOT_IN_SIZE];
    str_format(text, NOT_IN_SIZE, not_in, ctx.sysop_name);
    door_color(color_bright_green);
    door_print(text, 0, 1);
    door_color(color_bright_yellow);
    press_any_key();
}
