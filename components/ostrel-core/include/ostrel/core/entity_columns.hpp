// The SQL of a stored row's fields, from a walk over a view (OSTREL_ENTITY_WALK in
// ostrel/core/entity.hpp): the column lists of an insert, an update's assignments, the values
// bound for them in the same order, and the comparison of a stored row with new values.
//
// A field is in the kind's own table when its line lists the walk's tag (`Table::Kind`), else
// in the shared one (`Table::Shared`). The statements use `?` placeholders: the values bind in
// the order the columns stand, and the statement's other values follow in its text's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/entity.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::entity {

// A field as a walk (OSTREL_ENTITY_WALK) names it: its column, and whether it is in the
// kind's own table (its line lists the walk's tag).
struct Column {
  const char* name;
  bool tagged;
};

enum class Table : std::uint8_t { Shared, Kind };

namespace detail {
inline bool in(Table table, const Column& column) noexcept { return column.tagged == (table == Table::Kind); }
}  // namespace detail

// The columns of `table` in the walk's order, each after `alias`: "name, host, port".
template <class Walk>
std::string column_list(Table table, std::string_view alias = {}) {
  std::string out;
  Walk::each([&](const Column& column) {
    if (!detail::in(table, column)) return;
    if (!out.empty()) out += ", ";
    out.append(alias).append(column.name);
  });
  return out;
}

// As many `?` as the columns of `table`: "?, ?, ?".
template <class Walk>
std::string placeholders(Table table) {
  std::string out;
  Walk::each([&](const Column& column) {
    if (!detail::in(table, column)) return;
    out += out.empty() ? "?" : ", ?";
  });
  return out;
}

// The assignments of an update of `table`: "name = ?, host = ?, port = ?".
template <class Walk>
std::string assignments(Table table) {
  std::string out;
  Walk::each([&](const Column& column) {
    if (!detail::in(table, column)) return;
    if (!out.empty()) out += ", ";
    out.append(column.name).append(" = ?");
  });
  return out;
}

// Appends the values of `table`'s columns in `s`, in the order of column_list.
template <class Walk, class S>
void append_values(std::vector<sqlite::Param>& out, Table table, const S& s) {
  Walk::each(
      [&](const Column& column, const auto& value) {
        if (detail::in(table, column)) out.emplace_back(value);
      },
      s);
}

// True when a field of the walk's view, in either table, differs between `stored` (a row as
// read, whose nullable columns may be optional) and `next` (the values to write): every field
// is compared, so a field added to the view is compared too.
template <class Walk, class Stored, class Next>
bool differs(const Stored& stored, const Next& next) {
  bool out = false;
  Walk::each([&](const Column&, const auto& was, const auto& will) { out = out || !(was == will); }, stored, next);
  return out;
}

}  // namespace ostrel::core::entity
