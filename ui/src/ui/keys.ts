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

/** A key that types a character (no Ctrl, Alt or Meta with it): what a list's type-ahead reads. */
export function typedCharacter(e: KeyName & { ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }): string | null {
  return e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.altKey && !e.metaKey ? e.key : null;
}

/**
 * The row a list's type-ahead goes to: the next one after `from` (or from `from` itself while
 * more letters of the same name are typed) whose name starts with `prefix`, ignoring case,
 * wrapping round; -1 when none does.
 */
export function typeaheadMatch(count: number, nameAt: (index: number) => string, from: number, prefix: string, fromItself: boolean): number {
  const wanted = prefix.toLocaleLowerCase();
  if (!wanted || count === 0) return -1;
  const start = Math.max(0, Math.min(count - 1, from)) + (fromItself ? 0 : 1);
  for (let step = 0; step < count; step++) {
    const index = (start + step) % count;
    if (nameAt(index).toLocaleLowerCase().startsWith(wanted)) return index;
  }
  return -1;
}
