// Small pieces of the page's wording.

/** "1 change", "2 changes". */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}
