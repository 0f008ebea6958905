// The database operations of the command-bus adapter.
#include "adapter_results.hpp"
#include "ostrel/bus/credential_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/call_control.hpp"

namespace ostrel::mcp {

namespace json = core::json;
using core::AppError;
namespace models = core::models;
using adapter_results::shut_down;

// Builds the general error first and then, for some kinds, cuts its details down to a single
// reason. Code and message stay as from_app_error made them; only details can change. A ReadOnly
// error, for example, ends with details holding at most the key "reason", while a kind not listed
// below keeps the details it was given.
CommandBusAdapterError from_database_app_error(std::string_view message, const AppError& error) {
  CommandBusAdapterError out = CommandBusAdapterError::from_app_error(message, error);
  // Validation errors as a class are not narrowed, only the one with exactly this text. The
  // comparison is on the full string, so if the wording changes where the error is raised, the
  // match is lost without any compile error.
  const bool reason_only =
      error.kind() == core::ErrorKind::Unsupported || error.kind() == core::ErrorKind::ReadOnly ||
      error.kind() == core::ErrorKind::ConfirmationRequired ||
      (error.kind() == core::ErrorKind::Validation && error.text() == "structure export requires SQL format");
  if (reason_only) {
    // Assigning a new object drops whatever from_app_error had put there, and it must come before
    // the insert. If safe_reason gives nothing, details stays an empty object.
    out.details = json::Value::object();
    if (auto reason = safe_reason(error)) out.details.insert("reason", *reason);
  }
  return out;
}

namespace {

// Shared by all the defaults below. Its code is INTERNAL_ERROR, so a caller that looks for the
// code used by the API defaults will not match it.
CommandBusAdapterError databases_unavailable() {
  return CommandBusAdapterError{.code = "INTERNAL_ERROR", .message = "the database operations are not available"};
}

// The database counterpart of mapped: the same unwrapping, but errors go through
// from_database_app_error and so get the narrowed details. The value is moved out of the by-value
// parameter, which avoids copying large query results.
template <class T>
AdapterResult<T> database_mapped(core::Result<T> result, std::string_view message) {
  if (!result) return std::unexpected(from_database_app_error(message, result.error()));
  return std::move(*result);
}

// The bus call under the call's deadline and cancellation.
template <class T>
AdapterResult<T> bounded(std::string_view message, const call_control::Operation<T>& op) {
  // Callers name T explicitly, since a lambda offers nothing to deduce it from. An error that
  // bounded itself produces takes the same path as one from the bus, so both come out under the
  // operation's own message.
  return database_mapped(call_control::bounded<T>(op), message);
}

}  // namespace

// ---------------------------------------------------------------- defaults

AdapterResult<std::vector<models::DatabaseConnection>> CommandBusAdapter::list_db_connections(std::string_view) {
  // As with the API defaults, arguments are ignored and nothing is attempted; an adapter with
  // database support overrides these.
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseConnection> CommandBusAdapter::save_db_connection(models::DatabaseConnectionInput) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::CredentialMetadata> CommandBusAdapter::create_credential(models::CredentialCreateInput) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseTableList> CommandBusAdapter::list_db_tables(std::string_view, std::string_view,
                                                                           std::optional<std::string>,
                                                                           std::optional<std::string>, std::uint32_t) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseTableStructure> CommandBusAdapter::get_db_table_structure(
    models::DatabaseTableStructureInput) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseExportTableResult> CommandBusAdapter::export_db_table(models::DatabaseExportTableInput) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseQueryResult> CommandBusAdapter::execute_db_query(models::DatabaseQueryInput) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseQueryResult> CommandBusAdapter::execute_db_query_read_only(models::DatabaseQueryInput) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<models::DatabaseTestResult> CommandBusAdapter::test_db_connection(std::string_view, std::string_view) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<void> CommandBusAdapter::delete_db_connection(std::string_view, std::string_view) {
  return std::unexpected(databases_unavailable());
}
AdapterResult<std::vector<models::DbQueryHistoryEntry>> CommandBusAdapter::list_db_history(std::string_view,
                                                                                           std::int64_t) {
  return std::unexpected(databases_unavailable());
}

// ---------------------------------------------------------------- the bus

AdapterResult<std::vector<models::DatabaseConnection>> LocalCommandBusAdapter::list_db_connections(
    std::string_view workspace_id) {
  if (stopped()) return std::unexpected(shut_down());
  // Listing and saving connections, and reading the history, go straight to the bus without a
  // deadline or token. The operations on tables, queries and connection tests go through bounded.
  return database_mapped(bus::DatabaseCommands(bus_).list_database_connections(workspace_id), kDbListFailedMessage);
}

AdapterResult<models::DatabaseConnection> LocalCommandBusAdapter::save_db_connection(
    models::DatabaseConnectionInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return database_mapped(bus::DatabaseCommands(bus_).save_database_connection(std::move(input)), kDbSaveFailedMessage);
}

AdapterResult<models::CredentialMetadata> LocalCommandBusAdapter::create_credential(
    models::CredentialCreateInput input) {
  if (stopped()) return std::unexpected(shut_down());
  // Credential errors are mapped by from_app_error directly and not by database_mapped, so their
  // details are not reduced to a reason here.
  auto created = bus::CredentialCommands(bus_).create_credential(std::move(input));
  if (!created)
    return std::unexpected(CommandBusAdapterError::from_app_error(kCredentialCreateFailedMessage, created.error()));
  return std::move(*created);
}

AdapterResult<models::DatabaseTableList> LocalCommandBusAdapter::list_db_tables(std::string_view workspace_id,
                                                                                std::string_view connection_id,
                                                                                std::optional<std::string> catalog,
                                                                                std::optional<std::string> schema,
                                                                                std::uint32_t limit) {
  if (stopped()) return std::unexpected(shut_down());
  return bounded<models::DatabaseTableList>(kDbTablesFailedMessage, [&](const core::CancelToken& token) {
    // The optional catalog and schema and the limit are handed on as received; no default is
    // filled in and no range is checked at this level. An absent catalog reaches the bus as
    // absent.
    return bus::DatabaseCommands(bus_).database_list_tables(workspace_id, connection_id, catalog, schema, limit, token);
  });
}

AdapterResult<models::DatabaseTableStructure> LocalCommandBusAdapter::get_db_table_structure(
    models::DatabaseTableStructureInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return bounded<models::DatabaseTableStructure>(kDbStructureFailedMessage, [&](const core::CancelToken& token) {
    // The input is passed as an lvalue because the lambda only refers to the parameter. The token
    // goes with it so that a cancelled call can be noticed inside the bus operation.
    return bus::DatabaseCommands(bus_).database_table_structure(input, token);
  });
}

AdapterResult<models::DatabaseExportTableResult> LocalCommandBusAdapter::export_db_table(
    models::DatabaseExportTableInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return bounded<models::DatabaseExportTableResult>(kDbExportFailedMessage, [&](const core::CancelToken& token) {
    // Calls the checked form of the export. Its complaint about a structure export in another
    // format is the one Validation error that from_database_app_error singles out by text, so the
    // caller still gets a reason for it.
    return bus::DatabaseCommands(bus_).database_export_table_checked(input, token);
  });
}

AdapterResult<models::DatabaseQueryResult> LocalCommandBusAdapter::execute_db_query(models::DatabaseQueryInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return bounded<models::DatabaseQueryResult>(kDbQueryFailedMessage, [&](const core::CancelToken& token) {
    // This path does not restrict the statement to reading; a caller that needs that must use
    // execute_db_query_read_only.
    return bus::DatabaseCommands(bus_).execute_database_query(input, token);
  });
}

AdapterResult<models::DatabaseQueryResult> LocalCommandBusAdapter::execute_db_query_read_only(
    models::DatabaseQueryInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return bounded<models::DatabaseQueryResult>(kDbQueryFailedMessage, [&](const core::CancelToken& token) {
    // Same input, deadline and failure message as execute_db_query, and only the bus method
    // differs. As the message does not tell the two apart, a refused write shows in the error's
    // code or in the reason kept for ReadOnly errors.
    return bus::DatabaseCommands(bus_).execute_database_query_read_only(input, token);
  });
}

AdapterResult<models::DatabaseTestResult> LocalCommandBusAdapter::test_db_connection(std::string_view workspace_id,
                                                                                     std::string_view connection_id) {
  if (stopped()) return std::unexpected(shut_down());
  // The saved connection only: its stored credential goes to its own host and nowhere else.
  return bounded<models::DatabaseTestResult>(kDbTestFailedMessage, [&](const core::CancelToken&) {
    // The token is left unnamed because this bus method is given just the two ids. A cancellation
    // is thus handled by bounded and is not passed into the connection test.
    return bus::DatabaseCommands(bus_).test_database_connection(workspace_id, connection_id);
  });
}

AdapterResult<std::vector<models::DbQueryHistoryEntry>> LocalCommandBusAdapter::list_db_history(
    std::string_view workspace_id, std::int64_t limit) {
  if (stopped()) return std::unexpected(shut_down());
  // The signed limit is forwarded as it came, so zero or a negative number is left for the bus to
  // interpret.
  return database_mapped(bus::DatabaseCommands(bus_).list_database_query_history(workspace_id, limit),
                         kDbHistoryFailedMessage);
}

AdapterResult<void> LocalCommandBusAdapter::delete_db_connection(std::string_view workspace_id,
                                                                 std::string_view connection_id) {
  if (stopped()) return std::unexpected(shut_down());
  // The connections that remain are not needed here.
  auto remaining = bus::DatabaseCommands(bus_).delete_database_connection(workspace_id, connection_id);
  // Only the error side matters. It is mapped by hand because the bus answers with a value while
  // this method returns void, so database_mapped would give the wrong result type.
  if (!remaining) return std::unexpected(from_database_app_error(kDbDeleteFailedMessage, remaining.error()));
  return {};
}

}  // namespace ostrel::mcp
