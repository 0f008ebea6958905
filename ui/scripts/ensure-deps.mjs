// Installs the locked dependencies into ui/node_modules unless the installed set already
// matches package-lock.json. A lock folder keeps two build trees from installing at once.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const lockFile = join(root, "package-lock.json");
const marker = join(root, "node_modules", ".ostrel-lock.sha256");
const guard = join(root, ".deps-lock");

const want = createHash("sha256").update(readFileSync(lockFile)).digest("hex");
const installed = () => existsSync(marker) && readFileSync(marker, "utf8").trim() === want;

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
const deadline = Date.now() + 10 * 60 * 1000;
for (;;) {
  try {
    mkdirSync(guard);
    break;
  } catch (error) {
    if (error.code !== "EEXIST") throw error;
    if (Date.now() > deadline) throw new Error(`still locked after 10 minutes: ${guard}`);
    sleep(500);
  }
}
try {
  if (!installed()) {
    const npm = process.platform === "win32" ? "npm.cmd" : "npm";
    // Install scripts stay off: esbuild's binary comes from its platform package.
    execFileSync(npm, ["ci", "--ignore-scripts", "--no-audit", "--no-fund"], { cwd: root, stdio: "inherit" });
    writeFileSync(marker, want + "\n");
  }
} finally {
  rmSync(guard, { recursive: true, force: true });
}
