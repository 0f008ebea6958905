// A CodeMirror field: JavaScript scripts, JSON and raw bodies, and the one-line URL with its
// {{variable}} references marked. The page's value is the source of truth; the view follows.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { bracketMatching, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Annotation, Compartment, EditorState, type Extension, Facet, Prec } from "@codemirror/state";
import {
  Decoration,
  type DecorationSet,
  EditorView,
  MatchDecorator,
  ViewPlugin,
  type ViewUpdate,
  drawSelection,
  highlightActiveLine,
  keymap,
  lineNumbers,
  placeholder as placeholderText,
} from "@codemirror/view";
import { classHighlighter } from "@lezer/highlight";
import { routeEditorStyles } from "./editor-styles";

routeEditorStyles();

export type EditorLanguage = "javascript" | "json" | "text" | "url";

// Marks the transaction that brings the view to the page's value; it is not reported back.
const fromValue = Annotation.define<boolean>();

// The names the field's variables may use; null while they are not known (nothing is marked
// undefined then).
const knownVariablesFacet = Facet.define<ReadonlySet<string> | null, ReadonlySet<string> | null>({
  combine: (values) => values[values.length - 1] ?? null,
});

const definedMark = Decoration.mark({ class: "cm-variable" });

const variableMarks = new MatchDecorator({
  regexp: /\{\{\s*([^{}\s]+)\s*\}\}/g,
  decoration: (match, view) => {
    const known = view.state.facet(knownVariablesFacet);
    const name = match[1]!;
    if (!known || known.has(name)) return definedMark;
    return Decoration.mark({
      class: "cm-variable cm-variable-undefined",
      attributes: { title: `No variable named “${name}” in the workspace or the active environment: sending fails until one is defined.` },
    });
  },
});

const variableHighlight = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = variableMarks.createDeco(view);
    }
    update(u: ViewUpdate) {
      this.decorations =
        u.startState.facet(knownVariablesFacet) !== u.state.facet(knownVariablesFacet)
          ? variableMarks.createDeco(u.view)
          : variableMarks.updateDeco(u, this.decorations);
    }
  },
  { decorations: (v) => v.decorations },
);

// A one-line field: line breaks typed or pasted become nothing.
const singleLine = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || tr.newDoc.lines === 1) return tr;
  const text = tr.newDoc.toString().replace(/[\r\n]+/g, "");
  return [tr, { changes: { from: 0, to: tr.newDoc.length, insert: text }, sequential: true }];
});

function languageExtensions(language: EditorLanguage): Extension[] {
  switch (language) {
    case "javascript":
      return [javascript()];
    case "json":
      return [json()];
    case "url":
      return [singleLine, variableHighlight];
    default:
      return [variableHighlight];
  }
}

export interface CodeEditorProps {
  value: string;
  onChange?: (value: string) => void;
  language: EditorLanguage;
  label: string;
  readOnly?: boolean;
  placeholder?: string;
  /** Ctrl+Enter (or Cmd+Enter) inside the field. */
  onSubmit?: () => void;
  class?: string;
  id?: string;
  /** The variable names that resolve; references to others are marked as undefined. */
  knownVariables?: ReadonlySet<string> | null;
}

export function CodeEditor(props: CodeEditorProps): JSX.Element {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const known = useRef(new Compartment());

  useEffect(() => {
    const oneLine = props.language === "url";
    const extensions: Extension[] = [
      Prec.highest(
        keymap.of([
          {
            key: "Mod-Enter",
            run: () => {
              latest.current.onSubmit?.();
              return !!latest.current.onSubmit;
            },
          },
        ]),
      ),
      history(),
      drawSelection(),
      // Tab is left to the page, so the keyboard moves on out of the editor as from the SQL
      // editor; Ctrl+] and Ctrl+[ indent and outdent lines.
      keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap]),
      syntaxHighlighting(classHighlighter),
      EditorView.contentAttributes.of({ "aria-label": props.label, ...(oneLine ? { "aria-multiline": "false" } : {}) }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged && !u.transactions.some((tr) => tr.annotation(fromValue))) latest.current.onChange?.(u.state.doc.toString());
      }),
      EditorState.readOnly.of(!!props.readOnly),
      ...languageExtensions(props.language),
      known.current.of(knownVariablesFacet.of(props.knownVariables ?? null)),
    ];
    if (!oneLine) extensions.push(lineNumbers(), highlightActiveLine(), bracketMatching(), indentOnInput(), search(), highlightSelectionMatches());
    if (props.placeholder) extensions.push(placeholderText(props.placeholder));
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({ doc: props.value, extensions }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
  }, [props.language, props.readOnly]);

  // A layout effect, run as this render commits: a plain effect waits for the next frame, and
  // when another render comes first it runs then with its older value, which would undo the
  // text typed since and, reported back, bounce between the two values without end.
  useLayoutEffect(() => {
    const v = view.current;
    if (!v) return;
    const current = v.state.doc.toString();
    if (current !== props.value) v.dispatch({ changes: { from: 0, to: current.length, insert: props.value }, annotations: fromValue.of(true) });
  }, [props.value]);

  useEffect(() => {
    view.current?.dispatch({ effects: known.current.reconfigure(knownVariablesFacet.of(props.knownVariables ?? null)) });
  }, [props.knownVariables]);

  return <div ref={host} id={props.id} class={`code-editor code-editor-${props.language} ${props.class ?? ""}`} />;
}
