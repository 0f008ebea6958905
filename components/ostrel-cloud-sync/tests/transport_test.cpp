// The sync transport against a scripted HTTP server on loopback: request lines, queries,
// headers and bodies, status and error-body classification, the invalidation of a refused
// credential, and failures on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ostrel/sync/transport.hpp"
#include "scripted_http_server.hpp"

namespace ostrel::sync {
namespace {

using ostrel::testing::Scripted;
using ostrel::testing::ScriptedServer;

// A session supply the tests steer through public fields. It counts nothing itself: the tests read
// `invalidated` to learn which generations the transport asked to retire, in order and with
// repeats kept.
class FakeProvider final : public DesktopSessionProvider {
 public:
  std::string token = std::string(43, 'T');
  // Atomic because a server hook in RepliesAndRefusals changes it while a request is still under
  // way. Seven is the generation that the expectations below look for.
  std::atomic<std::uint64_t> current{7};
  // When set, the next sessions fail with this error and no credential is made.
  std::optional<SyncError> refuse;
  std::vector<std::uint64_t> invalidated;

  // Token and generation are read anew on each call, so a test that changes a field affects the
  // next request without building a new transport.
  SyncResult<DesktopSessionCredential> session_for_cloud_sync() override {
    if (refuse) return sync_fail(*refuse);
    return DesktopSessionCredential::create(token, "acc-1", current.load());
  }
  std::uint64_t generation() override { return current.load(); }
  void invalidate_cloud_sync(std::uint64_t g) override { invalidated.push_back(g); }
};

// One workspace record, pasted into a list reply and also sent alone as the reply to a create. The
// list test reads its id back as "cw-1".
constexpr std::string_view kWorkspace =
    R"({"cloudWorkspaceId":"cw-1","rootEntityId":"w-1","name":null,"currentCursor":0,)"
    R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";

class TransportTest : public ::testing::Test {
 protected:
  ScriptedServer server_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();

  // Makes a transport to the scripted server, or to `base` when one is given. The default address
  // carries a path, a query and a fragment on purpose: the targets expected below all start at
  // /v1, so none of the three may survive into a request. Loopback HTTP has to be allowed because
  // the scripted server speaks plain HTTP.
  std::shared_ptr<HttpSyncTransport> transport(std::string base = "",
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    HttpSyncTransportOptions options;
    options.allow_loopback_http = true;
    options.request_timeout = timeout;
    auto t = HttpSyncTransport::create(base.empty() ? server_.base() + "/api/x?q=1#f" : base, provider_, options);
    EXPECT_TRUE(t);
    return *t;
  }
  // The sync error code is the coarse one for the rest of the program; the code the server sent
  // stays in `problem()->code`, so the tests check the two apart.
  static std::string code_of(const TransportError& e) { return std::string(sync_error_code(e.sync_error())); }
};

TEST_F(TransportTest, RequestsGoUnderTheRootWithTheSession) {
  auto t = transport();
  // A new script also begins a new record of requests: after each one, `seen()[0]` is the first
  // request made since, not the first of the test.
  server_.script({{200, R"({"supportedProtocolVersions":[5],"features":[]})"}});
  ASSERT_TRUE(t->protocol());
  server_.script({{200, R"({"protocolVersion":5,"workspaces":[)" + std::string(kWorkspace) + "]}"}});
  auto list = t->list_workspaces();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).cloud_workspace_id, "cw-1");
  auto seen = server_.seen();
  EXPECT_EQ(seen[0].target, "/v1/sync/workspaces?protocolVersion=5");
  EXPECT_EQ(seen[0].session, provider_->token);

  server_.script({{201, std::string(kWorkspace)}});
  ASSERT_TRUE(t->create_workspace("w-1"));
  seen = server_.seen();
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The body is compared as whole text, so both the key order and the absence of further keys are
  // fixed.
  EXPECT_EQ(seen[0].body, R"({"protocolVersion":5,"rootEntityId":"w-1"})");

  const std::string page =
      R"({"protocolVersion":5,"cloudWorkspaceId":"c w/1","currentCursor":3,"nextCursor":3,"changes":[]})";
  // The id holds a space and a slash. They must go out as %20 and %2F, or the slash would split
  // the id into two path segments and address another resource.
  server_.script({{200, page}});
  ASSERT_TRUE(t->changes("c w/1", 0, 200));
  EXPECT_EQ(server_.seen()[0].target,
            "/v1/sync/workspaces/c%20w%2F1/changes?protocolVersion=5&afterCursor=0&limit=200");
  // Only the target matters here, so the result is dropped; the reply names another workspace than
  // the one asked for. A cursor of -1 goes out as it is, neither raised to 0 nor left out.
  server_.script({{200, page}});
  (void)t->changes("cw", -1, 5);
  EXPECT_EQ(server_.seen()[0].target, "/v1/sync/workspaces/cw/changes?protocolVersion=5&afterCursor=-1&limit=5");

  const std::string snap = R"({"protocolVersion":5,"cloudWorkspaceId":"cw","atCursor":1,"currentCursor":1,"items":[]})";
  server_.script({{200, snap}});
  // Both optional arguments are absent, and their parameters are left out rather than sent empty.
  ASSERT_TRUE(t->snapshot("cw", std::nullopt, std::nullopt));
  EXPECT_EQ(server_.seen()[0].target, "/v1/sync/workspaces/cw/snapshot?protocolVersion=5");
  server_.script({{200, snap}});
  // In the query a space becomes a plus sign, unlike the %20 of the path. The ampersand must be
  // encoded, or the server would read "c" as a parameter of its own.
  ASSERT_TRUE(t->snapshot("cw", 4, "a b&c"));
  EXPECT_EQ(server_.seen()[0].target, "/v1/sync/workspaces/cw/snapshot?protocolVersion=5&atCursor=4&pageToken=a+b%26c");

  // The account context comes from the provider's credential, so it holds that account id and the
  // generation 7.
  auto context = t->account_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, (SyncAccountContext{"acc-1", 7}));
}

TEST_F(TransportTest, RepliesAndRefusals) {
  auto t = transport();
  // A 204 without a body has no record to read.
  server_.script({{204, ""}});
  auto empty = t->protocol();
  ASSERT_FALSE(empty);
  // An empty body is a fault of the reply, not of the request: the server code is one the client
  // fills in, and the sync code says invalid data.
  EXPECT_EQ(empty.error().problem()->code, "invalid_api_response");
  EXPECT_EQ(code_of(empty.error()), "cloud_sync_invalid_data");

  // The reply is well formed and has status 200, yet version 4 is not the 5 that was asked for,
  // and that is told apart from unreadable data.
  server_.script({{200, R"({"protocolVersion":4,"workspaces":[]})"}});
  EXPECT_EQ(code_of(t->list_workspaces().error()), "cloud_sync_protocol_incompatible");

  // A 401 retires the credential of the request's generation while it is still current.
  server_.script({{401, ""}});
  EXPECT_EQ(code_of(t->protocol().error()), "cloud_sync_unauthorized");
  EXPECT_EQ(provider_->invalidated, (std::vector<std::uint64_t>{7}));
  // The hook runs after the request has left with generation 7 and before its 401 arrives. By then
  // the provider is at 8, so retiring would throw away a newer credential that the server has not
  // refused.
  server_.before_answer = [&](const httplib::Request&) { provider_->current = 8; };
  EXPECT_EQ(code_of(t->protocol().error()), "cloud_sync_unauthorized");
  EXPECT_EQ(provider_->invalidated.size(), 1u) << "the provider had moved on";
  server_.before_answer = nullptr;
  // This request carries generation 8, which is still current, so the unchanged count proves that
  // a 401 with a blank code retires nothing. Spaces around the request id are trimmed, giving
  // "r-9".
  server_.script({{401, R"({"error":{"code":" ","message":"m","requestId":" r-9 "}})"}});
  auto blank = t->protocol();
  EXPECT_EQ(code_of(blank.error()), "cloud_sync_invalid_data");
  EXPECT_EQ(blank.error().problem()->request_id, "r-9");
  EXPECT_EQ(provider_->invalidated.size(), 1u);

  // The session supply's own failures never reach the server.
  provider_->refuse = SyncError::TransportFailed;
  // A transport failure of the session supply keeps its own code, while the storage failure below
  // is reported as unauthorized.
  EXPECT_EQ(code_of(t->protocol().error()), "cloud_sync_transport_failed");
  provider_->refuse = SyncError::StorageFailed;
  EXPECT_EQ(code_of(t->protocol().error()), "cloud_sync_unauthorized");
  provider_->refuse.reset();
  // A token that is no header value is never sent.
  provider_->token = std::string(42, 'T') + '\x01';
  // The script empties the record of requests, so the last check of the test speaks of this one
  // call only.
  server_.script({{200, "{}"}});
  auto bad = t->protocol();
  EXPECT_EQ(bad.error().problem()->code, "request_failed");
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(TransportTest, FailuresOnTheWire) {
  // Nobody listens on port 1: refused at connect, unknown outcome only for a push.
  auto closed = transport("http://127.0.0.1:1");
  auto pushed = closed->push("cw", PushRequest{});
  EXPECT_EQ(pushed.error().problem()->code, "connection_failed");
  EXPECT_EQ(pushed.error().problem()->kind, RemoteProblemKind::OutcomeUnknown);
  // A pull changes nothing on the server, so the same refused connection is merely transient here.
  EXPECT_EQ(closed->changes("cw", 0, 1).error().problem()->kind, RemoteProblemKind::Transient);

  // A reply that never comes.
  auto t = transport("", std::chrono::milliseconds(400));
  // The answer takes 900 ms against a limit of 400 ms, so the limit passes well before a status
  // line can arrive; hence no HTTP status in the problem.
  server_.before_answer = [](const httplib::Request&) { std::this_thread::sleep_for(std::chrono::milliseconds(900)); };
  auto stalled = t->protocol();
  EXPECT_EQ(stalled.error().problem()->code, "request_timeout");
  EXPECT_FALSE(stalled.error().problem()->http_status);
}

// Creating a transport only judges the address, so these hosts need not exist and no request is
// made.
TEST(SyncTransportSetup, BaseUrlsAndCredentials) {
  auto provider = std::make_shared<FakeProvider>();
  struct Case {
    const char* url;
    bool allow_loopback_http;
    bool ok;
  };
  // Plain HTTP passes only when it is allowed and the host is loopback; one of the two is not
  // enough. A user name or a password alone already refuses the address. In "https:/sync" the URL
  // parser forgives the missing slash and reads "sync" as the host.
  const Case cases[] = {
      {"https://sync.example.test/base/path?x=1#f", false, true},
      {"HTTPS://sync.example.test", false, true},
      {"http://127.0.0.1:9", true, true},
      {"http://127.0.0.1:9", false, false},
      {"http://sync.example.test", true, false},
      {"ftp://sync.example.test", true, false},
      {"https://user@sync.example.test", false, false},
      {"https://:pw@sync.example.test", false, false},
      {"mailto:someone@example.test", false, false},
      {"https:/sync", false, true},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpSyncTransportOptions options;
    options.allow_loopback_http = c.allow_loopback_http;
    auto t = HttpSyncTransport::create(c.url, provider, options);
    EXPECT_EQ(t.has_value(), c.ok);
    if (!t) EXPECT_EQ(t.error(), SyncError::InvalidData);
    // Whatever path was given, the root remains, and the transport puts its /v1 paths under it.
    if (t) EXPECT_EQ((*t)->base_url().pathname(), "/");
  }
  EXPECT_TRUE(DesktopSessionCredential::create("tok", "acc", 1));
  // White space anywhere in a token refuses it, including the ideographic space U+3000, which a
  // check for ASCII blanks would let through. The last pair has a good token and a blank account.
  for (auto [token, account] :
       {std::pair{"", "acc"}, {"to k", "acc"}, {"to\tk", "acc"}, {"tok\u3000", "acc"}, {"tok", " "}})
    EXPECT_EQ(DesktopSessionCredential::create(token, account, 1).error(), SyncError::Unauthorized) << token;
}

TEST(SyncErrorClassification, ServerRefusals) {
  // Builds an error body and passes it through the real envelope reader. `details` is raw JSON,
  // pasted in unquoted, and an empty string leaves the member out.
  auto detail = [](std::string code, std::string details = "") {
    std::string body = R"({"error":{"code":")" + code + R"(","message":"m","requestId":"r")" +
                       (details.empty() ? "" : R"(,"details":)" + details) + "}}";
    return read_api_error_envelope(body)->error;
  };
  const std::string conflict =
      R"({"entityType":"apiRequest","entityId":"e","serverVersion":3,"operation":"upsert","payloadSchemaVersion":1,"payload":{}})";
  const std::string op =
      R"({"operationId":"op-1","errorCode":"payload_too_large","operationIndex":2,"entityType":"apiRequest","entityId":"e"})";
  // `server_code` is the code expected in the problem, `sync_code` the one the rest of the program
  // sees.
  struct Case {
    const char* what;
    std::uint16_t status;
    std::optional<ApiErrorDetail> detail;
    RemoteProblemKind kind;
    std::string server_code;
    std::string sync_code;
  };
  using K = RemoteProblemKind;
  // Without a detail the status alone decides. With one, a known code outranks the status:
  // snapshot_required on a 404 is not NotFound, and field_unsupported on a 500 is not transient. A
  // 401 stays unauthorized whatever its code, unless that is blank. When the details name an
  // operation, the kind becomes OperationRejected and the code is the operation's: bad_batch gives
  // way to payload_too_large. Codes are not trimmed, so " not_found" is an unknown code and the
  // 400 decides.
  const Case cases[] = {
      {"401 bare", 401, std::nullopt, K::Unauthorized, "unauthorized", "cloud_sync_unauthorized"},
      {"401 any code", 401, detail("whatever"), K::Unauthorized, "whatever", "cloud_sync_unauthorized"},
      {"401 blank code", 401, detail(" "), K::InvalidResponse, "invalid_api_response", "cloud_sync_invalid_data"},
      {"503 bare", 503, std::nullopt, K::Transient, "server_error", "cloud_sync_transport_failed"},
      {"429 bare", 429, std::nullopt, K::Transient, "rate_limited", "cloud_sync_transport_failed"},
      {"418 bare", 418, std::nullopt, K::InvalidResponse, "invalid_api_response", "cloud_sync_invalid_data"},
      {"snapshot before 404", 404, detail("snapshot_required"), K::SnapshotRequired, "snapshot_required",
       "cloud_sync_snapshot_required"},
      {"unsupported on a 500", 500, detail("field_unsupported"), K::CompatibilityWaiting, "field_unsupported",
       "cloud_sync_compatibility_waiting"},
      {"conflict without details", 409, detail("base_version_conflict"), K::InvalidResponse, "base_version_conflict",
       "cloud_sync_invalid_data"},
      {"workspace deleted", 410, detail("sync_workspace_deleted"), K::NotFound, "sync_workspace_deleted",
       "cloud_sync_workspace_deleted"},
      {"workspace not found", 400, detail("sync_workspace_not_found"), K::NotFound, "sync_workspace_not_found",
       "cloud_sync_not_found"},
      {"404 other code", 404, detail("gone_fishing"), K::NotFound, "gone_fishing", "cloud_sync_not_found"},
      {"operation too large", 400, detail("bad_batch", op), K::OperationRejected, "payload_too_large",
       "cloud_sync_permanent_failure"},
      {"request too large", 400, detail("payload_too_large"), K::RequestRejected, "payload_too_large",
       "cloud_sync_permanent_failure"},
      {"blank before not_found", 400, detail(" not_found"), K::RequestRejected, " not_found",
       "cloud_sync_permanent_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = classify_api_error(c.status, SyncPhase::Push, c.detail);
    ASSERT_NE(e.problem(), nullptr);
    EXPECT_EQ(e.problem()->kind, c.kind);
    EXPECT_EQ(e.problem()->code, c.server_code);
    EXPECT_EQ(sync_error_code(e.sync_error()), c.sync_code);
    EXPECT_EQ(e.problem()->http_status, c.status);
    EXPECT_EQ(e.problem()->phase, SyncPhase::Push);
  }
  auto rejected = classify_api_error(400, SyncPhase::Push, detail("bad_batch", op));
  EXPECT_EQ(rejected.problem()->operation_id, "op-1");
  EXPECT_EQ(rejected.problem()->operation_index, 2);
  EXPECT_EQ(rejected.problem()->entity_id, "e");
  // The table has this code without details as an invalid response. Only with a readable server
  // record does it become a conflict, held as its own alternative and not as a problem.
  auto conflicted = classify_api_error(409, SyncPhase::Push, detail("base_version_conflict", conflict));
  EXPECT_TRUE(std::holds_alternative<TransportError::RemoteConflict>(conflicted.value));
  EXPECT_EQ(sync_error_code(conflicted.sync_error()), "cloud_sync_conflict");
}

}  // namespace
}  // namespace ostrel::sync
