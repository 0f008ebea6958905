// Folder commands: create, rename, move with its cycle checks, reorder and the soft delete of
// a subtree, checked in the database file with their mutations and activity rows.
#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"

namespace ostrel::bus::testing {
namespace {

// Runs the folder commands on a real database and checks the traces a write leaves: the row, the
// mutations and the activity entry. The fixture makes two collections, so that folders of the
// second can serve as foreign parents. Rows are compared as text of the form revision|sync
// status|position|live or deleted, and mutations() shows those of the latest change. Where a
// command finds nothing to change, the tests note hook->calls beforehand and expect it to stay the
// same, with no activity written.
class FolderTest : public ApiCommandTest {
 protected:
  void SetUp() override {
    ApiCommandTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the
    // collections would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    c = collection("Main");
    other = collection("Other");
  }
  // A top-level folder has a NULL parent, which comes back as an empty optional.
  std::optional<std::string> parent_of(const std::string& id) {
    return text("SELECT parent_folder_id FROM api_collection_folders WHERE id = ?1", {Param(id)});
  }
  std::string c;
  std::string other;
};

TEST_F(FolderTest, CreatePlacesAfterTheHighestLiveSibling) {
  // A blank parent id means the top level, and the name is trimmed before it is stored.
  ASSERT_OK_AND_ASSIGN(
      auto first, bus::ApiCommands(*b).api_collection_folder_create(main_id, c, std::string_view("   "), " Users "));
  EXPECT_EQ(first.name, "Users");
  EXPECT_FALSE(first.parent_folder_id);
  EXPECT_EQ(first.sort_order, 0);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.sync_status, "local");
  EXPECT_EQ(first.created_at, first.updated_at);
  // The mutation names the container of the folder: the collection for a top-level folder, the
  // parent folder for a nested one, as in the last part of this test.
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiFolder", "Upsert", first.id, c, 1)});
  EXPECT_EQ(activity("api.collection.folder.create"),
            main_id + "|" + first.id + R"(|{"collectionId":")" + c + R"(","parentFolderId":null})");

  const std::string second = folder(c, std::nullopt, "Users");  // siblings may share a name
  EXPECT_EQ(state("api_collection_folders", second), "1|local|1|live");
  // With position 0 deleted, one live sibling is left at position 1. The next folder gets 1 + 1 =
  // 2; counting the live siblings would give 1 and collide with it.
  ASSERT_OK(bus::ApiCommands(*b).api_collection_folder_delete(main_id, first.id));
  // A slash is allowed in a folder name.
  const std::string third = folder(c, std::nullopt, "a/b");
  EXPECT_EQ(state("api_collection_folders", third), "1|local|2|live");

  ASSERT_OK_AND_ASSIGN(
      auto nested, bus::ApiCommands(*b).api_collection_folder_create(main_id, c, std::string_view(second), "Inner"));
  EXPECT_EQ(nested.parent_folder_id, second);
  // Positions are counted per level, so the first folder inside a parent starts at 0 again.
  EXPECT_EQ(nested.sort_order, 0);
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiFolder", "Upsert", nested.id, second, 1)});
  EXPECT_EQ(activity("api.collection.folder.create"),
            main_id + "|" + nested.id + R"(|{"collectionId":")" + c + R"(","parentFolderId":")" + second + R"("})");
}

TEST_F(FolderTest, FailuresAndTheirTexts) {
  const std::string a = folder(c, std::nullopt, "A");
  const std::string child = folder(c, a, "child");
  // Three levels deep, so the cycle check is tried on the folder itself, on a direct child and on
  // a deeper descendant.
  const std::string grandchild = folder(c, child, "grandchild");
  const std::string foreign = folder(other, std::nullopt, "foreign");
  const std::string gone = folder(c, std::nullopt, "gone");
  ASSERT_OK(bus::ApiCommands(*b).api_collection_folder_delete(main_id, gone));
  const std::string b_id = folder(c, std::nullopt, "B");
  // One character above the limit of 120.
  const std::string long_name(121, 'n');
  using Ids = std::vector<std::string>;
  // An empty optional, standing for the top level.
  const std::optional<std::string_view> top;

  // Both texts are plain strings, so a failed comparison prints the whole error and the case it
  // belongs to.
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  };
  // The commands run while this list is being built, from top to bottom, so a case that wrongly
  // changed data would disturb the ones after it. Invalid names are quoted as given, with the
  // leading space of " a|b" kept. A move trims its parent id, so the padded id of A is still
  // recognised as A itself, while a reorder compares ids exactly and refuses " " + b_id.
  const std::vector<Case> cases = {
      {"blank name", failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, top, " ")),
       "VALIDATION_ERROR: folder name cannot be empty"},
      {"long name", failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, top, long_name)),
       "VALIDATION_ERROR: folder name must be 120 characters or fewer"},
      {"bar", failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, top, " a|b")),
       "VALIDATION_ERROR: invalid folder name:  a|b"},
      {"tab", failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, top, "a\tb")),
       "VALIDATION_ERROR: invalid folder name: a\tb"},
      {"quote", failure(bus::ApiCommands(*b).api_collection_folder_rename(main_id, a, "say \"hi\"")),
       "VALIDATION_ERROR: invalid folder name: say \"hi\""},
      {"line separator", failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, top, "a\u2028b")),
       "VALIDATION_ERROR: invalid folder name: a\u2028b"},
      {"paragraph separator", failure(bus::ApiCommands(*b).api_collection_folder_rename(main_id, a, "a\u2029b")),
       "VALIDATION_ERROR: invalid folder name: a\u2029b"},
      {"missing collection", failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, "nope", top, "x")),
       "NOT_FOUND: api collection"},
      {"deleted parent",
       failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, std::string_view(gone), "x")),
       "NOT_FOUND: api collection folder"},
      {"parent of another collection",
       failure(bus::ApiCommands(*b).api_collection_folder_create(main_id, c, std::string_view(foreign), "x")),
       "VALIDATION_ERROR: parent folder must belong to the target collection"},
      {"rename missing", failure(bus::ApiCommands(*b).api_collection_folder_rename(main_id, gone, "x")),
       "NOT_FOUND: api collection folder"},
      {"move missing", failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, "nope", top)),
       "NOT_FOUND: api collection folder"},
      {"move under itself",
       failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(" " + a + " "))),
       "VALIDATION_ERROR: moving folder would create a cycle"},
      {"move under child",
       failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(child))),
       "VALIDATION_ERROR: moving folder would create a cycle"},
      {"move under grandchild",
       failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(grandchild))),
       "VALIDATION_ERROR: moving folder would create a cycle"},
      {"move to deleted target",
       failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(gone))),
       "NOT_FOUND: api collection folder"},
      {"move to another collection",
       failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(foreign))),
       "VALIDATION_ERROR: target parent folder must belong to the same collection"},
      {"reorder missing collection",
       failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, "nope", top, Ids{})),
       "NOT_FOUND: api collection"},
      {"reorder omits", failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, top, Ids{a})),
       "VALIDATION_ERROR: folder reorder must contain every sibling exactly once"},
      {"reorder repeats",
       failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, top, Ids{a, b_id, a})),
       "VALIDATION_ERROR: folder reorder must contain every sibling exactly once"},
      {"reorder other level",
       failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, top, Ids{a, child})),
       "VALIDATION_ERROR: folder reorder must contain every sibling exactly once"},
      {"reorder deleted",
       failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, top, Ids{a, b_id, gone})),
       "VALIDATION_ERROR: folder reorder must contain every sibling exactly once"},
      {"reorder untrimmed id",
       failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, top, Ids{a, " " + b_id})),
       "VALIDATION_ERROR: folder reorder must contain every sibling exactly once"},
      {"delete deleted", failure(bus::ApiCommands(*b).api_collection_folder_delete(main_id, gone)),
       "NOT_FOUND: api collection folder"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  for (const auto& id : {a, child, grandchild, b_id}) {
    // The first 8 characters are "1|local|", the revision and the sync status. The position is
    // left out because it differs between these folders.
    EXPECT_EQ(state("api_collection_folders", id).substr(0, 8), "1|local|") << id;
  }
}

TEST_F(FolderTest, RenameWritesOnlyChanges) {
  const std::string parent = folder(c, std::nullopt, "parent");
  const std::string id = folder(c, parent, "docs");
  const int calls = hook->calls;
  // Trimmed, the new name equals the stored one, so nothing is written and the revision stays at
  // 1.
  ASSERT_OK_AND_ASSIGN(auto same, bus::ApiCommands(*b).api_collection_folder_rename(main_id, id, " docs "));
  EXPECT_EQ(same.revision, 1);
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.collection.folder.rename"), "(none)");

  // A change of case alone counts as a change.
  ASSERT_OK_AND_ASSIGN(auto renamed, bus::ApiCommands(*b).api_collection_folder_rename(main_id, id, "Docs"));
  EXPECT_EQ(renamed.name, "Docs");
  // A real change raises the revision from 1 to 2 and moves the status from local to pending; the
  // position stays.
  EXPECT_EQ(state("api_collection_folders", id), "2|pending|0|live");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiFolder", "Upsert", id, parent, 2)});
  EXPECT_EQ(activity("api.collection.folder.rename"), main_id + "|" + id + R"(|{"name":"Docs"})");
}

TEST_F(FolderTest, MoveAppendsAndCarriesTheSubtree) {
  const std::string a = folder(c, std::nullopt, "A");
  const std::string target = folder(c, std::nullopt, "T");
  // The two folders fill positions 0 and 1 under T, so a folder moved there must land at 2. Their
  // ids are not needed, and the macro stops the test if the helper fails.
  ASSERT_NO_FATAL_FAILURE((void)folder(c, target, "t0"));
  ASSERT_NO_FATAL_FAILURE((void)folder(c, target, "t1"));
  const std::string child = folder(c, a, "child");
  const std::string req = request(c, a, "inside");

  const int calls = hook->calls;
  // A is at the top level already, and a blank parent means the top level, so this move changes
  // nothing.
  ASSERT_OK_AND_ASSIGN(auto unchanged,
                       bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(" ")));
  EXPECT_EQ(unchanged.revision, 1);
  // The same holds for a nested folder moved to the parent it already has.
  ASSERT_OK(bus::ApiCommands(*b).api_collection_folder_move(main_id, child, std::string_view(a)));
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.collection.folder.move"), "(none)");

  ASSERT_OK_AND_ASSIGN(auto moved,
                       bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(target)));
  EXPECT_EQ(moved.parent_folder_id, target);
  EXPECT_EQ(state("api_collection_folders", a), "2|pending|2|live");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiFolder", "Upsert", a, target, 2)});
  EXPECT_EQ(activity("api.collection.folder.move"), main_id + "|" + a + R"(|{"parentFolderId":")" + target + R"("})");
  // Child and request point at their direct parent, which is still A, so the subtree follows
  // without its rows being written: revision 1 and status local remain.
  EXPECT_EQ(parent_of(child), a);
  EXPECT_EQ(state("api_collection_folders", child), "1|local|0|live");
  EXPECT_EQ(state("api_requests", req), "1|local|0|live");

  // A does not get its old position 0 back. Only T is left at the top level, at position 1, so A
  // is appended at 2.
  ASSERT_OK_AND_ASSIGN(auto back, bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::nullopt));
  EXPECT_FALSE(back.parent_folder_id);
  EXPECT_EQ(back.sort_order, 2);
  // Third revision: created, moved under T, moved back.
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiFolder", "Upsert", a, c, 3)});
  EXPECT_EQ(activity("api.collection.folder.move"), main_id + "|" + a + R"(|{"parentFolderId":null})");
}

TEST_F(FolderTest, MoveRefusesACycleThroughADeletedFolder) {
  // A > B > C where only B is deleted (as an incoming page can leave it): C is still a
  // descendant of A, so A may not move under C.
  const std::string a = folder(c, std::nullopt, "A");
  const std::string b_id = folder(c, a, "B");
  const std::string c_id = folder(c, b_id, "C");
  // Done with SQL because the delete command would delete C along with B, and the gap in the
  // middle would not arise.
  exec("UPDATE api_collection_folders SET deleted_at = '2025-01-01T00:00:00+00:00', sync_status = 'deleted' "
       "WHERE id = ?1",
       {Param(b_id)});
  // The check has to follow parent links through deleted rows; stopping at B would miss that C
  // leads back to A.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(c_id))),
            "VALIDATION_ERROR: moving folder would create a cycle");
  EXPECT_EQ(parent_of(a), std::nullopt);
  // Moving C elsewhere is fine.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, c_id, std::nullopt)), "ok");
  // The same move that was refused above now passes, because C stands at the top level and no
  // longer below A.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_folder_move(main_id, a, std::string_view(c_id))), "ok");
}

TEST_F(FolderTest, ReorderWritesChangedPositionsOnly) {
  const std::string a = folder(c, std::nullopt, "A");
  const std::string b_id = folder(c, std::nullopt, "B");
  const std::string c_id = folder(c, std::nullopt, "C");
  const std::string nested = folder(c, a, "nested");
  // Lies in the other collection and must not appear in the lists checked below.
  ASSERT_NO_FATAL_FAILURE((void)folder(other, std::nullopt, "elsewhere"));

  const int calls = hook->calls;
  ASSERT_OK_AND_ASSIGN(auto same,
                       bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, std::nullopt, {a, b_id, c_id}));
  // The command returns the whole collection, here three top-level folders and the nested one, not
  // just the level that was reordered.
  EXPECT_EQ(same.size(), 4u);
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.collection.folder.reorder"), "(none)");
  // B has no subfolders, so an empty list does name every sibling exactly once; it is accepted and
  // changes nothing.
  ASSERT_OK(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, std::string_view(b_id), {}));
  EXPECT_EQ(hook->calls, calls);

  // An empty parent id means the top level. Each of the three changes its position: C from 2 to 0,
  // A from 0 to 1, B from 1 to 2.
  ASSERT_OK_AND_ASSIGN(auto list, bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, std::string_view(""),
                                                                                      {c_id, a, b_id}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, c_id);
  EXPECT_EQ(list[1].id, a);
  EXPECT_EQ(list[2].id, b_id);
  // The nested folder comes after the top-level ones, although its own position is 0.
  EXPECT_EQ(list[3].id, nested);
  expect_reordered("ApiFolder", "api_collection_folders", c, {c_id, a, b_id}, nested);
  // folderCount is 4, the folders of the collection, and not the 3 that moved.
  EXPECT_EQ(activity("api.collection.folder.reorder"), main_id + "|" + c + R"(|{"folderCount":4})");

  // A nested level names its parent folder in the mutations.
  const std::string second = folder(c, a, "second");
  // Swaps positions 0 and 1 under A. That "nested" only now reaches revision 2 shows that the
  // reorder of the top level did not write it.
  ASSERT_OK(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, std::string_view(a), {second, nested}));
  EXPECT_EQ(mutations(), (std::vector<std::string>{mutation_text("ApiFolder", "Upsert", second, a, 2),
                                                   mutation_text("ApiFolder", "Upsert", nested, a, 2)}));
}

TEST_F(FolderTest, ReorderFailingInItsLastUpdateKeepsNothing) {
  const std::string a = folder(c, std::nullopt, "A");
  const std::string b_id = folder(c, std::nullopt, "B");
  const std::string c_id = folder(c, std::nullopt, "C");
  // Refuses the position update of B alone. B stands last in the new order, so the updates of C
  // and A come first and have something to undo.
  exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF sort_order ON api_collection_folders WHEN NEW.id = '" + b_id +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = bus::ApiCommands(*b).api_collection_folders_reorder(main_id, c, std::nullopt, {c_id, a, b_id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  // SQLite's ABORT takes back only the failing statement, so the old positions 0, 1 and 2 with
  // revision 1 show that the whole transaction was rolled back.
  EXPECT_EQ(state("api_collection_folders", a), "1|local|0|live");
  EXPECT_EQ(state("api_collection_folders", b_id), "1|local|1|live");
  EXPECT_EQ(state("api_collection_folders", c_id), "1|local|2|live");
  EXPECT_EQ(activity("api.collection.folder.reorder"), "(none)");
}

TEST_F(FolderTest, DeleteSoftDeletesTheSubtree) {
  const std::string keep = folder(c, std::nullopt, "keep");
  const std::string top = folder(c, std::nullopt, "top");
  const std::string sub = folder(c, top, "sub");
  const std::string req = request(c, sub, "deep");
  // Sits in a folder that stays, to show that the delete is limited to the subtree.
  const std::string outside = request(c, keep, "outside");

  // Returns the live folders that remain in the collection.
  ASSERT_OK_AND_ASSIGN(auto left, bus::ApiCommands(*b).api_collection_folder_delete(main_id, top));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, keep);
  // The deepest entry comes first: the request, then its folder, then the folder that was named.
  // Each names its direct container, so "top" names the collection.
  EXPECT_EQ(mutations(), (std::vector<std::string>{mutation_text("ApiRequest", "Delete", req, sub, 2),
                                                   mutation_text("ApiFolder", "Delete", sub, top, 2),
                                                   mutation_text("ApiFolder", "Delete", top, c, 2)}));
  // A soft delete keeps the row and its position and still raises the revision to 2.
  EXPECT_EQ(state("api_collection_folders", top), "2|deleted|1|deleted");
  EXPECT_EQ(state("api_collection_folders", sub), "2|deleted|0|deleted");
  EXPECT_EQ(state("api_requests", req), "2|deleted|0|deleted");
  EXPECT_EQ(state("api_requests", outside), "1|local|0|live");
  // The entry names only the folder that was passed in; the recursive flag stands for everything
  // deleted below it.
  EXPECT_EQ(activity("api.collection.folder.delete"), main_id + "|" + top + R"(|{"recursive":true,"softDelete":true})");
}

}  // namespace
}  // namespace ostrel::bus::testing
