#!/usr/bin/env python3
"""The end of the program through the real window under Xvfb: closing the window ends the
program, also while its commands still wait, so that the next launch finds the data folder free.

Usage: journeys_exit.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

Another process holds the database's write lock; the page asks for ten new workspaces, which
wait for it one after another (each for the busy timeout); the window is closed. The program
ends while they still wait, and the data folder's lock is free again before that process lets
go of the database. Then the session ends under it: the window is resized, a URL is typed into
a new request and SIGTERM (then SIGHUP, SIGINT, SIGTERM to the program and every process it
started, as a shutdown sends it, SIGINT to all of them, as Ctrl-C in its terminal sends it,
then the end of a session bus of the test's own that the program runs on) comes at once, well
before the draft's own write; the program ends as a closed window does, saving the window's
size, and the next launch shows the draft. Exits 1 on the first failure.
"""

import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import harness
from harness import Program, button, check, descendants, journey_args, run_guarded, run_steps, verdict
from journeys_api import code_text, type_code
from journeys_drafts import api_area, new_request, stored_drafts
from journeys_workspace import wait_loaded

WAITING_WRITES = 10
# Longer than the end's bound for the commands (5 s) and the rest of the end, shorter than the
# queued writes take to give up on the lock one after another (10 x 5 s).
ENDS_WITHIN = 30


def folder_lock_free(root):
    """Whether this process can take the data folder's lock, as a new launch would."""
    path = os.path.join(root, "ostrel.lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def step_close_while_writes_wait(p, root):
    p.wait_visible("page")
    listed = p.invoke("workspace_list")
    check(listed.get("ok") is True, "workspace_list: %r" % (listed,))
    check(not folder_lock_free(root), "the running program does not hold the data folder's lock")

    holder = sqlite3.connect(os.path.join(root, "ostrel.sqlite"), isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    try:
        # Sent, not awaited: each waits in the program for the lock.
        sent = p.run("for (let i = 0; i < %d; i++) t.invoke('workspace_create', { name: 'Waits ' + i });"
                     "await new Promise((r) => setTimeout(r, 500)); return true;" % WAITING_WRITES)
        check(sent is True, "the creations were not sent: %r" % (sent,))
        closed_at = time.monotonic()
        harness.click_to_end(button(p, "Close", ".window-buttons"))
        while not folder_lock_free(root):
            check(time.monotonic() - closed_at < ENDS_WITHIN,
                  "the program still holds the data folder %d s after its window closed" % ENDS_WITHIN)
            time.sleep(0.2)
        took = time.monotonic() - closed_at
        print("the data folder was free %.1f s after the window closed" % took, flush=True)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    names = [r[0] for r in sqlite3.connect(os.path.join(root, "ostrel.sqlite")).execute("SELECT name FROM workspaces")]
    check(not any(n.startswith("Waits ") for n in names), "a creation went through the held lock: %r" % (names,))


def program_pid(p):
    """The ostrel process the driver started."""
    pid = p.pid()
    if pid is None:
        raise harness.Failure("the program's process was not found")
    return pid


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def start_session_bus():
    """A session bus of this test's own: the process and its address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    check(address != "", "dbus-daemon gave no address")
    return bus, address


def window_state_file(state):
    return os.path.join(state["root"], ".window-state.json")


def resize_the_window(p, pid):
    """Gives the window a size of its own with the keys' tool, as a person drags its edge; the
    size the page then has."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
    windows = found.stdout.split()
    check(len(windows) == 1, "the program's windows on screen: %r" % (windows,))
    before = p.run("return window.innerWidth;")
    subprocess.run(["xdotool", "windowsize", windows[0], str(before + 37), "777"], check=True)
    size = p.wait_for("the page at a new size", lambda: p.run(
        "return window.innerWidth !== args[0] ? { width: window.innerWidth, height: window.innerHeight } : null;",
        before))
    print("the page's size after the resize: %r (before: %r)" % (size, before), flush=True)
    return size


def restore_session_bus(given):
    """Launches from here on run on the session bus `given` (the address before a bus of the
    test's own), or none."""
    if given is None:
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
    else:
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = given


def step_end_right_after_typing(p, state, url, end, name, keeps_window_state=False):
    """Types a URL into a new request and ends the session with `end(pid)` before the draft's
    own write; the program ends and lets go of the data folder. With `keeps_window_state`, the
    window is given a size of its own first, which the end writes into the window state."""
    wait_loaded(p)
    size = None
    if keeps_window_state:
        if os.path.exists(window_state_file(state)):
            os.remove(window_state_file(state))
        size = resize_the_window(p, program_pid(p))
    if "previous" in state:
        check_draft_kept(p, state, state["previous"])
    state["ws"] = p.invoke("workspace_list")["value"]["activeWorkspaceId"]
    api_area(p)
    if "previous" in state:
        # The draft came back on screen: typed over.
        p.wait_for("the draft on screen", lambda: code_text(p, "#api-url") == state["previous"])
        type_code(p, "#api-url", url)
    else:
        new_request(p, "Ended by a signal", url)
    pid = program_pid(p)
    end(pid)
    sent_at = time.monotonic()
    while not ended(pid):
        check(time.monotonic() - sent_at < ENDS_WITHIN, "the program still runs %d s after %s" % (ENDS_WITHIN, name))
        time.sleep(0.1)
    print("%s: the program ended after %.1f s" % (name, time.monotonic() - sent_at), flush=True)
    if size is not None:
        check(os.path.exists(window_state_file(state)), "%s: the window state was not saved" % name)
        with open(window_state_file(state)) as f:
            saved = json.load(f)["main"]
        check(saved["width"] == size["width"] and saved["height"] >= size["height"],
              "%s: the window state %r is not the window's size %r" % (name, saved, size))
    while not folder_lock_free(state["root"]):
        check(time.monotonic() - sent_at < ENDS_WITHIN, "the data folder is still locked %d s after %s" % (
            ENDS_WITHIN, name))
        time.sleep(0.1)
    state["previous"] = url


def check_draft_kept(p, state, url):
    p.wait_for("the draft typed before the signal, on disk",
               lambda: url in [r["draft"]["url"] for r in stored_drafts(p, state["ws"]).values()])


def main():
    binary, _dist, _br_dir, shots = journey_args()
    work = tempfile.mkdtemp(prefix="ostrel-journey-")
    root = os.path.join(work, "root")
    program = Program(binary, root, shots)

    def walk():
        program.start()
        run_steps([("closing the window while writes wait for the lock ends the program",
                    lambda: step_close_while_writes_wait(program, root))])
    passed = run_guarded(program, walk)

    # The session ends right after a key: each signal in turn, then the session bus going away,
    # the next launch checking the draft the previous one typed.
    state = {"root": root}
    def to_the_program(signum):
        return lambda pid: os.kill(pid, signum)

    def to_every_process(signum):
        # As a shutdown does (SIGTERM), or Ctrl-C in the program's terminal (SIGINT, to its whole
        # process group): the program and every process it started (WebKit's) at once.
        def end(pid):
            for target in [pid] + descendants(pid):
                try:
                    os.kill(target, signum)
                except ProcessLookupError:
                    pass
        return end

    for name, url, end in [("SIGTERM", "https://api.test/ended?by=sigterm", to_the_program(signal.SIGTERM)),
                           ("SIGHUP", "https://api.test/ended?by=sighup", to_the_program(signal.SIGHUP)),
                           ("SIGINT", "https://api.test/ended?by=sigint", to_the_program(signal.SIGINT)),
                           ("SIGTERM to every process of the program", "https://api.test/ended?by=all",
                            to_every_process(signal.SIGTERM)),
                           ("Ctrl-C: SIGINT to every process of the program", "https://api.test/ended?by=ctrl-c",
                            to_every_process(signal.SIGINT))]:
        if not passed:
            break
        program = Program(binary, root, shots)

        def ended_by_signal(url=url, end=end, name=name):
            program.start()
            run_steps([("%s right after typing is a close: the draft and the window state are kept" % name,
                        lambda: step_end_right_after_typing(program, state, url, end, name, True))])
        passed = run_guarded(program, ended_by_signal)
    given_bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if passed:
        bus, address = start_session_bus()
        program = Program(binary, root, shots, {"DBUS_SESSION_BUS_ADDRESS": address})

        def bus_gone(_pid):
            bus.kill()
            bus.wait()

        def ended_with_the_bus():
            program.start()
            run_steps([("the session bus going away right after typing is a close: the draft is kept",
                        lambda: step_end_right_after_typing(program, state, "https://api.test/ended?by=bus",
                                                            bus_gone, "the end of the session bus"))])
        try:
            passed = run_guarded(program, ended_with_the_bus)
        finally:
            if bus.poll() is None:
                bus.kill()
                bus.wait()
            # The next launches run on the bus they were given.
            restore_session_bus(given_bus)
    if passed:
        program = Program(binary, root, shots)

        def last_draft_back():
            program.start()
            wait_loaded(program)
            run_steps([("the draft typed before the last signal is back",
                        lambda: check_draft_kept(program, state, state["previous"]))])
        passed = run_guarded(program, last_draft_back)
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
