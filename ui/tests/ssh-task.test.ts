import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { detectInputs, type EditedStep } from "../src/areas/ssh/task-model";

const command = (text: string, enabled = true): EditedStep => ({
  stepType: "command",
  enabled,
  configJson: { command: text, workingDirectory: "" },
});

describe("task inputs", () => {
  it("are read from the enabled steps, each once, first use first", () => {
    const cases: [EditedStep[], ReturnType<typeof detectInputs>][] = [
      [[command("echo {{who}} {{where}}"), command("echo {{where}} {{who}}")], { inputs: ["who", "where"] }],
      [[command("echo {{hidden}}", false), command("echo hi")], { inputs: [] }],
      [
        [
          { stepType: "upload", enabled: true, configJson: { localPath: "{{file}}", remotePath: "/srv/{{dir}}/x" } },
          { stepType: "download", enabled: true, configJson: { remotePath: "/{{dir}}/y", localPath: "{{out}}" } },
        ],
        { inputs: ["file", "dir", "out"] },
      ],
      [[command("echo {{ who }}")], { error: "invalid SSH task placeholder: {{ who }}" }],
      [[command("echo {{who")], { error: "unterminated SSH task placeholder" }],
      [[command("echo {{who}}"), command("echo {{bad", false)], { inputs: ["who"] }],
    ];
    for (const [steps, expected] of cases) assert.deepEqual(detectInputs(steps), expected);
  });
});
