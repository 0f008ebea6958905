import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { SftpFileEntry, SftpTransferState } from "../src/native/commands/ssh";
import {
  applyTransferState,
  childPath,
  formatBytes,
  parentPath,
  sortEntries,
  transferPercent,
} from "../src/areas/ssh/sftp-model";

const entry = (name: string, kind: string, size = 0, modifiedAt: string | null = null): SftpFileEntry => ({
  name,
  path: `/d/${name}`,
  kind,
  size,
  modifiedAt,
  permissions: null,
  linkTarget: null,
});
const entries = [
  entry("file10.txt", "file", 5, "2026-01-03T00:00:00+00:00"),
  entry("b-dir", "directory"),
  entry("file9.txt", "file", 50, null),
  entry("A-dir", "directory"),
  entry("same.txt", "file", 5, "2026-01-01T00:00:00+00:00"),
];
const order = (key: "name" | "size" | "modifiedAt", dir: "asc" | "desc") =>
  sortEntries(entries, key, dir).map((e) => e.name);

const state = (id: string, status: SftpTransferState["status"], startedAt: string, done = 0): SftpTransferState => ({
  transferId: id,
  workspaceId: "w",
  sessionId: "s",
  connectionId: "c",
  direction: "upload",
  localPath: "/l",
  remotePath: "/r",
  transferredBytes: done,
  totalBytes: 200,
  bytesPerSecond: 0,
  status,
  error: null,
  startedAt,
  finishedAt: null,
});

describe("SFTP browser", () => {
  it("sorts folders first, names by number, ties by name", () => {
    assert.deepEqual(order("name", "asc"), ["A-dir", "b-dir", "file9.txt", "file10.txt", "same.txt"]);
    assert.deepEqual(order("name", "desc"), ["b-dir", "A-dir", "same.txt", "file10.txt", "file9.txt"]);
    assert.deepEqual(order("size", "asc"), ["A-dir", "b-dir", "file10.txt", "same.txt", "file9.txt"]);
    assert.deepEqual(order("modifiedAt", "desc"), ["A-dir", "b-dir", "file10.txt", "same.txt", "file9.txt"]);
  });

  it("walks remote paths", () => {
    const cases: [string, string][] = [
      ["/home/u/dir", "/home/u"],
      ["/home/u/dir/", "/home/u"],
      ["/top", "/"],
      ["/", "/"],
    ];
    for (const [path, parent] of cases) assert.equal(parentPath(path), parent, path);
    assert.equal(childPath("/", "a"), "/a");
    assert.equal(childPath("/home", "a"), "/home/a");
  });

  it("keeps transfers newest first and never reopens a finished one", () => {
    let list = applyTransferState([], state("a", "pending", "2026-01-01T00:00:01Z"));
    list = applyTransferState(list, state("b", "pending", "2026-01-01T00:00:02Z"));
    list = applyTransferState(list, state("a", "running", "2026-01-01T00:00:01Z", 50));
    assert.deepEqual(
      list.map((t) => [t.transferId, t.status]),
      [
        ["b", "pending"],
        ["a", "running"],
      ],
    );
    list = applyTransferState(list, state("a", "cancelled", "2026-01-01T00:00:01Z", 60));
    list = applyTransferState(list, state("a", "running", "2026-01-01T00:00:01Z", 70));
    assert.equal(list.find((t) => t.transferId === "a")?.status, "cancelled");
    assert.equal(transferPercent(state("x", "running", "", 50)), 25);
    assert.equal(transferPercent({ ...state("x", "running", "", 50), totalBytes: 0 }), null);
    assert.equal(transferPercent({ ...state("x", "success", ""), totalBytes: 0 }), 100);
  });

  it("formats sizes", () => {
    const cases: [number, string][] = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1536, "1.5 KB"],
      [5 * 1024 * 1024, "5.0 MB"],
    ];
    for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text);
  });
});
