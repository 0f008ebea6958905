#!/usr/bin/env python3
"""The first opening of an area of the page in the real ostrel window (Xvfb, WebKitWebDriver).

Usage: area_open_bench.py <ostrel> <folder for the driver's log> [runs] [area]

Each run starts the program on a new data folder (an area opens for the first time once per
start), waits until the window is shown and the page has been idle for 1.5 s (as a person
reads the window before picking an area; the page loads the areas' code while it is idle),
then clicks the area's activity button from inside the page and prints the time from the click
to the area's sidebar and page in the document, and to the next painted frame (a task queued
from the frame callback runs once the frame is out). The area defaults to ssh. Figures are printed, never judged: the
command fails only when the window cannot be driven.
"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program, check  # noqa: E402

# What each area shows once it is open: its sidebar and its page.
SHOWN = {
    "ssh": (".ssh-sidebar", ".ssh-page, .ssh-panel"),
    "database": (".db-sidebar", ".db-page, .db-panel"),
    "api": (".api-sidebar", ".api-panel, .api-page"),
}

OPEN_JS = r"""
const [button, sidebar, page] = args;
const start = performance.now();
let rendered = null;
await new Promise((resolve) => {
  const look = () => {
    if (rendered !== null || !document.querySelector(sidebar) || !document.querySelector(page)) return;
    rendered = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(resolve, 0));
  };
  const observer = new MutationObserver(look);
  observer.observe(document.body, { childList: true, subtree: true });
  document.getElementById(button).click();
  look();
});
return { rendered: rendered - start, painted: performance.now() - start };
"""


def idle(p):
    """Waits for the page to have nothing queued: two frames, then 1.5 s, then two frames."""
    p.two_frames()
    time.sleep(1.5)
    p.two_frames()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    binary, out = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    area = sys.argv[4] if len(sys.argv) > 4 else "ssh"
    check(area in SHOWN, "no such area: %s" % area)
    os.makedirs(out, exist_ok=True)
    rendered, painted = [], []
    for run in range(runs):
        with tempfile.TemporaryDirectory(prefix="ostrel-area-open-") as data:
            p = Program(binary, data, out).start()
            try:
                p.wait_visible()
                p.wait_for("the workspace", lambda: p.driver.find_elements("css selector", ".api-sidebar"), 60)
                idle(p)
                sidebar, page = SHOWN[area]
                r = p.run(OPEN_JS, "activity-" + area, sidebar, page)
                check(isinstance(r, dict) and "painted" in r, "the area did not open: %r" % (r,))
                rendered.append(r["rendered"])
                painted.append(r["painted"])
                print("run %2d: click to %s in the document %6.1f ms, to painted %6.1f ms" %
                      (run + 1, area, r["rendered"], r["painted"]), flush=True)
            finally:
                p.stop()
    for name, values in (("in the document", rendered), ("painted", painted)):
        v = sorted(values)
        print("%-16s min %6.1f   median %6.1f   max %6.1f ms   (n=%d)" % (name, v[0], v[len(v) // 2], v[-1], len(v)))


if __name__ == "__main__":
    main()
