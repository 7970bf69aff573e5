#!/usr/bin/env python3
"""End-to-end tests of what `sumbrel web` does with a browser's keys and
connections, on web_e2e.py's fixtures (headless doors, telnet callers in
tmux, a raw WebSocket client, Debian's Chromium through Selenium).

usage: web_keys_e2e.py TEST --sumbrel PATH [--source DIR] [--artifacts DIR]

Tests:
  f5_routes  without --allow-shell, every way of spelling F5 from the web,
             from a raw WebSocket client and from the page in Chromium: a
             1000-character text, "End chat", then the text "[15~"; the same
             with the door stopped (SIGSTOP) for 300 ms while they arrive;
             the text ESC [ 1 5 ~; the sequence split over messages; 8-bit
             CSI (U+009B, and 9Bh in a binary frame). The node's state never
             becomes shell and the caller never sees "Has Exited To Dos".
             With --allow-shell, F5 opens the shell.
  old_door   a door that never says it takes key messages: the web sends it
             not one byte for any key, and the page says why
  connections  with the server's descriptors lowered to 256, 1000 idle
             connections from ten loopback addresses: the sysop signs in (the
             time and the server's CPU are printed; docs/performance.md keeps
             them); with every descriptor held by WebSockets (the limit
             lowered again, to 16 more than it has open), the next one is
             answered 503 at once and the server does not spin
  tls_http   HEAD answered where GET is (curl -I too, over TLS as well); a
             WebSocket's first message sent in the packet of its upgrade is
             kept; TLS 1.2 only with ECDHE and AEAD ciphers (openssl s_client
             -tls1_2 -cipher AES128-SHA refused), TLS 1.3 as OpenSSL has it
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
import web_e2e  # noqa: E402
from run_e2e import Board, Failure  # noqa: E402
from web_e2e import Node, Web, WebSocket, consoles_dir, sign_in, start_tmux, wait_until  # noqa: E402

SHELL_LINE = "Has Exited To Dos"
HOT_KEYS = "[F5] = Dos Shell"  # on the status line's hot-key page (End)


class Watcher:
    """A second WebSocket that records every state node `n` is listed in
    and the newest screen of it, from a thread of its own."""

    def __init__(self, web, token, n):
        self.n = n
        self.states = set()
        self.state = ""
        self.screen = ""
        self.lock = threading.Condition()
        self.ws = WebSocket(web, token)
        self.ws.send_json({"t": "watch", "node": n})
        self.ws.sock.settimeout(None)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                op, payload = self.ws.recv()
                if op != 1:
                    continue
                m = json.loads(payload)
                with self.lock:
                    if m["t"] == "nodes":
                        for node in m["nodes"]:
                            if node["node"] == self.n and "state" in node:
                                self.states.add(node["state"])
                                self.state = node["state"]
                    elif m["t"] == "screen" and m["node"] == self.n:
                        self.screen = "\n".join(m["rows"])
                    self.lock.notify_all()
        except (EOFError, OSError):
            pass

    def wait_screen(self, text, limit=15.0):
        end = time.monotonic() + limit
        with self.lock:
            while text not in self.screen:
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure("never on node %d's screen: %r\n%s" % (self.n, text, self.screen))
                self.lock.wait(left)

    def wait_state(self, states, limit=15.0):
        end = time.monotonic() + limit
        with self.lock:
            while self.state not in states:
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure("node %d never %s: %s" % (self.n, " or ".join(states), self.state))
                self.lock.wait(left)
            return self.state

    def close(self):
        try:
            self.ws.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.ws.close()


def caller_history(board, n):
    return board.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "e2e:caller%d" % n)


def key(ws, n, name):
    ws.send_json({"t": "key", "node": n, "key": name})


def text(ws, n, s):
    ws.send_json({"t": "text", "node": n, "text": s})


def stopped(node, send):
    """send() while the door is stopped, and 300 ms more, then it goes on."""
    os.kill(node.proc.pid, signal.SIGSTOP)
    try:
        send()
        time.sleep(0.3)  # the door stays stopped while the web's messages wait for it
    finally:
        os.kill(node.proc.pid, signal.SIGCONT)


# Each route: what the raw client sends, in a chat the sysop opened.
def raw_backlog(ws, node):
    text(ws, node.n, "x" * 1000)
    key(ws, node.n, "end-chat")
    text(ws, node.n, "[15~")


RAW_ROUTES = [
    ("backlog", raw_backlog),
    ("backlog, door stopped", lambda ws, node: stopped(node, lambda: raw_backlog(ws, node))),
    ("typed ESC [ 1 5 ~", lambda ws, node: text(ws, node.n, "\x1b[15~")),
    ("split over messages", lambda ws, node: [key(ws, node.n, "esc")] + [text(ws, node.n, c) for c in "[15~"]),
    ("8-bit CSI", lambda ws, node: (text(ws, node.n, "\u009b15~"), ws.send(b"\x9b15~", opcode=2))),
    ("F5 by name", lambda ws, node: (key(ws, node.n, "f5"), key(ws, node.n, "F5"))),
]


def no_shell(board, node, watcher, route):
    """After a route: the hot-key page shows once every key before it was
    taken (while the door pages it takes one key a page cycle, so that may
    take a while), and neither the node's state nor the caller showed a
    shell."""
    watcher.wait_screen(HOT_KEYS, limit=40.0)
    if "shell" in watcher.states:
        raise Failure("%s: node %d's state became shell" % (route, node.n))
    if SHELL_LINE in caller_history(board, node.n):
        raise Failure("%s: the caller saw %r" % (route, SHELL_LINE))


def chat(watcher, press):
    """The sysop in a chat with the caller, from wherever the last route
    left the door: at the page question (Chat) or paging (Answer page)."""
    state = watcher.wait_state(("menu", "paging", "chat"))
    if state != "chat":
        press("answer" if state == "paging" else "chat")
        watcher.wait_state(("chat",))


def f5_routes(board, args):
    consoles = consoles_dir(board)
    start_tmux(board)
    nodes = [Node(board, 1, consoles), Node(board, 2, consoles), Node(board, 3, consoles)]
    web = allow = None
    driver = None
    watchers = []
    try:
        web = Web(board.sumbrel, board.tmp, consoles)
        for node in nodes:
            node.call()
        _, _, token = sign_in(web)

        # The raw client, on node 1.
        node = nodes[0]
        watcher = Watcher(web, token, node.n)
        watchers.append(watcher)
        ws = WebSocket(web, token)
        for route, send in RAW_ROUTES:
            chat(watcher, lambda name: key(ws, node.n, name))
            send(ws, node)
            key(ws, node.n, "hot-keys")
            no_shell(board, node, watcher, "raw client, " + route)
            key(ws, node.n, "user-info")  # the status line as it was, for the next route
            watcher.wait_screen("[End]=Keys", limit=40.0)
            print("raw client, %s: no shell" % route)
        ws.close()

        # The page in Chromium, on node 2.
        if web_e2e.have_selenium() and shutil.which("chromium") and shutil.which("chromedriver"):
            from selenium.webdriver.common.keys import Keys
            node = nodes[1]
            watcher = Watcher(web, token, node.n)
            watchers.append(watcher)
            driver = web_e2e.chromium(board.tmp, 1280, 800)
            web_e2e.browser_sign_in(driver, web, "/node/%d" % node.n)
            web_e2e.wait_screen(driver, web_e2e.CALLERS[node.n])
            box = web_e2e.labelled(driver, "Type to the caller")

            def page_backlog():
                box.send_keys("y" * 1000)
                web_e2e.button(driver, "End chat").click()
                box.send_keys("[15~")

            page_routes = [
                ("backlog", page_backlog),
                ("backlog, door stopped", lambda: stopped(node, page_backlog)),
                ("Esc then [15~ in the box", lambda: box.send_keys(Keys.ESCAPE, "[15~")),
                # What the page's own script sends, spelled as a terminal would.
                ("ESC [ 1 5 ~ as text", lambda: driver.execute_script("text('\\x1b[15~'); text('\\x9b15~');")),
                ("F5 key", lambda: box.send_keys(Keys.F5)),
            ]
            names = {"chat": "Chat", "answer": "Answer page"}
            for route, send in page_routes:
                chat(watcher, lambda name: web_e2e.button(driver, names[name]).click())
                box.click()
                send()
                web_e2e.button(driver, "Hot keys").click()
                no_shell(board, node, watcher, "Chromium, " + route)
                web_e2e.button(driver, "User info").click()
                watcher.wait_screen("[End]=Keys", limit=40.0)
                print("Chromium, %s: no shell" % route)
            web_e2e.screenshot(driver, args["artifacts"], "web-f5-refused-1280x800.png")
        else:
            print("Chromium routes skipped: no chromium, chromedriver or python3-selenium")

        # With --allow-shell, F5 from the web opens the shell, on node 3.
        allow = Web(board.sumbrel, board.tmp, consoles, ["--allow-shell"], name="web-allow")
        node = nodes[2]
        _, _, allow_token = sign_in(allow)
        watcher = Watcher(allow, allow_token, node.n)
        watchers.append(watcher)
        ws = WebSocket(allow, allow_token)
        key(ws, node.n, "f5")
        wait_until("node 3's state shell", lambda: "shell" in watcher.states)
        board.wait_text("caller3", SHELL_LINE)
        print("--allow-shell: F5 opened the shell")
        ws.close()
    finally:
        for w in watchers:
            w.close()
        if driver:
            driver.quit()
        for w in (web, allow):
            if w:
                w.stop()
        for node in nodes:
            node.stop()


# --- a door from before key messages --------------------------------------

class OldDoor:
    """A console socket that speaks as a door from before key messages did
    (its version, its state, a screen, never 'K') and keeps every byte a
    client sends it."""

    def __init__(self, path):
        self.got = b""
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def message(kind, payload):
        return kind.encode() + struct.pack(">H", len(payload)) + payload

    def _serve(self):
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        state = json.dumps({"node": 7, "caller": "OLD TIMER", "state": "menu", "line": "tcp"}).encode()
        frame = bytes([0x20]) * 2000 + bytes([0x07]) * 2000 + bytes([0, 0, 0])
        c.sendall(self.message("V", b"sumbrel-console 2") + self.message("N", state) + self.message("F", frame))
        while True:
            b = c.recv(4096)
            if not b:
                return
            self.got += b

    def close(self):
        self.listener.close()


def old_door(board, args):
    consoles = consoles_dir(board)
    door = OldDoor(os.path.join(consoles, "node7.sock"))
    web = Web(board.sumbrel, board.tmp, consoles)
    driver = None
    try:
        _, _, token = sign_in(web)
        ws = WebSocket(web, token)
        ws.send_json({"t": "watch", "node": 7})
        node = wait_until("node 7 listed", lambda: next((n for n in ws.message("nodes")["nodes"]
                                                         if n["node"] == 7 and "keys" in n), None))
        if node["keys"] is not False or "does not send" not in node["keys_line"]:
            raise Failure("the old door is not shown as taking no keys: %r" % node)
        for name in ("chat", "answer", "esc", "f5"):
            key(ws, 7, name)
        text(ws, 7, "hello")
        # The page, then a last key: by the time the page shows the door's
        # refusal, every key above has been through the server.
        if web_e2e.have_selenium() and shutil.which("chromium") and shutil.which("chromedriver"):
            driver = web_e2e.chromium(board.tmp, 390, 844)
            web_e2e.browser_sign_in(driver, web, "/node/7")
            shown = wait_until("the refusal on the page", lambda: driver.execute_script(
                "const p = document.getElementById('no-keys'); return p.hidden ? '' : p.textContent;"))
            if not web_e2e.button(driver, "Answer page").get_attribute("disabled"):
                raise Failure("Answer page is offered for a door that takes no keys")
            print("the page says:", shown)
            web_e2e.screenshot(driver, args["artifacts"], "web-old-door-390x844.png")
        ws.send_json({"t": "alive"})
        ws.send_json({"t": "watch", "node": 7})
        ws.message("screen")  # the server has read every message before this one
        if door.got:
            raise Failure("the old door was sent %r" % door.got)
        ws.close()
    finally:
        if driver:
            driver.quit()
        web.stop()
        door.close()


# --- TLS and HTTP ------------------------------------------------------

def first_frame_with_upgrade(web, token):
    """A WebSocket whose first message goes in the same packet as its
    upgrade request: the server must answer it (a watch gets the screen)."""
    s = socket.create_connection((web.host, web.port), timeout=10)
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    head = ("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\nCookie: %s=%s\r\n\r\n"
            % (web.host, web.port, key, web.base, web_e2e.COOKIE, token)).encode()
    payload = json.dumps({"t": "watch", "node": 7}).encode()
    mask = b"\x01\x02\x03\x04"
    frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    s.sendall(head + frame)
    ws = WebSocket.__new__(WebSocket)
    ws.sock, ws.buffer = s, b""
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(1)
    ws.status = int(got.split()[1])
    return ws


def tls_http(board, args):
    consoles = consoles_dir(board)
    door = OldDoor(os.path.join(consoles, "node7.sock"))
    web = Web(board.sumbrel, board.tmp, consoles)
    cert, key = os.path.join(board.tmp, "cert.pem"), os.path.join(board.tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    tls = Web(board.sumbrel, board.tmp, consoles, ["--cert", cert, "--key", key], name="web-tls")
    try:
        # HEAD where GET is served: the same status and length, no body.
        for path, status in (("/login", 200), ("/", 303), ("/static/style.css", 200), ("/nowhere", 401)):
            got, h, body = web_e2e.http(web, "GET", path)
            hgot, hh, hbody = web_e2e.http(web, "HEAD", path)
            if (hgot, hbody) != (status, b"") or got != status or hh.get("content-length") != str(len(body)):
                raise Failure("HEAD %s: %r %r %r (GET: %r, %d bytes)" % (path, hgot, hh, hbody, got, len(body)))
        r = subprocess.run(["curl", "-sI", web.base + "/login"], capture_output=True, text=True, timeout=20)
        if not r.stdout.startswith("HTTP/1.1 200"):
            raise Failure("curl -I: %r" % r.stdout)
        r = subprocess.run(["curl", "-sI", "--cacert", cert, tls.base.replace("127.0.0.1", "localhost") + "/login"],
                           capture_output=True, text=True, timeout=20)
        if not r.stdout.startswith("HTTP/1.1 200"):
            raise Failure("curl -I over TLS: %r" % r.stdout)

        # The first WebSocket message sent with the upgrade is kept.
        _, _, token = sign_in(web)
        ws = first_frame_with_upgrade(web, token)
        if ws.status != 101:
            raise Failure("the upgrade with its first message: %d" % ws.status)
        if ws.message("screen")["node"] != 7:
            raise Failure("the screen of another node")
        ws.close()

        # TLS 1.2 only with forward-secret AEAD ciphers; 1.3 as it is.
        def s_client(*options):
            r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls.port, "-CAfile", cert]
                               + list(options), input="", capture_output=True, text=True, timeout=20)
            m = re.search(r"Cipher is (\S+)", r.stdout)
            return m.group(1) if m and r.returncode == 0 else None
        cases = [
            (("-tls1_2", "-cipher", "AES128-SHA"), None),
            (("-tls1_2", "-cipher", "AES256-GCM-SHA384"), None),  # AEAD, but no forward secrecy
            (("-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"), None),  # forward secrecy, but CBC
            (("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"), "ECDHE-RSA-AES128-GCM-SHA256"),
            (("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"), "ECDHE-RSA-CHACHA20-POLY1305"),
            (("-tls1_3",), "TLS_AES_256_GCM_SHA384"),
        ]
        for options, wanted in cases:
            got = s_client(*options)
            if got != wanted:
                raise Failure("openssl s_client %s: %r, wanted %r" % (" ".join(options), got, wanted))
            print("openssl s_client %s: %s" % (" ".join(options), got or "refused"))
    finally:
        tls.stop()
        web.stop()
        door.close()


# --- connections -----------------------------------------------------------

def cpu_seconds(pid):
    """The process's user and system CPU time so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def idle_connections(web, count, first_host=2, per_host=100):
    """`count` connections that never send a byte, from 127.0.0.N for N from
    first_host on (per_host each), all connected once this returns."""
    held = []
    for i in range(count):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (first_host + i // per_host), 0))
        s.setblocking(False)
        s.connect_ex((web.host, web.port))
        held.append(s)
    import selectors
    sel = selectors.DefaultSelector()
    for s in held:
        sel.register(s, selectors.EVENT_WRITE)
    waiting = set(held)
    while waiting:
        for k, _ in sel.select(10):
            sel.unregister(k.fileobj)
            waiting.discard(k.fileobj)
            if k.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                raise Failure("an idle connection was refused by the kernel")
    return held


def sign_in_timed(web):
    started = time.monotonic()
    status, _, token = sign_in(web)
    if status != 303 or not token:
        raise Failure("the sysop's sign-in beside the idle connections: %d" % status)
    return time.monotonic() - started


def sanitized(sumbrel):
    """Whether the web server is a sanitizer build (ASan and UBSan)."""
    web = os.path.join(os.path.dirname(sumbrel), "sumbrel-web")
    r = subprocess.run(["ldd", web], capture_output=True, text=True)
    return "libasan" in r.stdout or "libubsan" in r.stdout


def connections(board, args):
    consoles = consoles_dir(board)
    door = OldDoor(os.path.join(consoles, "node7.sock"))
    web = Web(board.sumbrel, board.tmp, consoles)
    held = []
    try:
        pid = web.proc.pid
        # The server's descriptors lowered under its cap on connections, so
        # that accept() runs out of them.
        limit = 256
        import resource
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        before = cpu_seconds(pid)
        held = idle_connections(web, 1000)
        # The server has taken what it can once it stops gaining descriptors;
        # then it must sit quietly with the rest of them waiting.
        wait_until("the server at its descriptor limit (%d open)" % open_fds(pid),
                   lambda: open_fds(pid) >= limit - 8, 20.0)
        took = sign_in_timed(web)
        print("the sysop signed in %.0f ms after 1000 idle connections came (%d descriptors open)"
              % (took * 1000, open_fds(pid)))
        settled = cpu_seconds(pid)
        time.sleep(2.0)  # a window to measure the server's CPU in, not a wait for an event
        idle_cpu = (cpu_seconds(pid) - settled) / 2.0
        print("its CPU with them held: %.2f%% of a core (%.2f s taking them)" % (idle_cpu * 100, settled - before))
        took = sign_in_timed(web)
        print("and again after: %.0f ms" % (took * 1000))

        # Every descriptor taken by connections that are busy (WebSockets):
        # nothing idle to give up, so the reserve answers a newcomer at once
        # and accepting rests a moment instead of spinning.
        for s in held:
            s.close()
        held = []
        _, _, token = sign_in(web)
        wait_until("the idle connections gone (%d open)" % open_fds(pid), lambda: open_fds(pid) < 64, 20.0)
        # Room for a few WebSockets only (under one address's share of 32).
        limit = open_fds(pid) + 16
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        # WebSockets until one is refused: the refusal is the reserve's 503,
        # answered at once (not a reset, not a hang).
        while True:
            ws = WebSocket(web, token)
            if ws.status != 101:
                ws.close()
                break
            held.append(ws.sock)
            if len(held) > limit:
                raise Failure("more WebSockets than descriptors")
        if ws.status != 503:
            raise Failure("the WebSocket past the limit got %d" % ws.status)
        settled = cpu_seconds(pid)
        more = idle_connections(web, 200, first_host=20)
        time.sleep(2.0)  # as above: the CPU measured over a window
        full_cpu = (cpu_seconds(pid) - settled) / 2.0
        print("%d WebSockets open, 200 more connections waiting: %.2f%% of a core" % (len(held), full_cpu * 100))
        held += more
        if web.proc.poll() is not None:
            raise Failure("the server ended: " + web.errors())
    finally:
        for s in held:
            s.close()
        web.stop()
        door.close()


TESTS = {"f5_routes": f5_routes, "old_door": old_door, "tls_http": tls_http, "connections": connections}


def main(argv):
    p = argparse.ArgumentParser(description="sumbrel web's keys and connections end to end", usage=__doc__)
    p.add_argument("test", choices=sorted(TESTS))
    p.add_argument("--sumbrel", required=True)
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    p.add_argument("--artifacts", default=".")
    a = p.parse_args(argv[1:])
    missing = [t for t in ["tmux", "telnet", "openssl", "curl"] if shutil.which(t) is None]
    if missing:
        print("missing: %s (make deps installs them)" % " ".join(missing))
        return 77
    # UBSan's checks open a pipe of their own to look at memory: with no
    # descriptor left they fail and end the program, whatever it does.
    if a.test == "connections" and sanitized(os.path.abspath(a.sumbrel)):
        print("skipped: a sanitizer build cannot be run out of descriptors")
        return 77
    board = Board(os.path.abspath(a.sumbrel), os.path.abspath(a.source))
    args = {"sumbrel": board.sumbrel, "source": os.path.abspath(a.source), "artifacts": os.path.abspath(a.artifacts)}
    return run_e2e.report(lambda: TESTS[a.test](board, args), board.close)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
