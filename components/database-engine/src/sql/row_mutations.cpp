// Single-row edits: cell checks, the statement per driver, and DatabaseService::mutate_table_row.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core_names.hpp"
#include "drivers/text_forms.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/row_edit.hpp"
#include "ostrel/db/table_columns.hpp"
#include "schema/catalog.hpp"

namespace ostrel::db {

using core::models::DatabaseCellValue;
using core::models::DatabaseCellValueMode;
using core::models::DatabaseRowMutationInput;

namespace row_mutations {

core::Status validate_cells(std::string_view label, const std::vector<DatabaseCellValue>& cells, bool allow_default,
                            const ColumnsByName& columns) {
  std::set<std::string_view> seen;
  for (const auto& cell : cells) {
    if (core::text::trim(cell.column).empty() || !seen.insert(cell.column).second) {
      return fail(AppError::validation(fmt::format("{} contains an empty or duplicate column", label)));
    }
    auto column = columns.find(cell.column);
    if (column == columns.end()) return fail(AppError::validation("unknown table column: " + cell.column));
    if (label == "values" && column->second->generated && cell.mode != DatabaseCellValueMode::Default) {
      return fail(AppError::validation("generated column cannot be written: " + cell.column));
    }
    if (!allow_default && cell.mode == DatabaseCellValueMode::Default) {
      return fail(AppError::validation(fmt::format("DEFAULT is not valid in {}", label)));
    }
  }
  return {};
}

core::Status validate_mutation(std::string_view operation, const DatabaseRowMutationInput& input,
                               const std::vector<DatabaseTableColumn>& columns) {
  if (operation != "insert" && operation != "update" && operation != "delete") {
    return fail(AppError::validation(fmt::format("unsupported row operation: {}", operation)));
  }
  if (operation == "update" && input.values.empty()) {
    return fail(AppError::validation("update requires at least one column value"));
  }
  ColumnsByName by_name;
  for (const auto& c : columns) by_name[c.name] = &c;
  OSTREL_TRY(validate_cells("values", input.values, operation == "insert", by_name));
  OSTREL_TRY(validate_cells("primary key", input.primary_key, false, by_name));
  OSTREL_TRY(validate_cells("original values", input.original_values, false, by_name));
  if (operation == "insert") return {};
  std::set<std::string_view> key;
  for (const auto& c : columns) {
    if (c.primary_key) key.insert(c.name);
  }
  if (key.empty()) return fail(AppError::validation("update/delete requires a real table primary key"));
  std::set<std::string_view> given;
  for (const auto& cell : input.primary_key) given.insert(cell.column);
  if (given != key) return fail(AppError::validation("primary key columns do not match the table primary key"));
  return {};
}

std::optional<std::string> value(const DatabaseCellValue& cell) {
  if (cell.mode == DatabaseCellValueMode::Null) return std::nullopt;
  return cell.value;
}

namespace {

// The length N of a grid value "<binary N bytes>", the form binary cells are shown in.
std::optional<std::string> binary_length(const std::optional<std::string>& shown) {
  if (!shown) return std::nullopt;
  std::string_view v = *shown;
  if (!v.starts_with("<binary ") || !v.ends_with(" bytes>")) return std::nullopt;
  v = v.substr(8, v.size() - 8 - 7);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// PostgreSQL types without an equality operator (or, for the geometric ones, one that
// compares areas), and arrays of them, whose equality needs their elements': compared by
// their text form, which is the form the grid shows.
bool postgres_compared_as_text(std::string_view type) {
  const bool array = type.ends_with("[]");
  while (type.ends_with("[]")) type.remove_suffix(2);
  if (array && type == "json") return true;
  return one_of(type, {"xml", "jsonpath", "pg_snapshot", "txid_snapshot", "refcursor", "point", "line", "lseg", "path",
                       "polygon", "box", "circle"});
}

// A cell of a PostgreSQL "char" shows a byte outside ASCII as its Latin-1 character; the
// server reads a text as its first byte, or a backslash and three octal digits as that byte.
std::optional<std::string> internal_char_text(std::optional<std::string> shown) {
  if (!shown) return shown;
  const core::text::Decoded d = core::text::decode_front(*shown);
  if (d.valid && d.length == shown->size() && d.ch >= 0x80 && d.ch <= 0xFF) {
    return fmt::format("\\{:03o}", static_cast<unsigned>(d.ch));
  }
  return shown;
}

bool mysql_binary_type(std::string_view column_type) {
  const std::string t = core::text::ascii_lower(column_type);
  return t.starts_with("binary") || t.starts_with("varbinary") || t.ends_with("blob") ||
         one_of(t, {"geometry", "point", "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
                    "geometrycollection"});
}

// MySQL column types (information_schema's column_type) by their first word.
bool mysql_type_is(std::string_view column_type, std::string_view word) {
  const std::string t = core::text::ascii_lower(column_type);
  return t.starts_with(word) && (t.size() == word.size() || t[word.size()] == '(' || t[word.size()] == ' ');
}

bool sqlite_text_affinity(std::string_view declared) {
  const std::string t = core::text::ascii_upper(declared);
  return t.find("INT") == std::string::npos &&
         (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
          t.find("TEXT") != std::string::npos);
}

// SQLite converts a text operand to a number only for a column of numeric affinity; one
// whose declared type gives no affinity (none, or one naming BLOB) compares as stored.
bool sqlite_without_affinity(std::string_view declared) {
  const std::string t = core::text::ascii_upper(declared);
  if (t.find("INT") != std::string::npos || t.find("CHAR") != std::string::npos ||
      t.find("CLOB") != std::string::npos || t.find("TEXT") != std::string::npos) {
    return false;
  }
  return t.empty() || t.find("BLOB") != std::string::npos;
}

// REAL, NUMERIC or INTEGER affinity: the column turns a text that reads as a number into one.
bool sqlite_numeric_affinity(std::string_view declared) {
  return !sqlite_text_affinity(declared) && !sqlite_without_affinity(declared);
}

class Builder {
 public:
  Builder(DriverKind driver, const std::map<std::string, std::string, std::less<>>& types,
          const std::map<std::string, std::string, std::less<>>& compared_as)
      : driver_(driver), types_(types), compared_as_(compared_as) {}

  std::string quote(std::string_view name) const {
    return driver_ == DriverKind::Mysql ? sql::quote_mysql_identifier(name) : sql::quote_identifier(name);
  }

  // One bound value: its placeholder, on PostgreSQL cast from text to the column's type.
  core::Result<std::string> slot(const DatabaseCellValue& cell) {
    auto bound = bound_value(cell);
    auto type = types_.find(cell.column);
    // A MySQL FLOAT takes the text read as a double: one that names a float above the
    // double's range for it (the largest as shown, "340282350000000000000000000000000000000")
    // goes as the double holding that float.
    if (driver_ == DriverKind::Mysql && bound && type != types_.end() && mysql_type_is(type->second, "float")) {
      const auto single = parse_f32(*bound);
      const auto wide = parse_f64(*bound);
      if (single && std::isfinite(*single) &&
          (!wide || std::fabs(*wide) > static_cast<double>(std::numeric_limits<float>::max()))) {
        bound = format_f32_for_double_reader(*single);
      }
    }
    // The grid shows a stored infinity as "inf" or "-inf", which SQLite does not read as a
    // number: in a column that takes numbers from texts it goes as the infinity it shows.
    if (driver_ == DriverKind::Sqlite && bound && (*bound == "inf" || *bound == "-inf") && type != types_.end() &&
        sqlite_numeric_affinity(type->second)) {
      return bind_real(std::move(*bound));
    }
    params.push_back(bound ? SqlParam::text(std::move(*bound)) : SqlParam::null());
    if (driver_ == DriverKind::Mysql) {
      // A BIT column takes a text as its bytes: the number shown is written as a number.
      if (type != types_.end() && mysql_type_is(type->second, "bit")) return std::string("CAST(? AS UNSIGNED)");
      return std::string("?");
    }
    if (driver_ != DriverKind::Postgres) return std::string("?");
    if (type == types_.end()) return fail(AppError::validation("unknown table column: " + cell.column));
    return fmt::format("(${}::text::{})", params.size(), type->second);
  }

  // The new value of an SQLite cell in an update. The grid shows a value by its text alone
  // (REAL 100000.0 as "100000", TEXT 'inf' as "inf"), so the text goes as the storage class
  // of the value it replaces wherever it reads as one: a number over a stored integer or
  // real, a text over a stored text. Columns of text affinity turn every value into a text
  // anyway and take the text as it is.
  core::Result<std::string> update_slot(const DatabaseCellValue& cell) {
    auto bound = value(cell);
    auto type = types_.find(cell.column);
    if (driver_ != DriverKind::Sqlite || !bound || type == types_.end() || sqlite_text_affinity(type->second)) {
      return slot(cell);
    }
    const bool numeric = sqlite_numeric_affinity(type->second);
    const bool integer = canonical_integer(*bound).has_value();
    const bool real = finite_or_infinite(*bound);
    const SqliteBind over_integer = integer ? SqliteBind::Integer : real ? SqliteBind::Real : SqliteBind::Text;
    const SqliteBind over_real = real ? SqliteBind::Real : SqliteBind::Text;
    // Over a NULL or a blob nothing says which: as an insert takes it.
    const SqliteBind otherwise = numeric && (*bound == "inf" || *bound == "-inf") ? SqliteBind::Real : SqliteBind::Text;
    if (over_integer == SqliteBind::Text && over_real == SqliteBind::Text && otherwise == SqliteBind::Text) {
      return slot(cell);
    }
    const std::string column = quote(cell.column);
    // Each placeholder pushes a parameter: bind them one statement at a time, in the order
    // the placeholders stand.
    std::string out = "CASE typeof(" + column + ") WHEN 'integer' THEN ";
    out += bind_as(over_integer, *bound);
    out += " WHEN 'real' THEN ";
    out += bind_as(over_real, *bound);
    out += " WHEN 'text' THEN ";
    out += bind_as(SqliteBind::Text, *bound);
    out += " ELSE ";
    out += bind_as(otherwise, *bound);
    out += " END";
    return out;
  }

  // The placeholder of one more parameter holding `text`, as it is written in a comparison
  // of its own (PostgreSQL: cast to `type`).
  std::string bind(std::optional<std::string> text, std::string_view type) {
    params.push_back(text ? SqlParam::text(std::move(*text)) : SqlParam::null());
    if (driver_ != DriverKind::Postgres) return "?";
    return fmt::format("(${}::text::{})", params.size(), type);
  }

  // The placeholder of one more parameter bound as the double that `text` reads as.
  std::string bind_real(std::string text) {
    params.push_back(SqlParam::real_text(std::move(text)));
    return "?";
  }

  // The row-match condition of one key or original-value cell: the NULL-safe equality, in
  // a form the column's type supports. Binary cells, shown as "<binary N bytes>", match by
  // length; PostgreSQL json by its jsonb value and types without equality by their text;
  // MySQL FLOAT in single precision, DOUBLE and BIT as numbers; SQLite cells of a column
  // without affinity by the stored integer as well, and stored reals by their double.
  core::Result<std::string> compare(const DatabaseCellValue& cell) {
    std::string column = quote(cell.column);
    const std::optional<std::string> shown = bound_value(cell);
    const auto type_it = types_.find(cell.column);
    std::string_view type = type_it == types_.end() ? std::string_view() : std::string_view(type_it->second);
    const auto base = compared_as_.find(cell.column);
    const bool domain = driver_ == DriverKind::Postgres && base != compared_as_.end();
    if (domain) {
      column += "::" + base->second;
      type = base->second;
    }
    const std::optional<std::string> length = binary_length(shown);
    switch (driver_) {
      case DriverKind::Postgres:
        if (type_it == types_.end()) return fail(AppError::validation("unknown table column: " + cell.column));
        if (length && type == "bytea")
          return "octet_length(" + column + ") IS NOT DISTINCT FROM " + bind(length, "bigint");
        if (type == "json") return column + "::jsonb IS NOT DISTINCT FROM " + bind(shown, "jsonb");
        if (postgres_compared_as_text(type)) return column + "::text IS NOT DISTINCT FROM " + bind(shown, "text");
        break;
      case DriverKind::Mysql:
        if (length && mysql_binary_type(type)) return "OCTET_LENGTH(" + column + ") <=> " + bind(length, {});
        if (!shown) break;
        if (mysql_type_is(type, "float")) {
          // Single precision, compared as such: the shown text read as a float, sent as the
          // double that holds that float exactly.
          const auto single = parse_f32(*shown);
          const std::string exact = single ? format_f64(static_cast<double>(*single)) : *shown;
          return "CAST(" + column + " AS FLOAT) <=> CAST(" + bind(exact, {}) + " AS FLOAT)";
        }
        if (mysql_type_is(type, "double") || mysql_type_is(type, "real")) {
          return column + " <=> CAST(" + bind(shown, {}) + " AS DOUBLE)";
        }
        if (mysql_type_is(type, "bit")) return column + " <=> CAST(" + bind(shown, {}) + " AS UNSIGNED)";
        break;
      case DriverKind::Sqlite: {
        if (length) {
          const std::string as_text = bind(shown, {});
          return "(" + column + " IS " + as_text + " OR (typeof(" + column + ") = 'blob' AND length(" + column +
                 ") = CAST(" + bind(length, {}) + " AS INTEGER)))";
        }
        // A stored real matches the double its shown text reads as, converted here: SQLite's
        // own text-to-real conversion misses the last bit of some values.
        const bool real = shown && !sqlite_text_affinity(type) && parse_f64(*shown).has_value();
        if (shown && sqlite_without_affinity(type)) {
          const std::string as_text = bind(shown, {});
          const std::string as_integer = bind(shown, {});
          std::string out = "(" + column + " IS " + as_text + " OR (typeof(" + column + ") = 'integer' AND CAST(" +
                            column + " AS TEXT) = " + as_integer + ")";
          if (real) out += " OR (typeof(" + column + ") = 'real' AND " + column + " = " + bind_real(*shown) + ")";
          return out + ")";
        }
        if (real) {
          const std::string as_text = bind(shown, {});
          return "(" + column + " IS " + as_text + " OR (typeof(" + column + ") = 'real' AND " + column + " = " +
                 bind_real(*shown) + "))";
        }
        break;
      }
    }
    if (domain) return column + std::string(same()) + bind(shown, type);
    OSTREL_TRY_ASSIGN(auto placeholder, slot(cell));
    return column + std::string(same()) + placeholder;
  }

  // The text a cell binds: the cell's own, but for a PostgreSQL "char" (or a domain over
  // one) the form the server reads back as the byte the cell shows.
  std::optional<std::string> bound_value(const DatabaseCellValue& cell) const {
    if (driver_ != DriverKind::Postgres) return value(cell);
    const auto type = types_.find(cell.column);
    const auto base = compared_as_.find(cell.column);
    const bool internal_char = (type != types_.end() && type->second == "\"char\"") ||
                               (base != compared_as_.end() && base->second == "\"char\"");
    return internal_char ? internal_char_text(value(cell)) : value(cell);
  }

  std::string_view same() const {
    switch (driver_) {
      case DriverKind::Sqlite:
        return " IS ";
      case DriverKind::Postgres:
        return " IS NOT DISTINCT FROM ";
      case DriverKind::Mysql:
        break;
    }
    return " <=> ";
  }

  core::Result<std::string> where(const DatabaseRowMutationInput& input) {
    std::string out = " WHERE ";
    bool first = true;
    for (const auto* list : {&input.primary_key, &input.original_values}) {
      for (const auto& cell : *list) {
        if (!first) out += " AND ";
        first = false;
        OSTREL_TRY_ASSIGN(auto condition, compare(cell));
        out += condition;
      }
    }
    return out;
  }

  std::vector<SqlParam> params;

 private:
  enum class SqliteBind { Text, Integer, Real };

  // The integer a text names in the form the grid shows integers in ("-12", not "012").
  static std::optional<std::int64_t> canonical_integer(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || std::to_string(v) != text) return std::nullopt;
    return v;
  }

  // A text that reads as a double SQLite keeps (it stores NaN as NULL).
  static bool finite_or_infinite(std::string_view text) {
    const auto v = parse_f64(text);
    return v && !std::isnan(*v);
  }

  std::string bind_as(SqliteBind kind, const std::string& text) {
    switch (kind) {
      case SqliteBind::Integer:
        params.push_back(SqlParam::integer(*canonical_integer(text)));
        return "?";
      case SqliteBind::Real:
        return bind_real(text);
      case SqliteBind::Text:
        break;
    }
    return bind(text, {});
  }

  DriverKind driver_;
  const std::map<std::string, std::string, std::less<>>& types_;
  const std::map<std::string, std::string, std::less<>>& compared_as_;
};

}  // namespace

core::Result<RowStatement> build_statement(DriverKind driver, std::optional<std::string_view> schema,
                                           std::string_view table, std::string_view operation,
                                           const DatabaseRowMutationInput& input,
                                           const std::map<std::string, std::string, std::less<>>& types,
                                           const std::map<std::string, std::string, std::less<>>& compared_as) {
  Builder b(driver, types, compared_as);
  const std::string target = sql::quote_qualified(
      driver == DriverKind::Mysql ? sql::SqlDialect::Mysql : sql::SqlDialect::Postgres, schema, table);
  std::string text;
  if (operation == "insert") {
    text = "INSERT INTO " + target;
    std::string names;
    std::string slots;
    for (const auto& cell : input.values) {
      if (cell.mode == DatabaseCellValueMode::Default) continue;
      if (!names.empty()) {
        names += ", ";
        slots += ", ";
      }
      names += b.quote(cell.column);
      OSTREL_TRY_ASSIGN(auto placeholder, b.slot(cell));
      slots += placeholder;
    }
    if (names.empty()) {
      text += driver == DriverKind::Mysql ? " () VALUES ()" : " DEFAULT VALUES";
    } else {
      text += " (" + names + ") VALUES (" + slots + ")";
    }
  } else if (operation == "update") {
    text = "UPDATE " + target + " SET ";
    bool first = true;
    for (const auto& cell : input.values) {
      if (!first) text += ", ";
      first = false;
      OSTREL_TRY_ASSIGN(auto placeholder, b.update_slot(cell));
      text += b.quote(cell.column) + " = " + placeholder;
    }
    OSTREL_TRY_ASSIGN(auto where, b.where(input));
    text += where;
  } else if (operation == "delete") {
    text = "DELETE FROM " + target;
    OSTREL_TRY_ASSIGN(auto where, b.where(input));
    text += where;
  } else {
    return fail(AppError::validation(fmt::format("unsupported row operation: {}", operation)));
  }
  return RowStatement{std::move(text), std::move(b.params)};
}

core::Result<core::models::DatabaseRowMutationResult> finish_result(std::uint64_t affected, std::string sql) {
  if (affected != 1) {
    return fail(AppError::row_conflict(
        fmt::format("expected to affect exactly one row, affected {}; reload the table before retrying", affected)));
  }
  return core::models::DatabaseRowMutationResult{1, std::move(sql)};
}

}  // namespace row_mutations

namespace {

class CountSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>&) override {}
  bool row(const FetchedRow&) override { return false; }
  void end_result(std::uint64_t n) override { affected = n; }
  std::uint64_t affected = 0;
};

DriverResult<void> run_plain(DriverConnection& conn, std::string_view sql, const core::CancelToken& cancel) {
  CountSink sink;
  return conn.execute(sql, sink, cancel);
}

// Runs the edit in a transaction kept only when exactly one row was affected.
core::Result<core::models::DatabaseRowMutationResult> run_edit(const DriverPool& pool,
                                                               row_mutations::RowStatement statement,
                                                               const core::CancelToken& cancel) {
  auto conn = pool.acquire(cancel);
  if (!conn) return fail(to_app_error(conn.error()));
  auto begun = run_plain(**conn, pool.driver() == DriverKind::Mysql ? "START TRANSACTION" : "BEGIN", cancel);
  if (!begun) return fail(to_app_error(begun.error()));
  CountSink sink;
  auto done = (*conn)->execute_params(statement.sql, statement.params, sink, cancel);
  if (!done || sink.affected != 1) {
    (void)run_plain(**conn, "ROLLBACK", cancel);
    if (!done) return fail(to_app_error(done.error()));
    return row_mutations::finish_result(sink.affected, std::move(statement.sql));
  }
  auto committed = run_plain(**conn, "COMMIT", cancel);
  if (!committed) return fail(to_app_error(committed.error()));
  return row_mutations::finish_result(sink.affected, std::move(statement.sql));
}

// The columns whose equality needs that of a type without one (xml, json, jsonpath,
// pg_snapshot, geometric types, ...) held in an array or a composite, through domains,
// arrays and composites at any depth: the server refuses to compare them, so row edits
// compare them by their text, which is the text a cell shows. Enums, ranges and
// multiranges compare by their own operators; any other type has equality when it has a
// default btree or hash operator class, for itself or for a type it is implicitly binary
// coercible to.
Result<std::vector<std::string>> postgres_columns_holding_types_without_equality(const DriverPool& pool,
                                                                                 std::string_view schema,
                                                                                 std::string_view table,
                                                                                 const core::CancelToken& cancel) {
  static constexpr std::string_view kSql = R"(
    WITH RECURSIVE walk(attname, typid, held, depth) AS (
      SELECT a.attname, a.atttypid, false, 0
      FROM pg_catalog.pg_attribute a
      JOIN pg_catalog.pg_class cls ON cls.oid = a.attrelid
      JOIN pg_catalog.pg_namespace n ON n.oid = cls.relnamespace
      WHERE n.nspname = $1 AND cls.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped
      UNION ALL
      SELECT walk.attname,
             CASE t.typtype WHEN 'd' THEN t.typbasetype WHEN 'c' THEN m.atttypid ELSE t.typelem END,
             walk.held OR t.typtype <> 'd', walk.depth + 1
      FROM walk
      JOIN pg_catalog.pg_type t ON t.oid = walk.typid
      LEFT JOIN pg_catalog.pg_attribute m
        ON t.typtype = 'c' AND m.attrelid = t.typrelid AND m.attnum > 0 AND NOT m.attisdropped
      WHERE walk.depth < 64 AND (t.typtype = 'd' OR (t.typtype = 'c' AND m.attrelid IS NOT NULL) OR
                                 (t.typtype = 'b' AND t.typelem <> 0 AND t.typlen = -1))
    )
    SELECT DISTINCT walk.attname
    FROM walk JOIN pg_catalog.pg_type t ON t.oid = walk.typid
    WHERE walk.held AND t.typtype NOT IN ('d', 'c', 'e', 'r', 'm')
      AND NOT (t.typtype = 'b' AND t.typelem <> 0 AND t.typlen = -1)
      AND NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_opclass oc JOIN pg_catalog.pg_am am ON am.oid = oc.opcmethod
        WHERE oc.opcdefault AND am.amname IN ('btree', 'hash')
          AND (oc.opcintype = t.oid OR EXISTS (
                 SELECT 1 FROM pg_catalog.pg_cast c
                 WHERE c.castsource = t.oid AND c.casttarget = oc.opcintype AND c.castmethod = 'b'
                   AND c.castcontext = 'i')))
  )";
  OSTREL_TRY_ASSIGN(catalog::Rows rows, catalog::fetch(pool, kSql, {std::string(schema), std::string(table)}, cancel));
  std::vector<std::string> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    OSTREL_TRY_ASSIGN(std::string column, catalog::text(row, 0, "attname"));
    out.push_back(std::move(column));
  }
  return out;
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<core::models::DatabaseRowMutationResult> DatabaseService::mutate_table_row(
    core::models::DatabaseRowMutationInput input, const core::CancelToken& cancel) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(input.connection_id));
  const std::string table(core::text::trim(input.table_name));
  if (table.empty()) return fail(AppError::validation("table name cannot be empty"));
  if (!input.confirm_mutation) {
    core::json::Value details = core::json::Value::object();
    details.insert("operation", input.operation);
    details.insert("tableName", table);
    return fail(AppError::confirmation_required("row changes require explicit confirmation", std::move(details)));
  }
  const std::string operation = core::text::ascii_lower(core::text::trim(input.operation));
  OSTREL_TRY_ASSIGN(auto connection, get_connection(input.workspace_id, input.connection_id));
  if (connection.read_only) return fail(AppError::read_only("this connection is read-only; row edits are not allowed"));

  if (connection.driver == "sqlite") {
    OSTREL_TRY_ASSIGN(auto pool, sqlite::sqlite_pool(connection, cancel));
    OSTREL_TRY(require_capability(pool.profile.capabilities.row_mutation, "row mutation"));
    OSTREL_TRY(catalog::ensure_sqlite_table_exists(pool.pool, table, cancel));
    OSTREL_TRY_ASSIGN(auto columns, sqlite::sqlite_columns(pool.pool, table, cancel));
    OSTREL_TRY(row_mutations::validate_mutation(operation, input, columns));
    std::map<std::string, std::string, std::less<>> types;
    for (const auto& c : columns) types[c.name] = c.data_type;
    OSTREL_TRY_ASSIGN(auto statement,
                      row_mutations::build_statement(DriverKind::Sqlite, std::nullopt, table, operation, input, types));
    return run_edit(pool.pool, std::move(statement), cancel);
  }
  if (connection.driver == "postgres" || connection.driver == "mysql") {
    const bool pg = connection.driver == "postgres";
    const DatabaseConnection effective = effective_connection(connection, input.catalog);
    // MySQL counts the rows an UPDATE changed unless asked for the rows it matched: setting a
    // cell to its current value must still count as the one row edited.
    OSTREL_TRY_ASSIGN(auto pool, pg ? postgres_pool(effective, cancel)
                                    : mysql_pool_with_secret(effective, std::nullopt, cancel, true));
    OSTREL_TRY(require_capability(pool.profile.capabilities.row_mutation, "row mutation"));
    std::optional<std::string> schema;
    if (pg) {
      schema = trimmed_text(input.schema).value_or("public");
    } else {
      schema = trimmed_text(input.catalog);
      if (!schema) schema = trimmed_text(input.schema);
      if (!schema) schema = connection.database;
      if (!schema) return fail(AppError::validation("MySQL database name is required"));
    }
    auto edited = [&]() -> Result<core::models::DatabaseRowMutationResult> {
      std::vector<core::models::DatabaseTableColumn> columns;
      if (pg) {
        OSTREL_TRY(catalog::ensure_postgres_table_exists(pool.pool, *schema, table, cancel));
        OSTREL_TRY_ASSIGN(columns, catalog::postgres_columns(pool, *schema, table, cancel));
      } else {
        OSTREL_TRY(catalog::ensure_mysql_table_exists(pool.pool, *schema, table, cancel));
        OSTREL_TRY_ASSIGN(columns, catalog::mysql_columns(pool.pool, *schema, table, cancel));
      }
      OSTREL_TRY(row_mutations::validate_mutation(operation, input, columns));
      std::map<std::string, std::string, std::less<>> types;
      for (const auto& c : columns) types[c.name] = c.data_type;
      std::map<std::string, std::string, std::less<>> compared_as;
      if (pg && pool.profile.flavor != DatabaseFlavor::UnknownPostgresCompatible) {
        OSTREL_TRY_ASSIGN(compared_as, catalog::postgres_domain_base_types(pool.pool, *schema, table, cancel));
        OSTREL_TRY_ASSIGN(auto by_text,
                          postgres_columns_holding_types_without_equality(pool.pool, *schema, table, cancel));
        for (auto& column : by_text) compared_as.insert_or_assign(std::move(column), "text");
      }
      OSTREL_TRY_ASSIGN(auto statement,
                        row_mutations::build_statement(pg ? DriverKind::Postgres : DriverKind::Mysql, *schema, table,
                                                       operation, input, types, compared_as));
      return run_edit(pool.pool, std::move(statement), cancel);
    }();
    if (!edited) return fail(postgres::sanitize_pg_app_error(std::move(edited.error())));
    return edited;
  }
  return fail(
      AppError::unsupported(std::string(sql::display_driver(connection.driver)) + " row editing is not yet supported"));
}

}  // namespace ostrel::db
