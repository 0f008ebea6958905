import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { columnWindow, completionSchema, elapsedText, statementCaret, formatRows, groupTables, heldStatements, historyRecord, MYSQL_CSV_LOAD_OPTIONS, pageText, rowEditTyped, rowMutation, rowWindow, startCells, type DbView, type EditCell, type RowEdit } from "../src/areas/db/db-model";
import { collectDbDrafts, dropDbConnection, keepDbConnections, restoreDbDrafts, type DbTabDraft } from "../src/areas/db/db-drafts";
import type { DatabaseConnection, DatabaseTable, ScriptResult, TableColumn } from "../src/native/commands/db";

const cols = [
  { name: "id", dataType: "int4" },
  { name: "note", dataType: "text" },
];

describe("copying result rows", () => {
  const rows = [
    ["1", null],
    ["2", ""],
    ["3", 'say "hi", then\nleave'],
    ["4", "a\tb\\c"],
  ];
  it("keeps NULL apart from empty text in every format", () => {
    const cases: [string, string][] = [
      ["csv", 'id,note\r\n1,\r\n2,""\r\n3,"say ""hi"", then\nleave"\r\n4,a\tb\\c\r\n'],
      ["tsv", "id\tnote\n1\tNULL\n2\t\n3\tsay \"hi\", then\\nleave\n4\ta\\tb\\\\c\n"],
    ];
    for (const [format, expected] of cases) {
      // An empty CSV field is NULL; empty text is quoted.
      assert.equal(formatRows(cols, rows, format as "csv" | "tsv"), expected, format);
    }
    assert.deepEqual(JSON.parse(formatRows(cols, rows, "json")), [
      { id: "1", note: null },
      { id: "2", note: "" },
      { id: "3", note: 'say "hi", then\nleave' },
      { id: "4", note: "a\tb\\c" },
    ]);
  });
  it("keeps every value of repeated column names in JSON", () => {
    const text = formatRows([cols[0]!, cols[0]!], [["1", "2"]], "json");
    assert.deepEqual(JSON.parse(text), [{ id: "1", id_2: "2" }]);
  });
  it("quotes CSV text with spaces at its ends, so they survive a re-import", () => {
    assert.equal(formatRows([cols[1]!], [[" x "]], "csv"), 'note\r\n" x "\r\n');
  });
});

const column = (name: string, extra: Partial<TableColumn> = {}): TableColumn => ({
  name,
  dataType: "text",
  nullable: true,
  primaryKey: false,
  defaultValue: null,
  generated: false,
  autoIncrement: false,
  ...extra,
});

describe("schema for completion and the tree", () => {
  const tables: DatabaseTable[] = [
    { catalog: null, schema: "public", name: "items", kind: "table", columns: [column("id"), column("name")] },
    { catalog: null, schema: "audit", name: "items", kind: "table", columns: [column("at")] },
    { catalog: null, schema: null, name: "notes", kind: "view", columns: [] },
  ];
  it("offers tables by bare and schema-qualified name, the first schema winning the bare one", () => {
    assert.deepEqual(completionSchema({ connectionId: "c", tables }), {
      items: ["id", "name"],
      "public.items": ["id", "name"],
      "audit.items": ["at"],
      notes: [],
    });
    assert.deepEqual(completionSchema(null), {});
  });
  it("groups tables by schema in the server's order", () => {
    assert.deepEqual(
      groupTables(tables).map((g) => [g.label, g.tables.map((t) => t.name)]),
      [
        ["public", ["items"]],
        ["audit", ["items"]],
        [null, ["notes"]],
      ],
    );
  });
});

describe("row edits", () => {
  const ref = { workspaceId: "w", connectionId: "c", catalog: null, schema: "public", tableName: "items" };
  const columns = [column("id", { primaryKey: true, nullable: false }), column("name"), column("qty")];
  it("updates only the changed cells and sends the row as read, for the conflict check", () => {
    const edits = new Map<string, EditCell>([
      ["qty", { mode: "value", value: "3" }],
      ["name", { mode: "null" }],
    ]);
    const input = rowMutation(ref, "update", columns, ["2", "nut", null], edits);
    assert.deepEqual(input.values, [
      { column: "name", mode: "null" },
      { column: "qty", mode: "value", value: "3" },
    ]);
    assert.deepEqual(input.primaryKey, [{ column: "id", mode: "value", value: "2" }]);
    assert.deepEqual(input.originalValues, [
      { column: "id", mode: "value", value: "2" },
      { column: "name", mode: "value", value: "nut" },
      { column: "qty", mode: "null" },
    ]);
    assert.equal(input.confirmMutation, true);
    assert.equal(input.tableName, "items");
  });
  it("inserts without a row to compare and deletes without values", () => {
    const insert = rowMutation(ref, "insert", columns, null, new Map([["name", { mode: "default" }]]));
    assert.deepEqual(insert.values, [{ column: "name", mode: "default" }]);
    assert.deepEqual([insert.primaryKey, insert.originalValues], [[], []]);
    const del = rowMutation(ref, "delete", columns, ["1", "bolt", "10"], new Map([["qty", { mode: "value", value: "x" }]]));
    assert.deepEqual(del.values, []);
    assert.equal(del.originalValues.length, 3);
  });
});

describe("paging text", () => {
  it("names the rows shown and the total", () => {
    assert.equal(pageText(0, 50, 1234, true), "Rows 1–50 of 1,234");
    assert.equal(pageText(50, 50, 5000, false), "Rows 51–100 of at least 5,000");
    assert.equal(pageText(0, 0, 0, true), "No rows");
    assert.equal(pageText(100, 0, 100, true), "No rows after 100");
  });
});

describe("history record of a run", () => {
  const connection = { id: "c", workspaceId: "w", name: "Local", driver: "postgres" } as DatabaseConnection;
  const at = new Date("2026-01-02T03:04:05Z");
  const safety = { classification: "read", requiresConfirmation: false, confirmed: true };
  const statement = (status: "success" | "failed" | "skipped", extra = {}) => ({
    catalog: null,
    index: 0,
    start: 0,
    end: 1,
    sql: "x",
    status,
    result: null,
    error: null,
    ...extra,
  });
  it("records the first failure of a script, ignoring skipped statements", () => {
    const result: ScriptResult = {
      stopped: false,
      warnings: [],
      statements: [
        statement("success", { result: { columns: [], rows: [], affectedRows: 2, durationMs: 1, safety } }),
        statement("failed", { error: { code: "DATABASE_ERROR", message: "database error: boom" } }),
        statement("skipped"),
      ],
    };
    const record = historyRecord(connection, "UPDATE a; SELECT b; SELECT c", { result }, 12, at);
    assert.equal(record.status, "failed");
    assert.equal(record.error, "database error: boom");
    assert.equal(record.executedAt, "2026-01-02T03:04:05.000Z");
    assert.equal(record.connectionName, "Local");
  });
  it("records the last statement of a successful run and a refused call", () => {
    const result: ScriptResult = {
      stopped: false,
      warnings: [],
      statements: [statement("success", { result: { columns: cols, rows: [["1", null]], affectedRows: 0, durationMs: 1, safety } })],
    };
    const ok = historyRecord(connection, "SELECT 1", { result }, 5, at);
    assert.deepEqual([ok.status, ok.rowCount, ok.classification, ok.error], ["success", 1, "read", null]);
    const refused = historyRecord(connection, "DROP x", { error: "READ_ONLY" }, 1, at);
    assert.deepEqual([refused.status, refused.error, refused.rowCount], ["failed", "READ_ONLY", null]);
  });
});

describe("statements a confirmation holds", () => {
  const sql = "SELECT 1;\nUPDATE t SET\n  a = '😀' WHERE id = 1; SELECT 2; DELETE FROM t";
  const ranges = [
    { start: 0, end: 8 },
    { start: 10, end: 46 },
    { start: 48, end: 56 },
    { start: 58, end: 71 },
  ];
  it("names each held statement of the script by its index, on one line", () => {
    const details = { confirmed: false, statementCount: 4, statementIndices: [2, 4], statementRanges: ranges };
    assert.deepEqual(heldStatements(sql, details), ["2. UPDATE t SET a = '😀' WHERE id = 1", "4. DELETE FROM t"]);
    assert.deepEqual(heldStatements(sql, details, 6), ["2. UPDATE…", "4. DELETE…"]);
  });
  it("takes the one range of a run of the statement at the cursor", () => {
    const details = { statementCount: 1, statementIndices: [4], statementRanges: [ranges[3]] };
    assert.deepEqual(heldStatements(sql, details), ["4. DELETE FROM t"]);
  });
  it("gives nothing for details of another shape", () => {
    for (const details of [null, "x", { statementIndices: [1] }, { statementIndices: ["1"], statementRanges: ranges }]) {
      assert.deepEqual(heldStatements(sql, details), []);
    }
  });
});

describe("the grid's window of rows and columns", () => {
  it("renders the rows in view and the overscan in whole chunks, so small scrolls change nothing", () => {
    // 26 px rows, 260 px in view (10 rows), 4 rows of overscan, chunks of 8.
    assert.deepEqual(rowWindow(0, 260, 26, 1000, 4, 8), { start: 0, end: 16 });
    assert.deepEqual(rowWindow(25, 260, 26, 1000, 4, 8), { start: 0, end: 16 });
    assert.deepEqual(rowWindow(26 * 3, 260, 26, 1000, 4, 8), { start: 0, end: 24 });
    assert.deepEqual(rowWindow(26 * 500, 260, 26, 1000, 4, 8), { start: 496, end: 520 });
    assert.deepEqual(rowWindow(26 * 995, 260, 26, 1000, 4, 8), { start: 984, end: 1000 });
    assert.deepEqual(rowWindow(-50, 260, 26, 3, 4, 8), { start: 0, end: 3 });
    assert.deepEqual(rowWindow(0, 260, 26, 0, 4, 8), { start: 0, end: 0 });
  });
  it("renders the columns in view with one more on each side and the width left out before them", () => {
    const widths = [100, 100, 100, 100, 100, 100];
    assert.deepEqual(columnWindow(widths, 0, 250, 1), { start: 0, end: 4, before: 0 });
    assert.deepEqual(columnWindow(widths, 250, 100, 1), { start: 1, end: 5, before: 100 });
    // Edges on column boundaries: the column just past each edge is drawn, and no more.
    assert.deepEqual(columnWindow(widths, 100, 200, 1), { start: 0, end: 4, before: 0 });
    assert.deepEqual(columnWindow(widths, 200, 400, 1), { start: 1, end: 6, before: 100 });
    assert.deepEqual(columnWindow(widths, 450, 400, 1), { start: 3, end: 6, before: 300 });
    assert.deepEqual(columnWindow(widths, 5000, 400, 1), { start: 4, end: 6, before: 400 });
    assert.deepEqual(columnWindow([], 0, 400, 1), { start: 0, end: 0, before: 0 });
  });
});

describe("the statement at the cursor", () => {
  it("takes a caret after a statement's semicolon, on its line, as that statement", () => {
    const sql = "SELECT 1; -- one\nSELECT ';' ; /* c */ \nSELECT 3";
    const semi = (n: number) => [...sql.matchAll(/;/g)][n]!.index!;
    const cases: [string, number, number][] = [
      ["right after the first ;", semi(0) + 1, semi(0)],
      ["in the comment after it", sql.indexOf("one") + 1, semi(0)],
      ["at the end of that line", sql.indexOf("\n"), semi(0)],
      ["after a statement and a block comment", sql.indexOf("*/") + 3, semi(2)],
      ["inside the next statement", sql.indexOf("SELECT 3") + 2, sql.indexOf("SELECT 3") + 2],
      ["at the start of a line", sql.indexOf("SELECT '"), sql.indexOf("SELECT '")],
    ];
    for (const [name, caret, expected] of cases) assert.equal(statementCaret(sql, caret), expected, name);
    // A ; inside a string, with the string's end after it, is no statement's end.
    const quoted = "SELECT 1; SELECT 'x;'";
    assert.equal(statementCaret(quoted, quoted.length), quoted.length);
  });

  it("shows the elapsed time in tenths, then minutes", () => {
    assert.deepEqual([0, 4249, 59_999, 65_000, 3_600_000].map(elapsedText), ["0.0 s", "4.2 s", "59.9 s", "1:05", "60:00"]);
  });
});

describe("loading an exported CSV file into MySQL", () => {
  it("names every option the file's layout needs, in the order LOAD DATA takes them", () => {
    // Followed without the separators, a NULL in the last column ("NULL\r") loads as 0.
    const needed = ["CHARACTER SET utf8mb4", "FIELDS", "TERMINATED BY ','", "ENCLOSED BY '\"'", "ESCAPED BY ''", "LINES TERMINATED BY '\\r\\n'", "IGNORE 1 LINES"];
    let at = 0;
    for (const part of needed) {
      const found = MYSQL_CSV_LOAD_OPTIONS.indexOf(part, at);
      assert.ok(found >= at, `${part} in ${MYSQL_CSV_LOAD_OPTIONS}`);
      at = found + part.length;
    }
  });
});

import { confirmationMessage, leadingWord } from "../src/areas/db/db-model";

describe("the confirmation of held statements", () => {
  const ENGINE = "This script may modify data, schema or session state. Confirm the entire script before execution.";
  const details = (indices: number[], ranges: [number, number][]) => ({
    confirmed: false,
    statementCount: ranges.length,
    statementIndices: indices,
    statementRanges: ranges.map(([start, end]) => ({ start, end })),
  });

  it("says a statement of a kind not recognised is not known to change data", () => {
    const sql = "selec 1 frm nowhere;";
    const text = confirmationMessage(sql, ENGINE, details([1], [[0, 19]]));
    assert.match(text, /^Ostrel does not recognise the kind of this statement, so it cannot tell whether it reads or changes anything: 1\. selec 1 frm nowhere\. It may be mistyped\./);
    assert.doesNotMatch(text, /may modify data/);
  });

  it("keeps the engine's question for changes, naming each held statement and marking the unknown ones", () => {
    const sql = "UPDATE t SET a = 1; SELECT 1; frob x";
    const text = confirmationMessage(sql, ENGINE, details([1, 3], [[0, 18], [20, 28], [30, 36]]));
    assert.equal(text, `${ENGINE} Held: 1. UPDATE t SET a = 1  ·  3. frob x (kind not recognised)`);
  });

  it("leaves a refusal without held statements as it came", () => {
    assert.equal(confirmationMessage("x", ENGINE, null), ENGINE);
  });

  it("reads a statement's first word past comments and brackets", () => {
    const cases: [string, string][] = [
      ["  select 1", "select"],
      ["-- note\n/* more */ (SELECT 1)", "select"],
      ["/* a * b */UPDATE t", "update"],
      ["123", ""],
      ["", ""],
    ];
    for (const [text, want] of cases) assert.equal(leadingWord(text), want, text);
  });
});

const rowColumns: TableColumn[] = [
  { name: "id", dataType: "int4", nullable: false, primaryKey: true, defaultValue: "nextval('s')", generated: false, autoIncrement: true },
  { name: "note", dataType: "text", nullable: true, primaryKey: false, defaultValue: null, generated: false, autoIncrement: false },
];
const rowEdit = (connectionId: string, cells: EditCell[] | null, original: string[] | null = ["1", "first"]): RowEdit => ({
  connectionId,
  catalog: null,
  schema: "public",
  table: "t",
  columns: rowColumns,
  original,
  cells: cells ?? startCells(rowColumns, original),
});

describe("a row typed in the row dialog", () => {
  it("is typing once a cell is not what the dialog started from", () => {
    const cases: [string, RowEdit, boolean][] = [
      ["an edit as opened", rowEdit("c", null), false],
      ["a cell typed", rowEdit("c", [{ mode: "value", value: "1" }, { mode: "value", value: "first typed" }]), true],
      ["a cell set to NULL", rowEdit("c", [{ mode: "value", value: "1" }, { mode: "null" }]), true],
      ["an insert as opened", rowEdit("c", null, null), false],
      ["an insert with a value typed", rowEdit("c", [{ mode: "default" }, { mode: "value", value: "" }], null), true],
    ];
    for (const [what, edit, typed] of cases) assert.equal(rowEditTyped(edit), typed, what);
    assert.deepEqual(startCells(rowColumns, null), [{ mode: "default" }, { mode: "null" }], "an insert starts from the default and NULL");
  });

  it("is kept with its tab across a restart while typed, and goes with the tab", () => {
    const typed = rowEdit("c", [{ mode: "value", value: "1" }, { mode: "value", value: "typed" }]);
    const rows = new Map([
      ["t1", typed],
      ["t2", rowEdit("c", null)],
      ["closed", typed],
    ]);
    const views: Record<string, DbView> = { t1: { kind: "table", connectionId: "c", catalog: null, schema: "public", table: "t" } };
    const stored = collectDbDrafts(new Set(["t1", "t2"]), { views, texts: new Map(), bases: new Map(), timeouts: new Map(), rows });
    assert.deepEqual(stored, { t1: { view: views.t1, row: typed } }, "an untouched dialog and a closed tab's row are not kept");
    const back = { views: {}, texts: new Map(), bases: new Map(), timeouts: new Map(), rows: new Map<string, RowEdit>() };
    const damaged = { t3: { row: { ...typed, cells: [{ mode: "value" }] } }, t4: { row: "x" } } as unknown as Record<string, DbTabDraft>;
    restoreDbDrafts({ ...stored, ...damaged }, back);
    assert.deepEqual([...back.rows], [["t1", typed]], "a damaged row reads as none");
  });
});

describe("the editors of a connection deleted elsewhere", () => {
  const state = () => ({
    views: {
      t1: { kind: "sql", connectionId: "gone" },
      t2: { kind: "sql", connectionId: "gone" },
      t3: { kind: "table", connectionId: "gone", catalog: null, schema: null, table: "t" },
      t4: { kind: "sql", connectionId: "kept" },
      t5: { kind: "connection", connectionId: "gone" },
      t6: { kind: "table", connectionId: "gone", catalog: null, schema: "public", table: "t" },
    } as Record<string, DbView>,
    texts: new Map([
      ["t1:gone", "select 'typed'"],
      ["t2:gone", "select 'saved'"],
      ["t3:gone", "  "],
      ["t4:kept", "select 1"],
    ]),
    bases: new Map([["t2:gone", "select 'saved'"]]),
    timeouts: new Map([["t1:gone", 30000]]),
    rows: new Map([
      ["t3", rowEdit("gone", null)],
      ["t6", rowEdit("gone", [{ mode: "value", value: "1" }, { mode: "value", value: "typed" }])],
    ]),
  });

  it("keep the SQL typed and not saved, and the tab showing it, when asked; the rest goes", () => {
    const s = state();
    const views = dropDbConnection("gone", s, true);
    assert.deepEqual(views, {
      t1: { kind: "sql", connectionId: "gone" },
      t2: { kind: "home" },
      t3: { kind: "home" },
      t4: { kind: "sql", connectionId: "kept" },
      // The editor of the connection stays: it says what happened, keeping its typed form.
      t5: { kind: "connection", connectionId: "gone" },
      // So does a table whose row dialog holds typing; an untouched dialog goes.
      t6: { kind: "table", connectionId: "gone", catalog: null, schema: "public", table: "t" },
    });
    assert.deepEqual([...s.texts.keys()], ["t1:gone", "t4:kept"]);
    assert.deepEqual([...s.rows.keys()], ["t6"]);
    assert.deepEqual([...s.timeouts.keys()], ["t1:gone"], "the kept editor keeps its time-out");
    // Deleted here, after the person's own question: everything goes.
    const here = state();
    assert.deepEqual(Object.values(dropDbConnection("gone", here)).filter((v) => v.kind !== "home"), [{ kind: "sql", connectionId: "kept" }]);
    assert.deepEqual([...here.texts.keys()], ["t4:kept"]);
    assert.deepEqual([...here.rows.keys()], []);
  });

  it("keep the stored SQL typed and not saved across a restart, and its tab's view", () => {
    const stored: Record<string, DbTabDraft> = {
      t1: { view: { kind: "sql", connectionId: "gone" }, sql: { gone: { text: "select 'typed'", base: "" } }, timeouts: { gone: 30000 } },
      t2: { view: { kind: "sql", connectionId: "gone" }, sql: { gone: { text: "select 'saved'", base: "select 'saved'" } } },
      t3: { view: { kind: "history" }, sql: { gone: { text: "select 'typed 3'", base: "" }, kept: { text: "select 1", base: "select 1" } } },
      t4: { view: { kind: "table", connectionId: "gone", catalog: null, schema: "public", table: "t" }, row: rowEdit("gone", [{ mode: "value", value: "1" }, { mode: "null" }]) },
      t5: { view: { kind: "table", connectionId: "gone", catalog: null, schema: "public", table: "t" }, row: rowEdit("gone", null) },
    };
    assert.deepEqual(keepDbConnections(stored, new Set(["kept"])), {
      t1: { view: { kind: "sql", connectionId: "gone" }, sql: { gone: { text: "select 'typed'", base: "" } } },
      t2: { view: { kind: "home" } },
      t3: { view: { kind: "history" }, sql: { gone: { text: "select 'typed 3'", base: "" }, kept: { text: "select 1", base: "select 1" } } },
      t4: { view: { kind: "table", connectionId: "gone", catalog: null, schema: "public", table: "t" }, row: rowEdit("gone", [{ mode: "value", value: "1" }, { mode: "null" }]) },
      t5: { view: { kind: "home" } },
    });
  });
});
