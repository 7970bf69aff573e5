#!/usr/bin/env python3
"""The Windows build under Wine beside the Linux build, figure by figure
(not tests: they take minutes and their figures depend on the machine and
on Wine). docs/performance.md holds the results.

usage: windows_bench.py [--linux DIR] [--windows DIR] [--seconds N] [--keys N]
                        [--size BYTES] [--runs N] [FIGURE...]

  idle      CPU of each door waiting --seconds (60) at the page question,
            its terminal a pseudo-terminal; for the Windows door also
            Wine's own server (wineserver), which its waits go through
  echo      key to echo over a loopback telnet line, --keys (500) keys
  display   a --size (1 MB) WELCOME file to a loopback telnet caller on an
            unpaced line, page length 0
  startup   exec to the first byte on a tcp: line the door connects out
            on, --runs (20) times (the Windows build has no fd:N)
  sim       the --size (1 MB) WELCOME file through sumbrel-sim, --runs
            times: wall time

--linux DIR is a Linux build (default build/release), --windows DIR a
Windows one (default build/windows-release): its wine/ folder holds the
commands that run sumbrel.exe and sumbrel-sim.exe under Wine in the
build's own prefix (tests/windows/CMakeLists.txt makes them).
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import door_bench  # noqa: E402
from door_bench import QUESTION, Door, cpu_seconds, echo_delays, echo_summary, make_board, show  # noqa: E402

SOURCE = door_bench.SOURCE


def wineservers(prefix):
    """The wineserver processes of a prefix (by the WINEPREFIX they run with)."""
    want = ("WINEPREFIX=" + os.path.realpath(prefix)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


class WarmWine:
    """Wine's server for the prefix started before the figures and kept for
    all of them, with its own processes (services, devices) started by a
    first program whose output goes nowhere: the first program of a cold
    prefix would otherwise hand them its standard output, and a reader of
    that pipe would wait for the server's end. Ended at the end."""

    def __init__(self, prefix):
        self.env = dict(os.environ, WINEPREFIX=os.path.realpath(prefix), WINEDEBUG="-all")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wine", "cmd.exe", "/c", "exit"], **quiet)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def doors(a):
    """(name, sumbrel command, Wine prefix or None) of each build."""
    out = []
    if a.linux:
        out.append(("Linux", os.path.join(a.linux, "sumbrel"), None))
    if a.windows:
        out.append(("Windows under Wine", os.path.join(a.windows, "wine", "sumbrel"),
                    os.path.join(a.windows, "wineprefix")))
    return out


def idle(a, tmp):
    for name, sumbrel, prefix in doors(a):
        door = Door(sumbrel, make_board(tmp, "idle-" + name.split()[0]))
        try:
            door.connect(30)
            door.wait(QUESTION)
            time.sleep(3)
            servers = wineservers(prefix) if prefix else []
            t0 = time.monotonic()
            d0 = cpu_seconds(door.proc.pid)
            s0 = sum(cpu_seconds(p) for p in servers)
            time.sleep(a.seconds)
            d1 = cpu_seconds(door.proc.pid)
            s1 = sum(cpu_seconds(p) for p in servers)
            took = time.monotonic() - t0
            line = "%-19s door %.3f s CPU (%.3f%% of a core)" % (name, d1 - d0, 100 * (d1 - d0) / took)
            if prefix:
                line += ", wineserver %.3f s (%.3f%%)" % (s1 - s0, 100 * (s1 - s0) / took)
            print(line + " over %.1f s" % took)
        finally:
            door.close()


def echo(a, tmp):
    for name, sumbrel, _ in doors(a):
        delays = echo_delays(sumbrel, make_board(tmp, "echo-" + name.split()[0], rate=38400), a.keys)
        print("%-19s key to echo, unpaced, %s" % (name, echo_summary(delays)))


def display(a, tmp):
    for name, sumbrel, _ in doors(a):
        board = make_board(tmp, "display-" + name.split()[0], rate=38400, page_length=0,
                           welcome=door_bench.text_file(a.size))
        got, took, _, cpu = show(sumbrel, board, a.size, b"The quick brown fox")
        print("%-19s %d bytes unpaced in %.3f s: %.2f MB/s; door CPU %.3f s" % (name, got, took, got / took / 1e6, cpu))


def startup(a, tmp):
    for name, sumbrel, _ in doors(a):
        board = make_board(tmp, "startup-" + name.split()[0], rate=38400)
        took = []
        for _ in range(a.runs):
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            env = dict(os.environ, SUMBREL_COM1="tcp:127.0.0.1:%d,telnet" % listener.getsockname()[1],
                       SUMBREL_SOUND="off")
            null = open(os.devnull, "r+b")
            t = time.perf_counter()
            proc = subprocess.Popen([sumbrel, "line/SUMBREL.CNF"], cwd=board, env=env, stdin=null, stdout=null,
                                    stderr=null)
            conn, _ = listener.accept()
            conn.recv(1)
            took.append((time.perf_counter() - t) * 1000)
            conn.close()  # the caller hangs up: the door ends with 157
            proc.wait(30)
            listener.close()
            null.close()
        took.sort()
        print("%-19s exec to the first byte on a tcp: line, %d runs: median %.1f ms, max %.1f ms"
              % (name, len(took), statistics.median(took), took[-1]))


def sim(a, tmp):
    builds = []
    if a.linux:
        builds.append(("Linux", os.path.join(a.linux, "sumbrel-sim")))
    if a.windows:
        builds.append(("Windows under Wine", os.path.join(a.windows, "wine", "sumbrel-sim")))
    for name, program in builds:
        board = make_board(tmp, "sim-" + name.split()[0], rate=38400, page_length=0,
                           welcome=door_bench.text_file(a.size))
        took = sorted(door_bench.sim_show(program, board, a.size)[0] for _ in range(a.runs))
        print("%-19s %d bytes through sumbrel-sim, %d runs: median %.3f s = %.2f MB/s"
              % (name, a.size, a.runs, statistics.median(took), a.size / statistics.median(took) / 1e6))


FIGURES = {"idle": idle, "echo": echo, "display": display, "startup": startup, "sim": sim}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("figures", nargs="*", default=list(FIGURES), choices=list(FIGURES))
    p.add_argument("--linux", default=os.path.join(SOURCE, "build", "release"))
    p.add_argument("--windows", default=os.path.join(SOURCE, "build", "windows-release"))
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--keys", type=int, default=500)
    p.add_argument("--size", type=int, default=1 << 20)
    p.add_argument("--runs", type=int, default=20)
    a = p.parse_args()
    print(door_bench.machine())
    warm = WarmWine(os.path.join(a.windows, "wineprefix")) if a.windows else None
    try:
        with tempfile.TemporaryDirectory(prefix="sumbrel-winbench-") as tmp:
            for f in a.figures:
                FIGURES[f](a, tmp)
    finally:
        if warm:
            warm.close()


if __name__ == "__main__":
    main()
