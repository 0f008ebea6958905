// Compiles tests/**/*.test.ts (with the pure modules they import) and runs them with node's
// test runner. OSTREL_UI_TEST_OUT names the folder for the compiled files.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const outdir = resolve(root, process.env.OSTREL_UI_TEST_OUT ?? ".test-build");
const tests = readdirSync(join(root, "tests"), { recursive: true })
  .filter((name) => String(name).endsWith(".test.ts"))
  .map((name) => join("tests", String(name)));

rmSync(outdir, { recursive: true, force: true });
await esbuild.build({
  absWorkingDir: root,
  entryPoints: tests,
  outdir,
  outbase: "tests",
  outExtension: { ".js": ".mjs" },
  bundle: true,
  format: "esm",
  platform: "node",
  target: "node20",
  external: ["node:*"],
  jsx: "automatic",
  jsxImportSource: "preact",
  define: { __OSTREL_DEV__: "false" },
  logLevel: "warning",
});
const compiled = tests.map((name) => join(outdir, name.slice("tests/".length).replace(/\.ts$/, ".mjs")));
const run = spawnSync(process.execPath, ["--test", ...compiled], {
  stdio: "inherit",
  env: { ...process.env, OSTREL_UI_ROOT: root },
});
process.exit(run.status ?? 1);
