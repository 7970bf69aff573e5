// The console driver of the emulated PC, in the manner of ANSI.SYS: every
// byte of DOS console output and of the standard output comes here, is
// interpreted (cursor moves, erasing, colours, cursor save and restore, the
// status report) and drawn through INT 10h as the vector table holds it, so
// that whatever the door has put on INT 10h sees the requests exactly as it
// would see ANSI.SYS's on a PC. Key redefinitions are parsed and dropped.
#pragma once

#include <cstdint>

#include "platform/emu/machine.h"

namespace emu {

class Console : public Part {
public:
    explicit Console(Machine& m);

    // One byte of console output.
    void write(uint8_t b);
    // The attribute plain characters are written with.
    uint8_t attribute() const { return attr_; }
    // Whether ESC[6n is answered into the BIOS key buffer, as ANSI.SYS does.
    // Off: the door never asks, and a caller's bytes echoed to the console
    // (a chat, a display file) must not type keys as if the sysop had.
    void answer_status_reports(bool on) { answer_status_reports_ = on; }

    // A sequence keeps at most this many parameters; further ones are read
    // and dropped. Each is clamped to PARAM_MAX.
    static constexpr int MAX_PARAMS = 16;
    static constexpr int PARAM_MAX = 9999;
    // A sequence longer than this is abandoned and its remaining bytes are
    // shown as text, so an unterminated one cannot swallow the screen.
    static constexpr int MAX_SEQUENCE_BYTES = 256;

private:
    enum class State { Text, Escape, Params, Quoted };

    void text(uint8_t b);
    void sequence_byte(uint8_t b);
    void finish(uint8_t final_byte);
    void select_graphic_rendition();
    void erase_display(int mode);
    void erase_line(int mode);
    void status_report();

    // INT 10h through the vector table.
    IntRegs bios(uint8_t ah, uint8_t al = 0, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0);
    void read_cursor(int* row, int* col);
    void set_cursor(int row, int col);
    void clear(int top, int left, int bottom, int right);
    void teletype(uint8_t ch);

    // Parameter n, or `dflt` when the sequence left it out.
    int param(int n, int dflt) const;

    Machine& m_;
    State state_ = State::Text;
    uint8_t quote_ = 0;       // the quote that opened the string being skipped
    int seq_bytes_ = 0;       // bytes of the current sequence so far
    int params_[MAX_PARAMS] = {};  // -1: left out
    int nparams_ = 0;              // parameters begun, kept or not

    // Graphic rendition in ANSI terms; attr_ is the PC attribute made of it.
    int fg_ = 7, bg_ = 0;     // PC colours 0-7
    bool bold_ = false, blink_ = false, reverse_ = false, conceal_ = false;
    uint8_t attr_ = 0x07;

    int saved_row_ = 0, saved_col_ = 0;
    bool answer_status_reports_ = false;
};

}  // namespace emu
