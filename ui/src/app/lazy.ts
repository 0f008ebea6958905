// Parts of the page that load when first needed: the areas, the workspace and settings pages,
// the code editors. Until its module has arrived a part draws nothing, then the module's
// component with the same props.

import { signal } from "@preact/signals";
import { type ComponentType, type JSX, h } from "preact";
import { toastError } from "../ui/services";

export interface LazyModule<M> {
  /** Starts the import once; resolves with the module (again after a failed attempt). */
  load: () => Promise<M>;
  /** The module once it has arrived, else undefined (and the import starts). Subscribes. */
  current: () => M | undefined;
}

// How many parts are on their way: until they have come, what the page shows may still gain
// the field the keyboard belongs in.
let partsLoading = 0;
export function lazyPartsLoading(): number {
  return partsLoading;
}

export function lazyModule<M>(importer: () => Promise<M>): LazyModule<M> {
  const loaded = signal<M | undefined>(undefined);
  let pending: Promise<M> | undefined;
  const load = (): Promise<M> => {
    if (pending) return pending;
    partsLoading++;
    pending = importer().then(
      (m) => {
        partsLoading--;
        return (loaded.value = m);
      },
      (e: unknown) => {
        partsLoading--;
        pending = undefined;
        throw e;
      },
    );
    return pending;
  };
  return {
    load,
    current: () => {
      const m = loaded.value;
      // One report per failed attempt, however often the part is drawn meanwhile.
      if (m === undefined && pending === undefined) load().catch(toastError);
      return m;
    },
  };
}

export function lazyComponent<M, C extends (props: any) => JSX.Element | null>(
  module: LazyModule<M>,
  pick: (m: M) => C,
): (...props: Parameters<C>) => JSX.Element | null {
  return (...props: Parameters<C>) => {
    const m = module.current();
    return m === undefined ? null : h(pick(m) as ComponentType<any>, props[0] ?? null);
  };
}
