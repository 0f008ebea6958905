#!/usr/bin/env python3
"""Every field a person types into keeps its text, found on the rendered page rather than from a
list of editors: through the real ostrel window under Xvfb, typed with real X keys (xdotool).

Usage: journeys_fields.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

Each screen of SCREENS is shown, and every text field, textarea and code editor the page draws
on it is found (FIELDS_ON_SCREEN reads the page; nothing here names a field) and typed into.
Then every way out inside the page is taken from it (Ctrl+Tab, an area key, the palette, Ctrl+W, a
workspace switch and back) and the screen is shown again: a field that lost its text fails, unless
the way out asked first (the question is refused, and the text must still be there). At the end
the web process is killed, and every screen shows what was typed last; then every screen is typed
into again before the window manager's close (a question it asks is agreed to), and again before
SIGTERM, and after each the program started again shows every screen with it. Fields left out,
and why, are NOT_TYPED: secret fields (their typed value is kept in memory only, and the window's
close names it), and inputs that take no typed text (check boxes, files, dates). Every loss is
listed before the journey fails.

The same run holds the other journeys of typed work: a saved flow opened over a typed new flow
(then the web process killed), the flow's conflict card, Save and Close tab by keys, the API
tree's keys, the prompts that take a name (the frame's keys wait while one is open; the web process
killed and SIGTERM bring it back with its typed name), and the Rename prompt at the window
manager's close (its typed name is kept, so the close does not name it).
"""

import atexit
import json
import os
import re
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
from contextlib import closing

from harness import (Failure, Program, button, check, click, find, find_all, journey_args, menu_pick, open_area,
                     run_guarded, run_steps, text_of, verdict)
from journeys_api import tree_item, type_code
from journeys_api_elsewhere import NOW
from journeys_db import psql, server
from journeys_exit import ended
from journeys_form_drafts import (ENVIRONMENT, OTHER_WORKSPACE, RUN_FLOW, RUN_FLOW_INPUTS, STEPPED,
                                  dialog_answers, flow_text, modal_text, palette_pick, set_up_bundle,
                                  show_api_environment, show_connection, show_environment, show_flow, show_flow_run,
                                  show_flow_step, show_page, show_task, show_variables, show_workspace_import, tab_titled,
                                  to_tab, wait_ended, window_ids, wm_close, x, x_keys, x_keys_handled, x_type)
from journeys_form_drafts import leave_api_environment
from journeys_page_process import attach_again, kill_page_process, program_pid, stop_attached
from journeys_workspace import status_workspace, wait_loaded

# The inputs the sweep does not type into, by what makes them so.
NOT_TYPED = {
    "password": "a secret: kept in memory only, named by the window's close",
    "checkbox": "no typed text", "radio": "no typed text", "file": "no typed text", "range": "no typed text",
    "color": "no typed text", "date": "no typed text", "time": "no typed text", "datetime-local": "no typed text",
    "month": "no typed text", "week": "no typed text", "hidden": "not shown", "submit": "a button",
    "button": "a button", "reset": "a button", "image": "a button",
}

# The fields the page draws inside `root` (and inside the open shadow roots there), each with a
# path from it (the same field when the screen is drawn again; ' >>> ' enters a shadow root) and
# how to read it.
FIELDS_ON_SCREEN = """
const root = document.querySelector(arguments[0]);
const skip = new Set(arguments[1]);
if (!root) return [];
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
const pathOf = (el) => {
  const parts = [];
  for (let at = el; at && at !== root;) {
    const up = at.parentElement || at.parentNode;
    const same = [...up.children].filter((c) => c.tagName === at.tagName);
    parts.unshift(at.tagName.toLowerCase() + ':nth-of-type(' + (same.indexOf(at) + 1) + ')');
    if (up instanceof ShadowRoot) { parts.unshift('>>>'); at = up.host; } else at = up;
  }
  return ':scope > ' + parts.join(' > ');
};
const within = (node) => [...node.querySelectorAll('*')].flatMap((el) => el.shadowRoot ? [el.shadowRoot, ...within(el.shadowRoot)] : []);
const out = [];
const left = [];
for (const el of [root, ...within(root)].flatMap((n) => [...n.querySelectorAll('input, textarea, .cm-content[contenteditable=true]')])) {
  if (!shown(el) || el.disabled || el.readOnly) continue;
  const type = el.tagName === 'INPUT' ? (el.getAttribute('type') || 'text').toLowerCase() : el.tagName.toLowerCase();
  const label = el.getAttribute('aria-label') || el.getAttribute('name') || el.id ||
    (el.closest('label') && el.closest('label').textContent.trim()) ||
    (el.closest('[aria-label]') && el.closest('[aria-label]').getAttribute('aria-label')) || type;
  if (skip.has(type)) { left.push(label + ' (' + type + ')'); continue; }
  out.push({ path: pathOf(el), label: label.slice(0, 60), code: el.classList.contains('cm-content'),
             lines: type === 'textarea', digits: type === 'number' || el.inputMode === 'numeric' });
}
return { fields: out, left };
"""

# The field at a path of FIELDS_ON_SCREEN.
AT_PATH = """
const at = (root, path) => {
  let node = root;
  for (const part of path.replace(/^:scope > /, '').split(' > ')) {
    if (!node) return null;
    if (part === '>>>') { node = node.shadowRoot; continue; }
    const [, tag, n] = /^([a-z0-9-]+):nth-of-type\((\d+)\)$/.exec(part);
    node = [...node.children].filter((c) => c.tagName.toLowerCase() === tag)[Number(n) - 1] || null;
  }
  return node;
};
"""

FIELD_TEXT = AT_PATH + """
const root = document.querySelector(arguments[0]);
const el = root && at(root, arguments[1]);
if (!el) return null;
if (el.classList.contains('cm-content')) return [...el.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n');
return el.value;
"""


def field_text(p, root, path):
    return p.driver.execute_script(FIELD_TEXT, root, path)


def field(p, root, path):
    return p.driver.execute_script(AT_PATH + "const r = document.querySelector(arguments[0]); return r && at(r, arguments[1]);",
                                   root, path)


# ---- the screens: (name, how it is shown, the element the fields are looked for in) ----


def api_request(section):
    def show(p):
        find(p, "#activity-api").click()
        p.wait_for("the API area", lambda: find_all(p, ".api-sidebar"))
        to_tab_of(p, "New request")
        show_collections(p)
        if not find_all(p, ".api-editor"):
            click(p, "New request", ".api-panel")
        TAB_OF.setdefault("New request", selected_tab(p))
        find(p, "#api-section-" + section).click()
        p.wait_for("the %s of the request" % section, lambda: find_all(p, "#api-section-%s[aria-selected=true]" % section))
    return with_rows(show, ".api-editor") if section in ("params", "headers") else show


def on_screen(show, rows_in=None):
    """A screen shown by one of the form journeys' helpers (which hands back its first field);
    with `rows_in`, a list of rows there gets a row to type in when it has none."""
    def shown(p):
        show(p)
        if rows_in and not [f for f in find_all(p, rows_in + " .kv-table input") if f.is_displayed()]:
            click(p, "Add", rows_in)
            p.wait_for("a row to type in", lambda: find_all(p, rows_in + " .kv-table input"))
    return shown


def with_rows(show, rows_in):
    return on_screen(show, rows_in)


# Saved requests of each auth kind and body kind with a field to type in, each in a tab of its
# own (a request holds one kind of each): (request name, section, auth, body kind, body).
TYPED_KINDS = [
    ("Basic auth", "auth", {"type": "basic", "username": "", "password": ""}, "none", None),
    ("API key auth", "auth", {"type": "api-key", "key": "", "value": "", "addTo": "header"}, "none", None),
    ("JSON body", "body", {"type": "none"}, "json", "{}"),
    ("Form body", "body", {"type": "none"}, "form-urlencoded", json.dumps([{"key": "", "value": "", "enabled": True}])),
    ("Multipart body", "body", {"type": "none"}, "multipart-form-data",
     json.dumps([{"type": "text", "id": "part-typed", "enabled": True, "key": "", "value": ""}])),
]
TYPED_KINDS_COLLECTION = "Kinds"


# The tab each request of the sweep is typed in, by its element's id: a tab is named after the
# request's name, which the sweep types into.
TAB_OF = {}


def selected_tab(p):
    return p.driver.execute_script("return document.querySelector('.tab-selected .tab-button')?.id || null;")


def to_tab_of(p, name):
    """Selects the tab the request `name` was typed in; false when it has none."""
    tab = TAB_OF.get(name)
    if not tab or not find_all(p, "#" + tab):
        return False
    if selected_tab(p) != tab:
        button = find(p, "#" + tab)
        p.driver.execute_script("arguments[0].scrollIntoView({block: 'nearest', inline: 'nearest'});", button)
        button.click()
        p.wait_for("the tab of %s" % name, lambda: selected_tab(p) == tab)
    return True


def show_collections(p):
    """The collections in the sidebar, the request editor beside them: from an environment's tab
    (it has one of its own), back to a request's."""
    p.two_frames()
    find(p, "#api-sidebar-collections").click()
    leave_api_environment(p)


def request_row(p, name):
    """The tree's row of a request of TYPED_KINDS_COLLECTION, the collection opened for it."""
    def row():
        return p.driver.execute_script(
            "return [...document.querySelectorAll('.api-tree .api-tree-item')]"
            ".find((r) => r.querySelector('.api-tree-name')?.textContent.trim() === arguments[0]) || null;", name)
    for _ in range(3):
        if row():
            break
        tree_item(p, TYPED_KINDS_COLLECTION).click()
        try:
            p.wait_for("the request %s in the tree" % name, row, 3)
        except Failure:
            continue
    return p.wait_for("the request %s in the tree" % name, row, 5)


def saved_request(name, section):
    """A saved request's section, in the request's own tab (opened from the tree into a new tab)."""
    def show(p):
        find(p, "#activity-api").click()
        p.wait_for("the API area", lambda: find_all(p, ".api-sidebar"))
        to_tab_of(p, name)
        show_collections(p)
        if TAB_OF.get(name) != selected_tab(p):
            before = selected_tab(p)
            x_keys(p, "ctrl+t")
            p.wait_for("a new tab", lambda: selected_tab(p) != before and not find_all(p, ".api-editor"))
            request_row(p, name).click()
            p.wait_for("the request %s in its tab" % name, lambda: text_of(p, ".tab-selected .tab-title") == name)
            TAB_OF[name] = selected_tab(p)
        p.wait_for("the request %s" % name, lambda: find_all(p, ".api-editor"))
        find(p, "#api-section-" + section).click()
        p.wait_for("the %s of %s" % (section, name), lambda: find_all(p, "#api-section-%s[aria-selected=true]" % section))
    return show


SCREENS = [
    ("the request's query parameters", api_request("params"), "#tab-panel"),
    ("the request's headers", api_request("headers"), "#tab-panel"),
    ("the request's scripts", api_request("scripts"), "#tab-panel"),
    ("the request's settings", api_request("settings"), "#tab-panel"),
    ("the API environment editor", on_screen(show_api_environment, ".api-environment-editor"), "#tab-panel"),
    ("the workspace's variables", on_screen(show_variables), "main.main"),
    ("an environment of the workspace", on_screen(show_environment), "main.main"),
    ("a new database connection", on_screen(show_connection("database", ".db-sidebar", "form.conn-form", "New connection")),
     "#tab-panel"),
    ("the credentials", on_screen(show_page("database", ".db-sidebar", "Credentials", "form[aria-label='New credential'] input[name=label]")),
     "#tab-panel"),
    ("a new SSH connection", on_screen(show_connection("ssh", ".ssh-sidebar", "form.ssh-conn-form", "New SSH connection")),
     "#tab-panel"),
    ("the host keys", on_screen(show_page("ssh", ".ssh-sidebar", "Host keys", "textarea[name=knownHosts]")), "#tab-panel"),
    ("a new task", on_screen(show_task), "main.main"),
    ("a new flow", on_screen(show_flow), "#tab-panel"),
    # The step form alone: text typed into the definition's JSON (the new flow's, above) makes it
    # no definition, which has no step form until it reads as one again.
    ("a saved flow's step form", on_screen(show_flow_step), "#tab-panel form.flow-add"),
    # Each auth kind and body kind that takes typed text, in a saved request of that kind.
    *[("the %s of the request %s" % (section, name), saved_request(name, section), "#tab-panel")
      for name, section, _auth, _kind, _body in TYPED_KINDS],
    # The settings' workspace import, its file picked: the name, a local file's path, a folder mapping.
    ("the workspace import", on_screen(show_workspace_import), "main.main .settings-body"),
    ("the Diagnostics page", lambda p: open_area(p, "activity-diagnostics", "#diag-command", "the Diagnostics page"),
     "section[aria-labelledby=diag-title] form"),
]

# ---- the screens of a live connection or a saved record to run: the services' PostgreSQL ----

LIVE_PG = "Fields PostgreSQL"
LIVE_TABLE = "fields_rows_%d" % os.getpid()
LIVE_ROW = "a row typed in the table browser"
# A table whose export dialog is typed into (another table's tab holds the typed row's dialog).
EXPORT_TABLE = LIVE_TABLE + "_export"

# A search or filter only narrows the list shown: what it holds is no work to keep.
NOT_TYPED.update({"search": "a search or filter: it only narrows the list shown"})

# Screens the sweep does not type into, and why (the query history is checked to have no field).
NOT_SWEPT = {
    "the SSH terminal": "not a field: its keys go to the server",
    "the database query history": "no field: its statements and saved SQL are picked, not typed",
}


def js_click(p, element):
    p.driver.execute_script("arguments[0].click();", element)


def tree_button(p, node, label):
    """A button of a row of the database tree (shown on hover or focus, pressed here without either)."""
    return p.wait_for("%s of %s" % (label, node), lambda: p.driver.execute_script(
        "const row = document.querySelector(arguments[0] + ' > .tree-row');"
        "return row && [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]) || null;",
        node, label))


PG_NODE = '.db-sidebar .tree-node[data-connection="%s"]' % LIVE_PG


def show_sql_editor(p):
    open_area(p, "activity-database", ".db-sidebar", "the database area")
    title = "SQL · " + LIVE_PG
    to_tab(p, title)
    if text_of(p, ".tab-selected .tab-title") != title:
        js_click(p, tree_button(p, PG_NODE, "SQL"))
        p.wait_for("the SQL editor's tab", lambda: text_of(p, ".tab-selected .tab-title") == title)
    p.wait_for("the SQL editor", lambda: p.driver.execute_script(
        "const h = document.querySelector('#tab-panel .sql-code'); return !!(h && h.shadowRoot && h.shadowRoot.querySelector('.cm-content'));"))


def show_table(p, table=LIVE_TABLE):
    open_area(p, "activity-database", ".db-sidebar", "the database area")
    to_tab(p, table)
    if text_of(p, ".tab-selected .tab-title") != table:
        label = find(p, PG_NODE + " > .tree-row > .tree-label")
        if label.get_attribute("aria-expanded") != "true":
            js_click(p, label)
        js_click(p, tree_button(p, '%s .tree-node[data-table="%s"]' % (PG_NODE, table), "Open"))
        p.wait_for("the table's tab", lambda: text_of(p, ".tab-selected .tab-title") == table)
    find(p, "#tab-panel .table-view input[name=filter]")


def show_export_dialog(p):
    """The export dialog of EXPORT_TABLE with a filter column chosen: opened the first time, and
    shown again by the page with the table once something is typed in it."""
    show_table(p, EXPORT_TABLE)
    if "the export dialog" not in TYPED and not find_all(p, "form.export-form"):
        click(p, "Export…", "#tab-panel .db-toolbar")
        column = find(p, "form.export-form select:not([name])")
        p.driver.execute_script("arguments[0].value = 'note'; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));", column)
    try:
        p.wait_for("the export dialog", lambda: find_all(p, "form.export-form input:not([disabled]).mono"), 10)
    except Failure:
        pass  # gone: the fields are found missing


def show_row_dialog(p):
    """The dialog of the table's first row: opened the first time, and shown again by the page after."""
    show_table(p)
    if LIVE_ROW not in TYPED and not find_all(p, "form.row-form"):
        find(p, "#tab-panel .grid-body .grid-row").click()
        click(p, "Edit row", "#tab-panel .table-view")
    try:
        p.wait_for("the row dialog", lambda: find_all(p, "form.row-form input"), 10)
    except Failure:
        pass  # gone: the fields are found missing


def show_ssh_history(p):
    open_area(p, "activity-ssh", ".ssh-sidebar", "the SSH area")
    to_tab(p, "SSH history")
    if not find_all(p, "#ssh-history-title"):
        click(p, "Command and terminal history", ".ssh-sidebar")
    find(p, "#ssh-history-title")


def show_task_steps(p):
    """The new task's editor with a step of every kind."""
    show_task(p)
    for kind in ("upload", "download"):
        if not find_all(p, ".task-form .task-step[data-step-type=%s]" % kind):
            js_click(p, button(p, kind.capitalize(), ".task-form .task-add"))  # under the sticky save bar
            find(p, ".task-form .task-step[data-step-type=%s]" % kind)


def past_row_dialog(show):
    """The typed row's dialog stays on screen, before the page, until it is saved or closed: the
    screens after it are reached through the palette (which opens over it) first."""
    def shown(p):
        if [m for m in find_all(p, ".modal form.row-form, .modal form.export-form") if m.is_displayed()]:
            palette_pick(p, "Go to API")
            p.wait_for("the row dialog left", lambda: not find_all(p, ".modal"))
        return show(p)
    return shown


LIVE_SCREENS = [
    ("the SQL editor of a PostgreSQL connection", show_sql_editor, "#tab-panel"),
    ("the table browser's toolbar", show_table, "#tab-panel .table-view .db-toolbar"),
    (LIVE_ROW, show_row_dialog, "form.row-form"),
    ("the export dialog", past_row_dialog(show_export_dialog), "form.export-form .form-grid"),
    ("the SSH command history", past_row_dialog(show_ssh_history), "#tab-panel"),
    ("a saved flow's run form", past_row_dialog(show_flow_run), "#tab-panel form.flow-inputs"),
    ("the steps of a task in its editor", past_row_dialog(show_task_steps), "main.main .task-form .task-steps"),
]
SCREENS += LIVE_SCREENS


def step_live_set_up(p, state):
    """The PostgreSQL connection with a table of two rows, and a saved flow with inputs."""
    pg = server("PG")
    for table in (LIVE_TABLE, EXPORT_TABLE):
        psql(pg, "CREATE TABLE %s (id serial PRIMARY KEY, note text); INSERT INTO %s (note) VALUES ('first'), ('second');"
             % (table, table))
        atexit.register(lambda table=table: psql(pg, "DROP TABLE IF EXISTS %s;" % table))
    for cmd, args in [("database_connection_save", {"input": {
                          "workspaceId": state["ws"], "name": LIVE_PG, "driver": "postgres", "host": pg["HOST"],
                          "port": int(pg["PLAIN_PORT"]), "database": pg["DB"], "username": pg["USER"], "sslMode": "disable",
                          "readOnly": False}, "secret": pg["PASSWORD"]}),
                      ("flow_save", {"input": {"id": "", "workspaceId": state["ws"], "name": RUN_FLOW, "revision": 0,
                                               "inputs": RUN_FLOW_INPUTS, "steps": [{"id": "pause", "name": "Pause",
                                                                                     "timeoutMs": 60000, "next": None,
                                                                                     "kind": "wait", "durationMs": 10}]}})]:
        reply = p.invoke(cmd, args)
        check(reply.get("ok"), "%s: %r" % (cmd, reply))
    # The query history has no field to type into: should it get one, it joins LIVE_SCREENS.
    open_area(p, "activity-database", ".db-sidebar", "the database area")
    click(p, "Query history and saved SQL", ".db-sidebar")
    find(p, "#history-title")
    found = p.driver.execute_script(FIELDS_ON_SCREEN, "#tab-panel", sorted(NOT_TYPED))
    check(not found["fields"] and not found["left"], "the query history has fields: %r" % found)
    print("   not swept: %s" % "; ".join("%s (%s)" % kv for kv in NOT_SWEPT.items()), flush=True)


def row_fields(p):
    return p.driver.execute_script("return [...document.querySelectorAll('form.row-form input')].map((i) => i.value);")


def step_row_of_deleted_connection(p, state):
    """A click beside the dialog of the typed row leaves it open as typed. The connection deleted
    elsewhere while its table's tab holds the row: the tab says so, shows the row as typed and
    keeps its mark until the row is discarded."""
    show_row_dialog(p)
    marks = [mark for _path, _label, _text, mark in TYPED[LIVE_ROW]]
    check(marks, "no row was typed")
    typed = p.wait_for("the typed row's dialog", lambda: row_fields(p), 10)

    def click_beside():
        """The mouse pressed on the backdrop, at the page's left edge beside the dialog."""
        x(p, "mousemove", "--window", str(window_ids(p)[0]), "12", "300", "click", "1")
    # The palette over it is a picker: a click beside it closes it.
    x_keys(p, "ctrl+k")
    p.wait_for("the palette", lambda: find_all(p, ".palette-input"), 10)
    click_beside()
    p.wait_for("the palette closed by a click beside it", lambda: not find_all(p, ".palette-input"), 10)
    click_beside()
    time.sleep(0.5)
    check(row_fields(p) == typed, "a click beside the row dialog left %r of the row typed as %r" % (row_fields(p), typed))
    listed = p.invoke("database_connections_list", {"workspaceId": state["ws"]})
    check(listed.get("ok"), "database_connections_list: %r" % listed)
    reply = p.invoke("database_connection_delete", {"workspaceId": state["ws"], "connectionId": next(
        c["id"] for c in listed["value"] if c["name"] == LIVE_PG)})
    check(reply.get("ok"), "database_connection_delete: %r" % reply)
    p.wait_for("the tab to say the connection was deleted",
               lambda: "“%s” was deleted" % LIVE_PG in text_of(p, "#tab-panel .kept-row [role=status]"), 20)
    p.wait_for("the toast to say the row is kept", lambda: "row typed for it" in text_of(p, ".toasts"), 10)
    shown = p.driver.execute_script("return [...document.querySelectorAll('#tab-panel .kept-row input')].map((i) => i.value);")
    check(all(any(m in v for v in shown) for m in marks), "the kept row shows %r, typed %r" % (shown, marks))
    check(find_all(p, ".tab-selected .tab-unsaved"), "the tab of the kept row is not marked")
    p.shot("row-of-a-deleted-connection")
    click(p, "Discard", "#tab-panel .kept-row")
    p.wait_for("the question", lambda: "Discard the row?" in modal_text(p), 10)
    click(p, "Discard", ".modal")
    p.wait_for("the row gone", lambda: not find_all(p, "#tab-panel .kept-row") and not find_all(p, ".tab-selected .tab-unsaved"), 10)
    print("   the connection deleted elsewhere: its tab showed the typed row until it was discarded", flush=True)


AREA_KEYS = {"api": "ctrl+2", "other": "ctrl+1"}


def away_by_area_key(p, screen):
    in_api = bool(find_all(p, ".api-sidebar"))
    x_keys(p, AREA_KEYS["api" if in_api else "other"])
    p.wait_for("another area", lambda: bool(find_all(p, ".api-sidebar")) != in_api or not in_api)


def away_by_ctrl_tab(p, screen):
    if not x_keys_handled(p, "ctrl+Tab"):
        time.sleep(0.3)


def away_by_palette(p, screen):
    palette_pick(p, "Go to Flows" if not find_all(p, ".flows-panel") else "Go to API")
    p.wait_for("the palette gone", lambda: not find_all(p, ".palette-input"))


def away_by_ctrl_w(p, screen):
    """Ctrl+W: the tab closes only after a question (refused here), or not at all outside the tabs."""
    # A question comes in the frames that follow the key, or not at all.
    seen = x_keys_handled(p, "ctrl+w")
    try:
        p.wait_for("a question", lambda: "without saving" in modal_text(p), 0.5 if seen else 3)
    except Failure:
        return None
    asked = modal_text(p)
    click(p, "Cancel", ".modal")
    p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    return asked


def away_by_workspace_switch(p, screen):
    # A dialog covers the switcher, and the frame's keys but the palette wait while it is open:
    # the person leaves it through the palette first.
    if [b for b in find_all(p, ".modal-backdrop") if b.is_displayed()]:
        away_by_palette(p, screen)
    here = status_workspace(p)
    menu_pick(p, "workspace-switcher", OTHER_WORKSPACE)
    p.wait_for("the other workspace", lambda: status_workspace(p) == OTHER_WORKSPACE)
    # The other workspace's connections read before the way back (a quick way back drops them
    # unread): that they lack this workspace's says nothing of its tabs.
    if find_all(p, ".db-sidebar"):
        p.wait_for("the other workspace's connections", lambda: not find_all(p, PG_NODE), 15)
    menu_pick(p, "workspace-switcher", here)
    p.wait_for("the workspace back", lambda: status_workspace(p) == here)


WAYS_OUT = [
    ("Ctrl+Tab", away_by_ctrl_tab),
    ("an area key", away_by_area_key),
    ("the palette", away_by_palette),
    ("Ctrl+W", away_by_ctrl_w),
    ("a workspace switch and back", away_by_workspace_switch),
]

# What each screen's fields hold as typed last: screen name -> [(path, label, text)].
TYPED = {}
LOST = []
COUNTS = {"fields": 0, "left": set()}


def type_into(p, name, root, tag=None):
    """Types a mark of its own at the end of every field found on the screen (`tag` marks a
    later round of typing, into fields that hold an earlier one)."""
    found = p.driver.execute_script(FIELDS_ON_SCREEN, root, sorted(NOT_TYPED))
    # A screen whose fields are all left out types nothing, but names them.
    check(found and (found["fields"] or found["left"]), "no field found on %s" % name)
    COUNTS["left"].update(found["left"])
    typed = []
    for index, f in enumerate(found["fields"]):
        el = field(p, root, f["path"])
        if el is None:
            continue  # drawn away by what was typed before (a row that moved)
        before = field_text(p, root, f["path"]) or ""
        at = len(TYPED) if tag is None else [n for n, _s, _r in SCREENS].index(name)
        digits, letter = tag or ("", "m")
        mark = ("%s%d%d" % (digits, at, index)) if f["digits"] else " %s%d%d" % (letter, at, index)
        try:
            el.click()
        except Exception:
            p.driver.execute_script("arguments[0].focus();", el)
        x_keys(p, "ctrl+End" if f["code"] or f["lines"] else "End")
        x_type(p, mark)
        try:
            p.wait_for("%s of %s typed" % (f["label"], name), lambda: mark in (field_text(p, root, f["path"]) or ""), 5)
        except Failure:
            print("   %s: %s takes no such text (%r)" % (name, f["label"], field_text(p, root, f["path"])), flush=True)
            continue
        typed.append((f["path"], f["label"], field_text(p, root, f["path"]) or before + mark, mark))
    TYPED[name] = typed
    COUNTS["fields"] += len(typed)
    return typed


def check_screen(p, name, show, root, way):
    show(p)
    for path, label, _text, mark in TYPED[name]:
        try:
            p.wait_for("%s of %s" % (label, name), lambda: mark in (field_text(p, root, path) or ""), 10)
        except Failure:
            p.shot("lost-%s-%s" % (re.sub(r"\W+", "-", name), re.sub(r"\W+", "-", way)))
            LOST.append("%s: %s lost its text through %s (it holds %r)" % (name, label, way, field_text(p, root, path)))


def step_every_field_every_way_out(p):
    for name, show, root in SCREENS:
        show(p)
        typed = type_into(p, name, root)
        for way, take in WAYS_OUT:
            take(p, name)
            check_screen(p, name, show, root, way)
        print("   %s: %d fields, every way out" % (name, len(typed)), flush=True)


def step_web_process_killed(p):
    kill_and_attach(p)
    for name, show, root in SCREENS:
        check_screen(p, name, show, root, "the web process killed")
    print("   the web process killed: every screen shown again", flush=True)


def step_none_lost(p):
    check(not LOST, "fields lost their text without a question:\n  " + "\n  ".join(LOST))


def step_nothing_lost(p):
    print("   %d fields typed into; not typed: %s" % (COUNTS["fields"], ", ".join(sorted(COUNTS["left"])) or "none"), flush=True)
    step_none_lost(p)


# ---- the ways that end the program: each screen typed into again, the program ended, and started
# again on the same data; the one start after each end shows every screen ----

ENDS = {"the window manager's close": ("5", "c"), "SIGTERM": ("6", "t")}


def the_program(p):
    if getattr(p, "first_service", None) is None:
        p.first_service = p.driver.service
    return p.program or program_pid(p)


def type_every_screen(p, way):
    for name, show, root in SCREENS:
        show(p)
        before = TYPED[name]
        type_into(p, name, root, tag=ENDS[way])
        # A field typed before and not found now is still checked for what it held.
        found = {path for path, *_ in TYPED[name]}
        TYPED[name] += [t for t in before if t[0] not in found]


def step_wm_close(p):
    type_every_screen(p, "the window manager's close")
    pid = the_program(p)
    wm_close(p)
    # The typed work is kept: the window closes without a question, or after one that is agreed to.
    started = time.monotonic()
    while not ended_or_asked(p, pid):
        check(time.monotonic() - started < 30, "the program still runs 30 s after the window manager's close")
        time.sleep(0.1)
    if find_all_quiet(p, ".modal"):
        print("   the close asked: %s" % modal_text(p), flush=True)
        click(p, "Close without saving", ".modal")
    wait_ended(p, pid, "the window manager's close")
    p.program = None  # ended: nothing left to stop


def ended_or_asked(p, pid):
    return ended(pid) or bool(find_all_quiet(p, ".modal"))


def find_all_quiet(p, css):
    try:
        return find_all(p, css)
    except Exception:
        return []


def step_sigterm(p, state):
    type_every_screen(p, "SIGTERM")
    # A prompt typed into is open at the end too: its draft is written by then, as the screens' are.
    index, typed = PROMPT_AT_SIGTERM
    type_prompt(p, state, index, typed)
    prompt_draft_written(p, state, typed)
    pid = the_program(p)
    os.kill(pid, signal.SIGTERM)
    wait_ended(p, pid, "SIGTERM")
    p.program = None


def step_every_screen_after(way):
    def step(p):
        wait_loaded(p)
        # The stored layout comes back with its tabs and puts the area of the selected one on
        # screen: an area picked before that is not the one shown after.
        p.wait_for("the tabs back", lambda: len(find_all(p, ".tab")) > 1 and find_all(p, ".tab-selected"), 60)
        for name, show, root in SCREENS:
            check_screen(p, name, show, root, way)
        print("   %s: every screen shown again" % way, flush=True)
    return step


# ---- the other journeys of typed work ----

OTHER_FLOW = "Other flow"


def active(p):
    """What holds the keyboard: its tag, classes and text."""
    return p.driver.execute_script(
        "const a = document.activeElement; return a ? [a.tagName.toLowerCase(), a.className || '', "
        "(a.textContent || '').trim().slice(0, 80), a.getAttribute('data-node') || ''] : null;")


def flow_tabs(p):
    return p.driver.execute_script(
        "return [...document.querySelectorAll('.tab')].filter((t) => t.querySelector('.tab-kind-flow'))"
        ".map((t) => t.querySelector('.tab-title').textContent);")


def open_from_sidebar(p, name):
    p.wait_for("%s in the sidebar" % name, lambda: [b for b in find_all(p, ".flow-list-item")
                                                    if b.get_attribute("data-flow") == name])[0].click()


def step_saved_flow_over_typed_new_flow(p, state):
    show_flow(p)
    new_text = flow_text(p)
    check(TYPED["a new flow"] and TYPED["a new flow"][0][3] in new_text, "the new flow holds no typed text: %r" % new_text)
    before = flow_tabs(p)
    open_from_sidebar(p, OTHER_FLOW)
    p.wait_for("the saved flow in a tab of its own", lambda: text_of(p, ".tab-selected .tab-title") == OTHER_FLOW)
    check(len(flow_tabs(p)) == len(before) + 1 and "New flow" in flow_tabs(p),
          "the saved flow did not open beside the typed new flow: %r, then %r" % (before, flow_tabs(p)))
    # Typed over it, the definition no longer reads as JSON: the questions still call it by its name.
    editor = field_in_page(p, "#tab-panel .flow-json-editor .cm-content")
    editor.click()
    x_keys(p, "ctrl+End")
    x_type(p, " typed-over")
    p.wait_for("the saved flow typed over", lambda: "typed-over" in flow_text(p))
    # Opened again from the new flow's tab, it is shown in its own tab.
    to_tab(p, "New flow")
    open_from_sidebar(p, OTHER_FLOW)
    p.wait_for("the saved flow's tab", lambda: text_of(p, ".tab-selected .tab-title") == OTHER_FLOW)
    check(len(flow_tabs(p)) == len(before) + 1, "opening it again made another tab: %r" % flow_tabs(p))
    x_keys(p, "ctrl+w")
    p.wait_for("the question before the tab closes", lambda: "without saving" in modal_text(p), 10)
    asked = modal_text(p)
    check("Flow “%s”" % OTHER_FLOW in asked and "Flow “Flow”" not in asked, "the question names it otherwise: %r" % asked)
    p.shot("saved-flow-over-typed-new-flow")
    click(p, "Cancel", ".modal")
    p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    # The web process killed: each tab shows the flow it names, with what was typed in it. It
    # ends without a word: what its drafts wrote is what comes back.
    p.wait_for("the drafts written", lambda: "typed-over" in p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '';", "ostrel.drafts.v1.forms." + state["ws"]), 10)
    # And the tabs: the layout is written a moment after it changes.
    p.wait_for("the layout saved", lambda: p.driver.execute_script(
        "return [...document.querySelectorAll('.status-item[role=status]')].some((s) => s.textContent === 'Layout saved');"),
        10)
    kill_and_attach(p)
    open_area(p, "activity-flows", ".flows-panel", "the Flows area")
    for title, typed in [(OTHER_FLOW, "typed-over"), ("New flow", TYPED["a new flow"][0][3])]:
        p.wait_for("the tab %s" % title, lambda: tab_titled(p, title))
        to_tab(p, title)
        try:
            p.wait_for("%s with its typed text" % title, lambda: typed in flow_text(p), 20)
        except Failure:
            raise Failure("%s came back without its typed text: the tabs %r, the stored forms %r" % (title, p.driver.execute_script(
                "return [...document.querySelectorAll('.tab')].map((t) => [t.id, t.querySelector('.tab-title').textContent]);"),
                p.driver.execute_script(
                    "const f = JSON.parse(localStorage.getItem('ostrel.drafts.v1.forms.' + arguments[0]) || '{}');"
                    "return Object.entries(f).map(([k, d]) => [k, d.tabId, d.title]);", state["ws"])))
    print("   the saved flow opened beside the typed new flow; both came back in their own tabs", flush=True)


def field_in_page(p, css):
    return p.wait_for("the field " + css, lambda: next((f for f in find_all(p, css) if f.is_displayed()), None))


def press_by_keys(p, element):
    p.driver.execute_script("arguments[0].focus();", element)
    x_keys(p, "Return")


def step_conflict_card(p, state):
    to_tab(p, OTHER_FLOW)
    stored = state["other"]
    # The definition as the person types it: the stored one, renamed.
    type_code(p, "#tab-panel .flow-json-editor", json.dumps({**stored, "name": OTHER_FLOW + " (mine)"}, indent=2))
    # Saved elsewhere meanwhile.
    reply = p.invoke("flow_save", {"input": {**stored, "name": OTHER_FLOW + " changed elsewhere"}})
    check(reply.get("ok"), "the save elsewhere: %r" % reply)
    x_keys(p, "ctrl+s")
    load = p.wait_for("the conflict card", lambda: next((b for b in find_all(p, ".flow-refusal button")
                                                        if "Load the stored version" in b.text), None), 20)
    mine = flow_text(p)
    press_by_keys(p, load)
    p.wait_for("the question before the typed text goes", lambda: "Load the stored version?" in modal_text(p), 10)
    p.shot("conflict-card-asks")
    x_keys(p, "Escape")
    p.wait_for("the question gone", lambda: not find_all(p, ".modal"))
    check(flow_text(p) == mine, "the typed definition changed on a refused question")
    press_by_keys(p, find_all(p, ".flow-refusal button")[0])
    p.wait_for("the question again", lambda: "Load the stored version?" in modal_text(p), 10)
    click(p, "Discard my changes", ".modal")
    p.wait_for("the stored version", lambda: OTHER_FLOW + " changed elsewhere" in flow_text(p), 20)
    p.wait_for("the keyboard in the definition", lambda: "cm-content" in (active(p) or ["", ""])[1], 10)
    print("   the conflict card asked, and the keyboard stayed in the definition", flush=True)


def step_save_and_close_by_keys(p, state):
    # The API environment editor: Save pressed by keys keeps the keyboard on it.
    show_api_environment(p)
    save = button_in(p, ".api-environment-actions", "Save")
    press_by_keys(p, save)
    p.wait_for("the environment saved", lambda: save.get_attribute("aria-disabled") == "true", 20)
    time.sleep(0.5)
    check((active(p) or [""])[0] == "button" and active(p)[2] == "Save", "Save by keys left the keyboard at %r" % (active(p),))
    # The request editor likewise.
    api_request("params")(p)
    save = p.wait_for("the request's Save", lambda: next((b for b in find_all(p, ".api-url-row button")
                                                         if b.text == "Save"), None))
    press_by_keys(p, save)
    p.wait_for("the request saved", lambda: save.get_attribute("aria-disabled") == "true", 20)
    time.sleep(0.5)
    check((active(p) or [""])[0] == "button" and active(p)[2] == "Save", "Save by keys left the keyboard at %r" % (active(p),))
    # The palette's Close tab: the keyboard goes on into the tab that takes its place.
    x_keys(p, "ctrl+t")
    p.wait_for("a new tab", lambda: find_all(p, ".tab-selected"))
    tabs = len(find_all(p, ".tab"))
    palette_pick(p, "Close tab")
    p.wait_for("the tab closed", lambda: len(find_all(p, ".tab")) == tabs - 1)
    p.wait_for("the keyboard in the tab on screen", lambda: (active(p) or ["body"])[0] != "body" and
               p.driver.execute_script("return !!document.activeElement.closest('#tab-panel, .tabs');"), 10)
    print("   Save and Close tab by keys kept the keyboard", flush=True)


def button_in(p, within, label):
    return p.wait_for("the button %s" % label, lambda: next((b for b in find_all(p, within + " button") if b.text == label), None))


TREE_SIZE = 50_000


def step_tree_keys(p, state):
    # A collection of 50,000 requests, written as another process would.
    rows = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count}) "
            "INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at) "
            "SELECT 'bulk-' || i, '{ws}', CASE WHEN i = {count} THEN 'Zulu last' ELSE printf('request %05d', i) END, "
            "'bulk-col', 'GET', 'https://api.test/' || i, '{now}', '{now}' FROM n;")
    with closing(sqlite3.connect(state["file"], timeout=10, isolation_level=None)) as db:
        db.executescript("BEGIN;"
                         "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) "
                         "VALUES ('bulk-col', '{ws}', 'Bulk', '{now}', '{now}');".format(ws=state["ws"], now=NOW) +
                         rows.format(count=TREE_SIZE, ws=state["ws"], now=NOW) + "COMMIT;")
    p.driver.refresh()
    wait_loaded(p)
    find(p, "#activity-api").click()
    find(p, "#api-sidebar-collections").click()
    # Read with its 50,000 requests after the reload: on a loaded machine that takes a while.
    bulk = tree_item(p, "Bulk", 90)
    if "request 00001" not in text_of(p, ".api-tree"):
        bulk.click()
    p.wait_for("its requests", lambda: "request 00001" in text_of(p, ".api-tree"), 60)
    first = p.driver.execute_script("return document.querySelector('.api-tree [data-node]').getAttribute('data-node');")
    p.driver.execute_script("document.querySelector('.api-tree [data-node]').focus();")
    p.wait_for("the first row focused", lambda: (active(p) or ["", "", "", ""])[3] == first, 5)

    def at(test, what):
        p.wait_for(what, lambda: test(active(p) or ["", "", "", ""]), 5)

    def last_row(a):
        # The last row of the tree: no row drawn after it, the tree scrolled to its end.
        return a[3] != "" and p.driver.execute_script(
            "const rows = [...document.querySelectorAll('.api-tree [data-node]')]; const t = document.querySelector('.api-tree');"
            "return rows[rows.length - 1] === document.activeElement && t.scrollTop + t.clientHeight >= t.scrollHeight - 2;")

    started = time.monotonic()
    x_keys(p, "End")
    at(last_row, "End at the last of %d rows" % TREE_SIZE)
    end_took = time.monotonic() - started
    x_keys(p, "Home")
    at(lambda a: a[3] == first, "Home at the first row")
    x_type(p, "zu")
    at(lambda a: "Zulu last" in a[2], "typed letters at the row starting with them")
    x_keys(p, "Home")
    at(lambda a: a[3] == first, "Home again")
    time.sleep(1)  # the letters before are done with
    x_type(p, "req")
    at(lambda a: "request 00001" in a[2], "typed letters at the next row starting with them")
    print("   the tree of %d requests: End took %.2f s; Home, End and typed letters move" % (TREE_SIZE, end_took), flush=True)
    step_tree_pages(p, first)


# The focused row of the tree, its index among the rows, and whether it is in view.
TREE_FOCUS = """
const t = document.querySelector('.api-tree');
const a = document.activeElement;
if (!t || !a || !a.matches('.api-tree [data-node]')) return null;
const rows = [...t.querySelectorAll('[data-node]')];
const box = a.getBoundingClientRect(), view = t.getBoundingClientRect();
return {node: a.getAttribute('data-node'), top: t.scrollTop, shown: box.top >= view.top - 1 && box.bottom <= view.bottom + 1};
"""


def step_tree_pages(p, first):
    """PageDown and PageUp move the focused row with the view; a row scrolled away hands the
    keyboard to one in view; after the page starts again with the open request out of view,
    Tab reaches a row."""
    def focused():
        return p.driver.execute_script(TREE_FOCUS)
    x_keys(p, "Home")
    p.wait_for("Home", lambda: (focused() or {}).get("node") == first, 5)
    seen = [focused()]
    for key in ("Next", "Next", "Next"):
        x_keys(p, key)
        p.wait_for("PageDown moving the focused row", lambda: (focused() or {}).get("node") not in (None, seen[-1]["node"]), 5)
        seen.append(focused())
        check(seen[-1]["shown"], "PageDown left the focused row out of view: %r" % seen)
    check(seen[-1]["top"] > seen[0]["top"], "the view did not follow PageDown: %r" % seen)
    x_keys(p, "Prior")
    p.wait_for("PageUp moving the focused row back", lambda: (focused() or {}).get("node") == seen[-2]["node"], 5)
    check(focused()["shown"], "PageUp left the focused row out of view: %r" % focused())
    # The view scrolled far from the focused row (the wheel, a scroll bar): the keyboard stays in the tree.
    p.driver.execute_script("const t = document.querySelector('.api-tree'); t.scrollTop = t.scrollHeight / 2;")
    p.wait_for("the keyboard on a row in view", lambda: (focused() or {}).get("shown"), 5)
    x_keys(p, "Down")
    p.wait_for("the arrows going on from there", lambda: (focused() or {}).get("shown") and
               focused()["top"] > p.driver.execute_script("return document.querySelector('.api-tree').scrollHeight / 2 - 100;"), 5)
    # The last request opened, then the page started again: the tree shows its top, the open request far below.
    time.sleep(1)  # the letters before are done with
    x_type(p, "zu")
    p.wait_for("the last request", lambda: "Zulu last" in ((active(p) or ["", "", ""])[2]), 5)
    x_keys(p, "Return")
    p.wait_for("the request opened", lambda: text_of(p, ".tab-selected .tab-title") == "Zulu last", 20)
    p.driver.refresh()
    wait_loaded(p)
    find(p, "#activity-api").click()
    find(p, "#api-sidebar-collections").click()
    bulk = tree_item(p, "Bulk", 90)
    if "request 00001" not in text_of(p, ".api-tree"):
        bulk.click()
    p.wait_for("its requests", lambda: "request 00001" in text_of(p, ".api-tree"), 60)
    # The tree scrolled away from the open request, as a restored scroll leaves it: one Tab from
    # the toolbar is on a row in view (the rows' menu buttons are no Tab stops).
    p.driver.execute_script("const t = document.querySelector('.api-tree'); t.scrollTop = t.scrollHeight / 3;")
    time.sleep(0.5)
    import_button = button_in(p, ".api-tree-toolbar", "Import…")
    p.driver.execute_script("arguments[0].focus();", import_button)
    x_keys(p, "Tab")
    p.wait_for("Tab on a row of the tree after the new start", lambda: (focused() or {}).get("shown"), 5)
    start = focused()["node"]
    x_keys(p, "shift+F10")
    p.wait_for("the row's menu by its key", lambda: find_all(p, "[role=menu]"), 5)
    x_keys(p, "Escape")
    p.wait_for("the menu closed", lambda: not find_all(p, "[role=menu]"), 5)
    p.wait_for("the keyboard back on the row from its menu", lambda: (focused() or {}).get("node") == start, 5)
    x_keys(p, "Next")
    p.wait_for("PageDown after the new start", lambda: (focused() or {}).get("node") not in (None, start), 5)
    x_keys(p, "Prior")
    p.wait_for("PageUp after the new start", lambda: (focused() or {}).get("node") == start, 5)
    print("   PageDown, PageUp, a scroll away and Tab after the page started again keep the keyboard on a row", flush=True)


def step_rename_prompt_at_close(p, state):
    menu_pick(p, "workspace-switcher", "Rename…")
    field = p.wait_for("the Rename prompt", lambda: next((f for f in find_all(p, ".modal input") if f.is_displayed()), None))
    x_keys(p, "ctrl+a")
    x_type(p, "Renamed at the close")
    p.wait_for("the name typed", lambda: field.get_attribute("value") == "Renamed at the close")
    p.shot("rename-prompt-at-close")
    # Its typed name is kept as a draft: the close names it no more, and ends the program, or
    # asks for other work only.
    pid = the_program(p)
    wm_close(p)
    started = time.monotonic()
    while not ended(pid) and "Close Ostrel without saving?" not in modal_text_quiet(p):
        check(time.monotonic() - started < 30, "the program still runs 30 s after the window manager's close")
        time.sleep(0.1)
    if not ended(pid):
        asked = modal_text(p)
        check("name typed is not kept" not in asked and "Rename workspace" not in asked,
              "the close question names the kept prompt: %r" % asked)
        click(p, "Close without saving", ".modal")
    wait_ended(p, pid, "the window manager's close")
    p.program = None
    print("   the window manager's close did not name the Rename prompt, whose name is kept", flush=True)


def modal_text_quiet(p):
    try:
        return modal_text(p)
    except Exception:
        return ""


def set_up_kinds_and_workspace(p, state):
    """The saved requests of TYPED_KINDS, and a second workspace to switch to and back."""
    reply = p.invoke("api_collection_create", {"workspaceId": state["ws"], "name": TYPED_KINDS_COLLECTION})
    check(reply.get("ok"), "the collection: %r" % reply)
    state["kinds"] = reply["value"]["id"]
    for name, _section, auth, kind, body in TYPED_KINDS:
        reply = p.invoke("api_request_save", {"input": {
            "workspaceId": state["ws"], "name": name, "collectionId": state["kinds"], "parentFolderId": None,
            "authJson": json.dumps(auth), "method": "POST", "url": "https://api.test/kinds", "headers": [], "query": [],
            "body": body, "bodyKind": kind, "timeoutMs": None, "preRequestScript": None, "postResponseScript": None}})
        check(reply.get("ok"), "the request %s: %r" % (name, reply))
    # A workspace made is the active one: the journey's goes back on screen.
    for cmd, args in [("workspace_create", {"name": OTHER_WORKSPACE}), ("workspace_set_active", {"workspaceId": state["ws"]})]:
        reply = p.invoke(cmd, args)
        check(reply.get("ok"), "%s: %r" % (cmd, reply))
    set_up_bundle(p, state["work"])


# ---- the prompts that take typed text (other than Rename, above): while one is open the frame's
# keys wait, so it stays with its text; its typed text is kept as a draft, so the web process
# killed and SIGTERM bring the prompt back with it ----


def api_tree(p):
    open_area(p, "activity-api", ".api-sidebar", "the API area")
    find(p, "#api-sidebar-collections").click()


def api_environments(p):
    open_area(p, "activity-api", ".api-sidebar", "the API area")
    find(p, "#api-sidebar-environments").click()


PROMPTS = [
    ("New collection", lambda p, state: (api_tree(p), click(p, "Collection", ".api-tree-toolbar"))),
    ("New folder", lambda p, state: (api_tree(p), menu_pick(p, "api-menu-" + state["kinds"], "New folder"))),
    ("New environment", lambda p, state: (api_environments(p), click(p, "Environment", ".api-environments"))),
    ("New workspace", lambda p, state: menu_pick(p, "workspace-switcher", "New workspace…")),
    ("New environment", lambda p, state: menu_pick(p, "environment-selector", "New environment…")),
]
PROMPT_KEYS = ["ctrl+Tab", "ctrl+1", "ctrl+2", "ctrl+w", "ctrl+t"]


def prompt_field(p, title, timeout=10):
    return p.wait_for("the prompt %s" % title, lambda: next(
        (f for f in find_all(p, ".modal input") if f.is_displayed() and title in text_of(p, ".modal .modal-title")), None), timeout)


def type_prompt(p, state, index, typed):
    title, show = PROMPTS[index]
    show(p, state)
    field = prompt_field(p, title)
    p.wait_for("the prompt's field focused", lambda: p.driver.switch_to.active_element == field, 10)
    x_type(p, typed)
    p.wait_for("the name typed", lambda: field.get_attribute("value") == typed)
    return field


def prompt_draft_written(p, state, typed):
    """The prompt's draft is on disk: what a page whose process ends without a word brings back."""
    p.wait_for("the prompt's draft written", lambda: typed in (p.driver.execute_script(
        "return localStorage.getItem(arguments[0]) || '';", "ostrel.drafts.v1.forms." + state["ws"])), 10)


def check_prompt_back(p, title, typed, way):
    field = prompt_field(p, title, 60)
    check(field.get_attribute("value") == typed, "the prompt %s came back after %s with %r" % (title, way, field.get_attribute("value")))
    p.wait_for("the prompt's field focused", lambda: p.driver.switch_to.active_element == field, 10)
    x_keys(p, "Escape")
    p.wait_for("the prompt gone", lambda: not find_all(p, ".modal"))
    keyboard_not_on_body(p, "Escape on the prompt opened again after %s" % way)


def keyboard_not_on_body(p, after):
    """A prompt the page opened by itself gives the keyboard to the tab on screen as it goes."""
    p.wait_for("the keyboard somewhere after %s" % after, lambda: p.driver.execute_script(
        "const a = document.activeElement; return !!a && a !== document.body;"), 10)


def step_rename_over_a_rename_elsewhere(p, state):
    """A kept Rename prompt opened again after another process renamed its request says so,
    rather than write the typed name over the new one unseen."""
    api_tree(p)
    node = request_row(p, "JSON body").get_attribute("data-node")
    menu_pick(p, "api-menu-" + node, "Rename…")
    field = prompt_field(p, "Rename request")
    p.wait_for("the prompt's field focused", lambda: p.driver.switch_to.active_element == field, 10)
    x_keys(p, "ctrl+a")
    x_type(p, "Typed over")
    p.wait_for("the name typed", lambda: field.get_attribute("value") == "Typed over")
    prompt_draft_written(p, state, "Typed over")
    with closing(sqlite3.connect(state["file"], timeout=10, isolation_level=None)) as db:
        db.execute("UPDATE api_requests SET name = 'Renamed elsewhere' WHERE id = ?", (node,))
    p.driver.refresh()
    wait_loaded(p)
    field = prompt_field(p, "Rename request", 60)
    check(field.get_attribute("value") == "Typed over", "the prompt came back with %r" % field.get_attribute("value"))
    p.wait_for("the prompt to say the request was renamed", lambda: "it is now “Renamed elsewhere”" in text_of(p, ".modal"), 10)
    p.shot("rename-over-a-rename-elsewhere")
    x_keys(p, "Escape")
    p.wait_for("the prompt gone", lambda: not find_all(p, ".modal"))
    keyboard_not_on_body(p, "Escape on the prompt opened again after a reload")
    print("   the Rename prompt opened again over a rename elsewhere said so", flush=True)


# The prompts typed before the web process's end and the program's: (its index in PROMPTS, its typed text).
PROMPT_AT_KILL = (4, "Typed at the kill")
PROMPT_AT_SIGTERM = (0, "Typed at SIGTERM")


def step_prompts(p, state):
    lost = []
    for index, (title, _show) in enumerate(PROMPTS):
        typed = "Typed %d" % index
        type_prompt(p, state, index, typed)
        for keys in PROMPT_KEYS:
            x_keys(p, keys)
            field = prompt_field(p, title)
            if field.get_attribute("value") != typed:
                lost.append("the prompt %s: lost its name through %s (it holds %r)" % (title, keys, field.get_attribute("value")))
        x_keys(p, "Escape")
        p.wait_for("the prompt gone", lambda: not find_all(p, ".modal"))
    check(not lost, "prompts lost their names:\n  " + "\n  ".join(lost))
    print("   %d prompts kept their names through the frame's keys" % len(PROMPTS), flush=True)
    index, typed = PROMPT_AT_KILL
    title = PROMPTS[index][0]
    type_prompt(p, state, index, typed)
    prompt_draft_written(p, state, typed)
    kill_and_attach(p)
    check_prompt_back(p, title, typed, "the web process killed")
    print("   the web process killed: the prompt %s came back with its typed name" % title, flush=True)


def step_prompt_after_sigterm(p):
    wait_loaded(p)
    index, typed = PROMPT_AT_SIGTERM
    title = PROMPTS[index][0]
    check_prompt_back(p, title, typed, "SIGTERM")
    print("   SIGTERM: the prompt %s came back with its typed name" % title, flush=True)


def kill_and_attach(p):
    """The page's web process killed; the journey goes on through a driver attached anew."""
    if not p.program:
        p.first_service = p.driver.service
        p.program = program_pid(p)
    kill_page_process(p)
    attach_again(p)
    p.wait_for("the page back", lambda: status_workspace(p) not in ("", "No workspace"), 60)
    p.wait_for("the tabs back", lambda: len(find_all(p, ".tab")) > 1 and find_all(p, ".tab-selected"), 60)


def step_set_up(p, state):
    wait_loaded(p)
    state["ws"] = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    reply = p.invoke("workspace_environment_create", {"workspaceId": state["ws"], "name": ENVIRONMENT})
    check(reply.get("ok"), "the environment: %r" % reply)
    for name in (STEPPED, OTHER_FLOW):
        reply = p.invoke("flow_save", {"input": {"id": "", "workspaceId": state["ws"], "name": name, "revision": 0,
                                                 "inputs": [], "steps": [{"id": "pause", "name": "Pause", "timeoutMs": 60000,
                                                                          "next": None, "kind": "wait", "durationMs": 10}]}})
        check(reply.get("ok"), "the flow %s: %r" % (name, reply))
        state["other" if name == OTHER_FLOW else "stepped"] = reply["value"]
    set_up_kinds_and_workspace(p, state)
    p.driver.refresh()
    wait_loaded(p)
    if find_all(p, "#telemetry-banner"):
        click(p, "Turn it off", "#telemetry-banner")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-fields-")
    root = os.path.join(work, "root")
    state = {"file": os.path.join(root, "ostrel.sqlite"), "work": work}
    # Three starts of the program on one data folder: the first ends by the window manager's
    # close, the second by SIGTERM. The window stops reloading a page whose process ends twice
    # within a minute, so each start ends the web process once at most.
    runs = [
        [("a workspace with an environment and a saved flow", lambda p: step_set_up(p, state)),
         ("a PostgreSQL connection with a table, and a flow with inputs", lambda p: step_live_set_up(p, state)),
         ("every field of every screen through every way out", step_every_field_every_way_out),
         ("the web process killed", step_web_process_killed),
         ("no field lost its text without a question", step_nothing_lost),
         ("every screen typed into again, then the window manager's close", step_wm_close)],
        [("back after the window manager's close", step_every_screen_after("the window manager's close")),
         ("the prompts keep their names, through the web process killed too", lambda p: step_prompts(p, state)),
         ("every screen and a prompt typed into again, then SIGTERM", lambda p: step_sigterm(p, state))],
        [("the prompt back after SIGTERM", step_prompt_after_sigterm),
         ("back after SIGTERM", step_every_screen_after("SIGTERM")),
         ("no field lost its text through the close or SIGTERM", step_none_lost),
         ("a typed row of a connection deleted elsewhere", lambda p: step_row_of_deleted_connection(p, state)),
         ("a saved flow opened over a typed new flow, then the web process killed",
          lambda p: step_saved_flow_over_typed_new_flow(p, state)),
         ("the conflict card asks before the typed text goes", lambda p: step_conflict_card(p, state)),
         ("Save and Close tab by keys keep the keyboard", lambda p: step_save_and_close_by_keys(p, state)),
         ("a kept Rename prompt over a rename elsewhere", lambda p: step_rename_over_a_rename_elsewhere(p, state)),
         ("the API tree's keys, with 50,000 requests", lambda p: step_tree_keys(p, state)),
         ("the Rename prompt kept at the window manager's close", lambda p: step_rename_prompt_at_close(p, state))],
    ]
    passed = True
    index = 0
    for steps in runs:
        program = Program(binary, root, shots, dialog_answers(os.path.join(work, "bundle.json")))
        program.shot_index = index
        program.attached, program.program = [], None

        def walk():
            program.start()
            wait_loaded(program)
            run_steps([(name, lambda step=step: step(program)) for name, step in steps])
        passed = run_guarded(program, walk, before_stop=lambda: stop_attached(program))
        index = program.shot_index
        if not passed:
            break
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
