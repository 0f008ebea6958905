// ApiExecutionManager: the registry of running cancellable API sends of one command bus,
// from execution id to the send's cancellation token. Copies share one registry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ostrel/core/cancel.hpp"

namespace ostrel::bus {

class ApiExecutionManager {
 public:
  // An empty registry.
  ApiExecutionManager() : state_(std::make_shared<State>()) {}

  // Whether both handles share one registry.
  bool shares_registry_with(const ApiExecutionManager& other) const noexcept { return state_ == other.state_; }

  std::size_t running_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, core::CancelToken> running;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::bus
