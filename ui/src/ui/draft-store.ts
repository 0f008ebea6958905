// Drafts that outlive a restart: what each editor tab showed and the text typed in it, kept
// per workspace in the page's own storage (the window's web data folder, private to this
// computer). Never in the layout, which syncs. A draft that may hold a secret is not written
// at all: it lives only as long as the window.

/** Words that make a name or a text count as holding a secret (spaces, - and _ ignored). */
const SECRET_WORDS = [
  "authorization",
  "cookie",
  "password",
  "passwd",
  "secret",
  "token",
  "apikey",
  "privatekey",
  "passphrase",
  "credential",
  "licensekey",
  "identifiedby",
];

/** True when a text names one of the secret words anywhere (case, spaces, - and _ ignored). */
export function mayHoldSecret(text: string): boolean {
  const squeezed = text.toLowerCase().replace(/[\s_-]+/g, "");
  return SECRET_WORDS.some((w) => squeezed.includes(w));
}

export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The page's storage, or none where the page has no persistent storage. */
export function pageStorage(): DraftStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

const PREFIX = "ostrel.drafts.v1.";

/** Writes still waiting for their moment, run at once when the window goes. */
const pending = new Set<() => void>();

export function flushDrafts(): void {
  for (const write of [...pending]) write();
}

/**
 * One area's drafts of one workspace, by tab: read once, written a moment after the last
 * change. `write` returns the tabs' records to keep (a tab whose draft may hold a secret is
 * left out by the caller).
 */
export class DraftStore<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private waiting: (() => void) | null = null;

  constructor(
    private readonly storage: DraftStorage | null,
    private readonly area: string,
    private readonly delayMs = 400,
  ) {}

  private key(workspaceId: string): string {
    return `${PREFIX}${this.area}.${workspaceId}`;
  }

  read(workspaceId: string): Record<string, T> {
    if (!this.storage || !workspaceId) return {};
    try {
      const parsed = JSON.parse(this.storage.getItem(this.key(workspaceId)) ?? "{}") as unknown;
      return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, T>) : {};
    } catch {
      return {};
    }
  }

  /** Writes the records now; an empty set removes the entry. */
  writeNow(workspaceId: string, records: Record<string, T>): void {
    if (!this.storage || !workspaceId) return;
    try {
      if (Object.keys(records).length === 0) this.storage.removeItem(this.key(workspaceId));
      else this.storage.setItem(this.key(workspaceId), JSON.stringify(records));
    } catch {
      // A full or unavailable storage loses only the copy for the next start.
    }
  }

  /** Writes what `collect` gives a moment after the last call. */
  schedule(workspaceId: string, collect: () => Record<string, T>): void {
    if (!this.storage || !workspaceId) return;
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.waiting) pending.delete(this.waiting);
    const write = () => {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
      pending.delete(write);
      this.waiting = null;
      this.writeNow(workspaceId, collect());
    };
    this.waiting = write;
    pending.add(write);
    this.timer = setTimeout(write, this.delayMs);
  }
}
