import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { TabStates } from "../src/ui/tab-states";

describe("one state per tab", () => {
  it("parks the shown tab's state and brings back each tab's own", () => {
    let live = { draft: "" };
    const tabs = new TabStates(
      () => ({ draft: "" }),
      () => ({ ...live }),
      (s) => (live = { ...s }),
    );
    tabs.show("a");
    live.draft = "typed in a";
    tabs.show("b");
    // A new tab starts empty: it never shows the draft of another.
    assert.equal(live.draft, "");
    live.draft = "typed in b";
    tabs.show("a");
    assert.equal(live.draft, "typed in a");
    assert.equal(tabs.get("b")?.draft, "typed in b");
    assert.equal(tabs.get("never"), undefined);
  });

  it("delivers a change to the tab it belongs to, shown or parked, and forgets closed tabs", () => {
    let live = { result: "" };
    const tabs = new TabStates(
      () => ({ result: "" }),
      () => ({ ...live }),
      (s) => (live = { ...s }),
    );
    tabs.show("a");
    tabs.show("b");
    // The answer of a send started in a arrives while b is on screen.
    tabs.update("a", (s) => ({ ...s, result: "200 OK" }));
    assert.equal(live.result, "");
    tabs.update("b", (s) => ({ ...s, result: "404" }));
    assert.equal(live.result, "404");
    tabs.show("a");
    assert.equal(live.result, "200 OK");
    tabs.drop("b");
    assert.equal(tabs.get("b"), undefined);
    tabs.update("b", () => ({ result: "late" }));
    tabs.show("b");
    assert.equal(live.result, "");
  });
});
