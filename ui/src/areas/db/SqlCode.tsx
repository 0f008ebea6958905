// The SQL code field: CodeMirror with the connection's dialect, completion of table and
// column names from the loaded schema, and Ctrl+Enter / Ctrl+Shift+Enter for running.
//
// The editor lives in a shadow root: CodeMirror's styles are then adopted style sheets,
// which the page's content security policy (no inline <style>) allows.

import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { EditorView, basicSetup } from "codemirror";
import { Compartment, EditorState, Prec } from "@codemirror/state";
import { keymap } from "@codemirror/view";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { MySQL, PostgreSQL, SQLite, sql } from "@codemirror/lang-sql";
import { tags } from "@lezer/highlight";

export interface SqlCodeHandle {
  text: () => string;
  cursor: () => number;
  focus: () => void;
  setText: (text: string) => void;
}

const DIALECTS = { postgres: PostgreSQL, mysql: MySQL, sqlite: SQLite } as const;

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px", color: "var(--text)", backgroundColor: "var(--bg)" },
  "&.cm-focused": { outline: "2px solid var(--focus)", outlineOffset: "-2px" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.5" },
  ".cm-content": { caretColor: "var(--text)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--text)" },
  ".cm-gutters": { backgroundColor: "var(--surface)", color: "var(--text-muted)", borderRight: "1px solid var(--border)" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--accent-soft) 45%, transparent)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--accent-soft)", color: "var(--accent-soft-text)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection": {
    backgroundColor: "color-mix(in srgb, var(--accent) 30%, transparent)",
  },
  ".cm-tooltip": { backgroundColor: "var(--surface)", color: "var(--text)", border: "1px solid var(--border-strong)" },
  ".cm-tooltip-autocomplete > ul > li[aria-selected]": { backgroundColor: "var(--accent)", color: "var(--accent-text)" },
  ".cm-matchingBracket": { backgroundColor: "var(--accent-soft)", color: "var(--accent-soft-text)" },
  ".cm-panels": { backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-textfield, .cm-button": { color: "var(--text)", backgroundColor: "var(--bg)" },
});

// Colours from the page's theme, so both themes keep their contrast.
const highlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.operatorKeyword, tags.modifier], color: "var(--sql-keyword)", fontWeight: "600" },
  { tag: [tags.string, tags.special(tags.string)], color: "var(--sql-string)" },
  { tag: [tags.number, tags.bool, tags.null], color: "var(--sql-number)" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: "var(--text-muted)", fontStyle: "italic" },
  { tag: [tags.typeName, tags.standard(tags.name)], color: "var(--sql-type)" },
  { tag: [tags.special(tags.name), tags.propertyName], color: "var(--sql-ident)" },
]);

export function SqlCode(props: {
  initial: string;
  dialect: keyof typeof DIALECTS;
  schema: Record<string, string[]>;
  label: string;
  onChange: (text: string) => void;
  onRun: () => void;
  onRunScript: () => void;
  handle: { current: SqlCodeHandle | null };
}): JSX.Element {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const language = useRef(new Compartment());
  const callbacks = useRef(props);
  callbacks.current = props;

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const root = el.shadowRoot ?? el.attachShadow({ mode: "open" });
    const mount = document.createElement("div");
    mount.className = "sql-mount";
    root.replaceChildren(mount);
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(":host{display:block;height:100%} .sql-mount{height:100%}");
    root.adoptedStyleSheets = [sheet];
    const v = new EditorView({
      root,
      parent: mount,
      state: EditorState.create({
        doc: props.initial,
        extensions: [
          Prec.highest(
            keymap.of([
              { key: "Mod-Enter", run: () => (callbacks.current.onRun(), true) },
              { key: "Shift-Mod-Enter", run: () => (callbacks.current.onRunScript(), true) },
            ]),
          ),
          basicSetup,
          syntaxHighlighting(highlight),
          language.current.of(sql({ dialect: DIALECTS[props.dialect], schema: props.schema, upperCaseKeywords: true })),
          theme,
          EditorView.contentAttributes.of({ "aria-label": props.label, "data-testid": "sql-input" }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) callbacks.current.onChange(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    props.handle.current = {
      text: () => v.state.doc.toString(),
      cursor: () => v.state.selection.main.head,
      focus: () => v.focus(),
      setText: (text) => v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } }),
    };
    return () => {
      v.destroy();
      view.current = null;
      props.handle.current = null;
    };
  }, []);

  useEffect(() => {
    view.current?.dispatch({
      effects: language.current.reconfigure(
        sql({ dialect: DIALECTS[props.dialect], schema: props.schema, upperCaseKeywords: true }),
      ),
    });
  }, [props.dialect, props.schema]);

  return <div ref={host} class="sql-code" />;
}
