// Storing an imported collection and previewing an import.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/postman.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/exchange.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using exchange::NormalizedCollection;
using exchange::NormalizedRequest;
using namespace testing;

// The third header field is the enabled flag, so the header goes in switched off but still
// carrying its value; StoresTheTreeParentsFirst checks that both reach headers_json.
NormalizedRequest bearer_request(std::string name, std::optional<std::string> parent) {
  NormalizedRequest r = normalized_get(std::move(name), std::move(parent), "https://h/");
  r.headers = {{"Authorization", "Bearer t", false}};
  return r;
}

// Builds the import text by writing a tree out in the native format, so each test that uses it
// covers the reading of that format as well as the storing.
std::string document(std::string name) {
  NormalizedCollection c;
  c.name = std::move(name);
  c.description = "d";
  // Child listed before its parent.
  c.folders = {{"child", "parent", "Child", 1}, {"parent", std::nullopt, "Parent", 0}};
  // The order matters to the caller: "In child" comes first and gives mutation 3, "Top" gives
  // mutation 4.
  c.requests = {bearer_request("In child", "child"), bearer_request("Top", std::nullopt)};
  return exchange::write_native_document(c).value();
}

class CollectionImport : public ::testing::Test {
 protected:
  // The seeded collection is named in lower case, so an import called "Pets" clashes with it only
  // if names are compared without regard to case.
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_collection(c(), "ws", "c0", "pets");
  }
  Connection& c() { return conn_.connection(); }

  // Members are built in this order and destroyed in reverse, so the database must stay ahead of
  // the connection taken from it and the service built on it.
  storage::LocalDb db_ = migrated_memory_db();
  storage::PooledConnection conn_ = db_.acquire().value();
  ApiClientService service_{db_};
};

TEST_F(CollectionImport, StoresTheTreeParentsFirst) {
  ASSERT_OK_AND_ASSIGN(auto out, service_.import_collection_on(c(), local_context(), "ws", document("Pets")));
  ASSERT_TRUE(out.value.collection.has_value());
  const auto& coll = *out.value.collection;
  EXPECT_EQ(coll.name, "Pets (Copy 1)");
  EXPECT_EQ(coll.description, "d");
  EXPECT_EQ(coll.created_at, coll.updated_at);
  EXPECT_EQ(out.value.folder_count, 2U);
  EXPECT_EQ(out.value.request_count, 2U);
  // One collection, two folders and two requests make five mutations, in that order of kind.
  ASSERT_EQ(out.mutations.size(), 5U);
  EXPECT_EQ(out.mutations[0].key.entity_type, DomainEntityType::ApiCollection);
  // The stored ids are read from the mutations instead of being assumed equal to the document's
  // "parent" and "child". Index 1 must be the parent although the document lists it second.
  const std::string parent_id = out.mutations[1].key.entity_id;
  const std::string child_id = out.mutations[2].key.entity_id;
  // Each mutation names its direct container: the top folder and the top request name the
  // collection, the nested folder names its parent folder, and the nested request names its
  // folder.
  EXPECT_EQ(out.mutations[1].key.parent_entity_id, coll.id);
  EXPECT_EQ(out.mutations[2].key.parent_entity_id, parent_id);
  EXPECT_EQ(out.mutations[3].key.parent_entity_id, child_id);
  EXPECT_EQ(out.mutations[4].key.parent_entity_id, coll.id);
  EXPECT_EQ(
      column_text(c(), "SELECT name || '|' || parent_folder_id FROM api_collection_folders WHERE id = ?1", {child_id}),
      "Child|" + parent_id);
  // Only "Top" has no parent folder, so the query finds a single row without needing the request's
  // id. A new row starts at revision 1 with status "local".
  EXPECT_EQ(column_text(c(),
                        "SELECT headers_json || '|' || revision || '|' || sync_status FROM api_requests "
                        "WHERE collection_id = ?1 AND parent_folder_id IS NULL",
                        {coll.id}),
            R"([{"key":"Authorization","value":"Bearer t","enabled":false}]|1|local)");

  // "pets" and "Pets (Copy 1)" are both taken by now, so the next free number is 2.
  ASSERT_OK_AND_ASSIGN(auto second, service_.import_collection_on(c(), local_context(), "ws", document("Pets")));
  EXPECT_EQ(second.value.collection->name, "Pets (Copy 2)");
}

// The journal holds the collection's creation and its folders, not a row a request: the
// collection created stands for its requests. More than a statement's worth of requests go in.
TEST_F(CollectionImport, JournalsTheCollectionForItsRequests) {
  NormalizedCollection tree;
  tree.name = "Many";
  tree.folders = {{"f", std::nullopt, "F", 0}};
  for (int i = 0; i < 150; ++i) {
    // Odd numbers go into folder f and even ones to the top level, 75 each, so both placements are
    // spread over the whole run.
    tree.requests.push_back(
        normalized_get("R" + std::to_string(i), i % 2 ? std::optional<std::string>("f") : std::nullopt, "https://h/"));
    tree.requests.back().sort_order = i;
  }
  ASSERT_OK_AND_ASSIGN(auto out, service_.import_collection_on(c(), local_context(), "ws",
                                                               exchange::write_native_document(tree).value()));
  const std::string id = out.value.collection->id;
  // The distinct count would fall below 150 if a batch were written twice in place of another,
  // even with the row total right. "R0" is the smallest name in text order.
  EXPECT_EQ(column_text(c(),
                        "SELECT count(*) || '|' || count(DISTINCT sort_order) || '|' || min(name) FROM "
                        "api_requests WHERE collection_id = ?1 AND deleted_at IS NULL",
                        {id}),
            "150|150|R0");
  // Takes what was journalled after the collection's own row. Any request row would add its own
  // "type change" pair to the joined text, so the exact match also proves there are none.
  EXPECT_EQ(column_text(c(),
                        "SELECT group_concat(entity_type || ' ' || change, ', ') FROM record_changes_journal "
                        "WHERE seq > (SELECT seq FROM record_changes_journal WHERE entity_id = ?1)",
                        {id}),
            "apiFolder created");
  // The connection journals each row again.
  insert_collection(c(), "ws", "c1", "other");
  EXPECT_EQ(column_text(c(), "SELECT entity_type || ' ' || change FROM record_changes_journal WHERE entity_id = 'c1'"),
            "apiCollection created");
}

TEST_F(CollectionImport, Failures) {
  // Success is turned into the text "<ok>", so an import that wrongly passes shows up as a plain
  // string mismatch.
  auto error = [&](std::string_view ws, const std::string& text) {
    auto r = service_.import_collection_on(c(), local_context(), ws, text);
    return r ? std::string("<ok>") : r.error().text();
  };
  // Both arguments are bad here; the workspace message shows that the id is checked before the
  // text is parsed.
  EXPECT_EQ(error(" ", "{"), "workspace id cannot be empty");
  // One byte over the limit is enough to be refused, and the size is tested before the content.
  EXPECT_EQ(error("ws", std::string(exchange::kMaxImportBytes + 1, ' ')), "collection import file is too large");
  EXPECT_EQ(error("ws", "{"), "collection import must be valid JSON or YAML");
  // The document is valid, so the failure comes from the workspace lookup, whose error text is
  // just the kind of thing not found.
  EXPECT_EQ(error("nope", document("X")), "workspace");
  // The count takes in deleted rows too, so a failed import leaves no row at all beside the seeded
  // c0.
  EXPECT_EQ(column_int(c(), "SELECT COUNT(*) FROM api_collections"), 1);
}

// A Postman collection whose names are longer than the store holds is stored with each cut to
// its first 120 characters, twice over (the second under a copy name that fits as well).
TEST_F(CollectionImport, StoresAPostmanCollectionWithLongNames) {
  const std::string title(130, 'T');
  // The request's name is 121 characters, one over the limit, and the folder's is 200. The request
  // itself is given in the short form, as a bare URL string.
  const std::string text = R"({"info":{"name":")" + title + R"(","schema":")" + std::string(postman::kSchemaV21) +
                           R"("},"item":[{"name":")" + std::string(200, 'F') + R"(","item":[{"name":")" +
                           std::string(121, 'R') + R"(","request":"https://h/x"}]}]})";
  ASSERT_OK_AND_ASSIGN(auto preview, service_.preview_collection_import_on(c(), "ws", text));
  EXPECT_NE(std::ranges::find(preview.warnings, "namesTruncated"), preview.warnings.end());
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK_AND_ASSIGN(auto out, service_.import_collection_on(c(), local_context(), "ws", text));
    ASSERT_TRUE(out.value.collection.has_value());
    // In the second round the copy suffix has to fit within the 120 as well: " (Copy 1)" takes 9
    // characters, which leaves at most 111 of the title.
    EXPECT_LE(core::text::char_count(out.value.collection->name), 120u) << out.value.collection->name;
    // Compares just the first 100 characters, because the end of the name differs between the
    // rounds.
    EXPECT_EQ(out.value.collection->name.substr(0, 100), std::string(100, 'T'));
    EXPECT_EQ(column_text(c(), "SELECT name FROM api_collection_folders WHERE collection_id = ?1",
                          {out.value.collection->id}),
              std::string(120, 'F'));
    EXPECT_EQ(column_text(c(), "SELECT name FROM api_requests WHERE collection_id = ?1", {out.value.collection->id}),
              std::string(120, 'R'));
  }
}

TEST_F(CollectionImport, PreviewComparesWithTheNormalisedName) {
  ASSERT_OK_AND_ASSIGN(auto clash, service_.preview_collection_import_on(c(), "ws", document("Pets")));
  EXPECT_TRUE(clash.conflict);
  // The preview foretells the name an import would store, while clash.name keeps the one in the
  // document.
  EXPECT_EQ(clash.target_name, "Pets (Copy 1)");
  EXPECT_EQ(clash.name, "Pets");
  // The blanks around the name are trimmed before it is compared and before it becomes the target
  // name.
  ASSERT_OK_AND_ASSIGN(auto blanks, service_.preview_collection_import_on(c(), "ws", document("  Orders ")));
  EXPECT_FALSE(blanks.conflict);
  EXPECT_EQ(blanks.target_name, "Orders");
  EXPECT_EQ(blanks.format, "ostrel");
  // Neither preview stored anything.
  EXPECT_EQ(column_int(c(), "SELECT COUNT(*) FROM api_collections"), 1);
}

}  // namespace
}  // namespace ostrel::http
