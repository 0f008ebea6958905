#!/usr/bin/env python3
"""Journeys through the real ostrel window under Xvfb, driven by WebKitWebDriver.

Usage: journeys.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

Each step saves a screenshot into the screenshot folder. Exits 1 on the first failure.
"""

import base64
import http.server
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from harness import Program, check, fetch_bytes, journey_args, run_journeys, verdict

ACL = "Command %s not allowed by ACL"


def serve_remote_page():
    """An HTTP server on loopback with one page: a remote origin for the window."""
    page = b"<!doctype html><title>remote</title><p>a page from elsewhere</p>"

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def step_window_shows_page(p):
    p.wait_visible()
    check(p.driver.current_url.startswith("ostrel-app://"), "page served from %s" % p.driver.current_url)
    size = p.driver.execute_script("return [window.innerWidth, window.innerHeight]")
    check(size == [1280, 820], "inner size %r, want 1280x820" % (size,))
    p.shot("window-shows-page")


def step_policy_holds(p):
    r = p.run("try { return eval('1 + 1'); } catch (e) { return 'refused: ' + e.name; }")
    check(r == "refused: EvalError", "eval must be refused, got %r" % (r,))
    r = p.run("const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
              "document.body.appendChild(s); return window.inlineRan === 1;")
    check(r is False, "an inline script ran")
    # The policy also travels as a response header, so it holds for every page served.
    policy = p.run("const r = await fetch('index.html'); return r.headers.get('content-security-policy');")
    check(isinstance(policy, str) and "script-src 'self'" in policy and "unsafe" not in policy,
          "served policy header %r" % (policy,))
    p.shot("policy-holds")


def step_assets_byte_for_byte(p, dist, br_dir):
    files = []
    for root, _, names in os.walk(dist):
        for n in names:
            files.append(os.path.relpath(os.path.join(root, n), dist))
    check(files, "no files in %s" % dist)
    for rel in sorted(files):
        want = subprocess.run(["brotli", "-d", "-c", os.path.join(br_dir, rel + ".br")], check=True,
                              capture_output=True).stdout
        with open(os.path.join(dist, rel), "rb") as f:
            check(f.read() == want, "%s: brotli -d of the embedded stream differs from the build output" % rel)
        got = fetch_bytes(p, rel.replace(os.sep, "/"))
        check(got["status"] == 200, "%s: status %r" % (rel, got["status"]))
        check(got["body"] == want, "%s: served %d bytes differ from brotli -d (%d bytes)" % (
            rel, len(got["body"]), len(want)))
    # Routes of the page and "/" fall back to its entry page.
    with open(os.path.join(dist, "index.html"), "rb") as f:
        index = f.read()
    for route in ("/", "/no/such/route", "/settings/"):
        got = fetch_bytes(p, route)
        check(got["body"] == index, "%s did not fall back to index.html" % route)
        check(got["type"].startswith("text/html"), "%s served as %r" % (route, got["type"]))
    print("assets: %d files byte-identical" % len(files))
    p.shot("assets")


def step_workspaces_through_a_command(p):
    r = p.invoke("workspace_list")
    check(r.get("ok") is True, "workspace_list: %r" % (r,))
    state = r["value"]
    names = [w["name"] for w in state["workspaces"]]
    check(len(names) >= 1 and state["activeWorkspaceId"] in [w["id"] for w in state["workspaces"]],
          "workspace_list: %r" % (state,))
    print("workspaces:", names)
    p.shot("workspaces-listed")
    return state["activeWorkspaceId"]


def terminal_data(message):
    """The terminal bytes of a frame as a channel without a stream and the window event carry
    it ({"frame": base64}); None for anything else."""
    if not isinstance(message, dict) or not isinstance(message.get("frame"), str):
        return None
    frame = base64.b64decode(message["frame"])
    at = 1 + frame[0]
    return frame[at + 2 + frame[at]:]


def data_contains(payloads, needle):
    return any(needle.encode() in (terminal_data(m) or b"") for m in payloads)


def step_terminal_output(p, workspace):
    """Terminal output reaches the page as the window event until the page registers a
    channel, then on the channel only."""
    host, port = os.environ.get("OSTREL_TEST_SSH_HOST"), os.environ.get("OSTREL_TEST_SSH_PORT")
    if not port:
        check(os.environ.get("CI") != "true", "OSTREL_TEST_SSH_PORT is not set (run under scripts/with-services.sh)")
        print("skipped: no test sshd (run under scripts/with-services.sh)")
        return
    saved = p.invoke("ssh_connection_save", {"input": {
        "workspaceId": workspace, "name": "journey", "host": host, "port": int(port),
        "username": os.environ.get("OSTREL_TEST_SSH_USER", ""), "authKind": "private-key",
        "keyPath": os.path.join(os.environ["OSTREL_TEST_SSH_KEY_DIR"], "id_ed25519")}})
    check(saved.get("ok") is True, "ssh_connection_save: %r" % (saved,))
    p.run("await t.invoke('event:listen', { event: 'ssh://terminal-data' });")
    summary = p.invoke("ssh_session_connect", {"input": {
        "workspaceId": workspace, "connectionId": saved["value"]["id"], "cols": 120, "rows": 30}})
    check(summary.get("ok") is True, "ssh_session_connect: %r" % (summary,))
    session = summary["value"]["sessionId"]

    def send(text):
        r = p.invoke("ssh_session_input", {"input": {"workspaceId": workspace, "sessionId": session, "data": text}})
        check(r.get("ok") is True, "ssh_session_input: %r" % (r,))

    send("echo event-$((40+2))\n")
    p.wait_for("terminal output as the event", lambda: data_contains(
        p.run("return t.events.get('ssh://terminal-data') || [];"), "event-42"))
    p.shot("terminal-event")

    channel = p.run("return t.channel();")
    r = p.invoke("ssh_register_terminal_channel", {"channel": {"__channel": channel}})
    check(r.get("ok") is True and r.get("value") is None, "ssh_register_terminal_channel: %r" % (r,))
    send("echo channel-$((40+3))\n")
    p.wait_for("terminal output on the channel", lambda: data_contains(
        p.run("return t.channels.get(args[0]);", channel), "channel-43"))
    check(not data_contains(p.run("return t.events.get('ssh://terminal-data') || [];"), "channel-43"),
          "output went to the event although a channel is registered")
    p.shot("terminal-channel")
    closed = p.invoke("ssh_session_close", {"input": {"workspaceId": workspace, "sessionId": session}})
    check(closed.get("ok") is True, "ssh_session_close: %r" % (closed,))


def step_refusals(p):
    cases = [
        # (call, args, expected error text)
        ("window:set_title", {"title": "x"}, ACL % "window:set_title"),
        ("window:hide", {}, ACL % "window:hide"),
        ("opener:open_path", {"path": "/etc/passwd"}, ACL % "opener:open_path"),
        ("no_such_command", {}, "Command no_such_command not found"),
        ("tray:new", {}, "plugin tray not found"),
        ("window:scale_factor", {}, "Command scale_factor not found"),
        ("window:is_maximized", {}, None),
    ]
    for cmd, args, want in cases:
        r = p.invoke(cmd, args)
        if want is None:
            check(r.get("ok") is True, "%s: %r" % (cmd, r))
        else:
            check(r.get("ok") is False and r.get("error") == want, "%s: want %r, got %r" % (cmd, want, r))
    r = p.invoke("opener:open_url", {"url": "file:///etc/passwd"})
    check(r.get("ok") is False and "file:///etc/passwd" in str(r.get("error")), "file URL opened: %r" % (r,))
    p.shot("refusals")


def step_remote_origin_refused(p, server):
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    p.driver.get(url)
    check(p.driver.title == "remote", "remote page did not load")
    for cmd in ("workspace_list", "window:show"):
        r = p.invoke(cmd)
        check(r.get("ok") is False and r.get("error") == ACL % cmd, "remote %s: %r" % (cmd, r))
        p.run("const line = document.createElement('p'); line.textContent = args[0]; document.body.append(line);",
              "%s answered: %s" % (cmd, r.get("error")))
    p.shot("remote-origin-refused")
    p.driver.get("ostrel-app://main/")
    p.wait_for("our page again", lambda: p.invoke("window:is_visible").get("ok") is True)


def step_file_dialog_test_setting(p, picked):
    r = p.invoke("dialog:open", {"title": "Open", "multiple": True})
    check(r.get("ok") is True and r.get("value") == picked, "dialog:open: %r" % (r,))
    r = p.invoke("dialog:save", {"title": "Save", "defaultPath": "/tmp/out.json"})
    check(r.get("ok") is True and r.get("value") == picked[0], "dialog:save: %r" % (r,))


def step_second_launch(p, binary):
    """A second launch hands its link over while another process holds the database's write
    lock, with the data folder spelled with a trailing "/": the link arrives all the same."""
    url = "ostrel://auth/callback?code=abc123&state=xyz"
    p.run("await t.invoke('event:listen', { event: 'deep-link://new-url' });")
    env = dict(p.env)
    env["OSTREL_DATA_DIR"] = p.env["OSTREL_DATA_DIR"] + "/"
    lock = sqlite3.connect(os.path.join(p.env["OSTREL_DATA_DIR"], "ostrel.sqlite"), isolation_level=None)
    try:
        lock.execute("BEGIN IMMEDIATE")
        started = time.time()
        second = subprocess.run([binary, url], env=env, capture_output=True, timeout=60)
        lock.execute("ROLLBACK")
    finally:
        lock.close()
    check(second.returncode == 0, "second launch exited %d: %s" % (second.returncode, second.stderr[-2000:]))
    print("second launch returned in %.2f s" % (time.time() - started))
    got = p.wait_for("the deep link event", lambda: p.run(
        "return t.events.get('deep-link://new-url') || null;"))
    check(got == [[url]], "deep link events %r" % (got,))
    r = p.invoke("deep_link:get_current")
    check(r.get("value") == [url], "deep_link:get_current: %r" % (r,))
    check(p.invoke("window:is_visible").get("value") is True, "window not shown after a second launch")
    p.wait_for("focus", lambda: p.invoke("window:is_focused").get("value") is True)
    p.shot("second-launch")


def step_commands_beside_waiting_sends(p, workspace):
    """Eight sends to a server that takes them and never answers (a send has no time-out by
    default) wait as long as it stays silent; the workspace list and a script's stop are
    answered all the same, while every send still waits."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    url = "http://127.0.0.1:%d/" % listener.getsockname()[1]
    ids = ["silent-%d" % i for i in range(8)]
    try:
        p.run("""window.__silentAnswers = 0;
for (const id of args[2]) {
  t.invoke("api_send_request_v2", { executionId: id, input: { workspaceId: args[0], method: "GET", url: args[1],
    headers: [], query: [], bodyKind: "none" } }).then(() => window.__silentAnswers++);
}
return 1;""", workspace, url, ids)
        p.wait_for("eight sends at the silent server", lambda: len(held) >= 8)
        listed = p.invoke("workspace_list")
        check(listed.get("ok") is True, "workspace_list beside the sends: %r" % (listed,))
        stopped = p.invoke("database_script_stop", {"workspaceId": workspace, "runId": "no-such-run"})
        check(stopped.get("kind") == "reply", "database_script_stop beside the sends: %r" % (stopped,))
        check(p.run("return window.__silentAnswers;") == 0, "a send to the silent server was answered")
        p.shot("commands-beside-waiting-sends")
    finally:
        for execution in ids:
            p.invoke("api_cancel_request", {"executionId": execution})
        p.wait_for("the cancelled sends answered", lambda: p.run("return window.__silentAnswers;") == 8)
        listener.close()
        for conn in held:
            conn.close()


def program_pid(p):
    """The window's own process, among those the driver started."""
    pid = p.pid()
    if pid is None:
        raise AssertionError("no %s process below the driver" % os.path.realpath(p.binary))
    return pid


def step_second_launch_beside_a_stopped_window(p, binary):
    """A second launch beside a window that does not answer (stopped) says so within 10 s."""
    pid = program_pid(p)
    os.kill(pid, signal.SIGSTOP)
    try:
        started = time.time()
        second = subprocess.run([binary, "ostrel://auth/callback?state=stopped"], env=p.env, capture_output=True,
                                timeout=60)
        took = time.time() - started
    finally:
        os.kill(pid, signal.SIGCONT)
    text = second.stderr.decode(errors="replace")
    print("second launch beside a stopped window: status %d in %.2f s" % (second.returncode, took))
    check(second.returncode == 1 and "The running Ostrel does not answer." in text,
          "second launch exited %d: %s" % (second.returncode, text[-2000:]))
    check(took < 10, "the second launch took %.1f s" % took)
    p.wait_for("the window answers again", lambda: p.invoke("window:is_visible").get("value") is True)


def main():
    binary, dist, br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-journey-")
    picked = [os.path.join(data, "picked one.json"), os.path.join(data, "two.json")]
    program = Program(binary, os.path.join(data, "root"), shots,
                      {"OSTREL_TEST_DIALOG_PATHS": json.dumps(picked)})
    server = serve_remote_page()
    state = {}
    passed = run_journeys(program, [
        ("the window shows the page", lambda: step_window_shows_page(program)),
        ("the page lists workspaces through a command",
         lambda: state.update(workspace=step_workspaces_through_a_command(program))),
        ("terminal output: the event, then the page's channel",
         lambda: step_terminal_output(program, state["workspace"])),
        ("the content security policy holds", lambda: step_policy_holds(program)),
        ("every asset is served byte for byte", lambda: step_assets_byte_for_byte(program, dist, br_dir)),
        ("refused and unknown calls", lambda: step_refusals(program)),
        ("a remote origin is refused", lambda: step_remote_origin_refused(program, server)),
        ("file dialogs answer from the test setting", lambda: step_file_dialog_test_setting(program, picked)),
        ("a second launch hands over its deep link", lambda: step_second_launch(program, binary)),
        ("quick commands beside sends that wait", lambda: step_commands_beside_waiting_sends(program, state["workspace"])),
        ("a second launch beside a window that does not answer",
         lambda: step_second_launch_beside_a_stopped_window(program, binary)),
    ])
    server.shutdown()
    if passed:
        # Closing the window keeps its size and place for the next start.
        state_file = os.path.join(data, "root", ".window-state.json")
        try:
            with open(state_file) as f:
                saved = json.load(f)["main"]
            check(saved["width"] >= 1040 and saved["height"] >= 680, "window state %r" % (saved,))
            print("window state:", saved)
        except Exception:
            traceback.print_exc()
            passed = False
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
