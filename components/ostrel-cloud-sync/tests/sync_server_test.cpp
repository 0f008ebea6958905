// The sync transport against the stateful test sync server over HTTPS with the test CA:
// a push, pull and snapshot round trip, a base-version conflict, and how each scripted
// fault is classified.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ostrel/sync/transport.hpp"
#include "sync_server_names.hpp"
#include "token_provider.hpp"

namespace ostrel::sync {
namespace {

// Runs the HTTPS sync transport against a test server that keeps real state, so cursors and
// versions build up from one request to the next. The helpers build push operations, and the
// fixture starts a server, grants it one session token and makes transports that trust its CA.
// Tests then push batches, read them back as changes or snapshots, and script faults to see which
// error each becomes. Cursors count logged changes within a workspace, while versions count
// changes to one entity. The payload given here must be valid JSON, because the decoded result is
// dereferenced directly.
PushOperation upsert(std::string op_id, SyncEntityType type, std::string id, std::int64_t base, std::string payload,
                     std::optional<std::string> parent = std::nullopt) {
  return {.operation_id = std::move(op_id),
          .entity_type = type,
          .entity_id = std::move(id),
          .parent_entity_id = std::move(parent),
          .base_version = base,
          .payload = *decode_json_body(payload)};
}

// A delete carries neither payload nor parent. The base version must be the entity's current one,
// as for an upsert.
PushOperation erase(std::string op_id, SyncEntityType type, std::string id, std::int64_t base) {
  return {.operation_id = std::move(op_id),
          .entity_type = type,
          .entity_id = std::move(id),
          .operation = SyncOperation::Delete,
          .base_version = base};
}

class SyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncServerOptions options;
    options.https = true;
    // The small page makes three entities spill onto a second page, so paging is exercised with
    // very little data.
    options.snapshot_page_size = 2;
    auto started = SyncTestServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // The grant ties the token to "acc-a"; the server decides from it whose workspaces a request
    // may see.
    server_->grant(provider_->token, "acc-a");
  }

  // Each call makes a new client over the same token provider, so a credential retired through one
  // client is seen by the others. The default limit is long, and a test that waits for a timeout
  // passes its own.
  std::shared_ptr<HttpSyncTransport> transport(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    HttpSyncTransportOptions options;
    options.ca_file = server_->ca_file();
    options.request_timeout = timeout;
    auto t = HttpSyncTransport::create(server_->base_url(), provider_, options);
    EXPECT_TRUE(t);
    return *t;
  }

  std::unique_ptr<SyncTestServer> server_;
  // The 3 is the generation of this credential, and it is what the provider records when the
  // credential is retired.
  std::shared_ptr<TokenProvider> provider_ = std::make_shared<TokenProvider>("session-token-a", 3);
};

// One history is followed to its end, so later numbers rest on earlier pushes. The first batch
// takes cursors 1 to 4, the second adds just the delete at 5, and the pulls, snapshots and
// compaction all read that log of five changes.
TEST_F(SyncServerTest, PushThenChangesThenSnapshot) {
  auto t = transport();
  auto protocol = t->protocol();
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->supported_protocol_versions, (std::vector<std::uint32_t>{5}));
  auto created = t->create_workspace("w-1");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->root_entity_id, "w-1");
  EXPECT_EQ(created->current_cursor, 0);
  // This workspace exists before the listing, so the expected size of 1 proves the filter by
  // account.
  server_->add_workspace("acc-other", "w-9");  // another account's: never listed
  auto list = t->list_workspaces();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const std::string cw = created->cloud_workspace_id;

  PushRequest first;
  // Base 0 creates an entity. The last operation uses base 1 because the second one in this same
  // batch has already created r-1 at version 1, so operations are applied in order and see each
  // other's effect.
  first.operations = {upsert("op-1", SyncEntityType::Workspace, "w-1", 0, R"({"name":"Main"})"),
                      upsert("op-2", SyncEntityType::ApiRequest, "r-1", 0, R"({"url":"a"})", "w-1"),
                      upsert("op-3", SyncEntityType::ApiRequest, "r-2", 0, R"({"url":"b"})", "w-1"),
                      upsert("op-4", SyncEntityType::ApiRequest, "r-1", 1, R"({"url":"a2"})", "w-1")};
  auto pushed = t->push(cw, first);
  ASSERT_TRUE(pushed) << pushed.error().problem()->code;
  // The check returns a description of what is wrong, so an empty result means that the response
  // fits the request.
  EXPECT_FALSE(push_response_problem(first, *pushed));
  EXPECT_EQ(pushed->current_cursor, 4);
  EXPECT_EQ(pushed->results[3].server_version, 2);
  EXPECT_EQ(pushed->results[3].cursor, 4);

  // A resent operation and a change to nothing are no-ops; a delete is logged.
  PushRequest second;
  // The first is recognised by its operation id and the second by its unchanged payload at the
  // current version. The delete is the only one that adds to the log, so the cursor moves from 4
  // to 5.
  second.operations = {first.operations[0],
                       upsert("op-5", SyncEntityType::ApiRequest, "r-2", 1, R"({"url":"b"})", "w-1"),
                       erase("op-6", SyncEntityType::ApiRequest, "r-2", 1)};
  pushed = t->push(cw, second);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->results[0].status, PushResultStatus::NoOp);
  // The resent operation answers with the cursor of its first application, not with the current
  // one.
  EXPECT_EQ(pushed->results[0].cursor, 1);
  EXPECT_EQ(pushed->results[1].status, PushResultStatus::NoOp);
  EXPECT_EQ(pushed->results[2].status, PushResultStatus::Applied);
  EXPECT_EQ(pushed->current_cursor, 5);

  // Changes in pages of two, each page as the pull checks it.
  std::vector<RemoteChange> pulled;
  std::int64_t after = 0;
  // Three pages are enough: cursors 1-2, 3-4 and 5. The limit of five passes ends the loop if
  // next_cursor should stop moving.
  for (int pages = 0; pages < 5 && after < 5; ++pages) {
    auto page = t->changes(cw, after, 2);
    ASSERT_TRUE(page);
    // The streamed problem is dereferenced only when the check fails, which is exactly when there
    // is one.
    EXPECT_FALSE(changes_page_problem(*page, after, cw, 5)) << *changes_page_problem(*page, after, cw, 5);
    pulled.insert(pulled.end(), page->changes.begin(), page->changes.end());
    after = page->next_cursor;
  }
  ASSERT_EQ(pulled.size(), 5u);
  EXPECT_EQ(pulled[3].operation_id, "op-4");
  EXPECT_EQ(pulled[3].server_version, 2);
  EXPECT_EQ(pulled[4].operation, SyncOperation::Delete);
  EXPECT_TRUE(pulled[4].deleted_at);
  EXPECT_FALSE(pulled[4].payload);
  // Asking from the last cursor is the normal state of a client that is up to date, so an empty
  // page must pass the same check.
  auto empty = t->changes(cw, 5, 2);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(changes_page_problem(*empty, 5, cw, 5));

  // The snapshot now: two live entities on one page; at cursor 3: three, over two pages.
  auto now = t->snapshot(cw, std::nullopt, std::nullopt);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->at_cursor, 5);
  // r-2 was deleted at cursor 5, which leaves r-1 and w-1. They fill one page exactly, and a full
  // last page must still give no token.
  ASSERT_EQ(now->items.size(), 2u);
  EXPECT_EQ(now->items[0].entity_id, "r-1");
  EXPECT_EQ(encode_wire(now->items[0].payload), R"({"url":"a2"})");
  EXPECT_FALSE(now->next_page_token);
  std::vector<std::string> ids;
  std::optional<std::string> token;
  do {
    // The cursor is repeated with each token so that all pages describe the same moment. At cursor
    // 3 the update of r-1 (4) and the delete of r-2 (5) have not happened, so all three entities
    // appear at version 1.
    auto page = t->snapshot(cw, 3, token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at_cursor, 3);
    for (const auto& item : page->items) ids.push_back(item.entity_id + "@" + std::to_string(item.server_version));
    token = page->next_page_token;
  } while (token && ids.size() < 10);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-1@1", "r-2@1", "w-1@1"}));

  // A pull from before a compacted log needs a snapshot.
  server_->compact_changes(cw, 2);
  EXPECT_EQ(t->changes(cw, 1, 2).error().sync_error(), SyncError::SnapshotRequired);
  EXPECT_TRUE(t->changes(cw, 2, 2));
}

TEST_F(SyncServerTest, StaleBaseVersionIsAConflictAndAppliesNothing) {
  auto t = transport();
  const std::string cw = server_->add_workspace("acc-a", "w-1");
  PushRequest first;
  first.operations = {upsert("op-1", SyncEntityType::Connection, "c-1", 0, R"({"host":"h"})", "w-1")};
  ASSERT_TRUE(t->push(cw, first));

  PushRequest stale;
  // The first operation is valid by itself, and the second names base 0 although c-1 is at version
  // 1. Putting the valid one first is what lets the test see a partly applied batch.
  stale.operations = {upsert("op-2", SyncEntityType::Workspace, "w-1", 0, R"({"name":"x"})"),
                      upsert("op-3", SyncEntityType::Connection, "c-1", 0, R"({"host":"other"})", "w-1")};
  auto refused = t->push(cw, stale);
  ASSERT_FALSE(refused);
  // A conflict is its own alternative of the error, because it carries the server's current entity
  // besides the problem. That is what a client needs to show both sides.
  const auto* conflict = std::get_if<TransportError::RemoteConflict>(&refused.error().value);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->problem.code, "base_version_conflict");
  EXPECT_EQ(conflict->problem.http_status, 409);
  EXPECT_EQ(conflict->details.entity_id, "c-1");
  EXPECT_EQ(conflict->details.server_version, 1);
  EXPECT_EQ(conflict->details.parent_entity_id, "w-1");
  EXPECT_EQ(encode_wire(*conflict->details.payload), R"({"host":"h"})");
  // The setup push of c-1 made the cursor 1. Had the workspace upsert been kept, it would be 2.
  EXPECT_EQ(server_->current_cursor(cw), 1) << "the batch's first operation was rolled back";

  // After a delete the conflict shows the deletion.
  PushRequest gone;
  gone.operations = {erase("op-4", SyncEntityType::Connection, "c-1", 1)};
  ASSERT_TRUE(t->push(cw, gone));
  // The refused batch is sent again with the same operation ids. A refusal is not remembered as a
  // result, so the batch is judged afresh against the deleted entity.
  refused = t->push(cw, stale);
  conflict = std::get_if<TransportError::RemoteConflict>(&refused.error().value);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->details.operation, SyncOperation::Delete);
  EXPECT_FALSE(conflict->details.payload);
}

TEST_F(SyncServerTest, ScriptedFaultsAreClassified) {
  auto t = transport();
  // Only the stalled requests meet the short time limit.
  auto impatient = transport(std::chrono::milliseconds(300));
  const std::string cw = server_->add_workspace("acc-a", "w-1");
  PushRequest push;
  push.operations = {upsert("op-1", SyncEntityType::Workspace, "w-1", 0, "{}"),
                     upsert("op-2", SyncEntityType::ApiFolder, "f-1", 0, "{}", "w-1")};

  struct Case {
    const char* what;
    SyncRoute route;
    SyncFault fault;
    RemoteProblemKind kind;
    const char* code;
    std::optional<std::uint16_t> status;
  };
  // The same timeout is Transient for a pull but OutcomeUnknown for a push, since the server may
  // have applied a push whose answer was lost. Without a reply there is no status; a broken or cut
  // reply still has its 200, because the status arrived before the fault.
  const Case cases[] = {
      {"refusal with body", SyncRoute::Changes, SyncFault::error(429, "rate_limited"), RemoteProblemKind::Transient,
       "rate_limited", 429},
      {"deleted workspace", SyncRoute::Snapshot, SyncFault::error(404, "sync_workspace_deleted"),
       RemoteProblemKind::NotFound, "sync_workspace_deleted", 404},
      {"503 without body", SyncRoute::Changes, SyncFault::unavailable(), RemoteProblemKind::Transient, "server_error",
       503},
      {"stalled pull", SyncRoute::Changes, SyncFault::stalled(std::chrono::seconds(20)), RemoteProblemKind::Transient,
       "request_timeout", std::nullopt},
      {"stalled push", SyncRoute::Push, SyncFault::stalled(std::chrono::seconds(20)), RemoteProblemKind::OutcomeUnknown,
       "request_timeout", std::nullopt},
      {"broken reply", SyncRoute::Push, SyncFault::broken(), RemoteProblemKind::InvalidResponse, "invalid_api_response",
       200},
      {"cut body", SyncRoute::Snapshot, SyncFault::cut_body(), RemoteProblemKind::Transient,
       "response_body_interrupted", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->fault(c.route, c.fault);
    auto& client = c.fault.kind == SyncFault::Kind::Stall ? impatient : t;
    TransportError error;
    if (c.route == SyncRoute::Push) {
      error = client->push(cw, push).error();
    } else if (c.route == SyncRoute::Changes) {
      error = client->changes(cw, 0, 10).error();
    } else {
      error = client->snapshot(cw, std::nullopt, std::nullopt).error();
    }
    ASSERT_TRUE(error.problem());
    EXPECT_EQ(error.problem()->kind, c.kind);
    EXPECT_EQ(error.problem()->code, c.code);
    EXPECT_EQ(error.problem()->http_status, c.status);
  }
  // The cursor counts applied changes, so it also covers the stalled push, whose outcome the
  // client itself could not know.
  EXPECT_EQ(server_->current_cursor(cw), 0) << "no faulted push was applied";
  // Each fault was used once: the next request is served.
  EXPECT_TRUE(t->snapshot(cw, std::nullopt, std::nullopt));
  server_->delete_workspace(cw);
  EXPECT_EQ(t->snapshot(cw, std::nullopt, std::nullopt).error().sync_error(), SyncError::WorkspaceDeleted);

  // A permanent refusal names the operation, in every push holding it.
  const std::string live = server_->add_workspace("acc-a", "w-2");
  // Unlike the faults above, this rule is not used up by one request. The second attempt is
  // refused in the same way until clear_faults() lifts it.
  server_->reject_operation("op-2", "invalid_parent_entity");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rejected = t->push(live, push);
    ASSERT_FALSE(rejected);
    const auto* p = rejected.error().problem();
    EXPECT_EQ(p->kind, RemoteProblemKind::OperationRejected);
    EXPECT_EQ(p->code, "invalid_parent_entity");
    EXPECT_EQ(p->operation_id, "op-2");
    // The index counts from zero, so 1 is the second operation of the batch.
    EXPECT_EQ(p->operation_index, 1);
    EXPECT_EQ(p->entity_id, "f-1");
    EXPECT_EQ(rejected.error().sync_error(), SyncError::PermanentFailure);
  }
  server_->clear_faults();
  EXPECT_TRUE(t->push(live, push));

  // A token the server never granted: 401, and the current credential is retired.
  server_->revoke(provider_->token);
  auto refused = t->list_workspaces();
  EXPECT_EQ(refused.error().sync_error(), SyncError::Unauthorized);
  // The list holds exactly one entry, so none of the earlier failures in this test, timeouts and
  // rejections included, retired the credential.
  EXPECT_EQ(provider_->invalidated, (std::vector<std::uint64_t>{3}));
}

TEST(SyncServerTransports, PlainHttpAndAnUntrustedCertificate) {
  auto provider = std::make_shared<TokenProvider>("session-token-a", 3);
  auto plain = SyncTestServer::start();
  ASSERT_TRUE(plain) << plain.error();
  (*plain)->grant(provider->token, "acc-a");
  HttpSyncTransportOptions options;
  // Plain HTTP has to be switched on explicitly, and the option covers loopback addresses, where
  // the test server listens.
  options.allow_loopback_http = true;
  auto t = HttpSyncTransport::create((*plain)->base_url(), provider, options);
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->protocol());
  EXPECT_EQ((*plain)->requests().at(0).session, provider->token);

  // Without the test CA the server's certificate is not trusted.
  SyncServerOptions secure;
  secure.https = true;
  auto tls = SyncTestServer::start(secure);
  ASSERT_TRUE(tls) << tls.error();
  (*tls)->grant(provider->token, "acc-a");
  // Creating the client succeeds even without the CA, because no connection is made yet; the
  // certificate is first checked when the first request connects.
  auto untrusted = HttpSyncTransport::create((*tls)->base_url(), provider, {});
  ASSERT_TRUE(untrusted);
  auto refused = (*untrusted)->protocol();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().problem()->code, "request_failed");
  // The handshake fails before any request is sent, so the server has recorded nothing and the
  // session token has not left the client.
  EXPECT_TRUE((*tls)->requests().empty());
}

}  // namespace
}  // namespace ostrel::sync
