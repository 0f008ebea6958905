#!/usr/bin/env python3
"""The journeys' own harness: a WebKitWebDriver start whose program finds its remote
inspector's port taken is stopped, with what it started, and made again.

Usage: journeys_harness.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

A stand-in WebKitWebDriver first in PATH says what the program says when the port is taken and
waits, with a child of its own, as the real one does; later starts run the real driver.
"""

import os
import shutil
import stat
import sys
import tempfile
import time

from harness import Program, check, journey_args, run_journeys, verdict

STAND_IN = r"""#!/usr/bin/python3
# Started by the harness: the first time, the session's program finds the inspector's port
# taken, says so and never connects; later starts run the real driver.
import http.server, os, subprocess, sys

me = os.path.abspath(sys.argv[0])
try:
    os.mkdir(me + ".taken")
except FileExistsError:
    os.execv(REAL, [REAL] + sys.argv[1:])
port = int(sys.argv[sys.argv.index("-p") + 1])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        child = subprocess.Popen(["sleep", "300"])
        with open(me + ".child", "w") as f:
            f.write(str(child.pid))
        print("Failed to start remote inspector server on 127.0.0.1:38071: Address already in use",
              file=sys.stderr, flush=True)
        child.wait()

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def step_started_again(p, stand_in):
    check(os.path.exists(stand_in + ".child"), "the stand-in driver was not asked for a session")
    with open(stand_in + ".child") as f:
        child = int(f.read())
    deadline = time.monotonic() + 10
    while alive(child) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(not alive(child), "what the first driver started still runs")
    check(p.invoke("window:is_visible").get("ok") is True, "the program of the second start does not answer")


def main():
    binary, _dist, _br_dir, shots = journey_args()
    real = shutil.which("WebKitWebDriver")
    check(real is not None, "WebKitWebDriver is missing")
    data = tempfile.mkdtemp(prefix="ostrel-harness-journey-")
    tools = os.path.join(data, "bin")
    os.makedirs(tools)
    stand_in = os.path.join(tools, "WebKitWebDriver")
    with open(stand_in, "w") as f:
        f.write(STAND_IN.replace("REAL", repr(real)))
    os.chmod(stand_in, stat.S_IRWXU)
    os.environ["PATH"] = tools + os.pathsep + os.environ.get("PATH", "")
    program = Program(binary, os.path.join(data, "root"), shots)
    try:
        passed = run_journeys(program, [
            ("a start whose inspector port was taken is made again", lambda: step_started_again(program, stand_in)),
        ])
    finally:
        shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
