/*
 * Looks up the command of an invocation and runs its handler, either at once on the calling thread
 * or as a job on the worker pool chosen by the entry's dispatch kind. Both ways end in
 * run_handler, which settles the responder with the handler's reply or error.
 */
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ostrel/app/command_table.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/app/worker_pool.hpp"

namespace ostrel::app {

namespace {

void run_handler(const CommandEntry& entry, const core::json::Value& args, Responder& responder, AppState& state,
                 AppHandle& app) {
  const CommandCall call{entry.name, args, state, app};
  Reply reply;
  try {
    reply = entry.handler(call);
  } catch (const std::exception& e) {
    // A library throwing (allocation, a container's size limit) fails this call only.
    reply = std::unexpected(core::json::Value(fmt::format("command {} failed: {}", entry.name, e.what())));
  }
  if (reply) {
    responder.resolve(std::move(*reply));
  } else {
    responder.reject(std::move(reply.error()));
  }
}

// Dispatch::Inline is named here only to complete the switch, since dispatch runs such entries
// before a pool is chosen.
WorkerPool& pool_for(CommandPools& pools, Dispatch dispatch) {
  switch (dispatch) {
    case Dispatch::Read:
      return pools.quick();
    case Dispatch::Write:
      return pools.writes();
    case Dispatch::Keyring:
      return pools.keyring();
    case Dispatch::Control:
      return pools.control();
    case Dispatch::Long:
    case Dispatch::Inline:
      break;
  }
  return pools.long_work();
}

}  // namespace

Dispatcher::Dispatcher(AppState& state, AppHandle& app, CommandPools& pools, const CommandTable& table)
    : state_(state), app_(app), pools_(pools), table_(table) {}

bool Dispatcher::dispatch(Invocation&& call) const {
  const CommandEntry* entry = table_.find(call.command);
  // This return comes before anything is moved out of `call`, so on false the caller still holds
  // its arguments and responder.
  if (entry == nullptr || entry->handler == nullptr) return false;
  if (entry->dispatch == Dispatch::Inline) {
    run_handler(*entry, call.args, *call.responder, state_, app_);
    return true;
  }
  WorkerPool& pool = pool_for(pools_, entry->dispatch);
  // The job owns the arguments and the responder, but only points to the entry, state and app,
  // which must outlive it.
  pool.post([entry, &state = state_, &app = app_, args = std::move(call.args), responder = std::move(call.responder)] {
    run_handler(*entry, args, *responder, state, app);
  });
  return true;
}

}  // namespace ostrel::app
