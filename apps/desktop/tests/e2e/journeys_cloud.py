#!/usr/bin/env python3
"""Journeys of the account and cloud sync settings through the real window, signed out:
the account pane offers the browser sign-in, a sign-in link handed over by a second launch
reaches the page and is refused in words, the sync pane sends the person to the account,
and a sync command answers its refusal in words. Nothing leaves the machine: no session is stored,
so no request is made.

Usage: journeys_cloud.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

from harness import Program, check


def find_all(p, css):
    for _ in range(20):
        try:
            return p.driver.find_elements(By.CSS_SELECTOR, css)
        except StaleElementReferenceException:
            time.sleep(0.05)
    return p.driver.find_elements(By.CSS_SELECTOR, css)


def find(p, css, timeout=20):
    return p.wait_for("the element %s" % css, lambda: (find_all(p, css) or [None])[0], timeout=timeout)


def text_of(p, css):
    found = find_all(p, css)
    return " ".join(found[0].get_attribute("textContent").split()) if found else ""


def section(p, label):
    def pick():
        for b in find_all(p, ".settings-nav button"):
            if " ".join(b.get_attribute("textContent").split()) == label:
                return b
        return None
    p.wait_for("the settings entry %r" % label, pick).click()
    p.wait_for("the %s pane" % label, lambda: text_of(p, ".settings-pane .page-title") == label)


def step_signed_out(p, data):
    find(p, "#open-settings").click()
    section(p, "Account")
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

    section(p, "Cloud sync")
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


def main():
    binary, _dist, _br_dir, shots = sys.argv[1:5]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ostrel-journey-cloud-")
    data = os.path.join(work, "root")
    program = Program(binary, data, shots)
    failed = False
    try:
        program.start()
        program.wait_for("the page to show the window", lambda: program.invoke("window:is_visible").get("value") is True)
        print("== signed out: account and cloud sync panes", flush=True)
        step_signed_out(program, data)
    except Exception:
        traceback.print_exc()
        failed = True
        try:
            program.shot("failure")
        except Exception:
            pass
    finally:
        program.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("journeys: " + ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
