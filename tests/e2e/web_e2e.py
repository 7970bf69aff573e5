#!/usr/bin/env python3
"""End-to-end tests of `sumbrel web`, the sysop's console in a browser,
with headless doors started as a board's daemon starts them (no terminal,
their consoles in one directory), telnet callers in tmux, and a real
headless Chromium driven by Selenium (Debian's chromium, chromium-driver
and python3-selenium).

usage: web_e2e.py TEST --sumbrel PATH [--sim PATH] [--host-run PATH] [--source DIR] [--artifacts DIR]

Tests:
  browser    sign in; three nodes with their callers listed; the caller on
             node 2 pages: node 2 flashes within a second; "Answer page":
             the caller sees the sysop's greeting; "Type to the caller"
             reaches the caller, the caller's text shows on the page; "End
             chat"; screenshots at 390x844 and 1280x800 (kept in
             --artifacts), no sideways scroll at 390 px; /node/2 opened
             directly signs in and lands on node 2; the caller on node 3
             pages and hangs up: node 3 leaves the list, and its call and
             missed page show from the call log (SUMBREL_LOG)
  security   each a clear refusal and nothing changed: no session (the
             page redirects to sign-in, the WebSocket upgrade gets 401), a
             wrong password, the sixth wrong try in a minute (429 with
             Retry-After), a WebSocket from another Origin, the cookie's
             flags, dot-dot, escaped and very long paths, an oversized
             header or WebSocket message closes that connection only,
             plain HTTP on a non-loopback address refused at start, TLS
             with a certificate made here (curl and openssl s_client), the
             config file's mode
  stalled    a browser that never reads its WebSocket watches every door
             of run_e2e.py's scenarios (through sumbrel-host-run, each
             serving its console in the web's directory): the same exit
             line and caller bytes as sumbrel-sim
  hosts      a Host that is none of the server's names gets 421 and nothing
             else (the page, the sign-in with the right password, the
             WebSocket), in raw requests and in Chromium at a name mapped
             to 127.0.0.1; --host's name and localhost are served
  devices    "Keep me signed in" survives a restart of the server (its
             /node/N opens at once), a short session does not; --devices
             lists it, --forget-devices signs it out and closes its page
  proxy      behind Debian's nginx: guessers at 30 wrong tries a second
             from 40 addresses, each claiming others in X-Forwarded-For and
             Forwarded; the right password from a new address signs in
             within 5 s; one address's sixth wrong try is refused; the
             tries in all stay within the limits
  phone      at 390x844 and 390x450 (the keyboard up), in a chat: the
             close-up with the cursor, "Type to the caller", "End chat" and
             "More time" in view without scrolling, text of 11 px or more;
             "Full screen" and back; a 32-character caller name with a
             topic and a caller named like status text, quoted, with no
             sideways scroll; "Answer page" says it was sent and, while the
             caller's keys come first, why it waits
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
from run_e2e import PAGE_QUESTION, SYSOP_GREETING, Board, Failure  # noqa: E402

PASSWORD = "correct horse battery"
CALLERS = {1: "ALICE ONE", 2: "JOHN Q PUBLIC", 3: "CAROL THREE"}
COOKIE = "sumbrel_session"
LISTENING = re.compile(r"listening on (https?)://([0-9.]+):(\d+)/")


def wait_until(what, test, limit=10.0):
    end = time.monotonic() + limit
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure("never: " + what)
        time.sleep(0.02)


class Web:
    """`sumbrel web` on a port of its own (port 0: the kernel picks), its
    password set first through --set-password from standard input."""

    def __init__(self, sumbrel, tmp, consoles, extra=(), listen="127.0.0.1:0", name="web"):
        self.config = os.path.join(tmp, name, "web.json")
        self.stderr_path = os.path.join(tmp, name + ".stderr")
        self.sumbrel = sumbrel
        if not os.path.exists(self.config):
            r = subprocess.run([sumbrel, "web", "--set-password", "--config", self.config], input=PASSWORD + "\n",
                               text=True, capture_output=True, timeout=30)
            if r.returncode != 0:
                raise Failure("--set-password: %d %s" % (r.returncode, r.stderr))
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([sumbrel, "web", "--listen", listen, "--config", self.config] + list(extra)
                                     + [consoles], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err, start_new_session=True)
        found = wait_until("sumbrel web listening; stderr: " + self.errors(),
                           lambda: LISTENING.search(self.errors()) or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise Failure("sumbrel web ended at start: " + self.errors())
        self.scheme, self.host, self.port = found.group(1), found.group(2), int(found.group(3))
        self.base = "%s://%s:%d" % (self.scheme, self.host, self.port)

    def errors(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def http(web, method, path, body=None, headers=None, raw_target=False, context=None, source=None, timeout=10):
    """(status, headers as a dict of lower-case names, body) of one request,
    sent by hand so that the path goes exactly as written (from the local
    address `source` when given)."""
    s = socket.create_connection((web.host, web.port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    if context is not None:
        s = context.wrap_socket(s, server_hostname="localhost")
    h = {"Host": "%s:%d" % (web.host, web.port), "Connection": "close"}
    h.update(headers or {})
    data = (body or "").encode()
    if body is not None:
        h["Content-Type"] = "application/x-www-form-urlencoded"
        h["Content-Length"] = str(len(data))
    req = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
    s.sendall(req.encode() + data)
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        got += chunk
    s.close()
    head, _, rest = got.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/"):
        return 0, {}, got
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields.setdefault(k.strip().lower(), []).append(v.strip())
    return status, {k: "\n".join(v) for k, v in fields.items()}, rest


def sign_in(web, password=PASSWORD, context=None, source=None, headers=None, remember=False, timeout=10):
    body = "password=%s&next=/" % password.replace(" ", "+") + ("&remember=1" if remember else "")
    status, h, _ = http(web, "POST", "/login", body, context=context, source=source, headers=headers,
                        timeout=timeout)
    m = re.search(COOKIE + r"=([0-9a-f]{64})", h.get("set-cookie", ""))
    return status, h, m.group(1) if m else None


class WebSocket:
    """A WebSocket client written out for the tests: the handshake, masked
    frames out, frames in."""

    def __init__(self, web, token=None, origin="same", rcvbuf=None, host=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect((web.host, web.port))
        key = base64.b64encode(os.urandom(16)).decode()
        h = ["GET /ws HTTP/1.1", "Host: " + (host or "%s:%d" % (web.host, web.port)), "Upgrade: websocket",
             "Connection: Upgrade",
             "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if origin == "same":
            h.append("Origin: %s" % web.base)
        elif origin:
            h.append("Origin: " + origin)
        if token:
            h.append("Cookie: %s=%s" % (COOKIE, token))
        self.sock.sendall(("\r\n".join(h) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        first = head.split(b"\r\n", 1)[0].decode(errors="replace")
        self.status = int(first.split()[1]) if first.startswith("HTTP/") else 0
        self.buffer = b""

    def send(self, payload, opcode=1):
        data = payload.encode() if isinstance(payload, str) else payload
        n = len(data)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def send_json(self, message):
        self.send(json.dumps(message))

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self):
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._take(n)

    def recv(self):
        """(opcode, payload) of the next whole message; EOFError when the
        server closed."""
        fin, op, payload = self.frame()
        while not fin:
            fin, _, more = self.frame()
            payload += more
        return op, payload

    def message(self, kind, limit=10.0):
        """The next JSON message of type `kind`."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            op, payload = self.recv()
            if op == 1:
                m = json.loads(payload)
                if m.get("t") == kind:
                    return m
            elif op == 8:
                raise EOFError
        raise Failure("no %s message" % kind)

    def closed(self, limit=5.0):
        """The close code the server sent (or 0 for a bare end) once it has closed."""
        self.sock.settimeout(limit)
        try:
            while True:
                op, payload = self.recv()
                if op == 8:
                    return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
        except (EOFError, ConnectionResetError):
            return 0
        except socket.timeout:
            raise Failure("the WebSocket stayed open")

    def close(self):
        self.sock.close()


class Node:
    """A headless door of its own board copy (DOOR.SYS names node `n`
    and its caller), serving its console in `consoles`, waiting for a
    telnet caller on its own port."""

    def __init__(self, board, n, consoles, env=None, name=None, topic=False):
        self.n = n
        self.dir = os.path.join(board.tmp, "node%d" % n)
        shutil.copytree(board.dir, self.dir)
        drop = os.path.join(self.dir, "line", "DOOR.SYS")
        with open(drop, newline="") as f:
            text = f.read()
        end = "\r\n" if "\r\n" in text else "\n"
        lines = text.split(end)
        lines[3] = str(n)  # the node number
        lines[9] = name or CALLERS[n]  # the caller's name
        with open(drop, "w", newline="") as f:
            f.write(end.join(lines))
        if topic:  # the board asks for a page's topic
            cnf = os.path.join(self.dir, "line", "SUMBREL.CNF")
            with open(cnf, newline="") as f:
                lines = f.read().split(end)
            lines[11] = "1"
            with open(cnf, "w", newline="") as f:
                f.write(end.join(lines))
        self.port = run_e2e.free_port()
        self.socket = os.path.join(consoles, "node%d.sock" % n)
        door_env = dict(os.environ)
        door_env.pop("COMSPEC", None)
        door_env.update({"SUMBREL_COM1": "tcp-listen:127.0.0.1:%d,telnet" % self.port, "SUMBREL_SOUND": "off",
                         "SUMBREL_CONSOLE": self.socket, "SUMBREL_TIME": run_e2e.DOOR_TIME, "SHELL": "/bin/sh",
                         "PS1": "shell> ", "TERM": "xterm-256color"})
        door_env.update(env or {})
        self.err = open(os.path.join(board.tmp, "node%d.stderr" % n), "wb")
        self.proc = subprocess.Popen([board.sumbrel, "line/SUMBREL.CNF"], cwd=self.dir, env=door_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                     start_new_session=True)
        self.board = board

    def call(self):
        """Its caller, in the tmux window "callerN", at the page question."""
        b = self.board
        saved, b.port = b.port, self.port
        try:
            b.wait_for_port()
        finally:
            b.port = saved
        b.tmux("new-window", "-d", "-t", "e2e", "-n", "caller%d" % self.n,
               "env", "TERM=xterm-256color", "telnet", "127.0.0.1", str(self.port))
        b.wait_text("caller%d" % self.n, PAGE_QUESTION)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def consoles_dir(board):
    d = os.path.join(board.tmp, "consoles")
    os.mkdir(d, 0o700)
    os.chmod(d, 0o700)
    return d


def start_tmux(board):
    board.tmux("new-session", "-d", "-s", "e2e", "-n", "idle", "-x", "100", "-y", "30", "sleep", "600")


# --- the browser ---------------------------------------------------------

def chromium(tmp, width, height, extra=()):
    """Headless Chromium with a profile of the test's own, as a phone
    (touch, its width) when width is small."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    o = Options()
    o.binary_location = shutil.which("chromium")
    o.add_argument("--headless=new")
    o.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=tmp))
    o.add_argument("--window-size=%d,%d" % (width, height))
    o.add_argument("--disable-gpu")
    o.add_argument("--no-first-run")
    for a in extra:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=o)
    set_size(driver, width, height)
    return driver


def set_size(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})


def button(driver, name):
    """The button whose accessible name (its text) is `name`."""
    from selenium.webdriver.common.by import By
    found = driver.find_elements(By.XPATH, "//button[normalize-space()='%s']" % name)
    if len(found) != 1:
        raise Failure("%d buttons named %r" % (len(found), name))
    return found[0]


def labelled(driver, label):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.XPATH, "//input[@id=//label[normalize-space()='%s']/@for]" % label)


def browser_sign_in(driver, web, path="/"):
    from selenium.webdriver.common.by import By
    driver.get(web.base + path)
    wait_until("the sign-in page", lambda: "/login" in driver.current_url)
    labelled(driver, "Password").send_keys(PASSWORD)
    driver.find_element(By.XPATH, "//button[normalize-space()='Sign in']").click()
    wait_until("signed in at " + path, lambda: driver.current_url == web.base + path)


def node_items(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#nodes li')).map(li => [li.className, li.textContent]);")


def screen_text(driver):
    return driver.execute_script("return document.getElementById('screen').textContent;")


def wait_screen(driver, text, limit=10.0):
    wait_until("%r on the page's screen" % text, lambda: text in screen_text(driver), limit)


def screenshot(driver, artifacts, name):
    os.makedirs(artifacts, exist_ok=True)
    path = os.path.join(artifacts, name)
    driver.save_screenshot(path)
    print("screenshot:", path)


def browser(board, args):
    consoles = consoles_dir(board)
    log = os.path.join(board.tmp, "calls.db")
    nodes = [Node(board, n, consoles, env={"SUMBREL_LOG": log}) for n in (1, 2, 3)]
    web = None
    drivers = []
    try:
        start_tmux(board)
        for node in nodes:
            node.call()
        web = Web(board.sumbrel, board.tmp, consoles, ["--log", log])
        driver = chromium(board.tmp, 390, 844)
        drivers.append(driver)
        browser_sign_in(driver, web)
        # Every node, with its caller, as the door's state names them.
        wait_until("three nodes with their callers listed: %r" % node_items(driver) if drivers else "",
                   lambda: all(any(("Node %d: %s" % (n, name)) in t for _, t in node_items(driver))
                               for n, name in CALLERS.items()))
        # The caller on node 2 pages: its node flashes within a second.
        board.type("caller2", "Y")
        board.keys("caller2", "Enter")
        sent = time.monotonic()
        wait_until("node 2 flashing", lambda: any("paging" in c and "Node 2" in t for c, t in node_items(driver)), 1.0)
        print("node 2 flashed %.0f ms after the caller's Enter" % ((time.monotonic() - sent) * 1000))
        screenshot(driver, args["artifacts"], "web-paging-390x844.png")
        if any("paging" in c for c, t in node_items(driver) if "Node 2" not in t):
            raise Failure("another node flashes: %r" % node_items(driver))
        board.wait_text("caller2", "Paging Sysop")
        from selenium.webdriver.common.by import By
        driver.find_element(By.XPATH, "//li[contains(@class,'paging')]//button").click()
        wait_until("/node/2 open", lambda: driver.current_url == web.base + "/node/2")
        wait_screen(driver, "Paging Sysop")
        if not button(driver, "Stop bell").is_enabled():
            raise Failure("Stop bell is not offered during the page")
        button(driver, "Answer page").click()
        board.wait_text("caller2", SYSOP_GREETING)
        wait_screen(driver, SYSOP_GREETING)
        # Ctrl-X would end the chat: Stop bell goes with the page.
        wait_until("Stop bell withdrawn in the chat", lambda: not button(driver, "Stop bell").is_enabled(), 3.0)
        box = labelled(driver, "Type to the caller")
        box.click()
        box.send_keys("hi from the web")
        board.wait_text("caller2", "hi from the web")
        board.type("caller2", "hello from the caller")
        wait_screen(driver, "hello from the caller")
        # Backspace and Enter from the box go to the door as the keys.
        from selenium.webdriver.common.keys import Keys
        box.send_keys("!?", Keys.BACKSPACE, Keys.ENTER, "next line")
        board.wait_screen("caller2", lambda shown: "caller!" in shown and "caller!?" not in shown
                          and "\nnext line" in shown,
                          "Backspace and Enter never reached the caller")
        wait_screen(driver, "next line")
        wide = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth];")
        if wide[0] > wide[1]:
            raise Failure("the page scrolls sideways at 390 px: %r" % wide)
        cols = driver.execute_script(
            "const s = document.getElementById('screen').getBoundingClientRect();"
            "return [s.left, s.right, window.innerWidth];")
        if cols[0] < 0 or cols[1] > cols[2]:
            raise Failure("the 80 columns do not fit at 390 px: %r" % cols)
        screenshot(driver, args["artifacts"], "web-chat-390x844.png")
        set_size(driver, 1280, 800)
        time.sleep(0.2)  # the layout settles after the resize event
        screenshot(driver, args["artifacts"], "web-chat-1280x800.png")
        button(driver, "End chat").click()
        board.wait_screen("caller2", lambda shown: "(Y/n)" in shown and "hello from the caller" not in shown,
                          "the menu did not come back after End chat")
        wait_until("node 2 back at the menu",
                   lambda: any("Node 2" in t and "menu" in t for _, t in node_items(driver)))

        # /node/2 opened directly, by a browser with no session yet.
        second = chromium(board.tmp, 390, 844)
        drivers.append(second)
        browser_sign_in(second, web, "/node/2")
        wait_until("node 2's screen", lambda: "Node 2" in second.find_element(By.ID, "node-title").text)
        wait_screen(second, CALLERS[2])
        screenshot(second, args["artifacts"], "web-node2-direct-390x844.png")
        # On the phone the node fills the page; "Nodes" goes back to the list.
        button(second, "Nodes").click()
        wait_until("the list back", lambda: second.find_element(By.ID, "nodes").is_displayed())
        # A caller who pages and hangs up: the door ends, its node leaves
        # the list, and the call and the missed page come from the log.
        board.type("caller3", "Y")
        board.keys("caller3", "Enter")
        board.wait_text("caller3", "Paging Sysop")
        board.tmux("kill-window", "-t", "e2e:caller3")
        wait_until("node 3 gone from the list", lambda: not any("Node 3" in t for _, t in node_items(driver)), 3.0)
        log_text = lambda which: second.find_element(By.ID, which).text  # noqa: E731
        wait_until("node 3's missed page on the page: %r" % log_text("missed"),
                   lambda: "node 3: CAROL THREE, hangup" in log_text("missed"), 10.0)
        wait_until("node 3's call among the last: %r" % log_text("calls"),
                   lambda: re.search(r"node 3: CAROL THREE, \d+ min, carrier-lost", log_text("calls")), 10.0)
        if "node 2" in log_text("missed"):
            raise Failure("the answered page shows as missed: %r" % log_text("missed"))
        second.execute_script("document.getElementById('calls-title').scrollIntoView();")
        screenshot(second, args["artifacts"], "web-log-390x844.png")
        if PASSWORD in web.errors() or re.search("[0-9a-f]{64}", web.errors()):
            raise Failure("a secret in the server's output: " + web.errors())
        # Nothing the page did was refused by its own rules (the content
        # security policy) or failed in its script.
        for d in drivers:
            bad = [e["message"] for e in d.get_log("browser")
                   if e["level"] == "SEVERE" and "favicon" not in e["message"]]
            if bad:
                raise Failure("the browser's console: %r" % bad)
    finally:
        for d in drivers:
            d.quit()
        if web:
            web.stop()
        for node in nodes:
            node.stop()


# --- security ------------------------------------------------------------

def expect(what, got, wanted):
    if got != wanted:
        raise Failure("%s: got %r, wanted %r" % (what, got, wanted))


def security(board, args):
    consoles = consoles_dir(board)
    node = Node(board, 1, consoles)
    try:
        refusals(board, consoles, node)
    finally:
        node.stop()


def refusals(board, consoles, node):
    start_tmux(board)
    node.call()
    web = Web(board.sumbrel, board.tmp, consoles)
    try:
        mode = stat.S_IMODE(os.stat(web.config).st_mode)
        expect("the config file's mode", oct(mode), oct(0o600))
        with open(web.config) as f:
            if PASSWORD in f.read():
                raise Failure("the password itself is in the config file")

        # No session: the page sends the browser to sign in, the rest is refused.
        status, h, _ = http(web, "GET", "/")
        expect("/ without a session", (status, h.get("location")), (303, "/login?next=/"))
        status, h, _ = http(web, "GET", "/node/2")
        expect("/node/2 without a session", (status, h.get("location")), (303, "/login?next=/node/2"))
        expect("the page's script without a session", http(web, "GET", "/static/app.js")[0], 401)
        expect("the sign-in page", http(web, "GET", "/login")[0], 200)
        ws = WebSocket(web)
        expect("a WebSocket without a session", ws.status, 401)
        ws.close()

        # A wrong password: refused, no cookie; a right one: the cookie's flags.
        status, h, token = sign_in(web, "wrong password")
        expect("a wrong password", (status, token), (401, None))
        status, h, token = sign_in(web)
        expect("the right password", (status, h.get("location")), (303, "/"))
        flags = [f.strip() for f in h["set-cookie"].split(";")]
        for flag in ("HttpOnly", "SameSite=Strict", "Path=/"):
            if flag not in flags:
                raise Failure("the cookie lacks %s: %r" % (flag, h["set-cookie"]))
        if "Secure" in flags:
            raise Failure("a plain-HTTP cookie marked Secure cannot be sent back: %r" % h["set-cookie"])
        cookie = {"Cookie": "%s=%s" % (COOKIE, token)}
        expect("/ with the session", http(web, "GET", "/", headers=cookie)[0], 200)
        expect("a made-up session", http(web, "GET", "/static/app.js",
                                         headers={"Cookie": "%s=%s" % (COOKIE, "ab" * 32)})[0], 401)

        # Paths that are no page of this server, with the session.
        for path in ("/../../etc/passwd", "/%2e%2e/", "/%2e%2e/%2e%2e/etc/passwd", "/static/../../../etc/passwd",
                     "/static/..%2f..%2fetc/passwd", "/node/2/../../etc/passwd", "/" + "a" * 5000):
            status, _, body = http(web, "GET", path, headers=cookie)
            if status not in (400, 404, 414) or b"root:" in body:
                raise Failure("GET %s... gave %d %r" % (path[:40], status, body[:80]))

        # Another site's page: its WebSocket is refused, even with the cookie.
        for origin in ("http://evil.example", "null", "http://127.0.0.1:%d.evil.example" % web.port, None):
            ws = WebSocket(web, token, origin=origin)
            expect("a WebSocket from Origin %r" % origin, ws.status, 403)
            ws.close()
        status, _, _ = http(web, "POST", "/logout", "", headers=dict(cookie, Origin="http://evil.example"))
        expect("a sign-out from another site", status, 403)
        expect("the session after that", http(web, "GET", "/", headers=cookie)[0], 200)

        # Oversized: that connection closes, the server and other sessions go on.
        watcher = WebSocket(web, token)
        expect("a WebSocket with the session", watcher.status, 101)
        watcher.message("nodes")
        status, _, _ = http(web, "GET", "/", headers=dict(cookie, **{"X-Big": "x" * 20000}))
        expect("an oversized header", status, 431)
        big = WebSocket(web, token)
        big.message("nodes")
        big.send(json.dumps({"t": "text", "node": 1, "text": "x" * (70 * 1024)}))
        expect("the close code after a message over 64 KB", big.closed(), 1009)
        watcher.send_json({"t": "watch", "node": 1})
        watcher.message("screen")
        expect("/ after the oversized ones", http(web, "GET", "/", headers=cookie)[0], 200)
        watcher.close()

        # The sixth wrong try within the minute is refused before it is tried.
        for i in range(4):
            expect("wrong try %d" % (i + 2), sign_in(web, "wrong %d" % i)[0], 401)
        status, h, token6 = sign_in(web)
        if status != 429 or not 0 < int(h.get("retry-after", "0")) <= 60 or token6:
            raise Failure("the sixth try gave %d, Retry-After %r" % (status, h.get("retry-after")))
        expect("the session signed in before", http(web, "GET", "/", headers=cookie)[0], 200)

        # Sign-out ends the session.
        expect("sign-out", http(web, "POST", "/logout", "", headers=dict(cookie, Origin=web.base))[0], 303)
        expect("the session after sign-out", http(web, "GET", "/static/app.js", headers=cookie)[0], 401)
        errors = web.errors()
        if PASSWORD in errors or token in errors or "wrong 0" in errors:
            raise Failure("a secret in the server's output: " + errors)
    finally:
        web.stop()

    # Plain HTTP anywhere but loopback is refused at start, in one line.
    for address in ("0.0.0.0:0", "192.0.2.1:8080", "[::]:0"):
        r = subprocess.run([board.sumbrel, "web", "--listen", address, "--config", web.config, consoles],
                           capture_output=True, text=True, timeout=10)
        lines = r.stderr.strip().splitlines()
        if r.returncode != 2 or len(lines) != 1 or "--cert" not in lines[0]:
            raise Failure("plain HTTP on %s: %d %r" % (address, r.returncode, r.stderr))

    # A config file others may read is refused, and left as it was.
    os.chmod(web.config, 0o644)
    r = subprocess.run([board.sumbrel, "web", "--listen", "127.0.0.1:0", "--config", web.config, consoles],
                       capture_output=True, text=True, timeout=10)
    if r.returncode != 1 or "0600" not in r.stderr or stat.S_IMODE(os.stat(web.config).st_mode) != 0o644:
        raise Failure("a config file of mode 644: %d %r" % (r.returncode, r.stderr))
    os.chmod(web.config, 0o600)
    # A directory of consoles others may write is refused.
    os.chmod(consoles, 0o777)
    r = subprocess.run([board.sumbrel, "web", "--listen", "127.0.0.1:0", "--config", web.config, consoles],
                       capture_output=True, text=True, timeout=10)
    os.chmod(consoles, 0o700)
    if r.returncode != 1 or "may be written by other users" not in r.stderr:
        raise Failure("a world-writable console directory: %d %r" % (r.returncode, r.stderr))

    # TLS with a certificate made here, on every address.
    cert, key = os.path.join(board.tmp, "cert.pem"), os.path.join(board.tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,DNS:bbs.test,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    tls = Web(board.sumbrel, board.tmp, consoles, ["--cert", cert, "--key", key], listen="0.0.0.0:0", name="web")
    try:
        expect("the scheme", tls.scheme, "https")
        tls.host = "127.0.0.1"
        tls.base = "https://127.0.0.1:%d" % tls.port
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert,
                            tls.base + "/login"], capture_output=True, text=True, timeout=20)
        expect("curl over TLS", r.stdout, "200")
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d/login"
                            % tls.port], capture_output=True, text=True, timeout=20)
        if r.stdout == "200":
            raise Failure("plain HTTP answered on the TLS port")
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls.port, "-CAfile", cert,
                            "-verify_return_error", "-brief"], input="", capture_output=True, text=True, timeout=20)
        if "Verification: OK" not in r.stderr or "TLSv1.2" not in r.stderr and "TLSv1.3" not in r.stderr:
            raise Failure("openssl s_client: %r" % r.stderr)
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls.port, "-tls1_1"],
                           input="", capture_output=True, text=True, timeout=20)
        if "Cipher is (NONE)" not in r.stdout and r.returncode == 0:
            raise Failure("TLS 1.1 was accepted")
        ctx = ssl.create_default_context(cafile=cert)
        status, h, token = sign_in(tls, context=ctx)
        flags = [f.strip() for f in h.get("set-cookie", "").split(";")]
        if status != 303 or "Secure" not in flags or "HttpOnly" not in flags or "SameSite=Strict" not in flags:
            raise Failure("the cookie under TLS: %d %r" % (status, h.get("set-cookie")))
        if "max-age" not in h.get("strict-transport-security", ""):
            raise Failure("no Strict-Transport-Security under TLS: %r" % h)
        # The names it answers to: its certificate's, any address (it
        # listens on all of them), no other.
        for name, wanted in (("bbs.test", 200), ("192.0.2.7", 200), ("other.test", 421)):
            got = http(tls, "GET", "/login", headers={"Host": "%s:%d" % (name, tls.port)}, context=ctx)[0]
            expect("GET /login at %s under TLS" % name, got, wanted)
    finally:
        tls.stop()


# --- a browser that never reads -----------------------------------------

def stalled(board, args):
    consoles = consoles_dir(board)
    web = Web(board.sumbrel, board.tmp, consoles)
    try:
        stalled_browser(board, args, consoles, web)
    finally:
        web.stop()


def stalled_browser(board, args, consoles, web):
    _, _, token = sign_in(web)
    # A tiny receive buffer, and never a read after the handshake.
    ws = WebSocket(web, token, rcvbuf=4096)
    ws.send_json({"t": "watch", "node": 1})
    # A second browser that reads, to see that the web had the doors'
    # consoles while they ran (so the stalled one was sent their screens).
    seen = {"nodes": 0, "screens": 0}
    reader = WebSocket(web, token)
    reader.send_json({"t": "watch", "node": 1})

    def read():
        try:
            while True:
                op, payload = reader.recv()
                if op == 1:
                    m = json.loads(payload)
                    if m["t"] == "nodes" and m["nodes"]:
                        seen["nodes"] += 1
                    elif m["t"] == "screen":
                        seen["screens"] += 1
        except (EOFError, OSError):
            pass
    reader.sock.settimeout(None)
    t = threading.Thread(target=read, daemon=True)
    t.start()
    os.environ["SUMBREL_CONSOLE"] = os.path.join(consoles, "node1.sock")
    try:
        run_e2e.scenarios(args)
    finally:
        del os.environ["SUMBREL_CONSOLE"]
        errors = web.errors()
        alive = web.proc.poll() is None
        ws.close()
        reader.sock.shutdown(socket.SHUT_RDWR)
        reader.close()
        web.stop()
    if not alive:
        raise Failure("sumbrel web ended: " + errors)
    print("the reading browser saw %d node lists and %d screens" % (seen["nodes"], seen["screens"]))
    if seen["nodes"] == 0 or seen["screens"] == 0:
        raise Failure("the web never had the doors' consoles: %r" % seen)


# --- names: DNS rebinding -------------------------------------------------

def hosts(board, args):
    consoles = consoles_dir(board)
    web = Web(board.sumbrel, board.tmp, consoles, ["--host", "bbs.example.org"])
    driver = None
    try:
        _, _, token = sign_in(web)
        cookie = {"Cookie": "%s=%s" % (COOKIE, token)}
        # A name that is none of the server's: 421 and nothing else, the
        # right password and the session's cookie notwithstanding.
        foreign = "rebound.example:%d" % web.port
        for method, path, body, headers in (("GET", "/", None, cookie), ("GET", "/login", None, {}),
                                            ("GET", "/static/style.css", None, {}),
                                            ("POST", "/login", "password=correct+horse+battery&next=/", {}),
                                            ("POST", "/logout", "", dict(cookie, Origin="http://" + foreign))):
            status, h, got = http(web, method, path, body, headers=dict(headers, Host=foreign))
            if status != 421 or "set-cookie" in h or b"<" in got:
                raise Failure("%s %s at %s: %d %r %r" % (method, path, foreign, status, h, got[:80]))
        ws = WebSocket(web, token, origin="http://" + foreign, host=foreign)
        expect("a WebSocket at a foreign name", ws.status, 421)
        ws.close()
        expect("the session after all that", http(web, "GET", "/", headers=cookie)[0], 200)
        # The names it does answer to: its address, localhost, --host.
        for name in ("localhost:%d" % web.port, "bbs.example.org", "BBS.example.org.:%d" % web.port):
            expect("GET / at " + name, http(web, "GET", "/", headers=dict(cookie, Host=name))[0], 200)
        ws = WebSocket(web, token, origin="http://bbs.example.org:%d" % web.port, host="bbs.example.org:%d" % web.port)
        expect("a WebSocket at --host's name", ws.status, 101)
        ws.close()
        # Chromium at a name mapped to 127.0.0.1, as a rebinding page has it.
        driver = chromium(board.tmp, 1024, 768,
                          ["--host-resolver-rules=MAP rebound.example 127.0.0.1, MAP bbs.example.org 127.0.0.1"])
        driver.get("http://rebound.example:%d/" % web.port)
        text = driver.execute_script("return document.body.innerText;")
        if "does not answer to that name" not in text:
            raise Failure("the page at a rebinding name: %r" % text)
        got = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const out = {};
            fetch("/login", {method: "POST", headers: {"Content-Type": "application/x-www-form-urlencoded"},
                             body: "password=correct+horse+battery&next=/"})
              .then((r) => { out.signin = r.status; out.cookie = document.cookie; })
              .catch((e) => { out.signin = String(e); })
              .then(() => {
                const ws = new WebSocket("ws://" + location.host + "/ws");
                ws.onopen = () => { out.ws = "open"; done(out); };
                ws.onerror = () => { out.ws = "refused"; };
                ws.onclose = (e) => { out.wsClose = e.code; done(out); };
              });""")
        expect("Chromium at the rebinding name", got, {"signin": 421, "cookie": "", "ws": "refused", "wsClose": 1006})
        if driver.get_cookies():
            raise Failure("a cookie at the rebinding name: %r" % driver.get_cookies())
        screenshot(driver, args["artifacts"], "web-rebinding-421.png")
        # The same browser at --host's name signs in as usual, and, kept
        # signed in, comes back to a node at once after a restart of the
        # server (a cookie is the name's, whatever the port).
        from selenium.webdriver.common.by import By
        named = "http://bbs.example.org:%d" % web.port
        driver.get(named + "/node/1")
        wait_until("the sign-in page", lambda: "/login" in driver.current_url)
        labelled(driver, "Password").send_keys(PASSWORD)
        driver.find_element(By.XPATH, "//label[normalize-space()='Keep me signed in on this device']/input").click()
        screenshot(driver, args["artifacts"], "web-sign-in-1024x768.png")
        driver.find_element(By.XPATH, "//button[normalize-space()='Sign in']").click()
        wait_until("signed in at /node/1", lambda: driver.current_url == named + "/node/1")
        if web.errors().count("signed in from") != 2 or "remembered for 30 days" not in web.errors():
            raise Failure("sign-ins: " + web.errors())
        web.stop()
        web = Web(board.sumbrel, board.tmp, consoles, ["--host", "bbs.example.org"])
        named = "http://bbs.example.org:%d" % web.port
        driver.get(named + "/node/1")
        wait_until("node 1's page after the restart",
                   lambda: driver.execute_script("return document.getElementById('node-title') && "
                                                 "document.getElementById('node-title').textContent;") == "Node 1")
        expect("where the push link led after the restart", driver.current_url, named + "/node/1")
    finally:
        if driver:
            driver.quit()
        web.stop()


# --- a device that stays signed in ------------------------------------------

def devices(board, args):
    consoles = consoles_dir(board)
    web = Web(board.sumbrel, board.tmp, consoles, ["--remember", "7"])
    ws = None
    try:
        status, h, device = sign_in(web, remember=True)
        flags = [f.strip() for f in h.get("set-cookie", "").split(";")]
        if status != 303 or "Max-Age=%d" % (7 * 86400) not in flags or "HttpOnly" not in flags:
            raise Failure("a remembered sign-in: %d %r" % (status, h.get("set-cookie")))
        _, h, short = sign_in(web)
        if "Max-Age" in h.get("set-cookie", ""):
            raise Failure("a session's cookie outlives the browser: %r" % h["set-cookie"])
        path = os.path.join(os.path.dirname(web.config), "web-devices.json")
        expect("the devices file's mode", oct(stat.S_IMODE(os.stat(path).st_mode)), oct(0o600))
        with open(path) as f:
            if device in f.read():
                raise Failure("the device's token itself is on disk")
        # A restart: the device is still signed in, straight to its node;
        # the short session is not.
        web.stop()
        web = Web(board.sumbrel, board.tmp, consoles)
        dev = {"Cookie": "%s=%s" % (COOKIE, device)}
        expect("/node/1 on the remembered device after a restart", http(web, "GET", "/node/1", headers=dev)[0], 200)
        expect("a session after the restart", http(web, "GET", "/", headers={"Cookie": "%s=%s" % (COOKIE, short)})[0],
               303)
        ws = WebSocket(web, device)
        expect("the device's WebSocket", ws.status, 101)
        ws.message("nodes")
        r = subprocess.run([board.sumbrel, "web", "--devices", "--config", web.config], capture_output=True,
                           text=True, timeout=10)
        lines = r.stdout.strip().splitlines()
        if r.returncode != 0 or len(lines) != 1 or "from 127.0.0.1" not in lines[0] or device[:8] in r.stdout:
            raise Failure("--devices: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        # Forgotten while the server runs: signed out at its next look.
        r = subprocess.run([board.sumbrel, "web", "--forget-devices", "--config", web.config], capture_output=True,
                           text=True, timeout=10)
        if r.returncode != 0 or "1 device forgotten" not in r.stderr:
            raise Failure("--forget-devices: %d %r" % (r.returncode, r.stderr))
        expect("the WebSocket's close after --forget-devices", ws.closed(limit=15), 1008)
        status, h, _ = http(web, "GET", "/node/1", headers=dev)
        expect("the forgotten device", (status, h.get("location")), (303, "/login?next=/node/1"))
        # Signing out on a remembered device forgets it, and only it.
        _, _, phone = sign_in(web, remember=True)
        _, _, tablet = sign_in(web, remember=True)
        out = http(web, "POST", "/logout", "", headers={"Cookie": "%s=%s" % (COOKIE, phone), "Origin": web.base})[0]
        expect("a remembered device's sign-out", out, 303)
        expect("the device signed out", http(web, "GET", "/", headers={"Cookie": "%s=%s" % (COOKIE, phone)})[0], 303)
        expect("the other device", http(web, "GET", "/", headers={"Cookie": "%s=%s" % (COOKIE, tablet)})[0], 200)
    finally:
        if ws:
            ws.close()
        web.stop()


# --- behind a reverse proxy --------------------------------------------------

NGINX_CONF = """
worker_processes 1;
%(user)s
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            proxy_pass http://127.0.0.1:%(web)d;
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
        }
    }
}
"""


class Nginx:
    """Debian's nginx on a loopback port of its own, in front of `web`,
    with a config written here (the README's, with X-Forwarded-For)."""

    def __init__(self, tmp, web):
        self.dir = os.path.join(tmp, "nginx")
        os.mkdir(self.dir)
        self.host, self.port = "127.0.0.1", run_e2e.free_port()
        self.base = "http://%s:%d" % (self.host, self.port)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": self.dir, "port": self.port, "web": web.port,
                                  "user": "user root;" if os.geteuid() == 0 else ""})
        self.proc = subprocess.Popen([shutil.which("nginx"), "-p", self.dir, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        wait_until("nginx listening", lambda: self.proc.poll() is not None or self.listening())
        if self.proc.poll() is not None:
            raise Failure("nginx: " + self.proc.stderr.read().decode(errors="replace"))

    def listening(self):
        try:
            socket.create_connection((self.host, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def proxy(board, args):
    consoles = consoles_dir(board)
    web = Web(board.sumbrel, board.tmp, consoles, ["--proxy", "127.0.0.1"])
    nginx = None
    try:
        nginx = Nginx(board.tmp, web)
        # Through the proxy, one address's sixth wrong try is refused,
        # whatever it claims in X-Forwarded-For or Forwarded.
        for i in range(5):
            got = sign_in(nginx, "wrong %d" % i, source="127.0.0.201",
                          headers={"X-Forwarded-For": "192.0.2.%d" % i, "Forwarded": "for=192.0.2.%d" % i})[0]
            expect("wrong try %d from 127.0.0.201" % (i + 1), got, 401)
        got = sign_in(nginx, source="127.0.0.201", headers={"X-Forwarded-For": "192.0.2.99"})[0]
        expect("the sixth try from 127.0.0.201", got, 429)
        # Guessers at 30 tries a second from 40 addresses (127.0.0.10 to
        # .49), each try claiming yet another address in its own headers:
        # each try on a thread of its own, sent on time whether or not the
        # ones before it were answered.
        answers = {}
        sent = []
        lock = threading.Lock()
        stop = threading.Event()

        def one(i):
            fake = {"X-Forwarded-For": "198.51.100.%d" % (i % 250), "Forwarded": "for=203.0.113.%d" % (i % 250)}
            # A guess may wait long for its turn: it is not given up.
            status = sign_in(nginx, "wrong guess %d" % i, source="127.0.0.%d" % (10 + i % 40), headers=fake,
                             timeout=90)[0]
            with lock:
                answers[status] = answers.get(status, 0) + 1

        def guess():
            i = 0
            next_at = time.monotonic()
            while not stop.is_set():
                sent.append(time.monotonic())
                threading.Thread(target=one, args=(i,), daemon=True).start()
                i += 1
                next_at += 1 / 30
                stop.wait(max(0, next_at - time.monotonic()))
        sender = threading.Thread(target=guess, daemon=True)
        sender.start()
        # Once the limits refuse them, and while tries from the guessers'
        # second and later rounds still wait to be checked.
        # Once every guessing address has had its first try checked (the
        # first tries of addresses that never failed are checked before
        # any other, as the sysop's will be: on a slow processor they take
        # a while) and the limits refuse them, while their second and later
        # tries still wait to be checked.
        wait_until("the guessers' first tries checked and the guessers held back",
                   lambda: answers.get(401, 0) >= 40 and answers.get(429, 0) > 30, 90)
        # The sysop, from an address of its own, signs in at once.
        start = time.monotonic()
        waiting = len(sent) - sum(answers.values())
        status, _, token = sign_in(nginx, source="127.0.0.200")
        took = time.monotonic() - start
        rate = sum(1 for t in sent if start - 3 <= t < start) / 3
        print("the right password through the proxy took %.0f ms while guessers sent %.1f tries a second "
              "and %d waited; answers so far %r" % (took * 1000, rate, waiting, answers))
        if status != 303 or not token or took > 5:
            raise Failure("the right password during the guessing: %d after %.1f s" % (status, took))
        if rate < 28:
            raise Failure("the guessers sent only %.1f tries a second" % rate)
        stop.set()
        sender.join(10)
        wait_until("every guess answered", lambda: sum(answers.values()) == len(sent), 90)
        # The guessing in all: two tries from each address, then 30 a minute
        # (three of them taken by 127.0.0.201's).
        tried = answers.get(401, 0)
        if tried > 40 * 2 + 30 - 3:
            raise Failure("%d wrong passwords were tried: %r" % (tried, answers))
        if "signed in from 127.0.0.200" not in web.errors() or "from 198.51.100." in web.errors():
            raise Failure("the addresses the server saw: " + web.errors()[-2000:])
    finally:
        if nginx:
            nginx.stop()
        web.stop()


# --- the phone ----------------------------------------------------------------

LONG_NAME = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"  # 32 characters, no place to break
TOPIC = "my modem drops the line every time at 2400 baud"
POSING = "X, waiting for a caller"


def layout(driver):
    """Where the chat's pieces are, in CSS pixels, and how the page scrolls."""
    return driver.execute_script("""
        const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect();
                              return {top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                                      shown: r.height > 0 && getComputedStyle(el).visibility !== "hidden"}; };
        const close = document.getElementById("close-up");
        const named = (name) => Array.from(document.querySelectorAll("button"))
                                     .find((b) => b.textContent.trim() === name);
        return {width: innerWidth, height: innerHeight,
                scrollWidth: document.documentElement.scrollWidth,
                scrollHeight: document.documentElement.scrollHeight,
                closeUp: box(close), font: parseFloat(getComputedStyle(close).fontSize),
                cursor: box(close.querySelector(".cursor")), box: box(document.getElementById("type")),
                endChat: box(named("End chat")), moreTime: box(named("More time")),
                text: close.textContent};""")


def out_of_view(lay):
    """What of the chat is not seen without scrolling, or None."""
    for what in ("closeUp", "cursor", "box", "endChat", "moreTime"):
        r = lay[what]
        if not r or not r["shown"] or r["top"] < 0 or r["bottom"] > lay["height"] + 0.5 or r["left"] < 0 \
                or r["right"] > lay["width"] + 0.5:
            return "%s is not in view at %dx%d: %r" % (what, lay["width"], lay["height"], r)
    if lay["scrollHeight"] > lay["height"] or lay["scrollWidth"] > lay["width"]:
        return "the page scrolls: %r" % lay
    return None


def chat_in_view(driver, said):
    """The close-up, its cursor, the text box and the chat's keys all seen
    without scrolling, the text large enough to read. After a resize the
    page lays itself out again when the browser tells it the new visible
    height: this waits for that, and says what is out of view if it never
    comes."""
    def settled():
        lay = layout(driver)
        return lay if said in lay["text"] and not out_of_view(lay) else None
    try:
        lay = wait_until("the chat in view", settled, 5)
    except Failure:
        lay = layout(driver)
        raise Failure(out_of_view(lay) or "%r never showed in the close-up: %r" % (said, lay["text"]))
    if lay["font"] < 11:
        raise Failure("the close-up's text is %.1f px" % lay["font"])
    return lay


def phone(board, args):
    from selenium.webdriver.common.by import By
    consoles = consoles_dir(board)
    nodes = [Node(board, 1, consoles, name=LONG_NAME, topic=True), Node(board, 2, consoles, name=POSING)]
    web = None
    driver = None
    try:
        start_tmux(board)
        for node in nodes:
            node.call()
        web = Web(board.sumbrel, board.tmp, consoles)
        driver = chromium(board.tmp, 390, 844)
        browser_sign_in(driver, web)
        # Node 1 pages with a topic: its long name and topic wrap, quoted
        # apart from the page's own words, and nothing scrolls sideways.
        board.type("caller1", "Y")
        board.keys("caller1", "Enter")
        board.wait_text("caller1", "Topic")
        board.type("caller1", TOPIC)
        board.keys("caller1", "Enter")
        board.wait_text("caller1", "Paging Sysop")
        wait_until("node 1 paging", lambda: any("paging" in c and "Node 1" in t for c, t in node_items(driver)))
        said = driver.execute_script(
            "return Array.from(document.querySelectorAll('#nodes q.said')).map(q => q.textContent);")
        expect("the callers' words, set apart", sorted(said), sorted([LONG_NAME, TOPIC, POSING]))
        lines = driver.execute_script("""
            return Array.from(document.querySelectorAll('#nodes button')).map((b) => {
                const r = b.getBoundingClientRect();
                const own = Array.from(b.childNodes).filter((n) => n.nodeType === 3).map((n) => n.data).join("");
                return {own: own, right: r.right, fits: b.scrollWidth <= b.clientWidth}; });""")
        for line in lines:
            if line["right"] > 390 or not line["fits"]:
                raise Failure("a node's line is wider than the phone: %r" % line)
        if not any("s left" in line["own"] for line in lines):
            raise Failure("the page's count-down is not in the paging line: %r" % lines)
        if any("waiting for a caller" in line["own"] for line in lines):
            raise Failure("a caller's name reads as the page's own status: %r" % lines)
        wide = driver.execute_script("return [document.documentElement.scrollWidth, innerWidth];")
        if wide[0] > wide[1]:
            raise Failure("the long names widen the page: %r" % wide)
        screenshot(driver, args["artifacts"], "web-long-names-390x844.png")

        # The caller types while the page rings: those keys come first, so
        # the answer waits, and the page says that it was sent and why.
        driver.find_element(By.XPATH, "//li[contains(@class,'paging')]//button").click()
        wait_screen(driver, "Paging Sysop")
        board.type("caller1", "hello?")
        button(driver, "Answer page").click()
        status = lambda: driver.find_element(By.ID, "answer-status").text  # noqa: E731
        if "Answer sent" not in status():
            raise Failure("no word that the answer was sent: %r" % status())
        wait_until("the answer's wait explained: %r" % status(), lambda: "one key each page cycle" in status(), 5)
        if SYSOP_GREETING in board.screen("caller1"):
            raise Failure("the chat opened before the explanation; the caller's keys were not ahead of the answer")
        screenshot(driver, args["artifacts"], "web-answer-waiting-390x844.png")
        # It turns into the chat when the door says chat.
        board.wait_text("caller1", SYSOP_GREETING, 30)
        wait_until("the chat on the page", lambda: driver.find_element(By.ID, "close-up").is_displayed(), 5)
        box = labelled(driver, "Type to the caller")
        box.click()
        box.send_keys("hello from the phone")
        board.wait_text("caller1", "hello from the phone")
        board.type("caller1", "the caller answers")
        chat_in_view(driver, "the caller answers")
        screenshot(driver, args["artifacts"], "web-chat-close-up-390x844.png")
        # The on-screen keyboard up: 390x450 seen.
        set_size(driver, 390, 450)
        board.type("caller1", " again")
        lay = chat_in_view(driver, "the caller answers again")
        screenshot(driver, args["artifacts"], "web-chat-keyboard-390x450.png")
        print("at 390x450 the close-up is %.0f px high, its text %.0f px" %
              (lay["closeUp"]["bottom"] - lay["closeUp"]["top"], lay["font"]))
        # The whole 80x25 screen one tap away, and back.
        button(driver, "Full screen").click()
        wait_until("the full screen", lambda: driver.find_element(By.ID, "screen").is_displayed())
        rows = driver.execute_script("return document.querySelectorAll('#screen .row').length;")
        expect("the full screen's rows", rows, 25)
        screenshot(driver, args["artifacts"], "web-chat-full-390x450.png")
        button(driver, "Full screen").click()
        chat_in_view(driver, "the caller answers again")
        button(driver, "End chat").click()
        board.wait_text("caller1", "(Y/n)")
        wait_until("the full screen after the chat", lambda: driver.find_element(By.ID, "screen").is_displayed())
        # Every control has an accessible name.
        unnamed = driver.execute_script("""
            return Array.from(document.querySelectorAll('button, input:not([type=hidden]), summary, [role=log]'))
              .filter((el) => !(el.getAttribute('aria-label') || el.textContent.trim() ||
                                (el.id && document.querySelector('label[for=' + el.id + ']'))))
              .map((el) => el.outerHTML.slice(0, 80));""")
        if unnamed:
            raise Failure("controls without a name: %r" % unnamed)
        bad = [e["message"] for e in driver.get_log("browser")
               if e["level"] == "SEVERE" and "favicon" not in e["message"]]
        if bad:
            raise Failure("the browser's console: %r" % bad)
    finally:
        if driver:
            driver.quit()
        if web:
            web.stop()
        for node in nodes:
            node.stop()


TESTS = {"browser": browser, "security": security, "stalled": stalled, "hosts": hosts, "devices": devices,
         "proxy": proxy, "phone": phone}


def have_selenium():
    try:
        import selenium  # noqa: F401
        return True
    except ImportError:
        # Debian's python3-selenium, for a python3 that is not Debian's own.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import selenium  # noqa: F401,F811
            return True
        except ImportError:
            return False


def main(argv):
    p = argparse.ArgumentParser(description="sumbrel web end to end", usage=__doc__)
    p.add_argument("test", choices=sorted(TESTS))
    p.add_argument("--sumbrel", required=True)
    p.add_argument("--sim")
    p.add_argument("--host-run")
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    p.add_argument("--artifacts", default=".")
    a = p.parse_args(argv[1:])
    needed = ["tmux", "telnet", "openssl", "curl"]
    if a.test in ("browser", "hosts", "phone"):
        needed += ["chromium", "chromedriver"]
    if a.test == "proxy":
        needed.append("nginx")
    missing = [t for t in needed if shutil.which(t) is None]
    if missing:
        print("missing: %s (make deps installs them)" % " ".join(missing))
        return 77
    if a.test in ("browser", "hosts", "phone") and not have_selenium():
        print("missing: python3-selenium (make deps installs it)")
        return 77
    board = Board(os.path.abspath(a.sumbrel), os.path.abspath(a.source))
    args = {"sumbrel": board.sumbrel, "source": os.path.abspath(a.source), "sim": a.sim and os.path.abspath(a.sim),
            "host_run": a.host_run and os.path.abspath(a.host_run), "artifacts": os.path.abspath(a.artifacts)}
    return run_e2e.report(lambda: TESTS[a.test](board, args), board.close)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
