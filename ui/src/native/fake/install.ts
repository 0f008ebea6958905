// A fake native layer for working on looks in a normal browser (dev builds only). It answers
// through the same envelopes as the shell, from memory, with the records' real shapes.

import { FakeNative } from "./state";

export function installFakeNative(): void {
  const fake = new FakeNative();
  const deliver = (envelope: unknown) => {
    const copy: unknown = JSON.parse(JSON.stringify(envelope));
    setTimeout(() => window.__ostrelIpc?.(copy), 15);
  };
  fake.onChannel = (channel, message) => deliver({ kind: "channel", channel, message });
  fake.onEvent = (event, payload) => deliver({ kind: "event", event, payload });
  window.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const call = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
          try {
            deliver({ kind: "reply", id: call.id, ok: true, value: fake.handle(call.cmd, call.args) ?? null });
          } catch (error) {
            deliver({ kind: "reply", id: call.id, ok: false, error: error instanceof Error ? error.message : error });
          }
        },
      },
    },
  };
  console.info("Ostrel: fake native layer in use");
}
