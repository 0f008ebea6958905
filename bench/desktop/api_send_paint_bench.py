#!/usr/bin/env python3
"""A send of a small exchange, from the click on Send to the painted response, in the real window
under Xvfb.

Usage: api_send_paint_bench.py <ostrel> [rounds] [screenshot folder]

A loopback HTTP peer answers JSON bodies of 1 KB, 10 KB and 100 KB at once. Each round sends
each size once, in turn, and records in the page's clock:
  - click to the reply: the click on Send until the send's answer reaches the page;
  - click to the DOM: until the page's work on the answer is done and the page holds the status
    and the first body lines;
  - click to painted: until the first animation frame in which the status and the first body
    lines are on screen (the raw text, then the indented lines of the Pretty view);
  - the exchange itself, the anchor: the engine's own timing of it (the response's time).
It prints the median and worst of each, and the painted time beyond the exchange. It measures;
it never fails on a figure.
"""

import http.server
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program  # noqa: E402
from api_page_bench import open_new_request  # noqa: E402
from journeys_api import type_code  # noqa: E402

SIZES = (1024, 10 * 1024, 100 * 1024)


def json_body(size):
    """A JSON object of about `size` bytes on one line, as APIs answer."""
    items, length = [], 20
    while length < size:
        item = {"id": len(items), "name": "item %d" % len(items), "active": len(items) % 2 == 0, "note": "n" * 40}
        items.append(item)
        length += len(json.dumps(item)) + 2
    return json.dumps({"count": len(items), "items": items}).encode()


class Peer:
    """Answers /json/<size> with a JSON body of that size, with no delay of its own."""

    def __init__(self):
        bodies = {str(size): json_body(size) for size in SIZES}
        self.bodies = bodies

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Both sides' segments go out at once: no wait on a delayed acknowledgement.
            disable_nagle_algorithm = True

            def do_GET(self):
                out = bodies.get(self.path.split("?", 1)[0].rsplit("/", 1)[-1], b"{}")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


# Clicks Send and records, in the page's clock: the click, the arrival of the send's answer
# (the bridge's entry point is wrapped for that one message), and the first animation frame in
# which the status and the body's first lines are in the page, raw and then indented. An
# animation frame's callbacks run just before that frame is painted, so what they see is what
# it paints.
PROBE_JS = r"""
const [first, done] = [arguments[0], arguments[arguments.length - 1]];
const probe = { sent: 0, reply: 0, shown: 0, raw: 0, pretty: 0, exchange: null, failed: null };
const entry = window.__ostrelIpc;
window.__ostrelIpc = (envelope) => {
  const v = envelope && envelope.kind === 'reply' && envelope.value;
  if (!probe.reply && v && typeof v === 'object' && 'postResponse' in v) {
    probe.reply = performance.now();
    probe.exchange = v.response ? v.response.durationMs : null;
    window.__ostrelIpc = entry;
  }
  entry(envelope);
};
// What the page holds now: "pretty" (status and indented lines), "raw" (status and the
// body's text as it came), or null.
const onScreen = () => {
  const status = document.querySelector('#api-status');
  if (!probe.reply || !status || !status.textContent.startsWith('200')) return null;
  const body = document.querySelector('[aria-label="Response body"]');
  const lines = body ? Array.from(body.querySelectorAll('.body-line-text')).map((l) => l.textContent) : [];
  // The indented body begins with "{" alone on its first line, then an indented member.
  if (lines.length > 1 && lines[0] === '{' && lines[1].startsWith('  "')) return 'pretty';
  return lines.length > 0 && lines[0].startsWith(first) ? 'raw' : null;
};
// The end of the page's work on the answer: mutation records are delivered once it is done.
const changes = new MutationObserver(() => {
  if (!probe.shown && onScreen()) probe.shown = performance.now();
});
changes.observe(document.body, { subtree: true, childList: true, characterData: true });
const watch = () => {
  const now = performance.now();
  const seen = onScreen();
  if (seen && !probe.raw) probe.raw = now;
  if (seen === 'pretty') probe.pretty = now;
  const error = document.querySelector('.api-response-error');
  if (error) probe.failed = error.textContent;
  if (probe.pretty || probe.failed) {
    changes.disconnect();
    if (!probe.shown) probe.shown = now;
    done(probe);
  } else requestAnimationFrame(watch);
};
probe.sent = performance.now();
document.querySelector('.api-send').click();
requestAnimationFrame(watch);
"""


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    data = tempfile.mkdtemp(prefix="ostrel-api-send-paint-bench-")
    peer = Peer()
    program = Program(binary, os.path.join(data, "root"), shots or data)
    figures = {size: {"reply": [], "shown": [], "raw": [], "pretty": [], "exchange": []} for size in SIZES}
    try:
        p = program.start()
        p.wait_visible("the page")
        open_new_request(p, peer.base)
        p.driver.set_script_timeout(60)
        for n in range(rounds + 1):
            for size in SIZES:
                type_code(p, "#api-url", "{{baseUrl}}/json/%d" % size)
                # A person clicks a moment after typing: what the page does after a key is done.
                time.sleep(1)
                probe = p.driver.execute_async_script(PROBE_JS, peer.bodies[str(size)][:12].decode())
                if probe["failed"]:
                    raise SystemExit("the send failed: " + probe["failed"])
                # The first round warms up both sides and is not counted.
                if n > 0:
                    f = figures[size]
                    f["reply"].append(probe["reply"] - probe["sent"])
                    f["shown"].append(probe["shown"] - probe["sent"])
                    f["raw"].append(probe["raw"] - probe["sent"])
                    f["pretty"].append(probe["pretty"] - probe["sent"])
                    f["exchange"].append(float(probe["exchange"]))
                # Lets what the page does after a paint settle, as between two clicks by hand.
                time.sleep(0.3)
            if n == 1 and shots:
                program.shot("sent")
        print("load average: %.1f %.1f %.1f" % os.getloadavg())
        print("click on Send to painted response, %d rounds (median / worst, ms):" % rounds)
        for size in SIZES:
            f = figures[size]
            beyond = [pretty - exchange for pretty, exchange in zip(f["pretty"], f["exchange"])]
            print("  %3d KB: exchange (anchor) %.1f / %.0f; reply in the page %.1f / %.0f; "
                  "in the page's DOM %.1f / %.0f; first painted %.1f / %.0f; indented body painted %.1f / %.0f; "
                  "beyond the exchange %.1f / %.0f (goal: 50 or less)" %
                  (len(peer.bodies[str(size)]) // 1024, statistics.median(f["exchange"]), max(f["exchange"]),
                   statistics.median(f["reply"]), max(f["reply"]), statistics.median(f["shown"]), max(f["shown"]),
                   statistics.median(f["raw"]), max(f["raw"]),
                   statistics.median(f["pretty"]), max(f["pretty"]), statistics.median(beyond), max(beyond)),
                  flush=True)
        return 0
    finally:
        program.stop()
        peer.server.shutdown()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
