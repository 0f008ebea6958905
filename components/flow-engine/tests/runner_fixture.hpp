// The runner tests' fixture: a migrated database file with one workspace, flows written as
// JSON text, and a scripted executor.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/flow/executor.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "test_support.hpp"

namespace ostrel::flow::runner_testing {

namespace json = core::json;
using namespace std::chrono_literals;
using namespace core::models::flow;

// EXPECT_TRUE only records the failure, because an ASSERT cannot return from a function with a
// result. Text that does not parse therefore yields a default Value and the test goes on with it.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// An object {"b": "xx…"} whose compact JSON text is exactly `bytes` long (at least 8).
inline json::Value blob(std::size_t bytes) {
  // The frame {"b":""} takes 8 bytes and the string fills the rest: blob(10) is {"b":"xx"}. The
  // subtraction is unsigned, so a size below 8 would wrap to a huge length.
  json::Value v = json::Value::object();
  v.insert("b", std::string(bytes - 8, 'x'));
  return v;
}

// One scripted answer of the executor.
struct Reply {
  // When both are set the error wins; when neither is, execute() answers with a default Value.
  std::optional<json::Value> output;
  std::optional<core::AppError> error;
  std::chrono::milliseconds delay{0};
  bool ignore_token = false;  // sleeps through a cancelled token
  std::vector<std::string> secrets;  // added to the run's persistence context

  static Reply ok(json::Value v) {
    Reply r;
    r.output = std::move(v);
    return r;
  }
  static Reply fail(core::AppError e) {
    Reply r;
    r.error = std::move(e);
    return r;
  }
  // The && lets this chain on a temporary, as in Reply::ok(v).after(50ms).ignoring_token(), moving
  // the reply along; a named Reply has to be moved first.
  Reply after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  Reply ignoring_token() && {
    ignore_token = true;
    return std::move(*this);
  }
};

// Answers execute() per resource id from a script (the last answer repeats); prepare()
// returns {"resource": id} unless a snapshot is set.
class FakeExecutor : public FlowExecutor {
 public:
  // Replaces whatever is left of an earlier script for the resource, so one test can run the same
  // flow again with new answers. Call counts and recorded arguments carry on across scripts.
  void script(const std::string& resource, std::vector<Reply> replies) {
    core::MutexLock lock(mu_);
    scripts_[resource] = std::deque<Reply>(replies.begin(), replies.end());
  }
  void snapshot(const std::string& resource, json::Value v) {
    core::MutexLock lock(mu_);
    snapshots_[resource] = std::move(v);
  }
  void prepare_error(const std::string& resource, core::AppError e) {
    core::MutexLock lock(mu_);
    // insert_or_assign works without a default constructor for AppError, which operator[] would
    // require.
    prepare_errors_.insert_or_assign(resource, std::move(e));
  }
  int calls(const std::string& resource) const {
    core::MutexLock lock(mu_);
    // Looks up without inserting; a resource that was not executed counts as 0. Calls to prepare()
    // are not counted.
    auto it = calls_.find(resource);
    return it == calls_.end() ? 0 : it->second;
  }
  // Returns a copy made under the lock, in call order, so the caller can read it while a run is
  // still adding entries.
  std::vector<json::Value> arguments(const std::string& resource) const {
    core::MutexLock lock(mu_);
    auto it = arguments_.find(resource);
    return it == arguments_.end() ? std::vector<json::Value>{} : it->second;
  }
  // Waits until no execute() call is under way (a given-up step may still be sleeping).
  bool wait_idle(std::chrono::milliseconds timeout = 10s) const {
    // Reads the atomic counter without the mutex and gives up with false once the timeout has
    // passed. The steady clock keeps the deadline independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (active_ > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The snapshots of this fake contribute no secrets; a test supplies them through Reply::secrets
  // instead.
  core::Result<std::vector<std::string>> snapshot_secret_values(const json::Value&) const override {
    return std::vector<std::string>{};
  }
  core::Result<json::Value> prepare(const FlowAction& action, const FlowRunInput&, bool probe) const override {
    core::MutexLock lock(mu_);
    // A scripted error goes before a snapshot, and a snapshot before the default object. Both stay
    // in place after use, so later runs in the same test get them again.
    if (auto it = prepare_errors_.find(action.resource_id); it != prepare_errors_.end()) return core::fail(it->second);
    if (auto it = snapshots_.find(action.resource_id); it != snapshots_.end()) return it->second;
    json::Value v = json::Value::object();
    v.insert("resource", action.resource_id);
    v.insert("probe", probe);
    return v;
  }
  core::Result<json::Value> execute(const FlowAction& action, const json::Value&, const FlowRunInput&,
                                    const core::CancelToken& token,
                                    const FlowPersistenceContext& persistence) const override {
    // Raised before the call is recorded and lowered just before the return, so wait_idle() also
    // covers the time a reply spends sleeping.
    ++active_;
    Reply reply;
    {
      // The lock covers the bookkeeping and the choice of the reply, but not the delay. Holding it
      // while sleeping would block calls(), arguments() and script() in the test, and other steps
      // too.
      core::MutexLock lock(mu_);
      ++calls_[action.resource_id];
      arguments_[action.resource_id].push_back(action.arguments);
      // operator[] creates an empty queue for an unscripted resource, which then answers with {}.
      auto& queue = scripts_[action.resource_id];
      if (queue.empty()) {
        reply = Reply::ok(json::Value::object());
      } else {
        reply = queue.front();
        // The last reply stays in the queue: a script of A, B answers A, B, B and so on.
        if (queue.size() > 1) queue.pop_front();
      }
    }
    // The secrets are registered before the delay and whatever the outcome, so failing and
    // cancelled replies hand them over too.
    persistence.extend(reply.secrets);
    core::Result<json::Value> out = reply.error ? core::Result<json::Value>(core::fail(*reply.error))
                                                : core::Result<json::Value>(reply.output.value_or(json::Value()));
    if (reply.delay.count() > 0) {
      // With ignore_token the full delay passes and the scripted answer is returned even after a
      // cancellation. Otherwise a cancelled token ends the wait early and its error replaces the
      // scripted answer.
      if (reply.ignore_token) {
        std::this_thread::sleep_for(reply.delay);
      } else if (token.wait_for(reply.delay)) {
        out = core::fail(core::AppError::api_cancelled("cancelled by user"));
      }
    }
    --active_;
    return out;
  }

 private:
  // Mutable, like the records below, because execute() and prepare() are const but still have to
  // lock, count and consume replies.
  mutable core::Mutex mu_;
  mutable std::map<std::string, std::deque<Reply>> scripts_ OSTREL_GUARDED_BY(mu_);
  std::map<std::string, json::Value> snapshots_ OSTREL_GUARDED_BY(mu_);
  std::map<std::string, core::AppError> prepare_errors_ OSTREL_GUARDED_BY(mu_);
  mutable std::map<std::string, int> calls_ OSTREL_GUARDED_BY(mu_);
  mutable std::map<std::string, std::vector<json::Value>> arguments_ OSTREL_GUARDED_BY(mu_);
  mutable std::atomic<int> active_{0};
};

// ---------------------------------------------------------------- flows as JSON text

inline std::string api_action(const std::string& resource, const std::string& arguments = "{}") {
  // The arguments are spliced in as they are, so they must already be JSON text. The resource is
  // not escaped and must hold no quotes or backslashes; the step builders below treat ids the same
  // way.
  return R"({"capability":"api","resourceId":")" + resource + R"(","arguments":)" + arguments + "}";
}

inline std::string action_step(const std::string& id, const std::string& resource, const std::string& arguments = "{}",
                               std::uint64_t timeout_ms = 10000) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","timeoutMs":)" + std::to_string(timeout_ms) +
         R"(,"kind":"action","action":)" + api_action(resource, arguments) + "}";
}

inline std::string wait_step(const std::string& id, std::uint64_t duration_ms, std::uint64_t timeout_ms = 60000) {
  // The duration has to stay below the timeout: wait_step("w", 1000, 1000) can be stored, but its
  // start is refused with FLOW_WAIT_EXCEEDS_TIMEOUT.
  return R"({"id":")" + id + R"(","name":")" + id + R"(","timeoutMs":)" + std::to_string(timeout_ms) +
         R"(,"kind":"wait","durationMs":)" + std::to_string(duration_ms) + "}";
}

inline std::string condition_step(const std::string& id, const std::string& predicate, const std::string& if_true,
                                  const std::string& if_false) {
  // The predicate is JSON text, while both targets are plain step ids or "$end", which finishes
  // the run.
  return R"({"id":")" + id + R"(","name":")" + id + R"(","timeoutMs":1000,"kind":"condition","predicate":)" +
         predicate + R"(,"ifTrue":")" + if_true + R"(","ifFalse":")" + if_false + R"("})";
}

inline std::string poll_step(const std::string& id, const std::string& resource, const std::string& predicate,
                             std::uint64_t interval_ms, std::uint32_t max_attempts, std::uint64_t timeout_ms = 60000) {
  // The probe is an action with empty arguments; its answer is what "/probe/..." references in the
  // predicate read.
  return R"({"id":")" + id + R"(","name":")" + id + R"(","timeoutMs":)" + std::to_string(timeout_ms) +
         R"(,"kind":"poll","probe":)" + api_action(resource) + R"(,"predicate":)" + predicate + R"(,"intervalMs":)" +
         std::to_string(interval_ms) + R"(,"maxAttempts":)" + std::to_string(max_attempts) + "}";
}

// `rest` holds the waitUntil's own keys after the probe.
inline std::string wait_until_step(const std::string& id, const std::string& resource, const std::string& rest,
                                   std::uint64_t timeout_ms = 60000) {
  // A comma is put before `rest`, so it must be non-empty and have neither a leading comma nor
  // enclosing braces, as in "successWhen":{...},"intervalMs":10.
  return R"({"id":")" + id + R"(","name":")" + id + R"(","timeoutMs":)" + std::to_string(timeout_ms) +
         R"(,"kind":"waitUntil","probe":)" + api_action(resource) + "," + rest + "}";
}

inline std::string flow_json(const std::string& id, const std::vector<std::string>& steps,
                             const std::string& inputs = "[]", std::int64_t revision = 1) {
  // The workspace is fixed to ws1, the one kSeedSql inserts and input() names. `inputs` is a JSON
  // array of plain names or of full declarations.
  std::string out = R"({"id":")" + id + R"(","workspaceId":"ws1","name":"Flow )" + id + R"(","revision":)" +
                    std::to_string(revision) + R"(,"inputs":)" + inputs + R"(,"steps":[)";
  // The comma goes before each step except the first, so an empty list still gives a valid
  // "steps":[].
  for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
  return out + "]}";
}

// ---------------------------------------------------------------- the fixture

class RunnerTest : public ::ostrel::storage::testing::MigratedDbTest<RunnerTest> {
 public:
  static constexpr std::string_view kSeedSql =
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES "
      "('ws1', 'Flows', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');";

 protected:
  void TearDown() override {
    // A step given up by its run may still be sleeping in the executor.
    EXPECT_TRUE(executor_->wait_idle());
  }

  // Each call builds a new service over the same database. A run started through one instance can
  // be read and cancelled through another, which the tests rely on. The default clock is an empty
  // function.
  FlowService service(FlowClock clock = {}) const { return FlowService(*db_, std::move(clock)); }

  // Stores a definition as written, bypassing the save rules.
  void store(const std::string& definition_json) {
    // The text is parsed and serialized again, so the row holds the serialized form rather than
    // the literal text. A failed ASSERT leaves only this function, and the test continues without
    // the flow.
    auto definition = FlowDefinition::deserialize(definition_json);
    ASSERT_TRUE(definition) << definition.error().message() << "\n" << definition_json;
    auto inserted = db_->execute(
        "INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES (?, ?, ?, ?, ?)",
        {core::sqlite::Param(definition->id), core::sqlite::Param(definition->workspace_id),
         core::sqlite::Param(definition->revision), core::sqlite::Param(definition->serialize()),
         core::sqlite::Param("2026-01-01T00:00:00+00:00")});
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  static FlowRunInput input(const std::string& flow_id, std::string inputs = "{}") {
    FlowRunInput in;
    in.workspace_id = "ws1";
    in.flow_id = flow_id;
    in.inputs = parse_json(inputs);
    // Confirmed by default, since a start without it is refused; a test of the refusal clears the
    // flag itself.
    in.confirm_effects = true;
    return in;
  }

  core::Result<FlowRun> start(FlowRunInput in, std::optional<std::int64_t> revision = std::nullopt) {
    // Without a revision the stored one is run whatever its number; with one, a mismatch refuses
    // the start.
    return service().run_at_revision(std::move(in), revision, executor_);
  }

  // Reads the run until it has left "running".
  FlowRun wait_finished(const std::string& run_id, std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The pause doubles from 2 ms up to 100 ms: short runs are noticed quickly, while long ones
    // are not slowed by constant reads.
    std::chrono::milliseconds pause = 2ms;
    for (;;) {
      auto run = service().get_run("ws1", run_id);
      EXPECT_TRUE(run) << run.error().message();
      if (!run) return {};
      // Both the status and the end time must be there, so the caller gets a finished record.
      if (run->status != FlowRunStatus::Running && run->finished_at) return std::move(*run);
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "run still running: " << run->serialize().substr(0, 2000);
        return std::move(*run);
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
    }
  }

  // Reads the run until `ready` holds for it.
  FlowRun wait_for(const std::string& run_id, const std::function<bool(const FlowRun&)>& ready,
                   std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto run = service().get_run("ws1", run_id);
      EXPECT_TRUE(run) << run.error().message();
      // The condition is tested before the deadline, so a run that is ready on the last read still
      // counts. A failed read gives an empty FlowRun without steps.
      if (!run || ready(*run)) return run ? std::move(*run) : FlowRun{};
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "condition not reached: " << run->serialize().substr(0, 2000);
        return std::move(*run);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Starts the stored flow and waits for its end.
  FlowRun run_to_end(const std::string& flow_id, std::string inputs = "{}", std::chrono::milliseconds timeout = 30s) {
    // A run refused by validation is already finished when start() returns it, so the wait ends at
    // its first read.
    auto started = start(input(flow_id, std::move(inputs)));
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return {};
    return wait_finished(started->id, timeout);
  }

  std::int64_t run_rows() {
    auto row = db_->query_one("SELECT count(*) AS n FROM flow_runs", {});
    EXPECT_TRUE(row && *row);
    // -1 marks a failed query and cannot be mistaken for a real count.
    return row && *row ? (*row)->i64("n").value_or(-1) : -1;
  }

  // Shared with the runs, so a step that outlives its run can still use it. GoogleTest builds a
  // new fixture per test, so scripts and counters start empty.
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
};

// Gathers the statuses in step order, so that one comparison covers the whole run and prints both
// sequences on failure.
inline std::vector<FlowStepRunStatus> step_statuses(const FlowRun& run) {
  std::vector<FlowStepRunStatus> out;
  for (const auto& s : run.steps) out.push_back(s.status);
  return out;
}

inline std::string text(const std::optional<json::Value>& v) { return v ? json::to_canonical_string(*v) : "<none>"; }

}  // namespace ostrel::flow::runner_testing
