// DatabaseService::export_table: the export query, the temporary file beside the
// destination and the streamed rows between them.
#include <fcntl.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/local_path.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_export.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::db {

namespace fs = std::filesystem;

namespace exporting {

// Exports one table by streaming a query through an ExportWriter into a temporary file, which
// takes the destination's name only once it is complete. export_table checks the request, reads
// the table's metadata, builds the SELECT and opens the temporary file, then lets ExportSink pass
// each fetched row to the writer. A structure-only export skips the query and writes just the DDL.
// The order at the end matters: finish flushes and closes the file, its size is read, and only
// then is it published. A failure before that point returns without touching the destination.
core::Result<ExportSelect> build_export_select(DatabaseDialect dialect, std::string_view quoted_table,
                                               const std::vector<DatabaseTableColumn>& table_columns,
                                               const std::optional<std::vector<std::string>>& columns,
                                               const std::vector<core::models::DatabaseExportFilter>& filters,
                                               std::optional<std::uint32_t> limit) {
  if (filters.size() > 32) return fail(AppError::validation("too many export filters"));
  const bool mysql = dialect == DatabaseDialect::Mysql;
  auto quote = [&](std::string_view name) {
    return mysql ? sql::quote_mysql_identifier(name) : sql::quote_identifier(name);
  };
  // Matches names exactly, including case. Requested names enter the SQL only after they match a
  // real column, and then quoted.
  auto find = [&](std::string_view name) -> const DatabaseTableColumn* {
    for (const auto& c : table_columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  ExportSelect out;
  std::string list;
  if (!columns) {
    // Rows must then arrive in the order of table_columns, because the writer pairs cells with
    // columns by position.
    list = "*";
    out.columns = table_columns;
  } else {
    if (columns->empty()) return fail(AppError::validation("export columns cannot be empty"));
    std::set<std::string, std::less<>> chosen;
    for (const auto& requested : *columns) {
      const std::string name(core::text::trim(requested));
      if (name.empty()) return fail(AppError::validation("export column name cannot be empty"));
      // Names are compared after trimming, so "id" and " id " count as duplicates.
      if (!chosen.insert(name).second) return fail(AppError::validation("duplicate export column: " + name));
      const DatabaseTableColumn* column = find(name);
      if (column == nullptr) return fail(AppError::validation("unknown export column: " + name));
      if (!list.empty()) list += ", ";
      list += quote(name);
      // Follows the requested order, the same as the SELECT list, so cell i belongs to
      // out.columns[i].
      out.columns.push_back(*column);
    }
  }
  // PostgreSQL's are the server's own cast, type and operator, whatever the search path.
  const bool postgres = dialect == DatabaseDialect::Postgres;
  std::string where;
  for (const auto& filter : filters) {
    const std::string name(core::text::trim(filter.column));
    if (find(name) == nullptr) return fail(AppError::validation("unknown export filter column: " + name));
    const std::string quoted = quote(name);
    // Filters compare the column's text form, so one kind of parameter serves every column type.
    // The value must match how the server prints it: a numeric(4,2) holding 1.5 matches 1.50, not
    // 1.5.
    const std::string expression = "CAST(" + quoted +
                                   (mysql      ? " AS CHAR)"
                                    : postgres ? " AS pg_catalog.text)"
                                               : " AS TEXT)");
    auto placeholder = [&] {
      // PostgreSQL's number is the current parameter count, so a value must be pushed before its
      // placeholder is made: the first one pushed gives $1. The ? form is matched by position, so
      // parameters stay in the order of their placeholders.
      return postgres ? "$" + std::to_string(out.params.size()) + "::pg_catalog.text" : std::string("?");
    };
    std::string condition;
    if (filter.op == core::models::DatabaseExportFilterOp::In) {
      // An empty list has no valid IN form, and the upper bound keeps the number of parameters in
      // check.
      if (filter.values.empty() || filter.values.size() > 1000) {
        return fail(AppError::validation("in export filter requires between 1 and 1000 values"));
      }
      std::string slots;
      for (const auto& value : filter.values) {
        // A comparison with null is never true in SQL, so a null in the list would silently match
        // nothing.
        if (!value) return fail(AppError::validation("in export filter cannot include null"));
        out.params.push_back(*value);
        if (!slots.empty()) slots += ", ";
        slots += placeholder();
      }
      condition = postgres ? expression + " OPERATOR(pg_catalog.=) ANY (ARRAY[" + slots + "])"
                           : expression + " IN (" + slots + ")";
    } else {
      if (filter.values.size() != 1) return fail(AppError::validation("eq export filter requires exactly one value"));
      if (!filter.values.front()) {
        // An equality test against null would select no rows. This branch adds no parameter, so
        // the numbers of later placeholders do not shift.
        condition = quoted + " IS NULL";
      } else {
        out.params.push_back(*filter.values.front());
        condition = expression + (postgres ? " OPERATOR(pg_catalog.=) " : " = ") + placeholder();
      }
    }
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  }
  std::string limit_clause;
  if (limit) {
    if (*limit == 0) return fail(AppError::validation("export limit must be greater than zero"));
    limit_clause = " LIMIT " + std::to_string(*limit);
  }
  // There is no ORDER BY, so the server picks the row order and, with a limit, which rows are
  // returned.
  out.sql = fmt::format("SELECT {} FROM {}{}{}", list, quoted_table, where, limit_clause);
  return out;
}

// Puts a random name in the destination's own folder: /out/a.csv gives /out/.ostrel-export-, a
// UUID and .tmp. Staying in one folder lets the finished file be renamed into place, and the
// random part keeps parallel exports apart.
std::string sibling_temp_path(std::string_view destination) {
  fs::path path{std::string(destination)};
  path.replace_filename(".ostrel-export-" + core::id::new_uuid_v4() + ".tmp");
  return path.string();
}

core::Status replace_export(const core::working_file::Target& target, core::working_file::WorkingFile& temp) {
  // Moved aside and replaced, the program's database would be lost to its connections.
  if (auto refused = target.refusal()) return fail(AppError::validation(refused->text));
  // The replacement gets a second fresh temporary name of its own, given as a bare file name
  // because the target works inside its opened folder.
  auto replaced = target.replace(temp, fs::path(sibling_temp_path(target.name())).filename().string());
  if (!replaced) {
    // These two errors are reported as a problem with the request; the others count as
    // input/output errors.
    if (replaced.error().error == EPERM || replaced.error().error == EINVAL)
      return fail(AppError::validation(replaced.error().text));
    return fail(AppError::io(replaced.error().text));
  }
  return {};
}

core::Status publish_new_export(const core::working_file::Target& target, core::working_file::WorkingFile& temp) {
  // Never replaces what stands at the destination, a symbolic link included.
  if (const int error = target.place_new(temp); error != 0) {
    // Something may have appeared at the destination while the rows were streaming, after the
    // early check in export_table.
    if (error == EEXIST) return fail(AppError::validation("export destination already exists"));
    return fail(AppError::io(std::strerror(error)));
  }
  return {};
}

}  // namespace exporting

namespace {

using exporting::ExportCell;
using exporting::ExportWriter;

// Converts and writes each row as it arrives; the first failure stops the statement.
class ExportSink final : public RowSink {
 public:
  // Both references must outlive the sink; export_table keeps the writer and the token in
  // enclosing scopes.
  ExportSink(ExportWriter& writer, const core::CancelToken& stop) : writer_(writer), stop_(stop) {}
  void begin_result(const std::vector<ColumnInfo>&) override {}
  bool row(const FetchedRow& row) override {
    // Rows that still arrive after a failure are refused, so the first error is not overwritten.
    if (failure) return false;
    core::Status converted = exporting::export_values_into(row, cells_);
    // A row that cannot be converted is not written; its error takes the same path as a write
    // error.
    core::Status written = converted ? writer_.write_row(cells_) : std::move(converted);
    if (!written) {
      // Recorded before the cancel, so export_table can report the real cause and not the
      // cancellation it led to.
      failure = std::move(written.error());
      stop_.cancel();
      return false;
    }
    return true;
  }
  void end_result(std::uint64_t) override {}
  std::optional<AppError> failure;

 private:
  ExportWriter& writer_;
  const core::CancelToken& stop_;
  std::vector<ExportCell> cells_;
};

// Compares the paths with symbolic links and dots resolved. Both files must exist; a destination
// not yet there gives an error from canonical and so counts as different.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec1;
  std::error_code ec2;
  const fs::path ca = fs::canonical(a, ec1);
  const fs::path cb = fs::canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

}  // namespace

Result<core::models::DatabaseExportTableResult> DatabaseService::export_table(
    core::models::DatabaseExportTableInput input, ExportPathCheck path_check, const core::CancelToken& cancel,
    ExportReads reads) const {
  using core::models::DatabaseExportContent;
  using core::models::DatabaseExportFormat;
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(input.connection_id));
  const std::string table(core::text::trim(input.table_name));
  if (table.empty()) return fail(AppError::validation("table name cannot be empty"));
  // CSV and JSON have no place for DDL, so these formats are accepted only for data.
  if (input.content != DatabaseExportContent::Data && input.format != DatabaseExportFormat::Sql) {
    return fail(AppError::validation("structure export requires SQL format"));
  }
  const std::string& destination = input.destination_path;
  std::error_code ec;
  // The error-code form does not throw when the destination does not exist, which is the usual
  // case for a new file.
  if (!fs::path(destination).is_absolute() || fs::is_directory(destination, ec)) {
    return fail(AppError::validation("export destination must be an absolute file path"));
  }
  if (auto refused = core::working_file::refusal(destination)) return fail(AppError::validation(refused->text));
  if (path_check == ExportPathCheck::Checked) {
    if (auto status = core::local_path::check(destination, true)) {
      return fail(AppError::validation(std::string(core::local_path::wire_name(*status))));
    }
    (void)fs::symlink_status(destination, ec);
    // No error means something stands at the path. symlink_status does not follow links, so a
    // dangling link counts too. This answers early, before any connection is made;
    // publish_new_export decides again at the end.
    if (!ec) return fail(AppError::validation("export destination already exists"));
  }
  OSTREL_TRY_ASSIGN(auto connection, get_connection(input.workspace_id, input.connection_id));
  // Writing here would replace the very database being read.
  if (connection.driver == "sqlite" && connection.sqlite_path && same_file(*connection.sqlite_path, destination)) {
    return fail(AppError::validation("export destination is the source database"));
  }
  OSTREL_TRY_ASSIGN(auto structure, table_structure_metadata({.workspace_id = input.workspace_id,
                                                              .connection_id = input.connection_id,
                                                              .catalog = input.catalog,
                                                              .schema = input.schema,
                                                              .table_name = table},
                                                             input.content != DatabaseExportContent::Data, cancel));
  if (structure.kind != "table") return fail(AppError::unsupported("Only tables can be exported"));

  DatabaseDialect dialect = DatabaseDialect::Generic;
  std::string quoted;
  if (connection.driver == "mysql") {
    if (!structure.catalog) return fail(AppError::validation("MySQL catalog is required"));
    quoted = sql::quote_mysql_qualified_identifier(*structure.catalog, table);
    dialect = DatabaseDialect::Mysql;
  } else if (connection.driver == "postgres") {
    // Without a schema in the metadata, the table is taken to be in public.
    quoted = sql::quote_qualified_identifier(structure.schema.value_or("public"), table);
    dialect = DatabaseDialect::Postgres;
  } else if (connection.driver == "sqlite") {
    quoted = sql::quote_identifier(table);
    dialect = DatabaseDialect::Sqlite;
  } else {
    return fail(AppError::unsupported("Generic table export is not supported"));
  }

  // The destination's folder, opened once: every later step acts inside it.
  auto target = core::working_file::Target::open(destination);
  if (!target) return fail(AppError::io(target.error().text));
  if (auto refused = target->refusal()) return fail(AppError::validation(refused->text));
  auto temp = target->create(fs::path(exporting::sibling_temp_path(destination)).filename().string(), 0666);
  if (!temp) return fail(AppError::io(std::strerror(temp.error())));
  // The descriptor now belongs to this buffer, which closes it on every return path. The temporary
  // file's name stays with temp and is needed again below.
  exporting::BufferedFile file(temp->release_fd());

  std::optional<exporting::ExportSelect> select;
  std::vector<core::models::DatabaseTableColumn> columns = structure.columns;
  // select stays empty for a structure-only export, which is what skips the query further down.
  if (input.content != DatabaseExportContent::Structure) {
    OSTREL_TRY_ASSIGN(select, exporting::build_export_select(dialect, quoted, structure.columns, input.columns,
                                                             input.filters, input.limit));
    columns = select->columns;
  }
  // The writer gets the columns the SELECT returns, not the table's whole list, or write_row would
  // refuse the rows of a partial export.
  OSTREL_TRY_ASSIGN(auto writer, ExportWriter::create(file, input.format, dialect, quoted, std::move(columns)));
  if (input.content != DatabaseExportContent::Data) {
    if (!structure.ddl) return fail(AppError::unsupported("DDL is not available for this table"));
    // Comes before the rows, so the table exists when the INSERT statements are run.
    OSTREL_TRY(writer.write_ddl(*structure.ddl));
  }
  if (select) {
    std::optional<RuntimePool> pool;
    // A judged PostgreSQL export reads as a judged query does: in a read-only session (the
    // pool is opened for this call alone, so the flag reaches it), on the server's catalog
    // alone as its search path, once what the statement reaches is judged.
    const bool judged = reads == ExportReads::Judged && connection.driver == "postgres";
    if (connection.driver == "sqlite") {
      OSTREL_TRY_ASSIGN(pool, sqlite::sqlite_pool(connection, cancel));
    } else if (connection.driver == "postgres") {
      auto effective = effective_connection(connection, input.catalog);
      // Set on a local copy, so the saved connection keeps its own setting.
      if (judged) effective.read_only = true;
      OSTREL_TRY_ASSIGN(pool, postgres_pool_with_secret(effective, std::nullopt, cancel));
    } else {
      OSTREL_TRY_ASSIGN(pool,
                        mysql_pool_with_secret(effective_connection(connection, input.catalog), std::nullopt, cancel));
    }
    // Capabilities belong to the server's profile, which is known only once the pool is open.
    OSTREL_TRY(require_capability(pool->profile.capabilities.table_export, "table export"));
    std::vector<SqlParam> params;
    // Sent as text to match the text casts in the conditions.
    for (const auto& p : select->params) params.push_back(SqlParam::text(p));
    // A child token lets the sink stop this statement alone, without cancelling the caller's
    // token, while a cancel by the caller still reaches the statement.
    const core::CancelToken stop = cancel.child();
    auto conn = pool->pool.acquire(stop);
    if (!conn) return fail(postgres::sanitize_pg_error(conn.error()));
    ExportSink sink(writer, stop);
    DriverResult<void> done;
    if (judged) {
      (*conn)->judge_calls();
      // PostgreSQL searches pg_temp first unless the path names it; listed last, temporary tables
      // cannot hide catalog names. If this step fails, the query is not run and the error handling
      // below reports it.
      done = (*conn)->set_search_path("pg_catalog, pg_temp", stop);
      if (done) done = (*conn)->execute_params(select->sql, params, sink, stop);
    } else {
      done = (*conn)->execute_params(select->sql, params, sink, stop);
    }
    // Checked before done: a sink failure cancels the statement, so done may hold only the
    // resulting cancellation.
    if (sink.failure) return fail(std::move(*sink.failure));
    // This error is not final: it is returned as a request for confirmation, with details that
    // classify the statement as a read.
    if (!done && done.error().kind == DriverError::Kind::UnknownCall) {
      core::json::Value details = core::json::Value::object();
      details.insert("classification", "read");
      details.insert("requiresConfirmation", true);
      details.insert("confirmed", false);
      return fail(AppError::confirmation_required(done.error().message, std::move(details)));
    }
    if (!done) {
      return fail(connection.driver == "sqlite" ? to_app_error(done.error())
                                                : postgres::sanitize_pg_error(done.error()));
    }
  }
  const std::uint64_t replaced = writer.replaced_non_finite();
  // Must come before the size is read, since text may still sit in the buffer, and before
  // publishing, so that an incomplete file never gets the destination's name.
  OSTREL_TRY_ASSIGN(const std::uint64_t rows, writer.finish());
  struct stat written {};
  // Looked up inside the opened folder and without following links, while the file still has its
  // temporary name.
  if (::fstatat(target->folder_fd(), temp->name().c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(AppError::io(std::strerror(errno)));
  const auto size = written.st_size;
  // A checked path must still be free, while otherwise an existing file is replaced.
  if (path_check == ExportPathCheck::Checked) {
    OSTREL_TRY(exporting::publish_new_export(*target, *temp));
  } else {
    OSTREL_TRY(exporting::replace_export(*target, *temp));
  }
  // Only SQL output raises this count. It is logged after publishing, so a failed export leaves no
  // such warning.
  if (replaced > 0) {
    diag::log_warning(fmt::format("table export wrote {} not-a-number or infinite values as NULL: the {} dialect "
                                  "has no literal for them",
                                  replaced, sql::display_driver(connection.driver)));
  }
  return core::models::DatabaseExportTableResult{destination, rows, static_cast<std::uint64_t>(size), input.format};
}

}  // namespace ostrel::db
