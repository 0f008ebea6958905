import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  conflictTitle,
  discardText,
  downloadable,
  heldText,
  secretText,
  signInLink,
  sideText,
  statusText,
} from "../src/areas/settings/cloud-sync-model";
import type { CloudWorkspace, SyncBinding, SyncConflict, SyncStatus } from "../src/native/commands/cloud";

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
    assert.match(stopped.detail, /Last problem: cloud_sync_dead_letter_blocked\./);

    const uploading = statusText(status({ binding: binding({ state: "uploading", initialConfirmed: 1 }), pendingCount: 2 }), false);
    assert.match(uploading.detail, /switched off for your account/);
    assert.match(uploading.detail, /First upload: 1 of 3\./);
    assert.match(uploading.detail, /2 changes waiting to upload\./);
    assert.match(statusText(status({ binding: binding({ syncEnabled: false, state: "paused" }) }), true).detail, /turned off for this workspace/);
  });
});

describe("records held back", () => {
  it("names the record and says what the person can do, for each reason", () => {
    const cases: [string, RegExp, RegExp][] = [
      ["entity_type_unknown", /kind this version/, /Update Ostrel/],
      ["payload_unsupported", /newer version/, /Update Ostrel/],
      ["payload_invalid", /cannot be read/, /download the workspace from the cloud again/],
      ["parent_missing", /not in the cloud/, /Sync the computer that made it/],
    ];
    for (const [reason, why, todo] of cases) {
      const t = heldText({ entityType: "apiRequest", entityId: "r9", reason });
      assert.equal(t.title, "Request r9");
      assert.match(t.why, why, reason);
      assert.match(t.todo, todo, reason);
    }
    assert.match(heldText({ entityType: "widget", entityId: "w", reason: "other" }).why, /other/);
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
      "Folder f1 (changes not uploaded yet)",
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
    ...over,
  });

  it("titles each side and explains a missing one", () => {
    assert.equal(conflictTitle(conflict()), "Variable “token”");
    assert.equal(conflictTitle(conflict({ entityType: "apiRequest", localPayload: null, remotePayload: { name: "List" } })), "Request “List”");
    assert.equal(conflictTitle(conflict({ entityType: "sshTask", localPayload: null })), "SSH task v1");
    assert.equal(sideText(null, "gone"), "gone");
    assert.equal(sideText({ a: 1 }, "gone"), '{\n  "a": 1\n}');
    assert.match(secretText(conflict()) ?? "", /kept; it is never uploaded/);
    assert.equal(secretText(conflict({ localSecretPresent: null })), null);
  });

  it("offers only cloud workspaces that are not here yet", () => {
    const w = (root: string): CloudWorkspace => ({ cloudWorkspaceId: `c-${root}`, rootEntityId: root, name: null, currentCursor: 1, createdAt: "t", updatedAt: "t" });
    assert.deepEqual(downloadable([w("a"), w("b")], new Set(["a"])).map((x) => x.rootEntityId), ["b"]);
  });
});
