// The API tab: the request editor above the response, or a history entry in detail.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { activeTab } from "../../app/layout";
import { activeWorkspace, layout } from "../../app/store";
import { type ApiHistoryDetail, type KeyValue, apiHistoryDetail } from "../../native/commands/api";
import { errorText } from "../../native/errors";
import { BodyView } from "./BodyView";
import { EnvironmentEditor } from "./Environments";
import { ExportCollectionDialog, ImportCollectionDialog } from "./Files";
import { type Draft, type Row, formatBytes, newDraft, prettyBody, rowsOf, statusClass, utf8Length } from "./model";
import { EditorEmpty, RequestEditor } from "./RequestEditor";
import { HeadersTable, ResponseViewer } from "./ResponseViewer";
import { confirmLeave, draft, environmentShown, historyShown, loadApi, openNewDraft } from "./state";
import "../../styles/api.css";

export function ApiPanel(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => void loadApi(), [ws]);
  const d = draft.value;
  const shown = historyShown.value;
  // The tab's own environment (a tab of its own): a history entry is shown over it.
  const envShown = environmentShown.value;
  const tab = layout.value ? activeTab(layout.value) : undefined;
  const tabId = tab?.kind === "api" ? tab.id : null;
  return (
    <div id="tab-panel" class="tab-panel api-panel" role="tabpanel" aria-labelledby={tab ? `tab-${tab.id}` : undefined} tabIndex={-1}>
      {shown ? (
        <HistoryDetailView id={shown} />
      ) : envShown ? (
        <EnvironmentEditor key={`${ws}:${tabId}:${envShown}`} id={envShown} tabId={tabId} />
      ) : d ? (
        <div class="api-split">
          <RequestEditor d={d} />
          <ResponseViewer />
        </div>
      ) : (
        <EditorEmpty />
      )}
      <ImportCollectionDialog />
      <ExportCollectionDialog />
    </div>
  );
}

function parseRows(text: string | null): KeyValue[] {
  try {
    const v = JSON.parse(text ?? "[]") as unknown;
    return Array.isArray(v) ? (v as KeyValue[]) : [];
  } catch {
    return [];
  }
}

function HistoryDetailView({ id }: { id: string }): JSX.Element {
  const [detail, setDetail] = useState<ApiHistoryDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ws = activeWorkspace.value?.id ?? "";
  useEffect(() => {
    let live = true;
    setDetail(null);
    setError(null);
    apiHistoryDetail(ws, id).then(
      (d) => live && setDetail(d),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [id, ws]);
  const close = () => (historyShown.value = null);
  const reopen = async () => {
    if (!detail || !(await confirmLeave())) return;
    const base = newDraft();
    const d: Draft = {
      ...base,
      name: detail.name ?? `${detail.method} ${detail.url}`,
      method: detail.method,
      url: detail.url,
      headers: rowsOf(parseRows(detail.requestHeadersJson)),
      params: rowsOf(parseRows(detail.requestQueryJson)),
    };
    const kind = detail.requestBodyKind;
    if (kind === "form-urlencoded") d.formRows = rowsOf(parseRows(detail.requestBody)) as Row[];
    else if (kind && kind !== "none" && kind !== "multipart-form-data") d.rawBody = detail.requestBody ?? "";
    d.bodyKind = (["json", "text", "xml", "html", "form-urlencoded"].includes(kind) ? kind : "none") as Draft["bodyKind"];
    historyShown.value = null;
    openNewDraft(d);
  };
  return (
    <section class="api-history-detail" aria-label="History entry">
      <div class="toolbar">
        <button type="button" class="button" onClick={close}>
          Back to the editor
        </button>
        <button type="button" class="button" disabled={!detail} onClick={() => void reopen()}>
          Open as a new request
        </button>
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {detail && (
        <>
          <h2 class="history-title">
            <span class={`method-tag method-${detail.method.toLowerCase()}`}>{detail.method}</span>
            <span class="mono history-url">{detail.url}</span>
          </h2>
          <p class="api-response-head">
            {detail.status !== null && <span class={`status-badge ${statusClass(detail.status)}`}>{detail.status}</span>}
            <span class="api-metric">{detail.durationMs ?? "—"} ms</span>
            <span class="api-metric muted">{new Date(detail.createdAt).toLocaleString()}</span>
          </p>
          <h3 class="section-title">Request headers</h3>
          <HeadersTable headers={parseRows(detail.requestHeadersJson)} />
          {parseRows(detail.requestQueryJson).length > 0 && (
            <>
              <h3 class="section-title">Query</h3>
              <HeadersTable headers={parseRows(detail.requestQueryJson)} />
            </>
          )}
          {detail.requestBody && (
            <>
              <h3 class="section-title">Request body ({detail.requestBodyKind})</h3>
              <pre class="history-pre mono">{detail.requestBody}</pre>
            </>
          )}
          <h3 class="section-title">Response headers</h3>
          <HeadersTable headers={parseRows(detail.responseHeadersJson)} />
          <h3 class="section-title">
            Response body preview {detail.responseBodyPreview ? `(${formatBytes(utf8Length(detail.responseBodyPreview))})` : ""}
          </h3>
          {detail.responseBodyPreview ? (
            <div class="history-body">
              <BodyView text={prettyBody(detail.responseBodyPreview, null)} label="Response body preview" />
            </div>
          ) : (
            <p class="muted">No body was kept.</p>
          )}
        </>
      )}
    </section>
  );
}
