#!/usr/bin/env python3
"""End-to-end tests of the sysop's page hook (SUMBREL_PAGE_HOOK).

usage: page_hook.py TEST [NAME] --sumbrel PATH [--sim PATH] [--host-run PATH] [--source DIR]

Tests:
  events       a headless door (no terminal, standard input /dev/null, as a
               board's daemon starts it) with a caller on a socket: the hook
               runs within a second of the page's start with the facts in
               its environment (a hostile topic included, never run as
               shell text), in a process group of its own, without the
               caller's socket, its output nowhere near the caller or the
               door's standard output; page-end comes with "aborted" for
               the caller's Ctrl-K and "hangup" when the caller hangs up
  reports      a hook that is not there: one line on standard error for
               each run, and the call goes on
  outcomes     "answered" (the sysop's Ctrl-F10) and "unanswered" (the page
               runs out), through sumbrel-host-run
  misbehaving  hooks that hang, exit 127 or write 1 MB: the caller's bytes
               and the exit are those of sumbrel-sim for the page scenarios,
               the calls of each scenario side by side
With NAME (outcomes and misbehaving), only that scenario of theirs.

The hook is a small shell script that writes its environment, its
descriptors and its process group to files and then names its event on a
FIFO the test reads: each wait is on that FIFO, the door's exit or the
caller's bytes, bounded in time.
"""

import concurrent.futures
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import Failure, parse_args, report, sections  # noqa: E402

PAGE_QUESTION = b"(Y/n) "
TOPIC_LABEL = b"Topic : "
PAGING = b"Paging Sysop ."
# Shell text in a topic must reach the hook as plain text.
HOSTILE_TOPIC = 'Hi $(touch pwned) `touch pwned2` "q" \'s\';exit 3'
assert len(HOSTILE_TOPIC) <= 50  # the door takes 50 characters
HOOK_MARK = "HOOK-OUTPUT-MARK"
RECORDING_HOOK = r"""#!/bin/sh
d='%(dir)s'
env | grep '^SUMBREL_' | LC_ALL=C sort > "$d/env.$SUMBREL_EVENT"
ls -l /proc/$$/fd > "$d/fd.$SUMBREL_EVENT" 2>&1
cut -d' ' -f5 /proc/$$/stat > "$d/pgid.$SUMBREL_EVENT"
echo %(mark)s
echo %(mark)s >&2
echo "$SUMBREL_EVENT" > "$d/fifo"
"""


class Hook:
    """A folder with the recording hook and the FIFO it names its events on."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sumbrel-hook-")
        self.fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(self.fifo, 0o600)
        # Held open for reading (and writing, so that it never reads as ended
        # between two hooks), so a hook's open for writing never blocks.
        self.fd = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK)
        self.buffer = b""
        script = os.path.join(self.dir, "hook.sh")
        with open(script, "w") as f:
            f.write(RECORDING_HOOK % {"dir": self.dir, "mark": HOOK_MARK})
        self.command = "sh " + script

    def wait_event(self, limit):
        end = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise Failure("the hook named no event within %.1f s (files: %s)" % (limit, sorted(os.listdir(self.dir))))
            self.buffer += os.read(self.fd, 256)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def env(self, event):
        with open(os.path.join(self.dir, "env." + event)) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def text(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def close(self):
        os.close(self.fd)
        shutil.rmtree(self.dir, ignore_errors=True)


class HeadlessDoor:
    """The door as a board's daemon starts it: no terminal, standard input
    /dev/null, standard output and error into files; the caller on a
    socket the door connects to (SUMBREL_COM1=tcp:...)."""

    def __init__(self, sumbrel, source, hook_command, topic=True):
        self.tmp = tempfile.mkdtemp(prefix="sumbrel-e2e-")
        self.board = os.path.join(self.tmp, "board")
        shutil.copytree(os.path.join(source, "examples", "board"), self.board)
        if topic:
            cnf = os.path.join(self.board, "line", "SUMBREL.CNF")
            with open(cnf, "rb") as f:
                lines = f.read().split(b"\r\n")
            # The last item asks the caller for a topic.
            lines[11] = b"1"
            with open(cnf, "wb") as f:
                f.write(b"\r\n".join(lines))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.console = os.path.join(self.tmp, "console.sock")
        env = dict(os.environ)
        env.update({"SUMBREL_COM1": "tcp:127.0.0.1:%d" % listener.getsockname()[1], "SUMBREL_SOUND": "off",
                    "SUMBREL_PAGE_HOOK": hook_command, "SUMBREL_CONSOLE": self.console})
        for n in (2, 3, 4):
            env["SUMBREL_COM%d" % n] = "none"
        self.stdout = open(os.path.join(self.tmp, "stdout"), "wb")
        self.stderr = open(os.path.join(self.tmp, "stderr"), "wb")
        self.proc = subprocess.Popen([sumbrel, "line/SUMBREL.CNF"], cwd=self.board, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr,
                                     start_new_session=True)
        listener.settimeout(10)
        try:
            self.caller, _ = listener.accept()
        except socket.timeout:
            raise Failure("the door never called the test's socket")
        finally:
            listener.close()
        self.received = b""
        self.seen = 0

    def expect(self, text, limit=15.0):
        """Waits for text on the caller's line after what was expected last;
        returns the moment it came."""
        end = time.monotonic() + limit
        while True:
            at = self.received.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return time.monotonic()
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.caller], [], [], left)[0]:
                raise Failure("%r never came to the caller; last bytes: %r" % (text, self.received[-300:]))
            chunk = self.caller.recv(4096)
            if not chunk:
                raise Failure("the door hung up waiting for %r" % text)
            self.received += chunk

    def send(self, data):
        self.caller.sendall(data)

    def hang_up(self):
        self.caller.close()

    def wait_exit(self, limit=15.0):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure("the door did not end")

    def output(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def check_env(hook, event, want):
    env = hook.env(event)
    for name, value in want.items():
        if env.get(name) != value:
            raise Failure("%s at %s is %r, not %r (all: %r)" % (name, event, env.get(name), value, env))
    if event == "page" and "SUMBREL_OUTCOME" in env:
        raise Failure("SUMBREL_OUTCOME at page: %r" % env)


def check_process(hook, event, door):
    fds = hook.text("fd." + event)
    if "socket:" in fds:
        raise Failure("a socket leaked into the hook at %s:\n%s" % (event, fds))
    if not any(line.split()[-3:] == ["0", "->", "/dev/null"] for line in fds.splitlines()):
        raise Failure("the hook's standard input is not /dev/null:\n" + fds)
    pgid = int(hook.text("pgid." + event))
    # The door leads a session and a process group of its own.
    if pgid == door.proc.pid:
        raise Failure("the hook runs in the door's process group")


def events(args):
    hook = Hook()
    door = HeadlessDoor(args["sumbrel"], args["source"], hook.command)
    try:
        facts = {"SUMBREL_NODE": "1", "SUMBREL_CALLER": "JOHN Q PUBLIC", "SUMBREL_CONSOLE": door.console}
        door.expect(PAGE_QUESTION)
        door.send(b"y\r")
        door.expect(TOPIC_LABEL)
        door.send(HOSTILE_TOPIC.encode() + b"\r")
        started = door.expect(PAGING)
        if hook.wait_event(5.0) != "page":
            raise Failure("the first event is not page")
        took = time.monotonic() - started
        print("the hook named the page %.3f s after the caller saw it start" % took)
        if took > 1.0:
            raise Failure("the hook ran %.2f s after the page's start" % took)
        check_env(hook, "page", dict(facts, SUMBREL_EVENT="page", SUMBREL_TOPIC=HOSTILE_TOPIC))
        check_process(hook, "page", door)
        for made in ("pwned", "pwned2"):
            if os.path.exists(os.path.join(door.board, made)) or os.path.exists(os.path.join(hook.dir, made)):
                raise Failure("the topic ran as shell text")

        door.send(b"\x0b")  # Ctrl-K
        if hook.wait_event(5.0) != "page-end":
            raise Failure("no page-end after Ctrl-K")
        check_env(hook, "page-end", dict(facts, SUMBREL_EVENT="page-end", SUMBREL_OUTCOME="aborted",
                                         SUMBREL_TOPIC=HOSTILE_TOPIC))

        # A second page, without a topic, ended by the caller's hang-up.
        door.expect(PAGE_QUESTION)
        door.send(b"y\r")
        door.expect(TOPIC_LABEL)
        door.send(b"\r")
        door.expect(PAGING)
        if hook.wait_event(5.0) != "page":
            raise Failure("the second page ran no hook")
        check_env(hook, "page", dict(facts, SUMBREL_TOPIC=""))
        door.hang_up()
        code = door.wait_exit()
        if code != 157:
            raise Failure("the door ended with %d after the hang-up, not 157" % code)
        if hook.wait_event(5.0) != "page-end":
            raise Failure("no page-end after the hang-up")
        check_env(hook, "page-end", dict(facts, SUMBREL_OUTCOME="hangup"))
        check_process(hook, "page-end", door)

        if HOOK_MARK.encode() in door.received or HOOK_MARK.encode() in door.output("stdout"):
            raise Failure("the hook's output reached the caller or the door's standard output")
        if b"page hook" in door.output("stderr"):
            raise Failure("a hook that worked was reported: %r" % door.output("stderr"))
    finally:
        door.close()
        hook.close()


def reports(args):
    door = HeadlessDoor(args["sumbrel"], args["source"], "/no/such/hook --with 'args'", topic=False)
    try:
        door.expect(PAGE_QUESTION)
        door.send(b"y\r")
        door.expect(PAGING)
        door.send(b"\x0b")
        door.expect(PAGE_QUESTION)
        door.send(b"n\r")
        code = door.wait_exit()
        if code != 0:
            raise Failure("the door ended with %d, not 0" % code)
        lines = [l for l in door.output("stderr").decode(errors="replace").splitlines() if "page hook" in l]
        print("\n".join(lines))
        want = ["sumbrel: page hook at %s exited with 127 (command not found)" % e for e in ("page", "page-end")]
        if lines != want:
            raise Failure("the reports are not one line each: %r" % lines)
    finally:
        door.close()


def run_scenario(args, tool, name, hook_command):
    folder = os.path.join(args["source"], "tests", "scenarios", name)
    env = dict(os.environ)
    env.pop("SUMBREL_PAGE_HOOK", None)
    if hook_command is not None:
        env["SUMBREL_PAGE_HOOK"] = hook_command
    with tempfile.TemporaryDirectory(prefix="sumbrel-e2e-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive, ignore=shutil.ignore_patterns("script.sim", "expected"))
        r = subprocess.run(tool + ["--dir", drive, os.path.join(folder, "script.sim")], cwd=drive, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=150)
    return sections(r.stdout.decode("utf-8", errors="replace"))


def host_run(args):
    return [sys.executable, args["host_run"], "--sumbrel", args["sumbrel"]]


OUTCOMES = (("page_answered_chat", "answered"), ("page_runs_out", "unanswered"))
MISBEHAVING_SCENARIOS = ("page_abort_caller", "page_answered_chat", "page_runs_out")


def chosen(args, names):
    """The scenarios a test runs: all of names, or the one NAME given."""
    if args["name"] is None:
        return list(names)
    if args["name"] not in names:
        raise Failure("%s is not one of this test's scenarios: %s" % (args["name"], " ".join(names)))
    return [args["name"]]


def outcomes(args):
    want = dict(OUTCOMES)
    for name in chosen(args, [n for n, _ in OUTCOMES]):
        hook = Hook()
        try:
            host = run_scenario(args, host_run(args), name, hook.command)
            if host.get("exit") != ["exit 0"]:
                raise Failure("%s: %r" % (name, host.get("exit")))
            got = [hook.wait_event(5.0), hook.wait_event(5.0)]
            if got != ["page", "page-end"]:
                raise Failure("%s: events %r" % (name, got))
            check_env(hook, "page-end", {"SUMBREL_OUTCOME": want[name]})
            print("%s: page-end %s" % (name, want[name]))
        finally:
            hook.close()


def misbehaving(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-hooks-")
    pids = os.path.join(tmp, "pids")
    hooks = {
        # Its pid first, so the test can end it (the door leaves it running).
        "hangs": "echo $$ >> %s; exec sleep 600" % pids,
        "exits 127": "/no/such/program",
        "writes 1 MB": "head -c 1048576 /dev/zero | tr '\\0' x; head -c 1048576 /dev/zero >&2",
    }
    calls = []
    for name in chosen(args, MISBEHAVING_SCENARIOS):
        for what in hooks:
            if name == "page_runs_out" and what != "hangs":
                continue  # the longest scenario, once: with the hook that outlives the page
            calls.append((name, what))
    failed = []
    try:
        # Every call has its own folder, line and terminal: they run at once,
        # and sumbrel-sim's runs beside them.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(calls) + 3) as pool:
            sims = {name: pool.submit(run_scenario, args, [args["sim"]], name, None) for name, _ in calls}
            hosts = [(name, what, pool.submit(run_scenario, args, host_run(args), name, hooks[what]))
                     for name, what in calls]
            for name, what, host in hosts:
                sim, host = sims[name].result(), host.result()
                same = all(sim.get(p) == host.get(p) for p in ("exit", "caller"))
                print("%s, a hook that %s: %s" % (name, what, "same as sumbrel-sim" if same else "DIFFERENT"))
                if not same:
                    failed.append("%s with a hook that %s:\n  sim:  %r %r\n  host: %r %r"
                                  % (name, what, sim.get("exit"), sim.get("caller"), host.get("exit"),
                                     host.get("caller")))
    finally:
        if os.path.exists(pids):
            with open(pids) as f:
                for pid in f.read().split():
                    try:
                        os.killpg(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        shutil.rmtree(tmp, ignore_errors=True)
    if failed:
        raise Failure("\n".join(failed))


TESTS = {"events": events, "reports": reports, "outcomes": outcomes, "misbehaving": misbehaving}


def main(argv):
    parsed = parse_args(argv)
    if parsed is None or parsed[0] not in TESTS or parsed[1]["name"] and parsed[0] not in ("outcomes", "misbehaving"):
        sys.stderr.write(__doc__)
        return 2
    test, args = parsed
    return report(lambda: TESTS[test](args))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
