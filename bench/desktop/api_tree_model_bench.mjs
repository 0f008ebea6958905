// The API tree's model (ui/src/areas/api/tree.ts) following batches of changes, inside node:
// a collection of N requests, open, with a folder of 100 more, and below it another collection
// of 10; each batch names one request. For N = 5,000 and 50,000 it prints the mean time of a
// batch that adds a request at the top, renames one in place, moves one into the folder and
// back, deletes one, and adds one to the collection below, and of finding the row of the last
// request; then the time of the whole build it saves. A batch should cost about the same at
// both sizes. It measures; it never fails on a figure.
// Usage: node api_tree_model_bench.mjs [batches]   (after npm ci in ui/)
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
const esbuild = createRequire(join(ui, "package.json"))("esbuild");
const built = await esbuild.build({
  absWorkingDir: ui,
  entryPoints: ["src/areas/api/tree.ts"],
  bundle: true,
  write: false,
  format: "esm",
  platform: "node",
  define: { __OSTREL_DEV__: "false" },
  logLevel: "warning",
});
const { ApiTree } = await import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString("base64")}`);

const batches = Number(process.argv[2] || 2000);
const collection = (id) => ({ id, workspaceId: "w", name: id, description: null, createdAt: "", updatedAt: "" });
const folder = { id: "f", workspaceId: "w", collectionId: "load", parentFolderId: null, name: "Folder", sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null };
const request = (id, name, parentFolderId, sortOrder, collectionId = "load") => ({ id, workspaceId: "w", name, collectionId, parentFolderId, sortOrder, method: "GET" });

/** Mean microseconds of `fn(i)` over the batches. */
function timed(fn) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < batches; i++) fn(i);
  return Number(process.hrtime.bigint() - start) / 1e3 / batches;
}

for (const n of [5_000, 50_000]) {
  const requests = Array.from({ length: n }, (_, i) => request(`r${i}`, `Request ${i}`, null, i));
  for (let i = 0; i < 100; i++) requests.push(request(`f${i}`, `In folder ${i}`, "f", i));
  for (let i = 0; i < 10; i++) requests.push(request(`o${i}`, `Other ${i}`, null, i, "other"));
  const tree = new ApiTree();
  const start = process.hrtime.bigint();
  tree.reset([collection("load"), collection("other")], [folder], requests, new Set(["load", "f", "other"]));
  const whole = Number(process.hrtime.bigint() - start) / 1e6;
  const one = (id, summary) => tree.setRequests(new Map([[id, summary]]));
  const added = timed((i) => one(`new${i}`, request(`new${i}`, `New ${i}`, null, -i)));
  const renamed = timed((i) => one(`r${i}`, request(`r${i}`, `Renamed ${i}`, null, i)));
  const moved = timed((i) => one(`r${i % 2 ? 1 : 2}`, request(`r${i % 2 ? 1 : 2}`, "Moving", i % 4 < 2 ? "f" : null, 1)));
  const deleted = timed((i) => one(`new${i}`, null));
  const below = timed((i) => one(`below${i}`, request(`below${i}`, `Below ${i}`, null, -i, "other")));
  const last = `r${n - 1}`;
  const found = timed(() => tree.rowOf(last));
  if (tree.rows[tree.rowOf(last)]?.node.id !== last) throw new Error("the last request's row is not where the tree says");
  console.log(
    `${n} requests: a batch adding ${added.toFixed(1)} us, renaming ${renamed.toFixed(1)} us, moving ${moved.toFixed(1)} us, ` +
      `deleting ${deleted.toFixed(1)} us, adding below ${below.toFixed(1)} us; the last request's row found in ${found.toFixed(2)} us; ` +
      `the whole build ${whole.toFixed(0)} ms`,
  );
}
