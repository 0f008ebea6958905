// How a run reaches the engines: implemented by the command bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/flow/storage.hpp"

namespace ostrel::flow {

// Every operation is thread-safe and may block; execute must return soon after the token
// is cancelled, having stopped its work on the remote side.
class FlowExecutor {
 public:
  virtual ~FlowExecutor() = default;

  // The secret texts a prepared snapshot reveals.
  virtual core::Result<std::vector<std::string>> snapshot_secret_values(const core::json::Value& snapshot) const = 0;

  // The snapshot of the resource an action names, taken before the run starts; probe is
  // true for the probe of a poll or waitUntil step.
  virtual core::Result<core::json::Value> prepare(const core::models::flow::FlowAction& action,
                                                  const core::models::flow::FlowRunInput& input, bool probe) const = 0;

  // Runs an action whose arguments are resolved; snapshot is null when the run has none.
  virtual core::Result<core::json::Value> execute(const core::models::flow::FlowAction& action,
                                                  const core::json::Value& snapshot,
                                                  const core::models::flow::FlowRunInput& input,
                                                  const core::CancelToken& token,
                                                  const FlowPersistenceContext& persistence) const = 0;
};

using FlowExecutorHandle = std::shared_ptr<const FlowExecutor>;

}  // namespace ostrel::flow
