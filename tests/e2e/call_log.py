#!/usr/bin/env python3
"""End-to-end tests of the call log (SUMBREL_LOG) and `sumbrel log`.

usage: call_log.py TEST --sumbrel PATH --sim PATH --host-run PATH [--source DIR]

Tests:
  read_back   a log of the older schema (version 1, with a call of 2020 on
              node 7) is upgraded in place by the first door that writes
              it; then three calls on nodes 1-3, as a board's doors make
              them: a page the sysop answers with a chat (tcp, through
              sumbrel-host-run), a page the caller aborts (stdio) and one
              the caller hangs up on (tcp-listen). `sumbrel log --json`
              gives every field of each call; --missed (--json and the
              table), --since and --node choose as they should
  unwritable  a log that cannot be opened or written (no such folder, a
              folder, a file that is no database, a log of a newer
              version): one line on standard error, and the caller's bytes
              and the exit exactly those of sumbrel-sim
  signals     a board's SIGHUP or SIGTERM to a headless door whose caller
              has dropped: the call recorded once, ended, as carrier-lost
              with exit 157
  hostile     a caller named  Robert'); DROP TABLE calls;--  and a topic of
              SQL is recorded as typed, and the tables are all there
  after_2038  a log of calls on either side of a 32-bit time_t's last
              second (2038-01-19T03:14:07Z) and in 2999: --since a local
              date or a UTC time after 2038 chooses the right calls, and
              every time reads back as the log holds it (what a 32-bit
              board with a 32-bit time_t gets wrong)
  maps        a door at the page question maps no SQLite, TLS or libsodium
              without a log (/proc/PID/maps), and the call log's library
              with SQLite with one; a sumbrel copied alone, without its
              library and sumbrel-web: a door with a log serves its call as
              without one and says why in one line, `sumbrel log` and
              `sumbrel web` end with status 1 and say what is missing
  idle_calls  a door waiting at the page question makes no system call but
              its wait (strace -f -c of two idle seconds; under qemu-user,
              qemu's own log of the guest's calls), with neither a
              console nor a log and with both: no peer asked again, nothing
              looked up that cannot have changed (skipped where strace,
              needed on a door that is not emulated, may not attach to a
              process that is not its child)

Each call is one of tools/sumbrel-soak's (the door started on its line, the
caller's side played, its bytes compared with sumbrel-sim's for the same
folder); every wait is on the caller's bytes or the door's exit, bounded.
"""

import json
import os
import signal
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import Failure, load_tool, parse_args, report  # noqa: E402

HOSTILE_NAME = "Robert'); DROP TABLE calls;--"
HOSTILE_TOPIC = "x'); DELETE FROM pages; --"
# The first schema, as doors of version 1 wrote it.
V1_SCHEMA = """
CREATE TABLE calls (id INTEGER PRIMARY KEY, node INTEGER NOT NULL, caller TEXT NOT NULL, level INTEGER NOT NULL,
  line TEXT NOT NULL, started INTEGER NOT NULL, ended INTEGER, exit_code INTEGER, end_reason TEXT);
CREATE TABLE pages (id INTEGER PRIMARY KEY, call INTEGER NOT NULL REFERENCES calls(id), started INTEGER NOT NULL,
  topic TEXT NOT NULL, outcome TEXT NOT NULL, answered_after INTEGER);
CREATE INDEX pages_call ON pages(call);
CREATE TABLE chats (id INTEGER PRIMARY KEY, call INTEGER NOT NULL REFERENCES calls(id), started INTEGER NOT NULL,
  seconds INTEGER NOT NULL, minutes_credited INTEGER NOT NULL);
CREATE INDEX chats_call ON chats(call);
PRAGMA user_version = 1;
"""
OLD_START = 1591000000  # 2020-06-01
CALL_KEYS = {"id", "node", "caller", "level", "line", "peer", "started", "ended", "exit_code", "end_reason",
             "pages", "chats"}


soak = load_tool("sumbrel-soak", "sumbrel_soak")


class Board:
    """A scenario's folder copied, its DOOR.SYS changed as a test needs."""

    def __init__(self, tmp, source, scenario, node=None, name=None, topic=None):
        self.dir = os.path.join(tmp, "%s-%s" % (scenario, node or "x"))
        shutil.copytree(os.path.join(source, "tests", "scenarios", scenario), self.dir)
        path = os.path.join(self.dir, "DOOR.SYS")
        with open(path, "rb") as f:
            lines = f.read().split(b"\r\n")
        if node is not None:
            lines[3] = str(node).encode()
        if name is not None:
            lines[9] = name.encode()
        with open(path, "wb") as f:
            f.write(b"\r\n".join(lines))
        if topic is not None:
            cnf = os.path.join(self.dir, "SUMBREL.CNF")
            with open(cnf, "rb") as f:
                items = f.read().split(b"\r\n")
            items[11] = b"1"  # the last item asks the caller for a topic
            with open(cnf, "wb") as f:
                f.write(b"\r\n".join(items))
        self.script = os.path.join(self.dir, "script.sim")


def write_script(board, text):
    with open(board.script, "w") as f:
        f.write(text)


def call(args, board, kind, log, number=0):
    """One call as the soak makes it; returns (Call, the first line, the
    caller's bytes, sumbrel-sim's first line and bytes)."""
    with open(board.script, "rb") as f:
        cfg, cmds = soak.host_run.parse(f.read().decode("latin-1"))
    if log is not None:
        cfg["env"]["SUMBREL_LOG"] = log
    opts = {"sumbrel": args["sumbrel"], "sim": args["sim"], "dir": board.dir, "cfg": cfg, "cmds": cmds}
    want_first, want_caller = soak.sim_call(args["sim"], board.dir, board.script)
    c = soak.Call(opts, kind, number, soak.Ports())
    first, caller = c.run()
    return c, first, caller, want_first, want_caller


def same_as_sim(c, first, caller, want_first, want_caller, what):
    if first != want_first or caller != want_caller:
        at, want, got = soak.difference(want_caller, caller)
        raise Failure("%s: %s, sumbrel-sim %s; the caller's bytes differ at %d: %r, sumbrel-sim %r (stderr %r)"
                      % (what, first, want_first, at, got, want, c.stderr))


def log_lines(args, *options, status=0):
    r = subprocess.run([args["sumbrel"], "log"] + list(options), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30)
    if r.returncode != status:
        raise Failure("sumbrel log %s: status %d, %r" % (" ".join(options), r.returncode, r.stderr))
    return r.stdout.decode().splitlines()


def log_json(args, *options):
    return [json.loads(line) for line in log_lines(args, "--json", *options)]


def iso_seconds(text):
    """An ISO 8601 time with its offset, as Unix seconds."""
    from datetime import datetime
    if len(text) != 25 or text[10] != "T" or text[19] not in "+-" or text[22] != ":":
        raise Failure("not ISO 8601 with an offset: %r" % text)
    return int(datetime.fromisoformat(text).timestamp())


def check(cond, what):
    if not cond:
        raise Failure(what)


def hangup_in_page(args, board, log):
    """A caller on a tcp-listen line who pages and hangs up while it rings."""
    with open(board.script, "rb") as f:
        cfg, _ = soak.host_run.parse(f.read().decode("latin-1"))
    cfg["env"]["SUMBREL_LOG"] = log
    opts = {"sumbrel": args["sumbrel"], "sim": args["sim"], "dir": board.dir, "cfg": cfg, "cmds": []}
    c = soak.Call(opts, "listen", 0, soak.Ports())
    try:
        deadline = time.monotonic() + 30
        check(c.start(deadline), "the tcp-listen door did not say it listens")
        for want, send in ((b"(Y/n) ", b"y\r"), (b"Topic : ", b"Hello\r"), (b"Paging Sysop .", None)):
            while want not in c.shown():
                check(c.receive(deadline), "%r never came: %r" % (want, c.shown()[-200:]))
            if send:
                c.line.sendall(soak.telnet_encode(send))
        c.line.close()
        c.line = None
        code = c.proc.wait(20)
        check(code == 157, "the door ended with %d after the hang-up, not 157" % code)
        return c.peer
    finally:
        c.close()


def read_back(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        log = os.path.join(tmp, "calls.db")
        db = sqlite3.connect(log)
        db.executescript(V1_SCHEMA)
        db.execute("INSERT INTO calls (node, caller, level, line, started, ended, exit_code, end_reason)"
                   " VALUES (7, 'OLD CALLER', 10, 'serial', ?, ?, 157, 'carrier-lost')", (OLD_START, OLD_START + 90))
        db.execute("INSERT INTO pages (call, started, topic, outcome) VALUES (1, ?, 'old topic', 'unanswered')",
                   (OLD_START + 10,))
        db.commit()
        db.close()
        began = int(time.time())

        # Node 1: answered, then a chat (the sysop's keys need a terminal).
        answered = Board(tmp, args["source"], "page_answered_chat", node=1)
        r = subprocess.run(["python3", args["host_run"], "--dir", answered.dir, "--sumbrel", args["sumbrel"],
                            answered.script], env=dict(os.environ, SUMBREL_LOG=log), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=90)
        check(r.returncode == 0 and r.stdout.startswith(b"exit 0\n"),
              "the answered call: %r %r" % (r.stdout[:200], r.stderr))
        # Node 2: the caller's Ctrl-K on a stdio line.
        aborted = Board(tmp, args["source"], "page_abort_caller", node=2)
        result = call(args, aborted, "stdio", log)
        same_as_sim(*result, what="the aborted page's call")
        # Node 3: the caller hangs up while the page rings.
        gone = Board(tmp, args["source"], "page_abort_caller", node=3, topic=True)
        peer = hangup_in_page(args, gone, log)

        db = sqlite3.connect("file:%s?mode=ro" % log, uri=True)
        version = db.execute("PRAGMA user_version").fetchone()[0]
        db.close()
        check(version == 2, "the log's schema is version %d after the doors, not 2" % version)

        calls = log_json(args, log, "--limit", "0")
        check(len(calls) == 4, "%d calls in the log, not 4: %r" % (len(calls), calls))
        for c in calls:
            check(CALL_KEYS <= set(c), "a call lacks %s: %r" % (CALL_KEYS - set(c), c))
        old, one, two, three = calls
        check(old["node"] == 7 and old["caller"] == "OLD CALLER" and old["peer"] is None
              and iso_seconds(old["started"]) == OLD_START and iso_seconds(old["ended"]) == OLD_START + 90
              and old["exit_code"] == 157 and old["end_reason"] == "carrier-lost"
              and old["pages"] == [{"started": old["pages"][0]["started"], "topic": "old topic",
                                    "outcome": "unanswered", "answered_after_s": None}] and old["chats"] == [],
              "the call from before the upgrade reads back as %r" % old)
        now = int(time.time())
        for c, node, line in ((one, 1, "tcp"), (two, 2, "stdio"), (three, 3, "tcp-listen")):
            check(c["node"] == node and c["line"] == line and c["caller"] == "JOHN DOE" and c["level"] > 0,
                  "node %d's call: %r" % (node, c))
            check(began - 1 <= iso_seconds(c["started"]) <= iso_seconds(c["ended"]) <= now,
                  "node %d's times: %r" % (node, c))
        check(one["exit_code"] == 0 and one["end_reason"] == "normal" and one["peer"].startswith("127.0.0.1:"),
              "node 1's end: %r" % one)
        check(len(one["pages"]) == 1 and one["pages"][0]["outcome"] == "answered"
              and 0 <= one["pages"][0]["answered_after_s"] <= 3 and one["pages"][0]["topic"] == "",
              "node 1's page: %r" % one["pages"])
        check(len(one["chats"]) == 1 and one["chats"][0]["seconds"] >= 0 and one["chats"][0]["minutes_credited"] >= 0
              and iso_seconds(one["chats"][0]["started"]) >= iso_seconds(one["pages"][0]["started"]),
              "node 1's chat: %r" % one["chats"])
        check(two["exit_code"] == 0 and two["peer"] is None and two["chats"] == []
              and [p["outcome"] for p in two["pages"]] == ["aborted"]
              and two["pages"][0]["answered_after_s"] is None, "node 2's call: %r" % two)
        check(three["exit_code"] == 157 and three["end_reason"] == "carrier-lost" and three["peer"] == peer
              and [(p["outcome"], p["topic"]) for p in three["pages"]] == [("hangup", "Hello")],
              "node 3's call: %r (the caller was %s)" % (three, peer))

        missed = log_json(args, "--missed", log)
        check([(m["node"], m["outcome"], m["topic"]) for m in missed]
              == [(7, "unanswered", "old topic"), (2, "aborted", ""), (3, "hangup", "Hello")],
              "the missed pages: %r" % missed)
        check(all(set(m) == {"node", "caller", "started", "topic", "outcome"} for m in missed),
              "a missed page's keys: %r" % missed)
        table = log_lines(args, "--missed", log)
        check(len(table) == 4 and "hangup" in table[3] and "Hello" in table[3] and "JOHN DOE" in table[3],
              "the missed pages' table: %r" % table)
        check([c["node"] for c in log_json(args, "--since", "2021-01-01", log)] == [1, 2, 3], "--since 2021-01-01")
        check([c["node"] for c in log_json(args, "--since", "2020-06-01T09:00:00+02:00", log)] == [7, 1, 2, 3],
              "--since a moment before the old call")
        check(log_json(args, "--since", "2999-01-01", log) == [], "--since a date to come")
        check([c["node"] for c in log_json(args, "--node", "3", log)] == [3], "--node 3")
        check([m["node"] for m in log_json(args, "--missed", "--node", "7", log)] == [7], "--missed --node 7")
        check([c["node"] for c in log_json(args, "--limit", "2", log)] == [2, 3], "--limit 2: the latest two")
        table = log_lines(args, log)
        check(len(table) == 5 and table[0].split()[0] == "NODE" and "OLD CALLER" in table[1]
              and "carrier-lost" in table[1] and "1 (1 missed)" in table[4], "the calls' table: %r" % table)
        # SUMBREL_LOG is the default PATH; a bad date is refused.
        r = subprocess.run([args["sumbrel"], "log", "--json", "--node", "2"], env=dict(os.environ, SUMBREL_LOG=log),
                           stdout=subprocess.PIPE, timeout=30)
        check([json.loads(x)["node"] for x in r.stdout.decode().splitlines()] == [2], "SUMBREL_LOG as the PATH")
        log_lines(args, "--since", "yesterday", log, status=2)
        print("4 calls read back, 3 missed pages, the filters and the upgrade from version 1")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def unwritable(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        board = Board(tmp, args["source"], "page_abort_caller")
        garbage = os.path.join(tmp, "garbage.db")
        with open(garbage, "wb") as f:
            f.write(b"this is no database at all\n" * 200)
        newer = os.path.join(tmp, "newer.db")
        db = sqlite3.connect(newer)
        db.executescript("CREATE TABLE calls (id INTEGER PRIMARY KEY); PRAGMA user_version = 99;")
        db.close()
        cases = [("no such folder", os.path.join(tmp, "no", "such", "calls.db"), "No such file or directory"),
                 ("a folder", tmp, "Is a directory"),
                 ("no database", garbage, "file is not a database"),
                 ("a newer schema", newer, "schema version 99")]
        for n, (what, path, why) in enumerate(cases):
            result = call(args, board, ["stdio", "fd", "listen", "stdio"][n], path, n)
            c = result[0]
            same_as_sim(*result, what="a log that is %s" % what)
            lines = [x for x in c.stderr.decode(errors="replace").splitlines() if x and "waiting for a caller" not in x]
            check(len(lines) == 1 and "call log" in lines[0] and why in lines[0],
                  "a log that is %s: standard error %r" % (what, lines))
        with open(garbage, "rb") as f:
            check(f.read() == b"this is no database at all\n" * 200, "the file that is no database was changed")
        db = sqlite3.connect(newer)
        check(db.execute("PRAGMA user_version").fetchone()[0] == 99
              and db.execute("SELECT count(*) FROM calls").fetchone()[0] == 0, "the newer log was written")
        db.close()
        print("%d logs that cannot be written: one line each, the calls unchanged" % len(cases))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def hostile(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        log = os.path.join(tmp, "calls.db")
        board = Board(tmp, args["source"], "page_abort_caller", name=HOSTILE_NAME, topic=True)
        write_script(board, 'expect "(Y/n) " 60s\ncaller "y\\r"\nexpect "Topic : " 30s\ncaller "%s\\r"\n'
                     'expect "Paging Sysop ." 30s\ncaller "\\x0b"\nexpect "(Y/n) " 60s\ncaller "n\\r"\nend 60s\n'
                     % HOSTILE_TOPIC)
        same_as_sim(*call(args, board, "fd", log), what="the hostile caller's call")
        check(os.stat(log).st_mode & 0o777 == 0o600, "the log the door made is mode %o" % (os.stat(log).st_mode & 0o777))
        db = sqlite3.connect("file:%s?mode=ro" % log, uri=True)
        tables = sorted(r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table'"))
        rows = db.execute("SELECT caller FROM calls").fetchall()
        pages = db.execute("SELECT topic, outcome FROM pages").fetchall()
        db.close()
        check(tables == ["calls", "chats", "pages"], "the tables after the call: %r" % tables)
        check(rows == [(HOSTILE_NAME,)], "the callers recorded: %r" % rows)
        check(pages == [(HOSTILE_TOPIC, "aborted")], "the pages recorded: %r" % pages)
        got = log_json(args, log)
        check(got[0]["caller"] == HOSTILE_NAME and got[0]["pages"][0]["topic"] == HOSTILE_TOPIC,
              "sumbrel log --json: %r" % got)
        print("recorded as typed: %s" % HOSTILE_NAME)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def signals(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        board = Board(tmp, args["source"], "page_abort_caller")
        for n, sig in enumerate((signal.SIGHUP, signal.SIGTERM)):
            log = os.path.join(tmp, "calls-%d.db" % n)

            def hang_up(c):
                # The caller drops and the board tells the door, as a
                # board's daemon does.
                c.line.close()
                c.line = None
                c.proc.send_signal(sig)
                try:
                    return c.proc.wait(20)
                except subprocess.TimeoutExpired:
                    raise Failure("the door did not end after %s" % sig.name)
            code = at_question(args, board, {"SUMBREL_LOG": log}, n, hang_up)
            check(code != -sig, "the door died of %s instead of taking its lost-carrier path" % sig.name)
            db = sqlite3.connect("file:%s?mode=ro" % log, uri=True)
            rows = db.execute("SELECT exit_code, end_reason, ended IS NOT NULL FROM calls").fetchall()
            db.close()
            check(code == 157 and rows == [(157, "carrier-lost", 1)],
                  "after %s: the door's exit %d, the log %r" % (sig.name, code, rows))
        print("SIGHUP and SIGTERM: each call recorded once as carrier-lost")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# Calls at these times (node, start): the last second a 32-bit time_t holds,
# the next one, noon UTC on 1 February 2039 and on 1 June 2999.
LATE_CALLS = ((1, 2147483647), (2, 2147483648), (3, 2180174400), (4, 32485233600))


def after_2038(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        log = os.path.join(tmp, "calls.db")
        db = sqlite3.connect(log)
        db.executescript(V1_SCHEMA + "ALTER TABLE calls ADD COLUMN peer TEXT; PRAGMA user_version = 2;")
        for node, started in LATE_CALLS:
            cur = db.execute("INSERT INTO calls (node, caller, level, line, started, ended, exit_code, end_reason)"
                             " VALUES (?, 'LATE CALLER', 10, 'tcp', ?, ?, 0, 'normal')", (node, started, started + 90))
            db.execute("INSERT INTO pages (call, started, topic, outcome) VALUES (?, ?, 'late', 'unanswered')",
                       (cur.lastrowid, started + 10))
        db.commit()
        db.close()
        # Local dates in Central European time (UTC+1 in winter), given without the zone files.
        env = dict(os.environ, TZ="CET-1CEST,M3.5.0,M10.5.0/3")

        def nodes(*options, missed=False):
            r = subprocess.run([args["sumbrel"], "log", "--json"] + (["--missed"] if missed else []) + list(options)
                               + [log], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            check(r.returncode == 0 and not r.stderr, "sumbrel log --since %s: status %d, %r"
                  % (options[-1] if options else "", r.returncode, r.stderr))
            return [json.loads(line) for line in r.stdout.decode().splitlines()]

        for since, want in (("2038-01-19T03:14:08Z", [2, 3, 4]), ("2038-01-19T04:14:07+01:00", [1, 2, 3, 4]),
                            ("2039-01-20T00:00:00Z", [3, 4]), ("2039-02-01", [3, 4]), ("2999-01-01", [4]),
                            ("2999-06-01T12:00:01Z", [])):
            got = [c["node"] for c in nodes("--since", since)]
            check(got == want, "--since %s gives nodes %r, not %r" % (since, got, want))
        got = [m["node"] for m in nodes("--since", "2039-01-20T00:00:00Z", missed=True)]
        check(got == [3, 4], "--missed --since 2039-01-20T00:00:00Z gives nodes %r" % got)
        for c in nodes("--limit", "0"):
            started = dict(LATE_CALLS)[c["node"]]
            check(iso_seconds(c["started"]) == started and iso_seconds(c["ended"]) == started + 90
                  and iso_seconds(c["pages"][0]["started"]) == started + 10,
                  "node %d's times read back as %r" % (c["node"], c))
        r = subprocess.run([args["sumbrel"], "log", log], env=env, stdout=subprocess.PIPE, timeout=30)
        table = r.stdout.decode().splitlines()
        check(r.returncode == 0 and len(table) == 5 and "2038-01-19 04:14:07" in table[1]
              and "2038-01-19 04:14:08" in table[2] and "2039-02-01 13:00:00" in table[3] and "2999-06-01 14:00:00" in table[4],
              "the calls' table: %r" % table)
        print("calls after 2038 and in 2999 chosen by --since and read back to the second")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def at_question(args, board, env, n, look):
    """look(call) of a stdio door (soak.Call) while it waits at the page
    question."""
    with open(board.script, "rb") as f:
        cfg, _ = soak.host_run.parse(f.read().decode("latin-1"))
    cfg["env"].update(env)
    opts = {"sumbrel": args["sumbrel"], "sim": args["sim"], "dir": board.dir, "cfg": cfg, "cmds": []}
    c = soak.Call(opts, "stdio", n, soak.Ports())
    try:
        deadline = time.monotonic() + 30
        c.start(deadline)
        while b"(Y/n) " not in c.shown():
            check(c.receive(deadline), "the page question never came: %r" % c.shown()[-200:])
        return look(c)
    finally:
        c.close()


def mapped_at_question(args, board, log, n):
    """The files a stdio door maps while it waits at the page question."""
    def mapped(c):
        with open("/proc/%d/maps" % c.proc.pid) as f:
            return {os.path.basename(line.split()[5]) for line in f if len(line.split()) >= 6}
    return at_question(args, board, {"SUMBREL_LOG": log} if log else {}, n, mapped)


def strace_can_attach():
    """Why strace -p cannot look at a door here, or None when it can."""
    if shutil.which("strace") is None:
        return "missing: strace (make deps installs it)"
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            scope = int(f.read())
    except (OSError, ValueError):
        scope = 0
    if scope > 0 and os.geteuid() != 0:
        return "skipped: kernel.yama.ptrace_scope is %d, so strace -p may look only at its own children" % scope
    return None


class Skipped(Exception):
    """A test that cannot look here at what it must (its reason)."""


def emulated(pid):
    """Whether a process runs under qemu-user (a cross build's program,
    started through binfmt): its program is then qemu itself."""
    return os.path.basename(os.readlink("/proc/%d/exe" % pid)).startswith("qemu-")


# Under qemu-user, strace sees qemu's own threads, so the door's calls are
# counted from qemu's log of the guest's system calls instead. qemu 7 gives
# its guests no vDSO, so the clock reads that a kernel answers without a
# system call (every kernel the door runs on has a vDSO clock) show there.
VDSO_CALLS = ("clock_gettime", "clock_gettime64", "gettimeofday")


# The door's wait at a tick, whichever way the system has it: the ppoll()
# of a qemu-user guest, a system without epoll_pwait2 or a 32-bit one with a
# 64-bit time_t, or Linux's epoll_pwait2().
WAITS = ("ppoll", "ppoll_time64", "epoll_pwait2", "restart_syscall")


def traced_call(line):
    """The call whose end a line of strace -f -o shows, and whether it was a
    wait that ran out; None for a line that ends no call."""
    words = line.strip().split(" ", 1)
    text = words[1].strip() if len(words) == 2 and words[0].isdigit() else line.strip()
    if "(" not in text or text.startswith(("---", "+++", "<...")) or text.endswith("<unfinished ...>"):
        return None
    name = text.split("(", 1)[0]
    if not name.isidentifier():
        return None
    return name, name in WAITS and (text.endswith("= 0") or text.endswith("= 0 (Timeout)"))


def strace_window(pid, out, seconds):
    """Each system call's count in a window of `seconds` (what is counted,
    not how fast) of strace -f on process pid, written to the file out; None
    when strace could not attach. Attaching interrupts the wait the door is
    in (a ppoll() is resumed as restart_syscall, an epoll_pwait2() ends with
    EINTR and the door looks at its descriptors once): what is counted
    begins after the first wait that ran out."""
    p = subprocess.Popen(["strace", "-f", "-o", out, "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    attached = "attached" in p.stderr.readline()
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    p.wait(10)
    if not attached:
        return None
    with open(out) as f:
        return calls_after_first_timeout(f)


def calls_after_first_timeout(lines):
    """Each system call's count in traced lines ("PID name(arguments) =
    result", strace's or qemu's) after the first wait that ran out: before
    it the door may still be ending a turn of work, or a tracer's attach
    has just cut its wait short."""
    ends = [e for e in map(traced_call, lines) if e is not None]
    begun = next((i for i, (_, ran_out) in enumerate(ends) if ran_out), len(ends))
    calls = {}
    for name, _ in ends[begun + 1:]:
        calls[name] = calls.get(name, 0) + 1
    return calls


def guest_calls(path, start, end):
    """Each system call's count in qemu's log between two offsets, after
    the first wait that ran out."""
    with open(path, "rb") as f:
        f.seek(start)
        text = f.read(end - start).decode(errors="replace")
    # A call that blocks is written when it starts, so the first line may be
    # another's end.
    return calls_after_first_timeout(text.splitlines()[1:])


def idle_calls(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        board = Board(tmp, args["source"], "page_abort_caller")

        log = os.path.join(tmp, "calls.db")

        def logged():
            # The call's row with its caller: the log's writer has nothing
            # more to do until the call changes.
            try:
                db = sqlite3.connect("file:%s?mode=ro" % log, uri=True)
                try:
                    return db.execute("SELECT count(*) FROM calls WHERE caller != ''").fetchone()[0] == 1
                finally:
                    db.close()
            except sqlite3.Error:
                return False

        def strace(c):
            calls = strace_window(c.proc.pid, os.path.join(tmp, "calls"), 2)
            check(calls is not None, "strace did not attach to the door")
            check(calls, "strace saw no wait of the door's run out, or no call after it")
            return calls

        def qemu_log(c):
            # qemu writes each call to its log as the call is made, so the
            # window is the log's growth over it.
            path = os.path.join(tmp, "qemu-%d.log" % c.proc.pid)
            start = os.path.getsize(path)
            time.sleep(2)  # a window of idle ticks: what is counted, not how fast
            calls = guest_calls(path, start, os.path.getsize(path))
            return {k: v for k, v in calls.items() if k not in VDSO_CALLS}

        def traced(c):
            if "SUMBREL_LOG" in env:
                deadline = time.monotonic() + 30
                while not logged():
                    check(time.monotonic() < deadline, "the call's row was never written")
                    time.sleep(0.02)
            if emulated(c.proc.pid):
                return qemu_log(c)
            why = strace_can_attach()
            if why is not None:
                raise Skipped(why)
            return strace(c)

        # Read by qemu-user alone, from the environment it is started in; %d
        # is the process's id, so each process has a log of its own.
        qemu = {"QEMU_LOG": "strace", "QEMU_LOG_FILENAME": os.path.join(tmp, "qemu-%d.log")}
        for what, env in (("with neither console nor log", dict(qemu)),
                          ("with a console socket and a log", dict(qemu, SUMBREL_CONSOLE=os.path.join(tmp, "console"),
                                                                   SUMBREL_LOG=log))):
            calls = at_question(args, board, env, 0, traced)
            waits = sum(v for k, v in calls.items() if k in WAITS)
            others = {k: v for k, v in calls.items() if k not in WAITS}
            check(waits > 0 and not others, "a door at the page question %s made %r" % (what, calls))
        print("a waiting door makes no system call but its wait")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def maps(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-log-")
    try:
        board = Board(tmp, args["source"], "page_abort_caller")
        unused = ("libsqlite3", "libssl", "libcrypto", "libsodium", "sumbrel-call-log")
        files = mapped_at_question(args, board, None, 0)
        check(not [f for f in files if f.startswith(unused)], "a door without a log maps %r" % sorted(files))
        files = mapped_at_question(args, board, os.path.join(tmp, "calls.db"), 1)
        check("sumbrel-call-log.so" in files and [f for f in files if f.startswith("libsqlite3")],
              "a door with a log maps %r" % sorted(files))
        check(not [f for f in files if f.startswith(unused[1:4])], "a door with a log maps %r" % sorted(files))

        alone = os.path.join(tmp, "alone")
        os.mkdir(alone)
        shutil.copy(args["sumbrel"], alone)
        lone = dict(args, sumbrel=os.path.join(alone, "sumbrel"))
        log = os.path.join(tmp, "alone.db")
        result = call(lone, board, "fd", log, 2)
        same_as_sim(*result, what="a door without its call log's library")
        lines = [x for x in result[0].stderr.decode(errors="replace").splitlines() if x]
        check(len(lines) == 1 and "sumbrel-call-log.so" in lines[0], "a door without its library: %r" % lines)
        check(not os.path.exists(log), "a door without its library made the log")
        env = dict(os.environ, PATH=alone)
        for words, missing in ((["log", log], "sumbrel-call-log.so"), (["web", "--listen", "127.0.0.1:0"], "sumbrel-web")):
            r = subprocess.run([lone["sumbrel"]] + words, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30)
            check(r.returncode == 1 and missing.encode() in r.stderr and r.stderr.count(b"\n") == 1,
                  "sumbrel %s alone: status %d, %r" % (words[0], r.returncode, r.stderr))
        print("no SQLite, TLS or libsodium mapped without a log; a sumbrel alone says what it misses")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


TESTS = {"read_back": read_back, "unwritable": unwritable, "signals": signals, "hostile": hostile, "maps": maps,
         "idle_calls": idle_calls, "after_2038": after_2038}


def main(argv):
    parsed = parse_args(argv)
    if parsed is None or parsed[0] not in TESTS or parsed[1]["sim"] is None or parsed[1]["host_run"] is None:
        sys.stderr.write(__doc__)
        return 2
    test, args = parsed
    try:
        return report(lambda: TESTS[test](args))
    except Skipped as e:
        print(e)
        return 77


if __name__ == "__main__":
    sys.exit(main(sys.argv))
