// Moving the keyboard once the page has drawn what an action made, against a small stand-in
// for the document whose frames the test runs one by one.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";

type Frame = () => void;
let frames: Frame[] = [];
const runFrames = (n: number) => {
  for (let i = 0; i < n; i++) {
    const due = frames;
    frames = [];
    for (const f of due) f();
  }
};

class FakeElement {
  selected = 0;
  connected = true;
  children: FakeElement[] = [];
  constructor(
    readonly id: string,
    readonly matches: string[] = [],
  ) {}
  get isConnected() {
    return this.connected;
  }
  getClientRects() {
    return this.connected ? [{}] : [];
  }
  focus() {
    doc.activeElement = this;
  }
  blur() {
    if (doc.activeElement === this) doc.activeElement = doc.body;
  }
  select() {
    this.selected++;
  }
  hasAttribute() {
    return true;
  }
  querySelectorAll(selector: string) {
    return this.children.filter((c) => c.matches.includes(selector));
  }
  get shadowRoot() {
    return null;
  }
}

const doc = {
  body: null as unknown as FakeElement,
  activeElement: null as unknown as FakeElement,
  panel: null as FakeElement | null,
  getElementById(id: string) {
    return id === "tab-panel" ? this.panel : null;
  },
  querySelector() {
    return null;
  },
};

before(() => {
  const g = globalThis as unknown as Record<string, unknown>;
  g.HTMLElement = FakeElement;
  g.document = doc;
  g.requestAnimationFrame = (f: Frame) => frames.push(f);
  g.window = { webkit: { messageHandlers: { ostrel: { postMessage() {} } } } };
});

function freshPage() {
  frames = [];
  doc.body = new FakeElement("body");
  doc.activeElement = doc.body;
  doc.panel = null;
  const url = new FakeElement("url", ["#api-url .cm-content"]);
  const panel = new FakeElement("tab-panel");
  panel.children.push(url);
  return { url, panel };
}

describe("the keyboard into a tab once it is drawn", () => {
  // What happens while the tab's panel is still on its way decides where the keyboard ends.
  const cases: { name: string; meanwhile: (old: FakeElement) => void; lands: "url" | "other" }[] = [
    { name: "nothing", meanwhile: () => undefined, lands: "url" },
    { name: "the focus left with its element", meanwhile: (old) => old.blur(), lands: "url" },
    { name: "an action focused what it made", meanwhile: () => other.focus(), lands: "other" },
  ];
  const other = new FakeElement("name");

  for (const c of cases) {
    it(`meanwhile: ${c.name}`, async () => {
      const store = await import("../src/app/store");
      const frame = await import("../src/app/frame");
      const { url, panel } = freshPage();
      const old = new FakeElement("terminal");
      old.focus();
      store.layout.value = { activeTabId: "t1", tabs: [] } as unknown as NonNullable<typeof store.layout.value>;
      frame.focusMainField();
      runFrames(3);
      c.meanwhile(old);
      doc.panel = panel;
      runFrames(3);
      assert.equal(doc.activeElement, c.lands === "url" ? url : other);
    });
  }
});

describe("a plain control drawn before the tab's editor", () => {
  const ROW_LIMIT = "input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])";
  // Whether a part of the page is still on its way when the tab is drawn, and whether the person
  // moves the keyboard before the editor comes, decide where it ends.
  const cases: { name: string; loading: boolean; moved: boolean; lands: "editor" | "limit" | "other" }[] = [
    { name: "the SQL field still loading", loading: true, moved: false, lands: "editor" },
    { name: "the SQL field still loading, the keyboard moved meanwhile", loading: true, moved: true, lands: "other" },
    { name: "nothing loading (a form of plain fields)", loading: false, moved: false, lands: "limit" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const store = await import("../src/app/store");
      const frame = await import("../src/app/frame");
      const { lazyModule } = await import("../src/app/lazy");
      freshPage();
      const limit = new FakeElement("limit", [ROW_LIMIT]);
      const editor = new FakeElement("editor", [".cm-content"]);
      const other = new FakeElement("other");
      const panel = new FakeElement("tab-panel");
      panel.children.push(limit);
      doc.panel = panel;
      let arrive: (m: object) => void = () => undefined;
      const part = lazyModule(() => new Promise<object>((resolve) => (arrive = resolve)));
      if (c.loading) void part.load();
      store.layout.value = { activeTabId: "sql", tabs: [] } as unknown as NonNullable<typeof store.layout.value>;
      frame.focusMainField();
      // With nothing on its way the control keeps the keyboard: a field drawn later is not the
      // tab's own (an editor a person opened in a form, say).
      runFrames(c.loading ? 3 : 15);
      assert.equal(doc.activeElement, limit);
      if (c.moved) other.focus();
      arrive({});
      await new Promise((resolve) => setImmediate(resolve));
      panel.children.unshift(editor);
      runFrames(30);
      assert.equal(doc.activeElement, { editor, limit, other }[c.lands]);
    });
  }
});

describe("focusing what an action made", () => {
  it("focuses and selects it once it is shown, and leaves it alone when the person got there first", async () => {
    const { focusWhenShown } = await import("../src/ui/focus");
    freshPage();
    const name = new FakeElement("name");
    name.connected = false;
    focusWhenShown(
      () => name as unknown as HTMLElement,
      (el) => (el as unknown as FakeElement).select(),
    );
    runFrames(2);
    assert.equal(doc.activeElement, doc.body);
    name.connected = true;
    runFrames(1);
    assert.equal(doc.activeElement, name);
    assert.equal(name.selected, 1);

    // Already typing in it when it is drawn: its text is not selected under the keys.
    const typed = new FakeElement("typed");
    typed.focus();
    focusWhenShown(
      () => typed as unknown as HTMLElement,
      (el) => (el as unknown as FakeElement).select(),
    );
    runFrames(2);
    assert.equal(typed.selected, 0);
  });
});
