#!/usr/bin/env python3
"""End-to-end tests of the real door with real programs.

usage: run_e2e.py TEST --sumbrel PATH [--sim PATH] [--host-run PATH] [--source DIR]
       run_e2e.py scenario NAME --sumbrel PATH --sim PATH --host-run PATH [--source DIR]
       run_e2e.py list-scenarios

The door is started as a BBS would start it, in a copy of the example board,
inside a tmux server of its own: one tmux window is the sysop's terminal, a
second one is the caller, Debian's telnet client connected to the door's
tcp-listen line. Keys are typed with send-keys and the screens read back
with capture-pane. Each test is bounded in time (ctest adds a timeout).

Tests:
  page_chat      the caller pages, the sysop answers with Ctrl-F10, both
                 type, the caller ends the chat and declines: exit 0
  hangup         the caller hangs up at the page question: the door ends
                 within a second with 157 and the terminal is restored
  status_line    the status rows read back from the sysop's pane with their
                 colours
  shell          the sysop's shell on F5: a program that clears the screen
                 and scrolls leaves the status rows as they were, and the
                 caller's bytes typed meanwhile reach the door
  scenarios      tests/scenarios scripts through sumbrel-host-run give the
                 same exit line and caller bytes as through sumbrel-sim
  scenario NAME  the same for one of those scripts (ctest runs each as a
                 test of its own, side by side)
  list-scenarios prints those scripts' names, one a line (for CMake)

Each test has a folder, a tmux server (by its socket's path in that folder)
and a listening port of its own, so any number of them can run at once.
"""

import importlib.machinery
import importlib.util
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PAGE_QUESTION = "Do you wish to Page the SysOp (Y/n)"
# The board's sysop, as DOOR.SYS names him.
SYSOP_GREETING = "Hi, This Is Mike"
BOARD_NAME = "The Sumbrel Test Board"
# The door's time of day at start: the status rows' clock shows the same
# minute for the whole of a test, so two captures of them can be compared.
DOOR_TIME = "12:00:00"



# The project's root: tests/e2e/ is two folders below it.
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_tool(name, module):
    """One of tools/'s Python programs (they have no .py name), loaded as a
    module so that a test calls its functions rather than a copy of them."""
    loader = importlib.machinery.SourceFileLoader(module, os.path.join(SOURCE_ROOT, "tools", name))
    mod = importlib.util.module_from_spec(importlib.util.spec_from_loader(module, loader))
    loader.exec_module(mod)
    return mod


class Failure(Exception):
    pass


def free_port():
    """A port for the door to listen on, free now, and below the range the
    kernel gives out to outgoing connections: a port from that range can be
    taken by any connection made before the door binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    span = max(low - 10000, 1000)
    start = random.randrange(span)
    for n in range(span):
        port = 10000 + (start + n) % span
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise Failure("no free port")


class Board:
    """A copy of the example board in a fresh folder, and a tmux server."""

    def __init__(self, sumbrel, source):
        self.tmp = tempfile.mkdtemp(prefix="sumbrel-e2e-")
        self.dir = os.path.join(self.tmp, "board")
        shutil.copytree(os.path.join(source, "examples", "board"), self.dir)
        self.sumbrel = sumbrel
        self.socket = os.path.join(self.tmp, "tmux.sock")
        self.port = free_port()
        self.exit_file = os.path.join(self.tmp, "exit.code")
        self.stty_file = os.path.join(self.tmp, "stty.after")
        self.stty_before = os.path.join(self.tmp, "stty.before")

    def tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", errors="replace")

    def start_door(self):
        # The sysop's terminal: the door, then what it left of the terminal.
        cmd = ("cd %s && stty -a > %s; SUMBREL_COM1=tcp-listen:127.0.0.1:%d,telnet SUMBREL_SOUND=off SUMBREL_TIME=%s "
               "SHELL=/bin/sh PS1='shell> ' %s line/SUMBREL.CNF; echo $? > %s.tmp; stty -a > %s; mv %s.tmp %s; exec sleep 120"
               % (self.dir, self.stty_before, self.port, DOOR_TIME, self.sumbrel, self.exit_file, self.stty_file,
                  self.exit_file, self.exit_file))
        self.tmux("new-session", "-d", "-s", "e2e", "-n", "sysop", "-x", "100", "-y", "30",
                  "env", "-u", "COMSPEC", "TERM=xterm-256color", "sh", "-c", cmd)
        self.wait_for_port()

    def wait_for_port(self, limit=10.0):
        # The door listens once its line is open; a probe would take its one
        # caller, so the listening socket is looked for in /proc instead.
        hex_port = ":%04X" % self.port
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with open("/proc/net/tcp") as f:
                for line in f.read().splitlines()[1:]:
                    fields = line.split()
                    if fields[1].endswith(hex_port) and fields[3] == "0A":
                        return
            time.sleep(0.05)
        raise Failure("the door never listened on port %d:\n%s" % (self.port, self.screen("sysop")))

    def start_caller(self):
        self.tmux("new-window", "-d", "-t", "e2e", "-n", "caller",
                  "env", "TERM=xterm-256color", "telnet", "127.0.0.1", str(self.port))

    def screen(self, window, colours=False):
        args = ["capture-pane", "-p", "-N", "-t", "e2e:" + window]
        if colours:
            args.append("-e")
        return self.tmux(*args, check=False)

    def wait_text(self, window, text, limit=15.0):
        self.wait_screen(window, lambda shown: text in shown, "%r never showed" % text, limit)

    def wait_screen(self, window, done, what, limit=15.0, colours=False):
        """The first capture of the window that done() accepts: one capture
        for every test of it, as the screen may change between two."""
        end = time.monotonic() + limit
        while True:
            shown = self.screen(window, colours)
            if done(shown):
                return shown
            if time.monotonic() > end:
                raise Failure("%s in the %s window:\n%s" % (what, window, shown))
            time.sleep(0.05)

    def wait_status(self):
        """The sysop's screen once the door has drawn its status rows, as cells."""
        def drawn(capture):
            rows = screen_cells(capture)
            return len(rows) > 24 and "JOHN Q PUBLIC" in text_of(rows[23]) and "[End]=Keys" in text_of(rows[24])
        return screen_cells(self.wait_screen("sysop", drawn, "the status rows were never drawn", colours=True))

    def keys(self, window, *keys):
        self.tmux("send-keys", "-t", "e2e:" + window, *keys)

    def type(self, window, text):
        self.tmux("send-keys", "-t", "e2e:" + window, "-l", text)

    def exit_code(self, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if os.path.exists(self.exit_file):
                with open(self.exit_file) as f:
                    return int(f.read().strip())
            time.sleep(0.01)
        raise Failure("the door did not end:\n" + self.screen("sysop"))

    def close(self):
        self.tmux("kill-server", check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)


def answer_and_chat(board, sysop):
    """The sysop in window `sysop` answers the page; both type."""
    board.keys(sysop, "C-F10")
    board.wait_text("caller", SYSOP_GREETING)
    board.wait_text(sysop, SYSOP_GREETING)
    board.type("caller", "hello from the caller")
    board.wait_text(sysop, "hello from the caller")
    board.type(sysop, "hi from the sysop")
    board.wait_text("caller", "hi from the sysop")


def end_chat_and_decline(board, chat_text):
    """The caller's Ctrl-X ends the chat (whose screen showed chat_text);
    the menu asks again and the caller declines."""
    board.keys("caller", "C-x")
    # One capture for both tests: the menu's clear screen may fall between
    # two captures, and a key typed while the welcome file is shown is lost.
    board.wait_screen("caller", lambda shown: "(Y/n)" in shown and chat_text not in shown,
                      "the menu did not come back")
    board.type("caller", "N")
    board.keys("caller", "Enter")
    board.wait_text("caller", "Returning to " + BOARD_NAME)


def page_chat(board):
    board.start_door()
    board.start_caller()
    board.wait_text("caller", PAGE_QUESTION)
    board.wait_text("sysop", PAGE_QUESTION)
    board.type("caller", "Y")
    board.keys("caller", "Enter")
    board.wait_text("caller", "Paging Sysop")
    answer_and_chat(board, "sysop")
    end_chat_and_decline(board, "hi from the sysop")
    code = board.exit_code(15)
    if code != 0:
        raise Failure("exit code %d, wanted 0:\n%s" % (code, board.screen("sysop")))


def terminal_restored(board):
    with open(board.stty_before) as f:
        before = f.read()
    with open(board.stty_file) as f:
        after = f.read()
    if before != after:
        raise Failure("the terminal was not restored:\nbefore: %s\nafter: %s" % (before, after))


def hangup(board):
    board.start_door()
    board.start_caller()
    board.wait_text("caller", PAGE_QUESTION)
    board.wait_text("sysop", PAGE_QUESTION)
    # The caller's telnet goes away, closing its connection.
    board.tmux("kill-window", "-t", "e2e:caller")
    hung_up = time.monotonic()
    code = board.exit_code(5)
    took = time.monotonic() - hung_up
    if code != 157:
        raise Failure("exit code %d, wanted 157:\n%s" % (code, board.screen("sysop")))
    if took > 1.0:
        raise Failure("the door took %.2f s to end after the hang-up" % took)
    terminal_restored(board)
    if "Lost Carrier!" not in board.screen("sysop"):
        raise Failure("no lost-carrier message on the sysop's screen:\n" + board.screen("sysop"))
    print("ended %.3f s after the hang-up" % took)


SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def screen_cells(capture):
    """The rows of a capture-pane -e, each a list of (char, fg, bg, blink)
    with fg and bg as SGR numbers (None: default). tmux writes a colour
    where it changes, so the colours run on from one row to the next."""
    rows = []
    row = []
    fg = bg = None
    blink = False
    pos = 0
    while pos < len(capture):
        m = SGR.match(capture, pos)
        if m:
            params = [int(p) if p else 0 for p in m.group(1).replace(":", ";").split(";")]
            for p in params:
                if p == 0:
                    fg = bg = None
                    blink = False
                elif p == 5:
                    blink = True
                elif p == 25:
                    blink = False
                elif 30 <= p <= 37 or 90 <= p <= 97:
                    fg = p
                elif p == 39:
                    fg = None
                elif 40 <= p <= 47 or 100 <= p <= 107:
                    bg = p
                elif p == 49:
                    bg = None
            pos = m.end()
            continue
        c = capture[pos]
        pos += 1
        if c == "\x1b":
            continue
        if c == "\n":
            rows.append(row)
            row = []
            continue
        row.append((c, fg, bg, blink))
    rows.append(row)
    return rows


def text_of(row):
    return "".join(c for c, _, _, _ in row)


def status_line(board):
    board.start_door()
    board.start_caller()
    board.wait_text("sysop", PAGE_QUESTION)
    rows = board.wait_status()
    for n in (23, 24):
        row = rows[n][:80]
        text = text_of(row)
        if len(row) < 80:
            raise Failure("status row %d is %d cells: %r" % (n, len(row), text))
        for col, (c, fg, bg, _) in enumerate(row):
            if fg != 30 or bg != 47:
                raise Failure("status row %d column %d (%r) drawn in %s on %s, wanted black (30) on light grey (47):\n%r"
                              % (n, col, c, fg, bg, text))
    first = rows[23]
    text = text_of(first)
    if "JOHN Q PUBLIC" not in text:
        raise Failure("no caller's name on status row 23: %r" % text)
    # The clock's colon alone blinks.
    blinking = [(i, c) for i, (c, _, _, b) in enumerate(first[:80]) if b]
    if len(blinking) != 1 or blinking[0][1] != ":":
        raise Failure("blinking cells on row 23: %r, wanted the clock's colon alone" % blinking)
    if "[End]=Keys" not in text_of(rows[24]):
        raise Failure("status row 24: %r" % text_of(rows[24]))
    # The door's question above is bright green (SGR 92, or 32 with bold).
    question = next(r for r in rows if PAGE_QUESTION in text_of(r))
    fgs = {fg for c, fg, _, _ in question[:len(PAGE_QUESTION)] if c.isalpha()}
    if fgs != {92}:
        raise Failure("the page question is drawn in %r, wanted bright green (92)" % fgs)
    board.tmux("kill-window", "-t", "e2e:caller")
    board.exit_code(5)


# Scenarios that need no long waits, and whose scripts a real line can play.
SCENARIOS = ["banner_normal_end", "drop_file_missing", "hangup_at_prompt", "missing_config",
             "port_com5_refused", "refused_not_in_list", "second_argument_ignored", "plain_decline",
             "ansi_decline", "page_answered_chat", "sysop_shell_at_prompt", "page_abort_caller",
             "page_abort_sysop", "sysop_throw_out_at_prompt", "topic_keeps_case"]


def sections(text):
    out, name, lines = {}, "exit", []
    for line in text.split("\n"):
        if line.startswith("--- "):
            out[name] = lines
            name, lines = line[4:], []
        else:
            lines.append(line)
    out[name] = lines
    return out


def compare_scenario(args, name):
    """One scenario through sumbrel-sim and sumbrel-host-run: what differs
    between their exit lines and caller bytes (empty when nothing does)."""
    folder = os.path.join(args["source"], "tests", "scenarios", name)
    outputs = []
    for tool in ([args["sim"]], [sys.executable, args["host_run"], "--sumbrel", args["sumbrel"]]):
        with tempfile.TemporaryDirectory(prefix="sumbrel-e2e-") as tmp:
            drive = os.path.join(tmp, "c")
            shutil.copytree(folder, drive, ignore=shutil.ignore_patterns("script.sim", "expected"))
            r = subprocess.run(tool + ["--dir", drive, os.path.join(folder, "script.sim")], cwd=drive,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            outputs.append(sections(r.stdout.decode("utf-8", errors="replace")))
    sim, host = outputs
    return ["%s: %s differs\n  sim:  %r\n  host: %r" % (name, part, sim.get(part), host.get(part))
            for part in ("exit", "caller") if sim.get(part) != host.get(part)]


def scenarios(args, names=None):
    failed = []
    for name in names or SCENARIOS:
        if name not in SCENARIOS:
            raise Failure("%s is not one of the scenarios a real line can play: %s" % (name, " ".join(SCENARIOS)))
        if not os.path.isdir(os.path.join(args["source"], "tests", "scenarios", name)):
            raise Failure("no scenario folder " + name)
        differs = compare_scenario(args, name)
        failed += differs
        print("%s: %s" % (name, "DIFFERENT" if differs else "same"))
    if failed:
        raise Failure("\n".join(failed))


def shell(board):
    board.start_door()
    board.start_caller()
    board.wait_text("sysop", PAGE_QUESTION)
    before = board.wait_status()[23:25]
    board.keys("sysop", "F5")
    board.wait_text("sysop", "shell> ", 10)
    # The caller types while the sysop is away: the ring keeps filling.
    board.type("caller", "Y")
    board.type("sysop", "clear; printf '\\033[2J\\033[25;1H\\033[1;25r'; seq 1 60; printf '\\033[99;1Hfoot'")
    board.keys("sysop", "Enter")
    board.wait_text("sysop", "footshell> ")
    during = screen_cells(board.screen("sysop", colours=True))
    if during[23:25] != before:
        raise Failure("the shell changed the status rows:\n%r\n%r" % (text_of(during[23]), text_of(during[24])))
    if "60" not in text_of(during[21]) or "foot" not in text_of(during[22]):
        raise Failure("the shell's window: %r %r\n%s" % (text_of(during[21]), text_of(during[22]), board.screen("sysop")))
    board.type("sysop", "exit")
    board.keys("sysop", "Enter")
    board.wait_text("sysop", "I'm Back!")
    # Coming back ends the field as Enter would; the caller's Y, typed
    # during the shell, was taken: the page starts.
    board.wait_text("caller", "Paging Sysop")
    board.keys("caller", "C-k")
    # The menu again: its question on a screen cleared of the page.
    board.wait_screen("caller", lambda shown: "(Y/n)" in shown and "Paging Sysop" not in shown,
                      "the menu did not come back")
    board.tmux("kill-window", "-t", "e2e:caller")
    if board.exit_code(5) != 157:
        raise Failure("the door did not end with 157 after the hang-up")


TESTS = {"page_chat": page_chat, "hangup": hangup, "status_line": status_line, "shell": shell}


def parse_args(argv):
    """TEST [NAME] --sumbrel PATH [--sim PATH] [--host-run PATH] [--source DIR],
    the end-to-end scripts' common arguments: (test or None, the paths), or
    None when they are malformed. A NAME after the test (a scenario's) is
    args["name"]."""
    args = {"sumbrel": None, "sim": None, "host_run": None, "name": None,
            "source": os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))}
    test = None
    i = 1
    while i < len(argv):
        if argv[i] in ("--sumbrel", "--sim", "--host-run", "--source") and i + 1 < len(argv):
            args[argv[i][2:].replace("-", "_")] = os.path.abspath(argv[i + 1])
            i += 2
        elif test is None:
            test = argv[i]
            i += 1
        elif args["name"] is None:
            args["name"] = argv[i]
            i += 1
        else:
            return None
    if args["sumbrel"] is None:
        return None
    return test, args


def main(argv):
    if argv[1:] == ["list-scenarios"]:
        print("\n".join(SCENARIOS))
        return 0
    parsed = parse_args(argv)
    if parsed is None or parsed[0] not in TESTS and parsed[0] not in ("scenarios", "scenario"):
        sys.stderr.write(__doc__)
        return 2
    test, args = parsed
    if (test == "scenario") != (args["name"] is not None):
        sys.stderr.write(__doc__)
        return 2
    if shutil.which("tmux") is None or shutil.which("telnet") is None:
        print("tmux and telnet are needed (make deps installs them)")
        return 77
    if test == "scenarios":
        return report(lambda: scenarios(args))
    if test == "scenario":
        return report(lambda: scenarios(args, [args["name"]]))
    board = Board(args["sumbrel"], args["source"])
    return report(lambda: TESTS[test](board), board.close)


def report(run, cleanup=None):
    """Runs a test and tells how it ended: 0 passed, 1 failed (and why)."""
    try:
        run()
    except Failure as e:
        print("FAILED:", e)
        return 1
    finally:
        if cleanup is not None:
            cleanup()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
