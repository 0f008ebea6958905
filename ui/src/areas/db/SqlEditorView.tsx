// The SQL editor of one connection: run the statement at the cursor or the whole script,
// explain, stop, the confirmation of held statements, and the results of each statement.

import type { JSX } from "preact";
import { signal } from "@preact/signals";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { withConfirmation, type ConfirmationRequest } from "../../native/confirm";
import {
  dbHistoryRecord,
  dbScriptExecute,
  dbScriptStop,
  type DatabaseConnection,
  type StatementResult,
} from "../../native/commands/db";
import { errorLine } from "../../native/error-sentences";
import { errorText } from "../../native/errors";
import { focusWhenShown } from "../../ui/focus";
import { askConfirmation, editorHooks, showToast } from "../../ui/services";
import {
  DEFAULT_STATEMENT_TIMEOUT,
  ROW_LIMITS,
  STATEMENT_TIMEOUTS,
  completionSchema,
  dialectOf,
  elapsedText,
  confirmationMessage,
  historyRecord,
  newRunId,
  statementCaret,
  timeoutLabel,
} from "./db-model";
import {
  type SqlRunState,
  loadSchema,
  loadedSchema,
  noteSqlText,
  noteSqlTimeout,
  saveSqlAs,
  sqlBases,
  sqlRunState,
  sqlTexts,
  sqlTimeouts,
  workspaceId,
} from "./db-store";
import { ResultsGrid } from "./ResultsGrid";
import { SqlCode, type SqlCodeHandle } from "./LazySqlCode";

type Mode = "cursor" | "script" | "explain";

/** The most rows a statement returns to the editor, shared by every SQL tab. */
const rowLimit = signal<number>(ROW_LIMITS[0]);

/** Seconds since a run started, redrawn while it runs. */
function Elapsed({ since }: { since: number }): JSX.Element {
  const [now, setNow] = useState(performance.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(performance.now()), 100);
    return () => clearInterval(timer);
  }, []);
  return <span class="run-elapsed mono">{elapsedText(Math.max(0, now - since))}</span>;
}

/** The confirmation of held statements, naming each of them in place of the details. */
function askToRun(sql: string, request: ConfirmationRequest): Promise<boolean> {
  const message = confirmationMessage(sql, request.message, request.details);
  return askConfirmation(message !== request.message ? { message, details: undefined } : request);
}

export function SqlEditorView(props: { tabId: string; connection: DatabaseConnection; initialSql?: string }): JSX.Element {
  const { connection } = props;
  const key = `${props.tabId}:${connection.id}`;
  const handle = useRef<SqlCodeHandle | null>(null);
  const [timeoutMs, setTimeoutMs] = useState(sqlTimeouts.get(key) ?? DEFAULT_STATEMENT_TIMEOUT);
  // Kept beside the editor's text: the last result is there again after a tab or area switch,
  // and a run that ends while another tab is shown lands in it.
  const kept = sqlRunState(key);
  const { running, outcome, shown } = kept.value;
  const setRunning = (r: SqlRunState["running"]) => (kept.value = { ...kept.peek(), running: r });
  const setOutcome = (o: SqlRunState["outcome"]) => (kept.value = { ...kept.peek(), outcome: o });
  const setShown = (i: number) => (kept.value = { ...kept.peek(), shown: i });
  // Completion offers the connection's tables and columns, loaded once when no tree did it.
  useEffect(() => {
    void loadSchema(connection.id);
  }, [connection.id]);
  const schema = loadedSchema(connection.id);
  const completion = useMemo(() => completionSchema(schema), [schema]);
  const initial = sqlTexts.get(key) ?? props.initialSql ?? "";
  if (!sqlBases.has(key)) sqlBases.set(key, props.initialSql ?? "");

  const run = async (mode: Mode) => {
    const code = handle.current;
    if (!code || running) return;
    const text = code.text();
    if (!text.trim()) {
      setOutcome({ result: null, error: "Write a statement first.", stoppedByUser: false });
      return;
    }
    // The run's buttons are off while it runs, and a confirmation comes and goes: a focus that
    // fell to the page's body goes back where the run started, or into the editor.
    const from = document.activeElement as HTMLElement | null;
    const giveBack = () => {
      if (!from || from === document.body) return;
      focusWhenShown(() => {
        const now = document.activeElement;
        if (now && now !== document.body) return null;
        if (from instanceof HTMLButtonElement && from.isConnected && !from.disabled) return from;
        handle.current?.focus();
        return null;
      });
    };
    const runId = newRunId();
    const state = { runId, stopping: false, since: performance.now() };
    setRunning(state);
    // Timed from the call that ran, so the time spent in the confirmation is left out.
    let started = performance.now();
    let at = new Date();
    const input = {
      workspaceId: workspaceId(),
      connectionId: connection.id,
      sql: text,
      runId,
      limit: rowLimit.value,
      timeoutMs,
      ...(mode === "script" ? {} : { cursorOffset: statementCaret(text, code.cursor()) }),
      ...(mode === "explain" ? { explain: true } : {}),
    };
    try {
      const result = await withConfirmation(
        (confirmed) => {
          started = performance.now();
          at = new Date();
          if (confirmed) setRunning({ ...state, since: started, waiting: false });
          return dbScriptExecute(confirmed ? { ...input, confirmMutation: true } : input);
        },
        (request) => {
          setRunning({ ...state, waiting: true });
          return askToRun(text, request).then((agreed) => {
            giveBack();
            return agreed;
          });
        },
      );
      if (result === null) {
        setOutcome({ result: null, error: "Not run: the statements were not confirmed.", stoppedByUser: false });
        return;
      }
      const firstFailed = result.statements.findIndex((s) => s.status === "failed");
      const lastRan = result.statements.reduce((at, s, i) => (s.status === "skipped" ? at : i), 0);
      setShown(firstFailed >= 0 ? firstFailed : lastRan);
      setOutcome({ result, error: null, stoppedByUser: result.stopped });
      // A table made, changed or dropped here shows in the schema tree (and its completion) at once.
      if (result.statements.some((s) => s.status === "success" && s.result?.safety.classification === "schema-change")) {
        void loadSchema(connection.id, true);
      }
      if (!result.stopped) void dbHistoryRecord(historyRecord(connection, text, { result }, Math.round(performance.now() - started), at)).catch(() => undefined);
    } catch (e) {
      setOutcome({ result: null, error: errorText(e), stoppedByUser: state.stopping });
      void dbHistoryRecord(historyRecord(connection, text, { error: errorText(e) }, Math.round(performance.now() - started), at)).catch(() => undefined);
    } finally {
      setRunning(null);
      giveBack();
    }
  };

  const stop = async () => {
    if (!running) return;
    setRunning({ ...running, stopping: true });
    running.stopping = true;
    try {
      await dbScriptStop(workspaceId(), running.runId);
    } catch (e) {
      showToast("error", errorText(e));
    }
  };

  const save = () =>
    saveSqlAs(
      connection.id,
      () => handle.current?.text() ?? "",
      (sql) => noteSqlText(key, sql, true),
    );

  // Ctrl+S saves the editor's SQL while it is on screen.
  useEffect(() => {
    const hook = () => void save();
    editorHooks.save = hook;
    return () => {
      if (editorHooks.save === hook) editorHooks.save = null;
    };
  });

  const statements = outcome?.result?.statements ?? [];
  const current = statements[shown];
  return (
    <div class="sql-view">
      <div class="db-toolbar sql-toolbar" role="toolbar" aria-label="SQL editor">
        <span class={`driver-badge driver-${connection.driver}`}>{connection.driver}</span>
        <strong class="db-toolbar-title" title={connection.name}>
          {connection.name}
        </strong>
        {connection.readOnly && <span class="badge badge-active">read-only</span>}
        <span class="toolbar-spacer" />
        <button type="button" class="button button-primary" disabled={!!running} onClick={() => void run("cursor")} title="Ctrl+Enter">
          Run statement
        </button>
        <button type="button" class="button" disabled={!!running} onClick={() => void run("script")} title="Ctrl+Shift+Enter">
          Run script
        </button>
        <button type="button" class="button" disabled={!!running} onClick={() => void run("explain")}>
          Explain
        </button>
        <button type="button" class="button button-danger-outline" disabled={!running || running.stopping} onClick={() => void stop()}>
          Stop
        </button>
        <button type="button" class="button" onClick={() => void save()} title="Ctrl+S">
          Save SQL
        </button>
        <label class="inline-field">
          <select
            class="input"
            name="rowLimit"
            aria-label="Row limit"
            title="The most rows a statement returns here"
            value={String(rowLimit.value)}
            onChange={(e) => (rowLimit.value = Number(e.currentTarget.value))}
          >
            {ROW_LIMITS.map((n) => (
              <option value={String(n)}>{n.toLocaleString("en-US")} rows</option>
            ))}
          </select>
        </label>
        <label class="inline-field">
          <select
            class="input"
            name="timeoutMs"
            aria-label="Time-out"
            title="How long a statement may run before it is stopped"
            value={String(timeoutMs)}
            onChange={(e) => {
              const ms = Number(e.currentTarget.value);
              noteSqlTimeout(key, ms);
              setTimeoutMs(ms);
            }}
          >
            {STATEMENT_TIMEOUTS.map((ms) => (
              <option value={String(ms)}>{timeoutLabel(ms)} max</option>
            ))}
          </select>
        </label>
      </div>
      <div class="sql-editor-pane">
        <SqlCode
          initial={initial}
          dialect={dialectOf(connection.driver)}
          schema={completion}
          label={`SQL for ${connection.name}`}
          onChange={(text) => noteSqlText(key, text)}
          onRun={() => void run("cursor")}
          onRunScript={() => void run("script")}
          handle={handle}
        />
      </div>
      <div class="sql-results" aria-live="polite">
        {running && (
          <div class="sql-run-status" role="status">
            {running.waiting ? (
              <>Waiting for your confirmation: nothing of this run has been sent to the database yet.</>
            ) : (
              <>
                <span class="spinner" aria-hidden="true" /> {running.stopping ? "Stopping…" : "Running…"} <Elapsed since={running.since} />
              </>
            )}
          </div>
        )}
        {!running && outcome?.error && (
          <p class={outcome.stoppedByUser ? "notice notice-warning" : "form-error"} role="alert">
            {outcome.stoppedByUser ? `Stopped. ${outcome.error}` : outcome.error}
          </p>
        )}
        {!running && outcome?.result && (
          <>
            {outcome.result.stopped && (
              <p class="notice notice-warning" role="status">
                Stopped: the statement in flight was cancelled and the rest were skipped.
              </p>
            )}
            {outcome.result.warnings.map((w) => (
              <p class="notice notice-warning">{w}</p>
            ))}
            {statements.length > 1 && (
              <div class="statement-tabs" role="tablist" aria-label="Statements">
                {statements.map((s, i) => (
                  <button
                    type="button"
                    role="tab"
                    aria-selected={i === shown}
                    class={`statement-tab statement-${s.status} ${i === shown ? "statement-tab-selected" : ""}`}
                    onClick={() => setShown(i)}
                    title={s.sql}
                  >
                    {i + 1}. {s.status}
                  </button>
                ))}
              </div>
            )}
            {current && <StatementOutcome statement={current} limit={rowLimit.value} />}
          </>
        )}
        {!running && !outcome && <p class="muted sql-hint">Ctrl+Enter runs the statement at the cursor; Ctrl+Shift+Enter runs the script.</p>}
      </div>
    </div>
  );
}

function StatementOutcome({ statement, limit }: { statement: StatementResult; limit: number }): JSX.Element {
  const r = statement.result;
  return (
    <div class="statement-outcome">
      <div class="statement-sql mono" title={statement.sql}>
        {statement.sql}
      </div>
      {statement.status === "failed" && (
        <p class="form-error" role="alert">
          {statement.error ? errorLine(statement.error.code, statement.error.message) : "Failed."}
        </p>
      )}
      {statement.status === "skipped" && <p class="muted">Skipped.</p>}
      {r && (
        <>
          <p class="muted statement-meta">
            {r.columns.length > 0
              ? r.rows.length >= limit
                ? `First ${r.rows.length.toLocaleString("en-US")} rows (the row limit)`
                : `${r.rows.length.toLocaleString("en-US")} rows`
              : `${r.affectedRows.toLocaleString("en-US")} rows affected`}{" "}
            ·{" "}
            {r.durationMs} ms · {r.safety.classification}
          </p>
          {r.columns.length > 0 && <ResultsGrid columns={r.columns} rows={r.rows} label="Results" />}
        </>
      )}
    </div>
  );
}
