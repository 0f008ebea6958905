#!/usr/bin/env python3
"""Journeys of a database server that is not running, through the real window: connections
to the loopback PostgreSQL and MariaDB of scripts/with-services.sh, pointed at a closed
loopback port, are answered at once with the sentence that the server refused the connection
(in the test, in the SQL editor and in the tree), not after the pool's wait.

Usage: journeys_db_refused.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import os
import shutil
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

from harness import Program, check, journey_args, run_guarded, run_steps, tc, verdict
from journeys_api import closed_port
from journeys_db import Page, open_databases, server

REFUSED = "The database server refused the connection"
# The pool waits this long for a connection before it gives up; the refusal must come first.
POOL_WAIT = 30


def answered_before_the_pool_wait(page, what, fn):
    started = time.time()
    text = page.p.wait_for(what, fn, timeout=POOL_WAIT + 15)
    took = time.time() - started
    check(REFUSED in text, "%s: %r" % (what, text))
    check(took < POOL_WAIT, "%s came after %.1f s, when the pool's wait would have ended" % (what, took))
    return text


def step_refused(page, name, driver, srv):
    form_fields = {"host": srv["HOST"], "port": str(closed_port()), "database": srv["DB"], "username": srv["USER"]}
    page.click("New connection", page.find(".db-sidebar"))
    form = page.find("form.conn-form")
    page.field("name", name, form)
    page.select("driver", driver)
    for key, value in form_fields.items():
        page.field(key, value, form)
    page.field("password", srv["PASSWORD"], form)
    page.select("sslMode", "disable")
    page.click("Test", form)
    answered_before_the_pool_wait(page, "the test's answer", lambda: next(
        (tc(e) for e in form.find_elements(By.CSS_SELECTOR, "[data-test=failed]")), None))
    page.p.shots("refused-test-" + driver)
    page.click("Save", form)
    page.find(".sql-view")
    node = page.sidebar_connection(name)
    # The SQL editor: no "Running…" for the pool's wait, and no time-out.
    page.type_sql("SELECT 1")
    page.click("Run statement")
    text = answered_before_the_pool_wait(page, "the run's answer", lambda: next(
        (tc(e) for e in page.d.find_elements(By.CSS_SELECTOR, ".sql-results .form-error")), None))
    check("QUERY_TIMEOUT" not in text and "time-out" not in text, "the run reads as a time-out: %r" % text)
    page.p.shots("refused-run-" + driver)
    # The schema tree of the connection.
    node.find_element(By.CSS_SELECTOR, ".tree-label").click()
    answered_before_the_pool_wait(page, "the tree's answer", lambda: next(
        (tc(e) for e in node.find_elements(By.CSS_SELECTOR, ".tree-note.form-error")), None))
    page.p.shots("refused-tree-" + driver)


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    data = tempfile.mkdtemp(prefix="ostrel-db-refused-journey-")
    program = Program(binary, os.path.join(data, "root"), shots)

    def journey():
        pg, my = server("PG"), server("MYSQL")
        program.start()
        page = Page(program)
        run_steps([
            ("the databases area", lambda: open_databases(page)),
            ("a stopped PostgreSQL server is refused at once", lambda: step_refused(page, "Stopped PG", "postgres", pg)),
            ("a stopped MariaDB server is refused at once", lambda: step_refused(page, "Stopped MariaDB", "mysql", my)),
        ])

    passed = run_guarded(program, journey)
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
