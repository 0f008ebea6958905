// The flow tab: the list of flows to start from, a flow's pages (definition, run form,
// runs) or one run.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import { confirmDiscard } from "../../ui/services";
import { FlowEditor } from "./FlowEditor";
import { RunForm, RunList, RunView } from "./FlowRuns";
import { currentTabId, currentView, flowById, flows, loadFlows, loadResources, openFlow, show, type FlowPage } from "./flows-store";
import "../../styles/flows.css";

export function FlowsPanel(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => {
    void loadFlows();
    void loadResources();
  }, [ws]);
  const tabId = currentTabId() ?? "none";
  const v = currentView();
  let body: JSX.Element;
  if (v.kind === "flow") {
    body = (
      <div class="flow-page">
        {v.flowId && <FlowNav flowId={v.flowId} page={v.page} />}
        {v.page === "definition" || !v.flowId ? (
          <FlowEditor key={`${tabId}:${v.flowId ?? "new"}`} flowId={v.flowId} tabId={tabId} />
        ) : v.page === "run" ? (
          <RunForm key={`${tabId}:${v.flowId}:run`} flowId={v.flowId} tabId={tabId} />
        ) : (
          <RunList key={`${tabId}:${v.flowId}:runs`} flowId={v.flowId} />
        )}
      </div>
    );
  } else if (v.kind === "run") {
    body = (
      <div class="flow-page">
        <FlowNav flowId={v.flowId} page="runs" />
        <RunView key={`${tabId}:${v.runId}`} flowId={v.flowId} runId={v.runId} />
      </div>
    );
  } else {
    body = <Home />;
  }
  return (
    <div id="tab-panel" class="tab-panel flows-panel" role="tabpanel" aria-labelledby={`tab-${tabId}`}>
      {body}
    </div>
  );
}

const PAGES: { id: FlowPage; label: string }[] = [
  { id: "definition", label: "Definition" },
  { id: "run", label: "Run" },
  { id: "runs", label: "Runs" },
];

function FlowNav({ flowId, page }: { flowId: string; page: FlowPage }): JSX.Element {
  const go = async (next: FlowPage) => {
    if (next === page) return;
    if (page === "definition" && !(await confirmDiscard())) return;
    show({ kind: "flow", flowId, page: next });
  };
  return (
    <nav class="flow-nav" aria-label="Flow pages">
      <strong class="flow-nav-name">{flowById(flowId)?.name ?? "Flow"}</strong>
      {PAGES.map((p) => (
        <button type="button" class={`flow-nav-item${p.id === page ? " flow-nav-selected" : ""}`} aria-current={p.id === page ? "page" : undefined} onClick={() => void go(p.id)}>
          {p.label}
        </button>
      ))}
    </nav>
  );
}

function Home(): JSX.Element {
  return (
    <section class="page flows-home" aria-labelledby="flows-home-title">
      <h1 id="flows-home-title" class="page-title">
        Flows
      </h1>
      <p class="page-lead">A flow runs saved API requests, SQL statements and SSH tasks one after another, passing values from step to step.</p>
      <div class="toolbar">
        <button type="button" class="button button-primary" onClick={() => void openFlow(null)}>
          New flow
        </button>
      </div>
      <ul class="flow-cards">
        {flows.value.map((f) => (
          <li class="flow-card">
            <strong>{f.name}</strong>
            <span class="muted">
              {f.steps.length} {f.steps.length === 1 ? "step" : "steps"} · revision {f.revision}
            </span>
            <span class="toolbar-spacer" />
            <button type="button" class="button button-small" onClick={() => show({ kind: "flow", flowId: f.id, page: "run" })}>
              Run…
            </button>
            <button type="button" class="button button-small" onClick={() => show({ kind: "flow", flowId: f.id, page: "runs" })}>
              Runs
            </button>
            <button type="button" class="button button-small" onClick={() => show({ kind: "flow", flowId: f.id, page: "definition" })}>
              Edit
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
