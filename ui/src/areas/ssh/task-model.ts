// The task editor's live view of the inputs its steps ask for, read the way the program
// reads them when it saves and runs the task: "{{name}}" in the fields of enabled steps.

import type { SshTaskStepType } from "../../native/commands/ssh";

export interface EditedStep {
  stepType: SshTaskStepType | (string & {});
  enabled: boolean;
  configJson: Record<string, unknown>;
}

const fields: Record<string, readonly string[]> = {
  command: ["command", "workingDirectory"],
  upload: ["localPath", "remotePath"],
  download: ["remotePath", "localPath"],
};

const validName = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** The names in one text, first use first, or the reason the text is refused. */
export function scanPlaceholders(text: string): { names: string[] } | { error: string } {
  const names: string[] = [];
  let pos = 0;
  for (;;) {
    const open = text.indexOf("{{", pos);
    if (open < 0) return { names };
    const close = text.indexOf("}}", open + 2);
    if (close < 0) return { error: "unterminated SSH task placeholder" };
    const name = text.slice(open + 2, close);
    if (!validName.test(name)) return { error: `invalid SSH task placeholder: {{${name}}}` };
    if (!names.includes(name)) names.push(name);
    pos = close + 2;
  }
}

/** The inputs of the enabled steps in step order, each once, or the first refusal. */
export function detectInputs(steps: readonly EditedStep[]): { inputs: string[] } | { error: string } {
  const inputs: string[] = [];
  for (const step of steps) {
    if (!step.enabled) continue;
    for (const field of fields[step.stepType] ?? []) {
      const value = step.configJson[field];
      if (typeof value !== "string") continue;
      const found = scanPlaceholders(value);
      if ("error" in found) return found;
      for (const name of found.names) if (!inputs.includes(name)) inputs.push(name);
    }
  }
  return { inputs };
}
