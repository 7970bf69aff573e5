#!/usr/bin/env python3
"""The sysop's console socket's cost (a benchmark, not a test: it takes a
minute and its figure depends on the machine). docs/performance.md holds
the result.

usage: console_bench.py [--build DIR] [--seconds N]

Three headless doors (no terminal: standard input and output /dev/null,
their own sessions, as a board's daemon starts them), each with a loopback
telnet caller waiting at the page question, side by side over the same
--seconds (60): one without a console socket, one with a socket nobody
attaches to, and one with `sumbrel attach` on a pseudo-terminal of 80x25,
attached and idle (its output read and thrown away). Prints each door's
CPU, and the attacher's own.

--build DIR is the release build (default build/release of the source tree).
"""

import argparse
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_bench import QUESTION, SOURCE, Door, cpu_seconds, make_board  # noqa: E402


def headless_door(sumbrel, board, console):
    """A Door without a terminal, with SUMBREL_CONSOLE=console (None: unset)."""
    saved = os.environ.pop("SUMBREL_CONSOLE", None)
    if console is not None:
        os.environ["SUMBREL_CONSOLE"] = console
    try:
        return Door(sumbrel, board, terminal=False)
    finally:
        os.environ.pop("SUMBREL_CONSOLE", None)
        if saved is not None:
            os.environ["SUMBREL_CONSOLE"] = saved


class Attacher:
    """`sumbrel attach PATH` on a pseudo-terminal whose output is drained."""

    def __init__(self, sumbrel, path):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.proc = subprocess.Popen([sumbrel, "attach", path], stdin=slave, stdout=slave, stderr=slave,
                                     env=dict(os.environ, TERM="xterm"), start_new_session=True)
        os.close(slave)
        self.seen = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while self.proc.poll() is None:
            select.select([self.master], [], [], 0.5)
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            with self.lock:
                self.seen = (self.seen + chunk)[-65536:]

    def wait(self, text, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                if text in self.seen:
                    return
            time.sleep(0.05)
        raise RuntimeError("the attacher never showed %r" % text)

    def close(self):
        if self.proc.poll() is None:
            os.write(self.master, b"\x1d")  # Ctrl-]: detach
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    p.add_argument("--seconds", type=float, default=60.0)
    a = p.parse_args()
    sumbrel = os.path.join(a.build, "sumbrel")
    with tempfile.TemporaryDirectory(prefix="sumbrel-bench-") as tmp:
        sockets = os.path.join(tmp, "consoles")
        os.mkdir(sockets, 0o700)
        kinds = [("no console socket", None),
                 ("a console socket, nobody attached", os.path.join(sockets, "unattached.sock")),
                 ("one console attached and idle", os.path.join(sockets, "attached.sock"))]
        doors = []
        attacher = None
        try:
            for n, (_, path) in enumerate(kinds):
                doors.append(headless_door(sumbrel, make_board(tmp, "node%d" % n), path))
            for d in doors:
                d.connect()
            for d in doors:
                d.wait(QUESTION)
            attacher = Attacher(sumbrel, kinds[2][1])
            attacher.wait(b"Page the SysOp")
            time.sleep(2)  # the welcome screen's last frames
            t0 = time.monotonic()
            c0 = [cpu_seconds(d.proc.pid) for d in doors]
            a0 = cpu_seconds(attacher.proc.pid)
            time.sleep(a.seconds)
            c1 = [cpu_seconds(d.proc.pid) for d in doors]
            a1 = cpu_seconds(attacher.proc.pid)
            took = time.monotonic() - t0
            print("headless doors waiting %.1f s at the page question, side by side:" % took)
            for (name, _), x0, x1 in zip(kinds, c0, c1):
                print("  %-36s %.3f s CPU  %.4f%% of a core" % (name, x1 - x0, 100 * (x1 - x0) / took))
            print("  the attacher itself                  %.3f s CPU  %.4f%% of a core"
                  % (a1 - a0, 100 * (a1 - a0) / took))
            base = max(c1[0] - c0[0], 1e-9)
            print("  attached / no socket = %.2fx   unattached / no socket = %.2fx"
                  % ((c1[2] - c0[2]) / base, (c1[1] - c0[1]) / base))
        finally:
            if attacher is not None:
                attacher.close()
            for d in doors:
                d.close()


if __name__ == "__main__":
    main()
