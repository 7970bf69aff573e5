#!/usr/bin/env python3
"""`sumbrel web`'s cost (a benchmark, not a test: it takes a minute or two
and its figures depend on the machine). docs/performance.md holds the
results.

usage: web_bench.py [--build DIR] [--doors N] [--seconds N] [--keys N]
       web_bench.py stalled [--build DIR] [--size BYTES] [--runs N]

idle:    --doors (64) headless doors (no terminal, their own sessions, as a
         board's daemon starts them), each on a board copy of its own node
         number, with a loopback telnet caller at the page question and its
         console in one directory; `sumbrel web` on that directory, and one
         headless Chromium signed in and watching node 1. Over --seconds
         (30): the web server's CPU, the doors' (each and all), Chromium's.
latency: the caller on node 1 pages, the page's "Answer page" button is
         pressed, and then --keys (50) characters are typed into "Type to
         the caller", one at a time: for each, the time from the browser's
         keydown (taken in the page) to the character's echo on the
         caller's socket, both on the real-time clock. That is the whole
         path: browser, WebSocket, sumbrel web, the console socket, the
         door's key decoder and chat, and the door's write to its caller.
         The same again from a WebSocket client with no browser (the
         server's and the door's share of it), and the answer button's own
         time (click to the greeting on the caller's line).

stalled: a door shows a --size (1 MB) WELCOME file to a loopback telnet
         caller on its unpaced line, --runs (3) times each way, turn about:
         without a console socket, and with its console in the web's
         directory and a browser (a WebSocket client of the harness) that
         watches it and never reads, and the same with a second browser
         watching beside it that reads everything. The rate and the door's
         CPU each way.

--build DIR is the release build (default build/release of the source tree).
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from door_bench import QUESTION, SOURCE, Door, cpu_seconds, make_board, text_file  # noqa: E402
import web_e2e  # noqa: E402

GREETING = b"Hi, This Is Mike"


def numbered_board(tmp, n):
    board = make_board(tmp, "node%d" % n)
    drop = os.path.join(board, "line", "DOOR.SYS")
    with open(drop, "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[3] = str(n).encode()
    with open(drop, "wb") as f:
        f.write(b"\r\n".join(lines))
    return board


def start_doors(sumbrel, tmp, consoles, count):
    doors = []
    for n in range(1, count + 1):
        os.environ["SUMBREL_CONSOLE"] = os.path.join(consoles, "node%d.sock" % n)
        try:
            doors.append(Door(sumbrel, numbered_board(tmp, n), terminal=False))
        finally:
            del os.environ["SUMBREL_CONSOLE"]
    for d in doors:
        d.connect()
    for d in doors:
        d.wait(QUESTION)
    return doors


def chromium_pid(driver):
    """The browser's main process (chromedriver's child)."""
    r = subprocess.run(["pgrep", "-P", str(driver.service.process.pid)], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def tree_cpu(pids):
    total = 0.0
    seen = set()
    todo = list(pids)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        try:
            total += cpu_seconds(p)
        except OSError:
            continue
        r = subprocess.run(["pgrep", "-P", str(p)], capture_output=True, text=True)
        todo += [int(c) for c in r.stdout.split()]
    return total


def show_welcome(sumbrel, board, size, before_connect):
    """door_bench's show(), with a wait before the caller connects: the
    rate of the WELCOME from its first line on, and the door's CPU."""
    door = Door(sumbrel, board)
    try:
        before_connect()
        door.connect()
        cpu0 = cpu_seconds(door.proc.pid)
        marker = b"The quick brown fox"
        seen, got, start = b"", 0, None
        door.sock.settimeout(600)
        while got < size:
            chunk = door.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("line closed during the display")
            if start is None:
                seen += chunk
                if marker not in seen:
                    continue
                start = time.perf_counter()
                got = len(seen) - seen.find(marker)
            else:
                got += len(chunk)
        took = time.perf_counter() - start
        return got / took / 1e6, cpu_seconds(door.proc.pid) - cpu0
    finally:
        door.proc.kill()
        door.proc.wait()


def stalled(a):
    sumbrel = os.path.join(os.path.abspath(a.build), "sumbrel")
    tmp = tempfile.mkdtemp(prefix="sumbrel-web-bench-")
    consoles = os.path.join(tmp, "consoles")
    os.mkdir(consoles, 0o700)
    board = make_board(tmp, page_length=0, welcome=text_file(a.size))
    web = web_e2e.Web(sumbrel, tmp, consoles)
    try:
        _, _, token = web_e2e.sign_in(web)
        ws = web_e2e.WebSocket(web, token, rcvbuf=4096)
        ws.send_json({"t": "watch", "node": 1})
        # Another browser that reads the node list: the caller connects only
        # once the web has the door's console, so the stalled browser is
        # sent the whole display's screens.
        lister = web_e2e.WebSocket(web, token)

        def listed():
            while not lister.message("nodes")["nodes"]:
                pass

        def drain():
            # Lists of an earlier door, still unread.
            lister.sock.settimeout(0.3)
            try:
                while True:
                    lister.recv()
            except (socket.timeout, TimeoutError):
                pass
            lister.sock.settimeout(10)

        # A browser that reads everything, watching node 1 only in its turn.
        reader = web_e2e.WebSocket(web, token)

        def read_all():
            try:
                while True:
                    reader.recv()
            except (EOFError, OSError):
                pass
        reader.sock.settimeout(None)
        threading.Thread(target=read_all, daemon=True).start()

        results = {"no console": [], "stalled browser": [], "reading browser": []}
        for _ in range(a.runs):
            for way in results:
                stall = way != "no console"
                # The stalled browser always watches node 1; in the reading
                # browser's turn it does too, beside it.
                reader.send_json({"t": "watch", "node": 1 if way == "reading browser" else 0})
                if stall:
                    drain()
                    os.environ["SUMBREL_CONSOLE"] = os.path.join(consoles, "node1.sock")
                try:
                    results[way].append(show_welcome(sumbrel, board, a.size, listed if stall else lambda: None))
                finally:
                    os.environ.pop("SUMBREL_CONSOLE", None)
                time.sleep(1)  # the web sees the door go
        for way, runs in results.items():
            print("%-16s %s" % (way, ", ".join("%.2f MB/s (door CPU %.3f s)" % r for r in runs)))
        if web.proc.poll() is not None:
            print("sumbrel web ended: " + web.errors())
        ws.close()
        lister.close()
        reader.sock.shutdown(socket.SHUT_RDWR)
        reader.close()
    finally:
        web.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    if len(argv) > 1 and argv[1] == "stalled":
        p = argparse.ArgumentParser(usage=__doc__)
        p.add_argument("what")
        p.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
        p.add_argument("--size", type=int, default=1 << 20)
        p.add_argument("--runs", type=int, default=3)
        web_e2e.have_selenium()
        return stalled(p.parse_args(argv[1:]))
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    p.add_argument("--doors", type=int, default=64)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--keys", type=int, default=50)
    a = p.parse_args(argv[1:])
    web_e2e.have_selenium()
    sumbrel = os.path.join(os.path.abspath(a.build), "sumbrel")
    tmp = tempfile.mkdtemp(prefix="sumbrel-web-bench-")
    consoles = os.path.join(tmp, "consoles")
    os.mkdir(consoles, 0o700)
    doors, web, driver = [], None, None
    try:
        doors = start_doors(sumbrel, tmp, consoles, a.doors)
        web = web_e2e.Web(sumbrel, tmp, consoles)
        driver = web_e2e.chromium(tmp, 390, 844)
        web_e2e.browser_sign_in(driver, web, "/node/1")
        web_e2e.wait_until("the doors listed", lambda: len(web_e2e.node_items(driver)) == a.doors, 20)
        web_e2e.wait_screen(driver, QUESTION.decode() if isinstance(QUESTION, bytes) else QUESTION)
        browser = chromium_pid(driver)
        time.sleep(2)  # settled

        before = {"web": cpu_seconds(web.proc.pid), "browser": tree_cpu(browser),
                  "doors": [cpu_seconds(d.proc.pid) for d in doors]}
        t0 = time.monotonic()
        time.sleep(a.seconds)
        span = time.monotonic() - t0
        web_cpu = (cpu_seconds(web.proc.pid) - before["web"]) / span * 100
        browser_cpu = (tree_cpu(browser) - before["browser"]) / span * 100
        door_cpu = [(cpu_seconds(d.proc.pid) - c) / span * 100 for d, c in zip(doors, before["doors"])]
        print("idle, %d doors, one browser watching node 1, %.0f s:" % (a.doors, span))
        print("  sumbrel web        %.3f%% of a core" % web_cpu)
        print("  each door          mean %.3f%%, max %.3f%%" % (statistics.mean(door_cpu), max(door_cpu)))
        print("  all %d doors       %.2f%%" % (a.doors, sum(door_cpu)))
        print("  Chromium (all its processes) %.2f%%" % browser_cpu)

        # The caller on node 1 pages; the sysop answers from the page.
        caller = doors[0]
        caller.sock.sendall(b"Y\r")
        caller.wait(b"Paging Sysop")
        web_e2e.wait_until("node 1 paging", lambda: any("paging" in c for c, _ in web_e2e.node_items(driver)), 5)
        caller.got = b""
        clicked = driver.execute_script(
            "const b = [...document.querySelectorAll('button')].find(x => x.textContent === 'Answer page');"
            "const t = performance.timeOrigin + performance.now(); b.click(); return t;")
        caller.wait(GREETING)
        answered = time.time() * 1000
        print("\"Answer page\": click to the greeting on the caller's line: %.1f ms" % (answered - clicked))
        time.sleep(0.5)

        driver.execute_script(
            "window.__downs = []; document.getElementById('type').addEventListener('keydown',"
            " () => window.__downs.push(performance.timeOrigin + performance.now()), true);")
        box = web_e2e.labelled(driver, "Type to the caller")
        box.click()
        times = []
        letters = "abcdefghijklmnopqrstuvwxyz"
        for i in range(a.keys):
            ch = letters[i % len(letters)]
            caller.got = b""
            caller.sock.settimeout(5)
            box.send_keys(ch)
            got = b""
            while ch.encode() not in got:
                got += caller.sock.recv(4096)
            arrived = time.time() * 1000
            down = driver.execute_script("return window.__downs[window.__downs.length - 1];")
            times.append(arrived - down)
            time.sleep(0.05)
        times.sort()
        print("a key typed in \"Type to the caller\" to its echo on the caller's socket, %d keys:" % len(times))
        print("  median %.2f ms, 95th %.2f ms, max %.2f ms"
              % (statistics.median(times), times[int(len(times) * 0.95) - 1], times[-1]))

        # The same path without the browser: a WebSocket client of the test
        # harness sends each character, on the same session.
        token = driver.get_cookie(web_e2e.COOKIE)["value"]
        ws = web_e2e.WebSocket(web, token)
        ws.message("nodes")
        times = []
        for i in range(a.keys):
            ch = letters[i % len(letters)]
            caller.sock.settimeout(5)
            t = time.perf_counter()
            ws.send_json({"t": "text", "node": 1, "text": ch})
            got = b""
            while ch.encode() not in got:
                got += caller.sock.recv(4096)
            times.append((time.perf_counter() - t) * 1000)
            time.sleep(0.05)
        ws.close()
        times.sort()
        print("the same from a WebSocket client without a browser, %d keys:" % len(times))
        print("  median %.2f ms, 95th %.2f ms, max %.2f ms"
              % (statistics.median(times), times[int(len(times) * 0.95) - 1], times[-1]))
    finally:
        if driver:
            driver.quit()
        if web:
            web.stop()
        for d in doors:
            try:
                d.proc.kill()
                d.proc.wait()
            except Exception:
                pass
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
