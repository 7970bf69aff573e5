#!/usr/bin/env python3
"""End-to-end tests of the sysop's console socket (SUMBREL_CONSOLE) and
`sumbrel attach`, with a headless door started as a board's daemon starts
it: no terminal (its own session, standard input /dev/null, standard output
and error to files), a telnet caller on its tcp-listen line, and the
attachers in tmux windows.

usage: console_e2e.py TEST [NAME] --sumbrel PATH [--sim PATH] [--host-run PATH] [--source DIR]

Tests:
  chat         the caller pages; the page hook names the page (with the
               console's path) by the time the caller sees it, and the
               answer once it is given; an attached console sees the page and the
               status line, answers with Ctrl-F10 and chats both ways; it
               detaches mid-chat and another attaches; the caller declines:
               exit 0, the console's last line says so, nothing went to
               standard output, the socket is gone. A stale socket file at
               PATH is replaced first.
  refusals     a directory others can write (world, sticky, group), a
               file that is no socket, a live socket of another door: each
               refused in one line on standard error, the door otherwise as
               without a console, PATH and its directory as they were
  shell        F5 from the console: the shell is seen and typed into there
  unattached   run_e2e.py's scenarios through sumbrel-host-run with a console
               socket nobody attaches to: the same exit line and caller
               bytes as sumbrel-sim (needs --sim and --host-run); with NAME,
               that one scenario alone
  other_user   an attacher of another uid is refused, by the socket's mode
               and, with the mode opened up, by the door's peer check; the
               sysop's own console goes on undisturbed

The harness to build on: call_with_console(board, path, env=...) starts a
headless door (with extra environment) and its caller and attaches the
window "sysop"; HeadlessDoor has its standard output and error and exit
code; attach() adds consoles; Board (run_e2e.py) types and reads windows.
"""

import argparse
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
from page_hook import Hook  # noqa: E402
from run_e2e import PAGE_QUESTION, Board, Failure  # noqa: E402

DETACH_HINT = "Ctrl-] detaches"
CALLER_NAME = "JOHN Q PUBLIC"


class HeadlessDoor:
    """A door with no terminal and a console socket, on a Board's copy of
    the example board; Board's tmux server holds the caller and consoles."""

    def __init__(self, board, console_path, env=None, com1=None):
        self.board = board
        self.path = console_path
        self.stdout = os.path.join(board.tmp, "door.%d.stdout" % id(self))
        self.stderr = os.path.join(board.tmp, "door.%d.stderr" % id(self))
        door_env = dict(os.environ)
        door_env.pop("COMSPEC", None)
        door_env.update({"SUMBREL_COM1": com1 or "tcp-listen:127.0.0.1:%d,telnet" % board.port,
                         "SUMBREL_SOUND": "off", "SUMBREL_CONSOLE": console_path,
                         "SHELL": "/bin/sh", "PS1": "shell> ", "TERM": "xterm-256color"})
        door_env.update(env or {})
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            # Its own session: no controlling terminal, no /dev/tty.
            self.proc = subprocess.Popen([board.sumbrel, "line/SUMBREL.CNF"], cwd=board.dir, env=door_env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True)

    def exit_code(self, limit=15.0):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure("the door did not end; stderr: %r" % self.errors())

    def errors(self):
        with open(self.stderr, "rb") as f:
            return f.read().decode(errors="replace")

    def output(self):
        with open(self.stdout, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_tmux(board):
    # A first window keeps the server up while consoles come and go.
    board.tmux("new-session", "-d", "-s", "e2e", "-n", "idle", "-x", "100", "-y", "30", "sleep", "600")


def attach(board, window, path, user=None):
    """`sumbrel attach PATH` in a new tmux window (as another user when
    given); its exit status is printed after it."""
    cmd = "%s attach %s; echo attach-exit=$?; exec sleep 120" % (board.sumbrel, path)
    argv = ["env", "TERM=xterm-256color", "sh", "-c", cmd]
    if user is not None:
        argv = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"] + argv
    board.tmux("new-window", "-d", "-t", "e2e", "-n", window, *argv)


def wait_until(what, test, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.02)
    raise Failure("never: " + what)


def wait_live(path):
    """Until a door listens at path (a connection it takes and drops)."""
    def live():
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
            return True
        except OSError:
            return False
        finally:
            probe.close()
    wait_until("a console socket at " + path, live)


def stale_socket(path):
    """A socket file nobody listens on, as a door that died leaves it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


def console_dir(board, mode=0o700):
    d = os.path.join(board.tmp, "console")
    os.mkdir(d)
    os.chmod(d, mode)
    return d


def call_with_console(board, path, env=None):
    """A headless door serving its console at path, a telnet caller at the
    page question, and the sysop's console attached in the window "sysop"."""
    door = HeadlessDoor(board, path, env=env)
    try:
        board.wait_for_port()
        wait_live(path)
        start_tmux(board)
        board.start_caller()
        attach(board, "sysop", path)
        board.wait_text("caller", PAGE_QUESTION)
        board.wait_text("sysop", PAGE_QUESTION)
    except BaseException:
        door.stop()
        raise
    return door


def chat(board):
    path = os.path.join(console_dir(board), "door.sock")
    stale_socket(path)
    hook = Hook()
    door = call_with_console(board, path, env={"SUMBREL_PAGE_HOOK": hook.command})
    try:
        mode = stat.S_IMODE(os.lstat(path).st_mode)
        if mode != 0o600:
            raise Failure("the console socket has mode %o, wanted 600" % mode)
        board.wait_text("sysop", CALLER_NAME)  # the status line
        board.wait_text("sysop", DETACH_HINT)
        board.type("caller", "Y")
        board.keys("caller", "Enter")
        board.wait_text("caller", "Paging Sysop")
        # The hook is started as the page starts, before the caller is told.
        event = hook.wait_event(1.0)
        if event != "page":
            raise Failure("the hook's first event is %r, not page" % event)
        env = hook.env("page")
        if env.get("SUMBREL_CONSOLE") != path or env.get("SUMBREL_CALLER") != CALLER_NAME:
            raise Failure("the hook's environment at the page: %r" % env)
        board.wait_text("sysop", "Paging Sysop")
        run_e2e.answer_and_chat(board, "sysop")
        event = hook.wait_event(5.0)
        if event != "page-end" or hook.env("page-end").get("SUMBREL_OUTCOME") != "answered":
            raise Failure("after the answer the hook heard %r with %r" % (event, hook.env(event)))

        # Detached mid-chat: the terminal is given back, the chat goes on.
        board.keys("sysop", "C-]")
        board.wait_text("sysop", "detached; the door runs on")
        board.wait_text("sysop", "attach-exit=0")
        board.type("caller", " while you were away")
        attach(board, "sysop2", path)
        board.wait_text("sysop2", "while you were away")
        board.type("sysop2", " back again")
        board.wait_text("caller", "back again")

        run_e2e.end_chat_and_decline(board, "back again")
        code = door.exit_code()
        if code != 0:
            raise Failure("exit code %d, wanted 0; stderr %r" % (code, door.errors()))
        board.wait_text("sysop2", "the door has ended with exit code 0 (a normal end).")
        board.wait_text("sysop2", "attach-exit=0")
        if door.output():
            raise Failure("the headless door wrote to its standard output: %r" % door.output()[:200])
        if os.path.lexists(path):
            raise Failure("the console socket was left behind")
    finally:
        door.stop()
        hook.close()


def listing(d):
    return sorted((n, os.lstat(os.path.join(d, n)).st_ino) for n in os.listdir(d))


def refusals(board):
    # Each door runs with no port (it ends at once, as without a console):
    # the exit code and the caller's side are those of a door without one.
    reference = HeadlessDoor(board, "", com1="none")
    want_code = reference.exit_code()
    cases = [
        ("world-writable directory", 0o777, None, "may be written by other users"),
        ("sticky world-writable directory", 0o1777, None, "may be written by other users"),
        ("group-writable directory", 0o770, None, "may be written by other users"),
        ("a file that is no socket", 0o700, "file", "not a socket"),
        ("a live socket of another door", 0o700, "live", "in use by another door that is running"),
    ]
    failed = []
    for n, (name, mode, occupant, message) in enumerate(cases):
        d = os.path.join(board.tmp, "case%d" % n)
        os.mkdir(d)
        os.chmod(d, mode)
        path = os.path.join(d, "door.sock")
        other = None
        if occupant == "file":
            with open(path, "w") as f:
                f.write("the sysop's notes\n")
        elif occupant == "live":
            # Another door, waiting for its caller, holds the console.
            other = HeadlessDoor(board, path)
            wait_live(path)
        before = listing(d)
        door = HeadlessDoor(board, path, com1="none")
        try:
            code = door.exit_code()
            errors = door.errors().strip().split("\n")
            if code != want_code:
                failed.append("%s: exit code %d, wanted %d" % (name, code, want_code))
            if len(errors) != 1 or message not in errors[0] or not errors[0].startswith("sumbrel: console " + path):
                failed.append("%s: standard error %r, wanted one line with %r" % (name, errors, message))
            if listing(d) != before or stat.S_IMODE(os.stat(d).st_mode) != mode:
                failed.append("%s: the directory changed: %r, was %r" % (name, listing(d), before))
            if door.output():
                failed.append("%s: standard output %r" % (name, door.output()[:100]))
            if other is not None:
                probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    probe.connect(path)  # the other door's console still answers
                except OSError as e:
                    failed.append("%s: the other door's console no longer answers: %s" % (name, e))
                finally:
                    probe.close()
        finally:
            door.stop()
            if other is not None:
                other.stop()
        print("%s: %s" % (name, "refused" if not failed or not failed[-1].startswith(name) else "WRONG"))
    if failed:
        raise Failure("\n".join(failed))


def other_user(board):
    # The user "nobody" must reach the folder to be refused by the door.
    os.chmod(board.tmp, 0o755)
    path = os.path.join(console_dir(board, 0o755), "door.sock")
    door = call_with_console(board, path)
    try:
        # The socket's mode keeps the other user out...
        attach(board, "nobody1", path, user="nobody")
        board.wait_text("nobody1", "permission denied")
        board.wait_text("nobody1", "attach-exit=1")
        # ...and with the mode opened, the door's peer check does.
        os.chmod(path, 0o666)
        attach(board, "nobody2", path, user="nobody")
        board.wait_text("nobody2", "may not attach")
        board.wait_text("nobody2", "attach-exit=1")
        if PAGE_QUESTION in board.screen("nobody2"):
            raise Failure("the refused console was shown the screen:\n" + board.screen("nobody2"))
        # The sysop's own console still types into the door.
        board.keys("sysop", "End")
        board.wait_text("sysop", "[F5] = Dos Shell")  # the hot-key list End shows
        board.tmux("kill-window", "-t", "e2e:caller")
        code = door.exit_code()
        if code != 157:
            raise Failure("exit code %d after the hang-up, wanted 157" % code)
        board.wait_text("sysop", "the door has ended with exit code 157 (the caller hung up or was refused).")
    finally:
        door.stop()


def shell(board):
    path = os.path.join(console_dir(board), "door.sock")
    door = call_with_console(board, path)
    try:
        # F5 from the console: the shell is shown there and typed into.
        board.keys("sysop", "F5")
        board.wait_text("sysop", "shell> ")
        board.type("sysop", "echo made-by-$((6*7))")
        board.keys("sysop", "Enter")
        board.wait_text("sysop", "made-by-42")
        board.type("sysop", "exit")
        board.keys("sysop", "Enter")
        board.wait_text("sysop", "I'm Back!")
        board.tmux("kill-window", "-t", "e2e:caller")
        if door.exit_code() != 157:
            raise Failure("the door did not end with 157 after the hang-up")
        if door.output():
            raise Failure("the headless door wrote to its standard output: %r" % door.output()[:200])
    finally:
        door.stop()


def unattached(board):
    # The scenarios of run_e2e.py, each door serving a console nobody
    # attaches to: the same exit line and caller bytes as sumbrel-sim.
    path = os.path.join(console_dir(board), "door.sock")
    os.environ["SUMBREL_CONSOLE"] = path
    try:
        run_e2e.scenarios(board.args, [board.args["name"]] if board.args["name"] else None)
    finally:
        del os.environ["SUMBREL_CONSOLE"]
    if os.path.lexists(path):
        raise Failure("a console socket was left behind")


TESTS = {"chat": chat, "refusals": refusals, "other_user": other_user, "shell": shell, "unattached": unattached}


def main(argv):
    p = argparse.ArgumentParser(description="the sysop's console end to end", usage=__doc__)
    p.add_argument("test", choices=sorted(TESTS))
    p.add_argument("name", nargs="?", help="unattached: the one scenario to run")
    p.add_argument("--sumbrel", required=True)
    p.add_argument("--sim")
    p.add_argument("--host-run")
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    a = p.parse_args(argv[1:])
    if a.name is not None and a.test != "unattached":
        p.error("only unattached takes a scenario's name")
    if any(shutil.which(tool) is None for tool in ("tmux", "telnet", "setpriv")):
        print("tmux, telnet and setpriv are needed (make deps installs them)")
        return 77
    board = Board(os.path.abspath(a.sumbrel), os.path.abspath(a.source))
    # What a test needs beyond the board (run_e2e.scenarios takes this form).
    board.args = {"sumbrel": board.sumbrel, "source": os.path.abspath(a.source),
                  "sim": a.sim and os.path.abspath(a.sim), "host_run": a.host_run and os.path.abspath(a.host_run), "name": a.name}
    return run_e2e.report(lambda: TESTS[a.test](board), board.close)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
