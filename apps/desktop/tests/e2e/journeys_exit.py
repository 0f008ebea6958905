#!/usr/bin/env python3
"""The end of the program through the real window under Xvfb: closing the window ends the
program, also while its commands still wait, so that the next launch finds the data folder free.

Usage: journeys_exit.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

Another process holds the database's write lock; the page asks for ten new workspaces, which
wait for it one after another (each for the busy timeout); the window is closed. The program
ends while they still wait, and the data folder's lock is free again before that process lets
go of the database. Exits 1 on the first failure.
"""

import fcntl
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import harness
from harness import Program, button, check, journey_args, run_guarded, run_steps, verdict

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
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
