// Cancellation, step timeouts with their grace period, and a run whose process is killed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runner_fixture.hpp"
#include "runner_internal.hpp"

extern char** environ;

namespace ostrel::flow::runner_testing {
namespace {

using core::AppError;
using S = FlowStepRunStatus;
using Clock = std::chrono::steady_clock;

// Slack for a loaded machine on top of what the run loop guarantees.
constexpr auto kTolerance = 1500ms;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Cancels the run once `ready` holds for it and returns the finished run and how long the
// cancellation took to end it.
struct Cancelled {
  FlowRun run;
  std::chrono::milliseconds took{};
};

class RunnerTimingTest : public RunnerTest {
 protected:
  Cancelled cancel_when(const std::string& flow_id, const std::function<bool(const FlowRun&)>& ready) {
    auto started = start(input(flow_id));
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return {};
    (void)wait_for(started->id, ready);
    const auto asked = Clock::now();
    auto cancelled = service().cancel("ws1", started->id);
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    FlowRun run = wait_finished(started->id);
    return {std::move(run), since(asked)};
  }
};

bool step_started(const FlowRun& run, std::size_t i, std::size_t attempts) {
  return run.steps[i].status == S::Running && run.steps[i].attempts.size() >= attempts;
}

TEST_F(RunnerTimingTest, CancelDuringWaitEndsTheStepAtOnce) {
  store(flow_json("f", {action_step("a", "ok"), wait_step("w", 20000), action_step("b", "ok")}));
  const Cancelled c = cancel_when("f", [](const FlowRun& r) { return step_started(r, 1, 1); });
  // Noticed at the next heartbeat (100 ms); the wait wakes on the step token.
  EXPECT_LT(c.took, runner::kHeartbeatInterval + kTolerance);
  EXPECT_EQ(c.run.status, FlowRunStatus::Cancelled);
  EXPECT_EQ(c.run.error, "FLOW_CANCELLED");
  EXPECT_EQ(step_statuses(c.run), (std::vector{S::Succeeded, S::Cancelled, S::Skipped}));
  const FlowStepRun& wait = c.run.steps[1];
  EXPECT_EQ(wait.error, "FLOW_CANCELLED");
  ASSERT_EQ(wait.attempts.size(), 1u);
  EXPECT_FALSE(wait.attempts[0].output);
  EXPECT_EQ(wait.attempts[0].error, "FLOW_CANCELLED");
  EXPECT_LT(wait.attempts[0].duration_ms, 20000u);
  EXPECT_EQ(executor_->calls("ok"), 1);
}

TEST_F(RunnerTimingTest, CancelDuringPollPauseAndProbe) {
  const std::string never = R"({"left":{"$ref":"/probe/done"},"op":"eq","right":true})";
  store(flow_json("pause", {poll_step("p", "idle", never, 60000, 10), action_step("b", "ok")}));
  store(flow_json("probe", {poll_step("p", "slow", never, 10, 10), action_step("b", "ok")}));
  executor_->script("idle", {Reply::ok(parse_json(R"({"done":false})"))});
  // The second probe call hangs until its token is cancelled.
  executor_->script(
      "slow", {Reply::ok(parse_json(R"({"done":false})")), Reply::ok(parse_json(R"({"done":false})")).after(60s)});

  const Cancelled in_pause = cancel_when(
      "pause", [](const FlowRun& r) { return step_started(r, 0, 1) && r.steps[0].attempts[0].output.has_value(); });
  EXPECT_LT(in_pause.took, runner::kHeartbeatInterval + kTolerance);
  EXPECT_EQ(in_pause.run.status, FlowRunStatus::Cancelled);
  EXPECT_EQ(step_statuses(in_pause.run), (std::vector{S::Cancelled, S::Skipped}));
  EXPECT_EQ(in_pause.run.steps[0].attempts.size(), 1u);
  // The finished probe's output stays the step's output.
  EXPECT_EQ(text(in_pause.run.steps[0].output), R"({"done":false})");

  // An attempt is stored with its result: the second probe shows in the executor's calls.
  const Cancelled in_probe =
      cancel_when("probe", [&](const FlowRun& r) { return step_started(r, 0, 1) && executor_->calls("slow") >= 2; });
  EXPECT_LT(in_probe.took, runner::kHeartbeatInterval + kTolerance);
  EXPECT_EQ(in_probe.run.status, FlowRunStatus::Cancelled);
  EXPECT_EQ(in_probe.run.error, "FLOW_CANCELLED");
  ASSERT_EQ(in_probe.run.steps[0].attempts.size(), 2u);
  // The executor stopped on the token and reported it.
  EXPECT_EQ(in_probe.run.steps[0].attempts[1].error, "API_CANCELLED");
  EXPECT_EQ(executor_->calls("ok"), 0);
}

TEST_F(RunnerTimingTest, StepTimeoutWithGrace) {
  const std::uint64_t timeout_ms = 300;
  const struct {
    const char* name;
    Reply reply;
    std::chrono::milliseconds at_least;
    const char* attempt_error;  // nullptr: the attempt has an output
  } cases[] = {
      // Stops on the token at once.
      {"honours the token", Reply::ok(json::Value::object()).after(30s), 300ms, "API_CANCELLED"},
      // Finishes within the grace period: the result is dropped all the same.
      {"succeeds in the grace period", Reply::ok(parse_json(R"({"late":true})")).after(800ms).ignoring_token(), 800ms,
       nullptr},
      // Never looks at the token: given up after the grace period.
      {"ignores the token", Reply::ok(json::Value::object()).after(4s).ignoring_token(), 2300ms, "FLOW_TIMEOUT"},
  };
  store(flow_json("f", {action_step("a", "act", "{}", timeout_ms), action_step("b", "ok")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executor_->script("act", {c.reply});
    const auto began = Clock::now();
    auto started = start(input("f"));
    ASSERT_TRUE(started) << started.error().message();
    const FlowRun run = wait_finished(started->id);
    const auto took = since(began);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, std::chrono::milliseconds(timeout_ms) + runner::kAbandonGrace + kTolerance);
    EXPECT_EQ(run.status, FlowRunStatus::TimedOut);
    EXPECT_EQ(run.error, "FLOW_TIMEOUT");
    EXPECT_EQ(step_statuses(run), (std::vector{S::TimedOut, S::Skipped}));
    EXPECT_EQ(run.steps[0].error, "FLOW_TIMEOUT");
    EXPECT_GE(run.steps[0].duration_ms, timeout_ms);
    ASSERT_EQ(run.steps[0].attempts.size(), 1u);
    const FlowAttempt& attempt = run.steps[0].attempts[0];
    if (c.attempt_error) {
      EXPECT_EQ(attempt.error, c.attempt_error);
      EXPECT_FALSE(attempt.output);
    } else {
      EXPECT_EQ(text(attempt.output), R"({"late":true})");
    }
    // A step given up while still running changes the stored run no more.
    ASSERT_TRUE(executor_->wait_idle());
    std::this_thread::sleep_for(50ms);
    auto again = service().get_run("ws1", started->id);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, run);
  }
  EXPECT_EQ(executor_->calls("ok"), 0);
}

TEST_F(RunnerTimingTest, RecoveredRowStaysInterrupted) {
  store(flow_json("f", {wait_step("w", 20000), action_step("b", "ok")}));
  auto started = start(input("f"));
  ASSERT_TRUE(started) << started.error().message();
  (void)wait_for(started->id, [](const FlowRun& r) { return step_started(r, 0, 1); });
  // A reader that believes the lease ran out takes the row from the live task.
  FlowService later = service([] { return std::chrono::system_clock::now() + 31s; });
  auto recovered = later.get_run("ws1", started->id);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->status, FlowRunStatus::Interrupted);
  // The task notices at its next heartbeat; its final write no longer lands.
  std::this_thread::sleep_for(runner::kHeartbeatInterval * 10);
  auto after = service().get_run("ws1", started->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *recovered);
  EXPECT_EQ(executor_->calls("ok"), 0);
}

// ---------------------------------------------------------------- a killed process

constexpr const char* kChildDbVar = "OSTREL_FLOW_CHILD_DB";
constexpr const char* kChildReadyVar = "OSTREL_FLOW_CHILD_READY";

// Started as its own process by the test below: starts a run with a long wait, tells the
// parent the run id once the wait is under way, and waits to be killed.
TEST(FlowRunnerChild, DISABLED_RunWithLongWait) {
  const char* db_path = std::getenv(kChildDbVar);
  const char* ready_path = std::getenv(kChildReadyVar);
  if (db_path == nullptr || ready_path == nullptr) GTEST_SKIP() << "runs only as a child process";
  auto db = ::ostrel::storage::LocalDb::connect_path(db_path);
  ASSERT_TRUE(db) << db.error().message();
  FlowService service(*db);
  FlowRunInput in;
  in.workspace_id = "ws1";
  in.flow_id = "long";
  in.inputs = json::Value::object();
  in.confirm_effects = true;
  auto started = service.run_at_revision(in, std::nullopt, std::make_shared<FakeExecutor>());
  ASSERT_TRUE(started) << started.error().message();
  const auto until = Clock::now() + 30s;
  for (;;) {
    auto run = service.get_run("ws1", started->id);
    ASSERT_TRUE(run) << run.error().message();
    if (run->steps[1].status == S::Running) break;
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  { std::ofstream(std::string(ready_path) + ".tmp") << started->id; }
  std::filesystem::rename(std::string(ready_path) + ".tmp", ready_path);
  std::this_thread::sleep_for(120s);
}

TEST_F(RunnerTimingTest, KilledProcessLeavesAnInterruptedRun) {
  store(flow_json("long", {action_step("a", "ok"), wait_step("w", 100000, 200000), action_step("b", "ok")}));
  const std::string ready = (dir_ / "child-ready").string();
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=FlowRunnerChild.DISABLED_RunWithLongWait",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("GTEST_OUTPUT=") || kv.starts_with("XML_OUTPUT_FILE=")) continue;
    env.emplace_back(kv);
  }
  env.push_back(std::string(kChildDbVar) + "=" + file().string());
  env.push_back(std::string(kChildReadyVar) + "=" + ready);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child's output goes to a log of its own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir_ / "child.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  const auto until = Clock::now() + 60s;
  while (!std::filesystem::exists(ready) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  const bool child_ready = std::filesystem::exists(ready);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(child_ready) << "the child never reported its run:\n"
                           << [&] {
                                std::stringstream text;
                                text << std::ifstream(log).rdbuf();
                                return text.str();
                              }();
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string run_id;
  std::ifstream(ready) >> run_id;

  // Within the lease the row is still the dead task's.
  auto fresh = service().get_run("ws1", run_id);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->status, FlowRunStatus::Running);

  // A reader more than 30 s later recovers it.
  FlowService later = service([] { return std::chrono::system_clock::now() + 31s; });
  auto recovered = later.get_run("ws1", run_id);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->status, FlowRunStatus::Interrupted);
  EXPECT_EQ(recovered->error, "FLOW_INTERRUPTED");
  EXPECT_TRUE(recovered->finished_at);
  EXPECT_EQ(step_statuses(*recovered), (std::vector{S::Succeeded, S::Interrupted, S::Skipped}));
  EXPECT_EQ(recovered->steps[1].error, "FLOW_INTERRUPTED");
  EXPECT_FALSE(recovered->steps[1].next_check_at);
}

}  // namespace
}  // namespace ostrel::flow::runner_testing
