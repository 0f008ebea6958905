// Shared internals of the collection store sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::http::detail {

// The Changed outcome with the revision the statement returned.
inline core::Result<core::domain::ExternalMaterialization> changed_outcome(core::Result<std::int64_t> revision) {
  if (!revision) return core::fail(std::move(revision).error());
  return core::domain::ExternalMaterialization::changed(*revision);
}

// Renames the live row `id` of `table` in the workspace, marks it pending for sync and
// returns its new revision.
inline core::Result<std::int64_t> rename_on(core::sqlite::Connection& conn, std::string_view table,
                                            std::string_view workspace_id, std::string_view id, std::string_view name,
                                            std::string_view now) {
  return core::sqlite::required_revision(
      conn.query_one("UPDATE " + std::string(table) +
                         " SET name = ?1, updated_at = ?2, revision = revision + 1, sync_status = 'pending' "
                         "WHERE workspace_id = ?3 AND id = ?4 AND deleted_at IS NULL RETURNING revision",
                     {name, now, workspace_id, id}));
}

// The live collection exists, and so does the live folder `parent` when one is named, in that
// collection; `elsewhere` is the validation message for a folder of another collection.
inline core::Status validate_parent_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                       std::string_view collection_id, const std::optional<std::string>& parent,
                                       std::string_view elsewhere) {
  OSTREL_TRY(domain::collection_on(conn, workspace_id, collection_id, false));
  if (parent) {
    OSTREL_TRY_ASSIGN(auto parent_row, domain::folder_on(conn, workspace_id, *parent, false));
    if (parent_row.collection_id != collection_id) {
      return core::fail(core::AppError::validation(std::string(elsewhere)));
    }
  }
  return {};
}

// The ids of the rows, in order.
template <class Row>
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// Gives each of `ids` (a permutation of the siblings' ids) its position as the sort order in
// `table`, marks the rows it changes pending for sync, and returns their Upserts under
// `parent_entity`. A row already at its position is left alone.
template <class Row>
core::Result<std::vector<core::domain::DomainMutation>> reorder_on(
    core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view table,
    core::domain::DomainEntityType type, std::string_view workspace_id, std::string_view parent_entity,
    const std::vector<Row>& siblings, const std::vector<std::string>& ids, std::string_view now) {
  const std::string sql = "UPDATE " + std::string(table) +
                          " SET sort_order = ?1, updated_at = ?2, revision = revision + 1, sync_status = 'pending' "
                          "WHERE workspace_id = ?3 AND id = ?4 AND deleted_at IS NULL RETURNING revision";
  std::vector<core::domain::DomainMutation> mutations;
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const auto& id = ids[position];
    auto sibling = std::find_if(siblings.begin(), siblings.end(), [&](const auto& row) { return row.id == id; });
    const auto order = static_cast<std::int64_t>(position);
    if (sibling->sort_order == order) continue;
    OSTREL_TRY_ASSIGN(auto revision,
                      core::sqlite::required_revision(conn.query_one(sql, {order, now, workspace_id, id})));
    mutations.push_back(core::domain::make_mutation(context, type, core::domain::DomainOperation::Upsert, workspace_id,
                                                    id, parent_entity, revision));
  }
  return mutations;
}

inline std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace ostrel::http::detail
