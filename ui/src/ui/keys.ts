// Reading keys the same way in every handler of the page.

/** The parts of a key event the readers below look at. */
export interface KeyName {
  key: string;
  code?: string;
}

/**
 * Whether the key is Tab. WebKitGTK reports Shift+Tab as key "Unidentified" with code "Tab"
 * (real keyboards too), so the physical key counts when the key is not named.
 */
export function isTabKey(e: KeyName): boolean {
  return e.key === "Tab" || ((e.key === "Unidentified" || e.key === "") && e.code === "Tab");
}
