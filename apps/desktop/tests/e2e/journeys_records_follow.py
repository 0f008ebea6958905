#!/usr/bin/env python3
"""Journeys of the Databases, SSH, Tasks and Flows areas following the data file, through the
real window: another process (the sqlite3 shell on the program's database file) adds, edits,
deletes and restores database and SSH connections, saved SQL, tasks and their steps, and flows
while the page shows them; each list and open editor follows, and typed work whose record
changed or vanished elsewhere is kept with a word of what happened. A task and a connection
written by it just before the person's Ctrl+S keep that change: the editor says so, and the
next Ctrl+S writes only what was typed onto it (a part typed on both sides is asked about);
Discard of typed work whose record was deleted (a task, a connection, a flow) asks first.

Usage: journeys_records_follow.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from harness import Program, check, journey_args, open_area, run_guarded, run_steps, verdict
from journeys_db import Page as DbPage

# The page follows a change within a second or two; a busy machine gets more before a look fails.
FOLLOW_TIMEOUT = 15
NOW = "2026-12-31T12:00:00+00:00"


class Other:
    """The other process: the sqlite3 shell writing the program's database file."""

    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, "ostrel.sqlite")

    def run(self, sql):
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 10000", "-json", self.path, sql], check=True,
                             capture_output=True, text=True)
        return json.loads(out.stdout or "[]")

    def copy(self, table, key, old, new, **values):
        """Adds a copy of a row under a new key, some columns set to other values."""
        columns = [c["name"] for c in self.run("PRAGMA table_info(%s)" % table)]
        chosen = {key: new, **values}
        picked = ", ".join(quote(chosen[c]) if c in chosen else c for c in columns)
        self.run("INSERT INTO %s (%s) SELECT %s FROM %s WHERE %s = %s" % (
            table, ", ".join(columns), picked, table, key, quote(old)))


def quote(value):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


class Page(DbPage):
    def names(self, css, attribute=None):
        """The names a list shows, read in one go in the page (it redraws while it is read)."""
        return self.d.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map((e) => arguments[1] ? e.getAttribute(arguments[1]) : "
            "e.textContent.trim());", css, attribute)

    def follows(self, what, css, attribute, expected, absent=()):
        """Waits until the list holds `expected` and none of `absent`; says how long it took."""
        started = time.time()
        self.p.wait_for(what, lambda: (set(expected) <= set(self.names(css, attribute))
                                       and not set(absent) & set(self.names(css, attribute))), FOLLOW_TIMEOUT)
        print("  %s: %.1f s" % (what, time.time() - started), flush=True)

    def text_of(self, css):
        return self.d.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def value_of(self, css):
        return self.d.execute_script("const e = document.querySelector(arguments[0]); return e ? e.value : null;", css)

    def elsewhere(self, css, kind):
        notice = self.p.wait_for("the notice that the record was %s elsewhere" % kind, lambda: next(iter(
            self.d.find_elements(By.CSS_SELECTOR, '%s[data-elsewhere="%s"]' % (css, kind))), None), FOLLOW_TIMEOUT)
        return notice.text


def bridge(p, cmd, args):
    reply = p.invoke(cmd, args)
    check(reply.get("ok") is True, "%s: %r" % (cmd, reply))
    return reply["value"]


def follow_list(page, other, what, css, attribute, table, key, record, copy_id, name_column="name", subtypes=(),
                deleted_column="deleted_at"):
    """Another process adds a copy of `record`, renames it, deletes it and restores it: the list
    follows each step."""
    added, renamed = "%s added elsewhere" % what, "%s renamed elsewhere" % what
    other.copy(table, key, record, copy_id, **{name_column: added})
    for sub_table, sub_key in subtypes:
        other.copy(sub_table, sub_key, record, copy_id)
    page.follows("the added %s listed" % what, css, attribute, [added])
    other.run("UPDATE %s SET %s = %s, updated_at = %s WHERE %s = %s" % (
        table, name_column, quote(renamed), quote(NOW), key, quote(copy_id)))
    page.follows("the renamed %s listed" % what, css, attribute, [renamed], [added])
    page.p.shots(what.replace(" ", "-") + "-renamed-elsewhere")
    other.run("UPDATE %s SET %s = %s WHERE %s = %s" % (table, deleted_column, quote(NOW), key, quote(copy_id)))
    page.follows("the deleted %s gone from the list" % what, css, attribute, [], [renamed])
    other.run("UPDATE %s SET %s = NULL WHERE %s = %s" % (table, deleted_column, key, quote(copy_id)))
    page.follows("the restored %s listed again" % what, css, attribute, [renamed])
    return renamed


def step_db_connections(page, other, state):
    page.p.wait_visible(timeout=60)
    open_area(page.p, "activity-database", ".db-sidebar", "the database area")
    page.follows("the connection", ".db-sidebar .tree-node", "data-connection", ["Lite A"])
    state["db_copy_name"] = follow_list(page, other, "database connection", ".db-sidebar .tree-node", "data-connection",
                                        "connections", "id", state["lite"], "db-copy",
                                        subtypes=[("database_connections", "connection_id")])
    # The area's home lists the same.
    page.follows("the home's cards", ".db-page .conn-card strong", None, ["Lite A", state["db_copy_name"]])


def step_typed_sql_kept(page, other, state):
    card = next(c for c in page.d.find_elements(By.CSS_SELECTOR, ".db-page .conn-card")
                if c.find_element(By.TAG_NAME, "strong").text == "Lite A")
    page.click("Open SQL editor", card)
    page.find(".sql-view")
    typed = "select 'typed while it was deleted'"
    page.type_sql(typed)
    page.p.wait_for("the tab marked unsaved", lambda: page.d.find_elements(By.CSS_SELECTOR, ".tab-unsaved"))
    other.run("UPDATE connections SET deleted_at = %s WHERE id = %s" % (quote(NOW), quote(state["lite"])))
    kept = page.find(".kept-sql", timeout=FOLLOW_TIMEOUT)
    notice = kept.find_element(By.CSS_SELECTOR, ".notice").text
    check("The connection “Lite A” was deleted." in notice and "kept" in notice, "the notice: %r" % notice)
    check(page.value_of(".kept-sql textarea") == typed, "the kept SQL: %r" % page.value_of(".kept-sql textarea"))
    focused = page.d.execute_script("return document.activeElement && document.activeElement.className")
    check("kept-sql-text" in (focused or ""), "the keyboard after the editor was replaced: %r" % focused)
    page.follows("the deleted connection gone from the sidebar", ".db-sidebar .tree-node", "data-connection", [],
                 ["Lite A"])
    check(page.d.find_elements(By.CSS_SELECTOR, ".tab-unsaved"), "the tab holding the kept SQL is not marked unsaved")
    page.p.shots("typed-sql-of-deleted-connection-kept")
    # Restored: the SQL editor is back, the typed SQL in it.
    other.run("UPDATE connections SET deleted_at = NULL WHERE id = %s" % quote(state["lite"]))
    page.find(".sql-view", timeout=FOLLOW_TIMEOUT)
    page.p.wait_for("the typed SQL in the editor again", lambda: typed in page.sql_input().text)
    # Deleted again, then saved as saved SQL from the tab.
    other.run("UPDATE connections SET deleted_at = %s WHERE id = %s" % (quote(NOW), quote(state["lite"])))
    kept = page.find(".kept-sql", timeout=FOLLOW_TIMEOUT)
    page.click("Save as saved SQL", kept)
    dialog = page.find(".modal")
    page.fill(dialog.find_element(By.CSS_SELECTOR, "input"), "Rescued SQL")
    page.click("Save", dialog)
    page.gone(".kept-sql")
    rows = other.run("SELECT sql, connection_id FROM saved_sql WHERE name = 'Rescued SQL' AND deleted_at IS NULL")
    check(rows == [{"sql": typed, "connection_id": None}], "the saved SQL: %r" % rows)
    other.run("UPDATE connections SET deleted_at = NULL WHERE id = %s" % quote(state["lite"]))
    page.follows("the connection back", ".db-sidebar .tree-node", "data-connection", ["Lite A"])


def step_saved_sql(page, other, state):
    page.click("Query history and saved SQL", page.find(".db-sidebar"))
    page.follows("the saved SQL", ".history-list .history-item strong", None, ["Query A", "Rescued SQL"])
    follow_list(page, other, "saved SQL", ".history-list .history-item strong", None, "saved_sql", "id",
                state["saved_sql"], "saved-copy")


def step_connection_editor(page, other, state):
    node = page.sidebar_connection(state["db_copy_name"])
    page.row_button(node, "Edit").click()
    form = page.find("form.conn-form")
    # No typed work: the form follows the stored connection.
    other.run("UPDATE connections SET name = 'Edited elsewhere', updated_at = %s WHERE id = 'db-copy'" % quote(NOW))
    page.p.wait_for("the form following the stored name", lambda: page.value_of("form.conn-form [name=name]")
                    == "Edited elsewhere", FOLLOW_TIMEOUT)
    check(not page.d.find_elements(By.CSS_SELECTOR, ".conn-elsewhere"), "a notice over a form without typed work")
    # Typed work stays when the connection changes elsewhere, and says so.
    page.fill(form.find_element(By.NAME, "name"), "Typed here")
    other.run("UPDATE connections SET name = 'Edited elsewhere again', updated_at = %s WHERE id = 'db-copy'" % quote(NOW))
    text = page.elsewhere(".conn-elsewhere", "changed")
    check("changed elsewhere" in text, "the notice: %r" % text)
    check(page.value_of("form.conn-form [name=name]") == "Typed here", "the typed name after the change elsewhere")
    # Deleted elsewhere: still kept, and Save makes it a new connection.
    other.run("UPDATE connections SET deleted_at = %s WHERE id = 'db-copy'" % quote(NOW))
    text = page.elsewhere(".conn-elsewhere", "deleted")
    check("deleted elsewhere" in text and "new connection" in text, "the notice: %r" % text)
    check(page.value_of("form.conn-form [name=name]") == "Typed here", "the typed name after the delete elsewhere")
    page.p.shots("connection-form-of-deleted-connection-kept")
    page.click("Save", page.find("form.conn-form"))
    page.find(".sql-view")
    rows = other.run("SELECT id FROM connections WHERE name = 'Typed here' AND deleted_at IS NULL")
    check(len(rows) == 1 and rows[0]["id"] != "db-copy", "the connection saved as new: %r" % rows)


def step_ssh_connections(page, other, state):
    open_area(page.p, "activity-ssh", ".ssh-sidebar", "the SSH area")
    page.follows("the SSH connection", ".ssh-sidebar .ssh-item[data-connection]", "data-connection", ["Box A"])
    follow_list(page, other, "SSH connection", ".ssh-sidebar .ssh-item[data-connection]", "data-connection",
                "connections", "id", state["box"], "ssh-copy", subtypes=[("ssh_connections", "connection_id")])


def step_tasks(page, other, state):
    open_area(page.p, "activity-tasks", ".tasks-sidebar", "the Tasks area")
    rows = ".tasks-list .tasks-row[data-task]"
    page.follows("the task", rows, "data-task", ["Task A"])
    other.copy("ssh_task", "id", state["task"], "task-copy", name="Task A")
    other.run("UPDATE ssh_task SET name = 'Task added elsewhere' WHERE id = 'task-copy'")
    page.follows("the added task listed", rows, "data-task", ["Task added elsewhere"])
    other.run("UPDATE ssh_task SET name = 'Task renamed elsewhere', updated_at = %s WHERE id = 'task-copy'" % quote(NOW))
    page.follows("the renamed task listed", rows, "data-task", ["Task renamed elsewhere"], ["Task added elsewhere"])
    other.run("UPDATE ssh_task SET deleted_at = %s WHERE id = 'task-copy'" % quote(NOW))
    page.follows("the deleted task gone", rows, "data-task", [], ["Task renamed elsewhere"])
    other.run("UPDATE ssh_task SET deleted_at = NULL WHERE id = 'task-copy'")
    page.follows("the restored task listed", rows, "data-task", ["Task renamed elsewhere"])

    # The open editor without typed work follows a step edited elsewhere.
    page.find('.tasks-row[data-task="Task A"] .tasks-row-name').click()
    page.find("form.task-form")
    step = other.run("SELECT id FROM ssh_task_step WHERE task_id = %s" % quote(state["task"]))[0]["id"]
    other.run("UPDATE ssh_task_step SET config_json = json_set(config_json, '$.command', 'uptime -p'), updated_at = %s "
              "WHERE id = %s" % (quote(NOW), quote(step)))
    page.p.wait_for("the step's command following", lambda: page.value_of("form.task-form [name=command]")
                    == "uptime -p", FOLLOW_TIMEOUT)
    # Typed work stays over an edit elsewhere, and over a delete, which Save makes a new task.
    page.fill(page.find("form.task-form [name=description]"), "typed here")
    other.run("UPDATE ssh_task SET name = 'Task A renamed elsewhere', updated_at = %s WHERE id = %s" % (
        quote(NOW), quote(state["task"])))
    text = page.elsewhere(".task-elsewhere", "changed")
    check("changed elsewhere" in text, "the notice: %r" % text)
    check(page.value_of("form.task-form [name=description]") == "typed here", "the typed description")
    other.run("UPDATE ssh_task SET deleted_at = %s WHERE id = %s" % (quote(NOW), quote(state["task"])))
    text = page.elsewhere(".task-elsewhere", "deleted")
    check("deleted elsewhere" in text, "the notice: %r" % text)
    page.follows("the deleted task gone", rows, "data-task", [], ["Task A renamed elsewhere"])
    page.p.shots("task-form-of-deleted-task-kept")
    page.click("Save", page.find("form.task-form"))
    page.follows("the task saved as new", rows, "data-task", ["Task A"])
    saved = other.run("SELECT id, description FROM ssh_task WHERE name = 'Task A' AND deleted_at IS NULL")
    check(len(saved) == 1 and saved[0]["id"] != state["task"] and saved[0]["description"] == "typed here",
          "the task saved as new: %r" % saved)


def step_flows(page, other, state):
    open_area(page.p, "activity-flows", ".flows-sidebar", "the flows area")
    items = ".flows-sidebar .flow-list-item"
    page.follows("the flow", items, "data-flow", ["Flow A"])
    flow = state["flow"]

    def named(name, revision_step=0):
        return ("json_set(definition_json, '$.name', %s, '$.revision', json_extract(definition_json, '$.revision') + %d)"
                % (quote(name), revision_step))
    other.copy("flow_definitions", "id", flow, "flow-copy")
    other.run("UPDATE flow_definitions SET definition_json = json_set(%s, '$.id', 'flow-copy') WHERE id = 'flow-copy'"
              % named("Flow added elsewhere"))
    page.follows("the added flow listed", items, "data-flow", ["Flow added elsewhere"])
    other.run("UPDATE flow_definitions SET revision = revision + 1, definition_json = %s, updated_at = %s "
              "WHERE id = 'flow-copy'" % (named("Flow renamed elsewhere", 1), quote(NOW)))
    page.follows("the renamed flow listed", items, "data-flow", ["Flow renamed elsewhere"], ["Flow added elsewhere"])
    kept = other.run("SELECT * FROM flow_definitions WHERE id = 'flow-copy'")[0]
    other.run("DELETE FROM flow_definitions WHERE id = 'flow-copy'")
    page.follows("the deleted flow gone", items, "data-flow", [], ["Flow renamed elsewhere"])
    other.run("INSERT INTO flow_definitions (%s) VALUES (%s)" % (
        ", ".join(kept), ", ".join(quote(v) for v in kept.values())))
    page.follows("the restored flow listed", items, "data-flow", ["Flow renamed elsewhere"])

    # The open editor without typed work follows the stored definition.
    page.find('.flow-list-item[data-flow="Flow A"]').click()
    page.find(".flow-editor")
    other.run("UPDATE flow_definitions SET revision = revision + 1, definition_json = %s, updated_at = %s WHERE id = %s"
              % (named("Flow A edited elsewhere", 1), quote(NOW), quote(flow)))
    page.p.wait_for("the editor following the stored flow", lambda: page.text_of(".flow-editor-title")
                    == "Flow A edited elsewhere", FOLLOW_TIMEOUT)
    check(not page.d.find_elements(By.CSS_SELECTOR, ".flow-elsewhere"), "a notice over an editor without typed work")
    page.p.shots("flow-editor-followed")
    # Typed work stays over a delete elsewhere, and Save makes it a new flow.
    definition = json.loads(other.run("SELECT definition_json FROM flow_definitions WHERE id = %s" % quote(flow))[0][
        "definition_json"])
    definition["name"] = "Flow A typed here"
    typed = json.dumps(definition, indent=2)
    page.d.execute_script(
        "const f = document.querySelector('.flow-json-editor .cm-content'); f.focus();"
        "document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);", typed)
    page.p.wait_for("the typed definition", lambda: page.text_of(".flow-editor-title") == "Flow A typed here")
    other.run("DELETE FROM flow_definitions WHERE id = %s" % quote(flow))
    text = page.elsewhere(".flow-elsewhere", "deleted")
    check("deleted elsewhere" in text and "new flow" in text, "the notice: %r" % text)
    check(page.text_of(".flow-editor-title") == "Flow A typed here", "the typed definition after the delete")
    page.follows("the deleted flow gone", items, "data-flow", [], ["Flow A edited elsewhere"])
    page.p.shots("flow-definition-of-deleted-flow-kept")
    page.click("Save", page.find(".flow-editor-bar"))
    page.follows("the flow saved as new", items, "data-flow", ["Flow A typed here"])
    saved = other.run("SELECT id FROM flow_definitions WHERE json_extract(definition_json, '$.name') = 'Flow A typed here'")
    check(len(saved) == 1 and saved[0]["id"] != flow, "the flow saved as new: %r" % saved)


def save_key(page, field):
    field.send_keys(Keys.CONTROL, "s")


def idle(page, form):
    """Waits for the form's save to end: a save under way keeps its button marked busy."""
    page.p.wait_for("the save to end", lambda: not page.d.find_elements(
        By.CSS_SELECTOR, '%s button[type=submit][aria-disabled="true"]' % form), FOLLOW_TIMEOUT)


def said_or_saved(page, what, notice_css, saved):
    """After Ctrl+S over a change elsewhere: the editor says so (or, the watch having told the
    page before the key, saves onto it at once); a second Ctrl+S then writes onto it."""
    page.p.wait_for("the editor to say the %s changed" % what, lambda: page.d.find_elements(
        By.CSS_SELECTOR, '%s[data-elsewhere="changed"]' % notice_css) or saved(), FOLLOW_TIMEOUT)
    return saved()


def step_saves_around_a_write_elsewhere(page, other, state):
    """Another process writes a task and a connection just before the person's Ctrl+S: its change
    is said and kept; the next Ctrl+S writes only what was typed onto it, and a part typed on
    both sides is asked about. Discard of typed work of a record deleted elsewhere asks first."""
    task = other.run("SELECT id FROM ssh_task WHERE name = 'Task A' AND deleted_at IS NULL")[0]["id"]
    page.find('.tasks-row[data-task="Task A"] .tasks-row-name').click()
    description = page.find("form.task-form [name=description]")
    page.p.wait_for("the task's editor", lambda: page.value_of("form.task-form [name=name]") == "Task A")
    page.fill(description, "typed before the rename")
    other.run("UPDATE ssh_task SET name = 'Task A renamed just before' WHERE id = %s" % quote(task))
    merged = [{"name": "Task A renamed just before", "description": "typed before the rename"}]
    stored = lambda: other.run("SELECT name, description FROM ssh_task WHERE id = %s" % quote(task))
    save_key(page, description)
    if not said_or_saved(page, "task", ".task-elsewhere", lambda: stored() == merged):
        check(stored()[0]["name"] == "Task A renamed just before", "the rename elsewhere: %r" % stored())
        page.p.shots("task-changed-just-before-save")
        idle(page, "form.task-form")
        save_key(page, page.find("form.task-form [name=description]"))
    page.p.wait_for("the typed description saved onto the rename", lambda: stored() == merged, FOLLOW_TIMEOUT)
    page.p.wait_for("the editor showing the stored name",
                    lambda: page.value_of("form.task-form [name=name]") == "Task A renamed just before")
    # Renamed on both sides: asked, then saved over it as the person chose.
    page.fill(page.find("form.task-form [name=name]"), "Task A typed here")
    other.run("UPDATE ssh_task SET name = 'Task A theirs' WHERE id = %s" % quote(task))
    conflict = '.task-elsewhere[data-conflicts="name"]'
    for _ in range(3):
        idle(page, "form.task-form")
        if page.d.find_elements(By.CSS_SELECTOR, conflict):
            break
        save_key(page, page.find("form.task-form [name=name]"))
        page.p.wait_for("the editor to say the task changed", lambda: page.d.find_elements(
            By.CSS_SELECTOR, '.task-elsewhere[data-elsewhere="changed"]'), FOLLOW_TIMEOUT)
    notice = page.find(conflict, timeout=FOLLOW_TIMEOUT)
    check("name" in notice.text, "the conflict notice: %r" % notice.text)
    check(stored()[0]["name"] == "Task A theirs", "the name changed on both sides was written: %r" % stored())
    page.click("Save mine over it", notice)
    page.p.wait_for("the typed name saved over it", lambda: stored()[0]["name"] == "Task A typed here", FOLLOW_TIMEOUT)
    # Deleted elsewhere with typed work: Discard asks first.
    page.fill(page.find("form.task-form [name=description]"), "typed, then deleted")
    other.run("UPDATE ssh_task SET deleted_at = %s WHERE id = %s" % (quote(NOW), quote(task)))
    page.elsewhere(".task-elsewhere", "deleted")
    page.click("Discard my changes", page.find(".task-elsewhere"))
    page.click("Cancel", page.find(".modal"))
    page.gone(".modal")
    check(page.value_of("form.task-form [name=description]") == "typed, then deleted", "the typed work after Cancel")
    page.click("Discard my changes", page.find(".task-elsewhere"))
    page.click("Discard my changes", page.find(".modal"))
    page.gone("form.task-form")

    # The database connection, renamed just before Ctrl+S in its editor.
    open_area(page.p, "activity-database", ".db-sidebar", "the database area")
    page.row_button(page.sidebar_connection("Lite A"), "Edit").click()
    read_only = page.find("form.conn-form [name=readOnly]")
    page.p.wait_for("the connection's editor", lambda: page.value_of("form.conn-form [name=name]") == "Lite A")
    read_only.click()
    lite = quote(state["lite"])
    other.run("UPDATE connections SET name = 'Lite A renamed just before' WHERE id = %s" % lite)
    merged = [{"name": "Lite A renamed just before", "read_only": 1}]
    stored = lambda: other.run("SELECT c.name, d.read_only FROM connections c JOIN database_connections d ON "
                               "d.connection_id = c.id WHERE c.id = %s" % lite)
    save_key(page, page.find("form.conn-form [name=name]"))
    if not said_or_saved(page, "connection", ".conn-elsewhere", lambda: stored() == merged):
        check(stored() == [{"name": "Lite A renamed just before", "read_only": 0}], "the rename elsewhere: %r" % stored())
        page.p.shots("connection-changed-just-before-save")
        idle(page, "form.conn-form")
        save_key(page, page.find("form.conn-form [name=name]"))
    page.p.wait_for("the read-only setting saved onto the rename", lambda: stored() == merged, FOLLOW_TIMEOUT)
    # Deleted elsewhere with typed work: Discard asks first.
    page.row_button(page.sidebar_connection("Lite A renamed just before"), "Edit").click()
    page.p.wait_for("the connection's editor", lambda: page.value_of("form.conn-form [name=name]")
                    == "Lite A renamed just before")
    page.fill(page.find("form.conn-form [name=name]"), "Typed, then deleted")
    other.run("UPDATE connections SET deleted_at = %s WHERE id = %s" % (quote(NOW), lite))
    page.elsewhere(".conn-elsewhere", "deleted")
    page.click("Discard my changes", page.find(".conn-elsewhere"))
    page.click("Cancel", page.find(".modal"))
    page.gone(".modal")
    check(page.value_of("form.conn-form [name=name]") == "Typed, then deleted", "the typed name after Cancel")
    page.click("Discard my changes", page.find(".conn-elsewhere"))
    page.click("Discard my changes", page.find(".modal"))
    page.gone("form.conn-form")

    # A flow's typed definition, deleted elsewhere: Discard asks first too.
    open_area(page.p, "activity-flows", ".flows-sidebar", "the flows area")
    page.find('.flow-list-item[data-flow="Flow A typed here"]').click()
    page.p.wait_for("the flow's editor", lambda: page.text_of(".flow-editor-title") == "Flow A typed here", FOLLOW_TIMEOUT)
    flow = other.run("SELECT id, definition_json FROM flow_definitions WHERE json_extract(definition_json, '$.name') = "
                     "'Flow A typed here'")[0]
    definition = json.loads(flow["definition_json"])
    definition["name"] = "Flow typed, then deleted"
    page.d.execute_script(
        "const f = document.querySelector('.flow-json-editor .cm-content'); f.focus();"
        "document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);",
        json.dumps(definition, indent=2))
    page.p.wait_for("the typed definition", lambda: page.text_of(".flow-editor-title") == "Flow typed, then deleted")
    other.run("DELETE FROM flow_definitions WHERE id = %s" % quote(flow["id"]))
    page.elsewhere(".flow-elsewhere", "deleted")
    page.click("Discard my changes", page.find(".flow-elsewhere"))
    page.click("Cancel", page.find(".modal"))
    page.gone(".modal")
    check(page.text_of(".flow-editor-title") == "Flow typed, then deleted", "the typed definition after Cancel")
    page.click("Discard my changes", page.find(".flow-elsewhere"))
    page.click("Discard my changes", page.find(".modal"))
    page.gone(".flow-editor")


def setup(p, state, data):
    """The records the page starts with, made through the bridge as the page would make them."""
    p.wait_visible(timeout=60)
    ws = bridge(p, "workspace_list", {})["activeWorkspaceId"]
    lite_file = os.path.join(data, "lite.sqlite")
    subprocess.run(["sqlite3", lite_file, "CREATE TABLE t (x)"], check=True)
    state["lite"] = bridge(p, "database_connection_save", {"input": {
        "id": None, "workspaceId": ws, "name": "Lite A", "driver": "sqlite", "host": None, "port": None,
        "database": None, "username": None, "sslMode": None, "sqlitePath": lite_file, "credentialRef": None,
        "readOnly": False}, "secret": None})["id"]
    state["box"] = bridge(p, "ssh_connection_save", {"input": {
        "workspaceId": ws, "name": "Box A", "host": "127.0.0.1", "port": 22, "username": "someone",
        "authKind": "private-key", "keyPath": os.path.join(data, "id_ed25519")}})["id"]
    state["saved_sql"] = bridge(p, "database_saved_sql_save", {"input": {
        "workspaceId": ws, "connectionId": state["lite"], "name": "Query A", "sql": "select 1"}})["id"]
    task = bridge(p, "ssh_task_save", {"input": {
        "id": None, "workspaceId": ws, "name": "Task A", "description": "", "defaultConnectionId": state["box"],
        "steps": [{"id": None, "name": "Uptime", "stepType": "command", "position": 0, "enabled": True,
                   "configVersion": 1, "configJson": {"command": "uptime"}}]}})
    state["task"] = task["task"]["id"]
    state["flow"] = bridge(p, "flow_save", {"input": {
        "id": "", "workspaceId": ws, "name": "Flow A", "revision": 0, "inputs": [],
        "steps": [{"id": "one", "name": "Uptime", "timeoutMs": 60000, "next": None, "kind": "action", "action": {
            "capability": "ssh", "resourceId": state["task"], "connectionId": state["box"],
            "arguments": {"inputs": {}}}}]}})["id"]


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    data = tempfile.mkdtemp(prefix="ostrel-records-follow-journey-")
    root = os.path.join(data, "root")
    program = Program(binary, root, shots)
    state = {}

    def journey():
        program.start()
        page = Page(program)
        other = Other(root)
        setup(program, state, data)
        # The first-start telemetry notice lies over the foot of the page: answer it first.
        page.click("Turn it off", page.find("#telemetry-banner", timeout=30))
        page.gone("#telemetry-banner")
        run_steps([
            ("database connections added, edited, deleted and restored elsewhere",
             lambda: step_db_connections(page, other, state)),
            ("typed SQL of a connection deleted elsewhere is kept and said", lambda: step_typed_sql_kept(page, other, state)),
            ("saved SQL added, edited, deleted and restored elsewhere", lambda: step_saved_sql(page, other, state)),
            ("the connection editor follows, and keeps typed work", lambda: step_connection_editor(page, other, state)),
            ("SSH connections added, edited, deleted and restored elsewhere",
             lambda: step_ssh_connections(page, other, state)),
            ("flows added, edited, deleted and restored elsewhere", lambda: step_flows(page, other, state)),
            ("tasks and their steps changed elsewhere", lambda: step_tasks(page, other, state)),
            ("saves around another process's write keep its change; Discard asks first",
             lambda: step_saves_around_a_write_elsewhere(page, other, state)),
        ])

    passed = run_guarded(program, journey)
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
