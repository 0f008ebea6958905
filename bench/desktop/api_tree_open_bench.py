#!/usr/bin/env python3
"""The API area opening on a collection of 50,001 saved requests, in the real window (Xvfb,
WebKitWebDriver), next to the same area on a collection of one request.

Usage: api_tree_open_bench.py <ostrel> <folder for the driver's log> [runs]

Each run makes a data folder (a first start migrates it and makes the default workspace),
writes one collection of N requests into it with the sqlite3 program, and starts the program
on it: the API area is the first shown. It prints the time from the page's start to the first
request of the tree in the document, the CPU time ostrel and the page (its WebKitWebProcess)
each took until then, and their resident memory 3 s later; then the 50,001 requests' figures
less the one request's (goal: the area open within 2 s, with at most 300 MB more). Build
ostrel as users run it (Release, no sanitizers) for figures to compare with the goal. Figures
are printed, never judged: the command fails only when the window cannot be driven.
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program, check, descendants  # noqa: E402

SHAPES = (1, 50_001)

SHOWN_JS = r"""
const wait = () => new Promise((resolve) => {
  const look = () => (document.querySelector('.api-tree-request') ? resolve(performance.now()) : setTimeout(look, 5));
  look();
});
return await wait();
"""


def window_processes(p):
    """The pids of ostrel and of its WebKitWebProcess, below the driver that started them."""
    out = {"ostrel": [], "web": []}
    for pid in descendants(p.driver.service.process.pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name == "ostrel":
            out["ostrel"].append(pid)
        elif name.startswith("WebKitWebProces"):
            out["web"].append(pid)
    return out


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def rss_mb(pids):
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) / 1024
        except OSError:
            pass
    return total


def seed(data, requests):
    db = os.path.join(data, "ostrel.sqlite")
    sql = (
        "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) "
        "SELECT 'load', id, 'Load', 't', 't' FROM workspaces WHERE deleted_at IS NULL ORDER BY is_default DESC LIMIT 1;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO api_requests (id, workspace_id, name, collection_id, sort_order, method, url, created_at, updated_at) "
        "SELECT 'r' || i, (SELECT workspace_id FROM api_collections WHERE id = 'load'), 'Request ' || i, 'load', i, "
        "'GET', 'https://api.test/items/' || i, 't', 't' FROM n;" % requests
    )
    subprocess.run(["sqlite3", db, sql], check=True)


def one_run(binary, out, requests):
    with tempfile.TemporaryDirectory(prefix="ostrel-api-tree-") as data:
        first = Program(binary, data, out).start()
        try:
            first.wait_visible()
        finally:
            first.stop()
        seed(data, requests)
        p = Program(binary, data, out).start()
        try:
            p.wait_visible()
            shown = p.run(SHOWN_JS)
            check(isinstance(shown, (int, float)), "the tree did not show: %r" % (shown,))
            pids = window_processes(p)
            cpu = {kind: cpu_seconds(found) for kind, found in pids.items()}
            time.sleep(3)
            return shown, cpu, {kind: rss_mb(found) for kind, found in pids.items()}
        finally:
            p.stop()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    binary, out = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(out, exist_ok=True)
    figures = {n: [] for n in SHAPES}
    for run in range(runs):
        for n in SHAPES:
            shown, cpu, rss = one_run(binary, out, n)
            figures[n].append((shown, cpu, rss))
            print("run %d, %6d requests: tree shown %7.0f ms after the page's start; CPU ostrel %6.2f s, page %6.2f s; "
                  "RSS ostrel %7.1f MB, page %7.1f MB" %
                  (run + 1, n, shown, cpu["ostrel"], cpu["web"], rss["ostrel"], rss["web"]), flush=True)
    small, large = figures[SHAPES[0]], figures[SHAPES[1]]
    median = lambda values: sorted(values)[len(values) // 2]  # noqa: E731
    gain = lambda at, kind: median([r[at][kind] for r in large]) - median([r[at][kind] for r in small])  # noqa: E731
    print("median, %d requests less %d: tree shown %+.0f ms; CPU ostrel %+.2f s, page %+.2f s; "
          "RSS ostrel %+.1f MB, page %+.1f MB" % (
              SHAPES[1], SHAPES[0], median([r[0] for r in large]) - median([r[0] for r in small]),
              gain(1, "ostrel"), gain(1, "web"), gain(2, "ostrel"), gain(2, "web")))


if __name__ == "__main__":
    main()
