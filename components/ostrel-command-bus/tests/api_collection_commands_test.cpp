// Collection commands: create, rename and the soft delete of a whole tree, checked in the
// database file with their mutations and activity rows.
#include <algorithm>

#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"

namespace ostrel::bus::testing {
namespace {

using CollectionTest = ApiCommandTest;

// Runs collection commands on the fixture's bus and reads the effects back from the database and
// from the recording hook. A row's state is compared as one string of revision, sync state, place
// among siblings and live or deleted, with "-" for collections, which have no place. The failure
// helper turns a result into text: "ok" on success, otherwise the error code and message.
// Mutations are compared as a whole list, so an extra one or a changed order fails the test.
TEST_F(CollectionTest, CreateStoresTrimmedNameWithFirstRevision) {
  ASSERT_OK_AND_ASSIGN(auto c, bus::ApiCommands(*b).api_collection_create(main_id, "  Team API  "));
  // The outer spaces are gone from the returned name, and the activity details below must hold the
  // trimmed form too.
  EXPECT_EQ(c.name, "Team API");
  EXPECT_EQ(c.workspace_id, main_id);
  EXPECT_FALSE(c.description);
  EXPECT_EQ(c.created_at, c.updated_at);
  EXPECT_EQ(state("api_collections", c.id), "1|local|-|live");
  // COALESCE turns a stored NULL into visible text, which tells it apart from an empty string.
  EXPECT_EQ(text("SELECT COALESCE(description, '<null>') FROM api_collections WHERE id = ?1", {Param(c.id)}), "<null>");
  EXPECT_EQ(activity("api.collection.create"), main_id + "|" + c.id + R"(|{"name":"Team API"})");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiCollection", "Upsert", c.id, "-", 1)});
  EXPECT_EQ(hook->last_context()->actor, "api.collection.create");

  // Uniqueness ignores ASCII case within one workspace only.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_create(main_id, "team api")),
            "VALIDATION_ERROR: collection name 'team api' already exists in this workspace");
  const std::string other = add_workspace("Other");
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_create(other, "team api")), "ok");
}

TEST_F(CollectionTest, NameLengthCountsCharacters) {
  std::string name;
  // Each é takes two bytes in UTF-8, so 120 of them make 240 bytes. A limit counted in bytes would
  // refuse such a name from the 61st letter on.
  for (int i = 0; i < 120; ++i) name += "é";
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_create(main_id, name)), "ok");
  // One letter more makes 121 characters, the first length that is refused.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_create(main_id, name + "é")),
            "VALIDATION_ERROR: collection name must be 120 characters or fewer");
}

TEST_F(CollectionTest, FailuresAndTheirTexts) {
  const std::string id = collection("Orders");
  const std::string deleted_ws = add_workspace("Gone");
  // Set directly in the table, so the case rests on deleted_at alone and not on a workspace
  // command.
  exec("UPDATE workspaces SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?1", {Param(deleted_ws)});
  // Gives the rename clash below something to collide with: "TAKEN" differs from it only in case.
  ASSERT_OK(bus::ApiCommands(*b).api_collection_create(main_id, "Taken"));

  struct Case {
    std::string what;
    std::string got;
    std::string want;
  };
  // The commands run while this list is built, in the order of its entries; the loop afterwards
  // only compares texts. An entry that changed data would therefore affect those after it.
  const std::vector<Case> cases = {
      {"create blank", failure(bus::ApiCommands(*b).api_collection_create(main_id, " \t ")),
       "VALIDATION_ERROR: collection name cannot be empty"},
      {"create in deleted workspace, checked before the name",
       failure(bus::ApiCommands(*b).api_collection_create(deleted_ws, " ")), "NOT_FOUND: workspace"},
      {"create in missing workspace", failure(bus::ApiCommands(*b).api_collection_create("nope", "A")),
       "NOT_FOUND: workspace"},
      {"rename blank", failure(bus::ApiCommands(*b).api_collection_rename(main_id, id, "")),
       "VALIDATION_ERROR: collection name cannot be empty"},
      {"rename clash", failure(bus::ApiCommands(*b).api_collection_rename(main_id, id, "TAKEN")),
       "VALIDATION_ERROR: collection name 'TAKEN' already exists in this workspace"},
      {"rename in missing workspace", failure(bus::ApiCommands(*b).api_collection_rename("nope", id, "X")),
       "NOT_FOUND: api collection"},
      {"rename missing", failure(bus::ApiCommands(*b).api_collection_rename(main_id, "nope", "X")),
       "NOT_FOUND: api collection"},
      {"delete missing", failure(bus::ApiCommands(*b).api_collection_delete(main_id, "nope")),
       "NOT_FOUND: api collection"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The refused renames left the row at its first revision.
  EXPECT_EQ(state("api_collections", id), "1|local|-|live");
}

TEST_F(CollectionTest, RenameWritesOnlyChanges) {
  const std::string id = collection("orders");
  // Remembered so that the rename without a change can be shown not to reach the hook.
  const int calls = hook->calls;
  // The name is trimmed before it is compared, so "  orders " equals the stored name and nothing
  // is written.
  ASSERT_OK_AND_ASSIGN(auto same, bus::ApiCommands(*b).api_collection_rename(main_id, id, "  orders "));
  EXPECT_EQ(same.name, "orders");
  EXPECT_EQ(state("api_collections", id), "1|local|-|live");
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.collection.rename"), "(none)");

  // A change of case alone is a real change, and the collection does not clash with itself
  // although uniqueness ignores case.
  ASSERT_OK_AND_ASSIGN(auto renamed, bus::ApiCommands(*b).api_collection_rename(main_id, id, "Orders"));
  EXPECT_EQ(renamed.name, "Orders");
  // The revision goes from 1 to 2, so the rename without a change used none up, and the sync state
  // moves from local to pending.
  EXPECT_EQ(state("api_collections", id), "2|pending|-|live");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiCollection", "Upsert", id, "-", 2)});
  EXPECT_EQ(activity("api.collection.rename"), main_id + "|" + id + R"(|{"name":"Orders"})");

  // The name of a deleted collection is free again.
  const std::string old = collection("Archive");
  ASSERT_OK(bus::ApiCommands(*b).api_collection_delete(main_id, old));
  // "archive" matches the deleted "Archive" apart from case, so this would clash if deleted rows
  // still counted.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_rename(main_id, id, "archive")), "ok");
}

TEST_F(CollectionTest, DeleteSoftDeletesTheTreeInOrder) {
  // beta is created before Alpha, so a remaining list in creation order would fail the checks
  // below.
  const std::string keep_b = collection("beta");
  const std::string keep_a = collection("Alpha");
  const std::string c = collection("Doomed");
  const std::string f1 = folder(c, std::nullopt, "one");
  const std::string f2 = folder(c, std::nullopt, "two");
  // sub lies in f1 and inner lies in sub, so the delete has to reach deeper than the collection's
  // direct children.
  const std::string sub = folder(c, f1, "sub");
  const std::string top = request(c, std::nullopt, "top");
  const std::string inner = request(c, sub, "inner");
  const std::string elsewhere = request(keep_a, std::nullopt, "kept");

  ASSERT_OK_AND_ASSIGN(auto remaining, bus::ApiCommands(*b).api_collection_delete(main_id, c));
  ASSERT_EQ(remaining.size(), 2u);
  EXPECT_EQ(remaining[0].id, keep_a);
  EXPECT_EQ(remaining[1].id, keep_b);

  std::vector<std::string> want;
  // Requests are expected in id order, and the ids are known only at run time, hence the sort. The
  // second member is the parent: the collection for top, the folder sub for inner.
  auto requests = std::vector<std::pair<std::string, std::string>>{{top, c}, {inner, sub}};
  std::sort(requests.begin(), requests.end());
  for (const auto& [id, parent] : requests) want.push_back(mutation_text("ApiRequest", "Delete", id, parent, 2));
  // The nested folder goes before f1, which holds it.
  want.push_back(mutation_text("ApiFolder", "Delete", sub, f1, 2));
  // f1 and f2 lie at the same depth, so the smaller id comes first.
  for (const auto& id : std::min(f1, f2) == f1 ? std::vector{f1, f2} : std::vector{f2, f1}) {
    want.push_back(mutation_text("ApiFolder", "Delete", id, c, 2));
  }
  want.push_back(mutation_text("ApiCollection", "Delete", c, "-", 2));
  EXPECT_EQ(mutations(), want);

  // The delete leaves the place among siblings alone: f2 was the second top-level folder and keeps
  // 1, while f1 and sub were first in theirs and keep 0.
  for (const auto& id : {f1, f2, sub})
    EXPECT_EQ(state("api_collection_folders", id), "2|deleted|" + std::string(id == f2 ? "1" : "0") + "|deleted");
  EXPECT_EQ(state("api_requests", top), "2|deleted|0|deleted");
  EXPECT_EQ(state("api_collections", c), "2|deleted|-|deleted");
  EXPECT_EQ(state("api_requests", elsewhere), "1|local|0|live");
  // Requests, folders and the collection must share one deletion time. COUNT(DISTINCT) skips NULL,
  // so a row left live would not change the result; the state and mutation checks cover that.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT deleted_at) FROM (SELECT deleted_at FROM api_requests WHERE "
                   "collection_id = ?1 UNION ALL SELECT deleted_at FROM api_collection_folders WHERE collection_id = "
                   "?1 UNION ALL SELECT deleted_at FROM api_collections WHERE id = ?1)",
                   {Param(c)}),
            1);
  EXPECT_EQ(activity("api.collection.delete"), main_id + "|" + c + R"(|{"cascade":true,"softDelete":true})");
  // Deleting again is an error, not a silent success.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_delete(main_id, c)), "NOT_FOUND: api collection");
}

TEST_F(CollectionTest, FailingHookRollsTheCommandBack) {
  // A second bus is built with the refusing hook, so the fixture's own bus and hook stay as they
  // are.
  auto failing = std::make_shared<RecordingHook>("failing");
  failing->fail_with = "outbox refused";
  CommandBus refusing = make_bus({failing});
  // The hook's error becomes the error of the command.
  EXPECT_EQ(failure(bus::ApiCommands(refusing).api_collection_create(main_id, "Never")),
            "CONFIG_ERROR: outbox refused");
  // Neither the collection nor its activity row may remain, which shows that both belong to the
  // transaction the refusal ends.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_collections WHERE name = 'Never'"), 0);
  EXPECT_EQ(activity("api.collection.create"), "(none)");
}

}  // namespace
}  // namespace ostrel::bus::testing
