// An environment deleted elsewhere while its variables were typed: the typed rows stay on
// screen, as they were typed, until they are saved as a new environment or discarded.

import type { JSX } from "preact";
import type { FormDraft } from "../../ui/form-drafts";
import { environmentCreate, environmentVariablesReplace } from "../../native/commands/environments";
import type { WorkspaceVariableInput } from "../../native/records/generated";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { confirmDialog } from "../../ui/services";
import { useAction } from "../../ui/use-action";

/** A typed row as the drafts keep it; a secret's value typed before a restart is not kept. */
export interface KeptEnvironmentRow {
  key: string;
  value?: string;
  isSecret?: boolean;
  enabled?: boolean;
  isEnabled?: boolean;
}

/** The variables a new environment is made with from the kept rows (rows without a key left out). */
export function keptEnvironmentInputs(rows: readonly KeptEnvironmentRow[]): WorkspaceVariableInput[] {
  return rows
    .filter((r) => r.key.trim() !== "")
    .map((r, index) => ({
      key: r.key,
      value: r.value ?? "",
      isSecret: r.isSecret === true,
      isEnabled: r.isEnabled ?? r.enabled ?? true,
      sortOrder: index,
    }));
}

/** An environment deleted here: what was typed for it in either editor goes with it. */
export function dropEnvironmentDrafts(workspaceId: string, environmentId: string): void {
  formDrafts.drop(workspaceId, formDraftKey("environment", environmentId));
  formDrafts.drop(workspaceId, formDraftKey("api-environment", environmentId));
}

/** The typed drafts of that editor whose environment is no longer in `live` (deleted elsewhere). */
export function keptOfDeleted(workspaceId: string, editor: "environment" | "api-environment", live: ReadonlySet<string>): FormDraft[] {
  return formDrafts.list(workspaceId).filter((d) => d.editor === editor && d.recordId !== null && !live.has(d.recordId));
}

/** Where the typed changes of deleted environments can be found again: one line each. */
export function KeptOfDeletedList(props: { drafts: readonly FormDraft[]; show: (environmentId: string) => void }): JSX.Element | null {
  if (props.drafts.length === 0) return null;
  return (
    <ul class="kept-environments" aria-label="Typed changes of deleted environments">
      {props.drafts.map((d) => (
        <li key={d.recordId} class="notice notice-warning">
          <span>{d.title} was deleted elsewhere; your changes to it are kept.</span>
          <button type="button" class="button button-small" onClick={() => props.show(d.recordId ?? "")}>
            Show
          </button>
        </li>
      ))}
    </ul>
  );
}

export function KeptEnvironment(props: {
  workspaceId: string;
  /** The drafts' key of the typed rows. */
  draftKey: string;
  /** The name it had (or was typed). */
  name: string;
  rows: readonly KeptEnvironmentRow[];
  /** After a save (the new environment's id) or a discard (null). */
  done: (createdId: string | null) => void | Promise<void>;
}): JSX.Element {
  const { busy, error, run } = useAction();
  const inputs = keptEnvironmentInputs(props.rows);
  const saveAsNew = () =>
    run(async () => {
      const created = await environmentCreate(props.workspaceId, props.name.trim() || "Environment");
      await environmentVariablesReplace(props.workspaceId, created.id, inputs);
      formDrafts.drop(props.workspaceId, props.draftKey);
      await props.done(created.id);
    });
  const discard = async () => {
    const agreed = await confirmDialog({
      title: `Discard the changes to ${props.name}?`,
      message: "The variables typed for the deleted environment are lost.",
      confirmLabel: "Discard my changes",
      danger: true,
    });
    if (!agreed) return;
    formDrafts.drop(props.workspaceId, props.draftKey);
    await props.done(null);
  };
  return (
    <section class="kept-environment" aria-labelledby="kept-env-title">
      <h1 id="kept-env-title" class="page-title" tabIndex={-1}>
        {props.name}
      </h1>
      <div class="notice notice-warning" role="status">
        <span>This environment was deleted elsewhere. Your changes are kept: save them as a new environment, or discard them.</span>
      </div>
      <table class="kv-table" aria-label={`Typed variables of ${props.name}`}>
        <tbody>
          {props.rows.map((r, index) => (
            <tr key={index}>
              <td>{r.key}</td>
              <td>{r.isSecret === false ? (r.value ?? "") : r.value ? "••••••" : "(secret value not kept)"}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <div class="toolbar">
        <button type="button" class="button button-primary" disabled={busy} onClick={() => void saveAsNew()} data-autofocus>
          Save as a new environment
        </button>
        <button type="button" class="button" disabled={busy} onClick={() => void discard()}>
          Discard
        </button>
      </div>
    </section>
  );
}
