// Running a flow: the form of its inputs, the list of its runs and one run, read again while
// it runs so its steps move on screen; a running run can be asked to stop.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { environments } from "../../app/store";
import { flowGet, flowRun, flowRunCancel, flowRunGet, flowRunsList, type FlowDefinition, type FlowRun, type FlowRunSummary, type FlowStepRun } from "../../native/commands/flows";
import { withConfirmation } from "../../native/confirm";
import { errorText } from "../../native/errors";
import { useKeptForm } from "../../ui/kept-form";
import { confirmDialog } from "../../ui/services";
import { loadTickets, useRecordChanges } from "../connections/follow";
import { followShown } from "../connections/follow-shown";
import {
  NO_RUN_INPUTS,
  actionTarget,
  inputFields,
  isFinished,
  kindLabel,
  runErrorText,
  runInputs,
  shownJson,
  statusLabel,
  stepAction,
  stepSummaries,
  typeRunInput,
  type TypedRunInputs,
} from "./flow-model";
import { flowById, resources, show, workspaceId } from "./flows-store";
import { FLOW_RUNS_SHOWN, flowRunsShown } from "./runs-follow";

const POLL_MS = 500;

function when(text: string | null | undefined): string {
  if (!text) return "";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

function took(from: string, to: string | null): string {
  const a = Date.parse(from);
  const b = to ? Date.parse(to) : Date.now();
  if (Number.isNaN(a) || Number.isNaN(b)) return "";
  const ms = Math.max(0, b - a);
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

function Status({ status }: { status: string }): JSX.Element {
  return <span class={`flow-status flow-status-${status}`}>{statusLabel(status)}</span>;
}

/** Calls `tick` now and then every `ms` while `active`; stops when the component goes. */
function usePolling(tick: () => Promise<void> | void, ms: number, active: boolean, deps: unknown[]): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const loop = async () => {
      await latest.current();
      if (!stopped) timer = setTimeout(() => void loop(), ms);
    };
    timer = setTimeout(() => void loop(), ms);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [active, ...deps]);
}

// ---------------------------------------------------------------- run form

export function RunForm({ flowId, tabId }: { flowId: string; tabId: string }): JSX.Element {
  const [definition, setDefinition] = useState<FlowDefinition | null>(flowById(flowId) ?? null);
  // The inputs typed are kept in the drafts until the run starts; secret ones in memory only.
  const [typed, setTyped] = useKeptForm<TypedRunInputs>({
    workspaceId: workspaceId(),
    editor: "flow-run",
    recordId: flowId,
    slot: null,
    tabId,
    empty: NO_RUN_INPUTS,
    title: () => `Run inputs of Flow “${definition?.name ?? flowById(flowId)?.name ?? flowId}”`,
    secret: ["secrets"],
  });
  const values = { ...typed.values, ...typed.secrets };
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [environmentId, setEnvironmentId] = useState<string>(environments.value.find((e) => e.isActive)?.id ?? "");
  useEffect(() => {
    flowGet(workspaceId(), flowId).then(setDefinition, (e: unknown) => setError(errorText(e)));
  }, [flowId]);
  const fields = useMemo(() => (definition ? inputFields(definition) : []), [definition]);
  // An edited field's message goes until the next start.
  const edit = (name: string, text: string) => {
    const field = fields.find((f) => f.name === name);
    if (field) setTyped((t) => typeRunInput(t, field, text));
    if (errors[name]) setErrors(Object.fromEntries(Object.entries(errors).filter(([k]) => k !== name)));
  };

  const start = async (e: Event) => {
    e.preventDefault();
    if (!definition || starting) return;
    const built = runInputs(fields, values);
    if (!built.ok) {
      setErrors(built.errors);
      return;
    }
    setErrors({});
    setError(null);
    setStarting(true);
    try {
      const run = await withConfirmation(
        (confirmed) =>
          flowRun(
            {
              workspaceId: workspaceId(),
              flowId,
              environmentId: environmentId || null,
              inputs: built.inputs,
              secretInputNames: built.secretInputNames,
              initiator: "human",
              confirmEffects: confirmed,
            },
            definition.revision,
          ),
        (request) =>
          confirmDialog({
            title: `Run “${definition.name}”?`,
            message: `${request.message.replace(/^confirmation required: /, "")}. Revision ${definition.revision} runs: ${stepSummaries(definition, resources.value)
              .map((s, i) => `${i + 1}. ${s.name || s.id} (${s.target})`)
              .join("; ")}.`,
            confirmLabel: "Run",
            danger: true,
          }),
      );
      if (run) {
        setTyped(NO_RUN_INPUTS);
        show({ kind: "run", flowId, runId: run.id });
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setStarting(false);
    }
  };

  if (!definition) {
    return <section class="page">{error ? <p class="form-error">{error}</p> : <p class="muted">Loading…</p>}</section>;
  }
  return (
    <section class="page flow-run-form" aria-labelledby="run-form-title">
      <h1 id="run-form-title" class="page-title">
        Run {definition.name}
      </h1>
      <p class="page-lead">
        Runs revision {definition.revision} as saved. Its steps may change remote systems; stopping a run does not undo what its steps already did.
      </p>
      <form class="form flow-inputs" onSubmit={(e) => void start(e)} aria-label="Run inputs">
        {fields.length === 0 && <p class="muted">This flow takes no inputs.</p>}
        {fields.map((f) => (
          <label class="field">
            <span class="field-label">
              {f.name}
              <span class="muted flow-input-type">
                {" "}
                {f.type}
                {f.required ? ", required" : ""}
                {f.secret ? ", secret" : ""}
              </span>
            </span>
            {f.type === "boolean" ? (
              <select class="input" name={`input-${f.name}`} value={values[f.name] ?? f.initial} onChange={(e) => edit(f.name, e.currentTarget.value)}>
                <option value="true">true</option>
                <option value="false">false</option>
              </select>
            ) : f.type === "json" ? (
              <textarea
                class="input mono"
                name={`input-${f.name}`}
                rows={3}
                spellcheck={false}
                value={values[f.name] ?? f.initial}
                onInput={(e) => edit(f.name, e.currentTarget.value)}
                aria-invalid={errors[f.name] ? "true" : undefined}
              />
            ) : (
              <input
                class="input"
                name={`input-${f.name}`}
                type={f.secret ? "password" : "text"}
                inputMode={f.type === "number" ? "decimal" : undefined}
                autocomplete="off"
                value={values[f.name] ?? f.initial}
                placeholder={f.hasDefault ? `default ${f.initial}` : ""}
                onInput={(e) => edit(f.name, e.currentTarget.value)}
                aria-invalid={errors[f.name] ? "true" : undefined}
              />
            )}
            {f.description && <span class="muted flow-input-help">{f.description}</span>}
            {errors[f.name] && (
              <span class="field-error" role="alert">
                {errors[f.name]}
              </span>
            )}
          </label>
        ))}
        <label class="field">
          <span class="field-label">Environment</span>
          <select class="input" name="environment" value={environmentId} onChange={(e) => setEnvironmentId(e.currentTarget.value)}>
            <option value="">No environment</option>
            {environments.value.map((env) => (
              <option value={env.id}>{env.name}</option>
            ))}
          </select>
        </label>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="button button-primary" disabled={starting}>
            {starting ? "Starting…" : "Start run"}
          </button>
        </div>
      </form>
    </section>
  );
}

// ---------------------------------------------------------------- run list

export function RunList({ flowId }: { flowId: string }): JSX.Element {
  const [runs, setRuns] = useState<FlowRunSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const tickets = useMemo(loadTickets, []);
  // The runs shown and of which workspace; the whole list's readings running.
  const shown = useRef<{ workspaceId: string; list: FlowRunSummary[] } | null>(null);
  const wholeReads = useRef(0);
  const showRuns = (ws: string, list: FlowRunSummary[]) => {
    shown.current = { workspaceId: ws, list };
    setRuns(list);
  };
  const load = async () => {
    const ws = workspaceId();
    const latest = tickets();
    wholeReads.current++;
    try {
      const list = await flowRunsList(ws, flowId);
      if (!latest()) return;
      showRuns(ws, list);
      setError(null);
    } catch (e) {
      if (latest()) setError(errorText(e));
    } finally {
      wholeReads.current--;
    }
  };
  useEffect(() => {
    shown.current = null;
    void load();
  }, [flowId]);
  usePolling(load, 1000, !!runs?.some((r) => r.status === "running"), [flowId]);
  // Runs another process starts, ends or removes are put in place at once, read by id. A batch
  // while the whole list is read reads it again: the answer on its way is older than the batch.
  useEffect(() => {
    const runsOf = flowRunsShown(flowId);
    return followShown(
      { ...runsOf, whole: (changes, list) => wholeReads.current > 0 || !!runsOf.whole?.(changes, list) },
      workspaceId,
      { get: () => shown.current, set: showRuns },
      load,
    );
  }, [flowId]);
  return (
    <section class="page flow-runs" aria-labelledby="runs-title">
      <div class="page-head">
        <h1 id="runs-title" class="page-title">
          Runs
        </h1>
        <span class="toolbar-spacer" />
        <button type="button" class="button button-small" onClick={() => void load()}>
          Refresh
        </button>
        <button type="button" class="button button-small button-primary" onClick={() => show({ kind: "flow", flowId, page: "run" })}>
          New run…
        </button>
      </div>
      <p class="page-lead">The latest {FLOW_RUNS_SHOWN} runs, newest first.</p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {runs?.length === 0 && <p class="muted">No runs yet.</p>}
      {runs && runs.length > 0 && (
        <table class="flow-run-table">
          <thead>
            <tr>
              <th scope="col">Status</th>
              <th scope="col">Started</th>
              <th scope="col">Finished</th>
              <th scope="col">Took</th>
              <th scope="col">Run</th>
            </tr>
          </thead>
          <tbody>
            {runs.map((r) => (
              <tr data-run={r.id} data-status={r.status}>
                <td>
                  <Status status={r.status} />
                </td>
                <td>{when(r.startedAt)}</td>
                <td>{when(r.finishedAt)}</td>
                <td>{r.finishedAt ? took(r.startedAt, r.finishedAt) : ""}</td>
                <td>
                  <button type="button" class="link-button mono" onClick={() => show({ kind: "run", flowId, runId: r.id })}>
                    {r.id.slice(0, 8)}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

// ---------------------------------------------------------------- one run

export function RunView({ flowId, runId }: { flowId: string; runId: string }): JSX.Element {
  const [run, setRun] = useState<FlowRun | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [cancelAsked, setCancelAsked] = useState(false);
  const load = async () => {
    try {
      setRun(await flowRunGet(workspaceId(), runId));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, [runId]);
  const running = !!run && !isFinished(run.status);
  usePolling(load, POLL_MS, running, [runId]);
  // The run ended or removed elsewhere is read again.
  useRecordChanges(["flowRun"], (changes) => (changes.some((c) => c.entityId === runId) ? load() : undefined));

  const cancel = async () => {
    try {
      setRun(await flowRunCancel(workspaceId(), runId));
      setCancelAsked(true);
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (!run) {
    return <section class="page">{error ? <p class="form-error">{error}</p> : <p class="muted">Loading…</p>}</section>;
  }
  const stepsById = new Map(run.definition.steps.map((s) => [s.id, s]));
  return (
    <section class="page flow-run" aria-labelledby="run-title" data-status={run.status}>
      <div class="page-head">
        <h1 id="run-title" class="page-title">
          {run.definition.name}
        </h1>
        <Status status={run.status} />
        <span class="toolbar-spacer" />
        <button type="button" class="button button-small" onClick={() => show({ kind: "flow", flowId, page: "runs" })}>
          All runs
        </button>
        {running && (
          <button type="button" class="button button-small button-danger-outline" onClick={() => void cancel()} disabled={cancelAsked}>
            {cancelAsked ? "Stopping…" : "Cancel run"}
          </button>
        )}
      </div>
      <p class="muted flow-run-meta">
        Started {when(run.startedAt)}
        {run.finishedAt ? ` · finished ${when(run.finishedAt)} · took ${took(run.startedAt, run.finishedAt)}` : " · running"} · revision {run.definition.revision} · run{" "}
        <span class="mono">{run.id}</span>
      </p>
      {running && cancelAsked && <p class="notice notice-warning">Cancellation asked for. The run stops at its next check; steps already done are not undone.</p>}
      {run.error && (
        <p class="form-error" role="alert">
          {runErrorText(run.error)}
        </p>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <ol class="flow-run-steps" aria-label="Steps">
        {run.steps.map((s, i) => {
          const defined = stepsById.get(s.stepId);
          const action = defined ? stepAction(defined) : null;
          return (
            <StepRunItem
              index={i}
              step={s}
              name={defined?.name || s.stepId}
              kind={kindLabel(defined?.kind ?? "")}
              target={action ? actionTarget(action, resources.value) : ""}
            />
          );
        })}
      </ol>
      <details class="flow-run-context">
        <summary>Inputs of this run</summary>
        <pre class="flow-json-text">{shownJson(run.context.inputs)}</pre>
      </details>
    </section>
  );
}

function StepRunItem({ step, name, kind, target, index }: { step: FlowStepRun; name: string; kind: string; target: string; index: number }): JSX.Element {
  const attempts = step.attempts.length;
  return (
    <li class={`flow-run-step flow-run-step-${step.status}`} data-step={step.stepId} data-status={step.status}>
      <div class="flow-step-head">
        <span class="flow-step-index">{index + 1}</span>
        <Status status={step.status} />
        <strong>{name}</strong>
        <span class="muted">{kind}</span>
        <span class="toolbar-spacer" />
        <span class="muted">
          {attempts} {attempts === 1 ? "attempt" : "attempts"}
          {step.durationMs ? ` · ${step.durationMs} ms` : ""}
          {step.status === "running" && step.startedAt ? ` · running for ${took(step.startedAt, null)}` : ""}
          {step.nextCheckAt ? ` · next check ${when(step.nextCheckAt)}` : ""}
        </span>
      </div>
      {target && <div class="flow-step-target muted">{target}</div>}
      {step.error && <p class="flow-step-issue">{runErrorText(step.error)}</p>}
      {step.output !== undefined && step.output !== null && (
        <details class="flow-output" open>
          <summary>Output</summary>
          <pre class="flow-json-text">{shownJson(step.output)}</pre>
        </details>
      )}
      {attempts > 1 && (
        <details class="flow-output">
          <summary>Attempts</summary>
          <ol class="flow-attempts">
            {step.attempts.map((a) => (
              <li>
                <span>
                  #{a.number} · {a.durationMs} ms{a.error ? ` · ${a.error}` : ""}
                </span>
                {a.output !== undefined && a.output !== null && <pre class="flow-json-text">{shownJson(a.output)}</pre>}
              </li>
            ))}
          </ol>
        </details>
      )}
    </li>
  );
}
