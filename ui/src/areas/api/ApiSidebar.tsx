// The API sidebar: the collections tree (folders, requests, drag and drop to move and order,
// arrow keys to walk it) and the history list.

import { Component, type JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";
import { activeWorkspace } from "../../app/store";
import { Icon } from "../../ui/icons";
import { MenuButton, type MenuEntry } from "../../ui/Menu";
import { useRowWindow } from "../../ui/row-window";
import { typeaheadMatch, typedCharacter } from "../../ui/keys";
import { tabListKeys } from "../../ui/tablist";
import { EnvironmentList } from "./Environments";
import { exportTarget, startImport } from "./Files";
import { type DropPosition, type TreeNode, planDrop } from "./model";
import {
  applyDrop,
  deleteCollection,
  deleteFolder,
  deleteRequest,
  draft,
  duplicateRequest,
  expanded,
  history,
  historyShown,
  loadApi,
  loadError,
  newCollection,
  newFolder,
  newRequest,
  openRequest,
  renameCollection,
  renameFolder,
  renameRequest,
  sidebarTab,
  toggle,
  tree,
  treeRows,
} from "./state";

const SIDEBAR_TABS = ["collections", "history", "environments"] as const;

export function ApiSidebar(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => void loadApi(), [ws]);
  const tab = sidebarTab.value;
  return (
    <div class="api-sidebar">
      <div class="api-sidebar-tabs" role="tablist" aria-label="API sidebar" onKeyDown={tabListKeys(SIDEBAR_TABS, tab, (t) => (sidebarTab.value = t))}>
        {SIDEBAR_TABS.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            id={`api-sidebar-${t}`}
            aria-selected={tab === t ? "true" : "false"}
            tabIndex={tab === t ? 0 : -1}
            aria-controls="api-sidebar-panel"
            class={`api-sidebar-tab ${tab === t ? "api-sidebar-tab-selected" : ""}`}
            onClick={() => (sidebarTab.value = t)}
          >
            {t === "collections" ? "Collections" : t === "history" ? "History" : "Environments"}
          </button>
        ))}
      </div>
      <div id="api-sidebar-panel" role="tabpanel" aria-labelledby={`api-sidebar-${tab}`} class="api-sidebar-panel">
        {loadError.value && (
          <p class="form-error" role="alert">
            {loadError.value}{" "}
            <button type="button" class="link-button" onClick={() => void loadApi(true)}>
              Try again
            </button>
          </p>
        )}
        {tab === "collections" ? <CollectionsTree /> : tab === "history" ? <HistoryList /> : <EnvironmentList />}
      </div>
    </div>
  );
}

function nodeEntries(node: TreeNode): MenuEntry[] {
  if (node.kind === "collection") {
    return [
      { id: "new-request", label: "New request", run: () => void newRequest(node.id, null) },
      { id: "new-folder", label: "New folder", run: () => void newFolder(node.id, null) },
      { id: "rename", label: "Rename…", separatorBefore: true, run: () => void renameCollection(node.collection) },
      { id: "export", label: "Export…", run: () => (exportTarget.value = node.collection) },
      { id: "delete", label: "Delete…", danger: true, separatorBefore: true, run: () => void deleteCollection(node.collection) },
    ];
  }
  if (node.kind === "folder") {
    return [
      { id: "new-request", label: "New request", run: () => void newRequest(node.folder.collectionId, node.id) },
      { id: "new-folder", label: "New folder", run: () => void newFolder(node.folder.collectionId, node.id) },
      { id: "rename", label: "Rename…", separatorBefore: true, run: () => void renameFolder(node.folder) },
      { id: "delete", label: "Delete…", danger: true, separatorBefore: true, run: () => void deleteFolder(node.folder) },
    ];
  }
  return [
    { id: "open", label: "Open", run: () => void openRequest(node.request) },
    { id: "rename", label: "Rename…", run: () => void renameRequest(node.request) },
    { id: "duplicate", label: "Duplicate", run: () => void duplicateRequest(node.request) },
    { id: "delete", label: "Delete…", danger: true, separatorBefore: true, run: () => void deleteRequest(node.request) },
  ];
}

// The tree's rows have one height (api.css); a long tree renders only the rows in view and
// some around them, so that a collection of tens of thousands of requests opens at once.
const TREE_ROW = 28;
const TREE_WINDOW = { rowHeight: TREE_ROW, windowedAbove: 300, overscan: 30, chunk: 10 };
/** Letters typed within this pause of each other are one name to look for. */
const TYPEAHEAD_PAUSE_MS = 700;

function CollectionsTree(): JSX.Element {
  const { rows, rowOf } = treeRows.value;
  const [dragId, setDragId] = useState<string | null>(null);
  const [over, setOver] = useState<{ id: string; position: DropPosition } | null>(null);
  const [focusId, setFocusId] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);
  const selected = draft.value?.id ?? null;
  const focusIndex = focusId ? rowOf(focusId) : -1;
  const current = focusIndex >= 0 ? focusId : (selected ?? rows[0]?.node.id ?? null);
  const range = useRowWindow(rows.length, list, TREE_WINDOW);
  // The tree's one Tab stop is a rendered row: the focused (or open) row when it is, else the
  // first row in view (a long tree scrolled away from it, or started again at another place).
  const currentIndex = focusIndex >= 0 ? focusIndex : current ? rowOf(current) : -1;
  const inView = Math.min(Math.max(Math.floor((list.current?.scrollTop ?? 0) / TREE_ROW), range.start), range.end - 1);
  const tabStop = currentIndex >= range.start && currentIndex < range.end ? current : (rows[inView]?.node.id ?? null);
  // Whether the keyboard is in the tree: a focused row scrolled out of the rendered ones takes
  // the keyboard to the Tab stop, never to the page's body.
  const holdsKeyboard = useRef(false);
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (!holdsKeyboard.current || (active && active !== document.body) || !tabStop) return;
    list.current?.querySelector<HTMLElement>(`[data-node="${CSS.escape(tabStop)}"]`)?.focus({ preventScroll: true });
  });

  // Brings the row into view (a row of a long tree is rendered only there), then focuses it
  // once it is rendered.
  const focusRow = (id: string) => {
    setFocusId(id);
    const el = list.current;
    const index = rowOf(id);
    if (el && index >= 0) {
      const top = index * TREE_ROW;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + TREE_ROW > el.scrollTop + el.clientHeight) el.scrollTop = top + TREE_ROW - el.clientHeight;
    }
    let tries = 3;
    const focus = () => {
      const row = list.current?.querySelector<HTMLElement>(`[data-node="${CSS.escape(id)}"]`);
      if (row) row.focus();
      else if (--tries > 0) requestAnimationFrame(focus);
    };
    requestAnimationFrame(focus);
  };

  const positionOf = (e: DragEvent, node: TreeNode): DropPosition => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const y = (e.clientY - box.top) / box.height;
    if (node.kind === "request") return y < 0.5 ? "before" : "after";
    if (node.kind === "collection") return "inside";
    return y < 0.25 ? "before" : y > 0.75 ? "after" : "inside";
  };

  // Letters typed one soon after another make one name to look for.
  const typed = useRef({ text: "", at: 0 });
  const typeahead = (key: string, index: number): void => {
    const now = performance.now();
    const more = now - typed.current.at < TYPEAHEAD_PAUSE_MS;
    const text = more ? typed.current.text + key : key;
    typed.current = { text, at: now };
    // The same letter again steps through the rows that start with it.
    const repeated = text.length > 1 && [...text].every((c) => c === key);
    const found = repeated ? typeaheadMatch(rows.length, (i) => rows[i]!.node.name, index, key, false) : typeaheadMatch(rows.length, (i) => rows[i]!.node.name, index, text, more);
    if (found >= 0) focusRow(rows[found]!.node.id);
  };

  const onKeyDown = (e: KeyboardEvent, node: TreeNode) => {
    const index = rowOf(node.id);
    if (index < 0) return;
    const container = node.kind !== "request";
    const open = container && expanded.value.has(node.id);
    const letter = typedCharacter(e);
    if (e.key === "ArrowDown" && rows[index + 1]) focusRow(rows[index + 1]!.node.id);
    else if (e.key === "ArrowUp" && rows[index - 1]) focusRow(rows[index - 1]!.node.id);
    else if (e.key === "Home" && rows.length > 0) focusRow(rows[0]!.node.id);
    else if (e.key === "End" && rows.length > 0) focusRow(rows[rows.length - 1]!.node.id);
    else if (e.key === "PageDown" || e.key === "PageUp") {
      // A page of rows, the view following the focused row.
      const page = Math.max(1, Math.floor((list.current?.clientHeight ?? 0) / TREE_ROW) - 1);
      const to = Math.min(Math.max(index + (e.key === "PageDown" ? page : -page), 0), rows.length - 1);
      if (to !== index) focusRow(rows[to]!.node.id);
    }
    else if (letter) typeahead(letter, index);
    else if (e.key === "ArrowRight" && container && !open) toggle(node.id, true);
    else if (e.key === "ArrowLeft" && container && open) toggle(node.id, false);
    else if (e.key === "ArrowLeft") {
      const depth = rows[index]!.depth;
      for (let i = index - 1; i >= 0; i--) {
        if (rows[i]!.depth < depth) {
          focusRow(rows[i]!.node.id);
          break;
        }
      }
    } else if (e.key === "Enter" || e.key === " ") {
      if (node.kind === "request") void openRequest(node.request);
      else toggle(node.id);
    } else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      // The row's actions: its menu button is no Tab stop, the tree being one.
      document.getElementById(`api-menu-${node.id}`)?.click();
    } else if (e.key === "F2") {
      if (node.kind === "collection") void renameCollection(node.collection);
      else if (node.kind === "folder") void renameFolder(node.folder);
      else void renameRequest(node.request);
    } else if (e.key === "Delete") {
      if (node.kind === "collection") void deleteCollection(node.collection);
      else if (node.kind === "folder") void deleteFolder(node.folder);
      else void deleteRequest(node.request);
    } else return;
    e.preventDefault();
  };

  // What the rows do, one object whose parts are those of the last drawing: a row is drawn
  // again only when what it shows changed.
  const handlers = useRef<RowHandlers | null>(null);
  const on = (handlers.current ??= {} as RowHandlers);
  on.keyDown = onKeyDown;
  on.focus = (node) => node.id !== focusId && setFocusId(node.id);
  on.click = (node) => {
    setFocusId(node.id);
    if (node.kind === "request") void openRequest(node.request);
    else toggle(node.id);
  };
  on.dragStart = (e, node) => {
    setDragId(node.id);
    e.dataTransfer?.setData("text/plain", node.id);
    if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
  };
  on.dragEnd = () => {
    setDragId(null);
    setOver(null);
  };
  on.dragOver = (e, node) => {
    if (!dragId) return;
    const position = positionOf(e, node);
    if (!planDrop(tree.value, dragId, node.id, position)) {
      setOver(null);
      return;
    }
    e.preventDefault();
    if (over?.id !== node.id || over.position !== position) setOver({ id: node.id, position });
  };
  on.drop = (e, node) => {
    e.preventDefault();
    const id = dragId ?? e.dataTransfer?.getData("text/plain");
    setDragId(null);
    setOver(null);
    const steps = id ? planDrop(tree.value, id, node.id, positionOf(e, node)) : null;
    if (steps) void applyDrop(steps);
  };
  on.rowElement = (node) => list.current?.querySelector<HTMLElement>(`[data-node="${CSS.escape(node.id)}"]`);
  return (
    <div class="api-tree-wrap">
      <div class="api-tree-toolbar">
        <button type="button" class="button" onClick={() => void newRequest(null)}>
          <Icon name="plus" /> Request
        </button>
        <button type="button" class="button" onClick={() => void newCollection()}>
          <Icon name="plus" /> Collection
        </button>
        <button type="button" class="button" onClick={() => void startImport()}>
          Import…
        </button>
      </div>
      {rows.length === 0 ? (
        <div class="empty-state api-tree-empty">
          <p>No collections yet.</p>
          <p class="muted">Make a collection, or import a Postman, OpenAPI or Ostrel file.</p>
        </div>
      ) : (
        <ul
          ref={list}
          class="api-tree"
          role="tree"
          aria-label="Collections"
          onFocusIn={() => (holdsKeyboard.current = true)}
          onFocusOut={(e) => {
            // A row unmounted as the tree scrolls leaves the keyboard nowhere: it is taken back.
            const to = e.relatedTarget as Node | null;
            if (to ? !list.current?.contains(to) : (e.target as Element).isConnected) holdsKeyboard.current = false;
          }}
        >
          {range.padTop > 0 && <li class="api-tree-spacer" role="none" aria-hidden="true" style={{ height: `${range.padTop}px` }} />}
          {rows.slice(range.start, range.end).map(({ node, depth }) => (
            <TreeRowView
              key={node.id}
              node={node}
              depth={depth}
              open={node.kind !== "request" && expanded.value.has(node.id)}
              selected={node.id === selected}
              tabStop={node.id === tabStop}
              dragging={dragId === node.id}
              drop={over?.id === node.id && dragId ? over.position : null}
              on={on}
            />
          ))}
          {range.padBottom > 0 && <li class="api-tree-spacer" role="none" aria-hidden="true" style={{ height: `${range.padBottom}px` }} />}
        </ul>
      )}
      <p class="muted api-tree-hint">Drag requests and folders to move or order them.</p>
    </div>
  );
}

interface RowHandlers {
  keyDown(e: KeyboardEvent, node: TreeNode): void;
  focus(node: TreeNode): void;
  click(node: TreeNode): void;
  dragStart(e: DragEvent, node: TreeNode): void;
  dragEnd(): void;
  dragOver(e: DragEvent, node: TreeNode): void;
  drop(e: DragEvent, node: TreeNode): void;
  rowElement(node: TreeNode): HTMLElement | null | undefined;
}

interface RowProps {
  node: TreeNode;
  depth: number;
  open: boolean;
  selected: boolean;
  tabStop: boolean;
  dragging: boolean;
  drop: DropPosition | null;
  /** The same object at every drawing. */
  on: RowHandlers;
}

/** A row of the tree, drawn again only when one of its props changed. */
class TreeRowView extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    const now = this.props;
    return (
      next.node !== now.node ||
      next.depth !== now.depth ||
      next.open !== now.open ||
      next.selected !== now.selected ||
      next.tabStop !== now.tabStop ||
      next.dragging !== now.dragging ||
      next.drop !== now.drop
    );
  }

  override render(): JSX.Element {
    const { node, depth, open, selected, tabStop, dragging, drop, on } = this.props;
    const container = node.kind !== "request";
    return (
      <li
        role="treeitem"
        aria-level={depth + 1}
        aria-expanded={container ? (open ? "true" : "false") : undefined}
        aria-selected={selected ? "true" : "false"}
        class={`api-tree-row api-tree-${node.kind} ${selected ? "api-tree-selected" : ""} ${dragging ? "api-tree-dragging" : ""} ${drop ? `drop-${drop}` : ""}`}
        draggable={node.kind !== "collection"}
        onDragStart={(e) => on.dragStart(e, node)}
        onDragEnd={() => on.dragEnd()}
        onDragOver={(e) => on.dragOver(e, node)}
        onDrop={(e) => on.drop(e, node)}
      >
        <div
          class="api-tree-item"
          data-node={node.id}
          tabIndex={tabStop ? 0 : -1}
          onFocus={() => on.focus(node)}
          style={{ paddingLeft: `${8 + depth * 14}px` }}
          onClick={() => on.click(node)}
          onKeyDown={(e) => on.keyDown(e, node)}
        >
          {container ? (
            <span class={`api-tree-chevron ${open ? "open" : ""}`} aria-hidden="true">
              <Icon name="chevron" />
            </span>
          ) : (
            <span class={`method-tag method-${node.request.method.toLowerCase()}`}>{node.request.method}</span>
          )}
          <span class="api-tree-name" title={node.name}>
            {node.name}
          </span>
          {node.kind === "collection" && <span class="muted api-tree-kind">collection</span>}
        </div>
        <MenuButton
          id={`api-menu-${node.id}`}
          label={`Actions for ${node.name}`}
          buttonClass="icon-button api-tree-menu"
          tabIndex={-1}
          focusAfter={() => on.rowElement(node)}
          entries={() => nodeEntries(node)}
        >
          <span aria-hidden="true">⋯</span>
        </MenuButton>
      </li>
    );
  }
}

const HISTORY_ROW = 44;

function HistoryList(): JSX.Element {
  const items = history.value;
  const scroller = useRef<HTMLDivElement>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const virtualizer = useMemo(
    () =>
      new Virtualizer<HTMLDivElement, HTMLDivElement>({
        count: items.length,
        getScrollElement: () => scroller.current,
        estimateSize: () => HISTORY_ROW,
        overscan: 10,
        scrollToFn: elementScroll,
        observeElementRect,
        observeElementOffset,
        onChange: () => rerender(0),
      }),
    [],
  );
  virtualizer.setOptions({ ...virtualizer.options, count: items.length });
  useLayoutEffect(() => virtualizer._didMount(), [virtualizer]);
  useLayoutEffect(() => {
    virtualizer._willUpdate();
  });
  // The row at the top of a scrolled list stays there when rows come or go above it.
  const anchor = useRef<{ id: string; offset: number } | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    const at = anchor.current && el && el.scrollTop > 0 ? items.findIndex((h) => h.id === anchor.current!.id) : -1;
    if (el && at >= 0) el.scrollTop = at * HISTORY_ROW + anchor.current!.offset;
  }, [items]);
  const keepPlace = (el: HTMLDivElement) => {
    const top = items[Math.floor(el.scrollTop / HISTORY_ROW)];
    anchor.current = top ? { id: top.id, offset: el.scrollTop % HISTORY_ROW } : null;
  };
  if (items.length === 0) return <p class="muted api-history-empty">Sent requests are listed here.</p>;
  return (
    <div ref={scroller} class="api-history" role="listbox" aria-label="History" onScroll={(e) => keepPlace(e.currentTarget)}>
      <div class="api-history-inner" style={{ height: `${virtualizer.getTotalSize()}px` }}>
        {virtualizer.getVirtualItems().map((v) => {
          const h = items[v.index]!;
          const selected = historyShown.value === h.id;
          return (
            <button
              key={h.id}
              type="button"
              role="option"
              aria-selected={selected ? "true" : "false"}
              class={`api-history-row ${selected ? "api-history-selected" : ""}`}
              style={{ transform: `translateY(${v.start}px)` }}
              onClick={() => (historyShown.value = h.id)}
            >
              <span class="api-history-line">
                <span class={`method-tag method-${h.method.toLowerCase()}`}>{h.method}</span>
                <span class="api-history-url mono">{h.url}</span>
              </span>
              <span class="api-history-meta muted">
                {h.status ?? "—"} · {h.durationMs ?? "—"} ms · {new Date(h.createdAt).toLocaleString()}
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
