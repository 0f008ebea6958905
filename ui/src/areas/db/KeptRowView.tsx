// The row typed in a table tab for a connection that was deleted (elsewhere, or while the
// window was closed): shown as typed, with a word of what happened, until the person discards
// it; nothing can save it any more. Should the connection come back, the tab shows its table
// with the row dialog again.

import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { confirmDialog } from "../../ui/services";
import { NULL_LABEL } from "./db-model";
import { discardKeptRow, goneSentence, rowEditOf } from "./db-store";

export function KeptRowView({ tabId }: { tabId: string }): JSX.Element | null {
  const edit = rowEditOf(tabId);
  // The dialog it replaces had the keyboard: it stays in the tab, on the row kept.
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const at = document.activeElement;
    if (!at || at === document.body) first.current?.focus();
  }, []);
  if (!edit) return null;
  const discard = async () => {
    const agreed = await confirmDialog({ title: "Discard the row?", message: "The row typed for the deleted connection is lost.", confirmLabel: "Discard", danger: true });
    if (agreed) discardKeptRow(tabId);
  };
  return (
    <section class="page db-page kept-row" aria-labelledby="kept-row-title">
      <h1 id="kept-row-title" class="page-title">
        {edit.original === null ? `Row typed for ${edit.table}` : `Row of ${edit.table} as edited`}
      </h1>
      <p class="notice notice-warning" role="status">
        {goneSentence(edit.connectionId, "table")} The row typed for it is kept here: it can no longer be saved; copy what you need, or discard it.
      </p>
      <div class="row-fields">
        {edit.columns.map((c, i) => {
          const cell = edit.cells[i];
          return (
            <div class="row-field">
              <label class="row-field-name" for={`kept-cell-${i}`}>
                {c.name}
              </label>
              <input
                ref={i === 0 ? first : undefined}
                id={`kept-cell-${i}`}
                class="input mono"
                readOnly
                value={cell?.mode === "value" ? cell.value : ""}
                placeholder={cell?.mode === "null" ? NULL_LABEL : cell?.mode === "default" ? "DEFAULT" : ""}
              />
            </div>
          );
        })}
      </div>
      <div class="toolbar">
        <button type="button" class="button button-danger-outline" onClick={() => void discard()}>
          Discard
        </button>
      </div>
    </section>
  );
}
