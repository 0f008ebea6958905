#!/usr/bin/env python3
"""Journeys of the workspace area through the real window: workspaces, their variables and
environments, environment import and export, and the layout kept across a restart.

Usage: journeys_workspace.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import urllib.parse

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from harness import (Program, button, check, click, find, find_all, journey_args, menu_pick, run_guarded, run_steps, tc,
                     text_of, verdict)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
NEWMAN = os.path.join(ROOT, "build", "node", "node_modules", ".bin", "newman")

SECRET = "s3cret-value-9f2"

# A Postman environment as Postman writes it: a plain value, a secret, a disabled entry.
POSTMAN_ENVIRONMENT = {
    "id": "5d0c8a52-0d6e-4a5e-9d4f-2f0b8f1c7a11",
    "name": "Staging",
    "values": [
        {"key": "baseUrl", "value": "http://127.0.0.1:1", "type": "default", "enabled": True},
        {"key": "region", "value": "eu-west", "type": "default", "enabled": True},
        {"key": "apiToken", "value": "tok-123", "type": "secret", "enabled": True},
        {"key": "legacy", "value": "old", "type": "default", "enabled": False},
    ],
    "_postman_variable_scope": "environment",
    "_postman_exported_at": "2026-01-02T03:04:05.000Z",
    "_postman_exported_using": "Postman/10.0.0",
}


# ---- the page ----

def press(p, key):
    """A key press where the focus is, as the keyboard sends it."""
    ActionChains(p.driver).send_keys(key).perform()


def active_element_id(p):
    return p.driver.execute_script(
        "const a = document.activeElement; return a ? (a.id || a.getAttribute('aria-label') || a.textContent.trim()) : null;")


def modal_open(p):
    return bool(find_all(p, ".modal"))


def prompt(p, text):
    """Answers the name prompt on screen and waits until it closes."""
    field = p.wait_for("the prompt", lambda: find_all(p, ".modal input.input"))[0]
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text)
    find(p, ".modal button[type=submit]").click()
    p.wait_for("the prompt to close", lambda: not modal_open(p))


def status_workspace(p):
    return text_of(p, "#status-workspace")


def status_environment(p):
    return text_of(p, "#status-environment")


def wait_loaded(p):
    p.wait_visible()
    p.wait_for("the active workspace", lambda: status_workspace(p) not in ("", "No workspace"))


def switch_workspace(p, name):
    if status_workspace(p) != name:
        menu_pick(p, "workspace-switcher", name)
    p.wait_for("%s to be active" % name, lambda: status_workspace(p) == name)


def open_workspace_page(p, page):
    find(p, "#activity-workspace").click()
    click(p, page, ".workspace-nav")
    p.wait_for("the %s page" % page, lambda: find_all(p, ".page-title"))


def page_text(p):
    return p.driver.execute_script("return document.body.innerText;")


def input_values(p):
    return p.driver.execute_script("return [...document.querySelectorAll('input')].map((i) => i.value);")


# ---- the stored rows ----

class Rows(harness.Rows):
    def query(self, sql, *params):
        # The program keeps the file open in WAL mode; a read-only connection sees its commits.
        con = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(self.path), uri=True, timeout=10)
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()

    def active_workspace(self):
        got = self.cli("SELECT w.name FROM app_settings s JOIN workspaces w ON w.id = s.value "
                       "WHERE s.key = 'active_workspace_id'")
        return got[0]["name"] if len(got) == 1 else got

    def workspace_id(self, name):
        rows = self.query("SELECT id FROM workspaces WHERE name = ? AND deleted_at IS NULL", name)
        check(len(rows) == 1, "workspace rows named %s: %r" % (name, rows))
        return rows[0][0]


# ---- steps ----

def step_create_and_switch_workspaces(p, rows):
    wait_loaded(p)
    first = status_workspace(p)
    p.shots("start")
    for name in ("Alpha", "Beta"):
        menu_pick(p, "workspace-switcher", "New workspace…")
        p.wait_for("the new workspace prompt", lambda: modal_open(p))
        if name == "Alpha":
            p.shots("new-workspace-prompt")
        prompt(p, name)
        switch_workspace(p, name)
    live = rows.cli("SELECT name FROM workspaces WHERE deleted_at IS NULL ORDER BY name")
    check(sorted([first, "Alpha", "Beta"]) == [r["name"] for r in live], "workspace rows %r" % (live,))
    p.shots("workspace-beta")
    switch_workspace(p, "Alpha")
    find(p, "#workspace-switcher").click()
    p.wait_for("the switcher menu", lambda: find_all(p, "[role=menu]"))
    checked = [tc(i) for i in find_all(p, "[role=menuitemradio][aria-checked=true]")]
    check(len(checked) == 1 and "Alpha" in checked[0], "checked entries %r" % (checked,))
    p.shots("workspace-switcher")
    press(p, Keys.ESCAPE)
    p.wait_for("the menu to close", lambda: not find_all(p, "[role=menu]"))
    check(rows.active_workspace() == "Alpha", "active workspace row: %r" % (rows.active_workspace(),))


def step_variables_with_a_secret(p, rows):
    open_workspace_page(p, "Variables")
    p.wait_for("the empty list", lambda: "No variables yet" in page_text(p))
    for key, value, secret in (("host", "127.0.0.1", False), ("token", SECRET, True)):
        click(p, "Add variable")
        row = p.wait_for("a new row", lambda: find_all(p, ".var-table tbody tr.var-row"))[-1]
        key_input = row.find_element(By.CSS_SELECTOR, "input[aria-label^='Key of']")
        key_input.send_keys(key)
        row.find_element(By.CSS_SELECTOR, "input[aria-label^='Value of']").send_keys(value)
        if secret:
            row.find_element(By.CSS_SELECTOR, "input[aria-label^='Secret:']").click()
    # Marked secret, the value is hidden at once, before it is saved.
    p.wait_for("the secret masked", lambda: find_all(p, "[aria-label='Value of token is hidden']"))
    check(SECRET not in page_text(p) and SECRET not in input_values(p), "the secret shows while hidden")
    p.shots("variables-unsaved")
    click(p, "Save")
    p.wait_for("the save", lambda: not find_all(p, ".unsaved"))
    stored = rows.cli("SELECT key, value, is_secret, sort_order FROM workspace_variables "
                      "WHERE workspace_id = '%s' AND deleted_at IS NULL ORDER BY sort_order" % rows.workspace_id("Alpha"))
    check([(r["key"], r["is_secret"]) for r in stored] == [("host", 0), ("token", 1)]
          and stored[0]["sort_order"] < stored[1]["sort_order"], "variable rows %r" % (stored,))
    check(stored[1]["value"] == SECRET, "the secret's stored value %r" % (stored[1]["value"],))
    check(SECRET not in page_text(p) and SECRET not in input_values(p), "the saved secret shows unrevealed")
    p.shots("variables-saved-masked")
    click(p, "Reveal value of token")
    p.wait_for("the revealed value", lambda: SECRET in input_values(p))
    p.shots("variables-secret-revealed")
    click(p, "Hide value of token")
    p.wait_for("the value hidden again", lambda: SECRET not in input_values(p))


def environment_names(p):
    return [tc(b) for b in find_all(p, ".env-list .env-name")]


def step_environments(p, rows):
    for name in ("Dev", "Staging"):
        click(p, "New environment", ".workspace-nav")
        prompt(p, name)
        p.wait_for("the page of %s" % name, lambda: text_of(p, "#env-title") == name)
    # Staging is on screen: give it a variable.
    click(p, "Add variable")
    row = p.wait_for("a new row", lambda: find_all(p, ".var-table tbody tr.var-row"))[-1]
    row.find_element(By.CSS_SELECTOR, "input[aria-label^='Key of']").send_keys("region")
    row.find_element(By.CSS_SELECTOR, "input[aria-label^='Value of']").send_keys("eu-north")
    click(p, "Save")
    p.wait_for("the save", lambda: not find_all(p, ".unsaved"))
    p.shots("environment-staging")
    # The first environment became active; switch to Staging in the title strip.
    check(status_environment(p) == "Environment: Dev", "status %r" % (status_environment(p),))
    menu_pick(p, "environment-selector", "Staging")
    p.wait_for("Staging active", lambda: status_environment(p) == "Environment: Staging")
    alpha = rows.workspace_id("Alpha")
    active = rows.cli("SELECT e.name FROM workspace_local_state s JOIN workspace_environments e "
                      "ON e.id = s.active_environment_id WHERE s.workspace_id = '%s'" % alpha)
    check(active == [{"name": "Staging"}], "active environment row %r" % (active,))
    open_workspace_page(p, "Environments")
    p.wait_for("the list", lambda: environment_names(p) == ["Dev", "Staging"])
    p.shots("environments-staging-active")
    click(p, "Deactivate", ".env-row-active")
    p.wait_for("no environment", lambda: status_environment(p) == "Environment: none")
    click(p, "Activate")  # Dev's row: the first one
    p.wait_for("Dev active", lambda: status_environment(p) == "Environment: Dev")
    envs = rows.cli("SELECT name, sort_order FROM workspace_environments WHERE workspace_id = '%s' "
                    "AND deleted_at IS NULL ORDER BY sort_order" % alpha)
    check([e["name"] for e in envs] == ["Dev", "Staging"], "environment rows %r" % (envs,))


# ---- another writer: a process of its own on the same file, as the MCP server or a sync pull ----

WRITTEN_AT = "2026-06-01T00:00:00+00:00"


def other_process(rows, sql, *params):
    """One committed write by another process (the program keeps the file open in WAL mode)."""
    subprocess.run([sys.executable, "-c", OTHER_WRITER, rows.path, sql, json.dumps(params)], check=True, timeout=30)


OTHER_WRITER = """
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
with con:
    con.execute(sys.argv[2], json.loads(sys.argv[3]))
con.close()
"""


def other_adds(rows, workspace, key, value, sort_order, environment=None):
    if environment is None:
        other_process(rows, "INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, "
                      "description, sort_order, created_at, updated_at, revision) VALUES (lower(hex(randomblob(16))), "
                      "?, ?, ?, 0, 1, NULL, ?, ?, ?, 1)", workspace, key, value, sort_order, WRITTEN_AT, WRITTEN_AT)
    else:
        other_process(rows, "INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, "
                      "is_secret, is_enabled, description, sort_order, created_at, updated_at, revision) VALUES "
                      "(lower(hex(randomblob(16))), ?, ?, ?, ?, 0, 1, NULL, ?, ?, ?, 1)", workspace, environment, key,
                      value, sort_order, WRITTEN_AT, WRITTEN_AT)


def other_sets(rows, table, key, value, workspace):
    other_process(rows, "UPDATE %s SET value = ?, updated_at = ?, revision = revision + 1 WHERE workspace_id = ? "
                  "AND key = ? AND deleted_at IS NULL" % table, value, WRITTEN_AT, workspace, key)


def shown_rows(p):
    """The variable table's rows as (key, value), a hidden secret's value None."""
    return [tuple(r) for r in p.driver.execute_script(
        "return [...document.querySelectorAll('.var-table tbody tr.var-row')].map((tr) => {"
        " const v = tr.querySelector(\"input[aria-label^='Value of']\");"
        " return [tr.querySelector(\"input[aria-label^='Key of']\").value, v ? v.value : null]; });")]


def type_value(p, key, value):
    field = find(p, "input[aria-label='Value of %s']" % key)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(value)


def stored_rows(rows, table, workspace, environment=None):
    where = " AND environment_id = '%s'" % environment if environment else ""
    return [(r["key"], r["value"]) for r in rows.cli(
        "SELECT key, value FROM %s WHERE workspace_id = '%s'%s AND deleted_at IS NULL ORDER BY sort_order, "
        "created_at, id" % (table, workspace, where))]


def save_and_wait(p):
    click(p, "Save", ".var-editor .toolbar")
    p.wait_for("the save", lambda: not find_all(p, ".unsaved") and not find_all(p, ".var-editor .form-error"))


def switcher_labels(p):
    find(p, "#workspace-switcher").click()
    p.wait_for("the switcher menu", lambda: find_all(p, "[role=menu]"))
    labels = p.driver.execute_script("return [...document.querySelectorAll('[role=menu] .menu-label')]"
                                     ".map((l) => l.textContent);")
    press(p, Keys.ESCAPE)
    p.wait_for("the menu to close", lambda: not find_all(p, "[role=menu]"))
    return labels


def step_another_writer(p, rows):
    alpha = rows.workspace_id("Alpha")
    table = "workspace_variables"
    open_workspace_page(p, "Variables")
    p.wait_for("the saved variables", lambda: shown_rows(p) == [("host", "127.0.0.1"), ("token", None)])
    # Rows another process adds reach the page while it is shown.
    other_adds(rows, alpha, "y", "y0", 1 << 40)
    other_adds(rows, alpha, "z", "z0", 1 << 41)
    p.wait_for("y and z from the other process", lambda: shown_rows(p)[2:] == [("y", "y0"), ("z", "z0")], timeout=15)
    # The person types over host; meanwhile the other process adds x, changes y and deletes z: the
    # page shows them and keeps what was typed.
    type_value(p, "host", "typed here")
    other_adds(rows, alpha, "x", "x1", 1 << 42)
    other_sets(rows, table, "y", "y from B", alpha)
    other_process(rows, "UPDATE workspace_variables SET deleted_at = ?, updated_at = ?, revision = revision + 1 "
                  "WHERE workspace_id = ? AND key = 'z'", WRITTEN_AT, WRITTEN_AT, alpha)
    p.wait_for("the other process's rows around the typed one", lambda: shown_rows(p) == [
        ("host", "typed here"), ("token", None), ("y", "y from B"), ("x", "x1")], timeout=15)
    check(find_all(p, ".unsaved"), "the typed edit is still unsaved")
    check("changed elsewhere" in page_text(p), "the page says the list changed elsewhere: %r" % (page_text(p),))
    p.shots("variables-follow-another-writer")
    save_and_wait(p)
    check(stored_rows(rows, table, alpha) == [("host", "typed here"), ("token", SECRET), ("y", "y from B"),
                                              ("x", "x1")], "rows after the save %r" % (stored_rows(rows, table, alpha),))

    # y changed on both sides: the page names it and the person chooses.
    type_value(p, "y", "y typed")
    other_sets(rows, table, "y", "y again from B", alpha)
    p.wait_for("the row changed on both sides", lambda: "y was changed elsewhere" in page_text(p), timeout=15)
    check(("y", "y typed") in shown_rows(p), "the typed value stays on screen: %r" % (shown_rows(p),))
    p.shots("variables-changed-on-both-sides")
    click(p, "Save", ".var-editor .toolbar")
    p.wait_for("the refusal", lambda: "choose for each" in page_text(p))
    check(("y", "y again from B") in stored_rows(rows, table, alpha), "nothing saved over the other change")
    click(p, "Keep mine", ".var-conflicts")
    save_and_wait(p)
    check(("y", "y typed") in stored_rows(rows, table, alpha), "the person's choice saved: %r" %
          (stored_rows(rows, table, alpha),))

    # A save made before the page hears of another write: only what was typed is written.
    type_value(p, "x", "x typed")
    other_sets(rows, table, "host", "host from B", alpha)
    save_and_wait(p)
    check(stored_rows(rows, table, alpha) == [("host", "host from B"), ("token", SECRET), ("y", "y typed"),
                                              ("x", "x typed")], "rows after the quick save %r" %
          (stored_rows(rows, table, alpha),))
    p.wait_for("the page showing both", lambda: ("host", "host from B") in shown_rows(p), timeout=15)

    # An environment's page follows the same way, and a quick save keeps the other's change.
    staging = rows.query("SELECT id FROM workspace_environments WHERE workspace_id = ? AND name = 'Staging'", alpha)[0][0]
    env_table = "workspace_environment_variables"
    click(p, "Staging", ".workspace-nav")
    p.wait_for("Staging's page", lambda: text_of(p, "#env-title") == "Staging" and shown_rows(p) == [
        ("region", "eu-north")])
    other_adds(rows, alpha, "zone", "z1", 1 << 42, environment=staging)
    p.wait_for("zone from the other process", lambda: shown_rows(p) == [("region", "eu-north"), ("zone", "z1")],
               timeout=15)
    type_value(p, "region", "eu-typed")
    other_sets(rows, env_table, "zone", "z2", alpha)
    save_and_wait(p)
    check(stored_rows(rows, env_table, alpha, staging) == [("region", "eu-typed"), ("zone", "z2")],
          "environment rows after the save %r" % (stored_rows(rows, env_table, alpha, staging),))
    p.wait_for("the page showing both", lambda: shown_rows(p) == [("region", "eu-typed"), ("zone", "z2")], timeout=15)
    p.shots("environment-follows-another-writer")

    # The environment list, the selector and the workspace switcher follow renames made elsewhere.
    other_process(rows, "UPDATE workspace_environments SET name = 'Dev 2', revision = revision + 1 WHERE "
                  "workspace_id = ? AND name = 'Dev'", alpha)
    other_process(rows, "UPDATE workspaces SET name = 'Beta 2', revision = revision + 1 WHERE name = 'Beta'")
    p.wait_for("the renamed environment", lambda: status_environment(p) == "Environment: Dev 2", timeout=15)
    open_workspace_page(p, "Environments")
    p.wait_for("the list", lambda: environment_names(p) == ["Dev 2", "Staging"])
    p.wait_for("the renamed workspace", lambda: "Beta 2" in switcher_labels(p), timeout=15)
    other_process(rows, "UPDATE workspace_environments SET name = 'Dev', revision = revision + 1 WHERE "
                  "workspace_id = ? AND name = 'Dev 2'", alpha)
    other_process(rows, "UPDATE workspaces SET name = 'Beta', revision = revision + 1 WHERE name = 'Beta 2'")
    p.wait_for("the names back", lambda: environment_names(p) == ["Dev", "Staging"] and "Beta" in switcher_labels(p),
               timeout=15)

    # An environment another process adds shows up; deleted there while its page is open, the
    # page says so and shows the list.
    other_process(rows, "INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, "
                  "updated_at, revision) VALUES (lower(hex(randomblob(16))), ?, 'Scratch', 99, ?, ?, 1)", alpha,
                  WRITTEN_AT, WRITTEN_AT)
    p.wait_for("the added environment", lambda: environment_names(p) == ["Dev", "Staging", "Scratch"], timeout=15)
    click(p, "Scratch", ".workspace-nav")
    p.wait_for("Scratch's page", lambda: text_of(p, "#env-title") == "Scratch")
    other_process(rows, "UPDATE workspace_environments SET deleted_at = ?, updated_at = ?, revision = revision + 1 "
                  "WHERE workspace_id = ? AND name = 'Scratch'", WRITTEN_AT, WRITTEN_AT, alpha)
    p.wait_for("the page saying it is gone", lambda: "no longer exists" in page_text(p) and
               environment_names(p) == ["Dev", "Staging"], timeout=15)
    p.shots("environment-deleted-elsewhere")

    # Deleted there while its variables are typed here: the typed rows stay on screen, listed
    # with the environments, and are saved as a new environment.
    other_process(rows, "INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, "
                  "updated_at, revision) VALUES ('scratch-typed', ?, 'Scratch', 99, ?, ?, 1)", alpha, WRITTEN_AT,
                  WRITTEN_AT)
    other_adds(rows, alpha, "k", "v0", 1, environment="scratch-typed")
    p.wait_for("the added environment", lambda: environment_names(p) == ["Dev", "Staging", "Scratch"], timeout=15)
    click(p, "Scratch", ".workspace-nav")
    p.wait_for("Scratch's page", lambda: text_of(p, "#env-title") == "Scratch" and shown_rows(p) == [("k", "v0")],
               timeout=15)
    type_value(p, "k", "typed over")
    p.wait_for("the typed value", lambda: shown_rows(p) == [("k", "typed over")])
    other_process(rows, "UPDATE workspace_environments SET deleted_at = ?, updated_at = ?, revision = revision + 1 "
                  "WHERE id = 'scratch-typed'", WRITTEN_AT, WRITTEN_AT)
    p.wait_for("the typed rows kept", lambda: "deleted elsewhere" in text_of(p, ".kept-environment [role=status]")
               and "typed over" in text_of(p, ".kept-environment table"), timeout=15)
    p.shots("typed-environment-deleted-elsewhere")
    open_workspace_page(p, "Environments")
    p.wait_for("the kept changes listed", lambda: "Environment “Scratch” was deleted elsewhere" in
               text_of(p, ".kept-environments"), timeout=15)
    click(p, "Show", ".kept-environments")
    click(p, "Save as a new environment", ".kept-environment")
    p.wait_for("the new environment's page", lambda: text_of(p, "#env-title") == "Scratch" and
               shown_rows(p) == [("k", "typed over")], timeout=15)
    saved = rows.query("SELECT e.id, v.value FROM workspace_environments e JOIN workspace_environment_variables v ON "
                       "v.environment_id = e.id WHERE e.workspace_id = ? AND e.name = 'Scratch' AND e.deleted_at IS NULL "
                       "AND v.deleted_at IS NULL", alpha)
    check(len(saved) == 1 and saved[0][0] != "scratch-typed" and saved[0][1] == "typed over",
          "the typed rows saved as a new environment: %r" % (saved,))
    other_process(rows, "UPDATE workspace_environments SET deleted_at = ?, updated_at = ?, revision = revision + 1 "
                  "WHERE id = ?", WRITTEN_AT, WRITTEN_AT, saved[0][0])
    p.wait_for("the list as it was", lambda: environment_names(p) == ["Dev", "Staging"], timeout=15)


def api_env_field(p, what, index):
    return find(p, "[aria-label='Environment variables'] [aria-label='%s %d']" % (what, index))


def save_api_environment(p):
    """Save, once the editor is free again (it is busy while it reads the list after a save)."""
    p.wait_for("Save free", lambda: button(p, "Save", ".api-environment-actions").get_attribute("aria-disabled") != "true")
    click(p, "Save", ".api-environment-actions")


def step_api_environment_save_keeps_other_work(p, rows):
    """The API area's flat environment editor saves only what was typed over what it read."""
    alpha = rows.workspace_id("Alpha")
    staging = rows.query("SELECT id FROM workspace_environments WHERE workspace_id = ? AND name = 'Staging'", alpha)[0][0]
    table = "workspace_environment_variables"
    harness.open_area(p, "activity-api", ".api-sidebar", "the API area")
    click(p, "Environments", ".api-sidebar-tabs")
    row = p.wait_for("Staging's row", lambda: p.driver.execute_script(
        "return [...document.querySelectorAll('.api-environment-row')]"
        ".find((r) => r.querySelector('.api-environment-name').textContent === 'Staging') || null;"))
    row.click()
    p.wait_for("the editor", lambda: find_all(p, ".api-environment-editor"))
    click(p, "Reveal values", ".api-environment-editor")
    p.wait_for("region and zone", lambda: [api_env_field(p, "Key", i).get_attribute("value") for i in (1, 2)] ==
               ["region", "zone"])
    field = api_env_field(p, "Value", 1)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("eu-api")
    other_sets(rows, table, "zone", "z3", alpha)
    # The editor says so (its notice moves the buttons): Save is pressed once it has.
    p.wait_for("the notice", lambda: "changed elsewhere" in text_of(p, ".api-environment-editor [role=status]"),
               timeout=15)
    save_api_environment(p)
    p.wait_for("the save", lambda: stored_rows(rows, table, alpha, staging) == [("region", "eu-api"), ("zone", "z3")])
    # zone changed on both sides: the editor says so and saves nothing until the person chooses.
    p.wait_for("the editor read again", lambda: api_env_field(p, "Value", 2).get_attribute("value") == "z3")
    field = api_env_field(p, "Value", 2)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("z-mine")
    other_sets(rows, table, "zone", "z4", alpha)
    p.wait_for("the notice", lambda: "changed elsewhere" in text_of(p, ".api-environment-editor [role=status]"),
               timeout=15)
    save_api_environment(p)
    p.wait_for("the conflict named", lambda: "changed elsewhere" in text_of(p, ".api-environment-conflict"))
    check(stored_rows(rows, table, alpha, staging) == [("region", "eu-api"), ("zone", "z4")], "saved over the other")
    check(api_env_field(p, "Value", 2).get_attribute("value") == "z-mine", "the typed value is kept")
    p.shots("api-environment-changed-elsewhere")
    click(p, "Save mine over it", ".api-environment-conflict")
    p.wait_for("the person's choice saved",
               lambda: stored_rows(rows, table, alpha, staging) == [("region", "eu-api"), ("zone", "z-mine")])
    # Nothing typed: a change elsewhere reaches the editor; typed, the typed value stays over it.
    other_sets(rows, table, "region", "eu-other", alpha)
    p.wait_for("the change elsewhere in the editor", lambda: api_env_field(p, "Value", 1).get_attribute("value") ==
               "eu-other", timeout=15)
    field = api_env_field(p, "Value", 2)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("z-typed")
    other_sets(rows, table, "region", "eu-again", alpha)
    p.wait_for("the notice", lambda: "changed elsewhere" in text_of(p, ".api-environment-editor [role=status]"),
               timeout=15)
    check(api_env_field(p, "Value", 2).get_attribute("value") == "z-typed", "the typed value is kept")
    save_api_environment(p)
    p.wait_for("the typed value saved over what was read",
               lambda: stored_rows(rows, table, alpha, staging) == [("region", "eu-again"), ("zone", "z-typed")])
    click(p, "Back to the editor")
    click(p, "Collections", ".api-sidebar-tabs")


def step_import_postman(p, rows):
    open_workspace_page(p, "Environments")
    opener = click(p, "Import…")
    p.wait_for("the import preview", lambda: find_all(p, ".modal"))
    modal = find(p, ".modal")
    check(tc(find(p, "#modal-title")) == "Import Staging", "preview title %r" % (tc(find(p, "#modal-title")),))
    check("Postman environment with 4 variables" in tc(modal), "preview %r" % (tc(modal),))
    check(find_all(p, ".modal .notice-warning"), "the name clash is not shown")
    warnings = [tc(w) for w in find_all(p, ".modal .warnings li")]
    check(len(warnings) == 2 and any("copy" in w for w in warnings) and any("secret" in w for w in warnings),
          "warnings %r" % (warnings,))
    keys = [tc(c) for c in find_all(p, ".import-table tbody td.mono")]
    check(keys == ["baseUrl", "region", "apiToken", "legacy"], "preview keys %r" % (keys,))
    check("tok-123" not in tc(modal) and "eu-west" not in tc(modal), "the preview shows values")
    p.shots("import-preview")
    # Cancel gives focus back to the button that opened the preview; Escape closes it too.
    click(p, "Cancel", ".modal")
    p.wait_for("the preview to close", lambda: not modal_open(p))
    check(p.driver.switch_to.active_element == opener, "focus after cancel: %r" % (active_element_id(p),))
    click(p, "Import…")
    p.wait_for("the import preview again", lambda: modal_open(p))
    # The dialog takes the focus once it is drawn; Escape goes where the focus is.
    p.wait_for("the focus in the preview", lambda: p.driver.execute_script(
        "return !!(document.activeElement && document.activeElement.closest('.modal'));"))
    press(p, Keys.ESCAPE)
    p.wait_for("the preview to close on Escape", lambda: not modal_open(p))
    check(p.driver.switch_to.active_element == opener, "focus after Escape: %r" % (active_element_id(p),))
    click(p, "Import…")
    p.wait_for("the import preview again", lambda: modal_open(p))
    click(p, "Import environment", ".modal")
    p.wait_for("the imported environment's page", lambda: not modal_open(p) and text_of(p, "#env-title") not in ("", "Staging"))
    imported = text_of(p, "#env-title")
    check(imported.startswith("Staging") and imported != "Staging", "imported as %r" % (imported,))
    p.shots("imported-environment")
    alpha = rows.workspace_id("Alpha")
    got = rows.cli("SELECT v.key, v.value, v.is_secret, v.is_enabled FROM workspace_environment_variables v "
                   "JOIN workspace_environments e ON e.id = v.environment_id WHERE e.workspace_id = '%s' "
                   "AND e.name = '%s' AND v.deleted_at IS NULL ORDER BY v.sort_order" % (alpha, imported.replace("'", "''")))
    check([(r["key"], r["is_secret"], r["is_enabled"]) for r in got] ==
          [("baseUrl", 0, 1), ("region", 0, 1), ("apiToken", 1, 1), ("legacy", 0, 0)], "imported rows %r" % (got,))
    return imported


def step_dialog_focus(p):
    """Dialogs give focus back to what opened them: a button, and a menu's button."""
    open_workspace_page(p, "Settings")
    opener = click(p, "Rename…", ".page")
    p.wait_for("the rename prompt", lambda: modal_open(p))
    p.wait_for("focus in the prompt's field", lambda: p.driver.switch_to.active_element.get_attribute("value") == "Alpha")
    press(p, Keys.ESCAPE)
    p.wait_for("the prompt to close on Escape", lambda: not modal_open(p))
    check(p.driver.switch_to.active_element == opener, "focus after the prompt: %r" % (active_element_id(p),))
    menu_pick(p, "workspace-switcher", "Delete…")
    p.wait_for("the delete confirmation", lambda: find_all(p, "[role=alertdialog]"))
    # The safe choice has focus; Tab stays inside the dialog.
    p.wait_for("focus on Cancel in the confirmation", lambda: tc(p.driver.switch_to.active_element) == "Cancel")
    p.shots("delete-confirmation")
    for _ in range(3):
        press(p, Keys.TAB)
        check(p.driver.execute_script("return !!document.activeElement.closest('.modal');"), "Tab left the dialog")
    press(p, Keys.ESCAPE)
    p.wait_for("the confirmation to close", lambda: not modal_open(p))
    check(p.driver.switch_to.active_element.get_attribute("id") == "workspace-switcher",
          "focus after the confirmation: %r" % (active_element_id(p),))
    check(status_workspace(p) == "Alpha", "Escape deleted the workspace")


def open_tabs(p):
    return p.driver.execute_script(
        "return [...document.querySelectorAll('[role=tab]')].map((t) => [t.textContent.trim(), t.getAttribute('aria-selected')]);")


def step_leave_a_layout(p):
    """Opens tabs of other kinds and leaves the third one active, the sidebar hidden."""
    find(p, "#activity-database").click()
    p.wait_for("a database tab", lambda: [t for t in open_tabs(p) if "Database" in t[0]])
    before = len(open_tabs(p))
    click(p, "New tab")
    p.wait_for("one more tab", lambda: len(open_tabs(p)) == before + 1)
    find(p, "#activity-ssh").click()
    p.wait_for("an SSH tab", lambda: [t for t in open_tabs(p) if "SSH" in t[0]])
    find_all(p, "[role=tab]")[2].click()
    p.wait_for("the third tab selected", lambda: open_tabs(p)[2][1] == "true")
    click(p, "Hide sidebar")
    p.wait_for("the layout saved", lambda: text_of(p, ".statusbar [role=status]") == "Layout saved")
    tabs = open_tabs(p)
    p.shots("layout-left")
    return tabs


# ---- after the restart ----

def step_restart_finds_layout(p, rows, tabs):
    wait_loaded(p)
    check(status_workspace(p) == "Alpha", "active workspace after the restart: %r" % (status_workspace(p),))
    check(rows.active_workspace() == "Alpha", "active workspace row: %r" % (rows.active_workspace(),))
    p.wait_for("the tabs as left", lambda: open_tabs(p) == tabs)
    check(tc(find(p, ".statusbar .status-button")) == "Show sidebar", "the sidebar is not hidden as left")
    stored = json.loads(rows.query("SELECT layout_json FROM workspace_settings WHERE workspace_id = ?",
                                   rows.workspace_id("Alpha"))[0][0])
    check([t["title"] for t in stored["tabs"]] == [t[0] for t in tabs], "stored layout %r" % (stored,))
    p.shots("restart-layout")
    click(p, "Show sidebar")


def serve_checks():
    """An HTTP server on loopback that keeps the query of each request newman sends."""
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(urllib.parse.urlparse(self.path))
            body = b'{"ok":true}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, seen


def step_export_for_newman(p, rows, imported, exported_path, work):
    open_workspace_page(p, "Environments")
    p.wait_for("the imported environment listed", lambda: imported in environment_names(p))
    row = [r for r in find_all(p, ".env-row") if tc(r.find_element(By.CSS_SELECTOR, ".env-name")) == imported][0]
    row.find_element(By.CSS_SELECTOR, "button[aria-haspopup=menu]").click()
    p.wait_for("the export menu", lambda: find_all(p, "[role=menu]"))
    edges = p.driver.execute_script(
        "const r = document.querySelector('[role=menu]').getBoundingClientRect();"
        "return [r.left, r.right, document.documentElement.clientWidth];")
    check(edges[0] >= 0 and edges[1] <= edges[2], "the export menu leaves the window: %r" % (edges,))
    p.shots("export-menu")
    items = [i for i in find_all(p, "[role=menu] [role=menuitem]") if "Postman" in tc(i)]
    check(items, "no Postman entry in the export menu")
    items[0].click()
    p.wait_for("the export file", lambda: os.path.exists(exported_path) and os.path.getsize(exported_path) > 0)
    with open(exported_path) as f:
        exported = json.load(f)
    check(exported.get("_postman_variable_scope") == "environment", "export %r" % (exported,))
    values = {v["key"]: v for v in exported["values"]}
    check(values["region"]["value"] == "eu-west" and values["legacy"]["enabled"] is False, "export %r" % (exported,))
    check(values["apiToken"]["type"] == "secret" and values["apiToken"]["value"] != "tok-123",
          "a secret value was exported: %r" % (values["apiToken"],))

    if not os.path.exists(NEWMAN):
        check(os.environ.get("CI") != "true", "newman is missing at %s (scripts/test.sh installs it)" % NEWMAN)
        print("skipped newman: not installed at", NEWMAN)
        return
    server, seen = serve_checks()
    try:
        # The export's baseUrl is not this server: newman gets the server's address as an
        # override and takes everything else from the exported environment.
        collection = {
            "info": {"name": "reads the export", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
            "item": [{
                "name": "region",
                "request": {"method": "GET", "url": "{{target}}/check?region={{region}}&legacy={{legacy}}"},
                "event": [{"listen": "test", "script": {"exec": [
                    "pm.test('the environment is read', function () {",
                    "  pm.expect(pm.environment.name).to.eql(%s);" % json.dumps(imported),
                    "  pm.expect(pm.environment.get('region')).to.eql('eu-west');",
                    "  pm.expect(pm.environment.get('baseUrl')).to.eql('http://127.0.0.1:1');",
                    "  pm.expect(pm.response.code).to.eql(200);",
                    "});"]}}],
            }],
        }
        collection_path = os.path.join(work, "reads-export.postman_collection.json")
        with open(collection_path, "w") as f:
            json.dump(collection, f)
        run = subprocess.run([NEWMAN, "run", collection_path, "-e", exported_path, "--env-var",
                              "target=http://127.0.0.1:%d" % server.server_address[1], "--reporters", "cli",
                              "--disable-unicode", "--color", "off"], capture_output=True, text=True, timeout=120)
        print(run.stdout[-3000:])
        check(run.returncode == 0, "newman run failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
        queries = [urllib.parse.parse_qs(u.query, keep_blank_values=True) for u in seen if u.path == "/check"]
        check(queries == [{"region": ["eu-west"], "legacy": ["old"]}], "newman sent %r" % (queries,))
    finally:
        server.shutdown()


def step_switch_timing(p, rows):
    """Two workspaces of 1,000 variables each: time from the pick in the switcher until the
    other workspace's list is painted."""
    big = []
    for name in ("Thousand A", "Thousand B"):
        made = p.invoke("workspace_create", {"name": name})
        check(made.get("ok") is True, "workspace_create: %r" % (made,))
        wid = made["value"]["id"]
        inputs = [{"key": "%s_%04d" % (name[-1].lower(), i), "value": "value %d" % i, "isSecret": i % 10 == 0,
                   "isEnabled": True, "description": None} for i in range(1000)]
        replaced = p.invoke("workspace_variables_replace", {"workspaceId": wid, "variables": inputs})
        check(replaced.get("ok") is True and len(replaced["value"]) == 1000, "replace: %r" % (str(replaced)[:300],))
        big.append((name, inputs[0]["key"]))
    p.driver.refresh()  # the switcher lists what native holds now
    wait_loaded(p)
    switch_workspace(p, big[0][0])
    open_workspace_page(p, "Variables")
    measure = r"""
const [name, firstKey] = args;
const item = [...document.querySelectorAll('[role=menu] [role=menuitemradio]')]
  .find((i) => i.querySelector('.menu-label').textContent === name);
if (!item) return { thrown: 'no switcher entry ' + name };
const frame = () => new Promise((r) => requestAnimationFrame(r));
const start = performance.now();
item.click();
for (;;) {
  await frame();
  const table = document.querySelector('table[aria-label="Workspace variables"]');
  const key = table && table.querySelector('tbody tr.var-row input.mono');
  if (table && table.getAttribute('aria-rowcount') === '1001' && key && key.value === firstKey) break;
  if (performance.now() - start > 30000) return { thrown: 'the list of ' + name + ' was not painted' };
}
await frame();
return performance.now() - start;
"""
    times = []
    for round_ in range(6):
        name, first_key = big[(round_ + 1) % 2]
        find(p, "#workspace-switcher").click()
        p.wait_for("the switcher menu", lambda: find_all(p, "[role=menu]"))
        took = p.run(measure, name, first_key)
        check(isinstance(took, (int, float)), "switch timing: %r" % (took,))
        times.append(took)
        p.wait_for("%s active" % name, lambda: status_workspace(p) == name)
    rendered = len(find_all(p, ".var-table tbody tr.var-row"))
    check(rendered < 1000, "all %d rows rendered; the list is windowed" % rendered)
    p.shots("thousand-variables")
    times.sort()
    print("switch between two workspaces of 1,000 variables, to painted list: median %.1f ms, min %.1f ms, max %.1f ms "
          "(%d switches)" % (times[len(times) // 2], times[0], times[-1], len(times)))


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-workspace-")
    data = os.path.join(work, "root")
    rows = Rows(data)
    import_path = os.path.join(work, "staging.postman_environment.json")
    with open(import_path, "w") as f:
        json.dump(POSTMAN_ENVIRONMENT, f)
    export_path = os.path.join(work, "exported.postman_environment.json")
    # The file dialogs answer with the import file in the first run and with the export
    # target in the second.
    first = Program(binary, data, shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([import_path])})
    second = Program(binary, data, shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([export_path])})
    state = {}
    runs = [
        (first, [
            ("create two workspaces and switch between them", lambda: step_create_and_switch_workspaces(first, rows)),
            ("workspace variables with a secret", lambda: step_variables_with_a_secret(first, rows)),
            ("environments: create, fill, switch", lambda: step_environments(first, rows)),
            ("another process writes while the pages show the rows; saves keep its work",
             lambda: step_another_writer(first, rows)),
            ("the API area's environment editor saves only what was typed",
             lambda: step_api_environment_save_keeps_other_work(first, rows)),
            ("import a Postman environment through the file dialog",
             lambda: state.update(imported=step_import_postman(first, rows))),
            ("dialogs give focus back; Escape closes", lambda: step_dialog_focus(first)),
            ("leave a layout and quit through the window", lambda: state.update(tabs=step_leave_a_layout(first))),
        ]),
        (second, [
            ("the restart finds the layout and the active workspace",
             lambda: step_restart_finds_layout(second, rows, state["tabs"])),
            ("export as a Postman environment that newman reads",
             lambda: step_export_for_newman(second, rows, state["imported"], export_path, work)),
            ("switching between workspaces of 1,000 variables", lambda: step_switch_timing(second, rows)),
        ]),
    ]
    passed = True
    for program, steps in runs:
        program.shot_index = first.shot_index  # the second run numbers its screenshots on
        passed = run_guarded(program, lambda: walk(program, steps, close=program is first))
        if not passed:
            break
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


def walk(program, steps, close):
    program.start()
    run_steps(steps)
    if close:
        # The window's close button writes the layout and ends the program.
        harness.click_to_end(button(program, "Close", ".window-buttons"))
        program.wait_for("the program to end", lambda: not window_alive(program), timeout=30)


def window_alive(p):
    try:
        return p.invoke("window:is_visible").get("value") is True
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
