// A row of tabs is one stop of the Tab key: the selected tab takes it, and the arrow keys,
// Home and End pick the other tabs.

/** The tab a key picks in the list `ids` from `current`, or null when the key picks none. */
export function tabForKey<T extends string>(key: string, ids: readonly T[], current: T): T | null {
  const at = ids.indexOf(current);
  if (ids.length === 0) return null;
  switch (key) {
    case "ArrowRight":
      return ids[(at + 1) % ids.length]!;
    case "ArrowLeft":
      return ids[(at - 1 + ids.length) % ids.length]!;
    case "Home":
      return ids[0]!;
    case "End":
      return ids[ids.length - 1]!;
    default:
      return null;
  }
}

/** The key handler of a tab list: picks the tab and moves the keyboard onto it once drawn. */
export function tabListKeys<T extends string>(ids: readonly T[], current: T, select: (id: T) => void): (e: KeyboardEvent) => void {
  return (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    const next = tabForKey(e.key, ids, current);
    if (next === null) return;
    e.preventDefault();
    select(next);
    const list = e.currentTarget as HTMLElement;
    requestAnimationFrame(() => list.querySelector<HTMLElement>('[role=tab][aria-selected="true"]')?.focus());
  };
}
