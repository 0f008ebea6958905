import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { FlowDefinition, FlowStep } from "../src/native/commands/flows";
import {
  addStep,
  alwaysBefore,
  inputFields,
  parseJson,
  placeRefusal,
  runErrorText,
  runInputs,
  typeRunInput,
  NO_RUN_INPUTS,
  stepLines,
  stepSummaries,
  validateDefinition,
  type KnownResources,
} from "../src/areas/flows/flow-model";

const wait = (id: string, extra: Partial<FlowStep> = {}): FlowStep => ({ id, name: id, timeoutMs: 1000, next: null, kind: "wait", durationMs: 10, ...extra });
const sql = (id: string, text: unknown, resourceId = "pg"): FlowStep => ({
  id,
  name: id,
  timeoutMs: 1000,
  kind: "action",
  action: { capability: "database", resourceId, connectionId: null, arguments: { sql: text } },
});
const flow = (steps: FlowStep[], extra: Partial<FlowDefinition> = {}): FlowDefinition => ({ id: "", workspaceId: "ws", name: "f", revision: 0, inputs: [], steps, ...extra });
const known: KnownResources = {
  databaseConnections: [{ id: "pg", name: "Local PG" }],
  sshTasks: [{ id: "t1", name: "Deploy" }],
  sshConnections: [{ id: "c1", name: "box" }],
  apiRequests: [{ id: "r1", name: "Get items" }],
};
const codes = (def: FlowDefinition) => validateDefinition(def, known).map((i) => [i.step, i.code]);

describe("definition checks", () => {
  it("place each problem at its step", () => {
    const cases: [string, FlowDefinition, [number | null, string][]][] = [
      ["a clean flow", flow([wait("a"), sql("b", "SELECT 1")]), []],
      ["no steps", flow([]), [[null, "FLOW_INVALID_DEFINITION"]]],
      ["blank name", flow([wait("a")], { name: "  " }), [[null, "FLOW_INVALID_DEFINITION"]]],
      ["bad and repeated ids", flow([wait("a"), wait("a"), wait("b c")]), [[1, "FLOW_INVALID_STEP"], [2, "FLOW_INVALID_STEP"]]],
      ["timeout out of range", flow([wait("a", { timeoutMs: 0 })]), [[0, "FLOW_INVALID_STEP"]]],
      ["wait as long as its timeout", flow([wait("a", { durationMs: 1000 })]), [[0, "FLOW_WAIT_EXCEEDS_TIMEOUT"]]],
      ["next points back", flow([wait("a"), wait("b", { next: "a" })]), [[1, "FLOW_BRANCH_MUST_POINT_FORWARD"]]],
      ["next to $end", flow([wait("a", { next: "$end" }), wait("b")]), []],
      [
        "poll bounds",
        flow([{ id: "p", name: "p", timeoutMs: 1000, kind: "poll", probe: { capability: "api", resourceId: "r1", connectionId: null, arguments: {} }, predicate: { left: 1, op: "eq", right: 1 }, intervalMs: 5, maxAttempts: 3 }]),
        [[0, "FLOW_INVALID_POLL_BOUNDS"]],
      ],
      ["missing connection", flow([sql("q", "SELECT 1", "gone")]), [[0, "FLOW_RESOURCE_MISSING"]]],
      ["blank SQL", flow([sql("q", " ")]), [[0, "FLOW_SQL_REQUIRED"]]],
      ["SQL by reference", flow([sql("q", { $ref: "/inputs/q" })]), []],
      [
        "SSH without a connection",
        flow([{ id: "s", name: "s", timeoutMs: 1000, kind: "action", action: { capability: "ssh", resourceId: "t1", connectionId: " ", arguments: {} } }]),
        [[0, "FLOW_RESOURCE_MISSING"]],
      ],
      ["reference to an unknown root", flow([sql("q", "SELECT '${/env/x}'")]), [[0, "FLOW_INVALID_REFERENCE"]]],
      ["unclosed reference", flow([sql("q", "SELECT '${/inputs/x")]), [[0, "FLOW_INVALID_REFERENCE"]]],
      ["reference to a later step", flow([sql("q", "SELECT '${/steps/w/x}'"), wait("w")]), [[0, "FLOW_UNSAFE_REFERENCE"]]],
      ["reference to an earlier step", flow([wait("w"), sql("q", "SELECT '${/steps/w/x}'")]), []],
      ["probe outside a probe predicate", flow([sql("q", "SELECT '${/probe/x}'")]), [[0, "FLOW_UNSAFE_REFERENCE"]]],
      [
        "a secret input with a default",
        flow([wait("a")], { inputs: [{ name: "pin", type: "string", secret: true, default: "1" }, { name: "n", type: "number", default: "x" }, "pin"] }),
        [[null, "FLOW_SECRET_DEFAULT_NOT_ALLOWED"], [null, "FLOW_INPUT_TYPE_MISMATCH"], [null, "FLOW_INVALID_INPUT_DEFINITION"]],
      ],
    ];
    for (const [name, def, want] of cases) assert.deepEqual(codes(def), want, name);
  });

  it("let a step use only steps that run on every path to it", () => {
    // a → cond → (b | c) → d: d always follows a and cond, but b only on one branch.
    const steps: FlowStep[] = [
      wait("a"),
      { id: "cond", name: "cond", timeoutMs: 1000, kind: "condition", predicate: { left: 1, op: "eq", right: 1 }, ifTrue: "b", ifFalse: "c" },
      wait("b", { next: "d" }),
      wait("c"),
      sql("d", "SELECT '${/steps/a/x}', '${/steps/cond/y}'"),
    ];
    assert.deepEqual(alwaysBefore(steps).map((s) => (s ? [...s].sort() : null)), [[], [0], [0, 1], [0, 1], [0, 1]]);
    assert.deepEqual(codes(flow(steps)), []);
    steps[4] = sql("d", "SELECT '${/steps/b/x}'");
    assert.deepEqual(codes(flow(steps)), [[4, "FLOW_UNSAFE_REFERENCE"]]);
  });

  it("show a refused save at the step whose own check agrees, else above", () => {
    const issues = validateDefinition(flow([wait("a"), sql("q", "SELECT 1", "gone")]), known);
    assert.equal(placeRefusal("VALIDATION_ERROR", "validation error: FLOW_RESOURCE_MISSING", issues).step, 1);
    const conflict = placeRefusal("FLOW_REVISION_CONFLICT", "validation error: FLOW_REVISION_CONFLICT", issues);
    assert.equal(conflict.step, null);
    assert.match(conflict.message, /changed elsewhere/);
    assert.equal(placeRefusal("DATABASE_ERROR", "database error: locked", issues).message, "The database reported an error: locked. (DATABASE_ERROR)");
  });
});

describe("definition text", () => {
  it("finds the line of each step and where JSON breaks", () => {
    const def = flow([wait("a"), wait("b")]);
    const text = JSON.stringify(def, null, 2);
    const lines = stepLines(text);
    assert.equal(lines.length, 2);
    assert.match(text.split("\n")[lines[1]! - 1]!, /\{/);
    assert.equal(text.split("\n")[lines[1]!]!.trim(), '"id": "b",');
    assert.deepEqual(stepLines('{"name":"{[","steps":[{"x":[{}]},{}],"inputs":[{}]}'), [1, 1]);
    const broken = parseJson('{\n  "a": 1,\n  "b": }');
    assert.equal(broken.ok, false);
    if (!broken.ok) assert.equal(broken.line, 3);
  });

  it("summarises kind, target and references; added steps get free ids", () => {
    let def = flow([wait("a")]);
    def = addStep(def, { kind: "action", name: "a", capability: "ssh", resourceId: "t1", connectionId: "c1", arguments: { inputs: { who: "${/steps/a/x}" } }, durationMs: 0, timeoutMs: 5000 });
    def = addStep(def, { kind: "action", name: "Get it", capability: "api", resourceId: "r9", connectionId: "c1", arguments: {}, durationMs: 0, timeoutMs: 5000 });
    assert.deepEqual(
      stepSummaries(def, known).map((s) => [s.id, s.kind, s.target, s.references, s.then]),
      [
        ["a", "Wait", "10 ms", [], "→ a-2"],
        ["a-2", "Action", "SSH task “Deploy” on “box”", ["/steps/a/x"], "→ Get-it"],
        ["Get-it", "Action", "API request request r9 (not found)", [], "→ end"],
      ],
    );
    assert.equal(def.steps[2]!.action!.connectionId, null);
  });
});

describe("run form", () => {
  const def = flow([wait("a")], {
    inputs: [
      { name: "mode", type: "string", required: true },
      { name: "count", type: "number", default: 3 },
      { name: "dry", type: "boolean" },
      { name: "extra", type: "json" },
      { name: "pin", type: "string", secret: true, required: true },
      "bare",
    ],
  });
  const fields = inputFields(def);

  it("builds fields from the declared inputs", () => {
    assert.deepEqual(
      fields.map((f) => [f.name, f.type, f.required, f.secret, f.initial]),
      [
        ["mode", "string", true, false, ""],
        ["count", "number", false, false, "3"],
        ["dry", "boolean", false, false, "false"],
        ["extra", "json", false, false, ""],
        ["pin", "string", true, true, ""],
        ["bare", "json", true, false, ""],
      ],
    );
  });

  it("turns the texts into typed inputs or says what is wrong", () => {
    assert.deepEqual(runInputs(fields, { mode: "blue", count: "4.5", dry: "true", pin: "0000", bare: '{"a":[1]}' }), {
      ok: true,
      inputs: { mode: "blue", count: 4.5, dry: true, pin: "0000", bare: { a: [1] } },
      secretInputNames: ["pin"],
    });
    const refused = runInputs(fields, { count: "x", extra: "{", bare: "" });
    assert.ok(!refused.ok);
    assert.deepEqual(Object.keys(refused.errors), ["mode", "count", "extra", "pin", "bare"]);
    assert.equal(refused.errors.count, "Enter a number.");
    assert.match(refused.errors.extra!, /^Not valid JSON/);
    // An optional field left empty is left out, so its default applies.
    const sent = runInputs(fields, { mode: "m", pin: "p", bare: "null", count: "" });
    assert.ok(sent.ok && !("count" in sent.inputs) && sent.inputs.bare === null);
  });

  it("keeps the texts typed apart from the secrets, a text back at its first one being no typing", () => {
    const byName = (name: string) => fields.find((f) => f.name === name)!;
    const cases: [string, [string, string][], { values: Record<string, string>; secrets: Record<string, string> }][] = [
      ["a text typed", [["mode", "blue"]], { values: { mode: "blue" }, secrets: {} }],
      ["a secret typed goes apart", [["mode", "blue"], ["pin", "0000"]], { values: { mode: "blue" }, secrets: { pin: "0000" } }],
      ["typed again, the last text", [["mode", "b"], ["mode", "blue"]], { values: { mode: "blue" }, secrets: {} }],
      ["back at the default", [["count", "4"], ["count", "3"]], { values: {}, secrets: {} }],
      ["emptied where there is no default", [["mode", "blue"], ["mode", ""]], { values: {}, secrets: {} }],
      ["a field's default emptied is typing", [["count", ""]], { values: { count: "" }, secrets: {} }],
    ];
    for (const [what, typed, want] of cases) {
      const got = typed.reduce((form, [name, text]) => typeRunInput(form, byName(name), text), NO_RUN_INPUTS);
      assert.deepEqual(got, want, what);
    }
    assert.deepEqual(NO_RUN_INPUTS, { values: {}, secrets: {} }, "the empty form is left as it was");
  });
});

describe("run errors", () => {
  it("say what a known code means and keep any other text", () => {
    const cases: [string, string][] = [
      ["FLOW_CANCELLED", "FLOW_CANCELLED · Stopped on request."],
      ["FLOW_HTTP_STATUS_503", "FLOW_HTTP_STATUS_503 · The server answered HTTP 503."],
      ["FLOW_SOMETHING_NEW", "FLOW_SOMETHING_NEW"],
      ["connection refused", "connection refused"],
    ];
    for (const [error, shown] of cases) assert.equal(runErrorText(error), shown);
  });
});
