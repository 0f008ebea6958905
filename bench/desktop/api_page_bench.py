#!/usr/bin/env python3
"""The API page opening a 10 MiB JSON response, measured in the real window under Xvfb.

Usage: api_page_bench.py <ostrel> [rounds] [screenshot folder]

Each round sends a request whose answer is 10 MiB of JSON on one line. It prints, over all
rounds: the time from Send to the first painted body lines (the raw text) and to the painted
indented body, and the gaps between frames from Send until then: the page's main thread is
busy for the whole of a gap, so a keystroke in the URL field waits at most that long for its
frame (median, p95 and the worst). Then it types a search into the indented body and prints the
gaps between frames while it does and the time until the last key's count shows. It
measures; it never fails on a figure.

Keystrokes are not sent through WebDriver here: two of its text insertions in a row into the
CodeMirror URL field leave WebKitWebProcess spinning in this set-up.
"""

import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program  # noqa: E402
from journeys_api import Peer, click, prompt, type_code, value, wait_css, wait_status  # noqa: E402

# Records the moments of painted bodies and the gap between each two frames, in the page's
# clock, from Send until the indented body is on screen.
PROBE_JS = r"""
const probe = { frames: [], sent: 0, raw: 0, pretty: 0 };
window.__apiBench = probe;
const body = () => document.querySelector('[aria-label="Response body"]');
let last = performance.now();
const watch = (now) => {
  probe.frames.push(now - last);
  last = now;
  const b = body();
  const lines = b ? Array.from(b.querySelectorAll('.body-line-text')).map((l) => l.textContent) : [];
  if (!probe.raw && lines.length > 0) probe.raw = performance.now();
  // The indented body begins with "{" alone on its first line, then an indented member.
  if (!probe.pretty && lines.length > 1 && lines[0] === '{' && lines[1].startsWith('  "')) probe.pretty = performance.now();
  if (!probe.pretty && !document.querySelector('.api-response-error')) requestAnimationFrame(watch);
};
probe.sent = performance.now();
document.querySelector('.api-send').click();
requestAnimationFrame(watch);
"""


# Types `word` into the body's search field, a key every 200 ms (past the search's pause, so
# every key starts a search of the whole body), and records the gaps between frames from the
# first key until the count of the last query is shown: a gap is how long the page's main
# thread was busy, so a key waits at most that long. Also the time from the last key to its
# count. The value is set as typing does, through the input event.
SEARCH_JS = r"""
const [word, done] = [arguments[0], arguments[arguments.length - 1]];
const input = document.querySelector('.body-search-input');
const count = document.querySelector('.body-search-count');
const r = { gaps: [], settled: null };
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
if (!word) {
  setValue.call(input, '');
  input.dispatchEvent(new Event('input', { bubbles: true }));
  done(r);
  return;
}
let last = performance.now();
const frame = (now) => {
  r.gaps.push(now - last);
  last = now;
  if (r.settled === null) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
let typed = 0;
const key = () => {
  typed++;
  setValue.call(input, word.slice(0, typed));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  if (typed < word.length) { setTimeout(key, 200); return; }
  const at = performance.now();
  const settled = () => {
    const t = count.textContent;
    if (/ of \d+$/.test(t) || t === 'No matches') { r.settled = performance.now() - at; done(r); }
    else setTimeout(settled, 2);
  };
  settled();
};
key();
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
    raw_ms, pretty_ms, frames_ms, search_gaps, search_ms = [], [], [], [], []
    try:
        p = program.start()
        p.wait_visible("the page")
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
            done = "return window.__apiBench.pretty ? 'shown' : document.querySelector('.api-response-error') ? 'failed' : null;"
            p.wait_for("the indented body", lambda: p.driver.execute_script(done), 300)
            failed = p.driver.execute_script("const e = document.querySelector('.api-response-error'); return e && e.textContent;")
            if failed:
                raise SystemExit("the send failed: " + failed)
            wait_status(p)
            probe = p.driver.execute_script("return window.__apiBench;")
            raw_ms.append(probe["raw"] - probe["sent"])
            pretty_ms.append(probe["pretty"] - probe["sent"])
            frames_ms.extend(probe["frames"])
            print("round %d: raw body painted %.0f ms, indented body painted %.0f ms, %d frames meanwhile, "
                  "gap p95 %.1f ms, worst %.1f ms" % (n + 1, raw_ms[-1], pretty_ms[-1], len(probe["frames"]),
                                                     percentile(probe["frames"], 95), max(probe["frames"])), flush=True)
            p.driver.set_script_timeout(120)
            searched = p.driver.execute_async_script(SEARCH_JS, "row %d" % (12345 + n))
            search_gaps.extend(searched["gaps"])
            search_ms.append(searched["settled"])
            print("round %d: search typed key by key, longest frame %.1f ms, the last key's count shown after %.0f ms"
                  % (n + 1, max(searched["gaps"]), searched["settled"]), flush=True)
            p.driver.execute_async_script(SEARCH_JS, "")
            if n == 0 and shots:
                program.shot("big-body")
        size = len(peer.big_body())
        print("10 MiB JSON response (%d bytes), %d rounds:" % (size, rounds))
        print("  time to painted raw body:      median %.0f ms, worst %.0f ms" % (statistics.median(raw_ms), max(raw_ms)))
        print("  time to painted indented body: median %.0f ms, worst %.0f ms" %
              (statistics.median(pretty_ms), max(pretty_ms)))
        print("  frame gaps while it arrives and is laid out (what a keystroke in the URL field waits at most): "
              "%d frames, median %.1f ms, p95 %.1f ms, worst %.1f ms" %
              (len(frames_ms), statistics.median(frames_ms), percentile(frames_ms, 95), max(frames_ms)))
        print("  search in the indented body, a key every 200 ms (goal: 50 ms or less per key): frames while typing "
              "median %.1f ms, p95 %.1f ms, worst %.1f ms; the last key's count shown after median %.0f ms" %
              (statistics.median(search_gaps), percentile(search_gaps, 95), max(search_gaps),
               statistics.median(search_ms)))
        return 0
    finally:
        program.stop()
        peer.server.shutdown()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
