// A button that opens a menu: arrow keys move, Enter picks, Escape or a click outside closes.

import { type ComponentChildren, Fragment, type JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { isTabKey } from "./keys";

export interface MenuEntry {
  id: string;
  label: string;
  checked?: boolean;
  hint?: string;
  danger?: boolean;
  disabled?: boolean;
  separatorBefore?: boolean;
  run: () => void;
}

export function MenuButton(props: {
  label: string;
  buttonClass?: string;
  children: ComponentChildren;
  entries: () => MenuEntry[];
  id: string;
  /** "end" lines the menu up with the button's right edge, for buttons near the right side. */
  align?: "start" | "end";
  /** -1 for a button that is no Tab stop of its own (a tree row's, opened by the row's menu key). */
  tabIndex?: number;
  /** What takes the keyboard when the menu closes, in place of the button (the row a tree row's menu is for). */
  focusAfter?: () => HTMLElement | null | undefined;
}): JSX.Element {
  const [open, setOpenState] = useState(false);
  // Whether the menu is meant to be open right now: an entry picked before the effect below
  // has run closes the menu first, and the effect must not take focus into it afterwards.
  const live = useRef(false);
  const setOpen = (value: boolean) => {
    live.current = value;
    setOpenState(value);
  };
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    if (live.current) box.current?.querySelector<HTMLElement>('[role^="menuitem"]:not([aria-disabled="true"])')?.focus();
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  // Focus goes back to the button before an entry runs, so a dialog the entry opens returns
  // focus there when it closes.
  const close = () => {
    setOpen(false);
    (props.focusAfter?.() ?? button.current)?.focus();
  };

  const onMenuKey = (e: KeyboardEvent) => {
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === "Home") {
      e.preventDefault();
      items[0]?.focus();
    } else if (e.key === "End") {
      e.preventDefault();
      items[items.length - 1]?.focus();
    } else if (isTabKey(e)) {
      setOpen(false);
    }
  };

  return (
    <div class="menu-anchor" ref={box}>
      <button
        ref={button}
        id={props.id}
        type="button"
        class={props.buttonClass ?? "button"}
        aria-haspopup="menu"
        aria-expanded={open ? "true" : "false"}
        aria-label={props.label}
        tabIndex={props.tabIndex}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {props.children}
      </button>
      {open && (
        <div class={`menu ${props.align === "end" ? "menu-end" : ""}`} role="menu" aria-labelledby={props.id} onKeyDown={onMenuKey}>
          {props.entries().map((entry) => (
            <Fragment key={entry.id}>
              {entry.separatorBefore && <div class="menu-separator" role="separator" />}
              <div
                class={`menu-item ${entry.danger ? "menu-item-danger" : ""}`}
                role={entry.checked === undefined ? "menuitem" : "menuitemradio"}
                aria-checked={entry.checked === undefined ? undefined : entry.checked ? "true" : "false"}
                aria-disabled={entry.disabled ? "true" : undefined}
                tabIndex={-1}
                onClick={() => {
                  if (entry.disabled) return;
                  close();
                  entry.run();
                }}
                onKeyDown={(e) => {
                  if ((e.key === "Enter" || e.key === " ") && !entry.disabled) {
                    e.preventDefault();
                    close();
                    entry.run();
                  }
                }}
              >
                <span class="menu-check" aria-hidden="true">
                  {entry.checked ? "✓" : ""}
                </span>
                <span class="menu-label">{entry.label}</span>
                {entry.hint && <span class="menu-hint">{entry.hint}</span>}
              </div>
            </Fragment>
          ))}
        </div>
      )}
    </div>
  );
}
