#!/usr/bin/env python3
"""Journeys of the account and cloud sync settings through the real window.

Signed out: the account pane offers the browser sign-in, a sign-in link handed over by a
second launch reaches the page and is refused in words, the sync pane sends the person to the
account, and a sync command answers its refusal in words. Nothing leaves the machine.

Signed in, in builds that sign in to the test cloud service (OSTREL_TEST_CLOUD_SERVICE): the
browser (a stand-in that records what it is given) gets the sign-in page, the link it sends
back signs the window in and the account card names the e-mail once; a workspace with two
requests is synced, its row following the slow first upload; a second window on a data folder
of its own (another computer), whose own workspace has the same name and holds only a request
typed and not saved, is offered to keep both only, keeps both and names its own workspace's new
name, the draft kept; a third, whose own workspace is untouched, replaces it, and shows the
cloud's workspace and its requests at once; both
change both requests, the first sees the conflicts field by field, side by side, and keeps its
own versions one by one, each answered as settled, which reach the second; a variable made on
both under one name holds the second's back on the first, named on one line under a badge that
says so, legible in the light and the dark theme, until the first renames its own; the first's
Variables page and an environment's page, typed over while the second adds, changes and deletes
rows, follow the pull and save only what was typed, the second's rows kept on both; the service asks
for a wait, which the row shows with its end, not as a failure, also when Sync now is pressed
during it; signing out pauses sync.

Usage: journeys_cloud.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import base64
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.parse

from harness import (Failure, Program, button, button_now, check, default_application, find, find_all, journey_args, run_guarded,
                     settings_section, text_of, verdict)
from journeys_drafts import api_area, new_request, stored_drafts
from journeys_workspace import shown_rows, type_value


def step_signed_out(p, data):
    find(p, "#open-settings").click()
    settings_section(p, "Account")
    p.wait_for("the account state", lambda: text_of(p, "#account-state") == "Signed out")
    check(find(p, "#account-sign-in").is_enabled(), "the sign-in button is disabled")
    check("Sign in" in text_of(p, "#account-sign-in"), "sign-in button: %r" % text_of(p, "#account-sign-in"))
    p.shots("account-signed-out")

    # The browser's return through the link scheme reaches the running window (a second
    # launch hands it over); with no sign-in begun here it is refused in words.
    link = "ostrel://auth/callback?state=%s&authorizationCode=%s" % ("S" * 43, "C" * 43)
    second = subprocess.run([p.binary, link], env=p.env, timeout=60, capture_output=True)
    check(second.returncode == 0, "second launch exited %d: %s" % (second.returncode, second.stderr[-2000:]))
    p.wait_for("the refused sign-in link", lambda: "Sign-in did not complete" in text_of(p, ".settings-pane [role=alert]"))
    check(text_of(p, "#account-state") == "Signed out", "after the link: %r" % text_of(p, "#account-state"))
    p.shots("account-link-refused")

    settings_section(p, "Cloud sync")
    p.wait_for("the signed-out notice", lambda: "Sign in under Account" in text_of(p, "#sync-signed-out"))
    p.shots("sync-signed-out")

    # A sync command while signed out is refused with its code and sentence.
    reply = p.invoke("cloud_sync_global_status")
    check(reply.get("ok") is False, "global status while signed out: %r" % reply)
    error = reply.get("error") or {}
    check(error.get("code") == "cloud_sync_unauthorized" and
          error.get("message") == "Cloud Sync requires a valid desktop session.", "refusal: %r" % reply)

    # Asking the state wrote no active account and paused nothing.
    with sqlite3.connect(os.path.join(data, "ostrel.sqlite")) as db:
        active = db.execute("SELECT COUNT(*) FROM cloud_sync_runtime_context WHERE active_account_id IS NOT NULL").fetchone()[0]
        bindings = db.execute("SELECT COUNT(*) FROM cloud_sync_workspace_bindings").fetchone()[0]
    check(active == 0 and bindings == 0, "sync rows after a signed-out visit: %r active, %r bindings" % (active, bindings))


def db_rows(data, sql, args=()):
    with sqlite3.connect(os.path.join(data, "ostrel.sqlite"), timeout=10) as db:
        return db.execute(sql, args).fetchall()


def ok(reply, what):
    check(reply.get("ok") is True, "%s: %r" % (what, reply))
    return reply.get("value")


def service_says(service, line):
    """Scripts the test cloud service's next answers (see its source for the lines)."""
    service.stdin.write(line + "\n")
    service.stdin.flush()
    answer = service.stdout.readline().strip()
    check(answer == "ok", "the test cloud service refused %r: %r" % (line, answer))


def start_cloud_service():
    """The test account and sync service on the build's port, or None when this build has none."""
    exe = os.environ.get("OSTREL_TEST_CLOUD_SERVICE")
    if not exe:
        check(os.environ.get("CI") != "true", "this build has no test cloud service (OSTREL_TEST_CLOUD_PORT)")
        print("no test cloud service in this build: the signed-in journey is left out", flush=True)
        return None
    service = subprocess.Popen([exe, os.environ["OSTREL_TEST_CLOUD_PORT"], os.environ["OSTREL_TEST_CLOUD_CA"]],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    ready = service.stdout.readline()
    check(ready.startswith("ready "), "the test cloud service did not start (%r)" % ready)
    return service


def stand_in_browser(work):
    """The desktop's default handler of https links: a script that writes each link it is
    given to a file. Returns the environment that makes it the default, and that file."""
    record = os.path.join(work, "browser-opened.txt")
    config = os.path.join(work, "config")
    default_application(os.path.join(work, "share"), config, "ostrel-test-browser", "x-scheme-handler/https",
                        "printf '%%s\\n' \"$1\" >> '%s'\n" % record)
    env = {"XDG_DATA_DIRS": os.path.join(work, "share") + ":/usr/local/share:/usr/share", "XDG_CONFIG_HOME": config}
    return env, record


def opened_links(record):
    try:
        with open(record) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def step_sign_in(p, record):
    settings_section(p, "Account")
    find(p, "#account-sign-in").click()
    url = p.wait_for("the browser to be given the sign-in page", lambda: (opened_links(record) or [None])[-1])
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qs(parts.query)
    check(parts.scheme == "https" and parts.path == "/login", "sign-in page: %r" % url)
    check(query.get("codeChallengeMethod") == ["S256"] and query.get("client") == ["desktop"], "sign-in page: %r" % url)
    p.wait_for("the waiting sign-in", lambda: text_of(p, "#account-state") == "Signing in")
    p.shots("account-signing-in")

    # The browser's return, as the desktop hands it over: a second launch with the link.
    link = "ostrel://auth/callback?" + urllib.parse.urlencode(
        {"state": query["state"][0],
         "authorizationCode": base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()})
    second = subprocess.run([p.binary, link], env=p.env, timeout=60, capture_output=True)
    check(second.returncode == 0, "second launch exited %d: %s" % (second.returncode, second.stderr[-2000:]))
    p.wait_for("the signed-in account", lambda: text_of(p, "#account-state") == "Signed in")
    card = text_of(p, "#account-card")
    check(card.count("journey@example.test") == 1, "the account card names the e-mail once: %r" % card)
    p.shots("account-signed-in")


def sync_now(p, data, ws, expect_state="In sync"):
    """Runs the workspace's sync from its row and waits for a run's end: the binding's last
    success or state in the database moves on, and the row shows `expect_state` with its
    button free again (the row reads the status again before it frees the button)."""
    sql = "SELECT last_success_at, state FROM cloud_sync_workspace_bindings WHERE local_workspace_id = ?"
    before = db_rows(data, sql, (ws,))
    button(p, "Sync now", "#sync-" + ws).click()

    def done():
        rows = db_rows(data, sql, (ws,))
        # The background loop may have met the conflict already; the run then leaves it as it is.
        moved = rows != before or (expect_state == "Conflict" and rows[0][1] == "conflict")
        again = button_now(p, "Sync now", "#sync-" + ws)
        return moved and text_of(p, "#sync-state-" + ws) == expect_state and again is not None and again.is_enabled()
    p.wait_for("the run's end in state %r" % expect_state, done)


def request_input(ws, url):
    return {"workspaceId": ws, "name": "List orders", "method": "GET", "url": url, "bodyKind": "none",
            "headers": [], "query": []}


def request_url(data, request):
    rows = db_rows(data, "SELECT url FROM api_requests WHERE id = ?", (request,))
    return rows[0][0] if rows else None


def binding_row(data, ws):
    rows = db_rows(data, "SELECT state, last_error, consecutive_failure_count FROM cloud_sync_workspace_bindings"
                         " WHERE local_workspace_id = ?", (ws,))
    return rows[0] if rows else None


def no_codes(text, what):
    """Codes and ids stay out of the sentences."""
    check("cloud_sync_" not in text and "remote_local_conflict" not in text, "%s names a code: %r" % (what, text))


UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")

# The contrast ratio of an element's text with the first background under it that is painted.
CONTRAST_JS = """
const el = document.querySelector(arguments[0]);
if (!el) return 0;
const rgb = (s) => (s.match(/[\\d.]+/g) || []).map(Number);
let bg = null;
for (let node = el; node && !bg; node = node.parentElement) {
  const c = rgb(getComputedStyle(node).backgroundColor);
  if (c.length >= 3 && (c.length < 4 || c[3] > 0)) bg = c;
}
bg = bg || rgb(getComputedStyle(document.documentElement).backgroundColor);
const lum = (c) => {
  const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const [hi, lo] = [lum(rgb(getComputedStyle(el).color)), lum(bg)].sort((x, y) => y - x);
return (hi + 0.05) / (lo + 0.05);
"""


# The buttons under a selector that the person cannot reach: scrolled into view, each one's
# middle must be the button itself, not the first-use notice or anything else over it.
UNREACHABLE_JS = """
const out = [];
for (const b of document.querySelectorAll(arguments[0] + " button")) {
  b.scrollIntoView({block: "end"});
  const r = b.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !b.contains(hit)) out.push(b.textContent + " under " + (hit ? hit.id || hit.className : "nothing"));
}
return out;
"""


def every_button_reachable(p, within, what):
    """Every button under `within` can be reached, in a short window too and in both themes,
    while the first-use notice is on screen."""
    check(find_all(p, "#telemetry-banner"), "the first-use notice is not on screen for %s" % what)
    size = p.driver.get_window_size()
    try:
        for width, height in ((size["width"], size["height"]), (1100, 560)):
            p.driver.set_window_size(width, height)
            p.wait_for("the window at %dx%d" % (width, height),
                       lambda: p.driver.execute_script("return window.outerWidth") == width)
            for theme in ("dark", "light"):
                p.set_theme(theme)
                hidden = p.driver.execute_script(UNREACHABLE_JS, within)
                check(not hidden, "%s at %dx%d, %s: buttons out of reach: %r" % (what, width, height, theme, hidden))
    finally:
        p.driver.set_window_size(size["width"], size["height"])


def step_held_record(p, data, other, data_b, ws):
    """A variable made on both computers under one name: the first holds the second's back."""
    ok(other.invoke("workspace_variable_create", {"workspaceId": ws, "input": {"key": "zone", "value": "there"}}),
       "a variable on the second computer")
    sync_now(other, data_b, ws)
    mine = ok(p.invoke("workspace_variable_create", {"workspaceId": ws, "input": {"key": "zone", "value": "here"}}),
              "the same name on the first computer")["id"]
    sync_now(p, data, ws, "Held back")
    lines = p.wait_for("the held record named", lambda: [e.text for e in find_all(p, "#sync-held-%s li" % ws)])
    check(len(lines) == 1 and "The variable “zone” from the cloud" in lines[0] and
          "this computer's variable “zone” has the same name" in lines[0], "the held records: %r" % lines)
    card = text_of(p, "#sync-" + ws)
    for sentence in (lines[0], "1 record from the cloud held back, named below."):
        check(card.count(sentence) == 1, "said %d times: %r in %r" % (card.count(sentence), sentence, card))
    check(not UUID.search(card), "the card shows an id: %r" % card)
    no_codes(card, "the held record's card")
    for theme in ("dark", "light"):
        p.set_theme(theme)
        for what in ("#sync-state-" + ws, "#sync-held-%s li" % ws):
            ratio = p.driver.execute_script(CONTRAST_JS, what)
            check(ratio >= 4.5, "%s in the %s theme: contrast %.2f" % (what, theme, ratio))
        p.shot("sync-held-" + theme)
    # The diagnostics name the held record and the events about it too, without ids.
    button(p, "Diagnostics", "#sync-" + ws).click()
    p.wait_for("the diagnostics of the held record",
               lambda: "Held back" in text_of(p, "#sync-diagnostics-" + ws) and
               text_of(p, "#sync-diagnostics-%s table" % ws))
    events = " ".join(e.text for e in find_all(p, "#sync-diagnostics-%s table" % ws))
    check("“zone”" in events and not UUID.search(events), "the diagnostics' tables: %r" % events)
    p.shots("sync-held-diagnostics")
    button(p, "Diagnostics", "#sync-" + ws).click()
    # Renamed here, the cloud's variable comes in on the next run.
    ok(p.invoke("workspace_variable_update", {"workspaceId": ws, "variableId": mine,
                                              "input": {"key": "zone-here", "value": "here"}}), "the rename")
    sync_now(p, data, ws)
    check(not find_all(p, "#sync-held-" + ws), "held records after the rename: %r" % text_of(p, "#sync-" + ws))
    rows = db_rows(data, "SELECT key, value FROM workspace_variables WHERE workspace_id = ? AND deleted_at IS NULL"
                         " AND key LIKE 'zone%' ORDER BY key", (ws,))
    check(rows == [("zone", "there"), ("zone-here", "here")], "the variables after the rename: %r" % rows)


def step_stale_pages_after_a_pull(p, data, other, data_b, ws):
    """The first computer's Variables page and an environment's page have w typed over them
    while the second computer adds x, changes y and deletes z; the first pulls and saves: both
    computers then hold "w from A", x, "y from B" and no z, in both lists."""
    sets = {"variables": None, "environment": None}
    # The variables made on the first computer, the environment on the second (its pull shows it
    # in the first's list).
    env = ok(other.invoke("workspace_environment_create", {"workspaceId": ws, "name": "Shared"}), "an environment")["id"]
    for key in ("w", "y", "z"):
        row = {"key": key, "value": key + "0"}
        ok(p.invoke("workspace_variable_create", {"workspaceId": ws, "input": row}), "variable " + key)
        ok(other.invoke("workspace_environment_variable_create", {"workspaceId": ws, "environmentId": env, "input": row}),
           "environment variable " + key)
    ok(other.invoke("cloud_sync_now", {"workspaceId": ws}), "the second computer's push")
    ok(p.invoke("cloud_sync_now", {"workspaceId": ws}), "the first computer's push and pull")
    ok(other.invoke("cloud_sync_now", {"workspaceId": ws}), "the second computer's pull")
    tables = {"variables": ("workspace_variables", ""), "environment": ("workspace_environment_variables",
                                                                        " AND environment_id = '%s'" % env)}

    def live(folder, which):
        table, where = tables[which]
        return db_rows(folder, "SELECT key, value FROM %s WHERE workspace_id = ? AND deleted_at IS NULL%s AND key IN "
                               "('w', 'x', 'y', 'z') ORDER BY key" % (table, where), (ws,))

    def row_id(folder, which, key):
        table, where = tables[which]
        return db_rows(folder, "SELECT id FROM %s WHERE workspace_id = ? AND key = ? AND deleted_at IS NULL%s" %
                       (table, where), (ws, key))[0][0]

    for which in ("variables", "environment"):
        p.wait_for("the rows on the second computer", lambda: live(data_b, which) == [("w", "w0"), ("y", "y0"),
                                                                                    ("z", "z0")])
        find(p, "#activity-workspace").click()
        button(p, "Variables" if which == "variables" else "Shared", ".workspace-nav").click()
        p.wait_for("the %s page with w, y and z" % which,
                   lambda: {("w", "w0"), ("y", "y0"), ("z", "z0")} <= set(shown_rows(p)))
        type_value(p, "w", "w from A")
        # The second computer: x added, y changed, z deleted, pushed.
        if which == "variables":
            ok(other.invoke("workspace_variable_create", {"workspaceId": ws, "input": {"key": "x", "value": "x1"}}), "x")
            ok(other.invoke("workspace_variable_update", {"workspaceId": ws, "variableId": row_id(data_b, which, "y"),
                                                          "input": {"key": "y", "value": "y from B"}}), "y")
            ok(other.invoke("workspace_variable_delete", {"workspaceId": ws, "variableId": row_id(data_b, which, "z")}),
               "z")
        else:
            base = {"workspaceId": ws, "environmentId": env}
            ok(other.invoke("workspace_environment_variable_create", dict(base, input={"key": "x", "value": "x1"})), "x")
            ok(other.invoke("workspace_environment_variable_update",
                            dict(base, variableId=row_id(data_b, which, "y"), input={"key": "y", "value": "y from B"})),
               "y")
            ok(other.invoke("workspace_environment_variable_delete", dict(base, variableId=row_id(data_b, which, "z"))),
               "z")
        ok(other.invoke("cloud_sync_now", {"workspaceId": ws}), "the second computer's push")
        # The first pulls: the page shows the pulled rows around the typed one, which it keeps.
        ok(p.invoke("cloud_sync_now", {"workspaceId": ws}), "the first computer's pull")
        p.wait_for("the pulled rows on the page", lambda: {("w", "w from A"), ("x", "x1"), ("y", "y from B")} <=
                   set(shown_rows(p)) and "z" not in [k for k, _ in shown_rows(p)], timeout=20)
        p.shots("stale-%s-after-a-pull" % which)
        button(p, "Save", ".var-editor .toolbar").click()
        p.wait_for("the save", lambda: not find_all(p, ".unsaved") and live(data, which) == [
            ("w", "w from A"), ("x", "x1"), ("y", "y from B")])
        ok(p.invoke("cloud_sync_now", {"workspaceId": ws}), "the first computer's push")
        ok(other.invoke("cloud_sync_now", {"workspaceId": ws}), "the second computer's pull")
        p.wait_for("the same rows on the second computer", lambda: live(data_b, which) == [
            ("w", "w from A"), ("x", "x1"), ("y", "y from B")])
        sets[which] = live(data_b, which)
    check(sets["variables"] == sets["environment"], "the two lists on the second computer: %r" % sets)
    find(p, "#open-settings").click()
    settings_section(p, "Cloud sync")


def press_until(p, what, label, done, every):
    """Presses the open Cloud sync pane's button `label` until done() answers, and answers
    that: the press is made again, `every` s, while the pane offers the button enabled, for a
    press as the pane is drawn again is lost (the button is disabled while its work is under
    way)."""
    seen = [""]

    def pressed():
        answer = done()
        if answer:
            return answer
        button_there = button_now(p, label, ".settings-pane")
        seen[0] = "%s; the button %s" % (text_of(p, ".settings-pane"), "absent" if button_there is None else
                                          "enabled" if button_there.is_enabled() else "disabled")
        if button_there is not None and button_there.is_enabled():
            button_there.click()
        return None
    try:
        return p.wait_for(what, pressed, timeout=60, every=every)
    except Failure as failure:
        raise Failure("%s; the pane: %s" % (failure, seen[0])) from None


def list_cloud_workspaces(p):
    """Lists the cloud's workspaces in the open Cloud sync pane."""
    press_until(p, "the cloud workspaces listed", "Show cloud workspaces",
                lambda: text_of(p, "#sync-list-cloud") == "Look again", every=0.2)


def download_offer(p, what):
    """Presses "Download to this computer" in the open Cloud sync pane and answers the
    same-name offer it brings; a download that fails fails the journey."""
    def offered():
        clash = text_of(p, "#sync-name-clash")
        if clash:
            return clash
        # The section's own problem, drawn under its toolbar.
        problem = p.driver.execute_script(
            "const t = document.querySelector('#sync-list-cloud')?.closest('.toolbar')?.nextElementSibling;"
            " return t && t.getAttribute('role') === 'alert' ? t.textContent : '';")
        check(not problem, "%s: the download failed: %r" % (what, problem))
        return None
    return press_until(p, what, "Download to this computer", offered, every=2)


def step_replace_the_empty_one(p, work, env, ws, request):
    """A third computer whose own workspace is untouched replaces it by the cloud's: the window
    then shows the cloud's workspace, its requests listed, with no restart."""
    data_c = os.path.join(work, "root-c")
    shots = os.path.join(p.shots_dir, "third-computer")
    os.makedirs(shots, exist_ok=True)
    third = Program(p.binary, data_c, shots, env)
    try:
        third.start()
        third.wait_visible("the third window")
        third.wait_for("the third window's workspace", lambda: text_of(third, "#status-workspace") not in ("", "No workspace"))
        own = ok(third.invoke("workspace_list"), "the third computer's workspaces")["activeWorkspaceId"]
        find(third, "#open-settings").click()
        settings_section(third, "Cloud sync")
        list_cloud_workspaces(third)
        clash = download_offer(third, "the same-name offer")
        check("already has a workspace named “Default Workspace”" in clash and "holds nothing yet" in clash,
              "the same-name offer: %r" % clash)
        no_codes(clash, "the same-name offer")
        button(third, "Keep both", "#sync-name-clash")
        third.shots("third-computer-same-name")
        button(third, "Replace the empty one", "#sync-name-clash").click()
        third.wait_for("the download", lambda: "in place of this computer's empty" in text_of(third, ".settings-pane [role=status]"),
                       timeout=60)
        check(request_url(data_c, request) == "https://orders.example.test/v1/orders",
              "the request on the third computer: %r" % request_url(data_c, request))
        gone = db_rows(data_c, "SELECT deleted_at IS NOT NULL FROM workspaces WHERE id = ?", (own,))
        check(gone == [(1,)], "the third computer's empty workspace after the replace: %r" % gone)
        active = ok(third.invoke("workspace_list"), "the third computer's workspaces")["activeWorkspaceId"]
        check(active == ws, "the active workspace after the replace: %r, the cloud's %r" % (active, ws))
        third.wait_for("the cloud's workspace named in the window",
                       lambda: text_of(third, "#status-workspace") == "Default Workspace" and
                       text_of(third, "#workspace-switcher .switcher-value") == "Default Workspace")
        api_area(third)
        third.wait_for("the cloud's requests in the API area", lambda: "List orders" in text_of(third, ".api-sidebar"))
        check("No collections yet" not in text_of(third, ".api-sidebar"), "the API area: %r" % text_of(third, ".api-sidebar"))
        third.shots("third-computer-replaced")
    except Exception:
        try:
            third.shot("failure")
        except Exception as e:  # the third window may be gone; the first error is the one to see
            print("third window's screenshot:", e)
        raise
    finally:
        third.stop()


def step_sync_two_devices(p, data, work, env, service):
    ws = ok(p.invoke("workspace_list"), "workspace list")["activeWorkspaceId"]
    request = ok(p.invoke("api_request_save", {"input": request_input(ws, "https://orders.example.test/v1/orders")}),
                 "save a request")["id"]
    second = ok(p.invoke("api_request_save", {"input": request_input(ws, "https://orders.example.test/v1/items")}),
                "save a second request")["id"]

    settings_section(p, "Cloud sync")
    toggle = find(p, "#sync-toggle-" + ws)
    p.wait_for("the enable button", lambda: text_of(p, "#sync-toggle-" + ws) == "Sync this workspace")
    p.shots("sync-not-synced")
    # A slow first upload: the row follows it, and does not say the workspace stays here. The
    # stall is long enough for a busy machine to show the upload's progress while it lasts.
    service_says(service, "stall push 12000")
    toggle.click()
    detail = p.wait_for("the first upload under way",
                        lambda: text_of(p, "#sync-state-" + ws) in ("Preparing", "Syncing") and
                        text_of(p, "#sync-detail-" + ws))
    check("stays on this computer" not in detail, "the row during the first upload: %r" % detail)
    p.wait_for("the upload's progress", lambda: text_of(p, "#sync-state-" + ws) == "Syncing" and
               ("Uploading this workspace" in text_of(p, "#sync-detail-" + ws) or
                "Sending" in text_of(p, "#sync-detail-" + ws)))
    p.shots("sync-first-upload")
    p.wait_for("the stop button", lambda: text_of(p, "#sync-toggle-" + ws) == "Stop syncing", timeout=60)
    p.wait_for("the first upload's end", lambda: text_of(p, "#sync-state-" + ws) == "In sync", timeout=60)
    check("Nothing waiting to upload" in text_of(p, "#sync-detail-" + ws), "detail: %r" % text_of(p, "#sync-detail-" + ws))
    button(p, "Diagnostics", "#sync-" + ws).click()
    p.wait_for("the diagnostics", lambda: "Cloud workspace" in text_of(p, "#sync-diagnostics-" + ws))
    p.shots("sync-in-sync")

    # Another computer: a second window on its own data folder. Both windows share this
    # machine's keychain, which holds the desktop session, so it is signed in already. Its own
    # first workspace is as untouched as it was made, under the same name as the cloud's.
    data_b = os.path.join(work, "root-b")
    other_shots = os.path.join(p.shots_dir, "second-computer")
    os.makedirs(other_shots, exist_ok=True)
    other = Program(p.binary, data_b, other_shots, env)
    try:
        other.start()
        other.wait_visible("the second window")
        # Started up: its workspace loaded, before the settings are opened.
        other.wait_for("the second window's workspace", lambda: text_of(other, "#status-workspace") not in ("", "No workspace"))
        own = ok(other.invoke("workspace_list"), "the second computer's workspaces")["activeWorkspaceId"]
        find(other, "#open-settings").click()
        settings_section(other, "Cloud sync")
        other.wait_for("the second window's own workspace listed", lambda: "Default Workspace" in text_of(other, ".settings-pane"))
        list_cloud_workspaces(other)
        # A saved SSH task is work: the workspace that holds it is never offered for replacement.
        task = ok(other.invoke("ssh_task_save", {"input": {"workspaceId": own, "name": "Deploy", "steps": [
            {"name": "", "stepType": "command", "position": 0, "enabled": True, "configJson": {"command": "true"}}]}}),
            "a task on the second computer")["task"]["id"]
        clash = download_offer(other, "the same-name offer for a workspace with a task")
        check("holds nothing yet" not in clash and not find_all(other, "#sync-clash-replace"),
              "the same-name offer for a workspace with a task: %r" % clash)
        other.shots("second-computer-same-name-with-work")
        button(other, "Cancel", "#sync-name-clash").click()
        ok(other.invoke("ssh_task_delete", {"workspaceId": own, "taskId": task}), "the task deleted again")
        # A request typed and not saved is work as well: the offer keeps it, and both are kept.
        api_area(other)
        new_request(other, "Typed here", "https://typed.example.test/v1/draft")
        other.wait_for("the typed request's draft", lambda: stored_drafts(other, own))
        find(other, "#open-settings").click()
        settings_section(other, "Cloud sync")
        list_cloud_workspaces(other)
        clash = download_offer(other, "the same-name offer for a workspace with a draft")
        check("holds nothing yet" not in clash and "not saved yet" in clash and
              not find_all(other, "#sync-clash-replace"), "the same-name offer for a workspace with a draft: %r" % clash)
        no_codes(clash, "the same-name offer for a workspace with a draft")
        other.shots("second-computer-same-name-with-draft")
        button(other, "Keep both", "#sync-name-clash").click()
        other.wait_for("the download beside it", lambda: "now named" in text_of(other, ".settings-pane [role=status]"),
                       timeout=60)
        check(request_url(data_b, request) == "https://orders.example.test/v1/orders",
              "the request on the second computer: %r" % request_url(data_b, request))
        # The window names the workspace as it now is, and the draft is still there.
        beside = "Default Workspace (this computer)"
        other.wait_for("the renamed workspace named in the window",
                       lambda: text_of(other, "#status-workspace") == beside and
                       text_of(other, "#workspace-switcher .switcher-value") == beside)
        check([w["name"] for w in ok(other.invoke("workspace_list"), "workspaces")["workspaces"] if w["id"] == own] ==
              [beside], "the second computer's own workspace after keeping both")
        check(any(d["draft"].get("url") == "https://typed.example.test/v1/draft"
                  for d in stored_drafts(other, own).values()), "the draft after keeping both: %r" % stored_drafts(other, own))
        other.wait_for("the downloaded workspace's row", lambda: text_of(other, "#sync-state-" + ws) == "In sync")
        other.shots("second-computer-downloaded")
        step_replace_the_empty_one(p, work, env, ws, request)

        # Both change both requests' URLs; the second computer's changes reach the cloud first.
        for r, path in ((request, "orders"), (second, "items")):
            ok(other.invoke("api_request_update", {"workspaceId": ws, "requestId": r,
                                                   "input": request_input(ws, "https://there.example.test/v1/" + path)}),
               "change on the second computer")
        sync_now(other, data_b, ws)
        for r, path in ((request, "orders"), (second, "items")):
            ok(p.invoke("api_request_update", {"workspaceId": ws, "requestId": r,
                                               "input": request_input(ws, "https://here.example.test/v1/" + path)}),
               "change on the first computer")
        sync_now(p, data, ws, "Conflict")
        no_codes(text_of(p, "#sync-detail-" + ws), "the conflict row")
        # One press opens the conflicts; the field that differs comes first, side by side, in words.
        button(p, "Settle 2 conflicts", "#sync-" + ws).click()
        url_row = "#conflicts-%s table[data-fields=differ] tr[data-field=url]" % ws
        local = p.wait_for("this computer's side", lambda: text_of(p, url_row + " td[data-side=local]"))
        remote = text_of(p, url_row + " td[data-side=remote]")
        check("here.example.test" in local and "there.example.test" in remote, "the two sides: %r / %r" % (local, remote))
        first_rows = find_all(p, "#conflicts-%s table[data-fields=differ] tbody tr" % ws)
        check(first_rows and first_rows[0].get_attribute("data-field") == "url",
              "the first field shown: %r" % [r.get_attribute("data-field") for r in first_rows])
        panel = text_of(p, "#conflicts-" + ws)
        check("authJson" not in panel and '{"' not in panel and "No conflicts left" not in panel, "the panel: %r" % panel)
        # Each card says what each side changed from the version both started from: here both the URL.
        check(panel.count("Changed on both computers: URL.") == 2 and "Changed on this computer" not in panel,
              "what each side changed: %r" % panel)
        every_button_reachable(p, "#conflicts-" + ws, "the conflicts")
        p.shots("sync-conflict")

        # Keeping this computer's version of one answers that one as settled; the other stays listed.
        button(p, "Keep this computer's version", "#conflicts-" + ws).click()
        p.wait_for("the first conflict settled", lambda: "Settled" in text_of(p, "#sync-note-" + ws))
        check(not text_of(p, "#sync-%s [role=alert]" % ws), "a settle answered: %r" % text_of(p, "#sync-%s [role=alert]" % ws))
        p.wait_for("one conflict left", lambda: button_now(p, "Settle 1 conflict", "#sync-" + ws) is not None and
                   len(find_all(p, "#conflicts-%s section" % ws)) == 1)
        p.shots("sync-conflict-one-left")
        button(p, "Keep this computer's version", "#conflicts-" + ws).click()
        p.wait_for("the workspace in sync again", lambda: text_of(p, "#sync-state-" + ws) == "In sync", timeout=60)
        check(not find_all(p, "#conflicts-" + ws), "the conflicts panel after the last one")
        p.shots("sync-conflict-settled")
        sync_now(other, data_b, ws)
        other.wait_for("this computer's versions on the second computer",
                       lambda: request_url(data_b, request) == "https://here.example.test/v1/orders" and
                       request_url(data_b, second) == "https://here.example.test/v1/items")
        step_held_record(p, data, other, data_b, ws)
        step_stale_pages_after_a_pull(p, data, other, data_b, ws)
    except Exception:
        try:
            other.shot("failure")
        except Exception as e:  # the second window may be gone; the first error is the one to see
            print("second window's screenshot:", e)
        raise
    finally:
        other.stop()

    # The service asks for a wait: the row waits with its end, and is not stopped; a press
    # during the wait says so, sends nothing, and counts no failure.
    before = binding_row(data, ws)
    service_says(service, "refuse changes 429 rate_limited 120")
    button(p, "Sync now", "#sync-" + ws).click()
    p.wait_for("the wait", lambda: text_of(p, "#sync-state-" + ws) == "Waiting", timeout=60)
    detail = text_of(p, "#sync-detail-" + ws)
    check("sync resumes at" in detail, "the waiting row: %r" % detail)
    no_codes(detail, "the waiting row")
    p.wait_for("the Sync now button free again", lambda: (button_now(p, "Sync now", "#sync-" + ws) or None) and
               button_now(p, "Sync now", "#sync-" + ws).is_enabled())
    button(p, "Sync now", "#sync-" + ws).click()
    p.wait_for("the press answered", lambda: "sends nothing before then" in text_of(p, "#sync-note-" + ws))
    # The wait's sentence is said once: on the row, not again under it.
    card = text_of(p, "#sync-" + ws)
    check(card.count("sync resumes at") == 1, "the waiting card: %r" % card)
    check(not text_of(p, "#sync-%s [role=alert]" % ws), "a press during the wait: %r" % text_of(p, "#sync-%s [role=alert]" % ws))
    check(text_of(p, "#sync-state-" + ws) == "Waiting", "the row after the press: %r" % text_of(p, "#sync-state-" + ws))
    check(binding_row(data, ws) == before, "the binding during the wait: %r, before %r" % (binding_row(data, ws), before))
    p.shots("sync-waiting")

    # Signing out pauses the workspace's sync.
    settings_section(p, "Account")
    find(p, "#account-sign-out").click()
    p.wait_for("the signed-out account", lambda: text_of(p, "#account-state") == "Signed out")
    state = db_rows(data, "SELECT state FROM cloud_sync_workspace_bindings WHERE local_workspace_id = ?", (ws,))
    check(state == [("paused",)], "the binding after sign-out: %r" % state)
    p.shots("account-signed-out-again")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-cloud-")
    data = os.path.join(work, "root")
    browser_env, record = stand_in_browser(work)
    program = Program(binary, data, shots, browser_env)
    service = None

    def journey():
        nonlocal service
        service = start_cloud_service()
        program.start()
        program.wait_visible()
        print("== signed out: account and cloud sync panes", flush=True)
        step_signed_out(program, data)
        check(not opened_links(record), "the browser was opened while signed out: %r" % opened_links(record))
        if service is not None:
            print("== signed in: browser sign-in, sync with a second computer, a conflict", flush=True)
            step_sign_in(program, record)
            step_sync_two_devices(program, data, work, browser_env, service)

    passed = run_guarded(program, journey)
    if service is not None:
        service.stdin.close()
        service.wait(30)
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
