#!/usr/bin/env python3
"""Calls through a Windows board under Wine: test_board.exe hands each call
to sumbrel.exe with DOOR32.SYS and the socket's handle inherited.

usage: board32.py TEST PATH --board TEST_BOARD.EXE --sumbrel SUMBREL.EXE
                  --source DIR --prefix WINEPREFIX

PATH is plain (the handle as the board gives it: the door sees whether it
sends, and under Wine re-adopts it) or readopt (SUMBREL_SOCKET_READOPT=1:
re-adopted whatever it answers). Tests:
  decline     the caller declines: exit 0, and the board still reaches its
              caller after the door
  chat        the caller pages, the sysop answers with Ctrl-F10 on the
              door's console (Wine's, on a pseudo-terminal), both type, the
              caller ends the chat and declines: exit 0, the board's line
  hangup      the caller hangs up while the door pages: exit 157, and the
              page hook hears page-end with the outcome hangup
  calls       50 calls, 8 at once, each declined: every one exit 0, the
              board's line after it, no call's bytes in another's
  hook_limit  a hook that hangs outlives the door (its caller hung up), and
              is gone 60 s after it started
  com_handle  DOOR32.SYS comm type 1: the board hands over its handle of a
              COM port (a pseudo-terminal Wine gives as one), the caller
              declines there: exit 0, the board's line on the port after it
  com_device  no board: SUMBREL_COM1=COMn, a pseudo-terminal Wine gives as
              a COM port of the test's own; the page question reaches it, and "n" ends the call
              with 0 (PATH is not used: a COM port has no socket)

Each call has its own folder (mkdtemp) and port (the board binds port 0);
the tests wait on the events themselves, with deadlines.
"""

import argparse
import concurrent.futures
import contextlib
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

QUESTION = b"Do you wish to Page the SysOp (Y/n) "
PAGING = b"Paging Sysop"
BACK = b"Back at the board: the door exited with "
HOOK_LIMIT = 60.0


class Failure(Exception):
    pass


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Call:
    """One board with one caller: a copy of the example board whose drop
    folder holds only the configuration, so the board's DOOR32.SYS is the
    drop file."""

    def __init__(self, args, hook=None, console=False):
        self.tmp = tempfile.mkdtemp(prefix="sumbrel-board32-")
        self.dir = os.path.join(self.tmp, "board")
        shutil.copytree(os.path.join(args.source, "examples", "board"), self.dir)
        drop = os.path.join(self.dir, "drop32")
        os.makedirs(drop)
        with open(os.path.join(self.dir, "line", "SUMBREL.CNF"), "rb") as f:
            lines = f.read().split(b"\r\n")
        lines[0] = b"drop32"
        with open(os.path.join(drop, "SUMBREL.CNF"), "wb") as f:
            f.write(b"\r\n".join(lines))
        env = dict(os.environ, SUMBREL_SOUND="off")
        for name in ("SUMBREL_COM1", "SUMBREL_PAGE_HOOK", "SUMBREL_SOCKET_READOPT"):
            env.pop(name, None)
        if args.path == "readopt":
            env["SUMBREL_SOCKET_READOPT"] = "1"
        if hook:
            env["SUMBREL_PAGE_HOOK"] = hook
        wine_run = os.path.join(args.source, "tools", "wine-run")
        command = [wine_run, args.prefix, args.board, "drop32", args.sumbrel, "drop32\\SUMBREL.CNF"]
        self.console = None
        if console:
            # The board and the door it starts in the sysop's console: Wine's
            # console on a pseudo-terminal of 80x25, whose keys the test
            # types as a terminal sends them (Wine makes key events of them).
            self.console, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
            env["TERM"] = "xterm"
            self.report = os.path.join(self.tmp, "board.out")
            env["BOARD_REPORT"] = windows_path(self.report)
            self.board = subprocess.Popen(command, cwd=self.dir, env=env, stdin=slave, stdout=slave, stderr=slave,
                                          start_new_session=True)
            os.close(slave)
            self.screen = b""
            first = self.board_line(b"port ")
        else:
            self.board = subprocess.Popen(command, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            first = self.board.stdout.readline().decode(errors="replace").split()
        if len(first) != 2 or first[0] != "port":
            raise Failure("the board did not listen: %r" % first)
        self.sock = socket.create_connection(("127.0.0.1", int(first[1])), timeout=30)
        self.got = b""

    def board_line(self, start, limit=60.0):
        """The first line of the board's report that starts with `start`."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if os.path.exists(self.report):
                with open(self.report, "rb") as f:
                    for line in f.read().splitlines():
                        if line.startswith(start):
                            return line.decode(errors="replace").split()
            self.drain_console(0.05)
        raise Failure("the board never said %r" % start)

    def drain_console(self, limit):
        """What the console shows, read as it comes (Wine's console waits for
        its terminal to take it)."""
        if self.console is None:
            return
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if not select.select([self.console], [], [], max(left, 0))[0]:
                return
            try:
                data = os.read(self.console, 65536)
            except OSError:
                return
            if not data:
                return
            self.screen += data

    def console_shows(self, text, limit=30.0):
        end = time.monotonic() + limit
        while text not in self.screen:
            if time.monotonic() > end:
                raise Failure("the console never showed %r" % text)
            self.drain_console(0.1)

    def keys(self, data):
        os.write(self.console, data)

    def expect(self, text, limit=60.0, since=0):
        """Waits until the caller has got `text` (after the first `since`
        bytes of the call)."""
        end = time.monotonic() + limit
        while text not in self.got[since:]:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("no %r within %.0f s; the caller got %r" % (text, limit, self.got[-300:]))
            self.drain_console(0)
            self.sock.settimeout(min(left, 0.1) if self.console is not None else left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not data:
                raise Failure("the call ended before %r; the caller got %r" % (text, self.got[-300:]))
            self.got += data

    def send(self, data):
        self.sock.sendall(data)

    def rest(self, limit=60.0):
        """Everything up to the board's hang-up."""
        self.sock.settimeout(limit)
        while True:
            data = self.sock.recv(4096)
            if not data:
                return self.got
            self.got += data

    def door_exit(self, limit=60.0):
        if self.console is not None:
            end = time.monotonic() + limit
            while self.board.poll() is None:
                if time.monotonic() > end:
                    raise subprocess.TimeoutExpired("test_board", limit)
                self.drain_console(0.1)
            with open(self.report, "rb") as f:
                out = f.read()
        else:
            out, _ = self.board.communicate(timeout=limit)
        # The door writes its console to the standard output it shares
        # with the board: the board's report follows on a line of its own.
        m = re.search(rb"\ndoor exit (\d+)\r?\n", out)
        if m is None:
            raise Failure("the board reported no exit: %r" % out[-300:])
        return int(m.group(1))

    def close(self):
        self.sock.close()
        if self.console is not None:
            os.close(self.console)
        end_process(self.board)
        shutil.rmtree(self.tmp, ignore_errors=True)


def declined_call(args):
    call = Call(args)
    try:
        call.expect(QUESTION)
        call.send(b"n\r")
        got = call.rest()
        code = call.door_exit()
        if code != 0:
            raise Failure("declined call: exit %d" % code)
        if not got.endswith(BACK + b"0.\r\n"):
            raise Failure("the board did not reach its caller after the door: %r" % got[-200:])
        if got.count(QUESTION) != 1:
            raise Failure("the caller got the question %d times" % got.count(QUESTION))
        return got
    finally:
        call.close()


def decline(args):
    got = declined_call(args)
    if b"Thanks for calling!" not in got:
        raise Failure("no goodbye before the board's line: %r" % got[-300:])
    print("declined: exit 0, then the board's line")


def chat(args):
    call = Call(args, console=True)
    try:
        call.expect(QUESTION)
        call.send(b"Y\r")
        # The second cycle's dot: the sysop answers during its quiet wait.
        call.expect(b"Paging Sysop ..\x07.")
        call.keys(b"\x1b[21;5~")  # Ctrl-F10, as xterm sends it
        call.expect(b"Hi, This Is Sysop")  # the example board's sysop
        call.send(b"Hello sysop")
        call.console_shows(b"Hello sysop")
        call.keys(b"Hi there")
        call.expect(b"Hi there")
        mark = len(call.got)
        call.send(b"Bye\x18")
        call.expect(QUESTION, 30, since=mark)
        if call.got.count(QUESTION) != 2:
            raise Failure("after the chat the caller got the question %d times" % call.got.count(QUESTION))
        call.send(b"N\r")
        got = call.rest()
        code = call.door_exit()
        if code != 0 or not got.endswith(BACK + b"0.\r\n"):
            raise Failure("after the chat: exit %d, the caller's last bytes %r" % (code, got[-120:]))
        print("paged, answered with Ctrl-F10 on the console, a chat both ways, exit 0, the board's line")
    finally:
        call.close()


def hook_events(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [line.split() for line in f.read().decode(errors="replace").splitlines() if line.strip()]


def hangup(args):
    call = Call(args, hook="echo %SUMBREL_EVENT% %SUMBREL_OUTCOME%>>hook.log")
    try:
        call.expect(QUESTION)
        call.send(b"Y\r")
        call.expect(PAGING)
        call.sock.close()
        code = call.door_exit()
        if code != 157:
            raise Failure("hung up during the page: exit %d" % code)
        log = os.path.join(call.dir, "hook.log")
        end = time.monotonic() + 30
        while ["page-end", "hangup"] not in hook_events(log):
            if time.monotonic() > end:
                raise Failure("the hook heard no page-end hangup: %r" % hook_events(log))
            time.sleep(0.2)
        print("hung up during the page: exit 157, the hook heard page-end hangup")
    finally:
        call.close()


def calls(args):
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: declined_call(args), range(50)))
    for got in results:
        # Each caller got one call: one welcome, one question, one goodbye.
        if got.count(b"Thanks for calling!") != 1:
            raise Failure("a caller got %d goodbyes" % got.count(b"Thanks for calling!"))
    print("50 calls, 8 at once: every one exit 0 and the board's line after it")


def hook_processes(prefix, marker):
    """The Linux processes of Wine programs in this prefix whose command line
    holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if marker.encode() in cmdline and ("WINEPREFIX=" + os.path.realpath(prefix)).encode() in environ:
            found.append(int(pid))
    return found


def hook_limit(args):
    marker = "--sleep"
    sleeper = '"%s" %s 600' % (windows_path(args.board), marker)
    call = Call(args, hook="echo %%SUMBREL_EVENT%%>>hook.log & %s" % sleeper)
    try:
        call.expect(QUESTION)
        call.send(b"Y\r")
        call.expect(PAGING)
        log = os.path.join(call.dir, "hook.log")
        end = time.monotonic() + 30
        while not hook_processes(args.prefix, marker):
            if time.monotonic() > end:
                raise Failure("the hanging hook did not start (hook.log: %r)" % hook_events(log))
            time.sleep(0.1)
        started = time.monotonic()
        call.sock.close()
        code = call.door_exit()
        if code != 157:
            raise Failure("hung up during the page: exit %d" % code)
        ended_door = time.monotonic() - started
        # Its supervisor holds it after the door: still there well before
        # the limit, gone soon after it.
        while hook_processes(args.prefix, marker):
            if time.monotonic() - started > HOOK_LIMIT + 10:
                raise Failure("a hook that hangs is still running %.0f s after it started" % (HOOK_LIMIT + 10))
            time.sleep(0.5)
        gone = time.monotonic() - started
        if gone < HOOK_LIMIT - 5:
            raise Failure("the hook was gone after %.1f s, before its limit" % gone)
        print("a hook that hangs: the door ended after %.1f s, the hook was gone after %.1f s"
              % (ended_door, gone))
    finally:
        for pid in hook_processes(args.prefix, marker):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        call.close()


@contextlib.contextmanager
def pty_com_port(args):
    """A pseudo-terminal that Wine gives as a COM port of this test's own,
    for the with-block: its master and the port's number. The port's link
    and both ends are gone after it."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    # The prefix is the build's, shared by tests side by side: the name is
    # taken under a lock.
    devices = os.path.join(os.path.realpath(args.prefix), "dosdevices")
    with open(args.prefix + ".com.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        number = next(n for n in range(20, 256) if not os.path.lexists(os.path.join(devices, "com%d" % n)))
        link = os.path.join(devices, "com%d" % number)
        os.symlink(os.ttyname(slave), link)
    try:
        yield master, number
    finally:
        os.unlink(link)
        os.close(master)
        os.close(slave)


def end_process(p):
    """Kills a process that is still running, and reaps it."""
    if p is not None and p.poll() is None:
        p.kill()
        p.wait()


def read_until(fd, text, limit, got=b""):
    end = time.monotonic() + limit
    while text not in got:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("%r never came; the line got %r" % (text, got[-200:]))
        got += os.read(fd, 4096)
    return got


def com_handle(args):
    with pty_com_port(args) as (master, number):
        tmp = tempfile.mkdtemp(prefix="sumbrel-comhandle-")
        board = None
        try:
            home = os.path.join(tmp, "board")
            shutil.copytree(os.path.join(args.source, "examples", "board"), home)
            drop = os.path.join(home, "drop32")
            os.makedirs(drop)
            with open(os.path.join(home, "line", "SUMBREL.CNF"), "rb") as f:
                lines = f.read().split(b"\r\n")
            lines[0] = b"drop32"
            with open(os.path.join(drop, "SUMBREL.CNF"), "wb") as f:
                f.write(b"\r\n".join(lines))
            env = dict(os.environ, SUMBREL_SOUND="off", BOARD_COM="COM%d" % number)
            for name in ("SUMBREL_COM1", "SUMBREL_PAGE_HOOK", "SUMBREL_SOCKET_READOPT"):
                env.pop(name, None)
            board = subprocess.Popen([os.path.join(args.source, "tools", "wine-run"), args.prefix, args.board, "drop32",
                                      args.sumbrel, "drop32\\SUMBREL.CNF"], cwd=home, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            got = read_until(master, QUESTION, 60)
            os.write(master, b"n\r")
            got = read_until(master, BACK, 60, got)
            got = read_until(master, b".\r\n", 10, got)
            out, _ = board.communicate(timeout=60)
            m = re.search(rb"\ndoor exit (\d+)\r?\n", out)
            if m is None or int(m.group(1)) != 0 or not got.endswith(BACK + b"0.\r\n"):
                raise Failure("comm type 1: the board said %r, the line's last bytes %r" % (out[-200:], got[-120:]))
            print("DOOR32.SYS comm type 1 (the board's COM%d handle): declined, exit 0, the board's line" % number)
        finally:
            end_process(board)
            shutil.rmtree(tmp, ignore_errors=True)


def com_device(args):
    with pty_com_port(args) as (master, number):
        tmp = tempfile.mkdtemp(prefix="sumbrel-com-")
        door = None
        try:
            board = os.path.join(tmp, "board")
            shutil.copytree(os.path.join(args.source, "examples", "board"), board)
            env = dict(os.environ, SUMBREL_SOUND="off", SUMBREL_COM1="COM%d" % number)
            env.pop("SUMBREL_PAGE_HOOK", None)
            door = subprocess.Popen([os.path.join(args.source, "tools", "wine-run"), args.prefix, args.sumbrel,
                                     "line\\SUMBREL.CNF"], cwd=board, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            read_until(master, QUESTION, 60)
            os.write(master, b"n\r")
            code = door.wait(timeout=60)
            if code != 0:
                raise Failure("declined on COM%d: exit %d" % (number, code))
            print("COM%d (a pseudo-terminal): the question reached it, n ended the call with 0" % number)
        finally:
            end_process(door)
            shutil.rmtree(tmp, ignore_errors=True)


TESTS = {"decline": decline, "chat": chat, "com_handle": com_handle, "hangup": hangup, "calls": calls, "hook_limit": hook_limit, "com_device": com_device}


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("test", choices=sorted(TESTS))
    p.add_argument("path", choices=["plain", "readopt"])
    p.add_argument("--board", required=True)
    p.add_argument("--sumbrel", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--prefix", required=True)
    args = p.parse_args(argv[1:])
    if shutil.which("wine") is None:
        print("wine is not installed")
        return 77
    try:
        subprocess.run([os.path.join(args.source, "tools", "wine-prefix"), args.prefix], check=True)
        TESTS[args.test](args)
    except (Failure, OSError, subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
        print("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
