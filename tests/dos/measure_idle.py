#!/usr/bin/env python3
"""DOSBox's CPU use while the DOS build waits at a prompt, with and without
the door's idle halt.

usage: measure_idle.py --dos-run SUMBREL_DOS_RUN --exe SUMBREL.EXE
                       [--seconds N] [--cycles auto|max|N] [DIR]

Plays a call in DIR (default: tests/scenarios/plain_decline) that stops at
the page question for N seconds (default 30), and reads the dosbox
process's user and system time from /proc/PID/stat over those seconds.
Then the same with a copy of SUMBREL.EXE whose idle halt (the one STI HLT
pair in the program) is made STI NOP, so the wait is a plain busy poll.
Prints both as a share of one core. Not a test: the numbers depend on the
machine.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

STI_HLT = b"\xfb\xf4"
STI_NOP = b"\xfb\x90"
SETTLE = 5.0        # from DOSBox's start to the prompt, with room to spare


def children(pid):
    """Pids whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime: fields 14 and 15 of stat, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(dos_run, exe, folder, seconds, cycles):
    script = (f'expect "(Y/n) " 60s\nwait {int(seconds + SETTLE + 5)}s\n'
              f'caller "N\\r"\nend 60s\n')
    with tempfile.TemporaryDirectory(prefix="sumbrel-idle-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive, ignore=shutil.ignore_patterns("script.sim", "expected"))
        script_path = os.path.join(tmp, "idle.sim")
        with open(script_path, "w") as f:
            f.write(script)
        runner = subprocess.Popen([sys.executable, dos_run, "--exe", exe, "--cycles", cycles,
                                   "--dir", drive, script_path],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        dosbox = None
        start = time.monotonic()
        while dosbox is None and runner.poll() is None and time.monotonic() - start < 20:
            found = [p for p in children(runner.pid) if open(f"/proc/{p}/comm").read().strip() == "dosbox"]
            dosbox = found[0] if found else None
            time.sleep(0.1)
        if dosbox is None:
            runner.kill()
            _, err = runner.communicate()
            raise RuntimeError("no dosbox process seen\n" + err.decode(errors="replace"))
        time.sleep(SETTLE)
        t0, c0 = time.monotonic(), cpu_seconds(dosbox)
        time.sleep(seconds)
        t1, c1 = time.monotonic(), cpu_seconds(dosbox)
        out, err = runner.communicate()
        if not out.startswith(b"exit 0"):
            raise RuntimeError("the call did not end as planned:\n" + out.decode(errors="replace")
                               + err.decode(errors="replace"))
    return (c1 - c0) / (t1 - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dos-run", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--cycles", default="auto")
    ap.add_argument("dir", nargs="?",
                    default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "..", "scenarios", "plain_decline"))
    a = ap.parse_args()
    with open(a.exe, "rb") as f:
        program = f.read()
    if program.count(STI_HLT) != 1:
        print(f"{a.exe}: {program.count(STI_HLT)} STI HLT pairs, not one: cannot take the halt out")
        return 1
    with tempfile.TemporaryDirectory(prefix="sumbrel-nohalt-") as tmp:
        busy_exe = os.path.join(tmp, "SUMBREL.EXE")
        with open(busy_exe, "wb") as f:
            f.write(program.replace(STI_HLT, STI_NOP))
        with_halt = measure(a.dos_run, os.path.abspath(a.exe), a.dir, a.seconds, a.cycles)
        without = measure(a.dos_run, busy_exe, a.dir, a.seconds, a.cycles)
    print(f"DOSBox (cycles={a.cycles}) at the page question, {a.seconds:.0f} s each, share of one core:")
    print(f"  with the idle halt:    {100 * with_halt:5.1f}%")
    print(f"  without (busy polls):  {100 * without:5.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
