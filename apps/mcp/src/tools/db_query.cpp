// The statement tools: read-only query, explain and execute.
#include <array>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "tools/api_support.hpp"
#include "tools/db_support.hpp"
#include "tools/record_fields.hpp"

namespace ostrel::mcp::tools::db_support {

namespace json = core::json;
using api_support::parse_optional_bool;
using api_support::parse_optional_string;
using api_support::parse_required_string;
using api_support::resolve_workspace_id;

namespace {

struct StatementArguments {
  std::string connection_id;
  std::string sql;
  std::string workspace_id;
  std::uint32_t limit = 100;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::uint64_t> timeout_ms;
};

ToolResult<StatementArguments> read_statement_arguments(CommandBusAdapter& adapter, const json::Value& args,
                                                        std::string_view tool) {
  StatementArguments out;
  OSTREL_TRY_ASSIGN(out.connection_id, parse_required_string(args, "connectionId", tool));
  OSTREL_TRY_ASSIGN(out.sql, parse_required_string(args, "sql", tool));
  OSTREL_TRY_ASSIGN(out.workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(out.limit, parse_optional_limit(args, "limit", 100, 1000));
  OSTREL_TRY_ASSIGN(out.catalog, parse_optional_string(args, "catalog"));
  OSTREL_TRY_ASSIGN(out.schema, parse_optional_string(args, "schema"));
  OSTREL_TRY_ASSIGN(out.timeout_ms, parse_optional_u64(args, "timeoutMs"));
  return out;
}

core::models::DatabaseQueryInput query_input(const StatementArguments& a, std::string sql) {
  core::models::DatabaseQueryInput input;
  input.workspace_id = a.workspace_id;
  input.connection_id = a.connection_id;
  input.sql = std::move(sql);
  input.limit = a.limit;
  input.catalog = a.catalog;
  input.schema = a.schema;
  input.timeout_ms = a.timeout_ms;
  return input;
}

// columns, durationMs, rowCount, rows and truncated of a result, rows cut to the budget.
void insert_rows(json::Value& out, core::models::DatabaseQueryResult& result) {
  KeptRows kept = truncate_query_rows(std::move(result.rows), kRowBudget);
  out.insert("columns", columns_json(result.columns));
  out.insert("durationMs", static_cast<unsigned long long>(result.duration_ms));
  out.insert("rowCount", static_cast<unsigned long long>(kept.rows.size()));
  out.insert("rows", rows_json(kept.rows));
  out.insert("truncated", kept.truncated);
}

json::Value safety_json(std::string_view classification, bool requires_confirmation, bool confirmed,
                        std::string_view message) {
  json::Value v = json::Value::object();
  v.insert("classification", classification);
  v.insert("confirmed", confirmed);
  v.insert("message", message);
  v.insert("requiresConfirmation", requires_confirmation);
  return v;
}

// The sentence of the engine's refusal of a call it does not know to be free of effects
// outside the transaction (PostgreSQL judges what the server resolves the statement to call).
std::optional<std::string> unknown_call(const CommandBusAdapterError& error) {
  if (error.code != "CONFIRMATION_REQUIRED") return std::nullopt;
  const json::Value* reason = error.details.is_object() ? error.details.find("reason") : nullptr;
  if (reason != nullptr && reason->is_string()) return reason->as_string();
  return std::string(
      "This statement calls a function that is not known to be free of effects outside the transaction.");
}

// The read tools never write: the engine runs the statement only when it, too, reads it as
// one read statement, and then in a read-only session; on PostgreSQL only when everything it
// calls is known to be free of effects outside the transaction (else refused, the sentence
// naming the call).
ToolResult<core::models::DatabaseQueryResult> run_read(CommandBusAdapter& adapter,
                                                       core::models::DatabaseQueryInput input) {
  auto result = adapter.execute_db_query_read_only(std::move(input));
  if (!result) {
    if (auto sentence = unknown_call(result.error()))
      return std::unexpected(ToolCallError::coded("READONLY_SQL_REJECTED", *sentence));
    return std::unexpected(adapter_execution(std::move(result.error())));
  }
  return std::move(*result);
}

// What a saved connection reaches (core::models::connection_target); null for a connection
// the listing does not show (the engine then reports it).
ToolResult<json::Value> connection_target(CommandBusAdapter& adapter, std::string_view workspace_id,
                                          std::string_view connection_id) {
  auto connections = adapter.list_db_connections(workspace_id);
  if (!connections) return std::unexpected(adapter_execution(std::move(connections.error())));
  for (const auto& c : *connections)
    if (c.id == connection_id) return core::models::connection_target(c);
  return json::Value(nullptr);
}

// The driver of a saved connection; empty for one the listing does not show.
ToolResult<std::string> connection_driver(CommandBusAdapter& adapter, std::string_view workspace_id,
                                          std::string_view connection_id) {
  auto connections = adapter.list_db_connections(workspace_id);
  if (!connections) return std::unexpected(adapter_execution(std::move(connections.error())));
  for (const auto& c : *connections)
    if (c.id == connection_id) return c.driver;
  return std::string();
}

// A statement that may write. A confirmed one carries the target its confirmation covers:
// the engine runs it only on that database, and reads the connection for it once.
ToolResult<core::models::DatabaseQueryResult> run_confirmed(CommandBusAdapter& adapter,
                                                            core::models::DatabaseQueryInput input,
                                                            std::optional<json::Value> confirmed_target) {
  input.confirm_mutation = true;
  const bool bound = confirmed_target.has_value();
  input.expected_target = std::move(confirmed_target);
  auto ran = adapter.execute_db_query(std::move(input));
  if (!ran) {
    if (auto changed = bound ? api_support::target_changed(ran.error()) : std::nullopt)
      return std::unexpected(std::move(*changed));
    return std::unexpected(adapter_execution(std::move(ran.error())));
  }
  return std::move(*ran);
}

}  // namespace

ToolResult<json::Value> db_query_readonly(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::string_view kTool = "ostrel.db.query_readonly";
  static constexpr std::array<std::string_view, 7> kAllowed{"connectionId", "sql",    "limit",    "workspaceId",
                                                            "catalog",      "schema", "timeoutMs"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(StatementArguments a, read_statement_arguments(adapter, args, kTool));
  OSTREL_TRY(validate_readonly_sql(a.sql));
  OSTREL_TRY(refuse_sqlite_escape_on(adapter, a.workspace_id, a.connection_id, a.sql));
  OSTREL_TRY_ASSIGN(auto result, run_read(adapter, query_input(a, a.sql)));
  json::Value out = json::Value::object();
  insert_rows(out, result);
  out.insert("connectionId", a.connection_id);
  out.insert("ok", true);
  out.insert("source", kSource);
  return out;
}

ToolResult<json::Value> db_explain(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::string_view kTool = "ostrel.db.explain";
  static constexpr std::array<std::string_view, 7> kAllowed{"connectionId", "sql",    "workspaceId", "limit",
                                                            "catalog",      "schema", "timeoutMs"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(StatementArguments a, read_statement_arguments(adapter, args, kTool));
  OSTREL_TRY(validate_readonly_sql(a.sql));
  OSTREL_TRY(refuse_sqlite_escape_on(adapter, a.workspace_id, a.connection_id, a.sql));
  std::string statement;
  if (core::text::ascii_lower(core::text::trim_start(a.sql)).starts_with("explain")) {
    statement = a.sql;
  } else {
    std::string_view body = core::text::trim(a.sql);
    while (!body.empty() && body.back() == ';') body.remove_suffix(1);
    statement = "EXPLAIN " + std::string(body);
  }
  OSTREL_TRY_ASSIGN(auto result, run_read(adapter, query_input(a, statement)));
  json::Value out = json::Value::object();
  insert_rows(out, result);
  out.insert("connectionId", a.connection_id);
  out.insert("ok", true);
  out.insert("source", kSource);
  out.insert("sql", statement);
  return out;
}

ToolResult<json::Value> db_execute(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::string_view kTool = "ostrel.db.execute";
  static constexpr std::array<std::string_view, 12> kAllowed{
      "connectionId", "sql",    "limit",       "workspaceId", "catalog",          "schema",
      "timeoutMs",    "dryRun", "transaction", "confirm",     "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(StatementArguments a, read_statement_arguments(adapter, args, kTool));
  OSTREL_TRY_ASSIGN(auto dry_run_arg, parse_optional_bool(args, "dryRun"));
  OSTREL_TRY_ASSIGN(auto transaction_arg, parse_optional_bool(args, "transaction"));
  const bool dry_run = dry_run_arg.value_or(false);
  const bool transaction = transaction_arg.value_or(false);

  OSTREL_TRY(validate_single_statement_for_execute(a.sql));
  // What the statement does decides, not its first word: under guarded anything but a plain
  // read of known functions asks (on PostgreSQL, a plain read whose calls the engine does not
  // know to be free), and only a call that carried the confirmation may write. A dry run runs
  // nothing to take a verdict from: it asks by the names of the calls, as on other drivers.
  OSTREL_TRY_ASSIGN(const std::string driver, connection_driver(adapter, a.workspace_id, a.connection_id));
  const SqlRisk risk = guarded_sql_risk(a.sql, driver == "postgres" && !dry_run);
  const bool read_only_policy = policy.resolved_policy == "read_only";
  const bool guarded = policy.resolved_policy == "guarded";
  if (read_only_policy) OSTREL_TRY(validate_readonly_sql(a.sql));
  OSTREL_TRY(refuse_sqlite_escape_on(adapter, a.workspace_id, a.connection_id, a.sql));
  // What a confirmation covers: the statement and the database it runs on, so that a text asked
  // for on one database does not run on another after the connection was changed.
  std::optional<json::Value> target;
  auto payload = [&]() -> ToolResult<json::Value> {
    if (!target) {
      OSTREL_TRY_ASSIGN(json::Value found, connection_target(adapter, a.workspace_id, a.connection_id));
      target = std::move(found);
    }
    json::Value p = json::Value::object();
    p.insert("tool", kTool);
    p.insert("workspaceId", a.workspace_id);
    p.insert("connectionId", a.connection_id);
    p.insert("target", *target);
    p.insert("sql", a.sql);
    p.insert("catalog", a.catalog ? json::Value(*a.catalog) : json::Value(nullptr));
    p.insert("schema", a.schema ? json::Value(*a.schema) : json::Value(nullptr));
    p.insert("transaction", transaction);
    return p;
  };
  // A dry run checks a text without using it up: the same text then serves the real run.
  auto confirm = [&](std::string_view code, std::string_view reason) -> ToolResult<void> {
    if (!guarded) return {};
    OSTREL_TRY_ASSIGN(json::Value p, payload());
    auto done = dry_run ? confirmation::ensure_confirmed_keeping_text(args, code, reason, std::move(p))
                        : confirmation::ensure_confirmed(args, code, reason, std::move(p));
    if (!done) return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(done.error())));
    return {};
  };
  bool confirmed = false;
  if (risk.requires_confirmation) {
    OSTREL_TRY(confirm(risk.code, risk.message));
    confirmed = guarded;
  }

  json::Value out = json::Value::object();
  out.insert("connectionId", a.connection_id);
  out.insert("ok", true);
  out.insert("source", kSource);
  out.insert("transaction", transaction);
  if (dry_run) {
    out.insert("affectedRows", 0);
    out.insert("columns", json::Value::array());
    out.insert("dryRun", true);
    out.insert("durationMs", 0);
    out.insert("rowCount", 0);
    out.insert("rows", json::Value::array());
    out.insert("safety", safety_json(risk.classification, risk.requires_confirmation, confirmed, risk.message));
    out.insert("statementType", risk.classification);
    return out;
  }

  core::models::DatabaseQueryInput input = query_input(a, a.sql);
  core::models::DatabaseQueryResult result;
  if (read_only_policy) {
    // Under the read-only policy a statement runs only as a read, in a read-only session.
    OSTREL_TRY_ASSIGN(result, run_read(adapter, std::move(input)));
  } else if (guarded && !confirmed) {
    // Under guarded without a confirmation likewise; a read whose calls the server resolves
    // to one not known to be free of effects ran nothing and asks, naming it.
    auto read = adapter.execute_db_query_read_only(input);
    if (read) {
      result = std::move(*read);
    } else if (auto sentence = unknown_call(read.error())) {
      OSTREL_TRY(confirm("FUNCTION_CALL_SQL", *sentence));
      confirmed = true;
      OSTREL_TRY_ASSIGN(result, run_confirmed(adapter, std::move(input), target));
    } else {
      return std::unexpected(adapter_execution(std::move(read.error())));
    }
  } else {
    // Under full_access the policy is the person's consent; under guarded the confirmation,
    // for the database it was given for.
    OSTREL_TRY_ASSIGN(result, run_confirmed(adapter, std::move(input), guarded ? target : std::nullopt));
  }
  result.safety.confirmed = confirmed;
  out.insert("affectedRows", static_cast<unsigned long long>(result.affected_rows));
  out.insert("dryRun", false);
  out.insert("safety", to_json(result.safety).sorted());
  out.insert("statementType", result.safety.classification);
  insert_rows(out, result);
  return out;
}

}  // namespace ostrel::mcp::tools::db_support
