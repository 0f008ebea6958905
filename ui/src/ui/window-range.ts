// Which rows of a long list of fixed-height rows to render: those in view plus `overscan`
// on each side, widened to whole chunks of `chunk` rows when one is given (so that a small
// scroll leaves the rendered rows as they are), with the heights of the rows left out above
// and below.

export interface WindowRange {
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
}

export function windowRange(options: {
  /** Scroll position measured from the first row's top (negative while rows start below the fold). */
  offset: number;
  viewport: number;
  rowHeight: number;
  count: number;
  overscan: number;
  chunk?: number;
}): WindowRange {
  const { offset, viewport, rowHeight, count, overscan, chunk = 1 } = options;
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const first = Math.floor(Math.max(0, offset) / rowHeight);
  const last = Math.ceil(Math.max(0, offset + Math.max(0, viewport)) / rowHeight);
  const start = Math.min(count, Math.max(0, Math.floor((first - overscan) / chunk) * chunk));
  const end = Math.min(count, Math.max(start, Math.ceil((last + overscan) / chunk) * chunk));
  return { start, end, padTop: start * rowHeight, padBottom: (count - end) * rowHeight };
}
