// The sync service over HTTP: the session supply it asks for each request's credential, the
// failure of one call (TransportError) with the classification of server errors, and the
// transport with its eight operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/url.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {

// The signed-in user's session for one request: the token for the header, the account and
// the session generation it was handed out under.
class DesktopSessionCredential {
 public:
  // Unauthorized for a blank token, a token holding white space, or a blank account id.
  static SyncResult<DesktopSessionCredential> create(std::string session_token, std::string account_id,
                                                     std::uint64_t generation);

  const std::string& session_token() const noexcept { return session_token_; }
  const std::string& account_id() const noexcept { return account_id_; }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  DesktopSessionCredential(std::string token, std::string account, std::uint64_t generation)
      : session_token_(std::move(token)), account_id_(std::move(account)), generation_(generation) {}
  std::string session_token_;
  std::string account_id_;
  std::uint64_t generation_ = 0;
};

// The account session supply. Called from several sync tasks at once.
class DesktopSessionProvider {
 public:
  virtual ~DesktopSessionProvider() = default;
  virtual SyncResult<DesktopSessionCredential> session_for_cloud_sync() = 0;
  virtual std::uint64_t generation() = 0;
  // The sync service refused a credential of `generation` as unauthorized.
  virtual void invalidate_cloud_sync(std::uint64_t generation) = 0;
};

// The account and session generation a sync run works under.
struct SyncAccountContext {
  std::string account_id;
  std::uint64_t generation = 0;
  friend bool operator==(const SyncAccountContext&, const SyncAccountContext&) = default;
};

// The failure of one transport call.
struct TransportError {
  struct Remote {
    RemoteSyncProblem problem;
  };
  struct RemoteConflict {
    RemoteSyncProblem problem;
    SyncConflictDetails details;
  };
  struct Failure {
    SyncError code;
  };
  std::variant<Remote, RemoteConflict, Failure> value;

  // The problem of a Remote or RemoteConflict; none for a Failure.
  const RemoteSyncProblem* problem() const noexcept;
  SyncError sync_error() const noexcept;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

// A refused reply (status outside 200..299): always a Remote or RemoteConflict.
TransportError classify_api_error(std::uint16_t status, SyncPhase phase, const std::optional<ApiErrorDetail>& detail);

// A failure on the wire ("request_timeout", "connection_failed", "request_failed",
// "response_body_interrupted", "response_too_large"): outcome_unknown during a push,
// transient otherwise.
TransportError wire_failure(std::string code, SyncPhase phase, std::optional<std::uint16_t> status = std::nullopt);

// The largest reply body the transport reads for a page of changes; a longer one fails as
// "response_too_large", with the entity type and id of the first change or item that the
// part read names, when it names one. The pull then asks for fewer at a time.
inline constexpr std::size_t kMaxReplyBytes = 32u << 20;
// The bound on memory for a reply that is read whole whatever its size: a snapshot page (the
// service chooses its size, and need not follow a `limit`), and a page of changes asked for
// one change that passed kMaxReplyBytes (a service that ignores `limit`, or one big change).
inline constexpr std::size_t kMaxWholeReplyBytes = 256u << 20;
inline constexpr std::string_view kReplyTooLarge = "response_too_large";

// Whether the failure is a reply past the cap.
bool reply_too_large(const TransportError& error) noexcept;
// A reply past the cap when only one change or item was asked for: no smaller request can
// help, so the problem (still naming the entity when it did) becomes an invalid response.
TransportError reply_too_large_for_one(TransportError error);

// The longest wait a Retry-After header is followed for.
inline constexpr std::int64_t kMaxRetryAfterSeconds = 3600;
// A Retry-After value (delay-seconds, or an HTTP date measured from `now_unix`) as seconds
// from now, capped at kMaxRetryAfterSeconds; none for a value that is neither.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_unix);
// The time a reply was sent by the service's clock (its Date header, an HTTP date), against
// which an HTTP-date Retry-After is measured, so that this computer's clock being off does
// not change the wait; this computer's time when the header is missing or unreadable.
std::int64_t reply_now_unix(const std::optional<std::string>& date, std::int64_t local_now_unix);

// The sync protocol version this build speaks.
inline constexpr std::uint32_t kTransportProtocolVersion = 5;

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual TransportResult<SyncAccountContext> account_context() = 0;
  virtual std::uint64_t account_generation() = 0;
  virtual TransportResult<ProtocolDeclaration> protocol() = 0;
  virtual TransportResult<std::vector<CloudWorkspace>> list_workspaces() = 0;
  virtual TransportResult<CloudWorkspace> create_workspace(std::string_view root_entity_id) = 0;
  virtual TransportResult<PushResponse> push(std::string_view cloud_workspace_id, const PushRequest& request) = 0;
  virtual TransportResult<ChangesPage> changes(std::string_view cloud_workspace_id, std::int64_t after_cursor,
                                               std::uint64_t limit) = 0;
  // `limit`, when given, asks for at most that many items (sent as the query value `limit`
  // after the others); without it the service chooses the page size.
  virtual TransportResult<SnapshotPage> snapshot(std::string_view cloud_workspace_id,
                                                 std::optional<std::int64_t> at_cursor,
                                                 std::optional<std::string_view> page_token,
                                                 std::optional<std::uint64_t> limit = std::nullopt) = 0;
};

struct HttpSyncTransportOptions {
  // Plain http to a loopback host: tests only. The shipped program takes https alone.
  bool allow_loopback_http = false;
  // A CA bundle to trust instead of the system's (tests).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // The reply caps (tests lower them).
  std::size_t max_reply_bytes = kMaxReplyBytes;
  std::size_t max_whole_reply_bytes = kMaxWholeReplyBytes;
};

class HttpSyncTransport final : public SyncTransport {
 public:
  // InvalidData for a base URL that cannot serve (see the checks in the source);
  // TransportFailed when the HTTP client cannot be set up.
  static SyncResult<std::shared_ptr<HttpSyncTransport>> create(std::string_view base_url,
                                                               std::shared_ptr<DesktopSessionProvider> provider,
                                                               HttpSyncTransportOptions options = {});

  const core::url::Url& base_url() const noexcept { return base_; }

  TransportResult<SyncAccountContext> account_context() override;
  std::uint64_t account_generation() override;
  TransportResult<ProtocolDeclaration> protocol() override;
  TransportResult<std::vector<CloudWorkspace>> list_workspaces() override;
  TransportResult<CloudWorkspace> create_workspace(std::string_view root_entity_id) override;
  TransportResult<PushResponse> push(std::string_view cloud_workspace_id, const PushRequest& request) override;
  TransportResult<ChangesPage> changes(std::string_view cloud_workspace_id, std::int64_t after_cursor,
                                       std::uint64_t limit) override;
  TransportResult<SnapshotPage> snapshot(std::string_view cloud_workspace_id, std::optional<std::int64_t> at_cursor,
                                         std::optional<std::string_view> page_token,
                                         std::optional<std::uint64_t> limit = std::nullopt) override;

  struct Reply;

  HttpSyncTransport(core::url::Url base, std::shared_ptr<DesktopSessionProvider> provider,
                    HttpSyncTransportOptions options)
      : base_(std::move(base)), provider_(std::move(provider)), options_(std::move(options)) {}

 private:
  // One exchange: the URL formed from `path` and `query`, the credential asked for, the
  // request sent; the reply's status and body (at most `cap` bytes, by default
  // max_reply_bytes), or the failure.
  TransportResult<Reply> exchange(const char* method, std::string_view path, const core::url::QueryPairs& query,
                                  const std::optional<json::Value>& body, SyncPhase phase,
                                  std::optional<std::size_t> cap = std::nullopt);
  template <class T>
  TransportResult<T> decode(TransportResult<Reply> reply, SyncPhase phase);

  core::url::Url base_;
  std::shared_ptr<DesktopSessionProvider> provider_;
  HttpSyncTransportOptions options_;
};

}  // namespace ostrel::sync
