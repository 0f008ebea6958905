// The SQL typed in a tab for a connection that was deleted (elsewhere, or while the window
// was closed): kept, with a word of what happened, until the person saves it as saved SQL or
// discards it. Should the connection come back, the tab shows its SQL editor again.

import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { confirmDialog } from "../../ui/services";
import { discardKeptSql, goneSentence, saveSqlAs, sqlTexts, sqlUnsaved } from "./db-store";

export function KeptSqlView({ tabId, connectionId }: { tabId: string; connectionId: string }): JSX.Element {
  void sqlUnsaved.value;
  // The editor it replaces had the keyboard: it stays in the tab, on the SQL kept.
  const kept = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const at = document.activeElement;
    if (!at || at === document.body) kept.current?.focus();
  }, []);
  const text = sqlTexts.get(`${tabId}:${connectionId}`) ?? "";
  const saveAs = () =>
    saveSqlAs(
      null,
      () => text,
      () => discardKeptSql(tabId, connectionId),
    );
  const discard = async () => {
    const agreed = await confirmDialog({ title: "Discard the SQL?", message: "The SQL typed for the deleted connection is lost.", confirmLabel: "Discard", danger: true });
    if (agreed) discardKeptSql(tabId, connectionId);
  };
  return (
    <section class="page db-page kept-sql" aria-labelledby="kept-sql-title">
      <h1 id="kept-sql-title" class="page-title">
        SQL of a deleted connection
      </h1>
      <p class="notice notice-warning" role="status">
        {goneSentence(connectionId)} The SQL typed for it is kept here: save it as saved SQL, or discard it.
      </p>
      <textarea ref={kept} class="input mono kept-sql-text" aria-label="The SQL kept" readOnly rows={Math.min(20, Math.max(4, text.split("\n").length + 1))} value={text} />
      <div class="toolbar">
        <button type="button" class="button button-primary" onClick={() => void saveAs()}>
          Save as saved SQL
        </button>
        <button type="button" class="button button-danger-outline" onClick={() => void discard()}>
          Discard
        </button>
      </div>
    </section>
  );
}
