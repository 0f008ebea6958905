// The parts of a database or SSH tab that are the same for both: the tab panel (which loads
// the workspace's connections), the connections to start from, and the page of a connection
// that is gone.

import type { ComponentChildren, JSX } from "preact";
import { useEffect } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import type { ConnectionKind, NamedConnection } from "./kind";

export function ConnectionTabPanel<C extends NamedConnection>(props: { kind: ConnectionKind<C>; tabId: string; children: ComponentChildren }): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => {
    void props.kind.loadConnections();
  }, [ws]);
  return (
    <div id="tab-panel" class={`tab-panel ${props.kind.prefix}-panel`} role="tabpanel" aria-labelledby={`tab-${props.tabId}`}>
      {props.children}
    </div>
  );
}

export function MissingConnection(): JSX.Element {
  return (
    <div class="empty-state empty-state-large">
      <h2>The connection is gone</h2>
      <p>It was deleted or belongs to another workspace.</p>
    </div>
  );
}

export interface ConnectionsHomeProps<C extends NamedConnection> {
  kind: ConnectionKind<C>;
  lead: string;
  onNew: () => void;
  /** Drawn before a connection's name. */
  badge?: (c: C) => JSX.Element;
  /** Where a connection goes: its server, or its file. */
  address: (c: C) => ComponentChildren;
  /** The button that opens what a connection is for, and what it opens. */
  openLabel: string;
  onOpen: (c: C) => void;
  onEdit: (c: C) => void;
}

export function ConnectionsHome<C extends NamedConnection>(props: ConnectionsHomeProps<C>): JSX.Element {
  const { kind } = props;
  return (
    <section class={`page ${kind.prefix}-page`} aria-labelledby={`${kind.prefix}-home-title`}>
      <h1 id={`${kind.prefix}-home-title`} class="page-title">
        {kind.title}
      </h1>
      <p class="page-lead">{props.lead}</p>
      <div class="toolbar">
        <button type="button" class="button button-primary" onClick={props.onNew}>
          New connection
        </button>
      </div>
      <ul class="conn-cards">
        {kind.connections.value.map((c) => (
          <li class="conn-card">
            {props.badge?.(c)}
            <strong>{c.name}</strong>
            <span class="muted mono">{props.address(c)}</span>
            <span class="toolbar-spacer" />
            <button type="button" class="button button-small" onClick={() => props.onOpen(c)}>
              {props.openLabel}
            </button>
            <button type="button" class="button button-small" onClick={() => props.onEdit(c)}>
              Edit
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
