#!/usr/bin/env python3
"""End-to-end tests of the ports the real Linux door opens.

usage: ports.py TEST --sumbrel PATH --sim PATH --source DIR

Tests:
  resources     COM3 on IRQ 5 at 3E8h (scenarios/port_com3_irq5), COM4 on
                IRQ 7 at 2E0h with its drop folder spelt C:\\NODE1 and its
                file node1/door.sys (port_com4_irq7), and COM3 on IRQ 9,
                which the door refuses (port_irq_refused): each as a
                tcp-listen telnet call and through sumbrel-host-run, with
                the exit line and caller bytes sumbrel-sim gives for the
                same files and cards; the refusal's message on the local
                console as sumbrel-sim has it
  nodes         two nodes of one board whose door commands both name node
                1's modem (a pseudo-terminal) as COM1's device: node 2's
                call (DOOR.SYS COM2:, tcp-listen) holds no device at all,
                and node 1's door, started during that call, takes its own
                call on the modem; both calls end as sumbrel-sim has them
  nodes_door32  the same with node 2's call handed over in DOOR32.SYS (a
                socket's descriptor), its door command naming the modem for
                COM2
  held          the modem held by another program (TIOCEXCL and flock, as
                a serial program or another door holds it): the door says
                "Cannot Open Communications Port!", ends with 1, and gives
                the reason in one line on standard error, naming the device

Every call is bounded in time; each test has its own folders, ports and
pseudo-terminals, so the tests may run beside any others.
"""

import concurrent.futures
import fcntl
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402  (load_tool)

QUESTION = b"Do you wish to Page the SysOp (Y/n) "
CANNOT_OPEN = b"Cannot Open Communications Port!"
DECLINE = ['expect "(Y/n) " 30s', 'caller "N\\r"', "end 30s"]
CALL_LIMIT = 30.0


# sumbrel-soak, whose caller plays a script on a real line and whose helpers
# read sumbrel-sim's output; loaded when the tests start.
soak = None


class Failure(Exception):
    pass


def sim_run(args, folder, script):
    """sumbrel-sim's exit line, caller bytes and local bytes for the folder."""
    with tempfile.TemporaryDirectory(prefix="sumbrel-ports-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive, ignore=shutil.ignore_patterns("script.sim", "expected"))
        r = subprocess.run([args["sim"], "--dir", drive, script], cwd=drive, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise Failure("sumbrel-sim could not run %s: %s" % (script, r.stderr.decode(errors="replace")))
    lines = r.stdout.decode("latin-1").split("\n")
    caller = soak.unescape(lines[2:lines.index("--- local")])
    local = soak.unescape(lines[lines.index("--- local") + 1:lines.index("--- screen")])
    return lines[0], caller, local


def same(what, want, got):
    if want != got:
        at, w, g = soak.difference(want, got)
        raise Failure('%s differs at byte %d:\n  sumbrel-sim: "%s"\n  door:        "%s"'
                      % (what, at, soak.host_run.escape(w, False), soak.host_run.escape(g, False)))


# ---------------------------------------------------------------- resources

RESOURCE_SCENARIOS = ["port_com3_irq5", "port_com4_irq7", "port_irq_refused"]


def listen_call(args, folder, script, ports):
    """One tcp-listen telnet call of the script on the real door (the soak's
    caller): its first line, caller bytes, local bytes and standard error."""
    with open(script, "rb") as f:
        cfg, cmds = soak.host_run.parse(f.read().decode("latin-1"))
    # The door's clock as sumbrel-sim's, so the local screens match.
    cfg["time"] = cfg["time"] or "12:00:00"
    opts = {"sumbrel": args["sumbrel"], "dir": folder, "cfg": cfg, "cmds": cmds}
    call = soak.Call(opts, "listen", 0, ports)
    first, caller = call.run()
    return first, caller, call.local, call.stderr


def host_run_call(args, folder, script):
    with tempfile.TemporaryDirectory(prefix="sumbrel-ports-") as tmp:
        drive = os.path.join(tmp, "c")
        shutil.copytree(folder, drive, ignore=shutil.ignore_patterns("script.sim", "expected"))
        r = subprocess.run([sys.executable, os.path.join(args["source"], "tools", "sumbrel-host-run"),
                            "--sumbrel", args["sumbrel"], "--dir", drive, script], cwd=drive,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = r.stdout.decode("latin-1").split("\n")
    if r.returncode not in (0, 3) or "--- caller" not in out:
        raise Failure("sumbrel-host-run on %s: status %d: %s" % (folder, r.returncode, r.stderr.decode()))
    return out[0], soak.unescape(out[2:out.index("--- local")])


def resources(args):
    ports = soak.Ports()
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(len(RESOURCE_SCENARIOS) * 2) as pool:
        for name in RESOURCE_SCENARIOS:
            folder = os.path.join(args["source"], "tests", "scenarios", name)
            script = os.path.join(folder, "script.sim")
            jobs[name] = (sim_run(args, folder, script),
                          pool.submit(listen_call, args, folder, script, ports),
                          pool.submit(host_run_call, args, folder, script))
        for name in RESOURCE_SCENARIOS:
            (want_first, want_caller, want_local), listen, host_run = jobs[name]
            first, caller, local, stderr = listen.result()
            if first != want_first:
                raise Failure("%s over tcp-listen: %s, sumbrel-sim: %s\n  standard error: %s\n  local: %r"
                              % (name, first, want_first, stderr.decode(errors="replace"), local[-200:]))
            same(name + " over tcp-listen: the caller's bytes", want_caller, caller)
            if CANNOT_OPEN in want_local:
                # The door's own refusal, on its console byte for byte.
                same(name + " over tcp-listen: the local console", want_local, local)
            elif QUESTION not in local:
                raise Failure("%s: the local console never showed the page question: %r" % (name, local[-200:]))
            first, caller = host_run.result()
            if first != want_first:
                raise Failure("%s through sumbrel-host-run: %s, sumbrel-sim: %s" % (name, first, want_first))
            same(name + " through sumbrel-host-run: the caller's bytes", want_caller, caller)
            print("%s: %s, the caller's bytes as sumbrel-sim's, over tcp-listen and sumbrel-host-run"
                  % (name, first))


# -------------------------------------------------------------------- nodes

class Door:
    """The real door started as a board's daemon starts it: no terminal,
    standard output to nowhere, standard error kept, in the node's folder."""

    def __init__(self, args, node, lines, pass_fds=()):
        self.node = node
        self.log = os.path.join(node, "local.log")
        env = dict(os.environ)
        for n in range(1, 5):
            env.pop("SUMBREL_COM%d" % n, None)
        env.pop("COMSPEC", None)
        env.update({"SUMBREL_DRIVE_C": node, "SUMBREL_CONSOLE_LOG": self.log, "SUMBREL_SOUND": "off",
                    "SUMBREL_TIME": "12:00:00", "TERM": "xterm", "SHELL": "/bin/true"})
        env.update(lines)
        self.stderr = b""
        self.proc = subprocess.Popen([args["sumbrel"], "SUMBREL.CNF"], cwd=node, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, pass_fds=pass_fds, start_new_session=True)

    def read_stderr(self, until):
        """Standard error until it holds `until` (True) or ends (False)."""
        deadline = time.monotonic() + CALL_LIMIT
        while until not in self.stderr:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                return False
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                return False
            self.stderr += chunk
        return True

    def wait(self):
        try:
            code = self.proc.wait(CALL_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("the door in %s never ended" % self.node)
        self.read_stderr(b"\0never\0")
        return code

    def local(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def devices(self):
        """The character devices other than /dev/null the door has open."""
        null = os.stat("/dev/null").st_rdev
        held = []
        fds = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fds):
            path = os.path.join(fds, fd)
            try:
                st = os.stat(path)
                target = os.readlink(path)
            except OSError:
                continue  # closed meanwhile
            if stat.S_ISCHR(st.st_mode) and st.st_rdev != null:
                held.append("descriptor %s: %s" % (fd, target))
        return held

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


class Caller:
    """The caller's end of a line: a socket (speaking telnet) or the modem's
    side of a pseudo-terminal."""

    def __init__(self, fd, telnet):
        self.fd, self.telnet = fd, telnet
        self.got = bytearray()
        self.ended = False

    def shown(self):
        return soak.telnet_data(bytes(self.got)) if self.telnet else bytes(self.got)

    def receive(self, deadline):
        left = deadline - time.monotonic()
        if self.ended or left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""  # EIO: the modem's other side is closed
        self.got += chunk
        self.ended = not chunk
        return not self.ended

    def expect(self, text, what):
        deadline = time.monotonic() + CALL_LIMIT
        while text not in self.shown():
            if not self.receive(deadline):
                raise Failure("%s never got %r; it got %r" % (what, text, self.shown()[-200:]))

    def send(self, data):
        os.write(self.fd, soak.telnet_encode(data) if self.telnet else data)

    def to_the_end(self, door):
        """Reads what the door sends until it has ended."""
        while door.proc.poll() is None and not self.ended:
            self.receive(time.monotonic() + 0.2)
        while self.receive(time.monotonic() + 0.3):
            pass


def make_node(tmp, source, name, port, node_number):
    """A node's folder: the plain decline scenario's files, DOOR.SYS naming
    `port` and the node's number."""
    node = os.path.join(tmp, name)
    shutil.copytree(os.path.join(source, "tests", "scenarios", "plain_decline"), node,
                    ignore=shutil.ignore_patterns("script.sim", "expected"))
    with open(os.path.join(node, "DOOR.SYS"), "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[0], lines[3] = port, b"%d" % node_number
    with open(os.path.join(node, "DOOR.SYS"), "wb") as f:
        f.write(b"\r\n".join(lines))
    with open(os.path.join(node, "script.sim"), "w") as f:
        f.write("\n".join(DECLINE) + "\n")
    return node


def modem():
    """A pseudo-terminal standing for node 1's modem: the test keeps the
    modem's side (and the device open, so it reads no hang-up before the
    door opens it) and names the device."""
    master, slave = os.openpty()
    return master, slave, os.ttyname(slave)


def sim_expect(args, node, door, caller, what):
    """The call ended as sumbrel-sim ends it for the same files."""
    want_first, want_caller, _ = sim_run(args, node, os.path.join(node, "script.sim"))
    code = door.wait()
    if "exit %d" % code != want_first:
        raise Failure("%s: exit %d, sumbrel-sim: %s\n  standard error: %s\n  local: %r"
                      % (what, code, want_first, door.stderr.decode(errors="replace"), door.local()[-300:]))
    same(what + ": the caller's bytes", want_caller, caller.shown())


def decline(caller, door, what):
    caller.expect(QUESTION, what)
    caller.send(b"N\r")
    caller.to_the_end(door)


def two_nodes(args, door32):
    tmp = tempfile.mkdtemp(prefix="sumbrel-ports-")
    doors, fds = [], []
    try:
        master, slave, device = modem()
        fds += [master, slave]
        node1 = make_node(tmp, args["source"], "node1", b"COM1:", 1)
        node2 = make_node(tmp, args["source"], "node2", b"COM2:", 2)
        if door32:
            # The board hands node 2's caller over as a socket's descriptor;
            # its door command names the modem for COM2 (a DOOR.SYS node's
            # port), never COM1, whose line is the handle.
            board_end, caller_end = socket.socketpair()
            os.unlink(os.path.join(node2, "DOOR.SYS"))
            with open(os.path.join(node2, "DOOR32.SYS"), "w", newline="") as f:
                f.write("2\r\n%d\r\n9600\r\nTest Board\r\n7\r\nJohn Doe\r\nJOHN DOE\r\n100\r\n5\r\n0\r\n2\r\n"
                        % board_end.fileno())
            two = Door(args, node2, {"SUMBREL_COM2": device}, pass_fds=(board_end.fileno(),))
            board_end.close()
            caller2 = Caller(caller_end.fileno(), telnet=False)
            fds_socket = caller_end
            lines1 = {"SUMBREL_COM1": device}
        else:
            # One door command for every node: COM1 the modem, COM2 the
            # telnet line.
            port = soak.Ports().take()
            lines1 = {"SUMBREL_COM1": device, "SUMBREL_COM2": "tcp-listen:127.0.0.1:%d,telnet" % port}
            two = Door(args, node2, lines1)
            if not two.read_stderr(b"waiting for a caller on 127.0.0.1:%d" % port):
                raise Failure("node 2's door never listened: %s" % two.stderr.decode(errors="replace"))
            fds_socket = socket.create_connection(("127.0.0.1", port))
            caller2 = Caller(fds_socket.fileno(), telnet=True)
        doors.append(two)
        caller2.expect(QUESTION, "node 2's caller")
        held = two.devices()
        if held:
            raise Failure("node 2's door, in its call, holds devices it does not use:\n  " + "\n  ".join(held))

        # Node 1's caller on the modem, while node 2's call goes on.
        one = Door(args, node1, lines1)
        doors.append(one)
        caller1 = Caller(master, telnet=False)
        decline(caller1, one, "node 1's caller")
        sim_expect(args, node1, one, caller1, "node 1's call")
        if two.proc.poll() is not None:
            raise Failure("node 2's door ended during node 1's call")
        decline(caller2, two, "node 2's caller")
        if door32:
            # sumbrel-sim reads no DOOR32.SYS: the call's own end is enough.
            code = two.wait()
            if code != 0 or not caller2.shown().endswith(b"Returning to Test BBS.\r\n"):
                raise Failure("node 2's DOOR32.SYS call: exit %d, the caller's last bytes %r"
                              % (code, caller2.shown()[-100:]))
        else:
            sim_expect(args, node2, two, caller2, "node 2's call")
        fds_socket.close()
        print("node 2 (%s) held no device; node 1 took its call on %s; both ended as sumbrel-sim's"
              % ("DOOR32.SYS" if door32 else "DOOR.SYS COM2:", device))
    finally:
        for d in doors:
            d.close()
        for fd in fds:
            os.close(fd)
        shutil.rmtree(tmp, ignore_errors=True)


HOLDER = r"""
import fcntl, os, sys, termios, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCEXCL)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
sys.stdout.write("held\n")
sys.stdout.flush()
time.sleep(60)
"""


def held(args):
    tmp = tempfile.mkdtemp(prefix="sumbrel-ports-")
    master, slave, device = modem()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, device], stdout=subprocess.PIPE)
    door = None
    try:
        if holder.stdout.readline() != b"held\n":
            raise Failure("the holder could not take %s" % device)
        node = make_node(tmp, args["source"], "node1", b"COM1:", 1)
        door = Door(args, node, {"SUMBREL_COM1": device})
        code = door.wait()
        reason = b"sumbrel: COM1: %s is in use by another program\n" % device.encode()
        if code != 1 or door.stderr != reason:
            raise Failure("exit %d, standard error %r; wanted exit 1 and %r" % (code, door.stderr, reason))
        if CANNOT_OPEN not in door.local():
            raise Failure("the door never said it cannot open the port: %r" % door.local())
        print("held %s: refused, exit 1, standard error: %s" % (device, reason.decode().strip()))
    finally:
        if door is not None:
            door.close()
        holder.kill()
        holder.wait()
        os.close(master)
        os.close(slave)
        shutil.rmtree(tmp, ignore_errors=True)


TESTS = {
    "resources": resources,
    "nodes": lambda args: two_nodes(args, door32=False),
    "nodes_door32": lambda args: two_nodes(args, door32=True),
    "held": held,
}


def main(argv):
    global soak
    if len(argv) < 2 or argv[1] not in TESTS:
        sys.stderr.write(__doc__)
        return 2
    args = {"sumbrel": None, "sim": None, "source": None}
    i = 2
    while i + 1 < len(argv) and argv[i] in ("--sumbrel", "--sim", "--source"):
        args[argv[i][2:]] = os.path.abspath(argv[i + 1])
        i += 2
    if None in args.values() or i != len(argv):
        sys.stderr.write(__doc__)
        return 2
    soak = run_e2e.load_tool("sumbrel-soak", "sumbrel_soak")
    try:
        TESTS[argv[1]](args)
    except Failure as e:
        print("FAILED:", e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
