"""Drives the real ostrel window: a private X server, WebKitWebDriver starting the program
with automation on, and calls through the page's own bridge."""

import base64
import json
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.webelement import WebElement
from selenium.webdriver.webkitgtk.options import Options


def _send_keys_again_on_unread_check(send_keys):
    # Before it types, WebKitWebDriver asks the page whether the element is a file input; while
    # the page is mid-update that answer now and then comes back unreadable. Nothing was typed
    # yet then, so the same keys are sent again.
    def sending(self, *value):
        for attempt in range(20):
            try:
                return send_keys(self, *value)
            except WebDriverException as error:
                if "Could not parse element file upload information" not in str(error) or attempt == 19:
                    raise
                time.sleep(0.1)
    return sending


WebElement.send_keys = _send_keys_again_on_unread_check(WebElement.send_keys)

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

# WebKit's screenshot waits for the page's next paint, and in its non-composited mode an idle
# page makes none: one pixel in a corner of the page changes its shade by a hair in each
# animation frame until the screenshot is in (PAINT_PULSE_STOP_JS).
PAINT_PULSE_JS = r"""
const dot = document.createElement("div");
dot.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
document.body.appendChild(dot);
let on = false;
const pulse = { dot, frame: 0 };
const step = () => {
  on = !on;
  dot.style.backgroundColor = on ? "rgba(128,128,128,0.02)" : "transparent";
  pulse.frame = requestAnimationFrame(step);
};
pulse.frame = requestAnimationFrame(step);
window.__ostrelPaintPulse = pulse;
"""
PAINT_PULSE_STOP_JS = r"""
const pulse = window.__ostrelPaintPulse;
if (pulse) { cancelAnimationFrame(pulse.frame); pulse.dot.remove(); delete window.__ostrelPaintPulse; }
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


def shader_cache(fresh_under=None):
    """Points Mesa's shader cache, for the programs started from here on, at the invoking
    user's own, which a person's home keeps from one start to the next: under
    scripts/with-services.sh the run has a home of its own, whose cache starts empty, and the
    software renderer then compiles its shaders in the frames that first draw each kind of
    content (holding them for hundreds of milliseconds, over several starts). With
    `fresh_under`, an empty folder there instead: a first start on a new machine. Answers the
    cache's folder."""
    # Mesa keeps its cache in a folder of its own name under the one it is given.
    parent = fresh_under if fresh_under is not None else os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".cache")
    os.makedirs(parent, exist_ok=True)
    os.environ["MESA_SHADER_CACHE_DIR"] = parent
    return os.path.join(parent, "mesa_shader_cache")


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


START_ATTEMPTS = 5


class InspectorPortTaken(Exception):
    pass


def inspector_port_taken(log):
    """The program's line saying that its remote inspector's port was taken, if the log has it."""
    try:
        with open(log, errors="replace") as f:
            for line in f:
                if "remote inspector server" in line and "Address already in use" in line:
                    return line.strip()
    except OSError:
        pass
    return None


def descendants(pid):
    """The processes below pid, children first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def default_application(share, config, name, mime_type, script_text):
    """Makes a shell script the desktop's default application for `mime_type`: its entry in
    `share`/applications, the choice in `config`/mimeapps.list (folders made as needed)."""
    apps = os.path.join(share, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    script = os.path.join(share, name + ".sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + script_text)
    os.chmod(script, 0o755)
    with open(os.path.join(apps, name + ".desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=\"%s\" %%u\nMimeType=%s;\nNoDisplay=true\n"
                % (name, script, mime_type))
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n%s=%s.desktop\n" % (mime_type, name))


def stop_service_and_program(service):
    """Ends a WebKitWebDriver whose session never came, and the program it started."""
    process = service.process
    if process is None:
        return
    for pid in descendants(process.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    process.kill()
    process.wait(30)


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
        for attempt in range(1, START_ATTEMPTS + 1):
            try:
                self.driver = self.start_driver(options)
                break
            except InspectorPortTaken as taken:
                check(attempt < START_ATTEMPTS, "WebKitWebDriver: %s, %d times" % (taken, attempt))
                print("WebKitWebDriver: %s; starting again" % (taken,), flush=True)
        self.driver.set_script_timeout(60)
        return self

    def start_driver(self, options):
        """One start of WebKitWebDriver and its session. The driver picks the port of the
        program's remote inspector; when another process takes it first, the program says so
        in the log and the session would never come: the driver and the program it started are
        then stopped, and InspectorPortTaken raised."""
        result = {}

        class Driver(webdriver.WebKitGTK):
            def start_session(self, *args, **kwargs):
                result["service"] = self.service  # running now; the session is still to come
                return super().start_session(*args, **kwargs)

        def connect():
            try:
                result["driver"] = Driver(
                    executable_path=shutil.which("WebKitWebDriver") or "WebKitWebDriver", options=options,
                    service_log_path=self.log)
            except Exception as e:
                result["error"] = e

        thread = threading.Thread(target=connect, daemon=True)
        thread.start()
        deadline = time.monotonic() + 120
        while thread.is_alive() and time.monotonic() < deadline:
            thread.join(0.2)
            taken = inspector_port_taken(self.log)
            if taken and "service" in result:
                stop_service_and_program(result["service"])
                thread.join(30)
                raise InspectorPortTaken(taken)
        if "driver" not in result:
            with open(self.log, errors="replace") as f:
                print(f.read()[-4000:])
            raise Failure("WebKitWebDriver did not start a session: %r" % (result.get("error", "timed out"),))
        return result["driver"]

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception as e:  # the window may already be gone
                print("driver quit:", e)
            self.driver = None
            # The program's own log files, beside the screenshots: they outlive its data folder.
            logs = os.path.join(self.env["OSTREL_DATA_DIR"], "logs")
            if os.path.isdir(logs):
                shutil.copytree(logs, os.path.join(self.shots_dir, "program-logs"), dirs_exist_ok=True)
        if self.xvfb is not None:
            self.xvfb.terminate()
            self.xvfb.wait(10)
            self.xvfb = None

    def shot(self, name):
        self.shot_index += 1
        path = os.path.join(self.shots_dir, "%02d-%s.png" % (self.shot_index, name))
        # Two frames first, so that the picture holds what the page has just laid out.
        self.two_frames()
        self.driver.execute_script(PAINT_PULSE_JS)
        try:
            self.driver.save_screenshot(path)
        finally:
            self.driver.execute_script(PAINT_PULSE_STOP_JS)
        print("screenshot:", path)
        return path

    def set_theme(self, theme):
        """Shows the page in the "light" or "dark" theme until the page loads again."""
        found = self.driver.execute_script(THEME_JS, theme)
        check(found > 0, "the page has no colour-scheme rules to switch")
        # Two frames: the new colours are painted before a screenshot is taken.
        self.two_frames()

    def two_frames(self):
        """Waits until the page has painted two frames."""
        for attempt in range(20):
            try:
                self.driver.execute_async_script(
                    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
                return
            except WebDriverException as error:
                # The same unreadable reply that polls meet while the page is mid-update; a wait
                # for frames changes nothing, so it is waited for again.
                if "Could not parse script result" not in str(error) or attempt == 19:
                    raise
                time.sleep(0.1)

    def shots(self, name):
        """Screenshots of the state on screen in the light and the dark theme; light stays on."""
        paths = []
        for theme in ("dark", "light"):
            self.set_theme(theme)
            paths.append(self.shot("%s-%s" % (name, theme)))
        return paths

    def run(self, body, *args):
        """Runs an async function body(t, ...args) in the page, after the bridge helper."""
        # The page's modules may still be loading: the bridge wraps the page's own receiver
        # once it is there, or after 10 s without one; a page from the web has none.
        script = "const done = arguments[arguments.length - 1];\n" + \
            "const argv = Array.from(arguments).slice(0, -1);\n" + \
            "(async () => {\n" + \
            "for (let i = 0; i < 1000 && !window.__ostrelIpc && !/^https?:$/.test(location.protocol); i++)\n" + \
            "  await new Promise((r) => setTimeout(r, 10));\n" + \
            BRIDGE_JS + "\nreturn await (async (t, args) => {" + body + "})(window.__ostrelTest, argv);\n" + \
            "})().then(done, (e) => done({ thrown: String(e) }));"
        return self.driver.execute_async_script(script, *args)

    def invoke(self, cmd, args=None):
        """The reply message {kind, id, ok, value|error}."""
        return self.run("return await t.invoke(args[0], args[1]);", cmd, args or {})

    def wait_visible(self, what="the page to show the window", timeout=30):
        self.wait_for(what, lambda: self.invoke("window:is_visible").get("value") is True, timeout)

    def wait_for(self, what, fn, timeout=30, every=None):
        """Calls fn() until it answers something true, and answers that. Most conditions hold
        within a few tens of milliseconds (keys typed, a click's redraw): the first looks come
        soon, later ones further apart, up to 0.2 s. An fn that acts (clicks until something
        shows) gives the page time to answer between its acts: `every` s, the same each time."""
        deadline = time.time() + timeout
        last = None
        pause = every or 0.02
        while time.time() < deadline:
            try:
                last = fn()
            except StaleElementReferenceException:
                # The driver found a node that the page replaced before its handle was made:
                # the page is still changing, so look again.
                last = None
            except WebDriverException as error:
                # WebKitWebDriver now and then answers a poll with an unreadable reply while
                # the page is mid-update; only a poll may be retried on it.
                if "Could not parse script result" not in str(error):
                    raise
                last = None
            if last:
                return last
            time.sleep(pause)
            pause = every or min(pause * 1.5, 0.2)
        self.write_stacks(what)
        raise Failure("timed out waiting for %s (last: %r)" % (what, last))

    def pid(self):
        """The program's own process, among those its driver started; None when there is none."""
        if self.driver is None:
            return None
        real = os.path.realpath(self.binary)
        for pid in descendants(self.driver.service.process.pid):
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == real:
                    return pid
            except OSError:
                continue  # ended meanwhile
        return None

    def write_stacks(self, what):
        """Where gdb is installed, the stacks of the program's threads at a wait that timed
        out, beside the screenshots: what the program was waiting on."""
        gdb = shutil.which("gdb")
        pid = self.pid()
        if gdb is None or pid is None:
            return
        path = os.path.join(self.shots_dir, "stacks-%d.txt" % pid)
        try:
            with open(path, "w") as out:
                out.write("timed out waiting for %s\n" % what)
                out.flush()
                subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                               stdout=out, stderr=subprocess.STDOUT, timeout=120, check=False)
            print("stacks of the program's threads: %s" % path, flush=True)
        except (OSError, subprocess.SubprocessError) as e:
            print("stacks of the program's threads: %s" % e, flush=True)


# The tab on screen and what holds the keyboard focus, looked for inside an open shadow root
# too (the SQL editor lives in one).
FOCUS_JS = r"""
const tab = document.querySelector('.tab-selected .tab-button');
const a = document.activeElement;
const inner = a && a.shadowRoot ? a.shadowRoot.activeElement : null;
const kind = tab ? (tab.querySelector('.tab-kind').className.match(/tab-kind-(\w+)/) || [])[1] : '';
return {tab: tab ? tab.id : '', kind: kind || '', tag: a ? a.tagName.toLowerCase() : '',
        inPanel: !!(a && a.closest('#tab-panel')), field: a ? String(a.className) : '',
        inner: inner ? String(inner.className) : '', inUrl: !!(a && a.closest('#api-url'))};
"""


def focus_state(p):
    return p.driver.execute_script(FOCUS_JS)


def ctrl_tab(p):
    """Presses Ctrl+Tab and returns the focus state once the next tab is on screen with the
    keyboard focus in its panel; fails when the focus stays outside (on the page's body)."""
    before = focus_state(p)["tab"]
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys(Keys.TAB).key_up(Keys.CONTROL).perform()
    seen = {}

    def landed():
        seen.update(focus_state(p))
        return dict(seen) if seen["tab"] != before and seen["inPanel"] else None
    try:
        return p.wait_for("the next tab", landed, timeout=10)
    except Failure:
        raise Failure("after Ctrl+Tab from %s the focus is not in the tab's panel: %r" % (before, seen))


def fetch_bytes(program, path):
    """The bytes the page gets for a relative URL, through the program's scheme."""
    b64 = program.run(
        "const r = await fetch(args[0]); const b = new Uint8Array(await r.arrayBuffer());"
        "let s = ''; for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));"
        "return { status: r.status, type: r.headers.get('content-type'), body: btoa(s) };", path)
    check("thrown" not in b64, "fetch %s failed: %r" % (path, b64))
    b64["body"] = base64.b64decode(b64["body"])
    return b64


# ---- running a journey ----

def journey_args(fresh=False):
    """The program, the page's build folder, the folder of its .br files and the screenshot
    folder, from the command line. The screenshot folder is made; `fresh` empties it first, so
    that an earlier run's screenshots do not mix with this run's."""
    binary, dist, br_dir, shots = sys.argv[1:5]
    if fresh:
        shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots, exist_ok=True)
    return binary, dist, br_dir, shots


def run_steps(steps):
    """Runs the named steps in order, each announced by its name."""
    for name, step in steps:
        print("== " + name, flush=True)
        step()


def run_guarded(program, body, before_stop=None):
    """Runs body(), which starts the program and drives it, and stops the program however it
    ends (after before_stop(), if given). A failure prints its trace and leaves a screenshot of
    the window named "failure". Returns whether body() went through."""
    try:
        body()
        return True
    except Exception:
        traceback.print_exc()
        try:
            program.shot("failure")
        except Exception:
            pass  # the window is gone, or never came
        return False
    finally:
        if before_stop is not None:
            before_stop()
        program.stop()


def run_journeys(program, steps, ready=None):
    """Starts the program, waits with ready(), if given, for what the steps begin with, and
    runs the named steps, guarded as run_guarded() does."""
    def journey():
        program.start()
        if ready is not None:
            ready()
        run_steps(steps)
    return run_guarded(program, journey)


def verdict(passed):
    """Says how the journeys went; the exit code."""
    print("journeys: " + ("passed" if passed else "FAILED"))
    return 0 if passed else 1


class Rows:
    """The program's database, read as a person would check it: with the sqlite3 program."""

    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, "ostrel.sqlite")

    def cli(self, sql):
        out = subprocess.run(["sqlite3", "-readonly", "-json", self.path, sql], check=True, capture_output=True,
                             text=True)
        return json.loads(out.stdout or "[]")


# ---- the page: looks go on until they find what they ask for, for the page redraws while the
# driver reads it, and a node replaced meanwhile is no error ----

def find_all(p, css):
    # The driver can trip over nodes the page removes during the search: search again.
    for _ in range(20):
        try:
            return p.driver.find_elements(By.CSS_SELECTOR, css)
        except StaleElementReferenceException:
            time.sleep(0.05)
    return p.driver.find_elements(By.CSS_SELECTOR, css)


def find(p, css, timeout=20, within=None):
    """The first element that `css` matches (under the element `within`, if given)."""
    def found():
        try:
            return next(iter((within or p.driver).find_elements(By.CSS_SELECTOR, css)), None)
        except WebDriverException:
            return None  # the page is still starting or redrawing
    return p.wait_for(css, found, timeout)


def tc(element):
    """An element's text content, spaces collapsed (the driver's text is unreliable here)."""
    return " ".join(element.get_attribute("textContent").split())


def text_of(p, css):
    """The text content of the first element `css` matches, spaces collapsed as tc() does; read
    in the page, in one call."""
    text = p.driver.execute_script("const el = document.querySelector(arguments[0]); return el ? el.textContent : '';", css)
    return " ".join((text or "").split())


# The buttons under a selector whose text, spaces aside, or accessible label is the one asked
# for, found in one call to the page rather than one call for each button; the driver then
# looks at these alone.
BUTTONS_LABELLED_JS = r"""
const bare = (s) => s.replace(/[\s\x1c-\x1f]+/g, '');
return [...document.querySelectorAll(arguments[0])].filter((b) =>
  bare(b.textContent) === bare(arguments[1]) || b.getAttribute('aria-label') === arguments[1]);
"""


def button_now(p, label, within="body"):
    """The visible button under `within` whose text or accessible label is `label`, if there is
    one now."""
    for _ in range(20):
        try:
            labelled = p.driver.execute_script(BUTTONS_LABELLED_JS, within + " button", label)
            break
        except StaleElementReferenceException:
            time.sleep(0.05)
    else:
        labelled = []
    for b in labelled:
        try:
            if (tc(b) == label or b.get_attribute("aria-label") == label) and b.is_displayed():
                return b
        except StaleElementReferenceException:
            continue
    return None


def button(p, label, within="body"):
    return p.wait_for("the button %r" % label, lambda: button_now(p, label, within), timeout=20)


def click(p, label, within="body"):
    b = button(p, label, within)
    b.click()
    return b


def click_to_end(element):
    """Clicks what ends the program (the window's close button). The driver's answer can be lost
    with the window, as a missing window or an empty error: the caller checks how it ended."""
    try:
        element.click()
    except WebDriverException:
        pass


def menu_pick(p, menu_button_id, label):
    find(p, "#" + menu_button_id).click()
    p.wait_for("the menu of %s" % menu_button_id, lambda: find_all(p, "[role=menu]"))
    item = p.driver.execute_script(
        "return [...document.querySelectorAll('[role=menu] [role^=menuitem]')]"
        ".find((i) => i.querySelector('.menu-label').textContent === arguments[0]) || null;", label)
    labels = p.driver.execute_script(
        "return [...document.querySelectorAll('[role=menu] .menu-label')].map((l) => l.textContent);")
    check(item is not None, "no menu entry %r in %s: %r" % (label, menu_button_id, labels))
    item.click()


def settings_section(p, label):
    """Opens a pane of the settings from their navigation."""
    click(p, label, ".settings-nav")
    p.wait_for("the %s pane" % label, lambda: text_of(p, ".settings-pane .page-title") == label)


def open_area(p, activity, shown, what, timeout=60):
    """Shows an area of the page: its activity button is clicked until `shown` matches, for a
    click before the frame has loaded its workspace is lost. The page is looked at often, and
    clicked again only when a click 0.2 s ago has not shown the area."""
    clicked = [None]

    def opened():
        try:
            if p.driver.find_elements(By.CSS_SELECTOR, shown):
                return True
            if clicked[0] is None or time.monotonic() - clicked[0] >= 0.2:
                p.driver.find_element(By.ID, activity).click()
                clicked[0] = time.monotonic()
        except WebDriverException:
            pass
        return False
    p.wait_for(what, opened, timeout)


# The buttons under an element (or the document) whose text could read as the one asked for: its
# letters, in order and case aside, are among those of the button's content. The driver's text of
# a button is read from that content, so this keeps every button whose text is it, and the
# driver then reads only these.
BUTTONS_WITH_TEXT_JS = r"""
const letters = (s) => s.replace(/[\s\x1c-\x1f]+/g, '').toLowerCase();
const wanted = letters(arguments[1]);
const holds = (b) => {
  const have = letters(b.textContent);
  let at = 0;
  for (const c of wanted) { at = have.indexOf(c, at) + 1; if (at === 0) return false; }
  return true;
};
return [...(arguments[0] || document).querySelectorAll('button')].filter(holds);
"""


class Page:
    """The window's page as a person uses it, its buttons found by their text."""

    def __init__(self, program):
        self.p = program
        self.d = program.driver

    def find(self, css, timeout=20, within=None):
        return find(self.p, css, timeout, within)

    def gone(self, css, timeout=20):
        def none_left():
            # A node re-rendered while the driver makes its handle is reported stale: look again.
            try:
                return not self.d.find_elements(By.CSS_SELECTOR, css)
            except WebDriverException:
                return False
        self.p.wait_for(css + " gone", none_left, timeout)

    def button(self, text, within=None, timeout=20):
        """The visible, enabled button under `within` whose text is `text`."""
        def found():
            try:
                for el in self.d.execute_script(BUTTONS_WITH_TEXT_JS, within, text):
                    if el.is_displayed() and el.is_enabled() and el.text.strip() == text:
                        return el
            except WebDriverException:
                pass  # the page redrew the buttons while they were read; look again
            return None
        return self.p.wait_for("button %r" % text, found, timeout)

    def click(self, text, within=None):
        el = self.button(text, within)
        # A button at the end of a long list (a sidebar's footer under an expanded tree) is
        # brought into view first: the driver does not scroll nested scroll areas for it.
        self.d.execute_script("arguments[0].scrollIntoView({ block: 'nearest' });", el)
        el.click()

    def fill(self, el, value):
        # Typed like a person does, so the page sees every input event (clear() sends none).
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.BACKSPACE)
        if value:
            el.send_keys(value)
        # Keys reach the page after the driver has answered: the next field is not focused
        # before all of them have landed here.
        self.p.wait_for("the typed value %r" % value, lambda: el.get_attribute("value") == value, 10)
