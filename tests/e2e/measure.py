#!/usr/bin/env python3
"""Measurements of the real door (not a test: it takes a minute).

usage: measure.py --sumbrel PATH [--seconds N] [--rate BPS]

Starts the door on a copy of the example board with its line on a loopback
telnet socket (tcp-listen,telnet) and its terminal on a pseudo-terminal,
connects as the caller and waits at the page question:
- the CPU time the door uses while it waits N seconds (default 60), from
  /proc/PID/stat (utime + stime);
- the delay from a caller's key to its echo: the answer field's character
  typed and erased again, 20 times.
"""

import os
import pty
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402  (free_port)

QUESTION = b"Do you wish to Page the SysOp (Y/n) "
# The answer field after the question, drawn for an ANSI caller: one blank
# in bright white, the cursor moved back onto it.
FIELD = b"\x1b[0;1;37m \x1b[1D"


def main(argv):
    sumbrel = os.path.abspath(argv[argv.index("--sumbrel") + 1])
    seconds = float(argv[argv.index("--seconds") + 1]) if "--seconds" in argv else 60.0
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    tmp = tempfile.mkdtemp(prefix="sumbrel-measure-")
    board = os.path.join(tmp, "board")
    shutil.copytree(os.path.join(source, "examples", "board"), board)
    if "--rate" in argv:
        # The caller's rate in DOOR.SYS, which the door programs into the UART.
        drop = os.path.join(board, "line", "DOOR.SYS")
        with open(drop, "rb") as f:
            lines = f.read().split(b"\r\n")
        lines[1] = lines[4] = argv[argv.index("--rate") + 1].encode()
        with open(drop, "wb") as f:
            f.write(b"\r\n".join(lines))
    port = run_e2e.free_port()
    env = dict(os.environ, SUMBREL_COM1="tcp-listen:127.0.0.1:%d,telnet" % port, SUMBREL_SOUND="off",
               TERM="xterm")
    master, slave = pty.openpty()
    import fcntl, struct, termios
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    proc = subprocess.Popen([sumbrel, "line/SUMBREL.CNF"], cwd=board, env=env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)

    # The door says on its terminal when it listens: the caller connects then.
    notice = b"waiting for a caller on 127.0.0.1:%d" % port
    said = b""
    while notice not in said:
        if not select.select([master], [], [], 10)[0]:
            raise SystemExit("the door never said it listens: %r" % said)
        said += os.read(master, 65536)
    os.set_blocking(master, False)

    def drain_terminal():
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass

    c = socket.create_connection(("127.0.0.1", port))
    got = b""
    # The field is drawn: the door waits for a key.
    while QUESTION + FIELD not in got:
        drain_terminal()
        c.settimeout(0.1)
        try:
            got += c.recv(65536)
        except socket.timeout:
            pass
    drain_terminal()

    def cpu():
        with open("/proc/%d/stat" % proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)

    hz = os.sysconf("SC_CLK_TCK")
    before, t0 = cpu(), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        drain_terminal()
        time.sleep(0.5)
    used, took = cpu() - before, time.monotonic() - t0
    print("CPU while waiting at the prompt: %d ticks (%.3f s) in %.1f s = %.3f%% of a core"
          % (used, used / hz, took, 100.0 * used / hz / took))

    delays = []
    c.settimeout(2)
    # The field echoes a typed N as the letter itself, and erases it again
    # for a backspace (BS, blank, BS): each reply is all of that and no more.
    for i in range(20):
        for key, echo in ((b"N", b"N"), (b"\x08", b"\x08 \x08")):
            drain_terminal()
            start = time.monotonic()
            c.sendall(key)
            reply = b""
            while len(reply) < len(echo):
                chunk = c.recv(len(echo) - len(reply))
                if not chunk:
                    raise SystemExit("the door closed the line after %r" % key)
                reply += chunk
            delays.append((time.monotonic() - start) * 1000)
            if reply != echo:
                raise SystemExit("the door answered %r with %r, not %r" % (key, reply, echo))
    print("key to echo over loopback telnet: median %.2f ms, max %.2f ms, %d keys"
          % (statistics.median(delays), max(delays), len(delays)))
    c.close()
    proc.wait(5)
    os.close(master)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
