// Shared internals of the collection store sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::http::detail {

// A statement that had to return a row returned none.
inline core::AppError row_not_found() {
  return core::AppError::database("no rows returned by a query that expected to return at least one row");
}

// The revision column of the row a statement had to return.
inline core::Result<std::int64_t> required_revision(core::Result<std::optional<core::sqlite::Row>> row) {
  if (!row) return core::fail(std::move(row).error());
  if (!*row) return core::fail(row_not_found());
  return (*row)->i64("revision");
}

// The Changed outcome with the revision the statement returned.
inline core::Result<core::domain::ExternalMaterialization> changed_outcome(core::Result<std::int64_t> revision) {
  if (!revision) return core::fail(std::move(revision).error());
  return core::domain::ExternalMaterialization::changed(*revision);
}

inline std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace ostrel::http::detail
