// The rename a conflict card advises, done from the card: this computer's record of a kind whose
// name (or key) is unique takes its new name through its own command; the rest of it stays.
import { apiCollectionRename } from "../../native/commands/api";
import { environmentsList, environmentUpdateMetadata, environmentVariableUpdate } from "../../native/commands/environments";
import { type WorkspaceVariableInput, workspaceVariableUpdate, workspaceVariablesList } from "../../native/commands/variables";
import { workspaceRename } from "../../native/commands/workspace";
import type { RenameAdvice } from "./cloud-sync-model";

// A variable as it is, under another key.
function renamedInput(v: WorkspaceVariableInput, key: string): WorkspaceVariableInput {
  return { key, value: v.value, isSecret: v.isSecret, isEnabled: v.isEnabled, description: v.description, sortOrder: v.sortOrder };
}

const GONE = "The record to rename is no longer on this computer; sync again to see the conflict as it is now.";

export async function renameLocalRecord(workspaceId: string, r: RenameAdvice): Promise<unknown> {
  switch (r.entityType) {
    case "workspaceVariable": {
      const v = (await workspaceVariablesList(workspaceId)).find((x) => x.id === r.entityId);
      if (!v) throw new Error(GONE);
      return workspaceVariableUpdate(workspaceId, v.id, renamedInput(v, r.to));
    }
    case "workspaceEnvironmentVariable": {
      for (const env of await environmentsList(workspaceId)) {
        const v = env.variables.find((x) => x.id === r.entityId);
        if (!v) continue;
        return environmentVariableUpdate(workspaceId, env.id, v.id, renamedInput(v, r.to));
      }
      throw new Error(GONE);
    }
    case "workspaceEnvironment": {
      const env = (await environmentsList(workspaceId)).find((x) => x.id === r.entityId);
      if (!env) throw new Error(GONE);
      return environmentUpdateMetadata(workspaceId, env.id, r.to, env.sortOrder);
    }
    case "apiCollection":
      return apiCollectionRename(workspaceId, r.entityId, r.to);
    case "workspace":
      return workspaceRename(r.entityId, r.to);
    default:
      throw new Error("This kind of record has no name to change here.");
  }
}
