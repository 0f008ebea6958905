// Small pieces of the page's wording.

/** "1 change", "2 changes". */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

/**
 * The sentence of a finished export: how many values the file leaves out, and where (the first
 * five places). `how` follows "is exported" (", encrypted with your password").
 */
export function exportedText(name: string, blanked: readonly string[], how = ""): string {
  if (blanked.length === 0) return `${name} is exported${how}.`;
  const shown = blanked.slice(0, 5).join("; ");
  const more = blanked.length > 5 ? `; and ${blanked.length - 5} more` : "";
  const count = blanked.length === 1 ? "1 secret value was" : `${blanked.length} secret values were`;
  return `${name} is exported${how}; ${count} left out: ${shown}${more}.`;
}
