// A kind of connection (database, SSH) as the parts its areas share see it.

import type { ReadonlySignal } from "@preact/signals";

export interface NamedConnection {
  id: string;
  name: string;
}

export interface ConnectionKind<C extends NamedConnection> {
  /** The start of the area's class names and ids: `db` gives db-panel, db-page, db-sidebar, db-home-title. */
  prefix: "db" | "ssh";
  /** The area's name, over its home page and its sidebar. */
  title: string;
  /** The active workspace's connections, and the error of their last load. */
  connections: ReadonlySignal<readonly C[]>;
  connectionsError: ReadonlySignal<string | null>;
  /** The workspace whose connections were listed last: until then, a connection not listed may yet come. */
  listedFor: ReadonlySignal<string>;
  loadConnections: () => Promise<void>;
  /** Shows the area's home in the active tab; `here` replaces the tab's unsaved work too. */
  show: (view: { kind: "home" }, here?: boolean) => unknown;
}
