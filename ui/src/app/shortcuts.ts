// Keyboard shortcuts of the frame. Editors handle their own keys first; these apply when
// the key reaches the window.

import { isTabKey } from "../ui/keys";

export type Shortcut =
  | "palette"
  | "save"
  | "closeTab"
  | "newTab"
  | "nextTab"
  | "previousTab"
  | "toggleSidebar"
  | "area1"
  | "area2"
  | "area3"
  | "area4"
  | "area5";

export interface KeyInfo {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** The keys the activity bar advertises for the area at `index` (aria-keyshortcuts). */
export function areaShortcutKeys(index: number): string {
  return `Control+${index + 1}`;
}

export function shortcutFor(e: KeyInfo): Shortcut | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  if (isTabKey(e)) return e.shiftKey ? "previousTab" : "nextTab";
  if (e.shiftKey) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  switch (key) {
    case "k":
      return "palette";
    case "s":
      return "save";
    case "w":
      return "closeTab";
    case "t":
      return "newTab";
    case "b":
      return "toggleSidebar";
    case "1":
    case "2":
    case "3":
    case "4":
    case "5":
      return `area${key}` as Shortcut;
    default:
      return null;
  }
}
