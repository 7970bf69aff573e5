#!/usr/bin/env python3
"""End-to-end tests of the door as Linux boards run it.

usage: board.py TEST --sumbrel PATH [--sim PATH] [--host-run PATH] [--source DIR]

Tests:
  pty_stdio   a board-like parent starts the door with a pseudo-terminal
              as its standard input, output, error and controlling
              terminal, SUMBREL_COM1=stdio, with DOOR.SYS and with
              DOOR32.SYS, with and without SUMBREL_CONSOLE: the caller
              declines; the bytes on the pseudo-terminal are exactly
              sumbrel-sim's for the same files, none of the status line
              among them (nor the report of a COM2 that failed), and an
              attached console sees the screen
  sighup      SIGHUP at the page question, during a page and during the
              chat, on stdio, fd:N and tcp-listen lines (a table): exit 157
              within a second, "Lost Carrier!" on the local screen, the
              hook's page-end "hangup" when a page ran, the console's last
              line, the socket file gone; SIGTERM once; in the sysop's
              shell and in local mode 157 too; a second signal ends the door at
              once with 157, and one during the exit path at once with the
              door's own exit code
  door32_lines
              DOOR32.SYS of comm type 0, 1 and 2 (its handle a socket
              the board passes), each without SUMBREL_COM1 and with it set
              to stdio under a pseudo-terminal, fd:N,telnet and
              tcp-listen (a table): the call is on the variable's line
              where it is set (the handle's peer gets nothing), on the
              handle without it, local for comm type 0 without it; on the
              pseudo-terminal the caller's F5 and F10 are only a caller's
              bytes: the pty carries exactly sumbrel-sim's, no shell ran
              and no chat opened
  long_paths  drop folders whose paths are 50, 100 and 250 characters long,
              named by the configuration as the board's own paths: the
              call runs (the caller declines, exit 0) and standard error
              says nothing; one of 4200, past what any path may be: it is
              said in one line on standard error, and the door cannot read
              the drop file (exit 1)
  hangup_race [RUNS]
              a board that runs the door in a pseudo-terminal of its own
              (its controlling terminal) hangs up at the page question:
              it closes the caller's line and the pty and sends SIGHUP
              (the kernel sends one too), or sends SIGHUP twice within a
              millisecond, or SIGTERM then SIGHUP; on stdio, fd:N and a
              DOOR32.SYS socket: exit code 157 in every run (RUNS of each,
              20 unless given), never an end by the signal; SIGHUP while a
              tcp-listen line waits for its caller ends the door by it
  hook_limit  a hook that sleeps 600 s and a door that ends at once: the
              door ends and its pipes close while the hook still runs (the
              times beside a door without a hook are printed); the
              page-end's hook runs too; no process of either hook is left
              61 s after it started

Each door runs headless in a session of its own (as a board's daemon starts
it), with a copy of the example board, a console socket and a temporary
folder of its own; the tcp-listen port comes from run_e2e.free_port(). The
sysop's keys reach the door through its console socket, which a small
client here reads as `sumbrel attach` does (the console protocol's
messages). Every wait is on an event (a byte on a line, a message, a
process's end) with a deadline.
"""

import concurrent.futures
import ctypes
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
from console_e2e import wait_live  # noqa: E402
from page_hook import Hook  # noqa: E402
from run_e2e import Failure, parse_args, report, sections  # noqa: E402

QUESTION = b"(Y/n) "
PAGING = b"Paging Sysop"
GREETING = b"Hi, This Is Mike"
RETURNING = b"Returning to "
LOST_CARRIER = b"Lost Carrier!"
STATUS_MARK = b"[End]=Keys"  # on the sysop's status line only
CTRL_F10 = b"\x1b[21;5~"
F5 = b"\x1b[15~"
SHELL_PROMPT = b"shell> "
LAST_LINE_157 = "the door has ended with exit code 157"
FRAME_ROWS, FRAME_COLUMNS = 25, 80

# DOOR32.SYS with the caller of the example board's DOOR.SYS: node 1, the
# name as the alias, ANSI; line 2, the handle, is not used on a stdio line.
DOOR32_SYS = (b"2\r\n0\r\n2400\r\nThe Sumbrel Test Board\r\n42\r\nJOHN Q PUBLIC\r\nJOHN Q PUBLIC\r\n30\r\n60\r\n"
              b"1\r\n1\r\n")

DECLINE_SCRIPT = 'args "line/SUMBREL.CNF"\nexpect "(Y/n) " 60s\ncaller "n\\r"\nend 60s\n'


# ------------------------------------------------------------------ console

class Console:
    """A client of the door's console socket: it reads every message as
    `sumbrel attach` would, and sends the sysop's keys."""

    def __init__(self, path):
        wait_live(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.data = b""
        self.closed = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def messages(self):
        out, at = [], 0
        with self.cond:
            data = self.data
        while at + 3 <= len(data):
            kind, size = data[at:at + 1], data[at + 1] << 8 | data[at + 2]
            if at + 3 + size > len(data):
                break
            out.append((kind, data[at + 3:at + 3 + size]))
            at += 3 + size
        return out

    def screen(self):
        """The newest frame's characters, one row a line (CP437 bytes)."""
        frames = [p for k, p in self.messages() if k == b"F"]
        if not frames:
            return b""
        cells = frames[-1][:FRAME_ROWS * FRAME_COLUMNS]
        return b"\n".join(cells[r * FRAME_COLUMNS:(r + 1) * FRAME_COLUMNS] for r in range(FRAME_ROWS))

    def wait_screen(self, text, limit=15.0):
        end = time.monotonic() + limit
        with self.cond:
            while text not in self.screen():
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise Failure("%r never showed on the console:\n%s" % (text, self.screen().decode("cp437")))
                self.cond.wait(left)

    def last_line(self, limit=5.0):
        """The door's last line ('M'), once the door has closed the console."""
        end = time.monotonic() + limit
        with self.cond:
            while not self.closed:
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure("the door never closed its console")
                self.cond.wait(left)
        lines = [p.decode(errors="replace") for k, p in self.messages() if k == b"M"]
        return lines[-1] if lines else None

    def send(self, keys):
        self.sock.sendall(keys)

    def close(self):
        self.sock.close()


# --------------------------------------------------------------------- door

class Door:
    """A headless door on a copy of the example board, started as a board's
    daemon starts it: its own session, its line of the given kind (stdio,
    fd or listen; local: DOOR.SYS names no port), standard error into a
    file."""

    def __init__(self, args, kind, hook=None, env=None):
        self.board = run_e2e.Board(args["sumbrel"], args["source"])
        self.kind = kind
        self.console_path = os.path.join(self.board.tmp, "console.sock")
        self.log = os.path.join(self.board.tmp, "console.log")
        self.stderr_path = os.path.join(self.board.tmp, "stderr")
        door_env = base_env(self.board, self.log)
        door_env["SUMBREL_CONSOLE"] = self.console_path
        if hook is not None:
            door_env["SUMBREL_PAGE_HOOK"] = hook.command
        door_env.update(env or {})
        argv = [args["sumbrel"], "line/SUMBREL.CNF"]
        common = dict(cwd=self.board.dir, start_new_session=True)
        self.line = None
        with open(self.stderr_path, "wb") as err:
            if kind == "local":
                drop = os.path.join(self.board.dir, "line", "DOOR.SYS")
                with open(drop, "rb") as f:
                    fields = f.read().split(b"\r\n")
                fields[0] = b"COM0:"
                with open(drop, "wb") as f:
                    f.write(b"\r\n".join(fields))
                self.proc = subprocess.Popen(argv, env=door_env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err, **common)
            elif kind == "listen":
                door_env["SUMBREL_COM1"] = "tcp-listen:127.0.0.1:%d" % self.board.port
                self.proc = subprocess.Popen(argv, env=door_env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err, **common)
                self.board.wait_for_port()
                self.line = socket.create_connection(("127.0.0.1", self.board.port), timeout=10)
            else:
                door_end, self.line = socket.socketpair()
                try:
                    if kind == "fd":
                        fd = door_end.fileno()
                        door_env["SUMBREL_COM1"] = "fd:%d" % fd
                        self.proc = subprocess.Popen(argv, env=door_env, stdin=subprocess.DEVNULL,
                                                     stdout=subprocess.DEVNULL, stderr=err, pass_fds=(fd,),
                                                     **common)
                    else:
                        door_env["SUMBREL_COM1"] = "stdio"
                        self.proc = subprocess.Popen(argv, env=door_env, stdin=door_end, stdout=door_end,
                                                     stderr=err, **common)
                finally:
                    door_end.close()
        self.received = b""
        self.seen = 0
        self.console = Console(self.console_path)

    def expect(self, text, limit=15.0):
        end = time.monotonic() + limit
        while True:
            at = self.received.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.line], [], [], left)[0]:
                raise Failure("%r never came to the caller (%s); last bytes: %r"
                              % (text, self.kind, self.received[-200:]))
            chunk = self.line.recv(65536)
            if not chunk:
                raise Failure("the line ended before %r came (%s)" % (text, self.kind))
            self.received += chunk

    def send(self, data):
        self.line.sendall(data)

    def wait_exit(self, limit):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure("the door did not end within %.1f s (%s)" % (limit, self.kind))

    def local(self):
        with open(self.log, "rb") as f:
            return f.read()

    def errors(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.console.close()
        if self.line is not None:
            self.line.close()
        self.board.close()


def base_env(board, log):
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    env.pop("SUMBREL_PAGE_HOOK", None)
    env.update({"SUMBREL_SOUND": "off", "SUMBREL_CONSOLE_LOG": log, "SUMBREL_TIME": run_e2e.DOOR_TIME,
                "SHELL": "/bin/sh", "TERM": "xterm"})
    for n in (1, 2, 3, 4):
        env["SUMBREL_COM%d" % n] = "none"
    return env


# ---------------------------------------------------------------- pty_stdio

def sim_caller(args, folder):
    """sumbrel-sim's caller section for a decline call on the board in folder."""
    with tempfile.TemporaryDirectory(prefix="sumbrel-e2e-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive)
        script = os.path.join(tmp, "decline.sim")
        with open(script, "w") as f:
            f.write(DECLINE_SCRIPT)
        r = subprocess.run([args["sim"], "--dir", drive, script], cwd=drive, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
    out = sections(r.stdout.decode("utf-8", errors="replace"))
    return out["exit"], out["caller"]


def pty_call(args, board, env, before_answer=None):
    """The door started by a board that runs it in a pseudo-terminal; the
    caller declines (once before_answer() has returned). Returns (exit
    line, every byte the pty carried)."""
    master, slave = pty.openpty()
    tty = os.ttyname(slave)

    def own_terminal():
        os.setsid()
        # The pty becomes the door's controlling terminal, its /dev/tty.
        fd = os.open(tty, os.O_RDWR)
        os.close(fd)

    proc = subprocess.Popen([args["sumbrel"], "line/SUMBREL.CNF"], cwd=board.dir, env=env, stdin=slave,
                            stdout=slave, stderr=slave, preexec_fn=own_terminal, close_fds=True)
    os.close(slave)
    got = b""
    sent = False
    end = time.monotonic() + 30
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("the call did not end; the pty carried %r" % got[-300:])
            if not select.select([master], [], [], left)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""  # EIO: every holder of the pty has closed it
            if not chunk:
                break
            got += chunk
            if not sent and QUESTION in got:
                if before_answer is not None:
                    before_answer()
                os.write(master, b"n\r")
                sent = True
        code = proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return "exit %d" % code, got


def pty_stdio(args):
    failed = []
    cases = [("DOOR.SYS", False), ("DOOR.SYS", True), ("DOOR32.SYS", True)]
    want_exit, want_caller = None, None
    for drop, with_console in cases:
        board = run_e2e.Board(args["sumbrel"], args["source"])
        try:
            if want_exit is None:
                want_exit, want_caller = sim_caller(args, board.dir)
            if drop == "DOOR32.SYS":
                os.unlink(os.path.join(board.dir, "line", "DOOR.SYS"))
                with open(os.path.join(board.dir, "line", "DOOR32.SYS"), "wb") as f:
                    f.write(DOOR32_SYS)
            log = os.path.join(board.tmp, "console.log")
            env = base_env(board, log)
            env["SUMBREL_COM1"] = "stdio"
            # A line that fails is told on the sysop's screen and again at
            # the end on standard error, which is the caller's pty here: it
            # must go elsewhere (the system log).
            env["SUMBREL_COM2"] = "/no/such/device"
            console = None
            console_path = os.path.join(board.tmp, "console.sock")
            if with_console:
                env["SUMBREL_CONSOLE"] = console_path
                # Attached while the door asks; the caller answers once the
                # console has shown the question and the status line.
                attached = []

                def look():
                    attached.append(Console(console_path))
                    for text in (QUESTION.strip(), STATUS_MARK, b"JOHN Q PUBLIC"):
                        attached[0].wait_screen(text)
                try:
                    exit_line, got = pty_call(args, board, env, look)
                finally:
                    console = attached[0] if attached else None
            else:
                exit_line, got = pty_call(args, board, env)
            name = "%s%s" % (drop, " with SUMBREL_CONSOLE" if with_console else "")
            caller_lines = run_e2e_escape(got)
            if [exit_line] != want_exit or caller_lines != want_caller:
                failed.append("%s: %s, wanted %s; caller bytes %s sumbrel-sim's:\n  pty: %r\n  sim: %r"
                              % (name, exit_line, want_exit, "same as" if caller_lines == want_caller
                                 else "differ from", caller_lines[-6:], want_caller[-6:]))
            if STATUS_MARK in got:
                failed.append("%s: the status line reached the caller" % name)
            if console is not None:
                line = console.last_line()
                if line is None or "exit code 0" not in line:
                    failed.append("%s: the console's last line is %r" % (name, line))
                console.close()
            print("%s: %s, %d bytes, %s" % (name, exit_line, len(got),
                                            "as sumbrel-sim" if caller_lines == want_caller else "DIFFERENT"))
        finally:
            board.close()
    if failed:
        raise Failure("\n".join(failed))


# ------------------------------------------------------------ door32_lines

# What the caller sends at the page question: the sysop's shell and chat
# keys as a terminal sends them (the field takes their "[" as the answer),
# a backspace and the answer.
SYSOP_KEYS_THEN_DECLINE = F5 + b"\x1b[21~" + b"\bn\r"
SHELL_LEAVING = b"Has Exited To Dos"


def door32_file(comm, handle):
    fields = DOOR32_SYS.split(b"\r\n")
    fields[0], fields[1] = b"%d" % comm, b"%d" % handle
    return b"\r\n".join(fields)


def sim_caller_sending(args, folder, data):
    """sumbrel-sim's exit and caller section for a caller who sends data
    at the page question."""
    with tempfile.TemporaryDirectory(prefix="sumbrel-e2e-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive)
        script = os.path.join(tmp, "call.sim")
        escaped = "".join("\\x%02x" % b for b in data)
        with open(script, "w") as f:
            f.write('args "line/SUMBREL.CNF"\nexpect "(Y/n) " 60s\ncaller "%s"\nend 60s\n' % escaped)
        r = subprocess.run([args["sim"], "--dir", drive, script], cwd=drive, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
    out = sections(r.stdout.decode("utf-8", errors="replace"))
    return out["exit"], out["caller"]


class Peer:
    """The caller's end of a line: a socket or a pty master, read into
    `got` until it ends."""

    def __init__(self, fd):
        self.fd, self.got = fd, b""

    def read_until(self, text, limit=15.0):
        end = time.monotonic() + limit
        while text is None or text not in self.got:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("%r never came; the line carried %r" % (text, self.got[-300:]))
            if not select.select([self.fd], [], [], left)[0]:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""  # EIO: the pty's last holder has closed it
            if not chunk:
                if text is None:
                    return
                raise Failure("the line ended before %r came; it carried %r" % (text, self.got[-300:]))
            self.got += chunk

    def write(self, data):
        os.write(self.fd, data)


def door32_line(args, comm, setting, want_exit, want_caller):
    """One row: DOOR32.SYS of `comm` whose handle is a socket the board
    passes (comm None: DOOR.SYS naming COM0:, local); SUMBREL_COM1
    `setting` (None: unset). The caller declines on the line that should
    carry the call, the sysop on the console in local mode. Returns what
    the row saw and its problems."""
    board = run_e2e.Board(args["sumbrel"], args["source"])
    name = "%s, SUMBREL_COM1 %s" % ("DOOR.SYS COM0:" if comm is None else "comm type %d" % comm,
                                    setting or "unset")
    opened = []
    try:
        drop = os.path.join(board.dir, "line", "DOOR.SYS")
        handle_end, handle_peer = socket.socketpair()
        opened += [handle_end, handle_peer]
        if comm is None:
            with open(drop, "rb") as f:
                fields = f.read().split(b"\r\n")
            fields[0] = b"COM0:"
            with open(drop, "wb") as f:
                f.write(b"\r\n".join(fields))
        else:
            os.unlink(drop)
            with open(os.path.join(board.dir, "line", "DOOR32.SYS"), "wb") as f:
                f.write(door32_file(comm, handle_end.fileno()))
        console_path = os.path.join(board.tmp, "console.sock")
        log = os.path.join(board.tmp, "console.log")
        env = base_env(board, log)
        env["SUMBREL_CONSOLE"] = console_path
        env.pop("SUMBREL_COM1")
        passed = [handle_end.fileno()]
        popen = dict(cwd=board.dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)
        master = None
        if setting == "stdio":
            master, slave = pty.openpty()
            tty = os.ttyname(slave)
            # The board's pty echoes nothing itself (the door's line, when it
            # takes it, sets it raw).
            modes = termios.tcgetattr(slave)
            modes[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, modes)

            def own_terminal():
                os.setsid()
                os.close(os.open(tty, os.O_RDWR))  # the pty becomes the door's /dev/tty

            popen.update(stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal,
                         start_new_session=False)
            env["SUMBREL_COM1"] = "stdio"
        elif setting == "fd":
            line_end, line_peer = socket.socketpair()
            opened += [line_end, line_peer]
            passed.append(line_end.fileno())
            env["SUMBREL_COM1"] = "fd:%d,telnet" % line_end.fileno()
        elif setting == "listen":
            env["SUMBREL_COM1"] = "tcp-listen:127.0.0.1:%d" % board.port
        proc = subprocess.Popen([args["sumbrel"], "line/SUMBREL.CNF"], pass_fds=passed, **popen)
        if master is not None:
            os.close(slave)
            caller = Peer(master)
        try:
            handle_end.close()
            if setting == "fd":
                line_end.close()
                caller = Peer(line_peer.fileno())
            elif setting == "listen":
                board.wait_for_port()
                sock = socket.create_connection(("127.0.0.1", board.port), timeout=10)
                opened.append(sock)
                caller = Peer(sock.fileno())
            elif setting is None and comm != 0:
                caller = Peer(handle_peer.fileno())
            console = Console(console_path)
            opened.append(console)
            local = comm is None or (setting is None and comm == 0)
            if local:
                if setting == "stdio":
                    caller.write(SYSOP_KEYS_THEN_DECLINE)  # nobody's keys: a local door has no line
                console.wait_screen(QUESTION.strip())
                console.send(b"n\r")
                if setting == "stdio":
                    caller.read_until(None)
            else:
                caller.read_until(QUESTION)
                caller.write(SYSOP_KEYS_THEN_DECLINE if setting == "stdio" else b"n\r")
                caller.read_until(None if setting == "stdio" else RETURNING)
            code = proc.wait(15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if master is not None:
                os.close(master)
        problems = []
        if code != 0:
            problems.append("exit %d" % code)
        status = console.screen().split(b"\n")[23:24]
        if local != any(b"(Local)" in row for row in status):
            problems.append("the status row %r is %s" % (status, "not local" if local else "local"))
        # The door has ended: its copy of the handle is closed.
        rest = Peer(handle_peer.fileno())
        rest.read_until(None)
        if setting is not None or local:
            if rest.got:
                problems.append("the handle's socket carried %r" % rest.got[:80])
        with open(log, "rb") as f:
            local_bytes = f.read()
        if setting == "stdio" and local:
            if caller.got:
                problems.append("the pty, which carries the call, got %r" % caller.got[:200])
            if SHELL_LEAVING in local_bytes:
                problems.append("the caller's F5 acted as the sysop's")
        elif setting == "stdio":
            lines = run_e2e_escape(caller.got)
            if lines != want_caller:
                problems.append("the pty's bytes differ from sumbrel-sim's:\n  pty: %r\n  sim: %r"
                                % (lines[-6:], want_caller[-6:]))
            if ["exit %d" % code] != want_exit:
                problems.append("exit %d, sumbrel-sim's %s" % (code, want_exit))
            if SHELL_LEAVING in local_bytes or GREETING in local_bytes or GREETING in caller.got:
                problems.append("the caller's F5 or F10 acted as the sysop's")
            if STATUS_MARK in caller.got:
                problems.append("the status line reached the caller")
        seen = "local" if local and setting != "stdio" else "%d bytes to the caller" % len(caller.got)
        said = "%s: exit %d, %s%s" % (name, code, seen, "" if not problems else " WRONG")
        return said, ["%s: %s" % (name, p) for p in problems]
    finally:
        for o in opened:
            o.close()
        board.close()


def door32_lines(args):
    board = run_e2e.Board(args["sumbrel"], args["source"])
    try:
        want_exit, want_caller = sim_caller_sending(args, board.dir, SYSOP_KEYS_THEN_DECLINE)
    finally:
        board.close()
    rows = [(comm, setting) for comm in (0, 1, 2) for setting in (None, "stdio", "fd", "listen")]
    # A DOOR.SYS that names no port, with stdio named: the door runs local
    # and the pseudo-terminal, which carries the call, is not its console.
    rows.append((None, "stdio"))
    # Four doors at a time: each has its own folders, sockets and port.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda row: door32_line(args, row[0], row[1], want_exit, want_caller), rows))
    failed = []
    for said, problems in results:
        print(said)
        failed += problems
    if failed:
        raise Failure("\n".join(failed))


def run_e2e_escape(data):
    """Bytes in sumbrel-sim's escaped form, split into its output lines."""
    lines = run_e2e.load_tool("sumbrel-host-run", "sumbrel_host_run").escape(data, True).split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the escape ends every line, the last one too
    return lines


# ------------------------------------------------------------------- sighup

def at_question(door, hook):
    if door.kind == "local":
        door.console.wait_screen(QUESTION.strip())
    else:
        door.expect(QUESTION)


def during_page(door, hook):
    door.expect(QUESTION)
    door.send(b"y\r")
    door.expect(PAGING)
    if hook.wait_event(5.0) != "page":
        raise Failure("the hook did not hear the page")


def during_chat(door, hook):
    during_page(door, hook)
    door.console.wait_screen(PAGING)
    door.console.send(CTRL_F10)
    door.expect(GREETING)
    if hook.wait_event(5.0) != "page-end":
        raise Failure("the hook did not hear the answer")


def in_the_shell(door, hook):
    """The sysop's shell (F5), from the console: a hang-up ends it too."""
    door.expect(QUESTION)
    door.console.send(F5)
    door.console.wait_screen(SHELL_PROMPT)


def hang_up_by_signal(args, kind, moment, sig=signal.SIGHUP):
    hook = Hook()
    door = Door(args, kind, hook=hook, env={"PS1": SHELL_PROMPT.decode()})
    what = "%s %s on %s" % (signal.Signals(sig).name, moment.__name__.replace("_", " "), kind)
    try:
        moment(door, hook)
        door.proc.send_signal(sig)
        sent = time.monotonic()
        code = door.wait_exit(5.0)
        took = time.monotonic() - sent
        problems = []
        if code != 157:
            problems.append("exit %d, wanted 157" % code)
        if took > 1.0:
            problems.append("ended %.2f s after the signal" % took)
        # A door in local mode watches no carrier: it is ended with 157
        # without the door's lost-carrier message.
        if door.kind != "local" and LOST_CARRIER not in door.local():
            problems.append("no Lost Carrier! on the local screen")
        line = door.console.last_line()
        if line is None or LAST_LINE_157 not in line:
            problems.append("the console's last line is %r" % line)
        if os.path.lexists(door.console_path):
            problems.append("the console socket was left behind")
        if moment is during_page:
            if hook.wait_event(5.0) != "page-end" or hook.env("page-end").get("SUMBREL_OUTCOME") != "hangup":
                problems.append("the hook heard no page-end with hangup")
        print("%s: exit %d after %.3f s%s" % (what, code, took, "" if not problems else " WRONG"))
        return ["%s: %s" % (what, p) for p in problems]
    finally:
        door.close()
        hook.close()


def wait_stopped(pid, limit=5.0):
    end = time.monotonic() + limit
    while True:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        if time.monotonic() > end:
            raise Failure("the door never stopped")
        time.sleep(0.01)


def ended_at_once(args, kind, how):
    """A second signal: the door ends at once with the hang-up's 157, never
    by the signal, the socket removed. A first one during the exit path is
    the same hang-up: the door ends at once too, with its own exit code,
    the board's to test."""
    door = Door(args, kind)
    try:
        door.expect(QUESTION)
        if how == "twice":
            # Stopped, so that both come before the door can act on the
            # first: SIGHUP (the lower number) is taken first, SIGTERM next.
            door.proc.send_signal(signal.SIGSTOP)
            wait_stopped(door.proc.pid)
            door.proc.send_signal(signal.SIGHUP)
            door.proc.send_signal(signal.SIGTERM)
            door.proc.send_signal(signal.SIGCONT)
            want = 157
        else:
            # Declined: the goodbye's pause is the door's exit path, and
            # the door's code is the normal end's.
            door.send(b"n\r")
            door.expect(RETURNING)
            door.proc.send_signal(signal.SIGHUP)
            want = 0
        sent = time.monotonic()
        code = door.wait_exit(5.0)
        took = time.monotonic() - sent
        problems = []
        if code != want:
            problems.append("exit %d, wanted exit %d" % (code, want))
        # The goodbye's pause alone is two seconds.
        if took > 0.5:
            problems.append("ended %.2f s after the signal" % took)
        if os.path.lexists(door.console_path):
            problems.append("the console socket was left behind")
        what = "SIGHUP then SIGTERM" if how == "twice" else "SIGHUP during the exit path"
        print("%s on %s: %d after %.3f s%s" % (what, kind, code, took, "" if not problems else " WRONG"))
        return ["%s: %s" % (what, p) for p in problems]
    finally:
        door.close()


def sighup(args):
    failed = []
    for kind in ("stdio", "fd", "listen"):
        for moment in (at_question, during_page, during_chat):
            failed += hang_up_by_signal(args, kind, moment)
    failed += hang_up_by_signal(args, "stdio", during_page, signal.SIGTERM)
    failed += hang_up_by_signal(args, "fd", in_the_shell)
    failed += hang_up_by_signal(args, "local", at_question)
    failed += ended_at_once(args, "fd", "twice")
    failed += ended_at_once(args, "stdio", "exit path")
    if failed:
        raise Failure("\n".join(failed))


# --------------------------------------------------------------- long_paths

def long_folder(base, length):
    """A folder under base whose absolute path is `length` characters long
    (components of at most 100)."""
    path = base
    while len(path) < length:
        room = length - len(path) - 1
        if room < 1:
            raise Failure("%s is too long to make a %d-character path under it" % (base, length))
        path = os.path.join(path, "d" * min(room, 100))
    os.makedirs(path)
    return path


def name_drop_folder(board, path):
    """The example configuration's first line, the drop folder, set to path."""
    config = os.path.join(board.dir, "line", "SUMBREL.CNF")
    with open(config, "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[0] = path
    with open(config, "wb") as f:
        f.write(b"\r\n".join(lines))


def fd_door(args, board, env, stdout, stderr):
    """The door on the board with its line an fd:N socket the board passes;
    returns the process and the caller's end of the socket."""
    door_end, line = socket.socketpair()
    env["SUMBREL_COM1"] = "fd:%d" % door_end.fileno()
    proc = subprocess.Popen([args["sumbrel"], "line/SUMBREL.CNF"], cwd=board.dir, env=env, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, pass_fds=(door_end.fileno(),), start_new_session=True)
    door_end.close()
    return proc, line


def long_paths(args):
    failed = []
    for length in (50, 100, 250):
        board = run_e2e.Board(args["sumbrel"], args["source"])
        try:
            drop = long_folder(board.tmp, length)
            shutil.copy(os.path.join(board.dir, "line", "DOOR.SYS"), drop)
            name_drop_folder(board, drop.encode())
            env = base_env(board, os.path.join(board.tmp, "console.log"))
            proc, peer = fd_door(args, board, env, subprocess.DEVNULL, subprocess.PIPE)
            caller = Peer(peer.fileno())
            try:
                caller.read_until(QUESTION)
                caller.write(b"n\r")
                caller.read_until(RETURNING)
                code = proc.wait(15)
                errors = proc.stderr.read().decode(errors="replace")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stderr.close()
                peer.close()
            print("a drop folder of %d characters: exit %d%s" % (len(drop), code, ", " + errors if errors else ""))
            if code != 0 or errors:
                failed.append("drop folder of %d characters: exit %d, standard error %r" % (len(drop), code, errors))
        except Failure as e:
            failed.append("drop folder of %d characters: %s" % (length, e))
        finally:
            board.close()
    failed += path_past_the_limit(args)
    if failed:
        raise Failure("\n".join(failed))


def path_past_the_limit(args, length=4200):
    board = run_e2e.Board(args["sumbrel"], args["source"])
    try:
        name_drop_folder(board, b"/" + b"d" * (length - 1))
        env = base_env(board, os.path.join(board.tmp, "console.log"))
        r = subprocess.run([args["sumbrel"], "line/SUMBREL.CNF"], cwd=board.dir, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        errors = r.stderr.decode(errors="replace")
        said = "sumbrel: Drop File Directory Is %d Characters, Longer Than 4095\n" % length
        print("a drop folder of %d characters: exit %d, %r" % (length, r.returncode, errors))
        if r.returncode != 1 or errors != said:
            return ["a drop folder of %d characters: exit %d, standard error %r, wanted exit 1 and %r"
                    % (length, r.returncode, errors, said)]
        return []
    finally:
        board.close()


# -------------------------------------------------------------- hangup_race

def race_call(args, line, how):
    """One call hung up at the page question (see hangup_race); the door's
    exit status as the board sees it ("exit N" or "signal NAME")."""
    board = run_e2e.Board(args["sumbrel"], args["source"])
    opened = []
    master = None
    try:
        env = base_env(board, os.path.join(board.tmp, "console.log"))
        env.pop("SUMBREL_COM1")
        master, slave = pty.openpty()
        tty = os.ttyname(slave)

        def own_terminal():
            os.setsid()
            os.close(os.open(tty, os.O_RDWR))  # the door's controlling terminal

        passed = []
        std = dict(stdin=slave, stdout=slave, stderr=slave)
        if line == "stdio":
            env["SUMBREL_COM1"] = "stdio"
            caller = master
        else:
            door_end, peer = socket.socketpair()
            opened += [door_end, peer]
            passed.append(door_end.fileno())
            caller = peer.fileno()
            std = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if line == "fd":
                env["SUMBREL_COM1"] = "fd:%d" % door_end.fileno()
            else:
                drop = os.path.join(board.dir, "line")
                os.unlink(os.path.join(drop, "DOOR.SYS"))
                with open(os.path.join(drop, "DOOR32.SYS"), "wb") as f:
                    f.write(door32_file(2, door_end.fileno()))
        proc = subprocess.Popen([args["sumbrel"], "line/SUMBREL.CNF"], cwd=board.dir, env=env,
                                preexec_fn=own_terminal, pass_fds=passed, **std)
        os.close(slave)
        for o in opened[:1]:
            o.close()
        try:
            Peer(caller).read_until(QUESTION)
            if how == "close":
                # The caller drops: the board closes the line and the door's
                # pty (the kernel hangs up its session) and signals it.
                if line != "stdio":
                    opened[1].close()
                os.close(master)
                master = None
                os.kill(proc.pid, signal.SIGHUP)
            elif how == "twice":
                os.kill(proc.pid, signal.SIGHUP)
                os.kill(proc.pid, signal.SIGHUP)
            else:
                os.kill(proc.pid, signal.SIGTERM)
                os.kill(proc.pid, signal.SIGHUP)
            code = proc.wait(10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return "exit %d" % code if code >= 0 else "signal %s" % signal.Signals(-code).name
    finally:
        if master is not None:
            os.close(master)
        for o in opened[1:]:
            o.close()
        board.close()


def signal_while_waiting(args):
    """A tcp-listen line still waiting for its caller: nothing of a call is
    known yet, and SIGHUP ends the door by the signal."""
    board = run_e2e.Board(args["sumbrel"], args["source"])
    try:
        env = base_env(board, os.path.join(board.tmp, "console.log"))
        env["SUMBREL_COM1"] = "tcp-listen:127.0.0.1:%d" % board.port
        proc = subprocess.Popen([args["sumbrel"], "line/SUMBREL.CNF"], cwd=board.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            board.wait_for_port()
            proc.send_signal(signal.SIGHUP)
            code = proc.wait(10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        print("SIGHUP while a tcp-listen line waits: %s" % ("the end by SIGHUP" if code == -signal.SIGHUP
                                                            else "exit %d" % code))
        return [] if code == -signal.SIGHUP else ["SIGHUP while waiting for a caller: exit %d" % code]
    finally:
        board.close()


def hangup_race(args):
    runs = int(args["name"] or 20)
    kinds = [(line, how) for line in ("stdio", "fd", "door32") for how in ("close", "twice", "term_hup")]
    jobs = [kind for kind in kinds for _ in range(runs)]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda k: race_call(args, k[0], k[1]), jobs))
    failed = []
    for kind in kinds:
        got = [r for k, r in zip(jobs, results) if k == kind]
        right = got.count("exit 157")
        others = sorted(set(r for r in got if r != "exit 157"))
        print("%s, %s: exit 157 in %d of %d%s" % (kind[0], kind[1], right, len(got),
                                                  "" if not others else " (else %s)" % ", ".join(others)))
        if right != len(got):
            failed.append("%s, %s: %s" % (kind[0], kind[1], ", ".join(got)))
    failed += signal_while_waiting(args)
    if failed:
        raise Failure("\n".join(failed))


# --------------------------------------------------------------- hook_limit

def become_subreaper():
    """Orphans of the test's children (a hook's supervisor once the door has
    ended) become the test's to reap, so their end can be seen."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise Failure("prctl(PR_SET_CHILD_SUBREAPER) failed")


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def group_members(pgid):
    """The processes of the group that have not ended (zombies have)."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(name))
    return members


def running(pidfd):
    return not select.select([pidfd], [], [], 0)[0]


def group_pidfds(pgid):
    """A pidfd for each process of the group: each turns readable when its
    process ends. A hook's group takes no new members once it has said its
    group (its shell execs the sleep, it forks no more)."""
    fds = []
    for pid in group_members(pgid):
        try:
            fds.append(os.pidfd_open(pid))
        except ProcessLookupError:
            pass
    return fds


class Lines:
    """Lines written to a FIFO by processes that come and go: the test holds
    it open for writing as well, so that it never reads an end between
    them and their writes never wait for a reader."""

    def __init__(self, path):
        os.mkfifo(path, 0o600)
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.buffer = b""

    def next(self, what, end):
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise Failure("%s never came" % what)
            self.buffer += os.read(self.fd, 4096)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def close(self):
        os.close(self.fd)


def short_call(args, hook_command, lines=None, groups=None):
    """A door whose caller pages and whose board then hangs up (SIGHUP), so
    that it ends at once. With a hook that writes its group to `lines` at
    page and page-end, those groups go into `groups` as they come, each
    with a pidfd for every process in it and when it started (monotonic;
    the page-end's: when the door exited, which it starts before). Returns
    the seconds from the hang-up to the door's exit and to its pipes'
    close."""
    board = run_e2e.Board(args["sumbrel"], args["source"])
    try:
        env = base_env(board, os.path.join(board.tmp, "console.log"))
        if hook_command is not None:
            env["SUMBREL_PAGE_HOOK"] = hook_command
        proc, line = fd_door(args, board, env, subprocess.PIPE, subprocess.PIPE)
        got = b""
        end = time.monotonic() + 20
        for text, answer in ((QUESTION, b"y\r"), (PAGING, None)):
            while text not in got:
                if time.monotonic() > end or not select.select([line], [], [], end - time.monotonic())[0]:
                    raise Failure("%r never came to the caller" % text)
                got += line.recv(65536)
            if answer:
                line.sendall(answer)
        if lines is not None:
            pgid = int(lines.next("the page's hook", end))
            groups.append((pgid, group_pidfds(pgid), time.monotonic()))
        hung_up = time.monotonic()
        proc.send_signal(signal.SIGHUP)
        code = proc.wait(10)
        exited_at = time.monotonic()
        exited = exited_at - hung_up
        line.close()
        # The board waits for both pipes to close.
        proc.stdout.read()
        proc.stderr.read()
        closed = time.monotonic() - hung_up
        if code != 157:
            raise Failure("the door ended with %d after the hang-up" % code)
        # The page-end's hook, started as the door ended, says its group
        # when it has run that far: waited for here, not assumed done.
        if lines is not None:
            # Its pipes closed while the page's hook, which never ends by
            # itself, still ran: it holds none of them, nor did the door
            # wait for it.
            if not any(running(fd) for fd in groups[0][1]):
                raise Failure("the page's hook was stopped by the door's end")
            pgid = int(lines.next("the page-end's hook", time.monotonic() + 20))
            groups.append((pgid, group_pidfds(pgid), exited_at))
        return exited, closed
    finally:
        board.close()


def hook_limit(args):
    become_subreaper()
    tmp = tempfile.mkdtemp(prefix="sumbrel-hooklimit-")
    lines = Lines(os.path.join(tmp, "pgids"))
    groups = []
    try:
        plain = [short_call(args, None)[:2] for _ in range(3)]
        hook = "cut -d' ' -f5 /proc/$$/stat > %s; exec sleep 600" % os.path.join(tmp, "pgids")
        exited, closed = short_call(args, hook, lines, groups)
        # The page's hook first, then the page-end's, run as the door ended;
        # each has a process running once the door has ended.
        for (pgid, fds, _), when in zip(groups, ("page", "page-end")):
            if not any(running(fd) for fd in fds):
                raise Failure("the %s hook's group %d had ended with the door" % (when, pgid))
        print("without a hook: exit %s s after SIGHUP, pipes closed %s s"
              % ("/".join("%.3f" % e for e, _ in plain), "/".join("%.3f" % c for _, c in plain)))
        print("with a hook that sleeps 600 s: exit %.3f s, pipes closed %.3f s" % (exited, closed))
        # Each hook's group must be gone 61 s after it started: each of its
        # processes' ends waited for as it comes.
        for pgid, fds, since in groups:
            for fd in fds:
                if not select.select([fd], [], [], max(0.0, since + 61.0 - time.monotonic()))[0]:
                    raise Failure("the hook's group %d is left 61 s after it started" % pgid)
            reap()
            print("hook group %d ended %.1f s after it started" % (pgid, time.monotonic() - since))
        if lines.buffer or select.select([lines.fd], [], [], 0)[0]:
            raise Failure("the hook ran more often than at page and page-end")
    finally:
        for pgid, fds, _ in groups:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            for fd in fds:
                os.close(fd)
        reap()
        lines.close()
        shutil.rmtree(tmp, ignore_errors=True)


TESTS = {"pty_stdio": pty_stdio, "door32_lines": door32_lines, "sighup": sighup, "hangup_race": hangup_race,
         "long_paths": long_paths,
         "hook_limit": hook_limit}


def main(argv):
    parsed = parse_args(argv)
    if parsed is None or parsed[0] not in TESTS:
        sys.stderr.write(__doc__)
        return 2
    test, args = parsed
    # run_e2e.Board's clean-up asks tmux to end its (unused) server.
    if shutil.which("tmux") is None:
        print("tmux is needed (make deps installs it)")
        return 77
    return report(lambda: TESTS[test](args))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
