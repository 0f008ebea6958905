// Indexes, foreign keys and DDL of a SQLite table or view, from its pragmas and the stored
// CREATE texts.
#include <algorithm>
#include <map>
#include <utility>

#include "catalog.hpp"
#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_columns.hpp"
#include "ostrel/db/table_structure.hpp"

namespace ostrel::db::sqlite {

namespace {

std::string pragma(std::string_view name, std::string_view argument) {
  return "PRAGMA " + std::string(name) + "(" + sql::quote_identifier(argument) + ")";
}

// The index's columns in order; a position on an expression has no name and is listed as
// "expression".
Result<std::vector<std::string>> index_columns(const DriverPool& pool, std::string_view index,
                                               const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows, fetch_named_rows(pool, pragma("index_info", index), cancel));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto name, row.opt_text("name"));
    out.push_back(name ? std::move(*name) : "expression");
  }
  return out;
}

// The primary-key columns of `table` in key order (none when it has no declared key).
Result<std::vector<std::string>> primary_key_columns(const DriverPool& pool, std::string_view table,
                                                     const core::CancelToken& cancel) {
  // table_info gives `pk` as 0 for a column outside the key and otherwise as its place in the key,
  // counted from 1.
  OSTREL_TRY_ASSIGN(auto rows, fetch_named_rows(pool, pragma("table_info", table), cancel));
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto pk, row.i64("pk"));
    if (pk <= 0) continue;
    OSTREL_TRY_ASSIGN(auto name, row.text("name"));
    keyed.emplace_back(pk, std::move(name));
  }
  // The rows come in table order, which can differ from key order. Pairs compare by number first:
  // for PRIMARY KEY (b, a) the rows a=2, b=1 become b, a.
  std::ranges::sort(keyed);
  std::vector<std::string> out;
  for (auto& [pk, name] : keyed) out.push_back(std::move(name));
  return out;
}

}  // namespace

Result<std::vector<DatabaseIndex>> sqlite_indexes(const DriverPool& pool, std::string_view table,
                                                  const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto list, fetch_named_rows(pool, pragma("index_list", table), cancel));
  std::vector<DatabaseIndex> out;
  out.reserve(list.size());
  for (const auto& row : list) {
    DatabaseIndex index;
    OSTREL_TRY_ASSIGN(index.name, row.text("name"));
    OSTREL_TRY_ASSIGN(auto unique, row.i64("unique"));
    // Not unwrapped with the macro: if the origin cannot be read, the index is still listed, just
    // not as primary.
    auto origin = row.text("origin");
    index.unique = unique != 0;
    index.primary = origin && *origin == "pk";
    OSTREL_TRY_ASSIGN(index.columns, index_columns(pool, index.name, cancel));
    out.push_back(std::move(index));
  }
  return out;
}

Result<std::vector<DatabaseForeignKey>> sqlite_foreign_keys(const DriverPool& pool, std::string_view table,
                                                            const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows, fetch_named_rows(pool, pragma("foreign_key_list", table), cancel));
  const std::string prefix = "fk_" + std::string(core::text::trim(table)) + "_";
  std::vector<std::pair<std::int64_t, DatabaseForeignKey>> keys;
  // Primary keys already read, by parent table, so a composite key or several keys to one parent
  // need a single table_info read.
  std::map<std::string, std::vector<std::string>> parent_keys;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto id, row.i64("id"));
    OSTREL_TRY_ASSIGN(auto seq, row.i64("seq"));
    OSTREL_TRY_ASSIGN(auto parent, row.text("table"));
    OSTREL_TRY_ASSIGN(auto from, row.text("from"));
    OSTREL_TRY_ASSIGN(auto to, row.opt_text("to"));
    if (!to) {
      // A key without parent columns refers to the parent's primary key.
      auto known = parent_keys.find(parent);
      if (known == parent_keys.end()) {
        OSTREL_TRY_ASSIGN(auto pk, primary_key_columns(pool, parent, cancel));
        known = parent_keys.emplace(parent, std::move(pk)).first;
      }
      // `seq` counts from 0 and is used as the index into the parent's key. With a parent key (a,
      // b), seq 1 means b, and seq 2 is an error instead of a read past the end. A parent without
      // a declared key fails at seq 0.
      if (seq < 0 || static_cast<std::size_t>(seq) >= known->second.size()) {
        return fail(AppError::database("foreign key " + prefix + std::to_string(id) + " refers to the primary key of " +
                                       parent + ", which has no column at position " + std::to_string(seq)));
      }
      to = known->second[static_cast<std::size_t>(seq)];
    }
    auto it = std::ranges::find_if(keys, [&](const auto& k) { return k.first == id; });
    if (it != keys.end()) {
      // Both lists grow together, so equal positions in them always form a pair.
      it->second.columns.push_back(std::move(from));
      it->second.referenced_columns.push_back(std::move(*to));
    } else {
      // `parent` is moved only now, after the cache look-up and the error text that need it.
      keys.emplace_back(
          id, DatabaseForeignKey{prefix + std::to_string(id), {std::move(from)}, std::move(parent), {std::move(*to)}});
    }
  }
  std::vector<DatabaseForeignKey> out;
  out.reserve(keys.size());
  for (auto& [id, key] : keys) out.push_back(std::move(key));
  return out;
}

// Joins the stored CREATE text with those of the table's indexes, one statement per line, each
// closed by a semicolon. An object that is not found, or has no stored text, gives an empty
// optional rather than an error.
Result<std::optional<std::string>> sqlite_ddl(const DriverPool& pool, std::string_view table,
                                              const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto own, catalog::fetch(pool, "SELECT sql FROM sqlite_master WHERE name = ?1 LIMIT 1",
                                             {std::string(table)}, cancel));
  if (own.rows.empty()) return std::optional<std::string>();
  OSTREL_TRY_ASSIGN(auto text, catalog::opt_text(own.rows.front(), 0, "sql"));
  if (!text) return std::optional<std::string>();
  std::string ddl = std::move(*text);
  const std::string_view trimmed = core::text::trim_end(ddl);
  // Trailing white space is ignored in the test but kept in the text. `trimmed` is a view into
  // `ddl`, so it must not be used once the append has changed the string.
  if (trimmed.empty() || trimmed.back() != ';') ddl += ';';

  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY constraints have NULL here and are
  // left out; the CREATE TABLE text already implies them.
  OSTREL_TRY_ASSIGN(auto indexes, catalog::fetch(pool,
                                                 "SELECT sql FROM sqlite_master WHERE type = 'index'"
                                                 " AND tbl_name = ?1 AND sql IS NOT NULL ORDER BY name",
                                                 {std::string(table)}, cancel));
  for (const auto& row : indexes.rows) {
    OSTREL_TRY_ASSIGN(auto index_sql, catalog::text(row, 0, "sql"));
    std::string_view statement = index_sql;
    while (!statement.empty() && statement.back() == ';') statement.remove_suffix(1);
    // The statement has lost its own semicolons by now, so adding one gives exactly one, whether
    // the stored text ended with none or with two.
    ddl += "\n";
    ddl += statement;
    ddl += ";";
  }
  return std::optional<std::string>(std::move(ddl));
}

}  // namespace ostrel::db::sqlite
