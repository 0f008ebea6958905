import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Bridge, UNTIMED_COMMANDS, readPieces, streamMessages, timeoutText, type OpenStream } from "../src/native/bridge";
import { NativeError, errorText } from "../src/native/errors";

function setup() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const bridge = new Bridge((text) => posted.push(JSON.parse(text)));
  return { bridge, posted };
}

describe("bridge replies", () => {
  it("routes each reply to its own call by id, in any order", async () => {
    const { bridge, posted } = setup();
    const first = bridge.invoke("workspace_list");
    const second = bridge.invoke("workspace_layout_get", { workspaceId: "w1" });
    assert.deepEqual(
      posted.map((p) => [p.id, p.cmd]),
      [
        [1, "workspace_list"],
        [2, "workspace_layout_get"],
      ],
    );
    assert.deepEqual(posted[1]!.args, { workspaceId: "w1" });
    bridge.receive({ kind: "reply", id: 2, ok: true, value: { tabs: [] } });
    bridge.receive(JSON.stringify({ kind: "reply", id: 1, ok: true, value: null }));
    assert.deepEqual(await second, { tabs: [] });
    assert.equal(await first, null);
    assert.equal(bridge.pendingCount, 0);
  });

  it("rejects with the AppError object or the shell's text", async () => {
    const { bridge } = setup();
    const cases = [
      {
        error: { code: "NOT_FOUND", message: "not found: workspace", details: null },
        code: "NOT_FOUND",
        text: "The workspace was not found. It may have been deleted; reload the list and try again. (NOT_FOUND)",
      },
      { error: "Command window:close not allowed by ACL", code: null, text: "Command window:close not allowed by ACL" },
      { error: { unexpected: true }, code: null, text: '{"unexpected":true}' },
    ];
    for (const [n, c] of cases.entries()) {
      const call = bridge.invoke("x");
      bridge.receive({ kind: "reply", id: n + 1, ok: false, error: c.error });
      const error = await call.then(
        () => assert.fail("resolved"),
        (e: unknown) => e,
      );
      assert.ok(error instanceof NativeError);
      assert.equal(error.code, c.code);
      assert.equal(error.command, "x");
      assert.equal(errorText(error), c.text);
    }
  });

  it("ignores replies it cannot place and malformed envelopes", async () => {
    const { bridge } = setup();
    const call = bridge.invoke("workspace_list");
    for (const junk of [
      "not json",
      null,
      42,
      { kind: "reply", id: 99, ok: true, value: 1 },
      { kind: "reply", id: "1", ok: true, value: 1 },
      { kind: "mystery", id: 1 },
    ]) {
      bridge.receive(junk);
    }
    assert.equal(bridge.pendingCount, 1);
    bridge.receive({ kind: "reply", id: 1, ok: true, value: 7 });
    assert.equal(await call, 7);
    // A second answer to the same id finds nothing to resolve.
    bridge.receive({ kind: "reply", id: 1, ok: true, value: 8 });
    assert.equal(bridge.pendingCount, 0);
  });

  it("rejects a call that has no answer in time, and only that one", async () => {
    const posted: number[] = [];
    const bridge = new Bridge((text) => posted.push(JSON.parse(text).id), 30);
    const lost = bridge.invoke("workspace_list").then(
      () => assert.fail("resolved"),
      (e: unknown) => e,
    );
    const answered = bridge.invoke("workspace_layout_get");
    const dialog = bridge.invoke("dialog:open");
    bridge.receive({ kind: "reply", id: 2, ok: true, value: "layout" });
    assert.equal(await answered, "layout");
    // The bridge's timers do not hold the process open: this one does, past the time-out.
    await new Promise((r) => setTimeout(r, 60));
    const error = await lost;
    assert.ok(error instanceof NativeError);
    assert.equal(error.command, "workspace_list");
    assert.equal(errorText(error), timeoutText("workspace_list", 30));
    assert.match(errorText(error), /did not answer workspace_list within/);
    // A late answer finds nothing; a dialog waits for the person as long as it takes.
    bridge.receive({ kind: "reply", id: 1, ok: true, value: "late" });
    assert.equal(bridge.pendingCount, 1);
    bridge.receive({ kind: "reply", id: 3, ok: true, value: "/picked" });
    assert.equal(await dialog, "/picked");
    assert.equal(bridge.pendingCount, 0);
    assert.ok(UNTIMED_COMMANDS.has("database_query_execute"));
  });

  it("rejects at once when posting fails", async () => {
    const bridge = new Bridge(() => {
      throw new Error("the native bridge is not available");
    });
    await assert.rejects(bridge.invoke("workspace_list"), /not available/);
    assert.equal(bridge.pendingCount, 0);
  });
});

describe("bridge reply parcels", () => {
  function withShelf(shelf: Record<string, string>) {
    const fetched: string[] = [];
    const bridge = new Bridge(
      () => undefined,
      undefined,
      async (token) => {
        fetched.push(token);
        if (!(token in shelf)) throw new Error(`no parcel ${token}`);
        return shelf[token]!;
      },
    );
    return { bridge, fetched };
  }

  it("puts each fetched text back where it sat before the call resolves", async () => {
    const cases = [
      {
        value: { body: "", headers: [["a", ""]], status: 200 },
        parcels: [
          { path: ["body"], token: "t1" },
          { path: ["headers", 0, 1], token: "t2" },
        ],
        want: { body: "BODY", headers: [["a", "HEADER"]], status: 200 },
      },
      { value: "", parcels: [{ path: [], token: "t1" }], want: "BODY" },
    ];
    for (const c of cases) {
      const { bridge, fetched } = withShelf({ t1: "BODY", t2: "HEADER" });
      const call = bridge.invoke("api_send_request");
      bridge.receive({ kind: "reply", id: 1, ok: true, value: c.value, parcels: c.parcels });
      assert.equal(bridge.pendingCount, 0);
      assert.deepEqual(await call, c.want);
      assert.deepEqual(
        fetched,
        c.parcels.map((p) => p.token),
      );
    }
  });

  it("hands the long strings asked for as bytes over undecoded, and decodes the rest", async () => {
    const texts: string[] = [];
    const bytes: string[] = [];
    const bridge = new Bridge(
      () => undefined,
      undefined,
      async (token) => (texts.push(token), "TEXT"),
      undefined,
      undefined,
      async (token) => (bytes.push(token), new TextEncoder().encode("\u00e9\u20ac").buffer as ArrayBuffer),
    );
    const call = bridge.invoke<{ response: { body: unknown; headers: unknown[] } }>("api_send_request_v2", {}, { bytesAt: [["response", "body"]] });
    bridge.receive({
      kind: "reply",
      id: 1,
      ok: true,
      value: { response: { body: "", headers: [""] } },
      parcels: [
        { path: ["response", "body"], token: "b" },
        { path: ["response", "headers", 0], token: "h" },
      ],
    });
    const { response } = await call;
    assert.ok(response.body instanceof ArrayBuffer);
    assert.deepEqual([...new Uint8Array(response.body)], [0xc3, 0xa9, 0xe2, 0x82, 0xac]);
    assert.deepEqual(response.headers, ["TEXT"]);
    assert.deepEqual([bytes, texts], [["b"], ["h"]]);
  });

  it("hands each fetcher the parcel's size when the reply gives it", async () => {
    const asked: [string, number | undefined][] = [];
    const bridge = new Bridge(
      () => undefined,
      undefined,
      async (token, bytes) => (asked.push([token, bytes]), "TEXT"),
      undefined,
      undefined,
      async (token, bytes) => (asked.push([token, bytes]), new ArrayBuffer(0)),
    );
    const call = bridge.invoke("api_send_request_v2", {}, { bytesAt: [["body"]] });
    bridge.receive({
      kind: "reply",
      id: 1,
      ok: true,
      value: { body: "", other: "", old: "" },
      parcels: [
        { path: ["body"], token: "b", bytes: 700000 },
        { path: ["other"], token: "o", bytes: 0 },
        { path: ["old"], token: "x" },
      ],
    });
    await call;
    assert.deepEqual(asked, [
      ["b", 700000],
      ["o", 0],
      ["x", undefined],
    ]);
  });

  it("rejects the call when a parcel is missing or the parcels do not read", async () => {
    const cases = [
      { parcels: [{ path: ["body"], token: "gone" }], text: "no parcel gone" },
      { parcels: [{ path: ["body"], token: "t1", bytes: -1 }], text: "malformed reply parcels" },
      { parcels: [{ path: ["body"], token: "t1", bytes: "12" }], text: "malformed reply parcels" },
      { parcels: { path: ["body"], token: "t1" }, text: "malformed reply parcels" },
      { parcels: [{ path: [{}], token: "t1" }], text: "malformed reply parcels" },
      { parcels: [{ path: ["body"] }], text: "malformed reply parcels" },
    ];
    for (const c of cases) {
      const { bridge } = withShelf({ t1: "BODY" });
      const call = bridge.invoke("api_send_request");
      bridge.receive({ kind: "reply", id: 1, ok: true, value: { body: "" }, parcels: c.parcels });
      const error = await call.then(
        () => assert.fail("resolved"),
        (e: unknown) => e,
      );
      assert.ok(error instanceof NativeError);
      assert.match(errorText(error), new RegExp(c.text));
    }
  });
});

describe("a reply parcel read in pieces", () => {
  const text = Uint8Array.from({ length: 2500 }, (_, i) => (i * 7) % 256);
  // A shelf that answers at most `piece` bytes from an offset, and keeps the offsets asked for.
  const shelf = (piece: number, wrong?: (offset: number) => Uint8Array, delay?: (offset: number) => number) => {
    const asked: number[] = [];
    const read = async (offset: number) => {
      asked.push(offset);
      if (delay) await new Promise((done) => setTimeout(done, delay(offset) / 100));
      return (wrong?.(offset) ?? text.slice(offset, offset + piece)).buffer as ArrayBuffer;
    };
    return { asked, read };
  };

  it("gathers the pieces, a few asked for at once, into the whole", async () => {
    for (const [size, piece, inFlight, offsets] of [
      [2500, 1000, 1, [0, 1000, 2000]],
      [2500, 1000, 3, [0, 1000, 2000]],
      [2500, 500, 2, [0, 500, 1000, 1500, 2000]],
      [2000, 1000, 3, [0, 1000]],
      [2500, 4096, 3, [0]],
      [0, 1000, 3, []],
    ] as [number, number, number, number[]][]) {
      // Later pieces answer first, as they may when several are served at once.
      const { asked, read } = shelf(piece, undefined, (offset) => 3000 - offset);
      const whole = new Uint8Array(await readPieces(size, read, piece, inFlight));
      assert.deepEqual([...whole], [...text.slice(0, size)], `${size} by ${piece}, ${inFlight} at once`);
      assert.deepEqual([...asked].sort((a, b) => a - b), offsets);
    }
  });

  it("asks for no more pieces at once than it is given", async () => {
    let open = 0;
    let most = 0;
    const read = async (offset: number) => {
      most = Math.max(most, ++open);
      await new Promise((done) => setTimeout(done, 1));
      open--;
      return text.slice(offset, offset + 100).buffer as ArrayBuffer;
    };
    await readPieces(2500, read, 100, 3);
    assert.equal(most, 3);
  });

  it("fails when a piece is short before the end or runs past it", async () => {
    for (const wrong of [() => new Uint8Array(0), () => new Uint8Array(600), () => new Uint8Array(1000)]) {
      const { read } = shelf(1000, (o) => (o >= 2000 ? wrong() : text.slice(o, o + 1000)));
      await assert.rejects(readPieces(2500, read, 1000), /a piece of the reply's text at 2000 of 2500 bytes held/);
    }
    const { read } = shelf(1000, (o) => (o === 1000 ? new Uint8Array(999) : text.slice(o, o + 1000)));
    await assert.rejects(readPieces(2500, read, 1000), /at 1000 of 2500 bytes held 999/);
  });
});

describe("bridge reply parcels nobody waits for", () => {
  it("drops the parcels of a reply to a call given up on or never made, and fetches none", async () => {
    const fetched: string[] = [];
    const dropped: string[] = [];
    const bridge = new Bridge(
      () => undefined,
      5,
      async (token) => {
        fetched.push(token);
        return "TEXT";
      },
      (token) => dropped.push(token),
    );
    const call = bridge.invoke("api_history_detail").then(
      () => assert.fail("resolved"),
      (e: unknown) => e,
    );
    await new Promise((r) => setTimeout(r, 30));
    assert.ok((await call) instanceof NativeError);
    const parcels = [
      { path: ["rows", 0, 0], token: "late-1" },
      { path: ["rows", 1, 0], token: "late-2" },
    ];
    bridge.receive({ kind: "reply", id: 1, ok: true, value: { rows: [[""], [""]] }, parcels });
    bridge.receive({ kind: "reply", id: 77, ok: true, value: "", parcels: [{ path: [], token: "unknown" }] });
    bridge.receive({ kind: "reply", id: 78, ok: true, value: "", parcels: { token: "malformed" } });
    assert.deepEqual(dropped, ["late-1", "late-2", "unknown"]);
    assert.deepEqual(fetched, []);
  });
});

describe("bridge channels and events", () => {
  it("sends a channel as its reference and routes its messages until closed", () => {
    const { bridge, posted } = setup();
    const got: unknown[] = [];
    const other: unknown[] = [];
    const channel = bridge.channel((m) => got.push(m));
    const second = bridge.channel((m) => other.push(m));
    assert.notEqual(channel.id, second.id);
    void bridge.invoke("ssh_register_terminal_channel", { channel });
    assert.deepEqual(posted[0]!.args, { channel: { __channel: channel.id } });
    bridge.receive({ kind: "channel", channel: channel.id, message: { data: "a" } });
    bridge.receive({ kind: "channel", channel: second.id, message: "b" });
    bridge.receive({ kind: "channel", channel: 999, message: "lost" });
    channel.close();
    bridge.receive({ kind: "channel", channel: channel.id, message: { data: "late" } });
    assert.deepEqual(got, [{ data: "a" }]);
    assert.deepEqual(other, ["b"]);
  });

  it("delivers events to every listener, survives a throwing one, and reports first and last", () => {
    const { bridge } = setup();
    const seen: string[] = [];
    const original = console.error;
    console.error = () => undefined;
    try {
      const a = (p: unknown) => seen.push(`a:${JSON.stringify(p)}`);
      const boom = () => {
        throw new Error("listener failed");
      };
      const b = (p: unknown) => seen.push(`b:${JSON.stringify(p)}`);
      assert.equal(bridge.addListener("ssh://terminal-data", a), true);
      assert.equal(bridge.addListener("ssh://terminal-data", boom), false);
      assert.equal(bridge.addListener("ssh://terminal-data", b), false);
      bridge.receive({ kind: "event", event: "ssh://terminal-data", payload: { data: "x" } });
      bridge.receive({ kind: "event", event: "window:resized", payload: null });
      assert.deepEqual(seen, ['a:{"data":"x"}', 'b:{"data":"x"}']);
      assert.equal(bridge.removeListener("ssh://terminal-data", a), false);
      assert.equal(bridge.removeListener("ssh://terminal-data", boom), false);
      assert.equal(bridge.removeListener("ssh://terminal-data", b), true);
      bridge.receive({ kind: "event", event: "ssh://terminal-data", payload: 1 });
      assert.equal(seen.length, 2);
    } finally {
      console.error = original;
    }
  });
});

describe("bridge streamed channels", () => {
  /** A stream's bytes: each message its channel id and length (32-bit little-endian), then its bytes. */
  function records(...messages: [number, Uint8Array][]): Uint8Array {
    const size = messages.reduce((n, [, m]) => n + 8 + m.length, 0);
    const out = new Uint8Array(size);
    const view = new DataView(out.buffer);
    let at = 0;
    for (const [channel, m] of messages) {
      view.setUint32(at, channel, true);
      view.setUint32(at + 4, m.length, true);
      out.set(m, at + 8);
      at += 8 + m.length;
    }
    return out;
  }
  const bytes = (...b: number[]) => new Uint8Array(b);

  it("hands on each message's bytes intact and in order, two pulls travelling until the page is ready", async () => {
    // "é" split between two messages, an ill-formed byte, and a message for another channel.
    const pulls = [
      records([1, bytes(0x68, 0xc3)], [2, bytes(0x7b, 0x7d)], [1, bytes(0xa9, 0xff)]),
      records([1, new Uint8Array(70000).fill(0x78)]),
      new Uint8Array(0),
      records([1, bytes(0x0a)]),
    ];
    let pulled = 0;
    const opened: string[] = [];
    let release: () => void = () => undefined;
    let readyCalls = 0;
    const bridge = new Bridge(() => undefined, undefined, undefined, undefined, async (name) => {
      opened.push(name);
      return async () => (pulled < pulls.length ? pulls[pulled++]! : null);
    });
    const got: Uint8Array[] = [];
    const channel = await bridge.streamedChannel(
      (m) => got.push(m as Uint8Array),
      () => {
        readyCalls++;
        return readyCalls === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
      },
    );
    assert.deepEqual(channel.ref, { __channel: 1, stream: opened[0] });
    assert.match(opened[0]!, /^[0-9a-f]{32}$/);
    await new Promise((r) => setImmediate(r));
    // Two pulls go out; the first one's messages are handed on and a third pull is asked for
    // meanwhile, but what the second brings waits until the page is ready, and no fourth
    // pull is asked for.
    assert.equal(pulled, 3);
    assert.deepEqual(got, [bytes(0x68, 0xc3), bytes(0xa9, 0xff)]);
    release();
    for (let i = 0; i < 20 && pulled <= pulls.length; i++) await new Promise((r) => setImmediate(r));
    assert.equal(pulled, pulls.length);
    const joined = Buffer.concat(got);
    assert.deepEqual([...joined.subarray(0, 4)], [0x68, 0xc3, 0xa9, 0xff]);
    assert.equal(joined.length, 4 + 70000 + 1);
    assert.equal(joined[joined.length - 1], 0x0a);
  });

  it("ends at a failed pull, one that failed while the page was busy too", async () => {
    let pulled = 0;
    let release: () => void = () => undefined;
    const bridge = new Bridge(() => undefined, undefined, undefined, undefined, async () => async () => {
      pulled++;
      if (pulled === 1) return records([1, bytes(0x61)]);
      throw new Error("the stream went away");
    });
    const got: Uint8Array[] = [];
    await bridge.streamedChannel(
      (m) => got.push(m as Uint8Array),
      () => new Promise<void>((r) => (release = r)),
    );
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
    release();
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
    // The two first pulls and the one asked for after the first answer; none after the failure.
    assert.equal(pulled, 3);
    assert.deepEqual(got, [bytes(0x61)]);
  });

  it("drops a message cut off at the end of a pull", () => {
    const whole = records([3, bytes(1, 2, 3)], [4, bytes(9)]);
    assert.deepEqual([...streamMessages(whole.subarray(0, whole.length - 1))], [[3, bytes(1, 2, 3)]]);
  });

  it("is a plain channel when no stream opens", async () => {
    const cases: OpenStream[] = [
      async () => null,
      async () => {
        throw new Error("no such scheme");
      },
    ];
    for (const open of cases) {
      const bridge = new Bridge(() => undefined, undefined, undefined, undefined, open);
      const got: unknown[] = [];
      const channel = await bridge.streamedChannel((m) => got.push(m));
      assert.deepEqual(channel.ref, { __channel: 1 });
      bridge.receive({ kind: "channel", channel: 1, message: "by script" });
      assert.deepEqual(got, ["by script"]);
    }
  });
});
