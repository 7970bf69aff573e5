#!/usr/bin/env python3
"""The sysop's console socket's cost (a benchmark, not a test: it takes a
minute and its figure depends on the machine). docs/performance.md holds
the result.

usage: console_bench.py [--build DIR] [--seconds N]
       console_bench.py wfc [--build DIR] [--seconds N] [--doors N] [--pages N]

Three headless doors (no terminal: standard input and output /dev/null,
their own sessions, as a board's daemon starts them), each with a loopback
telnet caller waiting at the page question, side by side over the same
--seconds (60): one without a console socket, one with a socket nobody
attaches to, and one with `sumbrel attach` on a pseudo-terminal of 80x25,
attached and idle (its output read and thrown away). Prints each door's
CPU, and the attacher's own.

`wfc`: --doors (64) such doors with their consoles in one directory, each
with its caller at the page question, and `sumbrel wfc DIR` on a
pseudo-terminal of 100x30 (its output read as it comes), with --baseline
(16) more doors beside them whose consoles are elsewhere. Prints over the
same --seconds a watched door's CPU, an unwatched one's, and the wfc's own
beside that of 8 watched doors. Then --pages (10) callers page, one
after another on different doors: the time from the caller's page key
leaving the test to the wfc's screen showing the node as paging (its row's
"paging" on the pseudo-terminal).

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


class Wfc(Attacher):
    """`sumbrel wfc DIR` on a pseudo-terminal whose output is read as it
    comes; the moment each new output arrived is kept for the latency."""

    def __init__(self, sumbrel, directory):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        env = dict(os.environ, TERM="xterm")
        env.pop("SUMBREL_LOG", None)
        self.proc = subprocess.Popen([sumbrel, "wfc", directory], stdin=slave, stdout=slave, stderr=slave,
                                     env=env, start_new_session=True)
        os.close(slave)
        self.seen = b""
        self.total = 0  # bytes read so far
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
                self.total += len(chunk)

    def mark(self):
        with self.lock:
            return self.total

    def wait_after(self, mark, text, limit=10.0):
        """The moment text was read in what came after mark."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                new = self.seen[-(self.total - mark):] if self.total > mark else b""
                if text in new:
                    return time.perf_counter()
            time.sleep(0.0005)
        raise RuntimeError("the wfc never showed %r; it showed %r" % (text, self.seen[-2000:]))

    def close(self):
        if self.proc.poll() is None:
            os.write(self.master, b"q")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)


def node_doors(sumbrel, tmp, sockets, first, count):
    """count headless doors, nodes first.., their consoles in sockets."""
    doors = []
    for n in range(first, first + count):
        board = make_board(tmp, "node%d" % n)
        drop = os.path.join(board, "line", "DOOR.SYS")
        with open(drop, "rb") as f:
            lines = f.read().split(b"\r\n")
        lines[3] = str(n).encode()  # the node number
        with open(drop, "wb") as f:
            f.write(b"\r\n".join(lines))
        doors.append(headless_door(sumbrel, board, os.path.join(sockets, "node%d" % n)))
    return doors


def bench_wfc(sumbrel, seconds, count, baseline, pages):
    with tempfile.TemporaryDirectory(prefix="sumbrel-bench-") as tmp:
        watched_dir = os.path.join(tmp, "watched")
        other_dir = os.path.join(tmp, "unwatched")
        os.mkdir(watched_dir, 0o700)
        os.mkdir(other_dir, 0o700)
        watched, others = [], []
        wfc = None
        try:
            watched = node_doors(sumbrel, tmp, watched_dir, 1, count)
            others = node_doors(sumbrel, tmp, other_dir, count + 1, baseline)
            for d in watched + others:
                d.connect()
            for d in watched + others:
                d.wait(QUESTION)
            wfc = Wfc(sumbrel, watched_dir)
            wfc.wait(b"JOHN Q PUBLIC")
            time.sleep(2)  # every node's first state and frame, the welcome screens' last frames

            def cpu(doors):
                return sum(cpu_seconds(d.proc.pid) for d in doors)

            t0, c0, o0, w0 = time.monotonic(), cpu(watched), cpu(others), cpu_seconds(wfc.proc.pid)
            time.sleep(seconds)
            took = time.monotonic() - t0
            per_watched = (cpu(watched) - c0) / took / count
            per_other = (cpu(others) - o0) / took / baseline
            wfc_cpu = (cpu_seconds(wfc.proc.pid) - w0) / took
            print("%d headless doors at the page question watched by the wfc, %d beside them unwatched, %.1f s:"
                  % (count, baseline, took))
            print("  a watched door             %.4f%% of a core" % (100 * per_watched))
            print("  an unwatched door          %.4f%% of a core (watched / unwatched = %.2fx)"
                  % (100 * per_other, per_watched / max(per_other, 1e-12)))
            print("  the wfc itself             %.4f%% of a core = %.2f watched doors' (goal: under 8)"
                  % (100 * wfc_cpu, wfc_cpu / max(per_watched, 1e-12)))
            delays = []
            for d in watched[:pages]:
                mark = wfc.mark()
                sent = time.perf_counter()
                d.sock.sendall(b"Y\r")
                shown = wfc.wait_after(mark, b"paging")
                delays.append(1000 * (shown - sent))
                d.wait(b"Paging Sysop")
            delays.sort()
            print("  page to the wfc's screen   median %.1f ms, worst %.1f ms of %d (goal: under 100 ms)"
                  % (delays[len(delays) // 2], delays[-1], len(delays)))
        finally:
            if wfc is not None:
                wfc.close()
            for d in watched + others:
                d.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", nargs="?", choices=["consoles", "wfc"], default="consoles")
    p.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--doors", type=int, default=64)
    p.add_argument("--baseline", type=int, default=16)
    p.add_argument("--pages", type=int, default=10)
    a = p.parse_args()
    sumbrel = os.path.join(a.build, "sumbrel")
    if a.what == "wfc":
        bench_wfc(sumbrel, a.seconds, a.doors, a.baseline, a.pages)
        return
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
