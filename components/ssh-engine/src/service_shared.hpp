// The engine state every copy of SshService shares.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostrel/core/cancel.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

// A callback slot: its own mutex, held only to swap or copy the callable.
struct CallbackSlot {
  std::mutex mutex;
  std::shared_ptr<const OutputCallback> callback;
};

struct SshService::Shared {
  CallbackSlot task_run;
  CallbackSlot sftp_transfer;
  CallbackSlot terminal_output;
  // Held only for short steps on the map, never across a database call or a network wait.
  std::mutex sessions_mutex;
  std::map<std::string, SshSessionState, std::less<>> sessions;

  // A task run this process carries on: cancelling the token is its cancel notification.
  struct TaskRunRuntime {
    std::string workspace_id;
    core::CancelToken cancel;
  };
  // Held only to insert, look up or remove an entry.
  core::Mutex task_runs_mutex;
  std::map<std::string, TaskRunRuntime, std::less<>> task_runs OSTREL_GUARDED_BY(task_runs_mutex);
};

}  // namespace ostrel::ssh
