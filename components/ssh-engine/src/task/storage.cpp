// SSH task rows: listing, loading, saving, deleting, duplicating and reordering tasks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cassert>
#include <set>
#include <unordered_map>

#include "engine_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::ssh {

using core::models::SshTask;
using core::models::SshTaskDetail;

namespace {

// The columns for SshTask::from_row. The revision is not among them; code that needs it reads it
// through RETURNING or its own query.
constexpr std::string_view kTaskColumns =
    "id, workspace_id, name, description, sort_order, created_at, updated_at, deleted_at";

// Runs a statement that ends in RETURNING revision and gives back that number, which must be the
// first column. No row means the UPDATE matched nothing, and this becomes an error so the caller
// doesn't report a change that didn't happen.
Result<std::int64_t> returning_revision(core::sqlite::Connection& conn, std::string_view sql,
                                        const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(sql, params));
  if (!row) return fail(AppError::database("query returned no rows"));
  return row->i64(std::size_t{0});
}

}  // namespace

namespace task {

// Counts characters, not bytes, so an id of 128 multi-byte characters still passes.
Status validate_task_id(std::string_view id) {
  if (core::text::is_blank(id) || core::text::char_count(id) > 128) {
    return fail(AppError::validation("invalid SSH task id"));
  }
  return {};
}

// Trims first and measures after, so "  deploy  " is stored as "deploy" and a name of blanks fails
// as too short. Line breaks inside the name are left to the single-line check.
Result<std::string> normalize_task_name(std::string_view name) {
  const auto trimmed = core::text::trim(name);
  const auto n = core::text::char_count(trimmed);
  if (n < 1 || n > 128) return fail(AppError::validation("SSH task name must be between 1 and 128 characters"));
  OSTREL_TRY(core::text::single_line(trimmed, "SSH task name"));
  return std::string(trimmed);
}

// Trims the name, or makes one up from the type and place if it is blank: a blank "upload" at
// index 2 becomes "Upload 3". The index must be the final one, so save_task_on sorts the steps
// before calling this. An unknown type gets the label "Step" here and is left for
// validate_step_config to judge.
Result<std::string> normalize_step_name(std::string_view name, std::string_view step_type, std::size_t index) {
  std::string out(core::text::trim(name));
  if (out.empty()) {
    const std::string_view label = step_type == "command"    ? "Command"
                                   : step_type == "upload"   ? "Upload"
                                   : step_type == "download" ? "Download"
                                                             : "Step";
    out = fmt::format("{} {}", label, index + 1);
  }
  if (core::text::char_count(out) > 128) {
    return fail(AppError::validation("SSH task step name must be 128 characters or fewer"));
  }
  OSTREL_TRY(core::text::single_line(out, "SSH task step name"));
  return out;
}

Result<StoredStep> StoredStep::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<StoredStep>(row);
}

// Used for config text read back from the database. Text that doesn't parse is reported as a
// config error and not as a validation error, since the caller's input isn't the cause.
Result<core::json::Value> parse_stored_step_config(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) {
    return fail(
        AppError::config(fmt::format("stored SSH task step config is invalid: {}", parsed.error().to_string())));
  }
  return std::move(*parsed);
}

// Turns a stored row into the step handed to callers, with its config parsed and normalized for
// its type and version.
Result<SshTaskStep> step_from_row(const core::sqlite::Row& row) {
  OSTREL_TRY_ASSIGN(StoredStep stored, StoredStep::from_row(row));
  OSTREL_TRY_ASSIGN(auto parsed, parse_stored_step_config(stored.config_json));
  OSTREL_TRY_ASSIGN(auto config, normalized_step_config(stored.step_type, stored.config_version, parsed));
  return stored_step_as<SshTaskStep>(std::move(stored), std::move(config));
}

}  // namespace task

// Tasks that share a sort_order are ordered by name without regard to case, then by id, so the
// list has one fixed order.
Result<std::vector<SshTask>> SshService::list_tasks_on(core::sqlite::Connection& conn, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query(fmt::format("SELECT {} FROM ssh_task WHERE workspace_id = ?1 AND deleted_at "
                                                      "IS NULL ORDER BY sort_order, name COLLATE NOCASE, id",
                                                      kTaskColumns),
                                          {Param(workspace_id)}));
  return core::sqlite::from_rows<SshTask>(rows);
}

Result<std::vector<SshTask>> SshService::list_tasks(std::string_view workspace_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return list_tasks_on(*conn, workspace_id);
}

// Loads a live task with its live steps, local binding and detected inputs. It reads on the given
// connection, which lets save_task_on see its own uncommitted writes. One step whose config can't
// be read makes the whole load fail.
Result<SshTaskDetail> SshService::get_task_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                              std::string_view task_id) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(fmt::format("SELECT {} FROM ssh_task WHERE workspace_id = ?1 AND id = ?2 "
                                                         "AND deleted_at IS NULL",
                                                         kTaskColumns),
                                             {Param(workspace_id), Param(task_id)}));
  if (!row) return fail(AppError::not_found("SSH task"));
  SshTaskDetail detail;
  OSTREL_TRY_ASSIGN(detail.task, SshTask::from_row(*row));
  // Ordered by position, which task_changed_since relies on when it compares steps pairwise.
  OSTREL_TRY_ASSIGN(auto steps, conn.query(fmt::format("SELECT {} FROM ssh_task_step WHERE workspace_id = ?1 AND "
                                                       "task_id = ?2 AND deleted_at IS NULL ORDER BY position, id",
                                                       task::kStepColumns),
                                           {Param(workspace_id), Param(task_id)}));
  for (const auto& step_row : steps) {
    OSTREL_TRY_ASSIGN(auto step, task::step_from_row(step_row));
    detail.steps.push_back(std::move(step));
  }
  OSTREL_TRY_ASSIGN(auto binding, conn.query_one("SELECT task_id, workspace_id, default_connection_id, "
                                                 "last_used_connection_id, created_at, updated_at FROM "
                                                 "ssh_task_local_binding WHERE workspace_id = ?1 AND task_id = ?2",
                                                 {Param(workspace_id), Param(task_id)}));
  // A task may have no binding row; local_binding then stays empty.
  if (binding) {
    OSTREL_TRY_ASSIGN(detail.local_binding, core::models::SshTaskLocalBinding::from_row(*binding));
  }
  // Worked out from the loaded steps on each read, so it follows the steps without being kept up
  // to date separately.
  OSTREL_TRY_ASSIGN(detail.detected_inputs, task::detected_task_inputs(detail.steps));
  return detail;
}

// Checks both ids before taking a connection, then leaves the reading to get_task_on.
Result<SshTaskDetail> SshService::get_task(std::string_view workspace_id, std::string_view task_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY(task::validate_task_id(task_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return get_task_on(*conn, workspace_id, task_id);
}

// Compares the stored task with the state the caller started editing from, and returns the names
// of the parts that differ. An empty result means nothing changed in between. The names end up in
// the conflict message of save_task_on.
std::vector<std::string_view> SshService::task_changed_since(const SshTaskDetail& stored,
                                                             const core::models::SshTaskSaveInput& base) {
  std::vector<std::string_view> changed;
  if (stored.task.name != base.name) changed.emplace_back("name");
  if (stored.task.description != base.description) changed.emplace_back("description");
  // A missing binding counts as no default connection, so a binding row that holds just a last
  // used connection makes no difference here.
  const std::optional<std::string> bound =
      stored.local_binding ? stored.local_binding->default_connection_id : std::nullopt;
  if (bound != base.default_connection_id) changed.emplace_back("default connection");
  // A base step that leaves out the config version is taken to agree with the stored one.
  // Positions are not compared here, because the order of the two lists already covers them.
  const auto same_step = [](const core::models::SshTaskStep& s, const core::models::SshTaskStepInput& b) {
    return b.id == s.id && b.name == s.name && b.step_type == s.step_type && b.enabled == s.enabled &&
           b.config_version.value_or(s.config_version) == s.config_version && b.config_json == s.config_json;
  };
  // Steps compare in their order: the stored ones come by position.
  std::vector<const core::models::SshTaskStepInput*> base_steps;
  for (const auto& step : base.steps) base_steps.push_back(&step);
  std::stable_sort(base_steps.begin(), base_steps.end(),
                   [](const auto* a, const auto* b) { return a->position < b->position; });
  // The sizes are compared first, since std::equal walks base_steps for as many items as there are
  // stored steps. A base with positions 5 and 2 is compared with the step at 2 first, so gaps in
  // the numbering don't count as a change.
  const bool same_steps = base_steps.size() == stored.steps.size() &&
                          std::equal(stored.steps.begin(), stored.steps.end(), base_steps.begin(),
                                     [&](const auto& s, const auto* b) { return same_step(s, *b); });
  if (!same_steps) changed.emplace_back("steps");
  return changed;
}

// Creates a task when the input has no id, otherwise updates it, and returns the stored detail
// with the mutations made. The input checks come before the first write. It sends many statements
// but neither begins nor commits a transaction, so the caller must provide one to keep a failed
// save from leaving part of its changes.
Result<DomainCommandResult<SshTaskDetail>> SshService::save_task_on(
    core::sqlite::Connection& conn, const CommandContext& context, core::models::SshTaskSaveInput input,
    const std::optional<core::models::SshTaskSaveInput>& base) {
  const std::string& ws = input.workspace_id;
  OSTREL_TRY(validation::validate_workspace_id(ws));
  OSTREL_TRY(task::domain::validate_workspace_on(conn, ws));
  OSTREL_TRY_ASSIGN(std::string name, task::normalize_task_name(input.name));
  const std::string description(core::text::trim(input.description));
  if (core::text::char_count(description) > 2000) {
    return fail(AppError::validation("SSH task description must be 2000 characters or fewer"));
  }
  if (input.steps.size() > 100) return fail(AppError::validation("SSH task cannot contain more than 100 steps"));
  // The default must be a live SSH connection of the same workspace; anything else is reported as
  // not found.
  if (input.default_connection_id) {
    OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT EXISTS(SELECT 1 FROM connections WHERE id = ?1 AND "
                                               "workspace_id = ?2 AND connection_type = 'ssh' AND deleted_at IS NULL)",
                                               {Param(*input.default_connection_id), Param(ws)}));
    OSTREL_TRY_ASSIGN(auto exists, row->i64(std::size_t{0}));
    if (exists == 0) return fail(AppError::not_found("ssh connection"));
  }
  auto& steps = input.steps;
  // The incoming positions serve only for ordering, and the stored ones run from 0 without gaps.
  // Positions 10, 3, 3 become 2, 0, 1: the two steps at 3 keep their given order because the sort
  // is stable.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].position = static_cast<std::int64_t>(i);
    OSTREL_TRY_ASSIGN(steps[i].name, task::normalize_step_name(steps[i].name, steps[i].step_type, i));
  }
  const std::string now = core::time::now_rfc3339();
  const std::string task_id = input.id ? *input.id : core::id::new_id();
  OSTREL_TRY(task::validate_task_id(task_id));
  OSTREL_TRY_ASSIGN(auto existing_task, conn.query_one("SELECT name, description FROM ssh_task WHERE workspace_id = "
                                                       "?1 AND id = ?2 AND deleted_at IS NULL",
                                                       {Param(ws), Param(task_id)}));
  // An id in the input means an update, so an id that is unknown or deleted is refused instead of
  // creating a task under it.
  if (!existing_task && input.id) return fail(AppError::not_found("SSH task"));
  // The conflict check runs only if the caller passes the base it read; without one the save
  // overwrites what is stored.
  if (existing_task && base) {
    OSTREL_TRY_ASSIGN(auto stored, get_task_on(conn, ws, task_id));
    const auto changed = task_changed_since(stored, *base);
    if (!changed.empty()) {
      return fail(AppError::row_conflict(
          fmt::format("SSH task changed elsewhere since it was read: {}", fmt::join(changed, ", "))));
    }
  }

  // The task's step rows as they were before any write, soft-deleted ones included. Deleted rows
  // are needed because their ids are still taken: a step saved again under such an id must update
  // its row, not insert a second one.
  std::unordered_map<std::string, task::StoredStep> existing;
  OSTREL_TRY_ASSIGN(auto step_rows,
                    conn.query(fmt::format("SELECT {} FROM ssh_task_step WHERE workspace_id = ?1 AND task_id = ?2",
                                           task::kStepColumns),
                               {Param(ws), Param(task_id)}));
  for (const auto& row : step_rows) {
    OSTREL_TRY_ASSIGN(auto e, task::StoredStep::from_row(row));
    // Copied out first, because moving `e` in the same call could empty the id before it is used
    // as the key.
    std::string id = e.id;
    existing.emplace(std::move(id), std::move(e));
  }

  // Catches repeated ids now, and later tells which existing steps were left out of the input.
  std::set<std::string> seen;
  for (auto& step : steps) {
    // A step without an id is new and gets one here, so the later loops can rely on it.
    if (!step.id) step.id = core::id::new_id();
    OSTREL_TRY(task::validate_task_id(*step.id));
    if (!seen.insert(*step.id).second) {
      return fail(AppError::validation("SSH task steps cannot contain duplicate ids"));
    }
    // For a known step the stored config version is kept. The caller may leave the version out or
    // repeat it, but a different one is refused.
    if (auto it = existing.find(*step.id); it != existing.end()) {
      if (step.config_version && *step.config_version != it->second.config_version) {
        return fail(AppError::validation(
            fmt::format("SSH task step config version cannot be changed by a normal update (stored {})",
                        it->second.config_version)));
      }
      step.config_version = it->second.config_version;
    } else {
      // Searches by id alone, across tasks and workspaces. A row found here can't be this task's
      // own, since those are in `existing`.
      OSTREL_TRY_ASSIGN(auto owner, conn.query_one("SELECT workspace_id, task_id FROM ssh_task_step WHERE id = ?1",
                                                   {Param(*step.id)}));
      if (owner) return fail(AppError::validation("SSH task step id already belongs to another task"));
      if (!step.config_version) step.config_version = 1;
    }
    // Checked after the version is settled, because the rules for a config depend on its version.
    OSTREL_TRY(task::validate_step_config(step.step_type, *step.config_version, step.config_json));
  }
  OSTREL_TRY_ASSIGN(auto binding_row, conn.query_one("SELECT EXISTS(SELECT 1 FROM ssh_task_local_binding WHERE "
                                                     "workspace_id = ?1 AND task_id = ?2)",
                                                     {Param(ws), Param(task_id)}));
  // Read before the writes; it decides below whether a binding must be updated even when no
  // default connection is given.
  OSTREL_TRY_ASSIGN(auto binding_exists, binding_row->i64(std::size_t{0}));

  std::vector<DomainMutation> mutations;
  if (existing_task) {
    OSTREL_TRY_ASSIGN(auto stored_name, existing_task->text("name"));
    OSTREL_TRY_ASSIGN(auto stored_description, existing_task->text("description"));
    // Saving the same name and description again leaves the task's revision and updated_at alone
    // and reports no mutation for the task. Changed steps don't touch the task row either.
    if (stored_name != name || stored_description != description) {
      OSTREL_TRY_ASSIGN(auto revision,
                        returning_revision(conn,
                                           "UPDATE ssh_task SET name = ?1, description = ?2, updated_at = ?3, "
                                           "revision = revision + 1 WHERE workspace_id = ?4 AND id = ?5 AND "
                                           "deleted_at IS NULL RETURNING revision",
                                           {Param(name), Param(description), Param(now), Param(ws), Param(task_id)}));
      mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTask, DomainOperation::Upsert, ws,
                                                 task_id, std::nullopt, revision));
    }
  } else {
    // A new task goes to the end: order 0 in a workspace without live tasks, or 4 if the highest
    // is 3.
    OSTREL_TRY_ASSIGN(auto order_row, conn.query_one("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM ssh_task WHERE "
                                                     "workspace_id = ?1 AND deleted_at IS NULL",
                                                     {Param(ws)}));
    OSTREL_TRY_ASSIGN(auto sort_order, order_row->i64(std::size_t{0}));
    OSTREL_TRY(
        conn.execute("INSERT INTO ssh_task (id, workspace_id, name, description, sort_order, created_at, "
                     "updated_at, deleted_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, NULL, 1)",
                     {Param(task_id), Param(ws), Param(name), Param(description), Param(sort_order), Param(now)}));
    // Revision 1 is the value the INSERT above has just stored.
    mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTask, DomainOperation::Upsert, ws, task_id,
                                               std::nullopt, 1));
  }
  // Marks the live steps as deleted, and the loop below clears the mark on those that are kept.
  // This way two live rows never share a position: when steps A and B swap places, B takes
  // position 0 while A is still marked deleted. The revision isn't raised here, as this state is
  // only temporary for kept steps.
  OSTREL_TRY(conn.execute("UPDATE ssh_task_step SET deleted_at = ?1 WHERE workspace_id = ?2 AND task_id = ?3 AND "
                          "deleted_at IS NULL",
                          {Param(now), Param(ws), Param(task_id)}));
  for (const auto& step : steps) {
    assert(step.id && step.config_version);  // step ids and config versions are assigned before persistence
    // Canonical text, so the stored form doesn't depend on how the caller laid out the JSON.
    const std::string config_text = core::json::to_canonical_string(step.config_json);
    auto it = existing.find(*step.id);
    if (it != existing.end()) {
      const auto& e = it->second;
      // Parsed so that the configs are compared as JSON values; a difference in spacing alone is
      // not a change.
      OSTREL_TRY_ASSIGN(auto stored, task::parse_stored_step_config(e.config_json));
      // Uses deleted_at from before the bulk mark. A step that was already deleted before this
      // save therefore counts as changed and gets a new revision when it comes back.
      const bool unchanged = !e.deleted_at && e.name == step.name && e.step_type == step.step_type &&
                             e.position == step.position && e.enabled == step.enabled &&
                             e.config_version == *step.config_version && stored == step.config_json;
      // Takes back the mark without touching revision or updated_at, so a step that didn't change
      // yields no mutation.
      if (unchanged) {
        OSTREL_TRY(conn.execute("UPDATE ssh_task_step SET deleted_at = NULL WHERE workspace_id = ?1 AND task_id = "
                                "?2 AND id = ?3",
                                {Param(ws), Param(task_id), Param(*step.id)}));
        continue;
      }
      // Covers changed steps and ones brought back from deletion. The config version is not in the
      // SET list, since the check above holds it to the stored value, and created_at keeps the
      // time of the first insert.
      OSTREL_TRY_ASSIGN(auto revision,
                        returning_revision(
                            conn,
                            "UPDATE ssh_task_step SET name = ?1, step_type = ?2, position = ?3, "
                            "enabled = ?4, config_json = ?5, updated_at = ?6, deleted_at = NULL, "
                            "revision = revision + 1 WHERE workspace_id = ?7 AND task_id = ?8 AND id = "
                            "?9 RETURNING revision",
                            {Param(step.name), Param(step.step_type), Param(step.position), Param(step.enabled ? 1 : 0),
                             Param(config_text), Param(now), Param(ws), Param(task_id), Param(*step.id)}));
      mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTaskStep, DomainOperation::Upsert, ws,
                                                 *step.id, task_id, revision));
    } else {
      OSTREL_TRY(conn.execute(
          "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, "
          "enabled, config_version, config_json, created_at, updated_at, deleted_at, revision) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, NULL, 1)",
          {Param(*step.id), Param(ws), Param(task_id), Param(step.name), Param(step.step_type), Param(step.position),
           Param(step.enabled ? 1 : 0), Param(*step.config_version), Param(config_text), Param(now)}));
      mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTaskStep, DomainOperation::Upsert, ws,
                                                 *step.id, task_id, 1));
    }
  }
  // Steps left out of the input were marked by the bulk UPDATE, so they need just the higher
  // revision and a Delete mutation. The map is unordered, so the order of these mutations isn't
  // fixed.
  for (const auto& [id, e] : existing) {
    // A step deleted before this save was reported then; passing it over avoids a second Delete
    // and another revision.
    if (e.deleted_at || seen.contains(id)) continue;
    OSTREL_TRY_ASSIGN(auto revision, returning_revision(conn,
                                                        "UPDATE ssh_task_step SET updated_at = ?1, revision = revision "
                                                        "+ 1 WHERE workspace_id = ?2 AND task_id = ?3 AND id = ?4 "
                                                        "RETURNING revision",
                                                        {Param(now), Param(ws), Param(task_id), Param(id)}));
    mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTaskStep, DomainOperation::Delete, ws, id,
                                               task_id, revision));
  }
  // An existing binding is updated even without a default, which is how a default gets cleared to
  // NULL. A task with neither gets no row. The IS comparison also treats two NULLs as equal, so
  // updated_at moves only when the default really changes. On conflict last_used_connection_id is
  // kept, and no mutation is recorded for the binding.
  if (input.default_connection_id || binding_exists != 0) {
    OSTREL_TRY(conn.execute(
        "INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, last_used_connection_id, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, ?4) ON CONFLICT(task_id) DO UPDATE SET "
        "default_connection_id = excluded.default_connection_id, updated_at = CASE WHEN default_connection_id IS "
        "excluded.default_connection_id THEN updated_at ELSE excluded.updated_at END",
        {Param(task_id), Param(ws), Param(input.default_connection_id), Param(now)}));
  }
  // Read back through the same connection, so the caller gets the normalized names, positions and
  // configs as stored.
  OSTREL_TRY_ASSIGN(auto detail, get_task_on(conn, ws, task_id));
  return DomainCommandResult<SshTaskDetail>{std::move(detail), std::move(mutations)};
}

// Soft-deletes the task and its steps, but removes the binding and the runs for good. It returns
// the log paths and leaves the files alone, because the deletes on this connection may still be
// rolled back. The caller removes the files afterwards.
Result<DomainCommandResult<std::vector<std::filesystem::path>>> SshService::delete_task_on(
    core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
    std::string_view task_id) const {
  // Called for its error: a task that is unknown or already deleted stops here with not found.
  OSTREL_TRY(get_task_on(conn, workspace_id, task_id));
  // A row left "running" by a process that stopped must not block the delete forever.
  OSTREL_TRY(fail_orphaned_task_runs_on(conn, workspace_id, task_id));
  OSTREL_TRY_ASSIGN(auto running, conn.query_one("SELECT COUNT(*) FROM ssh_task_run WHERE workspace_id = ?1 AND "
                                                 "task_id = ?2 AND status = 'running'",
                                                 {Param(workspace_id), Param(task_id)}));
  OSTREL_TRY_ASSIGN(auto count, running->i64(std::size_t{0}));
  // What is still "running" after the orphan sweep belongs to a live run, so the delete is
  // refused.
  if (count > 0) return fail(AppError::validation("cannot delete an SSH task while it is running"));
  // Collected before the run rows are deleted, since the paths can't be found afterwards.
  OSTREL_TRY_ASSIGN(auto path_rows, conn.query("SELECT log_path FROM ssh_task_run WHERE workspace_id = ?1 AND "
                                               "task_id = ?2",
                                               {Param(workspace_id), Param(task_id)}));
  std::vector<std::filesystem::path> paths;
  for (const auto& row : path_rows) {
    OSTREL_TRY_ASSIGN(auto path, row.text("log_path"));
    paths.emplace_back(std::move(path));
  }
  const std::string now = core::time::now_rfc3339();
  // One `now` is used for the steps and the task, so both carry the same deletion time.
  OSTREL_TRY_ASSIGN(auto mutations, task::domain::delete_task_steps_on(conn, context, workspace_id, task_id, now));
  OSTREL_TRY(conn.execute("DELETE FROM ssh_task_local_binding WHERE workspace_id = ?1 AND task_id = ?2",
                          {Param(workspace_id), Param(task_id)}));
  OSTREL_TRY(conn.execute("DELETE FROM ssh_task_run WHERE workspace_id = ?1 AND task_id = ?2",
                          {Param(workspace_id), Param(task_id)}));
  // The row stays as a tombstone with a higher revision, which task_snapshot can still read.
  OSTREL_TRY_ASSIGN(auto revision, returning_revision(conn,
                                                      "UPDATE ssh_task SET deleted_at = ?1, updated_at = ?1, revision "
                                                      "= revision + 1 WHERE workspace_id = ?2 AND id = ?3 AND "
                                                      "deleted_at IS NULL RETURNING revision",
                                                      {Param(now), Param(workspace_id), Param(task_id)}));
  // Added last, so the step mutations come before that of their task.
  mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTask, DomainOperation::Delete, workspace_id,
                                             task_id, std::nullopt, revision));
  return DomainCommandResult<std::vector<std::filesystem::path>>{std::move(paths), std::move(mutations)};
}

// Builds a save input from the stored task and sends it through save_task_on, so the copy obeys
// the same rules as any new task. Neither the task nor its steps carry an id, which makes the save
// create new ones.
Result<DomainCommandResult<SshTaskDetail>> SshService::duplicate_task_on(core::sqlite::Connection& conn,
                                                                         const CommandContext& context,
                                                                         std::string_view workspace_id,
                                                                         std::string_view task_id) {
  OSTREL_TRY_ASSIGN(auto source, get_task_on(conn, workspace_id, task_id));
  core::models::SshTaskSaveInput input;
  input.workspace_id = std::string(workspace_id);
  // The suffix adds 5 characters to a limit of 128, so a source name longer than 123 characters
  // makes the save fail validation.
  input.name = source.task.name + " Copy";
  input.description = source.task.description;
  // Only the default connection is carried over; the copy starts without a last used one.
  if (source.local_binding) input.default_connection_id = source.local_binding->default_connection_id;
  for (auto& step : source.steps) {
    core::models::SshTaskStepInput s;
    s.name = std::move(step.name);
    s.step_type = std::move(step.step_type);
    s.position = step.position;
    s.enabled = step.enabled;
    s.config_version = step.config_version;
    s.config_json = std::move(step.config_json);
    input.steps.push_back(std::move(s));
  }
  return save_task_on(conn, context, std::move(input));
}

// Sets the order of a workspace's tasks from a full list of their ids. A list that leaves out a
// live task, or names one that isn't live, is refused before anything is written.
Result<DomainCommandResult<std::vector<SshTask>>> SshService::reorder_tasks_on(
    core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
    const std::vector<std::string>& task_ids) {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  for (const auto& id : task_ids) OSTREL_TRY(task::validate_task_id(id));
  const std::set<std::string> requested(task_ids.begin(), task_ids.end());
  // The set drops repeats, so a smaller size means that an id was given twice.
  if (requested.size() < task_ids.size()) {
    return fail(AppError::validation("SSH task reorder cannot contain duplicate task ids"));
  }
  OSTREL_TRY_ASSIGN(auto rows, conn.query("SELECT id, sort_order FROM ssh_task WHERE workspace_id = ?1 AND "
                                          "deleted_at IS NULL",
                                          {Param(workspace_id)}));
  std::map<std::string, std::int64_t> stored;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto id, row.text("id"));
    OSTREL_TRY_ASSIGN(auto order, row.i64("sort_order"));
    stored.emplace(std::move(id), order);
  }
  // Equal sizes plus every requested id being stored means that the two sets are the same.
  const bool same =
      stored.size() == requested.size() &&
      std::all_of(requested.begin(), requested.end(), [&](const auto& id) { return stored.contains(id); });
  if (!same) {
    return fail(AppError::validation("SSH task reorder must contain every active task in the workspace exactly once"));
  }
  std::vector<DomainMutation> mutations;
  for (std::size_t i = 0; i < task_ids.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    // Only tasks that move are written. With A, B, C stored at 0, 1, 2 and a request for A, C, B,
    // task A is skipped while C gets 1 and B gets 2, which gives two mutations. The lookup with []
    // can't add an entry, because the check above has shown that each id is present.
    if (stored[task_ids[i]] == index) continue;
    // Raises the revision but leaves updated_at alone, so moving a task doesn't make it look
    // edited.
    OSTREL_TRY_ASSIGN(auto revision, returning_revision(conn,
                                                        "UPDATE ssh_task SET sort_order = ?1, revision = revision + 1 "
                                                        "WHERE workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL "
                                                        "RETURNING revision",
                                                        {Param(index), Param(workspace_id), Param(task_ids[i])}));
    mutations.push_back(task::domain::mutation(context, DomainEntityType::SshTask, DomainOperation::Upsert,
                                               workspace_id, task_ids[i], std::nullopt, revision));
  }
  // Read again after the updates, so the returned tasks come in the new order.
  OSTREL_TRY_ASSIGN(auto tasks, list_tasks_on(conn, workspace_id));
  return DomainCommandResult<std::vector<SshTask>>{std::move(tasks), std::move(mutations)};
}

}  // namespace ostrel::ssh
