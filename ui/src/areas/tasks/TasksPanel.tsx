// The Tasks panel: the start page, a task's page (its steps in the editor, its runs with the
// run form) or one run with its live log.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import { RunView } from "./RunView";
import { TaskEditor } from "./TaskEditor";
import { TaskRuns } from "./TaskRuns";
import { connections, editor, editorDirty, loadTasks, newTask, show, taskById, tasks, view } from "./tasks-store";
import "../../styles/tasks.css";

export function TasksPanel(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => {
    void loadTasks();
  }, [ws]);
  const v = view.value;
  let body: JSX.Element;
  if (v.kind === "task") body = <TaskPage key={v.taskId ?? "new"} taskId={v.taskId} tab={v.tab} />;
  else if (v.kind === "run") body = <RunView key={v.runId} taskId={v.taskId} runId={v.runId} />;
  else body = <Home />;
  return (
    <div id="tab-panel" class="tab-panel tasks-panel" role="region" aria-label="Tasks">
      {body}
    </div>
  );
}

function Home(): JSX.Element {
  const list = tasks.value;
  return (
    <section class="page tasks-page" aria-labelledby="tasks-home-title">
      <h1 id="tasks-home-title" class="page-title">
        Tasks
      </h1>
      <p class="page-lead">
        A task is a saved list of steps (commands, uploads and downloads) run in order on an SSH server. Write <code class="mono">{"{{name}}"}</code> in a
        step to ask for an input when the task runs.
      </p>
      {connections.value.length === 0 && <p class="notice notice-warning">There is no SSH connection in this workspace yet. Add one in the SSH area: a task runs on one.</p>}
      <div class="toolbar">
        <button type="button" class="button button-primary" onClick={() => void newTask()}>
          New task
        </button>
      </div>
      {list.length > 0 && (
        <ul class="tasks-cards">
          {list.map((t) => (
            <li class="tasks-card">
              <strong class="tasks-card-name">{t.name}</strong>
              <span class="muted tasks-card-text">{t.description}</span>
              <button type="button" class="button tasks-small" onClick={() => void show({ kind: "task", taskId: t.id, tab: "runs" })}>
                Run…
              </button>
              <button type="button" class="button tasks-small" onClick={() => void show({ kind: "task", taskId: t.id, tab: "steps" })}>
                Edit
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function TaskPage({ taskId, tab }: { taskId: string | null; tab: "steps" | "runs" }): JSX.Element {
  const task = taskId ? taskById(taskId) : undefined;
  const state = editor.value;
  const title = taskId === null ? state?.draft.name.trim() || "New task" : (task?.name ?? state?.draft.name ?? "Task");
  const select = (next: "steps" | "runs") => {
    if (taskId) void show({ kind: "task", taskId, tab: next });
  };
  const onTabKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const next = tab === "steps" ? "runs" : "steps";
    select(next);
    requestAnimationFrame(() => document.getElementById(`task-tab-${next}`)?.focus());
  };
  return (
    <section class="page tasks-page" aria-labelledby="task-title">
      <div class="page-head">
        <h1 id="task-title" class="page-title">
          {title}
        </h1>
        {editorDirty() && state?.taskId === taskId && <span class="unsaved">Unsaved</span>}
      </div>
      {task?.description && <p class="page-lead">{task.description}</p>}
      <div class="tasks-tabs" role="tablist" aria-label="Task">
        <button
          type="button"
          role="tab"
          id="task-tab-steps"
          class={`tasks-tab ${tab === "steps" ? "tasks-tab-selected" : ""}`}
          aria-selected={tab === "steps"}
          aria-controls="task-tabpanel"
          tabIndex={tab === "steps" ? 0 : -1}
          onClick={() => select("steps")}
          onKeyDown={onTabKey}
        >
          Steps
        </button>
        <button
          type="button"
          role="tab"
          id="task-tab-runs"
          class={`tasks-tab ${tab === "runs" ? "tasks-tab-selected" : ""}`}
          aria-selected={tab === "runs"}
          aria-controls="task-tabpanel"
          tabIndex={tab === "runs" ? 0 : -1}
          disabled={taskId === null}
          title={taskId === null ? "Save the task to run it" : undefined}
          onClick={() => select("runs")}
          onKeyDown={onTabKey}
        >
          Runs
        </button>
      </div>
      <div id="task-tabpanel" role="tabpanel" aria-labelledby={`task-tab-${tab}`}>
        {tab === "runs" && taskId ? <TaskRuns taskId={taskId} /> : <TaskEditor taskId={taskId} />}
      </div>
    </section>
  );
}
