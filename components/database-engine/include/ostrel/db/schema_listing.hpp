// The tables and views of a saved connection: with their columns, or as a bounded list
// with column counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/database_table_list.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::schema_listing {

// Every table and view of the connection, each with its columns (read one table after
// another), and the connection id as given. The connection is loaded first
// (DatabaseService::get_connection), then the catalog cleaned (sql::clean_identifier).
//   sqlite    sqlite_master, types 'table' and 'view', names not LIKE 'sqlite_%', by type
//             then name; no catalog or schema; kind is the type
//   postgres  on the connection switched to the catalog: information_schema.tables outside
//             pg_catalog and information_schema, by schema then name; catalog is the
//             effective database, kind "view" for the type VIEW, else "table"
//   mysql     on the saved connection: information_schema.tables of the catalog's schema,
//             or of every schema but information_schema, mysql, performance_schema and sys,
//             by schema then name; catalog is the schema, no schema
// Server errors are sanitised; other drivers are Unsupported "Database schema browsing is
// not yet supported".
core::Result<core::models::DatabaseSchema> schema(const DatabaseService& service, std::string_view workspace_id,
                                                  std::string_view connection_id,
                                                  const std::optional<std::string>& catalog,
                                                  const core::CancelToken& cancel = {});

// At most `limit` tables and views of the connection with their column counts, and how many
// matched. The ids are checked, the schema cleaned (sql::clean_identifier), then the
// connection loaded.
//   postgres  the catalog cleaned and switched to; information_schema.tables outside
//             pg_catalog and information_schema (on openGauss without a schema, its own
//             system schemas too), only the schema's when one is given; ordered by the
//             current schema first, then public, then the others, then schema and name
//   others    the schema listing for the catalog, keeping the tables whose schema equals
//             the given one exactly (every table when none is given)
// Server errors are sanitised.
core::Result<core::models::DatabaseTableList> list_tables(const DatabaseService& service, std::string_view workspace_id,
                                                          std::string_view connection_id,
                                                          const std::optional<std::string>& catalog,
                                                          const std::optional<std::string>& schema_name,
                                                          std::uint32_t limit, const core::CancelToken& cancel = {});

}  // namespace ostrel::db::schema_listing
