// A modal dialog: labelled, traps Tab inside, closes on Escape, gives focus back on close. A
// click beside it closes it too, but not while it holds typed work: that goes only by Escape or
// its own Cancel.

import type { ComponentChildren, JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { deepActiveElement, giveKeyboardBack } from "./focus";
import { isTabKey } from "./keys";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The dialogs open now, the last on top: only that one answers keys from outside it.
const open: { current: HTMLDivElement | null }[] = [];

export function Modal(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  role?: "dialog" | "alertdialog";
  wide?: boolean;
  /** It holds text typed: a click beside it leaves it open. */
  typed?: boolean;
}): JSX.Element {
  const ref = useRef<HTMLDivElement>(null);
  // The control that opened the dialog, taken when the dialog first renders (before anything
  // inside it can take focus), gets focus back when the dialog goes.
  const [opener] = useState(() => deepActiveElement());
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  const focusFirst = () => {
    const box = ref.current;
    const first = box?.querySelector<HTMLElement>("[data-autofocus]") ?? box?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
  };
  useEffect(() => {
    focusFirst();
    return () => giveKeyboardBack(opener);
  }, []);
  // From the moment the dialog is in the document, before it has drawn and taken the focus,
  // no key reaches the page behind it: Escape closes it, any other key brings the focus in.
  useLayoutEffect(() => {
    open.push(ref);
    const guard = (e: KeyboardEvent) => {
      const box = ref.current;
      if (open[open.length - 1] !== ref || !box || box.contains(document.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") onClose.current();
      else focusFirst();
    };
    document.addEventListener("keydown", guard, true);
    return () => {
      document.removeEventListener("keydown", guard, true);
      open.splice(open.indexOf(ref), 1);
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      props.onClose();
      return;
    }
    if (!isTabKey(e) || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !props.typed && props.onClose()}>
      <div
        ref={ref}
        class={`modal ${props.wide ? "modal-wide" : ""}`}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-labelledby="modal-title"
        onKeyDown={onKeyDown}
      >
        <h2 id="modal-title" class="modal-title">
          {props.title}
        </h2>
        {props.children}
      </div>
    </div>
  );
}
