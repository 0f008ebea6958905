// The waitUntil step: probe until a success predicate holds, retrying transient errors
// when asked to.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/expression.hpp"
#include "runner_internal.hpp"

namespace ostrel::flow {

using namespace core::models::flow;

namespace wait_until {

namespace {

// The database engine's texts for a failed exchange with the server and for a pool that
// had no connection in time.
constexpr std::string_view kDatabaseIoPrefix = "error communicating with database: ";
constexpr std::string_view kDatabasePoolTimedOut = "pool timed out while waiting for an open connection";

// The operating system's words for the I/O failures worth retrying: refused, reset, host
// or network unreachable, aborted, not connected, network down, broken pipe, timed out,
// unexpected end of file; and the MariaDB client's for a server it could not connect to.
constexpr std::array<std::string_view, 13> kTransientIoWords = {
    "connection refused", "connection reset",       "no route to host", "host is unreachable", "network is unreachable",
    "connection abort",   "not connected",          "network is down",  "broken pipe",         "timed out",
    "unexpected eof",     "unexpected end of file", "can't connect to",
};

bool transient_database(const std::string& text) {
  if (text.starts_with(kDatabasePoolTimedOut)) return true;
  if (!text.starts_with(kDatabaseIoPrefix)) return false;
  const std::string lower = core::text::ascii_lower(std::string_view(text).substr(kDatabaseIoPrefix.size()));
  return std::any_of(kTransientIoWords.begin(), kTransientIoWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

bool transient(const AppError& error) {
  const AppError* e = &error;
  while (e->kind() == ErrorKind::FlowActionFailed && e->source() != nullptr) e = e->source();
  switch (e->kind()) {
    case ErrorKind::HttpStatus: {
      const std::uint16_t status = e->http_status();
      return status == 408 || status == 429 || (status >= 500 && status <= 599);
    }
    case ErrorKind::Http:
      // The HTTP engine reports timeouts and failed connects as ApiTimeout and ApiNetwork;
      // what it reports as Http are failures while sending or receiving.
      return true;
    case ErrorKind::Database:
      return transient_database(e->text());
    case ErrorKind::Timeout:
    case ErrorKind::ApiTimeout:
    case ErrorKind::ApiNetwork:
      return true;
    default:
      return false;
  }
}

}  // namespace wait_until

namespace runner {

core::Result<StepOutcome> wait_until(StepJob& job, const FlowNode::WaitUntil& node) {
  const auto began = SteadyClock::now();
  for (;;) {
    if (job.token.is_cancelled()) return core::fail(StepJob::cancelled());
    OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
      run.steps[job.index].next_check_at.reset();
      return {};
    }));
    OSTREL_TRY_ASSIGN(core::Result<json::Value> probed, attempt(job, node.probe));
    std::uint32_t count = 0;
    OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
      FlowStepRun& step_run = run.steps[job.index];
      count = static_cast<std::uint32_t>(step_run.attempts.size());
      step_run.duration_ms = elapsed_ms(began);
      return {};
    }));

    if (probed) {
      const json::Value context = with_probe(job.context, *probed);
      if (node.failure_when) {
        OSTREL_TRY_ASSIGN(const bool failed, expression::predicate(*node.failure_when, context));
        if (failed) return core::fail(expression::invalid("FLOW_FAILURE_CONDITION"));
      }
      OSTREL_TRY_ASSIGN(const bool succeeded, expression::predicate(node.success_when, context));
      if (succeeded) {
        json::Value output = json::Value::object();
        output.insert("result", std::move(*probed));
        output.insert("attempts", count);
        output.insert("elapsedMs", elapsed_ms(began));
        return StepOutcome{std::move(output), std::nullopt};
      }
    } else {
      if (job.token.is_cancelled()) return core::fail(StepJob::cancelled());
      if (node.probe_error_policy == FlowProbeErrorPolicy::FailImmediately || !wait_until::transient(probed.error())) {
        return core::fail(std::move(probed.error()));
      }
    }

    if (node.max_attempts && count >= *node.max_attempts) return core::fail(expression::invalid("FLOW_MAX_ATTEMPTS"));
    OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
      run.steps[job.index].next_check_at =
          core::time::format_rfc3339_utc(job.service.now() + std::chrono::milliseconds(node.interval_ms));
      return job.service.persist_run(run);
    }));
    OSTREL_TRY(pause(job, node.interval_ms));
  }
}

}  // namespace runner

}  // namespace ostrel::flow
