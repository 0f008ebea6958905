#!/usr/bin/env python3
"""Journeys of the histories, host keys and runs the page lists following the data file,
through the real window: other processes (the real ostrel-mcp on the same data, and the sqlite3
shell on the program's database file) add and remove API history entries, statements of the query history, trusted host keys,
SSH commands and terminal sessions, task runs and flow runs, and changes a task's default
connection, while the page shows them; each list follows within a second or two, and keeps
the person's place (the history's scroll and selection, an open run view).

Usage: journeys_lists_follow.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from selenium.webdriver.common.by import By

from harness import Program, check, journey_args, open_area, run_guarded, run_steps, verdict
from journeys_records_follow import FOLLOW_TIMEOUT, NOW, Other, Page, bridge, quote, setup
from journeys_workspace import serve_checks

HISTORY_ROW = 44  # the API history's row height, as the list lays its rows out


class Agent:
    """The MCP server on the program's data, spoken to over its standard input and output as a
    coding assistant does."""

    def __init__(self, binary, data_dir):
        server = os.path.normpath(os.path.join(os.path.dirname(binary), "..", "mcp", "ostrel-mcp"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREL_")}
        env["OSTREL_DATA_DIR"] = data_dir
        self.proc = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.next_id = 0
        self.ask("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "journey", "version": "1"}})
        self.tell("notifications/initialized")

    def tell(self, method, params=None):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def ask(self, method, params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            check(line, "the MCP server ended before answering %s" % method)
            reply = json.loads(line)
            if reply.get("id") == self.next_id:
                check("result" in reply, "%s: %r" % (method, reply))
                return reply["result"]

    def call(self, tool, arguments):
        result = self.ask("tools/call", {"name": tool, "arguments": arguments})
        check(not result.get("isError"), "%s: %r" % (tool, result))
        return result

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class ListsPage(Page):
    def history_top(self):
        """The URL of the API history's row at the top of its scrolled view, and of the one selected."""
        return self.d.execute_script(
            "const list = document.querySelector('.api-history'); if (!list) return null;"
            "const rows = [...list.querySelectorAll('.api-history-row')];"
            "const at = (r) => new DOMMatrix(getComputedStyle(r).transform).m42;"
            "const top = rows.find((r) => at(r) <= list.scrollTop && list.scrollTop < at(r) + arguments[0]);"
            "const chosen = list.querySelector('.api-history-row[aria-selected=\"true\"]');"
            "const url = (r) => r ? r.querySelector('.api-history-url').textContent : null;"
            "return [url(top), url(chosen), list.querySelector('.api-history-inner').style.height];", HISTORY_ROW)


def add_history(other, ws, day, numbers):
    # Dated far ahead, so that they are newer than the sends of this run, whenever it runs.
    other.run(";".join(
        "INSERT INTO api_history (id, workspace_id, method, url, status, duration_ms, created_at, updated_at) "
        "VALUES ('hist-%s-%d', %s, 'GET', 'https://elsewhere.test/%s/%d', 200, 5, '2099-01-%sT00:00:%02dZ', "
        "'2099-01-%sT00:00:%02dZ')" % (day, n, quote(ws), day, n, day, n, day, n) for n in numbers))


def step_api_history(page, other, state):
    page.p.wait_visible(timeout=60)
    open_area(page.p, "activity-api", ".api-sidebar", "the API area")
    page.click("History", page.find(".api-sidebar-tabs"))
    ws = state["ws"]
    rows = ".api-history-row .api-history-url"
    # The assistant's send, through the real MCP server.
    web, seen = serve_checks()
    agent = Agent(state["binary"], state["root"])
    try:
        url = "http://127.0.0.1:%d/sent-by-the-agent" % web.server_address[1]
        agent.call("ostrel.api.send_request", {"method": "GET", "url": url, "name": "agent"})
        check([u.path for u in seen] == ["/sent-by-the-agent"], "what the server was sent: %r" % seen)
        page.follows("the MCP server's send listed", rows, None, [url])
    finally:
        agent.stop()
        web.shutdown()
    page.p.shots("api-history-of-the-agents-send")
    add_history(other, ws, "01", range(1, 41))
    page.follows("the sends of another process listed", rows, None, ["https://elsewhere.test/01/40"])
    # 41 rows, the agent's send the oldest. Scrolled down the list, one entry chosen: rows added and removed above it keep the place.
    page.d.execute_script("document.querySelector('.api-history').scrollTop = arguments[0];", 10 * HISTORY_ROW)
    page.p.wait_for("the list scrolled", lambda: (page.history_top() or [None])[0] == "https://elsewhere.test/01/30")
    page.p.wait_for("the entry to choose", lambda: page.d.execute_script(
        "const row = [...document.querySelectorAll('.api-history-row')].find((r) =>"
        " r.querySelector('.api-history-url').textContent === arguments[0]);"
        "if (row) row.click(); return !!row;", "https://elsewhere.test/01/29"))
    page.p.wait_for("the entry chosen", lambda: page.history_top()[1] == "https://elsewhere.test/01/29")
    add_history(other, ws, "02", range(1, 6))
    page.p.wait_for("the newer sends counted", lambda: page.history_top()[2] == "%dpx" % (46 * HISTORY_ROW),
                    FOLLOW_TIMEOUT)
    top, selected, _height = page.history_top()
    check(top == "https://elsewhere.test/01/30", "the row at the top after rows came above it: %r" % top)
    check(selected == "https://elsewhere.test/01/29", "the entry chosen after rows came above it: %r" % selected)
    page.p.shots("api-history-place-kept")
    other.run("DELETE FROM api_history WHERE id LIKE 'hist-02-%' OR id = 'hist-01-40'")
    page.p.wait_for("the removed sends gone", lambda: page.history_top()[2] == "%dpx" % (40 * HISTORY_ROW),
                    FOLLOW_TIMEOUT)
    top, selected, _height = page.history_top()
    check(top == "https://elsewhere.test/01/30", "the row at the top after rows above it went: %r" % top)
    check(selected == "https://elsewhere.test/01/29", "the entry chosen after rows above it went: %r" % selected)


def step_query_history(page, other, state):
    open_area(page.p, "activity-database", ".db-sidebar", "the database area")
    page.click("Query history and saved SQL", page.find(".db-sidebar"))
    statements = ".history-list .history-item .history-sql"
    page.follows("the query history shown", statements, None, [])
    other.run("INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, "
              "duration_ms, created_at) VALUES ('q-elsewhere', %s, %s, 'Lite A', 'select 42 -- run elsewhere', "
              "'success', 3, %s)" % (quote(state["ws"]), quote(state["lite"]), quote(NOW)))
    page.follows("a statement run elsewhere listed", statements, None, ["select 42 -- run elsewhere"])
    page.p.shots("query-history-followed")
    other.run("DELETE FROM db_query_history WHERE workspace_id = %s" % quote(state["ws"]))
    page.follows("the history cleared elsewhere", statements, None, [], ["select 42 -- run elsewhere"])


def step_host_keys(page, other, state):
    open_area(page.p, "activity-ssh", ".ssh-sidebar", "the SSH area")
    page.click("Host keys", page.find(".ssh-sidebar"))
    keys = "table.host-keys tr[data-host]"
    page.find("table.host-keys")
    other.run("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, created_at) VALUES "
              "(%s, 'keys.elsewhere.test', 2222, 'SHA256:trustedElsewhere', 'ssh-ed25519', %s)"
              % (quote(state["ws"]), quote(NOW)))
    page.follows("a key trusted elsewhere listed", keys, "data-host", ["keys.elsewhere.test:2222"])
    page.p.shots("host-key-followed")
    other.run("DELETE FROM ssh_host_keys WHERE host = 'keys.elsewhere.test'")
    page.follows("a key forgotten elsewhere gone", keys, "data-host", [], ["keys.elsewhere.test:2222"])


def step_ssh_history(page, other, state):
    page.click("Command and terminal history", page.find(".ssh-sidebar"))
    commands = "table.ssh-table tr[data-command]"
    page.find("form.history-form")
    ws, box = quote(state["ws"]), quote(state["box"])
    other.run("INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, exit_code, executed_at) "
              "VALUES ('cmd-elsewhere', %s, %s, 'echo run elsewhere', 0, %s)" % (ws, box, quote(NOW)))
    page.follows("a command run elsewhere listed", commands, "data-command", ["echo run elsewhere"])
    sessions = "select[name=session] option"
    other.run("INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, "
              "username, cols, rows, content, created_at, updated_at) VALUES (%s, 'ses-elsewhere', %s, 'closed', "
              "'private-key', '127.0.0.1', 'someone', 80, 24, 'hello', %s, %s)" % (ws, box, quote(NOW), quote(NOW)))
    page.follows("a terminal session recorded elsewhere offered", sessions, "value", ["ses-elsewhere"])
    page.p.shots("ssh-history-followed")
    other.run("DELETE FROM ssh_command_history WHERE id = 'cmd-elsewhere';"
              "DELETE FROM ssh_terminal_history WHERE session_id = 'ses-elsewhere'")
    page.follows("a command removed elsewhere gone", commands, "data-command", [], ["echo run elsewhere"])
    page.follows("a terminal session removed elsewhere gone", sessions, "value", [], ["ses-elsewhere"])


def step_task_runs(page, other, state, data):
    open_area(page.p, "activity-tasks", ".tasks-sidebar", "the Tasks area")
    page.find('.tasks-row[data-task="Task A"] .tasks-row-name').click()
    page.find("form.task-form")
    # The task's default connection, changed elsewhere, is followed by the form without typed work.
    bound = "form.task-form [name=defaultConnectionId]"
    page.p.wait_for("the default connection shown", lambda: page.value_of(bound) == state["box"])
    other.run("UPDATE ssh_task_local_binding SET default_connection_id = NULL WHERE task_id = %s" % quote(state["task"]))
    page.p.wait_for("the default connection taken away elsewhere", lambda: page.value_of(bound) == "", FOLLOW_TIMEOUT)
    other.run("UPDATE ssh_task_local_binding SET default_connection_id = %s WHERE task_id = %s"
              % (quote(state["box"]), quote(state["task"])))
    page.p.wait_for("the default connection set again elsewhere", lambda: page.value_of(bound) == state["box"],
                    FOLLOW_TIMEOUT)

    page.find("#task-tab-runs").click()
    page.find(".run-form")
    runs = ".runs-row[data-run-id]"
    ws, task = quote(state["ws"]), quote(state["task"])
    # The logs where the program keeps its task logs, as another process's runs write them.
    log_dir = os.path.join(data, "root", "logs", "tasks")
    os.makedirs(log_dir, mode=0o700, exist_ok=True)
    for run in ("run-elsewhere", "run-viewed"):
        log = os.path.join(log_dir, run + ".log")
        with open(log, "w") as f:
            f.write("line of %s\n" % run)
        other.run("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, finished_at, "
                  "log_path) VALUES (%s, %s, %s, %s, 'failed', %s, %s, %s)"
                  % (quote(run), ws, task, quote(state["box"]), quote(NOW), quote(NOW), quote(log)))
    page.follows("runs of another process listed", runs, "data-run-id", ["run-elsewhere", "run-viewed"])
    other.run("UPDATE ssh_task_run SET status = 'success' WHERE id = 'run-elsewhere'")
    page.p.wait_for("a run's state changed elsewhere", lambda: page.d.find_elements(
        By.CSS_SELECTOR, '.runs-row[data-run-id="run-elsewhere"][data-status="success"]'), FOLLOW_TIMEOUT)
    page.p.shots("task-runs-followed")
    # An open run view: removed elsewhere, it says so and keeps what it showed.
    page.find('.runs-row[data-run-id="run-viewed"] .runs-open').click()
    view = page.find('.run-view[data-run-id="run-viewed"]')
    page.p.wait_for("the run's log", lambda: "line of run-viewed" in page.text_of(".run-view"))
    other.run("DELETE FROM ssh_task_run WHERE id = 'run-viewed'")
    page.p.wait_for("the run view saying the run is gone", lambda: "This run is gone" in page.text_of(".run-view"),
                    FOLLOW_TIMEOUT)
    check("line of run-viewed" in page.text_of(".run-view"), "the log of the gone run is no longer shown")
    check(view.get_attribute("data-status") == "failed", "the gone run's state: %r" % view.get_attribute("data-status"))
    page.p.shots("task-run-view-of-removed-run")
    page.click("← Runs of Task A", view)
    page.follows("the removed run gone from the runs", runs, "data-run-id", ["run-elsewhere"], ["run-viewed"])
    other.run("DELETE FROM ssh_task_run WHERE id = 'run-elsewhere'")
    page.follows("the runs cleared elsewhere gone", runs, "data-run-id", [], ["run-elsewhere"])


def step_flow_runs(page, other, state):
    open_area(page.p, "activity-flows", ".flows-sidebar", "the flows area")
    page.find('.flow-list-item[data-flow="Flow A"]').click()
    page.find(".flow-editor")
    page.click("Runs", page.find(".flows-panel"))
    page.find(".flow-runs")
    runs = ".flow-run-table tr[data-run]"
    other.run("INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at, finished_at) "
              "VALUES ('flow-run-elsewhere', %s, %s, 'failed', '{}', %s, %s, %s)"
              % (quote(state["ws"]), quote(state["flow"]), quote(NOW), quote(NOW), quote(NOW)))
    page.follows("a flow run of another process listed", runs, "data-run", ["flow-run-elsewhere"])
    other.run("UPDATE flow_runs SET status = 'cancelled' WHERE id = 'flow-run-elsewhere'")
    page.p.wait_for("a flow run's state changed elsewhere", lambda: page.d.find_elements(
        By.CSS_SELECTOR, '.flow-run-table tr[data-run="flow-run-elsewhere"][data-status="cancelled"]'), FOLLOW_TIMEOUT)
    page.p.shots("flow-runs-followed")
    other.run("DELETE FROM flow_runs WHERE id = 'flow-run-elsewhere'")
    page.follows("a flow run removed elsewhere gone", runs, "data-run", [], ["flow-run-elsewhere"])


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    data = tempfile.mkdtemp(prefix="ostrel-lists-follow-journey-")
    root = os.path.join(data, "root")
    program = Program(binary, root, shots)
    state = {"binary": binary, "root": root}

    def journey():
        program.start()
        page = ListsPage(program)
        other = Other(root)
        setup(program, state, data)
        state["ws"] = bridge(program, "workspace_list", {})["activeWorkspaceId"]
        # The first-start telemetry notice lies over the foot of the page: answer it first.
        page.click("Turn it off", page.find("#telemetry-banner", timeout=30))
        page.gone("#telemetry-banner")
        run_steps([
            ("the API history follows sends elsewhere and keeps its place", lambda: step_api_history(page, other, state)),
            ("the query history follows statements run and cleared elsewhere",
             lambda: step_query_history(page, other, state)),
            ("the host keys follow keys trusted and forgotten elsewhere", lambda: step_host_keys(page, other, state)),
            ("the SSH history follows commands and sessions elsewhere", lambda: step_ssh_history(page, other, state)),
            ("task runs and a task's default connection follow, an open run view stays",
             lambda: step_task_runs(page, other, state, data)),
            ("flow runs follow runs elsewhere", lambda: step_flow_runs(page, other, state)),
        ])

    passed = run_guarded(program, journey)
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
