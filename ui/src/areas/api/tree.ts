// The collections tree kept up to date change by change: each place's requests sorted, and the
// rows on screen patched where a request comes, goes or moves, so that a batch of changes
// costs what it changed, not the tree. Collections and folders read whole build the containers
// again around the requests' sorted lists. Each container counts the rows under it when open,
// so that a row's index comes from the counts of the folders above it and the request's place
// in its sorted list, never from a walk of the rows. Collections and folders changing by id
// take their containers out and put them back in their places, with what is under them. What
// it holds is what buildTree and visibleRows make of the same records.

import type { ApiCollection, ApiCollectionFolder, ApiSavedRequestSummary } from "../../native/commands/api";
import { type TreeNode, type TreeRow, bySort, pushRows, visibleRows } from "./model";

type Container = Extract<TreeNode, { kind: "collection" | "folder" }>;
type RequestNode = Extract<TreeNode, { kind: "request" }>;
type Summary = ApiSavedRequestSummary & { deletedAt?: string | null };

const placeKey = (collectionId: string, parentFolderId: string | null) => `${collectionId}\u0000${parentFolderId ?? ""}`;

/** The index in the sorted `list` at which `r` is, or would be put. */
function lowerBound(list: readonly RequestNode[], r: ApiSavedRequestSummary): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (bySort(list[mid]!.request, r) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const sameSummary = (a: ApiSavedRequestSummary, b: ApiSavedRequestSummary) =>
  a.name === b.name &&
  a.collectionId === b.collectionId &&
  a.parentFolderId === b.parentFolderId &&
  a.sortOrder === b.sortOrder &&
  a.method === b.method &&
  a.workspaceId === b.workspaceId;

const sameFolder = (a: ApiCollectionFolder, b: ApiCollectionFolder) =>
  a.name === b.name && a.collectionId === b.collectionId && a.parentFolderId === b.parentFolderId && a.sortOrder === b.sortOrder;

/** The order of the collections as the program lists them: name without ASCII case (by code point, as the file compares), then id. */
export function collectionBefore(a: ApiCollection, b: ApiCollection): number {
  const fold = (s: string) => [...s.replace(/[A-Z]/g, (c) => c.toLowerCase())].map((c) => c.codePointAt(0)!);
  const x = fold(a.name);
  const y = fold(b.name);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

/** Past this many containers opened or closed at once, the rows are walked again. */
const PATCHED_TOGGLES = 8;

export class ApiTree {
  /** The collections' nodes in their listed order; in each container its folders, then its requests, each by sort order. */
  roots: TreeNode[] = [];
  /** The visible rows, depth first; changed in place, a new array when walked again. */
  rows: TreeRow[] = [];
  private readonly summaries = new Map<string, ApiSavedRequestSummary>();
  /** The live folders, and each place's, sorted, whether its container is in the tree or not. */
  private folderRecords = new Map<string, ApiCollectionFolder>();
  private foldersAt = new Map<string, ApiCollectionFolder[]>();
  /** Each place's requests, sorted, whether its container is in the tree or not. */
  private requestsAt = new Map<string, RequestNode[]>();
  /** The container in the tree of each place, and each container's depth and parent. */
  private containerAt = new Map<string, Container>();
  private readonly depthOf = new Map<Container, number>();
  private readonly parentOf = new Map<Container, Container | null>();
  private containerById = new Map<string, Container>();
  /** The rows under each container while it is open: its children, and theirs while open. */
  private readonly openRows = new Map<Container, number>();
  private expanded: ReadonlySet<string> = new Set();

  /** The request's summary, when it is listed. */
  request(id: string): ApiSavedRequestSummary | undefined {
    return this.summaries.get(id);
  }

  /** Every request listed: first read, then new ones. */
  requests(): ApiSavedRequestSummary[] {
    return [...this.summaries.values()];
  }

  get size(): number {
    return this.summaries.size;
  }

  /** The collections in their listed order. */
  collections(): ApiCollection[] {
    return this.roots.map((n) => (n as Extract<Container, { kind: "collection" }>).collection);
  }

  /** Every live folder, whether its container is in the tree or not. */
  folders(): ApiCollectionFolder[] {
    return [...this.folderRecords.values()];
  }

  /** Everything read again. */
  reset(collections: readonly ApiCollection[], folders: readonly ApiCollectionFolder[], requests: readonly Summary[], expanded: ReadonlySet<string>): void {
    this.summaries.clear();
    const lists = new Map<string, RequestNode[]>();
    for (const r of requests) {
      if (r.deletedAt) continue;
      this.summaries.set(r.id, r);
      const key = placeKey(r.collectionId, r.parentFolderId);
      const node: RequestNode = { kind: "request", id: r.id, name: r.name, request: r };
      const list = lists.get(key);
      if (list) list.push(node);
      else lists.set(key, [node]);
    }
    for (const list of lists.values()) list.sort((a, b) => bySort(a.request, b.request));
    this.requestsAt = lists;
    this.expanded = expanded;
    this.setContainers(collections, folders);
  }

  /** The collections and folders read again: the containers are built again, the requests stay sorted. */
  setContainers(collections: readonly ApiCollection[], folders: readonly ApiCollectionFolder[]): void {
    this.folderRecords = new Map();
    this.foldersAt = new Map();
    for (const f of folders) {
      if (f.deletedAt) continue;
      this.folderRecords.set(f.id, f);
      const key = placeKey(f.collectionId, f.parentFolderId);
      const list = this.foldersAt.get(key);
      if (list) list.push(f);
      else this.foldersAt.set(key, [f]);
    }
    for (const list of this.foldersAt.values()) list.sort(bySort);
    this.containerAt = new Map();
    this.containerById = new Map();
    this.depthOf.clear();
    this.parentOf.clear();
    this.roots = collections.map((c) => {
      const node: Container = { kind: "collection", id: c.id, name: c.name, collection: c, children: [] };
      this.fill(node, c.id, null, 0);
      return node;
    });
    this.count();
    this.rows = visibleRows(this.roots, this.expanded);
  }

  /**
   * Collections and folders changed: each id with its record as stored now, null for one gone.
   * Each changed container leaves with what is under it and comes back in its place. False when
   * that changed nothing the tree shows.
   */
  setContainerChanges(collections: ReadonlyMap<string, ApiCollection | null>, folders: ReadonlyMap<string, ApiCollectionFolder | null>): boolean {
    let changed = false;
    const moved: ApiCollectionFolder[] = [];
    for (const [id, now] of folders) {
      const before = this.folderRecords.get(id);
      const live = now && !now.deletedAt ? now : null;
      if (!before && !live) continue;
      if (before && live && sameFolder(before, live)) {
        // Nothing shown changed: the record is kept where it is.
        const list = this.foldersAt.get(placeKey(before.collectionId, before.parentFolderId))!;
        list[list.indexOf(before)] = live;
        this.folderRecords.set(id, live);
        const node = this.containerById.get(id);
        if (node?.kind === "folder") node.folder = live;
        continue;
      }
      changed = true;
      if (before) {
        const node = this.containerById.get(id);
        if (node?.kind === "folder") this.detach(node);
        const key = placeKey(before.collectionId, before.parentFolderId);
        const list = this.foldersAt.get(key)!;
        list.splice(list.indexOf(before), 1);
        if (list.length === 0) this.foldersAt.delete(key);
        this.folderRecords.delete(id);
      }
      if (live) moved.push(live);
    }
    const collectionsMoved: ApiCollection[] = [];
    for (const [id, now] of collections) {
      const node = this.roots.find((n) => n.id === id) as Extract<Container, { kind: "collection" }> | undefined;
      if (node && now && node.name === now.name) {
        node.collection = now;
        continue;
      }
      if (!node && !now) continue;
      changed = true;
      if (node) this.detach(node);
      if (now) collectionsMoved.push(now);
    }
    // Every record in its place's list first: a container put back brings what is under it.
    for (const f of moved) {
      this.folderRecords.set(f.id, f);
      const key = placeKey(f.collectionId, f.parentFolderId);
      let list = this.foldersAt.get(key);
      if (!list) this.foldersAt.set(key, (list = []));
      let i = 0;
      while (i < list.length && bySort(list[i]!, f) <= 0) i++;
      list.splice(i, 0, f);
    }
    for (const c of collectionsMoved) {
      let i = 0;
      while (i < this.roots.length && collectionBefore((this.roots[i] as Extract<Container, { kind: "collection" }>).collection, c) <= 0) i++;
      this.attach({ kind: "collection", id: c.id, name: c.name, collection: c, children: [] }, c.id, null, i);
    }
    for (const f of moved) {
      const parent = this.containerAt.get(placeKey(f.collectionId, f.parentFolderId));
      if (!parent || this.containerAt.get(placeKey(f.collectionId, f.id))) continue; // out of the tree, or put back with its parent
      let i = 0;
      while (i < parent.children.length && parent.children[i]!.kind === "folder" && bySort((parent.children[i] as Extract<Container, { kind: "folder" }>).folder, f) <= 0) i++;
      this.attach({ kind: "folder", id: f.id, name: f.name, folder: f, children: [] }, f.collectionId, parent, i);
    }
    return changed;
  }

  /** Builds the container's children from each place's sorted folders and requests, and takes note of each container under it. */
  private fill(container: Container, collectionId: string, parent: Container | null, depth: number): void {
    const key = placeKey(collectionId, container.kind === "folder" ? container.id : null);
    this.containerAt.set(key, container);
    if (!this.containerById.has(container.id)) this.containerById.set(container.id, container);
    this.depthOf.set(container, depth);
    this.parentOf.set(container, parent);
    for (const f of this.foldersAt.get(key) ?? []) {
      const node: Container = { kind: "folder", id: f.id, name: f.name, folder: f, children: [] };
      container.children.push(node);
      this.fill(node, collectionId, container, depth + 1);
    }
    for (const r of this.requestsAt.get(key) ?? []) container.children.push(r);
  }

  /** Puts a new container, with what is under it, at index `at` of its parent's children (of the roots without one), and its rows on screen. */
  private attach(node: Container, collectionId: string, parent: Container | null, at: number): void {
    this.fill(node, collectionId, parent, parent ? this.depthOf.get(parent)! + 1 : 0);
    this.rowsIn(node);
    (parent ? parent.children : this.roots).splice(at, 0, node);
    if (parent) this.grow(parent, this.span(node));
    if (this.shown(node)) {
      const inside: TreeRow[] = [];
      pushRows(inside, [node], this.depthOf.get(node)!, this.expanded);
      this.rows.splice(this.containerRow(node), 0, ...inside);
    }
  }

  /** Takes a container, with what is under it, out of the tree and its rows off the screen. */
  private detach(node: Container): void {
    const parent = this.parentOf.get(node) ?? null;
    const span = this.span(node);
    if (this.shown(node)) this.rows.splice(this.containerRow(node), span);
    const siblings = parent ? parent.children : this.roots;
    siblings.splice(siblings.indexOf(node), 1);
    if (parent) this.grow(parent, -span);
    const forget = (c: Container) => {
      const key = placeKey(c.kind === "collection" ? c.id : c.folder.collectionId, c.kind === "folder" ? c.id : null);
      if (this.containerAt.get(key) === c) this.containerAt.delete(key);
      if (this.containerById.get(c.id) === c) this.containerById.delete(c.id);
      this.depthOf.delete(c);
      this.parentOf.delete(c);
      this.openRows.delete(c);
      for (const child of c.children) if (child.kind !== "request") forget(child);
    };
    forget(node);
  }

  /** The index in `rows` of the node `id`; -1 when it is not on screen. */
  rowOf(id: string): number {
    const container = this.containerById.get(id);
    if (container) return this.shown(container) ? this.containerRow(container) : -1;
    const r = this.summaries.get(id);
    if (!r) return -1;
    const key = placeKey(r.collectionId, r.parentFolderId);
    const at = this.containerAt.get(key);
    const list = this.requestsAt.get(key);
    if (!at || !list || !this.expanded.has(at.id) || !this.shown(at)) return -1;
    let i = lowerBound(list, r);
    if (list[i]?.id !== id) i = list.findIndex((n) => n.id === id);
    return i < 0 ? -1 : this.requestsRow(at) + i;
  }

  /** Requests changed: each id with its summary as stored now, null for one gone. False when that changed nothing. */
  setRequests(changes: ReadonlyMap<string, Summary | null>): boolean {
    let changed = false;
    for (const [id, now] of changes) {
      const before = this.summaries.get(id);
      const live = now && !now.deletedAt ? now : null;
      if (before ? live && sameSummary(before, live) : !live) continue;
      changed = true;
      if (before) this.take(this.rows, id, before);
      if (live) {
        this.put(this.rows, live);
        this.summaries.set(id, live);
      } else this.summaries.delete(id);
    }
    return changed;
  }

  /** The containers open now; the rows of those opened or closed are put in or taken out. False when none was. */
  setExpanded(expanded: ReadonlySet<string>): boolean {
    const before = this.expanded;
    if (expanded === before) return false;
    this.expanded = expanded;
    const toggled = [...expanded].filter((id) => !before.has(id)).concat([...before].filter((id) => !expanded.has(id)));
    this.count();
    if (toggled.length > PATCHED_TOGGLES) {
      this.rows = visibleRows(this.roots, expanded);
      return true;
    }
    let changed = false;
    const rows = this.rows;
    for (const id of toggled) {
      const at = rows.findIndex((r) => r.node.id === id);
      const row = rows[at];
      if (!row || row.node.kind === "request") continue;
      let end = at + 1;
      while (end < rows.length && rows[end]!.depth > row.depth) end++;
      const inside: TreeRow[] = [];
      if (expanded.has(id)) pushRows(inside, row.node.children, row.depth + 1, expanded);
      if (inside.length === 0 && end === at + 1) continue;
      rows.splice(at + 1, end - at - 1, ...inside);
      changed = true;
    }
    return changed;
  }

  /** Takes the request out of its place's list, its container and the rows. */
  private take(rows: TreeRow[], id: string, before: ApiSavedRequestSummary): void {
    const key = placeKey(before.collectionId, before.parentFolderId);
    const list = this.requestsAt.get(key);
    if (!list) return;
    let i = lowerBound(list, before);
    if (list[i]?.id !== id) i = list.findIndex((n) => n.id === id);
    if (i < 0) return;
    const container = this.containerAt.get(key);
    if (container) {
      const row = this.requestRow(container, i);
      if (row >= 0) rows.splice(row, 1);
      container.children.splice(container.children.length - list.length + i, 1);
      this.grow(container, -1);
    }
    list.splice(i, 1);
    if (list.length === 0) this.requestsAt.delete(key);
  }

  /** Puts the request in its sorted place: its place's list, its container and the rows. */
  private put(rows: TreeRow[], r: ApiSavedRequestSummary): void {
    const key = placeKey(r.collectionId, r.parentFolderId);
    let list = this.requestsAt.get(key);
    if (!list) this.requestsAt.set(key, (list = []));
    const i = lowerBound(list, r);
    const node: RequestNode = { kind: "request", id: r.id, name: r.name, request: r };
    const container = this.containerAt.get(key);
    if (container) {
      const row = this.requestRow(container, i);
      if (row >= 0) rows.splice(row, 0, { node, depth: this.depthOf.get(container)! + 1 });
      container.children.splice(container.children.length - list.length + i, 0, node);
      this.grow(container, 1);
    }
    list.splice(i, 0, node);
  }

  /** The index in `rows` of the container's `i`th request; -1 when its requests are not on screen. */
  private requestRow(container: Container, i: number): number {
    return this.expanded.has(container.id) && this.shown(container) ? this.requestsRow(container) + i : -1;
  }

  /** Whether the container's row is on screen: every container above it is open. */
  private shown(container: Container): boolean {
    for (let c = this.parentOf.get(container); c; c = this.parentOf.get(c)) if (!this.expanded.has(c.id)) return false;
    return true;
  }

  /** The rows a node takes: its own, and those under it while it is open. */
  private span(node: TreeNode): number {
    return node.kind !== "request" && this.expanded.has(node.id) ? 1 + this.openRows.get(node)! : 1;
  }

  /** The index in `rows` of a container on screen. */
  private containerRow(container: Container): number {
    const parent = this.parentOf.get(container);
    let row = parent ? this.containerRow(parent) + 1 : 0;
    for (const node of parent ? parent.children : this.roots) {
      if (node === container) break;
      row += this.span(node);
    }
    return row;
  }

  /** The index in `rows` of the first request of an open container on screen, past its folders and what is open in them. */
  private requestsRow(container: Container): number {
    let row = this.containerRow(container) + 1;
    for (const node of container.children) {
      if (node.kind === "request") break;
      row += this.span(node);
    }
    return row;
  }

  /** A request came (1) to or left (-1) the container: its count and those of the open containers above it. */
  private grow(container: Container, by: number): void {
    for (let c: Container | null | undefined = container; c; c = this.parentOf.get(c)) {
      this.openRows.set(c, this.openRows.get(c)! + by);
      if (!this.expanded.has(c.id)) break;
    }
  }

  /** Counts every container's rows again. */
  private count(): void {
    this.openRows.clear();
    for (const root of this.roots) if (root.kind !== "request") this.rowsIn(root);
  }

  /** Counts the rows under the container and each container under it: those it shows while open. */
  private rowsIn(container: Container): number {
    // Each container's folders come first: its requests are counted by their number.
    const children = container.children;
    let i = 0;
    let n = 0;
    for (; i < children.length; i++) {
      const node = children[i]!;
      if (node.kind === "request") break;
      const inside = this.rowsIn(node);
      n += this.expanded.has(node.id) ? 1 + inside : 1;
    }
    n += children.length - i;
    this.openRows.set(container, n);
    return n;
  }
}
