import type { JSX } from "preact";
import { Icon } from "../ui/icons";
import { setSidebarCollapsed } from "./layout";
import { activeEnvironment, activeWorkspace, layout, layoutStatus, updateLayout } from "./store";

const LAYOUT_TEXT = { saved: "Layout saved", saving: "Saving layout…", error: "Layout not saved" } as const;

export function StatusBar(): JSX.Element {
  const ws = activeWorkspace.value;
  const env = activeEnvironment.value;
  const collapsed = layout.value?.sidebarCollapsed ?? false;
  return (
    <footer class="statusbar" role="contentinfo">
      <button
        type="button"
        class="status-item status-button"
        aria-pressed={collapsed ? "false" : "true"}
        aria-keyshortcuts="Control+B"
        onClick={() => updateLayout((l) => setSidebarCollapsed(l, !l.sidebarCollapsed))}
      >
        <Icon name="sidebar" />
        <span>{collapsed ? "Show sidebar" : "Hide sidebar"}</span>
      </button>
      <span class="status-item" id="status-workspace">
        {ws ? ws.name : "No workspace"}
      </span>
      {ws && <span class={`status-item env-type env-type-${ws.environmentType}`}>{ws.environmentType}</span>}
      <span class="status-item" id="status-environment">
        Environment: {env ? env.name : "none"}
      </span>
      {ws && <span class="status-item">MCP: {ws.mcpPolicy.replace("_", " ")}</span>}
      <span class="status-spacer" />
      <span class={`status-item ${layoutStatus.value === "error" ? "status-error" : ""}`} role="status">
        {LAYOUT_TEXT[layoutStatus.value]}
      </span>
    </footer>
  );
}
