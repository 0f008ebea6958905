import type { JSX } from "preact";
import { Icon, type IconName } from "../ui/icons";
import { AREAS, type Area } from "./layout";
import { openArea } from "./frame";
import { areaShortcutKeys } from "./shortcuts";
import { go, view } from "./store";

export function ActivityBar(): JSX.Element {
  const current = view.value;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const buttons = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("button")];
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    e.preventDefault();
    buttons[(at + (e.key === "ArrowDown" ? 1 : -1) + buttons.length) % buttons.length]?.focus();
  };
  const item = (id: string, label: string, icon: IconName, selected: boolean, run: () => void, shortcut?: string) => (
    <button
      key={id}
      id={`activity-${id}`}
      type="button"
      class={`activity ${selected ? "activity-selected" : ""}`}
      aria-current={selected ? "page" : undefined}
      aria-keyshortcuts={shortcut}
      title={shortcut ? `${label} (${shortcut.replace("Control", "Ctrl")})` : label}
      onClick={run}
    >
      <Icon name={icon} />
      <span class="activity-label">{label}</span>
    </button>
  );
  return (
    <nav class="activity-bar" aria-label="Areas" onKeyDown={onKeyDown}>
      {AREAS.map((a, i) =>
        item(a.id, a.label, a.id as Area as IconName, current.kind === "area" && current.area === a.id, () => void openArea(a.id), areaShortcutKeys(i)),
      )}
      <div class="activity-spacer" />
      {item("workspace", "Workspace", "workspace", current.kind === "workspace", () => void go({ kind: "workspace", page: "variables" }))}
      {item("diagnostics", "Diagnostics", "diagnostics", current.kind === "diagnostics", () => void go({ kind: "diagnostics" }))}
    </nav>
  );
}
