#!/usr/bin/env python3
"""Journeys of the page by keyboard through the real window: keys do what they say, and what
the person ran or typed stays where it was, against a SQLite file made here.

Usage: journeys_keys.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness
from selenium.webdriver.common.by import By

from harness import Program, check, find_all, journey_args, menu_pick, run_guarded, run_steps, tc, verdict
from journeys_db import Page, add_connection, open_databases, sqlite3

# A key event as WebKitGTK reports Shift+Tab from a real keyboard: the key is not named, only
# the physical key is. The driver's own Shift+Tab names the key, so the form is sent here.
WEBKIT_SHIFT_TAB_JS = r"""
const ctrl = arguments[0];
const target = document.activeElement || document.body;
const e = new KeyboardEvent('keydown', {key: 'Unidentified', code: 'Tab', shiftKey: true, ctrlKey: ctrl,
                                        bubbles: true, cancelable: true, composed: true});
target.dispatchEvent(e);
return e.defaultPrevented;
"""

ROWS_SQL = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 33) SELECT x FROM c"


BODY = {"items": [{"id": i, "name": "item %d" % i} for i in range(300)], "last": "the end"}


def serve_json():
    """A local server answering every request with BODY (longer than the body view draws)."""
    out = json.dumps(BODY).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def scratch_area(p, text):
    """A text area put into the page for the clipboard's sake, focused, holding text."""
    return p.driver.execute_script(
        "let a = document.getElementById('journey-scratch'); if (!a) { a = document.createElement('textarea');"
        "a.id = 'journey-scratch'; document.body.appendChild(a); } a.value = arguments[0]; a.focus(); a.select(); return a;",
        text)


def clipboard(p):
    """What the clipboard holds, pasted with Ctrl+V into a scratch text area (the page may not read it)."""
    area = scratch_area(p, "")
    press(p, "v", ctrl=True)
    text = area.get_attribute("value")
    p.driver.execute_script("arguments[0].remove()", area)
    return text


def set_clipboard(p, text):
    area = scratch_area(p, text)
    press(p, "c", ctrl=True)
    p.driver.execute_script("arguments[0].remove()", area)


def as_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def webkit_shift_tab(p, ctrl=False):
    return p.driver.execute_script(WEBKIT_SHIFT_TAB_JS, ctrl)


def press(p, *keys, ctrl=False, shift=False):
    chain = ActionChains(p.driver)
    if ctrl:
        chain.key_down(Keys.CONTROL)
    if shift:
        chain.key_down(Keys.SHIFT)
    chain.send_keys(*keys)
    if shift:
        chain.key_up(Keys.SHIFT)
    if ctrl:
        chain.key_up(Keys.CONTROL)
    chain.perform()


def active(p):
    """What has the keyboard: the element (inside an open shadow root too) as a short text."""
    return p.driver.execute_script(
        "let a = document.activeElement; while (a && a.shadowRoot && a.shadowRoot.activeElement) "
        "a = a.shadowRoot.activeElement;"
        "if (!a) return ''; return a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + "
        "(a.getAttribute('name') ? '[name=' + a.getAttribute('name') + ']' : '') + "
        "(a.getAttribute('aria-label') ? '[' + a.getAttribute('aria-label') + ']' : '') + ' ' + "
        "String(a.className) + ' ' + (a.textContent || '').trim().slice(0, 40);")


def in_panel(p):
    return p.driver.execute_script("return !!(document.activeElement && document.activeElement.closest('#tab-panel'));")


def in_modal(p):
    return p.driver.execute_script("return !!(document.activeElement && document.activeElement.closest('.modal'));")


def modal_items(p):
    return p.driver.execute_script(
        "const m = document.querySelector('.modal'); if (!m) return [];"
        "const sel = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), "
        "textarea:not([disabled]), [tabindex]:not([tabindex=\"-1\"])';"
        "const items = [...m.querySelectorAll(sel)];"
        "return [items.indexOf(document.activeElement), items.length];")


def selected_tab(p):
    return p.driver.execute_script(
        "const t = document.querySelector('.tabs [role=tab][aria-selected=true]'); return t ? t.id : '';")


# How much of the selected tab the strip cuts off, in pixels (0: all of it is in view).
SELECTED_TAB_CUT_JS = r"""
const tab = document.querySelector('.tab-selected'); const strip = document.querySelector('.tabs');
if (!tab || !strip) return -1;
const t = tab.getBoundingClientRect(), s = strip.getBoundingClientRect();
// Less than a pixel is rounding, not a cut.
const cut = Math.max(0, s.left - t.left) + Math.max(0, t.right - s.right);
return cut < 1 ? 0 : [cut, t.left, t.right, s.left, s.right, strip.scrollLeft, strip.scrollWidth, tab.textContent];
"""


def whole_in_strip(p):
    seen = {}

    def whole():
        seen["cut"] = p.driver.execute_script(SELECTED_TAB_CUT_JS)
        return seen["cut"] == 0
    try:
        p.wait_for("the selected tab whole in the strip", whole, 5)
    except harness.Failure:
        raise harness.Failure("the strip cuts the selected tab: %r" % (seen.get("cut"),))


def back_to_tab(p, tab_id):
    """Selects a tab with WebKitGTK's Ctrl+Shift+Tab, as often as it takes; each tab selected on
    the way is whole in the strip."""
    for _ in range(30):
        if selected_tab(p) == tab_id:
            return
        before = selected_tab(p)
        webkit_shift_tab(p, ctrl=True)
        p.wait_for("the tab before %s" % before, lambda: selected_tab(p) not in ("", before), 10)
        whole_in_strip(p)
    check(False, "Ctrl+Shift+Tab never came to %s" % tab_id)


def focus_is(p, what, fn, timeout=10):
    """Waits until fn(active element) holds; fails naming where the keyboard is instead."""
    seen = {}

    def holds():
        seen["at"] = active(p)
        return p.driver.execute_script(
            "let a = document.activeElement; while (a && a.shadowRoot && a.shadowRoot.activeElement) "
            "a = a.shadowRoot.activeElement; return (" + fn + ")(a);")
    try:
        p.wait_for(what, holds, timeout)
    except harness.Failure:
        raise harness.Failure("the keyboard is not %s but on %r" % (what, seen.get("at")))


def step_telemetry_ok(p):
    """OK on the first-use notice, by keyboard: the keyboard goes on in the tab on screen."""
    p.wait_visible(timeout=60)
    # At start the keyboard is in a field of the tab on screen, not on the page's body, and
    # stays there once the page has settled.
    in_field = "(a) => !!(a && a.closest('#tab-panel') && a.id !== 'tab-panel')"
    focus_is(p, "in a field of the tab at start", in_field)
    time.sleep(2)
    focus_is(p, "still in a field of the tab 2 s later", in_field, timeout=1)
    ok = p.wait_for("the telemetry notice", lambda: harness.button_now(p, "OK", "#telemetry-banner"))
    p.driver.execute_script("arguments[0].focus()", ok)
    press(p, Keys.ENTER)
    p.wait_for("the notice to go", lambda: not find_all(p, "#telemetry-banner"))
    focus_is(p, "in the tab's panel", "(a) => !!(a && a.closest('#tab-panel'))")


def step_new_environment_and_save(p):
    """A new environment from the palette lands the keyboard on its page; Ctrl+S in its
    variables keeps the keyboard in the field it was pressed in."""
    press(p, "k", ctrl=True)
    palette = p.wait_for("the palette", lambda: p.driver.switch_to.active_element
                         if p.driver.switch_to.active_element.tag_name == "input" else None)
    palette.send_keys("New environment")
    p.wait_for("the palette's entry", lambda: harness.text_of(p, "#palette-list [aria-selected=true] .palette-title")
               .startswith("New environment"))
    palette.send_keys(Keys.ENTER)
    p.wait_for("the new environment prompt", lambda: find_all(p, ".modal input"))
    field = harness.find(p, ".modal input")
    p.wait_for("the prompt's field focused", lambda: p.driver.switch_to.active_element == field, 10)
    field.send_keys("Stage")
    p.wait_for("the typed name", lambda: field.get_attribute("value") == "Stage", 10)
    field.send_keys(Keys.ENTER)
    p.wait_for("the environment's page", lambda: harness.text_of(p, "#env-title") == "Stage")
    focus_is(p, "on the new environment's name", "(a) => !!a && a.id === 'env-title'")
    harness.click(p, "Add variable", ".var-editor")
    focus_is(p, "in the new variable's key", "(a) => !!a && a.tagName === 'INPUT' && (a.id || '').startsWith('key-')")
    p.driver.switch_to.active_element.send_keys("host")
    press(p, "s", ctrl=True)
    p.wait_for("the saved variables", lambda: not [e for e in find_all(p, ".var-editor .unsaved")])
    focus_is(p, "in the saved variable's key", "(a) => !!a && a.getAttribute('aria-label') === 'Key of host'")
    p.shots("environment-saved")


def step_new_request_and_body(p):
    """"New request" gives its name the keyboard; Tab in the JSON body moves on, as from the
    SQL editor, and adds nothing to the body."""
    press(p, "1", ctrl=True)
    new = p.wait_for("the New request button", lambda: harness.button_now(p, "Request", ".api-tree-toolbar"))
    p.driver.execute_script("arguments[0].focus()", new)
    press(p, Keys.ENTER)
    focus_is(p, "on the new request's name", "(a) => !!a && a.classList.contains('api-name') && "
             "a.selectionStart === 0 && a.selectionEnd === a.value.length && a.value.length > 0")
    p.driver.switch_to.active_element.send_keys("Keys request")
    check(harness.find(p, ".api-name").get_attribute("value") == "Keys request", "the typed name")
    # The request's parts are one stop of Tab: the arrow keys pick among them.
    stops = p.driver.execute_script(
        "return [...document.querySelectorAll('.api-editor .api-sections [role=tab]')].filter((t) => t.tabIndex >= 0)"
        ".map((t) => t.textContent.trim());")
    check(stops == ["Params"], "the request's parts that Tab stops at: %r" % stops)
    first = harness.find(p, ".api-editor .api-sections [role=tab][aria-selected=true]")
    p.driver.execute_script("arguments[0].focus()", first)
    for _ in range(3):
        press(p, Keys.ARROW_RIGHT)
    focus_is(p, "on the Body part", "(a) => !!a && a.getAttribute('role') === 'tab' && a.textContent.trim() === 'Body' && "
             "a.getAttribute('aria-selected') === 'true'")
    harness.find(p, "input[name='api-body-kind'][value='json']").click()
    body = harness.find(p, ".api-body-editor .cm-content")
    body.click()
    body.send_keys('{"a": 1}')
    press(p, Keys.TAB)
    focus_is(p, "out of the body editor", "(a) => !!a && !a.closest('.api-body-editor')")
    text = p.driver.execute_script(
        "return [...document.querySelectorAll('.api-body-editor .cm-line')].map((l) => l.textContent).join('\\n');")
    check(text == '{"a": 1}', "Tab changed the body to %r" % text)
    press(p, Keys.TAB, shift=True)
    focus_is(p, "back in the body editor", "(a) => !!a && !!a.closest('.api-body-editor')")
    p.shots("json-body-tab")


def step_copy_the_response(p, base):
    """Ctrl+A in the focused response body takes the whole body, not the window, and Ctrl+C
    copies it; the body's Copy button does too."""
    url = harness.find(p, "#api-url .cm-content")
    p.driver.execute_script(
        "arguments[0].focus(); document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[1]);",
        url, base + "/items")
    press(p, Keys.ENTER, ctrl=True)
    p.wait_for("the response", lambda: harness.text_of(p, "#api-status").startswith("200"), 30)
    lines = harness.find(p, ".api-response .body-lines")
    p.driver.execute_script("arguments[0].focus()", lines)
    press(p, "a", ctrl=True)
    p.wait_for("the whole body taken", lambda: find_all(p, ".api-response .body-all-selected"), 10)
    window = p.driver.execute_script("return String(document.getSelection());")
    check("Collections" not in window and "Ostrel" not in window, "Ctrl+A selected the window: %r" % window[:80])
    p.shots("response-all-selected")
    press(p, "c", ctrl=True)
    copied = clipboard(p)
    check(as_json(copied) == BODY, "Ctrl+C copied %d characters: %r" % (len(copied or ""), (copied or "")[:80]))
    set_clipboard(p, "before")
    check(clipboard(p) == "before", "the clipboard was not set")
    harness.click(p, "Copy", ".api-response .body-search")
    p.wait_for("the body copied by its button", lambda: as_json(clipboard(p)) == BODY, 10)


def step_results_grid_keys(page):
    """PageDown moves the selection in the results grid by a page, and Enter shows the row."""
    p = page.p
    grid = harness.find(p, ".sql-results .grid-scroll")
    p.driver.execute_script("arguments[0].focus()", grid)
    press(p, Keys.HOME)
    p.wait_for("the first row selected", lambda: "row 1 selected" in harness.text_of(p, ".sql-results .grid-toolbar"), 10)
    press(p, Keys.PAGE_DOWN)
    picked = p.wait_for("a row a page down", lambda: (lambda t: t if "selected" in t and "row 1 selected" not in t else None)(
        harness.text_of(p, ".sql-results .grid-toolbar")), 10)
    row = int(picked.split("row ")[-1].split(" ")[0])
    check(row > 5, "PageDown went to row %d" % row)
    press(p, Keys.PAGE_UP)
    p.wait_for("back up a page", lambda: "row 1 selected" in harness.text_of(p, ".sql-results .grid-toolbar"), 10)
    press(p, Keys.PAGE_DOWN)
    press(p, Keys.ENTER)
    dialog = p.wait_for("the row shown", lambda: find_all(p, ".modal"), 10)[0]
    check(harness.text_of(p, ".modal .modal-title") == "Row %d" % row, "the row shown: %r" % tc(dialog))
    check(tc(dialog).startswith("Row %dx%d" % (row, row)), "the row's values: %r" % tc(dialog))
    p.shots("result-row")
    press(p, Keys.ESCAPE)
    page.gone(".modal")
    focus_is(p, "back on the grid", "(a) => !!a && a.classList.contains('grid-scroll')")


def step_title_bar_ring(p):
    """The focus ring of the title strip's buttons is drawn whole, inside the strip."""
    palette = harness.find(p, ".palette-button")
    p.driver.execute_script("arguments[0].focus()", palette)
    press(p, Keys.TAB)
    focus_is(p, "on the Settings button", "(a) => !!a && a.id === 'open-settings'")
    ring = p.driver.execute_script(
        "const b = document.activeElement, s = getComputedStyle(b), r = b.getBoundingClientRect();"
        "const bar = document.querySelector('.titlebar').getBoundingClientRect();"
        "const out = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);"
        "return {style: s.outlineStyle, top: r.top - out, bottom: r.bottom + out, barTop: bar.top, barBottom: bar.bottom};")
    check(ring["style"] != "none", "no focus ring: %r" % ring)
    check(ring["top"] >= ring["barTop"] and ring["bottom"] <= ring["barBottom"], "the ring is cut by the strip: %r" % ring)
    p.shots("title-bar-focus")


def step_shift_tab_stays_in_dialogs(p):
    """WebKitGTK's Shift+Tab on a dialog's first control goes round to its last one; it never
    leaves for the page behind."""
    p.wait_visible(timeout=60)
    menu_pick(p, "workspace-switcher", "New workspace…")
    p.wait_for("the new workspace prompt", lambda: find_all(p, ".modal"))
    p.wait_for("focus on the prompt's first control", lambda: modal_items(p)[0] == 0)
    webkit_shift_tab(p)
    at, count = modal_items(p)
    check(in_modal(p), "Shift+Tab left the dialog for %r" % active(p))
    check(at == count - 1, "Shift+Tab from the first control went to %d of %d" % (at, count))
    # And on round: the driver's Tab from the last control goes to the first, and the driver's
    # Shift+Tab (which WebKitGTK reports the same way) back to the last.
    press(p, Keys.TAB)
    check(modal_items(p)[0] == 0, "Tab from the last control went to %r" % (modal_items(p),))
    press(p, Keys.TAB, shift=True)
    at, count = modal_items(p)
    check(in_modal(p) and at == count - 1, "the driver's Shift+Tab went to %d of %d: %r" % (at, count, active(p)))
    p.shots("dialog-shift-tab")
    press(p, Keys.ESCAPE)
    p.wait_for("the prompt to close", lambda: not find_all(p, ".modal"))


def step_sql_result_kept(page, lite):
    """A query's rows stay in its editor across a new tab, WebKitGTK's Ctrl+Shift+Tab back, and
    an area switch."""
    p = page.p
    open_databases(page)
    add_connection(page, "Keys SQLite", "sqlite", {"sqlitePath": lite})
    sql_tab = selected_tab(p)
    page.type_sql(ROWS_SQL)
    page.sql_input().send_keys(Keys.CONTROL, Keys.ENTER)
    meta = lambda: harness.text_of(p, ".sql-results .statement-meta")
    p.wait_for("the 33 rows", lambda: meta().startswith("33 rows"))
    press(p, "t", ctrl=True)
    p.wait_for("a new tab", lambda: selected_tab(p) not in ("", sql_tab))
    p.wait_for("the keyboard in the new tab", lambda: in_panel(p), 10)
    webkit_shift_tab(p, ctrl=True)
    p.wait_for("Ctrl+Shift+Tab back to the SQL tab", lambda: selected_tab(p) == sql_tab, 10)
    p.wait_for("the rows after the tab switch", lambda: meta().startswith("33 rows"), 10)
    press(p, "1", ctrl=True)
    p.wait_for("the API area", lambda: find_all(p, ".api-sidebar"))
    p.wait_for("the keyboard in the API tab", lambda: in_panel(p), 10)
    press(p, "2", ctrl=True)
    p.wait_for("the SQL tab again", lambda: selected_tab(p) == sql_tab and find_all(p, ".sql-view"))
    p.wait_for("the rows after the area switch", lambda: meta().startswith("33 rows"), 10)
    p.shots("sql-result-kept")
    step_results_grid_keys(page)


def run_confirmed(page, sql):
    """Runs sql with Ctrl+Enter from the editor and takes Continue in the confirmation by
    keyboard; checks what the editor says meanwhile."""
    p = page.p
    page.type_sql(sql)
    page.sql_input().send_keys(Keys.CONTROL, Keys.ENTER)
    dialog = page.find(".modal")
    status = p.wait_for("the run's status", lambda: harness.text_of(p, ".sql-run-status"))
    check("Waiting for your confirmation" in status and "Running" not in status,
          "while the confirmation waits the editor says %r" % status)
    go = harness.button(p, "Continue", ".modal")
    p.driver.execute_script("arguments[0].focus()", go)
    press(p, Keys.ENTER)
    page.gone(".modal")
    return dialog


def step_db_keys(page, lite):
    """The database area by keyboard: Continue in the confirmation gives the editor the
    keyboard back; a table made in the editor shows in the tree at once; the tree moves with
    Up and Down, stays open across an area switch and keeps the keyboard on Refresh."""
    p = page.p
    node = page.sidebar_connection("Keys SQLite")
    label = node.find_element(By.CSS_SELECTOR, ".tree-label")
    if label.get_attribute("aria-expanded") != "true":
        label.click()
    p.wait_for("the items table in the tree", lambda: node.find_elements(By.CSS_SELECTOR, '[data-table="items"]'))
    # A mistyped statement is asked about as one of a kind not known, not as a change.
    page.type_sql("selec 1 frm nowhere;")
    page.sql_input().send_keys(Keys.CONTROL, Keys.ENTER)
    dialog = page.find(".modal")
    asked = p.wait_for("the question", lambda: tc(dialog))
    check("does not recognise" in asked and "selec 1 frm nowhere" in asked and "may modify data" not in asked,
          "the question about a mistyped statement: %r" % asked)
    p.shots("sql-unknown-statement")
    press(p, Keys.ESCAPE)
    page.gone(".modal")
    p.wait_for("the run not made", lambda: "not confirmed" in harness.text_of(p, ".sql-results"), 10)
    run_confirmed(page, "UPDATE items SET name = 'nut' WHERE id = 1")
    p.wait_for("the update's result", lambda: "rows affected" in harness.text_of(p, ".sql-results .statement-meta"))
    check(sqlite3(lite, "SELECT name FROM items WHERE id = 1").strip() == "nut", "the confirmed update")
    focus_is(p, "back in the SQL editor", "(a) => !!a && a.classList.contains('cm-content')")
    run_confirmed(page, "CREATE TABLE made_here (id INTEGER)")
    p.wait_for("the new table in the tree without Refresh",
               lambda: node.find_elements(By.CSS_SELECTOR, '[data-table="made_here"]'))
    # Up and Down move through the tree's items.
    p.driver.execute_script("arguments[0].focus()", label)
    press(p, Keys.ARROW_DOWN)
    focus_is(p, "on the tree's next item", "(a) => !!a && a.classList.contains('tree-label') && "
             "!!a.closest('[data-table]')")
    press(p, Keys.ARROW_UP)
    focus_is(p, "back on the connection", "(a) => !!a && a.classList.contains('tree-label') && "
             "a.closest('.tree-node').dataset.connection === 'Keys SQLite'")
    press(p, "1", ctrl=True)
    p.wait_for("the API area", lambda: find_all(p, ".api-sidebar"))
    press(p, "2", ctrl=True)
    node = page.sidebar_connection("Keys SQLite")
    p.wait_for("the tree still open after the area switch", lambda: node.find_element(
        By.CSS_SELECTOR, ".tree-label").get_attribute("aria-expanded") == "true" and
        node.find_elements(By.CSS_SELECTOR, '[data-table="made_here"]'), 10)
    refresh = harness.button(p, "Refresh", '.tree-node[data-connection="Keys SQLite"]')
    p.driver.execute_script("arguments[0].focus()", refresh)
    press(p, Keys.ENTER)
    p.wait_for("the refreshed tree", lambda: node.find_elements(By.CSS_SELECTOR, '[data-table="made_here"]'))
    focus_is(p, "still on Refresh", "(a) => !!a && a.textContent.trim() === 'Refresh'")
    p.shots("schema-tree-by-keys")


def step_connection_form(page, lite):
    """Escape on the close question of typed SQL gives the editor the keyboard back. A
    half-typed connection is marked unsaved and asked about on Ctrl+W; SQL and Edit of another
    connection open tabs of their own and leave it in its tab; Ctrl+S saves it and its SQL
    editor gets the keyboard."""
    p = page.p
    # In a tab of its own: the SQL tab before holds typed SQL, marked unsaved too.
    before = selected_tab(p)
    check(find_all(p, ".tab-selected .tab-unsaved"), "the typed SQL is not marked unsaved")
    page.sql_input().click()
    press(p, "w", ctrl=True)
    p.wait_for("the close question", lambda: find_all(p, "[role=alertdialog]"), 10)
    press(p, Keys.ESCAPE)
    page.gone(".modal")
    focus_is(p, "back in the SQL editor after Escape", "(a) => !!a && a.classList.contains('cm-content')")
    press(p, "t", ctrl=True)
    p.wait_for("a new tab", lambda: selected_tab(p) not in ("", before))
    page.click("New connection", page.find(".db-sidebar"))
    form = page.find("form.conn-form")
    check(not find_all(p, ".tab-selected .tab-unsaved"), "the empty form is marked unsaved")
    page.field("name", "Half typed", form)
    p.wait_for("the unsaved mark", lambda: find_all(p, ".tab-selected .tab-unsaved"), 10)
    p.shots("connection-unsaved")
    press(p, "w", ctrl=True)
    dialog = p.wait_for("the close question", lambda: find_all(p, "[role=alertdialog]"), 10)[0]
    check("not saved" in tc(dialog), "the close question reads %r" % tc(dialog))
    press(p, Keys.ESCAPE)
    page.gone(".modal")
    check(page.find("form.conn-form input[name=name]").get_attribute("value") == "Half typed", "the typed name kept")
    form_tab = selected_tab(p)
    node = page.sidebar_connection("Keys SQLite")
    opened = [form_tab]
    for action, shown in (("SQL", ".sql-view"), ("Edit", "form.conn-form")):
        page.row_button(node, action).click()
        p.wait_for("%s of another connection in a tab of its own" % action,
                   lambda: selected_tab(p) not in ["", *opened] and find_all(p, shown), 10)
        opened.append(selected_tab(p))
        back_to_tab(p, form_tab)
        p.wait_for("the half-typed form back in its tab after %s" % action, lambda: selected_tab(p) == form_tab and any(
            el.get_attribute("value") == "Half typed" for el in find_all(p, "form.conn-form input[name=name]")), 10)
        check(find_all(p, ".tab-selected .tab-unsaved"), "the form's tab lost its unsaved mark after %s" % action)
    form = page.find("form.conn-form")
    page.select("driver", "sqlite")
    page.field("sqlitePath", lite, form)
    press(p, "s", ctrl=True)
    page.find(".sql-view")
    page.sidebar_connection("Half typed")
    focus_is(p, "in the saved connection's SQL editor", "(a) => !!a && a.classList.contains('cm-content')")
    p.wait_for("no unsaved mark", lambda: not find_all(p, ".tab-selected .tab-unsaved"), 10)


def step_tab_strip_follows(p):
    """In a narrower window, every tab that Ctrl+Tab selects is whole in the tab strip."""
    p.driver.set_window_size(1280, 800)
    try:
        count = len(find_all(p, ".tabs [role=tab]"))
        check(count >= 8, "only %d tabs to go through" % count)
        for _ in range(count):
            before = selected_tab(p)
            press(p, Keys.TAB, ctrl=True)
            p.wait_for("the next tab", lambda: selected_tab(p) not in ("", before), 10)
            whole_in_strip(p)
        p.shots("tab-strip-follows")
    finally:
        p.driver.set_window_size(1600, 1000)


def focus_enter(p, element):
    """Gives the element the keyboard and presses Enter, as Tab then Enter would."""
    p.driver.execute_script("arguments[0].focus()", element)
    press(p, Keys.ENTER)


def section_selected(p):
    return harness.text_of(p, ".api-editor .api-sections [role=tab][aria-selected=true]")


def step_request_parts_by_keys(p):
    """The part of the request on screen stays across Ctrl+Tab and back; Add in Params and
    Headers puts the keyboard into the new row; the resolved URL shows while the URL has the
    keyboard, without the pointer over it."""
    check(section_selected(p) == "Body", "the part on screen: %r" % section_selected(p))
    api_tab = selected_tab(p)
    press(p, Keys.TAB, ctrl=True)
    p.wait_for("Ctrl+Tab to the next tab", lambda: selected_tab(p) not in ("", api_tab), 10)
    webkit_shift_tab(p, ctrl=True)
    p.wait_for("Ctrl+Shift+Tab back", lambda: selected_tab(p) == api_tab, 10)
    p.wait_for("the Body part still on screen", lambda: section_selected(p) == "Body", 10)
    for part, table in (("Params", "Query parameters"), ("Headers", "Headers")):
        harness.click(p, part, ".api-editor .api-sections")
        add = p.wait_for("Add in %s" % part, lambda: harness.button_now(p, "Add", ".api-section-panel"))
        focus_enter(p, add)
        focus_is(p, "in the new row's key of %s" % part, "(a) => !!a && a.getAttribute('aria-label') === 'Key 1' && "
                 "!!a.closest('table[aria-label=\"%s\"]')" % table)
        p.driver.switch_to.active_element.send_keys("k-" + part.lower())
        p.wait_for("the typed key", lambda: p.driver.switch_to.active_element.get_attribute("value") == "k-" + part.lower())
    # The pointer away from the URL, the keyboard in it.
    ActionChains(p.driver).move_to_element(harness.find(p, ".api-sidebar")).perform()
    url = harness.find(p, "#api-url .cm-content")
    p.driver.execute_script(
        "arguments[0].focus(); document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[1]);",
        url, "{{journeyMissing}}/x")
    preview = p.wait_for("the resolved-URL preview", lambda: (lambda e: e if e and e[0].is_displayed() else None)(
        find_all(p, ".api-url .api-url-resolved")), 10)[0]
    check("journeyMissing" in tc(preview), "the preview reads %r" % tc(preview))
    p.shots("url-preview-focused")
    harness.find(p, ".api-name").click()
    p.wait_for("the preview gone with the keyboard", lambda: not find_all(p, ".api-url .api-url-resolved")[0].is_displayed(), 10)


def step_settings_escape(p):
    """Escape leaves the settings for the tab shown before, with the keyboard in it."""
    before = selected_tab(p)
    focus_enter(p, harness.find(p, "#open-settings"))
    p.wait_for("the settings", lambda: find_all(p, ".settings-nav"), 10)
    press(p, Keys.ESCAPE)
    p.wait_for("the tab again", lambda: not find_all(p, ".settings-nav") and selected_tab(p) == before, 10)
    focus_is(p, "in the tab's panel", "(a) => !!(a && a.closest('#tab-panel'))")


def step_body_search_key(p):
    """Ctrl+F in the focused response body takes the keyboard to its search."""
    lines = harness.find(p, ".api-response .body-lines")
    p.driver.execute_script("arguments[0].focus()", lines)
    press(p, "f", ctrl=True)
    focus_is(p, "in the body's search", "(a) => !!a && a.classList.contains('body-search-input')")
    p.driver.switch_to.active_element.send_keys("the end")
    p.wait_for("a match", lambda: harness.text_of(p, ".api-response .body-search-count").endswith("1"), 10)
    p.shots("body-search-by-keys")


def step_db_actions_by_keys(page):
    """In the tree, Tab reaches a row's buttons; SQL, Open (Enter on a table) and New connection
    put the keyboard into what they made; a table opened from an SQL editor gets its own tab;
    the row editor opens on the cell picked in the grid."""
    p = page.p
    press(p, "2", ctrl=True)
    node = page.sidebar_connection("Keys SQLite")
    label = node.find_element(By.CSS_SELECTOR, ".tree-label")
    if label.get_attribute("aria-expanded") != "true":
        label.click()
    table = p.wait_for("the items table", lambda: node.find_elements(By.CSS_SELECTOR, '[data-table="items"] .tree-label'))[0]
    # Shift+Tab from a table comes to the buttons of the row above, not past them.
    p.driver.execute_script("arguments[0].focus()", table)
    press(p, Keys.TAB, shift=True)
    focus_is(p, "on the connection's Edit button", "(a) => !!a && a.textContent.trim() === 'Edit' && "
             "!!a.closest('.tree-actions') && a.closest('.tree-node').dataset.connection === 'Keys SQLite'")
    p.driver.execute_script("arguments[0].focus()", label)
    press(p, Keys.TAB)
    focus_is(p, "on the row's SQL button", "(a) => !!a && a.textContent.trim() === 'SQL' && !!a.closest('.tree-actions')")
    press(p, Keys.ENTER)
    focus_is(p, "in the SQL editor", "(a) => !!a && a.classList.contains('cm-content') && !!a.closest('.cm-editor')")
    sql_tab = selected_tab(p)
    page.type_sql("select 'kept' as here")
    focus_enter(p, table)
    p.wait_for("the table in a tab of its own", lambda: selected_tab(p) not in ("", sql_tab) and find_all(p, ".table-view"), 10)
    focus_is(p, "in the table view", "(a) => !!a && !!a.closest('.table-view')")
    check("SQL" in harness.text_of(p, "#%s" % sql_tab), "the SQL tab was replaced: %r" % harness.text_of(p, "#%s" % sql_tab))
    grid = harness.find(p, ".table-view .grid-scroll")
    p.driver.execute_script("arguments[0].focus()", grid)
    press(p, Keys.HOME)
    press(p, Keys.ARROW_RIGHT)
    press(p, Keys.ARROW_RIGHT)
    press(p, Keys.ENTER)
    p.wait_for("the row editor", lambda: find_all(p, ".modal .row-form"), 10)
    focus_is(p, "on the picked cell's field", "(a) => !!a && a.getAttribute('name') === 'name'")
    p.shots("row-editor-on-cell")
    press(p, Keys.ESCAPE)
    page.gone(".modal")
    focus_enter(p, harness.button(p, "New connection", ".db-sidebar"))
    focus_is(p, "in the new connection's name", "(a) => !!a && a.getAttribute('name') === 'name' && !!a.closest('form.conn-form')")
    press(p, "3", ctrl=True)
    p.wait_for("the SSH area", lambda: find_all(p, ".ssh-sidebar"), 10)
    focus_enter(p, harness.button(p, "New connection", ".ssh-sidebar"))
    focus_is(p, "in the new SSH connection's name",
             "(a) => !!a && a.getAttribute('name') === 'name' && !!a.closest('form.ssh-conn-form')")
    # A half-typed SSH connection stays in its tab when a page of the area is opened.
    form_tab = selected_tab(p)
    press(p, "Half typed SSH")
    p.wait_for("the unsaved mark", lambda: find_all(p, ".tab-selected .tab-unsaved"), 10)
    page.click("Host keys", page.find(".ssh-sidebar"))
    p.wait_for("the host keys in a tab of their own", lambda: selected_tab(p) not in ("", form_tab), 10)
    back_to_tab(p, form_tab)
    p.wait_for("the half-typed SSH form back", lambda: any(
        el.get_attribute("value") == "Half typed SSH" for el in find_all(p, "form.ssh-conn-form input[name=name]")), 10)
    # New task and New flow put the keyboard into what they made.
    press(p, "4", ctrl=True)
    focus_enter(p, harness.button(p, "New task", ".tasks-sidebar"))
    focus_is(p, "in the new task's name", "(a) => !!a && a.getAttribute('name') === 'name' && !!a.closest('.task-form')")
    press(p, "5", ctrl=True)
    focus_enter(p, harness.button(p, "New flow", ".flows-sidebar"))
    focus_is(p, "in the new flow's definition", "(a) => !!a && a.classList.contains('cm-content') && "
             "!!a.closest('.flow-json-editor')")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    data = tempfile.mkdtemp(prefix="ostrel-keys-journey-")
    lite = os.path.join(data, "keys.sqlite")
    sqlite3(lite, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'bolt')")
    program = Program(binary, os.path.join(data, "root"), shots)
    server = serve_json()

    def journey():
        program.start()
        page = Page(program)
        run_steps([
            ("OK on the telemetry notice keeps the keyboard in the page", lambda: step_telemetry_ok(program)),
            ("Shift+Tab stays in a dialog", lambda: step_shift_tab_stays_in_dialogs(program)),
            ("the title strip's focus ring is whole", lambda: step_title_bar_ring(program)),
            ("a new environment and Ctrl+S in its variables keep the keyboard",
             lambda: step_new_environment_and_save(program)),
            ("a new request's name, and Tab out of its JSON body", lambda: step_new_request_and_body(program)),
            ("the request's parts, Add and the URL preview by keyboard", lambda: step_request_parts_by_keys(program)),
            ("Escape leaves the settings", lambda: step_settings_escape(program)),
            ("the whole response copied by keyboard and by its button",
             lambda: step_copy_the_response(program, "http://127.0.0.1:%d" % server.server_address[1])),
            ("Ctrl+F in the response body searches it", lambda: step_body_search_key(program)),
            ("a query's rows outlive tab and area switches", lambda: step_sql_result_kept(page, lite)),
            ("the database area by keyboard", lambda: step_db_keys(page, lite)),
            ("a half-typed connection form is asked about, and saved with Ctrl+S",
             lambda: step_connection_form(page, lite)),
            ("database and SSH actions put the keyboard into what they made", lambda: step_db_actions_by_keys(page)),
            ("the tab strip keeps the selected tab in view", lambda: step_tab_strip_follows(program)),
        ])

    passed = run_guarded(program, journey)
    server.shutdown()
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
