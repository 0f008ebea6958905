#!/usr/bin/env python3
"""The results grid in the real ostrel window: a 1,000-row result of 50 columns from a SQLite
file, run from the SQL editor as a person does.

Usage: results_grid_bench.py <ostrel> <folder for the screenshots and the driver's log> [runs]

Prints, for each of the runs (default 15), the time from the reply reaching the page to the
grid's rows in the document and to the next painted frame; then the frame times of scrolling
the grid down by three rows a frame (240 frames) and across its columns (120 frames). Figures
are printed, never judged: the command fails only when the window cannot be driven.
"""

import os
import shutil
import sqlite3
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program, check  # noqa: E402
from journeys_db import Page, add_connection, open_databases  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

ROWS, COLUMNS = 1000, 50

# Notes when a reply of 1,000 rows reaches the page, when the grid's rows are in the document
# after it, and when the next frame has been painted (a task queued from the frame callback
# runs once the frame is out).
HOOK_JS = r"""
if (!window.__gridBench) {
  const b = { runs: [], current: null };
  const inner = window.__ostrelIpc;
  window.__ostrelIpc = (m) => {
    const big = m && m.kind === "reply" && m.ok && m.value && Array.isArray(m.value.statements) &&
      m.value.statements.some((s) => s.result && s.result.rows.length === %d);
    if (big) b.current = { reply: performance.now(), rendered: null, painted: null };
    return inner(m);
  };
  new MutationObserver(() => {
    const run = b.current;
    if (!run || run.rendered !== null) return;
    const meta = document.querySelector(".sql-results .statement-meta");
    if (!meta || !document.querySelector(".sql-results .grid-body .grid-row")) return;
    run.rendered = performance.now();
    requestAnimationFrame(() => setTimeout(() => {
      run.painted = performance.now();
      b.runs.push(run);
      b.current = null;
    }, 0));
  }).observe(document.body, { childList: true, subtree: true });
  window.__gridBench = b;
}
""" % ROWS

# Scrolls the grid by `dx`, `dy` pixels a frame for `frames` frames; the intervals between
# frame callbacks are the frame times.
SCROLL_JS = r"""
const [dx, dy, frames] = args;
const el = document.querySelector(".sql-results .grid-scroll");
el.scrollTop = 0;
el.scrollLeft = 0;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const times = [];
await new Promise((resolve) => {
  let last = null;
  const step = (now) => {
    if (last !== null) times.push(now - last);
    last = now;
    if (times.length >= frames) return resolve();
    el.scrollTop += dy;
    el.scrollLeft += dx;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
});
return { times, top: el.scrollTop, left: el.scrollLeft, rows: el.querySelectorAll(".grid-body .grid-row").length,
         cells: el.querySelectorAll(".grid-body .grid-cell").length };
"""


def make_file(path):
    db = sqlite3.connect(path)
    names = ["c%02d" % i for i in range(COLUMNS)]
    db.execute("CREATE TABLE wide (%s)" % ", ".join(n + " TEXT" for n in names))
    rows = []
    for r in range(ROWS):
        row = []
        for c in range(COLUMNS):
            if (r + c) % 17 == 0:
                row.append(None)
            else:
                row.append(("value %d/%d " % (r, c)) + "x" * ((r * 7 + c * 3) % 24))
        rows.append(row)
    db.executemany("INSERT INTO wide VALUES (%s)" % ", ".join("?" * COLUMNS), rows)
    db.commit()
    db.close()


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def summary(name, values):
    print("%-34s p50 %7.1f ms   p95 %7.1f ms   max %7.1f ms   (n=%d)" %
          (name, percentile(values, 50), percentile(values, 95), max(values), len(values)))


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    binary, out = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    os.makedirs(out, exist_ok=True)
    data = tempfile.mkdtemp(prefix="ostrel-grid-bench-")
    lite = os.path.join(data, "wide.sqlite")
    make_file(lite)
    program = Program(binary, os.path.join(data, "root"), out)
    try:
        program.start()
        page = Page(program)
        open_databases(page)
        add_connection(page, "Wide SQLite", "sqlite", {"sqlitePath": lite})
        page.select("rowLimit", str(ROWS))
        page.type_sql("SELECT * FROM wide")
        program.driver.execute_script(HOOK_JS)
        run_button = page.button("Run statement")
        for i in range(runs):
            run_button.click()
            program.wait_for("run %d painted" % (i + 1),
                             lambda: program.driver.execute_script("return window.__gridBench.runs.length") > i, 60)
            run_button = page.button("Run statement")
        measured = program.driver.execute_script("return window.__gridBench.runs")
        meta = page.find(".sql-results .statement-meta").text
        check(meta.startswith("First 1,000 rows"), "the result is not 1,000 rows: %r" % meta)
        columns = int(page.find(".sql-results [role=grid]").get_attribute("aria-colcount")) - 1
        check(columns == COLUMNS, "the grid has %d columns" % columns)
        program.shot("grid-1000x50")

        ActionChains(program.driver).move_to_element(page.find(".sql-results .grid-scroll")).perform()
        down = program.run(SCROLL_JS, 0, 78, 240)
        program.shot("grid-scrolled-down")
        across = program.run(SCROLL_JS, 40, 26, 120)
        program.shot("grid-scrolled-across")
        # The keyboard's focus ring goes round the whole grid, unbroken by the rows' stripes.
        program.driver.execute_script("[...document.querySelectorAll('.sql-results .grid-toolbar button')].pop().focus()")
        ActionChains(program.driver).send_keys(Keys.TAB).perform()
        check(program.driver.execute_script("return document.activeElement.classList.contains('grid-scroll')"),
              "Tab from the toolbar did not reach the rows")
        program.shot("grid-focused")
        check(down["top"] > 10000 and across["left"] > 2000, "the grid did not scroll: %r %r" %
              ({k: v for k, v in down.items() if k != "times"}, {k: v for k, v in across.items() if k != "times"}))

        print("results grid, %d rows x %d columns, SQLite, %d runs" % (ROWS, COLUMNS, runs))
        summary("reply to rows in the document", [r["rendered"] - r["reply"] for r in measured])
        summary("reply to painted grid", [r["painted"] - r["reply"] for r in measured])
        summary("scroll down, frame time", down["times"])
        summary("scroll across, frame time", across["times"])
        print("drawn while scrolling: %d of %d rows, %d cells" % (down["rows"], ROWS, down["cells"]))
        return 0
    finally:
        program.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
