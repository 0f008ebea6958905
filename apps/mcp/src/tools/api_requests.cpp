// The API tools on saved requests (detail, send, create, update, delete) and on the request
// history.
#include <array>

#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/output_mask.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/api_support.hpp"
#include "tools/record_fields.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
namespace models = core::models;
using namespace api_support;

namespace {

// The handlers pass these names to parse_required_string, and the registration below uses them as
// the tools' public names, so a rename here changes both together. The history list tool has no
// required argument, and its name is a plain literal at its registration.
constexpr std::string_view kGetRequest = "ostrel.api.get_request";
constexpr std::string_view kSendRequest = "ostrel.api.send_request";
constexpr std::string_view kCreateRequest = "ostrel.api.create_request";
constexpr std::string_view kUpdateRequest = "ostrel.api.update_request";
constexpr std::string_view kDeleteRequest = "ostrel.api.delete_request";
constexpr std::string_view kGetHistory = "ostrel.api.get_history";

using In = models::ApiRequestInput;
using record_fields::key;
using record_fields::Nulls;
// The request's fields an ad-hoc send takes; beside them it takes a saved request to send
// instead, and the environment to send in.
using SendFields = record_fields::Fields<&In::body, &In::body_kind, &In::headers, &In::method, &In::name, &In::query,
                                         &In::timeout_ms, &In::url, &In::workspace_id>;
constexpr std::array<std::string_view, 2> kSendKeys{"environmentId", "requestId"};
// The request's fields create and update take whose schema is their type's, the others, and
// the aliases the tools also take (`parentId` for `parentFolderId`, `auth` for `authJson`).
using SavedTextFields = record_fields::Fields<&In::workspace_id, &In::collection_id, &In::parent_folder_id, &In::name,
                                              &In::method, &In::url, &In::body_kind, &In::auth_json>;
using SavedValueFields = record_fields::Fields<&In::headers, &In::query, &In::body>;
constexpr std::array<std::string_view, 2> kSavedAliases{"parentId", "auth"};
// One key list serves both writing tools: 8 text fields, 3 value fields and 2 aliases make 13
// keys, and update joins `requestId` to them. request_input_schema describes the same set, so a
// field added here needs its schema there too when it belongs to the value fields or the aliases;
// the text fields come from SavedTextFields in both places.
constexpr auto kSavedKeys =
    record_fields::join(record_fields::join(SavedTextFields::keys, SavedValueFields::keys), kSavedAliases);

// A result that carries a request or a response goes through the output masking as a whole,
// beside the masking of its fields.
json::Value masked(json::Value result) {
  // The masking edits the value in place. The parameter is taken by value, so callers hand over a
  // finished result and use the returned one.
  mask_json_value(result);
  return result;
}

// with_source, with sensitive members removed.
json::Value masked_with_source(std::string_view key, json::Value record) {
  // The record is wrapped first and masked afterwards, so one pass covers the whole answer with
  // the record nested under `key`.
  return masked(with_source(key, std::move(record)));
}

// An absent text becomes an explicit JSON null instead of a missing member, which is why the
// history schemas list "null" beside "string".
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The test is on presence, not on the value: a stored duration of 0 is shown as 0, and null
// appears just for a number that was not recorded.
json::Value optional_number(const std::optional<std::int64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

// A list stored as JSON text, each entry with its value masked under a sensitive key.
json::Value masked_list(std::string_view text) { return mask_kv_json_array(text); }

// ---------------------------------------------------------------- get_request

// The stored body masked by redact_body under the stored kind, cut to the preview size.
BodyPreview body_preview(const models::ApiSavedRequest& r) {
  // Redaction has to come before the cut. A JSON body cut in the middle no longer parses, and a
  // secret split by the cut may no longer be recognised. A missing body is treated as empty text.
  // Update compares a given body with this same preview through shown_body_text, so a change to
  // the steps here also changes what update accepts as "unchanged".
  auto cut = sanitize::truncate_body(sanitize::redact_body(r.body.value_or(""), r.body_kind), kPreviewBytes);
  return BodyPreview{.text = std::move(cut.text), .truncated = cut.truncated};
}

// Reads one saved request and answers with its display form. The forms chosen here for the URL,
// the rows and the body are a contract with api_update_request, which rebuilds them from the
// stored record to tell a value that was merely handed back from one that was edited.
ToolResult<json::Value> api_get_request(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"requestId", "includeBody"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string request_id, parse_required_string(args, "requestId", kGetRequest));
  OSTREL_TRY_ASSIGN(auto include_body, parse_optional_bool(args, "includeBody"));
  OSTREL_TRY_ASSIGN(models::ApiSavedRequest r, get_saved_request(adapter, request_id));
  // With `includeBody` false the default preview goes into the answer, so `bodyPreview` and
  // `truncated` are still present, as the output schema requires. An omitted `includeBody` counts
  // as true.
  BodyPreview body;
  if (include_body.value_or(true)) body = body_preview(r);
  json::Value detail = json::Value::object();
  detail.insert("id", r.id);
  detail.insert("name", r.name);
  detail.insert("method", r.method);
  // Update calls safe_request_url on the stored URL and compares the result with the URL it is
  // given, so both tools have to use the same function.
  detail.insert("url", safe_request_url(r.url));
  // The rows are masked here by their own keys, and the whole answer is masked again on return.
  // shown_row repeats these two steps in the same order.
  detail.insert("headers", masked_list(r.headers_json));
  detail.insert("query", masked_list(r.query_json));
  detail.insert("bodyPreview", std::move(body.text));
  detail.insert("bodyType", r.body_kind);
  detail.insert("truncated", body.truncated);
  detail.insert("workspaceId", r.workspace_id);
  detail.insert("collectionId", r.collection_id);
  return masked_with_source("request", std::move(detail));
}

// ---------------------------------------------------------------- send_request

json::Value response_result(const models::ApiResponse& response) {
  // The response is classified by its content, on the raw body before redaction can alter it. The
  // same kind then steers the redaction and is reported as `bodyType`, so the two cannot disagree.
  const std::string kind = guess_body_type(response.body);
  // Redacted first and cut second, for the same reason as in body_preview: the redaction needs the
  // complete body.
  auto cut = sanitize::truncate_body(sanitize::redact_body(response.body, kind), kPreviewBytes);
  json::Value headers = json::Value::array();
  for (const auto& h : response.headers) {
    json::Value item = json::Value::object();
    item.insert("name", h.key);
    // A header row carries its sensitive word in the value of `name`, not in a member name, so the
    // check is made here on the header's own name before the general masking runs over the result.
    item.insert("value", sanitize::is_sensitive_name(h.key) ? sanitize::mask_secret(h.value) : h.value);
    headers.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v.insert("bodyPreview", std::move(cut.text));
  v.insert("bodyType", kind);
  v.insert("durationMs", response.duration_ms);
  v.insert("headers", std::move(headers));
  // `ok` says that the exchange itself worked and does not look at the HTTP status. A response
  // with status 500 that reaches this function gives `ok` true and `status` 500; a failed send is
  // returned as a tool error by the caller before this point.
  v.insert("ok", true);
  // This is the size of the full body as received, not of the preview. For a body longer than
  // kPreviewBytes it is therefore larger than the text shown, and `truncated` is true.
  v.insert("sizeBytes", static_cast<std::uint64_t>(response.body.size()));
  v.insert("source", kReadSource);
  v.insert("status", static_cast<unsigned>(response.status));
  v.insert("statusText", response.status_text);
  v.insert("truncated", cut.truncated);
  return masked(std::move(v));
}

// Sends either a saved request or one described by the arguments. Both branches fill `sent`, so
// the error check and the building of the answer are shared at the end.
ToolResult<json::Value> api_send_request(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  // The allowed keys are the 9 request fields of SendFields plus the 2 of kSendKeys, 11 in all.
  // They match the properties in this tool's input schema and have to be kept in step with them.
  static constexpr auto kAllowed = record_fields::join(SendFields::keys, kSendKeys);
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  // Timeout and environment are read before the branch because they apply to both kinds of send.
  // For a saved request the timeout read here is passed on; the stored settings are not consulted
  // in this handler.
  OSTREL_TRY_ASSIGN(std::uint64_t timeout, parse_optional_timeout(args));
  OSTREL_TRY_ASSIGN(auto environment_id, parse_optional_string(args, "environmentId"));
  OSTREL_TRY_ASSIGN(auto request_id, parse_optional_string(args, "requestId"));
  // This is a view into `environment_id`, which is declared at function level and so outlives both
  // adapter calls.
  const auto environment =
      environment_id ? std::optional<std::string_view>(*environment_id) : std::optional<std::string_view>();
  AdapterResult<models::ApiResponse> sent;
  // `requestId` decides the branch. With `requestId`, `method` and `url` all given, the saved
  // request is sent and the other two are ignored without an error.
  if (request_id) {
    // The stored request is sent as it stands: the ad-hoc arguments are not even read.
    OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
    // A missing workspace is passed on as "none" instead of being resolved here, unlike in the
    // ad-hoc branch. The view refers to `workspace_id`, which lives until the end of this block,
    // past the call.
    sent = adapter.execute_saved_api_request_with_scripts_in_workspace(
        workspace_id ? std::optional<std::string_view>(*workspace_id) : std::nullopt, *request_id, timeout,
        environment);
  } else {
    models::ApiRequestInput input;
    // An ad-hoc request has no stored record to take a workspace from, so one has to be settled
    // before sending. The tool describes the active workspace as the fallback when the argument is
    // omitted.
    OSTREL_TRY_ASSIGN(input.workspace_id, resolve_workspace_id(adapter, args));
    // Method and URL are mandatory in this branch alone. The input schema lists no required
    // members because a call with `requestId` needs neither, so the check has to be made here.
    OSTREL_TRY_ASSIGN(input.method, parse_required_string(args, key<&In::method>, kSendRequest));
    OSTREL_TRY_ASSIGN(input.url, parse_required_string(args, key<&In::url>, kSendRequest));
    OSTREL_TRY_ASSIGN(input.name, parse_optional_string(args, key<&In::name>));
    // `find` gives a null pointer for a missing key, and parse_key_values is handed that pointer
    // as it is. Headers and query are thus optional without a test at the call.
    OSTREL_TRY_ASSIGN(input.headers, parse_key_values(args.find(key<&In::headers>)));
    OSTREL_TRY_ASSIGN(input.query, parse_key_values(args.find(key<&In::query>)));
    // There is no stored body to fall back on, so the fallback is empty. Update passes the stored
    // body in the same place.
    OSTREL_TRY_ASSIGN(input.body, parse_optional_body(args, std::nullopt));
    OSTREL_TRY_ASSIGN(auto body_kind, parse_optional_string(args, key<&In::body_kind>));
    // The default matches the one in api_create_request and the one promised in the tool's
    // description, so the same arguments mean the same body kind whether they are sent or saved.
    input.body_kind = body_kind.value_or("json");
    input.timeout_ms = timeout;
    input.script_schema_version = 1;
    sent = adapter.send_api_request_in_environment(std::move(input), environment);
  }
  // The adapter's error is turned into a tool error here for both branches. Past this line `sent`
  // holds a response.
  if (!sent) return std::unexpected(ToolCallError::from_adapter(sent.error()));
  return response_result(*sent);
}

// ---------------------------------------------------------------- create and update

std::vector<models::KeyValue> stored_key_values(std::string_view text, bool& readable) {
  // Reads a stored list for update. The flag separates two cases that both give an empty vector:
  // the text `[]` sets `readable` to true and means "no rows", while text that does not parse or
  // is not an array sets it to false. Callers have to check the flag before using the rows.
  auto parsed = json::parse(text);
  readable = parsed && parsed->is_array();
  std::vector<models::KeyValue> out;
  if (!readable) return out;
  for (const auto& item : parsed->as_array()) {
    models::KeyValue kv;
    if (!models::from_json(item, kv)) {
      // One bad entry makes the whole list unreadable. With three rows of which the second does
      // not convert, the result is empty with `readable` false, not the first row alone; otherwise
      // update would write back a shortened list and lose rows.
      readable = false;
      return {};
    }
    out.push_back(std::move(kv));
  }
  return out;
}

// A header or query row as get_request shows it: masked by its key, then by the answer's own
// masking.
json::Value shown_row(json::Value row) {
  // The order matters because the result is compared with what a client got from api_get_request.
  // There the row is masked by its key first, and the general masking runs over the result.
  row = mask_key_value_entry(std::move(row));
  mask_json_value(row);
  return row;
}

// Rows given back as get_request showed the stored ones keep the stored values.
void keep_shown_values(std::vector<models::KeyValue>& given, std::string_view stored_text) {
  // Lets a client read a request, change one header and send the whole list back. Without this
  // step the mask text of the untouched rows would be written over the real values. If the stored
  // text does not parse there is nothing to match, and the given rows stay as they are.
  const auto stored = json::parse(stored_text);
  if (!stored) return;
  for (auto& kv : given) {
    // The compared row is built from the key and the value alone, and further down the value alone
    // is overwritten. Whatever else the given row carries, such as a changed `enabled` flag, is
    // kept as given.
    json::Value row = json::Value::object();
    row.insert("key", kv.key);
    row.insert("value", kv.value);
    // For example, a stored `Authorization` row is shown with its value masked. If the same masked
    // row comes back, its source is the stored row and the real value is put in; a row with a new
    // value has no such source and stays as typed. The pointer refers into `stored`, which
    // therefore has to live through the loop.
    if (const json::Value* source = shown_row_source(row, *stored, shown_row))
      if (const json::Value* value = source->find("value"); value->is_string()) kv.value = value->as_string();
  }
}

// The stored body's text as get_request's answer shows it.
std::string shown_body_text(const models::ApiSavedRequest& r) {
  // The text is wrapped in an object under the same member name as in the answer, so that the
  // general masking meets it as it does there. Comparing with the output of body_preview alone
  // could miss a change made by that second pass.
  json::Value shown = json::Value::object();
  shown.insert("bodyPreview", body_preview(r).text);
  mask_json_value(shown);
  return shown["bodyPreview"].as_string();
}

// Builds a complete input from the arguments and saves it. The adapter's save is the last step
// that can fail, and all parsing comes before it, so a bad argument returns early with nothing
// saved.
ToolResult<json::Value> api_create_request(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kSavedKeys));
  models::ApiRequestInput input;
  OSTREL_TRY_ASSIGN(input.workspace_id, resolve_workspace_id(adapter, args));
  // The input's name is optional, as an ad-hoc send may leave it out, but a saved request must
  // have one. It is therefore parsed as a required string first and then assigned.
  OSTREL_TRY_ASSIGN(std::string name, parse_required_string(args, key<&In::name>, kCreateRequest));
  input.name = std::move(name);
  // parse_parent_folder_id gets all the arguments instead of one key because the folder may come
  // as `parentFolderId` or as `parentId`. parse_auth_json below does the same for `authJson` and
  // `auth`.
  OSTREL_TRY_ASSIGN(input.parent_folder_id, parse_parent_folder_id(args));
  OSTREL_TRY_ASSIGN(input.collection_id, parse_optional_string(args, key<&In::collection_id>));
  OSTREL_TRY_ASSIGN(input.auth_json, parse_auth_json(args));
  OSTREL_TRY_ASSIGN(input.method, parse_required_string(args, key<&In::method>, kCreateRequest));
  OSTREL_TRY_ASSIGN(input.url, parse_required_string(args, key<&In::url>, kCreateRequest));
  OSTREL_TRY_ASSIGN(input.headers, parse_key_values(args.find(key<&In::headers>)));
  OSTREL_TRY_ASSIGN(input.query, parse_key_values(args.find(key<&In::query>)));
  OSTREL_TRY_ASSIGN(input.body, parse_optional_body(args, std::nullopt));
  OSTREL_TRY_ASSIGN(auto body_kind, parse_optional_string(args, key<&In::body_kind>));
  input.body_kind = body_kind.value_or("json");
  input.script_schema_version = 1;
  // The input is moved into the call and must not be read after it. The answer is built from the
  // record the adapter gives back, not from the arguments.
  auto saved = adapter.save_api_request(std::move(input));
  if (!saved) return std::unexpected(ToolCallError::from_adapter(saved.error()));
  return masked_with_source("request", safe_request_summary(*saved));
}

// Loads the stored request, lays the given arguments over it and hands the adapter a complete
// input. Nothing is written until the adapter call near the end, so an early return leaves the
// stored record as it was. A field of ApiRequestInput that is not set here goes out with its
// default, so a new field needs its own line that carries the stored value over.
ToolResult<json::Value> api_update_request(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr auto kAllowed = record_fields::join(kSavedKeys, std::array<std::string_view, 1>{"requestId"});
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string request_id, parse_required_string(args, "requestId", kUpdateRequest));
  // This is read before the other arguments are parsed, since nearly every field below falls back
  // on it. An unknown id ends the call here if the lookup reports an error.
  OSTREL_TRY_ASSIGN(models::ApiSavedRequest stored, get_saved_request(adapter, request_id));
  models::ApiRequestInput input;
  OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
  // The workspace given wins over the stored one, and it is also the workspace under which the
  // adapter is asked to update the request.
  input.workspace_id = workspace_id.value_or(stored.workspace_id);
  OSTREL_TRY_ASSIGN(auto name, parse_optional_string(args, key<&In::name>));
  input.name = name.value_or(stored.name);
  OSTREL_TRY_ASSIGN(auto parent, parse_parent_folder_id(args));
  // An empty result from the parser means "keep the folder". It is not taken as a wish to move the
  // request out of its folder.
  input.parent_folder_id = parent ? std::move(parent) : stored.parent_folder_id;
  OSTREL_TRY_ASSIGN(auto collection_id, parse_optional_string(args, key<&In::collection_id>));
  input.collection_id = collection_id.value_or(stored.collection_id);
  OSTREL_TRY_ASSIGN(auto auth, parse_auth_json(args));
  input.auth_json = auth.value_or(stored.auth_json);
  OSTREL_TRY_ASSIGN(auto method, parse_optional_string(args, key<&In::method>));
  input.method = method.value_or(stored.method);
  // A URL whose token is shown masked can be handed back unchanged without losing the real token.
  // The comparison is on the entire text: if another part was edited, the URL is stored exactly as
  // given, with the mask text still in it.
  OSTREL_TRY_ASSIGN(auto url, parse_optional_string(args, key<&In::url>));
  // The URL given back as a read showed it keeps the stored one, blanks included.
  input.url = url && *url != safe_request_url(stored.url) ? std::move(*url) : stored.url;
  // Given lists replace the stored ones; a stored list that does not read is never replaced
  // by an empty one behind the caller's back.
  for (auto [list, text, target] : {std::tuple{key<&In::headers>, &stored.headers_json, &input.headers},
                                    std::tuple{key<&In::query>, &stored.query_json, &input.query}}) {
    // `text` and `target` are pointers, so although the tuple is copied on each turn, the writes
    // reach `input`. There are four cases: given and readable, parsed and unmasked; given and
    // unreadable, taken as given; omitted and readable, stored rows kept; omitted and unreadable,
    // refused.
    bool readable = false;
    auto kept = stored_key_values(*text, readable);
    if (const json::Value* given = args.find(list)) {
      // The given list replaces the stored list as a whole; rows are not merged. With rows A and B
      // stored and only A given, B is gone afterwards.
      OSTREL_TRY_ASSIGN(*target, parse_key_values(given));
      // This runs only for a list that reads, since there must be stored rows to take values from.
      // With an unreadable list the given rows are the caller's way to repair the record.
      if (readable) keep_shown_values(*target, *text);
    } else if (!readable) {
      // The refusal holds even when the call changes something else. Renaming a request whose
      // stored query does not parse fails with this error until `query` is given as well, because
      // the adapter receives complete lists and an omitted one would be written as empty.
      return std::unexpected(ToolCallError::coded(
          "VALIDATION_ERROR", "The stored " + std::string(list) + " of this API request cannot be read; give `" +
                                  std::string(list) + "` to replace them."));
    } else {
      *target = std::move(kept);
    }
  }
  // The stored body is the fallback, so an omitted body stays. In the check that follows, the test
  // for a difference comes before shown_body_text, which spares the redaction and the cut when
  // nothing was changed.
  OSTREL_TRY_ASSIGN(input.body, parse_optional_body(args, stored.body));
  // A body given back as get_request showed it (masked, and cut when long) keeps the stored
  // one; a body edited around a mask is stored as given.
  if (input.body && stored.body && *input.body != *stored.body && *input.body == shown_body_text(stored))
    input.body = stored.body;
  // The comparison of the body above used the stored kind, as the read did. A new kind given in
  // the same call therefore does not disturb it and affects just what is saved.
  OSTREL_TRY_ASSIGN(auto body_kind, parse_optional_string(args, key<&In::body_kind>));
  input.body_kind = body_kind.value_or(stored.body_kind);
  // The stored timeout setting stays: the tool has no argument for it.
  models::ApiRequestSettings settings;
  // Settings that do not parse or convert are passed over without an error, and the input keeps
  // its default timeout. This differs from the header and query lists, where unreadable text stops
  // the update.
  if (auto parsed = json::parse(stored.settings_json); parsed && models::from_json(*parsed, settings))
    input.timeout_ms = settings.timeout_ms;
  // Neither script has an argument in this tool. They are carried over because the input replaces
  // the record's fields, and leaving them unset would hand the adapter a request without its
  // scripts.
  input.pre_request_script = stored.pre_request_script;
  input.post_response_script = stored.post_response_script;
  input.script_schema_version = stored.script_schema_version;
  // The id is copied before the input is moved into the call.
  const std::string owner = input.workspace_id;
  // The order in which a call's arguments are evaluated is not fixed, so reading
  // `input.workspace_id` beside the move could find an emptied string. `owner` avoids that.
  auto updated = adapter.update_api_request(owner, request_id, std::move(input));
  if (!updated) return std::unexpected(ToolCallError::from_adapter(updated.error()));
  return masked_with_source("request", safe_request_summary(*updated));
}

// ---------------------------------------------------------------- delete_request

ToolResult<json::Value> api_delete_request(CommandBusAdapter& adapter, const CallPolicy& policy,
                                           json::Value arguments) {
  // The confirmation text is allowed under both spellings. The same 5 keys are listed in the
  // tool's input schema.
  static constexpr std::array<std::string_view, 5> kAllowed{"requestId", "workspaceId", "confirm", "confirmationText",
                                                            "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string request_id, parse_required_string(args, "requestId", kDeleteRequest));
  OSTREL_TRY_ASSIGN(auto given, parse_optional_string(args, "workspaceId"));
  // The workspace is needed twice, in the confirmation payload and in the delete call, so it is
  // settled before either. The stored request is looked up only when the caller did not name a
  // workspace.
  std::string workspace_id;
  if (given) {
    workspace_id = std::move(*given);
  } else {
    // If the lookup fails, the call ends here, before a confirmation is asked for.
    OSTREL_TRY_ASSIGN(models::ApiSavedRequest stored, get_saved_request(adapter, request_id));
    workspace_id = std::move(stored.workspace_id);
  }
  // The payload names the tool and the exact target. The tool's description calls the confirmation
  // bound to its content, so what is put in here decides what a confirmation stands for; it has to
  // name the same workspace and request as the delete call below.
  json::Value payload = json::Value::object();
  payload.insert("tool", kDeleteRequest);
  payload.insert("workspaceId", workspace_id);
  payload.insert("requestId", request_id);
  // This has to stand before the delete: when confirmation is needed and not given, the error
  // returned here is what keeps the request in place. It is also the one use of the call policy
  // among the handlers here.
  OSTREL_TRY(confirm_if_guarded(policy, args, "API_DELETE_REQUEST",
                                "Deleting an API request hides local request metadata. This operation is soft-delete "
                                "but still requires confirmation.",
                                std::move(payload)));
  // The value given back is the number of requests left, and it becomes `remainingCount`.
  auto remaining = adapter.delete_api_request(workspace_id, request_id);
  if (!remaining) return std::unexpected(ToolCallError::from_adapter(remaining.error()));
  json::Value v = json::Value::object();
  v.insert("deletedRequestId", request_id);
  v.insert("remainingCount", *remaining);
  v.insert("softDelete", true);
  v.insert("source", kReadSource);
  // This result skips the masking that the other handlers apply, since it holds just the id the
  // caller gave, a count and fixed values.
  return v;
}

// ---------------------------------------------------------------- history

ToolResult<json::Value> api_list_history(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  // Lists history as short entries. Headers and bodies are left out and have to be fetched per
  // entry through api_get_history with the `id` shown here.
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "limit"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
  // The tool's description gives 50 as the default and 200 as the maximum; the value from the
  // parser goes to the read unchanged.
  OSTREL_TRY_ASSIGN(std::int64_t limit, parse_optional_history_limit(args));
  auto read = adapter.execute_read(read::ApiHistory{.workspace_id = std::move(workspace_id), .limit = limit});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  // The read returns a variant shared by different queries. get_if gives null when it holds
  // another alternative, which is reported as an error instead of being read as an empty history.
  // The pointer refers into `read`, which has to stay alive while the entries are copied.
  const auto* list = std::get_if<ApiHistoryListResult>(&*read);
  if (list == nullptr) return std::unexpected(result_mismatch());
  json::Value history = json::Value::array();
  for (const auto& item : list->items) {
    json::Value e = json::Value::object();
    e.insert("id", item.id);
    e.insert("name", optional_text(item.name));
    e.insert("method", item.method);
    e.insert("url", safe_request_url(item.url));
    // Status and duration may be absent from an entry. They are written as null, so each entry has
    // the same members.
    e.insert("status", optional_number(item.status));
    e.insert("durationMs", optional_number(item.duration_ms));
    e.insert("createdAt", item.created_at);
    history.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  // The count is the number of entries in this answer after the limit, not the number stored. With
  // a limit of 50 and a longer history it does not tell how many more there are.
  v.insert("count", static_cast<std::uint64_t>(list->items.size()));
  v.insert("history", std::move(history));
  v.insert("source", kReadSource);
  return masked(std::move(v));
}

ToolResult<json::Value> api_get_history(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"historyId", "workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string history_id, parse_required_string(args, "historyId", kGetHistory));
  OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
  // Both strings are moved into the query and are not used afterwards. A missing workspace stays
  // "none" here and is not resolved in this handler.
  auto read = adapter.execute_read(
      read::ApiHistoryEntry{.workspace_id = std::move(workspace_id), .history_id = std::move(history_id)});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  const auto* found = std::get_if<ApiHistoryEntryResult>(&*read);
  if (found == nullptr) return std::unexpected(result_mismatch());
  // This is a reference into `read`, not a copy, so `read` has to outlive the building of the
  // entry.
  const auto& d = found->entry;
  // No body kind is passed along here, unlike in body_preview, where the stored kind steers the
  // redaction. A body that is absent becomes empty text, so the two body members are strings in
  // either case.
  auto request_body = redact_and_truncate(d.request_body.value_or(""));
  auto response_body = redact_and_truncate(d.response_body_preview.value_or(""));
  json::Value e = json::Value::object();
  e.insert("id", d.id);
  e.insert("name", optional_text(d.name));
  e.insert("method", d.method);
  e.insert("url", safe_request_url(d.url));
  e.insert("status", optional_number(d.status));
  e.insert("durationMs", optional_number(d.duration_ms));
  e.insert("requestHeaders", masked_list(d.request_headers_json));
  e.insert("requestQuery", masked_list(d.request_query_json));
  e.insert("requestBody", std::move(request_body.text));
  e.insert("requestBodyTruncated", request_body.truncated);
  e.insert("responseHeaders", masked_list(d.response_headers_json));
  e.insert("responseBodyPreview", std::move(response_body.text));
  e.insert("responseBodyTruncated", response_body.truncated);
  e.insert("createdAt", d.created_at);
  // As with a saved request, the fields are masked one by one above and the wrapped record once
  // more as a whole.
  return masked_with_source("history", std::move(e));
}

// ---------------------------------------------------------------- definitions

json::Value described(json::Value schema, std::string_view description) {
  // The schema is taken by value and returned with the description added, so calls can be nested
  // inside a property list.
  return schema::with(std::move(schema), "description", json::Value(description));
}

// An empty JSON Schema accepts every value. It is used where more than one shape is allowed, such
// as headers given as an object or as an array of rows; the handler's parser does the real
// checking.
json::Value any_value() { return json::Value::object(); }

// Builds a schema with several allowed types: for "integer" and "null" the result is `{"type":
// ["integer", "null"]}`.
json::Value type_list(std::initializer_list<std::string_view> types) {
  json::Value list = json::Value::array();
  for (auto t : types) list.push_back(t);
  json::Value v = json::Value::object();
  v.insert("type", std::move(list));
  return v;
}

// The properties create and update share.
json::Value request_input_schema(bool update) {
  // The text fields refuse null while the body allows it. The value fields and aliases are added
  // by hand since their schemas do not follow from the text field list.
  json::Value props = SavedTextFields::properties(Nulls::Refused);
  props.insert(std::string(key<&In::headers>), any_value());
  props.insert(std::string(key<&In::query>), any_value());
  props.insert(std::string(key<&In::body>), record_fields::schema_of<&In::body>(Nulls::Allowed));
  props.insert("parentId", schema::typed("string"));
  props.insert("auth", any_value());
  json::Value s = schema::typed("object");
  s.insert("properties", std::move(props));
  // Closes the object to other members. The properties therefore have to cover the keys the
  // handlers allow, or a client that validates its calls could not send a key the tool takes.
  s.insert("additionalProperties", false);
  json::Value required = json::Value::array();
  if (update) {
    // Update requires the id alone, as omitted fields keep their stored values. The property is
    // added through `s` because `props` has already been moved into it.
    s["properties"].insert("requestId", schema::typed("string"));
    required.push_back("requestId");
  } else {
    // These are the three arguments that api_create_request parses as required strings. The
    // workspace is not listed, because the handler can resolve it without the argument.
    for (auto k : {key<&In::name>, key<&In::method>, key<&In::url>}) required.push_back(k);
  }
  s.insert("required", std::move(required));
  return s;
}

// Shared by the two history tools so that their workspace argument reads the same.
const char* kOptionalWorkspace = "Optional workspace ID. Uses the active workspace if omitted.";

}  // namespace

// Pairs each tool's definition with its handler. The handlers have internal linkage, so this list
// is how code elsewhere reaches them. Schemas are written apart from the handlers' own key lists,
// so a changed argument or result member has to be changed in both.
std::vector<RegisteredTool> api_request_tools() {
  std::vector<RegisteredTool> tools;
  json::Value any_array = schema::typed("array");
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kGetRequest),
                     .title = "Get API Request Detail",
                     .description =
                         "Returns a saved API request with sensitive headers, query parameters, body fields, and "
                         "URL parameters redacted through the Ostrel command bus.",
                     .input_schema = schema::object(
                         {{"requestId", described(schema::typed("string"), "The saved API request ID.")},
                          {"includeBody", described(schema::typed("boolean"),
                                                    "Whether to include the request body preview. Defaults to true.")}},
                         {"requestId"}),
                     .output_schema = schema::object(
                         {{"request", schema::object({{"id", schema::typed("string")},
                                                      {"name", schema::typed("string")},
                                                      {"method", schema::typed("string")},
                                                      {"url", schema::typed("string")},
                                                      {"headers", any_array},
                                                      {"query", any_array},
                                                      {"bodyPreview", schema::typed("string")},
                                                      {"bodyType", schema::typed("string")},
                                                      {"truncated", schema::typed("boolean")},
                                                      {"workspaceId", schema::typed("string")},
                                                      {"collectionId", schema::typed("string")}},
                                                     {"id", "name", "method", "url", "headers", "query", "bodyPreview",
                                                      "bodyType", "truncated", "workspaceId", "collectionId"})},
                          {"source", schema::string_const("command-bus")}},
                         {"request", "source"}),
                     .annotations = kRead},
      .handler = api_get_request});
  // Built ahead of the tool because `minimum` has to be added to the schema of the field's type. 0
  // is a valid value with its own meaning, no HTTP timeout, so the lower bound is 0 and not 1.
  json::Value timeout = described(record_fields::schema_of<&In::timeout_ms>(Nulls::Allowed),
                                  "Optional timeout in milliseconds. Omitted or null defaults to 60000ms. 0 disables "
                                  "the HTTP timeout; positive values are passed through to the HTTP layer. All MCP "
                                  "calls remain subject to the independent 120-second MCP safety deadline.");
  timeout.insert("minimum", 0);
  json::Value error = schema::object({{"code", schema::typed("string")},
                                      {"message", schema::typed("string")},
                                      {"safeDetail", schema::typed("string")}},
                                     {}, false);
  // No input member is marked as required, since a call needs either `requestId` or `method` and
  // `url`; the handler makes that choice. The annotations mark the tool as not idempotent and open
  // to the outside, because repeating a call sends the traffic again.
  tools.push_back(RegisteredTool{
      .definition =
          {.name = std::string(kSendRequest),
           .title = "Send API Request",
           .description =
               "Sends either a saved API request by requestId or one ad-hoc request described by "
               "method/url/headers/query/body through the Ostrel command bus. Use it to reproduce API failures during "
               "agent troubleshooting. Dev allows all HTTP methods; test allows sends but marks mutating methods as "
               "write risk; prod only allows GET/HEAD/OPTIONS. Non-2xx HTTP responses return structured status/body "
               "data rather than MCP tool failure. Sensitive headers, cookies, URL tokens, and JSON body fields are "
               "masked.",
           .input_schema = schema::object(
               {{key<&In::body>, described(record_fields::schema_of<&In::body>(Nulls::Allowed),
                                           "Optional request body for ad-hoc sends.")},
                {key<&In::body_kind>,
                 described(record_fields::schema_of<&In::body_kind>(Nulls::Refused),
                           "Optional body kind for ad-hoc sends (json, text, form, xml). Defaults to json.")},
                {"environmentId",
                 described(schema::typed("string"),
                           "Optional per-call environment override. It is used for variable resolution and saved "
                           "request scripts without changing the workspace active environment.")},
                {key<&In::headers>,
                 described(any_value(), "Optional headers as an object or array of {key,value,enabled}. "
                                        "Sensitive values are redacted in results.")},
                {key<&In::method>, described(record_fields::schema_of<&In::method>(Nulls::Refused),
                                             "HTTP method for ad-hoc sends, such as GET, POST, PUT, PATCH, DELETE.")},
                {key<&In::name>, described(record_fields::schema_of<&In::name>(Nulls::Refused),
                                           "Optional display name for ad-hoc request history.")},
                {key<&In::query>, described(any_value(), "Optional query parameters as an object or array of "
                                                         "{key,value,enabled}.")},
                {"requestId", described(schema::typed("string"),
                                        "Optional saved API request ID to replay. Omit when sending method/url "
                                        "directly.")},
                {key<&In::timeout_ms>, std::move(timeout)},
                {key<&In::url>, described(record_fields::schema_of<&In::url>(Nulls::Refused), "URL for ad-hoc sends.")},
                {key<&In::workspace_id>,
                 described(record_fields::schema_of<&In::workspace_id>(Nulls::Refused),
                           "Optional workspace ID for ad-hoc requests. Uses the active workspace if omitted.")}}),
           .output_schema = schema::object({{"bodyPreview", schema::typed("string")},
                                            {"bodyType", schema::typed("string")},
                                            {"durationMs", schema::typed("integer")},
                                            {"error", std::move(error)},
                                            {"headers", any_array},
                                            {"ok", schema::typed("boolean")},
                                            {"sizeBytes", schema::typed("integer")},
                                            {"source", schema::string_const("command-bus")},
                                            {"status", schema::typed("integer")},
                                            {"statusText", schema::typed("string")},
                                            {"truncated", schema::typed("boolean")}},
                                           {"ok", "source"}),
           .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true}},
      .handler = api_send_request});
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kCreateRequest),
                     .title = "Create API Request",
                     .description = "Creates a saved API request record in the workspace through the Ostrel command "
                                    "bus. This mutates local Ostrel metadata only; it does not send traffic. Dev/test "
                                    "allow it by default, while prod blocks by workspace policy. Returns the new "
                                    "request id and a redacted summary.",
                     .input_schema = request_input_schema(false),
                     .output_schema = schema::typed("object"),
                     .annotations = kWrite},
      .handler = api_create_request});
  // Marked as an overwrite where create is marked as a write: given values replace stored ones,
  // and given header and query lists replace the stored lists whole.
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kUpdateRequest),
                     .title = "Update API Request",
                     .description = "Updates a saved API request record through the Ostrel command bus. Omitted fields "
                                    "keep their existing values. This mutates local metadata only; dev/test allow it, "
                                    "prod blocks or requires future explicit policy. Returns the updated redacted "
                                    "request summary.",
                     .input_schema = request_input_schema(true),
                     .output_schema = schema::typed("object"),
                     .annotations = kOverwrite},
      .handler = api_update_request});
  // Only `requestId` is required. The workspace can be looked up, and the confirmation members
  // matter when the policy guards the call, so the schema leaves that check to the handler.
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kDeleteRequest),
                     .title = "Delete API Request",
                     .description = "Soft-deletes a saved API request through the Ostrel command bus. Dev/test require "
                                    "a content-bound confirmation_text before deletion; prod blocks by policy. Returns "
                                    "the remaining request count and confirms softDelete=true.",
                     .input_schema = schema::object({{"requestId", schema::typed("string")},
                                                     {"workspaceId", schema::typed("string")},
                                                     {"confirm", schema::typed("boolean")},
                                                     {"confirmationText", schema::typed("string")},
                                                     {"confirmation_text", schema::typed("string")}},
                                                    {"requestId"}),
                     .output_schema = schema::typed("object"),
                     .annotations = kDelete},
      .handler = api_delete_request});
  return tools;
}

std::vector<RegisteredTool> api_history_tools() {
  std::vector<RegisteredTool> tools;
  // These match optional_text and optional_number, which write null for an absent value. With a
  // plain "integer" a history entry without a status would break its own output schema.
  json::Value nullable_int = type_list({"integer", "null"});
  json::Value nullable_text = type_list({"string", "null"});
  json::Value any_array = schema::typed("array");
  // Describes one short entry as api_list_history builds it. The three members that can be null
  // are also left out of the required list.
  json::Value entry = schema::object({{"id", schema::typed("string")},
                                      {"name", nullable_text},
                                      {"method", schema::typed("string")},
                                      {"url", schema::typed("string")},
                                      {"status", nullable_int},
                                      {"durationMs", nullable_int},
                                      {"createdAt", schema::typed("string")}},
                                     {"id", "method", "url", "createdAt"});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.api.list_history",
                     .title = "List API Request History",
                     .description =
                         "Lists recent API request/response history for the active workspace through the Ostrel "
                         "command bus. Sensitive URL parameters are masked. Useful for diagnosing when a request "
                         "started failing.",
                     .input_schema = schema::object(
                         {{"limit", described(schema::typed("integer"),
                                              "Maximum number of history entries to return (default 50, max 200).")},
                          {"workspaceId", described(schema::typed("string"), kOptionalWorkspace)}}),
                     .output_schema = schema::object({{"count", schema::count()},
                                                      {"history", schema::array_of(std::move(entry))},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"history", "count", "source"}),
                     .annotations = kRead},
      .handler = api_list_history});
  // The detail repeats the short entry and adds the headers, the query and both bodies, each body
  // with its own flag for having been cut. A member added in api_get_history needs its line here.
  json::Value detail = schema::object({{"id", schema::typed("string")},
                                       {"name", nullable_text},
                                       {"method", schema::typed("string")},
                                       {"url", schema::typed("string")},
                                       {"status", nullable_int},
                                       {"durationMs", nullable_int},
                                       {"requestHeaders", any_array},
                                       {"requestQuery", any_array},
                                       {"requestBody", schema::typed("string")},
                                       {"requestBodyTruncated", schema::typed("boolean")},
                                       {"responseHeaders", any_array},
                                       {"responseBodyPreview", schema::typed("string")},
                                       {"responseBodyTruncated", schema::typed("boolean")},
                                       {"createdAt", schema::typed("string")}},
                                      {"id", "method", "url", "createdAt"});
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kGetHistory),
                     .title = "Get API Request History Detail",
                     .description = "Returns a single API history entry with request and response detail through the "
                                    "Ostrel command bus. Sensitive headers, query parameters, and body fields are "
                                    "masked.",
                     .input_schema =
                         schema::object({{"historyId", described(schema::typed("string"), "The API history entry ID.")},
                                         {"workspaceId", described(schema::typed("string"), kOptionalWorkspace)}},
                                        {"historyId"}),
                     .output_schema = schema::object(
                         {{"history", std::move(detail)}, {"source", schema::string_const("command-bus")}},
                         {"history", "source"}),
                     .annotations = kRead},
      .handler = api_get_history});
  return tools;
}

}  // namespace ostrel::mcp::tools
