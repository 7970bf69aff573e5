#!/usr/bin/env python3
"""The Windows zip as a sysop unpacks it: make package-windows's target,
built in the build tree, then unpacked into a fresh folder.

usage: package_test.py BUILD WINE_RUN PREFIX

The zip holds one folder with sumbrel.exe, sumbrel-sim.exe, the manual and
README as Windows text (CR LF) and the example board; sumbrel-sim.exe from
it, run from the unpacked board under Wine, plays the board's example call
to its end (exit 0) and the caller is handed back to the board.
"""

import glob
import os
import subprocess
import sys
import tempfile
import zipfile

WANTED = ["sumbrel.exe", "sumbrel-sim.exe", "SUMBREL.TXT", "SUMBREL-SIM.TXT", "README.TXT",
          "examples/board/SUMBREL.CNF", "examples/board/DOOR.SYS", "examples/board/call.sim",
          "examples/board/line/SUMBREL.CNF", "examples/board/local/DOOR.SYS"]


def fail(text):
    print("package: " + text)
    return 1


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    build, wine_run, prefix = argv[1:]
    made = subprocess.run(["cmake", "--build", build, "--target", "package-windows"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        return fail("the target failed:\n" + made.stdout.decode(errors="replace"))
    zips = glob.glob(os.path.join(build, "sumbrel-*-windows-x64.zip"))
    if len(zips) != 1:
        return fail("wanted one zip in %s, found %s" % (build, zips))
    with tempfile.TemporaryDirectory(prefix="sumbrel-package-") as tmp:
        with zipfile.ZipFile(zips[0]) as z:
            names = z.namelist()
            top = {n.split("/")[0] for n in names}
            if len(top) != 1:
                return fail("the zip holds %s, not one folder" % sorted(top))
            z.extractall(tmp)
        root = os.path.join(tmp, top.pop())
        for name in WANTED:
            if not os.path.isfile(os.path.join(root, name)):
                return fail("%s is missing; the zip holds %s" % (name, names))
        for name in ("SUMBREL.TXT", "README.TXT"):
            with open(os.path.join(root, name), "rb") as f:
                text = f.read()
            if text.count(b"\n") == 0 or text.count(b"\n") != text.count(b"\r\n"):
                return fail("%s has lines not ended by CR LF" % name)
        with open(os.path.join(root, "README.TXT"), "rb") as f:
            if b"Running the door on a Windows board" not in f.read():
                return fail("README.TXT has no section on Windows boards")
        board = os.path.join(root, "examples", "board")
        run = subprocess.run([wine_run, prefix, os.path.join(root, "sumbrel-sim.exe"), "call.sim"], cwd=board,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        out = run.stdout.decode("utf-8", errors="replace")
        if run.returncode != 0 or not out.startswith("exit 0\n") or \
                "Returning to The Sumbrel Test Board." not in out:
            return fail("the example call through the zip's sumbrel-sim.exe: status %d\n%s\n%s"
                        % (run.returncode, out[:2000], run.stderr.decode(errors="replace")))
    print("%s: %d files, the example call plays" % (os.path.basename(zips[0]), len(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
