// The task editor: name, description, the default SSH connection and the steps (command,
// upload, download) with the inputs they ask for. Problems are shown at their field, both
// the page's own checks and the program's refusals. Ctrl+S saves.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { openDialog, saveDialog } from "../../native/commands/db";
import { taskGet, taskSave, type SshTaskSaveInput, type SshTaskStepType } from "../../native/commands/ssh";
import { errorText, NativeError } from "../../native/errors";
import { changedNotice } from "../../ui/merge";
import { Icon } from "../../ui/icons";
import { confirmDialog, editorHooks, showToast } from "../../ui/services";
import { readAgain } from "../connections/follow";
import {
  STEP_TYPES,
  draftFromDetail,
  draftInputs,
  draftKey,
  fieldOfRefusal,
  inputFromDraft,
  mergedTask,
  moveItem,
  newDraft,
  newStep,
  taskBase,
  taskChanges,
  validateDraft,
  type StepDraft,
  type TaskDraft,
} from "./tasks-model";
import { formDrafts } from "../../ui/form-drafts";
import { connections, editor, editorDirty, editorSaves, followOpenTask, keptTask, taskDraftKey, loadTasks, show, view, workspaceId, type EditorState } from "./tasks-store";

export function TaskEditor({ taskId }: { taskId: string | null }): JSX.Element {
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const state = editor.value && editor.value.taskId === taskId ? editor.value : null;

  useEffect(() => {
    if (editor.value && editor.value.taskId === taskId) return;
    // A task typed before (another area, another workspace, a restart) comes back as it was.
    const kept = keptTask(taskId);
    if (kept) {
      editor.value = kept;
      // What became of the stored task meanwhile is said over the typed one.
      void followOpenTask();
      return;
    }
    if (taskId === null) {
      const draft = newDraft(connections.value[0]?.id ?? "");
      editor.value = { taskId: null, draft, savedKey: draftKey(draft), errors: {}, checked: false, refusal: null };
      return;
    }
    let live = true;
    taskGet(workspaceId(), taskId).then(
      (detail) => {
        if (!live) return;
        const draft = draftFromDetail(detail);
        editor.value = { taskId, draft, savedKey: draftKey(draft), errors: {}, checked: false, refusal: null };
      },
      (e: unknown) => live && setLoadError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [taskId]);

  /**
   * Saves the form: over the stored task as read ("save": a task changed elsewhere since is not
   * written over; once marked, only the form's own changes are written onto it), over the
   * stored task whatever changed ("over"), or as a new task ("new").
   */
  const save = async (mode: SaveMode = "save") => {
    const current = editor.value;
    if (!current || current.taskId !== taskId || busy) return;
    const errors = validateDraft(current.draft);
    if (Object.keys(errors).length > 0) {
      editor.value = { ...current, errors, checked: true, refusal: null };
      focusFirstError();
      return;
    }
    setBusy(true);
    editorSaves.started++;
    editorSaves.running++;
    const ws = workspaceId();
    // Marked on the form as it is now: what was typed meanwhile stays.
    const mark = (change: Partial<EditorState>) => {
      const now = editor.peek();
      if (now && now.taskId === current.taskId) editor.value = { ...now, ...change, refusal: null };
    };
    // A task deleted elsewhere is saved as a new one, its steps with it.
    const asNew = mode === "new" || current.elsewhere === "deleted";
    try {
      let input = inputFromDraft(current.draft, ws);
      let base: SshTaskSaveInput | null = null;
      if (asNew) {
        input = { ...input, id: null, steps: input.steps.map((s) => ({ ...s, id: null })) };
      } else if (current.taskId) {
        // The stored task, which the save must find as read: the program refuses it otherwise.
        const detail = await readAgain(() => taskGet(ws, current.taskId!));
        if (detail === null) return mark({ elsewhere: "deleted", changed: undefined, conflicts: undefined });
        if (detail === undefined) return mark({ refusal: "The stored task could not be read. Try again." });
        const stored = draftFromDetail(detail);
        base = taskBase(detail);
        if (mode === "save" && draftKey(stored) !== current.savedKey) {
          const changed = taskChanges(current.savedKey, stored);
          // First said, then saved: the person's own changes only, onto what is stored.
          if (current.elsewhere !== "changed") return mark({ elsewhere: "changed", changed, conflicts: undefined });
          const merged = mergedTask(current.savedKey, current.draft, stored, ws);
          if ("conflicts" in merged) return mark({ changed, conflicts: merged.conflicts });
          input = merged.input;
        }
      }
      const saved = await taskSave(input, base);
      // A new task's slot is empty again once it is stored, and so is a deleted one's.
      if (taskId === null || asNew) formDrafts.drop(ws, taskDraftKey(taskId));
      const draft = draftFromDetail(saved);
      // Keep the local keys, so the step cards stay where they are on screen.
      draft.steps.forEach((s, i) => (s.key = current.draft.steps[i]?.key ?? s.key));
      editor.value = { taskId: saved.task.id, draft, savedKey: draftKey(draft), errors: {}, checked: false, refusal: null };
      await loadTasks();
      if (taskId === null || asNew) view.value = { kind: "task", taskId: saved.task.id, tab: "steps" };
      showToast("success", `Saved “${saved.task.name}”.`);
    } catch (e) {
      if (e instanceof NativeError && e.code === "ROW_CONFLICT" && current.taskId) {
        // Written elsewhere between the read and the save: said like any change elsewhere.
        const detail = await readAgain(() => taskGet(ws, current.taskId!));
        const changed = detail ? taskChanges(current.savedKey, draftFromDetail(detail)) : undefined;
        return mark({ elsewhere: "changed", changed, conflicts: undefined });
      }
      const message = errorText(e);
      const field = fieldOfRefusal(message, current.draft);
      const latest = editor.value ?? current;
      editor.value = field ? { ...latest, errors: { [field]: message }, refusal: null } : { ...latest, errors: {}, refusal: message };
      if (field) focusFirstError();
    } finally {
      editorSaves.running--;
      setBusy(false);
    }
  };

  useEffect(() => {
    const hooks = { isDirty: () => editorDirty(), save: () => void save() };
    editorHooks.isDirty = hooks.isDirty;
    editorHooks.save = hooks.save;
    editorHooks.kept = true;
    return () => {
      if (editorHooks.isDirty === hooks.isDirty) {
        editorHooks.isDirty = null;
        editorHooks.kept = false;
      }
      if (editorHooks.save === hooks.save) editorHooks.save = null;
    };
  });

  if (loadError) {
    return (
      <p class="form-error" role="alert">
        {loadError}
      </p>
    );
  }
  if (!state) return <p class="muted">Loading…</p>;
  return <EditorForm state={state} busy={busy} onSave={(mode) => void save(mode)} />;
}

function focusFirstError(): void {
  // Someone who has typed on, or moved to a field, since the refusal keeps the focus there.
  let movedOn = false;
  const moved = () => (movedOn = true);
  document.addEventListener("input", moved, true);
  document.addEventListener("focusin", moved, true);
  requestAnimationFrame(() => {
    document.removeEventListener("input", moved, true);
    document.removeEventListener("focusin", moved, true);
    if (!movedOn) document.querySelector<HTMLElement>(".task-form [aria-invalid='true']")?.focus();
  });
}

function update(change: (d: TaskDraft) => TaskDraft): void {
  const current = editor.value;
  if (!current) return;
  const draft = change(current.draft);
  editor.value = { ...current, draft, errors: current.checked ? validateDraft(draft) : current.errors };
}

function updateStep(key: string, change: Partial<StepDraft>): void {
  update((d) => ({ ...d, steps: d.steps.map((s) => (s.key === key ? { ...s, ...change } : s)) }));
}

function FieldError({ id, message }: { id: string; message: string | undefined }): JSX.Element | null {
  if (!message) return null;
  return (
    <span class="field-error" id={id} role="alert">
      {message}
    </span>
  );
}

/** Props that tie an input to its error text. */
function invalid(errors: Record<string, string>, key: string): { "aria-invalid"?: "true"; "aria-describedby"?: string } {
  return errors[key] ? { "aria-invalid": "true", "aria-describedby": `err-${key}` } : {};
}

type SaveMode = "save" | "over" | "new";

function EditorForm({ state, busy, onSave }: { state: EditorState; busy: boolean; onSave: (mode?: SaveMode) => void }): JSX.Element {
  const { draft, errors } = state;
  const inputs = draftInputs(draft);
  const dirty = editorDirty(state);
  const revert = async () => {
    if (!state.taskId) {
      const fresh = newDraft(connections.value[0]?.id ?? "");
      editor.value = { ...state, draft: fresh, errors: {}, checked: false, refusal: null };
      return;
    }
    try {
      const detail = await taskGet(workspaceId(), state.taskId);
      const fresh = draftFromDetail(detail);
      editor.value = { taskId: state.taskId, draft: fresh, savedKey: draftKey(fresh), errors: {}, checked: false, refusal: null };
    } catch (e) {
      showToast("error", errorText(e));
    }
  };
  const addStep = (type: SshTaskStepType) => {
    update((d) => ({ ...d, steps: [...d.steps, newStep(type)] }));
    requestAnimationFrame(() => {
      const cards = document.querySelectorAll<HTMLElement>(".task-step");
      cards[cards.length - 1]?.querySelector<HTMLElement>("textarea, input[name=localPath], input[name=remotePath]")?.focus();
    });
  };
  // The typed work of a task deleted elsewhere goes only once the person agrees.
  const discardTyped = async () => {
    const agreed = await confirmDialog({
      title: `Discard the changes to “${draft.name.trim() || "Task"}”?`,
      message: "The task was deleted elsewhere: what was typed for it is lost.",
      confirmLabel: "Discard my changes",
      danger: true,
    });
    if (!agreed || editor.peek()?.taskId !== state.taskId) return;
    if (state.taskId) formDrafts.drop(workspaceId(), taskDraftKey(state.taskId));
    editor.value = null;
    view.value = { kind: "home" };
  };
  const boundGone = !!draft.defaultConnectionId && !connections.value.some((c) => c.id === draft.defaultConnectionId);

  return (
    <form
      class="form task-form"
      aria-label="Task"
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      {state.elsewhere === "deleted" && (
        <div class="notice notice-warning task-elsewhere" role="status" data-elsewhere="deleted">
          <span>This task was deleted elsewhere. Your changes are kept: save them as a new task, or discard them.</span>
          <button type="button" class="button button-small" onClick={() => void discardTyped()}>
            Discard my changes
          </button>
        </div>
      )}
      {state.elsewhere === "changed" && (
        <div class="notice notice-warning task-elsewhere" role="status" data-elsewhere="changed" data-conflicts={state.conflicts?.join(",") || undefined}>
          <span>{changedNotice("task", state.changed, state.conflicts)}</span>
          <span class="toolbar">
            <button type="button" class="button button-small" onClick={() => onSave("over")}>
              Save mine over it
            </button>
            <button type="button" class="button button-small" onClick={() => void revert()}>
              Load the stored version
            </button>
            <button type="button" class="button button-small" onClick={() => onSave("new")}>
              Save as a new task
            </button>
          </span>
        </div>
      )}
      <div class="task-fields">
        <label class="field">
          <span class="field-label">Name</span>
          <input class="input" name="name" value={draft.name} onInput={(e) => update((d) => ({ ...d, name: e.currentTarget.value }))} {...invalid(errors, "name")} />
          <FieldError id="err-name" message={errors["name"]} />
        </label>
        <label class="field">
          <span class="field-label">Runs on</span>
          <select
            class="input"
            name="defaultConnectionId"
            value={draft.defaultConnectionId}
            onChange={(e) => update((d) => ({ ...d, defaultConnectionId: e.currentTarget.value }))}
            {...invalid(errors, "connection")}
          >
            <option value="">Chosen when it runs</option>
            {connections.value.map((c) => (
              <option value={c.id}>
                {c.name} ({c.username ? `${c.username}@` : ""}
                {c.host}:{c.port})
              </option>
            ))}
            {boundGone && <option value={draft.defaultConnectionId}>Deleted connection</option>}
          </select>
          <FieldError id="err-connection" message={errors["connection"]} />
        </label>
        <label class="field task-field-wide">
          <span class="field-label">Description</span>
          <textarea class="input" name="description" rows={2} value={draft.description} onInput={(e) => update((d) => ({ ...d, description: e.currentTarget.value }))} {...invalid(errors, "description")} />
          <FieldError id="err-description" message={errors["description"]} />
        </label>
      </div>

      <h2 class="section-title">Steps</h2>
      <FieldError id="err-steps" message={errors["steps"]} />
      {draft.steps.length === 0 && <p class="muted">No steps. Add a command, an upload or a download.</p>}
      <ol class="task-steps">
        {draft.steps.map((step, index) => (
          <StepCard key={step.key} step={step} index={index} count={draft.steps.length} errors={errors} />
        ))}
      </ol>
      <div class="toolbar task-add">
        <span class="muted">Add a step:</span>
        {STEP_TYPES.map((t) => (
          <button type="button" class="button tasks-small" onClick={() => addStep(t.type)}>
            <Icon name="plus" /> {t.label}
          </button>
        ))}
      </div>

      <div class="task-inputs" aria-live="polite">
        <span class="field-label">Inputs</span>
        {"error" in inputs ? (
          <span class="field-error">{inputs.error}</span>
        ) : inputs.inputs.length === 0 ? (
          <span class="muted">None. Write {"{{name}}"} in a command or a path to ask for a value when the task runs.</span>
        ) : (
          <>
            {inputs.inputs.map((name) => (
              <code class="task-input-chip mono">{name}</code>
            ))}
            <span class="muted">asked for when the task runs; a variable of the same name fills it in.</span>
          </>
        )}
      </div>

      {state.refusal && (
        <p class="form-error" role="alert">
          {state.refusal}
        </p>
      )}
      <div class="toolbar task-save-bar">
        <button type="submit" class="button button-primary" aria-disabled={busy ? "true" : undefined}>
          Save
        </button>
        <button type="button" class="button" onClick={() => void revert()} disabled={!dirty || busy}>
          Revert
        </button>
        {state.taskId && (
          <button type="button" class="button" onClick={() => void show({ kind: "task", taskId: state.taskId!, tab: "runs" })}>
            Run…
          </button>
        )}
        <span class="toolbar-spacer" />
        <span class="muted">
          <kbd>Ctrl</kbd>+<kbd>S</kbd> saves
        </span>
      </div>
    </form>
  );
}

function StepCard({ step, index, count, errors }: { step: StepDraft; index: number; count: number; errors: Record<string, string> }): JSX.Element {
  const label = STEP_TYPES.find((t) => t.type === step.stepType)?.label ?? step.stepType;
  const k = (field: string) => `${step.key}.${field}`;
  const set = (change: Partial<StepDraft>) => updateStep(step.key, change);
  const move = (to: number) => update((d) => ({ ...d, steps: [...moveItem(d.steps, index, to)] }));
  const remove = () => update((d) => ({ ...d, steps: d.steps.filter((s) => s.key !== step.key) }));
  const pickLocal = async () => {
    const path =
      step.stepType === "upload"
        ? await openDialog("File to upload").catch(() => null)
        : await saveDialog("Save the downloaded file as", step.localPath || (step.remotePath.split("/").pop() ?? ""), []).catch(() => null);
    if (path) set({ localPath: path });
  };
  const text = (field: "workingDirectory" | "timeoutSeconds" | "localPath" | "remotePath", title: string, extra: JSX.Element | null = null, placeholder = "") => (
    <label class={`field ${field === "localPath" || field === "remotePath" ? "task-field-wide" : ""}`}>
      <span class="field-label">{title}</span>
      <span class="task-field-row">
        <input
          class="input mono"
          name={field}
          value={step[field]}
          placeholder={placeholder}
          inputMode={field === "timeoutSeconds" ? "numeric" : undefined}
          onInput={(e) => set({ [field]: e.currentTarget.value })}
          {...invalid(errors, k(field))}
        />
        {extra}
      </span>
      <FieldError id={`err-${k(field)}`} message={errors[k(field)]} />
    </label>
  );
  const chooser = (
    <button type="button" class="button" onClick={() => void pickLocal()}>
      Choose…
    </button>
  );
  return (
    <li class={`task-step ${step.enabled ? "" : "task-step-off"}`} data-step={index} data-step-type={step.stepType}>
      <div class="task-step-head">
        <span class="task-step-num" aria-hidden="true">
          {index + 1}
        </span>
        <span class={`task-step-type task-type-${step.stepType}`}>{label}</span>
        <input
          class="input task-step-name"
          name="stepName"
          aria-label={`Name of step ${index + 1}`}
          placeholder={`${label} ${index + 1}`}
          value={step.name}
          onInput={(e) => set({ name: e.currentTarget.value })}
          {...invalid(errors, k("name"))}
        />
        <label class="tasks-check">
          <input type="checkbox" name="enabled" checked={step.enabled} onChange={(e) => set({ enabled: e.currentTarget.checked })} /> Enabled
        </label>
        <button type="button" class="icon-button" aria-label={`Move step ${index + 1} up`} title="Move up" disabled={index === 0} onClick={() => move(index - 1)}>
          <Icon name="up" />
        </button>
        <button type="button" class="icon-button" aria-label={`Move step ${index + 1} down`} title="Move down" disabled={index === count - 1} onClick={() => move(index + 1)}>
          <Icon name="down" />
        </button>
        <button type="button" class="icon-button icon-danger" aria-label={`Remove step ${index + 1}`} title="Remove" onClick={remove}>
          <Icon name="trash" />
        </button>
      </div>
      <FieldError id={`err-${k("name")}`} message={errors[k("name")]} />
      <div class="task-step-body">
        {step.stepType === "command" ? (
          <>
            <label class="field task-field-wide">
              <span class="field-label">Command</span>
              <textarea
                class="input mono task-command"
                name="command"
                rows={Math.min(8, Math.max(2, step.command.split("\n").length))}
                spellcheck={false}
                value={step.command}
                placeholder="echo {{message}}"
                onInput={(e) => set({ command: e.currentTarget.value })}
                {...invalid(errors, k("command"))}
              />
              <FieldError id={`err-${k("command")}`} message={errors[k("command")]} />
            </label>
            {text("workingDirectory", "Working folder", null, "the login folder")}
            {text("timeoutSeconds", "Time limit (seconds)")}
            <label class="tasks-check task-field-check">
              <input type="checkbox" name="continueOnError" checked={step.continueOnError} onChange={(e) => set({ continueOnError: e.currentTarget.checked })} /> Go on when it fails
            </label>
          </>
        ) : step.stepType === "upload" ? (
          <>
            {text("localPath", "File on this computer", chooser)}
            {text("remotePath", "Path on the server")}
            <label class="tasks-check task-field-check">
              <input type="checkbox" name="overwrite" checked={step.overwrite} onChange={(e) => set({ overwrite: e.currentTarget.checked })} /> Replace a file that is there
            </label>
          </>
        ) : (
          <>
            {text("remotePath", "File on the server")}
            {text("localPath", "Save as on this computer", chooser)}
            <label class="tasks-check task-field-check">
              <input type="checkbox" name="overwrite" checked={step.overwrite} onChange={(e) => set({ overwrite: e.currentTarget.checked })} /> Replace a file that is there
            </label>
          </>
        )}
      </div>
    </li>
  );
}
