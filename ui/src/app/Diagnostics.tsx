// A small view for checking the road to native: run any command, register a terminal
// channel, and watch terminal data arrive on the channel or as the window event.

import { signal } from "@preact/signals";
import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { useKeptForm } from "../ui/kept-form";
import { type Channel, createChannel, invoke, listen } from "../native/index";
import { TERMINAL_DATA_EVENT, sshRegisterTerminalChannel } from "../native/commands/shell";
import { errorText } from "../native/errors";
import { activeWorkspace } from "./store";

interface LogLine {
  n: number;
  source: "channel" | "event";
  text: string;
}

const log = signal<LogLine[]>([]);
const channelState = signal<string>("No terminal channel registered.");
let terminalChannel: Channel | null = null;
let counter = 0;

function record(source: LogLine["source"], message: unknown): void {
  log.value = [...log.value.slice(-199), { n: ++counter, source, text: JSON.stringify(message) }];
}

/** Listens for terminal data sent as a window event (no channel registered). */
export function startDiagnostics(): () => void {
  return listen(TERMINAL_DATA_EVENT, (payload) => record("event", payload));
}

async function registerTerminalChannel(): Promise<void> {
  terminalChannel?.close();
  const channel = createChannel((message) => record("channel", message));
  terminalChannel = channel;
  try {
    await sshRegisterTerminalChannel(channel.ref);
    channelState.value = `Terminal channel ${channel.id} registered.`;
  } catch (error) {
    channel.close();
    terminalChannel = null;
    channelState.value = `Registering failed: ${errorText(error)}`;
  }
}

export function Diagnostics(): JSX.Element {
  // The command and its arguments as typed are kept like every other form.
  const [typed, setTyped] = useKeptForm({
    workspaceId: activeWorkspace.value?.id ?? "",
    editor: "diagnostics",
    recordId: null,
    slot: null,
    tabId: null,
    empty: { command: "workspace_list", args: "{}" },
    title: (f) => `Diagnostics command “${f.command.trim()}”`,
  });
  const { command, args } = typed;
  const setCommand = (text: string) => setTyped((t) => ({ ...t, command: text }));
  const setArgs = (text: string) => setTyped((t) => ({ ...t, args: text }));
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);

  const run = async (e: Event) => {
    e.preventDefault();
    let parsed: Record<string, unknown>;
    try {
      parsed = JSON.parse(args || "{}") as Record<string, unknown>;
    } catch {
      setResult({ ok: false, text: "The arguments are not valid JSON." });
      return;
    }
    try {
      const value = await invoke(command.trim(), parsed);
      setResult({ ok: true, text: JSON.stringify(value, null, 2) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    }
  };

  return (
    <section class="page" aria-labelledby="diag-title">
      <h1 id="diag-title" class="page-title">
        Diagnostics
      </h1>
      <form class="form diag-form" onSubmit={run}>
        <label class="field">
          <span class="field-label">Command</span>
          <input id="diag-command" class="input mono" value={command} onInput={(e) => setCommand(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span class="field-label">Arguments (JSON)</span>
          <textarea id="diag-args" class="input mono" rows={3} value={args} onInput={(e) => setArgs(e.currentTarget.value)} />
        </label>
        <div>
          <button id="diag-invoke" type="submit" class="button button-primary">
            Run command
          </button>
        </div>
      </form>
      {result && (
        <pre id="diag-result" class={`diag-output ${result.ok ? "" : "diag-output-error"}`} data-ok={result.ok ? "true" : "false"}>
          {result.text}
        </pre>
      )}
      <h2 class="section-title">Terminal output</h2>
      <p>
        <button id="diag-register-terminal" type="button" class="button" onClick={() => void registerTerminalChannel()}>
          Register terminal channel
        </button>{" "}
        <span id="diag-channel-state" role="status">
          {channelState.value}
        </span>
      </p>
      <ol id="diag-terminal-log" class="diag-log" aria-label="Terminal output received">
        {log.value.map((line) => (
          <li key={line.n} data-source={line.source}>
            <span class="diag-source">{line.source}</span> <code>{line.text}</code>
          </li>
        ))}
      </ol>
    </section>
  );
}
