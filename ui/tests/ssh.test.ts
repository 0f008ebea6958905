// The SSH commands send the exact names and argument shapes the handlers read.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import * as ssh from "../src/native/commands/ssh";
import { createChannel } from "../src/native/index";

const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
type Ipc = (envelope: unknown) => void;

before(() => {
  (globalThis as unknown as { window: unknown }).window = {
    webkit: { messageHandlers: { ostrel: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } },
  };
});

async function sent(call: () => Promise<unknown>) {
  const before = posted.length;
  const pending = call();
  const message = posted[before]!;
  const ipc = (globalThis as unknown as { window: { __ostrelIpc: Ipc } }).window.__ostrelIpc;
  ipc({ kind: "reply", id: message.id, ok: true, value: null });
  await pending;
  return { cmd: message.cmd, args: message.args };
}

describe("SSH commands", () => {
  it("wrap a record in input where the handler reads one", async () => {
    const w = "w";
    const s = "s";
    const transfer = { workspaceId: w, sessionId: s, localPath: "/tmp/a", remotePath: "/r/a", overwrite: true };
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => ssh.connectionsList(w), "ssh_connections_list", { workspaceId: w }],
      [() => ssh.hostKeyGet(w, "h", 22), "ssh_host_key_get", { input: { workspaceId: w, host: "h", port: 22 } }],
      [() => ssh.hostKeyList(w), "ssh_host_key_list", { workspaceId: w }],
      [() => ssh.knownHostsExport(w), "ssh_known_hosts_export", { input: { workspaceId: w } }],
      [() => ssh.knownHostsImport(w, "x"), "ssh_known_hosts_import", { input: { workspaceId: w, content: "x" } }],
      [
        () => ssh.sessionConnect(w, "c", { cols: 80, rows: 24 }),
        "ssh_session_connect",
        { input: { workspaceId: w, connectionId: "c", cols: 80, rows: 24, secret: null } },
      ],
      [
        () => ssh.sessionResize(w, s, 100, 30),
        "ssh_session_resize",
        { input: { workspaceId: w, sessionId: s, cols: 100, rows: 30 } },
      ],
      [() => ssh.sessionsList(w), "ssh_sessions_list", { workspaceId: w }],
      [() => ssh.sessionLogExport(w, s), "ssh_session_log_export", { input: { workspaceId: w, sessionId: s } }],
      [
        () => ssh.commandHistoryList({ workspaceId: w, search: "ls" }),
        "ssh_command_history_list",
        { query: { workspaceId: w, search: "ls" } },
      ],
      [() => ssh.sftpOpen(w, s), "ssh_sftp_open", { input: { workspaceId: w, sessionId: s } }],
      [
        () => ssh.sftpRename(w, s, "/a", "/b"),
        "ssh_sftp_rename",
        { input: { workspaceId: w, sessionId: s, oldPath: "/a", newPath: "/b" } },
      ],
      [
        () => ssh.sftpDelete(w, s, "/a", true),
        "ssh_sftp_delete",
        { input: { workspaceId: w, sessionId: s, path: "/a", isDirectory: true } },
      ],
      [() => ssh.sftpUpload(transfer), "ssh_sftp_upload", { input: transfer }],
      [() => ssh.sftpDownload(transfer), "ssh_sftp_download", { input: transfer }],
      [
        () => ssh.sftpCancelTransfer(w, "t"),
        "ssh_sftp_cancel_transfer",
        { input: { workspaceId: w, transferId: "t" } },
      ],
      [() => ssh.tasksList(w), "ssh_tasks_list", { workspaceId: w }],
      [() => ssh.tasksReorder(w, ["b", "a"]), "ssh_tasks_reorder", { input: { workspaceId: w, taskIds: ["b", "a"] } }],
      [() => ssh.taskGet(w, "t"), "ssh_task_get", { workspaceId: w, taskId: "t" }],
      [() => ssh.taskDelete(w, "t"), "ssh_task_delete", { workspaceId: w, taskId: "t" }],
      [
        () => ssh.taskRun({ workspaceId: w, taskId: "t", inputs: { who: "x" } }),
        "ssh_task_run",
        { input: { workspaceId: w, taskId: "t", inputs: { who: "x" } } },
      ],
      [() => ssh.taskRunCancel(w, "r"), "ssh_task_run_cancel", { input: { workspaceId: w, runId: "r" } }],
      [() => ssh.taskRunLogRead(w, "r"), "ssh_task_run_log_read", { workspaceId: w, runId: "r" }],
      [() => ssh.taskRunsClear(w, null), "ssh_task_runs_clear", { input: { workspaceId: w, taskId: null } }],
    ];
    for (const [call, cmd, args] of cases) {
      assert.deepEqual(await sent(call), { cmd, args }, cmd);
    }
  });

  it("register the output channels by reference", async () => {
    const channel = createChannel(() => undefined);
    for (const [register, cmd] of [
      [ssh.registerSftpTransferChannel, "ssh_register_sftp_transfer_channel"],
      [ssh.registerTaskRunChannel, "ssh_register_task_run_channel"],
    ] as const) {
      assert.deepEqual(await sent(() => register(channel.ref)), { cmd, args: { channel: { __channel: channel.id } } });
    }
  });
});
