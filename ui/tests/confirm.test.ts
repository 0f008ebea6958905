import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { invokeConfirmable, withConfirmation, type ConfirmationRequest } from "../src/native/confirm";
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
      // The dialog's title says "Confirmation required": the question comes without that prefix.
      assert.deepEqual(asked, [{ message: "This SQL statement may change data.", details: { classification: "mutation" } }]);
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

describe("confirmable commands", () => {
  it("repeat the same command with the confirmation flag added", async () => {
    const sent: [string, Record<string, unknown>][] = [];
    const invoke = async (command: string, args: Record<string, unknown>) => {
      sent.push([command, args]);
      if (args.confirmMutation !== true) throw required;
      return { rows: 1 };
    };
    const result = await invokeConfirmable(invoke, "db_query_execute", { sql: "DELETE FROM t" }, "confirmMutation", async () => true);
    assert.deepEqual(result, { rows: 1 });
    assert.deepEqual(sent, [
      ["db_query_execute", { sql: "DELETE FROM t" }],
      ["db_query_execute", { sql: "DELETE FROM t", confirmMutation: true }],
    ]);
  });
});
