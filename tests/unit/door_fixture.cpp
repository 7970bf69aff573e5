/*
 * Gives door tests their common steps: run a body under the simulator, set up the caller, let
 * emulated time pass and look at files. The three waits differ only in the clock they watch; each
 * loops on idle_tick until that clock has moved far enough. open_line writes the global ctx, so
 * its values last until something overwrites them.
 */
#include "door_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"

void run_body(sim::Sim& s, const std::function<void()>& body) {
    // A rejected script returns from this helper alone: the body is not run, but the calling test
    // goes on.
    ASSERT_TRUE(s.script("end\n")) << s.error();
    s.run(body);
}

void idle_tick() {
    REGS r{};
    r.h.ah = 0x00;  // INT 1Ah 00h
    int86(0x1A, &r, &r);
}

void pass_seconds(int32_t seconds) {
    int32_t until = time_now() + seconds;
    while (time_now() < until) idle_tick();
}

void pass_until(emu::Nanos t) {
    while (emu::Machine::current().now() < t) idle_tick();
}

void settle(int ticks) {
    for (int i = 0; i < ticks; i++) {
        // Only a change in the tick count's low byte matters, so 255 to 0 counts too. The first
        // change may come at once: 4 ticks means between three and four full periods.
        uint8_t t = peekb(0x40, 0x6C);
        while (peekb(0x40, 0x6C) == t) idle_tick();
    }
}

void open_line(int16_t ansi, int16_t page_length, int16_t local_mode) {
    ctx.local_mode = local_mode;
    ctx.port_index = 0;
    ctx.port_speed = 38400;
    ctx.connect_baud = 38400;
    ctx.ansi_mode = ansi;
    ctx.page_length = page_length;
    std::strcpy(ctx.sysop_name, "Mike");
    if (!local_mode) comm_open();
    ctx.door_start = time_now();
    ctx.last_activity = ctx.door_start;
    ctx.time_limit = 60;
}

std::string keep(const std::string& script) { return script + "wait 3000s\n"; }

std::string times(int n, const std::string& text) {
    std::string r;
    for (int i = 0; i < n; i++) r += text;
    return r;
}

std::string dos_text(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

bool folder_ignores_case(const std::string& dir) {
    namespace fs = std::filesystem;
    const fs::path probe = fs::path(dir) / "case-probe";
    // The temporary stream closes here, before the lookup and the removal.
    std::ofstream(probe, std::ios::binary) << "";
    std::error_code ec;
    const bool ignores = fs::exists(fs::path(dir) / "CASE-PROBE", ec);
    fs::remove(probe, ec);
    return ignores;
}

bool folder_has_entry(const std::string& dir, const std::string& name) {
    std::error_code ec;
    // Compares the stored spellings, since exists() would accept another case on some hosts. An
    // unreadable folder gives false.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string() == name) return true;
    return false;
}

std::string dos_file_text(const std::string& dos_path) {
    uint16_t h = 0;
    int16_t err = dos_open(dos_path.c_str(), DOS_READ | DOS_DENY_NONE, &h);
    if (err != DOS_OK) return "error " + std::to_string(err);
    std::string text;
    char buf[64];
    // 150 bytes arrive as 64, 64 and 22; the next read gets 0 and ends the loop.
    uint16_t got = 0;
    while (dos_read(h, buf, sizeof buf, &got) == DOS_OK && got > 0) text.append(buf, got);
    EXPECT_EQ(dos_close(h), DOS_OK);
    return text;
}
