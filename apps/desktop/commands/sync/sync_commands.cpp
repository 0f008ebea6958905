#include "ostrel/app/app_state.hpp"
#include "ostrel/sync/commands.hpp"
#include "ostrel/sync/views.hpp"
#include "support.hpp"
#include "sync/handlers.hpp"

namespace ostrel::desktop::sync_commands {

namespace json = core::json;
using sync::SyncError;
using sync::SyncResult;
using sync::SyncService;

namespace {

// The state's sync service; a state without one (a test) answers as signed out.
std::expected<const SyncService*, json::Value> service(const CommandCall& call) {
  if (call.state.sync) return call.state.sync.get();
  return std::unexpected(sync::sync_command_error(SyncError::Unauthorized));
}

template <class T>
Reply sync_reply(SyncResult<T> result) {
  if (!result) return std::unexpected(sync::sync_command_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json::Value(nullptr);
  } else {
    return reply_json(*result);
  }
}

// Runs `fn(service)` and answers its outcome.
template <class Fn>
Reply with_sync(const CommandCall& call, Fn&& fn) {
  auto svc = service(call);
  if (!svc) return std::unexpected(std::move(svc).error());
  return sync_reply(fn(**svc));
}

// A command on one workspace: `fn` given the "workspaceId" argument.
template <class T>
Reply on_workspace(const CommandCall& call, SyncResult<T> (*fn)(const SyncService&, std::string_view)) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return fn(s, workspace_id); });
}

// A conflict's resolution: `fn` given the "workspaceId", "entityType" and "entityId" arguments.
Reply on_conflict(const CommandCall& call, SyncResult<void> (*fn)(const SyncService&, std::string_view,
                                                                  sync::SyncEntityType, std::string_view)) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  // The kind is core's type; its wire name is sync's to read.
  const json::Value* type_value = call.args.find("entityType");
  if (type_value == nullptr) return app::detail::missing_argument(call, "entityType");
  sync::SyncEntityType type{};
  if (auto r = sync::read_entity_type_argument(*type_value, type); !r) {
    return app::detail::bad_argument(call, "entityType", r.error());
  }
  OSTREL_ARG(std::string, entity_id, call, "entityId");
  return with_sync(call, [&](const SyncService& s) { return fn(s, workspace_id, type, entity_id); });
}

// A dead letter's settlement: `fn` given the "workspaceId" and "operationId" arguments.
template <class T>
Reply on_dead_letter(const CommandCall& call,
                     SyncResult<T> (*fn)(const SyncService&, std::string_view, std::string_view)) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, operation_id, call, "operationId");
  return with_sync(call, [&](const SyncService& s) { return fn(s, workspace_id, operation_id); });
}

}  // namespace

Reply cloud_sync_enable(const CommandCall& call) { return on_workspace(call, sync::enable_workspace); }

Reply cloud_sync_disable(const CommandCall& call) { return on_workspace(call, sync::disable_workspace); }

Reply cloud_sync_set_global_enabled(const CommandCall& call) {
  OSTREL_ARG(bool, enabled, call, "enabled");
  return with_sync(call, [&](const SyncService& s) { return s.set_global_sync_enabled(enabled); });
}

Reply cloud_sync_global_status(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return sync::global_sync_enabled(s); });
}

Reply cloud_sync_status(const CommandCall& call) { return on_workspace(call, sync::workspace_status); }

Reply cloud_sync_now(const CommandCall& call) { return on_workspace(call, sync::sync_workspace_now); }

Reply cloud_sync_all(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return s.sync_all(); });
}

Reply cloud_sync_diagnostics(const CommandCall& call) { return on_workspace(call, sync::workspace_diagnostics); }

Reply cloud_sync_conflicts(const CommandCall& call) { return on_workspace(call, sync::workspace_conflicts); }

Reply cloud_sync_keep_local(const CommandCall& call) { return on_conflict(call, sync::keep_local); }

Reply cloud_sync_use_remote(const CommandCall& call) { return on_conflict(call, sync::use_remote); }

Reply cloud_sync_use_remote_dead_letter(const CommandCall& call) {
  return on_dead_letter(call, sync::use_remote_dead_letter);
}

Reply cloud_sync_list_workspaces(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return sync::list_cloud_workspaces(s); });
}

Reply cloud_sync_download(const CommandCall& call) {
  OSTREL_ARG(std::string, cloud_workspace_id, call, "cloudWorkspaceId");
  const json::Value* v = call.args.find("decision");
  if (v == nullptr) return app::detail::missing_argument(call, "decision");
  sync::DownloadDecision decision{};
  if (auto r = sync::read_download_decision(*v, decision); !r) {
    return app::detail::bad_argument(call, "decision", r.error());
  }
  return with_sync(call,
                   [&](const SyncService& s) { return sync::download_workspace(s, cloud_workspace_id, decision); });
}

Reply cloud_sync_retry_dead_letter_current_local(const CommandCall& call) {
  return on_dead_letter(call, sync::retry_dead_letter_current_local);
}

}  // namespace ostrel::desktop::sync_commands
