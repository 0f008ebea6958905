// BundleCommands: workspace bundles: export, preview and import. A view of a bus, as cheap to make
// as a copy of it: bus::BundleCommands(bus).operation(...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::bus::workspace_bundle {
struct WorkspaceBundleOptions;
namespace safety {
struct BundleBlank;
}  // namespace safety
namespace schema {
struct WorkspaceBundle;
struct BackupSecret;
}  // namespace schema
}  // namespace ostrel::bus::workspace_bundle
// Workspace bundle import: the plan, the restorations and the preview.
namespace ostrel::bus::workspace_bundle {
struct ImportPlan;
struct SecretRestoration;
struct WorkspaceBundlePreview;
}  // namespace ostrel::bus::workspace_bundle

namespace ostrel::bus {

// An exported workspace bundle: the file's text (bundle JSON or password envelope), the
// name offered for it, and each value the file leaves out as "<kind> <name> › part › name".
struct WorkspaceBundleExport {
  std::string content;
  std::string file_name;
  std::vector<std::string> blanked = {};

  friend bool operator==(const WorkspaceBundleExport&, const WorkspaceBundleExport&) = default;
};

// A connection whose keychain credential a bundle cannot carry in plain form.
struct BundleCredentialUse {
  std::string connection_id;
  std::string credential_ref;

  friend bool operator==(const BundleCredentialUse&, const BundleCredentialUse&) = default;
};

// Keychain secrets read ahead of an export's write lock (defined with the export).
class BundleCredentialSecrets;

class BundleCommands : public CommandBus {
 public:
  explicit BundleCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ workspace bundles
  //
  // Include "workspace_bundle/local.hpp" (WorkspaceBundleOptions) and
  // "workspace_bundle/schema.hpp" / "workspace_bundle/backup_payload.hpp" to call these.

  // The workspace as a bundle file, writing nothing (no row, activity or keychain item).
  // includeSecrets needs a password (Validation "WORKSPACE_BUNDLE_PASSWORD_REQUIRED" before
  // any read). The keychain secrets are read first; then one transaction (BEGIN IMMEDIATE
  // with includeSecrets, else a deferred read) takes the snapshot (version 2), the local
  // fields (paths only with keepLocalPaths), the API templates and the secrets, and is
  // rolled back. Without a password the content is the pretty bundle; with one the compact
  // payload {bundle, secrets} sealed in the envelope. Content over 48 MiB is
  // "WORKSPACE_BUNDLE_INVALID". The options' password is wiped on every outcome. `blanked`
  // lists what the sanitizer blanked; with includeSecrets, the variables and the header, query
  // and auth values (sealed in the envelope, restored by an import) are not listed.
  Result<WorkspaceBundleExport> workspace_bundle_export_with_options(
      std::string_view workspace_id, workspace_bundle::WorkspaceBundleOptions options) const;

  // Every live entity of the workspace as a sanitized bundle of version 1, read on the
  // caller's connection (inside its transaction) in fixed orders. A tombstone met is
  // "WORKSPACE_BUNDLE_INVALID"; a deleted workspace is NotFound "workspace"; the readers'
  // and conversions' errors pass through. Writes nothing. Each value the sanitizer blanks is
  // appended to `blanked` when given.
  Result<workspace_bundle::schema::WorkspaceBundle> workspace_bundle_snapshot_on(
      core::sqlite::Connection& conn, std::string_view workspace_id,
      std::vector<workspace_bundle::safety::BundleBlank>* blanked = nullptr) const;
  // Credential requirements (and, with keep_local_paths, key, SQLite and transfer paths) of
  // the bundle's connections and steps, written into the bundle; steps take their stored
  // enabled flag. Returns the connections whose credential must travel as a secret, SSH
  // ones first. "WORKSPACE_BUNDLE_INVALID" for a connection row without bundle record or
  // paths that do not validate.
  Result<std::vector<BundleCredentialUse>> collect_local_fields_on(core::sqlite::Connection& conn,
                                                                   workspace_bundle::schema::WorkspaceBundle& bundle,
                                                                   bool keep_local_paths) const;
  // The variable templates of the stored requests into the bundle's apiTemplates, then
  // applied to its records. Serialization for stored auth, headers or query that is not JSON.
  Status collect_bundle_templates_on(core::sqlite::Connection& conn,
                                     workspace_bundle::schema::WorkspaceBundle& bundle) const;
  // The secrets a backup carries, in order: keychain credentials (one entry per reference
  // and kind, all its connections as targets), secret workspace then environment variable
  // values, then per request the auth, headers, query and URL secrets the bundle shows as
  // redacted. A credential found in `prefetched` is not read again. A keychain read that
  // fails is "WORKSPACE_BUNDLE_CREDENTIAL_UNAVAILABLE"; a credential or request without its
  // bundle record "WORKSPACE_BUNDLE_INVALID".
  Result<std::vector<workspace_bundle::schema::BackupSecret>> collect_bundle_secrets_on(
      core::sqlite::Connection& conn, std::string_view workspace_id,
      const workspace_bundle::schema::WorkspaceBundle& bundle, const std::vector<BundleCredentialUse>& credentials,
      const BundleCredentialSecrets* prefetched = nullptr) const;

  // ================================================================ workspace bundle import
  //
  // Include "workspace_bundle/local.hpp", "workspace_bundle/preview.hpp",
  // "workspace_bundle/remap.hpp" and "workspace_bundle/restore.hpp" to call these.

  // Imports bundle text (plain or envelope) as a new workspace named after `name` (made
  // unique). Decode, plan, a rehearsal in a transaction that is rolled back, then under the
  // credential lock: connection secrets staged in the keychain (journalled 'staged' first)
  // and one domain command ("workspace.bundle.import", no activity) that materialises the
  // plan and restores the secrets. A failure after staging turns the import's staged rows
  // to garbage and collects them before the error is returned; when that clean-up fails the
  // error is Validation "WORKSPACE_BUNDLE_CLEANUP_PENDING" (the original code is logged). The
  // options are wiped on every outcome. Returns the new workspace as stored.
  Result<core::models::Workspace> workspace_bundle_import_with_options(
      std::string_view content, std::string_view name, workspace_bundle::WorkspaceBundleOptions options) const;

  // What importing the bundle would create and what needs reconfiguring: the safety preview
  // with the issues a backup fills filtered out, the local path checks when asked, the
  // count "credentials", and the name the import would choose. The import is rehearsed in a
  // transaction that is always rolled back; no keychain access, no lock, nothing kept.
  Result<workspace_bundle::WorkspaceBundlePreview> workspace_bundle_preview_with_options(
      std::string content, workspace_bundle::WorkspaceBundleOptions options) const;

  // Writes the plan on the caller's open transaction and returns the engines' mutations,
  // all of origin Local: the workspace (its name made unique), its variables and
  // environments, connections, API records, SSH tasks, then the API templates, local paths,
  // saved SQL and flows. Never commits; the first error ends it.
  Result<std::vector<DomainMutation>> import_bundle_on(core::sqlite::Connection& conn,
                                                       workspace_bundle::ImportPlan plan) const;
  // The API templates, then the local paths of the plan, written into the new records.
  Status restore_local_fields_on(core::sqlite::Connection& conn, const workspace_bundle::ImportPlan& plan) const;
  // The body of the import's domain command: import_bundle_on, the restorations in order,
  // the workspace's journal rows marked 'attached', and the workspace read back.
  Result<DomainCommandResult<core::models::Workspace>> import_backup(
      core::sqlite::Connection& conn, workspace_bundle::ImportPlan plan,
      const std::vector<workspace_bundle::SecretRestoration>& restorations, std::string_view workspace_id) const;
};

}  // namespace ostrel::bus
