// Frame actions that combine the view with the layout.

import { activateTab, areaKind, closeTab, cycleTab, kindArea, openTab, type Area } from "./layout";
import { confirmTabClose, tabClosed } from "../ui/services";
import { loadTabGuards } from "./area-registry";
import { lazyPartsLoading } from "./lazy";
import { go, layout, updateLayout, view } from "./store";

export async function openArea(area: Area): Promise<void> {
  await go({ kind: "area", area });
  if (view.value.kind !== "area" || view.value.area !== area) return;
  const kind = areaKind(area);
  const current = layout.value;
  if (!current) return;
  const active = current.tabs.find((t) => t.id === current.activeTabId);
  if (active?.kind === kind) return;
  const first = current.tabs.find((t) => t.kind === kind);
  // An area without a tab of its kind gets one, so the panel always belongs to the area.
  updateLayout((l) => (first ? activateTab(l, first.id) : openTab(l, kind)));
}

export async function showTab(tabId: string): Promise<void> {
  const tab = layout.value?.tabs.find((t) => t.id === tabId);
  if (!tab) return;
  const area = view.value.kind === "area" && view.value.area === "tasks" && tab.kind === "ssh" ? "tasks" : kindArea(tab.kind);
  await go({ kind: "area", area });
  if (view.value.kind === "area") updateLayout((l) => activateTab(l, tabId));
}

export function newTab(): void {
  const area = view.value.kind === "area" ? view.value.area : "api";
  updateLayout((l) => openTab(l, areaKind(area)));
}

/**
 * Closes a tab, after asking when it holds unsaved work; the area on screen follows the tab
 * that becomes active.
 */
export async function closeTabById(tabId: string): Promise<boolean> {
  const before = layout.value;
  const tab = before?.tabs.find((t) => t.id === tabId);
  if (!before || !tab || before.tabs.length <= 1) return false;
  await loadTabGuards().catch(() => undefined);
  // The editor on screen answers for the tab only when it is that tab's (not the Tasks
  // area's editor over a selected SSH tab).
  const onScreen = view.value;
  const shown = before.activeTabId === tabId && onScreen.kind === "area" && onScreen.area !== "tasks" && areaKind(onScreen.area) === tab.kind;
  if (!(await confirmTabClose(tabId, tab.title, shown))) return false;
  updateLayout((l) => closeTab(l, tabId));
  tabClosed(tabId);
  const current = layout.value;
  const v = view.value;
  const active = current?.tabs.find((t) => t.id === current.activeTabId);
  if (active && v.kind === "area" && areaKind(v.area) !== active.kind) view.value = { kind: "area", area: kindArea(active.kind) };
  return true;
}

/** Closes the tab on screen (Ctrl+W, the palette): none outside the tabs, nor in the Tasks
 * area, which has no tabs of its own (the strip shows an SSH tab selected there). */
export function closeActiveTab(): void {
  const current = layout.value;
  const v = view.value;
  // The keyboard goes on into the tab that takes its place.
  if (current && v.kind === "area" && v.area !== "tasks") void closeTabById(current.activeTabId).then((closed) => closed && focusMainField());
}

export async function cycle(step: number): Promise<void> {
  const current = layout.value;
  if (!current) return;
  const next = cycleTab(current, step);
  await showTab(next.activeTabId);
  focusMainField();
}

// The field a tab is for, in this order: the editor (URL, SQL, script), the terminal, the
// first field, the first control (a page of buttons), and else the panel itself, so the
// keyboard never lands on the page's body.
const MAIN_FIELDS = [
  "#api-url .cm-content",
  ".cm-content",
  ".xterm-helper-textarea",
  "input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])",
  "button:not([disabled]), [href], [tabindex]:not([tabindex='-1'])",
];
// The fields from here on are plain controls, which a tab shows before its editor or terminal
// has loaded (the SQL view's row limit beside a SQL field still on its way).
const FIRST_PLAIN_FIELD = 3;
// Frames a plain control keeps watch after the parts on their way have come: their component
// is drawn, and its editor made, a few frames later.
const SETTLE_FRAMES = 10;

/** The first shown match of a selector in a root or in the open shadow roots below it (the SQL editor lives in one). */
function shownField(root: ParentNode, selector: string): HTMLElement | null {
  for (const field of root.querySelectorAll<HTMLElement>(selector)) if (field.getClientRects().length > 0) return field;
  for (const el of root.querySelectorAll("*")) {
    const found = el.shadowRoot ? shownField(el.shadowRoot, selector) : null;
    if (found) return found;
  }
  return null;
}

/** Moves the focus into the tab on screen once it has been drawn: a frame after its panel is in
 * the document, which waits for the area's code when it is still loading (a few seconds at most).
 * Until a field of the tab is drawn the panel holds the keyboard, and the field takes it over
 * once it is there, also when the panel was drawn anew meanwhile. A plain control drawn while a
 * part of the page is still on its way holds the keyboard the same way: the editor or terminal
 * takes it over once drawn, unless the person has moved it meanwhile. */
export function focusMainField(): void {
  const tabId = layout.value?.activeTabId;
  // The panel outlives its tabs: a focus it holds from the tab before is let go, so the
  // keyboard is not taken to be in the new tab before its field has it.
  const held = document.activeElement;
  if (held instanceof HTMLElement && held.id === "tab-panel") held.blur();
  const before = document.activeElement;
  const started = performance.now();
  // A plain control given the keyboard while parts were still on their way, and the frames
  // since they all came.
  let plain: HTMLElement | null = null;
  let settled = 0;
  const attempt = (framesWithPanel: number) =>
    requestAnimationFrame(() => {
      // Another tab was picked meanwhile: it takes the focus itself. A layout that had not
      // loaded yet when this was asked (a key pressed as the window opens) is no such change.
      if (tabId !== undefined && layout.value?.activeTabId !== tabId) return;
      // A dialog open (a prompt the page opened again as it started) keeps the keyboard; it
      // gives it back itself as it closes.
      if (document.querySelector(".modal")) {
        if (performance.now() - started < 5000) attempt(framesWithPanel);
        return;
      }
      // The keyboard was put somewhere meanwhile (a click, or an action that focuses what it
      // made): it stays there. Only a focus lost with its element is taken up.
      const now = document.activeElement;
      if (
        now !== before &&
        now !== plain &&
        now instanceof HTMLElement &&
        now !== document.body &&
        now.id !== "tab-panel"
      )
        return;
      const panel = document.getElementById("tab-panel");
      const waiting = performance.now() - started < 5000;
      if (!panel || framesWithPanel < 1) {
        if (waiting) attempt(panel ? framesWithPanel + 1 : 0);
        return;
      }
      settled = lazyPartsLoading() > 0 ? 0 : settled + 1;
      const watching = waiting && settled <= SETTLE_FRAMES;
      const ranks = plain && now === plain ? FIRST_PLAIN_FIELD : MAIN_FIELDS.length;
      for (const [rank, selector] of MAIN_FIELDS.entries()) {
        if (rank >= ranks) break;
        const field = shownField(panel, selector);
        if (field) {
          if (document.activeElement !== field) field.focus();
          if (rank >= FIRST_PLAIN_FIELD && watching) {
            plain = field;
            attempt(framesWithPanel + 1);
          }
          return;
        }
      }
      if (plain && now === plain) {
        if (watching) attempt(framesWithPanel + 1);
        return;
      }
      if (!panel.hasAttribute("tabindex")) panel.tabIndex = -1;
      if (document.activeElement !== panel) panel.focus();
      // The tab's code may still be loading: its field takes the keyboard once drawn.
      if (waiting) attempt(framesWithPanel + 1);
    });
  attempt(0);
}
