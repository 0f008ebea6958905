// User actions on workspaces and environments, shared by the menus and the palette.

import {
  environmentCreate,
  environmentDelete,
  environmentExport,
  environmentImportPreview,
  environmentSetActive,
  environmentUpdateMetadata,
  environmentsList,
  environmentsReorder,
} from "../native/commands/environments";
import type { EnvironmentExportFormat, EnvironmentImportPreviewReply, Workspace } from "../native/commands/types";
import {
  workspaceCreate,
  workspaceDelete,
  workspaceList,
  workspaceRename,
  workspaceSetDefault,
} from "../native/commands/workspace";
import { dropEnvironmentDrafts } from "../areas/workspace/KeptEnvironment";
import { errorText } from "../native/errors";
import { signal } from "@preact/signals";
import { confirmDialog, confirmDiscard, promptDialog, registerPromptOpener, showToast, toastError } from "../ui/services";
import { focusWhenShown } from "../ui/focus";
import { exportedText } from "../ui/text";
import {
  activeWorkspace,
  applyWorkspaceState,
  environments,
  flushLayout,
  go,
  replaceEnvironment,
  setEnvironments,
  workspaceState,
} from "./store";

const inline = async (run: () => Promise<void>): Promise<string | null> => {
  try {
    await run();
    return null;
  } catch (error) {
    return errorText(error);
  }
};

export async function newWorkspace(typed?: string): Promise<void> {
  if (!(await confirmDiscard())) return;
  await promptDialog({
    id: "new-workspace",
    typed,
    title: "New workspace",
    label: "Name",
    confirmLabel: "Create workspace",
    submit: (name) =>
      inline(async () => {
        await flushLayout();
        const created = await workspaceCreate(name);
        await applyWorkspaceState(await workspaceList());
        showToast("success", `Workspace ${created.name} created.`);
      }),
  });
}

export async function renameWorkspace(workspace: Workspace | null = activeWorkspace.value, typed?: string): Promise<void> {
  if (!workspace) return;
  await promptDialog({
    id: `rename-workspace:${workspace.id}`,
    recordId: workspace.id,
    typed,
    title: "Rename workspace",
    label: "Name",
    initial: workspace.name,
    confirmLabel: "Rename",
    submit: (name) =>
      inline(async () => {
        const renamed = await workspaceRename(workspace.id, name);
        const state = workspaceState.value;
        if (state) {
          workspaceState.value = { ...state, workspaces: state.workspaces.map((w) => (w.id === renamed.id ? renamed : w)) };
        }
      }),
  });
}

export async function deleteWorkspace(workspace: Workspace | null = activeWorkspace.value): Promise<void> {
  if (!workspace) return;
  const agreed = await confirmDialog({
    title: `Delete workspace ${workspace.name}?`,
    message:
      "Its variables, environments, collections, requests, connections and tasks are deleted with it, and its open SSH sessions are closed.",
    confirmLabel: "Delete workspace",
    danger: true,
  });
  if (!agreed) return;
  try {
    if (workspace.id === workspaceState.value?.activeWorkspaceId && !(await confirmDiscard())) return;
    await applyWorkspaceState(await workspaceDelete(workspace.id));
    showToast("success", `Workspace ${workspace.name} deleted.`);
  } catch (error) {
    toastError(error);
  }
}

export async function setDefaultWorkspace(workspace: Workspace | null = activeWorkspace.value): Promise<void> {
  if (!workspace) return;
  try {
    await applyWorkspaceState(await workspaceSetDefault(workspace.id));
    showToast("info", `${workspace.name} opens first from now on.`);
  } catch (error) {
    toastError(error);
  }
}

// ---- environments ----

const workspaceId = () => activeWorkspace.value?.id ?? null;

export async function activateEnvironment(environmentId: string | null): Promise<void> {
  const id = workspaceId();
  if (!id) return;
  try {
    setEnvironments(await environmentSetActive(id, environmentId));
  } catch (error) {
    toastError(error);
  }
}

export async function newEnvironment(typed?: string): Promise<void> {
  const id = workspaceId();
  if (!id) return;
  if (!(await confirmDiscard())) return;
  await promptDialog({
    id: "new-environment",
    typed,
    title: "New environment",
    label: "Name",
    confirmLabel: "Create environment",
    submit: (name) =>
      inline(async () => {
        const created = await environmentCreate(id, name);
        setEnvironments(await environmentsList(id));
        await go({ kind: "workspace", page: "environments", environmentId: created.id }, true);
        // The keyboard lands on the new environment's page, at its name.
        focusWhenShown(() => document.getElementById("env-title"));
      }),
  });
}

export async function renameEnvironment(environmentId: string, typed?: string): Promise<void> {
  const id = workspaceId();
  const env = environments.value.find((e) => e.id === environmentId);
  if (!id || !env) return;
  await promptDialog({
    id: `rename-environment:${env.id}`,
    recordId: env.id,
    typed,
    title: "Rename environment",
    label: "Name",
    initial: env.name,
    confirmLabel: "Rename",
    submit: (name) =>
      inline(async () => {
        replaceEnvironment(await environmentUpdateMetadata(id, env.id, name, env.sortOrder));
      }),
  });
}

// The prompts above, opened again with their typed text after a reload or a new start.
registerPromptOpener("new-workspace", (_id, typed) => newWorkspace(typed));
registerPromptOpener("rename-workspace:", (id, typed) => {
  const workspace = activeWorkspace.peek();
  return workspace && id === `rename-workspace:${workspace.id}` ? renameWorkspace(workspace, typed) : undefined;
});
registerPromptOpener("new-environment", (_id, typed) => newEnvironment(typed));
registerPromptOpener("rename-environment:", (id, typed) => renameEnvironment(id.slice("rename-environment:".length), typed));

export async function moveEnvironment(environmentId: string, delta: number): Promise<void> {
  const id = workspaceId();
  const list = environments.value.map((e) => e.id);
  const from = list.indexOf(environmentId);
  const to = from + delta;
  if (!id || from < 0 || to < 0 || to >= list.length) return;
  list.splice(from, 1);
  list.splice(to, 0, environmentId);
  try {
    setEnvironments(await environmentsReorder(id, list));
  } catch (error) {
    toastError(error);
  }
}

export async function deleteEnvironment(environmentId: string): Promise<void> {
  const id = workspaceId();
  const env = environments.value.find((e) => e.id === environmentId);
  if (!id || !env) return;
  const count = env.variables.length;
  const agreed = await confirmDialog({
    title: `Delete environment ${env.name}?`,
    message: `The environment and its ${count} variable${count === 1 ? "" : "s"} are deleted.`,
    confirmLabel: "Delete environment",
    danger: true,
  });
  if (!agreed) return;
  try {
    setEnvironments(await environmentDelete(id, env.id));
    dropEnvironmentDrafts(id, env.id);
    await go({ kind: "workspace", page: "environments" }, true);
  } catch (error) {
    toastError(error);
  }
}

/** The preview on screen while the user decides on an import. */
export const importPreview = signal<EnvironmentImportPreviewReply | null>(null);

export async function importEnvironment(): Promise<void> {
  const id = workspaceId();
  if (!id) return;
  try {
    const reply = await environmentImportPreview(id);
    if (reply) importPreview.value = reply;
  } catch (error) {
    toastError(error);
  }
}

export async function exportEnvironment(environmentId: string, format: EnvironmentExportFormat): Promise<void> {
  const id = workspaceId();
  if (!id) return;
  try {
    const result = await environmentExport(id, environmentId, format);
    if (result.saved) {
      const name = format === "postman" ? "The Postman environment" : "The environment";
      showToast("success", exportedText(name, result.blanked));
    }
  } catch (error) {
    toastError(error);
  }
}
