// The SQL field, with CodeMirror loaded when the first field is shown. Its handle stays null
// until then.

import { lazyComponent, lazyModule } from "../../app/lazy";

export type { SqlCodeHandle } from "./SqlCode";

export const SqlCode = lazyComponent(
  lazyModule(() => import("./SqlCode")),
  (m) => m.SqlCode,
);
