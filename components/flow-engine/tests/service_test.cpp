// Stored flow definitions: revisions, conflicts, list order, the inline-secret rule and
// the bundle operations on a caller's transaction.
#include <gtest/gtest.h>

#include "flow_store_support.hpp"

namespace ostrel::flow::testing {
namespace {

using core::ErrorKind;
using FlowDefinitionStoreTest = FlowStoreTest;

// An API action whose Authorization header is given by `value` (a JSON text).
std::string api_header_steps(std::string_view value) {
  // `value` is spliced in unquoted, so callers pass a complete JSON text with its own quotes:
  // R"("Bearer abc123")" becomes "value": "Bearer abc123". The tail then closes the header, the
  // headers array, the arguments, the action, the step and the step array, in that order.
  return R"([{"id": "call", "name": "Call", "timeoutMs": 1000, "kind": "action", "action": {"capability": "api",
      "resourceId": "req", "arguments": {"headers": [{"key": "Authorization", "value": )" +
         std::string(value) + "}]}}}]";
}
// Shared by the refused and the accepted definition in RefusesInlineSecrets, so only the header
// value differs between them.
constexpr std::string_view kTokenInput = R"([{"name": "token", "type": "string", "required": true, "secret": true}])";

TEST_F(FlowDefinitionStoreTest, SavesWithRevisionsAndRefusesStaleOnes) {
  FlowService flows = service();
  ASSERT_OK_AND_ASSIGN(auto empty, flows.list("ws"));
  EXPECT_TRUE(empty.empty());
  ASSERT_OK_AND_ASSIGN(auto no_summaries, flows.list_summaries("ws"));
  EXPECT_TRUE(no_summaries.empty());

  ASSERT_OK_AND_ASSIGN(FlowDefinition first, flows.save(definition("First")));
  advance(std::chrono::milliseconds(5));
  ASSERT_OK_AND_ASSIGN(FlowDefinition second, flows.save(definition("First")));
  EXPECT_FALSE(first.id.empty());
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(second.revision, 1);

  // An update at the current revision raises it, in the row and in its JSON alike.
  advance(std::chrono::milliseconds(5));
  // Only the name changes: `first` keeps its id and revision 1, which still match the row, so this
  // save is an update. The same object serves below as the stale copy, once the row is at 2.
  first.name = "First, renamed";
  ASSERT_OK_AND_ASSIGN(FlowDefinition updated, flows.save(first));
  EXPECT_EQ(updated.revision, 2);
  // Reads the row directly, so a revision column and a JSON revision that drift apart show up. The
  // time matches now_text() because the clock has not been advanced since the save.
  EXPECT_EQ(column("SELECT revision || '/' || json_extract(definition_json, '$.revision') || '/' || updated_at "
                   "FROM flow_definitions WHERE id = '" +
                   first.id + "'"),
            "2/2/" + now_text());
  ASSERT_OK_AND_ASSIGN(FlowDefinition read, flows.get("ws", first.id));
  EXPECT_EQ(read, updated);

  // The old revision again, an unknown id, the id under another workspace: conflicts.
  FlowDefinition unknown = definition("Ghost");
  // An id that has no row does not make save create one; only the service hands out ids for new
  // flows here.
  unknown.id = "0190c7f0-0000-7000-8000-000000000000";
  FlowDefinition elsewhere = updated;
  // Id and revision 2 are both current, so the workspace alone causes this conflict.
  elsewhere.workspace_id = "other";
  for (const FlowDefinition& stale : {first, unknown, elsewhere}) {
    auto result = flows.save(stale);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "FLOW_REVISION_CONFLICT");
    EXPECT_EQ(result.error().code(), "FLOW_REVISION_CONFLICT");
  }
  ASSERT_OK_AND_ASSIGN(read, flows.get("ws", first.id));
  EXPECT_EQ(read, updated);

  // Most recently saved first, in both lists; the summary reads the name in SQL.
  ASSERT_OK_AND_ASSIGN(auto listed, flows.list("ws"));
  ASSERT_EQ(listed.size(), 2u);
  // This flow was created before `second` but saved after it, so creation order would fail here.
  EXPECT_EQ(listed[0], updated);
  EXPECT_EQ(listed[1].id, second.id);
  ASSERT_OK_AND_ASSIGN(auto summaries, flows.list_summaries("ws"));
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0], (core::models::flow::FlowSummary{first.id, "ws", "First, renamed", 2}));
  EXPECT_EQ(summaries[1].id, second.id);
  ASSERT_OK_AND_ASSIGN(auto others, flows.list("other"));
  EXPECT_TRUE(others.empty());
}

TEST_F(FlowDefinitionStoreTest, ReadFailures) {
  FlowService flows = service();
  auto missing = flows.get("ws", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "flow");

  // The text is valid JSON but holds nothing except an id, so decoding it as a definition is what
  // fails. The values are positional and depend on the table's column order.
  exec("INSERT INTO flow_definitions VALUES ('bad', 'ws', 1, '{\"id\": \"bad\"}', 't')");
  auto bad = flows.get("ws", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serialization);
  // One unreadable row fails the whole list; it is not skipped.
  auto listed = flows.list("ws");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Serialization);
  // The summary parses no definition; a name that is not text is a column error.
  auto summary = flows.list_summaries("ws");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::Database);
}

TEST_F(FlowDefinitionStoreTest, RefusesInlineSecrets) {
  FlowService flows = service();
  auto literal = flows.save(definition("Literal", api_header_steps(R"("Bearer abc123")"), kTokenInput));
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().text(), "FLOW_INLINE_SECRET_NOT_ALLOWED");
  EXPECT_EQ(literal.error().code(), "VALIDATION_ERROR");
  // group_concat over no rows gives NULL, so nullopt shows that the refused save left the table
  // empty.
  EXPECT_EQ(column("SELECT group_concat(id) FROM flow_definitions"), std::nullopt);

  ASSERT_OK_AND_ASSIGN(FlowDefinition by_reference,
                       flows.save(definition("Ref", api_header_steps(R"("Bearer ${/inputs/token}")"), kTokenInput)));
  ASSERT_OK_AND_ASSIGN(FlowDefinition read, flows.get("ws", by_reference.id));
  EXPECT_EQ(read, by_reference);
}

TEST_F(FlowDefinitionStoreTest, DeletesOnlyAtTheCurrentRevision) {
  FlowService flows = service();
  ASSERT_OK_AND_ASSIGN(FlowDefinition saved, flows.save(definition("Doomed")));
  // Each tuple differs from the matching ("ws", saved.id, 1) in one part. An unknown id is a
  // conflict here, whereas get reports NotFound.
  for (auto [workspace, id, revision] :
       {std::tuple{"ws", saved.id, 2L}, std::tuple{"other", saved.id, 1L}, std::tuple{"ws", std::string("nope"), 1L}}) {
    auto deleted = flows.delete_at_revision(workspace, id, revision);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), "FLOW_REVISION_CONFLICT");
  }
  // Succeeding at revision 1 also shows that the three refused deletes left the row alone.
  ASSERT_OK(flows.delete_at_revision("ws", saved.id, 1));
  auto gone = flows.get("ws", saved.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
}

TEST_F(FlowDefinitionStoreTest, ExportsAndImportsOnTheCallersTransaction) {
  FlowService flows = service();
  // Import keeps the id and revision it is given, so the test sets both.
  FlowDefinition b = definition("B");
  b.id = "b-flow";
  b.revision = 1;
  FlowDefinition a = definition("A");
  a.id = "a-flow";
  a.revision = 1;
  FlowDefinition secret = definition("S", api_header_steps(R"("Bearer abc123")"), kTokenInput);
  secret.id = "s-flow";
  secret.revision = 1;
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db_->begin());
    // `b` goes in before `a`, yet the export returns `a` first, so the result does not follow
    // insertion order.
    ASSERT_OK(flows.import_definition_on(*tx, b));
    ASSERT_OK(flows.import_definition_on(*tx, a));
    auto refused = flows.import_definition_on(*tx, secret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "FLOW_INLINE_SECRET_NOT_ALLOWED");
    // The export runs on the same transaction and so sees its uncommitted rows. The refused import
    // neither added a row nor made the transaction unusable.
    ASSERT_OK_AND_ASSIGN(auto exported, flows.export_definitions_on(*tx, "ws"));
    EXPECT_EQ(exported, (std::vector<FlowDefinition>{a, b}));
    // Not committed: nothing is stored.
  }
  ASSERT_OK_AND_ASSIGN(auto none, flows.list("ws"));
  EXPECT_TRUE(none.empty());

  ASSERT_OK_AND_ASSIGN(auto tx, db_->begin());
  // The same id and revision can be imported again because the first transaction left no row
  // behind.
  ASSERT_OK(flows.import_definition_on(*tx, a));
  ASSERT_OK(tx.commit());
  ASSERT_OK_AND_ASSIGN(FlowDefinition read, flows.get("ws", "a-flow"));
  EXPECT_EQ(read, a);
  // Import stamps the row with the service's current time. The query needs no WHERE, as `a` is the
  // only row.
  EXPECT_EQ(column("SELECT updated_at FROM flow_definitions"), now_text());
}

}  // namespace
}  // namespace ostrel::flow::testing
