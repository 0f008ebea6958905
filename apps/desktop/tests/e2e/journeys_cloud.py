#!/usr/bin/env python3
"""Journeys of the account and cloud sync settings through the real window.

Signed out: the account pane offers the browser sign-in, a sign-in link handed over by a
second launch reaches the page and is refused in words, the sync pane sends the person to the
account, and a sync command answers its refusal in words. Nothing leaves the machine.

Signed in, in builds that sign in to the test cloud service (OSTREL_TEST_CLOUD_SERVICE): the
browser (a stand-in that records what it is given) gets the sign-in page, the link it sends
back signs the window in; a workspace with a request is synced; a second window on a data
folder of its own (another computer) downloads it, and the request is in its database; both
change the request, the first sees the conflict side by side and keeps its own version, which
reaches the second; signing out pauses sync.

Usage: journeys_cloud.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import base64
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.parse

from harness import (Program, button, button_now, check, find, journey_args, run_guarded, settings_section, text_of,
                     verdict)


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


def start_cloud_service():
    """The test account and sync service on the build's port, or None when this build has none."""
    exe = os.environ.get("OSTREL_TEST_CLOUD_SERVICE")
    if not exe:
        check(os.environ.get("CI") != "true", "this build has no test cloud service (OSTREL_TEST_CLOUD_PORT)")
        print("no test cloud service in this build: the signed-in journey is left out", flush=True)
        return None
    service = subprocess.Popen([exe, os.environ["OSTREL_TEST_CLOUD_PORT"], os.environ["OSTREL_TEST_CLOUD_CA"]],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = service.stdout.readline()
    check(ready.startswith("ready "), "the test cloud service did not start (%r)" % ready)
    return service


def stand_in_browser(work):
    """The desktop's default handler of https links: a script that writes each link it is
    given to a file. Returns the environment that makes it the default, and that file."""
    record = os.path.join(work, "browser-opened.txt")
    script = os.path.join(work, "browser.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % record)
    os.chmod(script, 0o755)
    apps = os.path.join(work, "share", "applications")
    config = os.path.join(work, "config")
    os.makedirs(apps)
    os.makedirs(config)
    with open(os.path.join(apps, "ostrel-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"%s\" %%u\n"
                "MimeType=x-scheme-handler/https;\nNoDisplay=true\n" % script)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=ostrel-test-browser.desktop\n")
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
    check("journey@example.test" in text_of(p, "#account-card"), "account card: %r" % text_of(p, "#account-card"))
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


def step_sync_two_devices(p, data, work, env):
    ws = ok(p.invoke("workspace_list"), "workspace list")["activeWorkspaceId"]
    # Named apart from the second computer's own first workspace: a download never takes a
    # name that a local workspace already has.
    ok(p.invoke("workspace_rename", {"workspaceId": ws, "name": "Orders"}), "rename the workspace")
    request = ok(p.invoke("api_request_save", {"input": request_input(ws, "https://orders.example.test/v1/orders")}),
                 "save a request")["id"]

    settings_section(p, "Cloud sync")
    toggle = find(p, "#sync-toggle-" + ws)
    p.wait_for("the enable button", lambda: text_of(p, "#sync-toggle-" + ws) == "Sync this workspace")
    p.shots("sync-not-synced")
    toggle.click()
    p.wait_for("the stop button", lambda: text_of(p, "#sync-toggle-" + ws) == "Stop syncing")
    sync_now(p, data, ws)
    check("Nothing waiting to upload" in text_of(p, "#sync-detail-" + ws), "detail: %r" % text_of(p, "#sync-detail-" + ws))
    button(p, "Diagnostics", "#sync-" + ws).click()
    p.wait_for("the diagnostics", lambda: "Cloud workspace" in text_of(p, "#sync-diagnostics-" + ws))
    p.shots("sync-in-sync")

    # Another computer: a second window on its own data folder. Both windows share this
    # machine's keychain, which holds the desktop session, so it is signed in already.
    data_b = os.path.join(work, "root-b")
    other_shots = os.path.join(p.shots_dir, "second-computer")
    os.makedirs(other_shots, exist_ok=True)
    other = Program(p.binary, data_b, other_shots, env)
    try:
        other.start()
        other.wait_visible("the second window")
        # Started up: its workspace loaded, before the settings are opened.
        other.wait_for("the second window's workspace", lambda: text_of(other, "#status-workspace") not in ("", "No workspace"))
        find(other, "#open-settings").click()
        settings_section(other, "Cloud sync")
        other.wait_for("the second window's own workspace listed", lambda: "Default Workspace" in text_of(other, ".settings-pane"))
        find(other, "#sync-list-cloud").click()
        other.wait_for("the cloud workspaces listed", lambda: text_of(other, "#sync-list-cloud") == "Look again", timeout=60)
        button(other, "Download to this computer", ".settings-pane").click()
        other.wait_for("the download", lambda: "Downloaded as a new workspace" in text_of(other, ".settings-pane [role=status]"))
        check(request_url(data_b, request) == "https://orders.example.test/v1/orders",
              "the request on the second computer: %r" % request_url(data_b, request))
        other.wait_for("the downloaded workspace's row", lambda: text_of(other, "#sync-state-" + ws) == "In sync")
        other.shots("second-computer-downloaded")

        # Both change the request's URL; the second computer's change reaches the cloud first.
        ok(other.invoke("api_request_update", {"workspaceId": ws, "requestId": request,
                                               "input": request_input(ws, "https://there.example.test/v1/orders")}),
           "change on the second computer")
        sync_now(other, data_b, ws)
        ok(p.invoke("api_request_update", {"workspaceId": ws, "requestId": request,
                                           "input": request_input(ws, "https://here.example.test/v1/orders")}),
           "change on the first computer")
        sync_now(p, data, ws, "Conflict")
        button(p, "Settle 1 conflict", "#sync-" + ws).click()
        local = p.wait_for("this computer's side", lambda: text_of(p, "#conflicts-%s pre[data-side=local]" % ws))
        remote = text_of(p, "#conflicts-%s pre[data-side=remote]" % ws)
        check("here.example.test" in local and "there.example.test" in remote,
              "the two sides: %r / %r" % (local, remote))
        p.shots("sync-conflict")

        button(p, "Keep this computer's version", "#conflicts-" + ws).click()
        p.wait_for("the settled conflict", lambda: "No conflicts left" in text_of(p, "#sync-" + ws))
        p.wait_for("the workspace in sync again", lambda: text_of(p, "#sync-state-" + ws) == "In sync")
        p.shots("sync-conflict-settled")
        sync_now(other, data_b, ws)
        other.wait_for("this computer's version on the second computer",
                       lambda: request_url(data_b, request) == "https://here.example.test/v1/orders")
    except Exception:
        try:
            other.shot("failure")
        except Exception as e:  # the second window may be gone; the first error is the one to see
            print("second window's screenshot:", e)
        raise
    finally:
        other.stop()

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
            step_sync_two_devices(program, data, work, browser_env)

    passed = run_guarded(program, journey)
    if service is not None:
        service.stdin.close()
        service.wait(30)
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
