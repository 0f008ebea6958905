// Line icons drawn inline (no image loads), 16 px, following the text colour.

import type { JSX } from "preact";

const paths: Record<string, string> = {
  api: "M2 4h12M2 8h8M2 12h10",
  database: "M3 4c0-1.1 2.2-2 5-2s5 .9 5 2-2.2 2-5 2-5-.9-5-2zm0 0v8c0 1.1 2.2 2 5 2s5-.9 5-2V4M3 8c0 1.1 2.2 2 5 2s5-.9 5-2",
  ssh: "M2 3h12v10H2zM4.5 6.5 6.5 8l-2 1.5M8 10h3",
  tasks: "M3 4h2M3 8h2M3 12h2M7 4h6M7 8h6M7 12h6",
  flows: "M4 3a1.5 1.5 0 1 0 0 .01M12 13a1.5 1.5 0 1 0 0 .01M4 4.5v3a2 2 0 0 0 2 2h4a2 2 0 0 1 2 2",
  workspace: "M2 5h12v8H2zM5 5V3h6v2M2 9h12",
  diagnostics: "M1.5 8h3l2-5 3 10 2-5h3",
  close: "M4 4l8 8M12 4l-8 8",
  minimize: "M3.5 8.5h9",
  maximize: "M3.5 3.5h9v9h-9z",
  restore: "M5.5 5.5h7v7h-7zM3.5 10.5v-7h7",
  plus: "M8 3v10M3 8h10",
  chevron: "M4 6l4 4 4-4",
  up: "M4 10l4-4 4 4",
  down: "M4 6l4 4 4-4",
  eye: "M1.5 8s2.5-4.5 6.5-4.5 6.5 4.5 6.5 4.5-2.5 4.5-6.5 4.5S1.5 8 1.5 8zM8 6.2a1.8 1.8 0 1 0 0 3.6 1.8 1.8 0 0 0 0-3.6",
  eyeOff: "M2 2l12 12M6.6 3.7A6.8 6.8 0 0 1 8 3.5c4 0 6.5 4.5 6.5 4.5a11 11 0 0 1-1.9 2.4M4.2 4.9A11 11 0 0 0 1.5 8s2.5 4.5 6.5 4.5c1 0 1.9-.3 2.7-.7",
  trash: "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5",
  star: "M8 2l1.8 3.8 4.2.5-3.1 2.9.8 4.1L8 11.3l-3.7 2 .8-4.1L2 6.3l4.2-.5z",
  search: "M7 3a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM10 10l3.5 3.5",
  sidebar: "M2 3h12v10H2zM6 3v10",
  check: "M3 8.5l3 3 7-7",
  settings: "M2.5 4h11M2.5 8h11M2.5 12h11M5.5 2.5v3M10.5 6.5v3M7 10.5v3",
};

export type IconName = keyof typeof paths;

export function Icon({ name, class: cls }: { name: IconName; class?: string }): JSX.Element {
  return (
    <svg class={`icon ${cls ?? ""}`} viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d={paths[name]} fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
