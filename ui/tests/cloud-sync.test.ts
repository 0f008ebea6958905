import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  accountText,
  accountTitle,
  besideName,
  changedByPerson,
  conflictChoices,
  renameText,
  conflictFields,
  conflictSummary,
  conflictTitle,
  discardText,
  downloadable,
  eventSubject,
  focusAfterDismiss,
  heldMoreText,
  heldText,
  heldTitle,
  problemText,
  refusalText,
  secretNoticeText,
  secretText,
  settleFirst,
  settleFirstText,
  signInLink,
  sideText,
  statusText,
  valueText,
  waitUntil,
} from "../src/areas/settings/cloud-sync-model";
import type {
  AccountProfile,
  CloudWorkspace,
  HeldRemoteEntity,
  SyncBinding,
  SyncConflict,
  SyncDiagnostics,
  SyncStatus,
} from "../src/native/commands/cloud";

const binding = (over: Partial<SyncBinding> = {}): SyncBinding => ({
  accountId: "acc-1",
  localWorkspaceId: "w1",
  cloudWorkspaceId: "cw1",
  lastPulledCursor: 3,
  syncEnabled: true,
  state: "active",
  initialCursor: 0,
  initialTotal: 3,
  initialConfirmed: 3,
  initializationCheckpoint: null,
  generation: 1,
  lastSuccessAt: "2026-12-19T05:00:00Z",
  lastError: null,
  consecutiveFailureCount: 0,
  ...over,
});
const status = (over: Partial<SyncStatus> = {}): SyncStatus => ({
  binding: binding(),
  pendingCount: 0,
  uncertainCount: 0,
  inFlightCount: 0,
  deadCount: 0,
  deadLetters: [],
  conflictCount: 0,
  running: false,
  heldEntities: [],
  heldCount: 0,
  secretNotices: [],
  ...over,
});

describe("sign-in links", () => {
  it("takes the first callback of the event's links and nothing else", () => {
    const cases: [unknown, string | null][] = [
      [["ostrel://auth/callback?state=s&authorizationCode=c"], "ostrel://auth/callback?state=s&authorizationCode=c"],
      [["https://example.test", "ostrel://auth/callback?x"], "ostrel://auth/callback?x"],
      ["ostrel://auth/callback?y", "ostrel://auth/callback?y"],
      [["ostrel://open/workspace"], null],
      [[42, null], null],
    ];
    for (const [payload, want] of cases) assert.equal(signInLink(payload), want, JSON.stringify(payload));
  });
});

describe("workspace sync status", () => {
  it("names the state and says what holds it", () => {
    assert.equal(statusText(status({ binding: null }), true).label, "Not synced");
    assert.deepEqual(
      [statusText(status(), true).label, statusText(status(), true).tone],
      ["In sync", "ok"],
    );
    assert.equal(statusText(status({ running: true }), true).label, "Syncing");

    const stopped = statusText(status({ binding: binding({ state: "error", lastError: "cloud_sync_dead_letter_blocked" }), deadCount: 1 }), true);
    assert.equal(stopped.tone, "error");
    assert.match(stopped.detail, /1 change refused by the service\./);
    assert.doesNotMatch(stopped.detail, /cloud_sync_/);

    const uploading = statusText(status({ binding: binding({ state: "uploading", initialConfirmed: 1 }), pendingCount: 2 }), false);
    assert.match(uploading.detail, /switched off for your account/);
    assert.match(uploading.detail, /First upload: 1 of 3\./);
    assert.match(uploading.detail, /2 changes waiting to upload\./);
    assert.match(statusText(status({ binding: binding({ syncEnabled: false, state: "paused" }) }), true).detail, /turned off for this workspace/);
  });

  it("says codes in sentences", () => {
    const failed = statusText(status({ binding: binding({ state: "error", lastError: "cloud_sync_transport_failed" }) }), true);
    assert.match(failed.detail, /could not be reached or did not answer/);
    assert.doesNotMatch(failed.detail, /cloud_sync_|Last problem/);
    for (const state of ["reconciling", "error"] as const) {
      const waiting = statusText(status({ binding: binding({ state, lastError: "cloud_sync_compatibility_waiting" }) }), true);
      assert.match(waiting.detail, /newer version of Ostrel/);
      assert.equal(waiting.detail.split("newer version of Ostrel").length - 1, 1, waiting.detail);
      assert.doesNotMatch(waiting.detail, /\(cloud_sync/);
      // Waiting for a newer version is not a stop of this computer's.
      assert.deepEqual([waiting.label, waiting.tone], ["Waiting for an update", "warn"]);
      // This computer's own edits wait too, and the card says so, and why, once.
      const edited = statusText(
        status({ binding: binding({ state, lastError: "cloud_sync_compatibility_waiting" }), pendingCount: 2 }),
        true,
      );
      assert.equal(edited.detail.split("Changes made on this computer wait to upload as well").length - 1, 1, edited.detail);
      assert.match(edited.detail, /only after it has taken the cloud's changes/);
      assert.match(edited.detail, /2 changes waiting to upload/);
    }
    // Another stop says nothing of the kind.
    assert.doesNotMatch(failed.detail, /wait to upload as well/);
    assert.equal(problemText("something_new"), "Cloud Sync met a problem; the diagnostics name it.");
    assert.equal(refusalText("payload_too_large"), "It is too large for the cloud service.");
  });

  it("follows a run as it goes", () => {
    const first = statusText(status({ running: true, binding: binding({ state: "uploading", initialTotal: 40, initialConfirmed: 12 }), pendingCount: 28 }), true);
    assert.equal(first.label, "Syncing");
    assert.match(first.detail, /Uploading this workspace: 12 of 40 records/);
    const sending = statusText(status({ running: true, pendingCount: 30, inFlightCount: 10 }), true);
    assert.match(sending.detail, /Sending 40 changes to the cloud/);
    assert.doesNotMatch(sending.detail, /Nothing waiting/);
    assert.match(statusText(status({ running: true }), true).detail, /Looking for changes/);
    // Sync being switched on before its binding is made.
    assert.equal(statusText(status({ binding: null }), true, { starting: true }).label, "Preparing");
  });
});

describe("a wait the service asked for", () => {
  const now = new Date("2027-01-15T08:00:00Z");
  const diagnostics = (over: Partial<SyncDiagnostics> = {}): SyncDiagnostics => ({
    localWorkspaceId: "w1",
    remoteWorkspaceId: "cw1",
    lastPushAt: null,
    lastPullAt: null,
    pendingOutboxCount: 0,
    deadOutboxCount: 0,
    deadLetters: [],
    pullCursor: 3,
    lastErrorCode: null,
    consecutiveFailureCount: 0,
    nextRetryAt: "2027-01-15T08:02:00Z",
    lastServerErrorCode: "rate_limited",
    lastServerRequestId: null,
    lastHttpStatus: 429,
    lastSyncPhase: "changes",
    recentEvents: [],
    heldEntities: [],
    heldCount: 0,
    ...over,
  });

  it("is a wait with its end, not a failure, while it lasts", () => {
    assert.deepEqual(waitUntil(diagnostics(), now), new Date("2027-01-15T08:02:00Z"));
    const t = statusText(status(), true, { diagnostics: diagnostics(), now });
    assert.deepEqual([t.label, t.tone], ["Waiting", "warn"]);
    assert.match(t.detail, /asked Ostrel to wait; sync resumes at/);
    // Over, or a retry of Ostrel's own after another failure: no wait.
    assert.equal(waitUntil(diagnostics({ nextRetryAt: "2027-01-15T07:59:00Z" }), now), null);
    assert.equal(waitUntil(diagnostics({ lastServerErrorCode: "server_error", lastHttpStatus: 500 }), now), null);
    assert.equal(waitUntil(diagnostics({ nextRetryAt: null }), now), null);
  });
});

describe("the account card", () => {
  const profile = (over: Partial<AccountProfile> = {}): AccountProfile => ({
    id: "a1",
    email: "ada@example.test",
    username: null,
    displayName: null,
    avatarUrl: null,
    devices: [],
    ...over,
  });
  it("shows the e-mail once", () => {
    for (const p of [profile(), profile({ displayName: "Ada" }), profile({ username: "ada@example.test" })]) {
      const state = { kind: "signedIn" as const, profile: p };
      const shown = `${accountTitle(state)} ${accountText(state).detail}`;
      assert.equal(shown.split("ada@example.test").length - 1, 1, shown);
    }
    assert.equal(accountTitle({ kind: "signedIn", profile: profile({ displayName: "Ada" }) }), "Ada");
  });
});

describe("records held back", () => {
  it("names the record and says what the person can do, for each reason", () => {
    const cases: [string, RegExp, RegExp][] = [
      ["entity_type_unknown", /kind this version/, /Update Ostrel/],
      ["payload_unsupported", /newer version/, /Update Ostrel/],
      ["payload_invalid", /cannot be read/, /download the workspace from the cloud again/],
      ["parent_missing", /not in the cloud/, /Sync the computer that made it/],
      ["apply_failed", /cannot take it as it is now/, /Sync again once this computer has the cloud's other changes/],
      ["too_large", /too large to download/, /Make it smaller/],
    ];
    const held = (over: Partial<HeldRemoteEntity>): HeldRemoteEntity => ({
      entityType: "apiRequest",
      entityId: "r9",
      reason: "other",
      entityName: null,
      clashesWith: null,
      ...over,
    });
    for (const [reason, why, todo] of cases) {
      const t = heldText(held({ reason }));
      assert.equal(t.title, "A request from the cloud");
      assert.match(t.why, why, reason);
      assert.match(t.todo, todo, reason);
    }
    const unknown = heldText(held({ entityType: "futureWidget", entityId: "fac1eeb6-0000", reason: "entity_type_unknown" }));
    assert.equal(unknown.title, "A record from the cloud");
    assert.doesNotMatch(`${unknown.title} ${unknown.why} ${unknown.todo}`, /futureWidget|fac1eeb6/);
    assert.equal(heldText(held({ entityType: "widget", entityId: "w" })).why, "is held back");
  });

  it("names each held record and the record of this computer it clashes with, one line each", () => {
    const two = [
      { entityType: "workspaceVariable", entityId: "v1", reason: "apply_failed", entityName: "token", clashesWith: "token" },
      { entityType: "workspaceVariable", entityId: "v2", reason: "apply_failed", entityName: "region", clashesWith: "region" },
    ];
    const lines = two.map((h) => {
      const t = heldText(h);
      return `${t.title} ${t.why}. ${t.todo}`;
    });
    assert.notEqual(lines[0], lines[1]);
    assert.match(lines[0]!, /^The variable “token” from the cloud could not be saved here: this computer's variable “token” has the same name\./);
    assert.doesNotMatch(lines.join(" "), /v1|v2/);
    // Refused with no record of the same name here: no clash is claimed.
    const refused = heldText({ entityType: "apiRequest", entityId: "r8", reason: "apply_failed", entityName: "List", clashesWith: null });
    assert.doesNotMatch(`${refused.why} ${refused.todo}`, /clash|same name|Rename/);
    const large = heldText({ entityType: "apiRequest", entityId: "r9", reason: "too_large", entityName: "Upload", clashesWith: null });
    assert.equal(large.title, "The request “Upload” from the cloud");
  });

  it("names the record of a diagnostic event by its kind and held name, never by its id", () => {
    const held = [{ entityType: "workspaceVariable", entityId: "01a2c1bf-17aa", reason: "apply_failed", entityName: "zone", clashesWith: "zone" }];
    const event = (entityType: string | null, entityId: string | null) => ({ entityType, entityId });
    assert.equal(eventSubject(event("workspaceVariable", "01a2c1bf-17aa"), held), "Variable “zone”");
    assert.equal(eventSubject(event("apiRequest", "01a2c1bf-99ff"), held), "Request");
    assert.equal(eventSubject(event("workspaceVariable", "01a2c1bf-0000"), held), "Variable");
    assert.equal(eventSubject(event(null, null), held), "");
  });

  it("does not say In sync while records are held", () => {
    const h = { entityType: "workspaceVariable", entityId: "v1", reason: "apply_failed", entityName: "token", clashesWith: "token" };
    const t = statusText(status({ heldEntities: [h, { ...h, entityId: "v2", entityName: "region" }], heldCount: 2 }), true);
    assert.deepEqual([t.label, t.tone], ["Held back", "warn"]);
    assert.match(t.detail, /2 records from the cloud held back/);
  });

  it("counts every held record and leaves none unnamed: each is named or counted in the line after the list", () => {
    const clash = (i: number): HeldRemoteEntity => {
      const key = `clash-${String(i).padStart(2, "0")}`;
      return { entityType: "workspaceVariable", entityId: `v${i}`, reason: "apply_failed", entityName: key, clashesWith: key };
    };
    const named = Array.from({ length: 20 }, (_, i) => clash(i));
    const t = statusText(status({ heldEntities: named, heldCount: 25 }), true);
    assert.match(t.detail, /^25 records from the cloud held back, named below\./);
    assert.match(heldTitle(25, named), /^25 records from the cloud are held back;/);
    const more = heldMoreText(25, named.length);
    assert.equal(more, "5 more records are held back for the same reasons as those above.");
    const cases: [number, number, string | null][] = [
      [20, 20, null],
      [21, 20, "One more record is held back for the same reasons as those above."],
      [1, 1, null],
    ];
    for (const [count, shown, want] of cases) assert.equal(heldMoreText(count, shown), want, `${count} of ${shown}`);
  });

  it("says what a held record does to the rest of the sync, by why it is held", () => {
    const h = (reason: string, entityId = reason): HeldRemoteEntity => ({
      entityType: "workspaceVariable",
      entityId,
      reason,
      entityName: "token",
      clashesWith: null,
    });
    const cases: [number, HeldRemoteEntity[], string][] = [
      [1, [h("apply_failed")], "A record from the cloud is held back; the rest of the workspace syncs, and the record waits until what holds it back is settled."],
      [3, [h("apply_failed"), h("too_large"), h("parent_missing")], "3 records from the cloud are held back; the rest of the workspace syncs, and each waits until what holds it back is settled."],
      [1, [h("payload_unsupported")], "A record from the cloud is held back; other changes from the cloud wait until this computer can read it."],
      [30, Array.from({ length: 20 }, (_, i) => h("payload_unsupported", `p${i}`)), "30 records from the cloud are held back; other changes from the cloud wait until this computer can read them."],
      [2, [h("apply_failed"), h("payload_invalid")], "2 records from the cloud are held back; other changes from the cloud wait until this computer can read the one it cannot read yet."],
      [3, [h("apply_failed"), h("entity_type_unknown"), h("payload_unsupported")], "3 records from the cloud are held back; other changes from the cloud wait until this computer can read those it cannot read yet."],
    ];
    for (const [count, named, want] of cases) assert.equal(heldTitle(count, named), want);
  });
});

describe("secrets a pull left empty", () => {
  it("names the request and every place, in the body's order", () => {
    const cases: [string[], string][] = [
      [["users › password"], "A secret of request “Sign in” could not be matched on this computer and was left empty: users › password"],
      [
        ["body › password", "smtp › token"],
        "A secret of request “Sign in” could not be matched on this computer and was left empty: body › password, smtp › token",
      ],
    ];
    for (const [places, text] of cases) {
      assert.equal(secretNoticeText({ requestId: "r1", requestName: "Sign in", places }), text);
    }
  });

  it("names the record and the text whose secret stayed on the other computer", () => {
    const cases: [string, string, string[], string][] = [
      ["apiCollection.description:c1", "Vault", ["description"], "the description of collection “Vault”"],
      ["apiRequest.settings:r1", "Sign in", ["settings"], "the settings of request “Sign in”"],
      ["sshTask.description:t1", "Migrate", ["description"], "the description of SSH task “Migrate”"],
      ["sshTaskStep.config:s1", "Migrate › schema", ["config"], "the configuration of SSH task step “Migrate › schema”"],
    ];
    for (const [requestId, requestName, places, text] of cases) {
      assert.equal(
        secretNoticeText({ requestId, requestName, places }),
        `A secret in ${text} stayed on the other computer: it shows as <redacted> here until it is typed on this computer.`,
      );
    }
    // A request id of another form is a request's own notice.
    for (const requestId of ["r:1", "toString:x", "sshTask.name:t1"]) {
      assert.match(secretNoticeText({ requestId, requestName: "R", places: ["p"] }), /^A secret of request “R” could not be matched/);
    }
  });

  it("moves focus to the next notice once one is dismissed, else the one before, else the pane's heading", () => {
    const cases: [string[], string, string | null][] = [
      [["a", "b", "c"], "a", "b"],
      [["a", "b", "c"], "b", "c"],
      [["a", "b", "c"], "c", "b"],
      [["a"], "a", null],
      [["a", "b"], "gone", null],
    ];
    for (const [ids, dismissed, to] of cases) assert.equal(focusAfterDismiss(ids, dismissed), to, `${ids} ${dismissed}`);
  });
});

describe("conflicts and downloads", () => {
  it("says what using the cloud version discards", () => {
    assert.equal(
      discardText({ entityType: "apiRequest", entityId: "r1", entityName: "Draft", neverSynced: true }),
      "Request “Draft” (never synced)",
    );
    assert.equal(
      discardText({ entityType: "apiFolder", entityId: "f1", entityName: null, neverSynced: false }),
      "Folder without a name (changes not uploaded yet)",
    );
  });

  const conflict = (over: Partial<SyncConflict> = {}): SyncConflict => ({
    cloudWorkspaceId: "cw1",
    entityType: "workspaceVariable",
    entityId: "v1",
    serverVersion: 4,
    operation: "upsert",
    localPayload: { key: "token", isSecret: true, value: null },
    remotePayload: null,
    localSecretPresent: true,
    useRemoteDiscards: [],
    blockedResolutions: [],
    basePayload: null,
    ...over,
  });

  // The cloud deleted `k` and renamed `k2` to `k` while this computer edited both: the cloud's
  // `k2` waits for `k`, in every kind whose name is unique, and in no other case.
  it("names the conflict to settle first when the cloud's version takes a name another one holds here", () => {
    const cases: { kind: string; field: "key" | "name"; taken: string }[] = [
      { kind: "workspaceVariable", field: "key", taken: "k" },
      { kind: "workspaceEnvironmentVariable", field: "key", taken: "k" },
      { kind: "workspaceEnvironment", field: "name", taken: "K" },
      { kind: "apiCollection", field: "name", taken: "K" },
      { kind: "workspace", field: "name", taken: "K" },
    ];
    for (const { kind, field, taken } of cases) {
      const k = conflict({ entityType: kind, entityId: "k", operation: "delete", localPayload: { [field]: taken }, remotePayload: null });
      const k2 = conflict({ entityType: kind, entityId: "k2", localPayload: { [field]: "k2" }, remotePayload: { [field]: "k" } });
      assert.equal(settleFirst(k2, [k, k2]), k, kind);
      assert.equal(settleFirst(k, [k, k2]), null, kind);
      const text = settleFirstText(k);
      assert.match(text, new RegExp(`^Settle the [a-z ]+ “${taken}” first`), text);
      // The cloud keeps that name for `k`: it is no clash of this computer's to settle first.
      const kept = { ...k, operation: "upsert" as const, remotePayload: { [field]: taken } };
      assert.equal(settleFirst(k2, [kept, k2]), null, kind);
      // Deleted here too, or another kind, holds no name.
      assert.equal(settleFirst(k2, [{ ...k, localPayload: null }, k2]), null, kind);
      assert.equal(settleFirst(k2, [{ ...k, entityType: "sshTask" }, k2]), null, kind);
    }
    // Variable keys differ by letter case; request names are not unique.
    const lower = conflict({ entityId: "k", operation: "delete", localPayload: { key: "K" }, remotePayload: null });
    const upper = conflict({ entityId: "k2", localPayload: { key: "k2" }, remotePayload: { key: "k" } });
    assert.equal(settleFirst(upper, [lower, upper]), null);
    const a = conflict({ entityType: "apiRequest", entityId: "a", operation: "delete", localPayload: { name: "List" } });
    const b = conflict({ entityType: "apiRequest", entityId: "b", localPayload: { name: "Other" }, remotePayload: { name: "List" } });
    assert.equal(settleFirst(b, [a, b]), null);
  });

  // The card offers a way to settle only when the engine does not report it blocked; a blocked way's note
  // names what to settle first: the other conflict when the record holding the name is in conflict here
  // too, else this computer's record to rename.
  it("offers no button that cannot settle the conflict, and says what to settle first", () => {
    const held = (resolution: "keepLocal" | "useRemote", entityId: string, entityName: string, inConflict = false) => ({
      resolution,
      entityType: "workspaceVariable",
      entityId,
      entityName,
      inConflict,
      reason: "nameTaken" as const,
    });
    const deletedFolder = { ...held("useRemote", "f1", "Invoices"), entityType: "apiFolder", reason: "parentDeleted" as const };
    const folder = conflict({ entityType: "apiFolder", entityId: "f1", operation: "upsert", localPayload: { name: "Invoices" } });
    const x = conflict({ entityId: "x", localPayload: { key: "x" }, remotePayload: { key: "y" } });
    const y = conflict({ entityId: "y", localPayload: { key: "y" }, remotePayload: { key: "x" } });
    const cases: {
      what: string;
      c: SyncConflict;
      all: SyncConflict[];
      keep: string | null;
      use: string | null;
    }[] = [
      { what: "nothing blocked", c: x, all: [x], keep: null, use: null },
      {
        what: "a swap against an edit here: both ways wait for this computer's other record",
        c: { ...x, blockedResolutions: [held("keepLocal", "y", "x"), held("useRemote", "y", "y")] },
        all: [x],
        keep: "Rename this computer's variable “x” first to keep its version: another variable in the cloud already has that name.",
        use: "Rename or delete this computer's variable “y” first to use the cloud version: the cloud's version of this one takes that name.",
      },
      {
        what: "the name the cloud's version takes is held by another conflict",
        c: { ...x, blockedResolutions: [held("useRemote", "y", "y", true)] },
        all: [x, y],
        keep: null,
        use: "Settle the variable “y” first: the cloud's version of this one takes the name that one has on this computer.",
      },
      {
        what: "the cloud record holding this computer's name is in conflict here",
        c: { ...x, remotePayload: { key: "z" }, blockedResolutions: [held("keepLocal", "y", "x", true)] },
        all: [x, y],
        keep: "Settle the variable “y” first: the cloud's version of that one has the name this one has on this computer.",
        use: null,
      },
      {
        what: "a conflict reported in conflict but no longer listed is renamed instead",
        c: { ...x, blockedResolutions: [held("useRemote", "y", "y", true)] },
        all: [x],
        keep: null,
        use: "Rename or delete this computer's variable “y” first to use the cloud version: the cloud's version of this one takes that name.",
      },
      {
        what: "an environment by its kind",
        c: conflict({
          entityType: "workspaceEnvironment",
          localPayload: { name: "Dev" },
          remotePayload: { name: "Prod" },
          blockedResolutions: [{ ...held("useRemote", "e2", "Prod"), entityType: "workspaceEnvironment" }],
        }),
        all: [],
        keep: null,
        use: "Rename or delete this computer's environment “Prod” first to use the cloud version: the cloud's version of this one takes that name.",
      },
      {
        what: "the cloud's version belongs in a folder this computer deleted",
        c: conflict({ entityType: "apiRequest", localPayload: null, remotePayload: { name: "List" }, blockedResolutions: [deletedFolder] }),
        all: [],
        keep: null,
        use: "The cloud's version of this one belongs in the folder “Invoices”, which this computer deleted: only this computer's version can be kept.",
      },
      {
        what: "that folder is in conflict here too",
        c: conflict({ entityType: "apiRequest", localPayload: null, remotePayload: { name: "List" }, blockedResolutions: [{ ...deletedFolder, inConflict: true }] }),
        all: [folder],
        keep: null,
        use: "Settle the folder “Invoices” first: the cloud's version of this one belongs in it, and this computer deleted it.",
      },
      {
        what: "the cloud's version belongs in a collection this computer has not received yet",
        c: conflict({
          entityType: "apiRequest",
          localPayload: { name: "List" },
          remotePayload: { name: "List" },
          blockedResolutions: [{ ...held("useRemote", "c2", ""), entityType: "apiCollection", entityName: null, reason: "parentNotPulled" as const }],
        }),
        all: [],
        keep: null,
        use: "The cloud's version of this one belongs in a collection, which this computer has not received yet: sync, then use the cloud version.",
      },
      {
        what: "that folder, its name known",
        c: conflict({
          entityType: "apiRequest",
          localPayload: { name: "List" },
          remotePayload: { name: "List" },
          blockedResolutions: [{ ...deletedFolder, reason: "parentNotPulled" as const }],
        }),
        all: [],
        keep: null,
        use: "The cloud's version of this one belongs in the folder “Invoices”, which this computer has not received yet: sync, then use the cloud version.",
      },
    ];
    for (const { what, c, all, keep, use } of cases) {
      const choices = conflictChoices(c, all);
      assert.deepEqual([choices.keepLocal.offered, choices.keepLocal.note], [keep === null, keep], what);
      assert.deepEqual([choices.useRemote.offered, choices.useRemote.note], [use === null, use], what);
    }
    // Where a rename of this computer's record frees the way, the card offers that rename in place: both
    // ways of a swap against an edit here; none where another conflict is to be settled first.
    const swap = conflictChoices({ ...x, blockedResolutions: [held("keepLocal", "y", "x"), held("useRemote", "y", "y")] }, [x]);
    assert.deepEqual(swap.keepLocal.rename, { entityType: "workspaceVariable", entityId: "x", from: "x", to: "x (this computer)" });
    assert.deepEqual(swap.useRemote.rename, { entityType: "workspaceVariable", entityId: "y", from: "y", to: "y (this computer)" });
    assert.equal(renameText(swap.useRemote.rename!), "Rename this computer's variable “y” to “y (this computer)”");
    assert.ok(!conflictChoices({ ...x, blockedResolutions: [held("useRemote", "y", "y", true)] }, [x, y]).useRemote.rename);
    assert.ok(!conflictChoices(x, [x]).useRemote.rename);
    // Where the engine reports nothing, the page still waits for a conflict whose cloud version frees the name.
    const k = conflict({ entityId: "k", operation: "delete", localPayload: { key: "k" }, remotePayload: null });
    const k2 = conflict({ entityId: "k2", localPayload: { key: "k2" }, remotePayload: { key: "k" } });
    assert.deepEqual(conflictChoices(k2, [k, k2]).useRemote, { offered: false, note: settleFirstText(k) });
    assert.deepEqual(conflictChoices(k, [k, k2]).useRemote, { offered: true, note: null });
  });

  it("titles each side and explains a missing one", () => {
    assert.equal(conflictTitle(conflict()), "Variable “token”");
    assert.equal(conflictTitle(conflict({ entityType: "apiRequest", localPayload: null, remotePayload: { name: "List" } })), "Request “List”");
    assert.equal(conflictTitle(conflict({ entityType: "sshTask", localPayload: null })), "SSH task without a name");
    assert.equal(sideText(null, "gone"), "gone");
    assert.equal(sideText({ a: 1 }, "gone"), '{\n  "a": 1\n}');
    assert.match(secretText(conflict()) ?? "", /kept; it is never uploaded/);
    assert.equal(secretText(conflict({ localSecretPresent: null })), null);
  });

  it("puts the fields that differ first, in words, the bookkeeping after them", () => {
    const c = conflict({
      entityType: "apiRequest",
      localPayload: {
        name: "List orders",
        url: "https://here.example.test/v1/orders",
        method: "GET",
        authJson: '{"type":"bearer","token":"{{token}}"}',
        settingsJson: '{"timeoutMs":null}',
        headers: [{ key: "Accept", value: "application/json", enabled: true }],
        updatedAt: "2027-01-15T08:00:00Z",
      },
      remotePayload: {
        name: "List orders",
        url: "https://there.example.test/v1/orders",
        method: "GET",
        authJson: '{"type":"bearer","token":"{{token}}"}',
        settingsJson: '{"timeoutMs":5000}',
        headers: [{ key: "Accept", value: "application/json", enabled: false }],
        updatedAt: "2027-01-15T07:00:00Z",
      },
    });
    const fields = conflictFields(c, "gone here", "gone there");
    assert.deepEqual(fields.filter(changedByPerson).map((f) => f.label), ["URL", "Settings", "Headers"]);
    assert.equal(fields[3]?.key, "updatedAt");
    assert.deepEqual(fields.filter((f) => !f.differs).map((f) => f.key), ["name", "method", "authJson"]);
    const settings = fields.find((f) => f.key === "settingsJson");
    assert.deepEqual([settings?.local, settings?.remote], ["none", "Timeout ms: 5000"]);
    assert.equal(fields.find((f) => f.key === "headers")?.remote, "Accept: application/json (off)");
    assert.equal(fields.find((f) => f.key === "authJson")?.local, "Type: bearer\nToken: {{token}}");
    // A side deleted reads as such in every field.
    // A field that points at another record names it, never by its id.
    const moved = conflictFields(
      conflict({ entityType: "apiFolder", localPayload: { name: "F", collectionId: "01a2c" }, remotePayload: { name: "F", collectionId: "09ff" } }),
      "gone here",
      "gone there",
      new Map([["01a2c", "Billing"]]),
    );
    const collection = moved.find((f) => f.key === "collectionId");
    assert.deepEqual([collection?.local, collection?.remote], ["“Billing”", "a collection not on this computer"]);
    assert.doesNotMatch(JSON.stringify(moved), /01a2c|09ff/);
    const deleted = conflictFields(conflict({ remotePayload: null, operation: "delete" }), "gone here", "gone there");
    assert.ok(deleted.every((f) => f.remote === "gone there" && f.differs));
    // What each side did: a delete beside a change is not a change on both.
    const summaries: [Partial<SyncConflict>, string][] = [
      [{ remotePayload: null, operation: "delete" }, "Deleted on another computer; changed on this computer."],
      [{ localPayload: null }, "Deleted on this computer; changed on another computer."],
      [{ localPayload: null, remotePayload: null, operation: "delete" }, "Deleted on both computers."],
      // Without the version both started from, only what differs can be said.
      [{}, "Differs on the two computers: URL, Settings, Headers."],
      [{ remotePayload: c.localPayload }, "Both sides hold the same values; only when they were saved differs."],
      // With it, what each side changed: this computer the URL, the other the settings, both the headers.
      [
        { basePayload: { ...(c.localPayload as object), url: "https://there.example.test/v1/orders", headers: [] } },
        "Changed on this computer: URL. Changed on another computer: Settings. Changed on both computers: Headers.",
      ],
      // The case: the other computer swapped the names, this one changed only the value.
      [
        {
          entityType: "workspaceVariable",
          localPayload: { key: "k1", value: "edited" },
          remotePayload: { key: "k2", value: "v1" },
          basePayload: { key: "k1", value: "v1" },
        },
        "Changed on this computer: Value. Changed on another computer: Name.",
      ],
    ];
    for (const [change, text] of summaries) {
      const one = conflict({ ...c, ...change });
      assert.equal(conflictSummary(one, conflictFields(one, "gone here", "gone there")), text);
    }
    assert.equal(valueText("isSecret", true), "yes");
    // An auth secret reads alike however a computer sends it: the marker, or empty from an earlier release.
    assert.equal(
      valueText("authJson", JSON.stringify({ token: "", type: "bearer" })),
      valueText("authJson", JSON.stringify({ token: "<redacted>", type: "bearer" })),
    );
    assert.equal(valueText("authJson", JSON.stringify({ type: "basic", username: "me", password: "" })), "Type: basic\nUser name: me\nPassword: <redacted>");
  });

  it("names this computer's workspace apart", () => {
    assert.equal(besideName("Default Workspace", new Set(["Default Workspace"])), "Default Workspace (this computer)");
    assert.equal(
      besideName("Default Workspace", new Set(["Default Workspace", "default workspace (THIS computer)"])),
      "Default Workspace (this computer 2)",
    );
  });

  it("offers only cloud workspaces that are not here yet", () => {
    const w = (root: string): CloudWorkspace => ({ cloudWorkspaceId: `c-${root}`, rootEntityId: root, name: null, currentCursor: 1, createdAt: "t", updatedAt: "t" });
    assert.deepEqual(downloadable([w("a"), w("b")], new Set(["a"])).map((x) => x.rootEntityId), ["b"]);
  });
});
