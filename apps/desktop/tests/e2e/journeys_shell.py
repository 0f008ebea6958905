#!/usr/bin/env python3
"""Journeys of the window shell itself through the real window.

Usage: journeys_shell.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Program, check, journey_args, run_journeys, verdict

# Longer than the window keeps its script context for page messages once the page is quiet;
# the context is released after that.
IDLE_SECONDS = 20


def step_page_calls_after_idle(p):
    """The page calls, falls quiet until the window drops its script context, and calls again:
    the program keeps answering."""
    p.wait_visible("page")
    first = p.invoke("workspace_create", {"name": "Before idle"})
    check(first.get("ok") is True, "workspace_create: %r" % (first,))
    time.sleep(IDLE_SECONDS)
    second = p.invoke("workspace_create", {"name": "After idle"})
    check(second.get("ok") is True, "workspace_create after idle: %r" % (second,))
    listed = p.invoke("workspace_list")
    check(listed.get("ok") is True, "workspace_list: %r" % (listed,))
    names = {w["name"] for w in listed["value"]["workspaces"]}
    check({"Before idle", "After idle"} <= names, "workspaces: %r" % (names,))


FFFD = "\ufffd"


def step_text_that_is_not_utf8(p, data):
    """A SQLite text and a table name that are not UTF-8 reach the page mended, and a call sent
    at the same moment, whose reply is joined into the same script, is answered too."""
    p.wait_visible("page")
    db_file = os.path.join(data, "latin1.sqlite")
    script = b'CREATE TABLE "caf\xe9"(x TEXT); INSERT INTO "caf\xe9" VALUES (CAST(x\'636166e920fffe\' AS TEXT));'
    subprocess.run(["sqlite3", db_file], input=script, check=True)
    ws = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    saved = p.invoke("database_connection_save", {"input": {
        "workspaceId": ws, "name": "Latin-1", "driver": "sqlite", "sqlitePath": db_file, "readOnly": False},
        "secret": None})
    check(saved.get("ok") is True, "database_connection_save: %r" % (saved,))
    conn = saved["value"]["id"]
    query = {"input": {"workspaceId": ws, "connectionId": conn, "sql": "SELECT CAST(x'636166e920fffe' AS TEXT) AS v"}}
    got = p.run(
        "return await Promise.all([t.invoke('database_query_execute', args[0]), t.invoke('workspace_list', {}),"
        " t.invoke('database_schema_get', args[1]), t.invoke('workspace_list', {})]);",
        query, {"workspaceId": ws, "connectionId": conn, "catalog": None})
    check(isinstance(got, list) and len(got) == 4, "the calls: %r" % (got,))
    result, listed, schema, again = got
    check(result.get("ok") is True, "database_query_execute: %r" % (result,))
    check(json.dumps(result["value"]).find(json.dumps("caf" + FFFD + " " + FFFD + FFFD)) >= 0,
          "the cell: %r" % (result["value"],))
    check(listed.get("ok") is True and again.get("ok") is True, "workspace_list: %r %r" % (listed, again))
    check(schema.get("ok") is True, "database_schema_get: %r" % (schema,))
    check(json.dumps("caf" + FFFD) in json.dumps(schema["value"]), "the table name: %r" % (schema["value"],))


def step_every_call_is_answered(p):
    """Half a surrogate pair in an argument reads as U+FFFD; arguments nested too deep are
    refused with the reason; a call after them is answered as ever."""
    r = p.run("return await t.invoke('workspace_create', { name: 'Half \\ud83d pair' });")
    check(r.get("ok") is True, "workspace_create with half a pair: %r" % (r,))
    check(r["value"]["name"] == "Half " + FFFD + " pair", "the name: %r" % (r["value"]["name"],))
    r = p.run(
        "let deep = 1; for (let i = 0; i < 1000; i++) deep = [deep];"
        "return await t.invoke('workspace_create', { name: 'Deep', nested: deep });")
    check(r.get("ok") is False, "the deep call: %r" % (r,))
    check(r["error"].startswith("invalid args `args` for command `workspace_create`: recursion limit exceeded"),
          "the deep call's error: %r" % (r["error"],))
    listed = p.invoke("workspace_list")
    check(listed.get("ok") is True, "workspace_list: %r" % (listed,))
    names = [w["name"] for w in listed["value"]["workspaces"]]
    check("Deep" not in names, "the deep call ran: %r" % (names,))


def main():
    binary, _dist, _br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-journey-")
    program = Program(binary, os.path.join(data, "root"), shots)
    passed = run_journeys(program, [
        ("text that is not UTF-8, and the call beside it", lambda: step_text_that_is_not_utf8(program, data)),
        ("every call with an id is answered", lambda: step_every_call_is_answered(program)),
        ("page calls are answered after the page was idle", lambda: step_page_calls_after_idle(program)),
    ])
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
