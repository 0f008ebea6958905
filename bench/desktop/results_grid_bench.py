#!/usr/bin/env python3
"""The results grid in the real ostrel window: a 1,000-row result of 50 columns from a SQLite
file, run from the SQL editor as a person does.

Usage: results_grid_bench.py [--wheel] [--fresh-shaders] <ostrel> <folder for the screenshots and the driver's log> [runs] [rounds]

Prints, for each of the runs (default 15), the time from the reply reaching the page to the
grid's rows in the document and to the next painted frame; then the frame times of scrolling
the grid down by three rows a frame (240 frames) and across its columns (120 frames), and
where each frame's time goes. The anchor, a plain table of the same cells laid over the grid in
the same window, scrolls the same way, taking turns with the grid for the rounds (default 3),
and so does an empty area of the same size: what a scrolled frame costs in this window when
nothing in it is drawn. The order of the three turns round every other round; the grid's p95
frame time over the empty area's is printed for each round (min, median, max).
With --wheel the scrolling is done by real wheel events sent to the X server (xdotool), one
notch every 16 ms, down and then sideways, and a frame's time is the interval between two
frame callbacks while the scroll events come; the parts of a frame are not split up then.
Figures are printed, never judged: the command fails only when the window cannot be driven.
The program keeps Mesa's shader cache in the invoking user's own cache folder, as a person's
home keeps it; with --fresh-shaders it starts with an empty one, as on a new machine.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program, check, shader_cache  # noqa: E402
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

# Scrolls the element `selector` by `dx`, `dy` pixels a frame for `frames` frames; the intervals
# between frame callbacks are the frame times. Each frame is also split up: script (scroll
# handlers and the page's own frame callbacks, with the renders they queue), style and layout
# (forced once the page's callbacks of the frame have run, so that they are timed apart), and
# the rest up to the next frame (paint, compositing, waiting for the frame clock). The next
# scroll step is written after that, on a laid-out page, so that writing it costs nothing.
SCROLL_JS = r"""
const [selector, dx, dy, frames] = args;
const el = document.querySelector(selector);
el.scrollTop = 0;
el.scrollLeft = 0;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const realRaf = window.requestAnimationFrame.bind(window);
const realCancel = window.cancelAnimationFrame.bind(window);
// The page's callbacks due in this frame and those asked for during it (due in the next).
let due = 0, later = 0, inFrame = false, script = 0, y = 0, x = 0;
const live = new Map();
window.requestAnimationFrame = (cb) => {
  const next = inFrame;
  if (next) later++; else due++;
  const id = realRaf((t) => {
    live.delete(id);
    const s = performance.now();
    try { cb(t); } finally {
      // The render a callback queues runs as a microtask after it; time that too.
      queueMicrotask(() => {
        script += performance.now() - s;
        due--;
        if (inFrame && due === 0) endOfFrame();
      });
    }
  });
  live.set(id, next);
  return id;
};
window.cancelAnimationFrame = (id) => {
  if (live.has(id)) {
    if (live.get(id) && inFrame) later--; else due--;
    live.delete(id);
  }
  realCancel(id);
};
const times = [], parts = [];
let current = null;
function endOfFrame() {
  const a = performance.now();
  getComputedStyle(el).getPropertyValue("color");
  const b = performance.now();
  void el.offsetHeight;
  const c = performance.now();
  current = { script, style: b - a, layout: c - b, end: c };
  inFrame = false;
  due += later;
  later = 0;
  for (const id of live.keys()) live.set(id, false);
  y += dy;
  x += dx;
  el.scrollTop = y;
  el.scrollLeft = x;
}
await new Promise((resolve) => {
  let last = null;
  const step = (now) => {
    if (inFrame) endOfFrame();
    if (last !== null) {
      times.push(now - last);
      if (current) parts.push({ script: current.script, style: current.style, layout: current.layout, rest: now - current.end });
    }
    last = now;
    if (times.length >= frames) {
      window.requestAnimationFrame = realRaf;
      window.cancelAnimationFrame = realCancel;
      return resolve();
    }
    realRaf(step);
    inFrame = true;
    script = performance.now() - now;
    if (due === 0) endOfFrame();
  };
  realRaf(step);
});
return { times, parts, top: el.scrollTop, left: el.scrollLeft, rows: el.querySelectorAll("[role=row]").length,
         cells: el.querySelectorAll("[role=gridcell]").length };
"""

# Real wheel events: records the intervals between frame callbacks from the first scroll event
# of `selector` until none has come for 200 ms (or `frames` intervals), with the position reached.
WHEEL_START_JS = r"""
const [selector, frames] = arguments;
const el = document.querySelector(selector);
el.scrollTop = 0;
el.scrollLeft = 0;
const w = { times: [], done: false, last: 0, top: 0, left: 0 };
window.__gridWheel = w;
const onScroll = () => { w.last = performance.now(); };
el.addEventListener("scroll", onScroll);
let prev = null;
const step = (now) => {
  if (w.last > 0 && prev !== null && now - w.last < 200) w.times.push(now - prev);
  prev = w.last > 0 ? now : null;
  if (w.times.length >= frames || (w.last > 0 && now - w.last > 1000)) {
    el.removeEventListener("scroll", onScroll);
    w.top = el.scrollTop;
    w.left = el.scrollLeft;
    w.done = true;
    return;
  }
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""

# Where the pointer is in the page: the page's coordinates of the last pointer move.
POINTER_JS = r"""
if (!window.__gridPointer) {
  window.__gridPointer = null;
  window.addEventListener("mousemove", (e) => { window.__gridPointer = [e.clientX, e.clientY]; }, true);
}
return window.__gridPointer;
"""


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, env=os.environ)


def pointer_to(program, selector):
    """Puts the X pointer over the middle of the element: the page's offset on the screen is
    found by moving the pointer and reading where the page saw it."""
    program.driver.execute_script(POINTER_JS)
    xdotool("mousemove", 400, 400)
    time.sleep(0.1)
    xdotool("mousemove", 401, 401)
    deadline = time.time() + 5
    seen = None
    while seen is None and time.time() < deadline:
        time.sleep(0.05)
        seen = program.driver.execute_script(POINTER_JS)
    check(seen is not None, "the page saw no pointer move from the X server")
    dx, dy = 401 - seen[0], 401 - seen[1]
    r = program.driver.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
    xdotool("mousemove", int(r[0] + dx), int(r[1] + dy))


def wheel_scroll(program, selector, name, frames):
    """Scrolls `selector` by wheel notches (down: button 5; across: button 7, right) while the
    page records its frame times."""
    pointer_to(program, selector)
    program.driver.execute_script(WHEEL_START_JS, selector, frames)
    time.sleep(0.2)
    xdotool("click", "--repeat", frames, "--delay", 16, 5 if name == "down" else 7)
    deadline = time.time() + 30
    while True:
        w = program.driver.execute_script("return window.__gridWheel")
        if w["done"] or time.time() > deadline:
            break
        time.sleep(0.1)
    check(w["done"], "the wheel scroll of %s did not end" % selector)
    return {"times": w["times"], "parts": [], "top": w["top"], "left": w["left"],
            "rows": program.driver.execute_script("return document.querySelectorAll(arguments[0] + ' [role=row]').length",
                                                  selector),
            "cells": program.driver.execute_script(
                "return document.querySelectorAll(arguments[0] + ' [role=gridcell]').length", selector)}


# The anchor: a plain table of the same 1,000 x 50 cells (the file's values, the grid's column
# widths, fonts, borders and stripes), in a scroll area of the grid's own size laid over it in
# the same window. Nothing is virtual and nothing runs while it scrolls: the cost of scrolling
# these cells in this window. With `empty`, the same scroll area holds nothing: what a scrolled
# frame costs in this window with nothing to draw.
ANCHOR_JS = r"""
const [rows, columns, show, empty] = args;
const name = empty ? "grid-floor" : "grid-anchor";
let box = document.querySelector("." + name);
const grid = document.querySelector(".sql-results .grid-scroll");
if (!box) {
  box = document.createElement("div");
  box.className = name;
  const frame = grid.parentElement;
  const r = grid.getBoundingClientRect(), f = frame.getBoundingClientRect();
  Object.assign(box.style, { position: "absolute", zIndex: "2", overflow: "auto", background: "var(--bg, white)",
    top: r.top - f.top + "px", left: r.left - f.left + "px", width: r.width + "px", height: r.height + "px",
    fontFamily: "var(--font-mono)", fontSize: "12px" });
  const value = (r, c) => ((r + c) % 17 === 0 ? null : "value " + r + "/" + c + " " + "x".repeat((r * 7 + c * 3) % 24));
  const widths = [56];
  for (let c = 0; c < columns; c++) {
    let chars = 4; // the header: "c00" over "TEXT"
    for (let r = 0; r < Math.min(rows, 200); r++) chars = Math.max(chars, (value(r, c) ?? "NULL").length);
    widths.push(Math.max(72, Math.min(360, chars * 7.5 + 20)));
  }
  if (empty) {
    // As tall and wide as the table, with nothing in it to paint.
    const space = document.createElement("div");
    Object.assign(space.style, { width: widths.reduce((a, b) => a + b, 0) + "px", height: rows * 26 + "px" });
    box.appendChild(space);
  } else {
    const table = document.createElement("table");
    Object.assign(table.style, { tableLayout: "fixed", borderCollapse: "separate", borderSpacing: "0",
      width: widths.reduce((a, b) => a + b, 0) + "px" });
    const group = document.createElement("colgroup");
    for (const w of widths) { const col = document.createElement("col"); col.style.width = w + "px"; group.appendChild(col); }
    table.appendChild(group);
    const body = document.createElement("tbody");
    for (let r = 0; r < rows; r++) {
      const tr = document.createElement("tr");
      tr.setAttribute("role", "row");
      tr.style.height = "26px";
      if (r % 2 === 1) tr.style.background = "var(--surface)";
      for (let c = -1; c < columns; c++) {
        const td = document.createElement("td");
        td.className = c < 0 ? "grid-cell grid-num" : "grid-cell";
        td.setAttribute("role", "gridcell");
        const v = c < 0 ? String(r + 1) : value(r, c);
        if (v === null) { const s = document.createElement("span"); s.className = "cell-null"; s.textContent = "NULL"; td.appendChild(s); }
        else td.textContent = v;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    table.appendChild(body);
    box.appendChild(table);
  }
  frame.appendChild(box);
}
box.style.display = show ? "block" : "none";
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return empty ? rows * (columns + 1) : box.querySelectorAll("td").length;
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


def profile(parts):
    """Where the frames' time goes: the median of each part over all frames, and its mean over
    the slowest twentieth of them."""
    total = [sum(p.values()) for p in parts]
    slow = sorted(range(len(parts)), key=lambda i: total[i])[-max(1, len(parts) // 20):]
    print("    %-30s" % "", "   ".join("%-6s" % k for k in ("script", "style", "layout", "rest")))
    print("    %-30s" % "median of all frames (ms)",
          "   ".join("%6.1f" % percentile([p[k] for p in parts], 50) for k in ("script", "style", "layout", "rest")))
    print("    %-30s" % "mean of the slowest 5% (ms)",
          "   ".join("%6.1f" % (sum(parts[i][k] for i in slow) / len(slow)) for k in ("script", "style", "layout", "rest")))


def main():
    wheel = "--wheel" in sys.argv
    fresh = "--fresh-shaders" in sys.argv
    argv = [a for a in sys.argv[1:] if a not in ("--wheel", "--fresh-shaders")]
    if len(argv) < 2:
        print(__doc__)
        return 2
    binary, out = argv[0], argv[1]
    runs = int(argv[2]) if len(argv) > 2 else 15
    rounds = int(argv[3]) if len(argv) > 3 else 3
    if wheel:
        check(shutil.which("xdotool") is not None, "--wheel needs xdotool (scripts/packages.sh installs it)")
    os.makedirs(out, exist_ok=True)
    data = tempfile.mkdtemp(prefix="ostrel-grid-bench-")
    print("Mesa's shader cache: %s" % shader_cache(data if fresh else None) + (" (empty at the start)" if fresh else ""))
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
        grid, anchor, floor = ".sql-results .grid-scroll", ".grid-anchor", ".grid-floor"
        load = [os.getloadavg()]
        scrolled = {}
        # Ours, the anchor and the empty area take turns, the order turned round every other
        # round, so that all meet the same load and none always goes first.
        for round_ in range(rounds):
            for name, dx, dy, frames in (("down", 0, 78, 240), ("across", 40, 26, 120)):
                order = (("grid", grid), ("anchor", anchor), ("floor", floor))
                for who, selector in (order if round_ % 2 == 0 else order[::-1]):
                    for empty in (False, True):
                        shown = who == ("floor" if empty else "anchor")
                        made = program.run(ANCHOR_JS, ROWS, COLUMNS, shown, empty)
                        check(made == ROWS * (COLUMNS + 1), "the anchor is not %d cells: %r" % (ROWS * (COLUMNS + 1), made))
                    if wheel:
                        result = wheel_scroll(program, selector, name, frames)
                    else:
                        result = program.run(SCROLL_JS, selector, dx, dy, frames)
                    check("thrown" not in result, "scrolling %s failed: %r" % (who, result))
                    entry = scrolled.setdefault((name, who), {"times": [], "parts": [], "rounds": []})
                    entry["times"] += result["times"]
                    entry["rounds"].append(percentile(result["times"], 95))
                    entry["parts"] += result["parts"]
                    entry["last"] = result
                    if round_ == 0 and who == "grid":
                        program.shot("grid-scrolled-" + name)
        load.append(os.getloadavg())
        program.run(ANCHOR_JS, ROWS, COLUMNS, False, False)
        program.run(ANCHOR_JS, ROWS, COLUMNS, False, True)
        still = program.run(SCROLL_JS, grid, 0, 0, 120)
        down, across = scrolled[("down", "grid")]["last"], scrolled[("across", "grid")]["last"]
        # The keyboard's focus ring goes round the whole grid, unbroken by the rows' stripes.
        program.driver.execute_script("[...document.querySelectorAll('.sql-results .grid-toolbar button')].pop().focus()")
        ActionChains(program.driver).send_keys(Keys.TAB).perform()
        check(program.driver.execute_script("return document.activeElement.classList.contains('grid-scroll')"),
              "Tab from the toolbar did not reach the rows")
        program.shot("grid-focused")
        check(down["top"] > 10000 and across["left"] > 2000, "the grid did not scroll: %r %r" %
              ({k: v for k, v in down.items() if k not in ("times", "parts")},
               {k: v for k, v in across.items() if k not in ("times", "parts")}))

        print("results grid, %d rows x %d columns, SQLite, %d runs, %d scroll rounds%s" %
              (ROWS, COLUMNS, runs, rounds, ", real wheel events" if wheel else ""))
        print("load average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (*load[0], *load[1]))
        summary("reply to rows in the document", [r["rendered"] - r["reply"] for r in measured])
        summary("reply to painted grid", [r["painted"] - r["reply"] for r in measured])
        for name in ("down", "across"):
            for who, label in (("grid", "grid"), ("anchor", "plain table (anchor)"), ("floor", "empty area")):
                entry = scrolled[(name, who)]
                summary("scroll %s, %s" % (name, label), entry["times"])
                if entry["parts"]:
                    profile(entry["parts"])
        # The goal: the grid's p95 against the empty area's, each round on its own.
        for name in ("down", "across"):
            for who, label in (("grid", "grid"), ("anchor", "plain table")):
                ratios = sorted(g / f for g, f in zip(scrolled[(name, who)]["rounds"], scrolled[(name, "floor")]["rounds"]))
                print("scroll %s, %s p95 / empty area p95 by round: min %.2f  median %.2f  max %.2f   (%s)" %
                      (name, label, ratios[0], percentile(ratios, 50), ratios[-1], " ".join("%.2f" % r for r in ratios)))
        summary("no scrolling, frame time", still["times"])
        print("drawn while scrolling: %d of %d rows, %d cells" % (down["rows"], ROWS, down["cells"]))
        return 0
    finally:
        program.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
