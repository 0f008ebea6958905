// Dev builds only: a location hash opens a view at start, for looking at screens in a
// browser (e.g. #workspace/variables, #environment, #palette, #import, #confirm).

import { deleteWorkspace, importEnvironment } from "./actions";
import { environments, go, paletteOpen } from "./store";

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
  } else if (route === "confirm") {
    void deleteWorkspace();
  }
}
