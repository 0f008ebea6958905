// Work the page does when it has nothing else to do: loading code it will likely need soon.

/** Calls `fn` once the page is idle (at the latest after `timeoutMs`). */
export function whenIdle(fn: () => void, timeoutMs = 2000): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(() => fn(), { timeout: timeoutMs });
  else setTimeout(fn, 200);
}

/**
 * Runs the loads one after another, each when the page is idle and the one before has settled,
 * so that none of them holds up what the person does. Failures are left to the later real load.
 */
export function loadWhenIdle(loads: readonly (() => Promise<unknown>)[], idle: (fn: () => void) => void = whenIdle): void {
  const next = (i: number) => {
    if (i >= loads.length) return;
    idle(() => {
      loads[i]!().then(
        () => next(i + 1),
        () => next(i + 1),
      );
    });
  };
  next(0);
}
