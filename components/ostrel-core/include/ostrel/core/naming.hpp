// Unique names for imported items.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/core/app_error.hpp"

namespace ostrel::core::naming {

// The name an imported item gets among `existing_names`: the base unchanged when no name
// equals it under ASCII case-insensitive comparison, else the first free of
// "<base> (Copy 1)", "<base> (Copy 2)", ..., with the base cut (on character boundaries)
// so that the whole name keeps within `limit` characters (Unicode scalar values).
// Fails with Validation "name must be {limit} characters or fewer" when the base is too long
// or the suffix alone does not fit.
Result<std::string> import_copy_name(std::string_view base, const std::vector<std::string_view>& existing_names,
                                     std::size_t limit);

// The same over any range of existing items, whose names are read through `proj`
// (for example `&Collection::name`).
template <std::ranges::input_range R, class Proj = std::identity>
requires(!std::same_as<std::remove_cvref_t<R>, std::vector<std::string_view>> ||
         !std::same_as<Proj, std::identity>) Result<std::string> import_copy_name(std::string_view base, R&& existing,
                                                                                  std::size_t limit, Proj proj = {}) {
  std::vector<std::string_view> names;
  if constexpr (std::ranges::sized_range<R>) names.reserve(std::ranges::size(existing));
  for (auto&& item : existing) names.emplace_back(std::string_view(std::invoke(proj, item)));
  return import_copy_name(base, names, limit);
}

}  // namespace ostrel::core::naming
