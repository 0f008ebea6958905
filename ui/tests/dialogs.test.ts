// The page's dialogs: a question asked while a prompt is open covers it, and the prompt comes
// back with what was typed in it; a prompt holding typed text is named when the window closes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { confirmDialog, dialog, promptDialog, workLostOnExit } from "../src/ui/services";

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
