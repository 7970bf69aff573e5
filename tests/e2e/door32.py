#!/usr/bin/env python3
"""End-to-end test of DOOR32.SYS: the door started as a modern board starts it.

usage: door32.py --sumbrel PATH [--source DIR]

A small board program runs in the sysop's tmux window: it accepts the
caller's TCP connection, writes DOOR32.SYS (comm type 2, the accepted
socket's descriptor, the caller's alias, level and minutes) into a drop
folder that holds no DOOR.SYS, and starts the door in its place with that
descriptor inherited, as a board hands its call to a door. The test is the
caller, on a plain socket: it gets the call, and the sysop's status rows
show the alias, node, rate and level from the file. A second call gives
the caller no minutes: the door ends it at once with its time message, so
the time left is the file's too.
"""

import os
import select
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import Board, Failure, parse_args, report  # noqa: E402

# The board: listen, say so on the FIFO, accept, write DOOR32.SYS, become
# the door.
BOARD = r"""
import os, socket, sys
port, fifo, drop, door, minutes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(port)))
s.listen(1)
with open(fifo, "w") as f:
    f.write("listening\n")
c, _ = s.accept()
s.close()
fd = c.detach()
os.set_inheritable(fd, True)
with open(os.path.join(drop, "DOOR32.SYS"), "w", newline="") as f:
    f.write("2\r\n%d\r\n38400\r\nTest Board 1.0\r\n17\r\nJohn Q Public\r\nNightOwl\r\n123\r\n%s\r\n1\r\n5\r\n"
            % (fd, minutes))
os.execv(door, [door, "drop32/SUMBREL.CNF"])
"""

ALIAS = "NightOwl"
PAGE_QUESTION = b"(Y/n) "
TIME_EXPIRED = b"Your Time Has Expired!"


def start(board, minutes):
    drop = os.path.join(board.dir, "drop32")
    os.makedirs(drop, exist_ok=True)
    for name in os.listdir(drop):
        os.unlink(os.path.join(drop, name))
    with open(os.path.join(board.dir, "line", "SUMBREL.CNF"), "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[0] = b"drop32"  # the drop folder: DOOR32.SYS only
    with open(os.path.join(drop, "SUMBREL.CNF"), "wb") as f:
        f.write(b"\r\n".join(lines))
    script = os.path.join(board.tmp, "board.py")
    with open(script, "w") as f:
        f.write(BOARD)
    fifo = os.path.join(board.tmp, "ready")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo, 0o600)
    ready = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    if os.path.exists(board.exit_file):
        os.unlink(board.exit_file)
    # SUMBREL_COM1 is unset: the board's descriptor is the line.
    cmd = ("cd %s && env -u SUMBREL_COM1 SUMBREL_SOUND=off SHELL=/bin/sh python3 %s %d %s %s %s %s; "
           "echo $? > %s.tmp; mv %s.tmp %s; exec sleep 120"
           % (board.dir, script, board.port, fifo, drop, board.sumbrel, minutes, board.exit_file,
              board.exit_file, board.exit_file))
    if board.tmux("list-sessions", check=False).strip():
        board.tmux("respawn-window", "-k", "-t", "e2e:sysop", cmd)
    else:
        board.tmux("new-session", "-d", "-s", "e2e", "-n", "sysop", "-x", "80", "-y", "25", cmd)
    if not select.select([ready], [], [], 10)[0]:
        raise Failure("the board never listened:\n" + board.screen("sysop"))
    os.close(ready)
    caller = socket.create_connection(("127.0.0.1", board.port), timeout=10)
    return caller


def receive_until(caller, text, limit=15.0):
    got = b""
    end = time.monotonic() + limit
    while text not in got:
        left = end - time.monotonic()
        if left <= 0 or not select.select([caller], [], [], left)[0]:
            raise Failure("%r never came to the caller: %r" % (text, got[-300:]))
        chunk = caller.recv(4096)
        if not chunk:
            raise Failure("the door hung up before %r: %r" % (text, got[-300:]))
        got += chunk
    return got


def status_rows(board):
    rows = board.screen("sysop").split("\n")
    return rows[23:25]


def door32(board):
    caller = start(board, 45)
    got = receive_until(caller, PAGE_QUESTION)
    if b"Welcome to The Sumbrel Test Board" not in got:
        raise Failure("the caller did not get the welcome: %r" % got[-300:])
    end = time.monotonic() + 10
    while True:
        first, second = status_rows(board)
        if ALIAS in first and "Level = 123" in second:
            break
        if time.monotonic() > end:
            raise Failure("the status rows do not show the file's caller:\n%s\n%s" % (first, second))
        time.sleep(0.05)
    print("status rows:\n  %s\n  %s" % (first.rstrip(), second.rstrip()))
    if not first.startswith(" 5 (38400) " + ALIAS):
        raise Failure("node, rate and alias: %r" % first)
    caller.sendall(b"n\r")
    receive_until(caller, b"Returning to ")
    code = board.exit_code(15)
    if code != 0:
        raise Failure("exit code %d after the caller declined" % code)
    caller.close()

    caller = start(board, 0)
    receive_until(caller, TIME_EXPIRED)
    code = board.exit_code(15)
    if code != 0:
        raise Failure("exit code %d after the time ran out" % code)
    caller.close()


def main(argv):
    parsed = parse_args(argv)
    if parsed is None or parsed[0] is not None:
        sys.stderr.write(__doc__)
        return 2
    args = parsed[1]
    if shutil.which("tmux") is None:
        print("tmux is needed (make deps installs it)")
        return 77
    board = Board(args["sumbrel"], args["source"])
    return report(lambda: door32(board), board.close)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
