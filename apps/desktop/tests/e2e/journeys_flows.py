#!/usr/bin/env python3
"""Journeys of the flows area through the real ostrel window under Xvfb.

Usage: journeys_flows.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

A three-step flow (an SQL step on the PostgreSQL server of scripts/with-services.sh, an SSH
task on its sshd, an HTTP request to a server of the journey) is written in the editor, where
a faulty reference shows at its step; it is saved, refused once for a stale revision, run
with its inputs and watched to the end; a second flow with a long SSH step is cancelled while
it runs and then deleted; the run list is read. Rows are checked with sqlite3. Every state is
shot in the dark and the light theme. Exits 1 on the first failure.
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import (Failure, Page, Program, Rows, check, find, journey_args, open_area, run_guarded, run_steps,
                     text_of, verdict)

PIN = "pin-canary-5150"


class Peer:
    """An HTTP server on loopback that keeps the requests it is sent."""

    def __init__(self):
        self.received = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                peer.received.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
                out = json.dumps({"ok": True, "path": self.path}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def need_env(names):
    values = {n: os.environ.get(n, "") for n in names}
    missing = [n for n, v in values.items() if not v]
    if missing:
        raise Failure("a server is missing (run under scripts/with-services.sh): %s" % missing)
    return values


def rows(state, sql):
    return state["db"].cli(sql)


def value(reply, what):
    check(reply.get("ok"), "%s: %r" % (what, reply.get("error")))
    return reply["value"]


def click(p, text, within=None):
    Page(p).click(text, within)


def fill(p, name, text, within=None):
    el = p.wait_for("field " + name, lambda: next(iter((within or p.driver).find_elements(By.NAME, name)), None))
    # Typed like a person does, so the page sees every input event (clear() sends none).
    el.send_keys(Keys.CONTROL, "a")
    el.send_keys(Keys.BACKSPACE)
    el.send_keys(text)
    # Keys reach the page after the driver has answered: the next field is not focused before
    # all of them have landed here.
    p.wait_for("the typed value %r" % text, lambda: el.get_attribute("value") == text, 10)


def select(p, name, label):
    p.driver.execute_script(
        "const s = document.querySelector('select[name=\"' + arguments[0] + '\"]');"
        "const o = [...s.options].find((x) => x.textContent === arguments[1]);"
        "s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true}));", name, label)


def type_definition(p, definition):
    text = json.dumps(definition, indent=2, ensure_ascii=False)
    find(p, ".flow-json-editor .cm-content")
    got = p.driver.execute_script(
        "const f = document.querySelector('.flow-json-editor .cm-content'); f.focus();"
        "document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);"
        "return Array.from(f.querySelectorAll('.cm-line')).map(l => l.textContent).join('\\n');", text)
    check(json.loads(got) == definition, "the editor holds %r" % got)


def step_issue(p, step_id):
    return p.driver.execute_script(
        "const s = document.querySelector('.flow-step[data-step=\"' + arguments[0] + '\"]');"
        "return s ? [...s.querySelectorAll('.flow-step-issue')].map((e) => e.dataset.code + ' ' + e.textContent) : null;",
        step_id)


def run_status(p):
    return p.driver.execute_script(
        "const r = document.querySelector('.flow-run'); if (!r) return null;"
        "return [r.dataset.status, ...[...r.querySelectorAll('.flow-run-step')].map((s) => s.dataset.status)];")


def setup(p, state):
    """The things the flows use, made through the bridge as the other areas would."""
    p.wait_visible("the window", 60)
    ws = value(p.invoke("workspace_list"), "workspaces")["activeWorkspaceId"]
    state["ws"] = ws
    pg, ssh = state["pg"], state["ssh"]
    request = value(p.invoke("api_request_save", {"input": {
        "workspaceId": ws, "name": "Check items", "method": "GET", "url": state["peer"].base + "/items",
        "headers": [], "query": [], "bodyKind": "none"}}), "request")
    state["request"] = request["id"]
    database = value(p.invoke("database_connection_save", {"input": {
        "workspaceId": ws, "name": "Local Postgres", "driver": "postgres", "host": pg["OSTREL_TEST_PG_HOST"],
        "port": int(pg["OSTREL_TEST_PG_PLAIN_PORT"]), "database": pg["OSTREL_TEST_PG_DB"],
        "username": pg["OSTREL_TEST_PG_USER"], "sslMode": "disable", "readOnly": False},
        "secret": pg["OSTREL_TEST_PG_PASSWORD"]}), "database connection")
    state["database"] = database["id"]
    connection = value(p.invoke("ssh_connection_save", {"input": {
        "workspaceId": ws, "name": "Loopback sshd", "host": ssh["OSTREL_TEST_SSH_HOST"],
        "port": int(ssh["OSTREL_TEST_SSH_PORT"]), "username": ssh["OSTREL_TEST_SSH_USER"],
        "authKind": "private-key", "keyPath": ssh["OSTREL_TEST_SSH_KEY_DIR"] + "/id_ed25519"}}), "ssh connection")
    state["ssh_connection"] = connection["id"]

    def task(name, command):
        saved = value(p.invoke("ssh_task_save", {"input": {"workspaceId": ws, "name": name, "steps": [
            {"name": "", "stepType": "command", "position": 0, "enabled": True, "configJson": {"command": command}}]}}),
            "task " + name)
        return saved["task"]["id"]
    state["greet"] = task("Greet", "echo flow greets {{who}}")
    state["sleeper"] = task("Sleeper", "sleep 30")
    # The second flow, saved as an assistant or a colleague would have left it.
    value(p.invoke("flow_save", {"input": {"id": "", "workspaceId": ws, "name": "Slow task", "revision": 0, "inputs": [],
        "steps": [{"id": "nap", "name": "Long nap", "timeoutMs": 120000, "next": None, "kind": "action", "action": {
            "capability": "ssh", "resourceId": state["sleeper"], "connectionId": state["ssh_connection"],
            "arguments": {"inputs": {}}}}]}}), "slow flow")


def open_flows(p):
    open_area(p, "activity-flows", ".flows-sidebar .flow-list-item", "the flows area")


def step_open(p, state):
    open_flows(p)
    find(p, ".flows-home")
    p.shots("flows-home")


def step_write_flow(p, state):
    click(p, "New flow", find(p, ".flows-sidebar"))
    find(p, ".flow-json-editor .cm-content")
    p.shots("flow-new")
    ws = state["ws"]
    sql = {"id": "query", "name": "Look up", "timeoutMs": 30000, "next": None, "kind": "action", "action": {
        "capability": "database", "resourceId": state["database"], "connectionId": None,
        "arguments": {"sql": "SELECT '${/inputs/who}' AS who, '${/steps/greet/log}' AS later"}}}
    greet = {"id": "greet", "name": "Greet on the host", "timeoutMs": 30000, "next": None, "kind": "action", "action": {
        "capability": "ssh", "resourceId": state["greet"], "connectionId": state["ssh_connection"],
        "arguments": {"inputs": {"who": "${/steps/query/rows/0/0}"}}}}
    definition = {"id": "", "workspaceId": ws, "name": "Deploy check", "revision": 0,
                  "inputs": [{"name": "who", "type": "string", "required": True},
                             {"name": "pin", "type": "string", "secret": True, "description": "Sent as a header"}],
                  "steps": [sql, greet]}
    # A reference to a step that runs later is shown at the step that makes it...
    type_definition(p, definition)
    issues = p.wait_for("the issue at the SQL step", lambda: step_issue(p, "query"))
    check(issues[0].startswith("FLOW_UNSAFE_REFERENCE"), "issue at the SQL step: %r" % issues)
    check(step_issue(p, "greet") == [], "the SSH step has issues: %r" % step_issue(p, "greet"))
    step_text = find(p, '.flow-step[data-step="greet"]').text
    check("SSH task “Greet” on “Loopback sshd”" in step_text and "/steps/query/rows/0/0" in step_text,
          "the SSH step's summary: %r" % step_text)
    p.shots("flow-issue-at-step")
    # ...and the store refuses it the same way, at the same step.
    click(p, "Save")
    p.wait_for("the refusal at the step",
               lambda: any("FLOW_UNSAFE_REFERENCE:" in i for i in (step_issue(p, "query") or [])))
    check(rows(state, "SELECT count(*) AS n FROM flow_definitions")[0]["n"] == 1, "the refused flow was stored")

    # Fixed, then the HTTP step added through the form.
    sql["action"]["arguments"]["sql"] = "SELECT '${/inputs/who}' AS who, 2 AS n"
    type_definition(p, definition)
    p.wait_for("no issues", lambda: step_issue(p, "query") == [])
    form = find(p, "form.flow-add")
    fill(p, "stepName", "Check items", form)
    select(p, "capability", "API request")
    select(p, "resource", "Check items")
    fill(p, "arguments", json.dumps({"headersPatch": [
        {"key": "X-Flow-Who", "value": "${/inputs/who}", "enabled": True},
        {"key": "X-Flow-Pin", "value": "${/inputs/pin}", "enabled": True}]}), form)
    p.shots("flow-add-step")
    click(p, "Add step", form)
    find(p, '.flow-step[data-step="Check-items"]')
    check(step_issue(p, "Check-items") == [], "the added step has issues: %r" % step_issue(p, "Check-items"))
    p.shots("flow-three-steps")
    click(p, "Save")
    p.wait_for("the saved flow", lambda: rows(state, "SELECT id, revision FROM flow_definitions WHERE "
                                                     "json_extract(definition_json, '$.name') = 'Deploy check'"))
    row = rows(state, "SELECT id, revision, definition_json FROM flow_definitions WHERE "
                      "json_extract(definition_json, '$.name') = 'Deploy check'")[0]
    check(row["revision"] == 1, "stored revision %r" % row["revision"])
    stored = json.loads(row["definition_json"])
    check([s["id"] for s in stored["steps"]] == ["query", "greet", "Check-items"], "stored steps %r" % stored["steps"])
    state["flow"] = row["id"]
    p.wait_for("the flow in the sidebar",
               lambda: p.driver.find_elements(By.CSS_SELECTOR, '.flow-list-item[data-flow="Deploy check"]'))

    # Saved elsewhere while a change is typed: the editor says so and keeps the typed
    # definition; its save is refused, plainly, and nothing is lost.
    other = value(p.invoke("flow_get", {"workspaceId": ws, "flowId": state["flow"]}), "flow")
    typed = json.loads(json.dumps(other))
    typed["steps"][0]["name"] = "Look up (typed)"
    # The saved flow's editor is drawn anew after the save.
    p.wait_for("the saved flow's editor", lambda: p.driver.find_elements(By.CSS_SELECTOR, ".flow-json-editor .cm-content"))
    p.driver.execute_script(
        "const f = document.querySelector('.flow-json-editor .cm-content'); f.focus();"
        "document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);",
        json.dumps(typed, indent=2))
    p.wait_for("the typed step name", lambda: "Look up (typed)" in text_of(p, '.flow-step[data-step="query"]'))
    other["name"] = "Deploy check"
    value(p.invoke("flow_save", {"input": other}), "the save elsewhere")
    elsewhere = p.wait_for("the notice that the flow changed elsewhere", lambda: p.driver.find_elements(
        By.CSS_SELECTOR, '.flow-elsewhere[data-elsewhere="changed"]'))[0]
    check("changed elsewhere" in elsewhere.text, "the notice %r" % elsewhere.text)
    check("Look up (typed)" in text_of(p, '.flow-step[data-step="query"]'), "the typed definition is gone")
    click(p, "Save")
    notice = p.wait_for("the conflict notice", lambda: p.driver.find_elements(
        By.CSS_SELECTOR, '.flow-refusal[data-code="FLOW_REVISION_CONFLICT"]'))[0]
    check("changed elsewhere" in notice.text, "conflict notice %r" % notice.text)
    p.shots("flow-revision-conflict")
    click(p, "Load the stored version", notice)
    # The typed definition goes only once the person agrees.
    p.wait_for("the question before the typed definition goes",
               lambda: "Load the stored version?" in " ".join(m.text for m in p.driver.find_elements(By.CSS_SELECTOR, ".modal")), 10)
    click(p, "Discard my changes", find(p, ".modal"))
    p.wait_for("revision 2 in the editor", lambda: '"revision": 2' in p.driver.execute_script(
        "return document.querySelector('.flow-json-editor .cm-content').textContent"))
    check(rows(state, "SELECT revision FROM flow_definitions WHERE id = '%s'" % state["flow"])[0]["revision"] == 2,
          "the stored revision after the conflict")

    # A definition typed without its revision saves over the revision the editor started from.
    typed = value(p.invoke("flow_get", {"workspaceId": ws, "flowId": state["flow"]}), "flow")
    del typed["revision"]
    type_definition(p, typed)
    click(p, "Save")
    p.wait_for("the save without a revision", lambda: rows(
        state, "SELECT revision FROM flow_definitions WHERE id = '%s'" % state["flow"])[0]["revision"] == 3)
    check(not p.driver.find_elements(By.CSS_SELECTOR, ".flow-refusal"), "the save without a revision was refused")


def step_run(p, state):
    click(p, "Run", find(p, ".flow-nav"))
    form = find(p, "form.flow-inputs")
    click(p, "Start run", form)
    p.wait_for("the required input's message", lambda: "Required." in form.text)
    fill(p, "input-who", "blue", form)
    fill(p, "input-pin", PIN, form)
    check(find(p, 'input[name="input-pin"]').get_attribute("type") == "password", "the secret input is shown")
    p.shots("run-form")
    click(p, "Start run", form)
    dialog = find(p, ".modal")
    check("side effects" in dialog.text and "SSH task “Greet” on “Loopback sshd”" in dialog.text,
          "confirmation: %r" % dialog.text)
    time.sleep(0.3)
    p.shots("run-confirmation")
    check(rows(state, "SELECT count(*) AS n FROM flow_runs")[0]["n"] == 0, "a run started before the confirmation")
    click(p, "Run", dialog)
    seen = set()

    def finished():
        status = run_status(p)
        if status:
            seen.update(status[1:])
            if status[0] == "running" and "running-shot" not in state:
                state["running-shot"] = True
                p.shot("run-in-progress")
        return status if status and status[0] != "running" else None
    status = p.wait_for("the run's end", finished, 90)
    check(status == ["succeeded", "succeeded", "succeeded", "succeeded"], "run ended %r (seen %r)" % (status, seen))
    text = p.driver.execute_script("return document.querySelector('.flow-run').textContent")
    check("flow greets blue" in text, "the SSH step's log is not shown")
    check(PIN not in text, "the secret input is shown in the run")
    p.shots("run-succeeded")
    run = rows(state, "SELECT id, status, run_json FROM flow_runs WHERE flow_id = '%s'" % state["flow"])
    check(len(run) == 1 and run[0]["status"] == "succeeded", "run rows %r" % [(r["id"], r["status"]) for r in run])
    check(PIN not in run[0]["run_json"] and "<redacted>" in run[0]["run_json"], "the stored run keeps the secret")
    check(json.loads(run[0]["run_json"])["context"]["initiator"] == "human", "the run's initiator")
    got = [r for r in state["peer"].received if r["path"].split("?")[0] == "/items"]
    check(len(got) == 1 and got[0]["headers"].get("x-flow-who") == "blue" and got[0]["headers"].get("x-flow-pin") == PIN,
          "the HTTP step's request: %r (all: %r; output: %s)" % (got, state["peer"].received, json.loads(
              run[0]["run_json"])["steps"][2]))
    state["run"] = run[0]["id"]


def step_cancel(p, state):
    find(p, '.flow-list-item[data-flow="Slow task"]').click()
    click(p, "Run", find(p, ".flow-nav"))
    form = find(p, "form.flow-inputs")
    check("takes no inputs" in form.text, "the form of a flow without inputs: %r" % form.text)
    click(p, "Start run", form)
    click(p, "Run", find(p, ".modal"))
    p.wait_for("the long step running", lambda: run_status(p) == ["running", "running"], 60)
    p.wait_for("the task on the host", lambda: rows(state, "SELECT count(*) AS n FROM ssh_task_run WHERE task_id = '%s' "
                                                            "AND status = 'running'" % state["sleeper"])[0]["n"] == 1)
    p.shots("run-long-step")
    click(p, "Cancel run")
    status = p.wait_for("the cancelled run", lambda: (run_status(p) or [None])[0] == "cancelled" and run_status(p), 60)
    check(status[1] == "cancelled", "the long step ended %r" % status[1])
    p.shots("run-cancelled")
    run = rows(state, "SELECT status, cancel_requested FROM flow_runs WHERE flow_id <> '%s'" % state["flow"])
    check(run == [{"status": "cancelled", "cancel_requested": 1}], "cancelled run rows %r" % run)
    p.wait_for("the task stopped", lambda: rows(state, "SELECT status FROM ssh_task_run WHERE task_id = '%s'"
                                                       % state["sleeper"])[0]["status"] != "running")


def step_run_list(p, state):
    find(p, '.flow-list-item[data-flow="Deploy check"]').click()
    click(p, "Runs", find(p, ".flow-nav"))
    row = find(p, ".flow-run-table tbody tr")
    listed = p.driver.execute_script(
        "return [...document.querySelectorAll('.flow-run-table tbody tr')]"
        ".map((r) => [r.dataset.run, r.dataset.status])")
    check(listed == [[state["run"], "succeeded"]], "run list %r" % listed)
    p.shots("run-list")
    row.find_element(By.CSS_SELECTOR, "button").click()
    p.wait_for("the run again", lambda: run_status(p) == ["succeeded"] * 4)


def step_delete(p, state):
    find(p, '.flow-list-item[data-flow="Slow task"]').click()
    find(p, ".flow-json-editor .cm-content")
    click(p, "Delete")
    dialog = find(p, ".modal")
    check("past runs are kept" in dialog.text, "delete dialog: %r" % dialog.text)
    p.shots("flow-delete")
    click(p, "Delete flow", dialog)
    p.wait_for("the flow gone from the sidebar", lambda: not p.driver.find_elements(
        By.CSS_SELECTOR, '.flow-list-item[data-flow="Slow task"]'))
    check(rows(state, "SELECT count(*) AS n FROM flow_definitions")[0]["n"] == 1, "the deleted flow's row")
    check(rows(state, "SELECT count(*) AS n FROM flow_runs WHERE flow_id <> '%s'" % state["flow"])[0]["n"] == 1,
          "the deleted flow's run went with it")


def main():
    binary, _dist, _br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-flows-journey-")
    root = os.path.join(data, "root")
    state = {"db": Rows(root)}
    program = Program(binary, root, shots)

    def journey():
        state["pg"] = need_env(["OSTREL_TEST_PG_HOST", "OSTREL_TEST_PG_PLAIN_PORT", "OSTREL_TEST_PG_USER",
                                "OSTREL_TEST_PG_PASSWORD", "OSTREL_TEST_PG_DB"])
        state["ssh"] = need_env(["OSTREL_TEST_SSH_HOST", "OSTREL_TEST_SSH_PORT", "OSTREL_TEST_SSH_USER",
                                 "OSTREL_TEST_SSH_KEY_DIR"])
        state["peer"] = Peer()
        program.start()
        run_steps([
            ("the flows area opens", lambda: (setup(program, state), step_open(program, state))),
            ("a three-step flow is written, checked at its steps and saved", lambda: step_write_flow(program, state)),
            ("the flow runs with its inputs and is watched to the end", lambda: step_run(program, state)),
            ("a run with a long step is cancelled", lambda: step_cancel(program, state)),
            ("the run list shows the flow's runs", lambda: step_run_list(program, state)),
            ("a flow is deleted and its runs stay", lambda: step_delete(program, state)),
        ])

    passed = run_guarded(program, journey)
    if "peer" in state:
        state["peer"].server.shutdown()
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
