// Terminal tab logic: channel messages, typed input kept in order, the history query.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  InputQueue,
  WriteGate,
  changedHostKeyText,
  copiedText,
  historyQuery,
  isChangedHostKey,
  joinWrites,
  lineBreakBefore,
  parseTerminalPayload,
  plainTerminalText,
  sessionBanner,
  terminalKeyAction,
  touchesStyle,
} from "../src/areas/ssh/term-model";
import { encodeTerminalFrame, terminalFrameMessage } from "../src/native/terminal-frame";
import { AREAS } from "../src/app/layout";
import { areaShortcutKeys, shortcutFor } from "../src/app/shortcuts";

describe("terminal channel messages", () => {
  const frame = (id: string, data: string | Uint8Array, status = "", attempt = 0) => encodeTerminalFrame(id, data, status, attempt);
  const raw = (...b: number[]) => new Uint8Array(b);
  it("read output and state changes from frames, raw or in base64, and drop what is not a session's frame", () => {
    const cases: [string, unknown, { sessionId: string; data: number[]; status: string | null; reconnectAttempt: number } | null][] = [
      ["output", frame("s1", "hi\r\n"), { sessionId: "s1", data: [...new TextEncoder().encode("hi\r\n")], status: null, reconnectAttempt: 0 }],
      ["bytes as they came", frame("s1", raw(0xe2, 0x82)), { sessionId: "s1", data: [0xe2, 0x82], status: null, reconnectAttempt: 0 }],
      ["ill-formed bytes", terminalFrameMessage(frame("s1", raw(0xff, 0x41))), { sessionId: "s1", data: [0xff, 0x41], status: null, reconnectAttempt: 0 }],
      ["a status change", terminalFrameMessage(frame("s1", "", "reconnecting", 2)), { sessionId: "s1", data: [], status: "reconnecting", reconnectAttempt: 2 }],
      ["an unknown status", frame("s1", "x", "exploded"), { sessionId: "s1", data: [0x78], status: null, reconnectAttempt: 0 }],
      ["no session", frame("", "x"), null],
      ["cut short", frame("s1", "").subarray(0, 3), null],
      ["not base64", { frame: "%%" }, null],
      ["the old JSON form", { sessionId: "s1", data: "x", status: null, reconnectAttempt: 0 }, null],
      ["text", "text", null],
      ["nothing", null, null],
    ];
    for (const [name, message, want] of cases) {
      const got = parseTerminalPayload(message);
      assert.deepEqual(got && { ...got, data: [...got.data] }, want, name);
    }
  });
});

describe("joined writes", () => {
  const b = (...v: number[]) => new Uint8Array(v);
  it("join runs of bytes up to the limit, keep text between them in order, and keep every callback", () => {
    const calls: string[] = [];
    const done = (name: string) => () => calls.push(name);
    const cases: [string, { data: string | Uint8Array; done?: () => void }[], number, (string | number[])[], string[][]][] = [
      ["one piece as it is", [{ data: b(1, 2), done: done("a") }], 10, [[1, 2]], [["a"]]],
      ["frames of one answer", [{ data: b(1), done: done("a") }, { data: b(2, 3), done: done("b") }, { data: b(4) }], 10, [[1, 2, 3, 4]], [["a", "b"]]],
      ["a status line between them", [{ data: b(1) }, { data: "\r\n" }, { data: b(2), done: done("c") }], 10, [[1], "\r\n", [2]], [[], [], ["c"]]],
      ["over the limit", [{ data: b(1, 2, 3) }, { data: b(4, 5) }, { data: b(6) }, { data: b(7, 8, 9, 10) }], 4, [[1, 2, 3], [4, 5, 6], [7, 8, 9, 10]], [[], [], []]],
      ["nothing", [], 10, [], []],
    ];
    for (const [name, pieces, limit, want, wantDone] of cases) {
      const got = joinWrites(pieces, limit);
      assert.deepEqual(
        got.map((w) => (typeof w.data === "string" ? w.data : [...w.data])),
        want,
        name,
      );
      assert.deepEqual(
        got.map((w) => {
          calls.length = 0;
          for (const d of w.done) d();
          return [...calls];
        }),
        wantDone,
        name,
      );
    }
  });
});

describe("the write gate", () => {
  it("lets the stream be read on only once the terminals are down to the low mark", async () => {
    const gate = new WriteGate(100);
    let readies = 0;
    const wait = () => void gate.ready().then(() => readies++);
    wait();
    await new Promise((r) => setImmediate(r));
    assert.equal(readies, 1); // nothing in flight
    const a = gate.written(80);
    const b = gate.written(60);
    wait();
    wait();
    await new Promise((r) => setImmediate(r));
    assert.equal(readies, 1);
    b();
    b(); // once only
    assert.equal(gate.pending, 80);
    await new Promise((r) => setImmediate(r));
    assert.equal(readies, 3);
    a();
    assert.equal(gate.pending, 0);
  });
});

describe("typed input", () => {
  it("goes out one call at a time, in order, batching what was typed meanwhile", async () => {
    const sent: string[] = [];
    const waiting: (() => void)[] = [];
    const q = new InputQueue(
      (data) => {
        sent.push(data);
        return new Promise<void>((resolve) => waiting.push(resolve));
      },
      () => assert.fail("no error expected"),
    );
    q.push("l");
    q.push("s");
    q.push("");
    q.push(" -l\r");
    assert.deepEqual(sent, ["l"]);
    waiting.shift()!();
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(sent, ["l", "s -l\r"]);
    waiting.shift()!();
    await new Promise((r) => setImmediate(r));
    q.push("x");
    assert.deepEqual(sent, ["l", "s -l\r", "x"]);
  });

  it("reports a failed call, drops the input queued behind it and goes on afterwards", async () => {
    const sent: string[] = [];
    const errors: unknown[] = [];
    let fail = true;
    let release: () => void = () => undefined;
    const q = new InputQueue(
      (data) => {
        sent.push(data);
        return new Promise<void>((resolve, reject) => {
          release = () => (fail ? reject(new Error("session closed")) : resolve());
        });
      },
      (e) => errors.push(e),
    );
    q.push("a");
    q.push("b");
    release();
    await new Promise((r) => setImmediate(r));
    assert.equal(errors.length, 1);
    assert.deepEqual(sent, ["a"]);
    fail = false;
    q.push("c");
    release();
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(sent, ["a", "c"]);
  });
});

describe("session states", () => {
  it("say what happens and tell a changed host key apart", () => {
    assert.equal(sessionBanner("connected", 0).text, null);
    assert.equal(sessionBanner("reconnecting", 3).phase, "reconnecting");
    assert.match(sessionBanner("reconnecting", 3).text ?? "", /attempt 3/);
    assert.equal(sessionBanner("disconnected", 0).phase, "ended");
    assert.equal(
      isChangedHostKey(
        "SSH host key verification failed for 127.0.0.1:2222: server key fingerprint does not match the previously recorded fingerprint.",
      ),
      true,
    );
    assert.equal(isChangedHostKey("SSH host key verification failed for h:22: the server's key SHA256:x is marked as revoked."), false);
    assert.equal(isChangedHostKey("authentication failed"), false);
    // The refusal says what happened first; the prefixes of the layers it passed go.
    assert.equal(
      changedHostKeyText(
        "h.test",
        2222,
        "CONFIG_ERROR: configuration error: ssh connection to h.test:2222 failed: configuration error: SSH host key verification failed for h.test:2222: server key fingerprint does not match.",
      ),
      "The host key of h.test:2222 has changed since it was trusted, so the connection was refused and nothing was sent. SSH host key verification failed for h.test:2222: server key fingerprint does not match.",
    );
    assert.match(changedHostKeyText("h", 22, "key mismatch"), /refused and nothing was sent\. key mismatch$/);
  });
});

describe("command history query", () => {
  it("takes whole local days, the last one included, and leaves empty fields out", () => {
    const q = historyQuery("w", { search: "  ls ", from: "2026-03-01", to: "2026-03-02", connectionId: "c" }, 50);
    assert.equal(q.search, "ls");
    assert.equal(q.connectionId, "c");
    assert.equal(q.limit, 50);
    assert.equal(q.since, new Date(2026, 2, 1).toISOString());
    assert.equal(q.until, new Date(2026, 2, 3).toISOString());
    const empty = historyQuery("w", { search: " ", from: "", to: "03/02/2026", connectionId: "" });
    assert.deepEqual([empty.search, empty.connectionId, empty.since, empty.until], [null, null, null, null]);
  });
});

describe("terminal history text", () => {
  it("drops escape sequences and control characters, keeping the words", () => {
    const cases: [string, string][] = [
      ["\x1b[?2004h\x1b]0;me@vm: ~\x07\x1b[01;32mme@vm\x1b[00m:~$ ls\r\n", "me@vm:~$ ls\n"],
      ["a\x1b]2;title\x1b\\b", "ab"],
      ["\x1b[Kdone\x07\r\r\n", "done\n"],
      ["tab\there\x1b(B", "tab\there"],
      ["cut \x1b]0;no end", "cut "],
    ];
    for (const [input, expected] of cases) assert.equal(plainTerminalText(input), expected, JSON.stringify(input));
  });
});

describe("the terminal's style mirror", () => {
  it("copies the sheet for style elements only, not for the rows that change every frame", () => {
    interface FakeNode {
      nodeName: string;
      nodeType: number;
      parentNode: FakeNode | null;
    }
    const el = (nodeName: string, parentNode: FakeNode | null = null): FakeNode => ({ nodeName, nodeType: 1, parentNode });
    const text = (parentNode: FakeNode): FakeNode => ({ nodeName: "#text", nodeType: 3, parentNode });
    const style = el("STYLE");
    const row = el("DIV");
    const span = el("SPAN", row);
    const change = (target: FakeNode, added: FakeNode[] = [], removed: FakeNode[] = []) =>
      touchesStyle({ target, addedNodes: added, removedNodes: removed });
    const cases: [string, boolean, boolean][] = [
      ["a row's cells replaced", change(row, [span], [el("SPAN")]), false],
      ["a cell's text", change(text(span)), false],
      ["a style's text replaced", change(style, [text(style)], [text(style)]), true],
      ["a style's text edited", change(text(style)), true],
      ["a style added", change(el("DIV"), [el("STYLE")]), true],
      ["a style removed", change(el("DIV"), [], [el("STYLE")]), true],
    ];
    for (const [name, got, want] of cases) assert.equal(got, want, name);
  });
});

describe("status lines in the terminal", () => {
  it("start a line of their own after output that left the cursor in a line", () => {
    const text = (t: string) => new TextEncoder().encode(t);
    const lost = { sessionId: "s", data: text("SSH connection lost. Preparing to reconnect.\r\n"), status: "degraded" as const, reconnectAttempt: 0 };
    const code = (c: string) => c.charCodeAt(0);
    const cases: [number, typeof lost | { sessionId: string; data: Uint8Array; status: null; reconnectAttempt: number }, string][] = [
      [code("$"), lost, "\r\n"], // after a prompt
      [code(" "), lost, "\r\n"],
      [0xa9, lost, "\r\n"], // the last byte of a character
      [code("\n"), lost, ""],
      [-1, lost, ""], // nothing written yet
      [code("$"), { ...lost, data: text("") }, ""], // a status without text
      [code("$"), { sessionId: "s", data: text("ls\r\n"), status: null, reconnectAttempt: 0 }, ""], // output goes on as it is
    ];
    for (const [last, payload, want] of cases) assert.equal(lineBreakBefore(last, payload), want, JSON.stringify([last, [...payload.data]]));
  });
});

describe("the terminal's way out for the keyboard", () => {
  const key = (k: Partial<Parameters<typeof terminalKeyAction>[0]>) => ({ key: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...k });
  it("moves to the toolbar on Ctrl+F6, leaves Tab to a live shell and to the page once the session ended", () => {
    const cases: { e: Parameters<typeof terminalKeyAction>[0]; live: boolean; want: ReturnType<typeof terminalKeyAction> }[] = [
      { e: key({ key: "F6", code: "F6", ctrlKey: true }), live: true, want: "toolbar" },
      { e: key({ key: "F6", code: "F6", ctrlKey: true }), live: false, want: "toolbar" },
      { e: key({ key: "F6", code: "F6" }), live: true, want: null },
      { e: key({ key: "Tab", code: "Tab" }), live: true, want: null },
      { e: key({ key: "Tab", code: "Tab" }), live: false, want: "page" },
      // WebKitGTK's Shift+Tab from a real keyboard names no key.
      { e: key({ key: "Unidentified", code: "Tab", shiftKey: true }), live: false, want: "page" },
      { e: key({ key: "Unidentified", code: "Tab", shiftKey: true }), live: true, want: null },
      // Ctrl+Tab is the frame's, handled before.
      { e: key({ key: "Tab", code: "Tab", ctrlKey: true }), live: false, want: null },
      { e: key({ key: "a", code: "KeyA" }), live: false, want: null },
    ];
    for (const c of cases) assert.equal(terminalKeyAction(c.e, c.live), c.want, JSON.stringify(c));
  });

  it("leaves every area key the activity bar advertises to the frame, never to the shell", () => {
    AREAS.forEach((area, index) => {
      const advertised = areaShortcutKeys(index).split("+");
      const name = advertised.pop()!;
      const e = key({ key: name, code: `Digit${name}`, ctrlKey: advertised.includes("Control"), shiftKey: advertised.includes("Shift") });
      assert.equal(shortcutFor(e), `area${index + 1}`, area.id);
      for (const live of [true, false]) assert.equal(terminalKeyAction(e, live), "page", `${area.id} ${areaShortcutKeys(index)} live=${live}`);
    });
  });

  it("copies the selection without the blank rows below it and the padding of each row", () => {
    assert.equal(copiedText("$ echo hi   \nhi\n$ \n" + "   \n".repeat(30)), "$ echo hi\nhi\n$");
    assert.equal(copiedText("  indented\n\n  kept gap\n\n\n"), "  indented\n\n  kept gap");
    assert.equal(copiedText(""), "");
  });
});
