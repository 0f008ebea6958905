#!/usr/bin/env python3
"""Every editor keeps what is typed, through every way out: the forms' one draft store,
through the real ostrel window under Xvfb, typed with real X keys (xdotool).

Usage: journeys_form_drafts.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

The test is made from two lists, EDITORS and WAYS_OUT (and the list of editors is the page's
own, FORM_EDITORS of ui/src/ui/form-drafts.ts: an editor added there and not here fails it).
Each way out inside the page (Ctrl+Tab, an area key, the palette, the activity bar, a
workspace switch, Ctrl+W) is taken from every editor half-typed; afterwards the editor holds
the text typed, or the way asked first, naming the editor (the question is refused, and the
text is still there). Ctrl+W in the Tasks area closes no tab. The ways that end the page or
the program (a reload, the title bar's Close, the window manager's close as Alt+F4 sends it
(WM_DELETE_WINDOW), SIGTERM, the web process killed) are taken once with every editor
half-typed, the last keys pressed just before the end; the next page shows each editor's
text. The prompt (a dialog over the page) is typed last and answered first: the ways out inside
the page are the other editors' (the frame's keys wait while it is open; the fields journey takes
them), and the title bar's Close, which it covers, is clicked without it. The window manager's
close asks, naming the form, while a typed password is not kept, and the window stays. Exits 1 on the first failure.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from contextlib import closing

from harness import (Failure, Program, check, click, find, find_all, journey_args, menu_pick, open_area, run_guarded,
                     run_steps, text_of, verdict)
from journeys_api import code_text
from journeys_exit import ended, program_pid
from journeys_page_process import attach_again, kill_page_process, stop_attached
from journeys_workspace import open_workspace_page, status_workspace, wait_loaded

OTHER_WORKSPACE = "Elsewhere"
ENVIRONMENT = "Staging"
STEPPED = "Stepped"
# A saved flow with inputs to type before a run (one of them a secret).
RUN_FLOW = "With inputs"
RUN_FLOW_INPUTS = [{"name": "who", "type": "string", "required": True}, {"name": "token", "type": "string", "secret": True},
                   {"name": "extra", "type": "json"}]
# A saved task whose steps ask for an input: its steps and its run form are typed at once.
TASK = "Deploy"
TASK_RUN_INPUT = "form.run-form input[name=input-who]"
KNOWN_HOSTS = "textarea[name=knownHosts]"
CREDENTIAL_LABEL = "form[aria-label='New credential'] input[name=label]"
FORMS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "ui", "src", "ui",
                            "form-drafts.ts")


# ---- keys and the window, as a person and the window manager send them ----


def x(p, *args):
    subprocess.run(["xdotool", *args], check=True, timeout=30, env={**os.environ, "DISPLAY": p.env["DISPLAY"]})


def x_keys(p, keys):
    x(p, "key", "--clearmodifiers", keys)


def x_type(p, text):
    x(p, "type", "--delay", "8", text)


# Counts the keys pressed with Ctrl (Ctrl itself not) that reach the page, before any handler
# of the page's own.
CTRL_KEYS_SEEN = """
if (!window.journeyCtrlKeys) {
  window.journeyCtrlKeys = {count: 0};
  window.addEventListener('keydown', (e) => { if (e.ctrlKey && e.key !== 'Control') window.journeyCtrlKeys.count++; }, true);
}
return window.journeyCtrlKeys.count;
"""


def x_keys_handled(p, keys, within=3):
    """Presses keys with Ctrl as x_keys() does, and waits until the page has had them: their
    keydown reached it, and two frames were painted since (what they do is on screen). Answers
    whether they were seen within `within` s."""
    before = p.driver.execute_script(CTRL_KEYS_SEEN)
    x_keys(p, keys)
    try:
        p.wait_for("%s to reach the page" % keys, lambda: p.driver.execute_script(CTRL_KEYS_SEEN) > before, within)
    except Failure:
        return False
    p.two_frames()
    return True


def window_ids(p):
    """The program's top-level windows that take WM_DELETE_WINDOW."""
    env = {**os.environ, "DISPLAY": p.env["DISPLAY"]}
    found = subprocess.run(["xdotool", "search", "--name", "^Ostrel$"], capture_output=True, text=True, env=env,
                           timeout=30).stdout.split()
    out = []
    for wid in found:
        protocols = subprocess.run(["xprop", "-id", wid, "WM_PROTOCOLS"], capture_output=True, text=True, env=env,
                                   timeout=30).stdout
        if "WM_DELETE_WINDOW" in protocols:
            out.append(int(wid))
    return out


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def wm_close(p):
    """The window manager's close (Alt+F4, a window list's Close): WM_DELETE_WINDOW sent to the window."""
    windows = p.wait_for("the window on the display", lambda: window_ids(p), 10)
    xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(p.env["DISPLAY"].encode())
    check(display, "the display %s did not open" % p.env["DISPLAY"])
    try:
        protocols = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        for window in windows:
            event = XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = protocols
            event.xclient.format = 32
            event.xclient.data[0] = delete
            event.xclient.data[1] = 0  # CurrentTime
            xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def wait_ended(p, pid, what, within=30):
    started = time.monotonic()
    while not ended(pid):
        check(time.monotonic() - started < within, "the program still runs %d s after %s" % (within, what))
        time.sleep(0.1)


# ---- the editors: how each is shown, where its text goes, what it holds ----


def modal_text(p):
    return " ".join(m.text for m in find_all(p, ".modal"))


def field_in(p, css):
    return p.wait_for("the field " + css, lambda: next((f for f in find_all(p, css) if f.is_displayed()), None))


def tab_titled(p, title):
    """The button of the tab named `title`, if there is one."""
    return p.driver.execute_script(
        "return [...document.querySelectorAll('.tab')].filter((t) => t.querySelector('.tab-title')?.textContent === arguments[0])"
        ".map((t) => t.querySelector('.tab-button'))[0] || null;", title)


def text_of_element(element):
    return " ".join((element.get_attribute("textContent") or "").replace("●", "").split())


def show_flow(p):
    open_area(p, "activity-flows", ".flows-panel", "the Flows area")
    # The new flow's own tab, where the saved flow opened beside it left it.
    to_tab(p, "New flow")
    if not find_all(p, ".flow-json-editor .cm-content"):
        p.wait_for("a flow editor", lambda: find_all(p, ".flow-json-editor .cm-content") or
                   (find_all(p, ".flows-home") and click(p, "New flow", ".flows-home")), every=0.2)
    return field_in(p, ".flow-json-editor .cm-content")


def show_flow_step(p):
    """The step form of the saved flow STEPPED, opened from the sidebar (into its own tab)."""
    open_area(p, "activity-flows", ".flows-panel", "the Flows area")
    if text_of(p, ".tab-selected .tab-title") != STEPPED:
        p.wait_for("the flow in the sidebar", lambda: [b for b in find_all(p, ".flow-list-item")
                                                        if b.get_attribute("data-flow") == STEPPED])[0].click()
        p.wait_for("the flow's tab", lambda: text_of(p, ".tab-selected .tab-title") == STEPPED)
    return field_in(p, "form.flow-add input[name=stepName]")


def show_flow_run(p):
    """The run form of the saved flow RUN_FLOW, in the flow's own tab."""
    open_area(p, "activity-flows", ".flows-panel", "the Flows area")
    to_tab(p, RUN_FLOW)
    if text_of(p, ".tab-selected .tab-title") != RUN_FLOW:
        p.wait_for("the flow in the sidebar", lambda: [b for b in find_all(p, ".flow-list-item")
                                                        if b.get_attribute("data-flow") == RUN_FLOW])[0].click()
        p.wait_for("the flow's tab", lambda: text_of(p, ".tab-selected .tab-title") == RUN_FLOW)
    if not [f for f in find_all(p, "form.flow-inputs") if f.is_displayed()]:
        click(p, "Run", ".flow-nav")
    return field_in(p, "form.flow-inputs input[name=input-who]")


def show_api_environment(p):
    open_area(p, "activity-api", ".api-sidebar", "the API area")
    if not find_all(p, "#api-environment-name"):
        find(p, "#api-sidebar-environments").click()
        p.wait_for("the environment in the API list", lambda: [r for r in find_all(p, ".api-environment-row")
                                                                if text_of_element(r.find_element("css selector", ".api-environment-name")) == ENVIRONMENT])[0].click()
    # A tab of its own, named after it: no request's tab shows it.
    p.wait_for("the environment's tab", lambda: text_of(p, ".tab-selected .tab-title").startswith("Environment · "))
    return field_in(p, "#api-environment-name")


def leave_api_environment(p):
    """From the tab of an API environment, back to a request's tab."""
    if find_all(p, ".api-environment-editor"):
        click(p, "Back to the editor", ".api-environment-editor")
        p.wait_for("a request's tab", lambda: not find_all(p, ".api-environment-editor"))


def show_api_preferences(p):
    """The default timeout of every request, in the request editor's settings: from an environment's
    tab (it has one of its own), back to a request's."""
    open_area(p, "activity-api", ".api-sidebar", "the API area")
    find(p, "#api-sidebar-collections").click()
    leave_api_environment(p)
    if not find_all(p, ".api-editor"):
        click(p, "New request", ".api-panel")
    find(p, "#api-section-settings").click()
    return field_in(p, "#api-default-timeout")


def show_page(area, sidebar, page, css):
    def show(p):
        open_area(p, "activity-" + area, sidebar, "the %s area" % area)
        to_tab(p, page)
        if not [f for f in find_all(p, css) if f.is_displayed()]:
            click(p, page, sidebar)
        return field_in(p, css)
    return show


def show_task(p):
    open_area(p, "activity-tasks", ".tasks-panel", "the Tasks area")
    if not find_all(p, ".task-form input[name=name]"):
        p.wait_for("a task editor", lambda: find_all(p, ".task-form input[name=name]") or
                   (find_all(p, "#tasks-home-title") and click(p, "New task", ".tasks-page")), every=0.2)
    not_in_a_tab(p)
    return field_in(p, ".task-form input[name=name]")


def not_in_a_tab(p):
    """The Tasks area has no tabs of its own: no tab of the strip says it holds the task."""
    check(not find_all(p, ".tab-selected"), "the task editor is shown as in the tab %r" % text_of(p, ".tab-selected .tab-title"))


def show_saved_task(tab, css):
    """A tab of the saved task TASK: the Tasks area shows one task at a time, its steps or its runs."""
    def show(p):
        open_area(p, "activity-tasks", ".tasks-panel", "the Tasks area")
        if text_of(p, "#task-title") != TASK:
            p.wait_for("the task in the sidebar", lambda: [b for b in find_all(p, ".tasks-row-name") if text_of_element(b) == TASK])[0].click()
            p.wait_for("the task's page", lambda: text_of(p, "#task-title") == TASK)
        check(not find_all(p, ".modal"), "showing the %s of the task asked: %r" % (tab, modal_text(p)))
        not_in_a_tab(p)
        button = find(p, "#task-tab-" + tab)
        if button.get_attribute("aria-selected") != "true":
            button.click()
        return field_in(p, css)
    return show


def to_tab(p, title):
    """Selects the tab of that title, if there is one (a page opened beside typed work is in a tab of its own)."""
    tab = tab_titled(p, title)
    if tab and text_of(p, ".tab-selected .tab-title") != title:
        # A strip of many tabs scrolls: the tab is brought into view first.
        p.driver.execute_script("arguments[0].scrollIntoView({block: 'nearest', inline: 'nearest'});", tab)
        tab.click()
        p.wait_for("the tab %r" % title, lambda: text_of(p, ".tab-selected .tab-title") == title)


def show_connection(area, sidebar, form, title):
    def show(p):
        open_area(p, "activity-" + area, sidebar, "the %s area" % area)
        to_tab(p, title)
        if not find_all(p, form + " input[name=name]"):
            click(p, "New connection", sidebar)
        return field_in(p, form + " input[name=name]")
    return show


def variable_key(p):
    """The key field of the list's last row, made first when the list has none."""
    if not find_all(p, ".var-editor input[id^='key-']"):
        click(p, "Add variable", ".var-editor")
    return p.wait_for("a variable's key field", lambda: (find_all(p, ".var-editor input[id^='key-']") or [None])[-1])


def show_variables(p):
    open_workspace_page(p, "Variables")
    p.wait_for("the variables page", lambda: text_of(p, ".page-title") == "Workspace variables")
    return variable_key(p)


def show_environment(p):
    open_workspace_page(p, "Environments")
    if not find_all(p, "#env-title"):
        p.wait_for("the environment in the list", lambda: [b for b in find_all(p, ".env-name") if b.text == ENVIRONMENT])[0].click()
    p.wait_for("the environment's page", lambda: text_of(p, "#env-title") == ENVIRONMENT)
    return variable_key(p)


# ---- the workspace import of the settings: a plain file of the other workspace, with the path of a
# local file, picked through the file dialog the program answers from OSTREL_TEST_DIALOG_PATHS ----

BUNDLE_NAME = "#bundle-name"


def dialog_answers(bundle):
    """What the program's file dialogs answer: the bundle file, written by the export, read by the import."""
    return {"OSTREL_TEST_DIALOG_PATHS": json.dumps([bundle])}


def set_up_bundle(p, work):
    """Exports the other workspace, holding a SQLite connection's file, to the dialogs' file."""
    state = p.invoke("workspace_list")["value"]
    other = next(w["id"] for w in state["workspaces"] if w["name"] == OTHER_WORKSPACE)
    db_file = os.path.join(work, "local.db")
    with closing(sqlite3.connect(db_file)) as db:
        db.execute("CREATE TABLE IF NOT EXISTS t (x)")
    for cmd, args in [("database_connection_save", {"input": {"workspaceId": other, "name": "Local file", "driver": "sqlite",
                                                              "sqlitePath": db_file, "readOnly": False}, "secret": None}),
                      ("workspace_bundle_export", {"workspaceId": other, "options": {"keepLocalPaths": True}})]:
        reply = p.invoke(cmd, args)
        check(reply.get("ok"), "%s: %r" % (cmd, reply))


def show_workspace_import(p):
    """The import pane of the settings with the file picked, its preview and a folder mapping shown."""
    if not find_all(p, "#settings-import-title"):
        find(p, "#open-settings").click()
        find(p, "#settings-nav-import").click()
        p.wait_for("the import pane", lambda: find_all(p, "#settings-import-title"))
    if not find_all(p, "#bundle-preview"):
        find(p, "#bundle-pick").click()
        p.wait_for("the file's preview", lambda: find_all(p, "#bundle-preview"), 30)
    if not find_all(p, "#bundle-preview .mapping-row"):
        click(p, "Add mapping", "#bundle-preview")
        p.wait_for("a folder mapping", lambda: find_all(p, "#bundle-preview .mapping-row"))
    return field_in(p, BUNDLE_NAME)


# The value of the last field that `css` matches among those shown, or null.
SHOWN_VALUE = """
const shown = [...document.querySelectorAll(arguments[0])].filter((f) =>
  f.getClientRects().length > 0 && getComputedStyle(f).visibility !== 'hidden');
return shown.length ? shown[shown.length - 1].value : null;
"""


def shown_value(css):
    """What the field of the editor on screen holds (nothing is clicked to read it)."""
    def value(p):
        return p.driver.execute_script(SHOWN_VALUE, css)
    return value


def flow_text(p):
    return code_text(p, ".flow-json-editor")


VARIABLE_KEY = ".var-editor input[id^='key-']"
PROMPT_FIELD = ".modal input"


def show_prompt(p):
    """The title bar's New environment prompt: a dialog over the page, typed last and answered first."""
    if not find_all(p, ".modal"):
        menu_pick(p, "environment-selector", "New environment…")
    return field_in(p, PROMPT_FIELD)


def answer_prompt(p):
    x_keys(p, "Escape")
    p.wait_for("the prompt gone", lambda: not find_all(p, ".modal"))

# name: (how it is shown, with its field; what the editor on screen holds; whether the tab it is
# typed in is marked and asked about; the name the questions give it once `text` is typed)
EDITORS = {
    "flow": (show_flow, flow_text, True, lambda text: "Flow “New flow”"),
    "task": (show_saved_task("steps", ".task-form input[name=name]"), shown_value(".task-form input[name=name]"), False,
             lambda text: "Task “%s”" % text),
    "task-run": (show_saved_task("runs", TASK_RUN_INPUT), shown_value(TASK_RUN_INPUT), False,
                 lambda text: "Run inputs of Task “%s”" % TASK),
    "database-connection": (show_connection("database", ".db-sidebar", "form.conn-form", "New connection"),
                            shown_value("form.conn-form input[name=name]"), True,
                            lambda text: "Database connection “%s”" % text),
    "ssh-connection": (show_connection("ssh", ".ssh-sidebar", "form.ssh-conn-form", "New SSH connection"),
                       shown_value("form.ssh-conn-form input[name=name]"), True,
                       lambda text: "SSH connection “%s”" % text),
    "variables": (show_variables, shown_value(VARIABLE_KEY), False, None),
    "environment": (show_environment, shown_value(VARIABLE_KEY), False, None),
    "flow-step": (show_flow_step, shown_value("form.flow-add input[name=stepName]"), True,
                  lambda text: "New step “%s” of Flow “%s”" % (text, STEPPED)),
    "flow-run": (show_flow_run, shown_value("form.flow-inputs input[name=input-who]"), True,
                 lambda text: "Run inputs of Flow “%s”" % RUN_FLOW),
    "api-environment": (show_api_environment, shown_value("#api-environment-name"), True,
                        lambda text: "Environment “%s”" % text),
    "api-preferences": (show_api_preferences, shown_value("#api-default-timeout"), True,
                        lambda text: "The default timeout for every request"),
    "known-hosts": (show_page("ssh", ".ssh-sidebar", "Host keys", KNOWN_HOSTS), shown_value(KNOWN_HOSTS), True,
                    lambda text: "The known_hosts text to import"),
    "credential": (show_page("database", ".db-sidebar", "Credentials", CREDENTIAL_LABEL), shown_value(CREDENTIAL_LABEL),
                   True, lambda text: "Credential “%s”" % text),
    "workspace-bundle": (show_workspace_import, shown_value(BUNDLE_NAME), False, None),
    "diagnostics": (lambda p: (open_area(p, "activity-diagnostics", "#diag-title", "the Diagnostics page"),
                               field_in(p, "#diag-command"))[1], shown_value("#diag-command"), False, None),
    # Last: while it is open the rest of the page waits (the frame's keys with it: the fields
    # journey takes those), so the ways out inside the page are the other editors'.
    "prompt": (show_prompt, shown_value(PROMPT_FIELD), False, None),
}
IN_PAGE = [editor for editor in EDITORS if editor != "prompt"]
# The page's editors that other journeys take: they need a live table or SSH session.
ELSEWHERE = {
    "database-export": "journeys_fields.py: the export dialog of a table of the services' PostgreSQL",
    "sftp-folder": "journeys_ssh.py: kept while the window is open (the session ends with it), named at the close",
}


def page_editors():
    """The editors the page's draft store lists."""
    with open(FORMS_SOURCE) as f:
        listed = re.search(r"FORM_EDITORS = \[([^\]]*)\]", f.read())
    check(listed, "FORM_EDITORS not found in %s" % FORMS_SOURCE)
    return re.findall(r'"([^"]+)"', listed.group(1))


def half_type(p, editor, text):
    """Shows the editor and types `text` over its field with real keys, until the page has them."""
    show, holds, _in_tab, _name = EDITORS[editor]
    field = show(p)
    field.click()
    x_keys(p, "ctrl+a")
    x_type(p, text)
    p.wait_for("%s holding %r" % (editor, text), lambda: holds(p) == text, 15)


def check_kept(p, editor, text, way):
    show, holds = EDITORS[editor][:2]
    show(p)
    try:
        p.wait_for("%s holding what was typed" % editor, lambda: holds(p) == text, 20)
    except Failure:
        p.shot("lost-%s-%s" % (editor, re.sub(r"\W+", "-", way)))
        raise Failure("%s lost %r through %s: it holds %r" % (editor, text, way, holds(p)))


def marker(way, editor):
    """A short text of its own for a way and an editor (each key typed costs the page a draft's
    update, a few tens of milliseconds of its processor): the way's initials and the editor's
    place among EDITORS."""
    initials = "".join(word[0] for word in re.sub(r"\W+", " ", way).split()).lower()
    return "%s %d" % (initials, list(EDITORS).index(editor))


# ---- the ways out inside the page: (name, take it) ----


def by_ctrl_tab(p, editor):
    x_keys(p, "ctrl+Tab")


def by_area_key(p, editor):
    x_keys(p, "ctrl+1")
    p.wait_for("the API area", lambda: find_all(p, ".api-sidebar"))


def palette_pick(p, command):
    """Runs a command of the palette by keys: Ctrl+K, its words typed, Return."""
    x_keys(p, "ctrl+k")
    field = p.wait_for("the palette", lambda: find_all(p, ".palette-input"))[0]
    p.wait_for("the palette's field focused", lambda: p.driver.switch_to.active_element == field, 10)
    x_type(p, command)
    p.wait_for("the palette's pick", lambda: command in text_of(p, "#palette-list"))
    x_keys(p, "Return")


def by_palette(p, editor):
    palette_pick(p, "Go to API")
    p.wait_for("the API area", lambda: find_all(p, ".api-sidebar") and not find_all(p, ".palette-input"))


def by_activity_bar(p, editor):
    find(p, "#activity-api").click()
    p.wait_for("the API area", lambda: find_all(p, ".api-sidebar"))


def by_workspace_switch(p, editor):
    here = status_workspace(p)
    menu_pick(p, "workspace-switcher", OTHER_WORKSPACE)
    p.wait_for("the other workspace", lambda: status_workspace(p) == OTHER_WORKSPACE)
    menu_pick(p, "workspace-switcher", here)
    p.wait_for("the workspace back", lambda: status_workspace(p) == here)


def by_ctrl_w(p, editor):
    tabs = len(find_all(p, ".tab"))
    _show, _holds, in_tab, name = EDITORS[editor]
    seen = x_keys_handled(p, "ctrl+w")
    if in_tab:
        p.wait_for("the question before the tab closes", lambda: "without saving" in modal_text(p), 10)
        asked = modal_text(p)
        check(name(CURRENT[editor]) in asked, "Ctrl+W in %s asks without naming it: %r" % (editor, asked))
        click(p, "Cancel", ".modal")
        p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    else:
        if not seen:
            time.sleep(1)
        check(not find_all(p, ".modal"), "Ctrl+W outside the tabs asked: %r" % modal_text(p))
    check(len(find_all(p, ".tab")) == tabs, "Ctrl+W in %s closed a tab" % editor)


WAYS_OUT = [
    ("Ctrl+Tab", by_ctrl_tab),
    ("an area key", by_area_key),
    ("the palette", by_palette),
    ("the activity bar", by_activity_bar),
    ("a workspace switch", by_workspace_switch),
    ("Ctrl+W", by_ctrl_w),
]

# What each editor holds now, as typed last.
CURRENT = {}


# ---- the journey ----


def step_the_lists(p):
    editors = page_editors()
    check(sorted(editors) == sorted([*EDITORS, *ELSEWHERE]), "the page's editors %r are not the journey's %r" % (editors, list(EDITORS)))


def step_set_up(p, state):
    wait_loaded(p)
    state["ws"] = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    state["name"] = status_workspace(p)
    for cmd, args in [("workspace_create", {"name": OTHER_WORKSPACE}),
                      ("workspace_environment_create", {"workspaceId": state["ws"], "name": ENVIRONMENT}),
                      ("flow_save", {"input": {"id": "", "workspaceId": state["ws"], "name": STEPPED, "revision": 0,
                                               "inputs": [], "steps": [{"id": "pause", "name": "Pause", "timeoutMs": 60000,
                                                                        "next": None, "kind": "wait", "durationMs": 10}]}}),
                      ("flow_save", {"input": {"id": "", "workspaceId": state["ws"], "name": RUN_FLOW, "revision": 0,
                                               "inputs": RUN_FLOW_INPUTS, "steps": [{"id": "pause", "name": "Pause", "timeoutMs": 60000,
                                                                                     "next": None, "kind": "wait", "durationMs": 10}]}}),
                      ("ssh_task_save", {"input": {"workspaceId": state["ws"], "name": TASK, "steps": [
                          {"name": "Greet", "stepType": "command", "position": 0, "enabled": True,
                           "configJson": {"command": "echo {{who}}"}}]}}),
                      # A workspace made is the active one: the journey's stays on screen.
                      ("workspace_set_active", {"workspaceId": state["ws"]})]:
        reply = p.invoke(cmd, args)
        check(reply.get("ok"), "%s: %r" % (cmd, reply))
    set_up_bundle(p, state["work"])
    p.driver.refresh()
    wait_loaded(p)
    banner = find_all(p, "#telemetry-banner")
    if banner:
        click(p, "Turn it off", "#telemetry-banner")


def step_every_editor_half_typed(p):
    for editor in EDITORS:
        text = marker("half typed", editor)
        half_type(p, editor, text)
        CURRENT[editor] = text
        if EDITORS[editor][2]:
            p.wait_for("the tab of %s marked" % editor, lambda: find_all(p, ".tab-selected .tab-unsaved"), 10)
    p.shots("every-editor-half-typed")
    answer_prompt(p)


def step_ways_out_inside_the_page(p):
    for way, take in WAYS_OUT:
        for editor in IN_PAGE:
            text = marker(way, editor)
            half_type(p, editor, text)
            CURRENT[editor] = text
            take(p, editor)
            check_kept(p, editor, text, way)
        print("   %s: every editor kept its text" % way, flush=True)


def type_all(p, way, editors=EDITORS):
    CURRENT.pop("prompt", None)
    for editor in editors:
        text = marker(way, editor)
        half_type(p, editor, text)
        CURRENT[editor] = text


def check_all(p, way):
    # The prompt typed into comes back by itself once the workspace is on screen, over the page.
    if "prompt" in CURRENT:
        try:
            p.wait_for("the prompt back", lambda: EDITORS["prompt"][1](p) == CURRENT["prompt"], 30)
        except Failure:
            p.shot("lost-prompt-%s" % re.sub(r"\W+", "-", way))
            raise Failure("the prompt lost %r through %s: it holds %r" % (CURRENT["prompt"], way, EDITORS["prompt"][1](p)))
        answer_prompt(p)
    for editor in IN_PAGE:
        check_kept(p, editor, CURRENT[editor], way)
    print("   %s: every editor kept its text" % way, flush=True)


def step_reload(p):
    type_all(p, "a reload")
    p.driver.refresh()
    wait_loaded(p)
    check_all(p, "a reload")


def step_title_bar_close(p, state):
    # An open prompt covers the title bar: its Close is clicked with the other editors typed.
    type_all(p, "the title bar's Close", IN_PAGE)
    pid = program_pid(p)
    find(p, ".window-buttons button[aria-label=Close]").click()
    wait_ended(p, pid, "the title bar's Close")


def step_back_after(way):
    def step(p):
        wait_loaded(p)
        check_all(p, way)
    return step


# More than the page's storage holds for every workspace's drafts (about 2.5 million characters),
# in words: a single word that long takes the engine half a minute to lay out each time it is shown.
PASTE = 3 * 1024 * 1024


# Every toast's text as it is shown, so that one is read however briefly it stays.
WATCH_TOASTS = """
window.journeyToasts = [];
new MutationObserver(() => {
  for (const t of document.querySelectorAll('.toasts .toast-text')) if (!journeyToasts.includes(t.textContent)) journeyToasts.push(t.textContent);
}).observe(document.body, {childList: true, subtree: true, characterData: true});
"""


def toast_says(p, text, what):
    p.wait_for(what, lambda: any(text in t for t in p.driver.execute_script("return window.journeyToasts || [];")), 20)


def ask_close_and_refuse(p):
    """The window manager's close: its question, refused; the window stays."""
    wm_close(p)
    p.wait_for("the question of the window manager's close", lambda: "Close Ostrel without saving?" in modal_text(p), 10)
    asked = modal_text(p)
    click(p, "Cancel", ".modal")
    p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    return asked


def step_paste_past_the_storage(p, state):
    """A paste larger than the page's storage holds is kept while the window is open, said at
    once and named at the close, and crowds out no other form: a name typed after it is on disk.
    A storage filled to its end refuses a write: that is said at once and named too."""
    shown_known_hosts = EDITORS["known-hosts"][0]
    field = shown_known_hosts(p)
    p.driver.execute_script(WATCH_TOASTS)
    p.driver.execute_script(
        "const f = arguments[0]; f.focus(); f.value = ('k'.repeat(79) + ' ').repeat(Math.ceil(arguments[1] / 80)).slice(0, arguments[1]);"
        "f.dispatchEvent(new Event('input', {bubbles: true}));", field, PASTE)
    toast_says(p, "too large to keep", "the paste said to be too large to keep")
    half_type(p, "api-environment", "qf2")
    forms = "ostrel.drafts.v1.forms." + state["ws"]
    p.wait_for("the name typed after the paste on disk", lambda: "qf2" in (p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '';", forms)), 10)
    for way in ("Ctrl+Tab", "an area key"):
        dict(WAYS_OUT)[way](p, "known-hosts")
        shown_known_hosts(p)
        check(len(EDITORS["known-hosts"][1](p)) == PASTE, "the paste was lost through %s" % way)
    asked = ask_close_and_refuse(p)
    check("The known_hosts text to import: it is too large to keep" in asked, "the close does not name the paste: %r" % asked)
    check("qf2" not in asked, "the close names the kept name: %r" % asked)
    # The storage filled to its end by something else: the next write of the forms fails.
    p.driver.execute_script(
        "let size = 1 << 21;"
        "for (let i = 0; size >= 64; i++) { try { localStorage.setItem('journey.filler.' + i, 'f'.repeat(size)); } catch { size >>= 1; } }")
    # Longer than what it replaces by more than the room left.
    half_type(p, "api-environment", "qf3 " + "typed into a full storage " * 8)
    toast_says(p, "is not kept after the window closes: the page's storage for drafts is full", "the refused write said")
    asked = ask_close_and_refuse(p)
    check("Environment “qf3 typed" in asked and "not kept after the window closes: the page's storage for drafts is full" in asked,
          "the close does not name the unwritten form: %r" % asked)
    p.driver.execute_script(
        "for (const key of Object.keys(localStorage)) if (key.startsWith('journey.filler.')) localStorage.removeItem(key);")
    for editor in ("known-hosts", "api-environment"):
        half_type(p, editor, CURRENT[editor])
    p.wait_for("the forms written again", lambda: CURRENT["api-environment"] in (p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '';", forms)), 10)
    print("   a paste past the storage's room and a full storage: said at once, named at the close", flush=True)


# Sets what a CodeMirror field of the tab holds through the browser's own text insertion.
SET_CODE = """
const f = document.querySelector(arguments[0] + ' .cm-content'); f.focus();
document.execCommand('selectAll');
document.execCommand('insertText', false, arguments[1]);
"""
# Pastes lines of 80 characters, that many in all, into a CodeMirror field as a person does: the
# editor takes the clipboard's text in one change, without laying it out in the page first.
PASTE_INTO_CODE = """
const f = document.querySelector(arguments[0] + ' .cm-content'); f.focus();
const data = new DataTransfer(); data.setData('text/plain', ('b'.repeat(79) + '\\n').repeat(Math.ceil(arguments[1] / 80)));
f.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
"""


def step_request_past_the_storage(p, state):
    """A request body larger than the page's storage holds is kept while the window is open,
    said at once and named at the close, and keeps no other request's tab from being written."""
    show_api_preferences(p)
    request_tab = p.driver.execute_script("return document.querySelector('.tab-selected .tab-button').id")
    name = find(p, "#tab-panel .api-name").get_attribute("value")
    find(p, "#api-section-body").click()
    kind = p.driver.execute_script("return document.querySelector(\"input[name='api-body-kind']:checked\").value")
    body = code_text(p, ".api-body-editor") if find_all(p, ".api-body-editor") else ""
    find(p, "input[name='api-body-kind'][value='text']").click()
    field_in(p, ".api-body-editor .cm-content")
    p.driver.execute_script(WATCH_TOASTS)
    p.driver.execute_script(PASTE_INTO_CODE, ".api-body-editor", PASTE)
    too_large = "Request “%s”: it is too large to keep" % name
    toast_says(p, too_large, "the body said to be too large to keep")
    # Another request, in a tab of its own: its draft is written beside the large one.
    x_keys(p, "ctrl+t")
    p.wait_for("a new tab", lambda: p.driver.execute_script("return document.querySelector('.tab-selected .tab-button').id") != request_tab)
    click(p, "New request", ".api-panel")
    field_in(p, "#api-url .cm-content")
    p.driver.execute_script(SET_CODE, "#api-url", "https://drafts.test/qr2")
    api = "ostrel.drafts.v1.api." + state["ws"]
    p.wait_for("the other request on disk", lambda: "drafts.test/qr2" in (p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '';", api)), 10)
    asked = ask_close_and_refuse(p)
    check(too_large in asked and "storage for drafts is full" not in asked, "the close does not name the body alone: %r" % asked)
    x_keys(p, "ctrl+w")
    p.wait_for("the question before the tab closes", lambda: "without saving" in modal_text(p), 10)
    click(p, "Close without saving", ".modal")
    p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    find(p, "#" + request_tab).click()
    field_in(p, ".api-body-editor .cm-content")
    p.driver.execute_script("document.querySelector('.api-body-editor .cm-content').focus();")
    x_keys(p, "ctrl+a")
    x_keys(p, "BackSpace")
    p.wait_for("the body emptied", lambda: code_text(p, ".api-body-editor") == "")
    if body:
        p.driver.execute_script(SET_CODE, ".api-body-editor", body)
    find(p, "input[name='api-body-kind'][value='%s']" % kind).click()
    tab_key = request_tab[len("tab-"):]
    p.wait_for("the request written again", lambda: tab_key in json.loads(p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '{}';", api)), 10)
    print("   a request body past the storage's room: said at once, named at the close, the other tab written", flush=True)


def step_secret_of_another_workspace(p, state):
    """A secret typed in one workspace, the window closed while another is shown: the close names it."""
    here = status_workspace(p)
    menu_pick(p, "workspace-switcher", OTHER_WORKSPACE)
    p.wait_for("the other workspace", lambda: status_workspace(p) == OTHER_WORKSPACE)
    show_page("database", ".db-sidebar", "Credentials", CREDENTIAL_LABEL)(p)
    secret = field_in(p, "form[aria-label='New credential'] input[name=secret]")
    secret.click()
    x_type(p, "s3cret-elsewhere")
    p.wait_for("the secret typed", lambda: secret.get_attribute("value") == "s3cret-elsewhere")
    menu_pick(p, "workspace-switcher", here)
    p.wait_for("the workspace back", lambda: status_workspace(p) == here)
    asked = ask_close_and_refuse(p)
    check("In workspace “%s”, Credential" % OTHER_WORKSPACE in asked and "password or secret is not kept" in asked,
          "the close from another workspace does not name the secret: %r" % asked)
    menu_pick(p, "workspace-switcher", OTHER_WORKSPACE)
    p.wait_for("the other workspace", lambda: status_workspace(p) == OTHER_WORKSPACE)
    show_page("database", ".db-sidebar", "Credentials", CREDENTIAL_LABEL)(p)
    secret = field_in(p, "form[aria-label='New credential'] input[name=secret]")
    check(secret.get_attribute("value") == "s3cret-elsewhere", "the secret was lost by the switch")
    secret.click()
    x_keys(p, "ctrl+a")
    x_keys(p, "BackSpace")
    p.wait_for("the secret gone", lambda: secret.get_attribute("value") == "")
    menu_pick(p, "workspace-switcher", here)
    p.wait_for("the workspace back", lambda: status_workspace(p) == here)
    print("   the close from another workspace named the secret typed there", flush=True)


def step_wm_close_asks_for_a_password(p):
    show = EDITORS["database-connection"][0]
    show(p)
    password = p.wait_for("the password field", lambda: find_all(p, "form.conn-form input[name=password]"))[0]
    password.click()
    x_type(p, "pw-typed-4e2a")
    p.wait_for("the password typed", lambda: password.get_attribute("value") == "pw-typed-4e2a")
    started = time.monotonic()
    wm_close(p)
    p.wait_for("the question of the window manager's close", lambda: "Close Ostrel without saving?" in modal_text(p), 10)
    asked = modal_text(p)
    check("Database connection “%s”" % CURRENT["database-connection"] in asked and "password" in asked,
          "the close question does not name the password typed: %r" % asked)
    p.shots("wm-close-asks")
    click(p, "Cancel", ".modal")
    p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    check(window_ids(p), "the window went after the close was refused")
    print("   the window manager's close asked after %.1f s" % (time.monotonic() - started), flush=True)
    password.click()
    x_keys(p, "ctrl+a")
    x_keys(p, "BackSpace")
    p.wait_for("the password gone", lambda: password.get_attribute("value") == "")


def step_wm_close_right_after_typing(p):
    # The close follows the last keys as soon as the page has them, before the drafts' own
    # delayed write. Keys the toolkit still holds for the page when the close arrives are not
    # the page's yet (the window passes them on one at a time, the close beside them), so
    # nothing can keep them: on a loaded machine the close overtook the last few.
    type_all(p, "the window manager's close")
    pid = program_pid(p)
    wm_close(p)
    wait_ended(p, pid, "the window manager's close")


def step_sigterm(p):
    type_all(p, "SIGTERM")
    pid = program_pid(p)
    os.kill(pid, signal.SIGTERM)
    wait_ended(p, pid, "SIGTERM")


def step_web_process_killed(p, state):
    p.first_service = p.driver.service
    p.program = program_pid(p)
    type_all(p, "the web process killed")
    # The page's process ends without a word: what its drafts wrote is what comes back.
    p.wait_for("the drafts written", lambda: all(CURRENT[e] in (p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '';", "ostrel.drafts.v1.forms." + state["ws"])) for e in CURRENT), 10)
    kill_page_process(p)
    attach_again(p)
    p.wait_for("the page back", lambda: status_workspace(p) not in ("", "No workspace"), 60)
    check_all(p, "the web process killed")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-form-drafts-")
    root = os.path.join(work, "root")
    state = {"work": work}
    runs = [
        [("the editors are the page's", step_the_lists),
         ("a second workspace and an environment", lambda p: step_set_up(p, state)),
         ("every editor half-typed, its tab marked", step_every_editor_half_typed),
         ("every way out inside the page, from every editor", step_ways_out_inside_the_page),
         ("a reload", step_reload),
         ("the title bar's Close right after typing", lambda p: step_title_bar_close(p, state))],
        [("back after the title bar's Close", step_back_after("the title bar's Close")),
         ("a paste past the storage's room, and a full storage", lambda p: step_paste_past_the_storage(p, state)),
         ("a request body past the storage's room", lambda p: step_request_past_the_storage(p, state)),
         ("a secret typed in another workspace, the close from this one", lambda p: step_secret_of_another_workspace(p, state)),
         ("the window manager's close asks while a typed password is not kept", step_wm_close_asks_for_a_password),
         ("the window manager's close right after the last keys", step_wm_close_right_after_typing)],
        [("back after the window manager's close", step_back_after("the window manager's close")),
         ("SIGTERM right after typing", step_sigterm)],
        [("back after SIGTERM", step_back_after("SIGTERM")),
         ("the web process killed", lambda p: step_web_process_killed(p, state))],
    ]
    passed = True
    index = 0
    for steps in runs:
        program = Program(binary, root, shots, dialog_answers(os.path.join(work, "bundle.json")))
        program.shot_index = index
        program.attached, program.program = [], None

        def walk():
            program.start()
            run_steps([(name, lambda step=step: step(program)) for name, step in steps])
        passed = run_guarded(program, walk, before_stop=lambda: stop_attached(program))
        index = program.shot_index
        if not passed:
            break
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
