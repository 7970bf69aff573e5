// `sumbrel attach PATH`: the sysop's console of a running door, shown in
// this terminal. The door's frames (console_server.h) are drawn with the
// door's own Terminal and ScreenRenderer, so the screen looks as it does on
// the door's terminal; the keys typed are sent to the door as the terminal
// sends them, where its key decoder turns them into the PC's keys. Ctrl-]
// detaches: the terminal is restored and the door runs on.
#pragma once

namespace host {

// The detach key: Ctrl-] (1Dh), which no hot key of the door uses.
constexpr unsigned char DETACH_KEY = 0x1D;

// Runs the console until it is detached or the door ends. Returns 0 then
// (after the door's last line), 1 when the console could not be reached or
// the door refused it, 2 when standard input or output is no terminal.
int run_attach(const char* path);

}  // namespace host
