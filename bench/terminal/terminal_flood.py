#!/usr/bin/env python3
"""A terminal flood through the real ostrel window, next to the same flood fed straight into
@xterm/xterm in the same window.

Usage (under scripts/with-services.sh, for its sshd; a Release build gives the figures that
count):
  terminal_flood.py <ostrel> [<megabytes>=50] [<rounds>=4] [<folder for the screenshots>] [<cold>=<rounds>]
                    [--fresh-shaders] [--direct-chunk <bytes>] [--no-prelude]

On two cores, pin the window and not the servers, which stand for another machine:
`scripts/with-services.sh taskset -c 0,1 python3 bench/terminal/terminal_flood.py ...` (the
sshd and the program writing the flood then run on the other cores). The programs keep Mesa's
shader cache in the invoking user's own cache folder, as a person's home keeps it; with
--fresh-shaders they start with an empty one, as on a new machine.

Through the page: a terminal tab on the loopback sshd runs a small program there that writes
the flood (lines of printable text in a scroll region) and lists the keys it has read on the
last row of the screen, which the flood does not scroll. Keys are typed into the terminal while the
flood runs, by the page itself (an input event each, as the browser's text insertion gives it), so
that the pace does not depend on WebDriver's round trips; a key's latency is from the moment it is
due to the frame whose rows show it.

Directly: a second xterm of the same version and options, over the tab, is written the same
bytes in chunks of the size the page received (the channel's messages; the page itself writes
the messages of one pull together), or of --direct-chunk bytes, with a write callback keeping
at most 256 KiB in flight (the flow control xterm asks of its callers); keys typed into it add
their row after what is in flight, as the server does. Before its flood, the direct xterm is
written the prompt and the command line one character a write, as a shell echoes what the page's
terminal was typed: JavaScriptCore compiles xterm's character loop for what it has run before,
and a copy of xterm that has only ever drawn a flood gets code about twice as fast there as one
that has echoed typing first, as every terminal a person uses has. With --no-prelude the direct
xterm gets none (its code then only ever sees floods).

Each round floods both sides, the side that goes first alternating from round to round (a
loaded machine favours whichever goes first). The cold rounds (default as many as the rounds)
each start a fresh program, whose first flood is a person's first big output; then the warm
rounds follow one another in one program. Keys are typed at a pace that puts about 50 of them
into a flood of the length the side's last flood had, and at least MIN_KEYS of them in all (when
the flood ends first, the rest are typed after its end, and the figure says how many). Prints, for each flood, the bytes per second painted (from the frame that shows the start row to
the one that shows the end row) and the key-to-echo latency (median, p95, worst), then the
ratio of the throughputs, and over the rounds their minimum, median and maximum; and, for the page, whether the text handed to its terminal is
exactly what the program wrote (CRC-32 of both). It measures; it asserts nothing but that
both floods ended and that nothing was lost or reordered on the way to the terminal.
"""

import os
import shutil
import stat
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "apps", "desktop", "tests", "e2e"))

from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from harness import Program, check, open_area, run_guarded, shader_cache  # noqa: E402

XTERM_JS = os.path.join(ROOT, "ui", "node_modules", "@xterm", "xterm", "lib", "xterm.js")
KEYS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
KEY_INTERVAL = 0.25  # seconds between two keys, at most
MIN_KEY_INTERVAL = 0.02
MIN_KEYS = 25
IN_FLIGHT = 256 * 1024

# The server side: raw mode, a scroll region above the last row, the flood written in 16 KiB
# pieces (a write waits while the connection is backed up), and between two pieces the keys
# read so far shown on the last row; after the end, keys are still shown until a "~".
PEER = r'''
import os, select, sys, termios, tty, zlib
total = int(sys.argv[1])
block = open(sys.argv[2], "rb").read()
rows = os.get_terminal_size(1).lines
old = termios.tcgetattr(0)
tty.setraw(0)
crc, count = 0, 0
def out(data):
    global crc, count
    os.write(1, data)
    crc = zlib.crc32(data, crc)
    count += len(data)
def status(text):
    out(b"\x1b7\x1b[%d;1H\x1b[2K%s\x1b8" % (rows, text.encode()))
# Started by a "!" (raw mode: not echoed), so that what the terminal shows from then on is
# exactly what this program writes.
while b"!" not in os.read(0, 16):
    pass
try:
    out(b"\x1b[2J\x1b[1;%dr\x1b[%d;1H" % (rows - 1, rows - 1))
    status("FLOOD-BEGIN")
    sent, at, seen = 0, 0, ""
    while sent < total:
        if select.select([0], [], [], 0)[0]:
            seen += os.read(0, 256).decode(errors="replace")
            status("KEYS " + seen[-60:])
        n = min(16384, total - sent, len(block) - at)
        out(block[at:at + n])
        sent += n
        at = (at + n) % len(block)
    status("FLOOD-END %d" % sent)
    # Keys typed while the end is still on its way to the screen are shown too, until "~".
    while select.select([0], [], [], 10)[0]:
        keys = os.read(0, 256).decode(errors="replace")
        seen += keys.split("~")[0]
        status("FLOOD-END %d KEYS %s" % (sent, seen[-60:]))
        if "~" in keys:
            break
finally:
    # What was written, for the check of what the terminal was handed.
    with open(sys.argv[3], "w") as f:
        f.write("%d %d" % (count, crc))
    os.write(1, b"\x1b[r")
    termios.tcsetattr(0, termios.TCSADRAIN, old)
'''

# Watches the last row of an xterm's screen and notes when it first shows the start, each
# key (the row lists the keys read so far) and the end (epoch milliseconds, the clock the
# driver's side reads too).
WATCH_JS = r"""
const [selector, name] = arguments;
const rowsEl = document.querySelector(selector);
if (!rowsEl) return false;
const f = { begin: null, end: null, keys: {} };
window[name] = f;
const now = () => performance.timeOrigin + performance.now();
const look = () => {
  const last = rowsEl.lastElementChild;
  const t = last ? last.textContent : "";
  if (f.begin === null && t.includes("FLOOD-BEGIN")) f.begin = now();
  // What the row showed of an earlier flood does not count.
  if (f.begin === null) return;
  const m = /KEYS (\S+)/.exec(t);
  if (m) for (const k of m[1]) if (!(k in f.keys)) f.keys[k] = now();
  if (f.end === null && t.includes("FLOOD-END")) f.end = now();
};
new MutationObserver(look).observe(rowsEl, { subtree: true, childList: true, characterData: true });
return true;
"""

# Counts what the page's channels deliver to the page (the terminal's output among them):
# messages, bytes, the first and last arrival and the time the page spent on them; and the
# page's calls of ssh_session_input with the time each took to be answered. Terminal output
# comes as binary frames (or, from an older program, as JSON with a "data" text). Once
# `hashing` is set (at the flood's start key), the bytes handed on to the terminal are kept, so
# that the CRC-32 of the first n of them (as zlib computes it) can be read afterwards (crcAt):
# computed then, it takes nothing from the page while the flood is drawn, as nothing is taken
# from the direct side. The arrival of the message that brings the kept bytes past `target`
# (the flood's length) is noted.
COUNT_JS = r"""
if (!window.__floodCount) {
  const now = () => performance.timeOrigin + performance.now();
  const c = { messages: 0, chars: 0, first: null, last: null, handling: 0, inputs: [],
              hashing: false, hashed: 0, target: 0, hashFirst: null, arrived: null };
  window.__floodCount = c;
  const table = new Int32Array(256);
  for (let i = 0; i < 256; i++) {
    let v = i;
    for (let k = 0; k < 8; k++) v = v & 1 ? 0xedb88320 ^ (v >>> 1) : v >>> 1;
    table[i] = v;
  }
  const kept = [];
  const crc = (r, data, n) => {
    if (typeof data === "string") {
      for (let i = 0; i < n; i++) r = table[(r ^ data.charCodeAt(i)) & 0xff] ^ (r >>> 8);
    } else {
      for (let i = 0; i < n; i++) r = table[(r ^ data[i]) & 0xff] ^ (r >>> 8);
    }
    return r;
  };
  // The terminal's bytes of a channel message: a frame's data, or an older program's text.
  const dataOf = (message) => {
    if (message instanceof Uint8Array) {
      if (message.length < 3) return null;
      const at = 1 + message[0];
      if (at + 2 > message.length) return null;
      return message.subarray(at + 2 + message[at]);
    }
    return message && typeof message.data === "string" ? message.data : null;
  };
  window.__floodCrcReset = (target) => {
    kept.length = 0;
    c.hashed = 0;
    c.target = target;
    c.hashFirst = null;
    c.arrived = null;
  };
  window.__floodCrcAt = (target) => {
    if (target > c.hashed) return null;
    let r = -1;
    let left = target;
    for (const data of kept) {
      const n = Math.min(left, data.length);
      r = crc(r, data, n);
      left -= n;
      if (left === 0) break;
    }
    return (r ^ -1) >>> 0;
  };
  const inner = window.__ostrelIpc;
  const asked = new Map();
  window.__ostrelIpc = (m) => {
    if (m && m.kind === "reply" && asked.has(m.id)) {
      c.inputs.push(now() - asked.get(m.id));
      asked.delete(m.id);
    }
    const data = m && m.kind === "channel" ? dataOf(m.message) : null;
    if (data !== null) {
      const t = now();
      if (c.first === null) c.first = t;
      c.last = t;
      c.messages++;
      c.chars += data.length;
      if (c.hashing && data.length) {
        if (c.hashFirst === null) c.hashFirst = t;
        kept.push(data);
        c.hashed += data.length;
        if (c.arrived === null && c.hashed >= c.target) c.arrived = t;
      }
      const r = inner(m);
      c.handling += now() - t;
      return r;
    }
    return inner(m);
  };
  const handler = window.webkit.messageHandlers.ostrel;
  const post = handler.postMessage.bind(handler);
  try {
    handler.postMessage = (text) => {
      try {
        const call = JSON.parse(text);
        if (call.cmd === "ssh_session_input") asked.set(call.id, now());
      } catch (e) {}
      return post(text);
    };
  } catch (e) {}
}
return true;
"""

# Types keys into a terminal from the page itself, as the browser's text insertion does (an
# input event on xterm's text area), so that no WebDriver round trip per key holds the pace
# back: key n is due `interval` seconds after key n - 1 and typed when the page's main thread
# gets to it; its time is the moment it was due (a key a person types waits for the page the
# same way). Keys go on while the flood runs, and at least `least` of them in all.
KEYS_JS = r"""
const [selector, name, keys, interval, least] = arguments;
const area = document.querySelector(selector);
const f = window[name];
if (!area || !f) return false;
f.sent = {};
f.during = 0;
f.typing = true;
const start = performance.timeOrigin + performance.now();
let n = 0;
const next = () => {
  if (n >= keys.length || (f.end !== null && n >= least)) { f.typing = false; return; }
  const due = start + n * interval * 1000;
  const wait = due - (performance.timeOrigin + performance.now());
  if (wait > 1) { setTimeout(next, wait); return; }
  const key = keys[n++];
  f.sent[key] = due;
  if (f.end === null) f.during++;
  area.dispatchEvent(new InputEvent("input", { data: key, inputType: "insertText", bubbles: true }));
  setTimeout(next, 0);
};
next();
return true;
"""

# A second xterm over the tab, made from the same package file as the page's (its text is put
# in front of this script: the page's policy allows no eval), with the page's options; its
# style elements are mirrored into a constructed sheet as the page does.
DIRECT_JS = r"""
const [box] = arguments;
const host = document.createElement("div");
host.id = "flood-direct";
host.style.position = "fixed";
host.style.left = box.left + "px";
host.style.top = box.top + "px";
host.style.width = box.width + "px";
host.style.height = box.height + "px";
host.style.zIndex = "10000";
document.body.appendChild(host);
const sheet = new CSSStyleSheet();
document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
const copy = () => sheet.replaceSync([...host.querySelectorAll("style")].map((s) => s.textContent ?? "").join("\n"));
const isStyle = (n) => n.nodeName === "STYLE";
const touches = (m) => {
  const target = m.target.nodeType === Node.TEXT_NODE ? m.target.parentNode : m.target;
  return (target && isStyle(target)) || [...m.addedNodes].some(isStyle) || [...m.removedNodes].some(isStyle);
};
new MutationObserver((changes) => { if (changes.some(touches)) copy(); })
  .observe(host, { subtree: true, childList: true, characterData: true });
const term = new globalThis.Terminal({
  scrollback: 5000,
  fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
  fontSize: 13,
  theme: { background: "#16191d", foreground: "#e3e6ea", cursor: "#e3e6ea", selectionBackground: "#3d5a80",
           black: "#2e3338", brightBlack: "#8b939c" },
  cursorBlink: true,
});
term.open(host);
const cell = host.querySelector(".xterm-screen");
window.__floodDirect = { term };
return { cols: term.cols, rows: term.rows, ok: !!cell };
"""

# The direct xterm's prompt and command line, written one character a write (each after the one
# before is parsed), and the line's end.
PRELUDE_JS = r"""
const [line, cols, rows] = arguments;
const done = arguments[arguments.length - 1];
const term = window.__floodDirect.term;
term.resize(cols, rows);
let n = 0;
const next = () => {
  if (n >= line.length) { term.write("\r\n", () => done(true)); return; }
  term.write(line[n++], () => setTimeout(next, 0));
};
next();
"""

# Feeds the direct xterm: the same sequences and bytes the server program writes, in chunks of
# the size the page received, at most IN_FLIGHT characters written and not yet parsed.
FEED_JS = r"""
const [block, total, chunk, inFlight, cols, rows] = arguments;
const d = window.__floodDirect;
const term = d.term;
term.resize(cols, rows);
const status = (text) => "\x1b7\x1b[" + rows + ";1H\x1b[2K" + text + "\x1b8";
const twice = block + block;
let sent = 0, at = 0, pending = 0, keys = "", seen = "";
term.onData((k) => {
  if (!d.ended) keys += k;
  else { seen += k; write(status("FLOOD-END " + sent + " KEYS " + seen.slice(-60))); }
});
const write = (s) => { pending += s.length; term.write(s, () => { pending -= s.length; pump(); }); };
const pump = () => {
  while (pending < inFlight && sent < total) {
    if (keys) { seen += keys; keys = ""; write(status("KEYS " + seen.slice(-60))); }
    const n = Math.min(chunk, total - sent);
    write(twice.substr(at, n));
    sent += n;
    at = (at + n) % block.length;
  }
  if (sent >= total && !d.ended) { d.ended = true; write(status("FLOOD-END " + sent)); }
};
write("\x1b[2J\x1b[1;" + (rows - 1) + "r\x1b[" + (rows - 1) + ";1H");
write(status("FLOOD-BEGIN"));
setTimeout(pump, 0);
return true;
"""


def make_block():
    """1 MiB of log-like lines of printable ASCII, each ended by CR LF."""
    lines, size, n = [], 0, 0
    while size < 1 << 20:
        body = "%08d %s level=info msg=\"flood line\" took=%dms path=/srv/app/%05d" % (
            n, time.strftime("%H:%M:%S", time.gmtime(n)), n % 997, n * 7919 % 100000)
        line = (body + " " + "abcdefghijklmnopqrstuvwxyz0123456789"[n % 36] * (n % 40)).encode() + b"\r\n"
        lines.append(line)
        size += len(line)
        n += 1
    return b"".join(lines)[: 1 << 20]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def type_keys(p, textarea_css, watch_name, interval):
    """Types a key every `interval` seconds from the page (KEYS_JS) until the watched flood ends,
    and at least MIN_KEYS; the due time of each, and how many were typed before the end was shown."""
    check(p.driver.execute_script(KEYS_JS, textarea_css, watch_name, KEYS, interval, MIN_KEYS), "no keys typed")
    wait_end(p, watch_name, 600)
    p.wait_for("the keys to be typed", lambda: not p.driver.execute_script(
        "return window[arguments[0]].typing;", watch_name), 120)
    f = p.driver.execute_script("return window[arguments[0]];", watch_name)
    return f["sent"], f["during"]


def key_interval(total, rate):
    """The pause between two keys that puts about 50 into a flood of `total` bytes at `rate`."""
    return max(MIN_KEY_INTERVAL, min(KEY_INTERVAL, total / rate / 50))


def wait_echoes(p, name, sent, seconds=15):
    """The watch once every key sent has been shown, or after `seconds`."""
    deadline = time.time() + seconds
    while True:
        f = p.driver.execute_script("return window[arguments[0]];", name)
        if all(k in f["keys"] for k in sent) or time.time() > deadline:
            return f
        time.sleep(0.2)


def wait_end(p, name, timeout):
    return p.wait_for("the end of the flood (%s)" % name, lambda: (lambda f: f if f and f["end"] else None)(
        p.driver.execute_script("return window[arguments[0]];", name)), timeout)


def summary(label, total, f, sent, during):
    seconds = (f["end"] - f["begin"]) / 1000
    latencies = [f["keys"][k] - t for k, t in sent.items() if k in f["keys"]]
    rate = total / seconds
    line = "%-8s %6.1f MB in %6.2f s: %6.2f MB/s painted" % (label, total / 1e6, seconds, rate / 1e6)
    p95 = None
    if latencies:
        p95 = percentile(latencies, 95)
        line += "; key to echo (%d of %d keys, %d typed before the end) median %.0f ms, p95 %.0f ms, worst %.0f ms" % (
            len(latencies), len(sent), during, statistics.median(latencies), p95, max(latencies))
    else:
        line += "; no key was echoed during the flood"
    print(line, flush=True)
    return rate, p95


def connect(p):
    """Starts the program and connects a terminal tab to the loopback sshd; the workspace id."""
    p.start()
    p.wait_visible("the window", 60)
    # What the page fetches from here on (the terminal's output stream among it).
    p.driver.execute_script("const f = window.fetch; window.__floodFetched = [];"
                            "window.fetch = (u, ...a) => { window.__floodFetched.push(String(u)); return f(u, ...a); };"
                            "const l = window.__ostrelLoad; if (l) window.__ostrelLoad = (u, done) => {"
                            " window.__floodFetched.push(String(u)); return l(u, done); };")
    ws = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    saved = p.invoke("ssh_connection_save", {"input": {
        "workspaceId": ws, "name": "Flood", "host": os.environ["OSTREL_TEST_SSH_HOST"],
        "port": int(os.environ["OSTREL_TEST_SSH_PORT"]), "username": os.environ["OSTREL_TEST_SSH_USER"],
        "authKind": "private-key", "keyPath": os.path.join(os.environ["OSTREL_TEST_SSH_KEY_DIR"], "id_ed25519")}})
    check(saved.get("ok"), "connection: %r" % saved)
    open_area(p, "activity-ssh", '.ssh-item[data-connection="Flood"]', "the SSH area")
    p.driver.find_element(By.CSS_SELECTOR, '.ssh-item[data-connection="Flood"] .ssh-item-main').click()

    def accepted():
        try:
            for b in p.driver.find_elements(By.CSS_SELECTOR, ".modal button"):
                if b.text.strip() == "Accept":
                    b.click()
                    return True
        except WebDriverException:
            pass
        return False
    p.wait_for("the host key question", accepted, 30)
    status = lambda: p.driver.execute_script(
        "const v = document.querySelector('.term-view'); return v && v.dataset.status;")
    p.wait_for("the terminal to connect", lambda: status() == "connected", 60)
    time.sleep(1)  # the prompt and the first fit
    p.driver.execute_script(COUNT_JS)
    return ws


def flood_command(peer_dir, total):
    """The command line that starts the server program."""
    return "python3 %s %d %s %s" % (os.path.join(peer_dir, "flood.py"), total, os.path.join(peer_dir, "block.txt"),
                                    os.path.join(peer_dir, "out", "written"))


def flood_page(p, n, total, peer_dir, interval):
    """One flood through the page's terminal; its rate, key p95 and the message size it came in."""
    name = "__floodPage%d" % n
    check(p.driver.execute_script(WATCH_JS, ".term-view .xterm-rows", name), "no terminal rows")
    p.driver.execute_script("Object.assign(window.__floodCount, { messages: 0, chars: 0, first: null, last: null, "
                            "handling: 0, inputs: [] });")
    written = os.path.join(peer_dir, "out", "written")
    if os.path.exists(written):
        os.remove(written)
    command = flood_command(peer_dir, total) + "\n"
    p.driver.find_element(By.CSS_SELECTOR, ".term-view .xterm-helper-textarea").send_keys(command)
    time.sleep(1.5)  # the command's echo has come; the program waits for its start key
    p.driver.execute_script("window.__floodCrcReset(arguments[0]); window.__floodCount.hashing = true;", total)
    p.driver.find_element(By.CSS_SELECTOR, ".term-view .xterm-helper-textarea").send_keys("!")
    p.wait_for("the flood to start", lambda: p.driver.execute_script("return window[arguments[0]].begin", name), 30)
    sent, during = type_keys(p, ".term-view .xterm-helper-textarea", name, interval)
    page = wait_echoes(p, name, sent)
    p.driver.find_element(By.CSS_SELECTOR, ".term-view .xterm-helper-textarea").send_keys("~")
    p.wait_for("the program's record of what it wrote", lambda: os.path.exists(written) and open(written).read(), 30)
    wrote, wrote_crc = (int(v) for v in open(written).read().split())
    p.wait_for("all of it at the page", lambda: p.driver.execute_script(
        "return window.__floodCount.hashed >= arguments[0];", wrote), 120)
    drawn_crc = p.driver.execute_script("return window.__floodCrcAt(arguments[0]);", wrote)
    p.driver.execute_script("window.__floodCount.hashing = false;")
    print("page: the terminal was handed %d characters, CRC-32 %08x; the program wrote %d bytes, CRC-32 %08x: %s" % (
        wrote, drawn_crc or 0, wrote, wrote_crc, "the same" if drawn_crc == wrote_crc else "DIFFERENT"), flush=True)
    check(drawn_crc == wrote_crc, "the terminal was not handed exactly what the program wrote")
    count = p.driver.execute_script("return window.__floodCount;")
    streamed = p.driver.execute_script("return window.__floodFetched.some((u) => u.includes('/.stream/'));")
    own = p.driver.execute_script("return typeof window.__ostrelLoad === 'function';")
    print("page: terminal output on a stream of its own: %s, pulled %s" % (
        "yes" if streamed else "no", "through the window's own load" if own else "as loads of the page's scheme"))
    p.shot("flood-page-%d" % n)
    # From the first byte of the flood to the one that completes its length: the messages
    # before the start key and after the end (keys shown, the prompt) are no part of it.
    arriving = (total / ((count["arrived"] - count["hashFirst"]) / 1000) / 1e6
                if count["arrived"] and count["hashFirst"] and count["arrived"] > count["hashFirst"] else float("nan"))
    print("page: %d channel messages, %.0f bytes each on average; the flood arriving at %.2f MB/s; the page's "
          "handling of them took %.2f s" % (count["messages"], count["chars"] / max(1, count["messages"]), arriving,
                                            count["handling"] / 1000))
    if count["inputs"]:
        print("page: %d key calls answered, median %.0f ms, worst %.0f ms" % (
            len(count["inputs"]), statistics.median(count["inputs"]), max(count["inputs"])))
    rate, p95 = summary("page", total, page, sent, during)
    return rate, p95, max(1024, int(count["chars"] / max(1, count["messages"])))


def flood_direct(p, n, ws, total, block, chunk, interval, prelude):
    """The same flood written straight into an xterm over the tab, after the line `prelude` (None
    for none) has been echoed into it a character at a time; its rate and key p95."""
    name = "__floodDirect%d" % n
    box = p.driver.execute_script(
        "const r = document.querySelector('.term-view .term-host').getBoundingClientRect();"
        "return { left: r.left, top: r.top, width: r.width, height: r.height };")
    with open(XTERM_JS) as f:
        made = p.driver.execute_script(f.read() + "\n" + DIRECT_JS, box)
    check(made["ok"], "the direct xterm did not open")
    live = [s for s in p.invoke("ssh_sessions_list", {"workspaceId": ws})["value"] if s["status"] == "connected"]
    check(len(live) == 1, "sessions: %r" % live)
    check(p.driver.execute_script(WATCH_JS, "#flood-direct .xterm-rows", name), "no direct rows")
    if prelude is not None:
        check(p.driver.execute_async_script(PRELUDE_JS, prelude, live[0]["cols"], live[0]["rows"]), "the prompt was not echoed")
    p.driver.execute_script(FEED_JS, block.decode(), total, chunk, IN_FLIGHT, live[0]["cols"], live[0]["rows"])
    p.wait_for("the direct flood to start", lambda: p.driver.execute_script("return window[arguments[0]].begin", name),
               30)
    sent, during = type_keys(p, "#flood-direct .xterm-helper-textarea", name, interval)
    direct = wait_echoes(p, name, sent)
    p.shot("flood-direct-%d" % n)
    # Gone again, so that the page's own terminal is on screen for the next flood through it.
    p.driver.execute_script("window.__floodDirect.term.dispose(); document.getElementById('flood-direct').remove();")
    return summary("direct", total, direct, sent, during)


class Figures:
    """The figures of a set of rounds: each side's rates and key p95s, and the rounds' ratios."""

    def __init__(self):
        self.rates = {"page": [], "direct": []}
        self.echoes = {"page": [], "direct": []}
        self.ratios = []
        self.echo_ratios = []
        # The last rate of each side, from which the next flood's key pace is set.
        self.pace = {"page": 4e6, "direct": 10e6}

    def report(self, label):
        if not self.ratios:
            print("%s: no round went through" % label)
            return
        spread = lambda v: "min %.2f / median %.2f / max %.2f" % (min(v), statistics.median(v), max(v))
        print("%s, %d rounds:" % (label, len(self.ratios)))
        print("  throughput page MB/s: %s" % spread([r / 1e6 for r in self.rates["page"]]))
        print("  throughput direct MB/s: %s" % spread([r / 1e6 for r in self.rates["direct"]]))
        print("  throughput through the page, of xterm fed directly (goal 0.9 or more): %s" % spread(self.ratios))
        if self.echo_ratios:
            print("  key to echo p95 ms, page: %s; direct: %s" % (spread(self.echoes["page"]), spread(self.echoes["direct"])))
            print("  key to echo p95, page of direct by round (goal 1.5 or less): %s" % spread(self.echo_ratios))


def flood(p, total, peer_dir, block, rounds, figures, first_round=0, direct_chunk=None, prelude=True):
    """Floods a terminal tab on the loopback sshd and an xterm fed directly, `rounds` times each,
    the side that goes first alternating, and prints the figures of every flood."""
    ws = connect(p)
    chunk = 16384  # the pieces the server program writes, until the page has shown what it gets
    for n in range(first_round, first_round + rounds):
        order = ("page", "direct") if n % 2 == 0 else ("direct", "page")
        print("round %d: %s first" % (n + 1, order[0]), flush=True)
        got = {}
        for side in order:
            interval = key_interval(total, figures.pace[side])
            if side == "page":
                rate, p95, chunk = flood_page(p, n, total, peer_dir, interval)
            else:
                line = "%s@host:~$ %s" % (os.environ["OSTREL_TEST_SSH_USER"], flood_command(peer_dir, total)) if prelude else None
                rate, p95 = flood_direct(p, n, ws, total, block, direct_chunk or chunk, interval, line)
            got[side] = (rate, p95)
            figures.pace[side] = rate
            figures.rates[side].append(rate)
            if p95 is not None:
                figures.echoes[side].append(p95)
        figures.ratios.append(got["page"][0] / got["direct"][0])
        if got["page"][1] is not None and got["direct"][1]:
            figures.echo_ratios.append(got["page"][1] / got["direct"][1])


def main():
    fresh = "--fresh-shaders" in sys.argv
    prelude = "--no-prelude" not in sys.argv
    argv = [a for a in sys.argv if a not in ("--fresh-shaders", "--no-prelude")]
    direct_chunk = None
    if "--direct-chunk" in argv:
        at = argv.index("--direct-chunk")
        check(at + 1 < len(argv) and argv[at + 1].isdigit() and int(argv[at + 1]) > 0, "--direct-chunk takes a number of bytes")
        direct_chunk = int(argv[at + 1])
        del argv[at:at + 2]
    binary = argv[1]
    megabytes = float(argv[2]) if len(argv) > 2 else 50
    rounds = int(argv[3]) if len(argv) > 3 else 4
    work = tempfile.mkdtemp(prefix="ostrel-flood-")
    shots = argv[4] if len(argv) > 4 else os.path.join(work, "shots")
    cold = int(argv[5]) if len(argv) > 5 else rounds
    os.makedirs(shots, exist_ok=True)
    total = int(megabytes * 1024 * 1024)
    for name in ("OSTREL_TEST_SSH_HOST", "OSTREL_TEST_SSH_PORT", "OSTREL_TEST_SSH_USER", "OSTREL_TEST_SSH_KEY_DIR"):
        check(os.environ.get(name), "%s is not set: run under scripts/with-services.sh" % name)
    check(os.path.exists(XTERM_JS), "build the page first (ui/node_modules is missing)")
    # The program and its block, readable by the server's user.
    peer_dir = os.path.join(work, "peer")
    os.makedirs(os.path.join(peer_dir, "out"))
    block = make_block()
    with open(os.path.join(peer_dir, "flood.py"), "w") as f:
        f.write(PEER)
    with open(os.path.join(peer_dir, "block.txt"), "wb") as f:
        f.write(block)
    for path in (work, peer_dir):
        os.chmod(path, 0o755)
    os.chmod(os.path.join(peer_dir, "out"), 0o777)  # the server's user writes its record there
    for name in ("flood.py", "block.txt"):
        os.chmod(os.path.join(peer_dir, name), stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)

    print("Mesa's shader cache: %s" % shader_cache(work if fresh else None) + (" (empty at the start)" if fresh else ""))
    print("load average (1, 5, 15 min) at the start: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    if direct_chunk:
        print("the direct side is written in chunks of %d bytes" % direct_chunk, flush=True)
    print("the direct xterm %s" % ("echoes the command line a character at a time first" if prelude else
                                   "gets no command line before its flood"), flush=True)
    passed = True
    cold_figures, warm_figures = Figures(), Figures()
    # Cold: a fresh program (and data folder) for each round.
    for n in range(cold):
        print("cold round %d: a fresh program" % (n + 1), flush=True)
        root = os.path.join(work, "root-cold-%d" % n)
        program = Program(binary, root, shots)
        passed = run_guarded(program, lambda: flood(program, total, peer_dir, block, 1, cold_figures, n, direct_chunk, prelude)) and passed
        shutil.rmtree(root, ignore_errors=True)
    # Warm: the rounds one after another in one program.
    if rounds > 0:
        print("warm rounds: %d in one program" % rounds, flush=True)
        program = Program(binary, os.path.join(work, "root"), shots)
        passed = run_guarded(program, lambda: flood(program, total, peer_dir, block, rounds, warm_figures, direct_chunk=direct_chunk,
                                                              prelude=prelude)) and passed
        shutil.rmtree(os.path.join(work, "root"), ignore_errors=True)
    print("load average (1, 5, 15 min) at the end: %.2f %.2f %.2f" % os.getloadavg())
    if cold:
        cold_figures.report("cold (a fresh program for each flood)")
    if rounds > 0:
        warm_figures.report("warm (the rounds in one program)")
    shutil.rmtree(os.path.join(work, "peer"), ignore_errors=True)
    if fresh:
        shutil.rmtree(os.path.join(work, "mesa_shader_cache"), ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
