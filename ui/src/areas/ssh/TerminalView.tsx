// A terminal tab: the xterm of the tab's session, the state bar (connecting, reconnecting with
// cancel, ended with reconnect), copy and paste, the session's SFTP browser and its log.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { sessionLogExport, type SshConnection, type SshLogExport } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { Modal } from "../../ui/Modal";
import { showToast } from "../../ui/services";
import { showInNewTab } from "./ssh-store";
import { TOOLBAR_KEY_HINT, sessionBanner } from "./term-model";
import { cancelReconnect, closeSession, connectTab, copySelection, fitTerminal, mountTerminal, openTerminal, pasteInto, startTab, xterm } from "./terminals";

type TerminalProps = { tabId: string; connection: SshConnection };

/** The terminal tab, drawn once xterm's code has arrived (at once after the first terminal). */
export function TerminalView(props: TerminalProps): JSX.Element {
  return xterm.current() ? <LoadedTerminalView {...props} /> : <section class="term-view" aria-label={`Terminal ${props.connection.name}`} aria-busy="true" />;
}

function LoadedTerminalView({ tabId, connection }: TerminalProps): JSX.Element {
  const tab = openTerminal(tabId, connection);
  const box = useRef<HTMLDivElement>(null);
  const [log, setLog] = useState<SshLogExport | { error: string } | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    mountTerminal(tab, el);
    if (tab.status.peek() === "idle") startTab(tab);
    const observer = new ResizeObserver(() => fitTerminal(tab));
    observer.observe(el);
    return () => {
      observer.disconnect();
      tab.host.remove();
    };
  }, [tab]);

  const status = tab.status.value;
  const banner = status === "refused" || status === "idle" ? null : sessionBanner(status, tab.attempt.value);
  const live = status === "connected" || status === "degraded" || status === "reconnecting";
  const sessionId = tab.sessionId.value;
  const exportLog = async () => {
    if (!sessionId) return;
    try {
      setLog(await sessionLogExport(tab.workspaceId, sessionId));
    } catch (e) {
      setLog({ error: errorText(e) });
    }
  };

  return (
    <section class="term-view" aria-label={`Terminal ${connection.name}`} data-status={status}>
      {/* Escape on the toolbar gives the keyboard back to the terminal. */}
      <div
        class="toolbar term-toolbar"
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          tab.term.focus();
        }}
      >
        <span class={`session-dot session-${status}`} aria-hidden="true" />
        <strong>{connection.name}</strong>
        <span class="muted mono">
          {connection.username}@{connection.host}:{connection.port}
        </span>
        <span class="toolbar-spacer" />
        <button type="button" class="button button-small" onClick={() => void copySelection(tab)} title="Copy the selection (Ctrl+Shift+C)">
          Copy
        </button>
        <button type="button" class="button button-small" onClick={() => void pasteInto(tab)} disabled={!live} title="Paste (Ctrl+Shift+V)">
          Paste
        </button>
        <button
          type="button"
          class="button button-small"
          disabled={!sessionId || !live}
          onClick={() => sessionId && showInNewTab({ kind: "sftp", connectionId: connection.id, sessionId })}
        >
          Files (SFTP)
        </button>
        <button type="button" class="button button-small" disabled={!sessionId} onClick={() => void exportLog()}>
          Export log
        </button>
        {live ? (
          <button type="button" class="button button-small" onClick={() => void closeSession(tab)}>
            Disconnect
          </button>
        ) : (
          <button
            type="button"
            class="button button-small button-primary"
            data-term-action="connect"
            // Busy, it keeps the keyboard: a disabled button would drop it to the page's body.
            aria-disabled={status === "connecting" ? "true" : undefined}
            onClick={() => status !== "connecting" && void reconnect(tab)}
          >
            {sessionId ? "Reconnect" : "Connect"}
          </button>
        )}
      </div>
      {banner?.text && (
        <div class={`term-banner term-banner-${banner.phase}`} role="status">
          <span>{banner.text}</span>
          {banner.phase === "reconnecting" && (
            <button type="button" class="button button-small" onClick={() => void cancelReconnect(tab)}>
              Cancel
            </button>
          )}
        </div>
      )}
      {tab.error.value && (
        <p class={`form-error term-error${status === "refused" ? " term-refused" : ""}`} role="alert">
          {tab.error.value}
          {status === "refused" && /does not match/i.test(tab.error.value) && (
            <span class="term-hint"> If the server's key was changed on purpose, reset it under Host keys and connect again.</span>
          )}
        </p>
      )}
      <div
        class="term-box"
        ref={box}
        title={`Tab goes to the shell. ${TOOLBAR_KEY_HINT} moves the keyboard to the terminal's buttons (Escape comes back); once the session has ended, Tab moves on.`}
      />
      {log && <LogDialog log={log} onClose={() => setLog(null)} />}
    </section>
  );
}

async function reconnect(tab: ReturnType<typeof openTerminal>): Promise<void> {
  if (tab.sessionId.peek()) tab.term.write("\r\n\x1b[2m--- reconnecting ---\x1b[0m\r\n");
  await connectTab(tab);
}

function LogDialog({ log, onClose }: { log: SshLogExport | { error: string }; onClose: () => void }): JSX.Element {
  const copy = async () => {
    if ("error" in log) return;
    try {
      await navigator.clipboard.writeText(log.content);
      showToast("success", "The session log was copied.");
    } catch (e) {
      showToast("error", `Copy: ${errorText(e)}`);
    }
  };
  return (
    <Modal title="Session log" onClose={onClose} wide>
      {"error" in log ? (
        <p class="form-error" role="alert">
          {log.error}
        </p>
      ) : (
        <>
          <p class="modal-text">
            <span class="mono">{log.filename}</span> · {log.lineCount} lines
            {log.redacted ? " · typed input is left out" : ""}
          </p>
          <pre class="log-text mono" data-log>
            {log.content}
          </pre>
        </>
      )}
      <div class="modal-actions">
        {!("error" in log) && (
          <button type="button" class="button" onClick={() => void copy()}>
            Copy
          </button>
        )}
        <button type="button" class="button button-primary" onClick={onClose} data-autofocus>
          Close
        </button>
      </div>
    </Modal>
  );
}
