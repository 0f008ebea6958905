// The account operations of the sync service: activation, the session and protocol checks
// and the recording of server problems, over the HTTPS test sync server where the transport
// takes part.
#include <gtest/gtest.h>

#include <ctime>

#include "ostrel/sync/commands.hpp"
#include "service_fixture.hpp"
#include "sync_server_names.hpp"
#include "token_provider.hpp"

namespace ostrel::sync {
namespace {

// Runs the account side of the sync service against the fixture's scripted transport or, once
// with_server has rebuilt the runtime, against a local HTTPS server through HttpSyncTransport. A
// test calls with_server first, then binds workspaces and activates the account, then starts a
// protocol check or a whole run. Results are read back from the store's tables, from the server's
// list of requests and from the token provider. The Retry-After tests also move the fixture's
// clock, which decides when a hold ends.
class ServiceAccountTest : public SyncServiceTest {
 protected:
  // May be called again in one test: the server, its grants and its request list stay, while
  // transport and runtime are new. A failed ASSERT leaves only this helper, so callers check
  // HasFatalFailure before going on.
  void with_server(std::chrono::milliseconds request_timeout = std::chrono::seconds(30)) {
    if (!server_) {
      SyncServerOptions options;
      options.https = true;
      auto started = SyncTestServer::start(options);
      ASSERT_TRUE(started) << started.error();
      server_ = std::move(*started);
      server_->grant("token-a", "acc-a");
    }
    HttpSyncTransportOptions http;
    http.ca_file = server_->ca_file();
    http.request_timeout = request_timeout;
    auto t = HttpSyncTransport::create(server_->base_url(), provider_, http);
    ASSERT_TRUE(t);
    // build takes exchange_ as it is now, so a test that wants none clears it before with_server.
    // The store is kept, and bindings made earlier survive.
    build(*t);
  }
  // Binds the workspace ready to sync with a cloud workspace the test server holds.
  void bind_to_server(std::string_view w) {
    bind_ready(w);
    // The server picks the cloud id itself, so the one bind_ready wrote has to be replaced in the
    // store.
    const std::string cloud_id = server_->add_workspace("acc-a", w);
    // The tables are updated one after the other, so their ids disagree in between. Deferred
    // foreign keys are checked at COMMIT, and SQLite drops the setting there, which is why it is
    // set inside the transaction.
    std::string move = "BEGIN; PRAGMA defer_foreign_keys = ON;";
    // No WHERE: every row of the three tables gets this id, so the helper suits a test with one
    // bound workspace.
    for (std::string_view table :
         {"cloud_sync_workspace_bindings", "cloud_sync_workspace_ownership", "cloud_sync_entity_state"})
      move += " UPDATE " + std::string(table) + " SET cloud_workspace_id = '" + cloud_id + "';";
    exec(move + " COMMIT;");
  }
  // Gives the count, a colon and the events separated by spaces, with '-' for a null phase, status
  // or workspace. An empty table gives "0:", since group_concat over no rows is null.
  std::string events() {
    return cell(
        "SELECT COUNT(*) || ':' || COALESCE(group_concat(source || '/' || category || '/' || error_code || '/' ||"
        " COALESCE(phase, '-') || '/' || COALESCE(http_status, '-') || '/' || COALESCE(cloud_workspace_id, '-'),"
        " ' '), '') FROM cloud_sync_diagnostics");
  }
  // Shared by every transport with_server creates, so invalidated generations gather in one place.
  // The token and generation match the grant and the {"acc-a", 7} context of the tests.
  std::shared_ptr<TokenProvider> provider_ = std::make_shared<TokenProvider>("token-a", 7);
  std::unique_ptr<SyncTestServer> server_;
};

TEST_F(ServiceAccountTest, AccountActivatesTheSignedInAccount) {
  auto context = service().account();
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, (SyncAccountContext{"acc-a", 7}));
  EXPECT_EQ(cell("SELECT sync_enabled FROM cloud_sync_account_settings WHERE account_id = 'acc-a'"), "1");
  EXPECT_EQ(cell("SELECT active_account_id || '/' || generation FROM cloud_sync_runtime_context"), "acc-a/7");

  // The scripted transport returns account_failure before it looks at account_id, so the service
  // gets just the error, and the context row of the first call must stay.
  for (SyncError refused : {SyncError::Unauthorized, SyncError::TransportFailed}) {
    transport_->account_failure = refused;
    transport_->account_id = "acc-b";
    auto failed = service().account();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), refused);
    EXPECT_EQ(cell("SELECT active_account_id FROM cloud_sync_runtime_context"), "acc-a") << "store untouched";
  }
}

TEST_F(ServiceAccountTest, TheProtocolMustDeclareVersionFive) {
  struct Case {
    std::vector<std::uint32_t> versions;
    bool ok;
  };
  // Version 5 must be listed itself: {4, 6} spans it and is still refused.
  for (const auto& c : std::vector<Case>{{{4, 6}, false}, {{}, false}, {{3, 5}, true}}) {
    transport_->versions = c.versions;
    auto result = service().ensure_protocol({"acc-a", 7});
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) EXPECT_EQ(result.error(), SyncError::ProtocolIncompatible);
  }
  // The call raises the generation from 7 to 8 while the check runs for 7. The versions are still
  // {3, 5} from the last case, so only the session can be the reason for the refusal.
  transport_->new_session_during_protocol = true;
  auto moved = service().ensure_protocol({"acc-a", 7});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), SyncError::AccountChanged) << "even though 5 is declared";
  EXPECT_EQ(events(), "0:");
}

TEST_F(ServiceAccountTest, ServerProblemsAreRecordedBeforeTheyAreReported) {
  with_server(std::chrono::milliseconds(500));
  if (HasFatalFailure()) return;
  // The stall is ten times the 500 ms timeout. No reply arrives, hence the '-' for the HTTP status
  // in the recorded event.
  server_->fault(SyncRoute::Protocol, SyncFault::stalled(std::chrono::seconds(5)));
  auto timed_out = service().ensure_protocol({"acc-a", 7});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), SyncError::TransportFailed);
  EXPECT_EQ(events(), "1:remote/retryable/request_timeout/protocol/-/-");

  // Refused as unauthorized: recorded, and the session of that generation given up.
  with_server();
  if (HasFatalFailure()) return;
  server_->revoke("token-a");
  auto refused = service().ensure_protocol({"acc-a", 7});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::Unauthorized);
  // The timeout event is still in the table, so only the newest row is read.
  EXPECT_EQ(cell("SELECT category || '/' || http_status FROM cloud_sync_diagnostics ORDER BY id DESC LIMIT 1"),
            "retryable/401");
  {
    std::lock_guard lock(provider_->mu);
    EXPECT_EQ(provider_->invalidated, (std::vector<std::uint64_t>{7}));
  }

  // A failure before anything was sent is not a server problem.
  const std::string before = events();
  // This failure holds a bare SyncError, while wire_failure below builds one with a code and a
  // phase. Only the second kind may leave a diagnostics row.
  EXPECT_EQ(service().finish_transport_error("acc-a", "cloud-1",
                                             TransportError{TransportError::Failure{SyncError::Unauthorized}}),
            SyncError::Unauthorized);
  EXPECT_EQ(events(), before);
  EXPECT_EQ(transport_failure_code(TransportError{TransportError::Failure{SyncError::Unauthorized}}),
            "cloud_sync_unauthorized");
  EXPECT_EQ(transport_failure_code(wire_failure("request_timeout", SyncPhase::Push)), "request_timeout");

  // A diagnostics write that fails loses the event and nothing else.
  exec("DROP TABLE cloud_sync_diagnostics");
  EXPECT_EQ(
      service().finish_transport_error("acc-a", std::nullopt, wire_failure("connection_failed", SyncPhase::Changes)),
      SyncError::TransportFailed);
}

TEST_F(ServiceAccountTest, ARunOverTheTransportSettlesTheBinding) {
  with_server();
  if (HasFatalFailure()) return;
  bind_ready("w1");
  ASSERT_TRUE(service().account());
  auto result = service().sync_workspace_for({"acc-a", 7}, "w1");
  ASSERT_TRUE(result) << sync_error_code(result.error());
  EXPECT_EQ(binding_cell("w1", "state"), "active");
  const auto seen = server_->requests();
  // The scripted pull succeeds and the scripted push returns false without any traffic. The count
  // also shows that account() sent nothing.
  ASSERT_EQ(seen.size(), 1u) << "only the protocol check: push and pull are the exchange's";
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].session, "token-a");
}

// Without an exchange of its own the service pulls and pushes itself: the run asks the
// sync service for the workspace's changes after the protocol check.
TEST_F(ServiceAccountTest, ARunWithoutAnExchangePullsFromTheService) {
  // Has to come before with_server, which hands exchange_ to the new runtime.
  exchange_ = nullptr;
  with_server();
  if (HasFatalFailure()) return;
  bind_to_server("w1");
  ASSERT_TRUE(service().account());
  auto result = service().sync_workspace_for({"acc-a", 7}, "w1");
  ASSERT_TRUE(result) << sync_error_code(result.error());
  const auto seen = server_->requests();
  // The protocol check and one request for changes. The outbox is empty, so no push follows.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_NE(seen[1].target.find("/changes"), std::string::npos) << seen[1].target;
  EXPECT_EQ(seen[1].session, "token-a");
  EXPECT_EQ(binding_cell("w1", "state"), "active");
}

// A 429 or 503 with Retry-After holds every run of the account back for that long (at most
// an hour, by the service clock): nothing is sent before, the first run after goes through.
TEST_F(ServiceAccountTest, RetryAfterHoldsTheAccountBackForAsLongAsTheServiceAsks) {
  exchange_ = nullptr;
  with_server();
  if (HasFatalFailure()) return;
  bind_to_server("w1");
  ASSERT_TRUE(service().account());

  struct Case {
    SyncFault fault;
    std::int64_t wait;
  };
  // HTTP dates of the service, whose clock is a day behind or ahead of this computer's: the
  // wait is measured against the reply's Date.
  auto http_date = [](std::int64_t unix_time) {
    const std::time_t t = static_cast<std::time_t>(unix_time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  // Real time, unlike clock_, which stands at kNow. Measured against it, the date a day behind
  // would give no wait and the date a day ahead would hit the cap of 3600 instead of giving 45.
  const std::int64_t here = std::time(nullptr);
  const Case cases[] = {
      {SyncFault::error(429, "rate_limited").with_header("Retry-After", "120"), 120},
      {SyncFault::unavailable().with_header("Retry-After", "  45 "), 45},
      {SyncFault::error(503, "maintenance").with_header("Retry-After", "86400"), 3600},
      {SyncFault::error(429, "rate_limited")
           .with_header("Date", http_date(here - 86400))
           .with_header("Retry-After", http_date(here - 86400 + 120)),
       120},
      {SyncFault::unavailable()
           .with_header("Date", http_date(here + 86400))
           .with_header("Retry-After", http_date(here + 86400 + 45)),
       45},
      // A Date this computer cannot read leaves delta seconds as they are.
      {SyncFault::error(429, "rate_limited").with_header("Date", "soon").with_header("Retry-After", "30"), 30},
  };
  // State, error and failure count in one string, compared with its value before the refusal
  // because a successful run changes the state between cases.
  const std::string binding_row = "SELECT state || ':' || COALESCE(last_error, '-') || ':' || consecutive_failure_count"
                                  " FROM cloud_sync_workspace_bindings WHERE local_workspace_id = 'w1'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    const std::string before = cell(binding_row);
    // The fault hits the pull, after the protocol check has passed. It is spent on one request:
    // the run after the wait succeeds though nothing clears it.
    server_->fault(SyncRoute::Changes, c.fault);
    auto refused = service().sync_workspace_for({"acc-a", 7}, "w1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SyncError::TransportFailed);
    const std::size_t sent = server_->requests().size();
    // The wait is no failure of the workspace; the diagnostics say when it ends.
    EXPECT_EQ(cell(binding_row), before);
    core::time::Instant until = kNow;
    until.seconds += c.wait;
    auto diagnostics = workspace_diagnostics(service(), "w1");
    ASSERT_TRUE(diagnostics && *diagnostics);
    EXPECT_EQ((*diagnostics)->next_retry_at, core::time::format_rfc3339_utc(until));
    for (std::int64_t at : {std::int64_t{0}, std::int64_t{5}, c.wait - 1}) {
      // advance adds to the current time, so each probe starts again from kNow. For a wait of 45
      // the probes are at 0, 5 and 44 s.
      clock_->set(kNow);
      clock_->advance(std::chrono::seconds(at));
      ASSERT_TRUE(service().retry_hold("acc-a")) << at;
      EXPECT_FALSE(service().sync_workspace_for({"acc-a", 7}, "w1"));
      EXPECT_EQ(server_->requests().size(), sent) << "nothing sent " << at << " s after";
      EXPECT_EQ(cell(binding_row), before) << at;
    }
    clock_->set(kNow);
    // The hold ends exactly at its last second: with 120 it still stands at 119 and is gone at
    // 120.
    clock_->advance(std::chrono::seconds(c.wait));
    EXPECT_FALSE(service().retry_hold("acc-a"));
    auto result = service().sync_workspace_for({"acc-a", 7}, "w1");
    ASSERT_TRUE(result) << sync_error_code(result.error());
    EXPECT_GT(server_->requests().size(), sent);
    // Going back must not revive the old hold: the 45 s case follows the 120 s one and expects
    // kNow + 45 as its next retry.
    clock_->set(kNow);
  }
  // Without the header the next run goes out at once.
  server_->fault(SyncRoute::Changes, SyncFault::error(429, "rate_limited"));
  EXPECT_FALSE(service().sync_workspace_for({"acc-a", 7}, "w1"));
  EXPECT_FALSE(service().retry_hold("acc-a"));
  EXPECT_TRUE(service().sync_workspace_for({"acc-a", 7}, "w1"));
}

TEST(RetryAfter, DelaySecondsAndDatesAreReadAndCapped) {
  const std::int64_t now = 1'800'000'000;  // 2027-01-15T08:00:00Z
  EXPECT_EQ(parse_retry_after("120", now), 120);
  EXPECT_EQ(parse_retry_after("0", now), 0);
  // Twenty digits overflow 64 bits, and this counts as a very long wait, not as unreadable text.
  EXPECT_EQ(parse_retry_after("99999999999999999999", now), kMaxRetryAfterSeconds);
  EXPECT_EQ(parse_retry_after("Fri, 15 Jan 2027 08:02:00 GMT", now), 120);
  // A date already past means no wait, which differs from the empty result for unreadable text
  // below.
  EXPECT_EQ(parse_retry_after("Fri, 15 Jan 2027 07:00:00 GMT", now), 0);
  EXPECT_EQ(parse_retry_after("Sat, 16 Jan 2027 08:00:00 GMT", now), kMaxRetryAfterSeconds);
  for (const char* bad : {"", "soon", "-5", "1.5"}) EXPECT_FALSE(parse_retry_after(bad, now)) << bad;
  EXPECT_EQ(reply_now_unix(std::string("Fri, 15 Jan 2027 08:00:00 GMT"), 5), now);
  // The second argument is the fallback when the Date cannot be read. Bare digits are no HTTP
  // date, so "1800000000" gives 5 as well.
  for (const char* bad : {"", "1800000000", "yesterday"}) EXPECT_EQ(reply_now_unix(std::string(bad), 5), 5) << bad;
  EXPECT_EQ(reply_now_unix(std::nullopt, 5), 5);
}

}  // namespace
}  // namespace ostrel::sync
