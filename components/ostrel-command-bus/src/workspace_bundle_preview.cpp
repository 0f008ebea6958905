// The bundle preview: what an import would create and what needs reconfiguring, with the
// import rehearsed in a transaction that is always rolled back.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bus_impl.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "workspace_bundle/api_fields.hpp"
#include "workspace_bundle/backup.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/remap.hpp"
#include "workspace_bundle/safety.hpp"

namespace ostrel::bus {

namespace {

namespace schema = workspace_bundle::schema;
using workspace_bundle::WorkspaceBundleIssue;
using workspace_bundle::WorkspaceBundlePreview;

// Zeroizes the referenced options when the scope ends, so each early return of a failed step wipes
// them too. It must be declared after the options it refers to.
struct OptionsWipe {
  workspace_bundle::WorkspaceBundleOptions& options;
  ~OptionsWipe() { options.zeroize(); }
};

// Drops the issues the backup fills: credentials and secret values of its targets, and
// redactions that are gone once the backup's API secrets are in place.
Status filter_filled_issues(const schema::BackupPayload& payload, WorkspaceBundlePreview& preview) {
  std::set<std::string, std::less<>> targets;
  for (const auto& secret : payload.secrets) {
    // API secrets fill single slots of a request, not the whole entity, so matching by entity id
    // would drop too many issues. They are handled slot by slot further down.
    if (secret.kind == schema::kApiSecret) continue;
    targets.insert(secret.targets.begin(), secret.targets.end());
  }
  // Code and entity must both match. If the backup has a password for connection A only, the
  // "connection" issue of A goes, while that of B and an issue of A with another code stay.
  std::erase_if(preview.reconfigure, [&](const WorkspaceBundleIssue& issue) {
    return (issue.code == "connection" || issue.code == "secret") && targets.contains(issue.entity_id);
  });

  // Without API secrets nothing is filled in, and a second look would find the same issues.
  const bool fills_api_slots = std::any_of(payload.secrets.begin(), payload.secrets.end(),
                                           [](const schema::BackupSecret& s) { return s.kind == schema::kApiSecret; });
  if (!fills_api_slots) return {};
  // The slots are marked on a copy, because the caller still turns the payload's own bundle into
  // the import plan.
  schema::WorkspaceBundle marked = payload.bundle;
  for (const auto& secret : payload.secrets) {
    if (secret.kind != schema::kApiSecret) continue;
    for (const auto& target : secret.targets) {
      auto request = std::find_if(marked.requests.begin(), marked.requests.end(),
                                  [&](const schema::ApiRequestRecord& r) { return r.id == target; });
      // An API secret whose target is no request of the bundle makes the whole backup invalid, so
      // the preview fails rather than ignore it.
      if (request == marked.requests.end()) return core::fail(workspace_bundle::invalid());
      OSTREL_TRY(workspace_bundle::api_fields::mark_api_slot_ready(*request, schema::view(secret.field),
                                                                   schema::view(secret.pointer)));
    }
  }
  const WorkspaceBundlePreview second = workspace_bundle::safety::preview(marked);
  // A redaction stays only if the second look still reports it for the same entity and field. With
  // issues on fields A and B of one request and a backup that fills only A, the second look finds
  // B, so B stays and A is erased.
  std::erase_if(preview.reconfigure, [&](const WorkspaceBundleIssue& issue) {
    if (issue.code != "redacted") return false;
    return std::none_of(second.reconfigure.begin(), second.reconfigure.end(), [&](const WorkspaceBundleIssue& other) {
      return other.code == "redacted" && other.entity_id == issue.entity_id && other.field == issue.field;
    });
  });
  return {};
}

}  // namespace

Result<WorkspaceBundlePreview> BundleCommands::workspace_bundle_preview_with_options(
    std::string content, workspace_bundle::WorkspaceBundleOptions options) const {
  OptionsWipe wipe{options};
  OSTREL_TRY_ASSIGN(schema::BackupPayload payload, workspace_bundle::backup::decode(content, options));

  // The preview, the path check and the filter all read payload.bundle, so they must run before it
  // is moved into the plan below.
  WorkspaceBundlePreview preview = workspace_bundle::safety::preview(payload.bundle);
  if (options.check_paths) workspace_bundle::local::check_paths(payload.bundle, preview);
  OSTREL_TRY(filter_filled_issues(payload, preview));
  // Counted before the secrets are cleared. It counts secrets, not targets: one password shared by
  // two connections adds one.
  preview.counts["credentials"] = payload.secrets.size();
  // The rehearsal applies the plan alone and restores no secret, so the decoded values are dropped
  // before the transaction starts.
  payload.secrets.clear();

  std::optional<std::string_view> policy;
  if (options.mcp_policy) policy = *options.mcp_policy;
  OSTREL_TRY_ASSIGN(workspace_bundle::ImportPlan plan,
                    workspace_bundle::remap::prepare(std::move(payload.bundle), policy));

  OSTREL_TRY_ASSIGN(storage::Transaction txn, impl_->pool.begin());
  // Asked before the rehearsal adds its workspace, so the name is settled against the same rows
  // that import_bundle_on sees when it settles its own.
  OSTREL_TRY_ASSIGN(preview.name, workspace::WorkspaceService::bundle_name_on(*txn, preview.name));
  OSTREL_TRY_ASSIGN(std::vector<DomainMutation> rehearsed, import_bundle_on(*txn, std::move(plan)));
  (void)rehearsed;
  // The rollback is explicit and its result checked: if it fails, the caller gets that error and
  // no preview.
  OSTREL_TRY(txn.rollback());
  return preview;
}

}  // namespace ostrel::bus
