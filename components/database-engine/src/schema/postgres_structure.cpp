// Indexes and foreign keys of a PostgreSQL-family table.
#include <utility>

#include "catalog.hpp"
#include "core_names.hpp"
#include "ostrel/db/table_structure.hpp"

namespace ostrel::db::postgres {

namespace {

// openGauss has no per-position index definition; it reads the index's attributes.
constexpr std::string_view kOpenGaussIndexes = R"(
  SELECT i.relname AS index_name, ix.indisunique AS is_unique, ix.indisprimary AS is_primary,
         pg_catalog.pg_get_indexdef(ix.indexrelid, a.attnum::integer, false) AS column_name, a.attnum AS ord
  FROM pg_catalog.pg_class t
  JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace
  JOIN pg_catalog.pg_index ix ON ix.indrelid = t.oid
  JOIN pg_catalog.pg_class i ON i.oid = ix.indexrelid
  JOIN pg_catalog.pg_attribute a
    ON a.attrelid = i.oid AND a.attnum > 0 AND a.attnum <= ix.indnatts AND NOT a.attisdropped
  WHERE n.nspname = $1 AND t.relname = $2
  ORDER BY index_name, a.attnum
  )";

// One row per index position: generate_series counts from 1 to indnatts, and pg_get_indexdef with
// a position returns that part alone. An index on (a, lower(b)) gives two rows, "a" and
// "lower(b)". The first four columns must keep the layout of the openGauss statement, as
// postgres_indexes reads both by position.
constexpr std::string_view kSeriesIndexes = R"(
  SELECT i.relname AS index_name, ix.indisunique AS is_unique, ix.indisprimary AS is_primary,
         pg_get_indexdef(ix.indexrelid, k.ord::integer, true) AS column_name, k.ord
  FROM pg_class t
  JOIN pg_namespace n ON n.oid = t.relnamespace
  JOIN pg_index ix ON ix.indrelid = t.oid
  JOIN pg_class i ON i.oid = ix.indexrelid
  JOIN LATERAL generate_series(1, ix.indnatts) AS k(ord) ON true
  WHERE n.nspname = $1 AND t.relname = $2
  ORDER BY index_name, ord
  )";

// conkey and confkey are parallel arrays of attribute numbers, so both are unnested with their
// ordinality and joined where the ordinals match. With conkey {3,1} and confkey {1,2}, column 3
// pairs with 1 and column 1 with 2; without the ordinal condition a two-column key would give four
// rows. The fifth column, ord, serves the sorting and is not read by foreign_keys.
constexpr std::string_view kForeignKeys = R"(
  SELECT con.conname AS name, att.attname AS column_name, cl.relname AS referenced_table,
         fatt.attname AS referenced_column, k.ord AS ord
  FROM pg_constraint con
  JOIN pg_class c ON c.oid = con.conrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN LATERAL unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord) ON true
  JOIN pg_attribute att ON att.attrelid = con.conrelid AND att.attnum = k.attnum
  JOIN pg_class cl ON cl.oid = con.confrelid
  JOIN LATERAL unnest(con.confkey) WITH ORDINALITY AS fk(attnum, ford) ON fk.ford = k.ord
  JOIN pg_attribute fatt ON fatt.attrelid = con.confrelid AND fatt.attnum = fk.attnum
  WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2
  ORDER BY name, ord
  )";

}  // namespace

// Takes the RuntimePool rather than the bare driver pool because the flavour in its profile
// selects the statement. The rows are then grouped by index name; the statement's order by
// position within a name becomes the column order of the result. A table without indexes gives an
// empty list.
Result<std::vector<DatabaseIndex>> postgres_indexes(const RuntimePool& pool, std::string_view schema,
                                                    std::string_view table, const core::CancelToken& cancel) {
  const std::string_view sql = pool.profile.flavor == DatabaseFlavor::OpenGauss ? kOpenGaussIndexes : kSeriesIndexes;
  OSTREL_TRY_ASSIGN(auto rows, catalog::fetch(pool.pool, sql, {std::string(schema), std::string(table)}, cancel));
  std::vector<DatabaseIndex> out;
  for (const auto& row : rows.rows) {
    OSTREL_TRY_ASSIGN(auto name, catalog::text(row, 0, "index_name"));
    OSTREL_TRY_ASSIGN(bool unique, catalog::boolean(row, 1, "is_unique"));
    OSTREL_TRY_ASSIGN(bool primary, catalog::boolean(row, 2, "is_primary"));
    OSTREL_TRY_ASSIGN(auto column, catalog::text(row, 3, "column_name"));
    // The flags repeat on each row of an index, so the first row's values are kept and later rows
    // add their column.
    if (auto* index = catalog::find_named(out, name)) {
      index->columns.push_back(std::move(column));
    } else {
      // `name` can be moved here because the look-up above has already finished with it.
      out.push_back({std::move(name), {std::move(column)}, unique, primary});
    }
  }
  return out;
}

// The names passed on label the first four selected columns in errors, so their order must follow
// the SELECT list. Errors are returned as fetch gives them, without sanitising.
Result<std::vector<DatabaseForeignKey>> postgres_foreign_keys(const DriverPool& pool, std::string_view schema,
                                                              std::string_view table, const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows, catalog::fetch(pool, kForeignKeys, {std::string(schema), std::string(table)}, cancel));
  return catalog::foreign_keys(rows, {"name", "column_name", "referenced_table", "referenced_column"});
}

}  // namespace ostrel::db::postgres
