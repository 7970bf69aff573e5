// What the sysop's console does the same on every system (terminal.h): the
// screen drawn only when the video changed and only in Screen mode, and the
// console's bytes gathered for a console that is no terminal. Each system's own parts are
// in posix/terminal.cpp and win32/terminal.cpp.
#include "platform/host/terminal.h"

#include "platform/emu/video.h"

namespace host {

void Terminal::draw(const emu::Video& video) {
    if (mode_ == Mode::Screen) {
        if (drawn_known_ && !size_changed() && video.cell_changes() == drawn_changes_ &&
            video.cursor_row() == drawn_row_ && video.cursor_col() == drawn_col_ &&
            video.cursor_hidden() == drawn_hidden_)
            return;
        draw(frame_of(video));
        drawn_known_ = true;
        drawn_changes_ = video.cell_changes();
        drawn_row_ = video.cursor_row();
        drawn_col_ = video.cursor_col();
        drawn_hidden_ = video.cursor_hidden();
    } else if (mode_ == Mode::Plain) {
        flush_console();
    }
}

void Terminal::draw(const Frame& frame) {
    drawn_known_ = false;  // draw(const Video&) marks it again when the frame is the video's
    if (mode_ == Mode::Plain) {
        flush_console();
        return;
    }
    if (mode_ != Mode::Screen) return;
    draw_screen(frame);
}

void Terminal::console_byte(uint8_t b) {
    if (mode_ != Mode::Plain) return;
    console_ += static_cast<char>(b);
    if (b == '\n' || console_.size() >= CONSOLE_BUFFER) flush_console();
}

void Terminal::flush_console() {
    if (console_.empty()) return;
    write_all(console_);
    console_.clear();
}

}  // namespace host
