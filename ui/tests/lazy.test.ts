import assert from "node:assert/strict";
import { test } from "node:test";
import { lazyModule } from "../src/app/lazy";

test("a lazy module is imported once, and again only after a failed attempt", async () => {
  const cases: { name: string; outcomes: ("fail" | "ok")[]; loads: number; imports: number; failures: number }[] = [
    { name: "several loads share one import", outcomes: ["ok"], loads: 3, imports: 1, failures: 0 },
    { name: "a failed import is tried again", outcomes: ["fail", "ok"], loads: 3, imports: 2, failures: 1 },
    { name: "two failures, then the module", outcomes: ["fail", "fail", "ok"], loads: 4, imports: 3, failures: 2 },
  ];
  for (const c of cases) {
    let imports = 0;
    const module = { name: c.name };
    const lazy = lazyModule(async () => {
      const outcome = c.outcomes[Math.min(imports, c.outcomes.length - 1)];
      imports++;
      if (outcome === "fail") throw new Error("chunk missing");
      return module;
    });
    assert.equal(imports, 0, `${c.name}: imported before it was asked for`);
    let failures = 0;
    for (let i = 0; i < c.loads; i++) {
      try {
        assert.equal(await lazy.load(), module, c.name);
      } catch {
        failures++;
      }
    }
    assert.equal(imports, c.imports, `${c.name}: imports`);
    assert.equal(failures, c.failures, `${c.name}: failed loads`);
  }
});

test("current() is undefined until the module has arrived, then the module", async () => {
  let release: (m: { ok: true }) => void = () => undefined;
  let imports = 0;
  const lazy = lazyModule(
    () =>
      new Promise<{ ok: true }>((resolve) => {
        imports++;
        release = resolve;
      }),
  );
  assert.equal(lazy.current(), undefined);
  assert.equal(lazy.current(), undefined);
  assert.equal(imports, 1);
  const arrived = lazy.load();
  release({ ok: true });
  await arrived;
  assert.deepEqual(lazy.current(), { ok: true });
  assert.equal(imports, 1);
});
