// What an admitted caller sees: the welcome file, the sysop's hours, and,
// inside them, the page question, the topic and the page, again and again
// until the caller declines.
#include "app/app.h"

#include "door/door.h"
#include "platform/runtime.h"
#include "term/term.h"

namespace {

// The one-character answer, then the topic.
enum : int16_t { TOPIC_CAP = 50 };

const char welcome_file[] = "WELCOME";
const char hours_label[] = "Sumbrel Hours of Operation: ";
const char not_available[] = "Sorry, the SysOp is not available at this time.\r\n";
const char page_question[] = "Do you wish to Page the SysOp (Y/n) ";
const char answer_mask[] = "X";
const char topic_hint[] = "Please enter a topic and press ENTER to page. (Max 50 chars)";
const char topic_label[] = "Topic : ";

// Character `pos` (counted from 1) of s, or the terminator beyond its end.
char char_at(const char* s, int16_t pos) {
    for (int16_t i = 1; i < pos; ++i) {
        if (s[i - 1] == '\0') return '\0';
    }
    return s[pos - 1];
}

// A four-character group of hours read as a decimal number: blanks skipped,
// an optional sign, then digits up to the first other character.
int16_t group_value(const char* hours, int16_t p1, int16_t p2, int16_t p3, int16_t p4) {
    char group[5] = {char_at(hours, p1), char_at(hours, p2), char_at(hours, p3),
                     char_at(hours, p4), '\0'};
    // A character beyond the end of the text ends the group there.
    for (int16_t i = 0; i < 4; ++i) {
        if (group[i] == '\0') {
            for (int16_t j = i; j < 4; ++j) group[j] = '\0';
            break;
        }
    }
    const char* p = group;
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int16_t value = 0;
    while (is_digit(*p)) value = static_cast<int16_t>(value * 10 + (*p++ - '0'));
    return negative ? static_cast<int16_t>(-value) : value;
}

}  // namespace

int16_t within_hours() {
    DosTime t = dos_time();  // INT 21h 2Ch (get time)
    int16_t now = static_cast<int16_t>(t.hour * 100 + t.minute);
    int16_t start = group_value(cfg.hours, 1, 2, 4, 5);
    int16_t end = group_value(cfg.hours, 7, 8, 10, 11);
    // Plain numbers: a range across midnight contains no time at all.
    return start <= now && now <= end ? 1 : 0;
}

void page_menu() {
    char answer[TOPIC_CAP + 1];
    for (;;) {
        door_cls();
        show_file(welcome_file);
        door_color(color_bright_white);
        door_print(hours_label, 0, 0);
        door_color(color_bright_cyan);
        door_print(cfg.hours, 0, 1);

        if (!within_hours()) {
            door_color(color_bright_yellow);
            door_print(not_available, 1, 1);
            press_any_key();
            return;
        }

        blank_fill(answer, 2);
        door_color(color_bright_green);
        door_print(page_question, 0, 0);
        field_input(answer, answer_mask);
        if (answer[0] == 'N') return;

        if (cfg.topic_prompt != 0) {
            door_color(color_bright_yellow);
            door_print(topic_hint, 0, 1);
            door_color(color_bright_green);
            door_print(topic_label, 0, 0);
            // The topic is only echoed: nothing keeps it.
            blank_fill(answer, TOPIC_CAP + 1);
            ctx.raw_input = 1;
            line_input(answer);
            ctx.raw_input = 0;
        }

        // The tune sounds whatever the drop file said about the page bell.
        int16_t page_bell = ctx.page_bell;
        ctx.page_bell = 1;
        // The machine hears of the page (a PC does nothing with it); the
        // topic, when one was asked, goes with it.
        door_notice(PAGE_STARTS, cfg.topic_prompt != 0 ? answer : "");
        page_sysop();
        ctx.page_bell = page_bell;
    }
}
