// The window's own title strip: drag region, workspace switcher, environment selector,
// palette button and the window buttons.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { listen } from "../native/index";
import {
  WINDOW_RESIZED_EVENT,
  windowClose,
  windowIsMaximized,
  windowMinimize,
  windowStartDragging,
  windowToggleMaximize,
} from "../native/commands/shell";
import { Icon } from "../ui/icons";
import { MenuButton, type MenuEntry } from "../ui/Menu";
import { loadTabGuards } from "./area-registry";
import { activateEnvironment, deleteWorkspace, newEnvironment, newWorkspace, renameWorkspace, setDefaultWorkspace } from "./actions";
import { flushDrafts } from "../ui/draft-store";
import { afterEditorEffects } from "../ui/form-drafts";
import { confirmDialog, workLostOnExit } from "../ui/services";
import {
  activeEnvironment,
  activeWorkspace,
  environments,
  flushLayout,
  go,
  layout,
  paletteOpen,
  switchWorkspace,
  view,
  workspaceState,
} from "./store";

const INTERACTIVE = "button, input, select, textarea, a, [role=menu], [role=menuitem], [role=menuitemradio]";

const ignore = (p: Promise<unknown>) => void p.catch(() => undefined);

let closing = false;

/**
 * Unsaved edits that no draft keeps are named and confirmed, the drafts and the layout
 * written, before the window goes: the title bar's Close and the window manager's. A second
 * request while the first is under way (its question open) does nothing more.
 */
export async function closeWindow(): Promise<void> {
  if (closing) return;
  closing = true;
  try {
    await closeAfterAsking();
  } finally {
    closing = false;
  }
}

async function closeAfterAsking(): Promise<void> {
  // What was typed last is in the drafts before anything is asked.
  await afterEditorEffects();
  flushDrafts();
  await loadTabGuards().catch(() => undefined);
  const l = layout.value;
  const titles = new Map(l?.tabs.map((t) => [t.id, t.title]) ?? []);
  const shownTab = view.value.kind === "area" && l?.activeTabId && titles.has(l.activeTabId) ? l.activeTabId : null;
  const lost = workLostOnExit([...titles.keys()], (id) => titles.get(id) ?? "", shownTab);
  if (lost.length > 0) {
    const agreed = await confirmDialog({
      title: "Close Ostrel without saving?",
      message: `${lost.join(" ")} Closing the window discards this.`,
      confirmLabel: "Close without saving",
      danger: true,
    });
    if (!agreed) return;
  }
  flushDrafts();
  await flushLayout();
  await windowClose();
}

export function TitleBar(): JSX.Element {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const refresh = () => ignore(windowIsMaximized().then((m) => setMaximized(m === true)));
    refresh();
    return listen(WINDOW_RESIZED_EVENT, refresh);
  }, []);

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || (e.target as Element).closest(INTERACTIVE)) return;
    ignore(windowStartDragging());
  };
  const onDoubleClick = (e: MouseEvent) => {
    if ((e.target as Element).closest(INTERACTIVE)) return;
    ignore(windowToggleMaximize());
  };

  return (
    <header class="titlebar" onMouseDown={onMouseDown} onDblClick={onDoubleClick}>
      <span class="app-mark" aria-hidden="true">
        Ostrel
      </span>
      <WorkspaceSwitcher />
      <EnvironmentSelector />
      <div class="titlebar-drag" />
      <button type="button" class="palette-button" onClick={() => (paletteOpen.value = true)} aria-keyshortcuts="Control+K">
        <Icon name="search" />
        <span>Search commands</span>
        <kbd>Ctrl K</kbd>
      </button>
      <button type="button" class="window-button titlebar-settings" id="open-settings" aria-label="Settings" title="Settings" onClick={() => void go({ kind: "settings" })}>
        <Icon name="settings" />
      </button>
      <div class="window-buttons">
        <button type="button" class="window-button" aria-label="Minimise" onClick={() => ignore(windowMinimize())}>
          <Icon name="minimize" />
        </button>
        <button
          type="button"
          class="window-button"
          aria-label={maximized ? "Restore" : "Maximise"}
          onClick={() => ignore(windowToggleMaximize().then(() => setMaximized(!maximized)))}
        >
          <Icon name={maximized ? "restore" : "maximize"} />
        </button>
        <button type="button" class="window-button window-close" aria-label="Close" onClick={() => ignore(closeWindow())}>
          <Icon name="close" />
        </button>
      </div>
    </header>
  );
}

function WorkspaceSwitcher(): JSX.Element {
  const active = activeWorkspace.value;
  const entries = (): MenuEntry[] => {
    const list = workspaceState.value?.workspaces ?? [];
    return [
      ...list.map((w) => ({
        id: w.id,
        label: w.name,
        checked: w.id === active?.id,
        hint: w.isDefault ? "default" : undefined,
        run: () => void switchWorkspace(w.id),
      })),
      { id: "new", label: "New workspace…", separatorBefore: true, run: () => void newWorkspace() },
      { id: "rename", label: "Rename…", run: () => void renameWorkspace() },
      { id: "default", label: "Set as default", disabled: active?.isDefault ?? true, run: () => void setDefaultWorkspace() },
      { id: "settings", label: "Variables and environments", run: () => void go({ kind: "workspace", page: "variables" }) },
      { id: "bundle-export", label: "Export workspace…", run: () => void go({ kind: "settings", section: "export" }) },
      { id: "bundle-import", label: "Import workspace…", run: () => void go({ kind: "settings", section: "import" }) },
      {
        id: "delete",
        label: "Delete…",
        danger: true,
        disabled: list.length <= 1,
        separatorBefore: true,
        run: () => void deleteWorkspace(),
      },
    ];
  };
  return (
    <MenuButton id="workspace-switcher" label={`Workspace: ${active?.name ?? "loading"}`} buttonClass="switcher" entries={entries}>
      <span class="switcher-caption">Workspace</span>
      <span class="switcher-value">{active?.name ?? "…"}</span>
      {active && <span class={`env-type env-type-${active.environmentType}`}>{active.environmentType}</span>}
      <Icon name="chevron" />
    </MenuButton>
  );
}

function EnvironmentSelector(): JSX.Element {
  const active = activeEnvironment.value;
  const entries = (): MenuEntry[] => [
    { id: "none", label: "No environment", checked: active === null, run: () => void activateEnvironment(null) },
    ...environments.value.map((e) => ({
      id: e.id,
      label: e.name,
      checked: e.isActive,
      run: () => void activateEnvironment(e.id),
    })),
    { id: "new", label: "New environment…", separatorBefore: true, run: () => void newEnvironment() },
    { id: "manage", label: "Manage environments", run: () => void go({ kind: "workspace", page: "environments" }) },
  ];
  return (
    <MenuButton id="environment-selector" label={`Environment: ${active?.name ?? "none"}`} buttonClass="switcher" entries={entries}>
      <span class="switcher-caption">Environment</span>
      <span class="switcher-value">{active?.name ?? "None"}</span>
      <Icon name="chevron" />
    </MenuButton>
  );
}
