import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { draftMayHoldSecret, newDraft, reviveDraft, row } from "../src/areas/api/model";
import { collectDbDrafts, restoreDbDrafts, type DbEditorState, type DbTabDraft } from "../src/areas/db/db-drafts";
import { DraftStore, flushDrafts, mayHoldSecret } from "../src/ui/draft-store";

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

describe("drafts kept across a restart", () => {
  it("writes each workspace's records once the changes stop, and at once when the window goes", () => {
    const storage = new MemoryStorage();
    const store = new DraftStore<{ sql: string }>(storage, "database", 60_000);
    store.schedule("w1", () => ({ "database-2": { sql: "SELECT 1" } }));
    assert.deepEqual(store.read("w1"), {});
    flushDrafts();
    assert.deepEqual(store.read("w1"), { "database-2": { sql: "SELECT 1" } });
    assert.deepEqual(store.read("w2"), {});
    store.writeNow("w1", {});
    assert.equal(storage.items.size, 0);
    storage.setItem("ostrel.drafts.v1.database.w1", "{not json");
    assert.deepEqual(store.read("w1"), {});
  });

  it("leaves out what may hold a secret", () => {
    for (const text of ["ALTER USER bob PASSWORD 'x'", "CREATE USER a IDENTIFIED BY 'p'", "x-api-key", "Bearer_Token", "my secret"]) {
      assert.equal(mayHoldSecret(text), true, text);
    }
    assert.equal(mayHoldSecret("SELECT id, name FROM items WHERE qty > 3"), false);
    const plain = { ...newDraft(), url: "https://api.test/items", headers: [row("Accept", "application/json")] };
    assert.equal(draftMayHoldSecret(plain, mayHoldSecret), false);
    const cases = [
      { ...plain, auth: { type: "bearer" as const, token: "t" } },
      { ...plain, headers: [row("X-Auth-Token", "abc")] },
      { ...plain, url: "https://api.test/items?access_token=abc" },
      { ...plain, preScript: "pm.request.headers.add({ key: 'Authorization', value: 'Bearer x' })" },
    ];
    for (const d of cases) assert.equal(draftMayHoldSecret(d, mayHoldSecret), true, JSON.stringify(d));
  });

  it("reads a stored draft back with fresh row keys, and refuses what is not one", () => {
    const d = { ...newDraft(), url: "https://a.test", headers: [row("Accept", "*/*")] };
    const back = reviveDraft(JSON.parse(JSON.stringify(d)));
    assert.equal(back?.url, "https://a.test");
    assert.deepEqual(back?.headers.map((h) => [h.key, h.value]), [["Accept", "*/*"]]);
    assert.notEqual(back?.headers[0]?.rid, d.headers[0]?.rid);
    assert.equal(reviveDraft({ url: 5 }), null);
    assert.equal(reviveDraft("x"), null);
  });
});

describe("database editors kept across a restart", () => {
  const empty = (): DbEditorState => ({ views: {}, texts: new Map(), bases: new Map(), timeouts: new Map() });

  it("brings back each editor's SQL and time-out; SQL that may hold a secret stays behind, its time-out does not", () => {
    const before = empty();
    before.views = { "database-1": { kind: "sql", connectionId: "c1" }, "database-9": { kind: "history" } };
    before.texts.set("database-1:c1", "SELECT 1").set("database-1:c2", "ALTER USER bob PASSWORD 'x'").set("database-9:c1", "SELECT 9");
    before.bases.set("database-1:c1", "");
    before.timeouts.set("database-1:c1", 120_000).set("database-1:c2", 5_000).set("database-9:c1", 60_000);
    const store = new DraftStore<DbTabDraft>(new MemoryStorage(), "database");
    // database-9 was closed before the window went.
    store.writeNow("w1", collectDbDrafts(new Set(["database-1"]), before));

    const after = empty();
    const { views, sqlKeys } = restoreDbDrafts(store.read("w1"), after);
    assert.deepEqual(views, { "database-1": { kind: "sql", connectionId: "c1" } });
    assert.deepEqual(sqlKeys, ["database-1:c1"]);
    assert.deepEqual([...after.texts], [["database-1:c1", "SELECT 1"]]);
    assert.deepEqual([...after.timeouts].sort(), [["database-1:c1", 120_000], ["database-1:c2", 5_000]]);
  });

  it("keeps what the window already holds and drops a time-out the editor does not offer", () => {
    const state = empty();
    state.timeouts.set("database-1:c1", 10_000);
    state.texts.set("database-1:c1", "typed now");
    const stored = {
      "database-1": { sql: { c1: { text: "older", base: "" } }, timeouts: { c1: 300_000, c2: 999_999, c3: "30000", c4: 60_000 } },
    } as unknown as Record<string, DbTabDraft>;
    restoreDbDrafts(stored, state);
    assert.equal(state.texts.get("database-1:c1"), "typed now");
    assert.deepEqual([...state.timeouts].sort(), [["database-1:c1", 10_000], ["database-1:c4", 60_000]]);
  });
});
