// The code field, with CodeMirror loaded when the first field is shown.

import { lazyComponent, lazyModule } from "../../app/lazy";
export type { CodeEditorProps, EditorLanguage } from "./CodeEditor";

export const CodeEditor = lazyComponent(
  lazyModule(() => import("./CodeEditor")),
  (m) => m.CodeEditor,
);
