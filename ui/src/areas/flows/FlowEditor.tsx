// The definition editor: the flow as JSON beside the list of its steps (kind, target,
// references), each with the problems found in it; a form that adds a step; save with the
// revision the editor started from.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { flowDelete, flowGet, flowSave, type FlowDefinition } from "../../native/commands/flows";
import { NativeError, errorText } from "../../native/errors";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { focusWhenShown } from "../../ui/focus";
import { useKeptForm } from "../../ui/kept-form";
import { confirmDialog, editorHooks, showToast } from "../../ui/services";
import { CodeEditor } from "../api/LazyCodeEditor";
import {
  ARGUMENT_TEMPLATES,
  addStep,
  definitionText,
  newDefinition,
  parseJson,
  placeRefusal,
  stepLines,
  stepSummaries,
  validateDefinition,
  type Issue,
  type KnownResources,
} from "./flow-model";
import { flowById, loadFlows, loadResources, resources, show, workspaceId } from "./flows-store";
import { readAgain, useRecordChanges } from "../connections/follow";

/** The revision of a stored definition's text, else the listed flow's, else 0 (a new flow). */
function revisionOf(storedText: string, listed: number | undefined): number {
  const stored = parseJson(storedText);
  const revision = stored.ok && isObject(stored.value) ? stored.value["revision"] : undefined;
  return typeof revision === "number" ? revision : (listed ?? 0);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The definition typed and the stored text it started from, as the drafts keep them. */
interface FlowForm {
  text: string;
  base: string;
}

export function FlowEditor({ flowId, tabId }: { flowId: string | null; tabId: string }): JSX.Element {
  const ws = workspaceId();
  const key = formDraftKey("flow", flowId, tabId);
  const [kept] = useState(() => formDrafts.get<FlowForm>(ws, key)?.value);
  const [text, setText] = useState<string | null>(kept?.text ?? (flowId ? null : definitionText(newDefinition(ws))));
  const [baseline, setBaseline] = useState<string>(kept?.base ?? text ?? "");
  const [loadError, setLoadError] = useState<string | null>(null);
  // A refused save, and the text it was refused for: a refusal placed at a step goes once
  // the text changes.
  const [refusal, setRefusal] = useState<{ issue: Issue; text: string } | null>(null);
  const [conflict, setConflict] = useState(false);
  const [saving, setSaving] = useState(false);
  // What happened to the stored flow elsewhere while the editor holds typed work.
  const [elsewhere, setElsewhere] = useState<"changed" | "deleted" | null>(null);

  const load = async () => {
    if (!flowId) return;
    try {
      const stored = definitionText(await flowGet(workspaceId(), flowId));
      setText(stored);
      setBaseline(stored);
      setLoadError(null);
      setRefusal(null);
      setConflict(false);
      setElsewhere(null);
      void loadFlows();
    } catch (e) {
      setLoadError(errorText(e));
    }
  };
  useEffect(() => {
    // A kept draft is shown as it was typed; its base is the stored text it started from, and
    // what became of the stored flow meanwhile is said over it.
    if (!kept) void load();
    else void follow();
  }, [flowId]);

  const known = resources.value;
  const parsed = useMemo(() => (text === null ? null : parseJson(text)), [text]);
  const definition = parsed?.ok && isObject(parsed.value) ? (parsed.value as unknown as FlowDefinition) : null;
  const issues = useMemo(() => (definition ? validateDefinition(definition, known) : []), [definition, known]);
  const summaries = useMemo(() => (definition ? stepSummaries(definition, known) : []), [definition, known]);
  const lines = useMemo(() => (text ? stepLines(text) : []), [text]);
  const dirty = text !== null && text !== baseline;
  // What is sent: the tab's flow id (empty for a new flow) and the workspace when none is given.
  // A definition typed without its revision is saved over the revision the editor started from.
  // A flow deleted elsewhere is saved as a new one.
  const saveInput = (d: FlowDefinition): FlowDefinition =>
    elsewhere === "deleted"
      ? { ...d, workspaceId: d.workspaceId || workspaceId(), id: "", revision: 0 }
      : {
          ...d,
          workspaceId: d.workspaceId || workspaceId(),
          id: flowId ?? d.id ?? "",
          revision: typeof d.revision === "number" ? d.revision : revisionOf(baseline, flowById(flowId)?.revision),
        };

  // The stored flow changed elsewhere: an editor without typed work shows it as it is now (or,
  // the flow deleted, goes home and says so); typed work stays, with a word of what happened.
  // A save running, or one started since the read, answers for the stored flow itself.
  const saves = useRef(0);
  const latest = useRef({ text, baseline });
  latest.current = { text, baseline };
  const follow = async () => {
    if (!flowId || saving) return;
    const at = saves.current;
    const read = await readAgain(() => flowGet(ws, flowId));
    if (read === undefined) return;
    const stored = read && definitionText(read);
    if (saves.current !== at) return;
    // What is on screen now: the person may have typed while the flow was read.
    const shown = latest.current;
    if (stored === shown.baseline) return setElsewhere(null);
    if (shown.text !== null && shown.text !== shown.baseline) return setElsewhere(stored === null ? "deleted" : "changed");
    setElsewhere(null);
    if (stored === null) {
      formDrafts.drop(ws, key);
      formDrafts.drop(ws, formDraftKey("flow-step", flowId, tabId));
      show({ kind: "home" }, true);
      showToast("info", `The flow “${flowById(flowId)?.name ?? "Flow"}” was deleted.`);
      return;
    }
    setText(stored);
    setBaseline(stored);
  };
  useRecordChanges(["flow"], (changes) => (changes.some((c) => c.entityId === flowId) ? follow() : undefined));

  // Every change of the text is kept in the drafts while it differs from the stored one, in
  // the task of the key that made it (a layout effect): a way out taken at once finds it there.
  // Named as the person sees it: the typed name, else (the text not readable) the stored one.
  const typedName = definition && typeof definition.name === "string" && definition.name.trim() ? definition.name.trim() : null;
  const title = `Flow “${typedName ?? flowById(flowId)?.name ?? (flowId ? "Flow" : "New flow")}”`;
  useLayoutEffect(() => {
    if (text === null) return;
    if (!dirty) return formDrafts.drop(ws, key);
    formDrafts.put<FlowForm>(ws, key, { editor: "flow", recordId: flowId, tabId, title, value: { text, base: baseline } });
  }, [text, baseline, title]);

  const save = async () => {
    if (!definition || saving) return;
    saves.current++;
    setSaving(true);
    setRefusal(null);
    setConflict(false);
    const input = saveInput(definition);
    try {
      const saved = await flowSave(input);
      const stored = definitionText(saved);
      setText(stored);
      setBaseline(stored);
      formDrafts.drop(ws, key);
      const asNew = elsewhere === "deleted";
      // A step half typed in a flow saved as a new record goes along with it.
      if (!flowId || asNew) moveStepForm(ws, formDraftKey("flow-step", flowId, tabId), saved.id, `Flow “${saved.name}”`);
      setElsewhere(null);
      await loadFlows();
      showToast("success", `Saved “${saved.name}” (revision ${saved.revision})`);
      if (!flowId || asNew) show({ kind: "flow", flowId: saved.id, page: "definition" }, true);
    } catch (e) {
      const code = e instanceof NativeError ? e.code : null;
      const message = e instanceof NativeError ? e.message : errorText(e);
      const placed = placeRefusal(code, message, validateDefinition(input, known));
      setRefusal({ issue: placed, text: JSON.stringify(input) });
      setConflict(placed.code === "FLOW_REVISION_CONFLICT");
    } finally {
      setSaving(false);
    }
  };

  useEffect(() => {
    editorHooks.isDirty = () => dirty;
    editorHooks.save = () => void save();
    editorHooks.kept = true;
    return () => {
      editorHooks.isDirty = null;
      editorHooks.save = null;
      editorHooks.kept = false;
    };
  });

  const remove = async () => {
    if (!flowId) return;
    const agreed = await confirmDialog({
      title: "Delete this flow?",
      message: "The definition is removed. Its past runs are kept.",
      confirmLabel: "Delete flow",
      danger: true,
    });
    if (!agreed) return;
    try {
      await flowDelete(workspaceId(), flowId);
      setBaseline(text ?? "");
      formDrafts.drop(ws, key);
      formDrafts.drop(ws, formDraftKey("flow-step", flowId, tabId));
      await loadFlows();
      show({ kind: "home" }, true);
    } catch (e) {
      showToast("error", errorText(e));
    }
  };

  // The stored version in place of the typed text, once the person agrees to lose it; the
  // keyboard goes on in the definition.
  const loadStored = async () => {
    if (dirty) {
      const agreed = await confirmDialog({
        title: "Load the stored version?",
        message: `${title} has changes that are not saved. Loading the stored version discards them.`,
        confirmLabel: "Discard my changes",
        danger: true,
      });
      if (!agreed) return;
    }
    await load();
    focusWhenShown(() => document.querySelector<HTMLElement>("#tab-panel .flow-json-editor .cm-content"));
  };

  // The typed definition goes only once the person agrees, whatever became of the stored flow.
  const discardTyped = async () => {
    if (elsewhere !== "deleted") return loadStored();
    const agreed = await confirmDialog({
      title: `Discard the changes to ${title}?`,
      message: "The flow was deleted elsewhere: the definition typed for it is lost.",
      confirmLabel: "Discard my changes",
      danger: true,
    });
    if (!agreed) return;
    setBaseline(text ?? "");
    setElsewhere(null);
    formDrafts.drop(ws, key);
    formDrafts.drop(ws, formDraftKey("flow-step", flowId, tabId));
    show({ kind: "home" }, true);
  };

  if (loadError) {
    return (
      <section class="page">
        <p class="form-error" role="alert">
          {loadError}
        </p>
      </section>
    );
  }
  if (text === null) return <section class="page muted">Loading…</section>;

  const general = issues.filter((i) => i.step === null);
  const current = refusal && (refusal.issue.step === null || (definition && refusal.text === JSON.stringify(saveInput(definition)))) ? refusal.issue : null;
  const shownRefusal = current && current.step === null ? current : null;
  const format = () => {
    if (parsed?.ok) setText(JSON.stringify(parsed.value, null, 2));
  };
  return (
    <section class="flow-editor" aria-label="Flow definition">
      <div class="flow-editor-bar">
        <h1 class="flow-editor-title">{definition && typeof definition.name === "string" && definition.name.trim() ? definition.name : "Flow"}</h1>
        {definition && <span class="muted">revision {String(definition.revision ?? 0)}</span>}
        {dirty && <span class="flow-dirty">Unsaved changes</span>}
        <span class="toolbar-spacer" />
        <button type="button" class="button" onClick={format} disabled={!parsed?.ok} title="Indent the JSON">
          Format
        </button>
        <button
          type="button"
          class="button button-primary"
          onClick={() => void save()}
          disabled={!definition}
          aria-disabled={saving ? "true" : undefined}
          title="Save (Ctrl+S)"
        >
          {saving ? "Saving…" : "Save"}
        </button>
        {flowId && (
          <button type="button" class="button button-danger-outline" onClick={() => void remove()}>
            Delete
          </button>
        )}
      </div>
      {/* A refused save says the same of a change elsewhere, with its own way out. */}
      {elsewhere && !(elsewhere === "changed" && conflict) && (
        <div class="notice notice-warning flow-elsewhere" role="status" data-elsewhere={elsewhere}>
          <span>
            {elsewhere === "deleted"
              ? "This flow was deleted elsewhere. Your changes are kept: save them as a new flow, or discard them."
              : "This flow was changed elsewhere since you opened it. Save is refused until you load the stored version or put its revision in yours."}
          </span>
          <button type="button" class="button button-small" onClick={() => void discardTyped()}>
            Discard my changes
          </button>
        </div>
      )}
      {shownRefusal && (
        <div class="notice notice-warning flow-refusal" role="alert" data-code={shownRefusal.code}>
          <span>{shownRefusal.message}</span>
          {conflict && (
            <button type="button" class="button button-small" onClick={() => void loadStored()}>
              Load the stored version
            </button>
          )}
        </div>
      )}
      <div class="flow-editor-body">
        <div class="flow-json">
          <CodeEditor value={text} onChange={setText} language="json" label="Flow definition (JSON)" class="flow-json-editor" />
          {parsed && !parsed.ok && (
            <p class="form-error flow-parse-error" role="alert">
              Line {parsed.line}, column {parsed.column}: {parsed.message}
            </p>
          )}
          {definition === null && parsed?.ok && (
            <p class="form-error" role="alert">
              The definition must be a JSON object.
            </p>
          )}
        </div>
        <div class="flow-steps-pane">
          {general.length > 0 && (
            <ul class="flow-issues" aria-label="Problems in the definition">
              {general.map((i) => (
                <li class="flow-issue" data-code={i.code}>
                  {i.message}
                </li>
              ))}
            </ul>
          )}
          <h2 class="section-title section-title-first">Steps</h2>
          <ol class="flow-steps">
            {summaries.map((s, index) => {
              const own = issues.filter((i) => i.step === index);
              const refused = current && current.step === index ? current : null;
              const problems = refused ? [refused, ...own.filter((i) => i.code !== refused.code)] : own;
              return (
                <li class={`flow-step${problems.length ? " flow-step-bad" : ""}`} data-step={s.id}>
                  <div class="flow-step-head">
                    <span class="flow-step-index">{index + 1}</span>
                    <span class={`flow-kind flow-kind-${s.kind.replace(/\s+/g, "-").toLowerCase()}`}>{s.kind}</span>
                    <strong class="flow-step-name">{s.name || s.id}</strong>
                    <span class="muted mono flow-step-id">{s.id}</span>
                    <span class="toolbar-spacer" />
                    {lines[index] !== undefined && <span class="muted flow-step-line">line {lines[index]}</span>}
                  </div>
                  <div class="flow-step-target">{s.target}</div>
                  <div class="flow-step-meta">
                    <span class="muted">{s.then}</span>
                    {s.references.map((r) => (
                      <span class="flow-ref mono">{r}</span>
                    ))}
                  </div>
                  {problems.map((p) => (
                    <p class="flow-step-issue" role="alert" data-code={p.code}>
                      {p.message}
                    </p>
                  ))}
                </li>
              );
            })}
          </ol>
          {definition && (
            <AddStep known={known} onAdd={(next) => setText(definitionText(next))} definition={definition} flowId={flowId} tabId={tabId} flowTitle={title} />
          )}
        </div>
      </div>
    </section>
  );
}

/** Moves the step form typed for a flow onto the record it was saved as. */
function moveStepForm(ws: string, from: string, flowId: string, flowTitle: string): void {
  const typed = formDrafts.get<StepForm>(ws, from);
  if (!typed) return;
  formDrafts.drop(ws, from);
  formDrafts.put<StepForm>(ws, formDraftKey("flow-step", flowId), {
    ...typed,
    recordId: flowId,
    title: stepTitle(typed.value, flowTitle),
  });
}

/** The step form: what it runs (chosen) and what is typed for it. */
interface StepForm {
  kind: "action" | "wait";
  capability: "api" | "database" | "ssh";
  resourceId: string;
  connectionId: string;
  name: string;
  args: string;
  duration: string;
  timeout: string;
}

/** The form as it starts for what is chosen in it: choosing alone is no draft. */
const blankStep = (chosen: Pick<StepForm, "kind" | "capability" | "resourceId" | "connectionId">): StepForm => ({
  ...chosen,
  name: "",
  args: JSON.stringify(ARGUMENT_TEMPLATES[chosen.capability]),
  duration: "1000",
  timeout: "60000",
});

const stepTitle = (f: StepForm, flowTitle: string) => `${f.name.trim() ? `New step “${f.name.trim()}”` : "New step"} of ${flowTitle}`;

const NO_STEP = blankStep({ kind: "action", capability: "api", resourceId: "", connectionId: "" });

function AddStep(props: {
  definition: FlowDefinition;
  known: KnownResources;
  onAdd: (next: FlowDefinition) => void;
  flowId: string | null;
  tabId: string;
  flowTitle: string;
}): JSX.Element {
  const { definition, known, onAdd } = props;
  // What is typed here is kept in the drafts beside the flow's text.
  const [typed, setTyped] = useKeptForm<StepForm>({
    workspaceId: workspaceId(),
    editor: "flow-step",
    recordId: props.flowId,
    slot: props.tabId,
    tabId: props.tabId,
    empty: NO_STEP,
    emptyFor: blankStep,
    title: (f) => stepTitle(f, props.flowTitle),
  });
  const { kind, capability, resourceId, connectionId, name, args, duration, timeout } = typed;
  const set = (next: Partial<StepForm>) => setTyped((f) => ({ ...f, ...next }));
  const setKind = (k: StepForm["kind"]) => set({ kind: k });
  const setResourceId = (id: string) => set({ resourceId: id });
  const setConnectionId = (id: string) => set({ connectionId: id });
  const setName = (n: string) => set({ name: n });
  const setArgs = (a: string) => set({ args: a });
  const setDuration = (d: string) => set({ duration: d });
  const setTimeoutMs = (t: string) => set({ timeout: t });
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void loadResources();
  }, []);

  const choices = (capability === "api" ? known.apiRequests : capability === "database" ? known.databaseConnections : known.sshTasks) ?? [];
  const pickCapability = (c: "api" | "database" | "ssh") => set({ capability: c, resourceId: "", args: JSON.stringify(ARGUMENT_TEMPLATES[c]) });
  const add = (e: Event) => {
    e.preventDefault();
    const parsedArgs = parseJson(args);
    if (kind === "action" && !parsedArgs.ok) {
      setError(`Arguments: ${parsedArgs.message}`);
      return;
    }
    const timeoutMs = Number(timeout);
    const durationMs = Number(duration);
    if (!Number.isInteger(timeoutMs) || (kind === "wait" && !Number.isInteger(durationMs))) {
      setError("Durations are whole milliseconds.");
      return;
    }
    const resource = resourceId || choices[0]?.id || "";
    if (kind === "action" && !resource) {
      setError("Choose what the step uses.");
      return;
    }
    setError(null);
    onAdd(
      addStep(definition, {
        kind,
        name: name.trim(),
        capability,
        resourceId: resource,
        connectionId: connectionId || known.sshConnections?.[0]?.id || null,
        arguments: parsedArgs.ok ? parsedArgs.value : {},
        durationMs,
        timeoutMs,
      }),
    );
    setTyped((f) => blankStep(f));
  };
  return (
    <form class="flow-add" onSubmit={add} aria-label="Add a step">
      <h2 class="section-title">Add a step</h2>
      <div class="flow-add-grid">
        <label class="field">
          <span class="field-label">Kind</span>
          <select class="input" name="stepKind" value={kind} onChange={(e) => setKind(e.currentTarget.value as "action" | "wait")}>
            <option value="action">Action</option>
            <option value="wait">Wait</option>
          </select>
        </label>
        <label class="field">
          <span class="field-label">Name</span>
          <input class="input" name="stepName" value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder="Step name" />
        </label>
        {kind === "action" ? (
          <>
            <label class="field">
              <span class="field-label">Runs</span>
              <select class="input" name="capability" value={capability} onChange={(e) => pickCapability(e.currentTarget.value as "api" | "database" | "ssh")}>
                <option value="api">API request</option>
                <option value="database">SQL statement</option>
                <option value="ssh">SSH task</option>
              </select>
            </label>
            <label class="field">
              <span class="field-label">{capability === "api" ? "Request" : capability === "database" ? "Connection" : "Task"}</span>
              <select class="input" name="resource" value={resourceId || choices[0]?.id || ""} onChange={(e) => setResourceId(e.currentTarget.value)}>
                {choices.length === 0 && <option value="">None in this workspace</option>}
                {choices.map((c) => (
                  <option value={c.id}>{c.name}</option>
                ))}
              </select>
            </label>
            {capability === "ssh" && (
              <label class="field">
                <span class="field-label">On connection</span>
                <select class="input" name="sshConnection" value={connectionId || known.sshConnections?.[0]?.id || ""} onChange={(e) => setConnectionId(e.currentTarget.value)}>
                  {(known.sshConnections ?? []).map((c) => (
                    <option value={c.id}>{c.name}</option>
                  ))}
                </select>
              </label>
            )}
            <label class="field flow-add-args">
              <span class="field-label">Arguments (JSON)</span>
              <input class="input mono" name="arguments" value={args} onInput={(e) => setArgs(e.currentTarget.value)} spellcheck={false} />
            </label>
          </>
        ) : (
          <label class="field">
            <span class="field-label">Wait (ms)</span>
            <input class="input" name="durationMs" inputMode="numeric" value={duration} onInput={(e) => setDuration(e.currentTarget.value)} />
          </label>
        )}
        <label class="field">
          <span class="field-label">Timeout (ms)</span>
          <input class="input" name="timeoutMs" inputMode="numeric" value={timeout} onInput={(e) => setTimeoutMs(e.currentTarget.value)} />
        </label>
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <button type="submit" class="button">
        Add step
      </button>
    </form>
  );
}
