// The response of the last send: status, time and size, the body (pretty or raw, searchable),
// headers, the scripts' console and the tests' results. Everything shown is text.

import type { JSX } from "preact";
import { useEffect, useMemo, useReducer, useState } from "preact/hooks";
import type { ApiResponse, HeldApiResponse, RequestExecutionResult, ScriptExecutionResult } from "../../native/commands/api";
import { tabListKeys } from "../../ui/tablist";
import { BodyView } from "./BodyView";
import { type RemoteBody, bodyLink } from "./body-doc";
import {
  type ScriptFailure,
  base64Bytes,
  base64Size,
  formatBytes,
  headerValue,
  scriptErrorText,
  scriptFailures,
  sendFailureText,
  statusClass,
} from "./model";
import { cancelSend, inFlight, result, sendError } from "./state";

type Part = "body" | "headers" | "console" | "tests";

export function ResponseViewer(): JSX.Element {
  const running = inFlight.value;
  const r = result.value;
  if (running) return <Sending started={running.started} />;
  if (sendError.value) {
    return (
      <section class="api-response" aria-label="Response">
        <p class="api-response-error" role="alert">
          {sendError.value}
        </p>
      </section>
    );
  }
  if (!r) {
    return (
      <section class="api-response api-response-empty" aria-label="Response">
        <p class="muted">Send the request to see its response here (Ctrl+Enter).</p>
      </section>
    );
  }
  return <Result r={r} />;
}

function Sending({ started }: { started: number }): JSX.Element {
  const [now, setNow] = useState(performance.now());
  useEffect(() => {
    const t = setInterval(() => setNow(performance.now()), 100);
    return () => clearInterval(t);
  }, []);
  return (
    <section class="api-response api-response-empty" aria-label="Response" aria-busy="true">
      <p>
        <span class="spinner" aria-hidden="true" /> Sending… {((now - started) / 1000).toFixed(1)} s
      </p>
      <button type="button" class="button" onClick={() => void cancelSend()}>
        Cancel
      </button>
    </section>
  );
}

function Result({ r }: { r: RequestExecutionResult }): JSX.Element {
  const [part, setPart] = useState<Part>("body");
  const response = r.response;
  const testCount = r.preRequest.tests.length + r.postResponse.tests.length;
  const failed = [...r.preRequest.tests, ...r.postResponse.tests].filter((t) => !t.passed).length;
  const failures = scriptFailures(r.preRequest, r.postResponse);
  // Every line the console shows counts, the scripts' errors too.
  const consoleCount = r.preRequest.console.length + r.postResponse.console.length + [r.preRequest.error, r.postResponse.error].filter(Boolean).length;
  const parts: { id: Part; label: string; badge?: string }[] = [
    { id: "body", label: "Body" },
    { id: "headers", label: "Headers", badge: response ? String(response.headers.length) : undefined },
    { id: "console", label: "Console", badge: consoleCount ? String(consoleCount) : undefined },
    { id: "tests", label: "Tests", badge: testCount ? `${testCount - failed}/${testCount}` : undefined },
  ];
  return (
    <section class="api-response" aria-label="Response">
      <div class="api-response-head">
        {response ? (
          <>
            <span class={`status-badge ${statusClass(response.status)}`} id="api-status">
              {response.status} {response.statusText}
            </span>
            <span class="api-metric">
              <span class="muted">Time </span>
              {response.durationMs} ms
            </span>
            <span class="api-metric">
              <span class="muted">Size </span>
              <BodySize response={response} />
            </span>
          </>
        ) : (
          <span class="api-response-error" role="alert">
            {sendFailureText(r)}
          </span>
        )}
        <ScriptStatus label="Pre-request" s={r.preRequest} />
        <ScriptStatus label="Post-response" s={r.postResponse} />
      </div>
      {failures.map((f) => (
        <p key={f.script} class="api-script-failure" role="alert">
          <strong>{failureTitle(f)}</strong> <span class="mono">{f.message}</span> <span class="muted">({f.code})</span>
        </p>
      ))}
      <div
        class="api-sections"
        role="tablist"
        aria-label="Response parts"
        onKeyDown={tabListKeys(
          parts.map((p) => p.id),
          part,
          setPart,
        )}
      >
        {parts.map((p) => (
          <button
            key={p.id}
            type="button"
            role="tab"
            id={`api-response-${p.id}`}
            class={`api-section-tab ${part === p.id ? "api-section-selected" : ""}`}
            aria-selected={part === p.id ? "true" : "false"}
            tabIndex={part === p.id ? 0 : -1}
            aria-controls="api-response-panel"
            onClick={() => setPart(p.id)}
          >
            {p.label}
            {p.badge && <span class={`api-count ${p.id === "tests" && failed ? "api-count-failed" : ""}`}>{p.badge}</span>}
          </button>
        ))}
      </div>
      <div id="api-response-panel" class="api-response-panel" role="tabpanel" aria-labelledby={`api-response-${part}`}>
        {part === "body" && (response ? <ResponseBody response={response} /> : <p class="muted">There is no body.</p>)}
        {part === "headers" && (response ? <HeadersTable headers={response.headers} /> : <p class="muted">No headers.</p>)}
        {part === "console" && <ConsoleView r={r} />}
        {part === "tests" && <TestsView r={r} failures={failures} />}
      </div>
    </section>
  );
}

function failureTitle(f: ScriptFailure): string {
  const what = f.code === "SCRIPT_TIMEOUT" || f.code === "TIMEOUT" ? "ran past its time limit" : "failed";
  return `${f.script} script ${what}${f.line !== null ? ` at line ${f.line}` : ""}:`;
}

function ScriptStatus({ label, s }: { label: string; s: ScriptExecutionResult }): JSX.Element | null {
  if (s.status === "skipped") return null;
  return (
    <span class={`script-status script-${s.status}`} title={s.error ? scriptErrorText(s.error) : undefined}>
      {label} script {s.status === "success" ? "ran" : s.status}
    </span>
  );
}

// Each response's body, held by the body worker while the response is: showing the response
// again (another tab, then back) opens its docs again without going through the body.
const bodies = new WeakMap<ApiResponse, RemoteBody>();

function bodyOf(response: HeldApiResponse, type: string | null): RemoteBody {
  let body = bodies.get(response);
  if (!body) {
    const bytes = response.bodyBytes;
    // The bytes go to the worker (this page keeps none of them).
    body = bodyLink().open(bytes !== undefined ? { bytes } : { text: response.body }, type);
    bodies.set(response, body);
  }
  return body;
}

function useBody(response: ApiResponse): RemoteBody {
  const type = headerValue(response.headers, "content-type");
  const body = useMemo(() => bodyOf(response, type), [response]);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const seen = body.version;
  useEffect(() => {
    const stop = body.subscribe(() => rerender(0));
    // A doc that came between the render and now.
    if (body.version !== seen) rerender(0);
    return stop;
  }, [body]);
  return body;
}

function ResponseBody({ response }: { response: ApiResponse }): JSX.Element {
  const type = headerValue(response.headers, "content-type");
  const [mode, setMode] = useState<"pretty" | "raw">("pretty");
  // The raw text shows as soon as the worker has its rows (a short JSON body comes indented
  // first); the indented text replaces it when it is ready. Each keeps its rows and search
  // while the response shows, so switching between them redoes neither.
  const body = useBody(response);
  const { raw, pretty } = body;
  const isImage = !!type && /^image\//i.test(type);
  const html = !!type && /text\/html/i.test(type);
  const doc = mode === "pretty" && pretty ? pretty : raw;
  return (
    <div class="response-body">
      <div class="toolbar body-modes" role="radiogroup" aria-label="Body view">
        {(["pretty", "raw"] as const).map((m) => (
          <label key={m} class="radio">
            <input type="radio" name="api-body-mode" checked={mode === m} onChange={() => setMode(m)} />
            {m === "pretty" ? "Pretty" : "Raw"}
          </label>
        ))}
        <span class="muted">{type ?? "no content type"}</span>
        {html && <span class="muted">HTML is shown as text.</span>}
      </div>
      {isImage && <ImagePreview response={response} type={type!} />}
      {/* An image's text is its bytes made into lossy UTF-8: shown only when asked for. */}
      {(!isImage || mode === "raw") && doc && <BodyView doc={doc} label="Response body" />}
    </div>
  );
}

/** The size of the body as it arrived: its bytes when they came, else its text's, as the body
 * worker counts it. */
function BodySize({ response }: { response: ApiResponse }): JSX.Element {
  const body = useBody(response);
  const bytes = response.bodyBase64 !== undefined ? base64Size(response.bodyBase64) : body.bytes;
  return <>{bytes === null ? "…" : formatBytes(bytes)}</>;
}

/**
 * Images are decoded from the body's bytes and drawn on a canvas: the page's content security
 * policy lets no data: or blob: image in, and a decoded bitmap needs neither. Without the bytes
 * only an image that is text (SVG) can be drawn, from its text.
 */
function ImagePreview({ response, type }: { response: ApiResponse; type: string }): JSX.Element {
  const svg = /svg/i.test(type);
  const bytes = response.bodyBase64;
  const [state, setState] = useState<string | null>(null);
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  useEffect(() => {
    if ((bytes === undefined && !svg) || !canvas) return;
    let live = true;
    const blob =
      bytes !== undefined
        ? Promise.resolve(new Blob([base64Bytes(bytes)], { type }))
        : bodyOf(response, type)
            .whole()
            .then((text) => new Blob([text], { type: "image/svg+xml" }));
    blob.then(createImageBitmap).then(
      (bitmap) => {
        if (!live) return;
        const scale = Math.min(1, 480 / Math.max(bitmap.width, bitmap.height, 1));
        canvas.width = Math.max(1, Math.round(bitmap.width * scale));
        canvas.height = Math.max(1, Math.round(bitmap.height * scale));
        canvas.getContext("2d")?.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
        canvas.dataset.natural = `${bitmap.width}x${bitmap.height}`;
        bitmap.close();
        setState(null);
      },
      () => live && setState("The image could not be drawn."),
    );
    return () => {
      live = false;
    };
  }, [response, canvas]);
  if (bytes === undefined && !svg) {
    return <p class="notice notice-warning">An {type} image arrived without its bytes, so it is not drawn.</p>;
  }
  return (
    <div class="image-preview">
      <canvas ref={setCanvas} role="img" aria-label="Response image" />
      {state && <p class="muted">{state}</p>}
    </div>
  );
}

export function HeadersTable({ headers }: { headers: { key: string; value: string }[] }): JSX.Element {
  return (
    <table class="kv-table kv-readonly" aria-label="Response headers">
      <thead>
        <tr>
          <th scope="col">Name</th>
          <th scope="col">Value</th>
        </tr>
      </thead>
      <tbody>
        {headers.map((h, i) => (
          <tr key={i}>
            <td class="mono">{h.key}</td>
            <td class="mono kv-value">{h.value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ConsoleView({ r }: { r: RequestExecutionResult }): JSX.Element {
  const rows = [
    ...r.preRequest.console.map((c) => ({ ...c, from: "pre-request" })),
    ...r.postResponse.console.map((c) => ({ ...c, from: "post-response" })),
  ];
  const errors = [
    r.preRequest.error && { from: "pre-request", ...r.preRequest.error },
    r.postResponse.error && { from: "post-response", ...r.postResponse.error },
  ].filter((x): x is NonNullable<typeof x> => !!x);
  if (rows.length === 0 && errors.length === 0) return <p class="muted">The scripts wrote nothing.</p>;
  return (
    <ol class="console" aria-label="Script console">
      {rows.map((c, i) => (
        <li key={i} class={`console-${c.level}`}>
          <span class="console-from">{c.from}</span>
          <span class="console-level">{c.level}</span>
          <span class="console-text mono">{c.message}</span>
        </li>
      ))}
      {errors.map((e, i) => (
        <li key={`e${i}`} class="console-error">
          <span class="console-from">{e.from}</span>
          <span class="console-level">error</span>
          <span class="console-text mono">
            {e.message} <span class="muted console-code">({e.code})</span>
          </span>
        </li>
      ))}
    </ol>
  );
}

function TestsView({ r, failures }: { r: RequestExecutionResult; failures: ScriptFailure[] }): JSX.Element {
  const tests = [...r.preRequest.tests, ...r.postResponse.tests];
  const failed = failures.map((f) => (
    <p key={f.script} class="form-error">
      {failureTitle(f)} {f.message}. Tests after the failing line did not run.
    </p>
  ));
  if (tests.length === 0) return failures.length > 0 ? <>{failed}</> : <p class="muted">No tests ran. Add pm.test(…) to a script.</p>;
  return (
    <>
    {failed}
    <ul class="tests" aria-label="Test results">
      {tests.map((t, i) => (
        <li key={i} class={t.passed ? "test-passed" : "test-failed"}>
          <span class="test-mark">{t.passed ? "PASS" : "FAIL"}</span>
          <span class="test-name">{t.name}</span>
          {t.errorMessage && <span class="test-error mono">{t.errorMessage}</span>}
          <span class="muted test-time">{t.durationMs} ms</span>
        </li>
      ))}
    </ul>
    </>
  );
}
