// A form in a tab (a connection editor): its unsaved edits mark the tab and are asked about
// before the tab closes, and Ctrl+S submits it with the keyboard kept where it was.

import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { focusWhenShown } from "./focus";
import { editorHooks, tabGuards } from "./services";

/** The tabs whose form holds unsaved edits, with the sentence that says what they are. */
const unsavedForms = signal<ReadonlyMap<string, string>>(new Map());

function mark(tabId: string, sentence: string | null): void {
  const current = unsavedForms.peek();
  if ((current.get(tabId) ?? null) === sentence) return;
  const next = new Map(current);
  if (sentence === null) next.delete(tabId);
  else next.set(tabId, sentence);
  unsavedForms.value = next;
}

/** Takes the mark off a tab whose form's edits are dropped. */
export function dropFormMark(tabId: string): void {
  mark(tabId, null);
}

tabGuards.push({
  unsaved: (tabId) => unsavedForms.value.get(tabId) ?? null,
  closed: (tabId) => mark(tabId, null),
});

/**
 * Marks the tab while `unsaved` holds, and lets Ctrl+S submit the form. The mark goes with the
 * form, unless `kept()` says that its edits are kept for the tab while the form is not drawn
 * (another tab on screen); it goes then with the tab. `submitted()` gives the keyboard back to
 * the field it was in once the saved form is drawn again.
 */
export function useFormGuard(tabId: string, unsaved: boolean, sentence: string, kept?: () => boolean): {
  form: { current: HTMLFormElement | null };
  submitted: () => void;
} {
  const form = useRef<HTMLFormElement | null>(null);
  useEffect(() => {
    mark(tabId, unsaved ? sentence : null);
  }, [tabId, unsaved, sentence]);
  useEffect(
    () => () => {
      if (!kept?.()) mark(tabId, null);
    },
    [tabId],
  );
  const lastField = useRef<string | null>(null);
  useEffect(() => {
    const hook = () => {
      const at = document.activeElement;
      lastField.current = at instanceof HTMLElement && form.current?.contains(at) ? at.getAttribute("name") : null;
      form.current?.requestSubmit();
    };
    editorHooks.save = hook;
    return () => {
      if (editorHooks.save === hook) editorHooks.save = null;
    };
  });
  return {
    form,
    // After a save that keeps the form on screen: the field Ctrl+S was pressed in, else the
    // form's Save button.
    submitted: () => {
      const name = lastField.current;
      lastField.current = null;
      const selector = form.current?.getAttribute("aria-label");
      focusWhenShown(() => {
        const f = [...document.querySelectorAll<HTMLFormElement>("form")].find((el) => el.getAttribute("aria-label") === selector);
        if (!f) return null;
        return (name ? f.querySelector<HTMLElement>(`[name="${CSS.escape(name)}"]`) : null) ?? f.querySelector<HTMLElement>("button[type=submit]");
      });
    },
  };
}
