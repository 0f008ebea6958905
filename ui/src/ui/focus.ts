// Moving the keyboard to what an action made, once the page has drawn it.

/**
 * Focuses what `find` returns, looking again each frame until it is in the page and shown (at
 * most about two seconds), so the focus never stays behind on a control the action removed. A
 * dialog still open (one that gives the focus back as it closes) is waited for.
 */
export function focusWhenShown(find: () => HTMLElement | null | undefined, then?: (el: HTMLElement) => void): void {
  const started = performance.now();
  const attempt = () =>
    requestAnimationFrame(() => {
      const el = find();
      const dialog = document.querySelector(".modal");
      if (el && el.isConnected && el.getClientRects().length > 0 && (!dialog || dialog.contains(el))) {
        // Already there (the person got to it first, and may be typing): left as it is.
        if (el === document.activeElement) return;
        el.focus();
        then?.(el);
        return;
      }
      if (performance.now() - started < 2000) attempt();
    });
  attempt();
}

/**
 * The element that holds the keyboard, looked for inside open shadow roots too: the document's
 * active element is only the shadow host (which takes no focus itself) while a field inside,
 * like the SQL editor's, has it.
 */
export function deepActiveElement(root: { activeElement: Element | null } = document): HTMLElement | null {
  let at = root.activeElement;
  while (at?.shadowRoot?.activeElement) at = at.shadowRoot.activeElement;
  return at instanceof HTMLElement ? at : null;
}

/** Where the keyboard goes when what held it is gone (the tab on screen's first field); the frame sets it. */
let home: () => void = () => {};

export function setKeyboardHome(go: () => void): void {
  home = go;
}

/**
 * Gives the keyboard back to `opener` once a dialog closes, or, when that is gone or was the
 * page's body (a dialog the page opened by itself, as after a reload), to the tab on screen.
 */
export function giveKeyboardBack(opener: HTMLElement | null): void {
  if (opener?.isConnected && opener !== document.body) return opener.focus();
  requestAnimationFrame(() => {
    const held = document.activeElement;
    if (document.querySelector(".modal") || (held && held !== document.body)) return;
    home();
  });
}
