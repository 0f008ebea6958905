// A task's runs: the run form (connection and inputs, filled from the variables of the same
// name) and the list of runs with their state, newest first. Ctrl+Enter runs. What is typed in
// the form is kept in the drafts until the run starts; secret inputs in memory only.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { activeEnvironment } from "../../app/store";
import { taskGet, taskRun, taskRunsClear, taskRunsList, type SshTaskDetail, type SshTaskRun } from "../../native/commands/ssh";
import { workspaceVariablesList } from "../../native/commands/variables";
import { errorText } from "../../native/errors";
import { useKeptForm } from "../../ui/kept-form";
import { confirmDialog, showToast } from "../../ui/services";
import { loadTickets } from "../connections/follow";
import { followShown } from "../connections/follow-shown";
import { taskRunsShown } from "./runs-follow";
import {
  NO_TASK_RUN,
  inputDefaults,
  missingInputs,
  runDuration,
  shownTaskInput,
  typeTaskInput,
  typedForInputs,
  type InputDefault,
  type TypedTaskRun,
} from "./tasks-model";
import { connectionName, connections, editorDirty, editor, runsFinished, show, taskById, workspaceId } from "./tasks-store";

const NO_START: InputDefault = { value: "", secret: false, source: null };

export function TaskRuns({ taskId }: { taskId: string }): JSX.Element {
  const [detail, setDetail] = useState<SshTaskDetail | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [starts, setStarts] = useState<Record<string, InputDefault>>({});
  const [typed, setTyped] = useKeptForm<TypedTaskRun>({
    workspaceId: workspaceId(),
    editor: "task-run",
    recordId: taskId,
    slot: null,
    tabId: null,
    empty: NO_TASK_RUN,
    // Choosing the connection alone is no typing.
    emptyFor: (v) => ({ ...NO_TASK_RUN, connectionId: v.connectionId }),
    title: () => `Run inputs of Task “${taskById(taskId)?.name ?? detail?.task.name ?? "Task"}”`,
    secret: ["secrets"],
  });
  const picked = typed.connectionId;
  const setConnectionId = (id: string) => setTyped((t) => ({ ...t, connectionId: id }));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [refusal, setRefusal] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [runs, setRuns] = useState<SshTaskRun[] | null>(null);
  const [runsError, setRunsError] = useState<string | null>(null);
  const formRef = useRef<HTMLFormElement>(null);

  useEffect(() => {
    let live = true;
    const ws = workspaceId();
    Promise.all([taskGet(ws, taskId), workspaceVariablesList(ws).catch(() => [])]).then(
      ([d, vars]) => {
        if (!live) return;
        setDetail(d);
        const binding = d.localBinding;
        const known = (id: string | null | undefined) => (id && connections.value.some((c) => c.id === id) ? id : "");
        // A connection chosen before (kept with typed inputs) stays chosen, also while the
        // connections are still to come.
        const kept = (id: string) => (connections.value.length === 0 ? id : known(id));
        setTyped((t) => ({
          ...typedForInputs(t, d.detectedInputs),
          connectionId: kept(t.connectionId) || known(binding?.defaultConnectionId) || known(binding?.lastUsedConnectionId) || (connections.value[0]?.id ?? ""),
        }));
        setStarts(inputDefaults(d.detectedInputs, vars, activeEnvironment.value?.variables ?? []));
        // The first input to type, else the Run button.
        requestAnimationFrame(() => formRef.current?.querySelector<HTMLElement>(".run-inputs input.input, button[type=submit]")?.focus());
      },
      (e: unknown) => live && setLoadError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [taskId]);

  const finished = runsFinished.value;
  // The runs shown and of which workspace; the whole list's readings running.
  const runsShown = useRef<{ workspaceId: string; list: SshTaskRun[] } | null>(null);
  const wholeReads = useRef(0);
  const tickets = useMemo(loadTickets, []);
  const showRuns = (ws: string, list: SshTaskRun[]) => {
    runsShown.current = { workspaceId: ws, list };
    setRuns(list);
  };
  const loadRuns = async () => {
    const ws = workspaceId();
    const latest = tickets();
    wholeReads.current++;
    try {
      const list = await taskRunsList(ws, taskId);
      if (!latest()) return;
      showRuns(ws, list);
      setRunsError(null);
    } catch (e) {
      if (latest()) setRunsError(errorText(e));
    } finally {
      wholeReads.current--;
    }
  };
  // The poll's ticks read the list of the task shown now.
  const loadLatest = useRef(loadRuns);
  loadLatest.current = loadRuns;
  useEffect(() => {
    runsShown.current = null;
    void loadRuns();
  }, [taskId, finished]);
  // Runs another process starts, ends or clears are put in place at once, read by id. A batch
  // while the whole list is read reads it again: the answer on its way is older than the batch.
  useEffect(
    () => followShown({ ...taskRunsShown(taskId), whole: () => wholeReads.current > 0 }, workspaceId, { get: () => runsShown.current, set: showRuns }, loadRuns),
    [taskId],
  );

  // The connections may arrive after the task; until one of them is picked, the first is the choice.
  const connectionId = (connections.value.some((c) => c.id === picked) ? picked : "") || (connections.value[0]?.id ?? "");

  const rowOf = (name: string) => shownTaskInput(typed, name, starts[name] ?? NO_START);
  const values = Object.fromEntries((detail?.detectedInputs ?? []).map((name) => [name, rowOf(name)]));

  const run = async () => {
    if (!detail || starting) return;
    const plain = Object.fromEntries(Object.entries(values).map(([k, v]) => [k, v.value]));
    const next: Record<string, string> = {};
    for (const name of missingInputs(detail.detectedInputs, plain)) next[`input.${name}`] = `A value for ${name} is needed`;
    if (!connectionId) next["connection"] = "Choose the SSH connection to run on";
    setErrors(next);
    setRefusal(null);
    if (Object.keys(next).length > 0) {
      requestAnimationFrame(() => formRef.current?.querySelector<HTMLElement>("[aria-invalid='true']")?.focus());
      return;
    }
    setStarting(true);
    try {
      const started = await taskRun({
        workspaceId: workspaceId(),
        taskId,
        connectionId,
        inputs: plain,
        secretInputNames: Object.entries(values)
          .filter(([, v]) => v.secret)
          .map(([k]) => k),
      });
      setTyped((t) => ({ ...NO_TASK_RUN, connectionId: t.connectionId }));
      runsFinished.value++;
      await show({ kind: "run", taskId, runId: started.id });
    } catch (e) {
      const message = errorText(e);
      if (/ssh connection|requires a connection/i.test(message)) setErrors({ connection: message });
      else setRefusal(message);
    } finally {
      setStarting(false);
    }
  };

  const clear = async () => {
    const agreed = await confirmDialog({
      title: "Clear the runs of this task?",
      message: "Its finished runs are deleted with their logs. A run still in progress stays.",
      confirmLabel: "Clear runs",
      danger: true,
    });
    if (!agreed) return;
    try {
      const r = await taskRunsClear(workspaceId(), taskId);
      runsFinished.value++;
      showToast("success", `Deleted ${r.deletedRuns} ${r.deletedRuns === 1 ? "run" : "runs"}.`);
    } catch (e) {
      setRunsError(errorText(e));
    }
  };

  if (loadError) {
    return (
      <p class="form-error" role="alert">
        {loadError}
      </p>
    );
  }
  if (!detail) return <p class="muted">Loading…</p>;
  const inputs = detail.detectedInputs;
  const staleEdits = editor.value?.taskId === taskId && editorDirty();
  const hasRunning = runs?.some((r) => r.status === "running") ?? false;

  return (
    <>
      <form
        ref={formRef}
        class="form run-form"
        aria-label="Run the task"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && e.ctrlKey) {
            e.preventDefault();
            void run();
          }
        }}
      >
        {staleEdits && <p class="notice notice-warning">The steps have unsaved changes; a run uses the saved task.</p>}
        <label class="field run-connection">
          <span class="field-label">Run on</span>
          <select
            class="input"
            name="runConnection"
            value={connectionId}
            onChange={(e) => setConnectionId(e.currentTarget.value)}
            aria-invalid={errors["connection"] ? "true" : undefined}
            aria-describedby={errors["connection"] ? "err-run-connection" : undefined}
          >
            {connections.value.length === 0 && <option value="">No SSH connection yet</option>}
            {connections.value.map((c) => (
              <option value={c.id}>
                {c.name} ({c.username ? `${c.username}@` : ""}
                {c.host}:{c.port})
              </option>
            ))}
          </select>
          {errors["connection"] && (
            <span class="field-error" id="err-run-connection" role="alert">
              {errors["connection"]}
            </span>
          )}
        </label>
        {inputs.length > 0 && (
          <fieldset class="run-inputs">
            <legend class="field-label">Inputs</legend>
            {inputs.map((name) => {
              const row = rowOf(name);
              const err = errors[`input.${name}`];
              const set = (change: { value?: string; secret?: boolean }) => setTyped((t) => typeTaskInput(t, name, starts[name] ?? NO_START, change));
              return (
                <div class="run-input" key={name}>
                  <label class="run-input-name mono" for={`run-input-${name}`}>
                    {name}
                  </label>
                  <span class="run-input-value">
                    <input
                      id={`run-input-${name}`}
                      class="input"
                      name={`input-${name}`}
                      type={row.secret ? "password" : "text"}
                      autocomplete="off"
                      value={row.value}
                      onInput={(e) => set({ value: e.currentTarget.value })}
                      aria-invalid={err ? "true" : undefined}
                      aria-describedby={err ? `err-input-${name}` : undefined}
                    />
                    {err && (
                      <span class="field-error" id={`err-input-${name}`} role="alert">
                        {err}
                      </span>
                    )}
                    {!err && row.source && <span class="muted run-input-source">from the {row.source === "environment" ? "active environment" : "workspace variables"}</span>}
                  </span>
                  <label class="tasks-check">
                    <input type="checkbox" name={`secret-${name}`} checked={row.secret} onChange={(e) => set({ secret: e.currentTarget.checked })} /> Secret
                  </label>
                </div>
              );
            })}
            <p class="muted run-inputs-note">Secret values are replaced by “&lt;redacted&gt;” in the log and the run’s error.</p>
          </fieldset>
        )}
        {refusal && (
          <p class="form-error" role="alert">
            {refusal}
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="button button-primary" disabled={starting || connections.value.length === 0}>
            {starting ? "Starting…" : "Run"}
          </button>
          <span class="muted">
            <kbd>Ctrl</kbd>+<kbd>Enter</kbd>
          </span>
        </div>
      </form>

      <div class="page-head runs-head">
        <h2 class="section-title">Runs</h2>
        <span class="toolbar-spacer" />
        <button type="button" class="button tasks-small" onClick={() => void clear()} disabled={!runs || runs.every((r) => r.status === "running")}>
          Clear finished runs
        </button>
      </div>
      {runsError && (
        <p class="form-error" role="alert">
          {runsError}
        </p>
      )}
      {runs?.length === 0 && <p class="muted">No runs yet.</p>}
      {runs && runs.length > 0 && (
        <table class="runs-table" aria-label="Runs">
          <thead>
            <tr>
              <th>State</th>
              <th>Started</th>
              <th>Took</th>
              <th>Connection</th>
              <th>Error</th>
            </tr>
          </thead>
          <tbody>
            {runs.map((r) => (
              <tr key={r.id} class="runs-row" data-run-id={r.id} data-status={r.status}>
                <td>
                  <RunStatus status={r.status} />
                </td>
                <td>
                  <button type="button" class="link-button runs-open" onClick={() => void show({ kind: "run", taskId, runId: r.id })}>
                    {new Date(r.startedAt).toLocaleString()}
                  </button>
                </td>
                <td class="muted">{runDuration(r.startedAt, r.finishedAt)}</td>
                <td>{connectionName(r.connectionId)}</td>
                <td class="runs-error" title={r.errorMessage ?? undefined}>
                  {r.errorMessage}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {hasRunning && <RunsPoll onTick={() => void loadLatest.current()} />}
    </>
  );
}

/** While a run is in progress the list reads again now and then, in case an event was missed. */
function RunsPoll({ onTick }: { onTick: () => void }): null {
  useEffect(() => {
    const timer = setInterval(onTick, 3000);
    return () => clearInterval(timer);
  }, []);
  return null;
}

export function RunStatus({ status }: { status: string }): JSX.Element {
  const label = status === "success" ? "succeeded" : status;
  return <span class={`run-status run-status-${status}`}>{label}</span>;
}
