// The sysop status line: rows 23 and 24 of the local screen, three pages,
// and the clock of page 0. Only the sysop sees it; nothing goes to the
// caller. The text goes through DOS to the console (standard output), the
// cursor moves, the clearing and the clock through the BIOS.
#include <string.h>

#include "door/door.h"
#include "platform/runtime.h"
#include "term/term.h"

uint8_t status_user_shown = 0;
char clock_text[CLOCK_TEXT_CAP + 1] = "";
int32_t clock_last = 0;
int16_t clock_first = 1;

namespace {

enum : uint8_t {
    STATUS_TOP = 23,
    STATUS_BOTTOM = 24,
    STATUS_ATTR = 0x70,  // black on light grey
    CLOCK_COL = 74,
    // Column 79 stays blank: a character there on row 24 would wrap the
    // console and scroll the whole screen.
    STATUS_WIDTH = 79,
};

enum : uint16_t {
    STATUS_LINE_CAP = 200,   // one formatted line with its colour strings
    STATUS_VALUE_CAP = 100,  // one value (the longest is work_phone)
    STATUS_FIELDS = 5,
};

const int32_t CLOCK_PERIOD = 60;

const char status_color[] = "\x1b[0;30;47m";
const char status_blink[] = "\x1b[30;47;5m";

// The pages. Numbers are formatted into text first, so that a value too
// wide for its column can be cut like any text (see status_fit).
const char page0_remote[] = "%s%2s (%5s) %-35s                     %s  %c%c%s%c%s%c%c\n";
const char page0_local[] = "%s%2s (%-5s) %-35s                     %s  %c%c%s%c%s%c%c\n";
const char page0_rate_local[] = "Local";
const char page0_line2[] = " %s  TO = %4s    Level = %3s    U = %4s    D = %4s        [End]=Keys";
const char page2_line1[] = "%s            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat\n";
const char page2_line2[] = "%s          [Home] = User Info      [CF10] = Answer Page      [\x18\x19] = Time";
const char page4_line1[] = "%s %-29s   Home : %-13s   Bus : %-13s\n";
const char page4_line2[] = " Pwrd : %-12s     Subscription : %s       Page : %d";

// One value of a status line and the columns its directive gives it.
struct StatusField {
    char text[STATUS_VALUE_CAP + 1];
    uint8_t width;
};

StatusField fields[STATUS_FIELDS];

void field_set(uint8_t i, const char* text, uint8_t width) {
    str_copy(fields[i].text, sizeof fields[i].text, text);
    fields[i].width = width;
}

void field_number(uint8_t i, int32_t value, uint8_t width) {
    // %ld takes a long, whatever width the machine gives it.
    str_format(fields[i].text, sizeof fields[i].text, "%ld", static_cast<long>(value));
    fields[i].width = width;
}

// The columns a formatted line takes on the screen: ANSI sequences and the
// line end take none.
int16_t visible_length(const char* s) {
    int16_t n = 0;
    while (*s) {
        if (*s == '\x1b' && s[1] == '[') {
            s += 2;
            while (*s && !(*s >= 0x40 && *s <= 0x7E)) s++;
            if (*s) s++;
            continue;
        }
        if (*s != '\n') n++;
        s++;
    }
    return n;
}

// A value wider than its column pushes the rest of its line to the right.
// While the line still fits that is harmless; when it would pass the last
// column, the wide values are cut back towards their columns, the leftmost
// first, so that the values after them return to their usual columns. Cut
// values keep their leading characters.
void status_fit(int16_t excess, uint8_t count) {
    for (uint8_t i = 0; i < count && excess > 0; i++) {
        int16_t len = static_cast<int16_t>(strlen(fields[i].text));
        int16_t over = static_cast<int16_t>(len - fields[i].width);
        if (over <= 0) continue;
        int16_t cut = over < excess ? over : excess;
        fields[i].text[len - cut] = '\0';
        excess = static_cast<int16_t>(excess - cut);
    }
}

void take_clock_text() {
    DosTime t = dos_time();
    str_format(clock_text, sizeof clock_text, "%02d:%02d", t.hour, t.minute);
}

void bios_cursor_get(uint8_t* row, uint8_t* col) {
    REGS r;
    memset(&r, 0, sizeof r);
    r.h.ah = 0x03;  // INT 10h 03h: read cursor position, page BH
    r.h.bh = 0;
    int86(0x10, &r, &r);
    *row = r.h.dh;
    *col = r.h.dl;
}

void bios_cursor_set(uint8_t row, uint8_t col) {
    REGS r;
    memset(&r, 0, sizeof r);
    r.h.ah = 0x02;  // INT 10h 02h: set cursor position, page BH
    r.h.bh = 0;
    r.h.dh = row;
    r.h.dl = col;
    int86(0x10, &r, &r);
}

void status_clear() {
    REGS r;
    memset(&r, 0, sizeof r);
    r.h.ah = 0x06;  // INT 10h 06h: scroll window up; AL 0 blanks it
    r.h.al = 0;
    r.h.bh = STATUS_ATTR;
    r.h.ch = STATUS_TOP;
    r.h.cl = 0;
    r.h.dh = STATUS_BOTTOM;
    r.h.dl = 79;
    int86(0x10, &r, &r);
}

char line_buf[STATUS_LINE_CAP + 1];

// Each line is handed to DOS whole before the next step, so nothing of it is
// still on its way when status_busy drops.
void page0() {
    const char* rate_fmt = ctx.local_mode ? page0_local : page0_remote;
    field_number(0, ctx.node_number, 2);
    if (ctx.local_mode) {
        field_set(1, page0_rate_local, 5);
    } else {
        field_number(1, static_cast<int32_t>(ctx.connect_baud), 5);
    }
    for (int pass = 0; pass < 2; pass++) {
        str_format(line_buf, sizeof line_buf, rate_fmt, status_color, fields[0].text,
                   fields[1].text, ctx.user_name, ctx.start_clock, clock_text[0], clock_text[1],
                   status_blink, ':', status_color, clock_text[3], clock_text[4]);
        status_fit(static_cast<int16_t>(visible_length(line_buf) - STATUS_WIDTH), 2);
    }
    std_puts(line_buf);

    field_set(0, ctx.last_call_date, DATE_CAP);
    field_number(1, ctx.times_on, 4);
    field_number(2, ctx.security_level, 3);
    field_number(3, ctx.uploads, 4);
    field_number(4, ctx.downloads, 4);
    for (int pass = 0; pass < 2; pass++) {
        str_format(line_buf, sizeof line_buf, page0_line2, fields[0].text, fields[1].text,
                   fields[2].text, fields[3].text, fields[4].text);
        status_fit(static_cast<int16_t>(visible_length(line_buf) - STATUS_WIDTH), 5);
    }
    std_puts(line_buf);
}

void page2() {
    std_printf(page2_line1, status_color);
    std_printf(page2_line2, status_color);
}

void page4() {
    field_set(0, ctx.user_city, 29);
    field_set(1, ctx.home_phone, 13);
    field_set(2, ctx.work_phone, 13);
    for (int pass = 0; pass < 2; pass++) {
        str_format(line_buf, sizeof line_buf, page4_line1, status_color, fields[0].text,
                   fields[1].text, fields[2].text);
        status_fit(static_cast<int16_t>(visible_length(line_buf) - STATUS_WIDTH), 3);
    }
    std_puts(line_buf);

    // The password itself is never shown: a full stop for each character.
    char mask[USER_PASSWORD_CAP + 1];
    size_t n = strlen(ctx.user_password);
    if (n > USER_PASSWORD_CAP) n = USER_PASSWORD_CAP;
    memset(mask, '.', n);
    mask[n] = '\0';
    field_set(0, mask, 12);
    field_set(1, ctx.expiry_date, DATE_CAP);
    for (int pass = 0; pass < 2; pass++) {
        str_format(line_buf, sizeof line_buf, page4_line2, fields[0].text, fields[1].text,
                   ctx.page_length);
        status_fit(static_cast<int16_t>(visible_length(line_buf) - STATUS_WIDTH), 2);
    }
    std_puts(line_buf);
}

}  // namespace

void status_line(int16_t page) {
    take_clock_text();
    ctx.status_busy = 1;
    uint8_t row, col;
    bios_cursor_get(&row, &col);
    cursor_visible(0);
    status_clear();
    bios_cursor_set(STATUS_TOP, 0);
    if (page == 0) {
        page0();
        status_user_shown = 1;
    } else if (page == 2) {
        page2();
        status_user_shown = 0;
    } else if (page == 4) {
        page4();
        status_user_shown = 0;
    }
    cursor_visible(1);
    bios_cursor_set(row, col);
    ctx.status_busy = 0;
    local_puts(color_bright_yellow);
}

void status_clock() {
    int32_t now = time_now();
    if (clock_first) {
        clock_last = now;
        clock_first = 0;
        return;
    }
    if (!status_user_shown) return;
    if (now - clock_last < CLOCK_PERIOD) return;
    clock_last = now;
    take_clock_text();

    ctx.status_busy = 1;
    uint8_t row, col;
    bios_cursor_get(&row, &col);
    cursor_visible(0);
    bios_cursor_set(STATUS_TOP, CLOCK_COL);
    for (uint8_t i = 0; i < CLOCK_TEXT_CAP; i++) {
        REGS r;
        memset(&r, 0, sizeof r);
        // INT 10h 0Ah: write character only, so the blinking colon keeps its
        // attribute.
        r.h.ah = 0x0A;
        r.h.al = static_cast<uint8_t>(clock_text[i]);
        r.h.bh = 0;
        r.h.bl = 0;
        r.x.cx = 1;
        int86(0x10, &r, &r);
        bios_cursor_set(STATUS_TOP, static_cast<uint8_t>(CLOCK_COL + 1 + i));
    }
    bios_cursor_set(row, col);
    cursor_visible(1);
    ctx.status_busy = 0;
}
