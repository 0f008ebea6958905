// Domain-sync records: what every engine reports it changed (mutations), how one entity is
// read for sync or a bundle (snapshots), and how incoming changes are fed back (pages of
// upserts and deletes, materialisation outcomes).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/domain/workspace.hpp"

namespace ostrel::core::domain {

using ExternalWorkspaceApply = ExternalApply<ExternalWorkspaceUpsert>;
using ExternalWorkspaceVariableApply = ExternalApply<ExternalWorkspaceVariableUpsert>;
using ExternalWorkspaceEnvironmentApply = ExternalApply<ExternalWorkspaceEnvironmentUpsert>;
using ExternalWorkspaceEnvironmentVariableApply = ExternalApply<ExternalWorkspaceEnvironmentVariableUpsert>;
using ExternalApiCollectionApply = ExternalApply<ExternalApiCollectionUpsert>;
using ExternalApiFolderApply = ExternalApply<ExternalApiFolderUpsert>;
using ExternalApiRequestApply = ExternalApply<ExternalApiRequestUpsert>;
using ExternalSshTaskApply = ExternalApply<ExternalSshTaskUpsert>;
using ExternalSshTaskStepApply = ExternalApply<ExternalSshTaskStepUpsert>;

// The state of one entity: its kind's snapshot record while live, a tombstone once deleted.
// Alternatives follow the kind order, then the tombstone.
using DomainSnapshot =
    std::variant<WorkspaceSnapshot, ConnectionSnapshot, WorkspaceVariableSnapshot, WorkspaceEnvironmentSnapshot,
                 WorkspaceEnvironmentVariableSnapshot, ApiCollectionSnapshot, ApiFolderSnapshot, ApiRequestSnapshot,
                 SshTaskSnapshot, SshTaskStepSnapshot, TombstoneSnapshot>;

// A page of incoming changes: one list per kind, in kind order; each list keeps the
// producer's order. Each engine applies only its own lists.
struct ExternalApplyPage {
  std::vector<ExternalWorkspaceApply> workspaces;
  std::vector<ExternalConnectionApply> connections;
  std::vector<ExternalWorkspaceVariableApply> workspace_variables;
  std::vector<ExternalWorkspaceEnvironmentApply> workspace_environments;
  std::vector<ExternalWorkspaceEnvironmentVariableApply> workspace_environment_variables;
  std::vector<ExternalApiCollectionApply> api_collections;
  std::vector<ExternalApiFolderApply> api_folders;
  std::vector<ExternalApiRequestApply> api_requests;
  std::vector<ExternalSshTaskApply> ssh_tasks;
  std::vector<ExternalSshTaskStepApply> ssh_task_steps;

  // Copied out of line: most sources that read this header copy no page.
  ExternalApplyPage clone() const;
  bool empty() const noexcept {
    return workspaces.empty() && connections.empty() && workspace_variables.empty() && workspace_environments.empty() &&
           workspace_environment_variables.empty() && api_collections.empty() && api_folders.empty() &&
           api_requests.empty() && ssh_tasks.empty() && ssh_task_steps.empty();
  }
  friend bool operator==(const ExternalApplyPage&, const ExternalApplyPage&) = default;
};

// The outcome of materialising one incoming upsert.
class ExternalMaterialization {
 public:
  enum class Kind : std::uint8_t { Changed = 0, Unchanged = 1, Skipped = 2 };

  // The row was inserted or updated and now has this revision.
  static ExternalMaterialization changed(std::int64_t revision) { return {Kind::Changed, revision}; }
  // The local row already equals the upsert; nothing was written.
  static ExternalMaterialization unchanged() { return {Kind::Unchanged, 0}; }
  // The entity was not materialised.
  static ExternalMaterialization skipped() { return {Kind::Skipped, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The revision of a Changed outcome; 0 otherwise.
  std::int64_t revision() const noexcept { return revision_; }

  // Folds the outcome into the caller's lists: Skipped records nothing (the builder is not
  // called); Unchanged appends the key to `materialized`; Changed appends the key and the
  // mutation `build(revision)` returns.
  template <class Build>
  requires std::is_invocable_r_v<DomainMutation, Build&, std::int64_t>
  static void record(ExternalMaterialization outcome, std::vector<DomainMutation>& mutations,
                     std::vector<DomainEntityKey>& materialized, DomainEntityKey key, Build&& build) {
    if (outcome.kind_ == Kind::Skipped) return;
    materialized.push_back(std::move(key));
    if (outcome.kind_ == Kind::Changed) mutations.push_back(build(outcome.revision_));
  }

  friend bool operator==(const ExternalMaterialization&, const ExternalMaterialization&) = default;

 private:
  ExternalMaterialization(Kind kind, std::int64_t revision) : kind_(kind), revision_(revision) {}
  Kind kind_;
  std::int64_t revision_;
};

// Reported by the workspace engine for each secret variable upsert it applies.
struct SecretMaterialOutcome {
  DomainEntityKey key;
  // No value is held on this device after the apply.
  bool value_missing = false;

  friend bool operator==(const SecretMaterialOutcome&, const SecretMaterialOutcome&) = default;
};

struct ExternalApplyReport {
  std::vector<DomainMutation> mutations;
  std::vector<SecretMaterialOutcome> secret_outcomes;
  // Keys of every entity materialised (Changed or Unchanged).
  std::vector<DomainEntityKey> materialized;

  friend bool operator==(const ExternalApplyReport&, const ExternalApplyReport&) = default;
};

}  // namespace ostrel::core::domain
