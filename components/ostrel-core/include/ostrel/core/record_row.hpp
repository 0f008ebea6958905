// The row form of a described record (ostrel/core/record.hpp): each field in the row is
// read from its column (the key in snake case unless the field names one), in field order, with the Row reader of its
// C++ type; the first column that is missing or does not decode fails the row with the Row reader's error.
//
// The row is an sqlite::Row or any row type with the same readers by column name (text, opt_text, i64, boolean...,
// each returning Result): the database engine's catalogue rows are read the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::record {

namespace detail {

// ---------------------------------------------------------------- narrower columns

// A nullable integer column that must fit a signed 32-bit integer.
template <class RowT>
Result<std::optional<std::int32_t>> opt_i32_column(const RowT& row, std::string_view column) {
  auto v = row.opt_i64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::int32_t>();
  if (**v < INT32_MIN || **v > INT32_MAX)
    return std::unexpected(AppError::database(
        fmt::format("error occurred while decoding column \"{}\": integer `{}` does not fit in i32", column, **v)));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
}

template <class M, class RowT>
Result<M> column_value(const RowT& row, std::string_view column) {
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
  } else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) {
    return opt_i32_column(row, column);
  } else {
    static_assert(sizeof(M) == 0, "no row reader for this member type");
  }
}

// "workspaceId" -> "workspace_id".
inline std::string snake_case(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The column of every field, in field order ("" for a field not in the row), worked out once.
template <class T>
const std::vector<std::string>& row_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for_each_field(description_of<T>(), [&](const auto& f) {
      out.push_back(!f.in_row ? std::string() : f.column.empty() ? snake_case(f.key) : std::string(f.column));
    });
    return out;
  }();
  return columns;
}

}  // namespace detail

template <class T>
concept ReadsRows = Described<T> && has(description_of<T>().forms, Forms::Row);

template <ReadsRows T, class RowT = sqlite::Row>
Result<T> read_row(const RowT& row) {
  T out{};
  std::optional<AppError> error;
  const std::vector<std::string>& columns = detail::row_columns<T>();
  std::size_t i = 0;
  for_each_field(description_of<T>(), [&](const auto& f) {
    const std::string& column = columns[i++];
    if (error || column.empty()) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    auto value = detail::column_value<M>(row, column);
    if (!value) {
      error = std::move(value.error());
      return;
    }
    out.*(f.member) = std::move(*value);
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Every row read by read_row, in order; the first bad row fails the list with its error.
template <ReadsRows T, class RowT>
Result<std::vector<T>> read_rows(const std::vector<RowT>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const RowT& row : rows) {
    OSTREL_TRY_ASSIGN(T item, read_row<T>(row));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace ostrel::core::record
