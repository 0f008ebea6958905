"""Drives the real ostrel window: a private X server, WebKitWebDriver starting the program
with automation on, and calls through the page's own bridge."""

import base64
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.webkitgtk.options import Options

# Speaks the bridge from inside the page, with call and channel ids far above the page's own,
# and keeps what native sends for them. Replies for the page's own calls pass through.
BRIDGE_JS = r"""
if (!window.__ostrelTest) {
  const t = { next: 1000000000, pending: new Map(), channels: new Map(), events: new Map() };
  const inner = window.__ostrelIpc;
  window.__ostrelIpc = (m) => {
    if (m.kind === "reply" && t.pending.has(m.id)) {
      const cb = t.pending.get(m.id);
      t.pending.delete(m.id);
      cb(m);
      return;
    }
    if (m.kind === "channel" && t.channels.has(m.channel)) {
      t.channels.get(m.channel).push(m.message);
      return;
    }
    if (m.kind === "event") {
      if (!t.events.has(m.event)) t.events.set(m.event, []);
      t.events.get(m.event).push(m.payload);
    }
    if (inner) inner(m);
  };
  t.invoke = (cmd, args) =>
    new Promise((resolve) => {
      const id = t.next++;
      t.pending.set(id, resolve);
      window.webkit.messageHandlers.ostrel.postMessage(JSON.stringify({ id, cmd, args }));
    });
  t.channel = () => {
    const id = t.next++;
    t.channels.set(id, []);
    return id;
  };
  window.__ostrelTest = t;
}
"""

# Forces the light or the dark theme: the page's colour-scheme media rules are switched on or
# off through the style sheets' object model (the page's policy allows that; it forbids
# inline styles). The page follows the system otherwise.
THEME_JS = r"""
const theme = arguments[0];
if (!window.__ostrelThemeRules) {
  const found = [];
  for (const sheet of document.styleSheets) {
    let rules;
    try { rules = sheet.cssRules; } catch (e) { continue; }
    for (const rule of rules) {
      if (!(rule instanceof CSSMediaRule)) continue;
      const m = /prefers-color-scheme:\s*(dark|light)/.exec(rule.media.mediaText);
      if (m) found.push([rule, m[1]]);
    }
  }
  window.__ostrelThemeRules = found;
}
for (const [rule, scheme] of window.__ostrelThemeRules) rule.media.mediaText = scheme === theme ? "all" : "not all";
document.documentElement.style.colorScheme = theme;
return window.__ostrelThemeRules.length;
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for_display(display, seconds=30, alive=None):
    path = "/tmp/.X11-unix/X" + display
    deadline = time.monotonic() + seconds
    while True:
        check(alive is None or alive.poll() is None, "Xvfb :%s ended" % display)
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
            return
        except OSError:
            check(time.monotonic() < deadline, "Xvfb display :%s takes no connections" % display)
            time.sleep(0.05)
        finally:
            probe.close()


def start_xvfb():
    """An Xvfb on a display of its own. Several suites may start one at the same moment, and
    the first free display Xvfb finds itself is the one they all race for, so each start
    tries free display numbers from a random point of a high range."""
    start = random.randrange(100, 900)
    for n in range(start, start + 50):
        display = str(n)
        if os.path.exists("/tmp/.X11-unix/X" + display) or os.path.exists("/tmp/.X%s-lock" % display):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":" + display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_display(display, alive=xvfb)
            return xvfb, display
        except Failure:
            xvfb.kill()
            xvfb.wait(10)
    raise Failure("no Xvfb display could be started")


class Program:
    """One ostrel started by WebKitWebDriver on a display of its own."""

    def __init__(self, binary, data_dir, shots_dir, env_extra=None):
        self.binary = binary
        self.shots_dir = shots_dir
        self.env = dict(os.environ)
        self.env["OSTREL_DATA_DIR"] = data_dir
        self.env.update(env_extra or {})
        self.passed = ["OSTREL_DATA_DIR", "OSTREL_TEST_DIALOG_PATHS", *(env_extra or {})]
        self.xvfb = None
        self.driver = None
        self.shot_index = 0

    def start(self):
        self.xvfb, display = start_xvfb()
        self.env["DISPLAY"] = ":" + display
        os.environ["DISPLAY"] = self.env["DISPLAY"]
        # The driver starts the program with this process's environment.
        for key in self.passed:
            if key in self.env:
                os.environ[key] = self.env[key]
        options = Options()
        options.binary_location = self.binary
        options.add_argument("--automation")
        options.set_capability("browserName", "Ostrel")
        # The driver's log holds the program's own output too; shown when the start fails.
        self.log = os.path.join(self.shots_dir, "webdriver.log")
        result = {}

        def connect():
            try:
                result["driver"] = webdriver.WebKitGTK(
                    executable_path=shutil.which("WebKitWebDriver") or "WebKitWebDriver", options=options,
                    service_log_path=self.log)
            except Exception as e:
                result["error"] = e

        thread = threading.Thread(target=connect, daemon=True)
        thread.start()
        thread.join(120)
        if "driver" not in result:
            with open(self.log, errors="replace") as f:
                print(f.read()[-4000:])
            raise Failure("WebKitWebDriver did not start a session: %r" % (result.get("error", "timed out"),))
        self.driver = result["driver"]
        self.driver.set_script_timeout(60)
        return self

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception as e:  # the window may already be gone
                print("driver quit:", e)
            self.driver = None
        if self.xvfb is not None:
            self.xvfb.terminate()
            self.xvfb.wait(10)
            self.xvfb = None

    def shot(self, name):
        self.shot_index += 1
        path = os.path.join(self.shots_dir, "%02d-%s.png" % (self.shot_index, name))
        # Two frames first, so that the picture holds what the page has just laid out.
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.driver.save_screenshot(path)
        print("screenshot:", path)
        return path

    def set_theme(self, theme):
        """Shows the page in the "light" or "dark" theme until the page loads again."""
        found = self.driver.execute_script(THEME_JS, theme)
        check(found > 0, "the page has no colour-scheme rules to switch")
        # Two frames: the new colours are painted before a screenshot is taken.
        self.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")

    def shots(self, name):
        """Screenshots of the state on screen in the light and the dark theme; light stays on."""
        paths = []
        for theme in ("dark", "light"):
            self.set_theme(theme)
            paths.append(self.shot("%s-%s" % (name, theme)))
        return paths

    def run(self, body, *args):
        """Runs an async function body(t, ...args) in the page, after the bridge helper."""
        script = BRIDGE_JS + "\nconst done = arguments[arguments.length - 1];\n" + \
            "(async (t, args) => {" + body + "})(window.__ostrelTest, Array.from(arguments).slice(0, -1))" + \
            ".then(done, (e) => done({ thrown: String(e) }));"
        return self.driver.execute_async_script(script, *args)

    def invoke(self, cmd, args=None):
        """The reply message {kind, id, ok, value|error}."""
        return self.run("return await t.invoke(args[0], args[1]);", cmd, args or {})

    def wait_for(self, what, fn, timeout=30):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = fn()
            except StaleElementReferenceException:
                # The driver found a node that the page replaced before its handle was made:
                # the page is still changing, so look again.
                last = None
            if last:
                return last
            time.sleep(0.2)
        raise Failure("timed out waiting for %s (last: %r)" % (what, last))


def fetch_bytes(program, path):
    """The bytes the page gets for a relative URL, through the program's scheme."""
    b64 = program.run(
        "const r = await fetch(args[0]); const b = new Uint8Array(await r.arrayBuffer());"
        "let s = ''; for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));"
        "return { status: r.status, type: r.headers.get('content-type'), body: btoa(s) };", path)
    check("thrown" not in b64, "fetch %s failed: %r" % (path, b64))
    b64["body"] = base64.b64decode(b64["body"])
    return b64
