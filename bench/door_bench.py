#!/usr/bin/env python3
"""Benchmarks of the real door on Linux (not tests: they take minutes and
their figures depend on the machine). docs/performance.md holds the results.

usage: door_bench.py FIGURE [--build DIR] [options]

  idle      CPU of the Linux door, of DOSBox running the DOS build and of
            bench/bare_poll, all waiting at the page question over the same
            --seconds (60)
  floor     CPU of Linux doors (no console, no log) and of bench/bare_poll
            (on a pipe; on a pty and a TCP socket as the door waits, in
            ppoll and in epoll) at the page question over --seconds (60):
            one of each on each of --cpus (12) CPUs, pinned there, with a
            door of --before DIR's build beside them when given; --runs (3)
            times; then one door's system calls over 10 more idle seconds
            (strace -f)
  many      --doors (100) Linux doors, each on its own loopback telnet
            socket with a caller at the page question: their CPU in total
            over --seconds (30)
  echo      keystroke-to-echo delay over loopback telnet, --keys (1000)
            keys at --rate (38400) bps: median, 99th percentile, maximum
  display   a --size (1 MB) WELCOME file shown to a loopback telnet caller
            with page length 0 at --rate (38400) bps: bytes per second, and
            the door's CPU per byte (--line ",baud" paces the socket)
  perf      perf record -g of the door showing the --size (1 MB) file on
            an unpaced line; the report's top functions (self and children)
  screens   side by side in one run: the --size (1 MB) file to a loopback
            telnet caller on an unpaced line and on a ,baud line at --rate
            (38400; --baud-size bytes of it, default all), the same file
            through sumbrel-sim, a 20 kB ANSI screen's time from the
            caller's connect to its last byte (best and median of --runs 5)
            and its system calls (strace -f -c over the whole call), and
            key-to-echo over --keys (1000) keys on the unpaced line
  paced     a file on a ,baud socket at 38400 and 2400 bps and on a
            ,baud=115200 one: the rate the caller gets, against the line's,
            and the door's CPU
  count     instructions a byte of a --size (256 kB) display file, counted
            by callgrind on the door (unpaced telnet caller) and on sumbrel-sim
  startup   from exec to the first byte on the line (fd:N, a socket pair),
            --runs (50) times: median and maximum
  memory    peak resident memory (VmHWM) of a door that has taken a call,
            shown a display file and paged, without SUMBREL_LOG and with
            it, and the files each maps (--sound "" lets it load SDL2)

--build DIR is the release build (default build/release of the source tree).
--line OPTIONS is appended to the door's SUMBREL_COM1 (e.g. ",baud"); by
default a socket line is not paced.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUESTION = b"Do you wish to Page the SysOp (Y/n) "
HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of all the process's threads, to the nanosecond (schedstat;
    /proc/PID/stat counts in clock ticks of 10 ms)."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except OSError:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ  # utime, stime


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_board(tmp, name="board", rate=None, page_length=None, welcome=None):
    board = os.path.join(tmp, name)
    shutil.copytree(os.path.join(SOURCE, "examples", "board"), board)
    # line/ is the real door's node; the top folder is sumbrel-sim's drive C:.
    for drop in (os.path.join(board, "line", "DOOR.SYS"), os.path.join(board, "DOOR.SYS")):
        with open(drop, "rb") as f:
            lines = f.read().split(b"\r\n")
        if rate is not None:
            lines[1] = lines[4] = str(rate).encode()   # the caller's rate, the line's rate
        if page_length is not None:
            lines[20] = str(page_length).encode()      # screen length: 0, no MORE prompts
        with open(drop, "wb") as f:
            f.write(b"\r\n".join(lines))
    if welcome is not None:
        for n in ("WELCOME", "WELCOMEG"):
            path = os.path.join(board, n)
            if os.path.exists(path):
                os.remove(path)
        with open(os.path.join(board, "WELCOME"), "wb") as f:
            f.write(welcome)
    return board


class Door:
    """The real door on a board, its line on a loopback telnet socket, its
    terminal on a pseudo-terminal that is read and thrown away."""

    def __init__(self, sumbrel, board, terminal=True, sound="off", line="", wrap=(), extra_env=None):
        self.port = free_port()
        env = dict(os.environ, SUMBREL_COM1="tcp-listen:127.0.0.1:%d,telnet%s" % (self.port, line),
                   SUMBREL_SOUND=sound, TERM="xterm", **(extra_env or {}))
        command = list(wrap) + [sumbrel, "line/SUMBREL.CNF"]
        self.master = None
        if terminal:
            import fcntl
            import pty
            import struct
            import termios
            self.master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
            self.proc = subprocess.Popen(command, cwd=board, env=env, stdin=slave,
                                         stdout=slave, stderr=slave, start_new_session=True)
            os.close(slave)
            os.set_blocking(self.master, False)
            self.drainer = threading.Thread(target=self._drain, daemon=True)
            self.drainer.start()
        else:
            null = open(os.devnull, "r+b")
            self.proc = subprocess.Popen(command, cwd=board, env=env, stdin=null,
                                         stdout=null, stderr=null, start_new_session=True)
        self.sock = None
        self.got = b""
        self.connected_at = None

    def _drain(self):
        import select
        while self.proc.poll() is None:
            select.select([self.master], [], [], 0.5)
            try:
                while os.read(self.master, 65536):
                    pass
            except OSError:
                pass

    def connect(self, limit=10.0):
        end = time.monotonic() + limit
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port))
                self.connected_at = time.perf_counter()
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.02)

    def wait(self, text, limit=60.0):
        end = time.monotonic() + limit
        while text not in self.got:
            if time.monotonic() > end:
                raise RuntimeError("%r never came: %r" % (text, self.got[-200:]))
            self.sock.settimeout(1.0)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                raise RuntimeError("line closed waiting for %r" % text)
            self.got += chunk

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.sock is not None:
            self.sock.close()
        if self.master is not None:
            os.close(self.master)


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except OSError:
                pass
    return out


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d CPUs (nproc), %s" % (os.cpu_count(), model)


# ---------------------------------------------------------------- figures

def idle(a, tmp):
    sumbrel = os.path.join(a.build, "sumbrel")
    exe = os.path.join(a.build, "dos", "SUMBREL.EXE")
    bare = os.path.join(a.build, "bare_poll")
    # DOSBox first: it takes the longest to reach the prompt.
    dos_dir = os.path.join(tmp, "dos")
    shutil.copytree(os.path.join(SOURCE, "tests", "scenarios", "plain_decline"), dos_dir,
                    ignore=shutil.ignore_patterns("script.sim", "expected"))
    script = os.path.join(tmp, "idle.sim")
    with open(script, "w") as f:
        f.write('expect "(Y/n) " 60s\nwait %ds\ncaller "N\\r"\nend 60s\n' % int(a.seconds + 20))
    runner = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tools", "sumbrel-dos-run"), "--exe", exe,
                               "--dir", dos_dir, script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    door = Door(sumbrel, make_board(tmp))
    door.connect()
    door.wait(QUESTION)
    dosbox = None
    end = time.monotonic() + 20
    while dosbox is None and time.monotonic() < end:
        found = [p for p in children(runner.pid) if open("/proc/%d/comm" % p).read().strip() == "dosbox"]
        dosbox = found[0] if found else None
        time.sleep(0.1)
    if dosbox is None:
        raise RuntimeError("no dosbox process")
    time.sleep(8)  # DOSBox's start, the door's banner and welcome file
    bare_proc = subprocess.Popen([bare, str(a.seconds)], stdout=subprocess.PIPE)
    t0 = time.monotonic()
    d0, x0 = cpu_seconds(door.proc.pid), cpu_seconds(dosbox)
    out, _ = bare_proc.communicate()
    took = time.monotonic() - t0
    d1, x1 = cpu_seconds(door.proc.pid), cpu_seconds(dosbox)
    bare_cpu = float(out.split()[0])
    door.close()
    runner.kill()
    runner.wait()
    linux, dos = d1 - d0, x1 - x0
    print("waiting %.1f s at the page question, side by side:" % took)
    print("  Linux door   %.3f s CPU  %.3f%% of a core" % (linux, 100 * linux / took))
    print("  DOSBox       %.3f s CPU  %.3f%% of a core" % (dos, 100 * dos / took))
    print("  bare poll()  %.3f s CPU  %.3f%% of a core" % (bare_cpu, 100 * bare_cpu / took))
    print("  Linux/DOSBox = 1/%.0f   Linux/bare = %.2fx" % (dos / max(linux, 1e-9), linux / max(bare_cpu, 1e-9)))


def pinned(cpu):
    return lambda: os.sched_setaffinity(0, {cpu})


FLOORS = (("bare poll()", []), ("the door's descriptors", ["door"]), ("the same in epoll", ["epoll"]))


def floor(a, tmp):
    # A process's CPU a tick here depends more on the CPU it wakes on than
    # on what it does: identical bare polls cost 17 to 50 us a tick on
    # different CPUs of this virtual machine, and a single door beside a
    # single bare poll measured where each was put. So --cpus CPUs each
    # carry one of everything, pinned there: a door (no console, no log) of
    # each build (this one and --before's), a bare poll on a pipe (the
    # floor), one on the door's kinds of descriptor (a pseudo-terminal and a
    # loopback TCP socket, in ppoll) and one on the same in an epoll set. A
    # figure is the sum over the CPUs, over the same --seconds; --runs
    # repeats it (the median last). Then strace -f of one door of each
    # build over 10 more idle seconds.
    builds = [("Linux door", a.build)] + ([("before", os.path.abspath(a.before))] if a.before else [])
    cpus = sorted(os.sched_getaffinity(0))
    # One CPU is left to this script and the doors' callers.
    cpus = cpus[1:][:a.cpus] if len(cpus) > 1 else cpus
    bare = os.path.join(a.build, "bare_poll")
    doors = []
    ratios = {name: [] for name, _ in builds}
    try:
        for n, (name, build) in enumerate(builds):
            for cpu in cpus:
                door = Door(os.path.join(build, "sumbrel"), make_board(tmp, "board%d-%d" % (n, cpu)))
                os.sched_setaffinity(door.proc.pid, {cpu})
                doors.append((name, door))
                door.connect()
                door.wait(QUESTION)
        time.sleep(2)  # the welcome's last bytes and the doors' first ticks
        ticks = a.seconds / 0.054925439
        for run in range(a.runs):
            procs = [(kind, subprocess.Popen([bare, str(a.seconds)] + extra, stdout=subprocess.PIPE,
                                             preexec_fn=pinned(cpu)))
                     for kind, extra in FLOORS for cpu in cpus]
            t0 = time.monotonic()
            start = [cpu_seconds(d.proc.pid) for _, d in doors]
            outs = [(kind, float(p.communicate()[0].split()[0])) for kind, p in procs]
            took = time.monotonic() - t0
            used = [cpu_seconds(d.proc.pid) - s0 for (_, d), s0 in zip(doors, start)]
            floors = {kind: sum(c for k, c in outs if k == kind) for kind, _ in FLOORS}
            pipe = max(floors["bare poll()"], 1e-9)
            print("run %d: %.1f s at the page question, side by side on CPUs %s, sums over them:"
                  % (run + 1, took, ",".join(map(str, cpus))))
            for name, _ in builds:
                cpu = sum(u for (n, _), u in zip(doors, used) if n == name)
                ratios[name].append(cpu / pipe)
                print("  %-24s %.3f s CPU  %4.1f us a tick each  %.2fx the bare poll  %.2fx the door's descriptors"
                      "  %.2fx them in epoll" % (name, cpu, cpu / len(cpus) / ticks * 1e6, cpu / pipe,
                                                 cpu / max(floors["the door's descriptors"], 1e-9),
                                                 cpu / max(floors["the same in epoll"], 1e-9)))
            for kind, _ in FLOORS:
                print("  %-24s %.3f s CPU  %4.1f us a tick each  %.2fx" % (kind, floors[kind], floors[kind] / len(cpus) / ticks * 1e6,
                                                                      floors[kind] / pipe))
        if a.runs > 1:
            for name, _ in builds:
                print("%s against the bare poll, median of %d runs: %.2fx (%s)"
                      % (name, a.runs, statistics.median(ratios[name]), ", ".join("%.2fx" % r for r in ratios[name])))
        sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
        from call_log import strace_window
        for name, _ in builds:
            door = next(d for n, d in doors if n == name)
            calls = strace_window(door.proc.pid, os.path.join(tmp, "calls"), 10)
            print("system calls of %s over 10 idle seconds (strace -f; 182 ticks), from the first wait that ran out: %s"
                  % (name, ", ".join("%d %s" % (v, k) for k, v in sorted((calls or {}).items())) or "strace saw none"))
    finally:
        for _, door in doors:
            door.close()


def many(a, tmp):
    sumbrel = os.path.join(a.build, "sumbrel")
    doors = []
    try:
        for n in range(a.doors):
            d = Door(sumbrel, make_board(tmp, "node%d" % n), terminal=False)
            doors.append(d)
        for d in doors:
            d.connect()
        for d in doors:
            d.wait(QUESTION)
        time.sleep(2)
        t0 = time.monotonic()
        c0 = sum(cpu_seconds(d.proc.pid) for d in doors)
        time.sleep(a.seconds)
        c1 = sum(cpu_seconds(d.proc.pid) for d in doors)
        took = time.monotonic() - t0
        alive = sum(1 for d in doors if d.proc.poll() is None)
        print("%d doors (%d still waiting) over %.1f s: %.3f s CPU in total = %.2f%% of one core"
              % (len(doors), alive, took, c1 - c0, 100 * (c1 - c0) / took))
    finally:
        for d in doors:
            d.close()


def echo_delays(sumbrel, board, keys, line=""):
    """Key-to-echo delays in ms over a loopback telnet line, `keys` rounds
    of an N and a backspace at the page question."""
    door = Door(sumbrel, board, line=line)
    try:
        door.connect()
        door.wait(QUESTION)
        time.sleep(0.5)
        s = door.sock
        delays = []
        for i in range(keys):
            # The field takes an N and gives it back; a backspace erases it.
            for key, want in ((b"N", b"N"), (b"\x08", b"\x08")):
                t = time.perf_counter()
                s.sendall(key)
                got = b""
                while want not in got:
                    got += s.recv(256)
                delays.append((time.perf_counter() - t) * 1000)
                time.sleep(0.005)
                s.settimeout(0.002)
                try:
                    s.recv(256)
                except socket.timeout:
                    pass
                s.settimeout(None)
        delays.sort()
        return delays
    finally:
        door.close()


def echo_summary(delays):
    p99 = delays[int(len(delays) * 0.99) - 1]
    return "%d keys: median %.3f ms, p99 %.3f ms, max %.3f ms" % (
        len(delays), statistics.median(delays), p99, delays[-1])


def echo(a, tmp):
    delays = echo_delays(os.path.join(a.build, "sumbrel"), make_board(tmp, rate=a.rate), a.keys, a.line)
    print("key to echo at %d bps over loopback telnet%s, %s" % (a.rate, a.line, echo_summary(delays)))


def text_file(size):
    line = (b"The quick brown fox jumps over the lazy dog, 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ.\r\n")
    return (line * (size // len(line) + 1))[:size - 2] + b"\r\n"


def ansi_screen(size):
    """An ANSI screen of about `size` bytes: colours, cursor moves and CP437
    box and shade characters, as a board's welcome screen has them, ending
    in a mark the benchmark waits for (no FFh, which telnet would double)."""
    out = bytearray(b"\x1b[2J\x1b[H")
    n = 0
    while len(out) < size - 64:
        row = n % 23 + 1
        out += b"\x1b[%d;1H\x1b[0;1;%dm\xc9\xcd\xcd\xbb \x1b[%d;44m" % (row, 31 + n % 7, 30 + n % 8)
        out += bytes(0xb0 + (i % 3) for i in range(20))
        out += b"\x1b[0;36m Screen line %05d of the board's welcome \xb3\xdb\xb2\xb1 \r\n" % n
        n += 1
    out += b"\x1b[0mEND-OF-SCREEN\r\n"
    return bytes(out)


def show(sumbrel, board, size, marker, end_marker=None, line="", wrap=()):
    """Shows the board's WELCOME to a loopback telnet caller: returns the
    bytes counted from `marker` on, the seconds from that marker to the
    last byte, from the connect to the last byte, and the door's CPU over
    the call up to then."""
    door = Door(sumbrel, board, line=line, wrap=wrap)
    try:
        door.connect()
        pid = door.proc.pid
        cpu0 = cpu_seconds(pid)
        start = None
        got = 0
        seen = b""
        s = door.sock
        s.settimeout(600)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("line closed during the display: %r" % (seen or chunk)[-200:])
            if start is None:
                seen += chunk
                pos = seen.find(marker)
                if pos < 0:
                    continue
                start = time.perf_counter()
                seen = seen[pos:]
                got = len(seen)
            else:
                got += len(chunk)
                seen = seen[-64:] + chunk
            if end_marker is not None and end_marker in seen or end_marker is None and got >= size:
                break
        last = time.perf_counter()
        cpu = cpu_seconds(pid) - cpu0
        door.got = seen
        if wrap:
            # Let the door end on its own, so the tracer writes its summary.
            door.wait(QUESTION)
            s.sendall(b"N\r\x00")
            door.proc.wait(30)
        return got, last - start, last - door.connected_at, cpu
    finally:
        door.close()


def display(a, tmp):
    body = text_file(a.size)
    board = make_board(tmp, rate=a.rate, page_length=0, welcome=body)
    got, took, _, cpu = show(os.path.join(a.build, "sumbrel"), board, a.size, b"The quick brown fox", line=a.line)
    if "baud" in a.line:
        print("%d bytes of WELCOME at %d bps%s in %.3f s: %.1f B/s = %.2f%% of the line's %d B/s"
              % (got, a.rate, a.line, took, got / took, 100 * got / took / (a.rate / 10), a.rate // 10))
    else:
        print("%d bytes of WELCOME at %d bps%s (unpaced) in %.3f s: %.2f MB/s"
              % (got, a.rate, a.line, took, got / took / 1e6))
    print("door CPU while showing it %.3f s = %.1f%% of a core, %.2f us a byte (%.1f MB/s of CPU)"
          % (cpu, 100 * cpu / took, cpu / got * 1e6, got / cpu / 1e6))


def sim_show(sim, board, size):
    """The board's WELCOME through sumbrel-sim: the seconds of wall time and
    CPU it takes, and the caller bytes it printed."""
    script = os.path.join(board, "show.sim")
    with open(script, "w") as f:
        # Inside the example board's hours (18:00-23:30).
        f.write('time 19:30:00\nexpect "Do you wish to Page the SysOp (Y/n) " 100000s\ncaller "N\\r"\nend 600s\n')
    before = os.times()
    t = time.perf_counter()
    r = subprocess.run([sim, "--dir", board, script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.perf_counter() - t
    after = os.times()
    if r.returncode != 0:
        raise RuntimeError("sumbrel-sim: %r %r" % (r.stdout[:300], r.stderr[:300]))
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return took, cpu, len(r.stdout)


def profile(a, tmp):
    board = make_board(tmp, rate=a.rate, page_length=0, welcome=text_file(a.size))
    data = os.path.join(tmp, "perf.data")
    got, took, _, _ = show(os.path.join(a.build, "sumbrel"), board, a.size, b"The quick brown fox", line=a.line,
                           wrap=("perf", "record", "-q", "-g", "-o", data))
    print("%d bytes in %.3f s under perf record (%.2f MB/s)" % (got, took, got / took / 1e6))
    for extra in (["--no-children"], ["--children"]):
        r = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", "--percent-limit", "2"] + extra,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        rows = [l for l in r.stdout.decode(errors="replace").splitlines() if l.strip() and not l.startswith("#")]
        print("\n".join(rows[:25]))
        print()


def screens(a, tmp):
    sumbrel = os.path.join(a.build, "sumbrel")
    sim = os.path.join(a.build, "sumbrel-sim")
    body = text_file(a.size)
    marker = b"The quick brown fox"
    big = make_board(tmp, "big", rate=a.rate, page_length=0, welcome=body)
    mb = a.size / 1e6
    rows = []

    got, took, _, cpu = show(sumbrel, big, a.size, marker)
    rows.append(("1 MB file, unpaced socket (DOOR.SYS %d)" % a.rate,
                 "%.2f MB/s (%.3f s); door CPU %.3f s per MB" % (got / took / 1e6, took, cpu / mb)))
    big115 = make_board(tmp, "big115", rate=115200, page_length=0, welcome=body)
    got, took, _, cpu = show(sumbrel, big115, a.size, marker)
    rows.append(("1 MB file, unpaced socket (DOOR.SYS 115200)",
                 "%.2f MB/s (%.3f s); door CPU %.3f s per MB" % (got / took / 1e6, took, cpu / mb)))

    sim_took, sim_cpu, printed = sim_show(sim, big, a.size)
    rows.append(("1 MB file through sumbrel-sim (%d bps, virtual time)" % a.rate,
                 "%.2f MB/s of wall time (%.3f s, %.3f s CPU; %d bytes of output)"
                 % (a.size / sim_took / 1e6, sim_took, sim_cpu, printed)))

    screen = ansi_screen(20 * 1024)
    small = make_board(tmp, "screen", rate=a.rate, page_length=0, welcome=screen)
    to_last, first_to_last = [], []
    for _ in range(a.runs):
        _, took, since_connect, _ = show(sumbrel, small, len(screen), b"\x1b[2J", b"END-OF-SCREEN")
        to_last.append(since_connect * 1000)
        first_to_last.append(took * 1000)
    to_last.sort()
    first_to_last.sort()
    rows.append(("20 kB ANSI screen (%d bytes), connect to last byte, %d runs" % (len(screen), a.runs),
                 "best %.2f ms, median %.2f ms (from its first byte: best %.2f ms, median %.2f ms)"
                 % (to_last[0], statistics.median(to_last), first_to_last[0], statistics.median(first_to_last))))
    if shutil.which("strace"):
        trace = os.path.join(tmp, "strace.txt")
        show(sumbrel, small, len(screen), b"\x1b[2J", b"END-OF-SCREEN",
             wrap=("strace", "-f", "-c", "-o", trace))
        counts = {}
        with open(trace) as f:
            for row in f:
                cols = row.split()
                if len(cols) >= 5 and cols[-1].isidentifier() and cols[3].isdigit() and cols[-1] != "total":
                    counts[cols[-1]] = int(cols[3])
        top = ", ".join("%s %d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1])[:6])
        rows.append(("system calls of the whole call with the 20 kB screen (strace -f -c)",
                     "sendto %d, in all %d: %s" % (counts.get("sendto", 0), sum(counts.values()), top)))

    delays = echo_delays(sumbrel, make_board(tmp, "echo", rate=a.rate), a.keys)
    rows.append(("key to echo, unpaced socket", echo_summary(delays)))

    paced_size = a.baud_size or a.size
    paced = make_board(tmp, "paced", rate=a.rate, page_length=0, welcome=text_file(paced_size))
    got, took, _, cpu = show(sumbrel, paced, paced_size, marker, line=a.paced_line)
    rows.append(("%d kB file, %s socket at %d bps" % (paced_size // 1024, a.paced_line or "paced", a.rate),
                 "%.1f B/s = %.1f%% of the line's %d B/s (%.1f s); door CPU %.1f%% of a core"
                 % (got / took, 100 * got / took / (a.rate / 10), a.rate // 10, took, 100 * cpu / took)))
    # A board that writes 115200 in DOOR.SYS: the door leaves the divisor
    # as the BBS left it, which baud=115200 names.
    paced115 = make_board(tmp, "paced115", rate=115200, page_length=0, welcome=text_file(paced_size))
    if a.paced_line:
        got, took, _, cpu = show(sumbrel, paced115, paced_size, marker, line=",baud=115200")
        rows.append(("%d kB file, ,baud=115200 socket, DOOR.SYS 115200" % (paced_size // 1024),
                     "%.1f B/s = %.1f%% of the line's 11520 B/s (%.1f s); door CPU %.1f%% of a core"
                     % (got / took, 100 * got / took / 11520, took, 100 * cpu / took)))
    for name, value in rows:
        print("  %-66s %s" % (name, value))


def show_file_instructions(out):
    """The instructions callgrind counted in the door's display loop
    (show_file, inclusive) of a callgrind output file."""
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    for row in r.stdout.decode(errors="replace").splitlines():
        if "show_file" in row:
            return int(row.split()[0].replace(",", ""))
    raise RuntimeError("no show_file in " + out)


def count(a, tmp):
    """Instructions a byte of a display file (page length 0), counted by
    valgrind's callgrind in the door's display loop: on the real door to a
    loopback telnet caller (unpaced) and on sumbrel-sim. Unlike the time,
    the count does not move with the machine's load."""
    size = a.size if a.size != 1 << 20 else 256 * 1024
    board = make_board(tmp, "count", rate=a.rate, page_length=0, welcome=text_file(size))
    out = os.path.join(tmp, "door.callgrind")
    show(os.path.join(a.build, "sumbrel"), board, size, b"The quick brown fox",
         wrap=("valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out))
    door = show_file_instructions(out)
    script = os.path.join(board, "show.sim")
    with open(script, "w") as f:
        f.write('time 19:30:00\nexpect "Do you wish to Page the SysOp (Y/n) " 100000s\ncaller "N\\r"\nend 600s\n')
    out = os.path.join(tmp, "sim.callgrind")
    subprocess.run(["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out,
                    os.path.join(a.build, "sumbrel-sim"), "--dir", board, script],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    sim = show_file_instructions(out)
    print("instructions a byte of a %d-byte display file (show_file, callgrind): door %.0f, sumbrel-sim %.0f"
          % (size, door / size, sim / size))


def paced(a, tmp):
    """The door's CPU and the rate a caller gets on a ,baud socket: at
    38400 and 2400 bps (DOOR.SYS at that rate), and with ,baud=115200 for a
    board that writes 115200 in DOOR.SYS. --size is ignored: each file
    takes about ten seconds at its rate."""
    sumbrel = os.path.join(a.build, "sumbrel")
    for rate, line, size in ((38400, ",baud", 40000), (2400, ",baud", 4000), (115200, ",baud=115200", 100000)):
        board = make_board(tmp, "paced%d" % rate, rate=rate, page_length=0, welcome=text_file(size))
        got, took, _, cpu = show(sumbrel, board, size, b"The quick brown fox", line=line)
        print("  %-22s %6d bytes in %7.3f s: %9.1f B/s = %6.2f%% of the line's %5d B/s; door CPU %5.2f%% of a core"
              % ("%d%s" % (rate, line), got, took, got / took, 100 * got / took / (rate / 10), rate // 10,
                 100 * cpu / took))


def startup(a, tmp):
    sumbrel = os.path.join(a.build, "sumbrel")
    board = make_board(tmp, rate=a.rate)
    took = []
    for _ in range(a.runs):
        ours, theirs = socket.socketpair()
        env = dict(os.environ, SUMBREL_COM1="fd:%d%s" % (theirs.fileno(), a.line), SUMBREL_SOUND="off")
        null = open(os.devnull, "r+b")
        t = time.perf_counter()
        proc = subprocess.Popen([sumbrel, "line/SUMBREL.CNF"], cwd=board, env=env, stdin=null, stdout=null,
                                stderr=null, pass_fds=(theirs.fileno(),))
        ours.recv(1)
        took.append((time.perf_counter() - t) * 1000)
        theirs.close()
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        ours.close()
        null.close()
    took.sort()
    print("exec to the first byte on the line at %d bps%s, %d runs: median %.3f ms, max %.3f ms"
          % (a.rate, a.line, len(took), statistics.median(took), took[-1]))


def mapped_files(pid):
    """The files a process maps (/proc/PID/maps), by name."""
    with open("/proc/%d/maps" % pid) as f:
        return sorted({os.path.basename(line.split()[5]) for line in f
                       if len(line.split()) >= 6 and line.split()[5].startswith("/")})


def memory(a, tmp):
    # A 16 kB welcome file at the top rate, then a page with its tune, and
    # the peak read before the door ends; without a call log and with one.
    line = b"Memory bench line of text, shown to the caller with no MORE prompt.\r\n"
    board = make_board(tmp, rate=38400, page_length=0, welcome=(line * 300)[:16384])
    for log in (None, os.path.join(tmp, "calls.db")):
        # --sound "" leaves SUMBREL_SOUND unset: the page's tune loads SDL2
        # and seeks a device.
        door = Door(os.path.join(a.build, "sumbrel"), board, sound=a.sound,
                    extra_env={"SUMBREL_LOG": log} if log else None)
        try:
            door.connect()
            door.wait(QUESTION, 60)
            door.sock.sendall(b"Y\r\x00")
            door.wait(b"Paging Sysop")
            time.sleep(3)  # a cycle of the page's tune
            print("peak resident memory (VmHWM) of the door %s: %d kB" % ("with SUMBREL_LOG" if log else "without a log",
                                                                          vm_hwm_kb(door.proc.pid)))
            print("  maps: %s" % " ".join(mapped_files(door.proc.pid)))
        finally:
            door.close()


FIGURES = {"idle": idle, "floor": floor, "many": many, "echo": echo, "display": display, "screens": screens, "perf": profile,
           "startup": startup, "paced": paced, "count": count,
           "memory": memory}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("figure", choices=sorted(FIGURES))
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    ap.add_argument("--seconds", type=float, default=None)
    ap.add_argument("--doors", type=int, default=100)
    ap.add_argument("--cpus", type=int, default=12)
    ap.add_argument("--keys", type=int, default=1000)
    ap.add_argument("--rate", type=int, default=None)
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--line", default="")
    ap.add_argument("--sound", default="off")
    ap.add_argument("--before", default=None)
    ap.add_argument("--baud-size", type=int, default=None)
    # What makes a socket line paced (the builds before ,baud paced them all).
    ap.add_argument("--paced-line", default=",baud")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if a.seconds is None:
        a.seconds = 60.0 if a.figure in ("idle", "floor") else 30.0
    if a.runs is None:
        a.runs = {"screens": 5, "floor": 3}.get(a.figure, 50)
    if a.rate is None:
        a.rate = 38400  # the door's top rate: its divisor table ends at 3
    print(machine())
    tmp = tempfile.mkdtemp(prefix="sumbrel-bench-")
    try:
        FIGURES[a.figure](a, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
