#!/usr/bin/env python3
"""Journeys of the Tasks area through the real ostrel window, against the OpenSSH server of
scripts/with-services.sh.

Usage: journeys_tasks.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

The SSH connection and a workspace variable are made through the command bridge (the SSH
area's own screens are another journey's); everything else is clicked and typed in the
window, and the rows and log files it left behind are checked with sqlite3. Each state is
photographed in the dark and the light theme. Exits 1 on the first failure.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import harness
from harness import Failure, Program, Rows, check, journey_args, open_area, run_guarded, run_steps, verdict


def ssh_server():
    keys = ("HOST", "PORT", "USER", "KEY_DIR")
    values = {k: os.environ.get("OSTREL_TEST_SSH_" + k, "") for k in keys}
    missing = [k for k, v in values.items() if not v]
    if missing:
        raise Failure("the SSH server is missing (run under scripts/with-services.sh): %s" % missing)
    return values


DRAG_JS = r"""
const row = (name) => document.querySelector(`.tasks-row[data-task="${name}"]`);
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const data = new DataTransfer();
row(args[0]).dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: data }));
await frame();
row(args[1]).dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
await frame();
row(args[1]).dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
row(args[0])?.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: data }));
"""


class Page(harness.Page):
    """The page's Tasks area as a person uses it."""

    def find(self, css, within=None, timeout=20):
        """The first shown element that `css` matches."""
        def found():
            try:
                for el in (within or self.d).find_elements(By.CSS_SELECTOR, css):
                    if el.is_displayed():
                        return el
            except WebDriverException:
                pass  # redrawn while it was read
            return None
        return self.p.wait_for(css, found, timeout)

    def labelled(self, label):
        return self.find("button[aria-label=%s]" % json.dumps(label))

    def field(self, name, within=None):
        return self.find("[name=%s]" % json.dumps(name), within)

    def text(self, css):
        return self.d.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def save(self, form):
        """Ctrl+S in the task's name field. (The Save button is clicked where a save is refused.)"""
        self.field("name", form).send_keys(Keys.CONTROL, "s")

    def clear_toasts(self):
        """Closes the notes in the corner, which cover what lies under them."""
        for close in self.d.find_elements(By.CSS_SELECTOR, ".toast button"):
            try:
                close.click()
            except WebDriverException:
                pass  # gone by itself
        self.gone(".toast")

    def confirm(self, label):
        dialog = self.find(".modal")
        time.sleep(0.3)  # painted before the picture
        self.p.shots("confirm-" + label.lower().replace(" ", "-"))
        self.click(label, dialog)
        self.gone(".modal")

    def sidebar_names(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('.tasks-list .tasks-row')].map((r) => r.dataset.task);")

    def open_task(self, name):
        self.find(".tasks-row[data-task=%s] .tasks-row-name" % json.dumps(name)).click()
        self.p.wait_for("the task %s" % name, lambda: self.text("#task-title") == name)


def open_tasks(page):
    """Shows the Tasks area."""
    page.p.wait_visible(timeout=60)
    open_area(page.p, "activity-tasks", ".tasks-sidebar", "the Tasks area")


def bridge(page, cmd, args):
    reply = page.p.invoke(cmd, args)
    check(reply.get("ok") is True, "%s: %r" % (cmd, reply))
    return reply["value"]


def add_task(page, name, command):
    """A new task of one command step, saved; the connection is preselected."""
    page.click("New task", page.find(".tasks-sidebar"))
    form = page.find("form.task-form")
    page.fill(page.field("name", form), name)
    page.fill(page.field("command", form), command)
    page.save(form)
    page.p.wait_for("the saved task %s" % name, lambda: name in page.sidebar_names())


def run_view_status(page):
    return page.d.execute_script("const v = document.querySelector('.run-view'); return v && v.dataset.status;")


def step_build_task(page, rows, ws, connection_id):
    open_tasks(page)
    page.find(".tasks-page")
    page.p.shots("tasks-empty")

    page.click("New task", page.find(".tasks-sidebar"))
    form = page.find("form.task-form")
    # Saving an empty task marks the name and the command where they are.
    page.click("Save", form)
    name_error = page.find("#err-name")
    check("between 1 and 128" in name_error.text, "name error: %r" % name_error.text)
    command = page.field("command", form)
    check(command.get_attribute("aria-invalid") == "true", "the empty command is not marked")
    check("requires a command" in page.find(".task-step .field-error", form).text, "command error")
    # A refusal moves the focus to the first marked field on its next frame, unless someone has
    # typed on in a field before then: the focus stays where they type.
    stayed = page.d.execute_async_script("""
const done = arguments[arguments.length - 1];
const form = document.querySelector('form.task-form');
[...form.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save').click();
const name = form.querySelector('[name="name"]');
name.focus();
name.value = 'greet';
name.dispatchEvent(new Event('input', {bubbles: true}));
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(document.activeElement === name ? true : [document.activeElement && document.activeElement.outerHTML.slice(0, 200), name.isConnected]), 50)));
""")
    check(stayed is True, "the refusal took the focus from the field typed in: %r" % (stayed,))
    page.fill(page.field("name", form), "greet")
    page.fill(command, "echo {{who")
    # After a refused save the marks follow the edits: the name is fine now, the command not yet.
    page.p.wait_for("the placeholder refusal at the command", lambda: "unterminated SSH task placeholder" in
                    page.find(".task-step", form).text and not form.find_elements(By.ID, "err-name"))
    page.p.shots("task-editor-errors")
    check(rows("SELECT COUNT(*) AS n FROM ssh_task")[0]["n"] == 0, "a refused task was stored")

    page.fill(command, "echo hello-{{who}} from {{greeting}}")
    page.p.wait_for("the inputs", lambda: page.d.execute_script(
        "return [...document.querySelectorAll('.task-input-chip')].map((c) => c.textContent);") == ["who", "greeting"])
    check(Select(page.field("defaultConnectionId", form)).first_selected_option.get_attribute("value") == connection_id,
          "the connection is not preselected")
    # A second, disabled step asks for nothing.
    page.click("Download", form)
    second = page.find(".task-step[data-step='1']", form)
    page.fill(page.field("remotePath", second), "/etc/{{unused}}")
    page.fill(page.field("localPath", second), "/tmp/never-written")
    page.field("enabled", second).click()
    check("unused" not in page.find(".task-inputs", form).text, "a disabled step asks for an input")
    page.find(".unsaved")
    page.p.shots("task-editor")
    page.save(form)
    page.p.wait_for("the saved task", lambda: page.sidebar_names() == ["greet"])
    page.gone(".unsaved")
    stored = rows("SELECT t.name, s.position, s.step_type, s.enabled, s.config_json, b.default_connection_id "
                  "FROM ssh_task t JOIN ssh_task_step s ON s.task_id = t.id AND s.deleted_at IS NULL "
                  "LEFT JOIN ssh_task_local_binding b ON b.task_id = t.id ORDER BY s.position")
    check(len(stored) == 2, "stored steps: %r" % stored)
    check(json.loads(stored[0]["config_json"])["command"] == "echo hello-{{who}} from {{greeting}}",
          "stored command: %r" % stored[0])
    check(stored[1]["step_type"] == "download" and stored[1]["enabled"] == 0, "stored download: %r" % stored[1])
    check(stored[0]["default_connection_id"] == connection_id, "binding: %r" % stored[0])


def step_run_with_input(page, rows):
    page.click("Run…", page.find("form.task-form"))
    form = page.find("form.run-form")
    greeting = page.field("input-greeting", form)
    check(greeting.get_attribute("value") == "the journey", "greeting default: %r" % greeting.get_attribute("value"))
    check("workspace variables" in form.text, "the default's source is not shown")
    # A missing input is refused at its field.
    page.field("input-who", form).send_keys(Keys.CONTROL, Keys.ENTER)
    who = page.field("input-who", form)
    page.p.wait_for("the missing input", lambda: who.get_attribute("aria-invalid") == "true")
    check("A value for who is needed" in form.text, "missing input message")
    page.p.shots("run-form-missing-input")
    check(rows("SELECT COUNT(*) AS n FROM ssh_task_run")[0]["n"] == 0, "a refused run was stored")
    page.fill(who, "world")
    who.send_keys(Keys.CONTROL, Keys.ENTER)
    page.find(".run-view")
    page.p.wait_for("the run to succeed", lambda: run_view_status(page) == "success", 60)
    page.p.wait_for("the output in the log", lambda: "hello-world from the journey" in (page.text(".run-log") or ""))
    page.find(".run-step[data-status=success]")
    page.p.shots("run-succeeded")
    run = rows("SELECT status, log_path, finished_at FROM ssh_task_run")
    check(len(run) == 1 and run[0]["status"] == "success" and run[0]["finished_at"], "run row: %r" % run)
    with open(run[0]["log_path"], encoding="utf-8") as f:
        log = f.read()
    check("hello-world from the journey" in log and "run success" in log, "log file: %r" % log)


def step_cancel_sleep(page, rows):
    add_task(page, "sleeper", "echo started; sleep 60")
    page.click("Run…", page.find("form.task-form"))
    page.click("Run", page.find("form.run-form"))
    page.find(".run-view")
    page.p.wait_for("the first output", lambda: "started" in (page.text(".run-log") or ""), 60)
    check(run_view_status(page) == "running", "the sleep is not running: %r" % run_view_status(page))
    page.p.shots("run-live")
    sleeper = "SELECT r.status FROM ssh_task_run r JOIN ssh_task t ON t.id = r.task_id WHERE t.name = 'sleeper'"
    check(rows(sleeper) == [{"status": "running"}], "sleeper row: %r" % rows(sleeper))
    # A running task cannot be deleted; the refusal is shown and the task stays.
    page.labelled("Delete sleeper").click()
    page.confirm("Delete")
    page.p.wait_for("the refusal", lambda: "while it is running" in page.d.find_element(By.CSS_SELECTOR, ".toasts").text)
    check("sleeper" in page.sidebar_names(), "the running task was deleted")
    started = time.monotonic()
    page.click("Cancel run")
    page.p.wait_for("the cancelled run", lambda: run_view_status(page) == "cancelled", 30)
    check(time.monotonic() - started < 30, "cancelling took too long")
    page.p.shots("run-cancelled")
    check(rows(sleeper) == [{"status": "cancelled"}], "sleeper row after cancel: %r" % rows(sleeper))


def step_order_copy_clear(page, rows):
    order = "SELECT name FROM ssh_task WHERE deleted_at IS NULL ORDER BY sort_order, name"
    check(page.sidebar_names() == ["greet", "sleeper"], "sidebar: %r" % page.sidebar_names())
    page.labelled("Move sleeper up").click()
    page.p.wait_for("the new order", lambda: [r["name"] for r in rows(order)] == ["sleeper", "greet"])
    check(page.sidebar_names() == ["sleeper", "greet"], "sidebar after the move: %r" % page.sidebar_names())
    # With the keyboard: Alt+Down on the task's name moves it back.
    page.find(".tasks-row[data-task=sleeper] .tasks-row-name").send_keys(Keys.ALT, Keys.ARROW_DOWN)
    page.p.wait_for("the order back", lambda: [r["name"] for r in rows(order)] == ["greet", "sleeper"])
    # Dragging sleeper onto greet puts it in greet's place (the drag is dispatched in the page:
    # the driver cannot drag between page elements).
    page.p.run(DRAG_JS, "sleeper", "greet")
    page.p.wait_for("the dragged order", lambda: [r["name"] for r in rows(order)] == ["sleeper", "greet"])
    check(page.sidebar_names() == ["sleeper", "greet"], "sidebar after the drag: %r" % page.sidebar_names())
    page.find(".tasks-row[data-task=greet] .tasks-row-name").send_keys(Keys.ALT, Keys.ARROW_UP)
    page.p.wait_for("greet first again", lambda: [r["name"] for r in rows(order)] == ["greet", "sleeper"])

    page.open_task("greet")
    page.labelled("Duplicate greet").click()
    page.p.wait_for("the copy", lambda: "greet Copy" in page.sidebar_names())
    page.p.wait_for("the copy's editor", lambda: page.text("#task-title") == "greet Copy")
    page.p.shots("task-duplicated")
    page.labelled("Delete greet Copy").click()
    page.confirm("Delete")
    page.p.wait_for("the copy gone", lambda: "greet Copy" not in page.sidebar_names())
    check([r["name"] for r in rows(order)] == ["greet", "sleeper"], "after the delete: %r" % rows(order))

    page.open_task("greet")
    page.find("#task-tab-runs").click()
    page.find(".runs-row[data-status=success]")
    page.p.shots("runs-list")
    logs = [r["log_path"] for r in rows("SELECT log_path FROM ssh_task_run")]
    check(len(logs) == 2 and all(os.path.exists(p) for p in logs), "logs before the clear: %r" % logs)
    page.click("Clear finished runs")
    page.confirm("Clear runs")
    page.p.wait_for("the empty list", lambda: "No runs yet." in page.find("#task-tabpanel").text)
    greet_runs = "SELECT COUNT(*) AS n FROM ssh_task_run r JOIN ssh_task t ON t.id = r.task_id WHERE t.name = 'greet'"
    check(rows(greet_runs)[0]["n"] == 0, "greet's runs after the clear")
    check(rows("SELECT COUNT(*) AS n FROM ssh_task_run")[0]["n"] == 1, "the sleeper's run was cleared too")
    check(not os.path.exists(logs[0]) or not os.path.exists(logs[1]), "no log file was removed")
    page.p.shots("runs-cleared")
    # Clearing every task's runs from the sidebar takes the sleeper's too.
    page.click("Clear finished runs of all tasks")
    page.confirm("Clear runs")
    page.p.wait_for("every run cleared", lambda: rows("SELECT COUNT(*) AS n FROM ssh_task_run")[0]["n"] == 0)
    check(not any(os.path.exists(p) for p in logs), "log files left: %r" % [p for p in logs if os.path.exists(p)])


def sha256(path):
    return subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout.split()[0]


def step_upload(page, rows, local, remote_prefix):
    """An upload step whose file is chosen in the dialog, moved in front of the command that hashes it."""
    page.click("New task", page.find(".tasks-sidebar"))
    form = page.find("form.task-form")
    page.fill(page.field("name", form), "ship")
    page.fill(page.field("command", form), "sha256sum %s{{name}}" % remote_prefix)
    page.click("Upload", form)
    upload = page.find(".task-step[data-step='1']", form)
    page.clear_toasts()
    page.click("Choose…", upload)
    page.p.wait_for("the chosen file", lambda: page.field("localPath", upload).get_attribute("value") == local)
    page.fill(page.field("remotePath", upload), remote_prefix + "{{name}}")
    page.labelled("Move step 2 up").click()
    page.p.wait_for("the upload first", lambda: page.find(".task-step[data-step='0']", form)
                    .get_attribute("data-step-type") == "upload")
    page.p.shots("task-editor-upload")
    page.save(form)
    page.p.wait_for("the saved task", lambda: "ship" in page.sidebar_names())
    stored = rows("SELECT s.step_type FROM ssh_task_step s JOIN ssh_task t ON t.id = s.task_id "
                  "WHERE t.name = 'ship' AND s.deleted_at IS NULL ORDER BY s.position")
    check([r["step_type"] for r in stored] == ["upload", "command"], "stored steps: %r" % stored)

    # Unsaved edits are confirmed before another task opens; staying keeps them.
    form = page.find("form.task-form")  # the saved task's page replaced the new task's
    page.fill(page.field("name", form), "ship it")
    page.find(".tasks-row[data-task=greet] .tasks-row-name").click()
    page.find(".modal")
    page.click("Cancel", page.find(".modal"))
    page.gone(".modal")
    check(page.field("name", form).get_attribute("value") == "ship it", "the edit was dropped")
    page.click("Revert", form)
    page.gone(".unsaved")

    page.click("Run…", form)
    run_form = page.find("form.run-form")
    page.fill(page.field("input-name", run_form), "a.bin")
    page.field("input-name", run_form).send_keys(Keys.CONTROL, Keys.ENTER)
    page.p.wait_for("the upload and hash", lambda: run_view_status(page) == "success", 60)
    digest = sha256(local)
    page.p.wait_for("the hash in the log", lambda: digest in (page.text(".run-log") or ""))
    check("transfer upload" in page.text(".run-log"), "no transfer line in the log")
    check(sha256(remote_prefix + "a.bin") == digest, "the uploaded file differs")
    page.p.shots("run-upload")


def main():
    binary, _dist, _br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-tasks-journey-")
    root = os.path.join(data, "root")
    local = os.path.join(data, "payload.bin")
    with open(local, "wb") as f:
        f.write(os.urandom(300000))
    os.chmod(data, 0o755)
    remote_prefix = "/tmp/ostrel-tasks-journey-%d-" % os.getpid()
    program = Program(binary, root, shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([local])})

    def journey():
        ssh = ssh_server()
        program.start()
        page = Page(program)
        rows = Rows(root).cli
        page.p.wait_for("the page", lambda: page.p.invoke("workspace_list").get("ok"), 60)
        # The first-start telemetry notice lies over the foot of the page: answer it first.
        page.click("Turn it off", page.find("#telemetry-banner", timeout=30))
        page.gone("#telemetry-banner")
        ws = bridge(page, "workspace_list", {})["activeWorkspaceId"]
        connection = bridge(page, "ssh_connection_save", {"input": {
            "workspaceId": ws, "name": "Loopback sshd", "host": ssh["HOST"], "port": int(ssh["PORT"]),
            "username": ssh["USER"], "authKind": "private-key", "keyPath": os.path.join(ssh["KEY_DIR"], "id_ed25519")}})
        bridge(page, "workspace_variable_create", {"workspaceId": ws, "input": {"key": "greeting", "value": "the journey"}})
        run_steps([
            ("build a task whose command uses inputs; errors show at their fields",
             lambda: step_build_task(page, rows, ws, connection["id"])),
            ("run it with an input and read its log", lambda: step_run_with_input(page, rows)),
            ("run a sleep and cancel it", lambda: step_cancel_sleep(page, rows)),
            ("reorder, duplicate, delete and clear runs", lambda: step_order_copy_clear(page, rows)),
            ("upload a chosen file and hash it on the server", lambda: step_upload(page, rows, local, remote_prefix)),
        ])

    passed = run_guarded(program, journey)
    shutil.rmtree(data, ignore_errors=True)
    if os.path.exists(remote_prefix + "a.bin"):
        os.remove(remote_prefix + "a.bin")
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
