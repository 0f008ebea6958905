// Showing a database view the person asked for, with the keyboard in what it made.

import { focusMainField } from "../../app/frame";
import { openTab } from "../../app/layout";
import { updateLayout } from "../../app/store";
import { focusWhenShown } from "../../ui/focus";
import type { DbView } from "./db-model";
import { currentView, show } from "./db-store";

/** The SQL editor's input (it lives in a shadow root). */
function sqlInput(): HTMLElement | null {
  return document.querySelector(".sql-code")?.shadowRoot?.querySelector<HTMLElement>(".cm-content") ?? null;
}

/**
 * Shows the view and moves the keyboard into it: the SQL editor, or the view's first field. A
 * table opened while an SQL editor is on screen gets a tab of its own, so the editor stays.
 */
export function openView(view: DbView): void {
  if (view.kind === "table" && currentView().kind === "sql") updateLayout((l) => openTab(l, "database"));
  show(view);
  if (view.kind === "sql") focusWhenShown(sqlInput);
  else focusMainField();
}
