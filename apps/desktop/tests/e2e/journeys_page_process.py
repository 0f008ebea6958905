#!/usr/bin/env python3
"""Journeys of the page's web process ending under the window: killed once, right after a tab
was closed, the page comes back with the unsaved draft and without that tab; killed again soon
after, the window says so above the last frame, and its Reload button, pressed with a real key
of the X server, brings the page back.
Each end leaves a crash record in the log folder, which the diagnostics bundle carries.

Usage: journeys_page_process.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.remote.webdriver import WebDriver as RemoteDriver
from selenium.webdriver.webkitgtk.service import Service

from harness import Program, check, click, descendants, find, find_all, journey_args, run_guarded, run_steps, verdict
from journeys_api import code_text
from journeys_drafts import api_area, new_request, stored_drafts
from journeys_workspace import wait_loaded

DRAFT_URL = "https://api.test/kept?after=crash"
NOTICE_LINE = "the page's web process ended again soon after a reload"


def program_pid(p):
    """The program that the first WebKitWebDriver started."""
    for pid in descendants(p.first_service.process.pid):
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() == "ostrel":
                return pid
    raise AssertionError("the program is not running")


def attach_again(p):
    """WebKitWebDriver ends its session with the page's process: a second driver attaches to
    the running program through its remote inspector, and the journey drives it from there."""
    with open("/proc/%d/environ" % p.program) as f:
        env = dict(e.split("=", 1) for e in f.read().split("\0") if "=" in e)
    service = Service("WebKitWebDriver", service_args=["--target=" + env["WEBKIT_INSPECTOR_SERVER"]],
                      log_path=os.path.join(p.shots_dir, "webdriver-attached-%d.log" % len(p.attached)))
    service.start()
    p.attached.append(service)
    p.driver = RemoteDriver(command_executor=service.service_url, desired_capabilities={"browserName": "Ostrel"})
    p.driver.set_script_timeout(60)


def stop_attached(p):
    """Ends what the journey attached, then the program and the driver that started it."""
    if not p.attached:
        return  # the harness stops the first driver's session and its program as ever
    try:
        p.driver.quit()
    except Exception as e:  # the page may be gone
        print("driver quit:", e)
    p.driver = None
    for service in p.attached:
        service.stop()
    if p.program:
        os.kill(p.program, signal.SIGKILL)
    p.first_service.stop()


def web_processes(p):
    """The pids of the program's web processes (not its network process)."""
    found = []
    for pid in descendants(p.program):
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            found.append(pid)
    return found


def kill_page_process(p, sig=signal.SIGKILL):
    pids = web_processes(p)
    check(pids, "the program has no web process")
    for pid in pids:
        os.kill(pid, sig)
    return pids


def process_running(pid):
    """Whether the process is there and not yet ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def crash_records(p):
    """The names of the crash records in the program's log folder, newest first."""
    logs = os.path.join(p.env["OSTREL_DATA_DIR"], "logs")
    if not os.path.isdir(logs):
        return []
    return sorted((n for n in os.listdir(logs) if n.startswith("crash-") and n.endswith(".txt")), reverse=True)


def log_text(p):
    """What the program wrote: it went to the log of the driver that started it."""
    with open(p.log, errors="replace") as f:
        return f.read()


def x_key(display, keysym):
    """Presses and releases a key through the X server's test extension, as a keyboard would:
    the key goes to the window that has the X input focus."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, "cannot open the X display %s" % display)
    try:
        code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(keysym.encode()))
        xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
        xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def x_shot(p, name):
    """A picture of the whole X screen: what the window shows besides the page too."""
    p.shot_index += 1
    path = os.path.join(p.shots_dir, "%02d-%s.png" % (p.shot_index, name))
    subprocess.run(["import", "-display", p.env["DISPLAY"], "-window", "root", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("screenshot:", path)
    return path


def page_back_with_draft(p, state):
    """The page loads again by itself (a new web process) and shows the unsaved draft."""
    attach_again(p)

    def back():
        try:
            return code_text(p, "#api-url") == DRAFT_URL and web_processes(p) != state["killed"]
        except Exception:
            return False  # the page is still loading
    p.wait_for("the page back with its draft", back, 60)
    state["ws"] = p.invoke("workspace_list")["value"]["activeWorkspaceId"]


def step_unsaved_draft(p, state):
    p.first_service = p.driver.service
    p.program = program_pid(p)
    wait_loaded(p)
    api_area(p)
    new_request(p, "Kept draft", DRAFT_URL)
    state["ws"] = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    p.wait_for("the draft stored", lambda: DRAFT_URL in [
        r["draft"]["url"] for r in stored_drafts(p, state["ws"]).values()])


def tab_ids(p):
    """The tabs of the strip, by the ids the layout stores."""
    return [t.get_attribute("id")[len("tab-"):] for t in find_all(p, ".tab-button[role=tab]")]


def stored_tab_ids(p, state):
    return [t["id"] for t in p.invoke("workspace_layout_get", {"workspaceId": state["ws"]})["value"]["tabs"]]


def stored_active_tab(p, state):
    return p.invoke("workspace_layout_get", {"workspaceId": state["ws"]})["value"]["activeTabId"]


def step_tab_closed(p, state):
    """A new tab, stored, and the draft's tab shown again; then the new tab closed with its
    button: the next step ends the page at once."""
    before = tab_ids(p)
    draft_tab = stored_active_tab(p, state)
    click(p, "New tab")
    p.wait_for("one more tab", lambda: len(tab_ids(p)) == len(before) + 1)
    state["closed_tab"] = [t for t in tab_ids(p) if t not in before][0]
    p.wait_for("the new tab stored", lambda: state["closed_tab"] in stored_tab_ids(p, state))
    find(p, "#tab-" + draft_tab).click()
    p.wait_for("the draft's tab stored as shown", lambda: stored_active_tab(p, state) == draft_tab)
    find(p, "#tab-%s + .tab-close" % state["closed_tab"]).click()
    p.wait_for("the tab closed", lambda: tab_ids(p) == before)


def step_killed_once(p, state):
    check(not crash_records(p), "a crash record before any crash")
    # The engine's own handler lets a signal sent from outside pass once; the second one, after
    # it put back the default action, ends the process as a fault would.
    state["killed"] = kill_page_process(p, signal.SIGSEGV)
    deadline = time.time() + 10
    while time.time() < deadline:
        running = [pid for pid in state["killed"] if process_running(pid)]
        if not running:
            break
        for pid in running:
            try:
                os.kill(pid, signal.SIGSEGV)
            except ProcessLookupError:
                pass  # it ended meanwhile
        time.sleep(0.2)
    page_back_with_draft(p, state)
    check(state["closed_tab"] not in tab_ids(p), "the tab closed just before the end came back")
    check(state["closed_tab"] not in stored_tab_ids(p, state), "the tab closed just before the end is stored")
    check(NOTICE_LINE not in log_text(p), "a single end of the page's process showed the notice")
    p.shots("page-back-after-one-end")


def step_crash_record(p, state):
    records = crash_records(p)
    check(len(records) == 1, "one crash record after one end: %s" % records)
    logs = os.path.join(p.env["OSTREL_DATA_DIR"], "logs")
    path = os.path.join(logs, records[0])
    check(os.stat(path).st_mode & 0o777 == 0o600, "the crash record is not the user's alone")
    check(os.stat(logs).st_mode & 0o777 == 0o700, "the log folder is not the user's alone")
    with open(path) as f:
        text = f.read()
    print("crash record:", text)
    for line in ("reason: crashed\n", "\npage: /", "engine: WebKitGTK "):
        check(line in text, "the crash record lacks %r: %s" % (line, text))
    check("?" not in text.split("page: ", 1)[1].split("\n", 1)[0], "the record's page has a query: %s" % text)
    reply = p.invoke("export_diagnostics_bundle")
    check(reply.get("ok"), "the diagnostics bundle: %s" % reply)
    with open(reply["value"]["manifestPath"]) as f:
        manifest = json.load(f)
    check(manifest["crashRecords"] == records, "the bundle lists %s" % manifest["crashRecords"])
    copy = os.path.join(reply["value"]["bundleDir"], "crashes", records[0])
    with open(copy) as f:
        check(f.read() == text, "the bundle's copy differs from the record")


def step_killed_again(p, state):
    state["killed"] = kill_page_process(p)
    p.wait_for("the window's notice", lambda: NOTICE_LINE in log_text(p), 30)
    time.sleep(1)
    x_shot(p, "page-stopped-notice")
    # The notice's Reload button has the keyboard, and Tab keeps it there (the message passes
    # it by); Return presses it.
    x_key(p.env["DISPLAY"], "Tab")
    time.sleep(0.5)
    x_shot(p, "page-stopped-notice-after-tab")
    x_key(p.env["DISPLAY"], "Return")
    page_back_with_draft(p, state)
    p.shots("page-back-after-reload")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    data = tempfile.mkdtemp(prefix="ostrel-journey-page-process-")
    program = Program(binary, os.path.join(data, "root"), shots)
    program.attached, program.program = [], None
    state = {}
    steps = [
        ("an unsaved draft in a request tab", lambda: step_unsaved_draft(program, state)),
        ("a tab opened and closed", lambda: step_tab_closed(program, state)),
        ("the page's process killed at once: the page comes back with the draft, the tab stays closed",
         lambda: step_killed_once(program, state)),
        ("the end is recorded, and the diagnostics bundle carries the record", lambda: step_crash_record(program, state)),
        ("killed again soon: the window says so, and Reload brings the page back",
         lambda: step_killed_again(program, state)),
    ]

    def journey():
        program.start()
        run_steps(steps)
    passed = run_guarded(program, journey, before_stop=lambda: stop_attached(program))
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
