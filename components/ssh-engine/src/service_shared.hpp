// The engine state every copy of SshService shares.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ostrel/core/cancel.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

// A callback slot: its own mutex, held only to swap or copy the callable.
template <class Callback>
struct BasicCallbackSlot {
  core::Mutex mutex;
  std::shared_ptr<const Callback> callback OSTREL_GUARDED_BY(mutex);
};
using CallbackSlot = BasicCallbackSlot<OutputCallback>;

struct SshService::Shared {
  CallbackSlot task_run;
  CallbackSlot sftp_transfer;
  BasicCallbackSlot<TerminalOutputCallback> terminal_output;
  // Set while the terminal output's consumer is behind (hold_terminal_output).
  std::atomic<bool> terminal_held = false;
  // Held only for short steps on the map, never across a database call, a network wait or
  // a callback, and never together with another engine lock.
  core::Mutex sessions_mutex;
  std::map<std::string, SshSessionState, std::less<>> sessions OSTREL_GUARDED_BY(sessions_mutex);
  // Signalled (under sessions_mutex) when a session's history flush ends.
  core::CondVar history_flush_ended;
  // Sessions taken out of `sessions` (a cancelled reconnect) whose last write waits: whether
  // a history flush of theirs is still running and what it could not write, for that write.
  struct ClosingSession {
    bool flush_running = false;
    std::string unwritten;
  };
  std::map<std::string, ClosingSession, std::less<>> closing OSTREL_GUARDED_BY(sessions_mutex);

  // SFTP transfers by id: pending, running and the finished ones pruning kept. Held only for
  // short steps, never across a wait and never together with another engine lock.
  core::Mutex transfers_mutex;
  std::map<std::string, SftpTransferRuntime, std::less<>> transfers OSTREL_GUARDED_BY(transfers_mutex);

  // By connection id, the remote temporary files of failed uploads that could not be removed
  // then (the server had stopped answering): removed once a channel to that server works.
  // Held only to read or change the map, never across a request.
  core::Mutex leftovers_mutex;
  std::map<std::string, std::set<std::string>, std::less<>> remote_leftovers OSTREL_GUARDED_BY(leftovers_mutex);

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
