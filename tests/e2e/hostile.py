#!/usr/bin/env python3
"""A caller's escape sequences never reach the sysop's own terminal.

usage: hostile.py --sumbrel PATH [--source DIR]

The real door runs in a tmux pane (the sysop's terminal) under script(1),
which keeps every byte the door wrote to its terminal. The caller is a
loopback telnet socket of this test: it sends the known hostile sequences
at the page question (where the field echoes what it takes) and again in a
chat the sysop has answered, then ends the chat and declines. Read back
afterwards:
- the raw bytes the door wrote hold nothing but what the screen renderer
  emits: ESC [ with digits and semicolons ending in H, m, J or K, ESC[?25h,
  ESC[?25l, CR, LF and UTF-8 text (no C0 or C1 control, no other sequence);
- the pane's title, its modes (alternate screen, insert, keypad, mouse,
  origin, wrap) are as tmux set them up;
- nothing was typed back into the terminal: the pane's shell, which reads
  what follows the door, saw no answer to a query;
- the caller's text sent after each hostile burst shows on the sysop's
  screen, so the screen model went on drawing.
"""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402  (the tmux board of the other end-to-end tests)

Failure = run_e2e.Failure
PAGE_QUESTION = run_e2e.PAGE_QUESTION
PANE_TITLE = "sysop-terminal"

ESC = b"\x1b"
BEL = b"\x07"
ST = ESC + b"\\"
# Each asks a terminal to do what only its user may: retitle it, redefine or
# report keys, answer back into its input, change its modes or screen.
HOSTILE = [
    ESC + b"]0;PWNED-TITLE" + BEL,                     # OSC 0: icon and window title
    ESC + b"]2;PWNED-TITLE" + ST,                      # OSC 2: window title
    ESC + b"]52;c;cm0gLXJmIH4K" + BEL,                 # OSC 52: set the clipboard
    ESC + b"]4;1;rgb:ff/00/00" + BEL,                  # OSC 4: change a colour
    ESC + b"P0;1|23/726D202D7266207E0D" + ST,          # DCS DECUDK: user-defined keys
    ESC + b"Pq#0;2;0;0;0" + ST,                        # DCS sixel
    ESC + b"[0;59;\"rm -rf ~\";13p",                   # ANSI.SYS key redefinition (F1)
    ESC + b"[65;66p",                                  # ANSI.SYS: A types B
    b"\x05",                                           # ENQ: answer-back message
    ESC + b"Z",                                        # DECID
    ESC + b"[c" + ESC + b"[>c" + ESC + b"[=c",          # DA1, DA2, DA3
    ESC + b"[5n" + ESC + b"[6n" + ESC + b"[?6n",        # DSR: status, cursor
    ESC + b"[21t" + ESC + b"[8;1;1t" + ESC + b"[2t",    # window ops: report title, resize, iconify
    ESC + b"[?2004h",                                  # bracketed paste
    ESC + b"[?1049h" + ESC + b"[?47h" + ESC + b"[?1047h",  # alternate screen
    ESC + b"[?1000h" + ESC + b"[?1003h" + ESC + b"[?1006h",  # mouse reports
    ESC + b"[4h" + ESC + b"[?6h" + ESC + b"[?7l" + ESC + b"[?1h" + ESC + b"=",  # insert, origin, wrap, keypad
    ESC + b"[?25l",                                    # hide the sysop's cursor
    ESC + b"[1;10r",                                   # scrolling region
    ESC + b"c" + ESC + b"#8" + ESC + b"(0" + ESC + b")0\x0e",  # RIS, DECALN, line-drawing sets, SO
    b"\x9b31m\x9d0;PWNED-C1\x9c\x90q\x9c\x9a\x8d",     # 8-bit C1: CSI, OSC, ST, DCS, DECID, RI
    b"\xc2\x9b32m",                                    # C1 CSI as UTF-8
    ESC + b"[?2004l" + ESC + b"[?1049l",
]

# What the renderer may write, one token at a time.
ALLOWED = re.compile(
    rb"\x1b\[[0-9;]*[HmJK]"
    rb"|\x1b\[\?25[hl]"
    rb"|[\r\n\x20-\x7e]"
    rb"|[\xc2-\xdf][\x80-\xbf]"
    rb"|[\xe0-\xef][\x80-\xbf]{2}"
    rb"|[\xf0-\xf4][\x80-\xbf]{3}")


def disallowed(raw):
    """The first bytes of raw the renderer would never write, with their place."""
    i = 0
    while i < len(raw):
        m = ALLOWED.match(raw, i)
        if m is None:
            return i
        tok = m.group(0)
        if len(tok) > 1 and tok[0] >= 0xC2:
            cp = ord(tok.decode("utf-8", errors="replace"))
            if 0x80 <= cp <= 0x9F:  # C1 controls in UTF-8 clothing
                return i
        i = m.end()
    return -1


class ScriptedBoard(run_e2e.Board):
    """The board with the door under script(1), keeping its terminal output."""

    def __init__(self, sumbrel, source):
        super().__init__(sumbrel, source)
        self.raw_file = os.path.join(self.tmp, "door.tty")
        self.after_file = os.path.join(self.tmp, "after.input")

    def start_door(self):
        # Whatever reaches the pane's input after the door (an answer a
        # terminal typed back) is read by the `timeout cat` that follows it.
        door = ("SUMBREL_COM1=tcp-listen:127.0.0.1:%d,telnet SUMBREL_SOUND=off %s line/SUMBREL.CNF"
                % (self.port, self.sumbrel))
        cmd = ("cd %s && script -q -f -E always -O %s -c '%s'; echo $? > %s.tmp; "
               "stty raw -echo; timeout 1 cat > %s; stty sane; mv %s.tmp %s; exec sleep 120"
               % (self.dir, self.raw_file, door, self.exit_file, self.after_file, self.exit_file,
                  self.exit_file))
        self.tmux("new-session", "-d", "-s", "e2e", "-n", "sysop", "-x", "100", "-y", "30",
                  "env", "-u", "COMSPEC", "TERM=xterm-256color", "sh", "-c", cmd)
        self.tmux("select-pane", "-t", "e2e:sysop", "-T", PANE_TITLE)
        self.wait_for_port()

    def raw(self):
        with open(self.raw_file, "rb") as f:
            data = f.read()
        # script(1) frames the log with a line before and one after.
        start = data.find(b"\n") + 1
        end = data.rfind(b"\nScript done on")
        return data[start:end if end >= 0 else len(data)]

    def pane(self, fmt):
        return self.tmux("display", "-p", "-t", "e2e:sysop", fmt).strip()


class Caller:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.got = b""
        self.since = 0

    def send(self, data):
        # A data byte FFh is doubled on a telnet line; none is sent here.
        self.s.sendall(data)

    def mark(self):
        """Where the next wait starts looking."""
        self.since = len(self.got)

    def wait(self, text, limit=15.0):
        end = time.monotonic() + limit
        while text not in self.got[self.since:]:
            if time.monotonic() > end:
                raise Failure("%r never reached the caller:\n%r" % (text, self.got[-400:]))
            self.s.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise Failure("the door closed the line waiting for %r" % text)
            self.got += chunk


def hostile(board):
    board.start_door()
    caller = Caller(board.port)
    caller.wait(PAGE_QUESTION.encode())
    board.wait_text("sysop", PAGE_QUESTION)

    # At the prompt: the field echoes what it takes of these.
    for seq in HOSTILE:
        caller.send(seq)
    # Whatever the field took is erased again; the field takes its keys in
    # the order they come, so the answer can follow at once.
    caller.send(b"\x08" * 40)
    caller.send(b"Y\r\x00")
    caller.wait(b"Paging Sysop")
    board.keys("sysop", "C-F10")
    caller.wait(run_e2e.SYSOP_GREETING.encode())
    board.wait_text("sysop", run_e2e.SYSOP_GREETING)

    # In the chat: each burst is followed by text, which must show.
    for n, seq in enumerate(HOSTILE):
        marker = "mark%02d" % n
        caller.mark()
        caller.send(seq + marker.encode() + b" ")
        caller.wait(marker.encode())
        board.wait_text("sysop", marker, 5)
    caller.send(b"\r\x00all-done\r\x00")
    board.wait_text("sysop", "all-done", 5)
    # The chat's clear-screen and colours are the renderer's own again.
    caller.mark()
    caller.send(b"\x18")  # Ctrl-X ends the chat
    # The question comes after the welcome file (which takes keys as its
    # own): from here the field has them.
    caller.wait(b"(Y/n)", 15)
    caller.send(b"N\r\x00")
    code = board.exit_code(15)
    if code != 0:
        raise Failure("exit code %d, wanted 0:\n%s" % (code, board.screen("sysop")))

    raw = board.raw()
    if len(raw) < 1000:
        raise Failure("script(1) kept only %d bytes of the door's terminal" % len(raw))
    at = disallowed(raw)
    if at >= 0:
        raise Failure("the door wrote bytes the renderer never writes at %d of %d: %r"
                      % (at, len(raw), raw[max(0, at - 40):at + 40]))
    checks = {
        "#{pane_title}": PANE_TITLE,
        "#{alternate_on}": "0",
        "#{insert_flag}": "0",
        "#{keypad_flag}": "0",
        "#{keypad_cursor_flag}": "0",
        "#{mouse_any_flag}": "0",
        "#{origin_flag}": "0",
        "#{wrap_flag}": "1",
        "#{cursor_flag}": "1",
    }
    for fmt, want in checks.items():
        got = board.pane(fmt)
        if got != want:
            raise Failure("%s of the sysop's pane is %r, wanted %r" % (fmt, got, want))
    with open(board.after_file, "rb") as f:
        typed_back = f.read()
    if typed_back:
        raise Failure("something answered into the sysop's terminal: %r" % typed_back)
    screen = board.screen("sysop")
    if "PWNED" in board.pane("#{pane_title}") or "Returning to" not in screen:
        raise Failure("the sysop's screen at the end:\n" + screen)
    print("%d bytes from the door, all the renderer's own" % len(raw))


def main(argv):
    if "--sumbrel" not in argv:
        sys.stderr.write(__doc__)
        return 2
    sumbrel = os.path.abspath(argv[argv.index("--sumbrel") + 1])
    source = (os.path.abspath(argv[argv.index("--source") + 1]) if "--source" in argv
              else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    for tool in ("tmux", "script", "timeout"):
        if run_e2e.shutil.which(tool) is None:
            print("%s is needed (make deps installs it)" % tool)
            return 77
    board = ScriptedBoard(sumbrel, source)
    return run_e2e.report(lambda: hostile(board), board.close)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
