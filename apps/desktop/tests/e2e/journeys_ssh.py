#!/usr/bin/env python3
"""Journeys of the SSH area through the real ostrel window, against the OpenSSH server of
scripts/with-services.sh and, for the step that takes the server away, one of the journey's
own started with the same settings.

Usage: journeys_ssh.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

A connection with the password user, its host key accepted at the first test, a terminal that
echoes what is typed and follows the window's size (read back with `stty size`), a file
uploaded over SFTP and checked with `sha256sum` on the server, renamed and deleted, a changed
host key refused, and a known_hosts export read by `ssh-keygen -lf`. Each state is shot in the
dark and the light theme. Exits 1 on the first failure.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import harness
from harness import Failure, Program, check, journey_args, open_area, run_guarded, run_steps, verdict
from journeys_keys import clipboard

TAG = "%d" % os.getpid()


def server():
    keys = ("HOST", "PORT", "USER", "PASSWORD", "HOST_KEY", "KEY_DIR")
    values = {k: os.environ.get("OSTREL_TEST_SSH_%s" % k, "") for k in keys}
    missing = [k for k, v in values.items() if not v]
    if missing:
        raise Failure("the SSH server is missing (run under scripts/with-services.sh as root): %s" % missing)
    return values


def own_server(folder):
    """An OpenSSH server of the journey's own, with the shared settings and host key, on a free
    port: the reconnect step stops it and ends its connections, which are then the journey's
    alone (the shared server's serve the other suites running beside it)."""
    common = os.environ.get("OSTREL_TEST_SSHD_COMMON_CONFIG", "")
    host_key = os.environ.get("OSTREL_TEST_SSH_HOST_KEY", "")
    check(common and host_key.endswith(".pub"), "the SSH server's settings are missing")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nInclude %s\n"
                % (port, host_key[:-len(".pub")], os.path.join(folder, "sshd.pid"), common))
    with open(os.path.join(folder, "sshd.log"), "w") as log:
        process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return process, port
        time.sleep(0.1)
    process.kill()
    raise Failure("the journey's own SSH server did not start: %s" % open(os.path.join(folder, "sshd.log")).read())


def remote(ssh, command):
    """Runs a command as the test user with the OpenSSH client; its standard output."""
    known = os.path.join(tempfile.gettempdir(), "ostrel-ssh-journey-known-%s" % TAG)
    with open(known, "w") as f:
        f.write(key_line("[%s]:%s" % (ssh["HOST"], ssh["PORT"]), ssh["HOST_KEY"]))
    try:
        out = subprocess.run(
            ["ssh", "-F", "/dev/null", "-i", os.path.join(ssh["KEY_DIR"], "id_ed25519"), "-p", ssh["PORT"],
             "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + known,
             "%s@%s" % (ssh["USER"], ssh["HOST"]), command],
            capture_output=True, text=True, timeout=60)
    finally:
        os.remove(known)
    check(out.returncode == 0, "ssh %r: %s" % (command, out.stderr[-1000:]))
    return out.stdout


def make_journey_folder(ssh):
    """A folder of this run's own in the test user's home, holding two small files: the home is
    shared with other runs and suites, so nothing else in it is assumed. Its absolute path."""
    folder = remote(ssh, "mktemp -d \"$HOME/ostrel-ssh-journey-%s.XXXXXX\"" % TAG).strip()
    check(folder.startswith("/"), "mktemp gave %r" % folder)
    # And a name that is not UTF-8 (Latin-1 "café.txt"): the listing shows it with U+FFFD.
    remote(ssh, "cd '%s' && printf a > small-1.txt && printf bb > small-2.txt && "
           "printf c > \"$(printf 'caf\\351.txt')\"" % folder)
    return folder


def fingerprint_of(path):
    out = subprocess.run(["ssh-keygen", "-lf", path], check=True, capture_output=True, text=True).stdout
    return out.split()[1]


def key_line(label, pub_path):
    with open(pub_path) as f:
        kind, blob = f.read().split()[:2]
    return "%s %s %s\n" % (label, kind, blob)


class Page(harness.Page):
    """The page's SSH area as a person uses it."""

    def field(self, name, value, within=None):
        self.fill(self.find("[name=%s]" % name, within=within), value)

    def dialog(self):
        return self.find(".modal")

    def terminal(self):
        return self.find(".term-view")

    def terminal_text(self):
        return self.d.execute_script(
            "const v = [...document.querySelectorAll('.term-view')].find((e) => e.offsetParent !== null);"
            "const r = v && v.querySelector('.xterm-rows');"
            "return r ? [...r.children].map((c) => c.textContent.replace(/\\u00a0/g, ' ')).join('\\n') : '';")

    def type_in_terminal(self, text):
        self.find(".term-view .xterm-helper-textarea").send_keys(text)

    def run_in_terminal(self, command, pattern, timeout=30):
        """Types a command and waits for a line of output matching the pattern (not the echo)."""
        marker = "m%d" % int(time.time() * 1000)
        self.type_in_terminal("%s; echo %s-end\n" % (command, marker))
        def done():
            lines = self.terminal_text().split("\n")
            ends = [i for i, line in enumerate(lines) if line.strip() == marker + "-end"]
            if not ends:
                return None
            for line in reversed(lines[:ends[-1]]):
                m = re.search(pattern, line)
                if m and "echo " + marker not in line:
                    return m
            return None
        return self.p.wait_for("terminal output %r" % pattern, done, timeout)

    def status(self):
        try:
            el = self.d.find_elements(By.CSS_SELECTOR, ".term-view")
            return el[0].get_attribute("data-status") if el else None
        except WebDriverException:
            return None

    def tab(self, title_start):
        def found():
            try:
                for el in self.d.find_elements(By.CSS_SELECTOR, ".tab-button"):
                    if el.text.strip().startswith(title_start):
                        return el
            except WebDriverException:
                pass
            return None
        return self.p.wait_for("tab %r" % title_start, found)


def open_ssh(page):
    page.p.wait_visible(timeout=60)
    open_area(page.p, "activity-ssh", ".ssh-sidebar", "the SSH area")


def step_connect(page, ssh, state):
    open_ssh(page)
    page.p.shots("ssh-empty")
    page.click("New connection", page.find(".ssh-sidebar"))
    form = page.find("form.ssh-conn-form")
    page.field("name", "Journey server", form)
    page.field("host", ssh["HOST"], form)
    page.field("port", ssh["PORT"], form)
    page.field("username", ssh["USER"], form)
    Select(page.find("select[name=authKind]")).select_by_value("password")
    page.field("secret", ssh["PASSWORD"], form)
    page.p.shots("connection-editor")
    page.click("Test", form)
    # The server's key is shown to accept before any password is sent.
    box = page.dialog()
    expected = fingerprint_of(ssh["HOST_KEY"])
    page.p.wait_for("the fingerprint in the dialog", lambda: expected in box.text)
    state["fingerprint"] = expected
    page.p.shots("host-key-first-use")
    page.click("Accept", box)
    page.p.wait_for("the test result", lambda: form.find_elements(By.CSS_SELECTOR, "[data-test]"), 60)
    result = form.find_element(By.CSS_SELECTOR, "[data-test]")
    check(result.get_attribute("data-test") == "ok", "the test failed: %s" % result.text)
    page.p.shots("connection-tested")
    keys = page.p.invoke("ssh_host_key_list", {"workspaceId": state["ws"]})
    check([k["fingerprint"] for k in keys["value"]] == [expected], "trusted keys: %r" % keys)

    page.click("Save and connect", form)
    page.terminal()
    page.p.wait_for("the session to connect", lambda: page.status() == "connected", 60)
    page.find(".ssh-item[data-session]")
    page.type_in_terminal("echo journey-$((6*7))\n")
    page.p.wait_for("the echo", lambda: "journey-42" in page.terminal_text(), 30)
    page.p.shots("terminal")
    # The terminal's output comes through the window's own load, which the page takes when the
    # window has one (its extension is loaded).
    check(page.d.execute_script("return typeof window.__ostrelLoad;") == "function",
          "the window has no load of its own")
    # The terminal is handed the bytes as the server wrote them: NUL, bytes that are no UTF-8
    # and a character cut short among them.
    page.d.execute_script(
        "window.__journeyBytes = []; const inner = window.__ostrelIpc; window.__journeyIpc = inner;"
        "window.__ostrelIpc = (m) => { if (m && m.kind === 'channel' && m.message instanceof Uint8Array)"
        " window.__journeyBytes.push(...m.message); return inner(m); };")
    page.type_in_terminal("printf 'raw<\\000\\200\\377\\342\\202>raw\\n'\n")
    want = b"raw<\x00\x80\xff\xe2\x82>raw"
    page.p.wait_for("the raw bytes", lambda: want in bytes(page.d.execute_script("return window.__journeyBytes;")), 30)
    page.d.execute_script("window.__ostrelIpc = window.__journeyIpc;")
    # What it shows of them: a mark for each byte that is no UTF-8 and for the character cut
    # short; and a character whose bytes come in two writes of the server, whole.
    page.p.wait_for("the marks", lambda: "raw<\ufffd\ufffd\ufffd>raw" in page.terminal_text(), 30)
    page.type_in_terminal("printf 'cut<\\303'; sleep 0.5; printf '\\251>cut\\n'\n")
    page.p.wait_for("the character cut in two", lambda: "cut<\u00e9>cut" in page.terminal_text(), 30)


def session_size(page, ws):
    sessions = page.p.invoke("ssh_sessions_list", {"workspaceId": ws})["value"]
    live = [s for s in sessions if s["status"] == "connected"]
    check(len(live) == 1, "sessions: %r" % sessions)
    return live[0]["rows"], live[0]["cols"]


def step_resize(page, state):
    before = page.run_in_terminal("stty size", r"^(\d+) (\d+)\s*$")
    page.d.set_window_size(1100, 700)
    page.p.wait_for("the session to take the new size",
                    lambda: session_size(page, state["ws"]) != (int(before.group(1)), int(before.group(2))), 30)
    after = page.run_in_terminal("stty size", r"^(\d+) (\d+)\s*$")
    rows, cols = int(after.group(1)), int(after.group(2))
    check((rows, cols) == session_size(page, state["ws"]), "stty says %dx%d" % (rows, cols))
    check((rows, cols) != (int(before.group(1)), int(before.group(2))), "the size did not change")
    # The session list follows too.
    size = "%d×%d" % (cols, rows)
    page.p.wait_for("the session list to show " + size, lambda: size in page.d.execute_script(
        "return [...document.querySelectorAll('.ssh-item[data-status=connected]')].map((e) => e.textContent).join();"))
    page.p.shots("terminal-resized")
    page.d.set_window_size(1600, 1000)


# WebKitGTK's form of Ctrl+Shift+Tab: the key is not named, only the physical key is.
WEBKIT_CTRL_SHIFT_TAB_JS = r"""
const target = document.activeElement || document.body;
target.dispatchEvent(new KeyboardEvent('keydown', {key: 'Unidentified', code: 'Tab', shiftKey: true, ctrlKey: true,
                                                   bubbles: true, cancelable: true}));
"""


def selected_tab(page):
    return page.d.execute_script(
        "const t = document.querySelector('.tabs [role=tab][aria-selected=true]'); return t ? t.id : '';")


def in_terminal(page):
    return page.d.execute_script(
        "const a = document.activeElement; return !!(a && a.classList.contains('xterm-helper-textarea'));")


def on_toolbar(page):
    return page.d.execute_script(
        "const a = document.activeElement; return a && a.tagName === 'BUTTON' && a.closest('.term-toolbar') ? "
        "a.textContent.trim() : null;")


def step_terminal_keys(page, state):
    """The terminal by keyboard: Ctrl+Shift+A selects its text, Ctrl+Tab and WebKitGTK's
    Ctrl+Shift+Tab leave it for the other tabs and come back, Ctrl+1 takes the keyboard along."""
    page.run_in_terminal("echo keys-$((6*7))", r"^keys-42\s*$")
    page.find(".term-view .xterm-helper-textarea").click()
    page.p.wait_for("the keyboard in the terminal", lambda: in_terminal(page))
    ActionChains(page.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("a").key_up(Keys.SHIFT) \
        .key_up(Keys.CONTROL).perform()
    page.p.wait_for("the whole text selected", lambda: page.d.execute_script(
        "return document.querySelectorAll('.term-view .xterm-selection div').length;"), 10)
    page.p.shots("terminal-selected")
    # Ctrl+Shift+C copies what is shown, without the blank rows below it.
    ActionChains(page.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("c").key_up(Keys.SHIFT) \
        .key_up(Keys.CONTROL).perform()
    copied = clipboard(page.p)
    check("keys-42" in copied and not copied.endswith("\n") and copied == copied.rstrip(),
          "the copied text ends in %r" % copied[-80:])
    page.find(".term-view .xterm-helper-textarea").click()
    page.p.wait_for("the keyboard in the terminal", lambda: in_terminal(page))
    # Tab is the shell's while the session runs; Ctrl+F6 takes the keyboard to the toolbar and
    # Escape brings it back; the terminal says so in its tooltip.
    check("Ctrl+F6" in (page.find(".term-view .term-box").get_attribute("title") or ""), "no tooltip names the way out")
    ActionChains(page.d).send_keys(Keys.TAB).perform()
    page.p.wait_for("Tab kept in the terminal", lambda: in_terminal(page), 5)
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys(Keys.F6).key_up(Keys.CONTROL).perform()
    page.p.wait_for("the keyboard on the terminal's toolbar", lambda: on_toolbar(page), 10)
    page.p.shots("terminal-toolbar-focused")
    ActionChains(page.d).send_keys(Keys.TAB).perform()
    page.p.wait_for("Tab along the toolbar", lambda: on_toolbar(page), 10)
    ActionChains(page.d).send_keys(Keys.ESCAPE).perform()
    page.p.wait_for("Escape back into the terminal", lambda: in_terminal(page), 10)
    page.type_in_terminal(Keys.CONTROL + "c")  # the Tab typed above completes nothing run
    terminal_tab = selected_tab(page)
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys(Keys.TAB).key_up(Keys.CONTROL).perform()
    page.p.wait_for("Ctrl+Tab out of the terminal", lambda: selected_tab(page) not in ("", terminal_tab), 10)
    page.d.execute_script(WEBKIT_CTRL_SHIFT_TAB_JS)
    page.p.wait_for("Ctrl+Shift+Tab back to the terminal", lambda: selected_tab(page) == terminal_tab, 10)
    page.p.wait_for("the keyboard in the terminal again", lambda: in_terminal(page), 10)
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys("1").key_up(Keys.CONTROL).perform()
    page.p.wait_for("the keyboard in the API tab", lambda: page.d.execute_script(
        "const a = document.activeElement; return !!(a && a.closest('#tab-panel') && document.querySelector('.api-sidebar'));"), 10)
    page.tab("Journey server").click()
    page.p.wait_for("the session", lambda: page.status() == "connected")


def x_keys(page, keys):
    """Presses keys as a keyboard does, through the X server (xdotool): the terminal reads
    these as it reads a person's."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=30,
                   env={**os.environ, "DISPLAY": page.p.env["DISPLAY"]})


def step_area_keys_in_terminal(page, ssh, state):
    """Every area key the activity bar advertises, pressed in a terminal running a program,
    shows its area and sends nothing to the shell: the program runs on."""
    page.tab("Journey server").click()
    page.p.wait_for("the session", lambda: page.status() == "connected")
    page.find(".term-view .xterm-helper-textarea").click()
    page.p.wait_for("the keyboard in the terminal", lambda: in_terminal(page))
    seconds = "4%d" % os.getpid()
    page.type_in_terminal("sleep %s\n" % seconds)
    running = lambda: remote(ssh, "pgrep -f -x 'sleep %s' || true" % seconds).strip()
    page.p.wait_for("the sleep on the server", running, 30)
    advertised = page.d.execute_script(
        "return [...document.querySelectorAll('.activity-bar [aria-keyshortcuts]')]"
        ".map((b) => [b.id, b.getAttribute('aria-keyshortcuts')]);")
    check(len(advertised) == 5, "the activity bar advertises %r" % advertised)
    for button, keys in advertised:
        x_keys(page, keys.replace("Control", "ctrl"))
        page.p.wait_for("%s to show its area" % keys, lambda: page.d.execute_script(
            "return document.getElementById(arguments[0]).getAttribute('aria-current') === 'page';", button), 10)
        check(running(), "%s in the terminal ended the program on the server" % keys)
        if button != "activity-ssh":
            page.d.find_element(By.ID, "activity-ssh").click()
        page.tab("Journey server").click()
        page.find(".term-view .xterm-helper-textarea").click()
        page.p.wait_for("the terminal again after %s" % keys,
                        lambda: page.status() == "connected" and in_terminal(page), 10)
    check("Quit" not in page.terminal_text(), "the program says it was quit: %r" % page.terminal_text()[-300:])
    page.type_in_terminal(Keys.CONTROL + "c")
    page.p.wait_for("the sleep ended by Ctrl+C", lambda: not running(), 30)


def tab_titles(page):
    return [el.text.strip().rstrip("●").strip() for el in page.d.find_elements(By.CSS_SELECTOR, ".tab-button")]


def step_attach_after_reload(page, state):
    """After the page loads again, the terminal tab takes its live session up again: it shows
    the session's recent output and takes typed keys, no other tab is opened for it, no Attach
    is offered for it, and no second session is started. The sessions list starts each line
    with the time that tells the sessions of one connection apart."""
    page.tab("Journey server").click()
    page.p.wait_for("the session", lambda: page.status() == "connected")
    page.run_in_terminal("echo before-reload-$((6*7))", r"^before-reload-42\s*$")
    titles = tab_titles(page)
    # The strip as it is now is stored before the page loads again (a tab closed within the
    # layout's save delay before a reload has come back).
    page.p.wait_for("the layout saved", lambda: page.d.execute_script(
        "return [...document.querySelectorAll('.status-item[role=status]')].some((s) => s.textContent === 'Layout saved');"), 10)
    page.d.refresh()
    open_ssh(page)
    item = page.find(".ssh-item[data-status=connected]", 30)
    page.p.wait_for("the session listed as its tab's", lambda: not item.find_elements(By.CSS_SELECTOR, ".link-button"), 30)
    page.p.wait_for("the tabs back", lambda: tab_titles(page) == titles, 30)
    # The tab on screen before the reload is on screen again, on its session.
    selected = page.find(".tab-selected .tab-title").text
    check(selected == "Journey server", "the tab on screen after the reload: %r" % selected)
    page.p.wait_for("the terminal on its session", lambda: page.status() == "connected", 30)
    check(tab_titles(page) == titles, "the tabs after the reload: %r, before: %r" % (tab_titles(page), titles))
    lines = page.d.execute_script(
        "return [...document.querySelectorAll('.ssh-list[aria-label=Sessions] .ssh-item-sub')].map((e) => e.textContent);")
    starts = [line.split(" · ")[0] for line in lines]
    check(all(re.search(r"\d:\d\d:\d\d", start) for start in starts), "the sessions' lines do not start with their time: %r" % lines)
    page.p.wait_for("the session's output before the reload", lambda: "before-reload-42" in page.terminal_text(), 30)
    page.p.wait_for("the keyboard in the attached terminal", lambda: in_terminal(page), 10)
    page.run_in_terminal("echo after-reload-$((6*7))", r"^after-reload-42\s*$")
    live = [s for s in page.p.invoke("ssh_sessions_list", {"workspaceId": state["ws"]})["value"]
            if s["status"] == "connected"]
    check(len(live) == 1, "sessions after the attach: %r" % live)
    page.p.shots("terminal-attached-after-reload")


def step_ctrl_w_in_tasks(page, state):
    """Ctrl+W in the Tasks area, with a live terminal's tab selected in the strip, closes no tab
    and ends no session: the area has no tabs of its own."""
    titles = tab_titles(page)
    open_area(page.p, "activity-tasks", ".tasks-sidebar", "the Tasks area")
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys("w").key_up(Keys.CONTROL).perform()
    time.sleep(1)
    check(not page.d.find_elements(By.CSS_SELECTOR, ".modal"), "Ctrl+W in the Tasks area asked about a tab")
    check(tab_titles(page) == titles, "Ctrl+W in the Tasks area closed a tab: %r, before %r" % (tab_titles(page), titles))
    live = [s for s in page.p.invoke("ssh_sessions_list", {"workspaceId": state["ws"]})["value"] if s["status"] == "connected"]
    check(len(live) == 1, "the live session after Ctrl+W in the Tasks area: %r" % live)
    open_ssh(page)


def step_first_connects_that_fail(page, ssh):
    """The first connect to a port where nothing listens, and a connect with a wrong password:
    each says in a sentence what happened and what to check, with its code."""
    for name, port, auth, secret, said, ok in [
            ("Nothing listens", "9", "none", None, "refused the connection", "nothing accepts connections"),
            ("Wrong password", ssh["PORT"], "password", "not-the-password", "did not accept the sign-in",
             "Check the user name and the password")]:
        open_ssh(page)
        page.click("New connection", page.find(".ssh-sidebar"))
        form = page.find("form.ssh-conn-form")
        page.field("name", name, form)
        page.field("host", ssh["HOST"], form)
        page.field("port", port, form)
        page.field("username", ssh["USER"], form)
        Select(page.find("select[name=authKind]")).select_by_value(auth)
        if secret:
            page.field("secret", secret, form)
        page.click("Save and connect", form)
        text = page.p.wait_for("the failed connect of %s" % name, lambda: " ".join(
            e.text for e in page.d.find_elements(By.CSS_SELECTOR, ".term-view .term-error")), 60)
        check(said in text and ok in text and "(CONFIG_ERROR)" in text and "configuration error:" not in text and
              "settings could not be used" not in text, "the failed connect of %s reads %r" % (name, text))
        page.p.shot("first-connect-" + name.lower().replace(" ", "-"))
        # Its tab goes again, so the strip shows the journey's own tabs as before.
        count = len(page.d.find_elements(By.CSS_SELECTOR, ".tab"))
        page.find(".tab-selected .tab-close").click()
        page.p.wait_for("the tab of %s closed" % name, lambda: len(page.d.find_elements(By.CSS_SELECTOR, ".tab")) == count - 1)


def step_refused_reconnect(page, state):
    """With the server gone for good, Reconnect says that the server refused the connection,
    not that the settings are wrong."""
    listener = state["server"]
    # The live session's terminal, through the sessions list.
    page.find(".ssh-item[data-status=connected] .ssh-item-main").click()
    page.p.wait_for("the session", lambda: page.status() == "connected")
    children = subprocess.run(["pgrep", "-P", str(listener.pid)], capture_output=True, text=True).stdout.split()
    listener.terminate()
    listener.wait(30)
    for pid in children:
        os.kill(int(pid), signal.SIGTERM)
    # Its own attempts to reconnect are refused at once; the session ends.
    page.p.wait_for("the ended session", lambda: page.status() in ("disconnected", "failed"), 60)
    # The keyboard into the terminal (its input sits at the cursor, under the notice at the bottom).
    page.d.execute_script("arguments[0].focus()", page.find(".term-view .xterm-helper-textarea"))
    page.p.wait_for("the keyboard in the ended terminal", lambda: in_terminal(page), 10)
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys(Keys.F6).key_up(Keys.CONTROL).perform()
    page.p.wait_for("the keyboard on Reconnect", lambda: on_toolbar(page) == "Reconnect", 10)
    ActionChains(page.d).send_keys(Keys.ENTER).perform()
    said = page.p.wait_for("the failed reconnect", lambda: " ".join(
        e.text for e in page.d.find_elements(By.CSS_SELECTOR, ".term-view .term-error")), 30)
    check("refused the connection" in said and "settings could not be used" not in said,
          "a refused reconnect reads %r" % said)
    # Busy while it tried, Reconnect kept the keyboard: it holds it still.
    check(on_toolbar(page) == "Reconnect", "after the refused reconnect the keyboard is on %r" % on_toolbar(page))
    # What is left on the server is cleared through the shared one.
    state["ssh"]["PORT"] = state["shared_port"]
    page.p.shots("terminal-reconnect-refused")


def step_sftp(page, state):
    local = state["upload"]
    name = os.path.basename(local)
    digest = hashlib.sha256(open(local, "rb").read()).hexdigest()
    page.click("Files (SFTP)", page.terminal())
    view = page.find(".sftp-view")
    page.find("thead", within=view)
    page.p.wait_for("the home folder", lambda: "Opening" not in view.text, 30)
    # Everything below happens in the journey's own folder; the view opens at the home again
    # each time its tab is shown.
    folder_path = state["folder"]

    def sftp_view():
        view = page.find(".sftp-view")
        # The home's listing, once it has come, would put its path back into the field.
        page.p.wait_for("the home's listing", lambda: "Opening" not in view.text and
                        view.find_elements(By.CSS_SELECTOR, ".sftp-row"), 30)

        def in_folder():
            if view.find_elements(By.CSS_SELECTOR, '.sftp-row[data-name="small-2.txt"]'):
                check(view.find_elements(By.CSS_SELECTOR, '.sftp-row[data-name="caf\ufffd.txt"]'),
                      "the name that is not UTF-8 is not listed")
                return True
            try:
                page.fill(page.find("input[name=path]", within=view), folder_path)
                page.click("Go", view)
            except Failure:
                pass  # typed while the view redrew: again
            return False
        page.p.wait_for("the journey's folder", in_folder, 60, every=0.2)
        return view
    view = sftp_view()
    page.click("Upload…", view)
    page.find('.transfer[data-transfer="%s"][data-status="success"]' % name, 60)
    page.find('.sftp-row[data-name="%s"]' % name)
    page.p.shots("sftp-uploaded")

    # The server's own sha256sum of the file, read in the terminal.
    page.tab("Journey server").click()
    page.terminal()
    m = page.run_in_terminal("sha256sum '%s/%s'" % (folder_path, name), r"^([0-9a-f]{64})\s")
    check(m.group(1) == digest, "the server has %s, sent %s" % (m.group(1), digest))

    page.tab("SFTP").click()
    view = sftp_view()
    # The same file again: the person is asked before the server's copy is replaced.
    done = '.transfer[data-transfer="%s"][data-status="success"]' % name
    page.click("Upload…", view)
    box = page.dialog()
    check("exists on the server" in box.text, "the replace question: %s" % box.text)
    page.p.shots("sftp-replace")
    page.click("Cancel", box)
    page.gone(".modal")
    check(len(page.d.find_elements(By.CSS_SELECTOR, done)) == 1, "a refused replace was sent")
    page.click("Upload…", view)
    page.click("Replace", page.dialog())
    page.p.wait_for("the second upload", lambda: len(page.d.find_elements(By.CSS_SELECTOR, done)) == 2, 60)

    # A new folder, listed first; by size, the uploaded file comes last of the files.
    folder = "journey-folder-" + TAG
    page.click("New folder", view)
    box = page.dialog()
    page.fill(page.find("input.input", within=box), folder)
    page.click("Create", box)
    page.gone(".modal")
    page.find('.sftp-row[data-name="%s"]' % folder)
    by_size = lambda: page.find(".sftp-table th.col-size .th-button").click()
    by_size()
    order = lambda: page.d.execute_script(
        "return [...document.querySelectorAll('.sftp-row')].map((r) => r.dataset.name);")
    small = ("small-1.txt", "small-2.txt")  # a few bytes each

    def ranked(larger_last):
        names = order()
        if not names or names[0] != folder or name not in names:
            return False
        at = names.index(name)
        return all((names.index(f) < at) == larger_last for f in small if f in names)
    page.p.wait_for("the listing by size", lambda: ranked(True))
    page.p.shots("sftp-by-size")
    by_size()
    page.p.wait_for("the listing by size, largest first", lambda: ranked(False))
    page.find('.sftp-row[data-name="%s"] .sftp-name' % folder).click()
    page.click("Delete", view)
    box = page.dialog()
    check("Only an empty folder" in box.text, "the folder delete dialog: %s" % box.text)
    page.click("Delete", box)
    page.gone('.sftp-row[data-name="%s"]' % folder)
    page.find(".sftp-table th:first-child .th-button").click()

    page.find('.sftp-row[data-name="%s"] .sftp-name' % name).click()
    page.click("Rename", view)
    box = page.dialog()
    page.fill(page.find("input.input", within=box), "renamed-" + name)
    page.click("Rename", box)
    page.gone(".modal")
    page.find('.sftp-row[data-name="renamed-%s"] .sftp-name' % name).click()
    check(not page.d.find_elements(By.CSS_SELECTOR, '.sftp-row[data-name="%s"]' % name), "the old name is still listed")
    page.p.shots("sftp-selected")
    page.click("Delete", view)
    box = page.dialog()
    check(("renamed-" + name) in box.text, "the delete dialog names the file: %s" % box.text)
    page.p.shots("sftp-delete-confirm")
    page.click("Delete", box)
    page.gone('.sftp-row[data-name="renamed-%s"]' % name)
    page.p.shots("sftp-deleted")

    # A file made on the server, downloaded over the local one and compared by hash.
    page.tab("Journey server").click()
    page.terminal()
    m = page.run_in_terminal("ls '%s' | grep -c %s" % (folder_path, name), r"^(\d+)\s*$")
    check(m.group(1) == "0", "the server still has the file")
    made = "made-" + name
    made_path = "%s/%s" % (folder_path, made)
    m = page.run_in_terminal("head -c 250000 /dev/urandom > '%s' && sha256sum '%s'" % (made_path, made_path),
                             r"^([0-9a-f]{64})\s")
    remote_digest = m.group(1)
    page.tab("SFTP").click()
    view = sftp_view()
    page.click("Refresh", view)
    page.find('.sftp-row[data-name="%s"] .sftp-name' % made).click()
    page.click("Download…", view)
    page.find('.transfer[data-transfer="%s"][data-status="success"]' % made, 60)
    page.p.shots("sftp-downloaded")
    local_digest = hashlib.sha256(open(local, "rb").read()).hexdigest()
    check(local_digest == remote_digest, "downloaded %s, the server has %s" % (local_digest, remote_digest))
    page.click("Delete", view)
    page.click("Delete", page.dialog())
    page.gone('.sftp-row[data-name="%s"]' % made)

    # A folder typed and not gone to is kept through the ways out of its tab, which it marks, and
    # the close names it: the session ends with the window, and nothing keeps it past that.
    typed = "/typed/not/gone/to"
    page.fill(page.find("input[name=path]", within=view), typed)
    page.tab("Journey server").click()
    page.terminal()
    page.tab("SFTP").click()
    page.p.wait_for("the typed folder back in its tab", lambda: page.d.execute_script(
        "const f = document.querySelector('.sftp-view input[name=path]'); return f && f.value;") == typed, 30)
    check(page.d.find_elements(By.CSS_SELECTOR, ".tab-selected .tab-unsaved"), "the tab of the typed folder is not marked")
    page.find(".window-buttons button[aria-label=Close]").click()
    asked = page.dialog().text
    check("The SFTP folder “%s”: the typed folder is not kept" % typed in asked, "the close does not name the typed folder: %r" % asked)
    page.click("Cancel", page.dialog())
    page.gone(".modal")
    view = page.find(".sftp-view")
    page.fill(page.find("input[name=path]", within=view), folder_path)
    page.click("Go", view)
    page.p.wait_for("the tab's mark gone once the folder is gone to", lambda: not page.d.find_elements(By.CSS_SELECTOR, ".tab-selected .tab-unsaved"), 10)


def step_log_and_history(page, ssh, state):
    page.tab("Journey server").click()
    page.click("Export log", page.terminal())
    box = page.dialog()
    log = page.find("pre[data-log]", within=box).text
    # The session's events: its resizes, and what was typed by size only, never its text.
    check("] resize PTY resized to " in log, "the log lacks the resize: %s" % log[:400])
    check(re.search(r"\] input <input \d+ bytes>", log), "the log lacks the typed input: %s" % log[-400:])
    check("journey-$((6*7))" not in log and ssh["PASSWORD"] not in log, "the log holds typed text")
    page.p.shots("session-log")
    page.click("Close", box)
    page.gone(".modal")

    page.click("Command and terminal history", page.find(".ssh-sidebar"))
    section = page.find('section[aria-labelledby="ssh-history-title"]')
    page.fill(page.find("input[name=search]", within=section), "stty")
    page.click("Search", section)
    # The rows shown before the search are replaced by its result: they are read in one go in
    # the page, until the result has come.
    shown = lambda: page.d.execute_script(
        "return [...document.querySelectorAll('section[aria-labelledby=\"ssh-history-title\"] tbody tr[data-command]')]"
        ".map((r) => r.getAttribute('data-command'));")
    try:
        page.p.wait_for("only commands with stty", lambda: (lambda c: c and all("stty" in x for x in c))(shown()), 30)
    except Failure:
        raise Failure("the search shows other commands: %r" % shown())
    Select(page.find("select[name=session]", within=section)).select_by_index(1)
    page.find(".session-events li", within=section)
    page.p.shots("history")


def step_reconnect(page, state):
    """The server goes away: the tab shows the reconnect with its attempt and a cancel, then
    the ended session, and connects again once the server is back."""
    listener = state["server"].pid
    page.tab("Journey server").click()
    page.p.wait_for("the session", lambda: page.status() == "connected")
    # A stopped listener takes no new connection; its children are the open ones.
    os.kill(listener, signal.SIGSTOP)
    state["stopped"] = listener
    children = subprocess.run(["pgrep", "-P", str(listener)], capture_output=True, text=True).stdout.split()
    check(children, "the server has no open connections")
    for pid in children:
        os.kill(int(pid), signal.SIGTERM)
    banner = page.find(".term-banner-reconnecting", 30)
    check("Reconnecting" in banner.text, "banner: %s" % banner.text)
    # The session's own line about it starts a line, not after the prompt.
    lost = page.p.wait_for("the lost line", lambda: [row for row in page.terminal_text().split("\n")
                                                     if "SSH connection lost." in row], 30)
    check(lost[0].startswith("SSH connection lost."), "the lost line reads %r" % lost[0])
    page.p.shots("terminal-reconnecting")
    page.click("Cancel", banner)
    page.p.wait_for("the ended session", lambda: page.status() == "disconnected", 30)
    page.p.shots("terminal-ended")
    os.kill(listener, signal.SIGCONT)
    state.pop("stopped")
    # By keyboard alone: the ended terminal lets Tab move on, and Ctrl+F6 lands on Reconnect.
    page.find(".term-view .xterm-helper-textarea").click()
    page.p.wait_for("the keyboard in the ended terminal", lambda: in_terminal(page))
    ActionChains(page.d).send_keys(Keys.TAB).perform()
    page.p.wait_for("Tab out of the ended terminal", lambda: not in_terminal(page), 10)
    page.find(".term-view .xterm-helper-textarea").click()
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys(Keys.F6).key_up(Keys.CONTROL).perform()
    page.p.wait_for("the keyboard on Reconnect", lambda: on_toolbar(page) == "Reconnect", 10)
    page.p.shots("terminal-ended-reconnect-focused")
    ActionChains(page.d).send_keys(Keys.ENTER).perform()
    page.p.wait_for("the new session", lambda: page.status() == "connected", 60)
    page.run_in_terminal("echo back-$((40+2))", r"^back-42\s*$")
    page.p.shots("terminal-reconnected")


def host_keys_page(page):
    page.click("Host keys", page.find(".ssh-sidebar"))
    return page.find('section[aria-labelledby="ssh-keys-title"]')


def forget_key(page, ssh):
    section = host_keys_page(page)
    row = page.find('tr[data-host="%s:%s"]' % (ssh["HOST"], ssh["PORT"]), within=section)
    page.click("Forget", row)
    page.click("Forget key", page.dialog())
    page.gone('tr[data-host="%s:%s"]' % (ssh["HOST"], ssh["PORT"]))
    return section


def import_lines(page, section, text):
    # Typed line by line: the driver types no newline into a text area, only the Enter key.
    area = page.find("textarea[name=knownHosts]", within=section)
    page.fill(area, "")
    for line in text.splitlines():
        area.send_keys(line, Keys.ENTER)
    page.click("Import", section)
    return page.find("[data-imported]", within=section)


def step_changed_key(page, ssh, state):
    label = "[%s]:%s" % (ssh["HOST"], ssh["PORT"])
    other = os.path.join(state["dir"], "other_host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
    section = forget_key(page, ssh)
    result = import_lines(page, section, key_line(label, other + ".pub"))
    check(result.get_attribute("data-imported") == "1", "import: %s" % result.text)
    page.find('tr[data-host="%s:%s"]' % (ssh["HOST"], ssh["PORT"]), within=section)
    page.p.shots("host-keys-other")
    # The saved connection now meets a server whose key is not the trusted one.
    page.find('.ssh-item[data-connection="Journey server"] .ssh-item-main').click()
    page.p.wait_for("the refusal", lambda: page.status() == "refused", 60)
    error = page.find(".term-view [role=alert]")
    check("does not match the previously recorded fingerprint" in error.text, "refusal: %s" % error.text)
    page.p.shots("host-key-changed")


def step_known_hosts(page, ssh, state):
    label = "[%s]:%s" % (ssh["HOST"], ssh["PORT"])
    section = forget_key(page, ssh)
    result = import_lines(page, section, "# the test server\n" + key_line(label, ssh["HOST_KEY"]))
    check(result.get_attribute("data-imported") == "1", "import: %s" % result.text)
    page.click("Export", section)
    text = page.find("pre[data-known-hosts]", within=section).text
    page.p.shots("known-hosts-export")
    path = os.path.join(state["dir"], "known_hosts")
    with open(path, "w") as f:
        f.write(text + "\n")
    check(fingerprint_of(path) == state["fingerprint"], "ssh-keygen reads %s" % open(path).read())


def step_key_connection(page, ssh):
    """A connection signing in with a passphrase-protected key; its server's key is trusted by
    now, so the test asks nothing first."""
    key_dir = os.environ.get("OSTREL_TEST_SSH_KEY_DIR", "")
    passphrase = os.environ.get("OSTREL_TEST_SSH_KEY_PASSPHRASE", "")
    check(key_dir and passphrase, "the SSH keys are missing")
    page.click("New connection", page.find(".ssh-sidebar"))
    form = page.find("form.ssh-conn-form")
    page.field("name", "Key server", form)
    page.field("host", ssh["HOST"], form)
    page.field("port", ssh["PORT"], form)
    page.field("username", ssh["USER"], form)
    Select(page.find("select[name=authKind]")).select_by_value("private-key")
    page.field("keyPath", os.path.join(key_dir, "id_ed25519_enc"), form)
    page.field("secret", passphrase, form)
    # The passphrase is kept in the keychain with the connection; Test then signs in with it.
    page.click("Save", form)
    page.find('.ssh-item[data-connection="Key server"]')
    page.p.wait_for("the saved form", lambda: "Edit Key server" in page.find("#ssh-conn-title").text)
    form = page.find("form.ssh-conn-form")
    page.click("Test", form)
    page.p.wait_for("the test", lambda: form.find_elements(By.CSS_SELECTOR, "[data-test]"), 60)
    result = form.find_element(By.CSS_SELECTOR, "[data-test]")
    check(result.get_attribute("data-test") == "ok", "the key test failed: %s" % result.text)
    check(not page.d.find_elements(By.CSS_SELECTOR, ".modal"), "a trusted server's key was asked about")
    page.p.shots("key-connection-tested")
    # Ctrl+S in the editor saves it, and the keyboard stays in the field it was pressed in.
    ws = page.p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    names = lambda: [c["name"] for c in page.p.invoke("ssh_connections_list", {"workspaceId": ws})["value"]]
    form = page.find("form.ssh-conn-form")
    page.field("name", "Key server by keys", form)
    unsaved = lambda: page.d.find_elements(By.CSS_SELECTOR, ".tab-selected .tab-unsaved")
    page.p.wait_for("the unsaved mark of the typed name", unsaved, 10)
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()
    page.p.wait_for("the connection saved by Ctrl+S", lambda: "Key server by keys" in names(), 10)
    page.p.wait_for("the keyboard back in the name field", lambda: page.d.execute_script(
        "const a = document.activeElement; return !!a && a.getAttribute('name') === 'name' && !!a.closest('form.ssh-conn-form');"), 10)
    page.p.wait_for("no unsaved mark once saved", lambda: not unsaved(), 10)


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    data = tempfile.mkdtemp(prefix="ostrel-ssh-journey-")
    upload = os.path.join(data, "journey-upload-%s.bin" % TAG)
    with open(upload, "wb") as f:
        f.write(os.urandom(300 * 1024 + 17))
    state = {"dir": data, "upload": upload}
    program = Program(binary, os.path.join(data, "root"), shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([upload])})

    def journey():
        ssh = server()
        state["server"], port = own_server(data)
        state["shared_port"] = ssh["PORT"]
        ssh["PORT"] = str(port)
        state["ssh"] = ssh
        state["folder"] = make_journey_folder(ssh)
        program.start()
        page = Page(program)
        state["ws"] = program.invoke("workspace_list")["value"]["activeWorkspaceId"]
        run_steps([
            ("a connection, its host key accepted, and a terminal that echoes", lambda: step_connect(page, ssh, state)),
            ("the terminal follows the window's size", lambda: step_resize(page, state)),
            ("the terminal by keyboard", lambda: step_terminal_keys(page, state)),
            ("the area keys in a terminal running a program", lambda: step_area_keys_in_terminal(page, ssh, state)),
            ("SFTP: upload checked on the server, rename, delete, download", lambda: step_sftp(page, state)),
            ("the session log and the command history", lambda: step_log_and_history(page, ssh, state)),
            ("a lost connection: reconnecting, cancel, reconnect", lambda: step_reconnect(page, state)),
            ("a changed host key is refused", lambda: step_changed_key(page, ssh, state)),
            ("known_hosts import and export", lambda: step_known_hosts(page, ssh, state)),
            ("a key with its passphrase", lambda: step_key_connection(page, ssh)),
            ("first connects that fail: nothing listens, a wrong password", lambda: step_first_connects_that_fail(page, ssh)),
            ("a page reload with a live terminal: Attach", lambda: step_attach_after_reload(page, state)),
            ("Ctrl+W in the Tasks area with a live terminal", lambda: step_ctrl_w_in_tasks(page, state)),
            ("a reconnect the server refuses", lambda: step_refused_reconnect(page, state)),
        ])

    def resume_server():
        if "stopped" in state:
            os.kill(state["stopped"], signal.SIGCONT)

    passed = run_guarded(program, journey, before_stop=resume_server)
    if "folder" in state:
        # Removed however the journey ended, so that no later run meets it.
        try:
            remote(state["ssh"], "rm -rf '%s'" % state["folder"])
        except Exception as e:
            print("the journey's folder %s was not removed: %s" % (state["folder"], e))
            passed = False
    if "server" in state:
        state["server"].terminate()
        state["server"].wait()
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
