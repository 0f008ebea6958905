// Workspace delete: one transaction that soft-deletes the workspace and everything it holds,
// then the engines' post-commit clean-up of the deleted connections.
#include "workspace_delete.hpp"
#include "bus_names.hpp"

#include "bus_impl.hpp"
#include "database_credentials.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/commands.hpp"

namespace ostrel::bus {

namespace domain_commands {

namespace {

// Deletes a workspace by running the feature cascade, the credential journal and the workspace's
// own delete in one domain command, then cleaning up after its connections. The cascade gathers
// mutations, keys and clean-ups from the API, SSH and database steps; journalling has to follow
// it, because the clean-ups carry the credential references. Both public deletes share one
// routine, which answers with an empty optional when the workspace was kept. A command that fails
// or keeps the workspace returns before either clean-up call.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  // Elements are moved, not copied, so callers pass vectors whose contents they no longer need.
  // Order is kept: [a, b] and [c] give [a, b, c].
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Journals the reference of a deleted connection, as a connection delete does, so that the
// post-commit collection removes the secret and retries a removal that fails. A reference
// the journal already holds keeps its state.
Status journal_deleted_reference_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                    const std::optional<std::string>& credential_ref) {
  // An absent and an empty reference both mean that there is nothing to journal, which counts as
  // success.
  if (!credential_ref || credential_ref->empty()) return {};
  // Two connections that share a reference journal it once: the first call tracks it, and the
  // second finds it here on the same connection.
  OSTREL_TRY_ASSIGN(bool journaled, workspace::is_bundle_credential_on(conn, workspace_id, *credential_ref));
  if (journaled) return {};
  return workspace::WorkspaceService::track_bundle_reference_on(conn, workspace_id, *credential_ref, "attached");
}

}  // namespace

// Only the API service is used as an instance; the SSH and database steps are static functions, so
// those two parameters have no name. An error in one step returns at once without a partial
// cascade, and undoing the earlier steps is left to the caller's transaction.
Result<FeatureCascade> cascade_workspace_feature_entities_on(core::sqlite::Connection& conn,
                                                             const http::ApiClientService& api, const ssh::SshService&,
                                                             const db::DatabaseService&, std::string_view workspace_id,
                                                             std::optional<std::string_view> deleted_at,
                                                             const CommandContext& context) {
  FeatureCascade out;
  OSTREL_TRY_ASSIGN(auto api_deleted, api.delete_workspace_api_entities_on(conn, context, workspace_id, deleted_at));
  // The API step returns a pair, mutations first and keys second, where the later steps have named
  // members.
  append(out.mutations, std::move(api_deleted.first));
  append(out.keys, std::move(api_deleted.second));

  OSTREL_TRY_ASSIGN(auto tasks,
                    ssh::SshService::delete_workspace_ssh_task_entities_on(conn, context, workspace_id, deleted_at));
  append(out.mutations, std::move(tasks.mutations));
  append(out.keys, std::move(tasks.keys));

  // The connection steps take a definite time, so a missing one is filled in here.
  // delete_workspace_when passes its own, and then all four steps work with the same value.
  const std::string connections_deleted_at =
      deleted_at ? std::string(*deleted_at) : workspace::WorkspaceService::rfc3339_now();
  OSTREL_TRY_ASSIGN(auto ssh_connections, ssh::SshService::delete_workspace_connections_on(conn, context, workspace_id,
                                                                                           connections_deleted_at));
  append(out.mutations, std::move(ssh_connections.mutations));
  append(out.keys, std::move(ssh_connections.keys));
  // Assigned, not appended, because a single step yields SSH clean-ups. They are only carried out
  // to the caller here, not run.
  out.ssh_cleanups = std::move(ssh_connections.cleanups);

  OSTREL_TRY_ASSIGN(auto database_connections, db::DatabaseService::delete_workspace_connections_on(
                                                   conn, context, workspace_id, connections_deleted_at));
  append(out.mutations, std::move(database_connections.mutations));
  append(out.keys, std::move(database_connections.keys));
  out.database_cleanups = std::move(database_connections.cleanups);
  return out;
}

}  // namespace domain_commands

Result<WorkspaceState> WorkspaceCommands::delete_workspace(std::string_view workspace_id) const {
  // Without a revision the emptiness check is skipped, so a successful result holds a state and
  // can be dereferenced.
  OSTREL_TRY_ASSIGN(auto state, delete_workspace_when(workspace_id, std::nullopt));
  return std::move(*state);
}

// False is a normal answer: the workspace was not empty at that revision and nothing was deleted.
// Errors are still returned as errors.
Result<bool> WorkspaceCommands::delete_workspace_if_empty(std::string_view workspace_id,
                                                          std::int64_t at_revision) const {
  OSTREL_TRY_ASSIGN(auto state, delete_workspace_when(workspace_id, at_revision));
  return state.has_value();
}

Result<std::optional<WorkspaceState>> WorkspaceCommands::delete_workspace_when(
    std::string_view workspace_id, std::optional<std::int64_t> empty_at_revision) const {
  // Carries the clean-ups out of the transaction beside the state. A default-built value has no
  // state, which is how the callback reports that the workspace was kept.
  struct Deleted {
    std::optional<WorkspaceState> state;
    std::vector<ssh::SshConnectionCleanup> ssh_cleanups;
    std::vector<db::DatabaseConnectionCleanup> database_cleanups;
  };
  const auto context = CommandContext::local("workspace.delete");
  CommandActivity activity;
  activity.action = "workspace.delete";
  activity.workspace_id = std::string(workspace_id);
  activity.target_id = std::string(workspace_id);
  activity.details.insert("softDelete", core::json::Value(true));

  auto deleted = execute_domain_command(
      context, std::move(activity),
      [&](core::sqlite::Connection& conn, const CommandContext& ctx) -> Result<DomainCommandResult<Deleted>> {
        // Judged in the delete's own transaction: what was saved in it before is kept.
        if (empty_at_revision) {
          OSTREL_TRY_ASSIGN(bool empty,
                            workspace::WorkspaceService::holds_nothing_on(conn, workspace_id, *empty_at_revision));
          // Succeeds with no mutations and no state, so the command itself does not fail.
          if (!empty) return DomainCommandResult<Deleted>{};
        }
        // Read once and handed to both the cascade and delete_on, so the features and the
        // workspace get the same deletion time.
        const std::string now = workspace::WorkspaceService::rfc3339_now();
        OSTREL_TRY_ASSIGN(auto features,
                          domain_commands::cascade_workspace_feature_entities_on(
                              conn, *impl_->api_client, *impl_->ssh, *impl_->database, workspace_id, now, ctx));
        // Journalling inside the callback ties the entries to the delete. If the process stops
        // after the commit but before the clean-ups below, the journal still names the references.
        for (const auto& cleanup : features.ssh_cleanups) {
          OSTREL_TRY(domain_commands::journal_deleted_reference_on(conn, workspace_id, cleanup.credential_ref));
        }
        for (const auto& cleanup : features.database_cleanups) {
          OSTREL_TRY(domain_commands::journal_deleted_reference_on(conn, workspace_id, cleanup.credential_ref));
        }
        OSTREL_TRY_ASSIGN(auto own, workspace::delete_on(conn, ctx, workspace_id, now));
        DomainCommandResult<Deleted> result;
        // The cascade's mutations come first and the workspace's own follow: [f1, f2] and [w] give
        // [f1, f2, w].
        result.mutations = std::move(features.mutations);
        domain_commands::append(result.mutations, std::move(own.mutations));
        result.value =
            Deleted{std::move(own.value), std::move(features.ssh_cleanups), std::move(features.database_cleanups)};
        return result;
      });
  // The two Result types differ, so the error is moved across by hand.
  if (!deleted) return core::fail(std::move(deleted).error());
  if (!deleted->state) return std::optional<WorkspaceState>();
  // The delete stands from here on. The outcome of the clean-up calls is not looked at, and the
  // caller gets the state either way.
  impl_->ssh->cleanup_connection_changes(std::move(deleted->ssh_cleanups));
  database_commands::release_database_credentials(*this, *impl_->database, std::move(deleted->database_cleanups));
  return std::move(deleted->state);
}

}  // namespace ostrel::bus
