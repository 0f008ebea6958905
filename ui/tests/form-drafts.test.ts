// The forms' one draft store: what each editor types is kept per workspace, by record or by
// the slot of a new one, comes back after a restart without its typed secrets (which closing
// the window names), marks and names the tab it was typed in, and goes with its tab, its
// record or its workspace. That every field of the page keeps its text is the journey
// journeys_fields.py's: it finds the fields on the rendered page.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  DRAFT_STORAGE_FULL,
  DraftStore,
  draftsUnwritten,
  dropDraftsOfDeletedRecords,
  flushDrafts,
  onDraftsUnwritten,
  setDraftWorkspaceNames,
  workspaceHasDrafts,
} from "../src/ui/draft-store";
import { FORM_EDITORS, FORM_ON_DISK_LIMIT, FORM_TOO_LARGE, FormDrafts, formDraftKey } from "../src/ui/form-drafts";
import { secretTyped } from "../src/ui/kept-form";
import { keptEnvironmentInputs } from "../src/areas/workspace/KeptEnvironment";
import { MemoryStorage, RoomedStorage } from "./memory-storage";

const stored = (storage: MemoryStorage, ws: string) => JSON.parse(storage.getItem(`ostrel.drafts.v1.forms.${ws}`) ?? "{}") as Record<string, { value: unknown }>;

describe("the forms' draft store", () => {
  it("keeps each workspace's forms by record or new-record slot, and brings them back after a restart", () => {
    const storage = new MemoryStorage();
    let ws = "w1";
    const drafts = new FormDrafts(storage, () => ws, 60_000);
    const flowKey = formDraftKey("flow", "f1");
    const newTask = formDraftKey("task", null);
    drafts.put("w1", flowKey, { editor: "flow", recordId: "f1", tabId: "flow-2", title: "Flow “Nightly”", value: { text: "{", base: "{}" } });
    drafts.put("w1", newTask, { editor: "task", recordId: null, tabId: null, title: "Task “Deploy”", value: { name: "Deploy" } });
    drafts.put("w2", formDraftKey("ssh-connection", null, "ssh-2"), {
      editor: "ssh-connection",
      recordId: null,
      tabId: "ssh-2",
      title: "SSH connection “box”",
      value: { name: "box" },
    });
    assert.equal(storage.items.size, 0, "written before the changes stop");
    // What the cloud's "empty workspace" question reads: a typed task counts, before its write too.
    assert.ok(workspaceHasDrafts(storage, "w1"));
    assert.ok(!workspaceHasDrafts(storage, "w3"));
    assert.deepEqual(Object.keys(stored(storage, "w1")).sort(), [flowKey, newTask].sort());

    const restarted = new FormDrafts(storage, () => ws, 60_000);
    assert.deepEqual(restarted.get("w1", flowKey)?.value, { text: "{", base: "{}" });
    assert.deepEqual(
      restarted.list("w1").map((d) => d.title),
      ["Flow “Nightly”", "Task “Deploy”"],
    );
    assert.equal(restarted.unsavedInTab("flow-2"), "Flow “Nightly” has changes that are not saved.");
    // Tab ids are each workspace's own: ssh-2 of w2 marks nothing in w1.
    assert.equal(restarted.unsavedInTab("ssh-2"), null);
    ws = "w2";
    assert.equal(restarted.unsavedInTab("ssh-2"), "SSH connection “box” has changes that are not saved.");

    restarted.drop("w1", newTask);
    restarted.drop("w1", flowKey);
    flushDrafts();
    assert.equal(storage.getItem("ostrel.drafts.v1.forms.w1"), null, "an empty workspace leaves no entry");
  });

  it("writes typed secrets nowhere, and names them as lost when the window closes", () => {
    const storage = new MemoryStorage();
    const drafts = new FormDrafts(storage, () => "w1", 60_000);
    const key = formDraftKey("database-connection", null, "database-2");
    const form = { name: "orders", host: "db.test", password: "pw-71c3e9" };
    const { password: _, ...withoutSecret } = form;
    drafts.put("w1", key, {
      editor: "database-connection",
      recordId: null,
      tabId: "database-2",
      title: "Database connection “orders”",
      value: form,
      onDisk: withoutSecret,
      secretTyped: true,
    });
    flushDrafts();
    assert.ok(![...storage.items.values()].some((v) => v.includes("pw-71c3e9")), "the typed password is on disk");
    assert.deepEqual(drafts.get("w1", key)?.value, form, "the window keeps it while it is open");
    assert.deepEqual(drafts.secretsNotKept(), ["Database connection “orders”: the typed password or secret is not kept."]);
    assert.deepEqual(new FormDrafts(storage, () => "w1", 60_000).get("w1", key)?.value, withoutSecret);
    // A form's secret is typed when it is not as the form starts, by value: the secrets of a
    // run form are an object of texts, made anew as each field is typed.
    const empty = { name: "", password: "", secrets: {} as Record<string, string> };
    const cases: [string, typeof empty, boolean][] = [
      ["as it starts", { ...empty }, false],
      ["a text typed outside the secrets", { ...empty, name: "n" }, false],
      ["a password typed", { ...empty, password: "p" }, true],
      ["the secrets made anew, empty", { ...empty, secrets: {} }, false],
      ["a secret of several typed", { ...empty, secrets: { token: "t" } }, true],
    ];
    for (const [what, value, typed] of cases) assert.equal(secretTyped(value, empty, ["password", "secrets"]), typed, what);
  });

  it("keeps a form too large for the page's storage while the window is open only, beside the others on disk, and names it", () => {
    const storage = new MemoryStorage();
    const drafts = new FormDrafts(storage, () => "w1", 60_000);
    const small = formDraftKey("variables", null);
    const large = formDraftKey("workspace-bundle", null, "import");
    drafts.put("w1", small, { editor: "variables", recordId: null, tabId: null, title: "Variables", value: { rows: ["a"] } });
    drafts.put("w1", large, {
      editor: "workspace-bundle",
      recordId: null,
      tabId: null,
      title: "Import workspace “Big”",
      value: { content: "x".repeat(1024), name: "Big" },
      notOnDisk: "the picked file is too large to keep, and the import is not kept.",
    });
    flushDrafts();
    assert.deepEqual(Object.keys(stored(storage, "w1")), [small], "only the small form is on disk");
    assert.equal((drafts.get<{ name: string }>("w1", large)?.value)?.name, "Big", "the window keeps the large one while it is open");
    assert.deepEqual(drafts.secretsNotKept(), ["Import workspace “Big”: the picked file is too large to keep, and the import is not kept."]);
  });
  it("says at once and names at the close what a full storage cannot keep, and writes the other forms beside a too large one", () => {
    const storage = new RoomedStorage(4096);
    const told: string[] = [];
    onDraftsUnwritten((sentence) => told.push(sentence));
    setDraftWorkspaceNames((id) => ({ w1: "Shop", w2: "Billing" })[id] ?? id);
    const drafts = new FormDrafts(storage, () => "w1", 60_000);
    const env = formDraftKey("api-environment", "e1");
    const paste = formDraftKey("known-hosts", null);
    drafts.put("w1", env, { editor: "api-environment", recordId: "e1", tabId: null, title: "Environment “qf2”", value: { name: "qf2" } });
    drafts.put("w1", paste, { editor: "known-hosts", recordId: null, tabId: null, title: "Import known_hosts", value: { text: "k".repeat(FORM_ON_DISK_LIMIT + 1) } });
    flushDrafts();
    assert.deepEqual(Object.keys(stored(storage, "w1")), [env], "the paste crowds out no other form");
    assert.deepEqual(told, [`Import known_hosts: ${FORM_TOO_LARGE}`], "said once, as it is typed");
    assert.deepEqual(drafts.secretsNotKept(), [`Import known_hosts: ${FORM_TOO_LARGE}`]);

    // Forms that fit one by one but not together: the write fails, is said and named, and a later write that fits clears it.
    const name = formDraftKey("variables", null);
    drafts.put("w1", name, { editor: "variables", recordId: null, tabId: null, title: "Variables", value: { rows: ["v".repeat(5000)] } });
    flushDrafts();
    assert.deepEqual(told.slice(1), [`What is typed in the forms of workspace “Shop” is ${DRAFT_STORAGE_FULL}`]);
    drafts.put("w1", env, { editor: "api-environment", recordId: "e1", tabId: null, title: "Environment “qf3”", value: { name: "qf3" } });
    flushDrafts();
    assert.equal(told.length, 2, "told once, not at every key");
    assert.deepEqual(drafts.secretsNotKept(), [
      `Environment “qf3”: ${DRAFT_STORAGE_FULL}`,
      `Import known_hosts: ${FORM_TOO_LARGE}`,
      `Variables: ${DRAFT_STORAGE_FULL}`,
    ]);
    drafts.drop("w1", name);
    flushDrafts();
    assert.deepEqual(stored(storage, "w1")[env]?.value, { name: "qf3" });
    assert.deepEqual(drafts.secretsNotKept(), [`Import known_hosts: ${FORM_TOO_LARGE}`]);

    // Another area's failed write is named by its area and workspace.
    const api = new DraftStore<string>(storage, "api", 60_000);
    api.writeNow("w2", { t: "b".repeat(5000) });
    assert.deepEqual(draftsUnwritten(), [`What is typed in the request tabs of workspace “Billing” is ${DRAFT_STORAGE_FULL}`]);
    api.writeNow("w2", {});
    assert.deepEqual(draftsUnwritten(), []);
  });

  it("names at the close the typed secrets of every workspace, another's with its name", () => {
    const drafts = new FormDrafts(new MemoryStorage(), () => "w2", 60_000);
    setDraftWorkspaceNames((id) => ({ w1: "Shop", w2: "Billing" })[id] ?? id);
    for (const ws of ["w1", "w2"]) {
      drafts.put(ws, formDraftKey("credential", null), {
        editor: "credential",
        recordId: null,
        tabId: null,
        title: `Credential “${ws}”`,
        value: { secret: "s" },
        onDisk: { secret: "" },
        secretTyped: true,
      });
    }
    assert.deepEqual(drafts.secretsNotKept(), [
      "In workspace “Shop”, Credential “w1”: the typed password or secret is not kept.",
      "Credential “w2”: the typed password or secret is not kept.",
    ]);
  });

  it("lets a closed tab take its forms, a deleted record its own (but a connection's, task's, flow's or environment's typed form), a deleted workspace all of them", () => {
    const storage = new MemoryStorage();
    const drafts = new FormDrafts(storage, () => "w1", 60_000);
    const put = (ws: string, editor: (typeof FORM_EDITORS)[number], recordId: string | null, tabId: string | null) =>
      drafts.put(ws, formDraftKey(editor, recordId, tabId), { editor, recordId, tabId, title: `${editor} ${recordId}`, value: { typed: true } });
    put("w1", "flow", null, "flow-2");
    put("w1", "database-connection", "c1", "flow-2");
    put("w1", "ssh-connection", "s1", "ssh-2");
    put("w1", "environment", "e1", null);
    put("w1", "task-run", "t1", null);
    put("w2", "variables", "w2", null);
    drafts.tabClosed("flow-2");
    assert.deepEqual(
      drafts.list("w1").map((d) => d.recordId),
      ["s1", "e1", "t1"],
    );
    flushDrafts();
    const records = [
      { entityType: "environment", workspaceId: "w1", entityId: "e1" },
      // A task's run inputs go with it: nothing can run them.
      { entityType: "sshTask", workspaceId: "w1", entityId: "t1" },
      { entityType: "connection", workspaceId: "w1", entityId: "s1" },
      { entityType: "workspace", workspaceId: "w2", entityId: "w2" },
    ];
    // The store in memory and the stored drafts of areas not loaded yet both lose them; the
    // SSH connection's and the environment's typed forms stay for their editors to say what happened.
    drafts.recordsDeleted(records);
    dropDraftsOfDeletedRecords(storage, records);
    assert.deepEqual(
      drafts.list("w1").map((d) => d.recordId),
      ["s1", "e1"],
    );
    assert.deepEqual(Object.keys(stored(storage, "w1")), [formDraftKey("ssh-connection", "s1"), formDraftKey("environment", "e1")]);
    assert.equal(storage.getItem("ostrel.drafts.v1.forms.w2"), null);
  });

  it("lets a form typed for a connection (a table's export, an SFTP folder) go with it, deleted by an event or missing from the list", () => {
    const storage = new MemoryStorage();
    const drafts = new FormDrafts(storage, () => "w1", 60_000);
    const put = (editor: "database-export" | "sftp-folder" | "credential", slot: string, within: string | null) =>
      drafts.put("w1", formDraftKey(editor, null, slot), { editor, recordId: null, within, tabId: "database-2", title: slot, value: { typed: slot } });
    put("database-export", "t1", "c1");
    put("database-export", "t2", "c2");
    put("database-export", "t3", "c3");
    put("sftp-folder", "session-1", "s1");
    put("credential", "new", null);
    flushDrafts();
    const records = [
      { entityType: "connection", workspaceId: "w1", entityId: "c1" },
      { entityType: "connection", workspaceId: "w1", entityId: "s1" },
    ];
    drafts.recordsDeleted(records);
    dropDraftsOfDeletedRecords(storage, records);
    assert.deepEqual(drafts.list("w1").map((d) => d.title), ["t2", "t3", "new"]);
    assert.deepEqual(Object.keys(stored(storage, "w1")), [formDraftKey("database-export", null, "t2"), formDraftKey("database-export", null, "t3"), formDraftKey("credential", null, "new")]);
    // The database list as loaded: c2 was deleted while the window was closed. Only the exports go by it.
    drafts.dropWithout("w1", "database-export", new Set(["c3", "s-other"]));
    flushDrafts();
    assert.deepEqual(drafts.list("w1").map((d) => d.title), ["t3", "new"]);
    assert.equal(drafts.unsavedInTab("database-2"), "t3, new have changes that are not saved.");
    assert.deepEqual(new FormDrafts(storage, () => "w1").list("w1").map((d) => d.title), ["t3", "new"], "what is on disk after a new start");
  });

  it("reads what another version left, or a damaged entry, as nothing", () => {
    const storage = new MemoryStorage();
    storage.setItem("ostrel.drafts.v1.forms.w1", JSON.stringify({ a: { editor: "unknown", title: "x", value: 1 }, b: 7, c: { editor: "task", title: "T", value: {} } }));
    const drafts = new FormDrafts(storage, () => "w1", 60_000);
    assert.deepEqual(
      drafts.list("w1").map((d) => d.title),
      ["T"],
    );
  });

  it("makes a new environment of the typed rows of a deleted one: keyed rows in order, secrets still secret", () => {
    const cases: [string, Parameters<typeof keptEnvironmentInputs>[0], ReturnType<typeof keptEnvironmentInputs>][] = [
      ["a row of each editor", [{ key: "host", value: "db.test", isSecret: false, isEnabled: false }, { key: "port", value: "5432", enabled: true }],
        [{ key: "host", value: "db.test", isSecret: false, isEnabled: false, sortOrder: 0 }, { key: "port", value: "5432", isSecret: false, isEnabled: true, sortOrder: 1 }]],
      ["a secret whose value was not kept", [{ key: "token", isSecret: true }], [{ key: "token", value: "", isSecret: true, isEnabled: true, sortOrder: 0 }]],
      ["a row without a key", [{ key: " ", value: "x" }, { key: "a", value: "1" }], [{ key: "a", value: "1", isSecret: false, isEnabled: true, sortOrder: 0 }]],
    ];
    for (const [what, rows, inputs] of cases) assert.deepEqual(keptEnvironmentInputs(rows), inputs, what);
  });
});
