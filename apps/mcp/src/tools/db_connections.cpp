// The connection tools: listing, testing and creating saved database connections.
#include <array>

#include "tools/api_support.hpp"
#include "tools/db_support.hpp"
#include "tools/record_fields.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools::db_support {

namespace json = core::json;
using api_support::parse_optional_bool;
using api_support::parse_optional_string;
using api_support::parse_required_string;
using api_support::resolve_workspace_id;

// Answers the three connection tools by checking the JSON arguments, passing typed values to the
// command bus adapter and turning its reply into a JSON object. Each handler first refuses unknown
// keys and then settles the workspace; an adapter error goes back through adapter_execution.
// Creating is the long path: the SQLite path is judged before a password is stored, and a stored
// credential must exist before the connection that refers to it is saved. The input schema is
// built from the same field list and credential keys that the create handler accepts, so the two
// stay in step.
ToolResult<json::Value> db_list_connections(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  auto list = adapter.list_db_connections(workspace_id);
  if (!list) return std::unexpected(adapter_execution(std::move(list.error())));
  json::Value connections = json::Value::array();
  // db_create_connection answers with the same summary, so a change to it shows in both tools.
  for (const auto& c : *list) connections.push_back(safe_connection_summary(c));
  json::Value out = json::Value::object();
  out.insert("connections", std::move(connections));
  out.insert("count", static_cast<unsigned long long>(list->size()));
  out.insert("source", kSource);
  return out;
}

// Two kinds of failure stay apart here: an adapter call that fails becomes a tool error, while a
// test that ran and did not succeed is a normal result whose `ok` is false and whose `message`
// tells why.
ToolResult<json::Value> db_test_connection(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"connectionId", "workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string connection_id,
                    parse_required_string(args, "connectionId", "ostrel.db.test_connection"));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  auto tested = adapter.test_db_connection(workspace_id, connection_id);
  if (!tested) return std::unexpected(adapter_execution(std::move(tested.error())));
  json::Value out = json::Value::object();
  out.insert("connectionId", connection_id);
  out.insert("message", tested->message);
  out.insert("ok", tested->ok);
  // The key is present even without a version, as null, so a caller can read it unconditionally.
  out.insert("serverVersion", tested->server_version ? json::Value(*tested->server_version) : json::Value(nullptr));
  out.insert("source", kSource);
  return out;
}

namespace {

constexpr std::string_view kCreateTool = "ostrel.db.create_connection";

using In = core::models::DatabaseConnectionInput;
using record_fields::key;
// The new connection's fields the create tool takes. Beside them it takes a password, which
// it stores as a credential under a label.
using CreateFields =
    record_fields::Fields<&In::workspace_id, &In::name, &In::driver, &In::host, &In::port, &In::database, &In::username,
                          &In::ssl_mode, &In::sqlite_path, &In::credential_ref, &In::read_only>;
// Kept apart from CreateFields because neither key fills a member of the input. A key added here
// is both accepted by db_create_connection and listed in its schema.
constexpr std::array<std::string_view, 2> kCredentialKeys{"password", "credentialLabel"};

// Only a missing key gives nullopt; an explicit null is not a number and is refused.
ToolResult<std::optional<std::uint16_t>> parse_optional_port(const json::Value& args) {
  const json::Value* v = args.find("port");
  if (v == nullptr) return std::nullopt;
  const auto n = v->is_number() ? v->as_u64() : std::nullopt;
  if (!n) return std::unexpected(ToolCallError::invalid_arguments("argument `port` must be a positive integer"));
  // Must come before the cast, which would wrap silently: 70000 would turn into port 4464. 0 is
  // refused here too.
  if (*n < 1 || *n > 65535)
    return std::unexpected(ToolCallError::invalid_arguments("argument `port` must be between 1 and 65535"));
  return static_cast<std::uint16_t>(*n);
}

// The password exactly as given; "" counts as absent.
ToolResult<std::optional<std::string>> parse_optional_secret(const json::Value& args) {
  const json::Value* v = args.find("password");
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(ToolCallError::invalid_arguments("argument `password` must be a string"));
  // Taken as a real password, "" would clash with a given `credentialRef` and would get a
  // credential stored for it. Nothing is trimmed, so a password of spaces is kept.
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// A stored credential goes only to the host it was saved for: a reference given by the
// caller must be one that a saved connection of the workspace uses with the same driver,
// host and port.
ToolResult<void> check_provided_credential(CommandBusAdapter& adapter,
                                           const core::models::DatabaseConnectionInput& in) {
  // Reads workspace_id, credential_ref, driver, host and port from the input, so all five must be
  // set before the call.
  auto list = adapter.list_db_connections(in.workspace_id);
  if (!list) return std::unexpected(adapter_execution(std::move(list.error())));
  // One match is enough, and all four values must agree on the same connection. A reference saved
  // for postgres on db1 with port 5432 is refused when the new connection leaves the port out,
  // since an absent port does not equal 5432.
  for (const auto& c : *list)
    if (c.credential_ref == in.credential_ref && c.driver == in.driver && c.host == in.host && c.port == in.port)
      return {};
  return std::unexpected(ToolCallError::invalid_arguments(
      "argument `credentialRef` must be the credential of a saved connection to the same server"));
}

}  // namespace

// Fills the input field by field and stops at the first bad argument. The order matters: a refusal
// that should leave no credential behind has to come before create_credential.
ToolResult<json::Value> db_create_connection(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr auto kAllowed = record_fields::join(CreateFields::keys, kCredentialKeys);
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  core::models::DatabaseConnectionInput input;
  // Set first because both the new credential and the check of a provided one are tied to this
  // workspace.
  OSTREL_TRY_ASSIGN(input.workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(input.name, parse_required_string(args, key<&In::name>, kCreateTool));
  OSTREL_TRY_ASSIGN(input.driver, parse_required_string(args, key<&In::driver>, kCreateTool));
  // Read ahead of the other optional fields so that a refused path ends the call before any
  // credential is stored.
  OSTREL_TRY_ASSIGN(input.sqlite_path, parse_optional_string(args, key<&In::sqlite_path>));
  // Under every policy: Ostrel's own database is not a connection an agent may open.
  OSTREL_TRY(refuse_ostrel_sqlite_path(input.driver, input.sqlite_path));
  OSTREL_TRY_ASSIGN(auto credential_ref, parse_optional_string(args, key<&In::credential_ref>));
  OSTREL_TRY_ASSIGN(auto password, parse_optional_secret(args));
  // With both given, the reference from the new credential would overwrite the caller's without a
  // word.
  if (password && credential_ref)
    return std::unexpected(ToolCallError::invalid_arguments(
        "ostrel.db.create_connection accepts either `password` or `credentialRef`, not both"));
  // Records where the reference came from while that can still be told: after the password branch
  // credential_ref is set in both cases.
  std::string_view credential_source = credential_ref ? "provided" : "none";
  if (password) {
    OSTREL_TRY_ASSIGN(auto label, parse_optional_string(args, "credentialLabel"));
    // Without a label the connection's name supplies one: a connection named "Sales" gives "Sales
    // password".
    core::models::CredentialCreateInput credential{.workspace_id = input.workspace_id,
                                                   .kind = "database-password",
                                                   .label = label ? std::move(*label) : input.name + " password",
                                                   .secret = std::move(*password)};
    auto created = adapter.create_credential(std::move(credential));
    if (!created) return std::unexpected(adapter_execution(std::move(created.error())));
    credential_ref = created->credential_ref;
    credential_source = "created";
  }
  // check_provided_credential compares this member, so it is set before that call, as are host and
  // port below.
  input.credential_ref = std::move(credential_ref);
  OSTREL_TRY_ASSIGN(input.host, parse_optional_string(args, key<&In::host>));
  OSTREL_TRY_ASSIGN(input.port, parse_optional_port(args));
  // Only a reference from the caller is checked. One just created belongs to no saved connection
  // yet and would fail the comparison.
  if (credential_source == "provided") OSTREL_TRY(check_provided_credential(adapter, input));
  OSTREL_TRY_ASSIGN(input.database, parse_optional_string(args, key<&In::database>));
  OSTREL_TRY_ASSIGN(input.username, parse_optional_string(args, key<&In::username>));
  OSTREL_TRY_ASSIGN(input.ssl_mode, parse_optional_string(args, key<&In::ssl_mode>));
  OSTREL_TRY_ASSIGN(auto read_only, parse_optional_bool(args, key<&In::read_only>));
  input.read_only = read_only.value_or(false);
  // The input is moved away here, so the answer below is built from what the adapter returned.
  auto saved = adapter.save_db_connection(std::move(input));
  if (!saved) return std::unexpected(adapter_execution(std::move(saved.error())));
  json::Value out = json::Value::object();
  out.insert("connection", safe_connection_summary(*saved));
  out.insert("credentialSource", credential_source);
  out.insert("credentialStored", saved->credential_ref.has_value());
  out.insert("source", kSource);
  return out;
}

// Describes to callers what db_create_connection takes; the handler does its own parsing, so a
// rule changed in one place needs the same change in the other.
json::Value create_connection_input_schema() {
  json::Value props = CreateFields::properties(record_fields::Nulls::Refused);
  record_fields::add_keywords(props, key<&In::driver>, {{"enum", json::Array{"sqlite", "postgres", "mysql"}}});
  // The same bounds as in parse_optional_port.
  record_fields::add_keywords(props, key<&In::port>, {{"minimum", 1}, {"maximum", 65535}});
  record_fields::add_keywords(props, key<&In::ssl_mode>,
                              {{"enum", json::Array{"disable", "prefer", "require", "verify-ca", "verify-full"}}});
  for (std::string_view k : kCredentialKeys) props.insert(std::string(k), schema::typed("string"));
  json::Value s = schema::typed("object");
  s.insert("properties", std::move(props));
  s.insert("additionalProperties", false);
  // The two arguments read with parse_required_string. The workspace is left out because
  // resolve_workspace_id settles it.
  s.insert("required", json::Array{std::string(key<&In::name>), std::string(key<&In::driver>)});
  return s;
}

}  // namespace ostrel::mcp::tools::db_support
