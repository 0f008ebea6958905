#!/usr/bin/env python3
"""Journeys of the API client through the real ostrel window under Xvfb.

Usage: journeys_api.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>

A request is built in the editor (a variable, an auth secret, a multipart file), sent to an
HTTP server of the journey and checked on arrival; scripts set a variable and run a test; a
send is cancelled; history is read; a Postman collection and an OpenAPI document with $refs
are imported and sent; exports are checked with Postman's runner and OpenAPI tools. Exits 1
on the first failure.
"""

import email.parser
import email.policy
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from harness import Program, check, journey_args, run_journeys, verdict

CANARY = "canary-secret-7f3a91"
FILE_TEXT = "first line of the picked file\nsecond line\n"
SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
NODE_MODULES = os.path.join(SOURCE_ROOT, "build", "node", "node_modules")


IMAGE_SIZE = (48, 30)
# Text of a long response body: several hundred kilobytes, with two- to four-byte characters.
LONG_TEXT = "\u00e9\u20ac\U0001f600 line " * 25000
IMAGE_COLOUR = (200, 40, 120)


def png(width, height, rgb):
    """A PNG of one colour, made by hand: the journey needs no imaging library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Peer:
    """An HTTP server on loopback that keeps every request it is sent."""

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        self.big = None
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with peer.lock:
                    peer.received.append({"method": self.command, "path": self.path,
                                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
                if self.path.startswith("/slow"):
                    time.sleep(8)
                if self.path.startswith("/toobig"):
                    # Declares one byte over the send's 10 MiB cap and sends nothing more.
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(10 * 1024 * 1024 + 1))
                    self.end_headers()
                    self.close_connection = True
                    return
                if self.path.startswith("/big"):
                    out, kind = peer.big_body(), "application/json"
                elif self.path.startswith("/long"):
                    out, kind = json.dumps({"text": LONG_TEXT, "z": 1}, ensure_ascii=False).encode(), "application/json"
                elif self.path.startswith("/image"):
                    out, kind = png(*IMAGE_SIZE, IMAGE_COLOUR), "image/png"
                else:
                    out = json.dumps({"ok": True, "method": self.command, "path": self.path,
                                      "items": [{"id": i, "name": "item %d" % i} for i in range(40)]}).encode()
                    kind = "application/json"
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(out)))
                    self.end_headers()
                    self.wfile.write(out)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def big_body(self):
        """10 MiB of JSON on one line, as large as the send takes (its cap is 10 MiB)."""
        if self.big is None:
            head, tail, limit = b'{"rows": [', b"]}", 10 * 1024 * 1024
            rows, size = [], len(head) + len(tail)
            while True:
                row = json.dumps({"id": len(rows), "name": "row %d" % len(rows), "tags": ["a", "b", "c"],
                                  "note": "x" * 60}).encode()
                if size + len(row) + 2 > limit:
                    break
                rows.append(row)
                size += len(row) + 2
            self.big = head + b", ".join(rows) + tail
        return self.big

    def last(self, prefix):
        with self.lock:
            for r in reversed(self.received):
                if r["path"].startswith(prefix):
                    return r
        return None


# ---- page helpers ----

def css(p, selector):
    return p.driver.find_element(By.CSS_SELECTOR, selector)


def wait_css(p, selector, timeout=30):
    return p.wait_for(selector, lambda: (p.driver.find_elements(By.CSS_SELECTOR, selector) or [None])[0], timeout)


def gone(p, selector):
    """Whether nothing matches; asked in the page, so an element that goes meanwhile is no error."""
    return p.driver.execute_script("return !document.querySelector(arguments[0]);", selector)


def button(p, text, within=None):
    root = within or p.driver
    xpath = ".//button[normalize-space()=%s]" % json.dumps(text, ensure_ascii=False)

    def shown():
        try:
            return [b for b in root.find_elements(By.XPATH, xpath) if b.is_displayed()]
        except WebDriverException:
            return None  # the page redrew the buttons while they were read; look again
    return p.wait_for("button %r" % text, shown)[0]


def click(p, text, within=None):
    button(p, text, within).click()


def tree_item(p, name, within=30):
    xpath = "//li[@role='treeitem']//span[contains(@class,'api-tree-name') and normalize-space()=%s]/.." % json.dumps(name, ensure_ascii=False)
    return p.wait_for("tree item %r" % name, lambda: (p.driver.find_elements(By.XPATH, xpath) or [None])[0], within)


def type_code(p, selector, text):
    """Replaces what a CodeMirror field holds with text through the browser's own text
    insertion, and checks what the field holds then."""
    wait_css(p, selector + " .cm-content")
    ok = p.driver.execute_script(
        "const f = document.querySelector(arguments[0] + ' .cm-content'); f.focus();"
        "document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[1]);"
        "return Array.from(f.querySelectorAll('.cm-line')).map(l => l.textContent).join('\\n');", selector, text)
    check(ok == text, "%s holds %r after typing %r" % (selector, ok, text))


def code_text(p, selector):
    return p.driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0] + ' .cm-line')).map(l => l.textContent).join('\\n');",
        selector)


def body_lines(p, label="Response body"):
    """The texts of the body lines in the page, in order (only those laid out in view)."""
    return p.driver.execute_script(
        "const b = document.querySelector('[aria-label=\"' + arguments[0] + '\"]'); if (!b) return [];"
        "const rows = Array.from(b.querySelectorAll('.body-line'));"
        "rows.sort((x, y) => Number(x.querySelector('.body-line-number').textContent) -"
        " Number(y.querySelector('.body-line-number').textContent));"
        "return rows.map((r) => r.querySelector('.body-line-text').textContent);", label)


def prompt(p, value):
    field = wait_css(p, ".modal input.input")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(value)
    field.send_keys(Keys.ENTER)
    p.wait_for("the dialog to close", lambda: gone(p, ".modal"))


def section(p, label):
    click(p, label, css(p, ".api-editor .api-sections"))


def response_part(p, label):
    tab = p.wait_for("response part %s" % label, lambda: [
        b for b in p.driver.find_elements(By.CSS_SELECTOR, ".api-response .api-section-tab")
        if b.text.strip().startswith(label)])
    tab[0].click()


def wait_status(p, want="200"):
    badge = p.wait_for("a response", lambda: (p.driver.find_elements(By.CSS_SELECTOR, "#api-status") or [None])[0], 60)
    check(badge.text.startswith(want), "status badge %r" % badge.text)
    return badge


def value(reply, what):
    check(reply.get("ok") is True, "%s: %r" % (what, reply))
    return reply["value"]


def menu_action(p, node_name, label):
    row = tree_item(p, node_name).find_element(By.XPATH, "./..")
    p.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", row)
    menu = row.find_element(By.CSS_SELECTOR, ".api-tree-menu")
    p.driver.execute_script("arguments[0].click()", menu)
    item = p.wait_for("menu item %s" % label, lambda: [
        m for m in row.find_elements(By.CSS_SELECTOR, "[role^='menuitem']") if m.get_attribute("textContent").strip() == label])
    item[0].click()


# ---- steps ----

def step_open_area(p, state):
    p.wait_visible("the page")
    ws = value(p.invoke("workspace_list"), "workspace_list")["activeWorkspaceId"]
    state["ws"] = ws
    value(p.invoke("workspace_variable_create", {"workspaceId": ws, "input": {
        "key": "baseUrl", "value": state["peer"].base, "isSecret": False, "isEnabled": True}}), "variable")
    env = value(p.invoke("workspace_environment_create", {"workspaceId": ws, "name": "Local"}), "environment")
    value(p.invoke("workspace_environment_set_active", {"workspaceId": ws, "environmentId": env["id"]}), "activate")
    state["env"] = env["id"]
    p.driver.refresh()
    wait_css(p, ".api-sidebar")
    # The first-start telemetry notice lies over the foot of the page: answer it first.
    click(p, "Turn it off", wait_css(p, "#telemetry-banner"))
    p.wait_for("the telemetry notice to go", lambda: gone(p, "#telemetry-banner"))
    wait_css(p, ".api-tree-empty")
    p.shots("api-empty")


def step_build_and_send(p, state):
    peer = state["peer"]
    click(p, "Collection")
    prompt(p, "Journey")
    tree_item(p, "Journey")
    click(p, "Request")
    name = wait_css(p, ".api-name")
    name.send_keys(Keys.CONTROL, "a")
    name.send_keys("Upload a file")
    p.driver.execute_script(
        "const s = document.querySelector('.api-method'); s.value = 'POST'; s.dispatchEvent(new Event('change', {bubbles: true}));")
    # The editor's own styles reach the page under its content security policy.
    layout = p.driver.execute_script(
        "const e = document.querySelector('#api-url .cm-editor'); const s = getComputedStyle(e);"
        "return [s.display, s.flexDirection, getComputedStyle(e.querySelector('.cm-content')).whiteSpace];")
    check(layout == ["flex", "column", "pre"], "the URL editor is not styled: %r" % (layout,))
    type_code(p, "#api-url", "{{baseUrl}}/echo/upload")
    mark = wait_css(p, "#api-url .cm-variable")
    check(mark.text == "{{baseUrl}}", "variable mark %r" % mark.text)
    # The resolved URL shows while the pointer is over the field.
    p.driver.execute_script("document.querySelector('.api-url').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))")
    resolved = p.wait_for("the resolved URL", lambda: p.driver.execute_script(
        "const r = document.querySelector('.api-url-resolved .mono'); return r ? r.textContent : null;"))
    check(resolved == peer.base + "/echo/upload", "resolved %r" % resolved)

    section(p, "Auth")
    p.driver.execute_script(
        "const s = document.querySelector('[aria-label=\"Auth kind\"]'); s.value = 'bearer';"
        "s.dispatchEvent(new Event('change', {bubbles: true}));")
    token = wait_css(p, "#api-auth-token")
    check(token.get_attribute("type") == "password", "the token is masked")
    token.send_keys(CANARY)

    section(p, "Body")
    css(p, "input[name='api-body-kind'][value='multipart-form-data']").click()
    click(p, "Text part")
    css(p, "[aria-label='Part name 1']").send_keys("note")
    css(p, "[aria-label='Part value 1']").send_keys("hello")
    click(p, "File part")
    css(p, "[aria-label='Part name 2']").send_keys("doc")
    css(p, "[aria-label='Choose file for part 2']").click()
    p.wait_for("the picked file", lambda: "exchange.json" in (p.driver.execute_script(
        "const n = document.querySelector('.part-file-name'); return n ? n.textContent : '';") or ""))
    p.shots("request-built")

    # Ctrl+Enter in the editor sends.
    css(p, ".api-name").send_keys(Keys.CONTROL, Keys.ENTER)
    wait_status(p)
    got = peer.last("/echo/upload")
    check(got is not None and got["method"] == "POST", "nothing arrived: %r" % (got,))
    check(got["headers"].get("authorization") == "Bearer " + CANARY, "auth header %r" % got["headers"].get("authorization"))
    kind = got["headers"].get("content-type", "")
    check(kind.startswith("multipart/form-data"), "content type %r" % kind)
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + kind.encode() + b"\r\n\r\n" + got["body"])
    parts = {part.get_param("name", header="content-disposition"): part for part in message.iter_parts()}
    check(set(parts) == {"note", "doc"}, "parts %r" % list(parts))
    check(parts["note"].get_content() == "hello", "text part %r" % parts["note"].get_content())
    check(parts["doc"].get_filename() == "exchange.json", "file name %r" % parts["doc"].get_filename())
    check(parts["doc"].get_payload(decode=True) == FILE_TEXT.encode(), "file part %r" % parts["doc"].get_payload(decode=True))
    wait_css(p, ".body-line")
    # The raw text shows first; the indented lines take its place once laid out.
    p.wait_for("the indented body", lambda: len(body_lines(p)) > 3)
    # The sent URL keeps the "?" of its empty query.
    check(body_lines(p)[:4] == ["{", '  "ok": true,', '  "method": "POST",', '  "path": "/echo/upload?",'],
          "the pretty body begins %r" % body_lines(p)[:4])
    p.shots("response-shown")

    # Ctrl+S saves it into the collection.
    css(p, ".api-name").send_keys(Keys.CONTROL, "s")
    tree_item(p, "Upload a file")
    p.wait_for("the saved state", lambda: gone(p, ".api-title-row .unsaved"))
    saved = value(p.invoke("api_saved_requests", {"workspaceId": state["ws"]}), "saved requests")
    check([r["name"] for r in saved] == ["Upload a file"], "saved %r" % [r["name"] for r in saved])
    check(saved[0]["bodyKind"] == "multipart-form-data" and "exchange.json" in saved[0]["body"], "saved body %r" % saved[0]["body"])


def step_scripts(p, state):
    section(p, "Scripts")
    type_code(p, "#api-pre-script", "console.log('before', pm.request.url);")
    type_code(p, "#api-post-script",
              "pm.environment.set('lastStatus', String(pm.response.code)); "
              "pm.test('answers 200', () => pm.expect(pm.response.code).to.equal(200)); "
              "pm.test('names the path', () => pm.expect(pm.response.json().path).to.equal('/nowhere'));")
    check("pm.environment.set('lastStatus'" in code_text(p, "#api-post-script"), "the script as typed")
    click(p, "Send")
    wait_status(p)
    response_part(p, "Tests")
    rows = p.wait_for("test results", lambda: p.driver.find_elements(By.CSS_SELECTOR, ".tests li"))
    results = [(r.find_element(By.CSS_SELECTOR, ".test-mark").text, r.find_element(By.CSS_SELECTOR, ".test-name").text)
               for r in rows]
    check(results == [("PASS", "answers 200"), ("FAIL", "names the path")], "tests %r" % results)
    p.shots("script-tests")
    response_part(p, "Console")
    line = wait_css(p, ".console li .console-text").text
    check(line.startswith("before"), "console %r" % line)
    envs = value(p.invoke("workspace_environments_list", {"workspaceId": state["ws"]}), "environments")
    variables = {v["key"]: v["value"] for e in envs if e["id"] == state["env"] for v in e["variables"]}
    check(variables.get("lastStatus") == "200", "environment after the script %r" % variables)
    p.shots("script-console")


def step_cancel(p, state):
    type_code(p, "#api-url", "{{baseUrl}}/slow")
    click(p, "Send")
    wait_css(p, ".api-response[aria-busy='true']")
    p.wait_for("the request at the server", lambda: state["peer"].last("/slow"))
    p.shots("send-in-flight")
    started = time.time()
    click(p, "Cancel", css(p, ".api-url-row"))
    error = wait_css(p, ".api-response-error", 10)
    check("API_CANCELLED" in error.text, "cancelled send shows %r" % error.text)
    check(time.time() - started < 5, "the cancel took %.1f s" % (time.time() - started))
    p.shots("send-cancelled")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def empty_reply_port():
    """A loopback server that reads a request and closes the connection without a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            try:
                conn.recv(65536)
            finally:
                conn.close()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def self_signed_port():
    """A loopback HTTPS server whose certificate is signed by itself."""
    import ssl
    folder = tempfile.mkdtemp(prefix="ostrel-api-journey-tls-")
    key, cert = os.path.join(folder, "self.key"), os.path.join(folder, "self.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    shutil.rmtree(folder, ignore_errors=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def step_send_failures(p, state):
    """A send that gets no response is told in a sentence of what happened and what to do, with
    the code as a detail, never the error's own code words."""
    cases = [
        ("http://127.0.0.1:%d/x" % closed_port(), "The request could not reach the server: ", "(NETWORK_ERROR)"),
        # The server was reached: its certificate was not trusted, or it closed without answering.
        ("https://127.0.0.1:%d/x" % self_signed_port(),
         "The server answered, but its TLS certificate is not trusted (SSL certificate problem: self-signed certificate)",
         "(NETWORK_ERROR)"),
        ("http://127.0.0.1:%d/x" % empty_reply_port(), "The server closed the connection without answering",
         "(HTTP_ERROR)"),
        ("{{journeyUndefined}}/x", 'The variable "journeyUndefined" is not defined. Define it in Workspace', "(VALIDATION_ERROR)"),
        ("http://", "The URL is not valid.", "(VALIDATION_ERROR · API_URL_INVALID)"),
        ("{{baseUrl}}/toobig", "The response is larger than the 10 MiB limit", "(API_RESPONSE_TOO_LARGE)"),
    ]
    for url, sentence, code in cases:
        type_code(p, "#api-url", url)
        click(p, "Send")
        seen = {}

        def told():
            seen["text"] = harness.text_of(p, ".api-response-error")
            return seen["text"] if sentence in seen["text"] else None
        try:
            shown = p.wait_for("the failure of %s" % url, told, 15)
        except harness.Failure:
            raise harness.Failure("the failure of %s reads %r" % (url, seen.get("text")))
        check(shown.endswith(code), "the failure of %s ends %r" % (url, shown))
        for words in ("API network error", "validation error:", "NETWORK_ERROR:", "API_RESPONSE_TOO_LARGE:",
                      "could not be made"):
            check(words not in shown, "the failure of %s shows %r: %r" % (url, words, shown))
    p.shots("send-too-large")
    type_code(p, "#api-url", "{{baseUrl}}/echo/upload")


def answers(p, seconds=10):
    """Whether the page runs a script within seconds (a page spinning in a loop never does)."""
    result = {}
    thread = threading.Thread(target=lambda: result.update(value=p.run("return 1")), daemon=True)
    thread.start()
    thread.join(seconds)
    return result.get("value") == 1


def step_url_typing(p, state):
    # Insertions one right after another, before the page has drawn a frame in between: the
    # field keeps every keystroke and the page stays responsive.
    for text in ("{{baseUrl}}/a", "{{baseUrl}}/b?x=1", "https://example.com/c"):
        type_code(p, "#api-url", text)
    field = css(p, "#api-url .cm-content")
    for key in ("/d", "{{baseUrl}}", "/e"):
        field.send_keys(key)
    check(answers(p), "the page stopped answering after typing into the URL field")
    want = "https://example.com/c/d{{baseUrl}}/e"
    check(code_text(p, "#api-url") == want, "the URL field holds %r" % code_text(p, "#api-url"))
    p.wait_for("the typed variable marked", lambda: css(p, "#api-url .cm-variable").text == "{{baseUrl}}")


def step_ctrl_tab_focus(p, state):
    """Ctrl+Tab puts the keyboard into the URL field of the API tab it shows."""
    first = harness.focus_state(p)["tab"]
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys("t").key_up(Keys.CONTROL).perform()
    fresh = p.wait_for("a new tab", lambda: (lambda t: t if t != first else None)(harness.focus_state(p)["tab"]))
    for _ in range(12):
        now = harness.ctrl_tab(p)
        if now["kind"] == "api":
            check(now["inUrl"] and "cm-content" in now["field"], "the URL field lacks the focus: %r" % now)
        if now["tab"] == first:
            break
    check(now["tab"] == first, "Ctrl+Tab never came back to the first tab: %r" % now)
    check(code_text(p, "#api-url") == "https://example.com/c/d{{baseUrl}}/e", "the first tab's URL: %r" % code_text(p, "#api-url"))
    # The new tab holds nothing: it closes without a question.
    css(p, "#" + fresh).click()
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys("w").key_up(Keys.CONTROL).perform()
    p.wait_for("the new tab closed", lambda: gone(p, "#" + fresh))
    if harness.focus_state(p)["tab"] != first:
        css(p, "#" + first).click()
    p.wait_for("the first tab on screen", lambda: harness.focus_state(p)["tab"] == first)


def step_image(p, state):
    type_code(p, "#api-url", "{{baseUrl}}/image")
    click(p, "Send")
    wait_status(p)
    # The picture is drawn from its bytes: its size, and a pixel of its colour.
    drawn = p.wait_for("the drawn image", lambda: p.driver.execute_script(
        "const c = document.querySelector('.image-preview canvas');"
        "if (!c || !c.dataset.natural) return null;"
        "const px = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;"
        "return [c.dataset.natural, Array.from(px).slice(0, 3)];"))
    check(drawn == ["%dx%d" % IMAGE_SIZE, list(IMAGE_COLOUR)], "the image drawn as %r" % (drawn,))
    size = css(p, ".api-response-head").text
    check("Size %d B" % len(png(*IMAGE_SIZE, IMAGE_COLOUR)) in size, "the image's size shown as %r" % size)
    p.shots("response-image")
    type_code(p, "#api-url", "{{baseUrl}}/echo/upload")


# Selects the body's rows from the start of row arguments[0] to the end of row arguments[1] and
# answers what a copy of the selection puts on the clipboard.
COPY_ROWS_JS = r"""
const rows = (n) => document.querySelector('[aria-label="Response body"] .body-line-text[data-row="' + n + '"]');
const [a, z] = [rows(arguments[0]), rows(arguments[1])];
const range = document.createRange();
range.setStart(a, 0);
range.setEnd(z, z.childNodes.length);
getSelection().removeAllRanges();
getSelection().addRange(range);
const data = new DataTransfer();
a.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
getSelection().removeAllRanges();
return data.getData('text/plain');
"""


def step_wide_row(p, state):
    # A line of thousands of characters is cut into rows, and of each only the part near the
    # view is laid out; a selection over the rows still copies the line whole.
    path = "/echo/" + "w" * 3000
    type_code(p, "#api-url", "{{baseUrl}}" + path)
    click(p, "Send")
    p.wait_for("the indented body", lambda: (body_lines(p)[3:4] or [""])[0].startswith('  "path": "/echo/w'))
    shown = body_lines(p)[3:5]
    check(all(len(row) < 1000 for row in shown), "wide rows laid out whole: %r" % [len(row) for row in shown])
    copied = p.driver.execute_script(COPY_ROWS_JS, 3, 4)
    # The echo's path keeps the "?" of the sent URL's empty query.
    check(copied == '  "path": "%s?",' % path,
          "copied %d characters: %r … %r" % (len(copied or ""), (copied or "")[:20], (copied or "")[-20:]))
    type_code(p, "#api-url", "{{baseUrl}}/echo/upload")


def step_long_body(p, state):
    # A body of hundreds of kilobytes reaches the page apart from the reply around it and is
    # shown whole, its UTF-8 intact.
    type_code(p, "#api-url", "{{baseUrl}}/long")
    # The text comes through the window's own load, a piece a message.
    check(p.driver.execute_script("return typeof window.__ostrelLoad;") == "function", "the window has no load of its own")
    p.driver.execute_script("const load = window.__ostrelLoad; window.__journeyLoads = [];"
                            "window.__ostrelLoad = (path, done) => { window.__journeyLoads.push(path); load(path, done); };")
    click(p, "Send")
    p.wait_for("the indented body", lambda: (body_lines(p)[1:2] or [""])[0].startswith('  "text": "\u00e9'))
    loads = p.driver.execute_script("return window.__journeyLoads;")
    check(any(path.startswith("/.parcel-piece/") for path in loads), "the text's pieces were not loaded: %r" % loads[:5])
    first = body_lines(p)[1]
    check(LONG_TEXT.startswith(first[len('  "text": "'):]), "the first row reads %r" % first[:40])
    # Its last rows, once scrolled to: the text's end, then the members after it.
    p.driver.execute_script(
        "const b = document.querySelector('[aria-label=\"Response body\"]'); b.scrollTop = b.scrollHeight;")
    last = p.wait_for("the body's end", lambda: (lambda rows: rows if rows[-1:] == ["}"] else None)(body_lines(p)))
    check(last[-2] == '  "z": 1', "the row before the end reads %r" % last[-2])
    check(last[-3].endswith('line ",') and LONG_TEXT.endswith(last[-3][:-2]), "the text ends as %r" % last[-3][-40:])
    type_code(p, "#api-url", "{{baseUrl}}/echo/upload")


def step_history(p, state):
    click(p, "History")
    rows = p.wait_for("history rows", lambda: p.driver.find_elements(By.CSS_SELECTOR, ".api-history-row"))
    check(len(rows) >= 2, "history rows %d" % len(rows))
    texts = [r.get_attribute("textContent") for r in rows]
    upload = [r for r, t in zip(rows, texts) if "/echo/upload" in t]
    check(upload, "no history row for the upload: %r" % texts)
    upload[-1].click()
    detail = wait_css(p, ".api-history-detail .history-title").get_attribute("textContent")
    check("/echo/upload" in detail, "history detail %r" % detail)
    wait_css(p, ".api-history-detail .body-line")
    page = p.driver.execute_script("return document.querySelector('.api-history-detail').textContent")
    check(CANARY not in page, "the auth secret shows in the history detail")
    p.shots("history-detail")
    click(p, "Back to the editor")
    click(p, "Collections")


ENV_SECRET = "env-secret-52c8e0"


def env_values(p):
    """(type, value) of each value field of the environment editor, in order."""
    return p.driver.execute_script(
        "return Array.from(document.querySelectorAll('[aria-label=\"Environment variables\"] input[aria-label^=\"Value\"]'))"
        ".map((i) => [i.type, i.value]);")


def step_environments(p, state):
    value(p.invoke("workspace_environment_variable_create", {"workspaceId": state["ws"], "environmentId": state["env"], "input": {
        "key": "apiKey", "value": ENV_SECRET, "isSecret": True, "isEnabled": True}}), "secret variable")
    click(p, "Environments", css(p, ".api-sidebar-tabs"))
    row = p.wait_for("the environment row", lambda: p.driver.execute_script(
        "return Array.from(document.querySelectorAll('.api-environment-row'))"
        ".find((r) => r.querySelector('.api-environment-name').textContent === 'Local') || null;"))
    marks = p.driver.execute_script("return arguments[0].querySelector('.badge-active')?.textContent ?? null;", row)
    check(marks == "active", "the active environment is marked: %r" % marks)
    row.click()
    wait_css(p, ".api-environment-editor")
    # The flat record does not say which values are secret: all of them are masked.
    shown = p.wait_for("the variables", lambda: env_values(p) if len(env_values(p)) >= 2 else None)
    check(all(kind == "password" for kind, _ in shown), "values shown unmasked: %r" % [k for k, _ in shown])
    check(ENV_SECRET not in p.driver.execute_script("return document.body.innerText"), "the secret is in the page's text")
    p.shots("environment-masked")
    click(p, "Reveal values")
    shown = env_values(p)
    check(all(kind == "text" for kind, _ in shown) and ENV_SECRET in [v for _, v in shown], "revealed values %r" % shown)
    p.shots("environment-revealed")
    # A new row, saved: the secret variable keeps its flag, as the update carries it by key.
    before = len(env_values(p))
    click(p, "Add", css(p, ".api-environment-editor"))
    # The new row is drawn on the page's next render, not within the click.
    count = p.wait_for("the new row", lambda: (lambda n: n if n > before else None)(len(env_values(p))))
    css(p, "[aria-label='Environment variables'] [aria-label='Key %d']" % count).send_keys("region")
    css(p, "[aria-label='Environment variables'] [aria-label='Value %d']" % count).send_keys("eu")
    click(p, "Save", css(p, ".api-environment-actions"))
    # Save stays off (aria-disabled: it keeps the keyboard) while the save is under way and once
    # nothing differs; the editor's other actions come back once it has been stored and read again.
    p.wait_for("the saved environment", lambda: button(p, "Save", css(p, ".api-environment-actions")).get_attribute("aria-disabled") == "true"
               and button(p, "Delete", css(p, ".api-environment-editor")).is_enabled())
    envs = value(p.invoke("workspace_environments_list", {"workspaceId": state["ws"]}), "environments")
    local = [e for e in envs if e["id"] == state["env"]][0]
    stored = {v["key"]: (v["value"], v["isSecret"]) for v in local["variables"]}
    check(stored.get("region") == ("eu", False) and stored.get("apiKey") == (ENV_SECRET, True),
          "the environment as stored %r" % {k: (v[0] if k != "apiKey" else "…", v[1]) for k, v in stored.items()})
    click(p, "Back to the editor")
    click(p, "Collections", css(p, ".api-sidebar-tabs"))


def tab_and_record(p):
    """[the selected tab's title, what its panel shows ("environment", "request" with its name, or
    "nothing"), or None while it is drawn]."""
    return p.driver.execute_script(
        "const title = document.querySelector('.tab-selected .tab-title')?.textContent ?? '';"
        "if (document.querySelector('#tab-panel .api-environment-editor')) return [title, 'environment'];"
        "const name = document.querySelector('#tab-panel .api-editor .api-name');"
        "if (name) return [title, 'request', name.value];"
        "return [title, document.querySelector('#tab-panel .empty-state') ? 'nothing' : null];")


def ctrl_w_question(p, tab):
    """Ctrl+W in the tab: the question it asks, refused."""
    css(p, "#" + tab).click()
    p.wait_for("the tab on screen", lambda: harness.focus_state(p)["tab"] == tab)
    ActionChains(p.driver).key_down(Keys.CONTROL).send_keys("w").key_up(Keys.CONTROL).perform()
    asked = wait_css(p, ".modal", 10).text
    click(p, "Cancel", css(p, ".modal"))
    p.wait_for("the question gone", lambda: gone(p, ".modal"))
    return asked


def step_tabs_show_their_records(p, state):
    """With a request typed in its tab and its environment typed in the environment's own tab,
    Ctrl+Tab shows each tab's own record, and each tab's Ctrl+W question names its record alone."""
    request_tab = harness.focus_state(p)["tab"]
    name = css(p, ".api-name").get_attribute("value")
    url = code_text(p, "#api-url")
    type_code(p, "#api-url", url + "?tabs=1")
    p.wait_for("the request's tab marked", lambda: not gone(p, "#%s .tab-unsaved" % request_tab))
    click(p, "Environments", css(p, ".api-sidebar-tabs"))
    p.wait_for("the environment row", lambda: p.driver.execute_script(
        "return Array.from(document.querySelectorAll('.api-environment-row'))"
        ".find((r) => r.querySelector('.api-environment-name').textContent === 'Local') || null;")).click()
    p.wait_for("the environment's own tab", lambda: tab_and_record(p)[:2] == ["Environment · Local", "environment"])
    env_tab = harness.focus_state(p)["tab"]
    check(env_tab != request_tab, "the environment took the request's tab %s" % request_tab)
    css(p, "#api-environment-name").send_keys(" typed")
    p.wait_for("the environment's tab marked", lambda: not gone(p, "#%s .tab-unsaved" % env_tab))
    seen = set()
    for _ in range(12):
        now = harness.ctrl_tab(p)
        if now["kind"] == "api":
            shown = p.wait_for("the tab's record", lambda: (lambda r: r if r[1] else None)(tab_and_record(p)))
            if shown[1] == "request":
                check(shown[0] == shown[2], "the tab %r shows the request %r" % (shown[0], shown[2]))
            elif shown[1] == "environment":
                check(shown[0].startswith("Environment · "), "the tab %r shows an environment" % shown[0])
            else:
                check(shown[0].startswith("API Client"), "the tab %r shows nothing" % shown[0])
            seen.add(now["tab"])
        if now["tab"] == env_tab:
            break
    check({request_tab, env_tab} <= seen, "Ctrl+Tab did not show both tabs: %r" % seen)
    asked = ctrl_w_question(p, request_tab)
    check('"%s" has changes' % name in asked and "Environment" not in asked, "the request's tab asks: %r" % asked)
    asked = ctrl_w_question(p, env_tab)
    check("Environment “Local typed”" in asked and name not in asked, "the environment's tab asks: %r" % asked)
    p.shots("environment-tab-close-question")
    field = css(p, "#api-environment-name")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("Local")
    p.wait_for("the environment as stored", lambda: gone(p, "#%s .tab-unsaved" % env_tab))
    click(p, "Back to the editor")
    p.wait_for("the request's tab", lambda: harness.focus_state(p)["tab"] == request_tab)
    type_code(p, "#api-url", url)
    click(p, "Collections", css(p, ".api-sidebar-tabs"))


def url_preview(p):
    """The URL's preview as the pointer over the field shows it: (its text, the field's title)."""
    p.driver.execute_script("document.querySelector('.api-url').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))")
    return p.driver.execute_script(
        "const r = document.querySelector('.api-url-resolved'); return r ? [r.textContent, document.querySelector('.api-url').title] : null;")


def step_marks_and_failures(p, state):
    """A secret stays masked in the URL's preview, an undefined variable is marked apart and
    named, and a failing script shows with its message in the response area."""
    type_code(p, "#api-url", "{{baseUrl}}/echo/{{apiKey}}")
    preview = p.wait_for("the preview", lambda: (lambda r: r if r and "/echo/" in r[0] else None)(url_preview(p)))
    check(preview[0].startswith("Resolves to " + state["peer"].base + "/echo/"), "the preview: %r" % preview)
    check(ENV_SECRET not in preview[0] and ENV_SECRET not in preview[1], "the secret shows in the preview: %r" % preview)
    ActionChains(p.driver).move_to_element(css(p, ".api-url")).perform()  # the preview shows under the pointer
    p.shots("url-secret-masked")
    type_code(p, "#api-url", "{{baseUrl}}/echo/{{nope}}")
    missing = wait_css(p, "#api-url .cm-variable-undefined")
    check(missing.text == "{{nope}}", "the undefined variable marked: %r" % missing.text)
    line = p.driver.execute_script("const s = getComputedStyle(arguments[0]); return [s.textDecorationLine, s.textDecorationStyle];", missing)
    check(line == ["underline", "wavy"], "the undefined variable's underline: %r" % (line,))
    preview = p.wait_for("the missing variable named", lambda: (lambda r: r if r and "“nope”" in r[0] else None)(url_preview(p)))
    check(not preview[0].startswith("Resolves to"), "an unresolved URL said to resolve: %r" % preview[0])
    ActionChains(p.driver).move_to_element(css(p, ".api-url")).perform()
    p.shots("url-variable-undefined")
    ActionChains(p.driver).move_to_element(css(p, ".api-sidebar")).perform()  # the preview would cover the tabs
    type_code(p, "#api-url", "{{baseUrl}}/echo/scripted")
    section(p, "Scripts")
    type_code(p, "#api-pre-script", "const n = 1;\nthrow new Error('journey script failure');")
    click(p, "Send")
    failure = wait_css(p, ".api-script-failure")
    check("journey script failure" in failure.text and "line 2" in failure.text, "the script's failure: %r" % failure.text)
    p.shots("script-failed")
    response_part(p, "Tests")
    tests = p.wait_for("the Tests part", lambda: p.driver.execute_script(
        "return document.querySelector('#api-response-panel')?.textContent ?? null;"))
    check("script failed" in tests and "No tests ran" not in tests, "the Tests part after a failed script: %r" % tests)


POSTMAN = {
    "info": {"name": "Shop", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
    "variable": [{"key": "shopBase", "value": "http://127.0.0.1"}],
    "item": [
        {"name": "Orders", "item": [
            {"name": "List orders", "request": {
                "method": "GET", "url": {"raw": "{{baseUrl}}/echo/postman/orders?page=2",
                                         "host": ["{{baseUrl}}"], "path": ["echo", "postman", "orders"],
                                         "query": [{"key": "page", "value": "2"}]},
                "header": [{"key": "X-Shop", "value": "journey"}]}},
            {"name": "Create order", "request": {
                "method": "POST", "url": "{{baseUrl}}/echo/postman/orders",
                "body": {"mode": "raw", "raw": "{\"sku\": \"A1\"}", "options": {"raw": {"language": "json"}}}}},
        ]},
        {"name": "Ping", "request": {"method": "GET", "url": "{{baseUrl}}/echo/postman/ping"}},
    ],
}


def openapi_document(base):
    return {
        "openapi": "3.0.3",
        "info": {"title": "Inventory", "version": "1.0.0"},
        "servers": [{"url": base + "/echo/openapi"}],
        "tags": [{"name": "items"}],
        "paths": {
            "/items": {
                "get": {"summary": "List items", "tags": ["items"],
                        "parameters": [{"$ref": "#/components/parameters/Limit"}],
                        "responses": {"200": {"$ref": "#/components/responses/Items"}}},
                "post": {"summary": "Add item", "tags": ["items"],
                         "requestBody": {"$ref": "#/components/requestBodies/NewItem"},
                         "responses": {"201": {"description": "made"}}},
            },
        },
        "components": {
            "parameters": {"Limit": {"name": "limit", "in": "query", "schema": {"type": "integer"}, "example": 5}},
            "schemas": {"Item": {"type": "object", "properties": {"name": {"type": "string", "example": "bolt"},
                                                                 "count": {"type": "integer", "example": 3}}}},
            "requestBodies": {"NewItem": {"content": {"application/json": {
                "schema": {"$ref": "#/components/schemas/Item"}}}}},
            "responses": {"Items": {"description": "items", "content": {"application/json": {
                "schema": {"type": "array", "items": {"$ref": "#/components/schemas/Item"}}}}}},
        },
    }


def import_file(p, picked, document, shot):
    with open(picked, "w") as f:
        json.dump(document, f)
    click(p, "Import…")
    counts = wait_css(p, "#api-import-counts").text
    p.shots(shot)
    click(p, "Import collection")
    p.wait_for("the import dialog to close", lambda: gone(p, ".modal"))
    return counts


def open_and_send(p, name):
    tree_item(p, name).click()
    # Unsaved edits of the request on screen are confirmed before they go.
    if p.wait_for("the request or the discard question", lambda: css(p, ".api-name").get_attribute("value") == name or
                  [b for b in p.driver.find_elements(By.CSS_SELECTOR, ".modal button") if b.text == "Discard changes"]) is not True:
        click(p, "Discard changes")
    p.wait_for("the request %s in the editor" % name, lambda: css(p, ".api-name").get_attribute("value") == name)
    click(p, "Send")
    return wait_status(p)


def step_import_postman(p, state):
    counts = import_file(p, state["picked"], POSTMAN, "import-postman-preview")
    check(counts == "1 folder, 3 requests, 0 scripts", "postman preview %r" % counts)
    tree_item(p, "Shop")
    tree_item(p, "Orders").click()
    open_and_send(p, "List orders")
    got = state["peer"].last("/echo/postman/orders")
    check(got is not None and got["path"] == "/echo/postman/orders?page=2" and got["headers"].get("x-shop") == "journey",
          "postman request arrived as %r" % (got,))
    p.shots("import-postman-sent")


def step_import_openapi(p, state):
    counts = import_file(p, state["picked"], openapi_document(state["peer"].base), "import-openapi-preview")
    check(counts.startswith("1 folder, 2 requests"), "openapi preview %r" % counts)
    tree_item(p, "Inventory")
    tree_item(p, "items").click()
    open_and_send(p, "Add item")
    got = state["peer"].last("/echo/openapi/items")
    check(got is not None and got["method"] == "POST", "openapi request arrived as %r" % (got,))
    # The body comes from the $ref'd request body: JSON.
    check(got["headers"].get("content-type", "").startswith("application/json"), "content type %r" % got["headers"])
    sent = json.loads(got["body"] or b"null")
    check(isinstance(sent, dict), "the body made from the $ref'd request body %r" % (sent,))
    p.shots("import-openapi-sent")


def node_tool(args, what):
    env = dict(os.environ, NODE_PATH=NODE_MODULES, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
               NO_UPDATE_NOTIFIER="1")
    run = subprocess.run(args, capture_output=True, text=True, env=env, timeout=180)
    check(run.returncode == 0, "%s failed (%d):\n%s\n%s" % (what, run.returncode, run.stdout[-3000:], run.stderr[-3000:]))
    return run.stdout


def step_export(p, state):
    out = state["out"]
    files = {}
    for collection, fmt, name in [("Shop", "postman", "shop.postman.json"), ("Inventory", "json", "inventory.openapi.json"),
                                  ("Inventory", "yaml", "inventory.openapi.yaml"), ("Journey", "ostrel", "journey.ostrel.json")]:
        if os.path.exists(state["picked"]):
            os.remove(state["picked"])
        menu_action(p, collection, "Export…")
        wait_css(p, "input[name='api-export-format'][value='%s']" % fmt).click()
        if fmt == "postman":
            p.shots("export-dialog")
        click(p, "Export…", css(p, ".modal"))
        p.wait_for("the export dialog to close", lambda: gone(p, ".modal"))
        check(os.path.exists(state["picked"]), "%s export wrote nothing" % fmt)
        files[fmt] = os.path.join(out, name)
        shutil.copyfile(state["picked"], files[fmt])

    with open(files["ostrel"]) as f:
        native = json.load(f)
    text = json.dumps(native)
    check("Upload a file" in text and CANARY not in text, "native export: the request kept, the secret left out")

    if os.environ.get("CI") != "true" and not os.path.isdir(NODE_MODULES):
        print("skipped: the node tools are not installed in build/node (scripts/test.sh installs them)")
        return
    check(os.path.isdir(NODE_MODULES), "missing %s (scripts/test.sh installs it)" % NODE_MODULES)
    bin_dir = os.path.join(NODE_MODULES, ".bin")
    before = len(state["peer"].received)
    node_tool([os.path.join(bin_dir, "newman"), "run", files["postman"], "--env-var", "baseUrl=" + state["peer"].base,
               "--bail"], "newman")
    check(len(state["peer"].received) - before == 3, "newman sent %d requests" % (len(state["peer"].received) - before))
    node_tool(["node", "-e", """
        const fs = require('fs'), util = require('util'), yaml = require('js-yaml');
        const SwaggerParser = require('@apidevtools/swagger-parser');
        const [j, y] = process.argv.slice(1);
        if (!util.isDeepStrictEqual(JSON.parse(fs.readFileSync(j, 'utf8')), yaml.load(fs.readFileSync(y, 'utf8'))))
          { console.error('the YAML document differs from the JSON one'); process.exit(1); }
        Promise.all([SwaggerParser.validate(j), SwaggerParser.validate(y)])
          .then(() => process.exit(0), (e) => { console.error(String(e)); process.exit(1); });""",
               files["json"], files["yaml"]], "swagger-parser")
    # A collection without auth defines no security, which the recommended rules want.
    for fmt in ("json", "yaml"):
        node_tool([os.path.join(bin_dir, "redocly"), "lint", "--extends=minimal", "--format=stylish", files[fmt]],
                  "redocly " + fmt)


def main():
    binary, _dist, _br_dir, shots = journey_args()
    data = tempfile.mkdtemp(prefix="ostrel-api-journey-")
    picked = os.path.join(data, "exchange.json")
    with open(picked, "w") as f:
        f.write(FILE_TEXT)
    out = os.path.join(data, "exports")
    os.makedirs(out)
    state = {"peer": Peer(), "picked": picked, "out": out}
    program = Program(binary, os.path.join(data, "root"), shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([picked])})
    passed = run_journeys(program, [
        ("the API area opens", lambda: step_open_area(program, state)),
        ("a request with a variable, an auth secret and a multipart file", lambda: step_build_and_send(program, state)),
        ("scripts set a variable and run tests", lambda: step_scripts(program, state)),
        ("a send is cancelled in flight", lambda: step_cancel(program, state)),
        ("failed sends are told in sentences", lambda: step_send_failures(program, state)),
        ("typing into the URL field in a row", lambda: step_url_typing(program, state)),
        ("Ctrl+Tab puts the focus into the URL field", lambda: step_ctrl_tab_focus(program, state)),
        ("an image response is drawn", lambda: step_image(program, state)),
        ("a wide body row is copied whole", lambda: step_wide_row(program, state)),
        ("a long body arrives whole", lambda: step_long_body(program, state)),
        ("history lists the sends, redacted", lambda: step_history(program, state)),
        ("API environments are masked until revealed", lambda: step_environments(program, state)),
        ("each tab shows the record it names, and its close question names it alone",
         lambda: step_tabs_show_their_records(program, state)),
        ("secrets masked and undefined variables named in the URL; a failing script shown",
         lambda: step_marks_and_failures(program, state)),
        ("a Postman collection is imported and sent", lambda: step_import_postman(program, state)),
        ("an OpenAPI document with $refs is imported and sent", lambda: step_import_openapi(program, state)),
        ("exports pass Postman's runner and the OpenAPI tools", lambda: step_export(program, state)),
    ])
    state["peer"].server.shutdown()
    shutil.rmtree(data, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
