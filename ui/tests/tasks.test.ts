import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  deleteRefusalText,
  draftFromDetail,
  draftInputs,
  draftKey,
  emptyRunState,
  fieldOfRefusal,
  foldRunEvent,
  followedTask,
  formatDuration,
  inputDefaults,
  inputFromDraft,
  movedOrder,
  newDraft,
  mergedSteps,
  mergedTask,
  newStep,
  NO_TASK_RUN,
  shownTaskInput,
  taskBase,
  taskChanges,
  typedForInputs,
  typeTaskInput,
  validateDraft,
  type InputDefault,
  type StepDraft,
  type TaskDraft,
  type TypedTaskRun,
} from "../src/areas/tasks/tasks-model";
import type { SshTaskDetail, SshTaskRunEvent } from "../src/native/commands/ssh";
import type { WorkspaceVariable } from "../src/native/commands/types";

const stored = (id: string, position: number, stepType: string, configJson: Record<string, unknown>, enabled = true) => ({
  id,
  workspaceId: "ws",
  taskId: "t1",
  name: `step ${id}`,
  stepType,
  position,
  enabled,
  configVersion: 1,
  configJson: configJson as never,
  createdAt: "",
  updatedAt: "",
  deletedAt: null,
});

const detail: SshTaskDetail = {
  task: { id: "t1", workspaceId: "ws", name: "deploy", description: "ship it", sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null },
  // Stored out of order: the editor shows them by position.
  steps: [
    stored("s2", 1, "upload", { localPath: "/tmp/{{file}}", remotePath: "/srv/app", overwrite: true }),
    stored("s1", 0, "command", { command: "echo {{who}}", workingDirectory: "/srv", timeoutSeconds: 30, continueOnError: true }),
    stored("s3", 2, "download", { remotePath: "/var/log/{{name}}", localPath: "out.log", overwrite: false }, false),
  ],
  localBinding: { taskId: "t1", workspaceId: "ws", defaultConnectionId: "c1", lastUsedConnectionId: null, createdAt: "", updatedAt: "" },
  detectedInputs: ["who", "file"],
};

describe("the task draft", () => {
  it("turns a stored task into the save it came from, steps in position order", () => {
    const draft = draftFromDetail(detail);
    const input = inputFromDraft(draft, "ws");
    assert.equal(input.id, "t1");
    assert.equal(input.defaultConnectionId, "c1");
    assert.deepEqual(
      input.steps.map((s) => [s.id, s.position, s.stepType, s.enabled, s.configVersion]),
      [
        ["s1", 0, "command", true, 1],
        ["s2", 1, "upload", true, 1],
        ["s3", 2, "download", false, 1],
      ],
    );
    assert.deepEqual(input.steps[0]!.configJson, { command: "echo {{who}}", workingDirectory: "/srv", timeoutSeconds: 30, continueOnError: true });
    assert.deepEqual(input.steps[1]!.configJson, { localPath: "/tmp/{{file}}", remotePath: "/srv/app", overwrite: true });
    // The disabled download asks for nothing.
    assert.deepEqual(draftInputs(draft), { inputs: ["who", "file"] });
  });

  it("is unsaved exactly when what a save sends differs", () => {
    const draft = draftFromDetail(detail);
    const key = draftKey(draft);
    assert.equal(draftKey(draftFromDetail(detail)), key, "local step keys do not count");
    const renamed: TaskDraft = { ...draft, name: "deploy 2" };
    assert.notEqual(draftKey(renamed), key);
    const reordered: TaskDraft = { ...draft, steps: [draft.steps[1]!, draft.steps[0]!, draft.steps[2]!] };
    assert.notEqual(draftKey(reordered), key);
    const unbound: TaskDraft = { ...draft, defaultConnectionId: "" };
    assert.equal(inputFromDraft(unbound, "ws").defaultConnectionId, null);
  });
});

describe("checks before a save", () => {
  const withStep = (change: Partial<StepDraft>, type: StepDraft["stepType"] = "command"): [TaskDraft, string] => {
    const step = { ...newStep(type), ...change };
    return [{ ...newDraft(), name: "t", steps: [step] }, step.key];
  };
  it("mark each problem at its field in the program's words, a field the program names by its key by the label shown", () => {
    const cases: [Partial<StepDraft>, StepDraft["stepType"], string, string][] = [
      [{ command: "  " }, "command", "command", "Command step requires a command"],
      [{ command: "x".repeat(4097) }, "command", "command", "ssh task command must be 4096 characters or fewer"],
      [{ command: "echo \u0007" }, "command", "command", "ssh task command cannot contain control characters other than newlines and tabs"],
      [{ command: "echo {{who" }, "command", "command", "unterminated SSH task placeholder"],
      [{ command: "echo {{ who }}" }, "command", "command", "invalid SSH task placeholder: {{ who }}"],
      [{ command: "ls", workingDirectory: "/srv\tx" }, "command", "workingDirectory", "The working folder cannot contain control characters."],
      [{ command: "ls", timeoutSeconds: "0" }, "command", "timeoutSeconds", "The time limit must be a whole number of seconds from 1 to 3600."],
      [{ command: "ls", timeoutSeconds: "3601" }, "command", "timeoutSeconds", "The time limit must be a whole number of seconds from 1 to 3600."],
      [{ command: "ls", timeoutSeconds: "1.5" }, "command", "timeoutSeconds", "The time limit must be a whole number of seconds from 1 to 3600."],
      [{ command: "ls", name: "n".repeat(129) }, "command", "name", "SSH task step name must be 128 characters or fewer"],
      [{ localPath: " ", remotePath: "/srv" }, "upload", "localPath", "Upload and Download paths cannot be empty"],
      [{ localPath: "/tmp/a", remotePath: "/srv/{{}}" }, "download", "remotePath", "invalid SSH task placeholder: {{}}"],
    ];
    for (const [change, type, field, message] of cases) {
      const [draft, key] = withStep(change, type);
      assert.deepEqual(validateDraft(draft), { [`${key}.${field}`]: message }, message);
    }
  });
  it("check the task's own fields and pass a sound task", () => {
    const [ok] = withStep({ command: "echo\tdone\r\n{{who}}", timeoutSeconds: "3600", name: "n".repeat(128) });
    assert.deepEqual(validateDraft(ok), {});
    assert.deepEqual(validateDraft({ ...ok, name: "   " }), { name: "SSH task name must be between 1 and 128 characters" });
    assert.deepEqual(validateDraft({ ...ok, name: "é".repeat(128) }), {}, "characters, not bytes");
    assert.deepEqual(validateDraft({ ...ok, description: "d".repeat(2001) }), { description: "SSH task description must be 2000 characters or fewer" });
  });
  it("place the program's refusals where the text names the field", () => {
    const [draft, key] = withStep({ name: "build", command: "make" });
    const cases: [string, string | null][] = [
      ["validation error: SSH task name must be between 1 and 128 characters", "name"],
      ["not found: ssh connection", "connection"],
      ["validation error: SSH task step 'build' field 'command' must be a string", `${key}.command`],
      ["validation error: SSH task step 'other' config must be a JSON object", null],
      ["database error: disk full", null],
    ];
    for (const [message, field] of cases) assert.equal(fieldOfRefusal(message, draft), field, message);
  });
  it("say plainly why a running task was not deleted", () => {
    assert.equal(
      deleteRefusalText("nap", "VALIDATION_ERROR: validation error: cannot delete an SSH task while it is running"),
      "“nap” was not deleted: a task cannot be deleted while it is running. Cancel its run, then delete it.",
    );
    assert.equal(deleteRefusalText("nap", "DATABASE_ERROR: disk full"), "“nap” was not deleted. DATABASE_ERROR: disk full");
  });
});

describe("the manual order of tasks", () => {
  const tasks = ["a", "b", "c", "d"].map((id) => ({ id }));
  it("moves one task and gives the whole new order", () => {
    const cases: [string, number, string[] | null][] = [
      ["c", 0, ["c", "a", "b", "d"]],
      ["a", 3, ["b", "c", "d", "a"]],
      ["b", 2, ["a", "c", "b", "d"]],
      ["d", 99, null],
      ["a", -1, null],
      ["b", 1, null],
      ["zz", 0, null],
    ];
    for (const [id, to, expected] of cases) assert.deepEqual(movedOrder(tasks, id, to), expected, `${id} to ${to}`);
  });
});

const variable = (key: string, value: string, extra: Partial<WorkspaceVariable> = {}): WorkspaceVariable => ({
  id: key,
  workspaceId: "ws",
  key,
  value,
  isSecret: false,
  isEnabled: true,
  description: null,
  sortOrder: 0,
  createdAt: "",
  updatedAt: "",
  deletedAt: null,
  revision: 1,
  ...extra,
});

describe("the starting values of a run's inputs", () => {
  it("come from the variable of the same name, the environment's first", () => {
    const workspace = [
      variable("host", "ws-host"),
      variable("WHO", "case-folded"),
      variable("who", "exact"),
      variable("token", "s3cret", { isSecret: true }),
      variable("off", "x", { isEnabled: false }),
      variable("ref", "@ostrel-secret:abc"),
    ];
    const environment = [variable("host", "env-host"), variable("Dir", "/srv")];
    assert.deepEqual(inputDefaults(["host", "who", "dir", "token", "off", "ref", "none"], workspace, environment), {
      host: { value: "env-host", secret: false, source: "environment" },
      who: { value: "exact", secret: false, source: "workspace" },
      dir: { value: "/srv", secret: false, source: "environment" },
      token: { value: "s3cret", secret: true, source: "workspace" },
      off: { value: "", secret: false, source: null },
      ref: { value: "", secret: false, source: null },
      none: { value: "", secret: false, source: null },
    });
  });

  it("keep what is typed over them, a text marked secret apart, a text or mark back at its start being no typing", () => {
    const starts: Record<string, InputDefault> = {
      who: { value: "", secret: false, source: null },
      host: { value: "env-host", secret: false, source: "environment" },
      token: { value: "s3cret", secret: true, source: "workspace" },
    };
    type Change = [string, { value?: string; secret?: boolean }];
    const cases: [string, Change[], Omit<TypedTaskRun, "connectionId">][] = [
      ["a text typed", [["who", { value: "ann" }]], { values: { who: "ann" }, secrets: {}, secret: {} }],
      ["typed back at the start", [["host", { value: "h" }], ["host", { value: "env-host" }]], { values: {}, secrets: {}, secret: {} }],
      ["a typed text marked secret goes apart", [["who", { value: "ann" }], ["who", { secret: true }]], { values: {}, secrets: { who: "ann" }, secret: { who: true } }],
      ["typed into an input secret from its start", [["token", { value: "other" }]], { values: {}, secrets: { token: "other" }, secret: {} }],
      ["a start's secret mark taken off", [["token", { secret: false }]], { values: {}, secrets: {}, secret: { token: false } }],
      ["marked and unmarked", [["host", { secret: true }], ["host", { secret: false }]], { values: {}, secrets: {}, secret: {} }],
    ];
    for (const [what, changes, want] of cases) {
      const got = changes.reduce((form, [name, change]) => typeTaskInput(form, name, starts[name]!, change), { ...NO_TASK_RUN, connectionId: "c1" });
      assert.deepEqual(got, { connectionId: "c1", ...want }, what);
    }
    const typed = typeTaskInput(typeTaskInput(NO_TASK_RUN, "who", starts["who"]!, { value: "ann" }), "gone", starts["who"]!, { value: "x" });
    assert.deepEqual(shownTaskInput(typed, "who", starts["who"]!), { value: "ann", secret: false, source: null }, "shown as typed");
    assert.deepEqual(shownTaskInput(typed, "host", starts["host"]!), starts["host"], "shown from its start");
    assert.deepEqual(typedForInputs(typed, ["who", "host"]).values, { who: "ann" }, "an input the steps no longer name goes");
    assert.deepEqual(NO_TASK_RUN, { connectionId: "", values: {}, secrets: {}, secret: {} }, "the empty form is left as it was");
  });
});

const event = (kind: string, extra: Partial<SshTaskRunEvent> = {}): SshTaskRunEvent => ({
  runId: "r1",
  taskId: "t1",
  kind,
  stepId: null,
  stepName: null,
  stepType: null,
  position: null,
  status: null,
  stream: null,
  data: null,
  exitCode: null,
  durationMs: null,
  direction: null,
  transferredBytes: null,
  totalBytes: null,
  bytesPerSecond: null,
  error: null,
  createdAt: "",
  ...extra,
});

describe("the run view of a run's events", () => {
  it("follows the steps and the run to their final states", () => {
    const step = (id: string, position: number, stepType: string) => ({ stepId: id, stepName: `step ${id}`, stepType, position });
    const events = [
      event("run", { status: "running" }),
      event("step", { ...step("b", 1, "upload"), status: "running" }),
      event("transfer", { ...step("b", 1, "upload"), status: "running", direction: "upload", transferredBytes: 5, totalBytes: 10, bytesPerSecond: 50 }),
      event("step", { ...step("b", 1, "upload"), status: "success", durationMs: 20 }),
      // Arrives after its neighbour, shown first by position.
      event("step", { ...step("a", 0, "command"), status: "running" }),
      event("output", { ...step("a", 0, "command"), stream: "stdout", data: "hello\n" }),
      event("step", { ...step("a", 0, "command"), status: "failed", exitCode: 3, durationMs: 1500, error: "exit status 3" }),
      event("output", { runId: "other", stepId: "z", stepName: "z", stepType: "command", position: 0, stream: "stdout", data: "x" }),
      event("run", { status: "failed", error: "exit status 3" }),
    ];
    const state = events.reduce(foldRunEvent, emptyRunState("r1"));
    assert.equal(state.status, "failed");
    assert.equal(state.error, "exit status 3");
    assert.equal(state.seen, 8, "the other run's event is not counted");
    assert.deepEqual(
      state.steps.map((s) => [s.stepId, s.status, s.exitCode, s.durationMs, s.error]),
      [
        ["a", "failed", 3, 1500, "exit status 3"],
        ["b", "success", null, 20, null],
      ],
    );
    assert.deepEqual(state.steps[1]!.transfer, { direction: "upload", transferredBytes: 5, totalBytes: 10, bytesPerSecond: 50 });
  });
  it("writes durations short", () => {
    const cases: [number | null, string][] = [
      [null, ""],
      [-1, ""],
      [420, "420 ms"],
      [1500, "1.5 s"],
      [42000, "42 s"],
      [125000, "2 min 5 s"],
    ];
    for (const [ms, text] of cases) assert.equal(formatDuration(ms), text);
  });
});

describe("a task changed or deleted elsewhere while it is open", () => {
  const storedTask = (name: string, command = "uptime"): TaskDraft => {
    const d = newDraft("c1");
    return { ...d, id: "t1", name, steps: d.steps.map((s) => ({ ...s, id: "s1", command })) };
  };
  const open = (stored: TaskDraft, typed?: Partial<TaskDraft>) => ({ draft: { ...stored, ...typed }, savedKey: draftKey(stored), elsewhere: null as "changed" | "deleted" | null });

  it("takes the stored task into a form without typed work, and keeps the typed work of one with it, saying what happened", () => {
    const before = storedTask("Deploy");
    const after = storedTask("Deploy v2", "uptime -p");
    const cases: [what: string, state: ReturnType<typeof open>, stored: TaskDraft | null, expected: "gone" | "same" | "stored" | "changed" | "deleted"][] = [
      ["nothing changed", open(before), storedTask("Deploy"), "same"],
      ["edited, no typed work", open(before), after, "stored"],
      ["edited, typed work", open(before, { description: "typed" }), after, "changed"],
      ["deleted, no typed work", open(before), null, "gone"],
      ["deleted, typed work", open(before, { description: "typed" }), null, "deleted"],
      ["restored as it was, typed work", { ...open(before, { description: "typed" }), elsewhere: "deleted" }, storedTask("Deploy"), "same"],
    ];
    for (const [what, state, stored, expected] of cases) {
      const next = followedTask(state, stored);
      if (expected === "gone") assert.equal(next, "gone", what);
      else if (expected === "same") assert.ok(next === null || (next !== "gone" && next.elsewhere === null && next.draft === state.draft), what);
      else if (expected === "stored") {
        assert.ok(next && next !== "gone", what);
        assert.equal(next.draft.name, "Deploy v2", what);
        assert.equal(next.savedKey, draftKey(after), what);
        assert.equal(next.draft.steps[0]?.key, state.draft.steps[0]?.key, `${what}: the step card keeps its key`);
      } else {
        assert.ok(next && next !== "gone", what);
        assert.equal(next.elsewhere, expected, what);
        assert.equal(next.draft.description, "typed", `${what}: the typed work stays`);
        assert.equal(next.savedKey, state.savedKey, `${what}: against the task it was typed over`);
        assert.equal(followedTask(next, stored), null, `${what}: said once`);
      }
    }
  });
  it("saves only what was typed onto the task as stored, names what changed there, and asks about a part changed on both sides", () => {
    const before = storedTask("Deploy");
    const key = draftKey(before);
    const renamed = storedTask("Renamed elsewhere");
    const stepAdded = { ...before, steps: [...before.steps, { ...newStep("command"), id: "s2", command: "date" }] };
    const cases: [what: string, typed: Partial<TaskDraft>, stored: TaskDraft, changed: string[], saved: Partial<Record<"name" | "description" | "steps", unknown>> | string[]][] = [
      ["renamed there, description typed here", { description: "typed" }, renamed, ["name"], { name: "Renamed elsewhere", description: "typed" }],
      ["a step added there, renamed here", { name: "Typed name" }, stepAdded, ["steps"], { name: "Typed name", steps: ["uptime", "date"] }],
      ["renamed on both sides", { name: "Typed name" }, renamed, ["name"], ["name"]],
      ["the same name on both sides", { name: "Renamed elsewhere" }, renamed, ["name"], { name: "Renamed elsewhere" }],
    ];
    for (const [what, typed, stored, changed, saved] of cases) {
      assert.deepEqual(taskChanges(key, stored), changed, what);
      const merged = mergedTask(key, { ...before, ...typed }, stored, "ws");
      if (Array.isArray(saved)) {
        assert.deepEqual(merged, { conflicts: saved }, what);
        continue;
      }
      assert.ok("input" in merged, what);
      assert.equal(merged.input.id, "t1", what);
      assert.equal(merged.input.workspaceId, "ws", what);
      if (saved.name) assert.equal(merged.input.name, saved.name, what);
      if (saved.description) assert.equal(merged.input.description, saved.description, what);
      if (saved.steps) assert.deepEqual(merged.input.steps.map((s) => (s.configJson as { command: string }).command), saved.steps, what);
    }
  });

  it("merges the steps step by step: each side's edits, removals and additions stay, and a step changed on both sides is asked about", () => {
    const step = (id: string | null, command: string) => ({ id, name: id ?? "new", stepType: "command" as const, position: 0, enabled: true, configVersion: 1, configJson: { command } as never });
    const base = [step("a", "one"), step("b", "two"), step("c", "three")];
    const commands = (r: ReturnType<typeof mergedSteps>) => ("steps" in r ? r.steps.map((s) => `${s.id ?? "+"}:${(s.configJson as { command: string }).command}@${s.position}`) : r.conflicts);
    const cases: [what: string, mine: ReturnType<typeof step>[], theirs: ReturnType<typeof step>[], expected: string[]][] = [
      ["edited here, one added there", [step("a", "one!"), base[1]!, base[2]!], [...base, step("d", "four")], ["a:one!@0", "b:two@1", "c:three@2", "d:four@3"]],
      ["added here, one removed there", [...base, step(null, "mine")], [base[0]!, base[2]!], ["a:one@0", "c:three@1", "+:mine@2"]],
      ["removed here, one edited there", [base[0]!, base[2]!], [base[0]!, step("b", "two"), step("c", "three?")], ["a:one@0", "c:three?@1"]],
      ["moved here, one added there after the first", [base[2]!, base[0]!, base[1]!], [base[0]!, step("d", "four"), base[1]!, base[2]!], ["c:three@0", "a:one@1", "d:four@2", "b:two@3"]],
      ["the same step edited on both sides", [step("b", "mine")], [base[0]!, step("b", "theirs"), base[2]!], ["step “b”"]],
      ["removed here, edited there", [base[0]!, base[2]!], [base[0]!, step("b", "theirs"), base[2]!], ["step “b”"]],
      ["moved on both sides", [base[1]!, base[0]!, base[2]!], [base[2]!, base[0]!, base[1]!], ["order of the steps"]],
    ];
    for (const [what, mine, theirs, expected] of cases) assert.deepEqual(commands(mergedSteps(base, mine, theirs)), expected, what);
  });

  it("sends the stored task as read for the program to compare: its fields and steps untouched", () => {
    const base = taskBase(detail);
    assert.equal(base.id, "t1");
    assert.equal(base.defaultConnectionId, "c1");
    assert.deepEqual(
      base.steps.map((s) => [s.id, s.name, s.position, s.configJson]),
      detail.steps.map((s) => [s.id, s.name, s.position, s.configJson]),
      "steps as stored, in the stored order, configurations as read",
    );
  });
});
