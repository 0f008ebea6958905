// The flows sidebar: the workspace's flows, most recently saved first.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import { currentView, flows, flowsError, loadFlows, openFlow } from "./flows-store";
import "../../styles/flows.css";

export function FlowsSidebar(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => {
    void loadFlows();
  }, [ws]);
  const v = currentView();
  const selected = v.kind === "home" ? null : v.flowId;
  return (
    <div class="flows-sidebar">
      <div class="flows-sidebar-head">
        <h2 class="sidebar-title">Flows</h2>
        <button type="button" class="button button-small" onClick={() => void openFlow(null)}>
          New flow
        </button>
      </div>
      {flowsError.value && (
        <p class="form-error" role="alert">
          {flowsError.value}
        </p>
      )}
      {flows.value.length === 0 && !flowsError.value && <p class="muted">No flows yet.</p>}
      <ul class="flow-list" aria-label="Flows">
        {flows.value.map((f) => (
          <li key={f.id}>
            <button
              type="button"
              class={`nav-item flow-list-item${f.id === selected ? " nav-item-selected" : ""}`}
              data-flow={f.name}
              aria-current={f.id === selected ? "true" : undefined}
              onClick={() => void openFlow(f.id)}
            >
              <span class="flow-list-name">{f.name}</span>
              <span class="muted flow-list-meta">
                {f.steps.length} {f.steps.length === 1 ? "step" : "steps"} · rev {f.revision}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
