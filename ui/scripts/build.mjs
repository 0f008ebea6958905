// Bundles the page: index.html, app.js (one bundle) and app.css into --outdir.
// --dev keeps the code readable and includes the fake native layer for a normal browser.
import * as esbuild from "esbuild";
import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const { values } = parseArgs({
  options: { outdir: { type: "string", default: "dist" }, dev: { type: "boolean", default: false } },
});
const outdir = resolve(root, values.outdir);
const dev = values.dev;

rmSync(outdir, { recursive: true, force: true });
mkdirSync(outdir, { recursive: true });

await esbuild.build({
  absWorkingDir: root,
  entryPoints: { app: "src/main.tsx" },
  outdir,
  bundle: true,
  format: "iife",
  platform: "browser",
  target: ["es2022", "safari16"],
  minify: !dev,
  sourcemap: false,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  define: { __OSTREL_DEV__: dev ? "true" : "false" },
  logLevel: "warning",
});
copyFileSync(join(root, "src", "index.html"), join(outdir, "index.html"));
