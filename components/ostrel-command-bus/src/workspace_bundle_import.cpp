// The workspace bundle import: decode, plan, a rehearsal that is rolled back, then under the
// credential lock the staging of connection secrets and one domain command that materialises
// the plan and restores the secrets; a failure after staging collects what was staged.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "log.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "workspace_bundle/backup.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/remap.hpp"
#include "workspace_bundle/restore.hpp"

namespace ostrel::bus {

namespace {

namespace schema = workspace_bundle::schema;
namespace restore = workspace_bundle::restore;
namespace id_kind = workspace_bundle::id_kind;
using workspace_bundle::SecretRestoration;

constexpr std::string_view kImportActor = "workspace.bundle.import";

// Wipes the options when the import ends, whatever the outcome.
struct OptionsWipe {
  // Held by reference, so the destructor wipes the object the caller's frame owns and not a copy.
  // That object must outlive this guard, which holds when the guard is declared after it.
  workspace_bundle::WorkspaceBundleOptions& options;
  ~OptionsWipe() { options.zeroize(); }
};

// Tells the secrets that go to the credential store from those written into rows. For these three
// kinds the import stores the secret under a new reference and hands on that reference; any other
// kind hands on the secret text itself.
bool is_staged_kind(std::string_view kind) {
  return kind == schema::kSshPasswordSecret || kind == schema::kDatabasePasswordSecret ||
         kind == schema::kSshKeyPassphraseSecret;
}

}  // namespace

// Runs inside the import's domain command, on its connection. The plan is applied first because
// each restoration writes to a row the plan creates, already addressed by its new id. Any failure
// returns early and leaves it to the caller to undo the rows.
Result<DomainCommandResult<core::models::Workspace>> BundleCommands::import_backup(
    core::sqlite::Connection& conn, workspace_bundle::ImportPlan plan,
    const std::vector<SecretRestoration>& restorations, std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(std::vector<DomainMutation> mutations, import_bundle_on(conn, std::move(plan)));
  for (const SecretRestoration& r : restorations) {
    const std::string_view value = schema::view(r.value);
    if (r.tag == id_kind::kRequest) {
      // A request holds several secret parts, so its id is not enough: field names the part and
      // pointer the place inside it. Both come from the backup entry unchanged.
      OSTREL_TRY(impl_->api_client->restore_bundle_token_on(conn, workspace_id, r.target_id, schema::view(r.field),
                                                            schema::view(r.pointer), value));
    } else if (r.tag == id_kind::kVariable || r.tag == id_kind::kEnvironmentVariable) {
      // The flag picks environment variables over workspace variables. The value here is the
      // variable's secret text, not a reference.
      OSTREL_TRY(restore::variable_on(conn, r.tag == id_kind::kEnvironmentVariable, workspace_id, r.target_id, value));
    } else if (r.tag == id_kind::kDbConnection || r.tag == id_kind::kSshConnection) {
      const bool ssh = r.tag == id_kind::kSshConnection;
      const secrets::SecretStore* store = nullptr;
      if (ssh) {
        // From here on value is the credential reference made while staging, not the password. SSH
        // and database connections each check it in their own service's store.
        store = &impl_->ssh->secret_store();
      } else if (impl_->database->secret_store()) {
        // The database service's store is optional, so its absence ends the import with a config
        // error before a reference is attached that could not be checked.
        store = &*impl_->database->secret_store();
      } else {
        return core::fail(AppError::config("credential store unavailable"));
      }
      // The reference is inspected before it is attached, so a connection row is not pointed at a
      // credential the store refuses.
      OSTREL_TRY(store->inspect_credential(std::string(workspace_id), std::string(value)));
      OSTREL_TRY(restore::connection_credential_on(conn, ssh, workspace_id, r.target_id, value));
    } else {
      // A tag outside these five kinds has no place to restore a secret to, so the bundle is
      // refused rather than the secret dropped.
      return core::fail(workspace_bundle::invalid());
    }
  }
  // Marks the staged credentials as in use, on the same connection as the rows that now refer to
  // them, so both share one transaction's fate. The cleanup after a failure picks only rows still
  // in state 'staged'.
  OSTREL_TRY(conn.execute("UPDATE workspace_bundle_credential_journal SET state='attached' WHERE workspace_id=?",
                          {Param(workspace_id)}));
  OSTREL_TRY_ASSIGN(core::models::Workspace workspace, workspace::get_workspace_on(conn, workspace_id, false));
  return DomainCommandResult<core::models::Workspace>{std::move(workspace), std::move(mutations)};
}

Result<core::models::Workspace> BundleCommands::workspace_bundle_import_with_options(
    std::string_view content, std::string_view name, workspace_bundle::WorkspaceBundleOptions options) const {
  OptionsWipe wipe{options};
  OSTREL_TRY_ASSIGN(schema::BackupPayload payload, workspace_bundle::backup::decode(content, options));
  // The name chosen by the caller replaces the bundle's own before the plan is prepared, so the
  // rehearsal and the import both work from it.
  payload.bundle.workspace.name = std::string(name);
  std::optional<std::string_view> policy;
  if (options.mcp_policy) policy = *options.mcp_policy;
  // Only the bundle is moved into the plan. The payload's secrets stay behind for staging, still
  // addressed by the old ids that the plan's id map translates.
  OSTREL_TRY_ASSIGN(workspace_bundle::ImportPlan plan,
                    workspace_bundle::remap::prepare(std::move(payload.bundle), policy));

  // The rehearsal: most refusals show here, before the keychain or the journal is touched.
  // A bundle without secrets touches neither, and its import refuses just as well on its own.
  const bool stages = !payload.secrets.empty();
  if (stages) {
    OSTREL_TRY_ASSIGN(storage::Transaction txn, impl_->pool.begin());
    // The plan is passed by value and copied here on purpose: the real import below needs it
    // whole. Moving it would leave nothing to materialise.
    OSTREL_TRY_ASSIGN(std::vector<DomainMutation> rehearsed, import_bundle_on(*txn, plan));
    (void)rehearsed;
    OSTREL_TRY(txn.rollback());
  }

  // Taken after the rehearsal, so a bundle refused there never waits for the lock. The guard is a
  // local of this function and therefore also covers the cleanup.
  OSTREL_TRY_ASSIGN(std::optional<CredentialLock> guard, credential_stage_guard());
  // Copied out because the plan is moved into the domain command, while the cleanup still needs
  // the id afterwards.
  const std::string workspace_id = plan.workspace_id;

  std::vector<SecretRestoration> restorations;
  auto stage = [&]() -> Status {
    for (const schema::BackupSecret& secret : payload.secrets) {
      schema::SecretText value;
      if (is_staged_kind(secret.kind)) {
        std::string credential_ref = impl_->secret_store.make_ref(workspace_id, secret.kind, core::id::new_id());
        // The journal row is written before the credential. If the write fails or the process
        // stops between the two, the row still names the reference to collect; the reverse order
        // could leave a stored secret that nothing points to.
        OSTREL_TRY(impl_->workspaces.journal_bundle_credential(workspace_id, credential_ref));
        auto written = impl_->secret_store.rotate_credential(workspace_id, credential_ref, secret.value);
        if (!written) return core::fail(std::move(written).error());
        value = schema::secret_text(credential_ref);
      } else {
        value = secret.value;
      }
      // One secret may serve several targets. A password shared by two connections gets one
      // reference and one journal row, but two restorations that carry the same reference.
      for (const std::string& target : secret.targets) {
        auto mapped = plan.id_map.find(target);
        if (mapped == plan.id_map.end()) return core::fail(workspace_bundle::invalid());
        restorations.push_back(
            SecretRestoration{mapped->second.first, mapped->second.second, value, secret.field, secret.pointer});
      }
    }
    return {};
  };

  // Wrapped in a lambda so that a failure of staging or of the command ends up in result. An early
  // return from the outer function would skip the cleanup below.
  Result<core::models::Workspace> result = [&]() -> Result<core::models::Workspace> {
    OSTREL_TRY(stage());
    // The restorations hold their own values by now, so the decoded secrets need not stay in
    // memory during the command.
    payload.secrets.clear();
    return execute_domain_command(CommandContext::local(kImportActor), std::nullopt,
                                  [&](core::sqlite::Connection& conn, const CommandContext&) {
                                    return import_backup(conn, std::move(plan), restorations, workspace_id);
                                  });
  }();
  restorations.clear();
  // Without secrets nothing was journalled or stored, so a failed import has nothing to collect.
  if (result || !stages) return result;

  // What was staged for this workspace is now garbage; collect it before answering.
  auto cleaned = [&]() -> Status {
    OSTREL_TRY(impl_->pool.execute(
        "UPDATE workspace_bundle_credential_journal SET state='garbage' WHERE workspace_id=? AND state='staged'",
        {Param(workspace_id)}));
    return collect_bundle_credentials(false);
  }();
  if (!cleaned) {
    detail::log_warning(detail::kBundleCredentialsTarget,
                        fmt::format("Workspace bundle import cleanup remains pending; the import failed with {} and "
                                    "the cleanup with {}",
                                    result.error().code(), cleaned.error().code()));
    // The caller gets the pending cleanup instead of the import's own error; the codes of both are
    // kept in the log line above.
    return core::fail(AppError::validation(std::string(workspace_bundle::kCleanupPending)));
  }
  return result;
}

}  // namespace ostrel::bus
