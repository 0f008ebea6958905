// A form in a tab (a connection editor): Ctrl+S submits it with the keyboard kept where it
// was. Its unsaved edits live in the forms' drafts (form-drafts.ts), which mark the tab.

import { useEffect, useRef } from "preact/hooks";
import { focusWhenShown } from "./focus";
import { editorHooks } from "./services";

/**
 * Lets Ctrl+S submit the form; `submitted()` gives the keyboard back to the field it was in
 * once the saved form is drawn again.
 */
export function useFormGuard(): {
  form: { current: HTMLFormElement | null };
  submitted: () => void;
} {
  const form = useRef<HTMLFormElement | null>(null);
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
