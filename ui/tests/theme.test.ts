// Text colours of both themes keep a contrast of at least 4.5:1 on the surfaces they sit on.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

const css = readFileSync(join(process.env.OSTREL_UI_ROOT ?? process.cwd(), "src", "styles", "theme.css"), "utf8");

function variables(block: string): Map<string, string> {
  const vars = new Map<string, string>();
  for (const m of block.matchAll(/(--[\w-]+):\s*(#[0-9a-fA-F]{6})\s*;/g)) vars.set(m[1]!, m[2]!);
  return vars;
}

const darkAt = css.indexOf("@media (prefers-color-scheme: dark)");
const light = variables(css.slice(0, darkAt));
const dark = new Map([...light, ...variables(css.slice(darkAt))]);

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

export function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

const surfaces = ["--bg", "--surface", "--surface-2", "--titlebar", "--activity"];
const pairs: [string, string][] = [
  ...surfaces.flatMap((s): [string, string][] => [
    ["--text", s],
    ["--text-muted", s],
  ]),
  ["--danger-soft-text", "--bg"],
  ["--danger-soft-text", "--surface"],
  ["--accent-text", "--accent"],
  ["--danger-text", "--danger"],
  ["--accent-soft-text", "--accent-soft"],
  ["--warning-text", "--warning-bg"],
  ["--mark-text", "--mark"],
  ["--env-dev-text", "--env-dev-bg"],
  ["--env-test-text", "--env-test-bg"],
  ["--env-prod-text", "--env-prod-bg"],
];

describe("theme contrast", () => {
  it("measures known pairs right", () => {
    assert.equal(contrast("#000000", "#ffffff").toFixed(1), "21.0");
    assert.equal(contrast("#767676", "#ffffff").toFixed(2), "4.54");
  });

  for (const [name, theme] of [
    ["light", light],
    ["dark", dark],
  ] as const) {
    it(`keeps 4.5:1 for text in the ${name} theme`, () => {
      const failures: string[] = [];
      for (const [fg, bg] of pairs) {
        const a = theme.get(fg);
        const b = theme.get(bg);
        assert.ok(a && b, `${fg} and ${bg} are defined`);
        const ratio = contrast(a, b);
        if (ratio < 4.5) failures.push(`${fg} on ${bg}: ${ratio.toFixed(2)}`);
      }
      assert.deepEqual(failures, []);
    });
  }
});
