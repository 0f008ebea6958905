#!/usr/bin/env python3
"""Journeys of the window shell itself through the real window.

Usage: journeys_shell.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import os
import shutil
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


def main():
    binary, _dist, _br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-journey-")
    program = Program(binary, os.path.join(data, "root"), shots)
    passed = run_journeys(program, [
        ("page calls are answered after the page was idle", lambda: step_page_calls_after_idle(program)),
    ])
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
