// The push: its pure parts (operation, variable screen, reply check) and what every kind of
// reply or failure of the sync test server leaves on the intents of a batch.
#include <gtest/gtest.h>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/sync/canonical.hpp"
#include "sync_pass_fixture.hpp"

namespace ostrel::sync::testing {
namespace {

// Only the two variable types are screened: an ApiRequest with the same secret content passes. For
// a variable, a string value is refused when isSecret is the boolean true, when the key looks
// secret, or when the value holds the "@ostrel-secret:" marker.
TEST(PushScreenTest, AVariableLeavesOnlyWithoutASecretValue) {
  struct Case {
    SyncEntityType type;
    std::string payload;  // empty: a delete
    bool safe;
  };
  const auto var = SyncEntityType::WorkspaceVariable;
  const auto env = SyncEntityType::WorkspaceEnvironmentVariable;
  // The rows fix the edges. An empty string still counts as a value, so the passphrase row is
  // refused, while a null, numeric or absent value passes even with isSecret true.
  // "isSecret":"yes" is not the boolean and does not refuse. Secret-looking keys match across
  // letter case and separators: API_TOKEN, db-password, PrivateKey. The marker refuses even when
  // the key is a number.
  const Case cases[] = {
      {var, R"({"key":"region","value":"eu-west"})", true},
      {env, R"({"key":"region","value":"eu-west","isSecret":false})", true},
      {var, R"({"key":"region","value":"eu-west","isSecret":true})", false},
      {env, R"({"key":"region","value":"eu-west","isSecret":true})", false},
      {var, R"({"key":"region","value":"eu-west","isSecret":"yes"})", true},
      {var, R"({"key":"API_TOKEN","value":"abc"})", false},
      {env, R"({"key":"db-password","value":"abc","isSecret":false})", false},
      {var, R"({"key":"PrivateKey","value":"abc"})", false},
      {var, R"({"key":"passphrase","value":"","isSecret":false})", false},
      {var, R"({"key":"region","value":"x @ostrel-secret:abc"})", false},
      {env, R"({"key":42,"value":"@ostrel-secret:abc"})", false},
      {var, R"({"key":"API_TOKEN","value":null,"isSecret":true})", true},
      {env, R"({"key":"API_TOKEN","value":7,"isSecret":true})", true},
      {var, R"({"key":"API_TOKEN","isSecret":true})", true},
      {var, R"(["value","secret"])", true},
      {var, "", true},
      {SyncEntityType::ApiRequest, R"({"key":"API_TOKEN","value":"abc","isSecret":true})", true},
  };
  for (const auto& c : cases) {
    PushOperation op;
    op.entity_type = c.type;
    // An empty text leaves the payload unset, which is the shape of a delete. The other rows must
    // be valid JSON, because the decoded result is dereferenced without a check.
    if (!c.payload.empty()) op.payload = *decode_json_body(c.payload);
    // The type and payload are streamed out because the rows have no names; without them a failure
    // would not tell which row it came from.
    EXPECT_EQ(push::variable_payload_is_safe(op), c.safe) << as_str(c.type) << " " << c.payload;
  }
}

// Starts from one valid upsert and then spoils one thing at a time, so a refusal can be traced to
// that single change.
TEST(PushScreenTest, AnIntentBecomesItsWireOperationOrInvalidData) {
  OutboxEntry e{.operation_id = "op",
                .entity_type = "apiCollection",
                .entity_id = "c1",
                .operation = "upsert",
                .base_version = 4,
                .payload_schema_version = 1,
                .canonical_payload_json = R"({"name":"n","id":"c1"})"};
  auto op = push::build_push_operation(e);
  ASSERT_TRUE(op);
  // Compares the exact text, so field order is part of the check. The missing parent is written as
  // null rather than left out, and the payload keeps "name" before "id" as in the stored canonical
  // text.
  EXPECT_EQ(encode_wire(to_json(*op)),
            R"({"operationId":"op","entityType":"apiCollection","entityId":"c1","parentEntityId":null,)"
            R"("operation":"upsert","baseVersion":4,"payloadSchemaVersion":1,"payload":{"name":"n","id":"c1"}})");
  // The size must equal the encoded length to the byte, since the batch budget is counted with it;
  // the budget test below builds its operations on this equality.
  EXPECT_EQ(push::operation_size(*op), encode_wire(to_json(*op)).size());

  // Works on a copy of the valid entry, so changes do not add up from one check to the next. Any
  // error other than InvalidData counts as a failure too.
  auto broken = [&](auto change) {
    OutboxEntry b = e;
    change(b);
    auto r = push::build_push_operation(b);
    return !r && r.error() == SyncError::InvalidData;
  };
  EXPECT_TRUE(broken([](OutboxEntry& b) { b.operation = "Upsert"; }));
  EXPECT_TRUE(broken([](OutboxEntry& b) { b.canonical_payload_json = "{"; }));
  // An upsert that also has a deletion time contradicts itself and is refused, although its
  // payload is still valid.
  EXPECT_TRUE(broken([](OutboxEntry& b) { b.deleted_at = "2027-01-01T00:00:00Z"; }));
  EXPECT_TRUE(broken([](OutboxEntry& b) { b.canonical_payload_json.reset(); }));
  // Only the word changes here, so the delete still carries the upsert's payload and has no
  // deletion time.
  EXPECT_TRUE(broken([](OutboxEntry& b) { b.operation = "delete"; }));
  // Entity type names are matched with their exact letter case, as operation names are in the
  // first check.
  EXPECT_TRUE(broken([](OutboxEntry& b) { b.entity_type = "apicollection"; }));
}

// The reply is matched to the batch by operation id: the protocol version, the number of results
// and the presence of every sent id must all fit before a result is used.
TEST(PushScreenTest, AReplyMustAnswerExactlyTheOperationsSent) {
  std::vector<OutboxEntry> sent(2);
  sent[0].operation_id = "a";
  sent[1].operation_id = "b";
  auto reply = [](std::uint32_t version, std::vector<std::string> ids) {
    PushResponse r;
    r.protocol_version = version;
    for (auto& id : ids) r.results.push_back(PushResult{id, 1, 1, PushResultStatus::Applied});
    return r;
  };
  using R = std::optional<std::string_view>;
  // An empty optional means the reply is accepted. The ids come back in reverse, so the order of
  // results does not matter.
  EXPECT_EQ(push::validate_push_response(sent, reply(5, {"b", "a"})), R());
  EXPECT_EQ(push::validate_push_response(sent, reply(4, {"a", "b"})), R("push_invalid_response"));
  EXPECT_EQ(push::validate_push_response(sent, reply(5, {"a"})), R("push_result_count_mismatch"));
  // The count is right, two for two, but "a" is answered twice and "b" not at all. Counting alone
  // would let this through, so the ids are checked as well.
  EXPECT_EQ(push::validate_push_response(sent, reply(5, {"a", "a"})), R("push_missing_operation_result"));
  EXPECT_EQ(push::validate_push_response(sent, reply(5, {"a", "c"})), R("push_missing_operation_result"));
  // Version and results are both right here, which leaves the negative cursor as the sole reason
  // for the refusal.
  PushResponse negative = reply(5, {"a", "b"});
  negative.current_cursor = -1;
  EXPECT_EQ(push::validate_push_response(sent, negative), R("push_invalid_response"));
}

// One device with a bound workspace holding two pending variable upserts.
class PushOutcomeTest : public ::testing::Test {
 public:
  // A fatal assertion in SetUp keeps the test body from running, so the tests can use server_
  // without checking it again.
  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(server_);
  }

  // Each call replaces the previous Device and overwrites ws_ and cloud_, while the server and the
  // clock stay. References and ids taken from an earlier call belong to the old device, and the
  // query helpers below read the newest one.
  Device& device(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    device_.emplace(*server_, clock_, "dev", timeout);
    auto ws = bus::WorkspaceCommands(device_->bus()).create_workspace_with_options("Space", std::nullopt, std::nullopt);
    // This function returns a value, and the ASSERT macros work only in functions returning void,
    // hence the EXPECT forms here.
    EXPECT_TRUE(ws);
    ws_ = ws->id;
    cloud_ = server_->add_workspace(kAccount, ws_);
    device_->bind(ws_, cloud_);
    // The variables are created once the binding exists; the tests then find one pending upsert
    // for each. Keys sort as alpha, beta, which is the order of the expected texts.
    for (const char* key : {"alpha", "beta"}) {
      const core::models::WorkspaceVariableInput in{.key = key, .value = "v"};
      EXPECT_TRUE(bus::WorkspaceCommands(device_->bus()).workspace_variable_create(ws_, in));
    }
    return *device_;
  }

  // status:last_error:attempt_count of each intent, by key.
  std::string intents() {
    // NULL is spelled out because joining text with a NULL gives NULL, and group_concat would then
    // drop the row. The outer ifnull turns "no rows" into an empty text, which is how an applied
    // batch shows: its intents are gone from the outbox.
    return device_->cell(
        "SELECT ifnull(group_concat(s, ' '), '') FROM (SELECT x.status || ':' || ifnull(x.last_error, 'NULL') || ':' ||"
        " x.attempt_count AS s FROM cloud_sync_outbox x JOIN workspace_variables v ON v.id = x.entity_id"
        " ORDER BY v.key)");
  }
  std::string attempts() {
    // Lists all attempts of the device's variables, not those of one batch, so the expected texts
    // assume a single push per device.
    return device_->cell(
        "SELECT ifnull(group_concat(s, ' '), '') FROM (SELECT a.status || ':' || ifnull(a.error_code, 'NULL') AS s"
        " FROM cloud_sync_attempts a JOIN workspace_variables v ON v.id = a.entity_id ORDER BY v.key)");
  }
  std::string op(std::string_view key) {
    // Reads the id from the outbox, so it must be called before a push that applies the operation,
    // because that removes the row.
    return device_->cell("SELECT a.operation_id FROM cloud_sync_outbox a JOIN workspace_variables v"
                         " ON v.id = a.entity_id WHERE v.key = '" +
                         std::string(key) + "'");
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<ostrel::testing::SyncTestServer> server_;
  // Declared after server_, so it is destroyed first and the device does not outlive the server it
  // was built with.
  std::optional<Device> device_;
  std::string ws_, cloud_;
};

// Runs one push per row on a new device and compares four things: the answer, the intents left in
// the outbox, the recorded attempts and the number of wakes.
TEST_F(PushOutcomeTest, EveryReplyAndFailureIsRecordedOnTheWholeBatch) {
  struct Case {
    std::string name;
    // Called after the row's device exists, because operation ids, entity ids and the workspace id
    // are not known earlier.
    std::function<void(PushOutcomeTest&)> arrange;
    std::optional<SyncError> error;  // none: the call answers true
    std::string intents;
    std::string attempts;
    // Expected value of the device's wakes counter: 1 for 401, 409, 429, 503 and unknown results,
    // 0 for success, 404 and both permanent failures.
    int wakes;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };
  // Builds a 200 reply whose {alpha} and {beta} marks are replaced by the real operation ids when
  // the row is arranged. The body is copied for each run, so the template keeps its marks.
  const auto reply = [](std::string body) {
    return [body](PushOutcomeTest& t) {
      std::string text = body;
      for (auto [mark, key] : {std::pair{"{alpha}", "alpha"}, std::pair{"{beta}", "beta"}}) {
        // The search restarts at the beginning after each replacement, so it ends only as long as
        // an operation id does not contain the mark itself.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
          text.replace(at, std::string_view(mark).size(), t.op(key));
      }
      t.server_->fault(SyncRoute::Push, SyncFault::reply(200, text));
    };
  };
  const auto fault = [](SyncFault f) { return [f](PushOutcomeTest& t) { t.server_->fault(SyncRoute::Push, f); }; };
  // A failure normally lands on both intents alike. The exception is a rejection naming an
  // operation: beta goes dead, while alpha returns to pending without an error and its attempt
  // reads batch_rolled_back. 404 and the unnamed 422 leave attempt_count at 0. When the reply
  // stalls (1500 ms against a 300 ms timeout) or has the wrong protocol, the service may already
  // have applied the operations, so the intents become uncertain instead of pending.
  const std::vector<Case> cases = {
      {"applied", [](PushOutcomeTest&) {}, std::nullopt, "", "applied:NULL applied:NULL", 0},
      {"noOp, results reversed",
       reply(R"({"protocolVersion":5,"currentCursor":9,"results":[)"
             R"({"operationId":"{beta}","status":"applied","serverVersion":7,"cursor":9},)"
             R"({"operationId":"{alpha}","status":"noOp","serverVersion":5,"cursor":8}]})"),
       std::nullopt, "", "no_op:NULL applied:NULL", 0},
      {"401", fault(SyncFault::error(401, "unauthorized")), SyncError::Unauthorized,
       "pending:cloud_sync_unauthorized:1 pending:cloud_sync_unauthorized:1",
       "failed:cloud_sync_unauthorized failed:cloud_sync_unauthorized", 1},
      {"404", fault(SyncFault::error(404, "not_found")), SyncError::NotFound, "pending:not_found:0 pending:not_found:0",
       "failed:not_found failed:not_found", 0},
      {"409",
       [](PushOutcomeTest& t) {
         // The conflict body has to name the entity of this row's device, and its id is created
         // anew with each device.
         const std::string id = t.device_->cell("SELECT id FROM workspace_variables WHERE key = 'alpha'");
         t.server_->fault(SyncRoute::Push,
                          SyncFault::error(409, "base_version_conflict",
                                           R"({"entityType":"workspaceVariable","entityId":")" + id +
                                               R"(","operation":"upsert","serverVersion":3,"payloadSchemaVersion":1,)"
                                               R"("parentEntityId":")" +
                                               t.ws_ + R"(","payload":{"key":"alpha"}})"));
       },
       SyncError::Conflict, "pending:base_version_conflict:1 pending:base_version_conflict:1",
       "failed:base_version_conflict failed:base_version_conflict", 1},
      {"429", fault(SyncFault::reply(429, "")), SyncError::TransportFailed,
       "pending:rate_limited:1 pending:rate_limited:1", "failed:rate_limited failed:rate_limited", 1},
      {"503", fault(SyncFault::unavailable()), SyncError::TransportFailed,
       "pending:server_error:1 pending:server_error:1", "failed:server_error failed:server_error", 1},
      {"stalled socket", fault(SyncFault::stalled(std::chrono::milliseconds(1500))), SyncError::TransportFailed,
       "uncertain:result_unknown:1 uncertain:result_unknown:1", "uncertain:result_unknown uncertain:result_unknown", 1,
       std::chrono::milliseconds(300)},
      {"permanent with operationId",
       [](PushOutcomeTest& t) { t.server_->reject_operation(t.op("beta"), "invalid_sync_entity"); },
       SyncError::PermanentFailure, "pending:NULL:1 dead:invalid_sync_entity:1",
       "failed:batch_rolled_back failed:invalid_sync_entity", 0},
      {"permanent without operationId", fault(SyncFault::error(422, "workspace_locked")), SyncError::PermanentFailure,
       "pending:workspace_locked:0 pending:workspace_locked:0", "failed:workspace_locked failed:workspace_locked", 0},
      {"protocol 4",
       reply(R"({"protocolVersion":4,"currentCursor":2,"results":[)"
             R"({"operationId":"{alpha}","status":"applied","serverVersion":1,"cursor":1},)"
             R"({"operationId":"{beta}","status":"applied","serverVersion":1,"cursor":2}]})"),
       SyncError::InvalidData, "uncertain:result_unknown:1 uncertain:result_unknown:1",
       "uncertain:result_unknown uncertain:result_unknown", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device gives each row two untouched intents, so attempt counts and attempts from
    // earlier rows do not leak into the expected texts.
    Device& d = device(c.timeout);
    c.arrange(*this);
    auto answer = push::push_one_batch(d.pass(), d.account(), d.binding(ws_));
    // The server is shared by all rows; a fault left over from this one could hit the next row's
    // push.
    server_->clear_faults();
    if (c.error) {
      ASSERT_FALSE(answer);
      // Compares the codes instead of the enum values, so a failure prints readable names.
      EXPECT_EQ(sync_error_code(answer.error()), sync_error_code(*c.error));
    } else {
      ASSERT_TRUE(answer) << sync_error_code(answer.error());
      EXPECT_TRUE(*answer);
    }
    EXPECT_EQ(intents(), c.intents);
    EXPECT_EQ(attempts(), c.attempts);
    EXPECT_EQ(d.wakes, c.wakes);
    // Nothing is left leased.
    EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_outbox WHERE lease_owner IS NOT NULL"), "0");
  }
}

TEST_F(PushOutcomeTest, OutcomesKeepTheirDetails) {
  // Applied results raise the entity's version; a reversed reply still lands per operation.
  Device& d = device();
  // Both ids are read before the push, since the applied operations leave the outbox.
  const std::string alpha = op("alpha"), beta = op("beta");
  server_->fault(SyncRoute::Push,
                 SyncFault::reply(200, R"({"protocolVersion":5,"currentCursor":9,"results":[{"operationId":")" + beta +
                                           R"(","status":"applied","serverVersion":7,"cursor":9},{"operationId":")" +
                                           alpha + R"(","status":"noOp","serverVersion":5,"cursor":8}]})"));
  ASSERT_TRUE(push::push_one_batch(d.pass(), d.account(), d.binding(ws_)));
  // Beta's result came first in the reply, yet alpha gets version 5 at cursor 8 and beta version 7
  // at cursor 9: results are assigned by operation id, not by position.
  EXPECT_EQ(d.cell("SELECT group_concat(s, ' ') FROM (SELECT a.result_server_version || '/' || a.result_cursor AS s"
                   " FROM cloud_sync_attempts a JOIN workspace_variables v ON v.id = a.entity_id ORDER BY v.key)"),
            "5/8 7/9");
  // The noOp result counts like an applied one here: alpha is synced at the version the service
  // reported.
  EXPECT_EQ(d.cell("SELECT group_concat(s, ' ') FROM (SELECT e.server_version || ':' || e.sync_status AS s"
                   " FROM cloud_sync_entity_state e JOIN workspace_variables v ON v.id = e.entity_id ORDER BY v.key)"),
            "5:synced 7:synced");
  // The checkpoint is beta's operation although alpha's result stands last in the reply, so it
  // does not simply follow the order of the results.
  EXPECT_EQ(d.cell("SELECT initialization_checkpoint FROM cloud_sync_workspace_bindings"), beta);

  // A conflict stores the service's side and stops the binding.
  Device& c = device();
  const std::string id = c.cell("SELECT id FROM workspace_variables WHERE key = 'alpha'");
  server_->fault(SyncRoute::Push, SyncFault::error(409, "base_version_conflict",
                                                   R"({"entityType":"workspaceVariable","entityId":")" + id +
                                                       R"(","operation":"upsert","serverVersion":3,)"
                                                       R"("payloadSchemaVersion":1,"parentEntityId":")" +
                                                       ws_ + R"(","payload":{"key":"alpha"}})"));
  ASSERT_FALSE(push::push_one_batch(c.pass(), c.account(), c.binding(ws_)));
  // Version and payload come from the 409 body: serverVersion 3 and the remote {"key":"alpha"} are
  // kept beside the conflict status.
  EXPECT_EQ(c.cell("SELECT sync_status || ':' || server_version || ':' || conflict_remote_payload_json"
                   " FROM cloud_sync_entity_state WHERE entity_id = '" +
                   id + "'"),
            R"(conflict:3:{"key":"alpha"})");
  EXPECT_EQ(c.cell("SELECT state || ':' || last_error FROM cloud_sync_workspace_bindings"),
            "conflict:base_version_conflict");
  // One problem is raised for the batch, although both of its intents carry the conflict error.
  EXPECT_EQ(c.problems.size(), 1u);

  // A retry falls due after 2^attempts seconds plus the jitter of its operation id.
  Device& r = device();
  // The id is needed twice after the push: to find the row and to compute the same jitter.
  const std::string first = op("alpha");
  server_->fault(SyncRoute::Push, SyncFault::unavailable());
  ASSERT_FALSE(push::push_one_batch(r.pass(), r.account(), r.binding(ws_)));
  // The 0 is the attempt count before this failure, so the delay is 2^0 = 1 second plus jitter,
  // although the stored count is 1 by now. The comparison holds because the test clock does not
  // move in between.
  EXPECT_EQ(r.cell("SELECT next_attempt_at FROM cloud_sync_outbox WHERE operation_id = '" + first + "'"),
            core::time::format_rfc3339_utc(retry_time(clock_->now(), 0, first)));
  EXPECT_EQ(r.cell("SELECT count(*) FROM cloud_sync_diagnostics WHERE category = 'retryable' AND source = 'domain'"),
            "2");
  // Not due yet: nothing is sent.
  const auto seen = server_->requests().size();
  // False means that there was nothing to send, as opposed to an error. The unchanged request
  // count shows that the server was not contacted at all.
  EXPECT_FALSE(*push::push_one_batch(r.pass(), r.account(), r.binding(ws_)));
  EXPECT_EQ(server_->requests().size(), seen);
}

// Calls the repository directly to check that leasing is atomic: one intent that can no longer be
// taken cancels the lease of the others.
TEST_F(PushOutcomeTest, ALeaseTakesTheWholeBatchOrNothing) {
  Device& d = device();
  auto due = d.repo().due_outbox(kAccount, cloud_, clock_->now(), 50);
  ASSERT_TRUE(due);
  // Must be fatal, because the second element is used right after.
  ASSERT_EQ(due->size(), 2u);
  // Another path has just taken the second intent.
  d.exec("UPDATE cloud_sync_outbox SET status = 'dead' WHERE operation_id = '" + (*due)[1].operation_id + "'");
  // The list still holds both intents as they were read. The first could be leased, but the stored
  // status of the second is now dead, so the call fails; the next two checks show that neither a
  // lease nor an attempt remains from the first.
  auto leased = d.repo().mark_in_flight(*due, "owner", clock_->now());
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error(), SyncError::StorageFailed);
  EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_outbox WHERE status = 'in_flight'"), "0");
  EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_attempts"), "0");

  // Uncertain intents can be leased again, so a push with an unknown result can be repeated. The
  // same list is reused, as its operation ids still fit.
  d.exec("UPDATE cloud_sync_outbox SET status = 'uncertain'");
  ASSERT_TRUE(d.repo().mark_in_flight(*due, "owner", clock_->now()));
  core::time::Instant expiry = clock_->now();
  // A lease runs for 45 seconds from the time passed in.
  expiry.seconds += 45;
  // DISTINCT folds equal rows into one, so this single text also proves that both intents have the
  // same status, owner and expiry.
  EXPECT_EQ(d.cell("SELECT group_concat(DISTINCT status || ':' || lease_owner || ':' || lease_expires_at)"
                   " FROM cloud_sync_outbox"),
            "in_flight:owner:" + core::time::format_rfc3339_utc(expiry));
  EXPECT_EQ(d.cell("SELECT group_concat(DISTINCT status || ':' || lease_owner) FROM cloud_sync_attempts"),
            "in_flight:owner");
}

TEST_F(PushOutcomeTest, TheByteBudgetCutsTheBatchAtItsEdge) {
  Device& d = device();
  // Removes the fixture's two upserts; they would otherwise take up room in the batch and spoil
  // the exact sizes.
  d.exec("DELETE FROM cloud_sync_outbox");
  const SyncBinding b = d.binding(ws_);
  // Variables with values that make their operations exactly `size` bytes long.
  auto enqueue = [&](std::string id, std::size_t size, int order) {
    // Value length is the one thing that varies. The letter x needs no escaping in JSON, so each
    // one adds exactly one byte to the operation.
    auto intent = [&](std::size_t value_length) {
      return OutboxIntent{
          .operation_id = "op-" + id,
          .parent_entity_id = ws_,
          .canonical_payload_json = R"({"key":"k)" + id + R"(","value":")" + std::string(value_length, 'x') + "\"}"};
    };
    // Has the same ids, parent, type and payload as the intent enqueued below, but an empty value.
    // Its encoded size is the fixed part; a field that differed in length would shift the
    // operation off the intended size.
    const OutboxEntry probe{.operation_id = "op-" + id,
                            .entity_type = "workspaceVariable",
                            .entity_id = id,
                            .parent_entity_id = ws_,
                            .operation = "upsert",
                            .payload_schema_version = 1,
                            .canonical_payload_json = intent(0).canonical_payload_json};
    const std::size_t base = push::operation_size(*push::build_push_operation(probe));
    // Sizes are unsigned: with a size below base, size - base would wrap to a huge value length.
    ASSERT_GE(size, base);
    core::time::Instant at = clock_->now();
    // Orders 0, 1 and 2 give times 100, 99 and 98 seconds ago, so all three are due and are taken
    // in that order.
    at.seconds -= 100 - order;  // creation order decides the due order
    auto conn = d.repo().db().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(SyncRepository::enqueue_intent_on(**conn, kAccount, ws_, cloud_, SyncEntityType::WorkspaceVariable, id,
                                                  intent(size - base), 1, at));
  };
  // One byte over the budget, exactly the budget, and a small one behind them. This separates an
  // operation that can never fit from one that fills the batch alone.
  enqueue("too-big", push::kBatchBudgetBytes + 1, 0);
  enqueue("exact", push::kBatchBudgetBytes, 1);
  enqueue("small", 300, 2);

  // This one call settles two intents: the oversized one is marked dead without stopping the
  // batch, and the exact one is sent. That uses up the budget, so the small one waits.
  auto first = push::push_one_batch(d.pass(), d.account(), b);
  ASSERT_TRUE(first) << sync_error_code(first.error());
  EXPECT_EQ(d.cell("SELECT status || ':' || last_error FROM cloud_sync_outbox WHERE entity_id = 'too-big'"),
            "dead:payload_too_large");
  EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_outbox WHERE entity_id = 'exact'"), "0");
  // The small intent must look untouched: still pending, no attempt counted and no lease. The last
  // 1 is SQLite's value for a true IS NULL.
  EXPECT_EQ(d.cell("SELECT status || ':' || attempt_count || ':' || (lease_owner IS NULL) FROM cloud_sync_outbox"
                   " WHERE entity_id = 'small'"),
            "pending:0:1");
  const auto pushes = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : server_->requests())
      if (r.target.find("/push") != std::string::npos) bodies.push_back(r.body);
    return bodies;
  };
  // The oversized operation caused no request of its own, and the length check guards the index
  // used below.
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_NE(pushes()[0].find("op-exact"), std::string::npos);
  EXPECT_EQ(pushes()[0].find("op-small"), std::string::npos);

  // The small intent goes out with the next call, without the clock having moved. After it nothing
  // is due, since the dead intent is not picked again, and the last call answers false.
  ASSERT_TRUE(*push::push_one_batch(d.pass(), d.account(), b));
  EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_outbox WHERE entity_id = 'small'"), "0");
  EXPECT_FALSE(*push::push_one_batch(d.pass(), d.account(), b));
}

// A request whose body passes the size from which payloads are stored without SQLite's
// checks is completed with the canonical text of its snapshot, byte for byte, and refused as
// too large; a small request of the same batch is sent.
TEST_F(PushOutcomeTest, ALargeRequestIsStoredWholeAndRefusedBesideASmallOneSent) {
  Device& d = device();
  const bus::ApiCommands api(d.bus());
  auto collection = api.api_collection_create(ws_, "Large");
  ASSERT_TRUE(collection);
  // Returns an empty id when saving fails, so the test goes on and fails on its later checks
  // instead of reading a missing result.
  auto save = [&](std::string name, std::string body) {
    core::models::ApiRequestInput in;
    in.workspace_id = ws_;
    in.collection_id = collection->id;
    in.name = std::move(name);
    in.method = "POST";
    in.url = "https://api.example.test/items";
    in.body_kind = "text";
    in.body = std::move(body);
    in.pre_request_script = "pm.variables.set('n', 1);";
    auto saved = api.save_api_request(std::move(in));
    EXPECT_TRUE(saved);
    return saved ? saved->id : std::string();
  };
  // The body alone is one byte over the threshold, so the whole payload, which contains it, is
  // over it as well.
  const std::string large = save("large", std::string(SyncRepository::kUncheckedPayloadBytes + 1, 'b'));
  const std::string small = save("small", "a small body");

  const SyncBinding b = d.binding(ws_);
  // The variables, the collection and the requests may need several batches. The loop ends when a
  // call reports nothing more to send, and the limit of ten keeps a push that makes no progress
  // from hanging the test.
  for (int i = 0; i < 10; ++i) {
    auto more = push::push_one_batch(d.pass(), d.account(), b);
    ASSERT_TRUE(more) << sync_error_code(more.error());
    if (!*more) break;
  }
  EXPECT_EQ(d.cell("SELECT status || ':' || last_error FROM cloud_sync_outbox WHERE entity_id = '" + large + "'"),
            "dead:payload_too_large");
  EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_outbox WHERE entity_id = '" + small + "'"), "0");
  auto key = core::domain::DomainEntityKey::make(core::domain::DomainEntityType::ApiRequest, ws_, large);
  // The request lives in a collection, so the key names it as parent before the snapshot is read.
  key.parent_entity_id = collection->id;
  auto snapshot = d.bus().read_domain_snapshot(key);
  ASSERT_TRUE(snapshot);
  auto canonical = canonical_snapshot_intent(*snapshot);
  ASSERT_TRUE(canonical && canonical->canonical_payload_json);
  // The refused intent stays in the outbox as dead, which is why its stored payload can still be
  // read after the pushes.
  auto row = d.repo().db().query_one("SELECT canonical_payload_json AS p FROM cloud_sync_outbox WHERE entity_id = ?1",
                                     {large});
  ASSERT_TRUE(row && *row);
  auto stored = (*row)->text("p");
  ASSERT_TRUE(stored);
  // Compares inside EXPECT_TRUE on purpose: EXPECT_EQ would print both very large texts on a
  // mismatch.
  EXPECT_TRUE(*stored == *canonical->canonical_payload_json);
}

TEST_F(PushOutcomeTest, ASecretValueIsRefusedAndAChangedAccountLeasesNothing) {
  Device& d = device();
  // A plain variable whose stored payload somehow carries a secret value never leaves.
  d.exec("UPDATE cloud_sync_outbox SET canonical_payload_json = json_set(canonical_payload_json, '$.isSecret', "
         "json('true'))"
         " WHERE entity_id = (SELECT id FROM workspace_variables WHERE key = 'alpha')");
  // A refused intent does not fail the batch: the call still answers true and beta is sent.
  ASSERT_TRUE(*push::push_one_batch(d.pass(), d.account(), d.binding(ws_)));
  // Only alpha is left, since beta was applied and removed. The refusal counts as an attempt,
  // hence the 1.
  EXPECT_EQ(intents(), "dead:sensitive_variable_payload:1");
  EXPECT_EQ(d.cell("SELECT count(*) FROM cloud_sync_diagnostics WHERE category = 'dead_letter'"), "1");
  for (const auto& r : server_->requests())
    if (r.target.find("/push") != std::string::npos) EXPECT_EQ(r.body.find("alpha"), std::string::npos);

  Device& e = device();
  // The account is captured before the session is bumped, so the push gets a context that no
  // longer matches the session.
  const SyncAccountContext before = e.account();
  e.session().bump();
  auto changed = push::push_one_batch(e.pass(), before, e.binding(ws_));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), SyncError::AccountChanged);
  // The change is noticed before anything is leased: both intents keep status, error and count,
  // and no attempt row is written.
  EXPECT_EQ(intents(), "pending:NULL:0 pending:NULL:0");
  EXPECT_EQ(e.cell("SELECT count(*) FROM cloud_sync_attempts"), "0");
}

}  // namespace
}  // namespace ostrel::sync::testing
