// The version banner shown as the door leaves.
#include "app/app.h"

#include "door/door.h"
#include "pc/pc.h"
#include "term/term.h"

namespace {

const int VERSION_MAJOR = 1;
const int VERSION_MINOR = 1;
const char COMPILED_DATE[] = "08/28/90";

// The local form ends its last line itself; the other takes its line end
// from door_print's newline flag.
const char BANNER_LOCAL[] = "\r\nSumbrel v%d.%d\r\nCompiled - %s\r\n";
const char BANNER[] = "\r\nSumbrel v%d.%d\r\nCompiled - %s";
const char BANNER_LAST_LINE[] = "Thanks for calling!\r\n";

const uint16_t BANNER_CAP = 64;

const int16_t REFUSED = -99;
const uint16_t REFUSED_PAUSE_TICKS = 18;
const uint16_t BANNER_PAUSE_TICKS = 54;

}  // namespace

void banner_exit(int16_t code) {
    char text[BANNER_CAP];
    if (code == REFUSED) {
        door_notice(CALL_REFUSED, "");
        // A refused caller sees nothing more: the banner is for the sysop.
        str_format(text, BANNER_CAP, BANNER_LOCAL, VERSION_MAJOR, VERSION_MINOR, COMPILED_DATE);
        local_puts(color_bright_cyan);
        local_puts(text);
        local_puts(BANNER_LAST_LINE);
        tick_delay(REFUSED_PAUSE_TICKS);
        door_exit(code);
    }
    str_format(text, BANNER_CAP, BANNER, VERSION_MAJOR, VERSION_MINOR, COMPILED_DATE);
    door_cls();
    door_color(color_bright_cyan);
    door_print(text, 0, 1);
    door_print(BANNER_LAST_LINE, 0, 1);
    tick_delay(BANNER_PAUSE_TICKS);
    door_exit(code);
}
