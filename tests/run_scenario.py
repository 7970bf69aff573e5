#!/usr/bin/env python3
"""Run one scenario folder through sumbrel-sim and compare its output.

usage: run_scenario.py [--same-as OTHER_SIM] SUMBREL_SIM DIR
       run_scenario.py --status CODE SUMBREL_SIM ARG...

DIR holds script.sim, `expected` and the files of drive C:. The folder is
copied to a fresh temporary folder (so the door's writes never touch the
source tree), sumbrel-sim runs the script there, and every section that
`expected` holds is compared whole with the same section of the output: the
exit line (the lines before the first `--- ` header) and each `--- NAME`
section. A section absent from `expected` is not compared. The script is
run twice, each time in a fresh copy, and the two outputs must be the same
byte for byte: a run depends on nothing but its script and its files.

With --same-as, OTHER_SIM (another build of sumbrel-sim: the Linux build
beside the Windows one) runs the script as well, in a fresh copy, and its
whole output and exit status must be the first run's, byte for byte.

With --status, sumbrel-sim runs with the given arguments and must end with
that exit status and a message on standard error (a malformed script, a
missing file).
"""

import difflib
import os
import shutil
import subprocess
import sys
import tempfile

HEADERS = ("caller", "local", "screen", "attrs", "speaker", "machine")
EXIT_SECTION = "exit"
# The runner's own files, which are not part of drive C:.
NOT_ON_DRIVE = ("script.sim", "expected")


def sections(text):
    """Split sumbrel-sim output (or an expected file) into named sections."""
    result = {}
    name = EXIT_SECTION
    lines = []
    for line in text.split("\n"):
        if line.startswith("--- ") and line[4:] in HEADERS:
            if name != EXIT_SECTION or lines:
                result[name] = lines
            name = line[4:]
            lines = []
        else:
            lines.append(line)
    result[name] = lines
    # The text's final line end leaves an empty last line: not content.
    for lines in result.values():
        while lines and lines[-1] == "":
            lines.pop()
    return result


def run_once(sim, folder, script):
    with tempfile.TemporaryDirectory(prefix="sumbrel-scenario-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive, ignore=shutil.ignore_patterns(*NOT_ON_DRIVE))
        return subprocess.run([sim, "--dir", drive, script], cwd=drive,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def check_status(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    want, cmd = int(argv[2]), argv[3:]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = run.stderr.decode("utf-8", errors="replace")
    if run.returncode != want or not err.strip():
        print(f"{' '.join(cmd)}: status {run.returncode}, wanted {want} with a message")
        print("stderr:", err, end="")
        return 1
    print(f"status {want}: {err.strip()}")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--status":
        return check_status(argv)
    other = None
    if len(argv) > 2 and argv[1] == "--same-as":
        other = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    sim, folder = argv[1], argv[2]
    with open(os.path.join(folder, "expected"), encoding="utf-8") as f:
        expected = sections(f.read())
    script = os.path.abspath(os.path.join(folder, "script.sim"))
    run = run_once(sim, folder, script)
    again = run_once(sim, folder, script)
    out = run.stdout.decode("utf-8", errors="replace")
    err = run.stderr.decode("utf-8", errors="replace")
    name = os.path.basename(os.path.normpath(folder))
    if run.returncode not in (0, 3):
        print(f"scenario {name}: sumbrel-sim exited with {run.returncode}")
        print(err, end="")
        return 1
    actual = sections(out)
    failed = False
    if again.stdout != run.stdout or again.returncode != run.returncode:
        failed = True
        print(f"scenario {name}: a second run gave other output (- first, + second):")
        second = again.stdout.decode("utf-8", errors="replace")
        for line in difflib.unified_diff(out.split("\n"), second.split("\n"), "first", "second",
                                         lineterm="", n=2):
            print(line)
    if other is not None:
        theirs = run_once(other, folder, script)
        if theirs.stdout != run.stdout or theirs.returncode != run.returncode:
            failed = True
            print(f"scenario {name}: {other} gave other output, status {theirs.returncode} "
                  f"for {run.returncode} (- this build, + that one):")
            that = theirs.stdout.decode("utf-8", errors="replace")
            for line in difflib.unified_diff(out.split("\n"), that.split("\n"), "this", "that",
                                             lineterm="", n=2):
                print(line)
    for section, want in expected.items():
        if section == EXIT_SECTION and not want:
            continue
        got = actual.get(section, [])
        if got == want:
            continue
        failed = True
        title = "exit line" if section == EXIT_SECTION else f"--- {section}"
        print(f"scenario {name}: {title} differs (- expected, + actual):")
        for line in difflib.unified_diff(want, got, "expected", "actual", lineterm="", n=2):
            print(line)
    if failed:
        if err:
            print("stderr:")
            print(err, end="")
        return 1
    print(f"scenario {name}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
