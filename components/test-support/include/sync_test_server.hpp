// A stateful sync server on loopback for the sync tests: protocol version 5 over HTTP or
// HTTPS (with a test CA made at start), workspaces per account, a cursor log, pushes with
// base-version checks, changes and snapshot pages, session tokens the test grants, and
// scripted faults per route.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::testing {

enum class SyncRoute : std::uint8_t { Protocol, Workspaces, Push, Changes, Snapshot };

// One scripted misbehaviour of a route, used by the next matching requests.
struct SyncFault {
  enum class Kind : std::uint8_t {
    Reply,  // status and body as given
    Unavailable,  // 503 without a body
    Stall,  // nothing sent until `stall` has passed (or the server stops)
    Broken,  // 200 whose body is no record of the protocol
    CutBody,  // 200 announcing a longer body than is sent, then the connection closes
  };
  Kind kind = Kind::Unavailable;
  int status = 0;
  std::string body;
  std::chrono::milliseconds stall{0};
  // Extra reply headers (name, value).
  std::vector<std::pair<std::string, std::string>> headers;

  // The error envelope with `code` (and `details_json` when given) under `status`.
  static SyncFault error(int status, std::string_view code, std::string_view details_json = {});
  static SyncFault reply(int status, std::string body) { return {Kind::Reply, status, std::move(body), {}, {}}; }
  static SyncFault unavailable() { return {Kind::Unavailable, 503, {}, {}, {}}; }
  static SyncFault stalled(std::chrono::milliseconds for_how_long) { return {Kind::Stall, 0, {}, for_how_long, {}}; }
  static SyncFault broken() { return {Kind::Broken, 200, {}, {}, {}}; }
  static SyncFault cut_body() { return {Kind::CutBody, 200, {}, {}, {}}; }
  SyncFault with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

struct SyncServerOptions {
  bool https = false;
  // 0: a free port.
  std::uint16_t port = 0;
  // Also the account service's desktop routes, for a program that signs in itself: any
  // authorization code is taken and answered with a new session of `account_id`.
  bool account_routes = false;
  std::string account_id = "acc-1";
  std::string account_email = "a@example.test";
  // Items per snapshot page; a request's `limit` lowers it.
  std::size_t snapshot_page_size = 100;
  std::size_t max_changes_limit = 1000;
  // A service that does not follow a request's `limit`: snapshot pages of
  // snapshot_page_size items and changes pages of max_changes_limit changes whatever is asked.
  bool ignore_limit = false;
};

// One request as the server saw it.
struct SyncRequestSeen {
  std::string method;
  std::string target;  // path and query as sent
  std::string session;  // the X-Desktop-Session header
  std::string body;
};

class SyncTestServer {
 public:
  // Starts listening on 127.0.0.1 (at a free port unless one is given); the error text says what failed (for
  // HTTPS, the making of the test CA and server certificate).
  static std::expected<std::unique_ptr<SyncTestServer>, std::string> start(SyncServerOptions options = {});
  ~SyncTestServer();
  SyncTestServer(const SyncTestServer&) = delete;
  SyncTestServer& operator=(const SyncTestServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // The PEM file of the test CA that signed the server certificate; empty over HTTP.
  std::string ca_file() const;

  // Requests carrying `token` act for `account_id`; any other token is refused with 401.
  void grant(std::string token, std::string account_id);
  void revoke(std::string_view token);

  // The versions and features GET v1/sync/protocol declares (default: [5], none).
  void declare_protocol(std::vector<std::uint32_t> versions, std::vector<std::string> features);

  // A workspace of `account_id` made directly; returns its cloud id.
  std::string add_workspace(std::string_view account_id, std::string_view root_entity_id);
  // The workspace's cursor; none for an unknown workspace.
  std::optional<std::int64_t> current_cursor(std::string_view cloud_workspace_id) const;
  // Forgets the log up to and including `through`: a pull from an older cursor is answered
  // with "snapshot_required".
  void compact_changes(std::string_view cloud_workspace_id, std::int64_t through);
  // Marks a workspace deleted: its routes answer 404 "sync_workspace_deleted".
  void delete_workspace(std::string_view cloud_workspace_id);

  // A change made on another device that this build may not read (any entity type, schema
  // version and payload text): an upsert, or a delete when `payload_json` is empty. The
  // entity's version goes up by one; returns the change's cursor, none for an unknown
  // workspace or a payload that is not JSON.
  struct RemoteEdit {
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> parent_entity_id;
    std::int64_t payload_schema_version = 1;
    std::string payload_json;
    std::string operation_id;
  };
  std::optional<std::int64_t> append_change(std::string_view cloud_workspace_id, const RemoteEdit& edit);

  // The next `times` requests of `route` get `fault` (times < 0: every request until
  // clear_faults). Faults queue up in order.
  void fault(SyncRoute route, SyncFault fault, int times = 1);
  // Every push holding the operation is refused with 422 naming it (its id, index, entity
  // and `error_code`) until clear_faults.
  void reject_operation(std::string operation_id, std::string error_code = "invalid_sync_entity");
  void clear_faults();

  std::vector<SyncRequestSeen> requests() const;

  struct State;

 private:
  explicit SyncTestServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::testing
