// The body worker's entry: the page posts its requests here and gets the answers back (see
// body-store.ts).

import { BodyStore, type ToStore } from "./body-store";

const scope = self as unknown as {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<ToStore>) => void) | null;
};
const store = new BodyStore((message, transfer) => scope.postMessage(message, transfer ?? []));
scope.onmessage = (event) => store.receive(event.data);
