// Mutation records, soft deletes, tree deletes, the workspace cascade and the store's reads.
#include <gtest/gtest.h>

#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using namespace testing;
namespace collections = domain::collections;

// Passed in as the time of deletion, so deleted_at and updated_at can be compared exactly.
constexpr const char* kNow = "2025-06-07T08:09:10+00:00";

// (type, id, parent, revision) of a Delete mutation in workspace "ws".
DomainMutation deleted(DomainEntityType type, const std::string& id, std::optional<std::string> parent,
                       std::int64_t revision) {
  DomainMutation m;
  m.key = DomainEntityKey::make(type, "ws", id);
  // The key is made without a parent, so the parent is set afterwards; leaving it out would make
  // the whole-value comparisons fail.
  m.key.parent_entity_id = std::move(parent);
  m.revision = revision;
  m.operation = DomainOperation::Delete;
  // The tree deletes compared with this helper run under local_context(), and a mutation takes its
  // origin from the context.
  m.origin = core::domain::CommandOrigin::Local;
  return m;
}

TEST(Mutation, ParentHandling) {
  auto context = local_context();
  auto m = domain::make_mutation(context, DomainEntityType::ApiRequest, DomainOperation::Upsert, "ws", "r1", "f1", 3);
  EXPECT_EQ(m.key.parent_entity_id, "f1");
  EXPECT_EQ(m.revision, 3);
  EXPECT_EQ(m.origin, core::domain::CommandOrigin::Local);
  // Works on a temporary copy, so m keeps "f1" as its parent.
  EXPECT_EQ(DomainMutation(m).with_parent_entity_id("c1").key.parent_entity_id, "c1");
  auto external = domain::make_mutation(external_context(), DomainEntityType::ApiCollection, DomainOperation::Delete,
                                        "ws", "c1", std::nullopt, 2);
  EXPECT_EQ(external.origin, core::domain::CommandOrigin::External);
  // A collection sits at the top, so its mutation carries no parent; the absent value stays absent
  // and is not replaced by an empty string.
  EXPECT_EQ(external.key.parent_entity_id, std::nullopt);
}

class Trees : public ::testing::Test {
 protected:
  // Collection c1: folder F (top) with children G and H; H has child K. Requests rF, rG, rK
  // in those folders and rTop at the collection's top level.
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_collection(c(), "ws", "c1", "C");
    // Folders go in parents first, so each parent id already exists when a child names it.
    insert_folder(c(), "ws", "c1", "F", std::nullopt);
    insert_folder(c(), "ws", "c1", "G", std::string("F"));
    insert_folder(c(), "ws", "c1", "H", std::string("F"));
    insert_folder(c(), "ws", "c1", "K", std::string("H"));
    // rK is inserted before rF and rG, so the order rF, rG, rK expected below can't come from
    // insertion order.
    insert_request(c(), {.id = "rK", .workspace_id = "ws", .collection_id = "c1", .parent_folder_id = "K"});
    insert_request(c(), {.id = "rF", .workspace_id = "ws", .collection_id = "c1", .parent_folder_id = "F"});
    insert_request(c(), {.id = "rG", .workspace_id = "ws", .collection_id = "c1", .parent_folder_id = "G"});
    // Starts at revision 3 while the other rows start at 1, which shows that a delete adds one to
    // the row's own revision.
    insert_request(c(), {.id = "rTop", .workspace_id = "ws", .collection_id = "c1", .revision = 3});
  }
  Connection& c() { return conn_.connection(); }
  // Gives "deleted_at|updated_at|revision|sync_status" for a row. COALESCE is needed because
  // joining a NULL in SQL makes the whole text NULL. The table name is pasted in since a table
  // can't be a bound parameter; the id is bound.
  std::string state(const std::string& table, const std::string& id) {
    return column_text(c(),
                       "SELECT COALESCE(deleted_at, 'live') || '|' || updated_at || '|' || revision || '|' || "
                       "sync_status FROM " +
                           table + " WHERE id = ?1",
                       {id});
  }

  storage::LocalDb db_ = migrated_memory_db();
  storage::PooledConnection conn_ = db_.acquire().value();
};

TEST_F(Trees, SingleRowSoftDeletes) {
  // The call returns the revision after the delete, 3 + 1 = 4, and stamps both times with kNow.
  ASSERT_OK_AND_ASSIGN(auto revision, collections::soft_delete_request_on(c(), "ws", "rTop", kNow));
  EXPECT_EQ(revision, 4);
  EXPECT_EQ(state("api_requests", "rTop"), std::string(kNow) + "|" + kNow + "|4|deleted");
  // Again: nothing live matches.
  EXPECT_ERROR(collections::soft_delete_request_on(c(), "ws", "rTop", "later"), "DATABASE_ERROR",
               "no rows returned by a query that expected to return at least one row");
  // The failed second delete wrote nothing: "later" appears in neither time and the revision is
  // still 4.
  EXPECT_EQ(state("api_requests", "rTop"), std::string(kNow) + "|" + kNow + "|4|deleted");
  // F is live, but in "ws"; the workspace is part of the match, so the wrong one finds no row.
  EXPECT_ERROR(collections::soft_delete_folder_on(c(), "other", "F", kNow), "DATABASE_ERROR",
               "no rows returned by a query that expected to return at least one row");
  // The last argument inserts the collection already deleted.
  insert_collection(c(), "ws", "empty", "E", true);
  ASSERT_OK_AND_ASSIGN(auto none, collections::soft_delete_collection_on(c(), "ws", "empty", kNow));
  // A collection with no live row to delete gives an empty value, where a request or folder gives
  // an error. The collection tree delete can therefore be repeated without failing.
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(Trees, FolderTreeDeleteOrder) {
  auto context = local_context();
  ASSERT_OK_AND_ASSIGN(auto mutations, collections::delete_folder_tree_on(c(), context, "ws", "F", kNow));
  // Requests come before folders, and folders come deepest first: K at the third level, then G and
  // H, then F. No container is reported before its contents. F has no parent folder, so its
  // mutation names the collection c1. Revisions go from 1 to 2.
  const std::vector<DomainMutation> expected = {
      deleted(DomainEntityType::ApiRequest, "rF", "F", 2), deleted(DomainEntityType::ApiRequest, "rG", "G", 2),
      deleted(DomainEntityType::ApiRequest, "rK", "K", 2), deleted(DomainEntityType::ApiFolder, "K", "H", 2),
      deleted(DomainEntityType::ApiFolder, "G", "F", 2),   deleted(DomainEntityType::ApiFolder, "H", "F", 2),
      deleted(DomainEntityType::ApiFolder, "F", "c1", 2),
  };
  EXPECT_EQ(mutations, expected);
  EXPECT_EQ(state("api_collection_folders", "K"), std::string(kNow) + "|" + kNow + "|2|deleted");
  // rTop lies outside F's tree and keeps its time, revision and status.
  EXPECT_EQ(state("api_requests", "rTop"), "live|" + std::string(kTime) + "|3|local");
  // Deleting again writes nothing.
  ASSERT_OK_AND_ASSIGN(auto again, collections::delete_folder_tree_on(c(), context, "ws", "F", "later"));
  // A repeated tree delete succeeds with an empty list, unlike soft_delete_folder_on, which fails
  // when no live row matches.
  EXPECT_TRUE(again.empty());
}

TEST_F(Trees, FolderTreeBelowAnAlreadyDeletedFolder) {
  // H deleted earlier: K stays live (not reached) but its request goes with F.
  ASSERT_OK(collections::soft_delete_folder_on(c(), "ws", "H", "earlier"));
  ASSERT_OK_AND_ASSIGN(auto mutations, collections::delete_folder_tree_on(c(), local_context(), "ws", "F", kNow));
  std::vector<std::string> ids;
  for (const auto& m : mutations) ids.push_back(m.key.entity_id);
  // H is missing because it was already deleted, and K because the folders to delete aren't
  // followed through H. The search for requests does go through H, which is why rK is in the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"rF", "rG", "rK", "G", "F"}));
  // K keeps revision 1, so it was not written at all.
  EXPECT_EQ(state("api_collection_folders", "K"), "live|" + std::string(kTime) + "|1|local");
  // A deleted folder's tree delete leaves live requests below it.
  ASSERT_OK_AND_ASSIGN(auto none, collections::delete_folder_tree_on(c(), local_context(), "ws", "H", kNow));
  EXPECT_TRUE(none.empty());
}

TEST_F(Trees, CollectionTreeDelete) {
  ASSERT_OK_AND_ASSIGN(auto mutations, collections::delete_collection_tree_on(c(), local_context(), "ws", "c1", kNow));
  std::vector<std::string> ids;
  for (const auto& m : mutations) ids.push_back(m.key.entity_id);
  // All requests of the collection come first, including the top-level one, then the folders
  // deepest first, and the collection last.
  EXPECT_EQ(ids, (std::vector<std::string>{"rF", "rG", "rK", "rTop", "K", "G", "H", "F", "c1"}));
  // A request outside any folder names its collection as parent, and its revision goes from 3 to
  // 4.
  EXPECT_EQ(mutations[3], deleted(DomainEntityType::ApiRequest, "rTop", "c1", 4));
  EXPECT_EQ(mutations.back(), deleted(DomainEntityType::ApiCollection, "c1", std::nullopt, 2));
  // An already deleted collection: no mutation of its own, no error.
  ASSERT_OK_AND_ASSIGN(auto again, collections::delete_collection_tree_on(c(), local_context(), "ws", "c1", kNow));
  EXPECT_TRUE(again.empty());

  // With no folders and no requests, the collection's own mutation is the whole result.
  insert_collection(c(), "ws", "lonely", "L");
  ASSERT_OK_AND_ASSIGN(auto alone, collections::delete_collection_tree_on(c(), local_context(), "ws", "lonely", kNow));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0], deleted(DomainEntityType::ApiCollection, "lonely", std::nullopt, 2));
}

TEST_F(Trees, WorkspaceCascade) {
  ApiClientService service(db_);
  // An orphaned live folder (its parent deleted earlier) counts as a top folder.
  ASSERT_OK(collections::soft_delete_folder_on(c(), "ws", "H", "earlier"));
  ASSERT_OK_AND_ASSIGN(auto result,
                       service.delete_workspace_api_entities_on(c(), local_context(), "ws", std::string_view(kNow)));
  // The first part holds the mutations of this run. The second holds keys: those of the mutations,
  // followed by those of all rows now deleted in the workspace.
  auto& [mutations, keys] = result;
  std::vector<std::string> ids;
  for (const auto& m : mutations) ids.push_back(m.key.entity_id);
  // After the requests, each top folder is handled with its own tree: F gives G then F, and the
  // orphan K follows as a tree of its own. H was deleted earlier and gets no mutation.
  EXPECT_EQ(ids, (std::vector<std::string>{"rF", "rG", "rK", "rTop", "G", "F", "K", "c1"}));
  // The 9 are the four requests, four folders and one collection. With 8 mutations that makes 17
  // keys, so a row deleted in this run appears twice.
  ASSERT_EQ(keys.size(), mutations.size() + 9);
  // The leading keys match the mutations in order, parent included.
  for (std::size_t i = 0; i < mutations.size(); ++i) EXPECT_EQ(keys[i], mutations[i].key);
  std::vector<std::string> tombstones;
  // The rest are read back from the deleted rows and carry no parent, so a row's two keys differ
  // whenever its mutation named one.
  for (std::size_t i = mutations.size(); i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].parent_entity_id, std::nullopt);
    tombstones.push_back(keys[i].entity_id);
  }
  // H appears here although it has no mutation. Within a kind the order is by id, so the folders
  // run F, G, H, K and not deepest first.
  EXPECT_EQ(tombstones, (std::vector<std::string>{"rF", "rG", "rK", "rTop", "F", "G", "H", "K", "c1"}));

  // Nothing live any more: no mutations, the deleted rows only.
  ASSERT_OK_AND_ASSIGN(auto second, service.delete_workspace_api_entities_on(c(), local_context(), "ws", std::nullopt));
  // With no mutations to lead the list, the keys are just the 9 deleted rows. This call also
  // passes no time of deletion.
  EXPECT_TRUE(second.first.empty());
  EXPECT_EQ(second.second.size(), 9u);
}

TEST_F(Trees, TombstonedKeysByKindThenId) {
  // r2 goes in before r1, so the expected order has to come from sorting by id.
  insert_request(c(), {.id = "r2", .workspace_id = "ws", .collection_id = "c1", .deleted_at = kNow});
  insert_request(c(), {.id = "r1", .workspace_id = "ws", .collection_id = "c1", .deleted_at = kNow});
  insert_collection(c(), "ws", "c0", "gone", true);
  ASSERT_OK_AND_ASSIGN(auto keys, domain::workspace_cascade::already_tombstoned_api_keys(c(), "ws"));
  // c0 comes after the requests although its id sorts before theirs: the kind decides first. The
  // fixture's live rows, c1 among them, are left out.
  const std::vector<DomainEntityKey> expected = {
      DomainEntityKey::make(DomainEntityType::ApiRequest, "ws", "r1"),
      DomainEntityKey::make(DomainEntityType::ApiRequest, "ws", "r2"),
      DomainEntityKey::make(DomainEntityType::ApiCollection, "ws", "c0"),
  };
  EXPECT_EQ(keys, expected);
}

// The service reads take their own pooled connections, so they run on a database file.
class Reads : public ::testing::Test {
 protected:
  // The connection is local, so it goes back to the pool before a test calls the service.
  void SetUp() override {
    auto conn = file_.db.acquire().value();
    Connection& c = conn.connection();
    insert_workspace(c, "ws");
    // The names mix cases on purpose: by byte value they would run A, C, b, and without regard to
    // case they run A, b, C.
    insert_collection(c, "ws", "c1", "b");
    insert_collection(c, "ws", "c2", "A");
    insert_collection(c, "ws", "c3", "C");
    insert_collection(c, "ws", "dead", "dead", true);
    // fa has the smaller id and name but the larger sort order, so it must follow fb. fc has the
    // smallest sort order of the three, 0, but is nested.
    insert_folder(c, "ws", "c1", "fa", std::nullopt, "A", 2);
    insert_folder(c, "ws", "c1", "fb", std::nullopt, "B", 1);
    insert_folder(c, "ws", "c1", "fc", std::string("fb"), "C", 0);
    // Equal sort orders leave the name to decide: fy "Alpha" goes before fx "beta", against both
    // id and insertion order.
    insert_folder(c, "ws", "c2", "fx", std::nullopt, "beta", 0);
    insert_folder(c, "ws", "c2", "fy", std::nullopt, "Alpha", 0);
    insert_request(c, {.id = "r1",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .parent_folder_id = "fa",
                       .updated_at = "2025-01-01T00:00:00+00:00"});
    insert_request(c, {.id = "r2",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .parent_folder_id = "fa",
                       .updated_at = "2025-02-01T00:00:00+00:00"});
    insert_request(c, {.id = "r3", .workspace_id = "ws", .collection_id = "c1", .deleted_at = kNow});
  }

  // Must be declared before the service, whose initialiser uses its database.
  FileDb file_;
  ApiClientService service_{file_.db};
};

TEST_F(Reads, OrdersAndFilters) {
  ASSERT_OK_AND_ASSIGN(auto c1, service_.get_collection("ws", "c1"));
  EXPECT_EQ(c1.name, "b");
  // A deleted collection is reported just like one that never existed.
  EXPECT_ERROR(service_.get_collection("ws", "dead"), "NOT_FOUND", "api collection");

  // The collection id is trimmed before it is used.
  ASSERT_OK_AND_ASSIGN(auto folders, service_.list_collection_folders("ws", " c1 "));
  std::vector<std::string> ids;
  for (const auto& f : folders) ids.push_back(f.id);
  // Top folders come first by sort order (fb 1, fa 2), then the nested fc, even though its 0 is
  // lower.
  EXPECT_EQ(ids, (std::vector<std::string>{"fb", "fa", "fc"}));
  // A blank collection id means no filter, not an error.
  ASSERT_OK_AND_ASSIGN(auto all, service_.list_collection_folders("ws", "   "));
  ids.clear();
  for (const auto& f : all) ids.push_back(f.id);
  // Folders stay grouped by collection. c1's come before c2's although c2's name "A" sorts ahead
  // of "b", so the collection's name does not set this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"fb", "fa", "fc", "fy", "fx"}));
  // A filter naming a deleted collection is an error, so the caller can tell it from a collection
  // without folders.
  EXPECT_ERROR(service_.list_collection_folders("ws", "dead"), "NOT_FOUND", "api collection");
  EXPECT_ERROR(service_.list_collection_folders(" ", std::nullopt), "VALIDATION_ERROR", "workspace id cannot be empty");
  // Unlike the collection id, the workspace id is tested for being blank but not trimmed: " ws"
  // passes the test and then matches no row.
  ASSERT_OK_AND_ASSIGN(auto spaced, service_.list_collection_folders(" ws", std::nullopt));
  EXPECT_TRUE(spaced.empty());

  ASSERT_OK_AND_ASSIGN(auto requests, service_.list_saved_requests("ws"));
  ASSERT_EQ(requests.size(), 2u);
  // Both are in the same folder, and the one updated last comes first. r3 is deleted and left out.
  EXPECT_EQ(requests[0].id, "r2");
  EXPECT_EQ(requests[1].id, "r1");

  auto conn = file_.db.acquire().value();
  ASSERT_OK_AND_ASSIGN(auto collections, domain::list_collections_on(conn.connection(), "ws"));
  ids.clear();
  for (const auto& c : collections) ids.push_back(c.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "b", "C"}));
  ASSERT_OK_AND_ASSIGN(auto bundle, service_.bundle_requests_on(conn.connection(), "ws"));
  EXPECT_EQ(bundle.size(), 2u);
  // The last argument decides whether deleted rows may be returned; with false the same id gives
  // NOT_FOUND.
  ASSERT_OK_AND_ASSIGN(auto dead, domain::collection_on(conn.connection(), "ws", "dead", true));
  EXPECT_EQ(dead.deleted_at, "2025-01-01T00:00:00+00:00");
  EXPECT_ERROR(domain::collection_on(conn.connection(), "ws", "dead", false), "NOT_FOUND", "api collection");
  // Allowing deleted rows does not widen the search to other workspaces: r1 is live, but in "ws".
  EXPECT_ERROR(domain::request_on(conn.connection(), "other", "r1", true), "NOT_FOUND", "api request");
}

// The sidebar's summaries are the full list's rows, in its order, with their shown columns;
// deleted requests, other workspaces' and the folders' placement follow the full list.
TEST_F(Reads, SummariesAreTheFullListsRowsInItsOrder) {
  {
    // The inner block gives this connection back before the service takes its own.
    auto conn = file_.db.acquire().value();
    Connection& c = conn.connection();
    insert_workspace(c, "other");
    insert_collection(c, "other", "o1", "theirs");
    // The rows are built to upset a simple sort: top-b precedes top-a, and nested has a negative
    // sort order deep in the tree. The methods differ so that a mixed-up column would show.
    const RequestRow rows[] = {
        {.id = "top-b", .workspace_id = "ws", .collection_id = "c1", .name = "B", .sort_order = 2, .method = "POST"},
        {.id = "top-a", .workspace_id = "ws", .collection_id = "c1", .name = "A", .sort_order = 1, .method = "PUT"},
        {.id = "nested",
         .workspace_id = "ws",
         .collection_id = "c1",
         .parent_folder_id = "fc",
         .name = "deep",
         .sort_order = -3,
         .method = "DELETE",
         .body = std::string(4096, 'x'),
         .pre_request_script = "pm.test()"},
        {.id = "c2-top", .workspace_id = "ws", .collection_id = "c2", .name = "other collection", .method = "PATCH"},
        {.id = "gone-in-folder",
         .workspace_id = "ws",
         .collection_id = "c2",
         .parent_folder_id = "fx",
         .deleted_at = kNow},
        {.id = "theirs", .workspace_id = "other", .collection_id = "o1"},
    };
    for (const auto& row : rows) insert_request(c, row);
  }
  ASSERT_OK_AND_ASSIGN(auto full, service_.list_saved_requests("ws"));
  ASSERT_OK_AND_ASSIGN(auto summaries, service_.list_saved_request_summaries("ws"));
  std::vector<std::string> ids;
  for (const auto& s : summaries) ids.push_back(s.id);
  // Collections come first, then placement, then sort order: top-a (1) and top-b (2) lead c1,
  // followed by r2 and r1 in the top folder fa, then nested in fc. Its -3 doesn't lift it out of
  // its folder's place. c2-top comes last, and the deleted and foreign rows are absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"top-a", "top-b", "r2", "r1", "nested", "c2-top"}));
  ASSERT_EQ(summaries.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Names the request in any failure below, since the index alone says little.
    SCOPED_TRACE(full[i].id);
    EXPECT_EQ(summaries[i].id, full[i].id);
    EXPECT_EQ(summaries[i].workspace_id, full[i].workspace_id);
    EXPECT_EQ(summaries[i].name, full[i].name);
    EXPECT_EQ(summaries[i].collection_id, full[i].collection_id);
    EXPECT_EQ(summaries[i].parent_folder_id, full[i].parent_folder_id);
    EXPECT_EQ(summaries[i].sort_order, full[i].sort_order);
    EXPECT_EQ(summaries[i].method, full[i].method);
  }
  // Only the shown keys reach the page: no body, script or JSON texts.
  EXPECT_EQ(core::models::to_json_text(summaries[4]),
            R"({"id":"nested","workspaceId":"ws","name":"deep","collectionId":"c1","parentFolderId":"fc",)"
            R"("sortOrder":-3,"method":"DELETE"})");

  // The summaries treat the workspace id as the folder list does: an untrimmed one matches
  // nothing, a blank one is refused.
  ASSERT_OK_AND_ASSIGN(auto none, service_.list_saved_request_summaries(" ws"));
  EXPECT_TRUE(none.empty());
  EXPECT_ERROR(service_.list_saved_request_summaries("  "), "VALIDATION_ERROR", "workspace id cannot be empty");

  // The whole record of one, as the page loads it when the request is opened.
  ASSERT_OK_AND_ASSIGN(auto opened, service_.get_saved_request("ws", "nested"));
  // The body and script left out of the summary come back in full here.
  EXPECT_EQ(opened.body, std::string(4096, 'x'));
  EXPECT_EQ(opened.pre_request_script, "pm.test()");
  EXPECT_ERROR(service_.get_saved_request("ws", "gone-in-folder"), "NOT_FOUND", "api request");
  // The request exists and is live, but in another workspace, so it is reported as not found.
  EXPECT_ERROR(service_.get_saved_request("ws", "theirs"), "NOT_FOUND", "api request");
  EXPECT_ERROR(service_.get_saved_request("", "nested"), "VALIDATION_ERROR", "workspace id cannot be empty");
}

}  // namespace
}  // namespace ostrel::http
