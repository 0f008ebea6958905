// The connection update and delete tools. An update lays the given metadata over the stored
// connection and saves it with the stored credential reference and no secret, so the stored
// credential stays in use; no secret is accepted or returned. An update that would move a
// connection holding a stored credential to another endpoint (host, port or database
// driver) asks for a payload-bound confirmation under every policy, since the credential
// would then go to the new endpoint. Under the guarded policy, an update that changes where
// the connection points or as whom (what core::models::connection_target holds: host, port,
// user, authentication and key, database) asks as well, since a run confirmed earlier would
// then reach another target. A delete under the guarded policy asks for a confirmation bound
// to the connection's current revision.
#include <array>
#include <span>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/call_policy.hpp"
#include "tools/db_support.hpp"
#include "tools/record_fields.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
namespace models = core::models;
using record_fields::Nulls;

namespace {

using SshIn = models::SshConnectionInput;
using DbIn = models::DatabaseConnectionInput;
// The metadata an update may lay over the stored connection: the lines `mcp_update` of the
// connection's description.
template <auto, auto... Members>
using FieldsAfter = record_fields::Fields<Members...>;
// The .def file expands under this macro into the alias SshFields. FieldsAfter drops the leading
// template argument and hands the rest to record_fields::Fields. The one list then supplies both
// the allowed keys in update_ssh and the schema properties in connection_update_tools, so the two
// cannot drift apart.
#define OSTREL_ENTITY_MEMBER_LIST mcp_update, SshIn, FieldsAfter, SshFields
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_MEMBER_LIST mcp_update, DbIn, FieldsAfter, DbFields
#include "ostrel/core/entities/database_connection.def"
// The keys of every call beside the fields: the connection and the confirmation pair.
constexpr std::array<std::string_view, 4> kCallKeys{"workspaceId", "connectionId", "confirm", "confirmation_text"};

// Used both in the results and as the constant in output_schema, so a result always carries the
// value its schema demands.
constexpr std::string_view kSource = "command-bus";
// Takes precedence over kRetargetReason when both conditions hold, so the person asked learns that
// a credential is involved.
constexpr std::string_view kEndpointReason =
    "This connection holds a stored credential; moving it to another endpoint sends that credential there.";
constexpr std::string_view kRetargetReason =
    "Changing where a saved connection points (host, port, user, authentication, key or database) requires "
    "confirmation under guarded policy.";

// One answer for an unknown id, an id from another workspace and a deleted connection, so the
// caller cannot tell from it which of them applied.
ToolCallError not_found() {
  return ToolCallError::coded("CONNECTION_NOT_FOUND", "The connection was not found in this workspace.");
}

// A value of another type counts as blank too. The type test has to come first, since as_string is
// meant for strings only.
bool blank(const json::Value& v) { return !v.is_string() || core::text::trim(v.as_string()).empty(); }

// The checked state of one call. `args` keeps all the arguments, including the confirmation pair,
// which the confirmation step reads later; the two ids are what lookups, payloads and results use.
struct Call {
  json::Value args;
  std::string workspace_id;
  std::string connection_id;
};

// The arguments checked against `allowed` (the identity keys and the tool's own), the
// policy's workspace and the trimmed connection id.
ToolResult<Call> read_call(const json::Value& arguments, const CallPolicy& policy,
                           std::span<const std::string_view> allowed) {
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, allowed));
  // An absent workspace is accepted, but one that is given has to be a non-blank string: null, 5
  // and "  " are all refused instead of being taken for the active workspace.
  if (const json::Value* ws = args.find("workspaceId"); ws != nullptr && blank(*ws))
    return std::unexpected(invalid_fields());
  const json::Value* id = args.find("connectionId");
  if (id == nullptr || blank(*id)) return std::unexpected(invalid_fields());
  // The workspace comes from the policy's evaluation, not from the argument, so the connection is
  // looked up and changed in the workspace the policy was judged for. A call without an evaluation
  // fails here, which is what lets confirm_delete dereference it.
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  // `id` points into `args`, so the trimmed copy has to be made before `args` is moved into the
  // result.
  std::string connection_id(core::text::trim(id->as_string()));
  return Call{std::move(args), std::move(workspace_id), std::move(connection_id)};
}

// Shared by both connection types, which only need `id`, `workspace_id` and `deleted_at`. The list
// is taken by value, so the match can be moved out of it.
template <class Connection>
ToolResult<Connection> find(AdapterResult<std::vector<Connection>> listed, const Call& call) {
  if (!listed) return std::unexpected(ToolCallError::from_adapter(listed.error()));
  // The workspace is compared again although the list was requested for it, and soft-deleted rows
  // are passed over, so a deleted connection can be neither updated nor deleted a second time.
  for (auto& c : *listed)
    if (c.id == call.connection_id && c.workspace_id == call.workspace_id && !c.deleted_at) return std::move(c);
  return std::unexpected(not_found());
}

// The stored form with every given argument laid over it (null included).
json::Value merge(json::Value stored, const json::Value& args) {
  for (const auto& member : args.as_object()) {
    // These are the names in kCallKeys, which belong to the call and not to the record. A key
    // added there must be skipped here too, or it would be laid into the stored form.
    if (member.key == "workspaceId" || member.key == "connectionId" || member.key == "confirm" ||
        member.key == "confirmation_text")
      continue;
    // A given null replaces the stored value, while an omitted key leaves it alone. With stored
    // {host: "a", username: "u"} and arguments {username: null}, the merge gives {host: "a",
    // username: null}.
    stored.insert(std::string(member.key.view()), member.value);
  }
  return stored;
}

// Only identifiers and the source go back, no connection fields. The members have to match
// output_schema, which allows no others.
json::Value result(const Call& call) {
  json::Value out = json::Value::object();
  out.insert("connectionId", call.connection_id);
  out.insert("workspaceId", call.workspace_id);
  out.insert("source", kSource);
  return out;
}

// What a confirmation is bound to: the connection and its stored revision.
json::Value bound_payload(const Call& call, std::int64_t revision) {
  json::Value payload = json::Value::object();
  payload.insert("workspaceId", call.workspace_id);
  payload.insert("connectionId", call.connection_id);
  // The revision ties the confirmation to one stored state: an answer given for revision 4 does
  // not cover a call that finds the connection at revision 5.
  payload.insert("revision", revision);
  return payload;
}

// Asks for the endpoint confirmation when a stored credential would follow the connection to
// another endpoint, or, under guarded, when the update changes the connection's target
// (`stored` and `updated` are its connection_target before and after).
ToolResult<void> confirm_endpoint_move(const CallPolicy& policy, const Call& call, std::string_view action,
                                       bool holds_credential, bool moved, std::int64_t revision,
                                       const json::Value& stored, json::Value updated) {
  // Two separate grounds for asking. A host change with a stored credential asks under every
  // policy. The same change without a credential asks only under guarded, and so does a new user
  // name alone, which alters the target but is no endpoint move.
  const bool credential_moves = holds_credential && moved;
  const bool retargeted = policy.resolved_policy == "guarded" && stored != updated;
  if (!credential_moves && !retargeted) return {};
  json::Value payload = bound_payload(call, revision);
  // The new target joins the payload, so a confirmation for host "a" does not serve a second call
  // that names host "b".
  payload.insert("endpoint", std::move(updated));
  auto confirmed = confirmation::ensure_confirmed(
      call.args, action, credential_moves ? kEndpointReason : kRetargetReason, std::move(payload));
  if (!confirmed)
    return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  return {};
}

// A reference that is missing, empty or only whitespace counts as no credential, so moving such a
// connection does not raise the credential question.
bool has_credential(const std::optional<std::string>& ref) { return ref && !core::text::trim(*ref).empty(); }

// The fields a saved database connection and its input share; the id is the caller's.
#define OSTREL_ENTITY_COPY reply, models::DatabaseConnection, input, models::DatabaseConnectionInput, copy_fields
#include "ostrel/core/entities/database_connection.def"

// Lays the arguments over the stored connection in JSON form, reads the outcome back as a typed
// input, restores what the caller may not change, confirms and saves. The save comes last, so a
// refused or unconfirmed call leaves the record untouched.
ToolResult<json::Value> update_ssh(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr auto kAllowed = record_fields::join(kCallKeys, SshFields::keys);
  OSTREL_TRY_ASSIGN(Call call, read_call(arguments, policy, kAllowed));
  // The input's port is optional, so a null would pass through the merge as "no port" instead of
  // failing. It is refused before the lookup.
  if (const json::Value* port = call.args.find("port"); port != nullptr && port->is_null())
    return std::unexpected(invalid_fields());
  OSTREL_TRY_ASSIGN(models::SshConnection stored, find(adapter.list_ssh_connections(call.workspace_id), call));
  // The id and the port are set by hand before copy_fields adds the shared fields. With the stored
  // port in the form, an update that omits `port` keeps it and does not look like a move.
  models::SshConnectionInput form{.id = stored.id, .port = stored.port};
  models::copy_fields(stored, form);
  // Reading the merged JSON back is also the type check: a value that does not fit its field makes
  // read_as fail, and the call ends with the invalid-fields error.
  auto merged = json::read_as<models::SshConnectionInput>(merge(core::models::to_json_value(form), call.args));
  if (!merged) return std::unexpected(invalid_fields());
  // What the merge may not change: the record's identity and its secret.
  merged->id = stored.id;
  // Set again after the merge, so that these values come from the stored record whatever the
  // arguments held.
  merged->workspace_id = stored.workspace_id;
  merged->credential_ref = stored.credential_ref;
  merged->secret = std::nullopt;
  // Starts as a copy of the stored connection and takes over only the fields that describe the
  // target. The two connection_target values therefore differ only if the update changed one of
  // these.
  models::SshConnection updated = stored;
  updated.host = merged->host;
  updated.port = merged->port.value_or(stored.port);
  updated.username = merged->username;
  updated.auth_kind = merged->auth_kind;
  updated.key_path = merged->key_path;
  OSTREL_TRY(confirm_endpoint_move(policy, call, "SSH_UPDATE_CONNECTION_ENDPOINT",
                                   has_credential(stored.credential_ref),
                                   merged->host != stored.host || merged->port != stored.port, stored.revision,
                                   models::connection_target(stored), models::connection_target(updated)));
  // `merged` is moved away here, so every comparison with it has to be done before. The result
  // needs only the ids in `call`.
  auto saved = adapter.save_ssh_connection(std::move(*merged));
  if (!saved) return std::unexpected(ToolCallError::from_adapter(saved.error()));
  return result(call);
}

// Follows the steps of update_ssh for a database connection, with the driver as part of the
// endpoint and an extra check on the SQLite path.
ToolResult<json::Value> update_db(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr auto kAllowed = record_fields::join(kCallKeys, DbFields::keys);
  OSTREL_TRY_ASSIGN(Call call, read_call(arguments, policy, kAllowed));
  OSTREL_TRY_ASSIGN(models::DatabaseConnection stored, find(adapter.list_db_connections(call.workspace_id), call));
  models::DatabaseConnectionInput form{.id = stored.id};
  copy_fields(stored, form);
  auto merged = json::read_as<models::DatabaseConnectionInput>(merge(core::models::to_json_value(form), call.args));
  if (!merged) return std::unexpected(invalid_fields());
  merged->id = stored.id;
  merged->workspace_id = stored.workspace_id;
  merged->credential_ref = stored.credential_ref;
  // Checks the merged driver and path together, so it also applies when the update changes just
  // one of them and the other comes from the stored record. It runs before the confirmation, so
  // nobody is asked about an update that would be refused anyway.
  OSTREL_TRY(db_support::refuse_ostrel_sqlite_path(merged->driver, merged->sqlite_path));
  models::DatabaseConnection updated = stored;
  updated.driver = merged->driver;
  updated.host = merged->host;
  updated.port = merged->port;
  updated.database = merged->database;
  updated.username = merged->username;
  updated.sqlite_path = merged->sqlite_path;
  // Changing postgres to mysql on the same host and port counts as a move. Changing only the
  // database name does not, yet it alters the target and so asks under guarded.
  OSTREL_TRY(confirm_endpoint_move(
      policy, call, "DB_UPDATE_CONNECTION_ENDPOINT", has_credential(stored.credential_ref),
      merged->driver != stored.driver || merged->host != stored.host || merged->port != stored.port, stored.revision,
      models::connection_target(stored), models::connection_target(updated)));
  auto saved = adapter.save_db_connection(std::move(*merged));
  if (!saved) return std::unexpected(ToolCallError::from_adapter(saved.error()));
  return result(call);
}

// Relies on read_call having run first: that call fails when the policy has no evaluation, so the
// dereference below always has one.
ToolResult<void> confirm_delete(const CallPolicy& policy, const Call& call, std::string_view action,
                                std::int64_t revision) {
  auto confirmed = confirmation::ensure_confirmed_if_guarded(
      *policy.evaluation, call.args, action, "Delete this saved connection?", bound_payload(call, revision));
  if (!confirmed)
    return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  return {};
}

// Extends the common result by the one member that output_schema(true) adds.
json::Value deleted_result(const Call& call) {
  json::Value out = result(call);
  out.insert("deleted", true);
  return out;
}

// The lookup comes before the confirmation because it supplies the revision to bind, and so that
// an unknown id is reported at once instead of after a question. Only then is the connection
// deleted.
ToolResult<json::Value> delete_db(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  OSTREL_TRY_ASSIGN(Call call, read_call(arguments, policy, kCallKeys));
  OSTREL_TRY_ASSIGN(models::DatabaseConnection stored, find(adapter.list_db_connections(call.workspace_id), call));
  OSTREL_TRY(confirm_delete(policy, call, "DB_DELETE_CONNECTION", stored.revision));
  if (auto deleted = adapter.delete_db_connection(call.workspace_id, call.connection_id); !deleted)
    return std::unexpected(ToolCallError::from_adapter(deleted.error()));
  return deleted_result(call);
}

// Same order as delete_db: read the call, find the connection, confirm against its revision,
// delete.
ToolResult<json::Value> delete_ssh(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  OSTREL_TRY_ASSIGN(Call call, read_call(arguments, policy, kCallKeys));
  OSTREL_TRY_ASSIGN(models::SshConnection stored, find(adapter.list_ssh_connections(call.workspace_id), call));
  OSTREL_TRY(confirm_delete(policy, call, "SSH_DELETE_CONNECTION", stored.revision));
  if (auto deleted = adapter.delete_ssh_connection(call.workspace_id, call.connection_id); !deleted)
    return std::unexpected(ToolCallError::from_adapter(deleted.error()));
  return deleted_result(call);
}

// ---------------------------------------------------------------- definitions

json::Value with_keywords(json::Value v, std::initializer_list<std::pair<std::string_view, json::Value>> keywords) {
  // An initializer list gives only const access to its elements, so the values are copied. `v` is
  // the function's own copy, and the caller's schema stays unchanged.
  for (const auto& [k, value] : keywords) v.insert(std::string(k), value);
  return v;
}

json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  return with_keywords(json::Value::object(), members);
}

// The schema only excludes the empty string. An id of spaces passes it and is refused by
// read_call.
json::Value id_property() { return with_keywords(schema::typed("string"), {{"minLength", 1}}); }

// The identity properties, the tool's own and the confirmation pair.
json::Value input_schema(json::Value own) {
  // `own` holds just the tool's fields and may be empty, as for the delete tools. The members
  // added here are the names in kCallKeys and have to stay in step with them.
  own.insert("workspaceId", id_property());
  own.insert("connectionId", id_property());
  own.insert("confirm", schema::typed("boolean"));
  own.insert("confirmation_text", schema::typed("string"));
  json::Value s = schema::typed("object");
  s.insert("properties", std::move(own));
  s.insert("required", json::Array{"connectionId"});
  // Mirrors the handlers, which also refuse keys outside their allowed list.
  s.insert("additionalProperties", false);
  return s;
}

// Every member required.
json::Value output_schema(bool deleted) {
  json::Value props = json::Value::object();
  props.insert("connectionId", schema::typed("string"));
  props.insert("workspaceId", schema::typed("string"));
  props.insert("source", schema::string_const(kSource));
  if (deleted) props.insert("deleted", object_of({{"const", true}}));
  json::Value required = json::Value::array();
  // The required list is derived from the properties, so a new property becomes required by
  // itself. The loop has to run before `props` is moved into the schema.
  for (const auto& member : props.as_object()) required.push_back(std::string(member.key.view()));
  json::Value s = schema::typed("object");
  s.insert("properties", std::move(props));
  s.insert("required", std::move(required));
  s.insert("additionalProperties", false);
  return s;
}

}  // namespace

// Builds the field properties from DbFields and SshFields, narrows some of them with enums and
// ranges, and wraps each set in input_schema.
std::vector<RegisteredTool> connection_update_tools() {
  constexpr std::string_view kUpdateDescription =
      "Updates saved connection metadata through CommandBus. The ID must exist in the selected workspace. Omitted "
      "fields and stored credentials are preserved. Under guarded policy, a change of where the connection points "
      "(host, port, user, authentication, key or database) requires confirmation. Secret rotation is not exposed; the "
      "result contains only connectionId, workspaceId and source.";
  constexpr std::string_view kDeleteDescription =
      "Soft-deletes a saved connection through CommandBus. Guarded policy requires confirmation bound to workspace, "
      "connection and revision; read-only policy rejects deletion.";
  constexpr ToolAnnotations kUpdate{.read_only = false, .destructive = true, .idempotent = false, .open_world = false};
  constexpr ToolAnnotations kDelete{.read_only = false, .destructive = true, .idempotent = false, .open_world = false};
  json::Value db_props = DbFields::properties(Nulls::Allowed);
  // An enum restricts every value, null included. As null is not listed here, the schema refuses
  // it for the driver.
  record_fields::add_keywords(db_props, record_fields::key<&DbIn::driver>,
                              {{"enum", json::Array{"sqlite", "postgres", "mysql"}}});
  record_fields::add_keywords(db_props, record_fields::key<&DbIn::port>, {{"minimum", 1}, {"maximum", 65535}});
  // Null is listed explicitly, since without it the enum would rule out clearing the SSL mode even
  // where the type allows null.
  record_fields::add_keywords(
      db_props, record_fields::key<&DbIn::ssl_mode>,
      {{"enum", json::Array{nullptr, "disable", "prefer", "require", "verify-ca", "verify-full"}}});
  // The stored port stays when none is given: null is refused.
  json::Value ssh_props = SshFields::properties(Nulls::Allowed);
  // Replaces the whole property, so the range has to be added afterwards; keywords set before this
  // assignment would be lost. The schema then agrees with update_ssh, which refuses a null port.
  ssh_props[record_fields::key<&SshIn::port>] = record_fields::type_schema<decltype(SshIn::port)>(Nulls::Refused);
  record_fields::add_keywords(ssh_props, record_fields::key<&SshIn::port>, {{"minimum", 1}, {"maximum", 65535}});
  record_fields::add_keywords(ssh_props, record_fields::key<&SshIn::auth_kind>,
                              {{"enum", json::Array{"password", "private-key", "none"}}});
  const auto tool = [](std::string_view name, std::string_view title, std::string_view description, json::Value input,
                       json::Value output, ToolAnnotations annotations, ToolHandler handler) {
    return RegisteredTool{.definition = {.name = std::string(name),
                                         .title = std::string(title),
                                         .description = std::string(description),
                                         .input_schema = std::move(input),
                                         .output_schema = std::move(output),
                                         .annotations = annotations},
                          .handler = std::move(handler)};
  };
  // Each property set is moved into exactly one tool. The deletes pass an empty object, as they
  // take nothing beyond the ids and the confirmation pair.
  std::vector<RegisteredTool> tools;
  tools.push_back(tool("ostrel.db.update_connection", "Update Database Connection", kUpdateDescription,
                       input_schema(std::move(db_props)), output_schema(false), kUpdate, update_db));
  tools.push_back(tool("ostrel.ssh.update_connection", "Update SSH Connection", kUpdateDescription,
                       input_schema(std::move(ssh_props)), output_schema(false), kUpdate, update_ssh));
  tools.push_back(tool("ostrel.db.delete_connection", "Delete Database Connection", kDeleteDescription,
                       input_schema(json::Value::object()), output_schema(true), kDelete, delete_db));
  tools.push_back(tool("ostrel.ssh.delete_connection", "Delete SSH Connection", kDeleteDescription,
                       input_schema(json::Value::object()), output_schema(true), kDelete, delete_ssh));
  return tools;
}

}  // namespace ostrel::mcp::tools
