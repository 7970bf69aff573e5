// PC timing and sound: timer-tick delays and speaker tones.
#pragma once

#include <stdint.h>

// The low 16 bits of the BIOS tick count (INT 1Ah 00h), handing a midnight
// the read saw on to DOS.
uint16_t tick_count();
void tick_delay(uint16_t n);
void speaker_freq(uint16_t hz);
void tone(uint16_t hz, uint16_t ticks);
