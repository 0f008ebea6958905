// Long work done a slice at a time with a frame between slices. Timers of no delay can run back
// to back ahead of the window's drawing, so a slice waits for the next frame, and then for the
// task after it, so that the frame is painted and the keys that came meanwhile are handled
// first. A window that draws no frames (hidden) still gets its work done, a little later.

const FRAME_WAIT_MS = 100;

/**
 * Calls `work(budgetMs)` once now and then once after each frame, until it answers false.
 * Answers a function that stops it.
 */
export function runInSlices(work: (budgetMs: number) => boolean, budgetMs: number): () => void {
  let stopped = false;
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const slice = () => {
    timer = undefined;
    if (stopped || !work(budgetMs)) return;
    const next = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      if (!stopped) timer = setTimeout(slice, 0);
    };
    frame = requestAnimationFrame(next);
    timer = setTimeout(next, FRAME_WAIT_MS);
  };
  slice();
  return () => {
    stopped = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
