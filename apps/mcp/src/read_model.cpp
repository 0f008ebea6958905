/*
 * Answers read commands from the command bus and shapes the results as JSON that can be shown to a
 * client. execute_read picks the branch for a command, fills in the active workspace where the
 * command names none, and passes the rows to a list helper that copies only selected fields. The
 * to_json overloads then write those results under fixed key names. Addresses, URLs and error
 * texts go through the safe_* functions, which build on the snapshot masking of the HTTP secrets
 * module. Request URLs are masked while the list is built, connection hosts only when to_json
 * runs.
 */
#include "ostrel/mcp/read_model.hpp"

#include <algorithm>
#include <vector>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::mcp {

namespace json = core::json;
using core::AppError;
using core::Result;

namespace {

// A missing text is written as an explicit null, so the key is present in the JSON either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The length of the white-space character at i; 0 when there is none.
std::size_t word_gap_at(std::string_view s, std::size_t i) {
  // Bytes that do not decode return 0 as well and so count as part of a word. The length is
  // returned, not a bool, because a white-space character can take several bytes and the caller
  // has to step over all of them.
  const auto d = core::text::decode_front(s.substr(i));
  return d.valid && core::text::is_white_space(d.ch) ? d.length : 0;
}

// Absent: 50; else clamped to 1..200.
std::int64_t effective_limit(std::optional<std::int64_t> limit) {
  if (!limit) return 50;
  // For example 0 and -5 both ask for 1 row, 75 stays 75 and 1000 becomes 200. Activity and API
  // history share this range.
  return std::clamp<std::int64_t>(*limit, 1, 200);
}

// The pointer refers to an element of `state.workspaces`, so it is valid only while that state
// lives and its vector is unchanged. Null means that no workspace has the id.
const core::models::Workspace* find_workspace(const core::models::WorkspaceState& state, std::string_view id) {
  for (const auto& w : state.workspaces)
    if (w.id == id) return &w;
  return nullptr;
}

// Database connections come first, then SSH ones. With All, an error in either read ends the whole
// command, so a caller does not get half a list that looks complete.
Result<ReadCommandResult> list_connections(const bus::CommandBus& bus, std::string_view workspace_id,
                                           ConnectionKind kind) {
  ConnectionListResult result;
  if (kind == ConnectionKind::All || kind == ConnectionKind::Database) {
    OSTREL_TRY_ASSIGN(auto rows, bus::DatabaseCommands(bus).list_database_connections(workspace_id));
    for (auto& c : rows) {
      SafeConnection safe{.id = std::move(c.id),
                          .name = std::move(c.name),
                          .type = "database",
                          .workspace_id = std::move(c.workspace_id),
                          .safe_summary = {}};
      // The host is stored as it was read. Masking happens in to_json(SafeConnection), so code
      // that uses this result without that function has to mask the host itself.
      safe.safe_summary.host = std::move(c.host);
      safe.safe_summary.database_type = std::move(c.driver);
      result.connections.push_back(std::move(safe));
    }
  }
  if (kind == ConnectionKind::All || kind == ConnectionKind::Ssh) {
    OSTREL_TRY_ASSIGN(auto rows, bus::SshCommands(bus).list_ssh_connections(workspace_id));
    for (auto& c : rows) {
      SafeConnection safe{.id = std::move(c.id),
                          .name = std::move(c.name),
                          .type = "ssh",
                          .workspace_id = std::move(c.workspace_id),
                          .safe_summary = {}};
      // `database_type` stays unset for SSH, and to_json then leaves the key out.
      safe.safe_summary.host = std::move(c.host);
      result.connections.push_back(std::move(safe));
    }
  }
  return ReadCommandResult(std::move(result));
}

Result<ReadCommandResult> list_api_collections(const bus::CommandBus& bus, std::string_view workspace_id) {
  // An id of blanks only is refused before the bus is asked, so it is reported as a validation
  // error and not as an empty list.
  if (core::text::trim(workspace_id).empty()) return core::fail(AppError::validation("workspace id cannot be empty"));
  OSTREL_TRY_ASSIGN(auto collections, bus::ApiCommands(bus).api_collection_list(workspace_id));
  // The counts come from one query for the whole workspace, keyed by collection id, instead of one
  // query per collection.
  OSTREL_TRY_ASSIGN(auto counts, bus.api_client().count_requests_by_collection(workspace_id));
  ApiCollectionListResult result;
  result.collections.reserve(collections.size());
  for (auto& c : collections) {
    // Looked up before the next statement moves `c.id` away; after the move the key could no
    // longer be relied on. A collection missing from the map has no counted requests and shows 0.
    const auto count = counts.find(c.id);
    result.collections.push_back(ApiCollectionSummary{.id = std::move(c.id),
                                                      .name = std::move(c.name),
                                                      .request_count = count == counts.end() ? 0 : count->second,
                                                      .workspace_id = std::move(c.workspace_id)});
  }
  return ReadCommandResult(std::move(result));
}

// Counts the elements of a JSON array held as text: `[{},{}]` gives 2. Text that does not parse,
// or that holds something other than an array, gives 0, so one bad row does not fail the list.
std::uint64_t json_array_size(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed && parsed->is_array() ? parsed->size() : 0;
}

Result<ReadCommandResult> list_api_requests(const bus::CommandBus& bus, std::string_view workspace_id,
                                            const std::optional<std::string>& collection_id) {
  // Both reads order by collection, parent (a missing one first), sort order, then most
  // recently updated.
  auto requests = collection_id
                      ? bus.api_client().list_collection_requests(workspace_id, core::text::trim(*collection_id))
                      : bus::ApiCommands(bus).list_saved_api_requests(workspace_id);
  if (!requests) return core::fail(std::move(requests).error());
  ApiRequestListResult result;
  result.requests.reserve(requests->size());
  for (auto& r : *requests) {
    // The summary tells only whether there is a body and how many headers there are, not their
    // content. The URL is masked before it is shortened: cutting first would give the masking an
    // incomplete URL to work on. A body that is present but empty counts as no body.
    result.requests.push_back(ApiRequestSummary{.id = std::move(r.id),
                                                .name = std::move(r.name),
                                                .method = std::move(r.method),
                                                .url_preview = truncate_url_preview(safe_request_url(r.url)),
                                                .collection_id = std::move(r.collection_id),
                                                .workspace_id = std::move(r.workspace_id),
                                                .has_body = r.body && !r.body->empty(),
                                                .header_count = json_array_size(r.headers_json)});
  }
  return ReadCommandResult(std::move(result));
}

Result<ReadCommandResult> list_activity(const bus::CommandBus& bus, std::string_view workspace_id,
                                        std::optional<std::int64_t> limit) {
  OSTREL_TRY_ASSIGN(auto entries, bus.activity_log().list_recent(workspace_id, effective_limit(limit)));
  ActivityListResult result;
  result.items.reserve(entries.size());
  for (auto& e : entries) {
    // Details that do not parse become null, and the entry is still listed with its other fields.
    auto details = json::parse(e.details_json);
    result.items.push_back(ActivityItem{.id = std::move(e.id),
                                        .workspace_id = std::move(e.workspace_id),
                                        .action = std::move(e.action),
                                        .target = std::move(e.target),
                                        .details = details ? std::move(*details) : json::Value(nullptr),
                                        .created_at = std::move(e.created_at)});
  }
  return ReadCommandResult(std::move(result));
}

}  // namespace

// `workspaceRoot` and `mode` are constants here, not properties of the workspace: the first is
// written as null and the second as "local" for every result.
json::Value to_json(const CurrentWorkspaceResult& r) {
  json::Value v = json::Value::object();
  v.insert("workspaceId", r.workspace_id);
  v.insert("workspaceName", r.workspace_name);
  v.insert("environmentType", r.environment_type);
  v.insert("mcpPolicy", r.mcp_policy);
  v.insert("workspaceRoot", nullptr);
  v.insert("mode", "local");
  v.insert("source", kReadSource);
  return v;
}

json::Value to_json(const WorkspaceSummary& r) {
  json::Value v = json::Value::object();
  v.insert("id", r.id);
  v.insert("name", r.name);
  v.insert("isDefault", r.is_default);
  v.insert("isActive", r.is_active);
  v.insert("environmentType", r.environment_type);
  v.insert("mcpPolicy", r.mcp_policy);
  v.insert("lastOpenedAt", optional_text(r.last_opened_at));
  return v;
}

// `count` is taken from the same vector as the list, so the two agree. It counts the entries
// returned, which is not a total over further pages.
json::Value to_json(const WorkspaceListResult& r) {
  json::Value list = json::Value::array();
  for (const auto& w : r.workspaces) list.push_back(to_json(w));
  json::Value v = json::Value::object();
  v.insert("workspaces", std::move(list));
  v.insert("activeWorkspaceId", r.active_workspace_id);
  v.insert("count", static_cast<std::uint64_t>(r.workspaces.size()));
  v.insert("source", kReadSource);
  return v;
}

// Summary fields that are unset are left out, unlike `lastOpenedAt` of a workspace, which is
// written as null. Host and base URL pass through safe_connection_address here, the last step
// before they are shown.
json::Value to_json(const SafeConnection& r) {
  json::Value summary = json::Value::object();
  if (r.safe_summary.host) summary.insert("host", safe_connection_address(*r.safe_summary.host));
  if (r.safe_summary.database_type) summary.insert("databaseType", *r.safe_summary.database_type);
  if (r.safe_summary.api_base_url) summary.insert("apiBaseUrl", safe_connection_address(*r.safe_summary.api_base_url));
  json::Value v = json::Value::object();
  v.insert("id", r.id);
  v.insert("name", r.name);
  v.insert("type", r.type);
  v.insert("workspaceId", r.workspace_id);
  v.insert("safeSummary", std::move(summary));
  return v;
}

json::Value to_json(const ConnectionListResult& r) {
  json::Value list = json::Value::array();
  for (const auto& c : r.connections) list.push_back(to_json(c));
  json::Value v = json::Value::object();
  v.insert("connections", std::move(list));
  v.insert("count", static_cast<std::uint64_t>(r.connections.size()));
  v.insert("source", kReadSource);
  return v;
}

json::Value to_json(const ApiCollectionListResult& r) {
  json::Value list = json::Value::array();
  for (const auto& c : r.collections) {
    json::Value item = json::Value::object();
    item.insert("id", c.id);
    item.insert("name", c.name);
    item.insert("requestCount", c.request_count);
    item.insert("workspaceId", c.workspace_id);
    list.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v.insert("collections", std::move(list));
  v.insert("count", static_cast<std::uint64_t>(r.collections.size()));
  v.insert("source", kReadSource);
  return v;
}

// `url_preview` is written as it stands, because list_api_requests has already masked and
// shortened it.
json::Value to_json(const ApiRequestListResult& r) {
  json::Value list = json::Value::array();
  for (const auto& q : r.requests) {
    json::Value item = json::Value::object();
    item.insert("id", q.id);
    item.insert("name", q.name);
    item.insert("method", q.method);
    item.insert("urlPreview", q.url_preview);
    item.insert("collectionId", q.collection_id);
    item.insert("workspaceId", q.workspace_id);
    item.insert("hasBody", q.has_body);
    item.insert("headerCount", q.header_count);
    list.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v.insert("requests", std::move(list));
  v.insert("count", static_cast<std::uint64_t>(r.requests.size()));
  v.insert("source", kReadSource);
  return v;
}

// Whether a workspace is active is worked out by comparing its id with `active_id`. An `active_id`
// that matches no workspace leaves all summaries inactive.
WorkspaceSummary workspace_summary(const core::models::Workspace& w, std::string_view active_id) {
  return WorkspaceSummary{.id = w.id,
                          .name = w.name,
                          .is_default = w.is_default,
                          .is_active = w.id == active_id,
                          .environment_type = w.environment_type,
                          .mcp_policy = w.mcp_policy,
                          .last_opened_at = w.last_opened_at};
}

CurrentWorkspaceResult current_workspace_result(const core::models::Workspace& w) {
  return CurrentWorkspaceResult{.workspace_id = w.id,
                                .workspace_name = w.name,
                                .environment_type = w.environment_type,
                                .mcp_policy = w.mcp_policy};
}

// Limits the text to 200 characters, counted as code points and not as bytes, and adds "..." only
// when something was cut. A URL of exactly 200 characters leaves the loop at its end and is
// returned whole; one of 201 keeps its first 200 and gets the dots.
std::string truncate_url_preview(std::string_view url) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < url.size()) {
    if (chars == 200) return std::string(url.substr(0, i)) + "...";
    const auto byte = static_cast<unsigned char>(url[i]);
    // The width comes from the UTF-8 lead byte: 0x41 is one byte, 0xC3 starts two, 0xE2 three and
    // 0xF0 four. Stepping by whole characters keeps the cut from falling inside one when the input
    // is valid UTF-8.
    i += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    ++chars;
  }
  return std::string(url);
}

std::string safe_connection_address(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return http::domain::secrets::snapshot_url(address);
  // Read as the authority of a URL of a scheme of its own, which is then taken off again.
  static constexpr std::string_view kScheme = "host://";
  std::string shown = http::domain::secrets::snapshot_url(std::string(kScheme) + std::string(address));
  // Without the prefix in front there is nothing to take off, and cutting by length would drop
  // real text.
  if (!shown.starts_with(kScheme)) return shown;
  return shown.substr(kScheme.size());
}

// Goes through free text word by word, masks the words that look like addresses and copies the
// rest. The white space between words is copied as it was, so the layout of a message survives.
std::string safe_connection_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    // Stays 0 when the inner loop runs to the end of the text, so `i` then lands exactly on the
    // size and the outer loop ends. Two gaps in a row give an empty word, which is copied as
    // nothing.
    std::size_t ws = 0;
    while (end < text.size() && (ws = word_gap_at(text, end)) == 0) ++end;
    const std::string_view word = text.substr(i, end - i);
    // The last '@' is used because a password may contain one itself: in `u:p@ss@db` the user part
    // reaches up to the second '@'.
    const std::size_t at = word.rfind('@');
    // A word is an address if it has a scheme, or a ':' somewhere before its last '@'. So
    // `root:pw@db` is masked, while `ann@mail` and `db:5432` are copied unchanged.
    const bool address = word.find("://") != std::string_view::npos ||
                         (at != std::string_view::npos && word.substr(0, at).find(':') != std::string_view::npos);
    if (address) {
      out += safe_connection_address(word);
    } else {
      out.append(word);
    }
    if (end < text.size()) out.append(text.substr(end, ws));
    i = end + ws;
  }
  return out;
}

// Addresses are handled first, while the words are still intact, and mask_text then runs over the
// result.
std::string safe_error_text(std::string_view text) { return sanitize::mask_text(safe_connection_text(text)); }

std::string safe_request_url(std::string_view url) {
  namespace secrets = http::domain::secrets;
  const std::string shown = secrets::snapshot_url(url);
  if (shown == url) return shown;
  // The snapshot is the URL with spans replaced by markers: its text between markers is
  // found in the URL in order, each at its first place, and what lies between stood for a
  // marker.
  std::vector<std::string_view> kept;
  std::size_t from = 0;
  while (true) {
    const std::size_t plain = shown.find(secrets::kMarker, from);
    const std::size_t encoded = shown.find(secrets::kEncodedMarker, from);
    // `npos` is the largest value, so the minimum is the nearer of the two markers, and it is
    // `npos` only when neither is left.
    const std::size_t at = std::min(plain, encoded);
    if (at == std::string::npos) break;
    kept.push_back(std::string_view(shown).substr(from, at - from));
    from = at + (at == plain ? secrets::kMarker.size() : secrets::kEncodedMarker.size());
  }
  const std::string_view last = std::string_view(shown).substr(from);
  // Head and tail have to match the URL at its two ends and must not overlap. The length test also
  // keeps `end` from being smaller than `at`, which would make the unsigned subtraction below wrap
  // around.
  if (kept.empty() || !url.starts_with(kept.front()) || !url.ends_with(last) ||
      kept.front().size() + last.size() > url.size())
    return shown;
  const std::size_t end = url.size() - last.size();
  std::string out(kept.front());
  std::size_t at = kept.front().size();
  auto blank = [&](std::string_view blanked) {
    // A marker that stood in the URL already is shown as it is.
    if (blanked == secrets::kMarker || blanked == secrets::kEncodedMarker) {
      out.append(blanked);
    } else {
      out += sanitize::mask_secret(blanked);
    }
  };
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // The search covers only the part before the tail, so a middle piece cannot match inside text
    // that `last` is going to supply.
    const std::size_t found = url.substr(0, end).find(kept[i], at);
    if (found == std::string_view::npos) return shown;
    blank(url.substr(at, found - at));
    out.append(kept[i]);
    at = found + kept[i].size();
  }
  blank(url.substr(at, end - at));
  out.append(last);
  return out;
}

// `conn` is a local that holds the pooled connection until the state has been read, so the
// connection stays acquired for the whole of state_on.
Result<core::models::WorkspaceState> read_workspace_state(const bus::CommandBus& bus) {
  OSTREL_TRY_ASSIGN(auto conn, bus.pool().acquire());
  return workspace::state_on(conn.connection());
}

// Rows with a `deleted_at` are treated as absent, so a deleted request gives the same not_found as
// an unknown id. The id is bound as a parameter and does not become part of the SQL text.
Result<core::models::ApiSavedRequest> read_saved_request(const bus::CommandBus& bus, std::string_view request_id) {
  OSTREL_TRY_ASSIGN(
      auto row, bus.pool().query_one(
                    "SELECT id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, method, "
                    "url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
                    "post_response_script, script_schema_version, created_at, updated_at, deleted_at, revision, "
                    "sync_status, remote_id FROM api_requests WHERE id = ?1 AND deleted_at IS NULL LIMIT 1",
                    {std::string(request_id)}));
  if (!row) return core::fail(AppError::not_found("api request"));
  return core::models::ApiSavedRequest::from_row(*row);
}

// The branches are ordered by what they need: a saved request and connections with a given
// workspace are answered before the workspace state is read, all others after it. A failure to
// read that state therefore fails every later branch, also one whose command names its own
// workspace.
Result<ReadCommandResult> execute_read(const bus::CommandBus& bus, const ReadCommand& command) {
  if (const auto* r = std::get_if<read::ApiRequest>(&command)) {
    OSTREL_TRY_ASSIGN(auto request, read_saved_request(bus, r->request_id));
    return ReadCommandResult(ApiRequestResult{std::move(request)});
  }
  // Connections of a workspace the caller has already resolved (the policy gate's read of
  // the call) need no second read of the workspace state.
  if (const auto* c = std::get_if<read::ListConnections>(&command); c && c->workspace_id)
    return list_connections(bus, *c->workspace_id, c->kind);
  OSTREL_TRY_ASSIGN(auto state, read_workspace_state(bus));
  if (std::holds_alternative<read::CurrentWorkspace>(command)) {
    // The active id may name a workspace that is not in the list; this is reported as not_found
    // instead of choosing another one.
    const auto* active = find_workspace(state, state.active_workspace_id);
    if (active == nullptr) return core::fail(AppError::not_found("active workspace is not available"));
    return ReadCommandResult(current_workspace_result(*active));
  }
  if (std::holds_alternative<read::ListWorkspaces>(command)) {
    WorkspaceListResult result;
    for (const auto& w : state.workspaces) result.workspaces.push_back(workspace_summary(w, state.active_workspace_id));
    result.active_workspace_id = state.active_workspace_id;
    return ReadCommandResult(std::move(result));
  }
  // Reached only without a workspace id, as the case with one has returned above, so the active
  // workspace is used.
  if (const auto* c = std::get_if<read::ListConnections>(&command))
    return list_connections(bus, state.active_workspace_id, c->kind);
  if (const auto* r = std::get_if<read::ApiRequests>(&command))
    return list_api_requests(bus, r->workspace_id.value_or(state.active_workspace_id), r->collection_id);
  if (const auto* c = std::get_if<read::ApiCollections>(&command))
    return list_api_collections(bus, c->workspace_id.value_or(state.active_workspace_id));
  if (const auto* h = std::get_if<read::ApiHistory>(&command)) {
    // Only an absent id falls back to the active workspace. An id that is given but blank is kept
    // and refused by the next check, so a caller's mistake does not silently read another
    // workspace.
    const std::string& ws = h->workspace_id ? *h->workspace_id : state.active_workspace_id;
    if (core::text::trim(ws).empty()) return core::fail(AppError::validation("workspace id cannot be empty"));
    OSTREL_TRY_ASSIGN(auto items, bus::ApiCommands(bus).list_api_history(ws, effective_limit(h->limit)));
    return ReadCommandResult(ApiHistoryListResult{std::move(items)});
  }
  if (const auto* h = std::get_if<read::ApiHistoryEntry>(&command)) {
    const std::string& ws = h->workspace_id ? *h->workspace_id : state.active_workspace_id;
    if (core::text::trim(ws).empty()) return core::fail(AppError::validation("workspace id cannot be empty"));
    if (core::text::trim(h->history_id).empty()) return core::fail(AppError::validation("history id cannot be empty"));
    OSTREL_TRY_ASSIGN(auto entry, bus::ApiCommands(bus).api_history_detail(ws, h->history_id));
    return ReadCommandResult(ApiHistoryEntryResult{std::move(entry)});
  }
  if (const auto* e = std::get_if<read::ApiEnvironments>(&command)) {
    OSTREL_TRY_ASSIGN(auto environments, bus::WorkspaceCommands(bus).workspace_environments_list(
                                             e->workspace_id.value_or(state.active_workspace_id)));
    return ReadCommandResult(ApiEnvironmentListResult{std::move(environments)});
  }
  // The last alternative is taken without a test. A new kind of read command needs its own branch
  // above, otherwise `std::get` throws std::bad_variant_access here.
  const auto& activity = std::get<read::ListActivity>(command);
  return list_activity(bus, activity.workspace_id.value_or(state.active_workspace_id), activity.limit);
}

}  // namespace ostrel::mcp
