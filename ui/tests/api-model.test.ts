import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  SECRET_MASK,
  scriptFailures,
  sendFailureText,
  effectiveVariables,
  maskSecretReferences,
  maskSecretValues,
  undefinedVariables,
  base64Bytes,
  base64Size,
  buildTree,
  draftFromSaved,
  draftKey,
  JsonIndenter,
  inputFromDraft,
  newDraft,
  parseAuth,
  planDrop,
  prettyBody,
  readTimeout,
  row,
  Utf8Counter,
  utf8Length,
  variableSegments,
  visibleRows,
} from "../src/areas/api/model";
import { RowIndex, TextSearch, lowerBound, scrollMap, scrollTopFor } from "../src/areas/api/text-doc";
import type { ApiCollection, ApiCollectionFolder, ApiSavedRequest } from "../src/native/commands/api";

const collection = (id: string): ApiCollection => ({
  id,
  workspaceId: "w",
  name: id.toUpperCase(),
  description: null,
  createdAt: "",
  updatedAt: "",
});

const folder = (id: string, collectionId: string, parentFolderId: string | null, sortOrder: number): ApiCollectionFolder => ({
  id,
  workspaceId: "w",
  collectionId,
  parentFolderId,
  name: id,
  sortOrder,
  createdAt: "",
  updatedAt: "",
  deletedAt: null,
  revision: 1,
  syncStatus: "local",
  remoteId: null,
});

const request = (
  id: string,
  collectionId: string,
  parentFolderId: string | null,
  sortOrder: number,
  extra: Partial<ApiSavedRequest> = {},
): ApiSavedRequest => ({
  id,
  workspaceId: "w",
  name: id,
  collectionId,
  parentFolderId,
  sortOrder,
  authJson: '{"type":"none"}',
  method: "GET",
  url: "https://example.com",
  headersJson: "[]",
  queryJson: "[]",
  body: null,
  bodyKind: "none",
  settingsJson: '{"timeoutMs":null}',
  preRequestScript: null,
  postResponseScript: null,
  scriptSchemaVersion: 1,
  createdAt: "",
  updatedAt: "",
  deletedAt: null,
  revision: 1,
  syncStatus: "local",
  remoteId: null,
  ...extra,
});

// c1: folder f1 (f2 inside, r3 inside), folder f3; requests r1, r2. c2: request r4.
const fixture = () =>
  buildTree(
    [collection("c1"), collection("c2")],
    [folder("f3", "c1", null, 2), folder("f1", "c1", null, 1), folder("f2", "c1", "f1", 0)],
    [request("r2", "c1", null, 2), request("r1", "c1", null, 1), request("r3", "c1", "f1", 0), request("r4", "c2", null, 0)],
  );

describe("collections tree", () => {
  it("orders folders before requests by sort order and hides collapsed children", () => {
    const tree = fixture();
    const rows = visibleRows(tree, new Set(["c1", "f1"]));
    assert.deepEqual(
      rows.map((r) => `${"  ".repeat(r.depth)}${r.node.id}`),
      ["c1", "  f1", "    f2", "    r3", "  f3", "  r1", "  r2", "c2"],
    );
  });

  it("orders ties by name, keeps each record under its own parent and leaves deleted ones out", () => {
    const tree = buildTree(
      [collection("c1"), collection("c2")],
      [folder("fb", "c1", null, 0), { ...folder("gone", "c1", null, 0), deletedAt: "t" }, folder("fa", "c2", null, 0)],
      [
        request("b", "c1", null, 0),
        request("a", "c1", null, 0),
        request("x", "c1", null, 0, { deletedAt: "t" }),
        request("in-fb", "c1", "fb", 0),
        request("in-fa", "c2", "fa", 0),
        request("c2-top", "c2", null, 0),
      ],
    );
    const rows = visibleRows(tree, new Set(["c1", "c2", "fb", "fa"]));
    assert.deepEqual(
      rows.map((r) => `${"  ".repeat(r.depth)}${r.node.id}`),
      ["c1", "  fb", "    in-fb", "  a", "  b", "c2", "  fa", "    in-fa", "  c2-top"],
    );
  });

  it("plans moves and orders for drops", () => {
    const tree = fixture();
    const cases: { name: string; drag: string; target: string; at: "before" | "after" | "inside"; want: unknown }[] = [
      {
        name: "a request before its sibling is ordered in place",
        drag: "r2",
        target: "r1",
        at: "before",
        want: [{ op: "reorderRequests", collectionId: "c1", parentFolderId: null, ids: ["r2", "r1"] }],
      },
      { name: "a drop where it already is does nothing", drag: "r1", target: "r2", at: "before", want: null },
      {
        name: "a request into a folder moves, then takes its place last",
        drag: "r1",
        target: "f1",
        at: "inside",
        want: [
          { op: "moveRequest", requestId: "r1", collectionId: "c1", parentFolderId: "f1" },
          { op: "reorderRequests", collectionId: "c1", parentFolderId: "f1", ids: ["r3", "r1"] },
        ],
      },
      {
        name: "a request into another collection",
        drag: "r3",
        target: "c2",
        at: "inside",
        want: [
          { op: "moveRequest", requestId: "r3", collectionId: "c2", parentFolderId: null },
          { op: "reorderRequests", collectionId: "c2", parentFolderId: null, ids: ["r4", "r3"] },
        ],
      },
      {
        name: "a request beside a request of a folder joins that folder",
        drag: "r2",
        target: "r3",
        at: "before",
        want: [
          { op: "moveRequest", requestId: "r2", collectionId: "c1", parentFolderId: "f1" },
          { op: "reorderRequests", collectionId: "c1", parentFolderId: "f1", ids: ["r2", "r3"] },
        ],
      },
      {
        name: "a folder after its sibling",
        drag: "f1",
        target: "f3",
        at: "after",
        want: [{ op: "reorderFolders", collectionId: "c1", parentFolderId: null, ids: ["f3", "f1"] }],
      },
      {
        name: "a folder out to the collection's top",
        drag: "f2",
        target: "f3",
        at: "before",
        want: [
          { op: "moveFolder", folderId: "f2", parentFolderId: null },
          { op: "reorderFolders", collectionId: "c1", parentFolderId: null, ids: ["f1", "f2", "f3"] },
        ],
      },
      { name: "a folder into its own child is refused", drag: "f1", target: "f2", at: "inside", want: null },
      { name: "a folder into another collection is refused", drag: "f3", target: "c2", at: "inside", want: null },
      { name: "a collection does not move", drag: "c2", target: "c1", at: "inside", want: null },
      { name: "a node onto itself", drag: "f1", target: "f1", at: "inside", want: null },
    ];
    for (const c of cases) assert.deepEqual(planDrop(tree, c.drag, c.target, c.at), c.want, c.name);
  });
});

describe("request draft", () => {
  it("round-trips a saved request through the editor into the same input", () => {
    const saved = request("r", "c", "f", 0, {
      method: "POST",
      url: "{{base}}/upload",
      authJson: '{"type":"bearer","token":"{{token}}"}',
      headersJson: '[{"key":"X-A","value":"1","enabled":false}]',
      queryJson: '[{"key":"q","value":"x","enabled":true}]',
      bodyKind: "multipart-form-data",
      body: '[{"type":"text","id":"p1","enabled":true,"key":"note","value":"hi"},{"type":"file","id":"p2","enabled":true,"key":"doc","fileName":"a.txt"}]',
      settingsJson: '{"timeoutMs":1500}',
      postResponseScript: "pm.test('ok', () => {});",
    });
    const d = draftFromSaved(saved);
    assert.equal(d.timeout, "1500");
    assert.deepEqual(d.auth, { type: "bearer", token: "{{token}}" });
    const input = inputFromDraft(d, "w", false);
    assert.equal(input.body, saved.body);
    assert.equal(input.authJson, saved.authJson);
    assert.deepEqual(input.headers, [{ key: "X-A", value: "1", enabled: false }]);
    assert.equal(input.timeoutMs, 1500);
    assert.equal(input.preRequestScript, null);
    assert.equal(input.multipartParts, undefined);

    // A send carries the picked file of each enabled file part; a save never does.
    const picked = { ...d, parts: d.parts.map((p) => (p.type === "file" ? { ...p, filePath: "/tmp/a.txt" } : p)) };
    assert.deepEqual(inputFromDraft(picked, "w", true).multipartParts, [{ id: "p2", filePath: "/tmp/a.txt" }]);
    assert.equal(draftKey(picked), draftKey(d), "the picked path is not part of the saved request");
  });

  it("keeps form rows as a JSON list and drops empty rows", () => {
    const d = { ...newDraft("c"), bodyKind: "form-urlencoded" as const, formRows: [row("a", "1"), row("", ""), row("b", "", false)] };
    assert.equal(inputFromDraft(d, "w", false).body, '[{"key":"a","value":"1","enabled":true},{"key":"b","value":"","enabled":false}]');
  });

  it("reads auth text leniently and timeouts strictly", () => {
    assert.deepEqual(parseAuth("not json"), { type: "none" });
    assert.deepEqual(parseAuth('{"type":"oauth9"}'), { type: "none" });
    assert.deepEqual(parseAuth('{"type":"api-key","key":"k","value":"v"}'), { type: "api-key", key: "k", value: "v", addTo: "header" });
    const timeouts: [string, number | null | "error"][] = [
      ["", null],
      [" 250 ", 250],
      ["0", 0],
      ["1.5", "error"],
      ["-1", "error"],
      ["+5", "error"],
      ["99999999999999999999", "error"],
    ];
    for (const [text, want] of timeouts) {
      const got = readTimeout(text);
      assert.equal(typeof got === "string" ? "error" : got, want, JSON.stringify(text));
    }
  });
});

describe("text helpers", () => {
  it("splits {{variables}} out of a text", () => {
    assert.deepEqual(variableSegments("{{base}}/a/{{ id }}?x={y}"), [
      { text: "{{base}}", variable: "base" },
      { text: "/a/" },
      { text: "{{ id }}", variable: "id" },
      { text: "?x={y}" },
    ]);
    assert.deepEqual(variableSegments("{{}} {{a b}}"), [{ text: "{{}} {{a b}}" }]);
  });

  it("pretty-prints JSON only when it reads as JSON", () => {
    assert.equal(prettyBody('{"a":[1]}', "application/json"), '{\n  "a": [\n    1\n  ]\n}');
    assert.equal(prettyBody('{"a":', "application/json"), '{"a":');
    assert.equal(prettyBody("a,b", "text/csv"), "a,b");
  });

  it("indents JSON a slice at a time as JSON.stringify does", () => {
    const value = {
      a: [1, 2.5e3, { b: "x, y: {z}", c: "q\\\"[", d: "\\\\" }],
      empty: {},
      list: [],
      deep: [[[]], [{}]],
      t: true,
      n: null,
      // Text past ASCII, in keys and values, as its UTF-8 bytes are indented.
      "ключ \u00e9": ["\u20ac\ud83d\ude00\u2028\u00a0", -0.5],
    };
    const text = JSON.stringify(value);
    for (const budget of [1, 3, 7, text.length]) {
      const indenter = new JsonIndenter(" " + JSON.stringify(value, null, "\t").replace(/\n/g, "\r\n") + "\n");
      let steps = 0;
      while (!indenter.step(budget)) steps++;
      assert.equal(indenter.text(), JSON.stringify(value, null, 2), `budget ${budget}`);
      assert.ok(budget > text.length || steps > 0);
    }
    // Numbers and strings stay as written.
    const kept = new JsonIndenter('{"n":1.50,"e":1E3,"s":"\\u00e9"}');
    kept.step(Infinity);
    assert.equal(kept.text(), '{\n  "n": 1.50,\n  "e": 1E3,\n  "s": "\\u00e9"\n}');
    for (const broken of ['{"a": [1}', '{"a": "open', "[1, 2", '{"a": "x\\"}']) {
      const indenter = new JsonIndenter(broken);
      indenter.step(1000);
      assert.equal(indenter.text(), null, broken);
    }
  });

  it("indexes rows, cutting long lines, a slice at a time", () => {
    const cases: [string, number, string[]][] = [
      ["ab\n" + "x".repeat(9) + "\nAbab", 4, ["ab", "xxxx", "xxxx", "x", "Abab"]],
      ["", 4, [""]],
      ["a\n", 4, ["a", ""]],
      ["\n\n", 4, ["", "", ""]],
      ["abcd\nefgh", 4, ["abcd", "efgh"]],
      ["abcde\r\n", 4, ["abcd", "e\r", ""]],
    ];
    for (const [text, width, expected] of cases) {
      for (const budget of [1, 2, 5, Infinity]) {
        const rows = new RowIndex(text, width);
        while (rows.step(budget));
        assert.ok(rows.done);
        const got = Array.from({ length: rows.count }, (_, i) => rows.row(i));
        assert.deepEqual(got, expected, `${JSON.stringify(text)} budget ${budget}`);
        for (let r = 0; r < rows.count; r++) {
          assert.equal(rows.rowOf(rows.start(r)), r);
          if (rows.end(r) > rows.start(r)) assert.equal(rows.rowOf(rows.end(r) - 1), r);
        }
      }
    }
    // While indexing, only whole rows count.
    const partial = new RowIndex("aa\nbb\ncc", 10);
    partial.step(1);
    assert.equal(partial.done, false);
    assert.deepEqual([partial.count, partial.row(0)], [1, "aa"]);
  });

  it("searches a text case-insensitively, a slice at a time, in view first", () => {
    const search = (text: string, query: string, from = 0, to = 0, limit = 10000) => {
      const s = new TextSearch(text);
      const reports: [number[], boolean][] = [];
      s.start(query, (o, done) => reports.push([o, done]), from, to, limit);
      while (s.step(0));
      return reports;
    };
    const last = (reports: [number[], boolean][]) => reports[reports.length - 1]!;
    const cases: [string, string, number[]][] = [
      ["Alpha beta\nx ALPHA", "alpha", [0, 13]],
      ["a.b axb a+b (A+B)", "A+B", [8, 13]],
      ["a.b axb", "a.b", [0]],
      ["[x]\\ $^", "[x]\\", [0]],
      // Matches do not overlap.
      ["aaaa", "aa", [0, 2]],
      ["abc", "abcd", []],
      ["abc", "", []],
      // "İ" lower-cases to two code units: offsets stay the text's own.
      ["İİ i̇ x", "i̇", [3]],
      ["İİ X", "x", [3]],
      ["Ä ä", "ä", [0, 2]],
    ];
    for (const [text, query, expected] of cases) {
      assert.deepEqual(last(search(text, query)), [expected, true], `${text} / ${query}`);
    }
    assert.deepEqual(last(search("ab ab ab", "AB", 0, 0, 2)), [[0, 3], true]);
    // A text or query whose lower-cased form is longer ("İ" becomes "i̇") is matched by
    // expression, so that offsets stay the text's own, for this query and the next.
    const mixed = new TextSearch("AB ab İb i̇b");
    let seen: number[] = [];
    mixed.start("İB", (o) => (seen = o));
    while (mixed.step(Infinity));
    assert.deepEqual(seen, [6]);
    mixed.start("Ab", (o) => (seen = o));
    while (mixed.step(Infinity));
    assert.deepEqual(seen, [0, 3]);

    // A long text: what is in view is reported first, then the whole text from its start,
    // with matches in view that the pass has not reached yet kept.
    const filler = "filler line\n".repeat(200000);
    const text = "Alpha\n" + filler + "mid ALPHA\n" + filler + "alpha end";
    const mid = text.indexOf("mid");
    const reports = search(text, "alpha", mid, mid + 10);
    assert.deepEqual(reports[0], [[mid + 4], false]);
    assert.ok(reports.length > 2, "the text was searched in more than one slice");
    for (const [offsets, done] of reports.slice(1, -1)) {
      assert.equal(done, false);
      assert.ok(offsets.includes(mid + 4), "the match in view stays");
      assert.deepEqual(offsets, [...offsets].sort((a, b) => a - b));
    }
    assert.deepEqual(last(reports), [[0, mid + 4, text.length - 9], true]);
    // A slice that finds nothing new reports nothing: each report brings the page a render.
    for (let i = 1; i < reports.length; i++) assert.notDeepEqual(reports[i], reports[i - 1], `report ${i}`);

    // With no match in view, the first one past it (where the view goes) is reported before
    // the pass from the start gives those before the view; the last report is the pass's.
    const before = "Alpha\n" + filler + "in view\n" + filler + "ALPHA past\n" + filler + "alpha";
    const view = before.indexOf("in view");
    const past = before.indexOf("ALPHA past");
    const order = search(before, "alpha", view, view + 7);
    const first = (offset: number) => order.findIndex(([offsets]) => offsets.includes(offset));
    assert.ok(first(past) >= 0 && first(past) < first(0), `the match past the view came at ${first(past)}, the first one at ${first(0)}`);
    assert.deepEqual(last(order), [[0, past, before.length - 5], true]);
    // However long its slice, the first one through a long text ends with the matches in view
    // (or the first past them): the frame that shows them comes before the pass.
    for (const [long, from, to, want] of [
      [text, mid, mid + 10, [mid + 4]],
      [before, view, view + 7, [past]],
    ] as [string, number, number, number[]][]) {
      const slow = new TextSearch(long);
      const got: number[][] = [];
      slow.start("alpha", (o) => got.push(o), from, to);
      assert.equal(slow.step(Infinity), true);
      assert.deepEqual(got[got.length - 1], want);
    }

    // A new query replaces the one that runs; the kept lower-cased copy serves it.
    const s = new TextSearch(text);
    let got: number[] = [];
    s.start("alpha", (o) => (got = o));
    s.step(0);
    s.start("END", (o) => (got = o));
    while (s.step(Infinity));
    assert.deepEqual(got, [text.length - 3]);
    assert.equal(s.step(10), false);
  });

  it("answers a query typed on from the one before as a fresh search does", () => {
    const all = (s: TextSearch, query: string, limit = 10000, view = [0, 0]) => {
      let got: [number[], boolean] = [[], false];
      s.start(query, (o, done) => (got = [o, done]), view[0], view[1], limit);
      while (s.step(Infinity));
      return got;
    };
    const cases: [string, string, number?][] = [
      ["Row 1, row 12, ROW 123, row 1234", "row 1234"],
      // Queries whose matches can overlap ("aa" in "aaab") are not narrowed from.
      ["aaab aab", "aab"],
      ["abababa", "ababa"],
      ["xaxa xax", "xax"],
      // Queries with more matches than the limit: those found narrow the next query, the text
      // past them is searched again.
      ["ab ab abc ab abc", "abc", 2],
      ["ab ab abc ab abc abc", "abc", 3],
      ["row 1, row 12, row 123, row 1, row 12, row 123, row 1234", "row 1234", 2],
      ["ab abab ab abab ab", "abab", 1],
      // A match of the longer query reaching past where the shorter one's stopped.
      ["xab xabc xabc", "xabc", 1],
      ["ab ababa", "aba", 2],
      ["no match here", "here"],
    ];
    for (const [text, word, limit] of cases) {
      const mid = Math.floor(text.length / 2);
      for (const view of [
        [0, 0],
        [mid, mid + 4],
      ]) {
        const typed = new TextSearch(text);
        for (let n = 1; n <= word.length; n++) {
          const query = word.slice(0, n);
          assert.deepEqual(all(typed, query, limit, view), all(new TextSearch(text), query, limit, view), `${text} / ${query} / ${view}`);
        }
      }
    }
    // A query that does not extend the last one is searched afresh.
    const s = new TextSearch("cat car cart");
    all(s, "car");
    assert.deepEqual(all(s, "ca")[0], [0, 4, 8]);
  });

  it("maps scrolling onto rows past the height a page lays out", () => {
    // Under the cap the list is as tall as its rows.
    assert.deepEqual(scrollMap(360, 200, 100, 18, 10000), { offset: 360, height: 1800 });
    // Over it, the top and the bottom of the scroll range meet the first and the last rows.
    const count = 1_000_000;
    const cap = 100_000;
    assert.deepEqual(scrollMap(0, 500, count, 18, cap), { offset: 0, height: cap });
    assert.equal(scrollMap(cap - 500, 500, count, 18, cap).offset, count * 18 - 500);
    for (const offset of [0, 12345, count * 9, count * 18 - 500]) {
      const top = scrollTopFor(offset, 500, count, 18, cap);
      assert.ok(top >= 0 && top <= cap - 500);
      assert.ok(Math.abs(scrollMap(top, 500, count, 18, cap).offset - offset) < 1e-6);
    }
    assert.equal(scrollTopFor(360, 200, 100, 18, 10000), 360);
  });

  it("finds the first offset at or after a value", () => {
    const cases: [number[], number, number][] = [
      [[], 5, 0],
      [[1, 3, 5], 0, 0],
      [[1, 3, 5], 3, 1],
      [[1, 3, 5], 4, 2],
      [[1, 3, 5], 6, 3],
    ];
    for (const [offsets, value, expected] of cases) assert.equal(lowerBound(offsets, value), expected, `${offsets} ${value}`);
  });

  it("counts UTF-8 bytes, in long texts too", () => {
    const piece = 1 << 16;
    const cases: [string, number][] = [
      ["", 0],
      ["aé€😀", 1 + 2 + 3 + 4],
      // A pair of surrogates across the edge of a piece, and pieces of wide characters.
      ["a".repeat(piece - 1) + "😀b", piece - 1 + 4 + 1],
      ["€".repeat(3 * piece + 5), 3 * (3 * piece + 5)],
      ["é😀".repeat(piece), 6 * piece],
    ];
    for (const [text, bytes] of cases) {
      assert.equal(utf8Length(text), bytes, `${text.length} characters`);
      // Counted a slice at a time, with slices ending inside a pair of surrogates too.
      for (const budget of [1, 7, piece - 1, piece + 1]) {
        const counter = new Utf8Counter(text);
        while (!counter.step(budget));
        assert.equal(counter.bytes, bytes, `${text.length} characters, budget ${budget}`);
      }
    }
  });

  it("reads image bytes and their count from base64", () => {
    for (const bytes of [[], [0x89], [0x89, 0x50], [0x89, 0x50, 0x4e], [0, 255, 128, 7, 1]]) {
      const text = btoa(String.fromCharCode(...bytes));
      assert.deepEqual(Array.from(base64Bytes(text)), bytes, text);
      assert.equal(base64Size(text), bytes.length, text);
    }
  });
});

describe("resolved previews", () => {
  const v = (key: string, value: string, isSecret = false, isEnabled = true) => ({ key, value, isSecret, isEnabled, deletedAt: null });
  const known = effectiveVariables(
    [v("base", "https://api.test"), v("token", "ws-secret", true), v("off", "x", false, false)],
    [v("token", "s3cr3t-token", true), v("user", "ann")],
  );

  it("masks secret variables, referenced or appearing in a value", () => {
    assert.equal(known.get("token")?.value, "s3cr3t-token");
    assert.equal(maskSecretReferences("{{base}}/u?t={{ token }}&u={{user}}", known), `{{base}}/u?t=${SECRET_MASK}&u={{user}}`);
    // A plain variable whose value happens to hold a secret does not show it either.
    assert.equal(maskSecretValues("https://api.test/?a=s3cr3t-token&b=s3cr3t", known), `https://api.test/?a=${SECRET_MASK}&b=s3cr3t`);
  });

  it("names the references that no enabled variable defines", () => {
    assert.deepEqual(undefinedVariables("{{base}}/{{nope}}/{{off}}/{{nope}}", known), ["nope", "off"]);
    assert.deepEqual(undefinedVariables("{{user}}", known), []);
  });
});

describe("script failures in the response area", () => {
  it("names the script, the line the engine's stack gives, and the message's first line", () => {
    const ok = { status: "success", error: null };
    const thrown = {
      status: "failed",
      error: { code: "SCRIPT_RUNTIME_ERROR", message: "Error: nope is not defined\n    at <eval> (eval_script:3)\n" },
    };
    assert.deepEqual(scriptFailures(thrown, ok), [
      { script: "Pre-request", code: "SCRIPT_RUNTIME_ERROR", line: 3, message: "Error: nope is not defined" },
    ]);
    assert.deepEqual(scriptFailures({ status: "skipped", error: null }, { status: "timeout", error: null }), [
      { script: "Post-response", code: "TIMEOUT", line: null, message: "The script ran past its time limit." },
    ]);
    assert.deepEqual(scriptFailures(ok, ok), []);
  });
});

describe("a send without a response", () => {
  it("is told through the sentence table, the code as its detail", () => {
    const cases: [string | null, string | null, RegExp][] = [
      [
        "NETWORK_ERROR",
        "API network error: Failed to connect to 127.0.0.1 port 40603 after 0 ms: Couldn't connect to server",
        /^The request could not reach the server: Failed to connect to 127\.0\.0\.1 port 40603 .* \(NETWORK_ERROR\)$/,
      ],
      ["VALIDATION_ERROR", "validation error: API_URL_INVALID", /^The URL is not valid\. .* \(VALIDATION_ERROR · API_URL_INVALID\)$/],
      ["API_RESPONSE_TOO_LARGE", "validation error: API_RESPONSE_TOO_LARGE", /^The response is larger than the 10 MiB limit.* \(API_RESPONSE_TOO_LARGE\)$/],
      ["API_TIMEOUT", "API request timed out: after 100 ms", /^The request timed out \(after 100 ms\)\..* \(API_TIMEOUT\)$/],
      [null, null, /^No response\.$/],
    ];
    for (const [httpErrorCode, httpError, want] of cases) {
      const text = sendFailureText({ httpErrorCode, httpError });
      assert.match(text, want);
      assert.doesNotMatch(text, /^[A-Z_]+: /);
    }
  });
});
