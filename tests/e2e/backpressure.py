#!/usr/bin/env python3
"""The real door on an unpaced socket line, to a caller who does not keep up.

usage: backpressure.py --sumbrel PATH --sim PATH --source DIR

The door is handed one end of a socket pair with small buffers (fd:N, no
pacing) and shows a long display file (screen length 0, so no MORE
prompt). The caller first reads nothing for a while, so the socket is full
and the door waits on it; then reads in small pieces with pauses; then
answers the page question and reads to the end of the call. What the
caller got must be exactly what sumbrel-sim gives for the same call, and
while the caller read nothing the door must have been asleep, not
spinning: its CPU time over that window is compared with the window, with
a wide margin (a busy loop takes all of it).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import load_tool, sections  # noqa: E402  (the same reading of a runner's output)

QUESTION = b"Do you wish to Page the SysOp (Y/n) "
HZ = os.sysconf("SC_CLK_TCK")
# The stretch during which the caller reads nothing, and the share of it the
# waiting door may spend on the CPU. The door wakes at each BIOS tick while
# CTS is low; a busy loop would use the whole window.
STALL_SECONDS = 2.0
STALL_CPU_SHARE = 0.2


class Failure(Exception):
    pass


def display_file():
    """About 300 kB of coloured text with CP437 bytes and bare CRs, as a
    board's bulletin would have them."""
    out = bytearray()
    n = 0
    while len(out) < 300000:
        out += b"\x1b[1;%dm%05d \xb0\xb1\xb2\xdb\xc4\xcd line of the bulletin, some text to fill it out\r\n" % (
            31 + n % 7, n)
        if n % 50 == 0:
            out += b"\x1b[0m\r"
        n += 1
    return bytes(out)


def make_board(tmp, source):
    board = os.path.join(tmp, "board")
    shutil.copytree(os.path.join(source, "examples", "board"), board)
    for drop in (os.path.join(board, "DOOR.SYS"), os.path.join(board, "line", "DOOR.SYS")):
        with open(drop, "rb") as f:
            lines = f.read().split(b"\r\n")
        lines[20] = b"0"  # screen length 0: no MORE prompt
        with open(drop, "wb") as f:
            f.write(b"\r\n".join(lines))
    with open(os.path.join(board, "WELCOME"), "wb") as f:
        f.write(display_file())
    return board


def sim_caller(sim, board):
    script = os.path.join(board, "call.sim")
    with open(script, "w") as f:
        # The example board's hours are 18:00-23:30.
        f.write('time 19:30:00\nexpect "Do you wish to Page the SysOp (Y/n) " 100000s\n'
                'caller "N\\r"\nend 600s\n')
    r = subprocess.run([sim, "--dir", board, script], cwd=board, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise Failure("sumbrel-sim failed: %r" % r.stderr[-300:])
    return sections(r.stdout.decode("utf-8", errors="replace"))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ  # utime, stime


def blocked_in_poll(pid):
    """The door sleeps in poll() (its idle wait), not running."""
    with open("/proc/%d/stat" % pid) as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    with open("/proc/%d/wchan" % pid) as f:
        wchan = f.read()
    return state == "S" and "poll" in wchan


def socket_full(door_end):
    """The door's end of the pair has no room left to write."""
    import select
    _, writable, _ = select.select([], [door_end], [], 0)
    return not writable


def host_call(sumbrel, board):
    ours, theirs = socket.socketpair()
    for s, opt in ((ours, socket.SO_RCVBUF), (theirs, socket.SO_SNDBUF)):
        s.setsockopt(socket.SOL_SOCKET, opt, 4096)
    # As sumbrel-host-run starts it: drive C: is the board, the other ports
    # have no UART.
    env = dict(os.environ, SUMBREL_COM1="fd:%d" % theirs.fileno(), SUMBREL_COM2="none", SUMBREL_COM3="none",
               SUMBREL_COM4="none", SUMBREL_DRIVE_C=board, SUMBREL_SOUND="off", SUMBREL_TIME="19:30:00",
               TERM="xterm", SHELL="/bin/true")
    env.pop("COMSPEC", None)
    null = open(os.devnull, "r+b")
    proc = subprocess.Popen([sumbrel], cwd=board, env=env, stdin=null, stdout=null, stderr=null,
                            pass_fds=(theirs.fileno(),))
    got = bytearray()
    try:
        # The door fills the socket and then waits for room: the event is
        # the socket being full with the door asleep; a door that never
        # gets there fails on the harness's timeout.
        while not (socket_full(theirs) and blocked_in_poll(proc.pid)):
            if proc.poll() is not None:
                raise Failure("the door ended (%d) before the caller read" % proc.returncode)
            time.sleep(0.01)
        theirs.close()
        t0, c0 = time.monotonic(), cpu_seconds(proc.pid)
        time.sleep(STALL_SECONDS)
        window, spent = time.monotonic() - t0, cpu_seconds(proc.pid) - c0
        if spent > STALL_CPU_SHARE * window:
            raise Failure("the door used %.2f s of CPU in %.2f s while the caller read nothing"
                          % (spent, window))
        # Small reads with pauses: the door goes back and forth between
        # waiting and sending.
        for _ in range(200):
            got += ours.recv(700)
            time.sleep(0.001)
        ours.settimeout(30)
        answered = False
        while True:
            chunk = ours.recv(65536)
            if not chunk:
                break
            got += chunk
            # The field's colour and cursor follow the question.
            if not answered and QUESTION in got[-len(QUESTION) - 64:]:
                ours.sendall(b"N\r")
                answered = True
        code = proc.wait(30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        ours.close()
        null.close()
    return code, bytes(got), spent, window


def main(argv):
    args = {"--sumbrel": None, "--sim": None, "--source": None}
    for i in range(1, len(argv) - 1, 2):
        if argv[i] in args:
            args[argv[i]] = argv[i + 1]
    if None in args.values():
        sys.stderr.write(__doc__)
        return 2
    host_run = load_tool("sumbrel-host-run", "sumbrel_host_run")
    tmp = tempfile.mkdtemp(prefix="sumbrel-backpressure-")
    try:
        board = make_board(tmp, args["--source"])
        sim = sim_caller(args["--sim"], board)
        code, got, spent, window = host_call(args["--sumbrel"], board)
        host = host_run.escape(got, True).split("\n")
        while host and host[-1] == "":
            host.pop()
        while sim.get("caller") and sim["caller"][-1] == "":
            sim["caller"].pop()
        if sim.get("exit") != ["exit %d" % code]:
            raise Failure("exit: sim %r, door %d" % (sim.get("exit"), code))
        if sim.get("caller") != host:
            sim_lines = sim.get("caller") or []
            for n, (a, b) in enumerate(zip(sim_lines, host)):
                if a != b:
                    raise Failure("caller line %d differs:\n  sim:  %r\n  door: %r" % (n, a, b))
            raise Failure("caller: sim %d lines, door %d lines; the longer ends %r" % (
                len(sim_lines), len(host), max(sim_lines, host, key=len)[min(len(sim_lines), len(host)) - 2:]))
        print("%d bytes, the same as sumbrel-sim's; the door used %.2f s of CPU in the %.1f s the caller"
              " read nothing" % (len(got), spent, window))
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
