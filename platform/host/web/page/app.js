// Sumbrel's web console: the node list and one node's live screen, over
// one WebSocket to the server (/ws). The server sends JSON messages:
//   {t:"nodes", nodes:[{node, socket, state, caller, ...}]}
//   {t:"screen", node, rows:[25 strings], attrs:[25 strings of 160 hex
//    digits], cursor:[row, col, hidden]}
//   {t:"bell", node}   {t:"log", available, calls:[...], missed:[...]}
// and takes {t:"watch", node}, {t:"key", node, key}, {t:"text", node, text}
// and {t:"alive"}. Keys go by name; the server knows which key words they are.
"use strict";

const $ = (id) => document.getElementById(id);
let socket = null;
let watching = 0;          // the node whose screen is shown
let nodes = [];
let paging = new Set();    // nodes paging at the last list
let soundOn = false;
let audio = null;
let retry = 500;
let chosenView = null;     // "full" or "close" when the sysop chose; else by the node's state
let shownState = "";       // the watched node's state the keys and the view were set for
let answer = null;         // {node, timer} while an "Answer page" waits for the chat
const homes = new Map();   // each key button's own group, under "More keys"

// Which keys stand outside "More keys", by the watched node's state: the
// ones that matter now. The rest fold away (on a phone's small screen).
const MAIN_KEYS = {
  paging: ["answer", "stop-bell"],
  chat: ["end-chat", "more-time"],
  other: ["answer", "chat"],
};
const ANSWER_SENT = "Answer sent: waiting for the door to open the chat…";
const CHAT_OPEN = "Chat open: type to the caller below.";
const ANSWER_SLOW = "Still waiting: the door takes one key each page cycle (up to 1.6 s), and the caller's typed keys come first.";
const phone = window.matchMedia("(max-width: 699px)");

function nodeFromPath() {
  const m = /^\/node\/([1-9][0-9]{0,4})$/.exec(location.pathname);
  return m ? Number(m[1]) : 0;
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function key(name) { if (watching) send({ t: "key", node: watching, key: name }); }
function text(s) { if (watching && s) send({ t: "text", node: watching, text: s }); }

function connect() {
  $("link").textContent = "Connecting…";
  socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  socket.onopen = () => {
    retry = 500;
    $("link").textContent = "Connected";
    if (watching) send({ t: "watch", node: watching });
  };
  socket.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    if (m.t === "nodes") showNodes(m.nodes);
    else if (m.t === "screen" && m.node === watching) showScreen(m);
    else if (m.t === "log") showLog(m);
  };
  socket.onclose = () => {
    $("link").textContent = "Disconnected";
    socket = null;
    // Signed out or expired: back to the sign-in page; else try again.
    fetch("/session", { credentials: "same-origin" }).then((r) => {
      if (r.status === 401) location.href = "/login?next=" + location.pathname;
      else setTimeout(connect, retry);
    }, () => setTimeout(connect, retry));
    retry = Math.min(retry * 2, 10000);
  };
}

// A node's line, as parts: [text, said] pairs, where said marks what the
// caller typed (a name, a topic), shown apart and quoted so that no caller
// can pass for the page's own words.
function describeParts(n) {
  const parts = [["Node " + n.node + ": ", false]];
  if (n.state === "waiting") return parts.concat([["waiting for a caller", false]]);
  parts.push(n.caller ? [n.caller, true] : ["no caller", false]);
  if (n.state === "paging") {
    parts.push([", PAGING", false]);
    if (n.topic) parts.push([" ", false], [n.topic, true]);
    parts.push([", " + n.seconds_left + " s left", false]);
  } else if (n.doing) parts.push([", " + n.doing, false]);
  else if (n.state) parts.push([", " + n.state, false]);
  if (n.minutes_left != null && n.state !== "ended") parts.push([", " + n.minutes_left + " min left", false]);
  return parts;
}

function describe(n) {
  return describeParts(n).map(([t, said]) => (said ? "\u201c" + t + "\u201d" : t)).join("");
}

function describeInto(el, n) {
  el.replaceChildren();
  for (const [t, said] of describeParts(n)) {
    if (!said) { el.append(t); continue; }
    const q = document.createElement("q");
    q.className = "said";
    q.textContent = t;
    el.append(q);
  }
}

function showNodes(list) {
  nodes = list;
  const ul = $("nodes");
  ul.replaceChildren();
  const now = new Set();
  for (const n of list) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    describeInto(b, n);
    b.dataset.node = n.node;
    if (n.node === watching) b.setAttribute("aria-current", "true");
    b.onclick = () => open(n.node, true);
    if (n.state === "paging") { li.className = "paging"; now.add(n.node); }
    li.appendChild(b);
    ul.appendChild(li);
  }
  $("no-nodes").hidden = list.length > 0;
  for (const n of now) if (!paging.has(n)) pageStarted(list.find((x) => x.node === n));
  paging = now;
  if (watching) $("node-title").textContent = "Node " + watching;
  keysFor(watching);
}

function stateOf(node) {
  const n = nodes.find((x) => x.node === node);
  return n ? n.state : "";
}

// Ctrl-X stops a page's bell, but in a chat it ends the chat: the button
// is there only while the node pages. A door too old for key messages
// takes no keys from here: its buttons and the text box are off, and the
// page says why. The keys that matter in the node's state come out of
// "More keys"; an answer waiting is settled.
function keysFor(node) {
  const n = nodes.find((x) => x.node === node);
  const refused = !!n && n.keys === false;
  for (const b of document.querySelectorAll("[data-key]")) b.disabled = refused;
  $("type").disabled = refused;
  $("no-keys").hidden = !refused;
  $("no-keys").textContent = refused ? n.keys_line : "";
  document.querySelector("[data-key=stop-bell]").disabled = refused || !paging.has(node);
  const state = stateOf(node);
  if (state !== shownState) chosenView = null;
  shownState = state;
  const main = MAIN_KEYS[state] || MAIN_KEYS.other;
  for (const [b, home] of homes) {
    if (main.includes(b.dataset.key)) continue;
    if (b.parentElement !== home) home.appendChild(b);
  }
  for (const name of main) $("main-keys").appendChild(document.querySelector("[data-key=" + name + "]"));
  if (answer && (answer.node !== node || state !== "paging")) {
    clearTimeout(answer.timer);
    answer = null;
    $("answer-status").textContent = state === "chat" ? CHAT_OPEN : "";
    // The word has done its work once read; on a phone the room is the chat's.
    if (state === "chat") setTimeout(() => { if ($("answer-status").textContent === CHAT_OPEN) $("answer-status").textContent = ""; }, 4000);
  }
  showView();
}

// The close-up (the screen's last rows, large enough to read on a phone)
// in a chat on a phone, else the whole 80x25 screen; the sysop's own
// choice wins until the node's state changes.
function currentView() {
  if (chosenView) return chosenView;
  return phone.matches && stateOf(watching) === "chat" ? "close" : "full";
}

function showView() {
  const full = currentView() === "full";
  $("close-up").hidden = full;
  $("screen-box").hidden = !full;
  $("view").setAttribute("aria-pressed", String(full));
  document.body.classList.toggle("close-up", !full);
  if (full) fit();
}

function answerPage() {
  if (answer) clearTimeout(answer.timer);
  $("answer-status").textContent = ANSWER_SENT;
  const node = watching;
  answer = { node, timer: setTimeout(() => { if (answer && answer.node === node) $("answer-status").textContent = ANSWER_SLOW; }, 3000) };
}

function pageStarted(n) {
  if (soundOn) beep();
  if (document.hidden && "Notification" in window && Notification.permission === "granted") {
    const note = new Notification("Node " + n.node + " is paging the sysop", { body: describe(n), tag: "page" + n.node });
    note.onclick = () => { window.focus(); open(n.node, true); };
  }
}

function beep() {
  if (!audio) return;
  const o = audio.createOscillator();
  const g = audio.createGain();
  o.frequency.value = 880;
  g.gain.value = 0.2;
  o.connect(g).connect(audio.destination);
  o.start();
  o.stop(audio.currentTime + 0.4);
}

function open(node, push) {
  if (node !== watching) { chosenView = null; shownState = ""; }
  watching = node;
  document.body.classList.add("node-open");
  if (push && location.pathname !== "/node/" + node) history.pushState({}, "", "/node/" + node);
  $("node").hidden = false;
  $("node-title").textContent = "Node " + node;
  for (const b of $("nodes").querySelectorAll("button"))
    b.setAttribute("aria-current", Number(b.dataset.node) === node ? "true" : "false");
  $("screen").replaceChildren();
  $("close-up").replaceChildren();
  keysFor(node);
  send({ t: "watch", node: node });
  fit();
}

function showScreen(m) {
  const pre = $("screen");
  const rows = [];
  for (let r = 0; r < m.rows.length; r++) {
    const row = document.createElement("span");
    row.className = "row";
    const chars = Array.from(m.rows[r]);
    const attrs = m.attrs[r];
    let run = "", runAttr = -1, runCursor = false;
    const flush = () => {
      if (!run) return;
      const s = document.createElement("span");
      s.className = "f" + (runAttr & 15) + " b" + ((runAttr >> 4) & 7) + (runAttr & 128 ? " k" : "") +
        (runCursor ? " cursor" : "");
      s.textContent = run;
      row.appendChild(s);
      run = "";
    };
    for (let c = 0; c < chars.length; c++) {
      const a = parseInt(attrs.substr(c * 2, 2), 16);
      const cursor = !m.cursor[2] && m.cursor[0] === r && m.cursor[1] === c;
      if (a !== runAttr || cursor || runCursor) { flush(); runAttr = a; runCursor = cursor; }
      run += chars[c];
    }
    flush();
    rows.push(row);
  }
  pre.replaceChildren(...rows);
  showCloseUp(m);
}

// The rows down to the cursor's, their trailing blanks left out (but for
// the cursor's cell), wrapping at the box's width: the newest at the
// bottom, the oldest cut off above.
function showCloseUp(m) {
  const last = Math.min(m.cursor[0], m.rows.length - 1);
  const rows = [];
  for (let r = 0; r <= last; r++) {
    const chars = Array.from(m.rows[r]);
    let end = chars.length;
    while (end > 0 && chars[end - 1] === " ") end--;
    const cursorHere = !m.cursor[2] && m.cursor[0] === r;
    if (cursorHere) end = Math.max(end, m.cursor[1] + 1);
    const row = document.createElement("div");
    row.className = "row";
    let run = "", runAttr = -1, runCursor = false;
    const flush = () => {
      if (!run) return;
      const s = document.createElement("span");
      s.className = "f" + (runAttr & 15) + " b" + ((runAttr >> 4) & 7) + (runCursor ? " cursor" : "");
      s.textContent = run;
      row.appendChild(s);
      run = "";
    };
    for (let c = 0; c < end; c++) {
      const a = parseInt(m.attrs[r].substr(c * 2, 2), 16);
      const cursor = cursorHere && m.cursor[1] === c;
      if (a !== runAttr || cursor || runCursor) { flush(); runAttr = a; runCursor = cursor; }
      run += chars[c] || " ";
    }
    flush();
    if (!row.childNodes.length) row.textContent = "\u00a0";
    rows.push(row);
  }
  $("close-up").replaceChildren(...rows);
}

function showList() {
  document.body.classList.remove("node-open");
  $("node").hidden = true;
  watching = 0;
  if (location.pathname !== "/") history.pushState({}, "", "/");
}

function showLog(m) {
  const fill = (ul, items, none) => {
    ul.replaceChildren();
    for (const i of items) {
      const li = document.createElement("li");
      li.textContent = i.summary || JSON.stringify(i);
      ul.appendChild(li);
    }
    if (!items.length) {
      const li = document.createElement("li");
      li.textContent = none;
      ul.appendChild(li);
    }
  };
  const none = m.available === false ? (m.error ? "The call log: " + m.error : "No call log is read.") : "None recorded.";
  fill($("calls"), m.calls || [], none);
  fill($("missed"), m.missed || [], none);
}

// 80 columns across whatever width there is: the font size that makes the
// screen exactly as wide as its box.
function fit() {
  const pre = $("screen"), box = $("screen-box");
  if ($("node").hidden || box.hidden) return;
  const probe = document.createElement("span");
  probe.textContent = "M".repeat(80);
  probe.style.cssText = "font-size:100px;visibility:hidden;position:absolute;white-space:pre";
  pre.appendChild(probe);
  const width = probe.getBoundingClientRect().width;
  probe.remove();
  const size = Math.min(20, Math.floor((box.clientWidth - 2) / width * 100 * 100) / 100);
  pre.style.fontSize = size + "px";
}

// The physical keyboard, on a desktop, as in the terminal (not while
// typing in the text box, which has its own handling below).
const NAMED = {
  F1: "f1", F2: "f2", F3: "f3", F4: "f4", F5: "f5", F6: "f6", F7: "f7", F8: "f8", F9: "f9", F10: "f10",
  ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home", End: "end",
  PageUp: "pgup", PageDown: "pgdn", Insert: "insert", Delete: "delete", Escape: "esc", Enter: "enter",
  Backspace: "backspace", Tab: "tab",
};

function keyName(e) {
  if (e.key === "F10" && e.ctrlKey) return "ctrl-f10";
  if (e.ctrlKey && !e.altKey && /^[a-z]$/i.test(e.key)) return "ctrl-" + e.key.toLowerCase();
  if (e.altKey || e.metaKey || e.ctrlKey) return null;
  return NAMED[e.key] || null;
}

document.addEventListener("keydown", (e) => {
  if (!watching || e.target === $("type")) return;
  const t = e.target.tagName;
  if ((t === "BUTTON" || t === "A" || t === "INPUT") && (e.key === "Enter" || e.key === " " || e.key === "Tab")) return;
  const name = keyName(e);
  if (name) { e.preventDefault(); key(name); return; }
  if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) { e.preventDefault(); text(e.key); }
});

function setup() {
  const box = $("type");
  box.addEventListener("keydown", (e) => {
    if (e.key === "Enter") { e.preventDefault(); key("enter"); box.value = ""; }
    else if (e.key === "Backspace") { e.preventDefault(); key("backspace"); box.value = box.value.slice(0, -1); }
    else if (e.key === "Escape") { e.preventDefault(); key("esc"); }
  });
  // Characters as they are typed, from a phone's keyboard too (which often
  // sends no key codes), and a phone's backspace and enter.
  box.addEventListener("beforeinput", (e) => {
    if (e.inputType === "insertText" || e.inputType === "insertReplacementText" || e.inputType === "insertFromPaste") {
      if (e.data) text(e.data);
    } else if (e.inputType === "deleteContentBackward") {
      key("backspace");
    } else if (e.inputType === "insertLineBreak" || e.inputType === "insertParagraph") {
      e.preventDefault();
      key("enter");
      box.value = "";
    }
  });
  for (const b of document.querySelectorAll("[data-key]")) {
    homes.set(b, b.parentElement);
    b.addEventListener("click", () => {
      if (b.dataset.confirm && !confirm(b.dataset.confirm)) return;
      key(b.dataset.key);
      if (b.dataset.key === "answer" && watching) answerPage();
    });
  }
  $("view").onclick = () => {
    chosenView = currentView() === "full" ? "close" : "full";
    showView();
  };
  $("back").onclick = showList;
  // A desktop has room for every key; a phone folds them away.
  $("more-keys").open = !phone.matches;
  phone.addEventListener("change", () => { $("more-keys").open = !phone.matches; });
  // With the on-screen keyboard up, the visible part of the page (a
  // browser that does not resize the page for it says so only here).
  const viewport = window.visualViewport;
  const settle = () => {
    if (viewport) document.documentElement.style.setProperty("--seen-height", viewport.height + "px");
  };
  if (viewport) viewport.addEventListener("resize", settle);
  settle();
  $("sound").onclick = () => {
    soundOn = !soundOn;
    if (soundOn && !audio) audio = new (window.AudioContext || window.webkitAudioContext)();
    $("sound").setAttribute("aria-pressed", String(soundOn));
    $("sound").textContent = soundOn ? "Sound on" : "Allow sound";
  };
  $("notify").onclick = () => {
    if ("Notification" in window) Notification.requestPermission();
  };
  window.addEventListener("popstate", () => {
    const n = nodeFromPath();
    if (n) open(n, false);
    else showList();
  });
  window.addEventListener("resize", () => { showView(); });
  // The sysop's watching counts as use of the session while the tab is seen.
  setInterval(() => { if (!document.hidden) send({ t: "alive" }); }, 120000);
  const n = nodeFromPath();
  if (n) open(n, false);
  connect();
}

setup();
