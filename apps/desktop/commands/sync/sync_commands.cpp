/*
 * Answers the cloud sync commands by calling the sync service held in the application state.
 * Control runs through `with_sync`: it fetches the service, runs the operation on it and converts
 * the outcome with `sync_reply`. `on_workspace` is a shortcut over it for operations that need
 * only a workspace id. A missing service and a failed operation both end as the error JSON made by
 * sync_command_error, so the page handles one error shape.
 */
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
  // The pointer is borrowed: the state keeps ownership, and callers use it only within the
  // command.
  if (call.state.sync) return call.state.sync.get();
  // The error is already JSON here, which lets `with_sync` pass it on without converting it again.
  return std::unexpected(sync::sync_command_error(SyncError::Unauthorized));
}

// The reply of a row whose reply is T.
template <class T>
command::Typed<T> sync_reply(SyncResult<T> result) {
  // SyncError is converted here, not through app::reject as the AppError results of other handlers
  // are.
  if (!result) return std::unexpected(sync::sync_command_error(result.error()));
  // A void result has no value to dereference, so success is answered with null; the branch must
  // be `if constexpr` for that case to compile.
  if constexpr (std::is_void_v<T>) {
    return command::Typed<T>::of(json::Value(nullptr));
  } else {
    return command::Typed<T>::of(reply_json(*result));
  }
}

// Runs `fn(service)` and answers its outcome.
template <class Fn>
auto with_sync(const CommandCall& call, Fn&& fn) -> decltype(sync_reply(fn(std::declval<const SyncService&>()))) {
  // The declared return type is that of `sync_reply` applied to what `fn` returns, so `fn` has to
  // return a SyncResult. The reply type follows from it, and a handler does not name it again.
  auto svc = service(call);
  // Returns before `fn` runs, so an operation can rely on having a service and needs no null
  // check.
  if (!svc) return std::unexpected(std::move(svc).error());
  // The first star opens the expected and the second follows the pointer inside it.
  return sync_reply(fn(**svc));
}

// A command on one workspace.
template <class T>
command::Typed<T> on_workspace(const CommandCall& call, const std::string& workspace_id,
                               SyncResult<T> (*fn)(const SyncService&, std::string_view)) {
  // `fn` is a plain function pointer taking the service and a workspace id, and T is deduced from
  // its result. An operation with further arguments does not fit and calls `with_sync` directly.
  // Capturing by reference is fine because the lambda runs before this call returns.
  return with_sync(call, [&](const SyncService& s) { return fn(s, workspace_id); });
}

}  // namespace

cloud_sync_enable_reply cloud_sync_enable(const CommandCall& call, std::string workspace_id) {
  return on_workspace(call, workspace_id, sync::enable_workspace);
}

cloud_sync_disable_reply cloud_sync_disable(const CommandCall& call, std::string workspace_id) {
  return on_workspace(call, workspace_id, sync::disable_workspace);
}

// Takes no workspace id: the switch is set on the service itself, and cloud_sync_global_status
// reads it back.
cloud_sync_set_global_enabled_reply cloud_sync_set_global_enabled(const CommandCall& call, bool enabled) {
  return with_sync(call, [&](const SyncService& s) { return s.set_global_sync_enabled(enabled); });
}

cloud_sync_global_status_reply cloud_sync_global_status(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return sync::global_sync_enabled(s); });
}

cloud_sync_status_reply cloud_sync_status(const CommandCall& call, std::string workspace_id) {
  return on_workspace(call, workspace_id, sync::workspace_status);
}

// Needs the request id besides the workspace id, hence `with_sync` with a lambda and not
// `on_workspace`.
cloud_sync_dismiss_secret_notice_reply cloud_sync_dismiss_secret_notice(const CommandCall& call,
                                                                        std::string workspace_id,
                                                                        std::string request_id) {
  return with_sync(call,
                   [&](const SyncService& s) { return sync::dismiss_secret_notice(s, workspace_id, request_id); });
}

cloud_sync_now_reply cloud_sync_now(const CommandCall& call, std::string workspace_id) {
  return on_workspace(call, workspace_id, sync::sync_workspace_now);
}

// Runs over the service as a whole, where cloud_sync_now takes one workspace.
cloud_sync_all_reply cloud_sync_all(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return s.sync_all(); });
}

cloud_sync_diagnostics_reply cloud_sync_diagnostics(const CommandCall& call, std::string workspace_id) {
  return on_workspace(call, workspace_id, sync::workspace_diagnostics);
}

cloud_sync_conflicts_reply cloud_sync_conflicts(const CommandCall& call, std::string workspace_id) {
  return on_workspace(call, workspace_id, sync::workspace_conflicts);
}

// A conflict is addressed by workspace, entity type and entity id together. cloud_sync_use_remote
// takes the same three, so the page can offer either resolution for one conflict with the same
// arguments.
cloud_sync_keep_local_reply cloud_sync_keep_local(const CommandCall& call, std::string workspace_id,
                                                  sync::SyncEntityType entity_type, std::string entity_id) {
  return with_sync(call,
                   [&](const SyncService& s) { return sync::keep_local(s, workspace_id, entity_type, entity_id); });
}

cloud_sync_use_remote_reply cloud_sync_use_remote(const CommandCall& call, std::string workspace_id,
                                                  sync::SyncEntityType entity_type, std::string entity_id) {
  return with_sync(call,
                   [&](const SyncService& s) { return sync::use_remote(s, workspace_id, entity_type, entity_id); });
}

// A dead letter is addressed by its operation id, not by entity type and id as a conflict is;
// cloud_sync_retry_dead_letter_current_local uses the same key.
cloud_sync_use_remote_dead_letter_reply cloud_sync_use_remote_dead_letter(const CommandCall& call,
                                                                          std::string workspace_id,
                                                                          std::string operation_id) {
  return with_sync(call,
                   [&](const SyncService& s) { return sync::use_remote_dead_letter(s, workspace_id, operation_id); });
}

cloud_sync_list_workspaces_reply cloud_sync_list_workspaces(const CommandCall& call) {
  return with_sync(call, [](const SyncService& s) { return sync::list_cloud_workspaces(s); });
}

// The id is that of the cloud workspace, and the caller's decision goes along with it; the handler
// makes no choice of its own.
cloud_sync_download_reply cloud_sync_download(const CommandCall& call, std::string cloud_workspace_id,
                                              sync::DownloadDecision decision) {
  return with_sync(call,
                   [&](const SyncService& s) { return sync::download_workspace(s, cloud_workspace_id, decision); });
}

cloud_sync_retry_dead_letter_current_local_reply cloud_sync_retry_dead_letter_current_local(const CommandCall& call,
                                                                                            std::string workspace_id,
                                                                                            std::string operation_id) {
  return with_sync(
      call, [&](const SyncService& s) { return sync::retry_dead_letter_current_local(s, workspace_id, operation_id); });
}

}  // namespace ostrel::desktop::sync_commands
