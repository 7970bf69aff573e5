#!/usr/bin/env python3
"""call_log_soak.py SOAK [sumbrel-soak's arguments]: runs tools/sumbrel-soak
with --log in a fresh temporary folder of its own, so that the log holds
this run's calls alone and the run can go beside any other test."""

import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-soak-")
    try:
        return subprocess.run([sys.executable, argv[1], "--log", os.path.join(tmp, "calls.db")] + argv[2:]).returncode
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
