// The sidebar of a connection area, around the area's own list: the title with New connection,
// the error of the last load or a note that there are none yet, and the area's pages below.

import type { ComponentChildren, JSX } from "preact";
import { useEffect } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import type { ConnectionKind, NamedConnection } from "./kind";

export interface SidebarPage {
  label: string;
  show: () => void;
  /** Marked as the page on screen; left out, the page is never marked. */
  selected?: boolean;
}

export function ConnectionSidebar<C extends NamedConnection>(props: {
  kind: ConnectionKind<C>;
  /** What else the sidebar lists, loaded after the connections for each workspace. */
  load?: () => void;
  onNew: () => void;
  pagesLabel: string;
  pages: readonly SidebarPage[];
  children: ComponentChildren;
}): JSX.Element {
  const { kind } = props;
  const ws = activeWorkspace.value?.id;
  useEffect(() => {
    void kind.loadConnections();
    props.load?.();
  }, [ws]);
  const error = kind.connectionsError.value;
  return (
    <div class={`${kind.prefix}-sidebar`}>
      <div class={`${kind.prefix}-sidebar-head`}>
        <h2 class="sidebar-title">{kind.title}</h2>
        <button type="button" class="button button-small" onClick={props.onNew}>
          New connection
        </button>
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {kind.connections.value.length === 0 && !error && <p class="muted">No connections yet.</p>}
      {props.children}
      <nav class={`${kind.prefix}-sidebar-foot`} aria-label={props.pagesLabel}>
        {props.pages.map((page) => (
          <button type="button" class={`nav-item${page.selected ? " nav-item-selected" : ""}`} onClick={page.show}>
            {page.label}
          </button>
        ))}
      </nav>
    </div>
  );
}
