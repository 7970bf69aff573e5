// The sysop's shell on the host: a real program in a pseudo-terminal,
// interpreted by libvterm into rows 0-22, whatever it sends; rows 23 and 24
// (the status line) stay as the door drew them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/emu/video.h"
#include "platform/host/shell.h"
#include "platform/sim/sim.h"

namespace {

class QuietHost : public host::ShellHost {
public:
    host::WaitHandle terminal_handle() override { return host::NO_HANDLE; }
    int read_keys(uint8_t*, int) override { return -1; }
    void add_line_waits(std::vector<host::Waitable>&) override {}
    void serve_lines(emu::Machine&) override { ++served; }
    void redraw(emu::Machine&) override { ++redraws; }
    int served = 0, redraws = 0;
};

std::string row_text(const emu::Video& v, int row) {
    std::string s;
    for (int c = 0; c < emu::SCREEN_COLUMNS; ++c) s += static_cast<char>(v.char_at(row, c));
    return s;
}

void bios(emu::Machine& m, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
    IntRegs r = {};
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    m.interrupt(0x10, r);
}

// The status rows as the door leaves them: a marker in its own colour.
void draw_status_rows(emu::Machine& m) {
    for (int row = 23; row < 25; ++row) {
        bios(m, 0x0200, 0, 0, static_cast<uint16_t>(row << 8));  // INT 10h 02h (set cursor)
        bios(m, 0x0900 | 'S', 0x1E, 80, 0);                      // INT 10h 09h (write cells)
    }
}

void expect_status_rows_kept(const emu::Video& v) {
    for (int row = 23; row < 25; ++row)
        for (int col = 0; col < emu::SCREEN_COLUMNS; ++col) {
            ASSERT_EQ(v.char_at(row, col), 'S') << row << "," << col;
            ASSERT_EQ(v.attr_at(row, col), 0x1E) << row << "," << col;
        }
}

struct ShellCase {
    const char* name;
    const char* script;  // run by /bin/sh -c
    int row;             // a row of the window and what it must start with
    const char* starts;
};

TEST(Shell, ProgramsCannotReachTheStatusRows) {
    const ShellCase cases[] = {
        // Output that scrolls past the window's foot scrolls inside it.
        {"scroll", "i=1; while [ $i -le 40 ]; do echo line$i; i=$((i+1)); done", 21, "line40"},
        // Erasing the display, then addressing rows below the window.
        {"erase and address", "printf '\\033[2J\\033[H'; printf 'top'; printf '\\033[25;1Hbottom'; printf '\\033[24;1H'",
         22, "bottom"},
        // A scroll region and the alternate screen of a full-screen program.
        {"full screen", "printf '\\033[?1049h\\033[1;25r\\033[2J\\033[25;1Hedit'", 22, "edit"},
    };
    for (const ShellCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        emu::Machine& m = s.machine();
        draw_status_rows(m);
        QuietHost h;
        ASSERT_EQ(host::run_shell(m, {"/bin/sh", "-c", c.script}, h), 0);
        expect_status_rows_kept(*m.video);
        EXPECT_EQ(row_text(*m.video, c.row).substr(0, std::string(c.starts).size()), c.starts);
        EXPECT_GT(h.served, 0);
        EXPECT_GT(h.redraws, 0);
        EXPECT_LT(m.video->cursor_row(), 23);
    }
}

TEST(Shell, ColoursBecomePcAttributes) {
    sim::Sim s;
    emu::Machine& m = s.machine();
    QuietHost h;
    // Red on blue, then bold green, then reverse video of the defaults.
    ASSERT_EQ(host::run_shell(m, {"/bin/sh", "-c", "printf '\\033[31;44mR\\033[0;1;32mG\\033[0;7mV\\033[0m'"}, h), 0);
    EXPECT_EQ(m.video->char_at(0, 0), 'R');
    EXPECT_EQ(m.video->attr_at(0, 0), 0x14);
    EXPECT_EQ(m.video->attr_at(0, 1), 0x0A);
    EXPECT_EQ(m.video->attr_at(0, 2), 0x70);
    EXPECT_EQ(m.video->attr_at(0, 3), 0x07);
}

TEST(Shell, UnicodeIsShownInCp437) {
    sim::Sim s;
    emu::Machine& m = s.machine();
    QuietHost h;
    // A box corner, an e acute and a character CP437 lacks.
    ASSERT_EQ(host::run_shell(m, {"/bin/sh", "-c", "printf '\\342\\224\\214\\303\\251\\342\\202\\254'"}, h), 0);
    EXPECT_EQ(m.video->char_at(0, 0), 0xDA);
    EXPECT_EQ(m.video->char_at(0, 1), 0x82);
    EXPECT_EQ(m.video->char_at(0, 2), '?');
}

TEST(Shell, ProgramChoice) {
    EXPECT_EQ(host::shell_program("/bin/sh", "/bin/bash"), "/bin/sh");
    // A DOS interpreter's name means nothing on the host.
    EXPECT_EQ(host::shell_program("C:\\COMMAND.COM", "/bin/sh"), "/bin/sh");
    EXPECT_EQ(host::shell_program(nullptr, nullptr), "/bin/sh");
    // A folder is no program.
    EXPECT_EQ(host::shell_program("/tmp", "/no/such/shell"), "/bin/sh");
}

}  // namespace
