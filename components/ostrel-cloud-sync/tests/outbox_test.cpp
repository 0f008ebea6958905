/*
 * Checks how queued sync intents are stored, picked for sending and marked after a push, by
 * calling SyncRepository on a test database and reading the rows back as text. The fixture binds
 * workspace w1 for account A and gives it a small tree of collection, folders and requests. Tests
 * that need an exact queue write rows with intent(), which bypasses the enqueue rules, change them
 * with exec(), and read the selection through due(). Steps inside one test build on the rows left
 * by the steps before them, so their order matters. The retry test needs no database and checks
 * pure time arithmetic.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

// w1 bound for account A to cloud-w1-A, with collection c1 holding the folder chain
// fa (root) > fb > fc, request r1 in fc and request r0 at the collection's root; w2 holds
// the folder cycle x1 <-> x2.
class SyncOutboxTest : public SyncStoreTest {
 protected:
  // The folder and request rows matter as much as the intents: the depth of a folder and the
  // subtree under a deleted one are worked out from these tables. r1 sits three folders deep and
  // r0 directly in the collection, so a test can block one and leave the other free.
  void SetUp() override {
    SyncStoreTest::SetUp();
    bind("A", "w1");
    exec("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES"
         " ('c1', 'w1', 'C', 't', 't');"
         "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at,"
         " updated_at) VALUES ('fa', 'w1', 'c1', NULL, 'A', 't', 't'), ('fb', 'w1', 'c1', 'fa', 'B', 't', 't'),"
         " ('fc', 'w1', 'c1', 'fb', 'C', 't', 't');"
         "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at,"
         " updated_at) VALUES ('r1', 'w1', 'R', 'c1', 'fc', 'GET', 'u', 't', 't'),"
         " ('r0', 'w1', 'R', 'c1', NULL, 'GET', 'u', 't', 't');");
  }

  // An intent row written directly: type, id, parent, operation, status, created_at.
  void intent(std::string_view type, std::string_view id, std::string_view parent, std::string_view op,
              std::string_view status = "pending", std::string_view created = "t", std::string_view next_attempt = "") {
    // An upsert row carries a payload and no deletion time, a delete row a deletion time and no
    // payload.
    const bool upsert = op == "upsert";
    // An empty argument becomes SQL NULL, so a workspace intent gets no parent and the default
    // next_attempt puts no wait on the row. Values are quoted without escaping, so they must not
    // contain a single quote.
    auto q = [](std::string_view v) { return v.empty() ? std::string("NULL") : "'" + std::string(v) + "'"; };
    // The operation id is derived from the entity id, as in 'op-r1', which keeps it distinct
    // between entities in one test. Columns not listed here, such as the attempt count and the
    // lease, take their table defaults.
    exec("INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
         " operation_id, parent_entity_id, operation, canonical_payload_json, deleted_at, content_revision, status,"
         " next_attempt_at, created_at, updated_at) VALUES ('A', 'w1', 'cloud-w1-A', " +
         q(type) + ", " + q(id) + ", 'op-" + std::string(id) + "', " + q(parent) + ", " + q(op) + ", " +
         (upsert ? "'{}', NULL" : "NULL, 'd'") + ", 1, " + q(status) + ", " + q(next_attempt) + ", " + q(created) +
         ", 't')");
  }

  // Returns the due entity ids in sending order, with '-' appended to deletes, so a single vector
  // comparison checks selection, order and operation together. The check is an EXPECT because a
  // fatal ASSERT cannot be used in a function that returns a value; a failed query is reported and
  // yields an empty list.
  std::vector<std::string> due(std::int64_t limit = 100) {
    auto rows = repo_->due_outbox("A", "cloud-w1-A", kNow, limit);
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& e : *rows) ids.push_back(e.entity_id + (e.operation == "delete" ? "-" : ""));
    }
    return ids;
  }
};

using Ids = std::vector<std::string>;

// Follows one row for entity v1 through five enqueues. A call whose revision is at least the
// stored one takes the row over and resets its sending state; a lower revision must leave every
// checked column as it was.
TEST_F(SyncOutboxTest, EnqueueReplacesOnlyWithANewerOrEqualRevision) {
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  // Entity and account stay fixed while the operation id changes, so the id found in the row tells
  // which call last won.
  auto enqueue = [&](std::string_view op, std::int64_t revision) {
    OutboxIntent i{std::string(op), std::string("w1"), SyncOperation::Upsert, std::string(R"({"k":1})"), {}};
    ASSERT_TRUE(SyncRepository::enqueue_intent_on(**conn, "A", "w1", "cloud-w1-A", SyncEntityType::WorkspaceVariable,
                                                  "v1", i, revision, kNow));
  };
  // Joins seven columns into one string, so each step also notices a column that changed when it
  // should have stayed.
  const std::string row_sql =
      "SELECT operation_id || '|' || base_version || '|' || status || '|' || attempt_count || '|' ||"
      " ifnull(lease_owner, '-') || '|' || ifnull(last_error, '-') || '|' || content_revision"
      " FROM cloud_sync_outbox WHERE entity_id = 'v1'";

  enqueue("op1", 2);
  EXPECT_EQ(cell(row_sql), "op1|0|pending|0|-|-|2");  // no entity state: base version 0
  // The server version appears only after op1 was queued with base version 0, so the next enqueue
  // has to pick up 5 even though the content revision stays at 2.
  exec("INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
       " server_version, updated_at) VALUES ('A', 'cloud-w1-A', 'workspaceVariable', 'v1', 5, 't')");
  enqueue("op2", 2);  // equal revision replaces
  EXPECT_EQ(cell(row_sql), "op2|5|pending|0|-|-|2");
  // Makes the row look claimed by a running push, and lowers the known server version below the
  // base version of 5 already stored.
  exec("UPDATE cloud_sync_entity_state SET server_version = 3;"
       "UPDATE cloud_sync_outbox SET status = 'in_flight', attempt_count = 4, lease_owner = 'run', last_error = 'e'");
  enqueue("op3", 3);  // drops the lease, keeps the higher base version
  EXPECT_EQ(cell(row_sql), "op3|5|pending|0|-|-|3");
  exec("UPDATE cloud_sync_outbox SET status = 'dead', attempt_count = 2, last_error = 'e'");
  enqueue("op4", 1);  // older revision: nothing changes, no error
  EXPECT_EQ(cell(row_sql), "op3|5|dead|2|-|e|3");
  // Revision 4 is above the stored 3, so a dead row becomes pending again with its attempts and
  // error cleared.
  enqueue("op5", 4);
  EXPECT_EQ(cell(row_sql), "op5|5|pending|0|-|-|4");
}

// The rows go in out of order on purpose: the request first and the workspace after its folders,
// so insertion order cannot produce the expected result.
TEST_F(SyncOutboxTest, DueOrderSendsParentsFirstAndDeletesChildrenFirst) {
  intent("apiRequest", "r1", "fc", "upsert");
  intent("apiFolder", "fc", "fb", "upsert");
  intent("apiFolder", "fa", "c1", "upsert");
  intent("apiFolder", "fb", "fa", "upsert");
  intent("apiCollection", "c1", "w1", "upsert", "uncertain");
  intent("workspace", "w1", "", "upsert", "pending", "t", std::string(kNowText));  // due at exactly now
  intent("workspaceVariable", "v2", "w1", "upsert", "pending", "t2");
  intent("workspaceVariable", "v1", "w1", "upsert", "pending", "t2");
  intent("workspaceVariable", "v0", "w1", "upsert", "pending", "t3");
  intent("workspaceVariable", "later", "w1", "upsert", "pending", "t", "2099-01-01T00:00:00+00:00");
  intent("workspaceVariable", "gone", "w1", "upsert", "in_flight");
  // Parents come before children and folders follow their depth: fa, fb, fc. The variables v1 and
  // v2 share t2 and fall back to id order, while v0 has the smallest id but comes last of the
  // three because it was created at t3. The uncertain collection is still due; the row with a
  // future attempt time and the one in flight are left out.
  EXPECT_EQ(due(), (Ids{"w1", "c1", "v1", "v2", "v0", "fa", "fb", "fc", "r1"}));
  // The limit cuts the list after sorting, so a small batch still starts with the topmost parents.
  EXPECT_EQ(due(2), (Ids{"w1", "c1"}));
  EXPECT_EQ(due(0), Ids{});

  exec("DELETE FROM cloud_sync_outbox");
  intent("apiCollection", "c1", "w1", "delete");
  intent("apiFolder", "fa", "c1", "delete");
  intent("apiFolder", "fc", "fb", "delete");
  intent("apiFolder", "fb", "fa", "delete");
  intent("apiRequest", "r0", "c1", "delete");
  intent("workspace", "w1", "", "upsert");
  // Deletes run the other way: the request first, then the folders from the deepest up, fc, fb,
  // fa, and the collection last. The workspace upsert in the same queue does not hold back the
  // request delete.
  EXPECT_EQ(due(), (Ids{"r0-", "w1", "fc-", "fb-", "fa-", "c1-"}));

  exec("DELETE FROM cloud_sync_workspace_ownership");  // not the owner's binding: nothing is due
  EXPECT_EQ(due(), Ids{});
}

// A dead intent holds back everything beneath its entity. A conflict holds back its own entity,
// and also the subtree when the remote side deleted it, because the children would have no parent
// there.
TEST_F(SyncOutboxTest, DeadParentsAndConflictsHoldBackTheirDependants) {
  struct Case {
    std::string name;
    std::string setup;  // SQL run after the common intents
    Ids expected;
  };
  const std::string dead = "UPDATE cloud_sync_outbox SET status = 'dead' WHERE entity_id = ";
  // Ends before the values that differ by case: entity type, id, server version, sync status,
  // remote operation and update time.
  const std::string conflict =
      "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
      " sync_status, conflict_remote_operation, updated_at) VALUES ('A', 'cloud-w1-A', ";
  // The full list in the first case shows the levels: the workspace, its direct children in id
  // order, then ev1, fa and s1, then the deeper folders, and the requests last. With fb dead, fb,
  // fc and r1 disappear, but r0 stays because it hangs directly on the collection. An upsert
  // conflict on c1 removes c1 alone, while a delete conflict on it also removes the folders and
  // both requests.
  const std::vector<Case> cases = {
      {"nothing blocks", "", {"w1", "c1", "e1", "t1", "v1", "ev1", "fa", "s1", "fb", "fc", "r0", "r1"}},
      {"dead workspace", dead + "'w1'", {}},
      {"dead folder holds its subtree", dead + "'fb'", {"w1", "c1", "e1", "t1", "v1", "ev1", "fa", "s1", "r0"}},
      {"dead collection", dead + "'c1'", {"w1", "e1", "t1", "v1", "ev1", "s1"}},
      {"dead environment", dead + "'e1'", {"w1", "c1", "t1", "v1", "fa", "s1", "fb", "fc", "r0", "r1"}},
      {"dead task", dead + "'t1'", {"w1", "c1", "e1", "v1", "ev1", "fa", "fb", "fc", "r0", "r1"}},
      {"dead variable blocks nothing",
       dead + "'v1'",
       {"w1", "c1", "e1", "t1", "ev1", "fa", "s1", "fb", "fc", "r0", "r1"}},
      {"upsert conflict blocks its own entity",
       conflict + "'apiCollection', 'c1', 1, 'conflict', 'upsert', 't')",
       {"w1", "e1", "t1", "v1", "ev1", "fa", "s1", "fb", "fc", "r0", "r1"}},
      {"deleted collection",
       conflict + "'apiCollection', 'c1', 1, 'conflict', 'delete', 't')",
       {"w1", "e1", "t1", "v1", "ev1", "s1"}},
      {"deleted folder",
       conflict + "'apiFolder', 'fb', 1, 'conflict', 'delete', 't')",
       {"w1", "c1", "e1", "t1", "v1", "ev1", "fa", "s1", "r0"}},
      {"deleted task",
       conflict + "'sshTask', 't1', 1, 'conflict', 'delete', 't')",
       {"w1", "c1", "e1", "v1", "ev1", "fa", "fb", "fc", "r0", "r1"}},
      {"synced state blocks nothing",
       conflict + "'apiFolder', 'fb', 1, 'synced', NULL, 't')",
       {"w1", "c1", "e1", "t1", "v1", "ev1", "fa", "s1", "fb", "fc", "r0", "r1"}},
  };
  for (const auto& c : cases) {
    // Both tables are emptied so that no dead status or conflict carries over from the case
    // before.
    exec("DELETE FROM cloud_sync_outbox; DELETE FROM cloud_sync_entity_state");
    intent("workspace", "w1", "", "upsert");
    intent("apiCollection", "c1", "w1", "upsert");
    intent("apiFolder", "fa", "c1", "upsert");
    intent("apiFolder", "fb", "fa", "upsert");
    intent("apiFolder", "fc", "fb", "upsert");
    intent("apiRequest", "r1", "fc", "upsert");
    intent("apiRequest", "r0", "c1", "upsert");
    intent("workspaceEnvironment", "e1", "w1", "upsert");
    intent("workspaceEnvironmentVariable", "ev1", "e1", "upsert");
    intent("workspaceVariable", "v1", "w1", "upsert");
    intent("sshTask", "t1", "w1", "upsert");
    intent("sshTaskStep", "s1", "t1", "upsert");
    // Runs after the inserts because the dead cases are UPDATE statements and need an existing row
    // to match.
    if (!c.setup.empty()) exec(c.setup);
    EXPECT_EQ(due(), c.expected) << c.name;
  }
}

// A walk up or down the folder tree must end even when the parent links form a loop, and folders
// outside the loop must still be sent.
TEST_F(SyncOutboxTest, FolderCyclesEndTheWalksAndCountAsDepthZero) {
  // Cycles are refused by a trigger today; files written before it may still hold them.
  exec("DROP TRIGGER trg_api_collection_folders_no_cycle_update");
  // x2 goes in under x1 while x1 is still a root, and the UPDATE then closes the loop, which is
  // why the update trigger has to be dropped first.
  exec("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES"
       " ('c2', 'w1', 'C', 't', 't');"
       "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at,"
       " updated_at) VALUES ('x1', 'w1', 'c2', NULL, 'X', 't', 't'), ('x2', 'w1', 'c2', 'x1', 'Y', 't', 't');"
       "UPDATE api_collection_folders SET parent_folder_id = 'x2' WHERE id = 'x1';");
  intent("apiFolder", "x1", "x2", "upsert", "dead");
  intent("apiFolder", "x2", "x1", "upsert");
  intent("apiFolder", "fb", "fa", "upsert");
  intent("apiRequest", "r9", "x2", "upsert");
  // With x1 dead, x2 below it and r9 below x2 are both held back. Only fb is left, since its chain
  // through fa to c1 never touches the loop.
  EXPECT_EQ(due(), (Ids{"fb"}));
  // Switches from a dead intent to a remote deletion of x2. As x1 is also a child of x2, the loop
  // puts both folders in the deleted tree.
  exec("UPDATE cloud_sync_outbox SET status = 'pending' WHERE entity_id = 'x1';"
       "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " sync_status, conflict_remote_operation, updated_at)"
       " VALUES ('A', 'cloud-w1-A', 'apiFolder', 'x2', 1, 'conflict', 'delete', 't')");
  EXPECT_EQ(due(), (Ids{"fb", "r9"}));  // no request row r9 lies in the deleted tree
  exec("DELETE FROM cloud_sync_entity_state");
  // Depth 0 places x1 and x2 ahead of fb, which lies one level below the root folder fa.
  EXPECT_EQ(due(), (Ids{"x1", "x2", "fb", "r9"}));  // cyclic folders have depth 0
}

// The delay is one second doubled per attempt, plus a jitter taken from the operation id, so the
// same operation gets the same delay each time.
TEST(SyncRetry, BackoffDoublesUpToEightAttemptsWithAStableJitter) {
  struct Case {
    std::int64_t attempts;
    std::string operation_id;
    std::int64_t delay_ms;
  };
  // The hash is ((97 * 31) + 98) * 31 + 99 = 96354 for the characters of abc, and the jitter
  // equals its last three digits.
  EXPECT_EQ(retry_jitter_millis("abc"), 354);  // hash 96354
  // Three attempts give 8000 + 354 ms. The exponent stops at 8, so 8 and 20 attempts both give
  // 256000 + 354 ms, and a negative count is treated as 0.
  for (const Case& c : std::vector<Case>{{0, "abc", 1354},
                                         {3, "abc", 8354},
                                         {8, "abc", 256354},
                                         {20, "abc", 256354},
                                         {-4, "abc", 1354},
                                         {1, "", 2000}}) {
    // Starting at 900 ms into a second makes the sum carry over: 1000.900 s plus 1.354 s is
    // 1002.254 s. The difference is then 2000 ms plus 254 - 900, which is 1354 ms again; the cast
    // keeps that negative part in signed 64-bit arithmetic.
    const auto at = retry_time({1'000, 900'000'000}, c.attempts, c.operation_id);
    EXPECT_EQ((at.seconds - 1'000) * 1000 + (static_cast<std::int64_t>(at.nanos) - 900'000'000) / 1'000'000, c.delay_ms)
        << c.attempts << " " << c.operation_id;
  }
}

// Drives two intents through the possible ends of a push and checks after each one that the outbox
// row and its attempt row agree.
TEST_F(SyncOutboxTest, PushOutcomesMarkIntentsAttemptsAndDiagnostics) {
  intent("apiCollection", "abc", "w1", "upsert", "in_flight");
  intent("apiFolder", "fa", "abc", "upsert", "in_flight");
  // Operation ids are set to the entity ids so that the jitter is predictable, 354 ms for abc and
  // 259 ms for fa, and so that the attempt rows below join to their intents.
  exec("UPDATE cloud_sync_outbox SET operation_id = entity_id, attempt_count = 3, lease_owner = 'run';"
       "INSERT INTO cloud_sync_attempts (account_id, cloud_workspace_id, operation_id, entity_type, entity_id,"
       " base_version, status, lease_owner, started_at, lease_expires_at) VALUES"
       " ('A', 'cloud-w1-A', 'abc', 'apiCollection', 'abc', 0, 'in_flight', 'run', 't', 't'),"
       " ('A', 'cloud-w1-A', 'fa', 'apiFolder', 'fa', 0, 'in_flight', 'run', 't', 't')");
  // Reads the queue again on each call, so the marking methods get the current attempt counts; the
  // order by entity id makes index 0 abc.
  auto entries = [&] {
    auto rows = repo_->db().query(
        "SELECT account_id, operation_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
        " parent_entity_id, operation, base_version, payload_schema_version, canonical_payload_json, deleted_at,"
        " content_revision, status, attempt_count, last_error FROM cloud_sync_outbox ORDER BY entity_id");
    std::vector<OutboxEntry> out;
    for (const auto& r : *rows) out.push_back(*OutboxEntry::from_row(r));
    return out;
  };
  // Per intent this prints the outbox status, attempts, next attempt, error and lease owner,
  // followed by the status and error of the attempt row.
  const std::string state =
      "SELECT group_concat(o.entity_id || ':' || o.status || ':' || o.attempt_count || ':' ||"
      " ifnull(o.next_attempt_at, '-') || ':' || ifnull(o.last_error, '-') || ':' || ifnull(o.lease_owner, '-') ||"
      " ':' || a.status || ':' || ifnull(a.error_code, '-'), ' ') FROM (SELECT * FROM cloud_sync_outbox"
      " ORDER BY entity_id) o JOIN cloud_sync_attempts a ON a.operation_id = o.operation_id";

  // Kept as a snapshot that still says in_flight, so the repeated call below hands over an
  // outdated entry.
  auto first = entries();
  ASSERT_TRUE(repo_->mark_uncertain({first[0]}, kNow));
  ASSERT_TRUE(repo_->mark_uncertain({first[0]}, kNow));  // no longer in flight: only the attempt row
  // The repeated call must not count a second attempt: abc goes from 3 to 4 once. An unknown
  // result waits a plain 5 seconds, where the backoff for 3 attempts would have given 8.354.
  EXPECT_EQ(cell(state), "abc:uncertain:4:2027-01-15T08:00:05+00:00:result_unknown:-:uncertain:result_unknown "
                         "fa:in_flight:3:-:-:run:in_flight:-");

  ASSERT_TRUE(repo_->mark_not_sent(entries(), "rate_limited", true, kNow));
  // The delay uses the attempt count from before this failure: abc had 4, so 16 s + 354 ms, and fa
  // had 3, so 8 s + 259 ms. Both counts then go up by one.
  EXPECT_EQ(cell(state), "abc:pending:5:2027-01-15T08:00:16.354+00:00:rate_limited:-:failed:rate_limited "
                         "fa:pending:4:2027-01-15T08:00:08.259+00:00:rate_limited:-:failed:rate_limited");

  ASSERT_TRUE(repo_->release_batch_for_attention(entries(), "payload_too_large", kNow));
  // Releasing for attention clears the next attempt time and leaves the counts at 5 and 4, so it
  // does not use up an attempt.
  EXPECT_EQ(cell(state), "abc:pending:5:-:payload_too_large:-:failed:payload_too_large "
                         "fa:pending:4:-:payload_too_large:-:failed:payload_too_large");

  // An operation id that is not in the batch gives false rather than an error and changes nothing;
  // the later count of 6 for abc shows that only the second call was recorded.
  auto absent = repo_->mark_batch_permanent_failure(entries(), "nope", "bad", kNow);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto marked = repo_->mark_batch_permanent_failure(entries(), "fa", "validation_failed", kNow);
  ASSERT_TRUE(marked && *marked);
  // Only the failing operation dies. The rest of the batch returns to pending without delay or
  // error on the intent, and its attempt row records batch_rolled_back.
  EXPECT_EQ(cell(state),
            "abc:pending:6:-:-:-:failed:batch_rolled_back fa:dead:5:-:validation_failed:-:failed:validation_failed");
  EXPECT_EQ(due(), Ids{"abc"});  // a dead folder holds back nothing above it

  // With the retry flag false the same method gives up at once: the intent is dead and has no next
  // attempt.
  ASSERT_TRUE(repo_->mark_not_sent({entries()[0]}, "forbidden", false, kNow));
  EXPECT_EQ(cell("SELECT status || ':' || ifnull(next_attempt_at, '-') FROM cloud_sync_outbox WHERE entity_id = 'abc'"),
            "dead:-");
  // Each entry of a retryable or final failure leaves one event. The uncertain result and the
  // release for attention leave none.
  EXPECT_EQ(cell("SELECT group_concat(source || ':' || category || ':' || error_code || ':' || entity_id, ' ')"
                 " FROM (SELECT * FROM cloud_sync_diagnostics ORDER BY id)"),
            "domain:retryable:rate_limited:abc domain:retryable:rate_limited:fa "
            "domain:retryable:batch_rolled_back:abc domain:dead_letter:validation_failed:fa "
            "domain:dead_letter:forbidden:abc");
}

TEST_F(SyncOutboxTest, DiagnosticsKeepTheNewest200EventsPerAccount) {
  // All inserts share one transaction, and the trim has to work on rows that are not committed
  // yet.
  auto tx = repo_->db().begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 201; ++i) {
    // Later insertions carry older times: the trim follows insertion order.
    ASSERT_TRUE(SyncRepository::record_diagnostic_on(**tx, "A", std::nullopt, "retryable", "e" + std::to_string(i),
                                                     std::nullopt, std::nullopt, std::to_string(1000 - i)));
    // Writes for B alternate with those for A, so a limit counted over both accounts would drop
    // events that must stay.
    ASSERT_TRUE(SyncRepository::record_diagnostic_on(**tx, "B", std::nullopt, "retryable", "x", std::nullopt,
                                                     std::nullopt, "t"));
  }
  // A category outside the accepted ones fails with StorageFailed, yet the transaction can still
  // commit the events recorded before it.
  auto refused =
      SyncRepository::record_diagnostic_on(**tx, "A", std::nullopt, "warning", "e", std::nullopt, std::nullopt, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::StorageFailed);
  ASSERT_TRUE(tx->commit());
  // e1 to e200 must remain. Without e1 that is 199 rows, and the smallest as text is e10, not e2;
  // a surviving e0 would change both numbers.
  EXPECT_EQ(cell("SELECT count(*) || ':' || min(error_code) FROM cloud_sync_diagnostics WHERE account_id = 'A'"
                 " AND error_code <> 'e1'"),
            "199:e10");
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_diagnostics WHERE account_id = 'A' AND error_code = 'e0'"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_diagnostics WHERE account_id = 'B'"), "200");

  // This path stores the source as local, whereas the push outcomes above are stored as domain,
  // and it can name a phase without naming an entity.
  ASSERT_TRUE(repo_->record_local_diagnostic("B", std::string("cloud-w1-A"), "permanent", "cloud_sync_not_found",
                                             SyncPhase::Snapshot, kNow));
  EXPECT_EQ(cell("SELECT source || ':' || phase || ':' || occurred_at || ':' || ifnull(entity_id, '-')"
                 " FROM cloud_sync_diagnostics ORDER BY id DESC LIMIT 1"),
            "local:snapshot:" + std::string(kNowText) + ":-");
}

// Guards the speed of the selection, which the result-based tests cannot see: a query that stops
// using the index would still return the right rows.
TEST_F(SyncOutboxTest, DueSelectionReadsTheOutboxThroughItsIndexes) {
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  exec("ANALYZE");
  // EXPLAIN QUERY PLAN lists the access steps without running the selection. The SQL comes from
  // the repository's own function, so the plan belongs to that text and not to a copy.
  auto plan = (*conn)->query("EXPLAIN QUERY PLAN " + std::string(detail::due_outbox_sql()),
                             {"A", "cloud-w1-A", std::string(kNowText), 50});
  ASSERT_TRUE(plan) << plan.error().message();
  std::string text;
  for (const auto& row : *plan) text += *row.text("detail") + "\n";
  // The candidates and the dead set are both searched through the due index; the outbox
  // table itself is never scanned (the remaining scans are over those small sets).
  EXPECT_NE(text.find("SEARCH x USING INDEX idx_ostrel_sync_outbox_due (account_id=? AND cloud_workspace_id=? AND"
                      " status=?)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SEARCH d USING INDEX idx_ostrel_sync_outbox_due (account_id=? AND cloud_workspace_id=? AND"
                      " status=?)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("SCAN cloud_sync_outbox"), std::string::npos) << text;
}

// Only dead intents are listed, oldest first, so the pending r0 is absent although it was created
// at t0.
TEST_F(SyncOutboxTest, DeadLettersCarryTheEntityNames) {
  exec("UPDATE api_collection_folders SET deleted_at = 't' WHERE id = 'fb'");  // soft-deleted still named
  intent("apiFolder", "fb", "fa", "upsert", "dead", "t1");
  intent("apiRequest", "r1", "fc", "upsert", "dead", "t0");
  intent("workspace", "w1", "", "upsert", "dead", "t1");
  intent("sshTask", "nowhere", "w1", "upsert", "dead", "t2");
  intent("apiRequest", "r0", "c1", "upsert", "pending", "t0");
  exec("UPDATE cloud_sync_outbox SET last_error = 'validation_failed' WHERE entity_id = 'r1'");
  auto letters = repo_->dead_letters("A", "w1");
  ASSERT_TRUE(letters);
  std::vector<std::string> seen;
  for (const auto& d : *letters) seen.push_back(d.entity_id + ":" + d.entity_name.value_or("-") + ":" + d.error_code);
  // An intent without a recorded error reports cloud_sync_permanent_failure, and an entity with no
  // local row is still listed, without a name. fb and w1 share t1 and come out in id order.
  EXPECT_EQ(seen, (std::vector<std::string>{"r1:R:validation_failed", "fb:B:cloud_sync_permanent_failure",
                                            "w1:One:cloud_sync_permanent_failure",
                                            "nowhere:-:cloud_sync_permanent_failure"}));
  // Without the ownership row the call still succeeds but returns an empty list, although the dead
  // intents remain in the table.
  exec("DELETE FROM cloud_sync_workspace_ownership");
  letters = repo_->dead_letters("A", "w1");
  ASSERT_TRUE(letters);
  EXPECT_TRUE(letters->empty());
}

}  // namespace
}  // namespace ostrel::sync
