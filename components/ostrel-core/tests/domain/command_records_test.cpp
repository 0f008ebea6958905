/*
 * Covers the records that travel with a domain command: entity keys, command contexts, mutations,
 * and the pages of external changes to apply. A context supplies the origin of a mutation, and a
 * key says which entity it concerns and under which parent. ExternalMaterialization::record() then
 * sorts each outcome into a list of mutations and a list of materialized keys.
 */
#include <gtest/gtest.h>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/id.hpp"

namespace ostrel::core::domain {
namespace {

TEST(DomainRecordsEntityKey, KeepsTextsAsGivenAndReplacesParent) {
  DomainEntityKey empty = DomainEntityKey::make(DomainEntityType::Workspace, "", "");
  EXPECT_EQ(empty.workspace_id, "");
  EXPECT_EQ(empty.entity_id, "");
  EXPECT_FALSE(empty.parent_entity_id.has_value());

  // Texts are kept with their blanks, and a second parent replaces the first instead of adding to
  // it.
  DomainEntityKey key = DomainEntityKey::make(DomainEntityType::ApiRequest, " ws ", "req")
                            .with_parent_entity_id("folder-a")
                            .with_parent_entity_id("folder-b");
  EXPECT_EQ(key.entity_type, DomainEntityType::ApiRequest);
  EXPECT_EQ(key.workspace_id, " ws ");
  EXPECT_EQ(key.entity_id, "req");
  EXPECT_EQ(key.parent_entity_id, "folder-b");

  // An empty parent is still a parent: it must stay distinct from having none.
  DomainEntityKey with_empty_parent =
      DomainEntityKey::make(DomainEntityType::SshTaskStep, "ws", "s").with_parent_entity_id("");
  ASSERT_TRUE(with_empty_parent.parent_entity_id.has_value());
  EXPECT_EQ(*with_empty_parent.parent_entity_id, "");
}

TEST(DomainRecordsEntityType, FixedOrderAndParentColumn) {
  // The loop ties each enumerator's value to its place in the array, so inserting or moving a type
  // in just one of them fails here.
  ASSERT_EQ(all_domain_entity_types.size(), 10u);
  for (std::size_t i = 0; i < all_domain_entity_types.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(all_domain_entity_types[i]), i);
  EXPECT_TRUE(has_parent_entity(DomainEntityType::WorkspaceEnvironmentVariable));
  EXPECT_TRUE(has_parent_entity(DomainEntityType::ApiFolder));
  EXPECT_TRUE(has_parent_entity(DomainEntityType::ApiRequest));
  EXPECT_TRUE(has_parent_entity(DomainEntityType::SshTaskStep));
  EXPECT_FALSE(has_parent_entity(DomainEntityType::Workspace));
  EXPECT_FALSE(has_parent_entity(DomainEntityType::Connection));
  EXPECT_FALSE(has_parent_entity(DomainEntityType::SshTask));
}

TEST(DomainRecordsCommandContext, LocalContextsHaveFreshIdsAndLocalOrigin) {
  CommandContext a = CommandContext::local("api.collection.create");
  CommandContext b = CommandContext::local("api.collection.create");
  EXPECT_EQ(a.origin, CommandOrigin::Local);
  EXPECT_EQ(a.actor, "api.collection.create");
  // Two contexts for the same actor still need separate ids, because the id marks the single
  // command and not its kind.
  EXPECT_NE(a.command_id, b.command_id);
  EXPECT_EQ(id::uuid_version(a.command_id), 7);
  EXPECT_EQ(CommandContext::external("ostrel.sync.pull").origin, CommandOrigin::External);
}

TEST(DomainRecordsMutation, ParentSetOnMutationEqualsParentSetOnKey) {
  CommandContext ctx = CommandContext::external("ostrel.sync.pull");
  DomainMutation built = make_mutation(ctx, DomainEntityType::ApiFolder, DomainOperation::Delete, "ws", "f2", "f1", 4);
  // The parent can be passed to make_mutation(), set on the finished mutation or set on the key
  // beforehand; all three must compare equal, with the origin taken from the context in the first
  // two.
  DomainMutation later =
      make_mutation(ctx, DomainEntityType::ApiFolder, DomainOperation::Delete, "ws", "f2", std::nullopt, 4)
          .with_parent_entity_id("f1");
  DomainMutation from_key{DomainEntityKey::make(DomainEntityType::ApiFolder, "ws", "f2").with_parent_entity_id("f1"), 4,
                          DomainOperation::Delete, CommandOrigin::External};
  EXPECT_EQ(built, later);
  EXPECT_EQ(built, from_key);
  EXPECT_FALSE(make_mutation(ctx, DomainEntityType::Workspace, DomainOperation::Upsert, "ws", "ws", std::nullopt, 1)
                   .key.parent_entity_id.has_value());
}

TEST(DomainRecordsExternalMaterialization, RecordFoldsEachOutcome) {
  CommandContext ctx = CommandContext::external("ostrel.sync.pull");
  const DomainEntityKey key =
      DomainEntityKey::make(DomainEntityType::WorkspaceEnvironmentVariable, "ws", "ev").with_parent_entity_id("env");
  int builder_calls = 0;
  // Counts its calls so that the test can show that record() builds a mutation for a changed
  // outcome alone.
  auto builder = [&](std::int64_t revision) {
    ++builder_calls;
    return make_mutation(ctx, key.entity_type, DomainOperation::Upsert, key.workspace_id, key.entity_id,
                         *key.parent_entity_id, revision);
  };

  std::vector<DomainMutation> mutations;
  std::vector<DomainEntityKey> materialized;
  // Skipped leaves both lists untouched. The lists are not cleared between the calls that follow,
  // so their sizes add up.
  ExternalMaterialization::record(ExternalMaterialization::skipped(), mutations, materialized, key, builder);
  EXPECT_TRUE(mutations.empty());
  EXPECT_TRUE(materialized.empty());
  EXPECT_EQ(builder_calls, 0);

  // Unchanged still counts as materialized: the key is recorded, but there is no mutation because
  // nothing was altered.
  ExternalMaterialization::record(ExternalMaterialization::unchanged(), mutations, materialized, key, builder);
  EXPECT_TRUE(mutations.empty());
  ASSERT_EQ(materialized.size(), 1u);
  EXPECT_EQ(materialized[0], key);
  EXPECT_EQ(builder_calls, 0);

  // Changed does both and hands its revision, 7, to the builder. The same key now appears twice in
  // materialized, so record() does not remove duplicates.
  ExternalMaterialization::record(ExternalMaterialization::changed(7), mutations, materialized, key, builder);
  EXPECT_EQ(builder_calls, 1);
  ASSERT_EQ(materialized.size(), 2u);
  ASSERT_EQ(mutations.size(), 1u);
  EXPECT_EQ(mutations[0].key, key);
  EXPECT_EQ(mutations[0].revision, 7);
  EXPECT_EQ(mutations[0].operation, DomainOperation::Upsert);
  EXPECT_EQ(mutations[0].origin, CommandOrigin::External);
}

TEST(DomainRecordsExternalApplyPage, DeepCopiesKeepKindOrderAndAbsentParents) {
  ExternalApplyPage empty;
  ExternalApplyPage empty_copy = empty.clone();
  EXPECT_TRUE(empty_copy.empty());
  EXPECT_EQ(empty_copy, empty);

  ExternalDelete del{DomainEntityKey::make(DomainEntityType::Connection, "ws", "c1"), "2024-05-01T10:00:00+00:00"};
  // A copy must keep an absent parent absent and not turn it into an empty text.
  ExternalDelete del_copy = del;
  EXPECT_FALSE(del_copy.key.parent_entity_id.has_value());

  ExternalApplyPage page;
  // Each entry holds either an upsert or a delete, and the page mixes both so that the clone has
  // to preserve which one it was.
  page.connections.push_back({del});
  page.ssh_tasks.push_back({ExternalSshTaskUpsert{"t1", "ws", "Deploy", "", 0, "a", "b"}});
  page.api_requests.push_back({ExternalDelete{
      DomainEntityKey::make(DomainEntityType::ApiRequest, "ws", "r").with_parent_entity_id("col"), "when"}});
  ExternalApplyPage copy = page.clone();
  page.connections[0].change = ExternalDelete{};  // the copy owns its own texts
  ASSERT_EQ(copy.connections.size(), 1u);
  // Asserted before use, as remove() gives a pointer that is dereferenced on the next line.
  ASSERT_NE(copy.connections[0].remove(), nullptr);
  EXPECT_EQ(copy.connections[0].remove()->key.entity_id, "c1");
  ASSERT_TRUE(copy.ssh_tasks[0].is_upsert());
  EXPECT_EQ(copy.ssh_tasks[0].upsert()->name, "Deploy");
  EXPECT_EQ(copy.api_requests[0].remove()->key.parent_entity_id, "col");
}

}  // namespace
}  // namespace ostrel::core::domain
