// console_probe KEYS_FILE [KEY_COUNT]: the sysop's console of the Windows
// build (platform/host/win32/terminal.cpp) on its own, for console_e2e.py.
// It draws one PC screen (box glyphs of CP437, the PC's colours, a status
// row), then writes the BIOS key word of every key it is given to KEYS_FILE,
// one hexadecimal word a line, until KEY_COUNT keys (default 1) have come,
// and restores the console. The screen is drawn again after each look at
// the keys, so a window that has changed size is drawn as it now is.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/screen_render.h"
#include "platform/host/terminal.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_probe KEYS_FILE [KEY_COUNT]\n");
        return 2;
    }
    const int wanted = argc > 2 ? std::atoi(argv[2]) : 1;
    FILE* keys = std::fopen(argv[1], "wb");
    if (keys == nullptr) return 2;

    host::Terminal term;
    term.open({});
    if (term.mode() != host::Terminal::Mode::Screen) {
        std::fprintf(stderr, "console_probe: no console\n");
        return 3;
    }
    host::Frame f = host::blank_frame();
    const unsigned char top[] = "\xC9\xCD\xCD\xBB Sumbrel console";
    for (size_t i = 0; i + 1 < sizeof top; ++i) {
        f.chars[0][i] = top[i];
        f.attrs[0][i] = 0x1E;  // yellow on blue
    }
    const char status[] = "Status row";
    for (int c = 0; c < host::FRAME_COLUMNS; ++c) {
        f.chars[24][c] = c < static_cast<int>(sizeof status - 1) ? static_cast<unsigned char>(status[c]) : ' ';
        f.attrs[24][c] = 0x70;  // black on light grey
    }
    f.cursor_row = 2;
    f.cursor_col = 0;
    term.draw(f);

    int got = 0;
    while (got < wanted) {
        HANDLE in = reinterpret_cast<HANDLE>(static_cast<intptr_t>(term.fd()));
        if (term.fd() >= 0) WaitForSingleObject(in, 1000);
        term.poll_input(0);
        term.draw(f);  // again after a change of the window's size
        uint16_t word = 0;
        while (got < wanted && term.take_key(&word)) {
            std::fprintf(keys, "%04X\n", word);
            std::fflush(keys);
            ++got;
        }
    }
    std::fclose(keys);
    term.restore();
    return 0;
}
