#!/usr/bin/env python3
"""The Windows build's console as the sysop sees it: console_probe.exe
(tests/windows/console_probe.cpp, the door's own console code) under Wine
in a tmux pane, which is Wine's console on a terminal.

usage: console_e2e.py screen|small WINE_RUN PREFIX CONSOLE_PROBE

screen: the PC screen drawn as cells (CP437's box glyphs, the PC's colours,
        the status row), every key the door reads typed as the sysop types
        it and read back as the PC's key words, and the console left with
        its cursor below the screen.
small:  a window smaller than 80x25 shows the one-line notice instead.

Wine's console on a terminal takes xterm's ESC [ H and ESC [ F for Home and
End, not tmux's ESC [ 1 ~ and ESC [ 4 ~, and never reports a window that
grows: those keys are typed as xterm sends them, and the growth is left to
a real Windows console. Status 77: no tmux.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import screen_cells, text_of  # noqa: E402

# What the sysop types, as tmux sends it (or as raw bytes), and the key word
# the door must get.
KEYS = [
    (["F10"], 0x4400),
    (["C-F10"], 0x6700),
    (["F5"], 0x3F00),
    (["F8"], 0x4200),
    (["-l", "\x1b[H"], 0x4700),  # Home
    (["-l", "\x1b[F"], 0x4F00),  # End
    (["NPage"], 0x5100),
    (["Up"], 0x4800),
    (["Down"], 0x5000),
    (["Left"], 0x4B00),
    (["Right"], 0x4D00),
    (["C-c"], 0x0000),  # Ctrl-C, as Ctrl-Break
    (["-l", "y"], 0x1579),
    (["Enter"], 0x1C0D),
]


class Failure(Exception):
    pass


class Pane:
    def __init__(self, wine_run, prefix, probe, columns, rows, keys):
        self.tmp = tempfile.mkdtemp(prefix="sumbrel-wincon-")
        self.socket = os.path.join(self.tmp, "tmux.sock")
        self.keys_file = os.path.join(self.tmp, "keys")
        # Wine's console on a terminal leaves Ctrl-C to the terminal's SIGINT,
        # which the pane's shell must outlive (a handler, not SIG_IGN, which
        # the probe would inherit).
        cmd = ("trap true INT; %s %s %s %s %d; echo EXIT=$?; exec sleep 120"
               % (wine_run, prefix, probe, self.keys_file, keys))
        self.tmux("new-session", "-d", "-s", "w", "-x", str(columns), "-y", str(rows),
                  "env", "TERM=xterm-256color", "sh", "-c", cmd)

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", errors="replace")

    def screen(self, colours=False):
        return self.tmux("capture-pane", "-p", "-N", "-t", "w", *(["-e"] if colours else []))

    def wait_screen(self, done, what, limit=30.0, colours=False):
        end = time.monotonic() + limit
        while True:
            shown = self.screen(colours)
            if done(shown):
                return shown
            if time.monotonic() > end:
                raise Failure("%s:\n%s" % (what, shown))
            time.sleep(0.05)

    def words(self):
        try:
            with open(self.keys_file) as f:
                return [int(w, 16) for w in f.read().split()]
        except FileNotFoundError:
            return []

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)


def cells_are(row, start, text, fg, bg, what):
    got = row[start:start + len(text)]
    if text_of(got) != text:
        raise Failure("%s: %r, wanted %r" % (what, text_of(got), text))
    for c, cfg, cbg, _ in got:
        if (cfg, cbg) != (fg, bg):
            raise Failure("%s: %r drawn in %s on %s, wanted %s on %s" % (what, c, cfg, cbg, fg, bg))


def screen(pane):
    capture = pane.wait_screen(lambda s: "Sumbrel console" in s and "Status row" in s,
                               "the PC screen was never drawn", colours=True)
    rows = screen_cells(capture)
    # Attribute 1Eh: bright yellow (93) on blue (44); 70h: black on light grey.
    cells_are(rows[0], 0, "\u2554\u2550\u2550\u2557 Sumbrel console", 93, 44, "row 0")
    cells_are(rows[24], 0, "Status row", 30, 47, "status row")
    if len(rows[24]) < 80 or any((fg, bg) != (30, 47) for _, fg, bg, _ in rows[24][:80]):
        raise Failure("the status row is not black on light grey across 80 columns: %r" % text_of(rows[24]))
    for n, (keys, word) in enumerate(KEYS, 1):
        pane.tmux("send-keys", "-t", "w", *keys)
        end = time.monotonic() + 15
        while len(pane.words()) < n:
            if time.monotonic() > end:
                raise Failure("%s never reached the door; it has %s" % (keys, ["%04X" % w for w in pane.words()]))
            time.sleep(0.02)
        got = pane.words()[n - 1]
        if got != word:
            raise Failure("%s gave key word %04X, wanted %04X" % (keys, got, word))
    # Restored: the shell's next line comes below the last frame, which stays.
    shown = pane.wait_screen(lambda s: "EXIT=" in s, "the probe never ended")
    lines = shown.split("\n")
    if not lines[25].startswith("EXIT=0"):
        raise Failure("the console was not left below the screen (EXIT=0 on row 25):\n%s" % shown)
    if "Sumbrel console" not in lines[0]:
        raise Failure("the last frame did not stay:\n%s" % shown)
    print("screen, colours and %d keys as the PC's" % len(KEYS))


def small(pane):
    pane.wait_screen(lambda s: "Sumbrel needs a terminal of 80x25 or more; this one is 70x20." in s,
                     "the notice never showed")
    shown = pane.screen()
    if "Sumbrel console" in shown:
        raise Failure("the screen was drawn into a window too small for it:\n%s" % shown)
    print("the notice instead of the screen")


def main(argv):
    if len(argv) != 5 or argv[1] not in ("screen", "small"):
        sys.stderr.write(__doc__)
        return 2
    if shutil.which("tmux") is None:
        print("no tmux: skipped")
        return 77
    test, wine_run, prefix, probe = argv[1:]
    size = (100, 30) if test == "screen" else (70, 20)
    pane = Pane(wine_run, prefix, probe, size[0], size[1], len(KEYS) if test == "screen" else 1)
    try:
        (screen if test == "screen" else small)(pane)
        return 0
    except Failure as e:
        print("console_e2e %s: %s" % (test, e))
        return 1
    finally:
        pane.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
