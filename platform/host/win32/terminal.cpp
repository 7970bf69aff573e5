// The sysop's console on Windows (terminal.h): the console window the door
// runs in, drawn as cells and read as key events.
//
// The PC screen is written with WriteConsoleOutputW, row by row and only
// the cells that changed, CP437 as its Unicode glyphs and the PC's
// attribute byte as the console's (the same bits: blue, green, red,
// intensity for the foreground, then the background). No virtual-terminal
// sequence is written: Wine's console garbles them in large or split writes,
// while every console, Wine's too, draws cells right. The screen is drawn at
// the top left of the console's window as it was at open(), into the
// console's own buffer, so the last frame stays after the door.
//
// Keys are console input records, turned into BIOS key words by the table
// of console_keys.h; Ctrl-C and Ctrl-Break reach the door as keys, through
// SetConsoleCtrlHandler, which puts a Ctrl-Break key event into the input
// (so the wait on the console's input wakes for it). A change of the
// window's size is an input record too: the screen is drawn again in full,
// or the size notice shown while the window is smaller than 80x25.
//
// The handles stand in the descriptors' places of terminal.h (fd() is the
// console's input handle, for the wait of system.h). The console's modes,
// colours and cursor are put back by restore(), at exit() and by
// restore_from_signal().
#include "platform/host/terminal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/emu/keyboard.h"
#include "platform/emu/video.h"
#include "platform/host/cp437_utf8.h"
#include "platform/host/win32/console_keys.h"

namespace host {

namespace {

// The PC's blink bit shows as a steady background (the console has no
// blinking), as a PC's screen shows it half of the time.
constexpr uint8_t ATTR_BLINK = 0x80;
constexpr uint8_t NOTICE_ATTR = 0x07;  // light grey on black
constexpr int HELD_KEYS = 64;          // decoded keys kept for the door
constexpr DWORD RECORDS_PER_READ = 64;

HANDLE handle_of(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int fd_of(HANDLE h) {
    return h == INVALID_HANDLE_VALUE || h == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(h));
}

bool is_console_output(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

// What the one open Terminal (terminal.h allows one at a time) keeps
// beyond its descriptors: the console's state as found, the cells last
// drawn, the keys decoded and not yet taken.
struct ConsoleState {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    bool own_handles = false;  // CONIN$/CONOUT$, opened here
    bool saved = false;
    DWORD in_mode = 0, out_mode = 0;
    WORD attributes = NOTICE_ATTR;
    CONSOLE_CURSOR_INFO cursor{};
    SHORT top = 0, left = 0;  // where the screen's top left cell is drawn
    bool drawn = false;       // cells_ holds what the console shows
    CHAR_INFO cells[FRAME_ROWS][FRAME_COLUMNS]{};
    std::deque<uint16_t> keys;
    std::string raw;  // the sysop's characters for read_raw()
    bool handler = false;
    bool atexit_set = false;
};
ConsoleState g;

// Ctrl-C and Ctrl-Break (the console's signals, which no key event
// carries once the console takes them) become a key of their own in the
// input buffer: the wait on the input wakes for it, and the table makes it
// the PC's Ctrl-Break.
BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (g.in == INVALID_HANDLE_VALUE) return TRUE;
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = VK_CANCEL;
    r.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
    DWORD written = 0;
    WriteConsoleInputW(g.in, &r, 1, &written);
    return TRUE;
}

CHAR_INFO cell(uint8_t ch, uint8_t attr) {
    CHAR_INFO c{};
    c.Char.UnicodeChar = static_cast<WCHAR>(cp437_glyph(ch));
    c.Attributes = static_cast<WORD>(attr & ~ATTR_BLINK);
    return c;
}

bool same(const CHAR_INFO& a, const CHAR_INFO& b) {
    return a.Char.UnicodeChar == b.Char.UnicodeChar && a.Attributes == b.Attributes;
}

// Writes cells [first, last] of one row of `row_cells` at screen row `row`.
void write_cells(const CHAR_INFO* row_cells, int row, int first, int last) {
    COORD size{static_cast<SHORT>(last - first + 1), 1};
    COORD from{0, 0};
    SMALL_RECT to{static_cast<SHORT>(g.left + first), static_cast<SHORT>(g.top + row),
                  static_cast<SHORT>(g.left + last), static_cast<SHORT>(g.top + row)};
    WriteConsoleOutputW(g.out, row_cells + first, size, from, &to);
}

void put_cursor(int row, int col, bool hidden) {
    CONSOLE_CURSOR_INFO info = g.cursor;
    if (info.dwSize == 0) info.dwSize = 25;
    info.bVisible = hidden ? FALSE : TRUE;
    SetConsoleCursorInfo(g.out, &info);
    SetConsoleCursorPosition(g.out, COORD{static_cast<SHORT>(g.left + col), static_cast<SHORT>(g.top + row)});
}

// One line of text at a row, blanks after it to the frame's width.
void write_line(int row, const std::string& text) {
    CHAR_INFO line[FRAME_COLUMNS];
    for (int c = 0; c < FRAME_COLUMNS; ++c)
        line[c] = cell(c < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[c]) : ' ', NOTICE_ATTR);
    write_cells(line, row, 0, FRAME_COLUMNS - 1);
}

void restore_console() {
    if (!g.saved) return;
    g.saved = false;
    if (g.in != INVALID_HANDLE_VALUE) SetConsoleMode(g.in, g.in_mode);
    SetConsoleMode(g.out, g.out_mode);
    SetConsoleTextAttribute(g.out, g.attributes);
    CONSOLE_CURSOR_INFO info = g.cursor;
    if (info.dwSize == 0) info.dwSize = 25;
    info.bVisible = TRUE;
    SetConsoleCursorInfo(g.out, &info);
    // The prompt after the door goes below the last frame.
    if (g.drawn) SetConsoleCursorPosition(g.out, COORD{0, static_cast<SHORT>(g.top + FRAME_ROWS)});
}

void restore_at_exit() { restore_console(); }

}  // namespace

bool same_as_stdio(int fd) {
    HANDLE h = handle_of(fd);
    return h != INVALID_HANDLE_VALUE && (h == GetStdHandle(STD_INPUT_HANDLE) || h == GetStdHandle(STD_OUTPUT_HANDLE));
}

Terminal::~Terminal() { restore(); }

void Terminal::open(const Options& options) {
    if (options.stdio_is_line) {
        // The caller's line is on standard input and output: the sysop's
        // console is the console window itself, when the door has one.
        HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        // None when there is no console, or when standard output is that
        // very console: the screen drawn there would go to the caller.
        if (!is_console_output(out) || is_console_output(GetStdHandle(STD_OUTPUT_HANDLE))) {
            if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
            if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
            restore();
            mode_ = Mode::None;
            return;
        }
        open_fds(fd_of(in), fd_of(out));
        g.own_handles = true;
        return;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (is_console_output(out)) {
        // Keys only from the console: a file as standard input would
        // always be ready.
        open_fds(GetConsoleMode(in, &mode) ? fd_of(in) : -1, fd_of(out));
    } else if (options.no_plain_output) {
        restore();
        mode_ = Mode::None;
    } else {
        open_fds(-1, fd_of(out));
    }
}

void Terminal::open_fds(int in_fd, int out_fd) {
    restore();
    out_fd_ = out_fd;
    output_dead_ = false;
    notice_shown_ = false;
    drawn_known_ = false;
    console_.clear();
    const bool handler = g.handler, atexit_set = g.atexit_set;
    g = ConsoleState();
    g.handler = handler;
    g.atexit_set = atexit_set;
    HANDLE out = handle_of(out_fd);
    if (!is_console_output(out)) {
        mode_ = Mode::Plain;
        in_fd_ = -1;
        g.out = out;
        return;
    }
    mode_ = Mode::Screen;
    in_fd_ = in_fd;
    g.out = out;
    g.in = handle_of(in_fd);
    GetConsoleMode(g.out, &g.out_mode);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(g.out, &info)) {
        g.attributes = info.wAttributes;
        g.top = info.srWindow.Top;
        g.left = info.srWindow.Left;
    }
    GetConsoleCursorInfo(g.out, &g.cursor);
    if (g.in != INVALID_HANDLE_VALUE && GetConsoleMode(g.in, &g.in_mode)) {
        // Key events as they come: no line editing, no echo, Ctrl-C as a
        // key; the window's size changes as records of their own.
        SetConsoleMode(g.in, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS);
    } else {
        g.in = INVALID_HANDLE_VALUE;
        in_fd_ = -1;
    }
    g.saved = true;
    if (!g.handler) g.handler = SetConsoleCtrlHandler(on_control, TRUE) != 0;
    if (!g.atexit_set) {
        std::atexit(restore_at_exit);
        g.atexit_set = true;
    }
    query_size();
}

void Terminal::query_size() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(g.out, &info)) {
        // A console that does not tell its size is taken to be big enough.
        rows_ = FRAME_ROWS;
        columns_ = FRAME_COLUMNS;
        return;
    }
    // What the window shows from where the screen is drawn on: the frame
    // must fit in the buffer and be seen in the window.
    rows_ = info.srWindow.Bottom - g.top + 1;
    columns_ = info.srWindow.Right - g.left + 1;
    if (info.dwSize.Y - g.top < rows_) rows_ = info.dwSize.Y - g.top;
}

int Terminal::fd() const {
    if (mode_ != Mode::Screen || in_fd_ < 0) return -1;
    // Keys held for the door: the records wait in the console until it
    // takes some, and the wait would find them at once.
    if (static_cast<int>(g.keys.size()) >= HELD_KEYS) return -1;
    return in_fd_;
}

void Terminal::poll_input(emu::Nanos) {
    if (mode_ != Mode::Screen || g.in == INVALID_HANDLE_VALUE) return;
    for (;;) {
        if (static_cast<int>(g.keys.size()) >= HELD_KEYS) return;
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(g.in, &waiting) || waiting == 0) return;
        INPUT_RECORD records[RECORDS_PER_READ];
        DWORD room = static_cast<DWORD>(HELD_KEYS - static_cast<int>(g.keys.size()));
        if (room > RECORDS_PER_READ) room = RECORDS_PER_READ;
        DWORD got = 0;
        if (!ReadConsoleInputW(g.in, records, room, &got) || got == 0) return;
        for (DWORD i = 0; i < got; ++i) {
            const INPUT_RECORD& r = records[i];
            if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
                int old_rows = rows_, old_columns = columns_;
                query_size();
                if (rows_ != old_rows || columns_ != old_columns) {
                    g.drawn = false;
                    drawn_known_ = false;
                }
                continue;
            }
            if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
            const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
            uint16_t word = 0;
            if (!win32::console_key_word(k.wVirtualKeyCode, k.dwControlKeyState,
                                         static_cast<char16_t>(k.uChar.UnicodeChar), &word))
                continue;
            int repeat = k.wRepeatCount > 0 ? k.wRepeatCount : 1;
            for (int n = 0; n < repeat && static_cast<int>(g.keys.size()) < HELD_KEYS; ++n) {
                g.keys.push_back(word);
                // The shell takes the characters the keys make.
                if (k.uChar.UnicodeChar != 0 && k.uChar.UnicodeChar < 0x80 && g.raw.size() < 4096)
                    g.raw += static_cast<char>(k.uChar.UnicodeChar);
            }
        }
    }
}

bool Terminal::take_key(uint16_t* word) {
    if (g.keys.empty()) return false;
    *word = g.keys.front();
    g.keys.pop_front();
    return true;
}

void Terminal::read_and_decode(emu::Keyboard& keyboard, emu::Nanos now, bool known_quiet) {
    if (!known_quiet) poll_input(now);
    while (!g.keys.empty() && keyboard.free_slots() > 0) {
        keyboard.push(g.keys.front());
        g.keys.pop_front();
    }
    g.raw.clear();  // not in the shell: its bytes are the keys just taken
}

int Terminal::read_raw(uint8_t* buffer, int room) {
    if (mode_ != Mode::Screen || g.in == INVALID_HANDLE_VALUE) return -1;
    poll_input(0);
    g.keys.clear();  // the shell has the sysop's keys as characters
    int n = static_cast<int>(g.raw.size()) < room ? static_cast<int>(g.raw.size()) : room;
    std::memcpy(buffer, g.raw.data(), static_cast<size_t>(n));
    g.raw.erase(0, static_cast<size_t>(n));
    return n;
}

void Terminal::draw_screen(const Frame& frame) {
    if (rows_ < FRAME_ROWS || columns_ < FRAME_COLUMNS) {
        if (!notice_shown_ || notice_rows_ != rows_ || notice_columns_ != columns_) {
            std::string text = size_notice_text(rows_, columns_);
            write_line(0, text);
            put_cursor(0, static_cast<int>(text.size()) < FRAME_COLUMNS ? static_cast<int>(text.size()) : 0, false);
            notice_shown_ = true;
            notice_rows_ = rows_;
            notice_columns_ = columns_;
            g.drawn = false;
        }
        return;
    }
    notice_shown_ = false;
    const bool full = !g.drawn;
    for (int r = 0; r < FRAME_ROWS; ++r) {
        CHAR_INFO row[FRAME_COLUMNS];
        int first = -1, last = -1;
        for (int c = 0; c < FRAME_COLUMNS; ++c) {
            row[c] = cell(frame.chars[r][c], frame.attrs[r][c]);
            if (full || !same(row[c], g.cells[r][c])) {
                if (first < 0) first = c;
                last = c;
            }
            g.cells[r][c] = row[c];
        }
        if (first >= 0) write_cells(row, r, first, last);
    }
    g.drawn = true;
    // A line below the screen, when the window has room for it; one taken
    // away is cleared from its row.
    if (rows_ > FRAME_ROWS && ((full && !footer_.empty()) || footer_dirty_)) {
        footer_dirty_ = false;
        write_line(FRAME_ROWS, footer_.substr(0, FRAME_COLUMNS - 1));
    }
    put_cursor(frame.cursor_row, frame.cursor_col, frame.cursor_hidden);
}

void Terminal::write_all(const char* bytes, size_t count) {
    if (output_dead_ || g.out == INVALID_HANDLE_VALUE) return;
    while (count > 0) {
        DWORD put = 0;
        if (!WriteFile(g.out, bytes, static_cast<DWORD>(count), &put, nullptr) || put == 0) {
            output_dead_ = true;  // a closed pipe: nothing more goes out
            return;
        }
        bytes += put;
        count -= put;
    }
}

void Terminal::bell() {
    if (mode_ != Mode::Screen) return;
    DWORD put = 0;
    WriteConsoleW(g.out, L"\a", 1, &put, nullptr);
}

void Terminal::write_raw(const char* bytes, size_t count) {
    if (mode_ != Mode::Screen) return;
    write_all(bytes, count);
    g.drawn = false;
    drawn_known_ = false;
}

void Terminal::input_gone() { in_fd_ = -1; }

// A change of the window's size comes as an input record, and poll_input()
// has the screen drawn again for it.
bool Terminal::size_changed() const { return false; }

void Terminal::restore_from_signal() { restore_console(); }

void Terminal::restore() {
    if (mode_ == Mode::Plain) flush_console();
    restore_console();
    if (g.own_handles) {
        if (g.in != INVALID_HANDLE_VALUE) CloseHandle(g.in);
        if (g.out != INVALID_HANDLE_VALUE) CloseHandle(g.out);
    }
    g.in = g.out = INVALID_HANDLE_VALUE;
    g.own_handles = false;
    g.keys.clear();
    g.raw.clear();
    mode_ = Mode::Closed;
    in_fd_ = out_fd_ = -1;
}

}  // namespace host
