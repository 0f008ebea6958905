// Command palette matching: the query's characters must appear in order in the title
// (letter case ignored). Matches at word starts and runs of adjacent characters rank higher;
// equal scores keep the order the items were given in.

export interface PaletteItem {
  id: string;
  title: string;
  group: string;
  shortcut?: string;
  run: () => void;
}

export interface PaletteMatch<T extends PaletteItem = PaletteItem> {
  item: T;
  score: number;
  /** Indexes into `item.title` of the matched characters, for highlighting. */
  positions: number[];
}

const isWordStart = (text: string, i: number) => i === 0 || /[\s:/\-_.(]/.test(text[i - 1]!);

/** True when `rest`'s characters appear in order in `t` from `from` on. */
function fits(t: string, rest: string, from: number): boolean {
  let at = from;
  for (const ch of rest) {
    if (ch === " ") continue;
    at = t.indexOf(ch, at);
    if (at < 0) return false;
    at++;
  }
  return true;
}

/** Scores `text` against `query`; null when the query's characters do not all appear in order. */
export function matchText(query: string, text: string): { score: number; positions: number[] } | null {
  const q = query.trim().toLowerCase();
  if (!q) return { score: 0, positions: [] };
  const t = text.toLowerCase();
  if (!fits(t, q, 0)) return null;
  const positions: number[] = [];
  let score = 0;
  let from = 0;
  for (let k = 0; k < q.length; k++) {
    const ch = q[k]!;
    if (ch === " ") continue;
    const rest = q.slice(k + 1);
    const previous = positions[positions.length - 1];
    const plain = t.indexOf(ch, from);
    let at = plain;
    // Continue a run when possible, else prefer a word start that leaves the rest matchable.
    if (previous === undefined || plain !== previous + 1) {
      for (let i = plain; i >= 0; i = t.indexOf(ch, i + 1)) {
        if (isWordStart(text, i) && fits(t, rest, i + 1)) {
          at = i;
          break;
        }
      }
    }
    score += 1;
    if (isWordStart(text, at)) score += 3;
    if (previous !== undefined && at === previous + 1) score += 2;
    positions.push(at);
    from = at + 1;
  }
  if (positions[0] === 0) score += 2;
  score -= text.length / 100;
  return { score, positions };
}

export function filterPalette<T extends PaletteItem>(items: readonly T[], query: string, limit = 50): PaletteMatch<T>[] {
  const matches: (PaletteMatch<T> & { order: number })[] = [];
  items.forEach((item, order) => {
    const own = matchText(query, item.title);
    if (own) {
      matches.push({ item, score: own.score, positions: own.positions, order });
      return;
    }
    // The group name counts too ("workspace rename"), ranked below matches of the title alone.
    const withGroup = matchText(query, `${item.group} ${item.title}`);
    if (withGroup) matches.push({ item, score: withGroup.score - 5, positions: [], order });
  });
  if (query.trim()) matches.sort((a, b) => b.score - a.score || a.order - b.order);
  return matches.slice(0, limit).map(({ item, score, positions }) => ({ item, score, positions }));
}
