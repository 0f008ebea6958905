// Domain snapshots of SSH tasks and steps. A live step's config comes out canonical, so no
// device-local transfer path leaves the device; soft-deleted rows read as tombstones.
#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::ssh {

namespace {

// Has no filter on deleted_at, since deleted rows are needed to build tombstones.
constexpr std::string_view kTaskSql =
    "SELECT id, workspace_id, name, description, sort_order, created_at, updated_at, deleted_at, revision "
    "FROM ssh_task WHERE workspace_id = ?1 AND id = ?2";

// Reads one task as a full snapshot, or as a tombstone with the deletion time and revision if it
// is soft-deleted. Not found means that the row doesn't exist at all.
Result<DomainSnapshot> task_snapshot(core::sqlite::Connection& conn, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto found, conn.query_one(kTaskSql, {Param(key.workspace_id), Param(key.entity_id)}));
  if (!found) return fail(AppError::not_found("SSH task"));
  OSTREL_TRY_ASSIGN(core::models::SshTask row, core::models::SshTask::from_row(*found));
  // Read from the row directly, because the revision is not taken from the SshTask model.
  OSTREL_TRY_ASSIGN(std::int64_t revision, found->i64("revision"));
  if (row.deleted_at) return DomainSnapshot(core::domain::TombstoneSnapshot{key, std::move(*row.deleted_at), revision});
  return DomainSnapshot(core::domain::SshTaskSnapshot{
      .id = std::move(row.id),
      .workspace_id = std::move(row.workspace_id),
      .name = std::move(row.name),
      .description = std::move(row.description),
      .sort_order = row.sort_order,
      .created_at = std::move(row.created_at),
      .updated_at = std::move(row.updated_at),
      .revision = revision,
  });
}

// The step counterpart of task_snapshot, with the config parsed and made canonical for a live
// step.
Result<DomainSnapshot> step_snapshot(core::sqlite::Connection& conn, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto found, conn.query_one(fmt::format("SELECT {} FROM ssh_task_step WHERE workspace_id = ?1 AND "
                                                           "id = ?2",
                                                           task::kStepColumns),
                                               {Param(key.workspace_id), Param(key.entity_id)}));
  if (!found) return fail(AppError::not_found("SSH task step"));
  OSTREL_TRY_ASSIGN(task::StoredStep row, task::StoredStep::from_row(*found));
  // Handled before the config is parsed, so a deleted step with an unreadable config still gives
  // its tombstone.
  if (row.deleted_at) {
    // The tombstone names the task the row belongs to, whatever parent was asked.
    return DomainSnapshot(core::domain::TombstoneSnapshot{DomainEntityKey(key).with_parent_entity_id(row.task_id),
                                                          std::move(*row.deleted_at), row.revision});
  }
  OSTREL_TRY_ASSIGN(core::json::Value parsed, task::parse_stored_step_config(row.config_json));
  // Takes the type and version from the stored row, as the form of a config depends on both. A
  // config that can't be made canonical fails the snapshot instead of going out raw.
  OSTREL_TRY_ASSIGN(core::json::Value config,
                    task::canonical_step_config(row.id, row.step_type, row.config_version, parsed));
  return DomainSnapshot(task::stored_step_as<core::domain::SshTaskStepSnapshot>(std::move(row), std::move(config)));
}

}  // namespace

// Reads through the caller's connection, so inside a transaction it also sees changes not yet
// committed there.
Result<DomainSnapshot> SshService::read_task_domain_snapshot_on(core::sqlite::Connection& conn,
                                                                const DomainEntityKey& key) {
  OSTREL_TRY(task::domain::validate_domain_key(key));
  switch (key.entity_type) {
    case DomainEntityType::SshTask:
      return task_snapshot(conn, key);
    case DomainEntityType::SshTaskStep:
      return step_snapshot(conn, key);
    // The key type covers other entities as well; those are refused here.
    default:
      return fail(AppError::validation("SSH Task snapshot requires an SSH Task domain entity type"));
  }
}

// For callers without a connection of their own; it takes one for this single read.
Result<DomainSnapshot> SshService::read_task_domain_snapshot(const DomainEntityKey& key) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return read_task_domain_snapshot_on(*conn, key);
}

}  // namespace ostrel::ssh
