// The call clocks: the caller's time left, the inactivity limit and the
// chat credit. Both ends of the call leave through door_exit with 0.
#include "comm/comm.h"
#include "door/door.h"
#include "pc/pc.h"
#include "platform/runtime.h"
#include "term/term.h"

// 0: the warning is not armed; 1: armed; 2: given (never given twice).
int16_t time_warning = 0;
int16_t minutes_left = 0;
int32_t chat_start = 0;

namespace {

const int32_t IDLE_LIMIT = 240;  // seconds without a key
const int16_t WARN_MINUTES = 5;

const char time_expired[] = "\r\n\r\nYour Time Has Expired!\r\n";
const char time_short[] = "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n";
const char idle_ended[] = "\r\n\r\nNo Response In 4 Minutes!";

}  // namespace

void check_time() {
    if (ctx.chat_active) return;
    if (!ctx.local_mode && time_warning == 0) time_warning = 1;

    int32_t now = time_now();
    minutes_left = static_cast<int16_t>((ctx.door_start - now) / 60 + ctx.time_limit + ctx.time_credit);

    if (minutes_left <= 0) {
        // Inside door_exit's goodbye (a hot key taken at its line end) the
        // call is already ending: finish that exit, without a second message.
        if (exit_running) door_exit(0);
        door_notice(CALL_TIME_UP, "");
        door_color(color_bright_red);
        // Straight to both lines: no bell, and no line counted for MORE.
        local_puts(time_expired);
        if (!ctx.local_mode) remote_puts(time_expired);
        door_color(color_bright_yellow);
        door_exit(0);
    }
    if (minutes_left <= WARN_MINUTES && time_warning == 1) {
        time_warning = 2;
        local_puts(time_short);
        if (!ctx.local_mode) remote_puts(time_short);
    }
}

void check_idle() {
    if (time_now() - ctx.last_activity > IDLE_LIMIT) {
        door_notice(CALL_INACTIVE, "");
        door_color(color_bright_red);
        door_print(idle_ended, 1, 1);
        door_color(color_bright_yellow);
        tick_delay(18);  // about a second, so the bell is heard before the hang-up
        door_exit(0);
    }
    check_time();
}

void chat_clock(int16_t start) {
    if (start) {
        chat_start = time_now();
        return;
    }
    ctx.time_credit = static_cast<int16_t>(ctx.time_credit + (time_now() - chat_start) / 60);
    check_time();
}
