#!/usr/bin/env python3
"""Play one scenario on sumbrel-sim and on the DOS build under DOSBox, and
compare the two.

usage: run_dos_scenario.py --sim SUMBREL_SIM --dos-run SUMBREL_DOS_RUN
                           --exe SUMBREL.EXE DIR

DIR holds script.sim and the files of drive C: (a folder of
tests/scenarios/ or tests/dos/). Each runner gets a fresh copy of the
folder. The exit line and the `--- caller` section, every byte the door sent
to the caller, must be the same on both; when DIR also holds `expected`, the
sim's output must match the sections it holds, as in the scenario tests.
Lines the DOS runner cannot play (expect-local) are skipped there with a
warning; the sim still plays them.

Exit status: 0 the same, 1 different (with a diff), 77 DOSBox or nasm is not
installed, or the DOS runner cannot make DOSBox a network namespace of its
own (it needs root or unprivileged user namespaces): the test is skipped.
"""

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import tempfile

NOT_ON_DRIVE = ("script.sim", "expected")
COMPARED = ("exit", "caller")
SKIPPED = 77
DOS_RUN_NO_NAMESPACE = 5
DOS_RUN_LIMIT = 120     # seconds of real time, within ctest's own limit


def sections(text):
    """The exit line and the sections of a runner's output, by name."""
    result = {"exit": []}
    name = "exit"
    for line in text.split("\n"):
        if line.startswith("--- "):
            name = line[4:]
            result[name] = []
        else:
            result[name].append(line)
    for lines in result.values():
        while lines and lines[-1] == "":
            lines.pop()
    return result


def run(cmd, folder):
    with tempfile.TemporaryDirectory(prefix="sumbrel-dos-scenario-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive, ignore=shutil.ignore_patterns(*NOT_ON_DRIVE))
        r = subprocess.run(cmd + ["--dir", drive, os.path.join(folder, "script.sim")],
                           cwd=drive, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("utf-8", errors="replace")


def differ(name, want, got, want_label, got_label):
    if want == got:
        return False
    print(f"--- {name} differs:")
    sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(
        want, got, want_label, got_label, lineterm=""))
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--dos-run", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("dir")
    a = ap.parse_args()
    a.sim, a.dos_run, a.exe, a.dir = map(os.path.abspath, (a.sim, a.dos_run, a.exe, a.dir))

    missing = [p for p in ("dosbox", "nasm") if shutil.which(p) is None]
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed (apt-get install dosbox nasm)")
        return SKIPPED
    if not os.path.isfile(a.exe):
        print(f"no DOS build at {a.exe}")
        return 1

    sim_status, sim_out, sim_err = run([a.sim], a.dir)
    dos_status, dos_out, dos_err = run(
        [sys.executable, a.dos_run, "--exe", a.exe, "--skip-unsupported",
         "--limit", str(DOS_RUN_LIMIT)], a.dir)
    sys.stderr.write(dos_err)
    if dos_status == DOS_RUN_NO_NAMESPACE:
        print("skipped: DOSBox cannot have a network namespace of its own here "
              "(root or unprivileged user namespaces needed)")
        return SKIPPED
    if sim_status not in (0, 3):
        print(f"sumbrel-sim: status {sim_status}\n{sim_err}")
        return 1
    if dos_status not in (0, 3):
        print(f"sumbrel-dos-run: status {dos_status}")
        return 1

    sim, dos = sections(sim_out), sections(dos_out)
    bad = sim_status != dos_status
    if bad:
        print(f"status: sumbrel-sim {sim_status}, sumbrel-dos-run {dos_status}")
    for name in COMPARED:
        bad |= differ(name, sim.get(name, []), dos.get(name, []), "sumbrel-sim", "sumbrel-dos-run")

    expected_path = os.path.join(a.dir, "expected")
    if os.path.isfile(expected_path):
        with open(expected_path, "rb") as f:
            expected = sections(f.read().decode("latin-1"))
        for name, lines in expected.items():
            if name == "exit" and not lines:
                continue
            bad |= differ(name, lines, sim.get(name, []), "expected", "sumbrel-sim")

    if bad:
        return 1
    print(f"same on both: {sim['exit'][0] if sim['exit'] else ''}, "
          f"{len(sim.get('caller', []))} lines to the caller")
    return 0


if __name__ == "__main__":
    sys.exit(main())
