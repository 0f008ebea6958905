// The scrubbed stored form of a run, and the list of secret values a run collects.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/thread_annotations.hpp"

namespace ostrel::flow {

// Distinct non-empty secret texts in the order first added; copies share one list.
class FlowPersistenceContext {
 public:
  FlowPersistenceContext();

  void extend(std::span<const std::string> values) const;
  std::vector<std::string> values() const;

 private:
  struct State {
    mutable core::Mutex mutex;
    std::vector<std::string> values OSTREL_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::flow

namespace ostrel::flow::storage {

// The run_json text of a run: secrets found in it and the extra values replaced by
// "<redacted>", secret-looking values masked. The text always reads back: a value that
// would nest deeper than the reader takes is stored as its compact JSON text (for an API
// action's output, its body). Serialization error when it cannot be written.
core::Result<std::string> safe_run(const core::models::flow::FlowRun& run, std::span<const std::string> extra_secrets);

// Appends the secret values found at secret-bearing places of a value.
void collect_secrets(const core::json::Value& value, std::vector<std::string>& secrets);
// Appends the text of every leaf of a value.
void collect_secret_leaves(const core::json::Value& value, std::vector<std::string>& secrets);
// Replaces, in place, each secret (in the given order) in string leaves, and equal
// numbers and booleans by "<redacted>".
void scrub_values(core::json::Value& value, std::span<const std::string> secrets);

// Reads a stored run; an interrupted run has its pending steps skipped and its running
// step interrupted.
core::Result<core::models::flow::FlowRun> decode_run(std::string_view run_json);

}  // namespace ostrel::flow::storage
