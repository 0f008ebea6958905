// Domain snapshots of SSH tasks and steps. A live step's config comes out canonical, so no
// device-local transfer path leaves the device; soft-deleted rows read as tombstones.
#include <fmt/format.h>

#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::ssh {

namespace {

using core::AppError;
using core::fail;
using core::domain::DomainEntityType;
using core::domain::TombstoneSnapshot;
using core::sqlite::Param;

constexpr std::string_view kTaskSql =
    "SELECT id, workspace_id, name, description, sort_order, created_at, updated_at, deleted_at, revision "
    "FROM ssh_task WHERE workspace_id = ?1 AND id = ?2";
constexpr std::string_view kStepSql =
    "SELECT id, workspace_id, task_id, name, step_type, position, enabled, config_version, config_json, created_at, "
    "updated_at, deleted_at, revision FROM ssh_task_step WHERE workspace_id = ?1 AND id = ?2";

struct TaskSnapshotRow {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 0;

  static Result<TaskSnapshotRow> from_row(const core::sqlite::Row& row) {
    TaskSnapshotRow r;
    OSTREL_TRY_ASSIGN(r.id, row.text("id"));
    OSTREL_TRY_ASSIGN(r.workspace_id, row.text("workspace_id"));
    OSTREL_TRY_ASSIGN(r.name, row.text("name"));
    OSTREL_TRY_ASSIGN(r.description, row.text("description"));
    OSTREL_TRY_ASSIGN(r.sort_order, row.i64("sort_order"));
    OSTREL_TRY_ASSIGN(r.created_at, row.text("created_at"));
    OSTREL_TRY_ASSIGN(r.updated_at, row.text("updated_at"));
    OSTREL_TRY_ASSIGN(r.deleted_at, row.opt_text("deleted_at"));
    OSTREL_TRY_ASSIGN(r.revision, row.i64("revision"));
    return r;
  }
};

struct StepSnapshotRow {
  std::string id;
  std::string workspace_id;
  std::string task_id;
  std::string name;
  std::string step_type;
  std::int64_t position = 0;
  std::int64_t enabled = 0;
  std::int64_t config_version = 0;
  std::string config_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 0;

  static Result<StepSnapshotRow> from_row(const core::sqlite::Row& row) {
    StepSnapshotRow r;
    OSTREL_TRY_ASSIGN(r.id, row.text("id"));
    OSTREL_TRY_ASSIGN(r.workspace_id, row.text("workspace_id"));
    OSTREL_TRY_ASSIGN(r.task_id, row.text("task_id"));
    OSTREL_TRY_ASSIGN(r.name, row.text("name"));
    OSTREL_TRY_ASSIGN(r.step_type, row.text("step_type"));
    OSTREL_TRY_ASSIGN(r.position, row.i64("position"));
    OSTREL_TRY_ASSIGN(r.enabled, row.i64("enabled"));
    OSTREL_TRY_ASSIGN(r.config_version, row.i64("config_version"));
    OSTREL_TRY_ASSIGN(r.config_json, row.text("config_json"));
    OSTREL_TRY_ASSIGN(r.created_at, row.text("created_at"));
    OSTREL_TRY_ASSIGN(r.updated_at, row.text("updated_at"));
    OSTREL_TRY_ASSIGN(r.deleted_at, row.opt_text("deleted_at"));
    OSTREL_TRY_ASSIGN(r.revision, row.i64("revision"));
    return r;
  }
};

Result<DomainSnapshot> task_snapshot(core::sqlite::Connection& conn, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto found, conn.query_one(kTaskSql, {Param(key.workspace_id), Param(key.entity_id)}));
  if (!found) return fail(AppError::not_found("SSH task"));
  OSTREL_TRY_ASSIGN(TaskSnapshotRow row, TaskSnapshotRow::from_row(*found));
  if (row.deleted_at) return DomainSnapshot(TombstoneSnapshot{key, std::move(*row.deleted_at), row.revision});
  return DomainSnapshot(core::domain::SshTaskSnapshot{
      .id = std::move(row.id),
      .workspace_id = std::move(row.workspace_id),
      .name = std::move(row.name),
      .description = std::move(row.description),
      .sort_order = row.sort_order,
      .created_at = std::move(row.created_at),
      .updated_at = std::move(row.updated_at),
      .revision = row.revision,
  });
}

Result<DomainSnapshot> step_snapshot(core::sqlite::Connection& conn, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto found, conn.query_one(kStepSql, {Param(key.workspace_id), Param(key.entity_id)}));
  if (!found) return fail(AppError::not_found("SSH task step"));
  OSTREL_TRY_ASSIGN(StepSnapshotRow row, StepSnapshotRow::from_row(*found));
  if (row.deleted_at) {
    // The tombstone names the task the row belongs to, whatever parent was asked.
    return DomainSnapshot(TombstoneSnapshot{DomainEntityKey(key).with_parent_entity_id(row.task_id),
                                            std::move(*row.deleted_at), row.revision});
  }
  auto parsed = core::json::parse(row.config_json);
  if (!parsed) {
    return fail(
        AppError::config(fmt::format("stored SSH task step config is invalid: {}", parsed.error().to_string())));
  }
  OSTREL_TRY_ASSIGN(core::json::Value config,
                    task::canonical_step_config(row.id, row.step_type, row.config_version, *parsed));
  return DomainSnapshot(core::domain::SshTaskStepSnapshot{
      .id = std::move(row.id),
      .workspace_id = std::move(row.workspace_id),
      .task_id = std::move(row.task_id),
      .name = std::move(row.name),
      .step_type = std::move(row.step_type),
      .position = row.position,
      .enabled = row.enabled != 0,
      .config_version = row.config_version,
      .config_json = std::move(config),
      .created_at = std::move(row.created_at),
      .updated_at = std::move(row.updated_at),
      .revision = row.revision,
  });
}

}  // namespace

Result<DomainSnapshot> SshService::read_task_domain_snapshot_on(core::sqlite::Connection& conn,
                                                                const DomainEntityKey& key) {
  OSTREL_TRY(task::domain::validate_domain_key(key));
  switch (key.entity_type) {
    case DomainEntityType::SshTask:
      return task_snapshot(conn, key);
    case DomainEntityType::SshTaskStep:
      return step_snapshot(conn, key);
    default:
      return fail(AppError::validation("SSH Task snapshot requires an SSH Task domain entity type"));
  }
}

Result<DomainSnapshot> SshService::read_task_domain_snapshot(const DomainEntityKey& key) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return read_task_domain_snapshot_on(*conn, key);
}

}  // namespace ostrel::ssh
