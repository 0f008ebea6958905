// CodeMirror writes its own styles through style-mod, which puts them in a <style> element
// when the editor lives in the document. The page's content security policy refuses inline
// style elements, so the rules go into a constructed stylesheet adopted by the document
// instead, which the policy does not govern (the same path style-mod takes for a shadow root).

import { StyleModule } from "style-mod";

type Root = Document | ShadowRoot;

let installed = false;

export function routeEditorStyles(): void {
  if (installed || typeof document === "undefined" || !("adoptedStyleSheets" in document)) return;
  installed = true;
  // Stands in for the document: no head, so style-mod adopts a constructed sheet.
  const standIn = {
    ownerDocument: document,
    get adoptedStyleSheets() {
      return document.adoptedStyleSheets;
    },
    set adoptedStyleSheets(sheets: CSSStyleSheet[]) {
      document.adoptedStyleSheets = sheets;
    },
  };
  const mount = StyleModule.mount.bind(StyleModule);
  StyleModule.mount = (root: Root, modules: StyleModule | readonly StyleModule[], options?: { nonce?: string }) =>
    mount(root === document ? (standIn as unknown as ShadowRoot) : root, modules as StyleModule[], options);
}
