// The video BIOS of the emulated PC: INT 10h over an 80x25 colour text
// screen of character and attribute cells (mode 03h, one display page).
//
// The cursor of page 0 and its shape live in the BIOS data area, as on a PC
// (0040:0050 column, 0040:0051 row; 0040:0060 end line, 0040:0061 start
// line), so whatever the door reads there matches what INT 10h reports.
#pragma once

#include <cstdint>

#include "platform/emu/machine.h"

namespace emu {

constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_COLUMNS = 80;

// INT 10h functions (AH).
enum : uint8_t {
    VIDEO_SET_CURSOR_SHAPE = 0x01,  // CH start line (bit 5 hides), CL end line
    VIDEO_SET_CURSOR = 0x02,        // BH page, DH row, DL column
    VIDEO_GET_CURSOR = 0x03,        // -> DH row, DL column, CH start, CL end
    VIDEO_SCROLL_UP = 0x06,         // AL lines (0 blanks), BH fill, CX..DX window
    VIDEO_SCROLL_DOWN = 0x07,
    VIDEO_READ_CELL = 0x08,         // -> AL character, AH attribute
    VIDEO_WRITE_CELL = 0x09,        // AL character, BL attribute, CX count
    VIDEO_WRITE_CHAR = 0x0A,        // AL character, CX count, attributes kept
    VIDEO_TELETYPE = 0x0E,          // AL character
    VIDEO_GET_MODE = 0x0F,          // -> AL mode, AH columns, BH page
};

constexpr uint8_t VIDEO_MODE_TEXT_80X25 = 0x03;
constexpr uint8_t VIDEO_NORMAL_ATTRIBUTE = 0x07;  // light grey on black
constexpr uint8_t CURSOR_START_LINE = 6;
constexpr uint8_t CURSOR_END_LINE = 7;
constexpr uint8_t CURSOR_HIDDEN_BIT = 0x20;  // in the start line

class Video : public Part {
public:
    explicit Video(Machine& m);

    // Cells are 0 outside the screen.
    uint8_t char_at(int row, int col) const;
    uint8_t attr_at(int row, int col) const;
    int cursor_row() const;
    int cursor_col() const;
    // Start line in the high byte, end line in the low byte (CX of 01h).
    uint16_t cursor_shape() const;
    bool cursor_hidden() const;
    // Counts the changes of the cells (not of the cursor, which lives in the
    // BIOS data area): a renderer that saw the same count has nothing new
    // to draw but a cursor.
    uint32_t cell_changes() const { return cell_changes_; }

private:
    void service(IntRegs& r);
    void set_cursor(int row, int col);
    // Move the rectangle's rows by `lines` (positive up, negative down),
    // filling what is freed with blanks in `fill`; 0 blanks it all.
    void scroll(int top, int left, int bottom, int right, int lines, uint8_t fill);
    // Write `count` cells from the cursor on, row after row, stopping at the
    // end of the screen. With keep_attr the cells keep their attributes.
    void write_cells(uint8_t ch, uint8_t attr, uint16_t count, bool keep_attr);
    void teletype(uint8_t ch);

    Machine& m_;
    uint8_t chars_[SCREEN_ROWS][SCREEN_COLUMNS];
    uint8_t attrs_[SCREEN_ROWS][SCREEN_COLUMNS];
    uint32_t cell_changes_ = 0;
};

}  // namespace emu
