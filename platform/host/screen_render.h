// The sysop's screen on a real terminal: the emulated PC's 80x25 text cells
// turned into the bytes that draw them in an xterm-like terminal (xterm,
// tmux, the Linux console). Pure: no file descriptors, no clock.
//
// The terminal is driven only with absolute cursor moves (CUP), colours as
// SGR and the characters as UTF-8, so nothing depends on how the terminal
// wraps or scrolls. The PC screen sits at the terminal's top left; whatever
// lies right of or below it is cleared once, at a full redraw. The
// alternate screen is never used, so the last frame stays on the terminal
// after the door ends.
#pragma once

#include <cstdint>
#include <string>

namespace emu {
class Video;
}

namespace host {

constexpr int FRAME_ROWS = 25;
constexpr int FRAME_COLUMNS = 80;

// One picture of the PC screen: CP437 characters, PC attributes (bits 0-3
// foreground with bit 3 bright, bits 4-6 background, bit 7 blink) and the
// cursor.
struct Frame {
    uint8_t chars[FRAME_ROWS][FRAME_COLUMNS];
    uint8_t attrs[FRAME_ROWS][FRAME_COLUMNS];
    int cursor_row = 0;  // 0-24
    int cursor_col = 0;  // 0-79
    bool cursor_hidden = false;
};

// A blank screen: blanks in light grey on black, cursor at the top left.
Frame blank_frame();
// What the emulated video adapter shows now.
Frame frame_of(const emu::Video& video);

// Characters are shown as the glyphs of cp437_utf8.h (cp437_glyph): the
// control range 01h-1Fh and 7Fh as the PC's character ROM draws them (18h
// and 19h the up and down arrows), 00h as a blank.

// The SGR sequence that selects PC attribute `attr`: reset, then the
// foreground (30-37, bright 90-97), the background (40-47) and blink (5).
std::string sgr_for_attribute(uint8_t attr);

// Draws frames into one terminal, remembering what it drew so that the next
// frame sends only the cells that changed.
class ScreenRenderer {
public:
    // The bytes that take the terminal from the previous frame to `f`: the
    // whole screen (after clearing the terminal) on the first call and after
    // invalidate(); afterwards only changed cells, then the cursor moved to
    // its place and shown or hidden as `f` says. Empty when nothing changed.
    std::string render(const Frame& f);
    // The terminal's contents are no longer what was drawn (a notice took
    // the screen, it was resized): the next render draws everything.
    void invalidate() { valid_ = false; }
    bool drawn() const { return valid_; }
    // Something else set the terminal's colours: the next cell selects its own.
    void forget_pen() { pen_ = -1; }

private:
    bool valid_ = false;
    Frame last_{};
    int pen_ = -1;  // the attribute the terminal's SGR state holds; -1 unknown
};

// The one line shown instead of the screen on a terminal smaller than
// 80x25: the terminal cleared and the notice at its top left, cut to its
// width so that it cannot wrap.
std::string size_notice(int rows, int columns);
// The notice's text alone (for a console drawn as cells).
std::string size_notice_text(int rows, int columns);

// What leaves the terminal usable after the door: colours reset, cursor
// shown. After the screen the cursor goes to the start of the line below
// the PC screen, so the sysop's prompt follows the last frame.
extern const char TERMINAL_RESET_AFTER_SCREEN[];
extern const char TERMINAL_RESET_AFTER_NOTICE[];

}  // namespace host
