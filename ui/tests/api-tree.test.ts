// The collections tree followed change by change holds what a whole build of the same records
// holds: its rows on screen, each container's children and the index of every node's row,
// after every batch of a table of adds, renames, moves, deletes and restores, of collections
// and folders changing (by id, or read whole), and of containers opened and closed.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { type TreeNode, type TreeRow, buildTree, visibleRows } from "../src/areas/api/model";
import { ApiTree, collectionBefore } from "../src/areas/api/tree";
import type { ApiCollection, ApiCollectionFolder, ApiSavedRequestSummary } from "../src/native/commands/api";

const collection = (id: string, name = id.toUpperCase()): ApiCollection => ({ id, workspaceId: "w", name, description: null, createdAt: "", updatedAt: "" });

const folder = (id: string, collectionId: string, parentFolderId: string | null, sortOrder = 0, name = id): ApiCollectionFolder => ({
  id,
  workspaceId: "w",
  collectionId,
  parentFolderId,
  name,
  sortOrder,
  createdAt: "",
  updatedAt: "",
  deletedAt: null,
  revision: 1,
  syncStatus: "local",
  remoteId: null,
});

const request = (id: string, collectionId: string, parentFolderId: string | null, sortOrder = 0, name = id): ApiSavedRequestSummary => ({
  id,
  workspaceId: "w",
  name,
  collectionId,
  parentFolderId,
  sortOrder,
  method: "GET",
});

interface Records {
  collections: ApiCollection[];
  folders: ApiCollectionFolder[];
  requests: Map<string, ApiSavedRequestSummary>;
  expanded: Set<string>;
}

/**
 * A step of the table: requests put (a summary) or gone (an id), the collections and folders as
 * stored now (applied by id as what differs, or read `whole`), containers opened or closed.
 */
interface Batch {
  name: string;
  put?: ApiSavedRequestSummary[];
  gone?: string[];
  collections?: ApiCollection[];
  folders?: ApiCollectionFolder[];
  whole?: true;
  open?: string[];
  close?: string[];
  /** The batch changes nothing the tree holds. */
  same?: true;
}

const shown = (rows: readonly TreeRow[]) => rows.map((r) => `${"  ".repeat(r.depth)}${r.node.kind} ${r.node.id} ${r.node.name}`);
const shape = (nodes: readonly TreeNode[]): unknown =>
  nodes.map((n) => (n.kind === "request" ? `${n.id}:${n.request.sortOrder}:${n.name}` : { [n.id]: shape(n.children) }));

const lots = Array.from({ length: 40 }, (_, i) => request(`bulk${i}`, "c1", null, 100 + (i % 7), `Bulk ${39 - i}`));

const BATCHES: Batch[] = [
  { name: "a request new at the top of an open collection", put: [request("new-top", "c1", null, -5)] },
  { name: "a request new in a closed folder", put: [request("new-in-f3", "c1", "f3", 1)] },
  { name: "a request new in an open folder under another", put: [request("new-in-f2", "c1", "f2", 0)] },
  { name: "a rename that sorts the request among its ties by name", put: [request("r2", "c1", null, 1, "a first")] },
  { name: "a rename in place", put: [request("r3", "c1", "f1", 0, "r3 renamed")] },
  { name: "an echo of what is listed changes nothing", put: [request("r3", "c1", "f1", 0, "r3 renamed")], same: true },
  { name: "a move to another folder", put: [request("r1", "c1", "f2", 3)] },
  { name: "a move to another collection, closed", put: [request("r4", "c2", null, 0)] },
  { name: "a delete", gone: ["new-top"] },
  { name: "a delete and a new request in one batch", gone: ["r2"], put: [request("new-2", "c1", null, 0)] },
  { name: "a restore", put: [request("new-top", "c1", null, -5)] },
  { name: "a request in a folder not there yet is kept out of sight", put: [request("early", "c1", "f9", 0)] },
  {
    name: "the folder comes: its request with it",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c1", null, 1), folder("f2", "c1", "f1", 0), folder("f9", "c1", "f1", 5)],
    open: ["f9"],
  },
  { name: "a folder deleted hides what is in it", folders: [folder("f3", "c1", null, 2), folder("f9", "c1", null, 5)] },
  { name: "a request changed in the deleted folder", put: [request("new-in-f2", "c1", "f2", 4, "moved while gone")] },
  {
    name: "the folder restored shows its requests again",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c1", null, 1), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 5)],
  },
  { name: "many requests in one batch", put: lots },
  { name: "a folder opened", open: ["f3"] },
  { name: "a collection closed", close: ["c1"] },
  { name: "a request new in a closed collection", put: [request("new-c1", "c1", "f3", 0)] },
  { name: "the collection opened again", open: ["c1", "c2"] },
  { name: "containers opened and closed at once", close: ["f1", "f3"], open: ["f2"] },
  { name: "many opened at once", open: ["f1", "f3", "f9", "x1", "x2", "x3", "x4", "x5", "x6", "x7"] },
  { name: "a request new under two open folders", put: [request("deep", "c1", "f2", -1)] },
  {
    name: "a folder renamed to sort before its siblings",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c1", null, 2, "a f1"), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 2)],
  },
  {
    name: "a folder moved into another, its requests with it",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c1", "f9", 0, "a f1"), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 2)],
  },
  { name: "a request moved from a folder into a folder under it", put: [request("r1", "c1", "f9", -2)] },
  {
    name: "a burst: new requests at every level, a rename, a move and a delete",
    put: [
      request("b-top", "c1", null, -9),
      request("b-f3", "c1", "f3", 9),
      request("b-f9", "c1", "f9", 0, "b first"),
      request("b-f2", "c1", "f2", 2),
      request("r3", "c1", "f9", 1, "r3 moved"),
      request("new-c1", "c1", "f3", 0, "z last"),
    ],
    gone: ["deep"],
  },
  { name: "a closed folder's request renamed", close: ["f9"], put: [request("b-f9", "c1", "f9", 0, "c second")] },
  { name: "a new collection first", collections: [collection("c0"), collection("c1"), collection("c2")], open: ["c0"] },
  { name: "a request into it", put: [request("in-c0", "c0", null, 0), request("r5", "c0", null, 1)] },
  { name: "every bulk request gone", gone: lots.map((r) => r.id) },
  { name: "an unknown request gone", gone: ["never"], same: true },
  { name: "an open collection renamed to sort last", collections: [collection("c0"), collection("c2"), collection("c1", "z c1")] },
  { name: "a collection renamed where it stays", collections: [collection("c0", "b"), collection("c2"), collection("c1", "z c1")] },
  { name: "collections of one name without case keep the order of their ids", collections: [collection("c0", "b"), collection("c2", "B"), collection("c1", "z c1")] },
  { name: "the open collection with open folders deleted", collections: [collection("c0", "b"), collection("c2", "B")] },
  { name: "a folder changed in the deleted collection", folders: [folder("f3", "c1", null, 2), folder("f1", "c1", "f9", 0, "a f1"), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 3)] },
  { name: "the collection restored, its folders and requests with it", collections: [collection("c0", "b"), collection("c2", "B"), collection("c1")] },
  {
    name: "a folder and the folder under it new in one batch, the one under it named first",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c1", "f9", 0, "a f1"), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 3), folder("g2", "c2", "g1", 0), folder("g1", "c2", null, 0)],
    open: ["c2", "g1"],
  },
  { name: "a request in the new folder under a folder", put: [request("in-g2", "c2", "g2", 0)], open: ["g2"] },
  {
    name: "a folder deleted and the folder under it moved up in one batch",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c1", "f9", 0, "a f1"), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 3), folder("g2", "c2", null, -1)],
  },
  {
    name: "a folder moved to another collection with what is under it",
    folders: [folder("f3", "c1", null, 2), folder("f1", "c2", null, 0, "a f1"), folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 3), folder("g2", "c2", null, -1)],
  },
  {
    name: "a folder's record changed where nothing shown changes",
    folders: [folder("f3", "c1", null, 2), { ...folder("f1", "c2", null, 0, "a f1"), updatedAt: "later", revision: 2 }, folder("f2", "c1", "f1", 0), folder("f9", "c1", null, 3), folder("g2", "c2", null, -1)],
    same: true,
  },
  { name: "a folder listed deleted leaves", folders: [folder("f3", "c1", null, 2), { ...folder("f9", "c1", null, 3), deletedAt: "now" }, folder("g2", "c2", null, -1)] },
  {
    name: "collections and folders read whole",
    collections: [collection("c1"), collection("c3")],
    folders: [folder("f3", "c1", null, 2), folder("h1", "c3", null, 0), folder("f2", "c3", "h1", 0)],
    whole: true,
    open: ["c3", "h1"],
  },
  { name: "a collection new with a folder and a request in it already there", collections: [collection("c1"), collection("c2"), collection("c3")], put: [request("r-c2", "c2", null, 0)], open: ["c2"] },
];

describe("the collections tree followed change by change", () => {
  it("holds what a whole build of the same records holds after each batch", () => {
    const records: Records = {
      collections: [collection("c1"), collection("c2")],
      folders: [folder("f3", "c1", null, 2), folder("f1", "c1", null, 1), folder("f2", "c1", "f1", 0)],
      requests: new Map(
        [request("r2", "c1", null, 2), request("r1", "c1", null, 1), request("r3", "c1", "f1", 0), request("r4", "c1", "f2", 0), request("r5", "c2", null, 0)].map((r) => [r.id, r]),
      ),
      expanded: new Set(["c1", "f1", "f2"]),
    };
    const ids = new Set(["never"]);
    const tree = new ApiTree();
    tree.reset(records.collections, records.folders, [...records.requests.values()], records.expanded);
    for (const batch of BATCHES) {
      const rowsBefore = shown(tree.rows);
      const changes = new Map<string, ApiSavedRequestSummary | null>();
      for (const id of batch.gone ?? []) changes.set(id, null);
      for (const r of batch.put ?? []) changes.set(r.id, r);
      for (const [id, r] of changes) {
        if (r) records.requests.set(id, r);
        else records.requests.delete(id);
      }
      const changed = changes.size > 0 && tree.setRequests(changes);
      let containersChanged: boolean | undefined;
      if (batch.whole) {
        records.collections = batch.collections ?? records.collections;
        records.folders = batch.folders ?? records.folders;
        tree.setContainers(records.collections, records.folders);
      } else if (batch.collections || batch.folders) {
        // What differs from the records before, by id, as the page reads it: a deleted one as null.
        const differs = <T extends { id: string }>(before: readonly T[], after: readonly T[]) => {
          const out = new Map<string, T | null>();
          const was = new Map(before.map((r) => [r.id, JSON.stringify(r)]));
          for (const r of after) if (was.get(r.id) !== JSON.stringify(r)) out.set(r.id, r);
          for (const r of before) if (!after.some((a) => a.id === r.id)) out.set(r.id, null);
          return out;
        };
        const next = { collections: batch.collections ?? records.collections, folders: batch.folders ?? records.folders };
        containersChanged = tree.setContainerChanges(differs(records.collections, next.collections), differs(records.folders, next.folders));
        records.collections = [...next.collections].sort(collectionBefore);
        records.folders = next.folders;
      }
      if (batch.open || batch.close) {
        const next = new Set(records.expanded);
        for (const id of batch.open ?? []) next.add(id);
        for (const id of batch.close ?? []) next.delete(id);
        records.expanded = next;
        tree.setExpanded(next);
      }
      const whole = buildTree(records.collections, records.folders, [...records.requests.values()]);
      assert.deepEqual(shown(tree.rows), shown(visibleRows(whole, records.expanded)), `${batch.name}: the rows`);
      assert.deepEqual(shape(tree.roots), shape(whole), `${batch.name}: the tree`);
      const rows = visibleRows(whole, records.expanded);
      // Every id the records ever held: those gone have no row.
      for (const id of [...records.collections.map((c) => c.id), ...records.folders.map((f) => f.id), ...records.requests.keys()]) ids.add(id);
      const listed = [...ids];
      assert.deepEqual(
        listed.map((id) => `${id} ${tree.rowOf(id)}`),
        listed.map((id) => `${id} ${rows.findIndex((r) => r.node.id === id)}`),
        `${batch.name}: the index of each row`,
      );
      assert.deepEqual(tree.requests().map((r) => r.id).sort(), [...records.requests.keys()].sort(), `${batch.name}: the requests`);
      if (changes.size > 0) assert.equal(changed, !batch.same, `${batch.name}: whether it said the tree changed`);
      if (containersChanged !== undefined) assert.equal(containersChanged, !batch.same, `${batch.name}: whether it said the containers changed`);
      assert.deepEqual(tree.collections(), records.collections, `${batch.name}: the collections`);
      assert.deepEqual(
        tree.folders().map((f) => f.id).sort(),
        records.folders.filter((f) => !f.deletedAt).map((f) => f.id).sort(),
        `${batch.name}: the folders`,
      );
      if (batch.same) assert.deepEqual(shown(tree.rows), rowsBefore);
    }
  });
});
