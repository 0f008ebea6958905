// The state each tab of an area keeps while another tab of that area is on screen: the area
// works on one set of signals (the tab shown), and a switch parks that set under its tab and
// brings back the other tab's, or a fresh one for a tab never shown.

export class TabStates<T> {
  private shownKey: string | null = null;
  private readonly parked = new Map<string, T>();

  constructor(
    private readonly fresh: (key: string) => T,
    private readonly capture: () => T,
    private readonly restore: (state: T) => void,
  ) {}

  get shown(): string | null {
    return this.shownKey;
  }

  /** Shows the tab `key`: parks the state on screen and restores `key`'s. */
  show(key: string): void {
    if (this.shownKey === key) return;
    if (this.shownKey !== null) this.parked.set(this.shownKey, this.capture());
    const next = this.parked.get(key) ?? this.fresh(key);
    this.parked.delete(key);
    this.shownKey = key;
    this.restore(next);
  }

  /** The state of a tab, shown or parked; undefined for a tab never shown. */
  get(key: string): T | undefined {
    return key === this.shownKey ? this.capture() : this.parked.get(key);
  }

  /** Changes a tab's state where it is: on screen, or parked. */
  update(key: string, change: (state: T) => T): void {
    if (key === this.shownKey) this.restore(change(this.capture()));
    else {
      const state = this.parked.get(key);
      if (state !== undefined) this.parked.set(key, change(state));
    }
  }

  /** Every tab's state, the shown one's as it is now. */
  entries(): [string, T][] {
    const out = [...this.parked.entries()];
    if (this.shownKey !== null) out.push([this.shownKey, this.capture()]);
    return out;
  }

  /** Forgets a closed tab. */
  drop(key: string): void {
    this.parked.delete(key);
    if (key === this.shownKey) this.shownKey = null;
  }
}
