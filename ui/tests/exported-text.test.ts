import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { exportedText } from "../src/ui/text";

describe("the sentence of a finished export", () => {
  it("says how many values were left out and names the first five", () => {
    const places = (n: number) => Array.from({ length: n }, (_, i) => `Staging › KEY_${i + 1}`);
    const cases: { blanked: string[]; how?: string; text: string }[] = [
      { blanked: [], text: "Staging is exported." },
      { blanked: [], how: ", encrypted with your password", text: "Staging is exported, encrypted with your password." },
      { blanked: places(1), text: "Staging is exported; 1 secret value was left out: Staging › KEY_1." },
      {
        blanked: ["request Hello › header › X-Api-Key", "variable pw › value"],
        how: ", encrypted with your password",
        text: "Staging is exported, encrypted with your password; 2 secret values were left out: request Hello › header › X-Api-Key; variable pw › value.",
      },
      {
        blanked: places(5),
        text: "Staging is exported; 5 secret values were left out: Staging › KEY_1; Staging › KEY_2; Staging › KEY_3; Staging › KEY_4; Staging › KEY_5.",
      },
      {
        blanked: places(7),
        text: "Staging is exported; 7 secret values were left out: Staging › KEY_1; Staging › KEY_2; Staging › KEY_3; Staging › KEY_4; Staging › KEY_5; and 2 more.",
      },
    ];
    for (const c of cases) assert.equal(exportedText("Staging", c.blanked, c.how), c.text);
  });
});
