// Command bodies of saved requests: save and update.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http {

using core::models::ApiRequestUpdateMode;
using domain::requests::StoredRequestFields;

namespace {

using RequestResult = Result<DomainCommandResult<ApiSavedRequest>>;

// The derived values equal the stored row's (two absent optionals are equal).
bool same_as_stored(const StoredRequestFields& f, const ApiRequestInput& in, const ApiSavedRequest& r) {
  // The comparison mixes two sources: values that were derived for storage come from `f`, while
  // the URL, body, scripts and schema version are written as given and so come from `in`. Sort
  // order, revision and timestamps are left out because an update does not take them from the
  // caller. A column added to the UPDATE belongs here too, or a change to it alone would be taken
  // for no change.
  return f.name == r.name && f.location.collection_id == r.collection_id &&
         f.location.parent_folder_id == r.parent_folder_id && f.auth_json == r.auth_json && f.method == r.method &&
         in.url == r.url && f.headers_json == r.headers_json && f.query_json == r.query_json && in.body == r.body &&
         in.body_kind == r.body_kind && f.settings_json == r.settings_json &&
         in.pre_request_script == r.pre_request_script && in.post_response_script == r.post_response_script &&
         in.script_schema_version == r.script_schema_version;
}

// The input with every marker left in a secret place replaced by the stored request's value
// there, in the order of an incoming page: auth JSON, headers and query (targets from the
// merged auth JSON), body, URL.
ApiRequestInput keep_stored_secrets(ApiRequestInput input, const ApiSavedRequest& stored) {
  namespace secrets = domain::secrets;
  // Absent auth JSON stays absent here and is not filled from the stored row; the next line then
  // substitutes the default for the merges below.
  if (input.auth_json) input.auth_json = secrets::merge_auth_json(*input.auth_json, stored.auth_json);
  // This view points into `input.auth_json`, so that field must not be reassigned before the last
  // merge that uses `auth`.
  const std::string_view auth = input.auth_json ? std::string_view(*input.auth_json) : domain::kDefaultAuthJson;
  input.headers = secrets::merge_request_key_values(std::move(input.headers), stored.headers_json, auth, false);
  input.query = secrets::merge_request_key_values(std::move(input.query), stored.query_json, auth, true);
  // The body kind passed is the incoming one, even when the stored body was saved under another
  // kind.
  input.body = secrets::merge_body(input.body, stored.body, input.body_kind);
  input.url = secrets::merge_request_url(input.url, stored.url, auth);
  return input;
}

// The revision must be the one the row holds after the write: 1 for an insert, the value from
// RETURNING for an update.
core::domain::DomainMutation request_upsert(const CommandContext& context, std::string_view workspace_id,
                                            std::string_view request_id, const StoredRequestFields& fields,
                                            std::int64_t revision) {
  return domain::make_mutation(
      context, DomainEntityType::ApiRequest, DomainOperation::Upsert, workspace_id, request_id,
      domain::parent_entity_of(fields.location.parent_folder_id, fields.location.collection_id), revision);
}

}  // namespace

RequestResult ApiClientService::save_request_on(Connection& conn, const CommandContext& context,
                                                const ApiRequestInput& input) const {
  // Input and workspace are checked before anything is derived or inserted, so a bad input fails
  // without reaching the INSERT.
  OSTREL_TRY(domain::validate_request_input(input));
  OSTREL_TRY(domain::validate_workspace_on(conn, input.workspace_id));
  // One timestamp serves both the field derivation and the new row, so everything done by this
  // save carries the same time.
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(auto fields, domain::requests::stored_request_fields_on(conn, context, input, now));
  const std::string id = core::id::new_id();
  const auto& location = fields.location;
  // The view borrows from `fields.location`, which outlives the call below. An empty optional
  // stands for the top level of the collection.
  std::optional<std::string_view> folder;
  if (location.parent_folder_id) folder = *location.parent_folder_id;
  // The new request goes after its live siblings: with orders 0, 1 and 4 present it gets 5, and
  // the first one gets 0.
  OSTREL_TRY_ASSIGN(auto sort_order,
                    domain::next_request_sort_order_on(conn, input.workspace_id, location.collection_id, folder));
  // ?18 is bound once and used for both created_at and updated_at, so 18 values fill those columns
  // while revision and sync_status are literals. The value list must keep the order of the
  // placeholders.
  OSTREL_TRY(conn.execute(
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
      "method, url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
      "post_response_script, script_schema_version, created_at, updated_at, revision, sync_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18, 1, 'local')",
      {id, input.workspace_id, fields.name, location.collection_id, location.parent_folder_id, sort_order,
       fields.auth_json, fields.method, input.url, fields.headers_json, fields.query_json, input.body, input.body_kind,
       fields.settings_json, input.pre_request_script, input.post_response_script, input.script_schema_version, now}));
  // Mutations that came with resolving the location go ahead of the request's own, so a consumer
  // reading in order meets them first.
  std::vector<core::domain::DomainMutation> mutations = fields.location.mutations;
  mutations.push_back(request_upsert(context, input.workspace_id, id, fields, 1));
  // The row is read back on the same connection, so the result shows what the table holds,
  // including the columns set by literals.
  OSTREL_TRY_ASSIGN(auto saved, domain::request_on(conn, input.workspace_id, id, false));
  return DomainCommandResult<ApiSavedRequest>{std::move(saved), std::move(mutations)};
}

// Names the content fields that differ, in a fixed order. Collection, folder, sort order, revision
// and timestamps are not compared, so a request that was merely moved since it was read gives an
// empty list. The keys are string literals, which keeps the returned views valid.
std::vector<std::string_view> ApiClientService::request_changed_since(const ApiSavedRequest& stored,
                                                                      const ApiSavedRequest& base) {
  std::vector<std::string_view> changed;
  const auto field = [&](bool same, std::string_view key) {
    if (!same) changed.push_back(key);
  };
  field(stored.name == base.name, "name");
  field(stored.method == base.method, "method");
  field(stored.url == base.url, "url");
  field(stored.headers_json == base.headers_json, "headersJson");
  field(stored.query_json == base.query_json, "queryJson");
  field(stored.body == base.body, "body");
  field(stored.body_kind == base.body_kind, "bodyKind");
  field(stored.auth_json == base.auth_json, "authJson");
  field(stored.settings_json == base.settings_json, "settingsJson");
  field(stored.pre_request_script == base.pre_request_script, "preRequestScript");
  field(stored.post_response_script == base.post_response_script, "postResponseScript");
  field(stored.script_schema_version == base.script_schema_version, "scriptSchemaVersion");
  return changed;
}

// Validates, loads the stored row, checks for a conflicting edit, merges kept secrets, and writes
// if something differs. The conflict check comes before the merge and the write, so a refused
// update leaves the request row untouched.
RequestResult ApiClientService::update_request_on(Connection& conn, const CommandContext& context,
                                                  std::string_view workspace_id, std::string_view request_id,
                                                  const ApiRequestInput& given, ApiRequestUpdateMode mode,
                                                  const std::optional<ApiSavedRequest>& base) const {
  OSTREL_TRY(domain::validate_request_input(given));
  // The input carries its own workspace id, while the queries below use the argument; the two have
  // to agree.
  if (given.workspace_id != workspace_id) return fail(AppError::validation("api request workspace mismatch"));
  OSTREL_TRY_ASSIGN(auto stored, domain::request_on(conn, workspace_id, request_id, false));
  // Without a base there is no conflict check and the update applies to whatever is stored. With
  // one, a URL and body edited elsewhere are reported as "url, body".
  if (base) {
    const auto changed = request_changed_since(stored, *base);
    if (!changed.empty()) {
      return fail(AppError::row_conflict(
          fmt::format("api request changed elsewhere since it was read: {}", fmt::join(changed, ", "))));
    }
  }
  const std::string now = core::time::now_rfc3339();
  // The merge has to precede the derivation of fields, so that the comparison and the UPDATE work
  // on real values instead of markers. In another mode the input is used exactly as given.
  const ApiRequestInput input =
      mode == ApiRequestUpdateMode::KeepStoredSecrets ? keep_stored_secrets(given, stored) : given;
  OSTREL_TRY_ASSIGN(auto fields, domain::requests::stored_request_fields_on(conn, context, input, now));
  std::vector<core::domain::DomainMutation> mutations = fields.location.mutations;
  // An unchanged request keeps its revision, updated_at and sync_status. The location's mutations
  // are still returned, since they do not depend on the request row changing.
  if (same_as_stored(fields, input, stored)) {
    return DomainCommandResult<ApiSavedRequest>{std::move(stored), std::move(mutations)};
  }
  const auto& location = fields.location;
  // The database computes the new revision and hands it back, so a stored 4 becomes 5 without a
  // separate read. Sort order is not in the SET list and keeps its value even when the folder
  // changes.
  OSTREL_TRY_ASSIGN(auto revision,
                    core::sqlite::required_revision(conn.query_one(
                        "UPDATE api_requests SET name = ?1, collection_id = ?2, parent_folder_id = ?3, "
                        "auth_json = ?4, method = ?5, url = ?6, headers_json = ?7, query_json = ?8, body = ?9, "
                        "body_kind = ?10, settings_json = ?11, pre_request_script = ?12, post_response_script = ?13, "
                        "script_schema_version = ?14, updated_at = ?15, revision = revision + 1, "
                        "sync_status = 'pending' WHERE workspace_id = ?16 AND id = ?17 AND deleted_at IS NULL "
                        "RETURNING revision",
                        {fields.name, location.collection_id, location.parent_folder_id, fields.auth_json,
                         fields.method, input.url, fields.headers_json, fields.query_json, input.body, input.body_kind,
                         fields.settings_json, input.pre_request_script, input.post_response_script,
                         input.script_schema_version, now, workspace_id, request_id})));
  mutations.push_back(request_upsert(context, workspace_id, request_id, fields, revision));
  // `stored` still holds the row from before the UPDATE, so the result is read afresh.
  OSTREL_TRY_ASSIGN(auto updated, domain::request_on(conn, workspace_id, request_id, false));
  return DomainCommandResult<ApiSavedRequest>{std::move(updated), std::move(mutations)};
}

}  // namespace ostrel::http
