// The DOS clock in whole seconds, and the time of day.
#include <stdint.h>

#include "platform/dos.h"
#include "platform/runtime.h"

namespace {

const uint16_t EPOCH_YEAR = 1980;  // DOS's dates begin here
const uint32_t SECONDS_PER_DAY = 86400;

struct DosDate {
    uint16_t year;
    uint8_t month, day;
};

DosDate dos_date() {
    REGS r = {};
    r.h.ah = 0x2A;  // INT 21h 2Ah: get date
    int86(0x21, &r, &r);
    DosDate d = {r.x.cx, r.h.dh, r.h.dl};
    return d;
}

bool is_leap(uint16_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t days_since_epoch(const DosDate& d) {
    static const uint16_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    uint32_t days = 0;
    for (uint16_t y = EPOCH_YEAR; y < d.year; ++y) days += is_leap(y) ? 366 : 365;
    uint8_t month = d.month >= 1 && d.month <= 12 ? d.month : 1;
    days += days_before_month[month - 1];
    if (month > 2 && is_leap(d.year)) ++days;
    if (d.day >= 1) days += d.day - 1u;
    return days;
}

}  // namespace

DosTime dos_time() {
    REGS r = {};
    r.h.ah = 0x2C;  // INT 21h 2Ch: get time
    int86(0x21, &r, &r);
    DosTime t = {r.h.ch, r.h.cl, r.h.dh, r.h.dl};
    return t;
}

int32_t time_now() {
    // The date is read on both sides of the time: a midnight between the
    // reads would otherwise pair the new time with the old day.
    DosDate date = dos_date();
    DosTime time = dos_time();
    DosDate after = dos_date();
    if (after.year != date.year || after.month != date.month || after.day != date.day) {
        date = after;
        time = dos_time();
    }
    // Counted unsigned: the sum passes INT32_MAX only in 2048, and even then
    // the difference of two readings stays right.
    // Widened before multiplying: an int may be 16 bits.
    uint32_t seconds = days_since_epoch(date) * SECONDS_PER_DAY + static_cast<uint32_t>(time.hour) * 3600u +
                       static_cast<uint32_t>(time.minute) * 60u + time.second;
    return static_cast<int32_t>(seconds);
}
