// The row form of a described record (ostrel/core/record.hpp): each field with a column is
// read from the row by name, in field order, with the Row reader of its C++ type; the first
// column that is missing or does not decode fails the row with the Row reader's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::record {

namespace detail {

template <class M>
Result<M> column_value(const sqlite::Row& row, std::string_view column) {
  if constexpr (std::is_same_v<M, std::string>) {
    return row.text(column);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return row.opt_text(column);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return row.i64(column);
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    return row.opt_i64(column);
  } else if constexpr (std::is_same_v<M, bool>) {
    return row.boolean(column);
  } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
    return row.opt_boolean(column);
  } else {
    static_assert(sizeof(M) == 0, "no row reader for this member type");
  }
}

}  // namespace detail

template <Described T>
requires(has(description_of<T>().forms, Forms::Row)) Result<T> read_row(const sqlite::Row& row) {
  T out{};
  std::optional<AppError> error;
  for_each_field(description_of<T>(), [&](const auto& f) {
    if (error || f.column.empty()) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    auto value = detail::column_value<M>(row, f.column);
    if (!value) {
      error = std::move(value.error());
      return;
    }
    out.*(f.member) = std::move(*value);
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace ostrel::core::record
