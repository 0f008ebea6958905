// One run: its state, its steps as the run events report them, and its log. The log is read
// from the program whenever an event of the run arrives, and every second while the run is
// in progress in case events were missed; it follows the end unless the person scrolled up.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { taskRunCancel, taskRunLogRead, taskRunsList, type SshTaskRun } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { showToast } from "../../ui/services";
import { useRecordChanges } from "../connections/follow";
import { formatDuration, isFinished, runDuration } from "./tasks-model";
import { RunStatus } from "./TaskRuns";
import { connectionName, runStates, runsFinished, show, taskById, workspaceId } from "./tasks-store";

const POLL_MS = 1000;
const EVENT_DELAY_MS = 150;

export function RunView({ taskId, runId }: { taskId: string; runId: string }): JSX.Element {
  const [run, setRun] = useState<SshTaskRun | null>(null);
  const [log, setLog] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const logRef = useRef<HTMLPreElement>(null);
  const follow = useRef(true);
  const reading = useRef(false);
  const again = useRef(false);

  const read = async () => {
    if (reading.current) {
      again.current = true;
      return;
    }
    reading.current = true;
    try {
      const ws = workspaceId();
      // The row first: a run that has ended has written its last log line before its row.
      const rows = await taskRunsList(ws, taskId);
      const row = rows.find((r) => r.id === runId);
      if (!row) {
        // What the view showed of it stays, with its log.
        setError("This run is gone: its task's runs were cleared.");
        return;
      }
      const text = await taskRunLogRead(ws, runId);
      setRun(row);
      setLog(text);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      reading.current = false;
      if (again.current) {
        again.current = false;
        void read();
      }
    }
  };

  const running = !run || run.status === "running";
  // Events of this run, and a steady poll while it is in progress.
  const events = runStates.value[runId]?.seen ?? 0;
  useEffect(() => {
    const timer = setTimeout(() => void read(), EVENT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [events, runId]);
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => void read(), POLL_MS);
    return () => clearInterval(timer);
  }, [running, runId]);
  useEffect(() => {
    if (run && run.status !== "running") runsFinished.value++;
  }, [run?.status]);
  // The run ended or removed elsewhere (its runs cleared by another process) is read again.
  useRecordChanges(["sshTaskRun"], (changes) => (changes.some((c) => c.entityId === runId) ? read() : undefined));

  useLayoutEffect(() => {
    const el = logRef.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [log]);

  const cancel = async () => {
    setCancelling(true);
    try {
      await taskRunCancel(workspaceId(), runId);
      void read();
    } catch (e) {
      setCancelling(false);
      showToast("error", `The run was not stopped. ${errorText(e)}`);
    }
  };

  const live = runStates.value[runId];
  const status = run?.status ?? live?.status ?? "running";
  const task = taskById(taskId);
  const steps = live?.steps ?? [];

  return (
    <section class="page tasks-page run-view" aria-labelledby="run-title" data-run-id={runId} data-status={status}>
      <div class="toolbar">
        <button type="button" class="button tasks-small" onClick={() => void show({ kind: "task", taskId, tab: "runs" })}>
          ← Runs of {task?.name ?? "the task"}
        </button>
      </div>
      <div class="page-head">
        <h1 id="run-title" class="page-title">
          Run of {task?.name ?? "a task"}
        </h1>
        <RunStatus status={status} />
        <span class="toolbar-spacer" />
        {status === "running" && (
          <button type="button" class="button button-danger-outline" onClick={() => void cancel()} disabled={cancelling}>
            {cancelling ? "Stopping…" : "Cancel run"}
          </button>
        )}
        {isFinished(status) && (
          <button type="button" class="button" onClick={() => void show({ kind: "task", taskId, tab: "runs" })}>
            Run again…
          </button>
        )}
      </div>
      {run && (
        <dl class="run-meta">
          <dt>Started</dt>
          <dd>{new Date(run.startedAt).toLocaleString()}</dd>
          {run.finishedAt && (
            <>
              <dt>Finished</dt>
              <dd>
                {new Date(run.finishedAt).toLocaleString()} <span class="muted">({runDuration(run.startedAt, run.finishedAt)})</span>
              </dd>
            </>
          )}
          <dt>Connection</dt>
          <dd>{connectionName(run.connectionId) || "none"}</dd>
        </dl>
      )}
      {run?.errorMessage && (
        <p class="form-error run-error" role="alert">
          {run.errorMessage}
        </p>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {steps.length > 0 && (
        <ol class="run-steps" aria-label="Steps">
          {steps.map((s) => (
            <li class="run-step" data-status={s.status}>
              <RunStatus status={s.status} />
              <span class="run-step-name">{s.name}</span>
              <span class="muted">{s.stepType}</span>
              {s.transfer && s.status === "running" && (
                <span class="run-step-transfer">
                  <progress max={s.transfer.totalBytes || 1} value={s.transfer.transferredBytes} aria-label={`${s.name} transferred`} />
                  <span class="muted">
                    {s.transfer.transferredBytes}/{s.transfer.totalBytes} bytes
                  </span>
                </span>
              )}
              {s.exitCode !== null && <span class="muted">exit {s.exitCode}</span>}
              {s.durationMs !== null && <span class="muted">{formatDuration(s.durationMs)}</span>}
              {s.error && <span class="run-step-error">{s.error}</span>}
            </li>
          ))}
        </ol>
      )}
      <div class="run-log-head">
        <h2 class="section-title">Log</h2>
        {status === "running" && (
          <span class="run-live muted" aria-hidden="true">
            <span class="run-live-dot" /> live
          </span>
        )}
      </div>
      <pre
        ref={logRef}
        class="run-log mono"
        role="log"
        aria-label="Run log"
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {log || (running ? "Waiting for output…" : "The log is empty.")}
      </pre>
    </section>
  );
}
