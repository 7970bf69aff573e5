#!/usr/bin/env python3
"""End-to-end test of `sumbrel wfc`: three headless doors started as a
board's daemon starts them (their own session, no terminal), on three kinds
of line: node 1 on a socket the board hands over (fd:N), node 2 on
tcp-listen with a telnet caller in tmux, node 3 on its standard input and
output (stdio). Their consoles are in one directory, and they share one
SUMBREL_LOG. The wfc runs in a tmux window of the test's own tmux server.

usage: wfc_e2e.py [TEST] --sumbrel PATH [--source DIR]

Tests:
  nodes   node 2 waits for its caller: the wfc shows it waiting beside nodes
          1 and 3 and their callers, within a second of its start; the
          caller comes and is on the list within a second; node 2's caller
          pages: the line turns white on red within a second and the bell
          rings once; node 3 pages too; A answers the page that rang first (node 2): the door's
          chat, both ways, in the wfc's window; Ctrl-] goes back to the
          list; node 3's caller hangs up while paging: node 3 leaves the
          list within a second and its page is listed as missed (hangup),
          from the call log, as in `sumbrel log --missed`;
          a too small window shows the door's own notice; q quits.
  refused a DIR that others may write: one line, exit 1; a socket there of
          no door that answers (left by one that died) shows as gone
"""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import SYSOP_GREETING, Board, Failure, parse_args, report  # noqa: E402

PAGE_QUESTION = b"(Y/n) "
CALLERS = {1: "ALICE ANDERSON", 2: "JOHN Q PUBLIC", 3: "BOB BAKER"}
# A node's line on the list: its number, then its caller.
ROW = r"^\S?\s*%d\s+%s"


def drop_folder(board, node):
    """The example board's drop folder, as node `node` with its own caller."""
    folder = os.path.join(board.dir, "node%d" % node)
    shutil.copytree(os.path.join(board.dir, "line"), folder)
    with open(os.path.join(folder, "DOOR.SYS"), "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[3] = str(node).encode()
    lines[9] = CALLERS[node].encode()
    with open(os.path.join(folder, "DOOR.SYS"), "wb") as f:
        f.write(b"\r\n".join(lines))
    cnf = os.path.join(folder, "SUMBREL.CNF")
    with open(cnf, "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[0] = b"node%d" % node
    with open(cnf, "wb") as f:
        f.write(b"\r\n".join(lines))
    return "node%d/SUMBREL.CNF" % node


class Door:
    """A headless door of the board, its caller's end of the line held by
    the test (fd:N and stdio) or by telnet (tcp-listen)."""

    def __init__(self, board, node, com1, consoles, log, stdin=None, stdout=None, pass_fds=()):
        self.node = node
        self.stderr_path = os.path.join(board.tmp, "door%d.stderr" % node)
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        env.update({"SUMBREL_COM1": com1, "SUMBREL_SOUND": "off", "SUMBREL_LOG": log,
                    "SUMBREL_CONSOLE": os.path.join(consoles, "node%d" % node), "SHELL": "/bin/sh"})
        for n in (2, 3, 4):
            env["SUMBREL_COM%d" % n] = "none"
        out = stdout if stdout is not None else open(os.path.join(board.tmp, "door%d.stdout" % node), "wb")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([board.sumbrel, drop_folder(board, node)], cwd=board.dir, env=env,
                                         stdin=stdin if stdin is not None else subprocess.DEVNULL, stdout=out,
                                         stderr=err, pass_fds=pass_fds, start_new_session=True)
        self.caller = None
        self.received = b""

    def expect(self, text, limit=15.0):
        end = time.monotonic() + limit
        while text not in self.received:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.caller], [], [], left)[0]:
                raise Failure("node %d: %r never came to the caller" % (self.node, text))
            chunk = self.caller.recv(4096)
            if not chunk:
                raise Failure("node %d hung up waiting for %r" % (self.node, text))
            self.received += chunk

    def exit_code(self, limit=15.0):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure("node %d did not end" % self.node)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.caller is not None:
            self.caller.close()


def handed_over(board, consoles, log):
    """Node 1: the board took the caller's TCP connection and hands the
    door its descriptor."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    caller = socket.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    listener.close()
    door = Door(board, 1, "fd:%d" % accepted.fileno(), consoles, log, pass_fds=(accepted.fileno(),))
    accepted.close()
    door.caller = caller
    return door


def on_stdio(board, consoles, log):
    """Node 3: the caller's line is the door's standard input and output."""
    caller, door_end = socket.socketpair()
    door = Door(board, 3, "stdio", consoles, log, stdin=door_end, stdout=door_end)
    door_end.close()
    door.caller = caller
    return door


def wait_live(path, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
            return
        except OSError:
            time.sleep(0.02)
        finally:
            probe.close()
    raise Failure("no console at " + path)


def start_wfc(board, consoles, log=None, window="wfc"):
    cmd = "%s wfc %s%s; echo wfc-exit=$?; exec sleep 120" % (board.sumbrel, "--log %s " % log if log else "", consoles)
    board.tmux("new-window", "-d", "-t", "e2e", "-n", window, "env", "TERM=xterm-256color", "sh", "-c", cmd)


def row_of(screen, node):
    for line in screen.splitlines():
        if re.match(ROW % (node, re.escape(CALLERS[node])), line):
            return line
    return None


def coloured_row(capture, node):
    """The node's row of a capture with colours (capture-pane -e)."""
    for line in capture.splitlines():
        if CALLERS[node] in line and re.search(r"\b%d\b" % node, re.sub(r"\x1b\[[0-9;]*m", "", line)):
            return line
    return None


def ring_count(path, want, what):
    """The bells in the wfc's output are `want`, and stay so for a while
    (a page's count-down redraws its line every second)."""
    end = time.monotonic() + 5.0
    got = 0
    while time.monotonic() < end:
        with open(path, "rb") as f:
            got = f.read().count(b"\x07")
        if got == want:
            break
        time.sleep(0.05)
    if got != want:
        raise Failure("%d bells after %s, not %d" % (got, what, want))
    # Two more seconds of the count-down ring no more.
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if f.read().count(b"\x07") != want:
                raise Failure("the bell rang again during %s" % what)
        time.sleep(0.1)


def within(board, window, limit, done, what, colours=False):
    """The screen once done(screen) holds, checked to have come within
    `limit` seconds of now."""
    start = time.monotonic()
    shown = board.wait_screen(window, done, what, limit=limit + 5.0, colours=colours)
    took = time.monotonic() - start
    if took > limit:
        raise Failure("%s only after %.2f s, not within %.1f s:\n%s" % (what, took, limit, shown))
    return shown


def nodes(board):
    consoles = os.path.join(board.tmp, "nodes")
    os.mkdir(consoles, 0o700)
    log = os.path.join(board.tmp, "calls.db")
    board.tmux("new-session", "-d", "-s", "e2e", "-n", "idle", "-x", "100", "-y", "30", "sleep", "600")
    doors = []
    try:
        doors.append(handed_over(board, consoles, log))
        doors.append(Door(board, 2, "tcp-listen:127.0.0.1:%d,telnet" % board.port, consoles, log))
        doors.append(on_stdio(board, consoles, log))
        one, two, three = doors
        for d in doors:
            wait_live(os.path.join(consoles, "node%d" % d.node))
        one.expect(PAGE_QUESTION)
        three.expect(PAGE_QUESTION)

        # Node 2 waits for its caller; its console is served meanwhile.
        start_wfc(board, consoles, log)
        within(board, "wfc", 1.0,
               lambda s: row_of(s, 1) and row_of(s, 3) and re.search(r"waiting for a caller\s+-\s+tcp-listen", s),
               "nodes 1 and 3 with their callers, and one waiting")
        board.start_caller()
        board.wait_text("caller", PAGE_QUESTION.decode())
        shown = within(board, "wfc", 1.0, lambda s: row_of(s, 2) and "waiting" not in s, "node 2's caller")
        for n in (1, 2, 3):
            if not re.search(r"menu \d+:\d\d\s+\d+m\s+(fd|tcp-listen|stdio)", row_of(shown, n)):
                raise Failure("node %d's line: %r" % (n, row_of(shown, n)))

        # Node 2 pages: its line turns white on red, with its count-down,
        # and the bell rings once (the wfc's output is kept from here on).
        bells = os.path.join(board.tmp, "wfc.out")
        board.tmux("pipe-pane", "-t", "e2e:wfc", "-o", "cat >> " + bells)
        board.type("caller", "Y")
        board.keys("caller", "Enter")
        shown = within(board, "wfc", 1.0,
                       lambda s: (coloured_row(s, 2) or "").find("41m") >= 0 or ";41" in (coloured_row(s, 2) or ""),
                       "node 2 white on red", colours=True)
        plain = board.screen("wfc")
        if not re.search(r"paging \d+:\d\d, \d+ s left", row_of(plain, 2) or ""):
            raise Failure("node 2 paging: %r" % row_of(plain, 2))
        if re.search(r"41[;m]", coloured_row(shown, 1) or ""):
            raise Failure("node 1 stands out too: %r" % coloured_row(shown, 1))
        ring_count(bells, 1, "node 2's page")
        three.caller.sendall(b"Y\r")
        within(board, "wfc", 1.0, lambda s: "paging" in (row_of(s, 3) or ""), "node 3 paging")
        ring_count(bells, 2, "node 3's page")

        # A answers the page that rang first: node 2's, in the same window.
        board.type("wfc", "A")
        board.wait_text("caller", SYSOP_GREETING)
        board.wait_text("wfc", SYSOP_GREETING)
        board.wait_text("wfc", "Ctrl-] back to the list")
        board.type("caller", "hello from the caller")
        board.wait_text("wfc", "hello from the caller")
        board.type("wfc", "hi from the sysop")
        board.wait_text("caller", "hi from the sysop")
        board.keys("wfc", "C-]")
        shown = board.wait_screen("wfc", lambda s: row_of(s, 2) and "chat" in row_of(s, 2), "the list again")
        if "hi from the sysop" in shown or "back to the list" in shown:
            raise Failure("the spied screen is still there:\n" + shown)

        # Node 3's caller hangs up during the page.
        three.caller.close()
        three.caller = None
        shown = within(board, "wfc", 1.0, lambda s: row_of(s, 3) is None and "hangup" in s, "node 3 gone, its page missed")
        missed = [line for line in shown.splitlines() if "hangup" in line]
        if not any("node 3" in line and CALLERS[3] in line for line in missed):
            raise Failure("the missed page: %r" % missed)
        if three.exit_code() != 157:
            raise Failure("node 3 ended with %d, not 157" % three.proc.returncode)
        # Both from the call log: the wfc's last calls, and sumbrel log.
        if not re.search(r"node 3\s+%s .*carrier-lost, exit 157" % CALLERS[3], shown):
            raise Failure("node 3's call is not among the last calls:\n" + shown)
        r = subprocess.run([board.sumbrel, "log", "--missed", "--json", log], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10)
        pages = [json.loads(line) for line in r.stdout.decode().splitlines()]
        if r.returncode != 0 or [(p["node"], p["caller"], p["outcome"]) for p in pages] != [(3, CALLERS[3], "hangup")]:
            raise Failure("sumbrel log --missed: %d %r %r" % (r.returncode, pages, r.stderr))

        # The same screen on a window too small for it: the door's notice.
        board.tmux("resize-window", "-t", "e2e:wfc", "-x", "70", "-y", "20")
        board.wait_text("wfc", "Sumbrel needs a terminal of 80x25 or more; this one is 70x20.")
        board.tmux("resize-window", "-t", "e2e:wfc", "-x", "100", "-y", "30")
        board.wait_screen("wfc", lambda s: row_of(s, 1) is not None, "the list after the resize")

        board.type("wfc", "q")
        board.wait_text("wfc", "wfc-exit=0")
        for d in (one, two):
            if d.proc.poll() is not None:
                raise Failure("node %d ended with the wfc: %d" % (d.node, d.proc.returncode))
    finally:
        for d in doors:
            d.stop()


def refused(board):
    consoles = os.path.join(board.tmp, "nodes")
    os.mkdir(consoles)
    os.chmod(consoles, 0o777)
    r = subprocess.run([board.sumbrel, "wfc", consoles], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=10)
    err = r.stderr.decode(errors="replace")
    if r.returncode != 1 or err.count("\n") != 1 or "may be written by other users" not in err:
        raise Failure("a DIR others may write: exit %d, %r" % (r.returncode, err))
    os.chmod(consoles, 0o700)
    dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dead.bind(os.path.join(consoles, "node9"))
    dead.close()
    board.tmux("new-session", "-d", "-s", "e2e", "-n", "idle", "-x", "100", "-y", "30", "sleep", "600")
    start_wfc(board, consoles)
    board.wait_screen("wfc", lambda s: re.search(r"\?\s+node9\s+gone: no door answers", s), "the dead socket gone")
    board.type("wfc", "q")
    board.wait_text("wfc", "wfc-exit=0")


TESTS = {"nodes": nodes, "refused": refused}


def main(argv):
    parsed = parse_args(argv)
    if parsed is None or (parsed[0] or "nodes") not in TESTS:
        sys.stderr.write(__doc__)
        return 2
    test, args = parsed
    if shutil.which("tmux") is None or shutil.which("telnet") is None:
        print("tmux and telnet are needed (make deps installs them)")
        return 77
    board = Board(args["sumbrel"], args["source"])
    return report(lambda: TESTS[test or "nodes"](board), board.close)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
