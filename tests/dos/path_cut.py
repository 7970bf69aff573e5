#!/usr/bin/env python3
"""A drop directory longer than the DOS build keeps, under DOSBox.

usage: path_cut.py --dos-run SUMBREL_DOS_RUN --exe SUMBREL.EXE

The configuration's first line names a drop directory of 53 characters,
4 more than the DOS build keeps; a second run names one of 49, which it
keeps whole. Neither folder holds DOOR.SYS. The long one's cut is said in
one line on the DOS screen, and otherwise the program does what it does
with the short one: the same exit code, nothing to the caller, the same
screen below that line ("Could Not Read DOOR.SYS").

Exit status: 0 as said, 1 otherwise, 77 when the DOS runner cannot run
DOSBox here (as run_dos_scenario.py).
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_dos_scenario import DOS_RUN_LIMIT, DOS_RUN_NO_NAMESPACE, SKIPPED, sections  # noqa: E402

SAID = "Drop File Directory Is 53 Characters, Longer Than 49"
# The rest of the example configuration's items, after the drop directory.
CONFIG_REST = b"Test BBS\r\n0\r\n4\r\n3E8\r\n0\r\n0\r\npassword\r\n10\r\nACCESS.LST\r\n00:00-23:59\r\n0\r\n"


def run(args, drop_dir):
    with tempfile.TemporaryDirectory(prefix="sumbrel-dos-pathcut-") as tmp:
        drive = os.path.join(tmp, "c")
        os.makedirs(drive)
        with open(os.path.join(drive, "SUMBREL.CNF"), "wb") as f:
            f.write(drop_dir.encode() + b"\r\n" + CONFIG_REST)
        script = os.path.join(tmp, "script.sim")
        with open(script, "w") as f:
            f.write("end 30s\n")
        r = subprocess.run(["python3", args.dos_run, "--exe", args.exe, "--limit", str(DOS_RUN_LIMIT),
                            "--dir", drive, script], cwd=drive, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode in (4, DOS_RUN_NO_NAMESPACE):
        print(r.stderr.decode(errors="replace").strip())
        sys.exit(SKIPPED)
    if r.returncode != 0:
        print("sumbrel-dos-run: status %d\n%s" % (r.returncode, r.stderr.decode(errors="replace")))
        sys.exit(1)
    return sections(r.stdout.decode("utf-8"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dos-run", required=True)
    parser.add_argument("--exe", required=True)
    args = parser.parse_args()
    short = "C:\\" + "NODE0001\\" * 4 + "ABCDEFGHIJ"
    long = short + "KLMN"
    kept, cut = run(args, short), run(args, long)
    problems = []
    for name in ("exit", "caller"):
        if kept[name] != cut[name]:
            problems.append("%s: %r with the cut directory, %r with the kept one" % (name, cut[name], kept[name]))
    screen = [row.rstrip() for row in cut.get("screen", [])]
    want = [SAID] + [row.rstrip() for row in kept.get("screen", [])][:-1]
    if screen != want:
        problems.append("the screen:\n%s\nwanted:\n%s" % ("\n".join(screen), "\n".join(want)))
    if "Could Not Read DOOR.SYS" not in want:
        problems.append("the kept directory's run did not say it cannot read DOOR.SYS:\n" + "\n".join(want))
    print("exit: %s; the screen's first rows:\n%s" % (cut["exit"], "\n".join(screen[:5])))
    if problems:
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
