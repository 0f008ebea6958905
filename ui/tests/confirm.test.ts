import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { withConfirmation, type ConfirmationRequest } from "../src/native/confirm";
import { NativeError } from "../src/native/errors";

const required = new NativeError("db_query_execute", {
  code: "CONFIRMATION_REQUIRED",
  message: "confirmation required: This SQL statement may change data.",
  details: { classification: "mutation" },
});

describe("confirmation", () => {
  it("repeats the call confirmed only when the user agrees", async () => {
    for (const agree of [true, false]) {
      const calls: boolean[] = [];
      const asked: ConfirmationRequest[] = [];
      const result = await withConfirmation(
        async (confirmed) => {
          calls.push(confirmed);
          if (!confirmed) throw required;
          return "ran";
        },
        async (request) => {
          asked.push(request);
          return agree;
        },
      );
      assert.deepEqual(calls, agree ? [false, true] : [false]);
      assert.equal(result, agree ? "ran" : null);
      assert.deepEqual(asked, [
        { message: "confirmation required: This SQL statement may change data.", details: { classification: "mutation" } },
      ]);
    }
  });

  it("passes other results and errors through without asking", async () => {
    const ask = async () => assert.fail("asked");
    assert.equal(await withConfirmation(async () => 5, ask), 5);
    const other = new NativeError("x", { code: "NOT_FOUND", message: "not found: workspace" });
    await assert.rejects(
      withConfirmation(async () => {
        throw other;
      }, ask),
      (e) => e === other,
    );
  });
});
