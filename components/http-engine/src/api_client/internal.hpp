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

inline std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace ostrel::http::detail
