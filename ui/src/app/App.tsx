// The frame: title strip, activity bar, sidebar, tabs and panel, status bar, and the
// overlays (palette, dialogs, toasts).

import type { JSX } from "preact";
import { useEffect, useLayoutEffect } from "preact/hooks";
import { TelemetryNotice } from "../areas/settings/TelemetryNotice";
import { ImportDialog } from "../areas/workspace/ImportDialog";
import { WINDOW_CLOSE_REQUESTED_EVENT, WINDOW_CLOSING_EVENT, windowClose, windowShow } from "../native/commands/shell";
import { listen } from "../native/index";
import { DialogHost } from "../ui/DialogHost";
import { Toasts } from "../ui/Toasts";
import { flushDrafts } from "../ui/draft-store";
import { setKeyboardHome } from "../ui/focus";
import { afterEditorEffects } from "../ui/form-drafts";
import { dialog, editorHooks } from "../ui/services";
import { ActivityBar } from "./ActivityBar";
import { AreaPanel } from "./Areas";
import { preloadAreas } from "./area-registry";
import { openDevHash } from "./dev-hash";
import { Diagnostics, startDiagnostics } from "./Diagnostics";
import { closeActiveTab, cycle, focusMainField, newTab, openArea, showTab } from "./frame";
import { AREAS, setSidebarCollapsed } from "./layout";
import { Palette } from "./Palette";
import { shortcutFor } from "./shortcuts";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { Tabs } from "./Tabs";
import { lazyComponent, lazyModule } from "./lazy";
import { TitleBar, closeWindow } from "./TitleBar";
import { flushLayout, go, layout, paletteOpen, startUp, startupError, updateLayout, view } from "./store";

const WorkspacePages = lazyComponent(
  lazyModule(() => import("../areas/workspace/WorkspacePages")),
  (m) => m.WorkspacePages,
);
const SettingsPage = lazyComponent(
  lazyModule(() => import("../areas/settings/SettingsPage")),
  (m) => m.SettingsPage,
);

/** Escape on the settings page, when nothing on it took the key, goes back to the tab on screen before. */
function leaveSettings(e: KeyboardEvent): boolean {
  if (e.key !== "Escape" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return false;
  if (view.value.kind !== "settings" || dialog.value || paletteOpen.value || document.querySelector(".modal")) return false;
  e.preventDefault();
  const tabId = layout.value?.activeTabId;
  void (tabId ? showTab(tabId) : go({ kind: "area", area: "api" })).then(focusMainField);
  return true;
}

function onShortcut(e: KeyboardEvent): void {
  if (leaveSettings(e)) return;
  const shortcut = shortcutFor(e);
  if (!shortcut) return;
  if (shortcut === "palette") {
    e.preventDefault();
    paletteOpen.value = !paletteOpen.value;
    return;
  }
  // Frame shortcuts wait while a dialog or the palette is open.
  if (dialog.value || paletteOpen.value) return;
  e.preventDefault();
  switch (shortcut) {
    case "save":
      editorHooks.save?.();
      return;
    case "closeTab":
      closeActiveTab();
      return;
    case "newTab":
      newTab();
      focusMainField();
      return;
    case "nextTab":
      void cycle(1);
      return;
    case "previousTab":
      void cycle(-1);
      return;
    case "toggleSidebar":
      updateLayout((l) => setSidebarCollapsed(l, !l.sidebarCollapsed));
      return;
    default: {
      const area = AREAS[Number(shortcut.slice(4)) - 1];
      // The keyboard goes along into the area (from a terminal too, which had it).
      if (area) void openArea(area.id).then(focusMainField);
    }
  }
}

// A dialog that closes with nothing to give the keyboard back to gives it to the tab on screen,
// or outside the tabs to the page's first control.
setKeyboardHome(() => {
  if (document.getElementById("tab-panel")) return focusMainField();
  document.querySelector<HTMLElement>("main.main :is(input, textarea, select, button):not([disabled])")?.focus();
});

export function App(): JSX.Element {
  // Once the frame is in the document, not a frame later: a hidden window draws no frames, so
  // an effect would wait for its time-out.
  useLayoutEffect(() => void windowShow().catch(() => undefined), []);
  useEffect(() => {
    const stopDiagnostics = startDiagnostics();
    void startUp().then(() => {
      // The keyboard starts in the tab on screen, not on the page's body.
      focusMainField();
      preloadAreas();
      if (__OSTREL_DEV__ && location.hash) void openDevHash(location.hash);
    });
    window.addEventListener("keydown", onShortcut);
    const flush = () => {
      flushDrafts();
      void flushLayout();
    };
    window.addEventListener("pagehide", flush);
    // The session ends: nothing can be asked any more; what the drafts keep is written, then the window goes.
    const stopClosing = listen(WINDOW_CLOSING_EVENT, () => {
      flushDrafts();
      // The last keys' drafts too, once the editors have handed them in.
      void afterEditorEffects()
        .then(() => flushDrafts())
        .then(() => flushLayout())
        .catch(() => undefined)
        .then(() => windowClose())
        .catch(() => undefined);
    });
    // The window manager's close asks as the title bar's Close does.
    const stopCloseRequests = listen(WINDOW_CLOSE_REQUESTED_EVENT, () => void closeWindow().catch(() => undefined));
    return () => {
      stopCloseRequests();
      stopClosing();
      stopDiagnostics();
      window.removeEventListener("keydown", onShortcut);
      window.removeEventListener("pagehide", flush);
    };
  }, []);

  const v = view.value;
  return (
    <div class="frame">
      <TitleBar />
      <div class="body">
        <ActivityBar />
        <Sidebar />
        <main class="main" aria-label="Main">
          {startupError.value ? (
            <div class="empty-state empty-state-large" role="alert">
              <h2>The workspaces could not be loaded</h2>
              <p>{startupError.value}</p>
              <button type="button" class="button" onClick={() => void startUp()}>
                Try again
              </button>
            </div>
          ) : v.kind === "area" ? (
            <>
              <Tabs />
              <AreaPanel area={v.area} />
            </>
          ) : v.kind === "workspace" ? (
            <WorkspacePages />
          ) : v.kind === "settings" ? (
            <SettingsPage section={v.section} />
          ) : (
            <Diagnostics />
          )}
        </main>
      </div>
      <TelemetryNotice />
      <StatusBar />
      <Palette />
      <ImportDialog />
      <DialogHost />
      <Toasts />
    </div>
  );
}
