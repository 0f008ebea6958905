#!/usr/bin/env python3
"""Journeys of the database area through the real ostrel window, against the PostgreSQL and
MariaDB servers of scripts/with-services.sh and a SQLite file made here.

Usage: journeys_db.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

Each journey clicks and types in the window and checks the rows and files it left behind with
psql, mariadb and sqlite3. Screenshots are taken in the light theme, then the main screens
again in the dark theme. Exits 1 on the first failure.
"""

import json
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import harness
from harness import Failure, Program, check, journey_args, open_area, run_guarded, run_steps, verdict

TABLE = "journey_items_%d" % os.getpid()


def server(prefix):
    keys = ("HOST", "PLAIN_PORT", "USER", "PASSWORD", "DB")
    values = {k: os.environ.get("OSTREL_TEST_%s_%s" % (prefix, k), "") for k in keys}
    missing = [k for k, v in values.items() if not v]
    if missing:
        raise Failure("the %s server is missing (run under scripts/with-services.sh): %s" % (prefix, missing))
    return values


def psql(pg, sql):
    env = dict(os.environ, PGPASSWORD=pg["PASSWORD"])
    return subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", "-h", pg["HOST"], "-p", pg["PLAIN_PORT"], "-U",
                           pg["USER"], "-d", pg["DB"], "-c", sql], env=env, check=True, capture_output=True,
                          text=True).stdout


def mariadb(my, sql):
    return subprocess.run(["mariadb", "-B", "-N", "-h", my["HOST"], "-P", my["PLAIN_PORT"], "-u", my["USER"],
                           "-p" + my["PASSWORD"], my["DB"], "-e", sql], check=True, capture_output=True,
                          text=True).stdout


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", path, sql], check=True, capture_output=True, text=True).stdout


class Page(harness.Page):
    """The page's database area as a person uses it."""

    def visible(self, css, timeout=20):
        def shown():
            for el in self.d.find_elements(By.CSS_SELECTOR, css):
                if el.is_displayed():
                    return el
            return None
        return self.p.wait_for(css + " shown", shown, timeout)

    def row_button(self, node, text, row_selector=".tree-row", timeout=20):
        """A button of a tree row. The row shows its buttons while the pointer is over it or it
        holds the focus; the pointer's hover is not always seen under the virtual display, so
        the row's label takes the focus (as a keyboard user's Tab gives it) on every look."""
        def found():
            try:
                row = node.find_element(By.CSS_SELECTOR, row_selector)
                self.d.execute_script("arguments[0].querySelector('.tree-label').focus()", row)
                for el in row.find_elements(By.TAG_NAME, "button"):
                    if el.is_displayed() and el.is_enabled() and el.text.strip() == text:
                        return el
            except WebDriverException:
                pass  # the row was drawn again while it was read: look again
            return None
        return self.p.wait_for("button %r of %s" % (text, row_selector), found, timeout)

    def text_shown(self, text, timeout=30):
        return self.p.wait_for("text %r" % text, lambda: text in self.d.find_element(By.TAG_NAME, "body").text, timeout)

    def field(self, name, value, within=None):
        root = within or self.d
        el = self.p.wait_for("field " + name, lambda: next(iter(root.find_elements(By.NAME, name)), None))
        # Typed like a person does, so the page sees every input event (clear() sends none).
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.BACKSPACE)
        if value:
            el.send_keys(value)

    def select(self, name, value):
        Select(self.find("select[name=%s]" % name)).select_by_value(value)

    def sql_input(self):
        def found():
            return self.d.execute_script(
                "const h = document.querySelector('.sql-code'); return h && h.shadowRoot && "
                "h.shadowRoot.querySelector('.cm-content');")
        return self.p.wait_for("the SQL editor", found)

    def type_sql(self, text):
        el = self.sql_input()
        el.click()
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.DELETE)
        el.send_keys(text)
        el.send_keys(Keys.ESCAPE)  # closes a completion list

    def sidebar_connection(self, name):
        return self.find('.tree-node[data-connection="%s"]' % name)

    def open_table(self, connection, table):
        node = self.sidebar_connection(connection)
        label = node.find_element(By.CSS_SELECTOR, ".tree-label")
        if label.get_attribute("aria-expanded") != "true":
            label.click()
        selector = '[data-table="%s"] .tree-row' % table
        self.p.wait_for("table %s in the tree" % table,
                        lambda: next(iter(node.find_elements(By.CSS_SELECTOR, selector)), None))
        self.row_button(node, "Open", selector).click()
        self.find(".table-view .grid-scroll")

    def grid_rows(self):
        # Read in one go in the page: the grid redraws its rows while they are read.
        return self.d.execute_script(
            "return [...document.querySelectorAll('.grid-body .grid-row')].map((r) => "
            "[...r.querySelectorAll('.grid-cell')].slice(1).map((c) => c.textContent));")


def add_connection(page, name, driver, fields, password=None):
    page.click("New connection", page.find(".db-sidebar"))
    form = page.find("form.conn-form")
    page.field("name", name, form)
    page.select("driver", driver)
    for key, value in fields.items():
        page.field(key, value, form)
    if password is not None:
        page.field("password", password, form)
    if driver != "sqlite":
        page.select("sslMode", "disable")
    page.click("Test", form)
    page.p.wait_for("the test of %s" % name, lambda: form.find_elements(By.CSS_SELECTOR, "[data-test]"))
    result = form.find_element(By.CSS_SELECTOR, "[data-test]")
    check(result.get_attribute("data-test") == "ok", "testing %s: %s" % (name, result.text))
    page.p.shot("connection-tested-" + driver)
    page.click("Save", form)
    page.find(".sql-view")
    page.sidebar_connection(name)


def open_databases(page):
    """Shows the database area."""
    page.p.wait_visible(timeout=60)
    open_area(page.p, "activity-database", ".db-sidebar", "the database area")


def step_connections(page, pg, my, lite):
    open_databases(page)
    page.p.shot("databases-empty")
    add_connection(page, "Local Postgres", "postgres", {"host": pg["HOST"], "port": pg["PLAIN_PORT"],
                                                         "database": pg["DB"], "username": pg["USER"]}, pg["PASSWORD"])
    add_connection(page, "Local MariaDB", "mysql", {"host": my["HOST"], "port": my["PLAIN_PORT"],
                                                     "database": my["DB"], "username": my["USER"]}, my["PASSWORD"])
    add_connection(page, "Local SQLite", "sqlite", {"sqlitePath": lite})
    # A wrong password is refused where the person tested it.
    page.click("New connection", page.find(".db-sidebar"))
    form = page.find("form.conn-form")
    page.field("name", "Wrong", form)
    for key, value in {"host": pg["HOST"], "port": pg["PLAIN_PORT"], "database": pg["DB"],
                       "username": pg["USER"], "password": "not-the-password"}.items():
        page.field(key, value, form)
    page.select("sslMode", "disable")
    # Test by keyboard: while it runs, and once it is refused, the keyboard stays on Test (the
    # next Tab goes on from there, not from the top of the page).
    test = page.button("Test", form)
    page.d.execute_script("arguments[0].focus()", test)
    ActionChains(page.d).send_keys(Keys.ENTER).perform()
    page.p.wait_for("the failed test", lambda: form.find_elements(By.CSS_SELECTOR, "[data-test=failed]"))
    active = page.d.execute_script("const a = document.activeElement; return a ? a.tagName + ' ' + a.textContent.trim() : null;")
    check(active == "BUTTON Test", "after the refused test the keyboard is on %r" % active)
    page.p.shot("connection-test-refused")


def step_browse_filter_edit(page, pg, my, lite):
    checks = [
        ("Local Postgres", lambda sql: psql(pg, sql)),
        ("Local MariaDB", lambda sql: mariadb(my, sql)),
        ("Local SQLite", lambda sql: sqlite3(lite, sql)),
    ]
    for connection, client in checks:
        page.open_table(connection, TABLE)
        rows = page.p.wait_for("three rows", lambda: len(page.grid_rows()) == 3 and page.grid_rows())
        check(rows[1][2] == "NULL", "%s: NULL shown as %r" % (connection, rows[1][2]))
        page.text_shown("Rows 1–3 of 3")
        page.field("filter", "nut")
        page.click("Filter")
        page.p.wait_for("the filtered row", lambda: [r[0] for r in page.grid_rows()] == ["2"])
        page.find(".grid-body .grid-row").click()
        page.click("Edit row")
        dialog = page.find(".modal")
        Select(dialog.find_element(By.CSS_SELECTOR, "select[aria-label='qty value kind']")).select_by_value("value")
        page.field("qty", "7", dialog)
        page.p.shot("row-edit-" + connection.split()[-1].lower())
        page.click("Save row", dialog)
        page.p.wait_for("the saved row", lambda: page.grid_rows() and page.grid_rows()[0][2] == "7")
        got = client("SELECT qty FROM %s WHERE id = 2" % TABLE).strip()
        check(got == "7", "%s: qty after the edit is %r" % (connection, got))
    page.p.shot("table-filtered-edited")

    # A row changed by someone else since it was read: the refusal shows in the row's dialog.
    page.field("filter", "")
    page.click("Filter")
    page.p.wait_for("all rows", lambda: len(page.grid_rows()) == 3)
    page.find(".grid-body .grid-row").click()
    sqlite3(lite, "UPDATE %s SET name = 'changed elsewhere' WHERE id = 1" % TABLE)
    page.click("Edit row")
    dialog = page.find(".modal")
    page.field("name", "mine", dialog)
    page.click("Save row", dialog)
    error = page.p.wait_for("the conflict", lambda: dialog.find_elements(By.CSS_SELECTOR, ".form-error"))[0]
    page.p.shot("row-conflict")
    check(sqlite3(lite, "SELECT name FROM %s WHERE id = 1" % TABLE).strip() == "changed elsewhere",
          "the conflicting edit was written: %s" % error.text)
    page.click("Cancel", dialog)


def step_script_with_confirmation(page, pg):
    node = page.sidebar_connection("Local Postgres")
    page.row_button(node, "SQL").click()
    page.type_sql("UPDATE %s SET qty = 42 WHERE id = 1; SELECT id, name, qty FROM %s ORDER BY id" % (TABLE, TABLE))
    page.click("Run script")
    dialog = page.find(".modal")
    check("confirm" in dialog.text.lower(), "confirmation dialog: %r" % dialog.text)
    held = "1. UPDATE %s SET qty = 42 WHERE id = 1" % TABLE
    check(held in dialog.text and "SELECT id" not in dialog.text, "the dialog names the held statement: %r" % dialog.text)
    time.sleep(0.5)  # painted before the picture
    page.p.shot("script-confirmation")
    check(psql(pg, "SELECT qty FROM %s WHERE id = 1" % TABLE).strip() == "10", "ran before the confirmation")
    page.click("Continue", dialog)
    page.p.wait_for("the script's results", lambda: page.d.find_elements(By.CSS_SELECTOR, ".statement-tabs"))
    page.p.wait_for("the rows of the last statement", lambda: len(page.grid_rows()) == 3 and page.grid_rows())
    check(psql(pg, "SELECT qty FROM %s WHERE id = 1" % TABLE).strip() == "42", "the confirmed update")
    page.p.shot("script-results")


# Scrolls the wide grid to (`left`, `top`) once its drawn rows and cells are marked with where
# they stand; then the first row's columns and the rows drawn, before and after, and what is
# wrong: rows or cells out of order, a row or cell that stayed in view but is a new element or
# another one moved there, a cell off its header, a value that is not its row's and column's.
WIDE_SCROLL_JS = r"""
const [left, top] = args;
const scroll = document.querySelector(".sql-results .grid-scroll");
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const rows = () => [...scroll.querySelectorAll(".grid-body [role=row]")];
const cells = (row) => [...row.querySelectorAll("[role=gridcell]")];
const at = (el) => Number(el.getAttribute("aria-rowindex") ?? el.getAttribute("aria-colindex"));
const before = rows();
const columnsBefore = before.length ? cells(before[0]).map(at) : [];
const was = new Set();
for (const row of before) {
  row.dataset.journeyAt = String(at(row));
  for (const c of cells(row)) {
    c.dataset.journeyAt = at(row) + "/" + at(c);
    was.add(c.dataset.journeyAt);
  }
}
const wasRow = new Set(before.map(at));
scroll.scrollLeft = left;
scroll.scrollTop = top;
await frames();
const after = rows();
const heads = new Map([...document.querySelectorAll(".sql-results .grid-head [role=columnheader]")]
  .map((h) => [at(h), h.getBoundingClientRect().left]));
const wrong = [];
let lastRow = 0;
for (const row of after) {
  const r = at(row);
  if (r <= lastRow) wrong.push("row " + r + " after row " + lastRow);
  lastRow = r;
  if (wasRow.has(r) && row.dataset.journeyAt !== String(r)) wrong.push("row " + r + " drawn again");
  const number = row.querySelector("[role=rowheader]").textContent;
  if (number !== String(r - 1)) wrong.push("row " + r + " numbered " + number);
  let lastColumn = 0;
  for (const c of cells(row)) {
    const i = at(c), key = r + "/" + i;
    if (i <= lastColumn) wrong.push("cell " + key + " after column " + lastColumn);
    lastColumn = i;
    if (was.has(key) && c.dataset.journeyAt !== key) wrong.push("cell " + key + " drawn again");
    if (c.textContent !== String((r - 1) * 1000 + i - 2)) wrong.push("cell " + key + ": " + c.textContent);
    if (Math.abs(c.getBoundingClientRect().left - heads.get(i)) > 0.5) wrong.push("cell " + key + " off its header");
  }
}
const span = (list) => list.length ? [at(list[0]), at(list[list.length - 1])] : [];
return { before: columnsBefore, after: after.length ? cells(after[0]).map(at) : [],
         rowsBefore: span(before), rowsAfter: span(after), wrong };
"""

# Scrolls the wide grid to (`left`, `top`); then the rows and the cells drawn as selected.
SELECTED_JS = r"""
const [left, top] = args;
const scroll = document.querySelector(".sql-results .grid-scroll");
scroll.scrollLeft = left;
scroll.scrollTop = top;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return {
  rows: [...scroll.querySelectorAll(".grid-row-selected")].map((r) => r.getAttribute("aria-rowindex")),
  cells: [...scroll.querySelectorAll(".grid-cell-selected")]
    .map((c) => c.closest("[role=row]").getAttribute("aria-rowindex") + "/" + c.getAttribute("aria-colindex")),
};
"""


# 60 rows of 40 columns, made on the server: typed key by key, its SELECT took the editor 20 s.
WIDE_VIEW = "journey_wide_%d" % os.getpid()
WIDE_SELECT = "SELECT %s FROM generate_series(1, 60) AS g" % ", ".join("g * 1000 + %d AS c%02d" % (i, i) for i in range(40))


def step_wide_grid_scrolled(page):
    page.type_sql("SELECT * FROM %s" % WIDE_VIEW)
    page.click("Run statement")
    page.p.wait_for("the wide result", lambda: len(page.grid_rows()) > 10 and page.grid_rows()[0][:1] == ["1000"])
    # Sideways, down, and both at once: what stays in view is kept, what enters is right.
    for left, top in ((300, 0), (1200, 0), (600, 0), (600, 700), (600, 1040), (0, 390), (900, 0)):
        moved = page.p.run(WIDE_SCROLL_JS, left, top)
        check("thrown" not in moved, "scrolling the wide grid: %r" % moved)
        check(moved["before"] != moved["after"] or moved["rowsBefore"] != moved["rowsAfter"],
              "scrolled to %d, %d, nothing drawn changed: %r" % (left, top, moved))
        check(not moved["wrong"], "scrolled to %d, %d: %r" % (left, top, moved["wrong"][:12]))
    page.p.shot("wide-grid-scrolled")
    # A picked cell stays with its row and column while other rows and cells take the elements
    # that leave the view.
    page.p.run(SELECTED_JS, 0, 0)
    page.find('.sql-results .grid-row[aria-rowindex="4"] [aria-colindex="5"]').click()
    for left, top, rows, cells in ((0, 0, ["4"], ["4/5"]), (0, 1300, [], []), (0, 0, ["4"], ["4/5"]),
                                   (1500, 0, ["4"], []), (1500, 1300, [], []), (0, 0, ["4"], ["4/5"])):
        shown = page.p.run(SELECTED_JS, left, top)
        check(shown == {"rows": rows, "cells": cells}, "selected at %d, %d: %r" % (left, top, shown))


def step_stop_sleep(page, pg):
    tag = "journey_sleep_%d" % os.getpid()
    page.type_sql("SELECT pg_sleep(60) AS %s" % tag)
    page.click("Run statement")
    active = "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%%%s%%' AND pid <> pg_backend_pid()" % tag
    page.p.wait_for("pg_sleep on the server", lambda: psql(pg, active).strip() == "1")
    elapsed = "return document.querySelector('.sql-run-status .run-elapsed')?.textContent ?? ''"
    page.p.wait_for("the elapsed time", lambda: re.match(r"^\d+\.\d s$", page.d.execute_script(elapsed)))
    # The connection's name gives way in the bar at this width; it reads in full on hover.
    name = page.find(".sql-toolbar .db-toolbar-title").get_attribute("title")
    check(name == "Local Postgres", "the name in the bar reads on hover as %r" % name)
    page.p.shots("statement-running")
    page.click("Stop")
    page.p.wait_for("the stopped run", lambda: page.d.find_elements(By.CSS_SELECTOR, ".sql-results .notice-warning"))
    page.p.wait_for("pg_sleep gone from the server", lambda: psql(pg, active).strip() == "0")
    page.p.shot("statement-stopped")


TIMEOUT_TAG = "journey_timeout_%d" % os.getpid()


def step_time_out(page):
    """The editor's time-out stops a statement; the failed run keeps its SQL and error in the history."""
    page.select("timeoutMs", "5000")
    page.type_sql("SELECT pg_sleep(30) AS %s" % TIMEOUT_TAG)
    started = time.time()
    page.click("Run statement")
    page.p.wait_for("the time-out", lambda: "QUERY_TIMEOUT" in page.find(".sql-results").text, timeout=40)
    elapsed = time.time() - started
    check(elapsed < 25, "stopped after %.1f s, not at the 5 s time-out" % elapsed)
    page.select("timeoutMs", "30000")


def step_read_only_table(page, lite):
    """A read-only connection's table offers no row edits and says why."""
    page.click("New connection", page.find(".db-sidebar"))
    form = page.find("form.conn-form")
    page.field("name", "Read-only SQLite", form)
    page.select("driver", "sqlite")
    page.field("sqlitePath", lite, form)
    form.find_element(By.CSS_SELECTOR, "input[name=readOnly]").click()
    page.click("Save", form)
    page.find(".sql-view")
    sql_tab = page.find(".tab-selected .tab-button").get_attribute("id")
    page.open_table("Read-only SQLite", TABLE)
    note = page.find(".table-read-only").get_attribute("textContent")
    check("Read-only connection" in note, "the table does not say why it cannot be edited: %r" % note)
    labels = page.d.execute_script("return [...document.querySelectorAll('.table-view button')].map((b) => b.textContent)")
    check(not {"Insert row", "Edit row", "Delete row"} & set(labels), "row edits offered: %r" % labels)
    page.p.shots("table-read-only")
    # The table came in a tab of its own beside the SQL editor, which is still there.
    check(page.find(".tab-selected .tab-button").get_attribute("id") != sql_tab, "the table took the SQL editor's tab")
    page.d.execute_script("arguments[0].click()", page.find("#" + sql_tab))
    page.find(".sql-view")


def step_export(page, lite, dest):
    page.open_table("Local SQLite", TABLE)
    page.click("Export…")
    dialog = page.find(".modal")
    Select(dialog.find_element(By.NAME, "format")).select_by_value("csv")
    page.click("Export…", dialog)
    page.p.wait_for("the export", lambda: dialog.find_elements(By.CSS_SELECTOR, ".notice-success"))
    page.p.shot("export-done")
    with open(dest, newline="") as f:
        text = f.read()
    want = "id,name,qty\r\n1,changed elsewhere,10\r\n2,nut,7\r\n3,\"\",5\r\n"
    check(text == want, "exported %r, want %r" % (text, want))
    page.click("Close", dialog)


def step_tree_structure(page):
    node = page.sidebar_connection("Local Postgres")
    label = node.find_element(By.CSS_SELECTOR, ".tree-label")
    if label.get_attribute("aria-expanded") != "true":
        label.click()
    table = page.p.wait_for("the table in the tree",
                            lambda: next(iter(node.find_elements(By.CSS_SELECTOR, '[data-table="%s"]' % TABLE)), None))
    table.find_element(By.CSS_SELECTOR, ".tree-label").click()
    page.p.wait_for("the table's columns and indexes", lambda: "indexes" in table.text.lower() and "qty" in table.text)
    page.click("Show DDL", table)
    ddl = page.p.wait_for("the DDL", lambda: table.find_elements(By.CSS_SELECTOR, "pre.ddl"))[0]
    check("CREATE TABLE" in ddl.text and "qty" in ddl.text, "DDL: %r" % ddl.text)
    page.p.shots("tree-structure")
    table.find_element(By.CSS_SELECTOR, ".tree-label").click()


def step_reveal_password(page, pg):
    node = page.sidebar_connection("Local Postgres")
    page.row_button(node, "Edit").click()
    form = page.find("form.conn-form")
    field = form.find_element(By.NAME, "password")
    check(field.get_attribute("value") == "" and field.get_attribute("type") == "password", "the password is not shown at first")
    page.click("Show", form)
    dialog = page.find(".modal")
    check("keychain" in dialog.text, "reveal confirmation: %r" % dialog.text)
    page.p.shot("reveal-confirmation")
    page.click("Show password", dialog)
    page.p.wait_for("the revealed password", lambda: field.get_attribute("value") == pg["PASSWORD"])
    check(field.get_attribute("type") == "text", "the revealed password is shown in clear")
    page.p.shots("password-revealed")
    page.click("Hide", form)
    check(field.get_attribute("type") == "password", "Hide masks the password again")


def secret_tool(ref):
    return subprocess.run(["secret-tool", "lookup", "service", "ostrel", "account", ref], capture_output=True,
                          text=True).stdout


def step_credentials(page):
    keyring = os.environ.get("OSTREL_TEST_KEYRING") == "1"
    page.click("Credentials", page.find(".db-sidebar"))
    form = page.find("form[aria-label='New credential']")
    page.field("label", "Reporting replica", form)
    page.field("secret", "first-secret-41", form)
    page.click("Store", form)
    item = page.p.wait_for("the stored credential", lambda: next(iter(
        e for e in page.d.find_elements(By.CSS_SELECTOR, ".history-item") if "Reporting replica" in e.text), None))
    ref = item.find_element(By.CSS_SELECTOR, ".mono").text
    check(ref.startswith("ostrel:") and ":database-password:" in ref, "credential reference %r" % ref)
    if keyring:
        check(secret_tool(ref) == "first-secret-41", "the keychain holds the stored secret")
    check("first-secret-41" not in page.d.find_element(By.TAG_NAME, "body").text, "the secret is never shown")
    page.field("credentialRef", ref)
    page.click("Inspect")
    page.p.wait_for("the inspected credential", lambda: "of workspace" in page.find(".db-page").text)
    page.field("newSecret", "second-secret-42")
    page.click("Rotate")
    page.text_shown("Secret replaced")
    if keyring:
        page.p.wait_for("the rotated secret", lambda: secret_tool(ref) == "second-secret-42")
    page.p.shots("credentials")
    page.click("Delete", page.find("form[aria-label='Credential reference']"))
    page.click("Delete", page.find(".modal"))
    page.text_shown("Credential deleted")
    if keyring:
        page.p.wait_for("the deleted secret", lambda: secret_tool(ref) == "")


def step_unsaved_sql(page):
    """Typed SQL marks its tab unsaved; Ctrl+W asks before dropping it; Ctrl+S saves it."""
    node = page.sidebar_connection("Local Postgres")
    page.row_button(node, "SQL").click()
    page.type_sql("SELECT 'kept draft' AS note")
    page.select("timeoutMs", "120000")  # looked for after the restart
    tab_id = page.find(".tab-selected .tab-button").get_attribute("id")
    page.p.wait_for("the unsaved mark", lambda: page.d.find_elements(By.CSS_SELECTOR, ".tab-selected .tab-unsaved"))
    # A second tab, so that the first one may be closed at all; then back to the SQL.
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys("t").key_up(Keys.CONTROL).perform()
    page.p.wait_for("a new tab", lambda: page.find(".tab-selected .tab-button").get_attribute("id") != tab_id)
    page.find("#" + tab_id).click()
    editor = page.sql_input()
    editor.click()
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys("w").key_up(Keys.CONTROL).perform()
    dialog = page.find(".modal")
    check("without saving" in dialog.text and "not saved" in dialog.text, "Ctrl+W asks first: %r" % dialog.text)
    page.p.shots("close-unsaved-sql")
    page.click("Cancel", dialog)
    check(page.d.find_elements(By.CSS_SELECTOR, "#" + tab_id), "the tab stayed open")
    check("kept draft" in page.sql_input().text, "the SQL stayed")
    page.sql_input().click()
    ActionChains(page.d).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()
    name = page.find(".modal input")
    name.send_keys("kept draft")
    page.click("Save", page.find(".modal"))
    page.text_shown("Saved “kept draft”")
    page.p.wait_for("no unsaved mark", lambda: not page.d.find_elements(By.CSS_SELECTOR, ".tab-selected .tab-unsaved"))


def step_ctrl_tab_focus(page):
    """Ctrl+Tab puts the keyboard into the tab it shows: back on the SQL tab, into its editor."""
    sql_tab = harness.focus_state(page.p)["tab"]
    for _ in range(12):
        state = harness.ctrl_tab(page.p)
        if state["tab"] == sql_tab:
            break
    check(state["tab"] == sql_tab, "Ctrl+Tab never came back to the SQL tab: %r" % state)
    check("sql-code" in state["field"] and "cm-content" in state["inner"], "the SQL editor lacks the focus: %r" % state)


def step_history(page):
    page.click("Query history and saved SQL", page.find(".db-sidebar"))
    recorded = "UPDATE %s SET qty = 42" % TABLE
    page.p.wait_for("the recorded script", lambda: page.d.execute_script(
        "return [...document.querySelectorAll('.history-sql')].some((e) => e.textContent.includes(arguments[0]))",
        recorded))
    # A failed run shows both its SQL and its error, neither squeezed out by the other.
    widths = page.d.execute_script(
        "const li = [...document.querySelectorAll('.history-item')].find((e) => e.textContent.includes(arguments[0]));"
        "if (!li) return null; const w = (s) => li.querySelector(s)?.getBoundingClientRect().width ?? 0;"
        "return [w('.history-sql'), w('.history-error')];", TIMEOUT_TAG)
    check(widths and widths[0] > 50 and widths[1] > 50, "the failed run's SQL and error widths: %r" % widths)
    page.p.shots("history")


def step_written(page):
    """The next start shows what the page wrote before the driver's session ended: the SQL tab's
    draft and the layout (written a moment after a change)."""
    page.p.wait_for("the SQL tab's draft written", lambda: page.d.execute_script(
        "return Object.keys(localStorage).some((k) => k.startsWith('ostrel.drafts.v1.database.') && "
        "localStorage.getItem(k).includes('kept draft'));"), 10)
    page.p.wait_for("the layout saved", lambda: page.d.execute_script(
        "return [...document.querySelectorAll('.status-item[role=status]')].some((s) => s.textContent === 'Layout saved');"), 10)


def dark_screens(binary, data_root, shots):
    """The main screens again in the dark theme, over the same data."""
    # WebKitGTK takes the page's colour scheme from GTK's settings.
    config = os.path.join(os.path.dirname(data_root), "dark-config")
    os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
    with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-theme-name=Adwaita-dark\n")
    program = Program(binary, data_root, shots)
    program.shot_index = 100
    # The driver starts the program with this process's environment.
    saved = {k: os.environ.get(k) for k in ("XDG_CONFIG_HOME", "GTK_THEME")}
    os.environ.update(XDG_CONFIG_HOME=config, GTK_THEME="Adwaita:dark")
    try:
        program.start()
        page = Page(program)
        open_databases(page)
        dark = program.driver.execute_script("return matchMedia('(prefers-color-scheme: dark)').matches")
        check(dark, "the page does not follow the dark theme")
        # The SQL typed in the tab before the restart is back, with its time-out.
        node = page.sidebar_connection("Local Postgres")
        page.row_button(node, "SQL").click()
        try:
            program.wait_for("the SQL typed before the restart", lambda: "kept draft" in page.sql_input().text, 10)
        except Failure:
            raise Failure("the SQL of the tab after a restart: %r" % page.sql_input().text)
        kept = page.find("select[name=timeoutMs]").get_attribute("value")
        check(kept == "120000", "the editor's time-out after a restart: %r" % kept)
        # A fresh SQL editor completes table names, though no tree has loaded the schema yet.
        node = page.sidebar_connection("Local MariaDB")
        page.row_button(node, "SQL").click()
        editor = page.sql_input()
        editor.click()
        editor.send_keys("SELECT * FROM journey_it")
        program.wait_for("the completion of the table name", lambda: program.driver.execute_script(
            "const h = document.querySelector('.sql-code'); const t = h.shadowRoot.querySelector('.cm-tooltip-autocomplete');"
            "return !!t && t.textContent.includes(arguments[0]);", TABLE))
        program.shot("dark-sql-completion")
        editor.send_keys(Keys.ESCAPE)
        sql_tab = page.find(".tab-selected .tab-button").get_attribute("id")
        # The table opens in a tab of its own beside the SQL editor.
        page.open_table("Local Postgres", TABLE)
        program.wait_for("the table's own tab", lambda: page.find(".tab-selected .tab-button").get_attribute("id") != sql_tab)
        program.shot("dark-table")
        page.click("Export…")
        program.shot("dark-export")
        page.click("Close", page.find(".modal"))
        page.gone(".modal")
        # Back to the SQL tab (the strip of many tabs may hold it out of view).
        page.d.execute_script("arguments[0].click()", page.find("#" + sql_tab))
        program.wait_for("the SQL tab again", lambda: page.find(".tab-selected .tab-button").get_attribute("id") == sql_tab)
        page.find(".sql-view")
        # The SQL typed for MariaDB is unsaved: Postgres's SQL opens in a tab of its own and
        # leaves this one as it is.
        node = page.sidebar_connection("Local Postgres")
        page.row_button(node, "SQL").click()
        program.wait_for("a tab of its own", lambda: page.find(".tab-selected .tab-button").get_attribute("id") != sql_tab)
        check(page.d.find_elements(By.CSS_SELECTOR, "#" + sql_tab), "the unsaved SQL tab stayed open")
        page.type_sql("SELECT id, name, qty, NULL AS nothing FROM %s ORDER BY id" % TABLE)
        page.click("Run statement")
        page.p.wait_for("rows", lambda: len(page.grid_rows()) == 3)
        # One cell picked with the mouse, moved with the arrow keys and copied with Ctrl+C.
        page.find(".sql-results .grid-body .grid-row .grid-cell[aria-colindex='4']").click()
        ActionChains(page.d).send_keys(Keys.ARROW_RIGHT).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
        page.text_shown("Copied the value of nothing")
        # The toast sits above the first-use notice, whose buttons it would hide.
        overlap = page.d.execute_script(
            "const t = document.querySelector('.toast'), b = document.querySelector('#telemetry-banner');"
            "return t && b ? t.getBoundingClientRect().bottom - b.getBoundingClientRect().top : null;")
        check(overlap is not None and overlap <= 0, "the toast covers the notice by %r px" % overlap)
        check(page.find(".grid-cell-selected").text == "NULL", "the picked cell is the NULL one")
        program.shot("dark-sql")
        page.click("New connection", page.find(".db-sidebar"))
        page.find("form.conn-form")
        program.shot("dark-connection")
    finally:
        program.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def main():
    binary, _dist, _br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-db-journey-")
    dest = os.path.join(data, "exported items.csv")
    lite = os.path.join(data, "journey.sqlite")
    pg = my = None
    program = Program(binary, os.path.join(data, "root"), shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([dest])})

    def journey():
        nonlocal pg, my
        pg, my = server("PG"), server("MYSQL")
        create = "CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(40), qty INT)" % TABLE
        fill = "INSERT INTO %s VALUES (1, 'bolt', 10), (2, 'nut', NULL), (3, '', 5)" % TABLE
        psql(pg, create + "; " + fill + "; CREATE VIEW %s AS %s" % (WIDE_VIEW, WIDE_SELECT))
        mariadb(my, create + "; " + fill)
        sqlite3(lite, create + "; " + fill)
        program.start()
        page = Page(program)
        run_steps([
            ("add and test a connection to each server", lambda: step_connections(page, pg, my, lite)),
            ("browse, filter and edit a row of each", lambda: step_browse_filter_edit(page, pg, my, lite)),
            ("a script with a held statement runs once confirmed", lambda: step_script_with_confirmation(page, pg)),
            ("a wide grid scrolled keeps the rows and cells in view, each under its header, and its selection",
             lambda: step_wide_grid_scrolled(page)),
            ("stop cancels a pg_sleep on the server", lambda: step_stop_sleep(page, pg)),
            ("the editor's time-out stops a statement", lambda: step_time_out(page)),
            ("export a table to a CSV file", lambda: step_export(page, lite, dest)),
            ("the schema tree shows a table's columns, indexes and DDL", lambda: step_tree_structure(page)),
            ("a stored password is shown once confirmed", lambda: step_reveal_password(page, pg)),
            ("credentials stored, inspected, rotated and deleted in the keychain", lambda: step_credentials(page)),
            ("typed SQL is asked about before its tab closes, and Ctrl+S saves it", lambda: step_unsaved_sql(page)),
            ("Ctrl+Tab puts the focus into the SQL editor", lambda: step_ctrl_tab_focus(page)),
            ("a read-only connection's table offers no row edits", lambda: step_read_only_table(page, lite)),
            ("the query history holds the runs", lambda: step_history(page)),
            ("the SQL tab's draft and the layout written, for the restart", lambda: step_written(page)),
        ])

    passed = run_guarded(program, journey)
    if passed:
        try:
            print("== the main screens in the dark theme", flush=True)
            dark_screens(binary, os.path.join(data, "root"), shots)
        except Exception:
            traceback.print_exc()
            passed = False
    for drop, where in ((psql, pg), (mariadb, my)):
        if where:
            try:
                if drop is psql:
                    drop(where, "DROP VIEW IF EXISTS %s" % WIDE_VIEW)
                drop(where, "DROP TABLE IF EXISTS %s" % TABLE)
            except Exception as e:
                print("clean-up:", e)
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
