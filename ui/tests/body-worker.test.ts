// The body worker's docs against the same work done on a text in the page: the rows (offsets
// and texts) of the raw and the indented body, the search's matches, the whole text and the
// body's size, for bodies given as bytes and as text.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { type BodyDoc, BodyLink, type BodyPort, type RemoteBody, inThreadPort } from "../src/areas/api/body-doc";
import { BodyStore, type FromStore, type ToStore } from "../src/areas/api/body-store";
import { JsonIndenter, readsAsJson, utf8Length } from "../src/areas/api/model";
import { type TextDoc, TextSearch, textDoc } from "../src/areas/api/text-doc";

/** What the page made of a body on its own thread: the raw doc, and the indented one when the body is JSON. */
function inPage(body: string, type: string | null): { raw: TextDoc; pretty: TextDoc | null } {
  const raw = textDoc(body);
  raw.rows.step(Infinity);
  let pretty: TextDoc | null = null;
  if (readsAsJson(body, type)) {
    const indenter = new JsonIndenter(body);
    indenter.step(Infinity);
    const text = indenter.text();
    if (text !== null) {
      pretty = textDoc(text);
      pretty.rows.step(Infinity);
    }
  }
  return { raw, pretty };
}

/** Waits until the worker has given the raw doc and, when one is coming, the indented one. */
function settled(body: RemoteBody): Promise<void> {
  return new Promise((resolve) => {
    const check = () => body.raw !== null && !body.indenting && (stop(), resolve());
    const stop = body.subscribe(() => void check());
    check();
  });
}

async function rowsOf(doc: BodyDoc): Promise<{ start: number; end: number; text: string }[]> {
  const out = [];
  const count = doc.rows.count;
  // In pieces, as a view asks for them, each far from the one before.
  for (let from = 0; from < count; from += 700) {
    const to = Math.min(count, from + 700);
    const here = () => {
      for (let r = from; r < to; r++) if (doc.row(r) === null) return false;
      return true;
    };
    await new Promise<void>((resolve) => {
      doc.want(from, to, () => here() && resolve());
      if (here()) resolve();
    });
    for (let r = from; r < to; r++) out.push({ start: doc.rows.start(r), end: doc.rows.end(r), text: doc.row(r)! });
  }
  return out;
}

function rowsHere(doc: TextDoc): { start: number; end: number; text: string }[] {
  const out = [];
  for (let r = 0; r < doc.rows.count; r++) out.push({ start: doc.rows.start(r), end: doc.rows.end(r), text: doc.rows.row(r) });
  return out;
}

function searched(doc: BodyDoc, query: string, from: number, to: number): Promise<number[]> {
  return new Promise((resolve) => {
    doc.search.start(query, (offsets, done) => done && resolve(offsets), from, to, 10000);
    while (doc.search.step(Infinity));
  });
}

function searchedHere(text: string, query: string, from: number, to: number): number[] {
  let out: number[] = [];
  const s = new TextSearch(text);
  s.start(query, (offsets, done) => done && (out = offsets), from, to, 10000);
  while (s.step(Infinity));
  return out;
}

/** The matches in view that a search reports first (before it is done), if it does at once. */
function firstReport(doc: BodyDoc, query: string, from: number, to: number): number[] | null {
  let first: number[] | null = null;
  doc.search.start(query, (offsets, done) => done || (first ??= offsets), from, to, 10000);
  return first;
}

function firstReportHere(text: string, query: string, from: number, to: number): number[] | null {
  const s = new TextSearch(text);
  let first: number[] | null = null;
  s.start(query, (offsets, done) => done || (first ??= offsets), from, to, 10000);
  s.step(Infinity);
  return first;
}

/** A link to a store that answers only when pumped, every answer and slice of work in turn. */
function pumped(): { link: BodyLink; pump: () => void } {
  const toStore: ToStore[] = [];
  const toPage: FromStore[] = [];
  const later: (() => void)[] = [];
  const port: BodyPort = { onmessage: null, postMessage: (m) => void toStore.push(m) };
  const store = new BodyStore(
    (m) => void toPage.push(m),
    (f) => void later.push(f),
  );
  const link = new BodyLink(port);
  const pump = () => {
    while (toStore.length + toPage.length + later.length > 0) {
      for (const m of toStore.splice(0)) store.receive(m);
      for (const m of toPage.splice(0)) port.onmessage?.({ data: m });
      for (const f of later.splice(0)) f();
    }
  };
  return { link, pump };
}

setFlagsFromString("--expose-gc");
const collectGarbage = runInNewContext("gc") as () => void;

const huge = JSON.stringify({
  rows: Array.from({ length: 4000 }, (_, i) => ({ id: i, name: `Row ${i}`, tags: ["a", "b"], note: "x".repeat(60) })),
  wide: "w".repeat(5000),
});

const BODIES: { name: string; body: string; type: string | null; queries: string[] }[] = [
  { name: "small JSON", body: '{"a": 1, "b": [true, null, "x"], "c": {}, "d": []}', type: "application/json", queries: ["a", "NULL", "zz"] },
  { name: "unicode", body: '{"t": "\u00e9\u20ac\ud83d\ude00 line", "k": "\u0130b i\u0307b", "n": 1.50}', type: "application/json", queries: ["\u00c9", "\ud83d\ude00", "i\u0307"] },
  { name: "invalid JSON", body: '{"a": [1, 2}', type: "application/json", queries: ["2"] },
  { name: "text with CRLF", body: "hello\r\nworld\n\nend", type: "text/plain", queries: ["O", "\n"] },
  { name: "empty", body: "", type: "application/json", queries: ["a"] },
  { name: "array with no type", body: " [1,2,[3,{\"k\":\"v\"}]]\n", type: null, queries: ["k"] },
  { name: "huge line", body: huge, type: "application/json", queries: ["row 3999", "ROW 1", "note", "ww"] },
];

describe("the body worker", () => {
  it("gives the rows, indentation, search and size the page made itself", async () => {
    const link = new BodyLink(inThreadPort());
    for (const c of BODIES) {
      const want = inPage(c.body, c.type);
      for (const given of ["bytes", "text"] as const) {
        const what = `${c.name} (${given})`;
        const encoded = new TextEncoder().encode(c.body);
        const body = link.open(given === "bytes" ? { bytes: encoded.buffer as ArrayBuffer } : { text: c.body }, c.type);
        await settled(body);
        assert.equal(body.bytes, utf8Length(c.body), what);
        const docs: [string, BodyDoc | null, TextDoc | null][] = [
          ["raw", body.raw, want.raw],
          ["pretty", body.pretty, want.pretty],
        ];
        for (const [mode, doc, here] of docs) {
          assert.equal(doc === null, here === null, `${what}: ${mode} doc`);
          if (!doc || !here) continue;
          assert.equal(doc.length, here.rows.text.length, `${what}: ${mode} length`);
          assert.deepEqual(await rowsOf(doc), rowsHere(here), `${what}: ${mode} rows`);
          assert.equal(await doc.whole(), here.rows.text, `${what}: ${mode} text`);
          // The last rows are at hand (the view asked for them last): a part of the text across
          // them, and the matches in it found here at once, as the page found them in view.
          const tail = doc.rows.start(Math.max(0, doc.rows.count - 3)) + 1;
          const end = here.rows.text.length;
          assert.equal(doc.slice(tail, end), here.rows.text.slice(tail), `${what}: ${mode} slice`);
          for (const q of c.queries) {
            assert.deepEqual(firstReport(doc, q, tail, end), firstReportHere(here.rows.text, q, tail, end), `${what}: ${mode} in view ${q}`);
          }
          for (const q of c.queries) {
            // The whole text, and matches in a part in view first.
            const mid = Math.floor(here.rows.text.length / 2);
            for (const [from, to] of [
              [0, 0],
              [mid, mid + 500],
            ] as const) {
              assert.deepEqual(await searched(doc, q, from, to), searchedHere(here.rows.text, q, from, to), `${what}: ${mode} search ${q}`);
            }
          }
        }
      }
    }
  });

  it("decodes bytes that are not UTF-8 as the page's decoder does, and answers only the newest search", async () => {
    const link = new BodyLink(inThreadPort());
    const bytes = new Uint8Array([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0xc3, 0x22, 0x7d]);
    const body = link.open({ bytes: bytes.slice().buffer }, "application/json");
    await settled(body);
    const text = new TextDecoder().decode(bytes);
    assert.equal(await body.raw!.whole(), text);
    assert.equal(await body.pretty!.whole(), '{\n  "a": "\ufffd\ufffd"\n}');
    assert.equal(body.bytes, bytes.length);
    // Typing on: the reports of a query replaced by the next never reach the view.
    const reports: string[] = [];
    const doc = body.pretty!;
    await new Promise<void>((resolve) => {
      doc.search.start("a", (offsets) => reports.push(`a ${offsets}`));
      doc.search.start('"a"', (offsets, done) => (reports.push(`"a" ${offsets}`), done && resolve()));
    });
    assert.deepEqual(reports, ['"a" 4']);
    // The matches in view, found here at once, are not given again when the worker finds them.
    const given: string[] = [];
    await new Promise<void>((resolve) => doc.search.start("a", (offsets, done) => (given.push(`${offsets} ${done}`), done && resolve()), 0, doc.length));
    assert.deepEqual(given, ["5 false", "5 true"]);
  });

  it("answers a body that only the wait for its answer holds", async () => {
    const text = JSON.stringify(Array.from({ length: 6000 }, (_, i) => i));
    const pretty = inPage(text, "application/json").pretty!.rows.text;
    // Each asks for something the worker answers later and gives the promise of it (a text by
    // its length); none keeps the body but through that promise's wait.
    const asks: { name: string; opened: boolean; ask: (body: RemoteBody) => Promise<string>; want: string }[] = [
      { name: "the whole text before the docs came", opened: false, ask: (body) => body.whole().then((t) => `${t.length}`), want: `${text.length}` },
      { name: "the indented doc", opened: false, ask: (body) => settled(body).then(() => String(body.pretty?.length)), want: String(pretty.length) },
      { name: "the indented text", opened: true, ask: (body) => body.pretty!.whole().then((t) => `${t.length}`), want: `${pretty.length}` },
      {
        name: "rows far from the first",
        opened: true,
        ask: (body) => new Promise((resolve) => body.pretty!.want(5000, 5010, () => resolve(body.pretty!.row(5005) ?? "missing"))),
        want: "  5004,",
      },
      {
        name: "a search's end",
        opened: true,
        ask: (body) => new Promise((resolve) => body.pretty!.search.start("5004", (offsets, done) => done && resolve(offsets.join()))),
        want: String(pretty.indexOf("5004")),
      },
    ];
    for (const c of asks) {
      const { link, pump } = pumped();
      const asked = (): Promise<string> => {
        const body = link.open({ text }, "application/json");
        if (c.opened) pump();
        return c.ask(body);
      };
      let got = "not answered";
      void asked().then((answer) => (got = answer));
      // A later task, so that the body is no longer kept for the task that made it.
      await new Promise((resolve) => setTimeout(resolve, 0));
      collectGarbage();
      pump();
      await new Promise((resolve) => setTimeout(resolve, 0));
      assert.equal(got, c.want, c.name);
    }
  });

  it("finds at once the first match past the view in the rows at hand, and none it cannot see whole", async () => {
    const link = new BodyLink(inThreadPort());
    const body = link.open({ text: JSON.stringify(Array.from({ length: 5000 }, (_, i) => i)) }, "application/json");
    await settled(body);
    const doc = body.pretty!;
    const text = await doc.whole();
    // Rows 10 to 40 in view; the rows the doc came with (the first 160) are at hand.
    const [from, to] = [doc.rows.start(10), doc.rows.end(40)];
    const atHand = doc.rows.end(159);
    assert.equal(doc.row(160), null);
    const queries = ["45", "150", "1500", "158,\n  15", "zz"];
    for (const q of queries) {
      const next = text.indexOf(q, to);
      assert.deepEqual(firstReport(doc, q, from, to), next >= 0 && next + q.length <= atHand ? [next] : [], q);
    }
    // The worker's answers (which bring more rows) have the same first match.
    for (const q of queries) {
      const next = text.indexOf(q, to);
      assert.deepEqual((await searched(doc, q, from, to))[0], next >= 0 ? next : undefined, q);
    }
  });

  it("gives the rows around the match the view goes to with the search's answer", async () => {
    const link = new BodyLink(inThreadPort());
    const body = link.open({ text: JSON.stringify(Array.from({ length: 5000 }, (_, i) => i)) }, "application/json");
    await settled(body);
    const doc = body.pretty!;
    assert.equal(doc.row(4000), null);
    const offsets = await searched(doc, "4000", doc.rows.start(10), doc.rows.start(40));
    const row = doc.rows.rowOf(offsets[0]!);
    assert.equal(row, 4001);
    for (const r of [row - 50, row, row + 50]) assert.equal(doc.row(r), `  ${r - 1},`);
  });
});
