#!/usr/bin/env python3
"""Journeys of the API area following the data file, through the real ostrel window under Xvfb.

Usage: journeys_api_elsewhere.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

Another process (SQLite on the program's own file, as any other writer would) adds, edits,
deletes and restores a collection, a folder and a request while the tree shows them: the tree
follows within a moment. Two requests with typed edits, one on screen and one in a tab not
shown, are deleted by it: both keep what was typed and say so; one is saved as a new request,
the other discarded. A request with typed edits deleted and written back within the moment
the program waits before it says a record is deleted keeps its edits; Discard of typed edits
asks first. Ctrl+S over a request the other process renamed and edited since it was opened
says so, and the person saves over it, or loads the stored version; renamed just before
Ctrl+S, the rename is said, and the next Ctrl+S writes only what was typed onto it. Exits 1 on
the first failure.
"""

import os
import shutil
import sqlite3
import sys
import tempfile
import time
from contextlib import closing

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from harness import Program, check, find, find_all, journey_args, run_journeys, text_of, verdict
from journeys_api import click, code_text, tree_item, type_code, value, wait_css
from journeys_drafts import api_area, open_tab, shown_tab_id, stored_drafts

NOW = "2026-12-31T12:00:00.000Z"
# The page follows a change within a second or two: the waits give it a little more.
FOLLOWS = 6


def other_process(state, sql):
    """Runs SQL on the program's data file from this process: another writer of the file."""
    with closing(sqlite3.connect(state["file"], timeout=10, isolation_level=None)) as db:
        db.executescript("BEGIN;" + sql + "COMMIT;")


def stored_row(state, request_id):
    with closing(sqlite3.connect(state["file"], timeout=10)) as db:
        return db.execute("SELECT name, url, deleted_at FROM api_requests WHERE id = ?", (request_id,)).fetchone()


def tree_names(p):
    return p.driver.execute_script(
        "return Array.from(document.querySelectorAll('.api-tree .api-tree-name')).map((n) => n.textContent.trim());")


def wait_tree(p, what, test):
    return p.wait_for(what, lambda: test(tree_names(p)), FOLLOWS)


def notice(p):
    """What the editor says happened elsewhere: "deleted", "changed" or None."""
    shown = find_all(p, ".api-editor .api-elsewhere")
    return shown[0].get_attribute("data-elsewhere") if shown else None


def new_tab(p):
    before = shown_tab_id(p)
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys("t").key_up(Keys.CONTROL).perform()
    p.wait_for("a new tab", lambda: shown_tab_id(p) != before)


def open_saved(p, name):
    tree_item(p, name).click()
    p.wait_for("%s open" % name, lambda: find(p, ".api-name").get_attribute("value") == name)


def typed(p, url):
    """Types the URL into the request on screen and waits for its draft to be kept."""
    type_code(p, "#api-url", url)
    p.wait_for("the typed URL kept", lambda: any(r["draft"]["url"] == url for r in stored_drafts(p, p.ws).values()))


# ---- steps ----

def step_open(p, state):
    p.wait_visible("the page")
    ws = value(p.invoke("workspace_list"), "workspace_list")["activeWorkspaceId"]
    p.ws = ws
    collection = value(p.invoke("api_collection_create", {"workspaceId": ws, "name": "Shared"}), "collection")
    for name in ("Kept", "Parked", "Bounce", "Contested"):
        saved = value(p.invoke("api_request_save", {"input": {
            "workspaceId": ws, "name": name, "collectionId": collection["id"], "method": "GET",
            "url": "https://api.test/" + name.lower(), "headers": [], "query": [], "bodyKind": "none"}}), name)
        state[name] = saved["id"]
    p.driver.refresh()
    api_area(p)
    wait_tree(p, "the saved requests", lambda names: {"Kept", "Parked", "Bounce", "Contested"} <= set(names))


def step_tree_follows(p, state):
    ws = p.ws
    other_process(state, (
        "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) "
        "VALUES ('agent-col', '{ws}', 'Agent collection', '{now}', '{now}');"
        "INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, created_at, updated_at) "
        "VALUES ('agent-fol', '{ws}', 'agent-col', 'Agent folder', '{now}', '{now}');"
        "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, "
        "created_at, updated_at) VALUES ('agent-req', '{ws}', 'Agent request', 'agent-col', 'agent-fol', 'POST', "
        "'https://api.test/agent', '{now}', '{now}');").format(ws=ws, now=NOW))
    wait_tree(p, "the collection another process added", lambda names: "Agent collection" in names)
    tree_item(p, "Agent collection").click()
    wait_tree(p, "its folder", lambda names: "Agent folder" in names)
    tree_item(p, "Agent folder").click()
    wait_tree(p, "its request", lambda names: "Agent request" in names)
    p.shots("tree-added-elsewhere")

    other_process(state, (
        "UPDATE api_requests SET name = 'Agent request v2', method = 'PUT', revision = revision + 1 "
        "WHERE id = 'agent-req';"
        "UPDATE api_collection_folders SET name = 'Agent folder v2' WHERE id = 'agent-fol';"))
    wait_tree(p, "the edits", lambda names: "Agent request v2" in names and "Agent folder v2" in names and
              "Agent request" not in names)
    check(find(p, ".method-tag", within=tree_item(p, "Agent request v2")).text == "PUT",
          "the method the other process set")

    other_process(state, "UPDATE api_requests SET deleted_at = '{now}' WHERE id = 'agent-req';"
                         "UPDATE api_collection_folders SET deleted_at = '{now}' WHERE id = 'agent-fol';"
                  .format(now=NOW))
    wait_tree(p, "the deleted folder and request gone",
              lambda names: "Agent collection" in names and "Agent folder v2" not in names and
              "Agent request v2" not in names)
    p.shots("tree-deleted-elsewhere")

    other_process(state, "UPDATE api_requests SET deleted_at = NULL WHERE id = 'agent-req';"
                         "UPDATE api_collection_folders SET deleted_at = NULL WHERE id = 'agent-fol';")
    wait_tree(p, "the restored folder and request back",
              lambda names: "Agent folder v2" in names and "Agent request v2" in names)
    other_process(state, "UPDATE api_requests SET deleted_at = '{now}' WHERE id = 'agent-req';"
                         "UPDATE api_collection_folders SET deleted_at = '{now}' WHERE id = 'agent-fol';"
                         "UPDATE api_collections SET deleted_at = '{now}' WHERE id = 'agent-col';".format(now=NOW))
    wait_tree(p, "the deleted collection gone", lambda names: "Agent collection" not in names and
              "Agent request v2" not in names)


def step_deleted_elsewhere(p, state):
    open_saved(p, "Kept")
    typed(p, "https://api.test/kept?typed=1")
    kept_tab = shown_tab_id(p)
    new_tab(p)
    open_saved(p, "Parked")
    typed(p, "https://api.test/parked?typed=2")
    parked_tab = shown_tab_id(p)
    open_tab(p, kept_tab, "Kept")
    find(p, ".api-name").click()

    other_process(state, "UPDATE api_requests SET deleted_at = '{now}' WHERE id IN ('{a}', '{b}');".format(
        now=NOW, a=state["Kept"], b=state["Parked"]))
    p.wait_for("the editor to say the request was deleted", lambda: notice(p) == "deleted", FOLLOWS)
    said = text_of(p, ".api-editor .api-elsewhere")
    check("deleted elsewhere" in said and "What you typed is kept" in said, "the notice: %r" % said)
    check(code_text(p, "#api-url") == "https://api.test/kept?typed=1", "the typed URL: %r" % code_text(p, "#api-url"))
    check(find(p, ".api-name").get_attribute("value") == "Kept", "the request's name")
    check(not p.run("return document.activeElement === document.body;"), "the focus fell to the page's body")
    wait_tree(p, "the deleted requests gone from the tree", lambda names: "Kept" not in names and "Parked" not in names)
    p.shots("deleted-elsewhere-on-screen")

    open_tab(p, parked_tab, "Parked")
    p.wait_for("the parked tab to say so too", lambda: notice(p) == "deleted")
    check(code_text(p, "#api-url") == "https://api.test/parked?typed=2", "the parked tab's typed URL")
    click(p, "Save as a new request", find(p, ".api-elsewhere"))
    p.wait_for("the notice to go", lambda: notice(p) is None)
    wait_tree(p, "the new request in the tree", lambda names: "Parked" in names)
    with closing(sqlite3.connect(state["file"], timeout=10)) as db:
        rows = db.execute("SELECT id, url FROM api_requests WHERE name = 'Parked' AND deleted_at IS NULL").fetchall()
    check(len(rows) == 1 and rows[0][0] != state["Parked"] and rows[0][1] == "https://api.test/parked?typed=2",
          "the request saved anew: %r" % rows)
    p.shots("saved-as-new")

    open_tab(p, kept_tab, "Kept")
    # Discard asks first: Cancel keeps what was typed, agreeing drops it.
    click(p, "Discard", find(p, ".api-elsewhere"))
    click(p, "Cancel", find(p, ".modal"))
    p.wait_for("the question to go", lambda: not find_all(p, ".modal"))
    check(code_text(p, "#api-url") == "https://api.test/kept?typed=1", "the typed URL after Cancel")
    click(p, "Discard", find(p, ".api-elsewhere"))
    click(p, "Discard my changes", find(p, ".modal"))
    p.wait_for("no request open", lambda: text_of(p, ".api-panel .empty-state h2") == "No request open")
    p.wait_for("the discarded draft gone from disk", lambda: not any(
        "kept?typed=1" in r["draft"]["url"] for r in stored_drafts(p, p.ws).values()))
    check(not p.run("return document.activeElement === document.body;"), "the focus fell to the page's body")


def step_restored_within_the_settle(p, state):
    new_tab(p)
    open_saved(p, "Bounce")
    url = "https://api.test/bounce?typed=3"
    typed(p, url)
    for delay in (0.3, 1.0, 1.8):
        other_process(state, "UPDATE api_requests SET deleted_at = '{now}' WHERE id = '{id}';".format(
            now=NOW, id=state["Bounce"]))
        time.sleep(delay)
        other_process(state, "UPDATE api_requests SET deleted_at = NULL WHERE id = '{id}';".format(id=state["Bounce"]))
        time.sleep(3)
        p.wait_for("the request back, with no notice (after %.1f s)" % delay, lambda: notice(p) is None, FOLLOWS)
        check(code_text(p, "#api-url") == url, "the typed URL after %.1f s: %r" % (delay, code_text(p, "#api-url")))
        check(any(r["draft"]["url"] == url for r in stored_drafts(p, p.ws).values()),
              "the draft on disk after %.1f s" % delay)
    wait_tree(p, "the request in the tree", lambda names: "Bounce" in names)
    p.shots("restored-within-the-settle")


def step_save_over_a_change_elsewhere(p, state):
    new_tab(p)
    open_saved(p, "Contested")
    contested = state["Contested"]
    typed(p, "https://api.test/contested?mine=1")
    other_process(state, ("UPDATE api_requests SET name = 'Contested by agent', url = 'https://api.test/contested?agent=1', "
                          "revision = revision + 1, updated_at = '{now}' WHERE id = '{id}';").format(now=NOW, id=contested))
    find(p, ".api-name").send_keys(Keys.CONTROL, "s")
    p.wait_for("the editor to say the request changed", lambda: notice(p) == "changed", FOLLOWS)
    said = text_of(p, ".api-editor .api-elsewhere")
    check("changed elsewhere since you opened it" in said, "the notice: %r" % said)
    time.sleep(1)
    check(stored_row(state, contested)[:2] == ("Contested by agent", "https://api.test/contested?agent=1"),
          "Ctrl+S wrote over the other process's change: %r" % (stored_row(state, contested),))
    p.shots("changed-elsewhere")
    click(p, "Save mine over it", find(p, ".api-elsewhere"))
    p.wait_for("the typed request saved over it",
               lambda: stored_row(state, contested)[1] == "https://api.test/contested?mine=1")
    p.wait_for("the notice to go", lambda: notice(p) is None)

    typed(p, "https://api.test/contested?mine=2")
    other_process(state, ("UPDATE api_requests SET name = 'Contested again', url = 'https://api.test/contested?agent=2', "
                          "revision = revision + 1 WHERE id = '{id}';").format(id=contested))
    find(p, ".api-name").send_keys(Keys.CONTROL, "s")
    p.wait_for("the editor to say the request changed again", lambda: notice(p) == "changed", FOLLOWS)
    click(p, "Load the stored version", find(p, ".api-elsewhere"))
    p.wait_for("the stored version on screen", lambda: code_text(p, "#api-url") == "https://api.test/contested?agent=2")
    check(find(p, ".api-name").get_attribute("value") == "Contested again", "the stored name")
    check(notice(p) is None, "the notice stays after loading the stored version")
    # With nothing typed, the editor follows the next change at once.
    other_process(state, "UPDATE api_requests SET name = 'Contested, third', revision = revision + 1 WHERE id = '{id}';"
                  .format(id=contested))
    p.wait_for("the editor to follow", lambda: find(p, ".api-name").get_attribute("value") == "Contested, third", FOLLOWS)
    check(notice(p) is None, "a notice without typed edits")
    p.shots("followed")


def step_save_onto_a_change_elsewhere(p, state):
    """The other process renames the request just before Ctrl+S: the rename is said, not lost;
    the next Ctrl+S writes only the typed URL onto it."""
    contested = state["Contested"]
    typed(p, "https://api.test/contested?merged=1")
    other_process(state, "UPDATE api_requests SET name = 'Renamed by agent' WHERE id = '{id}';".format(id=contested))
    merged = ("Renamed by agent", "https://api.test/contested?merged=1")
    find(p, ".api-name").send_keys(Keys.CONTROL, "s")
    # Said first (or, the watch having told the page before the key, merged at once).
    p.wait_for("the editor to say the request changed",
               lambda: notice(p) == "changed" or stored_row(state, contested)[:2] == merged, FOLLOWS)
    check(stored_row(state, contested)[0] == "Renamed by agent", "the rename elsewhere: %r" % (stored_row(state, contested),))
    if stored_row(state, contested)[:2] != merged:
        find(p, ".api-name").send_keys(Keys.CONTROL, "s")
    p.wait_for("the typed URL saved onto the rename", lambda: stored_row(state, contested)[:2] == merged)
    p.wait_for("the editor showing the stored name", lambda: find(p, ".api-name").get_attribute("value") == "Renamed by agent")
    p.wait_for("the notice to go", lambda: notice(p) is None)
    p.shots("saved-onto-a-change-elsewhere")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-api-elsewhere-")
    root = os.path.join(work, "root")
    state = {"file": os.path.join(root, "ostrel.sqlite")}
    program = Program(binary, root, shots)
    passed = run_journeys(program, [
        ("the API area shows the saved requests", lambda: step_open(program, state)),
        ("the tree follows another process's adds, edits, deletions and restores",
         lambda: step_tree_follows(program, state)),
        ("typed requests deleted elsewhere are kept and said, on screen and parked",
         lambda: step_deleted_elsewhere(program, state)),
        ("typed edits of a request deleted and restored within the settle stay",
         lambda: step_restored_within_the_settle(program, state)),
        ("Ctrl+S over a request changed elsewhere asks", lambda: step_save_over_a_change_elsewhere(program, state)),
        ("Ctrl+S once a change elsewhere was said writes only what was typed onto it",
         lambda: step_save_onto_a_change_elsewhere(program, state)),
    ])
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
