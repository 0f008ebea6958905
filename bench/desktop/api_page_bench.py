#!/usr/bin/env python3
"""The API page opening a long JSON response, measured in the real window under Xvfb.

Usage: api_page_bench.py <ostrel> [rounds] [screenshot folder] [--anchor <other ostrel>]
                         [--body long|dense] [--threads] [--fresh-shaders]

Two bodies, each on one line: 10 MiB of JSON (long), and 200,000 small objects (dense); both
unless --body names one. Each round starts the program, records the gaps between frames of the
idle window and keys typed into the URL field with no response shown (the floors), and sends a
request for the body. It prints, over all rounds: the time from Send to the first painted body
lines (the raw text) and to the painted indented body; the gaps between frames from Send until
then; and keys typed into the URL field meanwhile, each from the moment it is due until the
frame that shows it. A chain of timers runs meanwhile: the time between two of them is how long
the page's main thread was held (by a task, or tasks back to back, or a frame's layout and
paint), and the longest from the reply's arrival to the indented body is kept. Then the memory
the window's processes (ostrel and WebKitWebProcess) and ostrel alone gained by the response 5 s
after it showed, the time from a click on Raw to the painted raw text and back on Pretty, and a
search typed into the indented body: for each key the time until the first match of that query
is painted, for the last key the time until its whole count shows, and the frame gaps while
typing. The goals' figures are one a round (the keys' p95 less that round's floor, the first
matches' p95), given as min / median / max. With --anchor, every round runs the other program
too, the two alternating (and which goes first alternates), and both are printed. With --threads,
each round also prints the CPU each thread of the window's processes took from Send to the
reply's arrival, from then to the indented body, during the longest gap between frames before
the arrival and after it, and from the search's first key to its first match. It measures; it never fails on a figure.

The programs keep Mesa's shader cache in the invoking user's own cache folder, as a person's
home keeps it from one start to the next; with --fresh-shaders they start with an empty one, as
on a new machine, and the first rounds then wait for the software renderer to compile its
shaders. On two cores, pin the window and not the servers, which stand for other machines:
`scripts/with-services.sh taskset -c 0,1 python3 bench/desktop/api_page_bench.py ...`.

Keystrokes are not sent through WebDriver here: two of its text insertions in a row into the
CodeMirror URL field leave WebKitWebProcess spinning in this set-up. The page inserts them
itself, as typing does, through the browser's text insertion.
"""

import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps", "desktop", "tests", "e2e"))

from harness import Program, descendants, shader_cache  # noqa: E402
from journeys_api import Peer, click, prompt, type_code, value, wait_css, wait_status  # noqa: E402

# Records the gaps between frames of the idle window for `arguments[0]` ms.
IDLE_JS = r"""
const [ms, done] = [arguments[0], arguments[arguments.length - 1]];
const gaps = [];
const t0 = performance.now();
let last = t0;
const frame = (now) => {
  gaps.push(now - last);
  last = now;
  if (now - t0 < ms) requestAnimationFrame(frame); else done(gaps);
};
requestAnimationFrame(frame);
"""

# Types a key into the URL field every 100 ms for `arguments[0]` ms with no response shown:
# each key's time from when it is due until the frame after the page took it in (the floor of
# the keys typed during the load).
KEYS_JS = r"""
const [ms, done] = [arguments[0], arguments[arguments.length - 1]];
const url = document.querySelector('#api-url .cm-content');
url.focus();
const keys = [];
const t0 = performance.now();
let due = t0 + 100;
const key = () => {
  const at = due;
  const last = due + 100 - t0 > ms;
  document.execCommand('insertText', false, 'x');
  requestAnimationFrame(() => {
    keys.push(performance.now() - at);
    if (last) done(keys);
  });
  due += 100;
  if (!last) setTimeout(key, Math.max(0, due - performance.now()));
};
setTimeout(key, 100);
"""

# Records the moments of painted bodies and the gap between each two frames, in the page's
# clock, from Send until the indented body is on screen. Meanwhile a key is typed into the URL
# field every 100 ms: each key's time runs from when it is due until the frame after the page
# took it in (a key waits for the main thread like the timer does).
PROBE_JS = r"""
const probe = { frames: [], keys: [], tasks: [], sent: 0, arrived: 0, raw: 0, pretty: 0 };
window.__apiBench = probe;
const body = () => document.querySelector('[aria-label="Response body"]');
const url = document.querySelector('#api-url .cm-content');
url.focus();
// The reply is there when the program's reply envelope (with its long texts beside it) reaches
// the page's way in.
const inbound = window.__ostrelIpc;
window.__ostrelIpc = (envelope) => {
  if (!probe.arrived && envelope && envelope.kind === 'reply' && envelope.parcels) probe.arrived = performance.now();
  return inbound(envelope);
};
let last = performance.now();
const over = () => probe.pretty || document.querySelector('.api-response-error');
const watch = (now) => {
  probe.frames.push(now - last);
  last = now;
  const b = body();
  const lines = b ? Array.from(b.querySelectorAll('.body-line-text')).map((l) => l.textContent) : [];
  if (!probe.raw && lines.length > 0) probe.raw = performance.now();
  // The indented body begins with "{" alone on its first line, then an indented member.
  if (!probe.pretty && lines.length > 1 && lines[0] === '{' && lines[1].startsWith('  "')) probe.pretty = performance.now();
  if (!over()) requestAnimationFrame(watch);
  else window.__ostrelIpc = inbound;
};
// A chain of timers: each waits for the task ahead of it, so the time between two of them is
// how long the main thread was held (a task, or a frame's style, layout and paint). Kept as
// [start from Send, length] for each wait.
let tick = performance.now();
const timer = () => {
  const now = performance.now();
  probe.tasks.push([tick - probe.sent, now - tick]);
  tick = now;
  if (!over()) setTimeout(timer, 0);
};
probe.sent = performance.now();
document.querySelector('.api-send').click();
requestAnimationFrame(watch);
tick = performance.now();
setTimeout(timer, 0);
let due = probe.sent + 100;
const key = () => {
  if (over()) return;
  const at = due;
  document.execCommand('insertText', false, 'x');
  requestAnimationFrame(() => probe.keys.push(performance.now() - at));
  due += 100;
  setTimeout(key, Math.max(0, due - performance.now()));
};
setTimeout(key, 100);
"""

# Clicks the Raw view, waits for its painted text, then (after a pause) the Pretty view and its
# painted text: the time of each from the click.
SWITCH_JS = r"""
const done = arguments[arguments.length - 1];
const modes = document.querySelectorAll('input[name="api-body-mode"]');
const lines = () => Array.from(document.querySelectorAll('[aria-label="Response body"] .body-line-text')).map((l) => l.textContent);
const r = {};
const wait = (name, test, next) => {
  const at = performance.now();
  const frame = () => {
    const l = lines();
    if (test(l)) { r[name] = performance.now() - at; next(); }
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
};
modes[1].click();
// The window settles between the two, so that the second is not timed with the first's frames.
wait('raw', (l) => l.length > 0 && l[0].startsWith('{"rows"'), () => setTimeout(() => {
  modes[0].click();
  wait('pretty', (l) => l.length > 1 && l[0] === '{' && l[1].startsWith('  "'), () => done(r));
}, 500));
"""

# Types `word` into the body's search field, a key every 200 ms, and records the gaps between
# frames from the first key until the count of the last query is shown: a gap is how long the
# page's main thread was busy, so a key waits at most that long. For each key, the time until a
# match of that query is painted (or the count says there is none), null when the next key
# came first; for the last key, the time until its whole count shows. The value is set as
# typing does, through the input event.
SEARCH_JS = r"""
const [word, done] = [arguments[0], arguments[arguments.length - 1]];
const input = document.querySelector('.body-search-input');
const count = document.querySelector('.body-search-count');
const r = { gaps: [], first: [], settled: null };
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
const shown = (q) =>
  count.textContent === 'No matches' ||
  Array.from(document.querySelectorAll('[aria-label="Response body"] mark')).some((m) => m.textContent.toLowerCase() === q);
const key = () => {
  typed++;
  const q = word.slice(0, typed).toLowerCase();
  const at = performance.now();
  const slot = r.first.length;
  r.first.push(null);
  setValue.call(input, word.slice(0, typed));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const mine = typed;
  const look = () => {
    if (shown(q)) r.first[slot] = performance.now() - at;
    else if (mine === typed) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  if (typed < word.length) { setTimeout(key, 200); return; }
  // Settled once the count is whole and a match of this query is painted (or there is none).
  const settled = () => {
    const t = count.textContent;
    if ((/ of \d+$/.test(t) && shown(q)) || t === 'No matches') {
      r.settled = performance.now() - at;
      if (r.first[slot] === null) r.first[slot] = r.settled;
      done(r);
    }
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


def window_rss(p):
    """The resident memory of the window's processes, in MB: ostrel and its WebKitWebProcess,
    found among the descendants of the driver that started them."""
    root = p.driver.service.process.pid
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(pid), name))
    total = {"ostrel": 0.0, "web": 0.0}
    todo = [root]
    while todo:
        for pid, name in children.get(todo.pop(), []):
            todo.append(pid)
            kind = "ostrel" if name == "ostrel" else "web" if name.startswith("WebKitWebProces") else None
            if kind is None:
                continue
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total[kind] += int(line.split()[1]) / 1024
            except OSError:
                pass
    return total


class ThreadClock:
    """Samples, every few milliseconds, the CPU time of each thread of the window's processes
    (ostrel, the WebKit processes and the X server) from their schedstat, so that the CPU
    each took over a stretch of the page's clock can be told apart."""

    KINDS = ("ostrel", "WebKitWebProces", "WebKitNetworkPr", "Xvfb")

    def __init__(self, p):
        self.pids = [pid for pid in [p.xvfb.pid] + descendants(p.driver.service.process.pid)]
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)

    def names(self):
        found = {}
        for pid in self.pids:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name.startswith(self.KINDS):
                found[pid] = name
        return found

    def start(self):
        self.procs = self.names()
        self.thread.start()
        return self

    def sample(self):
        now = time.monotonic()
        cpu = {}
        for pid, pname in self.procs.items():
            try:
                tids = os.listdir("/proc/%d/task" % pid)
            except OSError:
                continue
            for tid in tids:
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                        ns = int(f.read().split()[0])
                    with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                        tname = f.read().strip()
                except (OSError, ValueError, IndexError):
                    continue
                cpu[(pname, int(tid), tname)] = ns
        self.samples.append((now, cpu))

    def run(self):
        while self.running:
            self.sample()
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sample()

    def between(self, t0, t1):
        """CPU ms of each thread from monotonic t0 to t1 (the samples nearest them)."""
        def at(t):
            return min(self.samples, key=lambda s: abs(s[0] - t))[1]
        a, b = at(t0), at(t1)
        return {key: (ns - a.get(key, 0)) / 1e6 for key, ns in b.items() if ns - a.get(key, 0) > 0}


def busiest(cpu, n=6):
    """The threads that took the most CPU, as "process/thread ms"."""
    top = sorted(cpu.items(), key=lambda kv: -kv[1])[:n]
    return ", ".join("%s/%s %.0f" % (key[0][:6], key[2], ms) for key, ms in top)


class Figures:
    def __init__(self):
        self.idle, self.idle_keys, self.raw, self.pretty, self.frames, self.keys = [], [], [], [], [], []
        self.memory, self.memory_searched, self.to_raw, self.to_pretty = [], [], [], []
        self.search_gaps, self.search_first, self.search_missed, self.search_ms = [], [], 0, []
        # One figure a round, for the goals: the longest hold of the main thread from the reply's
        # arrival to the indented body, the URL keys' p95 above that round's floor, the first
        # match's p95, and the growth of the window's processes and of ostrel alone.
        self.longest, self.keys_over, self.first_p95, self.ostrel_memory = [], [], [], []


def dense_body():
    """200,000 small objects on one line."""
    rows = ", ".join('{"id": %d, "name": "row %d"}' % (i, i) for i in range(200000))
    return ('{"rows": [' + rows + "]}").encode()


def open_new_request(p, base):
    """Readies a started window for a benchmark: a baseUrl variable naming the peer, the
    telemetry notice answered, and a new request of a new collection on screen."""
    ws = value(p.invoke("workspace_list"), "workspace_list")["activeWorkspaceId"]
    value(p.invoke("workspace_variable_create", {"workspaceId": ws, "input": {
        "key": "baseUrl", "value": base, "isSecret": False, "isEnabled": True}}), "variable")
    p.driver.refresh()
    wait_css(p, ".api-sidebar")
    click(p, "Turn it off", wait_css(p, "#telemetry-banner"))
    click(p, "Collection")
    prompt(p, "Bench")
    click(p, "Request")


def one_round(binary, peer, shots, n, fig, name):
    data = tempfile.mkdtemp(prefix="ostrel-api-page-bench-")
    program = Program(binary, os.path.join(data, "root"), shots or data)
    try:
        p = program.start()
        p.wait_visible("the page")
        open_new_request(p, peer.base)
        type_code(p, "#api-url", "{{baseUrl}}/big")
        p.driver.set_script_timeout(120)
        time.sleep(1)
        idle_clock = ThreadClock(p).start() if THREADS else None
        idle = p.driver.execute_async_script(IDLE_JS, 2000)
        if idle_clock:
            idle_clock.stop()
            print("%s round %d: CPU ms by thread, 2 s of the idle window: %s" %
                  (name, n + 1, busiest(idle_clock.between(idle_clock.samples[0][0], idle_clock.samples[-1][0]))),
                  flush=True)
        idle_keys = p.driver.execute_async_script(KEYS_JS, 2000)
        fig.idle.extend(idle)
        fig.idle_keys.extend(idle_keys)
        type_code(p, "#api-url", "{{baseUrl}}/big")
        before = window_rss(p)
        clock = ThreadClock(p).start() if THREADS else None
        sent_before = time.monotonic()
        p.driver.execute_script(PROBE_JS)
        sent_after = time.monotonic()
        done = "return window.__apiBench.pretty ? 'shown' : document.querySelector('.api-response-error') ? 'failed' : null;"
        p.wait_for("the indented body", lambda: p.driver.execute_script(done), 300)
        shown = time.monotonic()
        failed = p.driver.execute_script("const e = document.querySelector('.api-response-error'); return e && e.textContent;")
        if failed:
            raise SystemExit("the send failed: " + failed)
        if clock:
            clock.stop()
        wait_status(p)
        probe = p.driver.execute_script("return window.__apiBench;")
        fig.raw.append(probe["raw"] - probe["sent"])
        fig.pretty.append(probe["pretty"] - probe["sent"])
        fig.frames.extend(probe["frames"])
        fig.keys.extend(probe["keys"])
        # The holds of the main thread from the reply's arrival until the indented body showed.
        arrived = probe["arrived"] - probe["sent"]
        holds = [(at, ms) for at, ms in probe["tasks"] if at + ms >= arrived]
        longest = max((ms for _, ms in holds), default=float("nan"))
        fig.longest.append(longest)
        fig.keys_over.append(percentile(probe["keys"], 95) - percentile(idle_keys, 95))
        time.sleep(max(0.0, 5 - (time.monotonic() - shown)))
        after = window_rss(p)
        grown = (after["ostrel"] + after["web"]) - (before["ostrel"] + before["web"])
        fig.memory.append(grown)
        fig.ostrel_memory.append(after["ostrel"] - before["ostrel"])
        worst = sorted(holds, key=lambda h: -h[1])[:4]
        print("%s round %d: reply arrived %.0f ms after Send, raw body painted %.0f ms, indented body painted %.0f ms; "
              "longest main-thread hold since the reply %.0f ms (the longest at %s ms after Send); %d frames, gap p95 "
              "%.1f ms; %d URL keys, p95 %.0f ms against the floor's %.0f ms, worst %.0f ms; 5 s after, the window "
              "grew by %.0f MB (ostrel %+.0f, web process %+.0f)" %
              (name, n + 1, arrived, fig.raw[-1], fig.pretty[-1], longest,
               ", ".join("%.0f+%.0f" % h for h in sorted(worst)), len(probe["frames"]),
               percentile(probe["frames"], 95), len(probe["keys"]), percentile(probe["keys"], 95),
               percentile(idle_keys, 95), max(probe["keys"] or [float("nan")]), grown,
               after["ostrel"] - before["ostrel"], after["web"] - before["web"]), flush=True)
        if clock:
            # The page's clock against this one: Send was clicked between the two readings.
            origin = (sent_before + sent_after) / 2 - probe["sent"] / 1000
            at = lambda ms: origin + (probe["sent"] + ms) / 1000  # noqa: E731
            print("%s round %d: CPU ms by thread, Send to arrival (%.0f ms): %s" %
                  (name, n + 1, arrived, busiest(clock.between(at(0), at(arrived)))), flush=True)
            print("%s round %d: CPU ms by thread, arrival to indented body (%.0f ms): %s" %
                  (name, n + 1, fig.pretty[-1] - arrived, busiest(clock.between(at(arrived), at(fig.pretty[-1])))),
                  flush=True)
            # The longest gap between frames before the reply arrived and after, and who ran
            # meanwhile.
            t, gaps = 0.0, []
            for gap in probe["frames"]:
                t += gap
                gaps.append((t - gap, gap))
            for when, part in (("before", [g for g in gaps if g[0] + g[1] < arrived]),
                               ("since", [g for g in gaps if g[0] + g[1] >= arrived])):
                if part:
                    start, gap = max(part, key=lambda g: g[1])
                    print("%s round %d: longest frame gap %s arrival %.0f ms at %.0f ms after Send; CPU ms meanwhile: %s"
                          % (name, n + 1, when, gap, start, busiest(clock.between(at(start), at(start + gap)))),
                          flush=True)
        switched = p.driver.execute_async_script(SWITCH_JS)
        fig.to_raw.append(switched["raw"])
        fig.to_pretty.append(switched["pretty"])
        # The window settles from the switch back to Pretty first, so that painting the
        # indented rows is not timed with the search's first key.
        time.sleep(0.5)
        search_clock = ThreadClock(p).start() if THREADS else None
        search_from = time.monotonic()
        searched = p.driver.execute_async_script(SEARCH_JS, "row %d" % (12345 + n))
        if search_clock:
            search_clock.stop()
            if searched["first"] and searched["first"][0] is not None:
                print("%s round %d: CPU ms by thread, the search's first key to its first match (%.0f ms): %s" %
                      (name, n + 1, searched["first"][0],
                       busiest(search_clock.between(search_from, search_from + searched["first"][0] / 1000))), flush=True)
        first = [x for x in searched["first"] if x is not None]
        fig.search_gaps.extend(searched["gaps"])
        fig.search_first.extend(first)
        fig.first_p95.append(percentile(first, 95))
        fig.search_missed += sum(1 for x in searched["first"] if x is None)
        fig.search_ms.append(searched["settled"])
        time.sleep(2)
        searched_rss = window_rss(p)
        fig.memory_searched.append((searched_rss["ostrel"] + searched_rss["web"]) - (before["ostrel"] + before["web"]))
        print("%s round %d: Pretty -> Raw %.0f ms, Raw -> Pretty %.0f ms; search: first match per key %s ms, "
              "the last key's count after %.0f ms, longest frame %.1f ms; window grew by %.0f MB with the search"
              % (name, n + 1, switched["raw"], switched["pretty"],
                 "/".join("-" if x is None else "%.0f" % x for x in searched["first"]), searched["settled"],
                 max(searched["gaps"]), fig.memory_searched[-1]), flush=True)
        if n == 0 and shots:
            program.shot("big-body-" + name)
    finally:
        program.stop()
        shutil.rmtree(data, ignore_errors=True)


def spread(values, unit="ms"):
    """min / median / max of one figure a round."""
    return "%.0f / %.0f / %.0f %s" % (min(values), statistics.median(values), max(values), unit)


def report(name, fig, size, rounds, what):
    med = statistics.median
    print("%s: %s (%d bytes), %d rounds:" % (name, what, size, rounds))
    print("  goals, one figure a round (min / median / max):")
    print("    longest main-thread hold from the reply's arrival to the indented body (goal: 50 ms or less): %s" %
          spread(fig.longest))
    print("    URL keys typed meanwhile, p95 above the same round's floor (goal: 50 ms or less): %s" %
          spread(fig.keys_over))
    print("    search, first match painted, p95 of the keys (goal: 50 ms or less): %s" % spread(fig.first_p95))
    print("    window's processes grown 5 s after showing (goal: 150 MB or less): %s" % spread(fig.memory, "MB"))
    print("    ostrel alone grown 5 s after showing (goal: given back): %s" % spread(fig.ostrel_memory, "MB"))
    print("  idle window frame gaps (the floor): median %.1f ms, p95 %.1f ms, worst %.1f ms" %
          (med(fig.idle), percentile(fig.idle, 95), max(fig.idle)))
    print("  URL keys with no response shown (the floor of keys during the load): median %.0f ms, p95 %.0f ms, "
          "worst %.0f ms" % (med(fig.idle_keys), percentile(fig.idle_keys, 95), max(fig.idle_keys)))
    print("  time to painted raw body:      median %.0f ms, worst %.0f ms" % (med(fig.raw), max(fig.raw)))
    print("  time to painted indented body: median %.0f ms, worst %.0f ms" % (med(fig.pretty), max(fig.pretty)))
    print("  frame gaps while it arrives and is laid out: %d frames, median %.1f ms, p95 %.1f ms, worst %.1f ms" %
          (len(fig.frames), med(fig.frames), percentile(fig.frames, 95), max(fig.frames)))
    if fig.keys:
        print("  URL keys typed meanwhile, due to painted: %d keys, median %.0f ms, p95 %.0f ms, worst %.0f ms" %
              (len(fig.keys), med(fig.keys), percentile(fig.keys, 95), max(fig.keys)))
    print("  window memory grown by the body with a search too: median %.0f MB" % med(fig.memory_searched))
    print("  view switch (goal: 50 ms or less): Pretty -> Raw median %.0f ms, worst %.0f ms; Raw -> Pretty median "
          "%.0f ms, worst %.0f ms" % (med(fig.to_raw), max(fig.to_raw), med(fig.to_pretty), max(fig.to_pretty)))
    first = fig.search_first
    print("  search, a key every 200 ms: first match painted median %s ms, p95 %s ms, %d keys with none before the "
          "next key; the last key's whole count after median %.0f ms; frames while typing median %.1f ms, p95 %.1f "
          "ms, worst %.1f ms" %
          ("%.0f" % med(first) if first else "-", "%.0f" % percentile(first, 95) if first else "-",
           fig.search_missed, med(fig.search_ms), med(fig.search_gaps), percentile(fig.search_gaps, 95),
           max(fig.search_gaps)))


THREADS = False

BODIES = {
    "long": "10 MiB JSON response on one line",
    "dense": "JSON response of 200,000 small objects on one line",
}


def main():
    args = sys.argv[1:]
    anchor = None
    if "--anchor" in args:
        i = args.index("--anchor")
        anchor = args[i + 1]
        del args[i:i + 2]
    global THREADS
    if "--threads" in args:
        args.remove("--threads")
        THREADS = True
    fresh = None
    if "--fresh-shaders" in args:
        args.remove("--fresh-shaders")
        fresh = tempfile.mkdtemp(prefix="ostrel-api-page-bench-shaders-")
    print("Mesa's shader cache: %s" % shader_cache(fresh) + (" (empty at the start)" if fresh else ""), flush=True)
    bodies = list(BODIES)
    if "--body" in args:
        i = args.index("--body")
        bodies = [args[i + 1]]
        del args[i:i + 2]
    binary = args[0]
    rounds = int(args[1]) if len(args) > 1 else 3
    shots = args[2] if len(args) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    peer = Peer()
    programs = [("ours", binary)] + ([("anchor", anchor)] if anchor else [])
    try:
        for kind in bodies:
            peer.big = dense_body() if kind == "dense" else None
            size = len(peer.big_body())
            figures = {name: Figures() for name, _ in programs}
            for n in range(rounds):
                # The two alternate, and which goes first alternates too.
                for name, b in programs if n % 2 == 0 else list(reversed(programs)):
                    one_round(b, peer, shots, n, figures[name], name)
            with open("/proc/loadavg") as f:
                print("load average: " + " ".join(f.read().split()[:3]))
            for name, _ in programs:
                report(name, figures[name], size, rounds, BODIES[kind])
        return 0
    finally:
        peer.server.shutdown()
        if fresh:
            shutil.rmtree(fresh, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
