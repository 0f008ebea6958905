#!/usr/bin/env python3
"""The API page opening a 10 MiB JSON response, measured in the real window under Xvfb.

Usage: api_page_bench.py <ostrel> [rounds] [screenshot folder]

Each round sends a request whose answer is 10 MiB of JSON on one line, and types into the URL
field from the moment Send is pressed until the indented body is on screen. It prints, over
all rounds: the time from Send to the first painted body lines (the raw text) and to the
painted indented body, and the latency of each keystroke (from its keydown to the frame
after it) while the response arrived and was laid out: median, p95 and the worst. It
measures; it never fails on a figure.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program  # noqa: E402
from journeys_api import Peer, click, css, prompt, type_code, value, wait_css, wait_status  # noqa: E402

# Counts keystrokes in the URL field and the moments of painted bodies, in the page's clock.
PROBE_JS = r"""
const probe = { keys: [], sent: 0, raw: 0, pretty: 0 };
window.__apiBench = probe;
const field = document.querySelector('#api-url .cm-content');
field.addEventListener('keydown', (e) => {
  const at = e.timeStamp;
  requestAnimationFrame(() => probe.keys.push([at, performance.now() - at]));
}, true);
const body = () => document.querySelector('[aria-label="Response body"]');
const watch = () => {
  const b = body();
  const lines = b ? Array.from(b.querySelectorAll('.body-line-text')).map((l) => l.textContent) : [];
  if (!probe.raw && lines.length > 0) probe.raw = performance.now();
  // The indented body begins with "{" alone on its first line, then an indented member.
  if (!probe.pretty && lines.length > 1 && lines[0] === '{' && lines[1].startsWith('  "')) probe.pretty = performance.now();
  if (!probe.pretty) requestAnimationFrame(watch);
};
probe.sent = performance.now();
document.querySelector('.api-send').click();
requestAnimationFrame(watch);
"""


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = max(0, min(len(ordered) - 1, int(round(p / 100 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    data = tempfile.mkdtemp(prefix="ostrel-api-page-bench-")
    peer = Peer()
    peer.big_body()
    program = Program(binary, os.path.join(data, "root"), shots or data)
    raw_ms, pretty_ms, keys_ms = [], [], []
    try:
        p = program.start()
        p.wait_for("the page", lambda: p.invoke("window:is_visible").get("value") is True)
        ws = value(p.invoke("workspace_list"), "workspace_list")["activeWorkspaceId"]
        value(p.invoke("workspace_variable_create", {"workspaceId": ws, "input": {
            "key": "baseUrl", "value": peer.base, "isSecret": False, "isEnabled": True}}), "variable")
        p.driver.refresh()
        wait_css(p, ".api-sidebar")
        click(p, "Turn it off", wait_css(p, "#telemetry-banner"))
        click(p, "Collection")
        prompt(p, "Bench")
        click(p, "Request")
        for n in range(rounds):
            type_code(p, "#api-url", "{{baseUrl}}/big")
            p.driver.execute_script(PROBE_JS)
            field = css(p, "#api-url .cm-content")
            deadline = time.time() + 120
            while time.time() < deadline and not p.driver.execute_script("return window.__apiBench.pretty"):
                field.send_keys("x")
            wait_status(p)
            probe = p.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                          "return window.__apiBench;")
            raw_ms.append(probe["raw"] - probe["sent"])
            pretty_ms.append(probe["pretty"] - probe["sent"])
            during = [lat for at, lat in probe["keys"] if probe["sent"] <= at <= probe["pretty"]]
            keys_ms.extend(during)
            print("round %d: raw body painted %.0f ms, indented body painted %.0f ms, %d keystrokes meanwhile, "
                  "p95 %.1f ms, worst %.1f ms" % (n + 1, raw_ms[-1], pretty_ms[-1], len(during),
                                                  percentile(during, 95), max(during, default=float("nan"))),
                  flush=True)
            if n == 0 and shots:
                program.shot("big-body")
        size = len(peer.big_body())
        print("10 MiB JSON response (%d bytes), %d rounds:" % (size, rounds))
        print("  time to painted raw body:      median %.0f ms, worst %.0f ms" % (statistics.median(raw_ms), max(raw_ms)))
        print("  time to painted indented body: median %.0f ms, worst %.0f ms" %
              (statistics.median(pretty_ms), max(pretty_ms)))
        print("  URL typing latency while it renders: %d keystrokes, median %.1f ms, p95 %.1f ms, worst %.1f ms" %
              (len(keys_ms), statistics.median(keys_ms) if keys_ms else float("nan"), percentile(keys_ms, 95),
               max(keys_ms, default=float("nan"))))
        return 0
    finally:
        program.stop()
        peer.server.shutdown()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
