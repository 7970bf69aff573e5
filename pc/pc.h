// PC timing and sound: timer-tick delays and speaker tones.
#pragma once

#include <stdint.h>

void tick_delay(uint16_t n);
void speaker_freq(uint16_t hz);
void tone(uint16_t hz, uint16_t ticks);
