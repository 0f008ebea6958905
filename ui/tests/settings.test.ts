import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  bundleErrorText,
  countRows,
  describeIssue,
  exportOptions,
  exportProblem,
  exportUntyped,
  importOptions,
  importProblem,
  importUntyped,
  isCleanupPending,
  pathIssue,
  reconfigureIssues,
  type ImportEdits,
} from "../src/areas/bundles/bundle-model";
import { IDLE_INSTALL, applyUpdateEvent, buildText, foldedPath, installPercent, installText, type InstallProgress } from "../src/areas/settings/settings-model";
import type { UpdateEvent } from "../src/native/commands/system";
import type { WorkspaceBundleIssue, WorkspaceBundlePreview } from "../src/native/commands/bundles";

const run = (events: UpdateEvent[], from: InstallProgress = IDLE_INSTALL) => events.reduce(applyUpdateEvent, from);

describe("update install progress", () => {
  it("adds up the coalesced chunks against the announced length", () => {
    const mid = run([{ event: "started", contentLength: 1000 }, { event: "progress", chunkLength: 300 }, { event: "progress", chunkLength: 120 }]);
    assert.deepEqual(mid, { phase: "downloading", received: 420, total: 1000 });
    assert.equal(installPercent(mid), 42);
    const end = run([{ event: "downloaded" }, { event: "installing" }], mid);
    assert.equal(end.phase, "installing");
    assert.equal(installPercent(end), 100);
  });

  it("has no percentage while the size is unknown, and the count is shown instead", () => {
    for (const contentLength of [null, 0]) {
      const state = run([{ event: "started", contentLength }, { event: "progress", chunkLength: 2048 }]);
      assert.equal(installPercent(state), null);
      assert.match(installText(state), /2\.0 KiB/);
      // The finished download takes what arrived as its size.
      assert.equal(installPercent(run([{ event: "downloaded" }], state)), 100);
    }
  });

  it("never shows more than all of it when the server sends more than it announced", () => {
    assert.equal(installPercent(run([{ event: "started", contentLength: 100 }, { event: "progress", chunkLength: 150 }])), 100);
  });
});

describe("bundle export form", () => {
  const form = { encrypted: true, password: "", confirmation: "", keepLocalPaths: false };
  const cases: [string, Partial<typeof form>, RegExp | null][] = [
    ["plain needs no password", { encrypted: false }, null],
    ["empty", {}, /Enter a password/],
    ["eleven characters", { password: "abcdefghijk", confirmation: "abcdefghijk" }, /at least 12/],
    // Characters, not bytes or UTF-16 units: twelve emoji are enough, eleven are not.
    ["eleven emoji", { password: "🔑".repeat(11), confirmation: "🔑".repeat(11) }, /at least 12/],
    ["twelve emoji", { password: "🔑".repeat(12), confirmation: "🔑".repeat(12) }, null],
    ["different confirmation", { password: "correct horse battery", confirmation: "correct horse batterx" }, /differ/],
    ["over 1024 bytes", { password: "é".repeat(513), confirmation: "é".repeat(513) }, /too long/],
  ];
  for (const [name, change, expected] of cases) {
    it(name, () => {
      const problem = exportProblem({ ...form, ...change });
      if (expected) assert.match(problem ?? "", expected);
      else assert.equal(problem, null);
    });
  }

  describe("keeps as typed work the passwords typed, not the choices", () => {
    const typedCases: [string, Partial<typeof form>, boolean][] = [
      ["plain chosen", { encrypted: false }, false],
      ["local paths kept", { keepLocalPaths: true }, false],
      ["a password typed", { password: "correct horse" }, true],
      ["its confirmation typed", { confirmation: "correct horse" }, true],
      ["a password typed, then plain chosen", { password: "correct horse", encrypted: false }, true],
    ];
    for (const [name, change, typed] of typedCases) {
      it(name, () => {
        const f = { ...form, ...change };
        assert.equal(JSON.stringify(f) !== JSON.stringify(exportUntyped(f)), typed);
      });
    }
  });

  it("sends the secrets only in the encrypted file, and never a password with a plain one", () => {
    const filled = { ...form, password: "correct horse battery", confirmation: "correct horse battery", keepLocalPaths: true };
    assert.deepEqual(exportOptions(filled), { password: "correct horse battery", includeSecrets: true, keepLocalPaths: true });
    assert.deepEqual(exportOptions({ ...filled, encrypted: false }), { keepLocalPaths: true });
  });
});

const issue = (code: string, field: string, status = "missing", entityId = "e1", name = "Prod DB"): WorkspaceBundleIssue => ({ entityId, name, code, field, status });

describe("bundle preview", () => {
  const preview: WorkspaceBundlePreview = {
    name: "Team",
    environmentType: "dev",
    counts: { flows: 0, requests: 3, credentials: 2, connections: 1, futureThing: 4 },
    reconfigure: [
      issue("connection", "credential"),
      issue("secret", "value", "missing", "v1", "apiToken"),
      issue("redacted", "headers", "missing", "r1", "Get users"),
      issue("pathMissing", "keyPath", "missing", "c2", "Bastion"),
      issue("pathReady", "sqlitePath", "ready", "c3", "Local"),
      issue("pathCheck", "localPath", "unchecked", "s1", ""),
    ],
    paths: [
      { entityId: "c2", field: "keyPath", path: "/home/a/.ssh/id" },
      { entityId: "c3", field: "sqlitePath", path: "/data/x.db" },
    ],
  };

  it("keeps path checks apart from the things to set up again", () => {
    assert.deepEqual(reconfigureIssues(preview).map((i) => i.code), ["connection", "secret", "redacted"]);
    assert.equal(pathIssue(preview, preview.paths[0]!)?.code, "pathMissing");
    assert.equal(pathIssue(preview, preview.paths[1]!)?.status, "ready");
    assert.equal(pathIssue(preview, { entityId: "c9", field: "keyPath", path: "/x" }), undefined);
  });

  it("words each issue for the person", () => {
    assert.match(describeIssue(issue("connection", "credential")), /credential/);
    assert.match(describeIssue(issue("redacted", "headers")), /headers/);
    assert.match(describeIssue(issue("pathMissing", "keyPath")), /Not found/);
    assert.match(describeIssue(issue("pathBroken", "keyPath")), /private key file path: pathBroken/);
    assert.match(describeIssue(issue("somethingNew", "x")), /somethingNew/);
  });

  it("lists the counts in a fixed order, unknown keys last", () => {
    const rows = countRows(preview.counts);
    assert.deepEqual(rows.map((r) => r.key), ["requests", "connections", "flows", "credentials", "futureThing"]);
    assert.deepEqual(rows.map((r) => r.label), ["requests", "connection", "flows", "secrets carried", "future thing"]);
  });
});

describe("bundle import options", () => {
  const paths = [
    { entityId: "c2", field: "keyPath", path: "/home/a/.ssh/id" },
    { entityId: "c3", field: "sqlitePath", path: "/data/x.db" },
  ];
  const edits = (change: Partial<ImportEdits>): ImportEdits => ({
    password: "",
    mappings: [],
    overrides: {},
    checkPaths: false,
    mcpPolicy: "disabled",
    ...change,
  });

  it("sends nothing for untouched edits", () => {
    assert.deepEqual(importOptions(edits({ overrides: { "c3 sqlitePath": "/data/x.db" } }), paths), {});
  });

  it("sends trimmed mappings, changed paths only, the password and the check", () => {
    const options = importOptions(
      edits({
        password: "pw",
        mappings: [{ from: " /home/a ", to: "/home/b" }, { from: "", to: "" }],
        overrides: { "c2 keyPath": "/keys/id", "c3 sqlitePath": "/data/x.db", "gone field": "/x" },
        checkPaths: true,
        mcpPolicy: "read_only",
      }),
      paths,
    );
    assert.deepEqual(options, {
      password: "pw",
      pathMappings: [{ from: "/home/a", to: "/home/b" }],
      pathOverrides: [{ entityId: "c2", field: "keyPath", path: "/keys/id" }],
      checkPaths: true,
      mcpPolicy: "read_only",
    });
  });

  describe("keeps as typed work what is typed, not what is picked or chosen", () => {
    const picked = { ...edits({}), name: "Orders" };
    const cases: [string, Partial<typeof picked>, boolean][] = [
      ["the file picked alone", {}, false],
      ["the MCP policy chosen", { mcpPolicy: "read_only" }, false],
      ["the paths checked", { checkPaths: true }, false],
      ["the proposed name typed over with itself", { name: "Orders" }, false],
      ["a name typed", { name: "Orders copy" }, true],
      ["the name cleared", { name: "" }, true],
      ["a password typed", { password: "pw" }, true],
      ["a folder mapping added", { mappings: [{ from: "", to: "" }] }, true],
      ["a path edited", { overrides: { "c3 sqlitePath": "/data/y.db" } }, true],
    ];
    for (const [what, change, typed] of cases) {
      it(what, () => {
        const form = { ...picked, ...change };
        assert.equal(JSON.stringify(form) !== JSON.stringify(importUntyped(form, "Orders")), typed);
      });
    }
  });

  it("refuses half a mapping and paths with line breaks", () => {
    assert.match(importProblem(edits({ mappings: [{ from: "", to: "/b" }] })) ?? "", /folder it replaces/);
    assert.match(importProblem(edits({ mappings: [{ from: "/a", to: " " }] })) ?? "", /becomes/);
    assert.match(importProblem(edits({ overrides: { k: "/a\n/b" } })) ?? "", /line breaks/);
    assert.equal(importProblem(edits({ mappings: [{ from: "", to: "" }] })), null);
  });

  it("explains the bundle failures it knows and passes others on", () => {
    assert.match(bundleErrorText("VALIDATION_ERROR", "validation error: WORKSPACE_BUNDLE_UNLOCK_FAILED"), /password is wrong/);
    assert.match(bundleErrorText("VALIDATION_ERROR", "WORKSPACE_BUNDLE_CLEANUP_PENDING"), /keychain/);
    assert.ok(isCleanupPending("validation error: WORKSPACE_BUNDLE_CLEANUP_PENDING"));
    assert.ok(!isCleanupPending("validation error: WORKSPACE_BUNDLE_CLEANUP_PENDING_X"));
    assert.match(bundleErrorText("VALIDATION_ERROR", "WORKSPACE_BUNDLE_SOMETHING_NEW"), /\(VALIDATION_ERROR · WORKSPACE_BUNDLE_SOMETHING_NEW\)$/);
    assert.equal(bundleErrorText("IO_ERROR", "io error: disk full"), "A file or connection could not be read or written: disk full. (IO_ERROR)");
  });
});

describe("the about page's build line", () => {
  it("says the kind of build and its commit, or that none was recorded", () => {
    assert.equal(buildText("0123456789abcdef0123456789abcdef01234567", "release"), "Release build of commit 0123456789ab");
    assert.equal(buildText(null, "dev"), "Development build (no commit id was recorded)");
    assert.equal(buildText(null, null), "Build (no commit id was recorded)");
  });
});

describe("paths as shown", () => {
  it("folds each name/.. and drops . segments by text alone", () => {
    const cases: [string, string][] = [
      ["/opt/ostrel/apps/desktop/../mcp/ostrel-mcp", "/opt/ostrel/apps/mcp/ostrel-mcp"],
      ["/a/b/../../c", "/c"],
      ["/a/./b//c/", "/a/b/c"],
      ["/..", "/"],
      ["/../a", "/a"],
      ["a/../..", ".."],
      ["../../x/../y", "../../y"],
      ["a/..", "."],
      ["/home/me/.codex/config.toml", "/home/me/.codex/config.toml"],
      ["/x/..hidden/y", "/x/..hidden/y"],
      ["", ""],
    ];
    for (const [path, want] of cases) assert.equal(foldedPath(path), want, path);
  });
});
