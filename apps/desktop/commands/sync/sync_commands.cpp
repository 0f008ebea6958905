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

// The "entityType" argument: a wire name, else the shell's argument error.
std::expected<sync::SyncEntityType, json::Value> entity_type_arg(const CommandCall& call) {
  const json::Value* v = call.args.find("entityType");
  if (v == nullptr) return app::detail::missing_argument(call, "entityType");
  sync::SyncEntityType out{};
  if (auto r = sync::read_entity_type_argument(*v, out); !r) {
    return app::detail::bad_argument(call, "entityType", r.error());
  }
  return out;
}

}  // namespace

Reply cloud_sync_enable(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return sync::enable_workspace(s, workspace_id); });
}

Reply cloud_sync_disable(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return sync::disable_workspace(s, workspace_id); });
}

Reply cloud_sync_set_global_enabled(const CommandCall& call) {
  OSTREL_ARG(bool, enabled, call, "enabled");
  return with_sync(call, [&](const SyncService& s) { return s.set_global_sync_enabled(enabled); });
}

Reply cloud_sync_global_status(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return sync::global_sync_enabled(s); });
}

Reply cloud_sync_status(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return sync::workspace_status(s, workspace_id); });
}

Reply cloud_sync_now(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return sync::sync_workspace_now(s, workspace_id); });
}

Reply cloud_sync_all(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return s.sync_all(); });
}

Reply cloud_sync_diagnostics(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return sync::workspace_diagnostics(s, workspace_id); });
}

Reply cloud_sync_conflicts(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return with_sync(call, [&](const SyncService& s) { return sync::workspace_conflicts(s, workspace_id); });
}

Reply cloud_sync_keep_local(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  auto type = entity_type_arg(call);
  if (!type) return std::unexpected(std::move(type).error());
  OSTREL_ARG(std::string, entity_id, call, "entityId");
  return with_sync(call, [&](const SyncService& s) { return sync::keep_local(s, workspace_id, *type, entity_id); });
}

Reply cloud_sync_use_remote(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  auto type = entity_type_arg(call);
  if (!type) return std::unexpected(std::move(type).error());
  OSTREL_ARG(std::string, entity_id, call, "entityId");
  return with_sync(call, [&](const SyncService& s) { return sync::use_remote(s, workspace_id, *type, entity_id); });
}

Reply cloud_sync_use_remote_dead_letter(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, operation_id, call, "operationId");
  return with_sync(call,
                   [&](const SyncService& s) { return sync::use_remote_dead_letter(s, workspace_id, operation_id); });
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
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, operation_id, call, "operationId");
  return with_sync(
      call, [&](const SyncService& s) { return sync::retry_dead_letter_current_local(s, workspace_id, operation_id); });
}

}  // namespace ostrel::desktop::sync_commands
