// The database sidebar: the workspace's connections and, under each, its schema tree
// (schemas, tables and views, then columns, indexes, foreign keys and DDL), each level
// loaded when it is opened. Arrow keys move through the tree.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { dbConnectionTest, dbTableStructure, type DatabaseConnection, type DatabaseTable, type TableStructure } from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { showToast } from "../../ui/services";
import { ConnectionSidebar } from "../connections/ConnectionSidebar";
import { groupTables } from "./db-model";
import { connections, dbKind, loadSchema, schemas, setTreeOpen, show, treeOpen, workspaceId } from "./db-store";
import { openView } from "./open-view";
import "../../styles/db.css";

// The pages are not marked as the one on screen.
const PAGES = [
  { label: "Query history and saved SQL", show: () => show({ kind: "history" }) },
  { label: "Credentials", show: () => show({ kind: "credentials" }) },
];

export function DbSidebar(): JSX.Element {
  return (
    <ConnectionSidebar kind={dbKind} onNew={() => openView({ kind: "connection", connectionId: null })} pagesLabel="Database pages" pages={PAGES}>
      <ul class="tree" role="tree" aria-label="Connections" onKeyDown={treeKeys}>
        {connections.value.map((c) => (
          <ConnectionNode key={c.id} connection={c} />
        ))}
      </ul>
    </ConnectionSidebar>
  );
}

/** Up and down move between visible tree items; right opens, left closes. */
function treeKeys(e: KeyboardEvent): void {
  const tree = e.currentTarget as HTMLElement;
  const items = [...tree.querySelectorAll<HTMLElement>(".tree-label")];
  const at = items.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  const item = items[at]!;
  const expanded = item.getAttribute("aria-expanded");
  if (e.key === "ArrowDown") items[at + 1]?.focus();
  else if (e.key === "ArrowUp") items[at - 1]?.focus();
  else if (e.key === "ArrowRight" && expanded === "false") item.click();
  else if (e.key === "ArrowLeft" && expanded === "true") item.click();
  else return;
  e.preventDefault();
}

function ConnectionNode({ connection }: { connection: DatabaseConnection }): JSX.Element {
  const key = `c:${connection.id}`;
  const open = treeOpen.value.get(key) ?? false;
  const schema = schemas.value[connection.id];
  useEffect(() => {
    if (open) void loadSchema(connection.id);
  }, [connection.id]);
  const toggle = () => {
    if (!open) void loadSchema(connection.id);
    setTreeOpen(key, !open);
  };
  const test = async () => {
    try {
      const r = await dbConnectionTest(workspaceId(), connection.id);
      showToast(r.ok ? "success" : "error", `${connection.name}: ${r.message}`);
    } catch (e) {
      showToast("error", `${connection.name}: ${errorText(e)}`);
    }
  };
  return (
    <li role="treeitem" aria-expanded={open} class="tree-node" data-connection={connection.name}>
      <div class="tree-row">
        <button type="button" class="tree-label" aria-expanded={open} onClick={toggle}>
          <span class="tree-caret" aria-hidden="true">
            {open ? "▾" : "▸"}
          </span>
          <span class={`driver-badge driver-${connection.driver}`}>{connection.driver === "postgres" ? "pg" : connection.driver === "mysql" ? "my" : "lite"}</span>
          <span class="nav-label">{connection.name}</span>
        </button>
        <span class="tree-actions">
          <button type="button" class="link-button" onClick={() => openView({ kind: "sql", connectionId: connection.id })} title="Open an SQL editor">
            SQL
          </button>
          <button type="button" class="link-button" onClick={() => void test()} title="Test the connection">
            Test
          </button>
          <button type="button" class="link-button" onClick={() => openView({ kind: "connection", connectionId: connection.id })} title="Edit the connection">
            Edit
          </button>
        </span>
      </div>
      {open && (
        <ul role="group" class="tree-group">
          {schema === "loading" && <li class="tree-note muted">Loading…</li>}
          {schema && schema !== "loading" && "error" in schema && (
            <li class="tree-note form-error">
              {schema.error}{" "}
              <button type="button" class="link-button" onClick={() => void loadSchema(connection.id, true)}>
                Retry
              </button>
            </li>
          )}
          {schema && schema !== "loading" && !("error" in schema) && (
            <>
              {schema.tables.length === 0 && <li class="tree-note muted">No tables.</li>}
              {groupTables(schema.tables).map((g) =>
                g.label ? <SchemaNode key={g.key} connectionId={connection.id} label={g.label} tables={g.tables} /> : g.tables.map((t) => <TableNode connectionId={connection.id} table={t} />),
              )}
              <li class="tree-note">
                <button type="button" class="link-button" onClick={() => void loadSchema(connection.id, true)}>
                  Refresh
                </button>
              </li>
            </>
          )}
        </ul>
      )}
    </li>
  );
}

function SchemaNode(props: { connectionId: string; label: string; tables: DatabaseTable[] }): JSX.Element {
  const key = `s:${props.connectionId}:${props.label}`;
  const open = treeOpen.value.get(key) ?? props.tables.length <= 30;
  return (
    <li role="treeitem" aria-expanded={open} class="tree-node">
      <button type="button" class="tree-label" aria-expanded={open} onClick={() => setTreeOpen(key, !open)}>
        <span class="tree-caret" aria-hidden="true">
          {open ? "▾" : "▸"}
        </span>
        <span class="nav-label">{props.label}</span>
        <span class="muted tree-count">{props.tables.length}</span>
      </button>
      {open && (
        <ul role="group" class="tree-group">
          {props.tables.map((t) => (
            <TableNode connectionId={props.connectionId} table={t} />
          ))}
        </ul>
      )}
    </li>
  );
}

function TableNode({ connectionId, table }: { connectionId: string; table: DatabaseTable }): JSX.Element {
  const key = `t:${connectionId}:${JSON.stringify([table.catalog, table.schema, table.name])}`;
  const open = treeOpen.value.get(key) ?? false;
  const [detail, setDetail] = useState<TableStructure | { error: string } | null>(null);
  const load = () =>
    dbTableStructure({ workspaceId: workspaceId(), connectionId, catalog: table.catalog, schema: table.schema, tableName: table.name }).then(setDetail, (e: unknown) =>
      setDetail({ error: errorText(e) }),
    );
  // A node kept open across an area switch loads its structure again when it is drawn again.
  useEffect(() => {
    if (open) void load();
  }, [key]);
  const toggle = () => {
    if (!open && !detail) void load();
    setTreeOpen(key, !open);
  };
  const browse = () => openView({ kind: "table", connectionId, catalog: table.catalog, schema: table.schema, table: table.name });
  return (
    <li role="treeitem" aria-expanded={open} class="tree-node" data-table={table.name}>
      <div class="tree-row">
        <button
          type="button"
          class="tree-label"
          aria-expanded={open}
          onClick={toggle}
          onDblClick={browse}
          title={`Enter opens ${table.name}; the arrow keys show its columns`}
          onKeyDown={(e) => {
            // Enter opens the table, as a double click does; Space and the arrows open its details.
            if (e.key !== "Enter" || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
            e.preventDefault();
            browse();
          }}
        >
          <span class="tree-caret" aria-hidden="true">
            {open ? "▾" : "▸"}
          </span>
          <span class="nav-label">{table.name}</span>
          {table.kind === "view" && <span class="muted tree-count">view</span>}
        </button>
        <span class="tree-actions">
          <button type="button" class="link-button" onClick={browse} title={`Browse ${table.name}`}>
            Open
          </button>
        </span>
      </div>
      {open && (
        <ul role="group" class="tree-group tree-detail">
          {!detail && <li class="tree-note muted">Loading…</li>}
          {detail && "error" in detail && <li class="tree-note form-error">{detail.error}</li>}
          {detail && !("error" in detail) && <TableDetail detail={detail} />}
        </ul>
      )}
    </li>
  );
}

function TableDetail({ detail }: { detail: TableStructure }): JSX.Element {
  const [ddl, setDdl] = useState(false);
  return (
    <>
      {detail.columns.map((c) => (
        <li class="tree-leaf" role="treeitem">
          <span class={c.primaryKey ? "col-key" : ""}>{c.name}</span> <span class="muted">{c.dataType}</span>
          {!c.nullable && <span class="muted"> not null</span>}
        </li>
      ))}
      {detail.indexes.length > 0 && <li class="tree-heading">Indexes</li>}
      {detail.indexes.map((i) => (
        <li class="tree-leaf" role="treeitem" title={`${i.name} (${i.columns.join(", ")})${i.unique ? " unique" : ""}`}>
          {i.name} <span class="muted">({i.columns.join(", ")}){i.unique ? " unique" : ""}</span>
        </li>
      ))}
      {detail.foreignKeys.length > 0 && <li class="tree-heading">Foreign keys</li>}
      {detail.foreignKeys.map((f) => (
        <li class="tree-leaf" role="treeitem" title={`${f.name}: ${f.columns.join(", ")} → ${f.referencedTable}(${f.referencedColumns.join(", ")})`}>
          {f.columns.join(", ")} → {f.referencedTable}({f.referencedColumns.join(", ")})
        </li>
      ))}
      {detail.ddl && (
        <li class="tree-leaf">
          <button type="button" class="link-button" aria-expanded={ddl} onClick={() => setDdl(!ddl)}>
            {ddl ? "Hide DDL" : "Show DDL"}
          </button>
          {ddl && <pre class="ddl mono">{detail.ddl}</pre>}
        </li>
      )}
    </>
  );
}
