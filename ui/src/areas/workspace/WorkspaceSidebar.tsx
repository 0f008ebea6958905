import type { JSX } from "preact";
import { activeWorkspace, environments, go, view } from "../../app/store";
import { newEnvironment } from "../../app/actions";
import { Icon } from "../../ui/icons";

export function WorkspaceSidebar(): JSX.Element {
  const v = view.value;
  const page = v.kind === "workspace" ? v.page : null;
  const envId = v.kind === "workspace" ? v.environmentId : undefined;
  const link = (label: string, selected: boolean, run: () => void, extra?: JSX.Element) => (
    <li>
      <button type="button" class={`nav-item ${selected ? "nav-item-selected" : ""}`} aria-current={selected ? "page" : undefined} onClick={run}>
        <span class="nav-label">{label}</span>
        {extra}
      </button>
    </li>
  );
  return (
    <nav class="workspace-nav" aria-label="Workspace">
      <h2 class="sidebar-title">{activeWorkspace.value?.name ?? "Workspace"}</h2>
      <ul class="nav-list">
        {link("Variables", page === "variables", () => void go({ kind: "workspace", page: "variables" }))}
        {link("Environments", page === "environments" && !envId, () => void go({ kind: "workspace", page: "environments" }))}
        <li>
          <ul class="nav-list nav-nested" aria-label="Environments">
            {environments.value.map((e) =>
              link(
                e.name,
                envId === e.id,
                () => void go({ kind: "workspace", page: "environments", environmentId: e.id }),
                e.isActive ? <span class="badge badge-active">active</span> : undefined,
              ),
            )}
            <li>
              <button type="button" class="nav-item nav-add" onClick={() => void newEnvironment()}>
                <Icon name="plus" /> <span class="nav-label">New environment</span>
              </button>
            </li>
          </ul>
        </li>
        {link("Settings", page === "settings", () => void go({ kind: "workspace", page: "settings" }))}
      </ul>
    </nav>
  );
}
