// The MCP read model: one read command in, one credential-free result record out. It only
// reads: no transaction, no write, no activity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::bus {
class CommandBus;
}

namespace ostrel::mcp {

inline constexpr const char* kReadSource = "command-bus";

enum class ConnectionKind { All, Api, Database, Ssh };

namespace read {
struct CurrentWorkspace {};
struct ListWorkspaces {};
// The connections of a workspace the caller has resolved (no workspace state is read), or of
// the active workspace.
struct ListConnections {
  ConnectionKind kind = ConnectionKind::All;
  std::optional<std::string> workspace_id;
};
struct ListActivity {
  std::optional<std::string> workspace_id;
  std::optional<std::int64_t> limit;
};
// The workspace's live collections; the active workspace when no id is given.
struct ApiCollections {
  std::optional<std::string> workspace_id;
};
// The workspace's live saved requests, of one collection when an id is given.
struct ApiRequests {
  std::optional<std::string> workspace_id;
  std::optional<std::string> collection_id;
};
// One live saved request by id, in any workspace; no workspace is resolved.
struct ApiRequest {
  std::string request_id;
};
// The workspace's newest history entries (50 without a limit, else clamped to 1..200).
struct ApiHistory {
  std::optional<std::string> workspace_id;
  std::optional<std::int64_t> limit;
};
// One history entry of the workspace, redacted.
struct ApiHistoryEntry {
  std::optional<std::string> workspace_id;
  std::string history_id;
};
// The workspace's live environments with their variables.
struct ApiEnvironments {
  std::optional<std::string> workspace_id;
};
}  // namespace read

using ReadCommand = std::variant<read::CurrentWorkspace, read::ListWorkspaces, read::ListConnections,
                                 read::ListActivity, read::ApiCollections, read::ApiRequests, read::ApiRequest,
                                 read::ApiHistory, read::ApiHistoryEntry, read::ApiEnvironments>;

// ---------------------------------------------------------------- result records

struct CurrentWorkspaceResult {
  std::string workspace_id;
  std::string workspace_name;
  std::string environment_type;
  std::string mcp_policy;
};

struct WorkspaceSummary {
  std::string id;
  std::string name;
  bool is_default = false;
  bool is_active = false;
  std::string environment_type;
  std::string mcp_policy;
  std::optional<std::string> last_opened_at;
};

struct WorkspaceListResult {
  std::vector<WorkspaceSummary> workspaces;
  std::string active_workspace_id;
};

struct SafeConnectionSummary {
  std::optional<std::string> host;
  std::optional<std::string> database_type;
  std::optional<std::string> api_base_url;
};

struct SafeConnection {
  std::string id;
  std::string name;
  std::string type;  // "database" or "ssh"
  std::string workspace_id;
  SafeConnectionSummary safe_summary;
};

struct ConnectionListResult {
  std::vector<SafeConnection> connections;
};

struct ActivityItem {
  std::string id;
  std::optional<std::string> workspace_id;
  std::string action;
  std::optional<std::string> target;
  core::json::Value details;  // null when the stored text is not JSON
  std::string created_at;
};

struct ActivityListResult {
  std::vector<ActivityItem> items;
};

struct ApiCollectionSummary {
  std::string id;
  std::string name;
  std::int64_t request_count = 0;  // live saved requests in the collection
  std::string workspace_id;
};

struct ApiCollectionListResult {
  std::vector<ApiCollectionSummary> collections;  // by name, ignoring ASCII case
};

struct ApiRequestSummary {
  std::string id;
  std::string name;
  std::string method;
  std::string url_preview;  // truncate_url_preview of safe_request_url of the stored URL
  std::string collection_id;
  std::string workspace_id;
  bool has_body = false;  // a body that is not empty
  std::uint64_t header_count = 0;  // elements of the stored header list; 0 when it does not read
};

struct ApiRequestListResult {
  std::vector<ApiRequestSummary> requests;
};

// The stored record whole and unredacted: the tool that asked decides what leaves.
struct ApiRequestResult {
  core::models::ApiSavedRequest request;
};

struct ApiHistoryListResult {
  std::vector<core::models::ApiHistoryItem> items;  // newest first, each redacted
};

struct ApiHistoryEntryResult {
  core::models::ApiHistoryDetail entry;  // redacted
};

// The environments in their full form, so that each variable keeps its secret flag, in the
// workspace's order.
struct ApiEnvironmentListResult {
  std::vector<core::models::WorkspaceEnvironment> environments;
};

using ReadCommandResult =
    std::variant<CurrentWorkspaceResult, WorkspaceListResult, ConnectionListResult, ActivityListResult,
                 ApiCollectionListResult, ApiRequestListResult, ApiRequestResult, ApiHistoryListResult,
                 ApiHistoryEntryResult, ApiEnvironmentListResult>;

// JSON forms (keys in ascending order; counts are the list lengths; source "command-bus").
core::json::Value to_json(const CurrentWorkspaceResult& r);
core::json::Value to_json(const WorkspaceSummary& r);
core::json::Value to_json(const WorkspaceListResult& r);
core::json::Value to_json(const SafeConnection& r);
core::json::Value to_json(const ConnectionListResult& r);
core::json::Value to_json(const ApiCollectionListResult& r);
core::json::Value to_json(const ApiRequestListResult& r);

// Derivations from the engine records.
WorkspaceSummary workspace_summary(const core::models::Workspace& w, std::string_view active_id);
CurrentWorkspaceResult current_workspace_result(const core::models::Workspace& w);

// The URL whole when it has at most 200 characters, else its first 200 and "...".
std::string truncate_url_preview(std::string_view url);

// A connection's host or base URL as an answer shows it: by the rule the exports apply to a
// request URL, the userinfo password, the values of secret-named query pairs and secret
// forms are "<redacted>"; a plain host or URL and a "{{name}}" reference stay as typed. A
// host without "://" is read as a URL's authority ("user:pass@db.example.test").
std::string safe_connection_address(std::string_view address);

// The text with every white-space-separated word that holds a userinfo ("...:...@...") or
// "://" passed through safe_connection_address: a message quoting a host or URL.
std::string safe_connection_text(std::string_view text);

// A sentence an answer passes on (a failed run's, an engine's error): the hosts it quotes by
// safe_connection_text, then the other secret forms by the one rule, each a mask descriptor.
std::string safe_error_text(std::string_view text);

// A saved request's or history entry's URL as an answer shows it: what snapshot_url blanks
// (the userinfo password or a lone userinfo token, values of secret-named or secret-looking
// query and fragment pairs, secret forms in the path; the whole URL when it holds a
// stored-secret reference) is the mask_secret descriptor of the text it stood for, the rest
// byte for byte ("{{name}}" references and plain values such as "max_tokens=100" included).
// Where the blanks cannot be placed in the URL, snapshot_url's own text.
std::string safe_request_url(std::string_view url);

// The live workspaces and the active one (the stored setting when it names a listed
// workspace, else the first). NotFound "workspace" when none is live. Never writes.
core::Result<core::models::WorkspaceState> read_workspace_state(const bus::CommandBus& bus);

// The live saved request with that id (untrimmed), in any workspace: NotFound "api request"
// when none, Database when the row does not read.
core::Result<core::models::ApiSavedRequest> read_saved_request(const bus::CommandBus& bus, std::string_view request_id);

// Runs one read command. Errors: NotFound "workspace" without a live workspace,
// NotFound "active workspace is not available", and the engines' read errors.
core::Result<ReadCommandResult> execute_read(const bus::CommandBus& bus, const ReadCommand& command);

}  // namespace ostrel::mcp
