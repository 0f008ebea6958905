#!/usr/bin/env python3
"""Journeys of the drafts kept across restarts, through the real ostrel window under Xvfb.

Usage: journeys_drafts.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

SQL and two unsaved requests holding secret-looking text are typed into three tabs; the window closes
without a question, for nothing is lost. The restart brings back the tab on screen while the
other one stays unshown, and a second restart brings that one back too. The web data folder
holding them is the user's alone, also where an earlier run left it open to others. A
workspace deleted with a draft in it leaves nothing of that draft on disk, nor does a deleted
connection of its SQL, nor a request deleted outside this window's tree and editor once its
draft, kept and marked as soon as the program says the request is deleted, is discarded.
Exits 1 on the first failure.
"""

import json
import os
import shutil
import sqlite3
import stat
import sys
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness
from harness import (Program, button, check, click, find, find_all, journey_args, menu_pick, open_area, run_guarded,
                     run_steps, text_of, verdict)
from journeys_api import code_text, type_code
from journeys_db import Page as DbPage
from journeys_workspace import prompt, status_workspace, switch_workspace, wait_loaded

KEYED_URL = "https://api.test/items?key=k-7d1e44"
TOKEN = "tok-93ab0c"
USER_URL = "https://ana:pw-5c2f81@api.test/orders"
DOOMED_URL = "https://api.test/doomed?apikey=doomed-61f0e2"
ELSEWHERE_SECRET = "gone-4b71d9"
SQL_TEXT = "select count(*) as token_count from sqlite_master"
DRAFT_KEYS = "return Object.keys(localStorage).filter((k) => k.startsWith('ostrel.drafts.v1.')).sort();"


# ---- the page ----


def discard_if_asked(p):
    """Leaving the editor asks about its edits (they stay in the tab's draft): go on."""
    modal = p.wait_for("a dialog", lambda: find_all(p, ".modal"))[0]
    if "Discard unsaved changes?" in modal.text:
        click(p, "Discard changes", ".modal")
        p.wait_for("the question to go", lambda: not any("Discard unsaved" in m.text for m in find_all(p, ".modal")))


def api_area(p):
    open_area(p, "activity-api", ".api-sidebar", "the API area")
    banner = find_all(p, "#telemetry-banner")
    if banner:
        click(p, "Turn it off", "#telemetry-banner")
        p.wait_for("the telemetry notice to go", lambda: not find_all(p, "#telemetry-banner"))


def new_request(p, name, url):
    click(p, "Request", ".api-tree-toolbar")
    p.wait_for("a new request", lambda: find(p, ".api-name").get_attribute("value") == "New request")
    field = find(p, ".api-name")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(name)
    p.wait_for("the name", lambda: find(p, ".api-name").get_attribute("value") == name)
    type_code(p, "#api-url", url)


def open_tab(p, tab_id, request):
    """Shows the tab of that id, which holds the request of that name."""
    find(p, "#" + tab_id).click()
    p.wait_for("the tab of %s shown" % request, lambda: find(p, ".api-name").get_attribute("value") == request)


def shown_tab_id(p):
    return find(p, ".tab-selected .tab-button").get_attribute("id")


def stored_drafts(p, workspace_id, area="api"):
    return p.driver.execute_script("return JSON.parse(localStorage.getItem(arguments[0]) ?? '{}');",
                                   "ostrel.drafts.v1.%s.%s" % (area, workspace_id))


def stored_sql(p, workspace_id):
    return [e["text"] for tab in stored_drafts(p, workspace_id, "database").values()
            for e in (tab.get("sql") or {}).values()]


def sql_editor(p):
    page = DbPage(p)
    open_area(p, "activity-database", ".db-sidebar", "the database area")
    page.row_button(page.sidebar_connection("Drafts SQLite"), "SQL").click()
    return page


def close_window(p):
    """The window's close button: nothing unsaved is lost, so the program ends without a question."""
    p.shot("before-close")
    harness.click_to_end(button(p, "Close", ".window-buttons"))
    ended = p.wait_for("the program to end", lambda: (lambda s: s if s != "open" else None)(window_state(p)), 30)
    check(ended == "gone", "closing the window asked first: %r" % ended)


def window_state(p):
    try:
        asked = find_all(p, ".modal")
        if asked:
            return asked[0].text
        return "open" if p.invoke("window:is_visible").get("value") is True else "gone"
    except Exception:
        return "gone"


# ---- the web data folder ----

def open_to_others(root):
    """Every entry below root whose mode lets the group or others in: (mode, path)."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in [folder] + [os.path.join(folder, f) for f in files]:
            st = os.lstat(name)
            if stat.S_ISLNK(st.st_mode):
                continue
            want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
            if stat.S_IMODE(st.st_mode) & 0o077 or (stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) != want):
                found.append((oct(stat.S_IMODE(st.st_mode)), os.path.relpath(name, root)))
    return found


def files_holding(root, text):
    hits = []
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            # The page's storage keeps its texts as UTF-16 as well as UTF-8.
            if text.encode() in data or text.encode("utf-16-le") in data:
                hits.append(os.path.relpath(path, root))
    return hits


def leave_an_earlier_run(root):
    """A web data folder as earlier versions left it: folders 0755, files 0644."""
    storage = os.path.join(root, "webkit", "data", "storage")
    os.makedirs(storage)
    for folder in (root, os.path.join(root, "webkit"), os.path.join(root, "webkit", "data"), storage):
        os.chmod(folder, 0o755)
    earlier = os.path.join(storage, "earlier-run")
    with open(earlier, "w") as f:
        f.write("left by an earlier run\n")
    os.chmod(earlier, 0o644)


# ---- steps ----

def step_secret_looking_sql(p, state):
    wait_loaded(p)
    state["ws"] = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    saved = p.invoke("database_connection_save", {"input": {
        "workspaceId": state["ws"], "name": "Drafts SQLite", "driver": "sqlite", "sqlitePath": state["lite"],
        "readOnly": False}, "secret": None})
    check(saved.get("ok") is True, "database_connection_save: %r" % (saved,))
    page = sql_editor(p)
    page.type_sql(SQL_TEXT)
    p.wait_for("the SQL stored", lambda: SQL_TEXT in stored_sql(p, state["ws"]))
    state["sql_tab"] = shown_tab_id(p)


def step_two_unsaved_requests(p, state):
    api_area(p)
    state["home"] = status_workspace(p)
    new_request(p, "Keyed draft", KEYED_URL)
    find(p, ".api-editor .api-sections")
    click(p, "Auth", ".api-editor .api-sections")
    p.driver.execute_script(
        "const s = document.querySelector('[aria-label=\"Auth kind\"]'); s.value = 'bearer';"
        "s.dispatchEvent(new Event('change', {bubbles: true}));")
    token = find(p, "#api-auth-token")
    token.send_keys(TOKEN)
    p.wait_for("the token typed", lambda: find(p, "#api-auth-token").get_attribute("value") == TOKEN)
    state["keyed_tab"] = shown_tab_id(p)
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys("t").key_up(Keys.CONTROL).perform()
    p.wait_for("a new tab", lambda: shown_tab_id(p) != state["keyed_tab"])
    state["second_tab"] = shown_tab_id(p)
    new_request(p, "Second draft", USER_URL)
    p.wait_for("both drafts stored", lambda: sorted(
        r["draft"]["url"] for r in stored_drafts(p, state["ws"]).values()) == sorted([KEYED_URL, USER_URL]))
    p.shots("two-unsaved-requests")
    # The files the window made for them in this run are private from the start.
    webkit = os.path.join(state["root"], "webkit")
    p.wait_for("the drafts on disk", lambda: files_holding(webkit, "pw-5c2f81"), 60)
    found = open_to_others(webkit)
    check(not found, "web data open to others while the window runs: %r" % found)


def step_deleted_workspace_takes_its_draft(p, state):
    menu_pick(p, "workspace-switcher", "New workspace…")
    discard_if_asked(p)
    prompt(p, "Doomed")
    switch_workspace(p, "Doomed")
    doomed = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    api_area(p)
    new_request(p, "Doomed draft", DOOMED_URL)
    p.wait_for("the doomed draft stored", lambda: "ostrel.drafts.v1.api." + doomed in p.driver.execute_script(DRAFT_KEYS))
    find(p, "#activity-workspace").click()
    click(p, "Settings", ".workspace-nav")
    click(p, "Delete workspace…")
    click(p, "Delete workspace", ".modal")
    p.wait_for("the other workspace active", lambda: status_workspace(p) == state["home"])
    p.wait_for("the doomed drafts gone", lambda: not any(doomed in k for k in p.driver.execute_script(DRAFT_KEYS)))
    find(p, "#activity-api").click()
    p.wait_for("the second draft back on screen", lambda: code_text(p, "#api-url") == USER_URL)


def step_request_deleted_elsewhere(p, state):
    """A saved request with unsaved edits in its tab, deleted through the bridge, not here."""
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys("t").key_up(Keys.CONTROL).perform()
    p.wait_for("a new tab", lambda: shown_tab_id(p) != state["second_tab"])
    new_request(p, "Gone elsewhere", "https://api.test/elsewhere")
    find(p, ".api-name").send_keys(Keys.CONTROL, "s")
    p.wait_for("the request saved", lambda: [r["id"] for r in p.invoke(
        "api_saved_requests", {"workspaceId": state["ws"]})["value"] if r["name"] == "Gone elsewhere"])
    saved = [r["id"] for r in p.invoke("api_saved_requests", {"workspaceId": state["ws"]})["value"]
             if r["name"] == "Gone elsewhere"][0]
    type_code(p, "#api-url", "https://api.test/elsewhere?token=" + ELSEWHERE_SECRET)
    p.wait_for("its edits stored", lambda: any(ELSEWHERE_SECRET in r["draft"]["url"]
                                                for r in stored_drafts(p, state["ws"]).values()))
    deleted = p.invoke("api_request_delete", {"workspaceId": state["ws"], "requestId": saved})
    check(deleted.get("ok") is True, "api_request_delete: %r" % (deleted,))
    # The program says the request is gone: the editor keeps what was typed and says so; the
    # person discards it (the question agreed to), and the draft goes.
    p.wait_for("the editor to say the request was deleted elsewhere",
               lambda: find_all(p, ".api-editor .api-elsewhere[data-elsewhere=deleted]"), 10)
    check(code_text(p, "#api-url") == "https://api.test/elsewhere?token=" + ELSEWHERE_SECRET, "the typed URL kept")
    click(p, "Discard", ".api-elsewhere")
    click(p, "Discard my changes", ".modal")
    p.wait_for("the draft of the request deleted elsewhere gone once discarded", lambda: not any(
        ELSEWHERE_SECRET in (r["draft"] or {}).get("url", "") for r in stored_drafts(p, state["ws"]).values()), 10)
    open_tab(p, state["second_tab"], "Second draft")


def step_first_restart(p, state):
    wait_loaded(p)
    api_area(p)
    p.wait_for("the tab on screen with its draft", lambda: code_text(p, "#api-url") == USER_URL)
    check(shown_tab_id(p) == state["second_tab"], "the tab on screen: %r" % shown_tab_id(p))
    p.wait_for("the unsaved mark of the tab not shown since the start",
               lambda: find_all(p, "#%s .tab-unsaved" % state["keyed_tab"]), 10)
    # The database tab's typed SQL is marked too, with the API area on screen.
    p.wait_for("the unsaved mark of the database tab",
               lambda: find_all(p, "#%s .tab-unsaved" % state["sql_tab"]), 10)
    found = open_to_others(os.path.join(state["root"], "webkit"))
    check(not found, "web data open to others: %r" % found)
    check(files_holding(os.path.join(state["root"], "webkit"), "pw-5c2f81"),
          "the drafts are not in the web data folder at all")
    # The request deleted elsewhere took its draft with it.
    p.wait_for("the draft of the request deleted elsewhere gone", lambda: not any(
        ELSEWHERE_SECRET in r["draft"]["url"] for r in stored_drafts(p, state["ws"]).values()))
    # A change in the tab on screen rewrites the drafts; the tab not shown keeps its own.
    type_code(p, "#api-url", USER_URL + "?page=2")
    p.wait_for("the change stored", lambda: USER_URL + "?page=2" in [
        r["draft"]["url"] for r in stored_drafts(p, state["ws"]).values()])
    urls = sorted(r["draft"]["url"] for r in stored_drafts(p, state["ws"]).values())
    check(urls == sorted([KEYED_URL, USER_URL + "?page=2"]), "the stored drafts: %r" % urls)
    p.shots("first-restart")


def step_second_restart(p, state):
    wait_loaded(p)
    api_area(p)
    open_tab(p, state["keyed_tab"], "Keyed draft")
    p.wait_for("the keyed draft's URL", lambda: code_text(p, "#api-url") == KEYED_URL)
    # The tab is named after its request, and shows the part of it shown before the restarts.
    check(text_of(p, "#%s .tab-title" % state["keyed_tab"]) == "Keyed draft",
          "the tab's title: %r" % text_of(p, "#%s .tab-title" % state["keyed_tab"]))
    section = text_of(p, ".api-editor .api-sections [role=tab][aria-selected=true]")
    check(section == "Auth", "the part of the request shown after the restarts: %r" % section)
    check(find(p, "#api-auth-token").get_attribute("value") == TOKEN, "the typed token came back")
    p.shots("second-restart")
    open_tab(p, state["second_tab"], "Second draft")
    p.wait_for("the second draft's URL", lambda: code_text(p, "#api-url") == USER_URL + "?page=2")
    page = sql_editor(p)
    p.wait_for("the SQL typed before the restarts", lambda: SQL_TEXT in page.sql_input().text)
    # The connection deleted, its SQL goes with it.
    page.row_button(page.sidebar_connection("Drafts SQLite"), "Edit").click()
    page.click("Delete", page.find("form.conn-form"))
    page.click("Delete", page.find(".modal"))
    page.gone('.tree-node[data-connection="Drafts SQLite"]')
    p.wait_for("the SQL gone with its connection", lambda: SQL_TEXT not in stored_sql(p, state["ws"]))


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-drafts-")
    root = os.path.join(work, "root")
    leave_an_earlier_run(root)
    state = {"root": root, "lite": os.path.join(work, "drafts.sqlite")}
    sqlite3.connect(state["lite"]).close()
    runs = [
        [("SQL that looks secret in a database tab", lambda p: step_secret_looking_sql(p, state)),
         ("two unsaved requests with secret-looking text", lambda p: step_two_unsaved_requests(p, state)),
         ("a deleted workspace takes its draft with it", lambda p: step_deleted_workspace_takes_its_draft(p, state)),
         ("a request deleted through the bridge, with unsaved edits in its tab",
          lambda p: step_request_deleted_elsewhere(p, state))],
        [("the restart brings back the tab on screen; the other keeps its draft", lambda p: step_first_restart(p, state))],
        [("a second restart brings back the tab not shown before", lambda p: step_second_restart(p, state))],
    ]
    passed = True
    index = 0
    for steps in runs:
        program = Program(binary, root, shots)
        program.shot_index = index

        def walk():
            program.start()
            run_steps([(name, lambda step=step: step(program)) for name, step in steps])
            close_window(program)
        passed = run_guarded(program, walk)
        index = program.shot_index
        if not passed:
            break
    if passed:
        webkit = os.path.join(root, "webkit")
        found = open_to_others(webkit)
        hits = (files_holding(webkit, "doomed-61f0e2") + files_holding(webkit, SQL_TEXT) +
                files_holding(webkit, ELSEWHERE_SECRET))
        print("web data open to others: %r; files holding the deleted drafts: %r" % (found, hits))
        passed = not found and not hits
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
