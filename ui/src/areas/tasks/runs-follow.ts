// A task's runs follow other writers run by run: the runs a batch names are read by id, those
// of other tasks left out.

import { taskRunsOf, type SshTaskRun } from "../../native/commands/ssh";
import { latestStartFirst } from "../../ui/follow-by-id";
import type { ShownList } from "../connections/follow-shown";

/** The runs of the task, the latest start first. */
export const taskRunsShown = (taskId: string): ShownList<SshTaskRun> => ({
  entityTypes: ["sshTaskRun"],
  readOf: (workspaceId, ids) => taskRunsOf(workspaceId, taskId, ids),
  before: latestStartFirst,
});
