// The Tasks sidebar: the workspace's tasks in their manual order. Drag a task, use its arrow
// buttons or Alt+Up/Down to move it; duplicate and delete from its row.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import { taskDelete, taskDuplicate, taskRunsClear, type SshTask } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { Icon } from "../../ui/icons";
import { confirmDialog, showToast } from "../../ui/services";
import { deleteRefusalText } from "./tasks-model";
import { editor, loadTasks, moveTask, newTask, runsFinished, show, tasks, tasksError, view, workspaceId } from "./tasks-store";
import "../../styles/tasks.css";

export function TasksSidebar(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => {
    void loadTasks();
  }, [ws]);
  const [dragId, setDragId] = useState<string | null>(null);
  const [overId, setOverId] = useState<string | null>(null);
  const v = view.value;
  const selected = v.kind === "home" ? null : v.taskId;
  const list = tasks.value;

  const clearAll = async () => {
    const agreed = await confirmDialog({
      title: "Clear the runs of every task?",
      message: "Finished runs of all tasks in this workspace are deleted with their logs. Runs still in progress stay.",
      confirmLabel: "Clear runs",
      danger: true,
    });
    if (!agreed) return;
    try {
      const r = await taskRunsClear(workspaceId(), null);
      runsFinished.value++;
      showToast("success", `Deleted ${r.deletedRuns} ${r.deletedRuns === 1 ? "run" : "runs"} and ${r.deletedLogs} ${r.deletedLogs === 1 ? "log" : "logs"}.`);
    } catch (e) {
      showToast("error", errorText(e));
    }
  };

  return (
    <div class="tasks-sidebar">
      <div class="tasks-sidebar-head">
        <h2 class="sidebar-title">Tasks</h2>
        <button type="button" class="button tasks-small" onClick={() => void newTask()}>
          New task
        </button>
      </div>
      {tasksError.value && (
        <p class="form-error" role="alert">
          {tasksError.value}
        </p>
      )}
      {list.length === 0 && !tasksError.value && <p class="muted">No tasks yet. A task is a list of commands, uploads and downloads to run on an SSH server.</p>}
      {editor.value?.taskId === null && (
        <div class="tasks-row tasks-row-selected">
          <span class="tasks-row-name tasks-row-new">New task</span>
        </div>
      )}
      <ul class="tasks-list" aria-label="Tasks">
        {list.map((task, index) => (
          <TaskRow
            key={task.id}
            task={task}
            index={index}
            count={list.length}
            selected={task.id === selected}
            dragging={dragId === task.id}
            over={!!dragId && overId === task.id && dragId !== task.id}
            onDragStart={() => setDragId(task.id)}
            onDragEnd={() => {
              setDragId(null);
              setOverId(null);
            }}
            onDragOver={() => setOverId(task.id)}
            onDrop={() => {
              if (dragId) void moveTask(dragId, index);
              setDragId(null);
              setOverId(null);
            }}
          />
        ))}
      </ul>
      {list.length > 1 && <p class="muted tasks-hint">Drag a task, or use its arrows or Alt+↑/↓, to change the order.</p>}
      <div class="tasks-sidebar-foot">
        <button type="button" class="nav-item" onClick={() => void clearAll()} disabled={list.length === 0}>
          Clear finished runs of all tasks
        </button>
      </div>
    </div>
  );
}

interface RowProps {
  task: SshTask;
  index: number;
  count: number;
  selected: boolean;
  dragging: boolean;
  over: boolean;
  onDragStart: () => void;
  onDragEnd: () => void;
  onDragOver: () => void;
  onDrop: () => void;
}

function TaskRow(props: RowProps): JSX.Element {
  const { task, index, count } = props;
  const open = () => void show({ kind: "task", taskId: task.id, tab: view.value.kind === "task" && view.value.tab === "runs" ? "runs" : "steps" });
  const move = (to: number) => {
    void moveTask(task.id, to).then(() => document.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(task.id)}"] .tasks-row-name`)?.focus());
  };
  const duplicate = async () => {
    try {
      const copy = await taskDuplicate(workspaceId(), task.id);
      await loadTasks();
      await show({ kind: "task", taskId: copy.task.id, tab: "steps" });
      showToast("success", `Made “${copy.task.name}”.`);
    } catch (e) {
      showToast("error", errorText(e));
    }
  };
  const remove = async () => {
    const agreed = await confirmDialog({
      title: "Delete the task?",
      message: `“${task.name}” is deleted with its steps, its runs and their logs.`,
      confirmLabel: "Delete",
      danger: true,
    });
    if (!agreed) return;
    try {
      await taskDelete(workspaceId(), task.id);
      if (editor.value?.taskId === task.id) editor.value = null;
      const v = view.value;
      if (v.kind !== "home" && v.taskId === task.id) view.value = { kind: "home" };
      await loadTasks();
      showToast("success", `Deleted “${task.name}”.`);
    } catch (e) {
      showToast("error", deleteRefusalText(task.name, errorText(e)));
    }
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
    e.preventDefault();
    move(index + (e.key === "ArrowUp" ? -1 : 1));
  };
  return (
    <li
      class={`tasks-row ${props.selected ? "tasks-row-selected" : ""} ${props.dragging ? "tasks-row-dragging" : ""} ${props.over ? "tasks-row-over" : ""}`}
      data-task-id={task.id}
      data-task={task.name}
      draggable
      onDragStart={(e) => {
        e.dataTransfer?.setData("text/plain", task.id);
        props.onDragStart();
      }}
      onDragEnd={props.onDragEnd}
      onDragOver={(e) => {
        e.preventDefault();
        props.onDragOver();
      }}
      onDrop={(e) => {
        e.preventDefault();
        props.onDrop();
      }}
    >
      <button type="button" class="tasks-row-name" aria-current={props.selected ? "true" : undefined} onClick={open} onKeyDown={onKeyDown} title={task.description || task.name}>
        {task.name}
      </button>
      <span class="tasks-row-actions">
        <button type="button" class="icon-button" aria-label={`Move ${task.name} up`} title="Move up" disabled={index === 0} onClick={() => move(index - 1)}>
          <Icon name="up" />
        </button>
        <button type="button" class="icon-button" aria-label={`Move ${task.name} down`} title="Move down" disabled={index === count - 1} onClick={() => move(index + 1)}>
          <Icon name="down" />
        </button>
        <button type="button" class="icon-button" aria-label={`Duplicate ${task.name}`} title="Duplicate" onClick={() => void duplicate()}>
          <CopyIcon />
        </button>
        <button type="button" class="icon-button icon-danger" aria-label={`Delete ${task.name}`} title="Delete" onClick={() => void remove()}>
          <Icon name="trash" />
        </button>
      </span>
    </li>
  );
}

function CopyIcon(): JSX.Element {
  return (
    <svg class="icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d="M5.5 5.5h7v7h-7zM3.5 10.5v-7h7" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
