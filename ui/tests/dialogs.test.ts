// The page's dialogs: a question asked while a prompt is open covers it, and the prompt comes
// back with what was typed in it; a prompt holding typed text no draft keeps is named when the
// window closes, and one with an opener is kept as a draft that opens it again after a restart.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { flushDrafts } from "../src/ui/draft-store";
import { FormDrafts, keepPrompts, renamedElsewhere } from "../src/ui/form-drafts";
import {
  type PromptRequest,
  confirmDialog,
  dialog,
  promptDialog,
  promptTyped,
  registerPromptOpener,
  workLostOnExit,
} from "../src/ui/services";
import { MemoryStorage } from "./memory-storage";

describe("dialogs over dialogs", () => {
  it("brings a covered prompt back as it was typed, and names its text at the window's close", async () => {
    void promptDialog({ title: "Rename workspace", label: "Name", initial: "Main", confirmLabel: "Rename", submit: async () => null });
    const prompt = dialog.value;
    assert.equal(prompt?.kind, "prompt");
    assert.deepEqual(workLostOnExit([], () => "", null), [], "nothing typed yet");
    if (prompt?.kind === "prompt") prompt.typed = "Main renamed";
    assert.deepEqual(workLostOnExit([], () => "", null), ["“Rename workspace”: the name typed is not kept."]);

    const asked = confirmDialog({ title: "Close Ostrel without saving?", message: "", confirmLabel: "Close without saving" });
    assert.equal(dialog.value?.kind, "confirm");
    // Still named while covered.
    assert.deepEqual(workLostOnExit([], () => "", null), ["“Rename workspace”: the name typed is not kept."]);
    const question = dialog.value;
    if (question?.kind === "confirm") question.resolve(false);
    assert.equal(await asked, false);
    assert.equal(dialog.value, prompt, "the prompt is back");
    assert.equal(prompt?.kind === "prompt" && prompt.typed, "Main renamed");

    if (prompt?.kind === "prompt") prompt.resolve();
    assert.equal(dialog.value, null);
    assert.deepEqual(workLostOnExit([], () => "", null), []);
  });

  it("keeps a typed prompt with an opener as a draft that opens it again after a restart, until it is answered", async () => {
    const names = new Map([["e1", "Staging"]]);
    const submitted: string[] = [];
    const renameEnvironment = (environmentId: string, typed?: string) => {
      const name = names.get(environmentId);
      if (!name) return Promise.resolve();
      return promptDialog({
        id: `rename-environment:${environmentId}`,
        recordId: environmentId,
        typed,
        title: "Rename environment",
        label: "Name",
        initial: name,
        confirmLabel: "Rename",
        submit: async (value) => (submitted.push(value), null),
      });
    };
    registerPromptOpener("rename-environment:", (id, typed) => renameEnvironment(id.slice("rename-environment:".length), typed));
    const shown = () => dialog.value as PromptRequest | null;
    const cases: { name: string; answer: "submit" | "cancel" | "deleted meanwhile" | "deleted before the start" | "renamed elsewhere" }[] = [
      { name: "submitted after the restart", answer: "submit" },
      { name: "cancelled after the restart", answer: "cancel" },
      { name: "its environment deleted while the prompt is open", answer: "deleted meanwhile" },
      { name: "its environment gone at the new start", answer: "deleted before the start" },
      { name: "its environment renamed by another process before the new start", answer: "renamed elsewhere" },
    ];
    for (const c of cases) {
      names.set("e1", "Staging");
      submitted.length = 0;
      const storage = new MemoryStorage();
      const drafts = new FormDrafts(storage, () => "w1", 60_000);
      keepPrompts(drafts, () => "w1");
      void renameEnvironment("e1");
      promptTyped(shown()!, "Staging");
      assert.deepEqual(drafts.list("w1"), [], `${c.name}: the name it opened with is no draft`);
      promptTyped(shown()!, "Staging 2");
      assert.deepEqual(
        drafts.list("w1").map((d) => [d.editor, d.recordId, d.title]),
        [["prompt", "e1", "Rename environment “Staging 2”"]],
        c.name,
      );
      assert.deepEqual(workLostOnExit([], () => "", null), [], `${c.name}: the close does not name a kept prompt`);
      if (c.answer === "deleted meanwhile") {
        drafts.recordsDeleted([{ entityType: "workspaceEnvironment", workspaceId: "w1", entityId: "e1" }]);
        assert.deepEqual(drafts.list("w1"), [], c.name);
        shown()!.resolve();
        continue;
      }
      // The page's web process ends with the prompt open, unanswered: the store is read again from disk.
      flushDrafts();
      dialog.value = null;
      const restarted = new FormDrafts(storage, () => "w1", 60_000);
      const reopen = keepPrompts(restarted, () => "w1");
      assert.equal(restarted.list("w1").length, 1, `${c.name}: the draft is on disk`);
      if (c.answer === "deleted before the start") names.delete("e1");
      if (c.answer === "renamed elsewhere") names.set("e1", "Production");
      const reopened = reopen("w1");
      if (c.answer === "deleted before the start") {
        await reopened;
        assert.equal(dialog.value, null, c.name);
        assert.deepEqual(restarted.list("w1"), [], `${c.name}: dropped without a word`);
        continue;
      }
      const back = shown();
      assert.equal(back?.title, "Rename environment", c.name);
      assert.equal(back?.typed, "Staging 2", `${c.name}: back with its typed text`);
      // Over a name changed since, it says so rather than write the typed name over it unseen.
      assert.equal(back?.notice, c.answer === "renamed elsewhere" ? renamedElsewhere("Production") : undefined, c.name);
      assert.equal(restarted.list("w1").length, 1, `${c.name}: kept while it is open again`);
      if (c.answer === "submit") await back!.submit(back!.typed!);
      back!.resolve();
      await reopened;
      assert.deepEqual(submitted, c.answer === "submit" ? ["Staging 2"] : [], c.name);
      assert.deepEqual(restarted.list("w1"), [], `${c.name}: the draft goes with the prompt`);
      flushDrafts();
      assert.equal(storage.getItem("ostrel.drafts.v1.forms.w1"), null, `${c.name}: and from disk`);
    }
  });

  it("lets a covered dialog that is answered meanwhile go without showing it again", async () => {
    const first = confirmDialog({ title: "First", message: "", confirmLabel: "OK" });
    const covered = dialog.value;
    const second = confirmDialog({ title: "Second", message: "", confirmLabel: "OK" });
    const top = dialog.value;
    if (covered?.kind === "confirm") covered.resolve(true);
    assert.equal(dialog.value, top, "the dialog on screen stays");
    if (top?.kind === "confirm") top.resolve(false);
    assert.equal(dialog.value, null);
    assert.deepEqual(await Promise.all([first, second]), [true, false]);
  });
});

// The shared modal drawn into a small stand-in for the document: enough of it for Preact to
// draw elements and attach their handlers, which the test then calls as the browser would.
class FakeNode {
  childNodes: FakeNode[] = [];
  parentNode: FakeNode | null = null;
  attributes: { name: string; value: string }[] = [];
  readonly attrs = new Map<string, string>();
  readonly listeners = new Map<string, (e: unknown) => unknown>();
  style: Record<string, string> = {};
  onmousedown = null;
  onkeydown = null;
  readonly namespaceURI = "http://www.w3.org/1999/xhtml";
  constructor(
    readonly localName: string | null,
    public data = "",
  ) {}
  get nodeType() {
    return this.localName ? 1 : 3;
  }
  get firstChild() {
    return this.childNodes[0] ?? null;
  }
  get nextSibling() {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }
  insertBefore(node: FakeNode, before: FakeNode | null) {
    node.parentNode?.removeChild(node);
    node.parentNode = this;
    const at = before ? this.childNodes.indexOf(before) : -1;
    this.childNodes.splice(at < 0 ? this.childNodes.length : at, 0, node);
    return node;
  }
  appendChild(node: FakeNode) {
    return this.insertBefore(node, null);
  }
  removeChild(node: FakeNode) {
    this.childNodes.splice(this.childNodes.indexOf(node), 1);
    node.parentNode = null;
    return node;
  }
  remove() {
    this.parentNode?.removeChild(this);
  }
  setAttribute(name: string, value: string) {
    this.attrs.set(name, String(value));
  }
  removeAttribute(name: string) {
    this.attrs.delete(name);
  }
  addEventListener(type: string, listener: (e: unknown) => unknown) {
    this.listeners.set(type, listener);
  }
  removeEventListener(type: string) {
    this.listeners.delete(type);
  }
  querySelector() {
    return null;
  }
  querySelectorAll() {
    return [];
  }
  contains() {
    return false;
  }
  /** The first element under this one of that class. */
  find(cls: string): FakeNode | undefined {
    for (const child of this.childNodes) {
      if (child.attrs.get("class")?.split(" ").includes(cls)) return child;
      const deeper = child.find(cls);
      if (deeper) return deeper;
    }
    return undefined;
  }
  /** An event that reaches this element, from `target`, as the browser hands it to the handler. */
  fire(type: string, target: FakeNode, extra: object = {}) {
    this.listeners.get(type)?.call(this, { type, target, currentTarget: this, stopPropagation() {}, preventDefault() {}, ...extra });
  }
}

describe("a click beside a dialog", () => {
  it("closes a plain dialog, and leaves one holding typed work open; Escape closes both", async () => {
    const { h, render } = await import("preact");
    const { Modal } = await import("../src/ui/Modal");
    const g = globalThis as unknown as Record<string, unknown>;
    const saved = { document: g["document"], HTMLElement: g["HTMLElement"] };
    const listeners = new FakeNode("html");
    g["document"] = {
      activeElement: null,
      createElementNS: (_ns: string, tag: string) => new FakeNode(tag),
      createTextNode: (text: string) => new FakeNode(null, text),
      addEventListener: listeners.addEventListener.bind(listeners),
      removeEventListener: listeners.removeEventListener.bind(listeners),
    };
    g["HTMLElement"] ??= FakeNode;
    try {
      const cases: [string, boolean, (backdrop: FakeNode, box: FakeNode) => void, boolean][] = [
        ["a question, clicked beside", false, (backdrop) => backdrop.fire("mousedown", backdrop), true],
        ["a dialog with typed work, clicked beside", true, (backdrop) => backdrop.fire("mousedown", backdrop), false],
        ["a question, clicked inside", false, (backdrop, box) => backdrop.fire("mousedown", box), false],
        ["a dialog with typed work, Escape", true, (_backdrop, box) => box.fire("keydown", box, { key: "Escape" }), true],
      ];
      for (const [what, typed, act, closes] of cases) {
        const root = new FakeNode("body");
        let closed = 0;
        const children = h("input", { value: "typed" });
        render(h(Modal, { title: "Edit row of notes", typed, onClose: () => void closed++, children }), root as unknown as Element);
        const backdrop = root.find("modal-backdrop");
        const box = backdrop?.find("modal");
        assert.ok(backdrop && box, `${what}: the dialog is drawn`);
        act(backdrop, box);
        assert.equal(closed, closes ? 1 : 0, what);
        render(null, root as unknown as Element);
      }
      // A prompt holds typed work once its text is not the one it opened with.
      const { DialogHost } = await import("../src/ui/DialogHost");
      const { dialog } = await import("../src/ui/services");
      const prompts: [string, string | undefined, boolean][] = [
        ["a prompt as it opened", undefined, true],
        ["a prompt with a name typed", "Orders", false],
        ["a prompt with its text typed back as it opened", "New collection", true],
      ];
      for (const [what, typed, closes] of prompts) {
        const root = new FakeNode("body");
        let closed = 0;
        const request = { kind: "prompt" as const, title: "New collection", label: "Name", initial: "New collection", confirmLabel: "Create",
          submit: async () => null, resolve: () => void closed++, ...(typed === undefined ? {} : { typed }) };
        dialog.value = request;
        render(h(DialogHost, {}), root as unknown as Element);
        const backdrop = root.find("modal-backdrop");
        assert.ok(backdrop, `${what}: the prompt is drawn`);
        backdrop.fire("mousedown", backdrop);
        assert.equal(closed, closes ? 1 : 0, what);
        render(null, root as unknown as Element);
        dialog.value = null;
      }
    } finally {
      g["document"] = saved.document;
      g["HTMLElement"] = saved.HTMLElement;
    }
  });
});
