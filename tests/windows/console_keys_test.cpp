// The Windows console's key events as BIOS key words: the keys the door
// reads (F10, Ctrl-F10, F5, F8, Home, End, PgDn, the arrows, Ctrl-Break),
// characters by the PC's US layout, and the events that are no key.
#include "platform/host/win32/console_keys.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using host::win32::console_key_word;

// Each row feeds one key event to console_key_word and checks both the result and the word. EXPECT
// rather than ASSERT lets the loop go on after a failure, and the row's label names the case that
// broke.
TEST(ConsoleKeys, KeyEventsBecomeThePcsKeyWords) {
    struct Case {
        const char* what;
        uint16_t vk;
        // Lock bits may be set along with the modifiers and must not change the word: Ctrl-F10
        // gives 0x6700 with or without NUMLOCK_ON.
        uint32_t state;
        // A UTF-16 unit, 0 when the event carries no character. With AltGr it outweighs vk: '@' on
        // the Q key gives 0x0340, the US layout's 2 key (scan code 03), not Q's.
        char16_t ch;
        // Scan code in the high byte, character in the low one: 'a' is 0x1E and 0x61, so 0x1E61.
        // Characters that come without a key have scan code 0, as 0x0082.
        uint16_t word;
    } cases[] = {
        {"F10", VK_F10, 0, 0, 0x4400},
        {"Ctrl-F10 (either Ctrl)", VK_F10, RIGHT_CTRL_PRESSED, 0, 0x6700},
        {"Ctrl-F10 with NumLock on", VK_F10, LEFT_CTRL_PRESSED | NUMLOCK_ON, 0, 0x6700},
        {"F5", VK_F5, 0, 0, 0x3F00},
        {"F8", VK_F8, 0, 0, 0x4200},
        {"Shift-F1", VK_F1, SHIFT_PRESSED, 0, 0x5400},
        {"Alt-F4", VK_F4, LEFT_ALT_PRESSED, 0, 0x6B00},
        {"F12", VK_F12, 0, 0, 0x8600},
        {"Home", VK_HOME, ENHANCED_KEY, 0, 0x4700},
        {"End", VK_END, ENHANCED_KEY, 0, 0x4F00},
        {"PgDn", VK_NEXT, ENHANCED_KEY, 0, 0x5100},
        {"PgUp", VK_PRIOR, 0, 0, 0x4900},
        {"Up", VK_UP, 0, 0, 0x4800},
        {"Down", VK_DOWN, 0, 0, 0x5000},
        {"Left", VK_LEFT, 0, 0, 0x4B00},
        {"Right", VK_RIGHT, 0, 0, 0x4D00},
        {"Ctrl-Home", VK_HOME, LEFT_CTRL_PRESSED, 0, 0x7700},
        {"Ctrl-Break", VK_CANCEL, LEFT_CTRL_PRESSED, 0, 0x0000},
        {"Ctrl-C stands for Ctrl-Break", 'C', LEFT_CTRL_PRESSED, 0x03, 0x0000},
        {"Enter", VK_RETURN, 0, 0x0D, 0x1C0D},
        {"Esc", VK_ESCAPE, 0, 0x1B, 0x011B},
        {"Backspace", VK_BACK, 0, 0x08, 0x0E08},
        {"Tab", VK_TAB, 0, 0x09, 0x0F09},
        {"Shift-Tab", VK_TAB, SHIFT_PRESSED, 0x09, 0x0F00},
        {"a", 'A', 0, 'a', 0x1E61},
        {"Shift-A", 'A', SHIFT_PRESSED, 'A', 0x1E41},
        {"Ctrl-A", 'A', LEFT_CTRL_PRESSED, 0x01, 0x1E01},
        {"Ctrl-K (the page's abort)", 'K', RIGHT_CTRL_PRESSED, 0x0B, 0x250B},
        {"Alt-X", 'X', LEFT_ALT_PRESSED, 'x', 0x2D00},
        {"Alt-1", '1', LEFT_ALT_PRESSED, '1', 0x7800},
        {"AltGr makes the layout's character", 'Q', LEFT_CTRL_PRESSED | RIGHT_ALT_PRESSED, '@', 0x0340},
        {"a CP437 letter of the upper half", 0, 0, u'\u00E9', 0x0082},
        {"a CP437 box glyph", 0, 0, u'\u2554', 0x00C9},
    };
    for (const Case& c : cases) {
        // Ctrl-Break's word is 0x0000, so starting from 0 would hide a call that returned true but
        // stored nothing.
        uint16_t word = 0xBEEF;
        EXPECT_TRUE(console_key_word(c.vk, c.state, c.ch, &word)) << c.what;
        EXPECT_EQ(word, c.word) << c.what;
    }
}

// U+263A is CP437 code 0x01, the character Ctrl-A gives, so it has to be refused rather than
// converted.
TEST(ConsoleKeys, EventsThatAreNoKeyOfThePc) {
    struct Case {
        const char* what;
        uint16_t vk;
        uint32_t state;
        char16_t ch;
    } cases[] = {
        {"Shift alone", VK_SHIFT, SHIFT_PRESSED, 0},
        {"Ctrl alone", VK_CONTROL, LEFT_CTRL_PRESSED, 0},
        {"the Windows key", VK_LWIN, 0, 0},
        {"Alt-Break", VK_CANCEL, LEFT_ALT_PRESSED, 0},
        {"a glyph of the control range must not be a Ctrl key", 0, 0, u'\u263A'},
        {"a character CP437 lacks", 0, 0, u'\u20AC'},
    };
    for (const Case& c : cases) {
        uint16_t word = 0xBEEF;
        EXPECT_FALSE(console_key_word(c.vk, c.state, c.ch, &word)) << c.what;
        // A refused event must leave the caller's word as it was.
        EXPECT_EQ(word, 0xBEEF) << c.what;
    }
}

}  // namespace
