// The connection editor of either kind: the form, whose unsaved edits mark the tab, against
// the connection it started from; Save, Test and Delete; and the page around the kind's own
// fields, with the name first and the outcome of Test below the buttons.

import type { ComponentChildren, JSX } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { messageLine } from "../../native/error-sentences";
import { errorText, NativeError } from "../../native/errors";
import { activeWorkspace } from "../../app/store";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { useFormGuard } from "../../ui/form-guard";
import { changedFields, changedNotice, mergeFields } from "../../ui/merge";
import { confirmDialog, showToast } from "../../ui/services";
import { MissingConnection } from "./ConnectionPanel";
import type { ConnectionKind, NamedConnection } from "./kind";

/** What Test found: the peer's answer, or why there was none. */
export type TestOutcome<R> = R | { error: string } | "testing" | null;

function failed<R>(test: TestOutcome<R>): test is { error: string } {
  return typeof test === "object" && test !== null && "error" in test;
}

export interface ConnectionEditorOptions<C extends NamedConnection, F, R> {
  kind: ConnectionKind<C>;
  tabId: string;
  connectionId: string | null;
  /** The form of a connection, or of a new one. */
  formOf: (c: C | undefined) => F;
  test: (form: F, existing: C | undefined) => Promise<R | { error: string }>;
  /** Saves the form as the connection `existing` (none: a new one); with `base`, only over that connection as stored. */
  save: (form: F, existing: C | undefined, base: C | undefined) => Promise<C>;
  /** What the confirmation says goes with a deleted connection. */
  deleteMessage: (c: C) => string;
  delete: (c: C) => Promise<unknown>;
}

export interface ConnectionEditor<C extends NamedConnection, F, R> {
  kind: ConnectionKind<C>;
  existing: C | undefined;
  form: F;
  setForm: (update: (f: F) => F) => void;
  set: <K extends keyof F>(key: K, value: F[K]) => void;
  guard: ReturnType<typeof useFormGuard>;
  error: string | null;
  setError: (error: string | null) => void;
  busy: boolean;
  test: TestOutcome<R>;
  runTest: () => Promise<void>;
  /**
   * Saves the form; once the list holds the saved connection, `then` shows what comes next.
   * "save" writes over the connection as the form read it (changed elsewhere since: first said,
   * then only the form's own changes onto it), "over" over it whatever changed, "new" as a new one.
   */
  save: (e: Event, then: (saved: C) => void, mode?: "save" | "over" | "new") => Promise<void>;
  /** Deletes the connection after asking, and shows the area's home. */
  remove: () => Promise<void>;
  /** What happened to the connection elsewhere since the form was opened, if anything. */
  elsewhere: "changed" | "deleted" | null;
  /** Changed elsewhere: what changed there, and what a save found changed here too, in words. */
  changed: string[];
  conflicts: string[];
  /** Whether the form holds typed work. */
  unsaved: boolean;
  /** Drops the typed work: the form shows the stored connection again (a deleted one's, after asking, the area's home). */
  discard: () => Promise<void>;
}

/** How a notice names the fields of either kind's form. */
const FIELD_WORDS: Record<string, string> = {
  name: "name",
  driver: "driver",
  host: "host",
  port: "port",
  database: "database",
  username: "user",
  sslMode: "TLS mode",
  sqlitePath: "database file",
  credentialRef: "stored credential",
  readOnly: "read-only setting",
  authKind: "sign-in method",
  keyPath: "private key file",
};

const EDITORS = { db: "database-connection", ssh: "ssh-connection" } as const;
const TITLES = { db: "Database connection", ssh: "SSH connection" } as const;
/** The form's fields that hold a typed secret: kept in memory only, never on disk. */
const SECRET_FIELDS = ["password", "secret"];

export function useConnectionEditor<C extends NamedConnection, F, R>(o: ConnectionEditorOptions<C, F, R>): ConnectionEditor<C, F, R> {
  const existing = o.connectionId ? o.kind.connections.value.find((c) => c.id === o.connectionId) : undefined;
  // The form typed (in this tab or another, before a switch, a reload or a restart) is kept in
  // the drafts of the workspace, by connection, or by tab for a new one.
  const ws = activeWorkspace.value?.id ?? "";
  const key = formDraftKey(EDITORS[o.kind.prefix], o.connectionId, o.tabId);
  const [form, setForm] = useState<F>(() => {
    const kept = formDrafts.get<Partial<F>>(ws, key)?.value;
    return kept && typeof kept === "object" ? { ...o.formOf(existing), ...kept } : o.formOf(existing);
  });
  const base = useMemo(() => JSON.stringify(o.formOf(existing)), [existing]);
  // The stored connection the form started from: a form still equal to it follows the
  // connection as it is changed elsewhere; typed work stays, and the page says what happened.
  const [origin, setOrigin] = useState(base);
  const last = useRef({ base, listed: !!existing });
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [conflicts, setConflicts] = useState<string[]>([]);
  /** The stored form of this editor's last save: the list showing it is no change elsewhere. */
  const ownSave = useRef<string | null>(null);
  const gone = !!o.connectionId && !existing && o.kind.listedFor.value === ws;
  useLayoutEffect(() => {
    const before = last.current;
    last.current = { base, listed: !!existing };
    if (before.base === base || !existing) return;
    if (base === ownSave.current) {
      ownSave.current = null;
      setOrigin(base);
      setChangedElsewhere(false);
    } else if (JSON.stringify(form) === origin) {
      setForm(o.formOf(existing));
      setOrigin(base);
      setChangedElsewhere(false);
    } else if (before.listed) setChangedElsewhere(true);
    else setOrigin(base);
  }, [base]);
  const unsaved = JSON.stringify(form) !== origin;
  // Kept in the task of the key that changed it (a layout effect): a way out taken at once finds it.
  useLayoutEffect(() => {
    if (!unsaved) return formDrafts.drop(ws, key);
    const name = (form as { name?: unknown }).name;
    const onDisk = Object.fromEntries(Object.entries(form as object).filter(([field]) => !SECRET_FIELDS.includes(field))) as F;
    formDrafts.put<F>(ws, key, {
      editor: EDITORS[o.kind.prefix],
      recordId: o.connectionId,
      tabId: o.tabId,
      title: `${TITLES[o.kind.prefix]} “${typeof name === "string" && name.trim() ? name.trim() : "New connection"}”`,
      value: form,
      onDisk,
      secretTyped: SECRET_FIELDS.some((field) => (form as Record<string, unknown>)[field]),
    });
  }, [form, unsaved]);
  // The tab's mark and question come from the drafts; the guard gives the form Ctrl+S.
  const guard = useFormGuard();
  const [error, setError] = useState<string | null>(null);
  const [test, setTest] = useState<TestOutcome<R>>(null);
  const [busy, setBusy] = useState(false);
  // The fields a save compares and merges: the typed secrets are the form's own.
  const fields = Object.keys(o.formOf(undefined) as object).filter((f) => !SECRET_FIELDS.includes(f)) as (keyof F & string)[];
  const words = (list: readonly string[]) => list.map((f) => FIELD_WORDS[f] ?? f);
  const elsewhere = gone ? "deleted" : changedElsewhere && existing ? "changed" : null;
  return {
    kind: o.kind,
    existing,
    elsewhere,
    changed: elsewhere === "changed" ? words(changedFields(JSON.parse(origin) as F, o.formOf(existing), fields)) : [],
    conflicts: elsewhere === "changed" ? conflicts : [],
    unsaved,
    discard: async () => {
      if (gone) {
        const name = (form as { name?: unknown }).name;
        const agreed = await confirmDialog({
          title: `Discard the changes to “${typeof name === "string" && name.trim() ? name.trim() : "the connection"}”?`,
          message: "The connection was deleted elsewhere: what was typed for it is lost.",
          confirmLabel: "Discard my changes",
          danger: true,
        });
        if (!agreed) return;
        setChangedElsewhere(false);
        formDrafts.drop(ws, key);
        o.kind.show({ kind: "home" }, true);
        return;
      }
      setChangedElsewhere(false);
      setConflicts([]);
      setForm(o.formOf(existing));
      setOrigin(base);
    },
    form,
    setForm,
    set: (key, value) => setForm((f) => ({ ...f, [key]: value })),
    guard,
    error,
    setError,
    busy,
    test,
    runTest: async () => {
      if (test === "testing") return;
      setTest("testing");
      try {
        setTest(await o.test(form, existing));
      } catch (e) {
        setTest({ error: errorText(e) });
      }
    },
    save: async (e, then, mode = "save") => {
      e.preventDefault();
      if (busy) return;
      setBusy(true);
      setError(null);
      try {
        let sent = form;
        const target = mode === "new" ? undefined : existing;
        if (mode === "save" && target && changedElsewhere) {
          // Only what was typed here goes onto the connection as it is stored now.
          const merged = mergeFields(JSON.parse(origin) as F, form, o.formOf(target), fields);
          if (merged.conflicts.length > 0) return setConflicts(words(merged.conflicts));
          sent = { ...merged.merged, ...Object.fromEntries(SECRET_FIELDS.filter((f) => f in (form as object)).map((f) => [f, (form as Record<string, unknown>)[f]])) } as F;
        }
        const saved = await o.save(sent, target, target);
        // The tab's edits are stored now: what the tab shows next starts from the connection.
        formDrafts.drop(ws, key);
        setChangedElsewhere(false);
        setConflicts([]);
        if (sent !== form) setForm(sent);
        ownSave.current = JSON.stringify(o.formOf(saved));
        await o.kind.loadConnections();
        showToast("success", `Saved ${saved.name}`);
        then(saved);
      } catch (err) {
        if (err instanceof NativeError && err.code === "ROW_CONFLICT") {
          // Changed elsewhere since the list was read: the list follows, and the form says so.
          setChangedElsewhere(true);
          setConflicts([]);
          await o.kind.loadConnections();
          return;
        }
        setError(errorText(err));
      } finally {
        setBusy(false);
      }
    },
    remove: async () => {
      if (!existing) return;
      const agreed = await confirmDialog({ title: "Delete connection?", message: o.deleteMessage(existing), confirmLabel: "Delete", danger: true });
      if (!agreed) return;
      try {
        await o.delete(existing);
        formDrafts.drop(ws, key);
        await o.kind.loadConnections();
        o.kind.show({ kind: "home" }, true);
      } catch (err) {
        setError(errorText(err));
      }
    },
  };
}

type TextKeys<F> = { [K in keyof F]: F[K] extends string ? K : never }[keyof F] & string;

/** A text field of the form under its label; the input is named after the form's key. */
export function TextField<F>(props: {
  editor: { form: F; set: <K extends keyof F>(key: K, value: F[K]) => void };
  name: TextKeys<F>;
  label: string;
  required?: boolean;
  numeric?: boolean;
  autocomplete?: string;
}): JSX.Element {
  const { editor, name } = props;
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      <input
        class="input"
        name={name}
        value={editor.form[name] as string}
        onInput={(e) => editor.set(name, e.currentTarget.value as F[typeof name])}
        inputMode={props.numeric ? "numeric" : undefined}
        autocomplete={props.autocomplete}
        required={props.required}
      />
    </label>
  );
}

export interface ConnectionEditorPageProps<C extends NamedConnection, F extends { name: string }, R extends { ok: boolean; message: string }> {
  editor: ConnectionEditor<C, F, R>;
  titleId: string;
  newTitle: string;
  formClass: string;
  formLabel: string;
  /** What a saved connection shows when the form is submitted. */
  saved: (c: C) => void;
  /** The save buttons, before Test. */
  actions: ComponentChildren;
  /** Said after the message of a test that reached the peer. */
  testDetail?: (result: R) => string;
  /** The kind's fields, after the name. */
  children: ComponentChildren;
}

export function ConnectionEditorPage<C extends NamedConnection, F extends { name: string }, R extends { ok: boolean; message: string }>(
  props: ConnectionEditorPageProps<C, F, R>,
): JSX.Element {
  const { editor } = props;
  const { existing, test, elsewhere } = editor;
  if (elsewhere === "deleted" && !editor.unsaved) return <MissingConnection />;
  return (
    <section class={`page ${editor.kind.prefix}-page`} aria-labelledby={props.titleId}>
      <h1 id={props.titleId} class="page-title">
        {existing ? `Edit ${existing.name}` : props.newTitle}
      </h1>
      {elsewhere === "deleted" && (
        <div class="notice notice-warning conn-elsewhere" role="status" data-elsewhere="deleted">
          <span>This connection was deleted elsewhere. Your changes are kept: save them as a new connection, or discard them.</span>
          <button type="button" class="button button-small" onClick={() => void editor.discard()}>
            Discard my changes
          </button>
        </div>
      )}
      {elsewhere === "changed" && (
        <div class="notice notice-warning conn-elsewhere" role="status" data-elsewhere="changed" data-conflicts={editor.conflicts.join(",") || undefined}>
          <span>{changedNotice("connection", editor.changed, editor.conflicts)}</span>
          <span class="toolbar">
            <button type="button" class="button button-small" onClick={(e) => void editor.save(e, props.saved, "over")}>
              Save mine over it
            </button>
            <button type="button" class="button button-small" onClick={() => void editor.discard()}>
              Load the stored version
            </button>
            <button type="button" class="button button-small" onClick={(e) => void editor.save(e, props.saved, "new")}>
              Save as a new connection
            </button>
          </span>
        </div>
      )}
      <form ref={editor.guard.form} class={`form ${props.formClass}`} onSubmit={(e) => void editor.save(e, props.saved)} aria-label={props.formLabel}>
        <div class="form-grid">
          <label class="field">
            <span class="field-label">Name</span>
            <input class="input" name="name" value={editor.form.name} onInput={(e) => editor.set("name", e.currentTarget.value)} required data-autofocus />
          </label>
          {props.children}
        </div>
        {editor.error && (
          <p class="form-error" role="alert">
            {editor.error}
          </p>
        )}
        <div class="toolbar">
          {props.actions}
          {/* Busy, it keeps the keyboard (a disabled button would drop it to the page's body). */}
          <button type="button" class="button" onClick={() => void editor.runTest()} aria-disabled={test === "testing" ? "true" : undefined}>
            Test
          </button>
          {existing && (
            <button type="button" class="button button-danger-outline" onClick={() => void editor.remove()}>
              Delete
            </button>
          )}
        </div>
        <div class="test-result" aria-live="polite">
          {test === "testing" && <p class="muted">Testing…</p>}
          {failed(test) && (
            <p class="form-error" role="alert" data-test="failed">
              {test.error}
            </p>
          )}
          {test && test !== "testing" && !failed(test) && (
            <p class={test.ok ? "notice notice-success" : "form-error"} data-test={test.ok ? "ok" : "failed"}>
              {test.ok ? test.message : messageLine(test.message)}
              {props.testDetail?.(test)}
            </p>
          )}
        </div>
      </form>
    </section>
  );
}
