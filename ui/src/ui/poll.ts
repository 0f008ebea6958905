// A poll that never overlaps itself: the next read is planned only once the last one has
// answered, however long the program takes to answer it.

/** The timer functions a poll plans its reads with (the page's own; tests give theirs). */
export interface PollTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageTimers: PollTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

/**
 * Calls `read` `delayMs` after it is started and again `delayMs` after each call has settled
 * (answered or failed), until the returned function stops it. A call under way when the poll
 * stops is not followed by another.
 */
export function pollAfterEach(read: () => Promise<unknown>, delayMs: number, timers: PollTimers = pageTimers): () => void {
  let stopped = false;
  let handle: unknown = null;
  const plan = () => {
    if (stopped) return;
    handle = timers.setTimeout(() => {
      handle = null;
      if (stopped) return;
      let call: Promise<unknown>;
      try {
        call = read();
      } catch {
        call = Promise.resolve();
      }
      call.then(plan, plan);
    }, delayMs);
  };
  plan();
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
  };
}
