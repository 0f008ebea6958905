// A Storage of the test's own, in memory, for the page's draft stores.
export class MemoryStorage {
  items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

/** A storage that refuses a write past its room (characters of keys and values), as WebKit's does. */
export class RoomedStorage extends MemoryStorage {
  constructor(public room: number) {
    super();
  }
  override setItem(key: string, value: string) {
    const used = [...this.items].reduce((n, [k, v]) => n + (k === key ? 0 : k.length + v.length), 0);
    if (used + key.length + value.length > this.room) throw new Error("QuotaExceededError");
    super.setItem(key, value);
  }
}
