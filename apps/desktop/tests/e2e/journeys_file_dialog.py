#!/usr/bin/env python3
"""The file dialog through the real window under Xvfb, with no test answer for it: it lists the
files of any folder, reading each one, and the program keeps its database's locks meanwhile.

Usage: journeys_file_dialog.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

The real ostrel-mcp runs on the same data folder. A dialog is shown, browsed into the data
folder with the keys a person types (xdotool) and the database picked, which puts it into
GTK's recent files; a second dialog opens on its Recent view, listing it. The program's and the
server's POSIX locks on the database (/proc/locks) are held throughout; then another process
checkpoints the database and closes, a write from each program follows, and fresh processes
count both, while they run and after they ended. A file named in Latin-1 is picked and read;
a dialog whose helper is stopped still lets the window manager close the window, and the
helper ends with the program (the window manager's close, and Ctrl-C). Exits 1 on the first
failure.
"""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import harness
from harness import Program, check, descendants, journey_args, run_guarded, run_steps, verdict
from journeys_exit import ended, program_pid, restore_session_bus, start_session_bus
from journeys_form_drafts import wm_close

# How long a dialog is left on a folder's listing before the locks are looked at: GTK reads
# the files it lists at once, in well under this.
LISTED_AFTER = 3


def locked_inodes(pid, paths):
    """The inodes among `paths` on which process `pid` holds a POSIX lock."""
    wanted = {}
    for path in paths:
        try:
            wanted[os.stat(path).st_ino] = os.path.basename(path)
        except FileNotFoundError:
            pass
    held = set()
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 6 or fields[1] == "->" or fields[1] != "POSIX" or fields[4] != str(pid):
                continue
            inode = int(fields[5].split(":")[2])
            if inode in wanted:
                held.add(wanted[inode])
    return held


class Mcp:
    """The real ostrel-mcp on the data folder, spoken to over its standard streams."""

    def __init__(self, program, root):
        env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREL_")}
        env["OSTREL_DATA_DIR"] = root
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.next_id = 1
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "journeys", "version": "1"}})
        self.notify("notifications/initialized")

    def notify(self, method):
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}) + "\n")
        self.process.stdin.flush()

    def call(self, method, params):
        n = self.next_id
        self.next_id += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": n, "method": method, "params": params}) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            check(line != "", "ostrel-mcp ended while %s was asked of it" % method)
            message = json.loads(line)
            if message.get("id") == n:
                check("error" not in message, "%s: %r" % (method, message))
                return message["result"]

    def tool(self, name, arguments):
        result = self.call("tools/call", {"name": name, "arguments": arguments})
        check(result.get("isError") is False, "%s: %r" % (name, result))
        return result["structuredContent"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def root_shot(program, name):
    """The whole screen: the dialog is a window of its own, outside the page's screenshots."""
    program.shot_index += 1
    path = os.path.join(program.shots_dir, "%02d-%s.png" % (program.shot_index, name))
    subprocess.run(["import", "-window", "root", "-display", program.env["DISPLAY"], path], check=True)
    print("screenshot:", path)
    return path


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "."], capture_output=True, text=True)
    return set(found.stdout.split())


def dialog_window(p, before, timeout=30):
    """The dialog's window once it is on screen: the one that was not there `before`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        new = visible_windows() - before
        if new:
            return sorted(new)[0]
        time.sleep(0.2)
    raise harness.Failure("no file dialog came on screen within %d s" % timeout)


def dialog_gone(window):
    return window not in visible_windows()


def type_location(window, text):
    """Types a location into the dialog as a person does: Ctrl+L, the text, Enter. A character
    outside ASCII is entered by its code (Ctrl+Shift+U, the hex digits, space), as GTK's own
    input method takes it: xdotool types one by mapping it to a spare key for the moment, and a
    busy dialog can read the key before the new map, and drop the character."""
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--window", window, "ctrl+l")
    time.sleep(0.3)
    for run in re.findall(r"[\x00-\x7f]+|[^\x00-\x7f]", text):
        if run.isascii():
            xdotool("type", "--window", window, "--delay", "15", run)
        else:
            xdotool("key", "--window", window, "ctrl+shift+u")
            xdotool("type", "--window", window, "--delay", "15", "%x" % ord(run))
            xdotool("key", "--window", window, "space")
    time.sleep(0.3)
    xdotool("key", "--window", window, "Return")


def recent_files(state):
    try:
        with open(os.path.join(state["data_home"], "recently-used.xbel")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def press_in(window, key):
    """A key pressed on the keyboard with `window` focused."""
    xdotool("windowfocus", "--sync", window)
    xdotool("key", key)


def wait_reply(p, what, timeout=30):
    return p.wait_for(what, lambda: p.run("return window.__pick === undefined ? null : { reply: window.__pick };"),
                      timeout)["reply"]


def ask_for_a_file(p):
    """Asks for a file as the request editor's file part does; the dialog's window."""
    before = visible_windows()
    check(p.run("window.__pick = undefined; t.invoke('api_request_file_pick', {})"
                ".then((m) => { window.__pick = m; }); return true;") is True, "the pick was not sent")
    return dialog_window(p, before)


def step_dialogs_keep_the_locks(p, root, state):
    files = [os.path.join(root, "ostrel.sqlite" + s) for s in ("", "-wal", "-shm")]
    desktop = program_pid(p)
    before = locked_inodes(desktop, files)
    check("ostrel.sqlite-shm" in before, "the program holds no lock on its database before the dialog: %r" % (before,))
    mcp_before = locked_inodes(state["mcp"].process.pid, files)
    check("ostrel.sqlite-shm" in mcp_before, "ostrel-mcp holds no lock on the database: %r" % (mcp_before,))

    # Browsed into the data folder, where the dialog lists (and reads) the database's files.
    main_window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(desktop)], capture_output=True,
                                 text=True).stdout.split()
    check(len(main_window) == 1, "the program's windows on screen: %r" % (main_window,))
    window = ask_for_a_file(p)
    hints = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR", "_NET_WM_STATE"], capture_output=True,
                           text=True).stdout
    check("window id # 0x%x" % int(main_window[0]) in hints and "_NET_WM_STATE_MODAL" in hints,
          "the dialog is not a modal window over the program's: %r (the program's: %s)" % (hints, main_window[0]))
    type_location(window, root + "/")
    time.sleep(LISTED_AFTER)
    root_shot(p, "dialog-in-the-data-folder")
    check(locked_inodes(desktop, files) == before, "browsing the data folder in the dialog dropped the program's "
          "locks: %r, then %r" % (before, locked_inodes(desktop, files)))
    # The database picked: the dialog puts it into the recent files.
    type_location(window, files[0])
    reply = wait_reply(p, "the pick's reply")
    check(reply.get("ok") is True and reply["value"]["path"] == files[0], "the pick: %r" % (reply,))
    p.wait_for("the dialog to close", lambda: dialog_gone(window))
    p.wait_for("the picked database in GTK's recent files", lambda: "ostrel.sqlite" in recent_files(state))

    # A dialog with no folder of its own opens on the Recent view, which lists the database.
    window = ask_for_a_file(p)
    time.sleep(LISTED_AFTER)
    root_shot(p, "dialog-on-recent-files")
    check(locked_inodes(desktop, files) == before, "the dialog's Recent view dropped the program's locks: %r, then %r"
          % (before, locked_inodes(desktop, files)))
    # Modal: a key pressed in the window meanwhile reaches no page.
    check(p.run("window.__keys = 0; document.addEventListener('keydown', () => { window.__keys++; }, true);"
                "return true;") is True, "the key counter was not set up")
    press_in(main_window[0], "x")
    time.sleep(0.5)
    check(p.run("return window.__keys;") == 0, "a key reached the page while the dialog showed")
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--window", window, "Escape")
    reply = wait_reply(p, "the cancelled pick's reply")
    check(reply.get("ok") is True and reply["value"] is None, "the cancelled pick: %r" % (reply,))
    p.wait_for("the dialog to close", lambda: dialog_gone(window))
    press_in(main_window[0], "x")
    p.wait_for("the key in the page once the dialog closed", lambda: p.run("return window.__keys;") == 1)

    # Another process checkpoints and closes: with the locks held, the log stays.
    other = sqlite3.connect(files[0])
    other.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    other.close()
    check(os.path.exists(files[1]) and os.path.exists(files[2]),
          "the other process's close removed the database's log, as if no one else had it open")
    check(locked_inodes(desktop, files) == before, "the program's locks are gone after the checkpoint")

    # A write from each program, counted by a fresh process.
    made = p.invoke("workspace_create", {"name": "Written after the dialogs", "environmentType": None,
                                         "mcpPolicy": None})
    check(made.get("ok") is True, "workspace_create: %r" % (made,))
    state["mcp"].tool("ostrel.workspace.create_variable", {"key": "afterDialogs", "value": "kept"})
    count_writes(root, "while both programs run")
    check(locked_inodes(desktop, files) == before, "the program's locks are gone after its write")
    check(locked_inodes(state["mcp"].process.pid, files) == mcp_before, "ostrel-mcp's locks are gone")


def stand_in_file_manager(data_home, config_home, work):
    """The desktop's default handler of folders: a script that writes, for each folder it is
    given, the folder, its file-creation mask and its blocked signals. The file it writes."""
    record = os.path.join(work, "opened-folders.txt")
    harness.default_application(data_home, config_home, "ostrel-test-files", "inode/directory",
                                "printf '%%s %%s %%s\\n' \"$1\" \"$(umask)\" "
                                "\"$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\" >> '%s'\n" % record)
    return record


def step_folders_open_as_usual(p, root, state):
    """The log folder opened and the database revealed: the desktop's handler is found and
    started outside the program, with the usual mask and signals, and the locks stay."""
    files = [os.path.join(root, "ostrel.sqlite" + s) for s in ("", "-wal", "-shm")]
    desktop = program_pid(p)
    before = locked_inodes(desktop, files)
    opened = p.invoke("open_log_dir")
    check(opened.get("ok") is True, "open_log_dir: %r" % (opened,))
    # No file manager answers on the session bus: the database's folder is opened instead; for
    # an item whose last part is missing, the folder above its parent file, never that file.
    for path in (files[0], files[0] + "/missing"):
        revealed = p.invoke("opener:reveal_item", {"path": path})
        check(revealed.get("ok") is True, "reveal_item %s: %r" % (path, revealed))

    def records():
        try:
            with open(state["opened"]) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []
    lines = p.wait_for("the folders opened", lambda: records() if len(records()) == 3 else None)
    folders = sorted(line[0] for line in lines)
    check(folders == sorted([os.path.join(root, "logs"), root, root]), "opened: %r" % (lines,))
    for line in lines:
        check(line[1] == "0022" and int(line[2], 16) == 0, "the opened program's mask and blocked signals: %r" % (line,))
    check(locked_inodes(desktop, files) == before, "opening folders dropped the program's locks")


def step_the_portal_shows_the_dialogs(p, work, record):
    """With a desktop portal on the session bus, it shows the dialogs: an open, a cancelled
    open and a save, each over the window, modal, with the command's filter and name."""
    before = visible_windows()
    picked = os.path.join(work, "picked by the portal.json")
    reply = p.invoke("api_request_file_pick")
    check(reply.get("ok") is True and reply["value"] == {"path": picked, "name": "picked by the portal.json"},
          "the pick through the portal: %r" % (reply,))
    reply = p.invoke("api_request_file_pick")
    check(reply.get("ok") is True and reply["value"] is None, "the pick cancelled in the portal: %r" % (reply,))
    ws = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    reply = p.invoke("workspace_bundle_export", {"workspaceId": ws, "options": None})
    check(reply.get("ok") is True and reply["value"]["saved"] is True, "the export through the portal: %r" % (reply,))
    check(os.path.getsize(os.path.join(work, "saved by the portal.json")) > 0, "the export wrote nothing")
    check(visible_windows() == before, "a dialog of the program's own came on screen beside the portal")
    with open(record) as f:
        calls = [line.rstrip("\n").split("\t") for line in f]
    check([c[0] for c in calls] == ["OpenFile", "OpenFile", "SaveFile"], "the portal's calls: %r" % (calls,))
    for method, parent, title, options in calls:
        check(parent.startswith("x11:") and int(parent[4:], 16) > 0, "%s has no parent window: %r" % (method, parent))
        check(title == "" and "'modal': <true>" in options, "%s: %r %r" % (method, title, options))
    check("'multiple': <false>" in calls[0][3] and "filters" not in calls[0][3], "the pick's options: %r" % (calls[0],))
    save = calls[2][3]
    check("'filters': <[('Ostrel Workspace', [(uint32 0, '*.json')])]>" in save, "the export's filter: %r" % (save,))
    check("'current_name': <'" in save and ".json'>" in save, "the export's proposed name: %r" % (save,))


def dialog_helper(p):
    """The helper process that shows the program's dialog."""
    def found():
        for pid in descendants(program_pid(p)):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if b"--shell-helper" in f.read().split(b"\0"):
                        return pid
            except OSError:
                continue
        return None
    return p.wait_for("the dialog's helper process", found)


def step_ctrl_c_while_a_dialog_shows(p):
    """SIGINT while a dialog shows, its helper stopped: the program ends as it does without
    one, and takes the dialog and its helper with it."""
    window = ask_for_a_file(p)
    helper = dialog_helper(p)
    os.kill(helper, signal.SIGSTOP)
    pid = program_pid(p)
    os.kill(pid, signal.SIGINT)
    p.wait_for("the program to end", lambda: ended(pid))
    p.wait_for("the stopped helper to end with it", lambda: ended(helper))
    p.wait_for("the dialog to close with it", lambda: dialog_gone(window))


LATIN_1_NAME = "collection caf\xe9.json".encode("latin-1")


def step_a_latin_1_name_is_picked_and_read(p, work):
    """A collection file whose name is Latin-1, not UTF-8, typed into the dialog: it is picked
    (not taken for a cancel) and read for the import's preview."""
    content = json.dumps({"info": {"name": "Latin", "schema":
                                   "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
                          "item": [{"name": "Ping", "request": {"method": "GET", "url": "http://127.0.0.1/ping"}}]})
    with open(os.path.join(os.fsencode(work), LATIN_1_NAME), "w") as f:
        f.write(content)
    ws = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    before = visible_windows()
    check(p.run("window.__pick = undefined; t.invoke('api_collection_import_preview', {workspaceId: args[0]})"
                ".then((m) => { window.__pick = m; }); return true;", ws) is True, "the import was not asked for")
    window = dialog_window(p, before)
    # Typed as UTF-8 text, which the dialog turns into the Latin-1 file name (G_FILENAME_ENCODING).
    type_location(window, work + "/collection caf\u00e9.json")
    reply = wait_reply(p, "the import preview's reply")
    check(reply.get("ok") is True and reply["value"] is not None and reply["value"]["content"] == content,
          "the Latin-1 file's import preview: %r" % (reply,))
    p.wait_for("the dialog to close", lambda: dialog_gone(window))


def step_a_stopped_helper_leaves_the_window_closable(p):
    """A dialog whose helper is stopped never answers: the window manager's close still closes
    the window, the program ends, and the stopped helper with it."""
    window = ask_for_a_file(p)
    helper = dialog_helper(p)
    os.kill(helper, signal.SIGSTOP)
    pid = program_pid(p)
    wm_close(p)
    p.wait_for("the program to end after the window manager's close", lambda: ended(pid))
    p.wait_for("the stopped helper to end with it", lambda: ended(helper))
    p.wait_for("the dialog to close with it", lambda: dialog_gone(window))


def with_a_latin_1_file_system(binary, work, shots):
    """A launch whose file names are Latin-1 (as an older system's are)."""
    os.environ.pop("OSTREL_TEST_DIALOG_PATHS", None)
    program = Program(binary, os.path.join(work, "root-latin-1"), shots, {"G_FILENAME_ENCODING": "ISO-8859-1"})

    def walk():
        program.start()
        program.wait_visible("page")
        run_steps([("a file named in Latin-1 is picked and read", lambda: step_a_latin_1_name_is_picked_and_read(
                        program, work)),
                   ("a stopped dialog helper leaves the window closable and ends with the program",
                    lambda: step_a_stopped_helper_leaves_the_window_closable(program))])
    return run_guarded(program, walk)


def count_writes(root, when):
    fresh = sqlite3.connect(os.path.join(root, "ostrel.sqlite"))
    try:
        workspaces = fresh.execute("SELECT count(*) FROM workspaces WHERE name = 'Written after the dialogs'").fetchone()
        variables = fresh.execute("SELECT count(*) FROM workspace_variables WHERE key = 'afterDialogs'").fetchone()
        integrity = fresh.execute("PRAGMA integrity_check").fetchone()
    finally:
        fresh.close()
    check(workspaces == (1,), "%s, a fresh process does not see the desktop's write" % when)
    check(variables == (1,), "%s, a fresh process does not see ostrel-mcp's write" % when)
    check(integrity == ("ok",), "%s, the database's integrity check: %r" % (when, integrity))


def with_a_portal(binary, work, shots):
    """A launch on a session bus of its own, where the stand-in portal answers."""
    bus, address = start_session_bus()
    record = os.path.join(work, "portal-calls.txt")
    answers = [os.path.join(work, "picked by the portal.json"), "cancel", os.path.join(work, "saved by the portal.json")]
    portal = subprocess.Popen([os.path.join(os.path.dirname(binary), "ostrel-test-portal"), record, *answers],
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
    given_bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    try:
        check(portal.stdout.readline().strip() == "ready", "the stand-in portal did not start")
        program = Program(binary, os.path.join(work, "root-portal"), shots, {"DBUS_SESSION_BUS_ADDRESS": address})

        def walk():
            program.start()
            program.wait_visible("page")
            run_steps([("the desktop portal shows the dialogs where one answers",
                        lambda: step_the_portal_shows_the_dialogs(program, work, record))])
        return run_guarded(program, walk)
    finally:
        for process in (portal, bus):
            process.kill()
            process.wait()
        restore_session_bus(given_bus)


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    mcp_program = os.path.normpath(os.path.join(os.path.dirname(binary), "..", "mcp", "ostrel-mcp"))
    work = tempfile.mkdtemp(prefix="ostrel-journey-")
    root = os.path.join(work, "root")
    data_home = os.path.join(work, "data-home")
    os.makedirs(data_home)
    # The test's umask is the usual one the opened program is to get back.
    os.umask(0o022)
    # The dialogs are shown, not answered by the test setting; GTK's recent files are the run's own.
    os.environ.pop("OSTREL_TEST_DIALOG_PATHS", None)
    config_home = os.path.join(work, "config-home")
    state = {"data_home": data_home, "opened": stand_in_file_manager(data_home, config_home, work)}
    program = Program(binary, root, shots, {"XDG_DATA_HOME": data_home, "XDG_CONFIG_HOME": config_home})

    def walk():
        program.start()
        program.wait_visible("page")
        check(program.invoke("workspace_list").get("ok") is True, "workspace_list")
        # ostrel-mcp may write in the workspace.
        with sqlite3.connect(os.path.join(root, "ostrel.sqlite")) as db:
            db.execute("UPDATE workspaces SET mcp_policy = 'guarded', environment_type = 'dev'")
        state["mcp"] = Mcp(mcp_program, root)
        run_steps([("dialogs browsing the data folder and its recent files keep the database's locks",
                    lambda: step_dialogs_keep_the_locks(program, root, state)),
                   ("folders open in the desktop's handler, outside the program",
                    lambda: step_folders_open_as_usual(program, root, state)),
                   ("Ctrl-C while a dialog shows ends the program and the dialog",
                    lambda: step_ctrl_c_while_a_dialog_shows(program))])

    passed = run_guarded(program, walk)
    if "mcp" in state:
        state["mcp"].close()
    if passed:
        try:
            count_writes(root, "after both programs ended")
        except harness.Failure as failure:
            print("FAIL:", failure, flush=True)
            passed = False
    if passed:
        passed = with_a_latin_1_file_system(binary, work, shots)
    if passed:
        passed = with_a_portal(binary, work, shots)
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
