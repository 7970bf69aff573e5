#!/usr/bin/env python3
"""Every scenario gives the same output on every build of sumbrel-sim.

usage: same_sim_output.py --source SOURCE REFERENCE_SIM OTHER_SIM...

Runs each scenario folder (tests/scenarios/*, tests/dos/*: a script.sim and
the files of drive C:) and examples/board/call.sim through each sumbrel-sim,
each run in a fresh copy of its folder, and compares the exit status and
every byte of standard output with the first sim's. A cross build passes
the build machine's own sim first (amd64) and its own debug and release
sims after it, run under qemu-user: the door's code must behave the same on
every processor and at every optimisation.
"""

import argparse
import concurrent.futures
import difflib
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenario  # noqa: E402


def scenarios(source):
    found = []
    for pattern in ("tests/scenarios/*/script.sim", "tests/dos/*/script.sim", "examples/board/call.sim"):
        for script in sorted(glob.glob(os.path.join(source, pattern))):
            found.append((os.path.dirname(script), script))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("sims", nargs="+")
    args = parser.parse_args()
    if len(args.sims) < 2:
        parser.error("a reference sim and at least one other")
    # Each runs in its scenario's copy: a path from here must not depend on the folder.
    args.sims = [os.path.abspath(s) if os.sep in s else s for s in args.sims]
    cases = scenarios(args.source)
    if not cases:
        print("no scenarios under " + args.source)
        return 1
    runs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for folder, script in cases:
            for sim in args.sims:
                runs[(script, sim)] = pool.submit(run_scenario.run_once, sim, folder, script)
    failed = 0
    for folder, script in cases:
        name = os.path.relpath(script, args.source)
        want = runs[(script, args.sims[0])].result()
        for sim in args.sims[1:]:
            got = runs[(script, sim)].result()
            if got.returncode == want.returncode and got.stdout == want.stdout:
                continue
            failed += 1
            print(f"{name}: {sim} differs from {args.sims[0]} (status {got.returncode}, wanted {want.returncode})")
            diff = difflib.unified_diff(want.stdout.decode("latin-1").splitlines(),
                                        got.stdout.decode("latin-1").splitlines(), "reference", sim, lineterm="")
            for line in list(diff)[:40]:
                print("  " + line)
    compared = len(cases) * (len(args.sims) - 1)
    print(f"{compared - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
