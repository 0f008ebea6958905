// Bundles the page into --outdir: index.html, app.js (the frame, an ES module), chunks/*.js
// (the areas, editors and terminal, loaded when first shown), app.css (every style sheet) and
// body-worker.js (the worker that holds response bodies).
// --dev keeps the code readable and includes the fake native layer for a normal browser.
import * as esbuild from "esbuild";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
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

const common = {
  absWorkingDir: root,
  entryPoints: { app: "src/main.tsx" },
  bundle: true,
  platform: "browser",
  target: ["es2022", "safari16"],
  minify: !dev,
  sourcemap: false,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  define: { __OSTREL_DEV__: dev ? "true" : "false" },
  logLevel: "warning",
};

// The style sheets: one file in the order the modules import them, as one bundle of the whole
// page would have it. A split build would leave the sheets of lazily loaded modules in files
// of their own that nothing loads.
const styles = await esbuild.build({ ...common, format: "iife", outdir, write: false });
const css = styles.outputFiles.find((f) => f.path.endsWith(".css"));
writeFileSync(join(outdir, "app.css"), css ? css.contents : "");

// The scripts, split at every dynamic import(); the style sheets they import are in app.css.
const noStyles = {
  name: "styles-in-app-css",
  setup(build) {
    build.onResolve({ filter: /\.css$/ }, (args) => ({ path: args.path, namespace: "style-sheet" }));
    build.onLoad({ filter: /.*/, namespace: "style-sheet" }, () => ({ contents: "", loader: "js" }));
  },
};
const scripts = await esbuild.build({
  ...common,
  outdir,
  metafile: true,
  format: "esm",
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  plugins: [noStyles],
});

// The body worker: one classic script beside index.html, which the page starts by that name.
await esbuild.build({
  ...common,
  entryPoints: { "body-worker": "src/areas/api/body-worker.ts" },
  outdir,
  format: "iife",
});

// index.html names every chunk app.js imports, directly or through another, so they load
// beside it rather than one round after another.
const outputs = scripts.metafile.outputs;
const entry = Object.keys(outputs).find((k) => outputs[k].entryPoint === "src/main.tsx");
const needed = new Set();
const visit = (key) => {
  for (const i of outputs[key]?.imports ?? []) {
    if (i.kind !== "import-statement" || i.external || needed.has(i.path)) continue;
    needed.add(i.path);
    visit(i.path);
  }
};
if (entry) visit(entry);
const preloads = [...needed]
  .sort()
  .map((p) => `    <link rel="modulepreload" href="${relative(outdir, resolve(root, p)).split(sep).join("/")}" />\n`)
  .join("");
const html = readFileSync(join(root, "src", "index.html"), "utf8");
const tag = '    <script type="module" src="app.js"></script>\n';
if (!html.includes(tag)) throw new Error("src/index.html has no module script tag for app.js");
writeFileSync(join(outdir, "index.html"), html.replace(tag, preloads + tag));
