// Work the page does when it has nothing else to do: loading code it will likely need soon.

/**
 * Calls `fn` once the page is idle (at the latest after `timeoutMs`); where the engine has no
 * idle callback, as WebKitGTK has none, after a pause of 200 ms.
 */
export function whenIdle(fn: () => void, timeoutMs = 2000): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(() => fn(), { timeout: timeoutMs });
  else setTimeout(fn, 200);
}

/**
 * Runs the loads one after another, each when the page is idle and the one before has settled:
 * short pieces of work between what the person does rather than one long one. A failure is
 * left to the real load later, which reports it.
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
