// Shared internals of the collection store sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"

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

inline std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace ostrel::http::detail
