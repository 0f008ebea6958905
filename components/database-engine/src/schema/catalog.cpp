/*
 * Reads table metadata from the system catalogs of PostgreSQL-like servers, MySQL and SQLite. A
 * query runs through one fetch function, which collects the first result set as rows of optional
 * text; small typed readers then turn cells into strings, integers or booleans and name the column
 * in their errors. On top of these sit table existence checks and the column and foreign key
 * mappers. The column mappers do not report an unknown table themselves, so a caller that needs a
 * not-found error runs the matching existence check first.
 */
#include "catalog.hpp"

#include <charconv>
#include <span>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::db::catalog {

// Ignores ASCII case, since servers differ in the case of the column labels they return. With
// duplicate names the first position wins.
std::optional<std::size_t> Rows::position(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (core::text::ascii_iequals(names[i], name)) return i;
  return std::nullopt;
}

namespace {

// Collects the first result set and ignores later ones: once end_result has set done_, neither the
// names nor the rows change any more.
class RowsSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>& columns) override {
    if (done_) return;
    // The names are kept even if no row follows, so an empty result still has its columns.
    out.names.clear();
    for (const auto& c : columns) out.names.push_back(c.name);
  }
  bool row(const FetchedRow& row) override {
    // False tells the sender that no further rows are wanted.
    if (done_) return false;
    // The fetched row is const and belongs to the sender, so the values are copied before they are
    // changed or stored.
    Row values = row.values;
    // MySQL cells may hold bytes that are not valid UTF-8, and these are converted with losses
    // rather than failing the read. NULL cells stay empty.
    if (row.driver == DriverKind::Mysql) {
      for (auto& v : values)
        if (v) v = core::text::to_utf8_lossy(*v);
    }
    out.rows.push_back(std::move(values));
    return true;
  }
  void end_result(std::uint64_t) override { done_ = true; }
  Rows out;

 private:
  bool done_ = false;
};

AppError value_error(std::string_view what, std::string_view problem) {
  return AppError::database("column " + std::string(what) + " " + std::string(problem));
}

}  // namespace

// Runs one catalog query on a pooled connection and returns its first result set. Parameters are
// sent as text in the order given, and a failure to get the connection or to run the query comes
// back as an AppError, without partial rows.
Result<Rows> fetch(const DriverPool& pool, std::string_view sql, const std::vector<std::string>& params,
                   const core::CancelToken& cancel) {
  // Must outlive the execute_catalog call, which receives just a span over it.
  std::vector<SqlParam> bound;
  bound.reserve(params.size());
  for (const auto& p : params) bound.push_back(SqlParam::text(p));
  auto conn = pool.acquire(cancel);
  if (!conn) return fail(to_app_error(conn.error()));
  RowsSink sink;
  auto done = (*conn)->execute_catalog(sql, std::span<const SqlParam>(bound), sink, cancel);
  if (!done) return fail(to_app_error(done.error()));
  return std::move(sink.out);
}

// Distinguishes two cases: a position beyond the row is an error, while an SQL NULL is a valid
// empty result.
Result<std::optional<std::string>> opt_text(const Row& row, std::size_t position, std::string_view what) {
  if (position >= row.size()) return fail(value_error(what, "is missing"));
  return row[position];
}

// For columns that must have a value: NULL is an error here, but an empty string is accepted.
Result<std::string> text(const Row& row, std::size_t position, std::string_view what) {
  OSTREL_TRY_ASSIGN(auto value, opt_text(row, position, what));
  if (!value) return fail(value_error(what, "is unexpectedly null"));
  return std::move(*value);
}

// Parses the whole cell as a signed decimal number.
Result<std::int64_t> i64(const Row& row, std::size_t position, std::string_view what) {
  OSTREL_TRY_ASSIGN(std::string value, text(row, position, what));
  std::int64_t out = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, out);
  // The ptr test refuses trailing characters: for "12a" parsing stops after 12, before the end. ec
  // covers text that does not start with a number, including a leading space or plus sign, and
  // values beyond 64 bits.
  if (value.empty() || ec != std::errc() || ptr != end) return fail(value_error(what, "is not an integer"));
  return out;
}

// Accepts the short and long text forms and 1 or 0, in lower case only; "TRUE" or "yes" is an
// error, not false.
Result<bool> boolean(const Row& row, std::size_t position, std::string_view what) {
  OSTREL_TRY_ASSIGN(std::string value, text(row, position, what));
  if (value == "t" || value == "true" || value == "1") return true;
  if (value == "f" || value == "false" || value == "0") return false;
  return fail(value_error(what, "is not a boolean"));
}

// Expects one row per key column, in the order constraint name, column, referenced table,
// referenced column. The names parameter serves error messages alone; cells are read by position.
Result<std::vector<core::models::DatabaseForeignKey>> foreign_keys(const Rows& rows,
                                                                   const std::array<std::string_view, 4>& names) {
  std::vector<core::models::DatabaseForeignKey> out;
  for (const auto& row : rows.rows) {
    OSTREL_TRY_ASSIGN(auto name, text(row, 0, names[0]));
    OSTREL_TRY_ASSIGN(auto column, text(row, 1, names[1]));
    OSTREL_TRY_ASSIGN(auto referenced_table, text(row, 2, names[2]));
    OSTREL_TRY_ASSIGN(auto referenced_column, text(row, 3, names[3]));
    // Rows with the same constraint name are merged into one key. Rows (fk, a, t, x) and (fk, b,
    // t, y) give one key with columns a, b and referenced columns x, y. Both lists grow together,
    // so equal indexes form a pair, and the query's row order decides the column order. The
    // referenced table is taken from the first row.
    if (auto* key = find_named(out, name)) {
      key->columns.push_back(std::move(column));
      key->referenced_columns.push_back(std::move(referenced_column));
    } else {
      out.push_back(
          {std::move(name), {std::move(column)}, std::move(referenced_table), {std::move(referenced_column)}});
    }
  }
  return out;
}

namespace {

// A failed query keeps its own error; just a successful query without rows becomes not found.
Status exists_or_not_found(Result<Rows> rows, std::string not_found) {
  if (!rows) return fail(std::move(rows.error()));
  if (rows->rows.empty()) return fail(AppError::not_found(std::move(not_found)));
  return {};
}

// One fetched row read by column name, the way the column mappers of the models read rows.
struct NamedCatalogRow {
  // Both pointers are borrowed, so the Rows object must outlive this view and must not change
  // meanwhile.
  const Rows* rows;
  const Row* row;
  // A column absent from the result is a database error, which points to a query whose aliases do
  // not match the mapper.
  Result<std::size_t> at(std::string_view column) const {
    auto p = rows->position(column);
    if (!p) return fail(AppError::database("no column found for name: " + std::string(column)));
    return *p;
  }
  Result<std::string> text(std::string_view column) const {
    OSTREL_TRY_ASSIGN(auto p, at(column));
    // The catalog:: prefix is needed because the member of the same name hides the free function.
    return catalog::text(*row, p, column);
  }
  Result<std::optional<std::string>> opt_text(std::string_view column) const {
    OSTREL_TRY_ASSIGN(auto p, at(column));
    return catalog::opt_text(*row, p, column);
  }
  Result<std::int64_t> i64(std::string_view column) const {
    OSTREL_TRY_ASSIGN(auto p, at(column));
    return catalog::i64(*row, p, column);
  }
  Result<bool> boolean(std::string_view column) const {
    OSTREL_TRY_ASSIGN(auto p, at(column));
    return catalog::boolean(*row, p, column);
  }
};

// format_type gives the type with its modifiers, such as character varying(20), which
// information_schema keeps in separate columns; the joins to pg_attribute exist for that and for
// the primary key test. The three column queries return the same seven names, so one mapper can
// read them all.
constexpr std::string_view kPostgresColumns = R"(
  SELECT c.column_name, pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type, c.is_nullable,
         c.column_default, c.is_generated, c.identity_generation,
         EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con
                 WHERE con.conrelid = cls.oid AND con.contype = 'p' AND a.attnum = ANY(con.conkey)) AS primary_key
  FROM information_schema.columns c
  JOIN pg_catalog.pg_namespace n ON n.nspname = c.table_schema
  JOIN pg_catalog.pg_class cls ON cls.relnamespace = n.oid AND cls.relname = c.table_name
  JOIN pg_catalog.pg_attribute a ON a.attrelid = cls.oid AND a.attname = c.column_name
  WHERE c.table_schema = $1 AND c.table_name = $2
  ORDER BY c.ordinal_position
  )";

// Builds the result from pg_attribute and rewrites its flags into information_schema wording, for
// example attnotnull into 'NO'. attnum > 0 leaves out system columns, and attisdropped leaves out
// dropped ones that still have an entry. A column without a default has no pg_attrdef row, so the
// CASE falls to 'NEVER'.
constexpr std::string_view kOpenGaussColumns = R"(
  SELECT a.attname AS column_name, pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type,
         CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END AS is_nullable, d.adsrc AS column_default,
         CASE WHEN d.adgencol = 's' THEN 'ALWAYS' ELSE 'NEVER' END AS is_generated,
         CAST(NULL AS VARCHAR) AS identity_generation,
         EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con
                 WHERE con.conrelid = cls.oid AND con.contype = 'p' AND a.attnum = ANY(con.conkey)) AS primary_key
  FROM pg_catalog.pg_attribute a
  JOIN pg_catalog.pg_class cls ON cls.oid = a.attrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = cls.relnamespace
  LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = cls.oid AND d.adnum = a.attnum
  WHERE n.nspname = $1 AND cls.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped
  ORDER BY a.attnum
  )";

// Relies on information_schema alone, for servers whose pg_catalog may differ. data_type therefore
// comes without a length, and the generated and identity columns are constants that keep the row
// shape the same.
constexpr std::string_view kCompatibleColumns = R"(
  SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, 'NEVER' AS is_generated,
         CAST(NULL AS VARCHAR) AS identity_generation,
         EXISTS (SELECT 1 FROM information_schema.table_constraints t
                 JOIN information_schema.key_column_usage k
                   ON k.constraint_catalog = t.constraint_catalog AND k.constraint_schema = t.constraint_schema
                  AND k.constraint_name = t.constraint_name AND k.table_schema = t.table_schema
                  AND k.table_name = t.table_name
                 WHERE t.constraint_type = 'PRIMARY KEY' AND t.table_schema = c.table_schema
                   AND t.table_name = c.table_name AND k.column_name = c.column_name) AS primary_key
  FROM information_schema.columns c
  WHERE c.table_schema = $1 AND c.table_name = $2
  ORDER BY c.ordinal_position
  )";

}  // namespace

// Views count as tables here. System schemas are excluded, so pg_catalog.pg_class is reported as
// not found even though it exists.
Status ensure_postgres_table_exists(const DriverPool& pool, std::string_view schema, std::string_view table,
                                    const core::CancelToken& cancel) {
  return exists_or_not_found(fetch(pool,
                                   "SELECT table_name FROM information_schema.tables WHERE table_schema = $1"
                                   " AND table_name = $2 AND table_schema NOT IN ('pg_catalog', 'information_schema')"
                                   " LIMIT 1",
                                   {std::string(schema), std::string(table)}, cancel),
                             std::string(schema) + "." + std::string(table));
}

// Chooses the query by the flavor in the pool's profile, then lets the shared model mapper read
// the rows by name.
Result<std::vector<DatabaseTableColumn>> postgres_columns(const RuntimePool& pool, std::string_view schema,
                                                          std::string_view table, const core::CancelToken& cancel) {
  const DatabaseFlavor flavor = pool.profile.flavor;
  const std::string_view sql = flavor == DatabaseFlavor::PostgreSql  ? kPostgresColumns
                               : flavor == DatabaseFlavor::OpenGauss ? kOpenGaussColumns
                                                                     : kCompatibleColumns;
  OSTREL_TRY_ASSIGN(Rows rows, fetch(pool.pool, sql, {std::string(schema), std::string(table)}, cancel));
  // Holds pointers into rows, which must stay unchanged until the mapper has returned.
  std::vector<NamedCatalogRow> named;
  named.reserve(rows.rows.size());
  for (const auto& row : rows.rows) named.push_back({&rows, &row});
  return core::models::postgres_columns_from_rows(
      named, flavor == DatabaseFlavor::OpenGauss ? core::models::kPostgresCatalogVariantOpenGauss : std::uint8_t{0});
}

// Maps each column declared with a domain type to the real type beneath it. Columns of ordinary
// types are absent, so a missing key means the declared type already applies.
Result<std::map<std::string, std::string, std::less<>>> postgres_domain_base_types(const DriverPool& pool,
                                                                                   std::string_view schema,
                                                                                   std::string_view table,
                                                                                   const core::CancelToken& cancel) {
  // Starts at each column's domain and follows typbasetype until the type is no longer a domain.
  // The outermost modifier that is set wins: for d2 over d1 over varchar(20), the first step has
  // typmod -1, so the second takes it from d1 and the result is character varying(20).
  // Intermediate steps are dropped by the final WHERE, and the depth limit bounds the recursion.
  static constexpr std::string_view kSql = R"(
    WITH RECURSIVE base(attname, typid, typmod, depth) AS (
      SELECT a.attname, t.typbasetype, t.typtypmod, 0
      FROM pg_catalog.pg_attribute a
      JOIN pg_catalog.pg_class cls ON cls.oid = a.attrelid
      JOIN pg_catalog.pg_namespace n ON n.oid = cls.relnamespace
      JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
      WHERE n.nspname = $1 AND cls.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped AND t.typtype = 'd'
      UNION ALL
      SELECT base.attname, t.typbasetype, CASE WHEN base.typmod >= 0 THEN base.typmod ELSE t.typtypmod END,
             base.depth + 1
      FROM base JOIN pg_catalog.pg_type t ON t.oid = base.typid
      WHERE t.typtype = 'd' AND base.depth < 64
    )
    SELECT base.attname, pg_catalog.format_type(base.typid, base.typmod)
    FROM base JOIN pg_catalog.pg_type t ON t.oid = base.typid
    WHERE t.typtype <> 'd'
  )";
  OSTREL_TRY_ASSIGN(Rows rows, fetch(pool, kSql, {std::string(schema), std::string(table)}, cancel));
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& row : rows.rows) {
    OSTREL_TRY_ASSIGN(std::string column, text(row, 0, "attname"));
    OSTREL_TRY_ASSIGN(std::string type, text(row, 1, "format_type"));
    out.emplace(std::move(column), std::move(type));
  }
  return out;
}

// In MySQL the catalog name is the database, which information_schema calls table_schema. The
// error names the table as catalog.table.
Status ensure_mysql_table_exists(const DriverPool& pool, std::string_view catalog, std::string_view table,
                                 const core::CancelToken& cancel) {
  return exists_or_not_found(
      fetch(pool, "SELECT 1 FROM information_schema.tables WHERE table_schema = ? AND table_name = ? LIMIT 1",
            {std::string(catalog), std::string(table)}, cancel),
      std::string(catalog) + "." + std::string(table));
}

// Cells are read by position, so the select list and the indexes below must change together. An
// unknown table gives an empty list.
Result<std::vector<DatabaseTableColumn>> mysql_columns(const DriverPool& pool, std::string_view catalog,
                                                       std::string_view table, const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(Rows rows, fetch(pool,
                                     "SELECT column_name, column_type, is_nullable, column_key, column_default, extra"
                                     " FROM information_schema.columns WHERE table_schema = ? AND table_name = ?"
                                     " ORDER BY ordinal_position",
                                     {std::string(catalog), std::string(table)}, cancel));
  std::vector<DatabaseTableColumn> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    DatabaseTableColumn c;
    OSTREL_TRY_ASSIGN(c.name, text(row, 0, "column_name"));
    OSTREL_TRY_ASSIGN(c.data_type, text(row, 1, "column_type"));
    OSTREL_TRY_ASSIGN(std::string nullable, text(row, 2, "is_nullable"));
    OSTREL_TRY_ASSIGN(std::string key, text(row, 3, "column_key"));
    // Read as optional, because MySQL returns NULL both for a column without a default and for
    // DEFAULT NULL.
    OSTREL_TRY_ASSIGN(c.default_value, opt_text(row, 4, "column_default"));
    OSTREL_TRY_ASSIGN(std::string extra, text(row, 5, "extra"));
    // Lowered first, since the substring searches below are case-sensitive.
    extra = core::text::ascii_lower(extra);
    c.nullable = nullable == "YES";
    c.primary_key = key == "PRI";
    c.generated = extra.find("generated") != std::string::npos;
    c.auto_increment = extra.find("auto_increment") != std::string::npos;
    out.push_back(std::move(c));
  }
  return out;
}

// Accepts views as well as tables. The error carries the bare table name, as no schema is involved
// here.
Status ensure_sqlite_table_exists(const DriverPool& pool, std::string_view table, const core::CancelToken& cancel) {
  return exists_or_not_found(fetch(pool,
                                   "SELECT name FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'view')"
                                   " AND name NOT LIKE 'sqlite_%' LIMIT 1",
                                   {std::string(table)}, cancel),
                             std::string(table));
}

}  // namespace ostrel::db::catalog
