// Dev builds only: a location hash opens a view at start, for looking at screens in a
// browser (e.g. #workspace/variables, #environment, #palette, #import, #confirm).

import { workspaceVariablesReplace } from "../native/commands/variables";
import { workspaceCreate } from "../native/commands/workspace";
import { showToast } from "../ui/services";
import { deleteWorkspace, importEnvironment } from "./actions";
import { activeWorkspace, environments, go, paletteOpen, refreshWorkspaces, switchWorkspace } from "./store";

// Headless browsers may not run animation frames, so the wait yields to tasks and the end
// forces style and layout.
const nextFrame = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Switches between two workspaces of 1,000 variables each and reports the time to a painted list. */
async function benchVariableSwitch(): Promise<void> {
  const first = activeWorkspace.value!;
  const second = await workspaceCreate(`Bench ${Date.now()}`);
  const many = (tag: string) => Array.from({ length: 1000 }, (_, i) => ({ key: `${tag}_${i}`, value: `value ${i}`, isSecret: i % 10 === 0 }));
  await workspaceVariablesReplace(first.id, many("first"));
  await workspaceVariablesReplace(second.id, many("second"));
  await refreshWorkspaces();
  await go({ kind: "workspace", page: "variables" });
  const times: number[] = [];
  for (let round = 0; round < 10; round++) {
    const target = round % 2 === 0 ? first : second;
    const tag = round % 2 === 0 ? "first" : "second";
    const start = performance.now();
    await switchWorkspace(target.id);
    for (;;) {
      await nextFrame();
      const table = document.querySelector(".var-table");
      const key = document.querySelector<HTMLInputElement>(".var-table tbody tr.var-row input.mono");
      if (table?.getAttribute("aria-rowcount") === "1001" && key?.value === `${tag}_0`) break;
    }
    void document.body.offsetHeight;
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const report = `bench variables switch ms: median ${times[5]!.toFixed(0)} min ${times[0]!.toFixed(0)} max ${times[9]!.toFixed(0)}`;
  console.info(report);
  document.title = report;
  showToast("info", report);
}

export async function openDevHash(hash: string): Promise<void> {
  const route = hash.replace(/^#/, "");
  if (route.startsWith("workspace/")) {
    await go({ kind: "workspace", page: route.slice("workspace/".length) as "variables" | "environments" | "settings" });
  } else if (route === "environment") {
    const first = environments.value[0];
    if (first) await go({ kind: "workspace", page: "environments", environmentId: first.id });
  } else if (route === "diagnostics") {
    await go({ kind: "diagnostics" });
  } else if (route === "palette") {
    paletteOpen.value = true;
  } else if (route === "import") {
    await go({ kind: "workspace", page: "environments" });
    await importEnvironment();
  } else if (route === "bench") {
    await benchVariableSwitch();
  } else if (route === "confirm") {
    void deleteWorkspace();
  }
}
