// The workspace bundle export: snapshot, local fields, API templates and (on request)
// secrets read in one transaction that is rolled back, then written as the pretty bundle or
// sealed in the password envelope.
#include <string>
#include <utility>
#include <vector>

#include "bus_impl.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/string_hash.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/secrets/backup.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "workspace_bundle/backup.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/filename.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/local_fields.hpp"
#include "workspace_bundle/portable.hpp"
#include "workspace_bundle/rules.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"
#include "workspace_bundle/templates.hpp"
#include "workspace_bundle_secrets.hpp"

namespace ostrel::bus {

namespace {

namespace schema = workspace_bundle::schema;
namespace json = core::json;

// Wipes the options' password when the export ends, whatever the outcome.
struct PasswordWipe {
  // A reference, so the destructor wipes the export's own options parameter and not a copy; the
  // parameter outlives the guard.
  workspace_bundle::WorkspaceBundleOptions& options;
  ~PasswordWipe() { options.zeroize(); }
};

// The credential list of the workspace's live connections, read on its own snapshot
// before the export's lock so that the keychain can be read outside it.
Result<std::vector<BundleCredentialUse>> credential_uses(const CommandBus& bus, const storage::LocalDb& pool,
                                                         std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto txn, pool.begin_read());
  // A scratch bundle holding just what collect_local_fields_on needs to match credentials: the
  // workspace id and the connections. Its step list stays empty, and the whole object is dropped
  // on return.
  schema::WorkspaceBundle connections;
  connections.workspace.id = std::string(workspace_id);
  OSTREL_TRY_ASSIGN(auto ssh_snapshots, ssh::SshService::export_connection_snapshots_on(*txn, workspace_id));
  OSTREL_TRY_ASSIGN(auto db_rows, db::DatabaseService::bundle_connection_fields_on(*txn, workspace_id));
  for (auto& snapshot : ssh_snapshots) {
    auto* live = std::get_if<core::domain::ConnectionSnapshot>(&snapshot);
    // A snapshot that holds anything but a live connection ends the collection as invalid rather
    // than being skipped.
    if (live == nullptr) return core::fail(workspace_bundle::invalid());
    OSTREL_TRY_ASSIGN(auto record, workspace_bundle::portable<schema::ConnectionRecord>(std::move(*live)));
    connections.connections.push_back(std::move(record));
  }
  for (const auto& row : db_rows) {
    // The database rows give only fields and ids, so each connection is fetched by its key, in the
    // same transaction that listed it.
    OSTREL_TRY_ASSIGN(auto snapshot,
                      db::DatabaseService::read_connection_domain_snapshot_on(
                          *txn, core::domain::DomainEntityKey::make(core::domain::DomainEntityType::Connection,
                                                                    workspace_id, row.connection_id)));
    auto* live = std::get_if<core::domain::ConnectionSnapshot>(&snapshot);
    if (live == nullptr) return core::fail(workspace_bundle::invalid());
    OSTREL_TRY_ASSIGN(auto record, workspace_bundle::portable<schema::ConnectionRecord>(std::move(*live)));
    connections.connections.push_back(std::move(record));
  }
  OSTREL_TRY_ASSIGN(auto uses, BundleCommands(bus).collect_local_fields_on(*txn, connections, false));
  OSTREL_TRY(txn.rollback());
  return uses;
}

}  // namespace

namespace bundle_export {

// Names the kind of secret a connection can carry; an empty result means none. A database with
// driver "sqlite" gives an empty result, as does an ssh connection using a method other than
// "private-key" or "password".
std::string_view credential_kind(const schema::ConnectionRecord& connection) {
  if (const auto* ssh = connection.config.ssh()) {
    if (ssh->auth_method == "private-key") return schema::kSshKeyPassphraseSecret;
    if (ssh->auth_method == "password") return schema::kSshPasswordSecret;
    return {};
  }
  if (const auto* db = connection.config.database(); db != nullptr && db->driver != "sqlite")
    return schema::kDatabasePasswordSecret;
  return {};
}

std::optional<schema::SecretText> read_credential(const secrets::SecretStore& store, std::string_view workspace_id,
                                                  std::string_view credential_ref) {
  auto secret = store.read_secret(std::string(workspace_id), std::string(credential_ref));
  // Every read failure becomes nullopt and its error is dropped, so a caller cannot tell a missing
  // entry from a store that could not be read.
  if (!secret) return std::nullopt;
  schema::SecretText out = schema::secret_text(*secret);
  // Wiped after secret_text has taken the value, and over the capacity rather than the size, so
  // spare bytes of the buffer are covered too.
  secrets::secure_wipe(secret->data(), secret->capacity());
  return out;
}

}  // namespace bundle_export

// Expects the bundle to hold its workspace id and connections already, because each live row is
// matched to a connection record by id and a row without one fails. Credential requirements, and
// local paths if asked for, are added to the bundle, while the matching references come back to
// the caller.
Result<std::vector<BundleCredentialUse>> BundleCommands::collect_local_fields_on(core::sqlite::Connection& conn,
                                                                                 schema::WorkspaceBundle& bundle,
                                                                                 bool keep_local_paths) const {
  const std::string& ws = bundle.workspace.id;
  OSTREL_TRY_ASSIGN(auto ssh_rows, ssh::SshService::bundle_connection_fields_on(conn, ws));
  OSTREL_TRY_ASSIGN(auto db_rows, db::DatabaseService::bundle_connection_fields_on(conn, ws));
  std::vector<BundleCredentialUse> uses;
  // One row of either engine: (id, path, credential reference) and whether its path applies.
  auto add = [&](const std::string& id, const std::optional<std::string>& path,
                 const std::optional<std::string>& credential_ref, std::string_view field,
                 bool (*path_applies)(const schema::ConnectionRecord&)) -> Status {
    const schema::ConnectionRecord* record = workspace_bundle::find_connection(bundle, id);
    if (record == nullptr) return core::fail(workspace_bundle::invalid());
    if (credential_ref && !credential_ref->empty() && !bundle_export::credential_kind(*record).empty()) {
      // The bundle receives only the connection id; the reference goes into uses, for looking up
      // the secret. Both are added together, so each use has its requirement.
      bundle.credential_requirements.push_back(id);
      uses.push_back({id, *credential_ref});
    }
    if (keep_local_paths && path_applies(*record) && path && !path->empty())
      bundle.local_paths.push_back({id, std::string(field), *path});
    return {};
  };
  for (const auto& row : ssh_rows) {
    OSTREL_TRY(add(row.connection_id, row.key_path, row.credential_ref, workspace_bundle::kKeyFilePath.key,
                   [](const schema::ConnectionRecord& c) {
                     return workspace_bundle::holds_path(c, workspace_bundle::LocalPathOwner::KeyFileConnection);
                   }));
  }
  for (const auto& row : db_rows) {
    OSTREL_TRY(add(row.connection_id, row.sqlite_path, row.credential_ref, workspace_bundle::kSqliteFilePath.key,
                   [](const schema::ConnectionRecord&) { return true; }));
  }
  OSTREL_TRY_ASSIGN(auto steps, ssh::SshService::bundle_transfer_fields_on(conn, ws));
  // Maps step ids to pointers into bundle.ssh_steps, which stay valid because that vector is not
  // resized while the map lives.
  core::StringMap<schema::SshTaskStepRecord*> step_records;
  for (auto& record : bundle.ssh_steps) step_records.emplace(record.id, &record);
  for (const auto& step : steps) {
    if (auto found = step_records.find(step.step_id); found != step_records.end())
      found->second->enabled = step.enabled;
    if (keep_local_paths && !step.local_path.empty())
      bundle.local_paths.push_back(
          {step.step_id, std::string(workspace_bundle::kTransferFilePath.key), step.local_path});
  }
  // Runs last because both the connection rows and the transfer steps add to the path list being
  // checked.
  OSTREL_TRY(workspace_bundle::local::validate_paths(bundle));
  return uses;
}

// Gathers the templates of all live requests first and then applies the whole list to the bundle's
// own request records, which must be filled in by now. A part that is not valid JSON stops the
// export.
Status BundleCommands::collect_bundle_templates_on(core::sqlite::Connection& conn,
                                                   schema::WorkspaceBundle& bundle) const {
  OSTREL_TRY_ASSIGN(auto rows, impl_->api_client->bundle_requests_on(conn, bundle.workspace.id));
  for (const auto& row : rows) {
    const std::pair<std::string_view, const std::string*> parts[] = {
        {"auth", &row.auth_json}, {"headers", &row.headers_json}, {"query", &row.query_json}};
    for (const auto& [field, text] : parts) {
      auto value = json::parse(*text);
      if (!value) return core::fail(AppError::serialization(value.error().to_string()));
      workspace_bundle::templates::collect(row.id, field, "", *value, bundle.api_templates);
    }
  }
  return workspace_bundle::templates::apply(bundle);
}

Result<WorkspaceBundleExport> BundleCommands::workspace_bundle_export_with_options(
    std::string_view workspace_id, workspace_bundle::WorkspaceBundleOptions options) const {
  // Declared before the first check so that the password is wiped on the early returns as well.
  PasswordWipe wipe{options};
  // Secrets need a password, but not the reverse: a password alone gives an encrypted bundle
  // without secrets.
  if (options.include_secrets && !options.password) {
    return core::fail(AppError::validation(std::string(workspace_bundle::backup::kPasswordRequired)));
  }

  // The keychain is read before the write lock is taken: an unlock prompt must not hold
  // every writer of the database (the MCP server's too) waiting.
  BundleCredentialSecrets prefetched;
  if (options.include_secrets) {
    // Best effort: whatever fails here fails again, in its proper place, under the lock.
    auto uses = credential_uses(*this, impl_->pool, workspace_id);
    for (const BundleCredentialUse& use : uses ? *uses : std::vector<BundleCredentialUse>{}) {
      // Connections can share a credential; one already fetched is not read from the keychain
      // again.
      if (prefetched.contains(use.credential_ref)) continue;
      prefetched.put(use.credential_ref,
                     bundle_export::read_credential(impl_->secret_store, workspace_id, use.credential_ref));
    }
  }

  schema::WorkspaceBundle bundle;
  std::vector<schema::BackupSecret> secrets;
  std::vector<workspace_bundle::safety::BundleBlank> blanked;
  {
    // With secrets, an immediate transaction keeps other writers out until the rollback, so rows
    // and credentials are matched against one state. Without them, a read transaction is enough.
    OSTREL_TRY_ASSIGN(auto txn, options.include_secrets ? impl_->pool.begin_immediate() : impl_->pool.begin_read());
    OSTREL_TRY_ASSIGN(bundle, workspace_bundle_snapshot_on(*txn, workspace_id, &blanked));
    bundle.version = schema::kVersion;
    // The order matters: the snapshot supplies the records these steps work on, and collecting
    // secrets needs the uses returned here.
    OSTREL_TRY_ASSIGN(auto uses, collect_local_fields_on(*txn, bundle, options.keep_local_paths));
    OSTREL_TRY(collect_bundle_templates_on(*txn, bundle));
    if (options.include_secrets) {
      OSTREL_TRY_ASSIGN(secrets, collect_bundle_secrets_on(*txn, workspace_id, bundle, uses, &prefetched));
    }
    OSTREL_TRY(txn.rollback());
  }

  WorkspaceBundleExport out;
  out.file_name = workspace_bundle::filename::suggested_file_name(bundle.workspace.name);
  for (const workspace_bundle::safety::BundleBlank& b : blanked) {
    // A blank is left out of the report when its value can travel among the secrets. With secrets
    // included, a blanked request "header" is not listed, but a request part outside the three
    // named here still is.
    const bool sealed = b.kind == "variable" || b.kind == "environment variable" ||
                        (b.kind == "request" && (b.part == "header" || b.part == "query" || b.part == "auth"));
    if (!(options.include_secrets && sealed)) out.blanked.push_back(workspace_bundle::safety::describe(b));
  }
  // Moves both out of the locals, so from here on only payload may be used; the file name was
  // taken from the bundle beforehand.
  schema::BackupPayload payload{std::move(bundle), std::move(secrets)};
  // Runs before anything is written, and also for exports without secrets, where the list is
  // empty.
  OSTREL_TRY(workspace_bundle::backup::validate_secrets(payload));
  if (!options.password) {
    out.content = schema::to_pretty_text(payload.bundle);
  } else {
    const secrets::SecureBytes plaintext = schema::write_backup_payload(payload);
    // Once serialized, the separate secrets are dropped before encryption starts, leaving
    // plaintext as the copy to encrypt.
    payload.secrets.clear();
    const secrets::SecureBytes& password = *options.password;
    OSTREL_TRY_ASSIGN(
        out.content,
        secrets::backup::encrypt(std::span<const std::uint8_t>(plaintext.data(), plaintext.size()),
                                 std::string_view(reinterpret_cast<const char*>(password.data()), password.size())));
  }
  // Measures the finished content, so for a sealed export the limit applies to the envelope and
  // not to the smaller text inside it.
  if (out.content.size() > workspace_bundle::kMaxTextBytes) return core::fail(workspace_bundle::invalid());
  return out;
}

}  // namespace ostrel::bus
