// The command palette (Ctrl+K): every frame action, workspace and environment by name.

import type { JSX } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { Modal } from "../ui/Modal";
import {
  activateEnvironment,
  deleteWorkspace,
  importEnvironment,
  newEnvironment,
  newWorkspace,
  renameWorkspace,
  setDefaultWorkspace,
} from "./actions";
import { closeActiveTab, newTab, openArea } from "./frame";
import { AREAS, setSidebarCollapsed } from "./layout";
import { type PaletteItem, filterPalette } from "./palette-match";
import { activeWorkspace, environments, go, paletteOpen, switchWorkspace, updateLayout, workspaceState } from "./store";

function paletteItems(): PaletteItem[] {
  const items: PaletteItem[] = [];
  AREAS.forEach((a, i) =>
    items.push({ id: `area-${a.id}`, title: `Go to ${a.label}`, group: "Go", shortcut: `Ctrl+${i + 1}`, run: () => void openArea(a.id) }),
  );
  items.push(
    { id: "vars", title: "Workspace variables", group: "Workspace", run: () => void go({ kind: "workspace", page: "variables" }) },
    { id: "envs", title: "Manage environments", group: "Workspace", run: () => void go({ kind: "workspace", page: "environments" }) },
    { id: "ws-settings", title: "Workspace settings", group: "Workspace", run: () => void go({ kind: "workspace", page: "settings" }) },
    { id: "ws-new", title: "New workspace…", group: "Workspace", run: () => void newWorkspace() },
    { id: "ws-rename", title: "Rename workspace…", group: "Workspace", run: () => void renameWorkspace() },
    { id: "ws-default", title: "Set workspace as default", group: "Workspace", run: () => void setDefaultWorkspace() },
    { id: "ws-delete", title: "Delete workspace…", group: "Workspace", run: () => void deleteWorkspace() },
    { id: "env-new", title: "New environment…", group: "Environment", run: () => void newEnvironment() },
    { id: "env-import", title: "Import environment…", group: "Environment", run: () => void importEnvironment() },
    { id: "env-none", title: "Use no environment", group: "Environment", run: () => void activateEnvironment(null) },
    { id: "tab-new", title: "New tab", group: "View", shortcut: "Ctrl+T", run: newTab },
    { id: "tab-close", title: "Close tab", group: "View", shortcut: "Ctrl+W", run: closeActiveTab },
    {
      id: "sidebar",
      title: "Toggle sidebar",
      group: "View",
      shortcut: "Ctrl+B",
      run: () => updateLayout((l) => setSidebarCollapsed(l, !l.sidebarCollapsed)),
    },
    { id: "diagnostics", title: "Diagnostics", group: "View", run: () => void go({ kind: "diagnostics" }) },
    { id: "settings", title: "Settings", group: "View", run: () => void go({ kind: "settings" }) },
    { id: "ws-export", title: "Export workspace…", group: "Workspace", run: () => void go({ kind: "settings", section: "export" }) },
    { id: "ws-import", title: "Import workspace…", group: "Workspace", run: () => void go({ kind: "settings", section: "import" }) },
  );
  const active = activeWorkspace.value?.id;
  for (const w of workspaceState.value?.workspaces ?? []) {
    if (w.id !== active) items.push({ id: `ws-${w.id}`, title: `Switch to workspace: ${w.name}`, group: "Workspace", run: () => void switchWorkspace(w.id) });
  }
  for (const e of environments.value) {
    if (!e.isActive) items.push({ id: `env-${e.id}`, title: `Use environment: ${e.name}`, group: "Environment", run: () => void activateEnvironment(e.id) });
  }
  return items;
}

function Highlighted({ text, positions }: { text: string; positions: number[] }): JSX.Element {
  if (positions.length === 0) return <>{text}</>;
  const marks = new Set(positions);
  return <>{text.split("").map((ch, i) => (marks.has(i) ? <mark key={i}>{ch}</mark> : ch))}</>;
}

export function Palette(): JSX.Element | null {
  if (!paletteOpen.value) return null;
  return <PaletteBox />;
}

function PaletteBox(): JSX.Element {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const items = useMemo(paletteItems, []);
  const matches = filterPalette(items, query);
  useEffect(() => document.getElementById(`palette-${selected}`)?.scrollIntoView({ block: "nearest" }), [selected]);
  const close = () => (paletteOpen.value = false);
  const run = (index: number) => {
    const m = matches[index];
    if (!m) return;
    close();
    m.item.run();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      setSelected((selected + step + matches.length) % Math.max(1, matches.length));
    } else if (e.key === "Enter") {
      e.preventDefault();
      run(selected);
    }
  };
  return (
    <Modal title="Command palette" onClose={close}>
      <input
        class="input palette-input"
        data-autofocus
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        aria-activedescendant={matches[selected] ? `palette-${selected}` : undefined}
        aria-label="Search commands"
        placeholder="Type a command, workspace or environment"
        value={query}
        onInput={(e) => {
          setQuery(e.currentTarget.value);
          setSelected(0);
        }}
        onKeyDown={onKeyDown}
      />
      <ul id="palette-list" class="palette-list" role="listbox" aria-label="Commands">
        {matches.map((m, i) => (
          <li
            key={m.item.id}
            id={`palette-${i}`}
            role="option"
            aria-selected={i === selected ? "true" : "false"}
            class={`palette-item ${i === selected ? "palette-item-selected" : ""}`}
            onMouseMove={() => i !== selected && setSelected(i)}
            onClick={() => run(i)}
          >
            <span class="palette-group">{m.item.group}</span>
            <span class="palette-title">
              <Highlighted text={m.item.title} positions={m.positions} />
            </span>
            {m.item.shortcut && <kbd>{m.item.shortcut}</kbd>}
          </li>
        ))}
        {matches.length === 0 && <li class="palette-empty">No command matches.</li>}
      </ul>
    </Modal>
  );
}
