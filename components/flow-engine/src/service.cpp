// FlowService: the service object and the stored flow definitions.
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/flow/validation.hpp"

namespace ostrel::flow {

using core::models::flow::FlowDefinition;
using core::models::flow::FlowSummary;
using core::sqlite::Row;

namespace {

// The workspace is part of the key looked up, so a flow id from another workspace is simply not
// found.
constexpr std::string_view kGetDefinitionSql =
    "SELECT definition_json FROM flow_definitions WHERE workspace_id = ? AND id = ?";
constexpr std::string_view kListSql =
    "SELECT definition_json FROM flow_definitions WHERE workspace_id = ? ORDER BY updated_at DESC";
// Takes the name out of the JSON inside SQLite, so listing summaries does not load and parse whole
// definitions.
constexpr std::string_view kListSummariesSql =
    "SELECT id, workspace_id, revision, json_extract(definition_json, '$.name') AS name FROM flow_definitions "
    "WHERE workspace_id = ? ORDER BY updated_at DESC";
// The last condition makes the update optimistic: it applies only while the row still has the
// revision the caller started from.
constexpr std::string_view kUpdateSql =
    "UPDATE flow_definitions SET revision = ?, definition_json = ?, updated_at = ? WHERE workspace_id = ? AND id = ? "
    "AND revision = ?";
constexpr std::string_view kInsertDefinitionSql =
    "INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteAtRevisionSql =
    "DELETE FROM flow_definitions WHERE workspace_id = ? AND id = ? AND revision = ?";
// Ordered by id rather than by time, so saving a flow does not move it within an export.
constexpr std::string_view kExportSql =
    "SELECT definition_json FROM flow_definitions WHERE workspace_id = ? ORDER BY id";
constexpr std::string_view kImportSql =
    "INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES (?, ?, 1, ?, ?)";

// Parses every definition_json of the rows in order; the first bad text fails them all.
Result<std::vector<FlowDefinition>> definitions_of(const std::vector<Row>& rows) {
  std::vector<FlowDefinition> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string text, row.text("definition_json"));
    OSTREL_TRY_ASSIGN(FlowDefinition definition, FlowDefinition::deserialize(text));
    out.push_back(std::move(definition));
  }
  return out;
}

// Validation, then the inline-secret rule: a definition is stored only when redaction
// would leave it unchanged.
Status check_storable(const FlowDefinition& definition) {
  OSTREL_TRY(validation::validate(definition));
  const core::json::Value value = definition.to_value();
  // Redaction works in place, so it gets a copy and the untouched value stays for the comparison.
  core::json::Value redacted = value;
  expression::redact_definition(redacted);
  // Any difference means redaction found something to replace. The definition is refused rather
  // than stored in redacted form, so the caller learns that nothing was saved.
  if (!(redacted == value)) return fail(expression::invalid("FLOW_INLINE_SECRET_NOT_ALLOWED"));
  return {};
}

}  // namespace

// Takes no persistence context: a service built from an existing pool and clock, as
// run_at_revision does for each run, collects its secret values apart from the service that made
// it.
FlowService::FlowService(ostrel::storage::LocalDb pool, FlowClock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

// An empty clock means the system clock; a supplied one governs the timestamps and the lease
// cutoff alike.
std::chrono::system_clock::time_point FlowService::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// The result comes wholly from definition_json, including the revision that run_at_revision
// compares with the expected one.
Result<FlowDefinition> FlowService::get(std::string_view workspace_id, std::string_view flow_id) const {
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one(kGetDefinitionSql, {Param(workspace_id), Param(flow_id)}));
  if (!row) return fail(AppError::not_found("flow"));
  OSTREL_TRY_ASSIGN(std::string text, row->text("definition_json"));
  return FlowDefinition::deserialize(text);
}

Result<std::vector<FlowDefinition>> FlowService::list(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto rows, pool_.query(kListSql, {Param(workspace_id)}));
  return definitions_of(rows);
}

Result<std::vector<FlowSummary>> FlowService::list_summaries(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto rows, pool_.query(kListSummariesSql, {Param(workspace_id)}));
  return core::record::read_rows<FlowSummary>(rows);
}

// Creates a flow when the id is empty and otherwise updates the existing one. Returns the
// definition as stored, with its new id or revision, which the caller needs for its next save.
Result<FlowDefinition> FlowService::save(FlowDefinition definition) const {
  OSTREL_TRY(check_storable(definition));
  const std::string now_text = core::time::format_rfc3339_utc(now());
  if (!definition.id.empty()) {
    const std::int64_t expected = definition.revision;
    // Raised before serializing, so the JSON text and the revision column carry the same number.
    // Saving at revision 4 writes 5 where the row still has 4; a second caller also holding 4 then
    // changes no row and gets the conflict.
    definition.revision = expected + 1;
    const std::string text = definition.serialize();
    OSTREL_TRY_ASSIGN(std::int64_t changed, pool_.execute(kUpdateSql, {Param(definition.revision), Param(text),
                                                                       Param(now_text), Param(definition.workspace_id),
                                                                       Param(definition.id), Param(expected)}));
    // Also the result when no such flow exists in the workspace: an id supplied by the caller does
    // not create a row here.
    if (changed != 1) return fail(expression::invalid("FLOW_REVISION_CONFLICT"));
    return definition;
  }
  definition.id = core::id::new_id();
  // Whatever revision the caller passed is replaced, so a new flow starts at 1.
  definition.revision = 1;
  const std::string text = definition.serialize();
  OSTREL_TRY(pool_.execute(kInsertDefinitionSql, {Param(definition.id), Param(definition.workspace_id), Param(1),
                                                  Param(text), Param(now_text)}));
  return definition;
}

// Deletes only the revision the caller has seen. A flow already gone and a flow saved since then
// both change no row and give the same conflict.
Status FlowService::delete_at_revision(std::string_view workspace_id, std::string_view flow_id,
                                       std::int64_t expected_revision) const {
  OSTREL_TRY_ASSIGN(std::int64_t changed, pool_.execute(kDeleteAtRevisionSql, {Param(workspace_id), Param(flow_id),
                                                                               Param(expected_revision)}));
  if (changed != 1) return fail(expression::invalid("FLOW_REVISION_CONFLICT"));
  return {};
}

// Reads on the caller's connection instead of the pool, so it sees the state of any transaction
// open there.
Result<std::vector<FlowDefinition>> FlowService::export_definitions_on(core::sqlite::Connection& conn,
                                                                       std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto rows, conn.query(kExportSql, {Param(workspace_id)}));
  return definitions_of(rows);
}

// Applies the same rules as save but keeps the definition's own id. It is a plain insert on the
// caller's connection, so it does not overwrite an existing flow, and it commits or rolls back
// with any transaction the caller has open.
Status FlowService::import_definition_on(core::sqlite::Connection& conn, const FlowDefinition& definition) const {
  OSTREL_TRY(check_storable(definition));
  OSTREL_TRY(conn.execute(kImportSql, {Param(definition.id), Param(definition.workspace_id),
                                       Param(definition.serialize()), Param(core::time::format_rfc3339_utc(now()))}));
  return {};
}

}  // namespace ostrel::flow
