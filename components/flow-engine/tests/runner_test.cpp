// Starting runs and running them to their end with a scripted executor over a real
// database file: checks at the start, statuses, branches, step kinds, size limits, codes.
#include <gtest/gtest.h>

#include "ostrel/flow/expression.hpp"
#include "runner_fixture.hpp"
#include "runner_internal.hpp"

namespace ostrel::flow::runner_testing {
namespace {

using core::AppError;
using S = FlowStepRunStatus;

// ---------------------------------------------------------------- codes

TEST(FlowRunnerCodes, ErrorCodes) {
  const json::Value details = parse_json(R"({"status":404})");
  // Wrappers are peeled off however deep they nest, and an HTTP status is appended to its code. A
  // validation text counts as a code only if it starts with "FLOW_" in capitals: "FLOW" falls back
  // to VALIDATION_ERROR, while the bare prefix "FLOW_" passes as it is. Other kinds give their
  // general code.
  const struct {
    AppError error;
    const char* code;
  } cases[] = {
      {AppError::http_status(503), "FLOW_HTTP_STATUS_503"},
      {AppError::flow_action_failed(AppError::http_status(404), details), "FLOW_HTTP_STATUS_404"},
      {AppError::flow_action_failed(AppError::flow_action_failed(AppError::validation("FLOW_X"), details), details),
       "FLOW_X"},
      {AppError::validation("FLOW"), "VALIDATION_ERROR"},
      {AppError::validation("FLOW_"), "FLOW_"},
      {AppError::validation("FLOW_SQL_SINGLE_STATEMENT_REQUIRED"), "FLOW_SQL_SINGLE_STATEMENT_REQUIRED"},
      {AppError::validation("flow_lower"), "VALIDATION_ERROR"},
      {AppError::database("disk I/O error"), "DATABASE_ERROR"},
      {AppError::not_found("flow"), "NOT_FOUND"},
      {AppError::api_cancelled("cancelled by user"), "API_CANCELLED"},
  };
  // The debug text names the failing row, as the loop has no trace of its own.
  for (const auto& c : cases) EXPECT_EQ(runner::error_code(c.error), c.code) << c.error.debug();
}

TEST(FlowRunnerCodes, TransientErrors) {
  const json::Value details = parse_json("{}");
  // HTTP 408, 429 and the range 500 to 599 are worth another try, with 600 just outside. A wrapped
  // error is judged by the one inside. Database errors are told apart by their wording: the "error
  // communicating with database" prefix is not enough, since "out of memory" behind it is
  // permanent.
  const struct {
    AppError error;
    bool transient;
  } cases[] = {
      {AppError::http_status(408), true},
      {AppError::http_status(429), true},
      {AppError::http_status(500), true},
      {AppError::http_status(599), true},
      {AppError::http_status(404), false},
      {AppError::http_status(600), false},
      {AppError::flow_action_failed(AppError::http_status(503), details), true},
      {AppError::flow_action_failed(AppError::http_status(400), details), false},
      {AppError::http("error sending request"), true},
      {AppError::timeout("timed out"), true},
      {AppError::api_timeout("operation timed out"), true},
      {AppError::api_network("connection refused"), true},
      {AppError::database("error communicating with database: Connection refused"), true},
      {AppError::database("error communicating with database: Broken pipe"), true},
      // MariaDB's client words a refused or unreachable server so; the pool reports it at once.
      {AppError::database("error communicating with database: Can't connect to server on '127.0.0.1' (111)"), true},
      {AppError::database("pool timed out while waiting for an open connection"), true},
      {AppError::database("error returned from database: syntax error"), false},
      {AppError::database("error communicating with database: out of memory"), false},
      {AppError::validation("FLOW_MAX_ATTEMPTS"), false},
      {AppError::not_found("flow"), false},
      {AppError::api_cancelled("cancelled by user"), false},
      {AppError::io("read failed"), false},
      {AppError::config("bad"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_until::transient(c.error), c.transient) << c.error.debug();
}

// ---------------------------------------------------------------- the start

TEST_F(RunnerTest, ConfirmationAndStaleRevisionStoreNothing) {
  // The flow does not exist, yet the answer is CONFIRMATION_REQUIRED rather than NOT_FOUND, so the
  // confirmation is checked before the flow is looked up.
  FlowRunInput unconfirmed = input("absent");
  unconfirmed.confirm_effects = false;
  auto refused = start(unconfirmed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(refused.error().text(), "Flow may perform remote side effects; cancellation does not undo them");
  ASSERT_NE(refused.error().details(), nullptr);
  EXPECT_EQ(json::to_string(*refused.error().details()), R"({"flowId":"absent"})");

  // Stored at revision 2 and started at revision 1: the caller confirmed something other than what
  // would run now.
  store(flow_json("f", {action_step("a", "ok")}, "[]", 2));
  auto stale = start(input("f"), 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), "FLOW_CONFIRMATION_STALE");

  auto missing = start(input("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");

  // The wait equals its timeout, which already counts as too long. A broken definition is refused
  // with an error, whereas bad inputs leave a stored run, as the next test shows.
  store(flow_json("invalid", {wait_step("w", 1000, 1000)}));
  auto invalid = start(input("invalid"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "FLOW_WAIT_EXCEEDS_TIMEOUT");
  // Checked before the valid start below, which adds a row; the four refusals above must have left
  // none.
  EXPECT_EQ(run_rows(), 0);

  // The same flow with the matching revision runs, so the earlier refusal came from the number
  // alone.
  auto started = start(input("f"), 2);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(wait_finished(started->id).status, FlowRunStatus::Succeeded);
}

TEST_F(RunnerTest, RejectedInputsStoreValidationFailedRuns) {
  // Only "token" and "n" are declared. The size cases below send an undeclared "s", which is
  // accepted.
  const std::string inputs =
      R"([{"name":"token","type":"string","required":false,"secret":true},
          {"name":"n","type":"number","required":false,"default":7,"secret":false}])";
  store(flow_json("f", {action_step("a", "ok"), wait_step("w", 10)}, inputs));
  // The bound applies after defaults are added. The text "one byte over" is limit - 13 + 8 = limit
  // - 5 bytes as sent, below the limit, and becomes limit + 1 only with the default for "n" in
  // place. Measuring the raw inputs would let it through.
  const std::size_t limit = runner::kMaxInputsBytes;
  // {"n":7,"s":"…"} once the default is in: 14 bytes around the text.
  const struct {
    const char* name;
    std::string inputs;
    std::vector<std::string> secret_names;
    const char* error;  // nullptr: the run starts
  } cases[] = {
      {"array", "[1,2]", {}, "FLOW_INPUTS_OBJECT_REQUIRED"},
      {"unknown secret name", R"({"x":1})", {"missing"}, "FLOW_UNKNOWN_SECRET_INPUT"},
      {"type mismatch", R"({"n":"seven"})", {}, "FLOW_INPUT_TYPE_MISMATCH"},
      {"at the bound", R"({"s":")" + std::string(limit - 14, 'x') + R"("})", {}, nullptr},
      {"one byte over", R"({"s":")" + std::string(limit - 13, 'x') + R"("})", {}, "FLOW_INVALID_INPUTS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRunInput in = input("f", c.inputs);
    in.secret_input_names = c.secret_names;
    auto started = start(in);
    // Rejected inputs are no error of the start: it succeeds and returns a stored run that is
    // already over.
    ASSERT_TRUE(started) << started.error().message();
    if (c.error == nullptr) {
      // The start returns before the steps have run, so they still read as pending here.
      EXPECT_EQ(started->status, FlowRunStatus::Running);
      EXPECT_EQ(step_statuses(*started), (std::vector{S::Pending, S::Pending}));
      EXPECT_FALSE(started->finished_at);
      EXPECT_EQ(wait_finished(started->id).status, FlowRunStatus::Succeeded);
      continue;
    }
    EXPECT_EQ(started->status, FlowRunStatus::ValidationFailed);
    EXPECT_EQ(started->error, c.error);
    // The refused inputs are replaced by an empty object, so a value that failed its check does
    // not end up in the record.
    EXPECT_EQ(json::to_string(started->context.inputs), "{}");
    EXPECT_EQ(step_statuses(*started), (std::vector{S::Skipped, S::Skipped}));
    EXPECT_TRUE(started->finished_at);
    // The declared secret input is named in the stored run even though the inputs failed.
    EXPECT_NE(
        std::find(started->context.secret_input_names.begin(), started->context.secret_input_names.end(), "token"),
        started->context.secret_input_names.end());
  }
  // Just one of the five cases, the one at the bound, got as far as its action.
  EXPECT_EQ(executor_->calls("ok"), 1);
}

TEST_F(RunnerTest, FailedPreparationStoresValidationFailedRun) {
  // The step that cannot be prepared comes second. The run keeps the snapshot of "a", has none for
  // "b", and does not execute "a": preparation covers the whole flow before the first step starts,
  // so no effect happens in a flow that cannot finish.
  store(flow_json("f", {action_step("a", "ok"), action_step("b", "gone")}));
  executor_->prepare_error("gone", AppError::not_found("API request"));
  auto started = start(input("f"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, FlowRunStatus::ValidationFailed);
  EXPECT_EQ(started->error, "NOT_FOUND");
  EXPECT_TRUE(started->resources.find("a"));
  EXPECT_FALSE(started->resources.find("b"));
  EXPECT_EQ(executor_->calls("ok"), 0);
}

TEST_F(RunnerTest, OversizedResourcesStoreValidationFailedRun) {
  store(flow_json("f", {action_step("a", "big1"), wait_step("w", 10), action_step("b", "big2")}));
  // Two snapshots of 1,100,000 bytes make 2,200,000 together, which is over the bound for a run's
  // resources. The wait step between them has no resource and adds nothing.
  executor_->snapshot("big1", blob(1'100'000));
  executor_->snapshot("big2", blob(1'100'000));
  auto started = start(input("f"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, FlowRunStatus::ValidationFailed);
  EXPECT_EQ(started->error, "FLOW_RESOURCE_SNAPSHOT_TOO_LARGE");
  ASSERT_TRUE(started->resources.is_object());
  // The refused run still has an entry for both steps, unlike the failed preparation above.
  EXPECT_TRUE(started->resources.find("a"));
  EXPECT_TRUE(started->resources.find("b"));
  EXPECT_EQ(executor_->calls("big1"), 0);
}

// ---------------------------------------------------------------- statuses and branches

TEST_F(RunnerTest, StepsRunInOrderWithReferencesBetweenThem) {
  // Each step feeds a later one: "login" supplies the session, "ready" polls until the state is
  // "done", "check" compares the polled count with an input, and "use" takes values from both. The
  // order matters, since a reference can only read a step that has already finished.
  store(flow_json(
      "f",
      {action_step("login", "login", R"({"user":"${/inputs/user}"})"), wait_step("pause", 30),
       poll_step("ready", "status", R"({"left":{"$ref":"/probe/state"},"op":"eq","right":"done"})", 10, 5),
       condition_step("check", R"({"left":{"$ref":"/steps/ready/count"},"op":"ge","right":{"$ref":"/inputs/min"}})",
                      "use", "$end"),
       action_step("use", "use", R"({"session":{"$ref":"/steps/login/session"},"n":"${/steps/ready/count}"})")},
      R"(["user","min"])"));
  executor_->script("login", {Reply::ok(parse_json(R"({"session":"abc"})"))});
  // The first probe says "busy", so the poll pauses 10 ms and asks again. The second gives count
  // 2, and 2 >= 2 sends the condition on to "use" instead of "$end".
  executor_->script("status", {Reply::ok(parse_json(R"({"state":"busy","count":1})")),
                               Reply::ok(parse_json(R"({"state":"done","count":2})"))});
  const FlowRun run = run_to_end("f", R"({"user":"ann","min":2})");

  EXPECT_EQ(run.status, FlowRunStatus::Succeeded);
  EXPECT_FALSE(run.error);
  EXPECT_TRUE(run.finished_at);
  EXPECT_EQ(step_statuses(run), (std::vector{S::Succeeded, S::Succeeded, S::Succeeded, S::Succeeded, S::Succeeded}));
  EXPECT_EQ(json::to_string(executor_->arguments("login").at(0)), R"({"user":"ann"})");
  // "$ref" passes the referenced value itself, while "${...}" builds text, so the count 2 arrives
  // as "2". The session is the real "abc" here, though the stored run shows it redacted.
  EXPECT_EQ(json::to_string(executor_->arguments("use").at(0)), R"({"n":"2","session":"abc"})");

  const FlowStepRun& login = run.steps[0];
  ASSERT_EQ(login.attempts.size(), 1u);
  EXPECT_EQ(login.attempts[0].number, 1u);
  // The run shows what every export shows: a session names a secret.
  EXPECT_EQ(text(login.output), R"({"session":"<redacted>"})");
  EXPECT_TRUE(login.started_at);

  const FlowStepRun& pause = run.steps[1];
  ASSERT_EQ(pause.attempts.size(), 1u);
  EXPECT_EQ(json::to_string(pause.attempts[0].input), R"({"durationMs":30})");
  EXPECT_EQ(text(pause.attempts[0].output), R"({"waitedMs":30})");
  // The attempt reports the configured duration exactly; the step's own duration is measured and
  // can be longer.
  EXPECT_EQ(pause.attempts[0].duration_ms, 30u);
  EXPECT_GE(pause.duration_ms, 30u);

  const FlowStepRun& ready = run.steps[2];
  ASSERT_EQ(ready.attempts.size(), 2u);
  EXPECT_EQ(ready.attempts[1].number, 2u);
  EXPECT_EQ(text(ready.output), R"({"count":2,"state":"done"})");
  // The time of the next check is set only while a step sleeps between probes, and is cleared once
  // it ends.
  EXPECT_FALSE(ready.next_check_at);

  const FlowStepRun& check = run.steps[3];
  ASSERT_EQ(check.attempts.size(), 1u);
  // The attempt records the operands after the references were resolved, so the record shows what
  // was compared.
  EXPECT_EQ(json::to_canonical_string(check.attempts[0].input), R"({"left":2,"op":"ge","right":2})");
  EXPECT_EQ(text(check.output), R"({"matched":true})");
}

TEST_F(RunnerTest, BranchesSkipBypassedSteps) {
  // Two equal constants, so the condition takes its ifTrue branch without depending on inputs or
  // other steps.
  const std::string matched = R"({"left":1,"op":"eq","right":1})";
  // The jump to "$end" bypasses both actions. They are marked skipped, and the run still counts as
  // succeeded.
  store(
      flow_json("to-end", {condition_step("c", matched, "$end", "a"), action_step("a", "ok"), action_step("b", "ok")}));
  // The jump lands on "b" and skips "a"; from there the run goes on in order to "d".
  store(flow_json("to-third", {condition_step("c", matched, "b", "a"), action_step("a", "ok"), action_step("b", "ok"),
                               action_step("d", "ok")}));
  const FlowRun to_end = run_to_end("to-end");
  EXPECT_EQ(to_end.status, FlowRunStatus::Succeeded);
  EXPECT_EQ(step_statuses(to_end), (std::vector{S::Succeeded, S::Skipped, S::Skipped}));

  const FlowRun to_third = run_to_end("to-third");
  EXPECT_EQ(to_third.status, FlowRunStatus::Succeeded);
  EXPECT_EQ(step_statuses(to_third), (std::vector{S::Succeeded, S::Skipped, S::Succeeded, S::Succeeded}));
  // Two calls in total: "b" and "d" of the second flow, none from the first.
  EXPECT_EQ(executor_->calls("ok"), 2);
}

TEST_F(RunnerTest, FailingStepsEndTheRunWithTheirCode) {
  const json::Value details = parse_json(R"({"body":"missing","status":404})");
  // The details of a wrapped failure become the attempt's output. Details of one byte over the
  // output bound are dropped, and the run still reports the action's own code, not a size error,
  // so the real cause stays visible.
  const struct {
    const char* name;
    std::vector<Reply> replies;
    const char* code;
    const char* attempt_output;
  } cases[] = {
      {"http status", {Reply::fail(AppError::http_status(404))}, "FLOW_HTTP_STATUS_404", "<none>"},
      {"wrapped status",
       {Reply::fail(AppError::flow_action_failed(AppError::http_status(404), details))},
       "FLOW_HTTP_STATUS_404",
       R"({"body":"missing","status":404})"},
      {"coded", {Reply::fail(expression::invalid("FLOW_SSH_TASK_FAILED"))}, "FLOW_SSH_TASK_FAILED", "<none>"},
      {"wrapped, oversized details",
       {Reply::fail(AppError::flow_action_failed(AppError::http_status(502), blob(runner::kMaxOutputBytes + 1)))},
       "FLOW_HTTP_STATUS_502",
       "<none>"},
  };
  // The same stored flow runs once per case; only the script of "act" changes between the runs.
  store(flow_json("f", {action_step("a", "act"), action_step("b", "ok")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executor_->script("act", c.replies);
    const FlowRun run = run_to_end("f");
    EXPECT_EQ(run.status, FlowRunStatus::Failed);
    EXPECT_EQ(run.error, c.code);
    EXPECT_EQ(step_statuses(run), (std::vector{S::Failed, S::Skipped}));
    EXPECT_EQ(run.steps[0].error, c.code);
    ASSERT_EQ(run.steps[0].attempts.size(), 1u);
    EXPECT_EQ(run.steps[0].attempts[0].error, c.code);
    EXPECT_EQ(text(run.steps[0].attempts[0].output), c.attempt_output);
    // The failed step keeps the output of its attempt, so the details can be read at both levels.
    EXPECT_EQ(text(run.steps[0].output), c.attempt_output);
  }
  // Counted over all the cases: no failure let the following step run.
  EXPECT_EQ(executor_->calls("ok"), 0);
}

TEST_F(RunnerTest, MissingReferenceFailsTheStepWithoutAnAttempt) {
  // The run starts with empty inputs, and the reference is resolved only when the step is reached.
  // Since that comes before the attempt, the failure leaves the attempt list empty and the
  // executor untouched.
  store(flow_json("f", {action_step("a", "ok", R"({"v":"${/inputs/absent}"})")}));
  const FlowRun run = run_to_end("f");
  EXPECT_EQ(run.status, FlowRunStatus::Failed);
  EXPECT_EQ(run.error, "FLOW_MISSING_REFERENCE");
  EXPECT_TRUE(run.steps[0].attempts.empty());
  EXPECT_EQ(executor_->calls("ok"), 0);
}

// ---------------------------------------------------------------- polls and waitUntils

TEST_F(RunnerTest, PollStopsAtMaxAttemptsWithTwoPauses) {
  store(flow_json("f", {poll_step("p", "probe", R"({"left":{"$ref":"/probe/ok"},"op":"eq","right":true})", 200, 3)}));
  // The single reply repeats, so no probe satisfies the predicate and the attempt limit has to end
  // the step.
  executor_->script("probe", {Reply::ok(parse_json(R"({"ok":false})"))});
  const auto began = std::chrono::steady_clock::now();
  const FlowRun run = run_to_end("f");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(run.status, FlowRunStatus::Failed);
  EXPECT_EQ(run.error, "FLOW_MAX_ATTEMPTS");
  EXPECT_EQ(run.steps[0].attempts.size(), 3u);
  // Running out of attempts keeps the last answer of the probe as the step's output.
  EXPECT_EQ(text(run.steps[0].output), R"({"ok":false})");
  // Two pauses, not three.
  EXPECT_GE(took, 400ms);
  EXPECT_GE(run.steps[0].duration_ms, 400u);
}

TEST_F(RunnerTest, WaitUntilRetriesTransientErrorsAndHonoursFailureWhen) {
  const std::string success = R"("successWhen":{"left":{"$ref":"/probe/state"},"op":"eq","right":"up"})";
  // "up" is also in the failure list on purpose: with it both conditions hold at once, and the
  // case below shows that the failure is the one that counts.
  const std::string failure = R"("failureWhen":{"left":{"$ref":"/probe/state"},"op":"in","right":["up","broken"]})";
  const std::string retry = R"("intervalMs":10,"maxAttempts":5,"probeErrorPolicy":"retryTransientErrors")";
  const std::string fail_fast = R"("intervalMs":10,"maxAttempts":5,"probeErrorPolicy":"failImmediately")";
  // In the first case two 503 answers are retried and the third probe succeeds, giving 3 attempts.
  // In the next two an "up" answer is waiting in second place, so stopping after 1 attempt shows
  // that no retry took place. "Never up" repeats its only answer until all 5 attempts are used.
  const struct {
    const char* name;
    std::string rest;
    std::vector<Reply> replies;
    FlowRunStatus status;
    const char* error;
    std::size_t attempts;
  } cases[] = {
      {"503 twice, then up",
       success + "," + retry,
       {Reply::fail(AppError::http_status(503)), Reply::fail(AppError::http_status(503)),
        Reply::ok(parse_json(R"({"state":"up"})"))},
       FlowRunStatus::Succeeded,
       nullptr,
       3},
      {"404 is not retried",
       success + "," + retry,
       {Reply::fail(AppError::http_status(404)), Reply::ok(parse_json(R"({"state":"up"})"))},
       FlowRunStatus::Failed,
       "FLOW_HTTP_STATUS_404",
       1},
      {"503 under failImmediately",
       success + "," + fail_fast,
       {Reply::fail(AppError::http_status(503)), Reply::ok(parse_json(R"({"state":"up"})"))},
       FlowRunStatus::Failed,
       "FLOW_HTTP_STATUS_503",
       1},
      {"failure and success both hold",
       success + "," + failure + "," + retry,
       {Reply::ok(parse_json(R"({"state":"up"})"))},
       FlowRunStatus::Failed,
       "FLOW_FAILURE_CONDITION",
       1},
      {"never up",
       success + "," + retry,
       {Reply::ok(parse_json(R"({"state":"down"})"))},
       FlowRunStatus::Failed,
       "FLOW_MAX_ATTEMPTS",
       5},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own flow and resource, so no replies are left over from the case before.
    const std::string flow_id = "f" + std::to_string(i);
    const std::string resource = "probe" + std::to_string(i);
    store(flow_json(flow_id, {wait_until_step("u", resource, c.rest)}));
    executor_->script(resource, c.replies);
    const FlowRun run = run_to_end(flow_id);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.error.value_or("<none>"), c.error ? c.error : "<none>");
    EXPECT_EQ(run.steps[0].attempts.size(), c.attempts);
    EXPECT_FALSE(run.steps[0].next_check_at);
    if (c.status == FlowRunStatus::Succeeded) {
      // A waitUntil wraps the last answer in "result" and adds the number of attempts and the
      // elapsed time, whereas a poll returns the bare answer.
      const json::Value& out = *run.steps[0].output;
      EXPECT_EQ(json::to_string(*out.find("result")), R"({"state":"up"})");
      EXPECT_EQ(json::to_string(*out.find("attempts")), "3");
      EXPECT_TRUE(out.find("elapsedMs"));
      // A retried attempt keeps its error code in the history even though the run succeeds.
      EXPECT_EQ(run.steps[0].attempts[0].error, "FLOW_HTTP_STATUS_503");
    }
  }
}

TEST_F(RunnerTest, EachAttemptWritesTheStoredRunOnce) {
  // Counts the writes of the stored record.
  ASSERT_TRUE(db_->exec_script("CREATE TABLE run_writes (n INTEGER); CREATE TRIGGER run_json_written AFTER UPDATE OF "
                               "run_json ON flow_runs BEGIN INSERT INTO run_writes VALUES (1); END;"));
  const std::string ok = R"({"left":{"$ref":"/probe/ok"},"op":"eq","right":true})";
  store(flow_json("poll", {poll_step("p", "polled", ok, 10, 10)}));
  store(flow_json("until", {wait_until_step("u", "awaited",
                                            R"("successWhen":)" + ok +
                                                R"(,"intervalMs":10,"probeErrorPolicy":"retryTransientErrors")")}));
  store(flow_json("action", {action_step("a", "acted")}));
  // Three answers that do not finish the step and a fourth that does, with a 503 among them to
  // cover the write after a failed attempt.
  const std::vector<Reply> fourth_time = {
      Reply::ok(parse_json(R"({"ok":false})")), Reply::fail(AppError::http_status(503)),
      Reply::ok(parse_json(R"({"ok":false})")), Reply::ok(parse_json(R"({"ok":true})"))};
  // The poll gets the plain answers only, as its definition has no error policy that would ask for
  // a retry.
  executor_->script("polled", {fourth_time[0], fourth_time[0], fourth_time[0], fourth_time[3]});
  executor_->script("awaited", fourth_time);
  const struct {
    const char* flow;
    std::size_t attempts;
  } cases[] = {{"poll", 4}, {"until", 4}, {"action", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    // Each flow starts from a count of zero. The trigger fires on updates of run_json alone, so
    // the insert that creates the run is not counted.
    ASSERT_TRUE(db_->execute("DELETE FROM run_writes", {}));
    const FlowRun run = run_to_end(c.flow);
    EXPECT_EQ(run.status, FlowRunStatus::Succeeded);
    ASSERT_EQ(run.steps[0].attempts.size(), c.attempts);
    // A finished attempt has an output or an error; neither would mean that it was stored half
    // done.
    for (const FlowAttempt& attempt : run.steps[0].attempts) EXPECT_TRUE(attempt.output || attempt.error);
    // The step's start, one write per attempt (the last one's with the step's end), the
    // run's end.
    auto writes = db_->query_one("SELECT count(*) AS n FROM run_writes", {});
    ASSERT_TRUE(writes && *writes);
    // With 4 attempts this gives 1 + 4 + 1 = 6 writes, and for the single action 3. A separate
    // write for the next check time, or for the step's end, would raise the count.
    EXPECT_EQ((*writes)->i64("n").value_or(-1), static_cast<std::int64_t>(c.attempts + 2));
  }
}

TEST_F(RunnerTest, WaitUntilShowsNextCheckWhileSleeping) {
  // The service's clock stands still at 03:00:00, so an interval of 60,000 ms puts the next check
  // at exactly 03:01:00. The pause itself still runs in real time.
  const auto fixed = std::chrono::sys_days(std::chrono::year(2031) / 1 / 2) + 3h;
  // The interval is longer than the 30 seconds wait_for() allows, so the step cannot move on to a
  // second probe before the test sees it sleeping.
  store(flow_json("f", {wait_until_step("u", "probe",
                                        R"("successWhen":{"left":{"$ref":"/probe/up"},"op":"eq","right":true},)"
                                        R"("intervalMs":60000,"probeErrorPolicy":"failImmediately")")}));
  executor_->script("probe", {Reply::ok(parse_json(R"({"up":false})"))});
  FlowService fixed_clock = service([fixed] { return std::chrono::system_clock::time_point(fixed); });
  auto started = fixed_clock.run_at_revision(input("f"), std::nullopt, executor_);
  ASSERT_TRUE(started) << started.error().message();
  const FlowRun sleeping = wait_for(started->id, [](const FlowRun& r) { return r.steps[0].next_check_at.has_value(); });
  EXPECT_EQ(sleeping.steps[0].next_check_at, "2031-01-02T03:01:00+00:00");
  EXPECT_EQ(sleeping.steps[0].attempts.size(), 1u);

  // Cancelling wakes the pause.
  ASSERT_TRUE(service().cancel("ws1", started->id));
  // This wait also gives up after 30 seconds, half the pause, so it succeeds only if the
  // cancellation cuts the sleep short. The cancel came through a different service instance from
  // the one that started the run.
  const FlowRun run = wait_finished(started->id);
  EXPECT_EQ(run.status, FlowRunStatus::Cancelled);
  EXPECT_EQ(run.steps[0].status, S::Cancelled);
  EXPECT_FALSE(run.steps[0].next_check_at);
}

// ---------------------------------------------------------------- size limits

TEST_F(RunnerTest, OutputSizeBound) {
  store(flow_json("f", {action_step("a", "out")}));
  // The bound is inclusive: an output of exactly kMaxOutputBytes is kept whole, and one byte more
  // fails the step.
  for (const std::size_t bytes : {runner::kMaxOutputBytes, runner::kMaxOutputBytes + 1}) {
    SCOPED_TRACE(bytes);
    executor_->script("out", {Reply::ok(blob(bytes))});
    const FlowRun run = run_to_end("f");
    const FlowAttempt& attempt = run.steps[0].attempts.at(0);
    if (bytes == runner::kMaxOutputBytes) {
      EXPECT_EQ(run.status, FlowRunStatus::Succeeded);
      EXPECT_EQ(json::to_string(*run.steps[0].output).size(), bytes);
      continue;
    }
    EXPECT_EQ(run.status, FlowRunStatus::Failed);
    EXPECT_EQ(run.error, "FLOW_OUTPUT_TOO_LARGE");
    // The attempt stays in the history with its error code but without the oversized output, so
    // the record does not grow by the very value that was refused.
    EXPECT_FALSE(attempt.output);
    EXPECT_EQ(attempt.error, "FLOW_OUTPUT_TOO_LARGE");
    EXPECT_FALSE(run.steps[0].output);
  }
}

TEST_F(RunnerTest, HistoryLimit) {
  // Each earlier step keeps its output twice (attempt and step): 8 × 2 × 240 KiB.
  const std::size_t big = 240 * 1024;
  std::vector<std::string> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(action_step("s" + std::to_string(i), "big"));
  steps.push_back(action_step("last", "last"));
  store(flow_json("f", steps));
  // One reply is enough for the eight steps, and for the second run below, because the last one
  // repeats.
  executor_->script("big", {Reply::ok(blob(big))});

  // The last output fits after its attempt but not once the step keeps it too.
  executor_->script("last", {Reply::ok(blob(big))});
  // Every persist writes a run of up to 4 MiB: slow under the sanitizers.
  constexpr auto kSlow = 300s;
  FlowRun run = run_to_end("f", "{}", kSlow);
  // Stops the test here if the run is incomplete, since the checks below index the steps directly.
  ASSERT_EQ(run.steps.size(), 9u);
  EXPECT_EQ(run.status, FlowRunStatus::Failed);
  EXPECT_EQ(run.error, "FLOW_HISTORY_LIMIT");
  EXPECT_EQ(run.steps[8].status, S::Failed);
  // Only the copy that would break the limit is left out; the attempt keeps the output that had
  // already fitted.
  EXPECT_FALSE(run.steps[8].output);
  EXPECT_TRUE(run.steps[8].attempts.at(0).output);
  EXPECT_EQ(run.steps[7].status, S::Succeeded);

  // The last output does not fit even in its attempt.
  executor_->script("last", {Reply::ok(blob(runner::kMaxOutputBytes))});
  // The earlier steps fill the same space again, but now the attempt's copy alone is too large.
  // The limit is therefore reported on the attempt as well, and its output is dropped.
  run = run_to_end("f", "{}", kSlow);
  ASSERT_EQ(run.steps.size(), 9u);
  EXPECT_EQ(run.error, "FLOW_HISTORY_LIMIT");
  EXPECT_FALSE(run.steps[8].output);
  EXPECT_FALSE(run.steps[8].attempts.at(0).output);
  EXPECT_EQ(run.steps[8].attempts.at(0).error, "FLOW_HISTORY_LIMIT");
  // Even the failed run stays within the bound, so hitting the limit does not leave an oversized
  // record.
  EXPECT_LE(runner::history_bytes(run.steps), runner::kMaxHistoryBytes);
}

// ---------------------------------------------------------------- secrets

TEST_F(RunnerTest, StoredRunHoldsNoSecretInputOrExecutorSecret) {
  // Two kinds of secret: the first is an input declared secret, the second is known only to the
  // executor, which reports it during the call.
  const std::string secret = "s3cr3t-input-value";
  const std::string session = "session-secret-9f8e7d";
  store(flow_json("f", {action_step("a", "act", R"({"auth":"Bearer ${/inputs/key}","note":"${/inputs/key}"})")},
                  R"([{"name":"key","type":"string","required":true,"secret":true}])"));
  // The answer repeats the input under the harmless key "echo", so only masking by value can hide
  // it; a rule that goes by key names would miss it.
  Reply reply = Reply::ok(parse_json(R"({"echo":")" + secret + R"(","session":")" + session + R"("})"));
  reply.secrets = {session};
  executor_->script("act", {reply});
  const FlowRun run = run_to_end("f", R"({"key":")" + secret + R"("})");
  EXPECT_EQ(run.status, FlowRunStatus::Succeeded);
  // The action receives the real values; the masking concerns what is stored.
  EXPECT_EQ(json::to_string(executor_->arguments("act").at(0)),
            R"({"auth":"Bearer )" + secret + R"(","note":")" + secret + R"("})");

  const auto dumped = ::ostrel::storage::testing::run_command(
      "sqlite3 " + ::ostrel::storage::testing::quote(file().string()) + " 'SELECT run_json FROM flow_runs'");
  // The database file is read with the sqlite3 program instead of get_run(), so the check sees the
  // raw stored text and not a form redacted on reading. The program has to be installed where the
  // tests run.
  ASSERT_EQ(dumped.exit_code, 0) << dumped.output;
  // Shows that the dump really holds the run. Without it, the two searches below would also pass
  // on empty output.
  EXPECT_NE(dumped.output.find("\"stepId\":\"a\""), std::string::npos) << dumped.output;
  EXPECT_EQ(dumped.output.find(secret), std::string::npos) << dumped.output;
  EXPECT_EQ(dumped.output.find(session), std::string::npos) << dumped.output;
}

}  // namespace
}  // namespace ostrel::flow::runner_testing
