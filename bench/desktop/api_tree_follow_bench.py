#!/usr/bin/env python3
"""The API tree following another writer, in the real window (Xvfb, WebKitWebDriver): a
collection of 50,000 saved requests on screen while another process (this script, through
the sqlite3 module) writes to the same file at 2 and at 20 writes a second.

Usage: api_tree_follow_bench.py <ostrel> <folder for the driver's log> [seconds per rate]

It first prints the CPU share at rest. Each write renames one request; every second one is an insert of a new request placed first in
the collection instead. For each rate it prints the CPU share of a core that ostrel and the page
(its WebKitWebProcess) each took while the writes went on, and the time from a new request's
commit to its row in the tree (median and worst). Goal: each process within 5 % of a core, a new
record shown within 1 s. Build ostrel as users run it (Release, no sanitizers) for figures to
compare with the goal. Figures are printed, never judged: the command fails only when the window
cannot be driven.

A new request's row is seen by an observer of the page's changes, installed once, which notes
the wall-clock time each one first shows; they are read after the writes, so that no probe runs
in either process while the CPU is counted.
"""

import os
import sqlite3
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "desktop", "tests", "e2e"))

from api_tree_open_bench import cpu_seconds, seed, window_processes  # noqa: E402
from harness import Program, check  # noqa: E402

REQUESTS = 50_000
RATES = (2, 20)

SHOWN_JS = r"""
const name = args[0];
const wait = () => new Promise((resolve) => {
  const look = () => ([...document.querySelectorAll('.api-tree-request')].some((e) => e.textContent.includes(name))
    ? resolve(true) : setTimeout(look, 25));
  look();
});
return await wait();
"""

# Notes, in window.__followSeen, the wall-clock time (ms) each request named "Follow ..." first
# shows in the tree.
WATCH_JS = r"""
if (!window.__followSeen) {
  window.__followSeen = {};
  const note = () => {
    const now = Date.now();
    for (const e of document.querySelectorAll('.api-tree-request .api-tree-name')) {
      const name = e.textContent;
      if (name.startsWith('Follow ') && !(name in window.__followSeen)) window.__followSeen[name] = now;
    }
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
}
return true;
"""

SEEN_JS = "return window.__followSeen || {};"


def write_at(db_path, rate, seconds, shown_names, stop):
    """Writes `rate` times a second for `seconds`: renames, and every second write a new request."""
    conn = sqlite3.connect(db_path, timeout=10, isolation_level=None)
    ws = conn.execute("SELECT workspace_id FROM api_collections WHERE id = 'load'").fetchone()[0]
    n = 0
    start = time.monotonic()
    while not stop.is_set() and time.monotonic() - start < seconds:
        n += 1
        if n % 2 == 0:
            name = "Follow %d %d" % (rate, n)
            conn.execute(
                "INSERT INTO api_requests (id, workspace_id, name, collection_id, sort_order, method, url, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, 'load', ?4, 'GET', 'https://api.test/new', 't', 't')",
                ("new-%d-%d" % (rate, n), ws, name, -n))
            shown_names.append((name, time.time()))
        else:
            conn.execute("UPDATE api_requests SET name = ?1 WHERE id = ?2",
                         ("Renamed %d" % n, "r%d" % (1 + n % REQUESTS)))
        time.sleep(max(0.0, start + n / rate - time.monotonic()))
    conn.close()


def measure(p, db_path, rate, seconds):
    check(p.run(WATCH_JS) is True, "the page's observer was not installed")
    pids = window_processes(p)
    before = {kind: cpu_seconds(found) for kind, found in pids.items()}
    started = time.monotonic()
    news, stop = [], threading.Event()
    write_at(db_path, rate, seconds, news, stop)
    # The last writes' rows come within the goal: the CPU is counted over that wait too.
    time.sleep(1.0)
    spent = time.monotonic() - started
    after = {kind: cpu_seconds(found) for kind, found in pids.items()}
    share = {kind: (after[kind] - before[kind]) / spent * 100 for kind in after}
    seen = {}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        seen = p.run(SEEN_JS)
        if all(name in seen for name, _ in news):
            break
        time.sleep(0.2)
    missing = [name for name, _ in news if name not in seen]
    check(not missing, "the new requests %s did not show" % ", ".join(missing[:5]))
    delays = sorted(max(0.0, seen[name] / 1e3 - at) for name, at in news)
    return share, delays


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    binary, out = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="ostrel-api-follow-") as data:
        first = Program(binary, data, out).start()
        try:
            first.wait_visible()
        finally:
            first.stop()
        seed(data, REQUESTS)
        p = Program(binary, data, out).start()
        try:
            p.wait_visible()
            check(p.run(SHOWN_JS, "Request 1") is True, "the tree did not show")
            time.sleep(3)  # the opening's own work is left out
            pids = window_processes(p)
            before = {kind: cpu_seconds(found) for kind, found in pids.items()}
            time.sleep(seconds)
            print("at rest over %d requests: CPU ostrel %5.1f %%, page %5.1f %% of a core" % (
                REQUESTS, *((cpu_seconds(pids[k]) - before[k]) / seconds * 100 for k in ("ostrel", "web"))), flush=True)
            for rate in RATES:
                share, delays = measure(p, os.path.join(data, "ostrel.sqlite"), rate, seconds)
                print("%2d writes/s over %d requests: CPU ostrel %5.1f %%, page %5.1f %% of a core; a new request "
                      "shown after %4.0f ms (median), %4.0f ms (worst) of %d" %
                      (rate, REQUESTS, share["ostrel"], share["web"], delays[len(delays) // 2] * 1e3,
                       delays[-1] * 1e3, len(delays)), flush=True)
        finally:
            p.stop()


if __name__ == "__main__":
    main()
