#!/usr/bin/env python3
"""The systemd user unit of `sumbrel web` (dist/sumbrel-web.service.in),
as the build made it beside its programs.

usage: web_service.py --sumbrel PATH --source DIR

`systemd-analyze verify --user` finds nothing to say of it (its
documentation, sumbrel(1), found as installed); `systemd-analyze security`
rates its sandbox at most 2.0 ("OK": no new privileges, a read-only
system, a private /tmp, only Unix and IP sockets and the rest); its
listening address is a loopback one; and its ExecStart, run as the
service manager would (its Environment expanded, the port made 0, the
runtime and configuration folders the unit asks for), serves the sign-in
page there.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
from run_e2e import Failure  # noqa: E402
from web_e2e import LISTENING, PASSWORD, http, wait_until  # noqa: E402

MOST_EXPOSURE = 2.0


def service_lines(path):
    """The [Service] section's settings, in order, as (key, value)."""
    out, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and line and not line.startswith("#"):
                key, _, value = line.partition("=")
                out.append((key, value))
    return out


def check(a):
    unit = os.path.join(os.path.dirname(a.sumbrel), "sumbrel-web.service")
    tmp = tempfile.mkdtemp(prefix="sumbrel-service-")
    try:
        runtime = os.path.join(tmp, "run")
        man = os.path.join(tmp, "man", "man1")
        os.makedirs(man)
        os.mkdir(runtime, 0o700)
        shutil.copy(os.path.join(a.source, "docs", "sumbrel.1"), man)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(tmp, "man"))
        r = subprocess.run(["systemd-analyze", "verify", "--user", unit], env=env, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0 or r.stdout.strip() or r.stderr.strip():
            raise Failure("systemd-analyze verify: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))
        r = subprocess.run(["systemd-analyze", "security", "--user", "--offline=yes", unit], env=env,
                           capture_output=True, text=True, timeout=60)
        rated = [line for line in r.stdout.splitlines() if "Overall exposure level" in line]
        if r.returncode != 0 or not rated:
            raise Failure("systemd-analyze security: status %d, %r" % (r.returncode, r.stderr))
        exposure = float(rated[0].split(":")[1].split()[0])
        if exposure > MOST_EXPOSURE:
            raise Failure("the unit's exposure is %.1f, over %.1f: %s" % (exposure, MOST_EXPOSURE, r.stdout))

        settings = service_lines(unit)
        env_words = dict(w.split("=", 1) for k, v in settings if k == "Environment" for w in shlex.split(v))
        listen = env_words.get("SUMBREL_WEB_LISTEN", "")
        if not listen.startswith("127.0.0.1:"):
            raise Failure("the unit listens on %r by default, not a loopback address" % listen)
        env_words["SUMBREL_WEB_LISTEN"] = "127.0.0.1:0"
        command = [w.replace("${SUMBREL_WEB_LISTEN}", env_words["SUMBREL_WEB_LISTEN"])
                   for w in shlex.split(dict(settings)["ExecStart"])]
        # What RuntimeDirectory= and ConfigurationDirectory= make.
        config = os.path.join(tmp, "config")
        os.mkdir(os.path.join(runtime, "sumbrel"), 0o700)
        os.makedirs(os.path.join(config, "sumbrel"), 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=config)
        r = subprocess.run([a.sumbrel, "web", "--set-password"], env=env, input=PASSWORD + "\n", text=True,
                           capture_output=True, timeout=30)
        if r.returncode != 0:
            raise Failure("--set-password: %d %s" % (r.returncode, r.stderr))
        errors = os.path.join(tmp, "web.stderr")
        with open(errors, "wb") as err:
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err, start_new_session=True)
        try:
            def said():
                with open(errors, "rb") as f:
                    return f.read().decode(errors="replace")
            found = wait_until("the unit's command listening; stderr: " + said(),
                               lambda: LISTENING.search(said()) or proc.poll() is not None)
            if proc.poll() is not None:
                raise Failure("the unit's command %r ended at start: %s" % (command, said()))

            class Where:
                host, port = found.group(2), int(found.group(3))
            status, _, body = http(Where, "GET", "/login")
            if found.group(2) != "127.0.0.1" or status != 200 or b"password" not in body.lower():
                raise Failure("the unit's web at %s: %d %r" % (found.group(0), status, body[:200]))
        finally:
            proc.terminate()
            proc.wait(10)
        print("verified, exposure %.1f, the sign-in page on %s" % (exposure, found.group(0)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description="sumbrel web's systemd unit", usage=__doc__)
    p.add_argument("--sumbrel", required=True)
    p.add_argument("--source", required=True)
    a = p.parse_args(argv[1:])
    a.sumbrel = os.path.abspath(a.sumbrel)
    if shutil.which("systemd-analyze") is None:
        print("missing: systemd-analyze (make deps installs systemd)")
        return 77
    return run_e2e.report(lambda: check(a))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
