import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newDraft, reviveDraft, row } from "../src/areas/api/model";
import { collectDbDrafts, dropDbConnection, restoreDbDrafts, type DbEditorState, type DbTabDraft } from "../src/areas/db/db-drafts";
import { DraftStore, dropDraftsOfDeletedWorkspaces, flushDrafts } from "../src/ui/draft-store";
import { MemoryStorage } from "./memory-storage";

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

  it("keeps each workspace's pending write apart, and a collect without an answer leaves what is stored", () => {
    const storage = new MemoryStorage();
    const store = new DraftStore<string>(storage, "api", 60_000);
    store.schedule("w1", () => ({ t1: "typed in w1" }));
    store.schedule("w2", () => ({ t2: "typed in w2" }));
    flushDrafts();
    assert.deepEqual(store.read("w1"), { t1: "typed in w1" });
    assert.deepEqual(store.read("w2"), { t2: "typed in w2" });
    store.schedule("w1", () => null);
    flushDrafts();
    assert.deepEqual(store.read("w1"), { t1: "typed in w1" });
  });

  it("drops the drafts of deleted workspaces, and writes nothing for them later", () => {
    const storage = new MemoryStorage();
    const api = new DraftStore<string>(storage, "api", 60_000);
    const db = new DraftStore<string>(storage, "database", 60_000);
    for (const ws of ["kept-ws", "gone-ws"]) {
      api.writeNow(ws, { t: `request of ${ws}` });
      db.writeNow(ws, { t: `sql of ${ws}` });
    }
    storage.setItem("ostrel.theme", "dark");
    api.schedule("gone-ws", () => ({ t: "typed after the delete" }));
    dropDraftsOfDeletedWorkspaces(storage, ["kept-ws"]);
    flushDrafts();
    db.writeNow("gone-ws", { t: "written late" });
    assert.deepEqual([...storage.items.keys()].sort(), [
      "ostrel.drafts.v1.api.kept-ws",
      "ostrel.drafts.v1.database.kept-ws",
      "ostrel.theme",
    ]);
  });

  it("reads back every draft, those that look secret included", () => {
    const storage = new MemoryStorage();
    const store = new DraftStore<{ draft: unknown }>(storage, "api");
    const typed = [
      { ...newDraft(), url: "https://api.test/items?key=k-123&access_token=abc" },
      { ...newDraft(), url: "https://user:pw-9@api.test/" },
      { ...newDraft(), auth: { type: "bearer" as const, token: "{{apiKey}}" } },
      { ...newDraft(), headers: [row("Ocp-Apim-Subscription-Key", "s-77"), row("X-Auth", "Bearer t-1")] },
      { ...newDraft(), rawBody: '{"key": "k", "pwd": "p"}' },
    ];
    store.writeNow("w1", Object.fromEntries(typed.map((d, i) => [`api-${i}`, { draft: d }])));
    const back = store.read("w1");
    typed.forEach((d, i) => assert.equal(JSON.stringify(reviveDraft(back[`api-${i}`]?.draft)?.url), JSON.stringify(d.url)));
    assert.equal(reviveDraft(back["api-3"]?.draft)?.headers[0]?.value, "s-77");
    assert.equal(reviveDraft(back["api-4"]?.draft)?.rawBody, '{"key": "k", "pwd": "p"}');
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

  it("brings back each editor's SQL and time-out, SQL that looks secret included", () => {
    const before = empty();
    before.views = { "database-1": { kind: "sql", connectionId: "c1" }, "database-9": { kind: "history" } };
    before.texts
      .set("database-1:c1", "select count(*) as token_count from t")
      .set("database-1:c2", "ALTER USER bob PASSWORD 'x'")
      .set("database-9:c1", "SELECT 9");
    before.bases.set("database-1:c1", "");
    before.timeouts.set("database-1:c1", 120_000).set("database-1:c2", 5_000).set("database-9:c1", 60_000);
    const store = new DraftStore<DbTabDraft>(new MemoryStorage(), "database");
    // database-9 was closed before the window went.
    store.writeNow("w1", collectDbDrafts(new Set(["database-1"]), before));

    const after = empty();
    const { views, sqlKeys } = restoreDbDrafts(store.read("w1"), after);
    assert.deepEqual(views, { "database-1": { kind: "sql", connectionId: "c1" } });
    assert.deepEqual(sqlKeys, ["database-1:c1", "database-1:c2"]);
    assert.deepEqual([...after.texts], [
      ["database-1:c1", "select count(*) as token_count from t"],
      ["database-1:c2", "ALTER USER bob PASSWORD 'x'"],
    ]);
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

  it("forgets a deleted connection's editors in every tab and sends its views home", () => {
    const state = empty();
    state.views = { "database-1": { kind: "sql", connectionId: "c1" }, "database-2": { kind: "table", connectionId: "c2", catalog: null, schema: null, table: "t" } };
    state.texts.set("database-1:c1", "SELECT 1").set("database-2:c1", "SELECT 2").set("database-2:c2", "SELECT 3");
    state.bases.set("database-1:c1", "");
    state.timeouts.set("database-2:c1", 5_000).set("database-2:c2", 5_000);
    const views = dropDbConnection("c1", state);
    assert.deepEqual(views, { "database-1": { kind: "home" }, "database-2": state.views["database-2"] });
    assert.deepEqual([...state.texts.keys()], ["database-2:c2"]);
    assert.deepEqual([...state.bases.keys()], []);
    assert.deepEqual([...state.timeouts.keys()], ["database-2:c2"]);
  });
});
