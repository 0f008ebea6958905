// Incoming pages: record checks, collection, folder and request upserts, deletes and the
// page frame.
#include "ostrel/http/external_apply.hpp"

#include <gtest/gtest.h>

#include "external_apply_support.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using namespace testing;
namespace ea = domain::external_apply;

ExternalDelete del(DomainEntityType type, const std::string& ws, const std::string& id,
                   std::optional<std::string> parent = std::nullopt, const std::string& at = kTime) {
  return ostrel::testing::external_delete(type, ws, id, at, std::move(parent));
}

core::domain::ExternalApiCollectionUpsert collection(const std::string& id, const std::string& name = "C",
                                                     const std::string& ws = "ws") {
  return {id, ws, name, std::nullopt, kTime, kTime};
}

core::domain::ExternalApiFolderUpsert folder(const std::string& id, std::optional<std::string> parent,
                                             const std::string& collection_id = "c1", const std::string& ws = "ws") {
  return {id, ws, collection_id, std::move(parent), "folder " + id, 0, kTime, kTime};
}

ExternalApiRequestUpsert upsert_of(const std::string& id, const std::string& collection_id = "c1",
                                   std::optional<std::string> parent = std::nullopt) {
  ExternalApiRequestUpsert r;
  r.id = id;
  r.workspace_id = "ws";
  r.collection_id = collection_id;
  r.parent_folder_id = std::move(parent);
  r.name = "request " + id;
  r.auth_json = R"({"type":"none"})";
  r.method = "get";
  r.url = "https://example.com/" + id;
  r.body_kind = "json";
  r.settings_json = R"({"timeoutMs":null})";
  r.script_schema_version = 1;
  r.created_at = kTime;
  r.updated_at = kTime;
  return r;
}

TEST(PageChecks, SplitKeepsPageOrder) {
  std::vector<core::domain::ExternalApiRequestApply> items;
  items.push_back({upsert_of("r1")});
  items.push_back({del(DomainEntityType::ApiRequest, "ws", "r1")});
  items.push_back({upsert_of("r2")});
  auto [upserts, deletes] = ea::split_requests(std::move(items));
  ASSERT_EQ(upserts.size(), 2u);
  EXPECT_EQ(upserts[0].id, "r1");
  EXPECT_EQ(upserts[1].id, "r2");
  ASSERT_EQ(deletes.size(), 1u);
  auto [none, only] = ea::split_collections({{del(DomainEntityType::ApiCollection, "ws", "c")}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(only.size(), 1u);
  auto [empty_u, empty_d] = ea::split_folders({});
  EXPECT_TRUE(empty_u.empty() && empty_d.empty());
}

TEST(PageChecks, RecordDeleteAndParentValidators) {
  const char* upsert_error = "external API upsert requires ids and timestamps";
  EXPECT_OK(ea::helpers::validate_external_record("id", " ws ", "t", "t"));
  EXPECT_ERROR(ea::helpers::validate_external_record("id", "ws", "   ", "t"), "VALIDATION_ERROR", upsert_error);
  EXPECT_ERROR(ea::helpers::validate_external_record("", "ws", "t", "t"), "VALIDATION_ERROR", upsert_error);
  EXPECT_ERROR(ea::helpers::validate_external_record("id", "ws", "t", "\u3000"), "VALIDATION_ERROR", upsert_error);

  // The entity type is checked before the ids.
  EXPECT_ERROR(ea::helpers::validate_delete(del(DomainEntityType::ApiFolder, "", ""), DomainEntityType::ApiRequest),
               "VALIDATION_ERROR", "external delete entity type does not match its apply collection");
  EXPECT_ERROR(ea::helpers::validate_delete(del(DomainEntityType::ApiRequest, "ws", "r", std::nullopt, " "),
                                            DomainEntityType::ApiRequest),
               "VALIDATION_ERROR", "external delete requires ids and deleted_at");
  EXPECT_OK(ea::helpers::validate_delete(del(DomainEntityType::ApiRequest, "ws", "r"), DomainEntityType::ApiRequest));

  EXPECT_OK(ea::helpers::validate_parent(del(DomainEntityType::ApiRequest, "ws", "r"), "anything"));
  EXPECT_OK(ea::helpers::validate_parent(del(DomainEntityType::ApiRequest, "ws", "r", "F1"), "F1"));
  EXPECT_ERROR(ea::helpers::validate_parent(del(DomainEntityType::ApiRequest, "ws", "r", "f1"), "F1"),
               "VALIDATION_ERROR", "external API delete parent entity does not match local metadata");
}

TEST(PageChecks, RequestSettings) {
  const char* invalid = "external API request settings are invalid";
  for (const char* ok : {"{}", R"({"timeoutMs":null})", R"({"timeoutMs":0})", R"({"timeoutMs":9007199254740991})",
                         R"({"timeoutMs":5,"other":true})"}) {
    EXPECT_OK(ea::requests::validate_request_settings_json(ok));
  }
  EXPECT_ERROR(ea::requests::validate_request_settings_json(R"({"timeoutMs":9007199254740992})"), "VALIDATION_ERROR",
               "external API request timeout must be between 0 and 9007199254740991 milliseconds");
  for (const char* bad : {R"({"timeoutMs":-1})", R"({"timeoutMs":1.5})", R"({"timeoutMs":"5"})",
                          R"({"timeoutMs":1,"timeoutMs":2})", "not json", R"({"timeoutMs":1e3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR(ea::requests::validate_request_settings_json(bad), "VALIDATION_ERROR", invalid);
  }
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_workspace(c(), "other");
    insert_workspace(c(), "gone", true);
    insert_collection(c(), "ws", "c1", "One");
    insert_collection(c(), "ws", "c2", "Two");
    insert_collection(c(), "ws", "cdead", "Dead", true);
    insert_collection(c(), "other", "oc", "Other");
  }
  Connection& c() { return conn_.connection(); }

  Result<ApiExternalApplyResult> apply(ExternalApplyPage page) {
    return service_.apply_external_page_on(c(), external_context(), std::move(page));
  }
  std::string folder_state(const std::string& id) {
    return column_text(c(),
                       "SELECT collection_id || '|' || COALESCE(parent_folder_id, '-') || '|' || name || '|' || "
                       "revision || '|' || COALESCE(deleted_at, 'live') FROM api_collection_folders WHERE id = ?1",
                       {id});
  }

  storage::LocalDb db_ = migrated_memory_db();
  storage::PooledConnection conn_ = db_.acquire().value();
  ApiClientService service_{db_};
};

TEST_F(Apply, OwnerCheck) {
  EXPECT_ERROR(ea::helpers::validate_owner(c(), "workspaces", "x", "ws"), "CONFIG_ERROR",
               "unsupported API entity table");
  EXPECT_OK(ea::helpers::validate_owner(c(), "api_collections", "new", "ws"));
  EXPECT_OK(ea::helpers::validate_owner(c(), "api_collections", "cdead", "ws"));
  EXPECT_ERROR(ea::helpers::validate_owner(c(), "api_collections", "cdead", "other"), "VALIDATION_ERROR",
               "external API entity workspace ownership mismatch");
}

TEST_F(Apply, CollectionUpserts) {
  using ea::collections::upsert_collection;
  ASSERT_OK_AND_ASSIGN(auto inserted, upsert_collection(c(), collection("n1", "  Spaced  ")));
  EXPECT_EQ(inserted, ExternalMaterialization::changed(1));
  EXPECT_EQ(column_text(c(), "SELECT name || '|' || sync_status FROM api_collections WHERE id = 'n1'"), "Spaced|local");
  ASSERT_OK_AND_ASSIGN(auto same, upsert_collection(c(), collection("n1", "Spaced ")));
  EXPECT_EQ(same, ExternalMaterialization::unchanged());
  auto with_empty_description = collection("n1", "Spaced");
  with_empty_description.description = "";
  ASSERT_OK_AND_ASSIGN(auto described, upsert_collection(c(), with_empty_description));
  EXPECT_EQ(described, ExternalMaterialization::changed(2));
  // A deleted row is revived even when nothing else differs.
  ASSERT_OK_AND_ASSIGN(auto revived, upsert_collection(c(), collection("cdead", "Dead")));
  EXPECT_EQ(revived, ExternalMaterialization::changed(2));
  EXPECT_EQ(column_text(c(), "SELECT COALESCE(deleted_at, 'live') FROM api_collections WHERE id = 'cdead'"), "live");
  EXPECT_OK(upsert_collection(c(), collection("long", std::string(500, 'n'))));

  EXPECT_ERROR(upsert_collection(c(), collection("oc", "Mine")), "VALIDATION_ERROR",
               "external API entity workspace ownership mismatch");
  EXPECT_ERROR(upsert_collection(c(), collection("x", "X", "gone")), "NOT_FOUND", "workspace");
  EXPECT_ERROR(upsert_collection(c(), collection("x", " ")), "VALIDATION_ERROR",
               "external API collection name cannot be empty");
  EXPECT_EQ(column_text(c(), "SELECT name FROM api_collections WHERE id = 'oc'"), "Other");
}

TEST_F(Apply, FolderChainListedChildFirst) {
  ExternalApplyPage page;
  page.api_folders = {{folder("C", "B")}, {folder("B", "A")}, {folder("A", std::nullopt)}};
  ASSERT_OK_AND_ASSIGN(auto result, apply(std::move(page)));
  std::vector<std::string> order;
  for (const auto& m : result.mutations) order.push_back(m.key.entity_id + "<" + *m.key.parent_entity_id);
  EXPECT_EQ(order, (std::vector<std::string>{"A<c1", "B<A", "C<B"}));
  EXPECT_EQ(result.report.materialized.size(), 3u);
  EXPECT_EQ(folder_state("C"), "c1|B|folder C|1|live");
}

TEST_F(Apply, FolderHierarchyErrors) {
  const char* hierarchy = "external API folder hierarchy is cyclic or has an unavailable parent";
  ExternalApplyPage mutual;
  mutual.api_folders = {{folder("X", "Y")}, {folder("Y", "X")}};
  EXPECT_ERROR(apply(std::move(mutual)), "VALIDATION_ERROR", hierarchy);
  ExternalApplyPage self_new;
  self_new.api_folders = {{folder("S", "S")}};
  EXPECT_ERROR(apply(std::move(self_new)), "VALIDATION_ERROR", hierarchy);

  insert_folder(c(), "ws", "c1", "L", std::nullopt);
  insert_folder(c(), "ws", "c1", "L2", std::string("L"));
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("L", "L")), "VALIDATION_ERROR",
               "external API folder cannot be its own parent");
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("L", "L2")), "VALIDATION_ERROR",
               "external API folder move would create a cycle");
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("L", std::nullopt, "c2")), "VALIDATION_ERROR",
               "external API folder cannot change collection");
  insert_folder(c(), "ws", "c2", "M", std::nullopt);
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("N", "M")), "VALIDATION_ERROR",
               "external API folder parent must belong to the same collection");
  insert_folder(c(), "other", "oc", "OF", std::nullopt);
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("OF", std::nullopt)), "VALIDATION_ERROR",
               "external API entity workspace ownership mismatch");
  auto blank = folder("N", std::nullopt);
  blank.name = "\t";
  EXPECT_ERROR(ea::folders::upsert_folder(c(), blank), "VALIDATION_ERROR", "external API folder name cannot be empty");
}

TEST_F(Apply, RevivingAFolderUnderItsOwnLiveDescendantIsRefused) {
  // L is deleted while its child L2 stays live; bringing L back under L2 would close a loop.
  insert_folder(c(), "ws", "c1", "L", std::nullopt, "L", 0, true);
  insert_folder(c(), "ws", "c1", "L2", std::string("L"));
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("L", "L2")), "VALIDATION_ERROR",
               "external API folder move would create a cycle");
  EXPECT_EQ(folder_state("L"), "c1|-|L|1|2025-01-01T00:00:00+00:00");
  // The same through a deleted middle folder: L3 hangs below L via the deleted D.
  insert_folder(c(), "ws", "c1", "D", std::string("L"), "D", 0, true);
  insert_folder(c(), "ws", "c1", "L3", std::string("D"));
  EXPECT_ERROR(ea::folders::upsert_folder(c(), folder("L", "L3")), "VALIDATION_ERROR",
               "external API folder move would create a cycle");
  EXPECT_EQ(folder_state("L"), "c1|-|L|1|2025-01-01T00:00:00+00:00");
}

TEST_F(Apply, FolderPlacementAndRevival) {
  ExternalApplyPage page;
  // P's collection is deleted: P is skipped, and Q, waiting for P, is skipped one pass later.
  page.api_folders = {{folder("Q", "P")},
                      {folder("P", std::nullopt, "cdead")},
                      {folder("R", std::nullopt, "oc")},
                      {folder("T", " A ")},
                      {folder("A", std::nullopt)}};
  ASSERT_OK_AND_ASSIGN(auto result, apply(std::move(page)));
  std::vector<std::string> keys;
  for (const auto& k : result.report.materialized) keys.push_back(k.entity_id);
  // T's padded parent is not found among the pending ids, so T goes at once and is skipped
  // (A is not live yet); A follows.
  EXPECT_EQ(keys, (std::vector<std::string>{"A"}));
  ASSERT_OK_AND_ASSIGN(auto again, ea::folders::upsert_folder(c(), folder("T", " A ")));
  EXPECT_EQ(again, ExternalMaterialization::changed(1));
  EXPECT_EQ(folder_state("T"), "c1|A|folder T|1|live");

  auto moved = folder("T", "A");
  moved.sort_order = 5;
  ASSERT_OK_AND_ASSIGN(auto reordered, ea::folders::upsert_folder(c(), moved));
  EXPECT_EQ(reordered, ExternalMaterialization::changed(2));
  ASSERT_OK_AND_ASSIGN(auto unchanged, ea::folders::upsert_folder(c(), moved));
  EXPECT_EQ(unchanged, ExternalMaterialization::unchanged());

  // A deleted folder comes back, even in another collection.
  insert_folder(c(), "ws", "c1", "D", std::nullopt, "D", 0, true);
  ASSERT_OK_AND_ASSIGN(auto revived, ea::folders::upsert_folder(c(), folder("D", std::nullopt, "c2")));
  EXPECT_EQ(revived, ExternalMaterialization::changed(2));
  EXPECT_EQ(folder_state("D"), "c2|-|folder D|2|live");
}

TEST_F(Apply, RequestPlacementAndChecks) {
  using ea::requests::upsert_request;
  // Skipped before the name and script checks; the settings check comes first.
  auto orphan = upsert_of("r0", "cdead");
  orphan.name = " ";
  orphan.script_schema_version = 9;
  ASSERT_OK_AND_ASSIGN(auto skipped, upsert_request(c(), orphan));
  EXPECT_EQ(skipped, ExternalMaterialization::skipped());
  orphan.settings_json = "[";
  EXPECT_ERROR(upsert_request(c(), orphan), "VALIDATION_ERROR", "external API request settings are invalid");
  ASSERT_OK_AND_ASSIGN(auto foreign, upsert_request(c(), upsert_of("r0", "oc")));
  EXPECT_EQ(foreign, ExternalMaterialization::skipped());
  insert_folder(c(), "ws", "c1", "fdead", std::nullopt, "x", 0, true);
  insert_folder(c(), "ws", "c2", "f2", std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto in_dead_folder, upsert_request(c(), upsert_of("r0", "c1", "fdead")));
  EXPECT_EQ(in_dead_folder, ExternalMaterialization::skipped());
  EXPECT_ERROR(upsert_request(c(), upsert_of("r0", "c1", "f2")), "VALIDATION_ERROR",
               "external API request parent must belong to its collection");

  auto timeout = upsert_of("r0");
  timeout.settings_json = R"({"timeoutMs":9007199254740991})";
  EXPECT_OK(upsert_request(c(), timeout));
  timeout.settings_json = R"({"timeoutMs":9007199254740992})";
  EXPECT_ERROR(upsert_request(c(), timeout), "VALIDATION_ERROR",
               "external API request timeout must be between 0 and 9007199254740991 milliseconds");
  auto scripted = upsert_of("r0");
  scripted.post_response_script = std::string(65537, 'x');
  EXPECT_ERROR(upsert_request(c(), scripted), "VALIDATION_ERROR", "post-response script exceeds the 65536 byte limit");
  auto unnamed = upsert_of("r0");
  unnamed.name = "\u00a0";
  EXPECT_ERROR(upsert_request(c(), unnamed), "VALIDATION_ERROR", "external API request name cannot be empty");
  auto multipart = upsert_of("r0");
  multipart.body_kind = "multipart-form-data";
  multipart.body = R"([{"type":"text","id":"a","enabled":true,"key":"k","value":"v"},)"
                   R"({"type":"file","id":"a","enabled":true,"key":"f","fileName":null}])";
  EXPECT_ERROR(upsert_request(c(), multipart), "VALIDATION_ERROR", "Multipart part ids must be unique and non-empty");
  multipart.body_kind = "json";
  EXPECT_OK(upsert_request(c(), multipart));
}

TEST_F(Apply, RequestWrittenThenUnchangedAndMoved) {
  using ea::requests::upsert_request;
  auto r = upsert_of("r1");
  ASSERT_OK_AND_ASSIGN(auto first, upsert_request(c(), r));
  EXPECT_EQ(first, ExternalMaterialization::changed(1));
  EXPECT_EQ(column_text(c(), "SELECT method || '|' || name || '|' || sync_status FROM api_requests WHERE id = 'r1'"),
            "GET|request r1|local");
  ASSERT_OK_AND_ASSIGN(auto second, upsert_request(c(), r));
  EXPECT_EQ(second, ExternalMaterialization::unchanged());
  // A live request may move to another collection.
  r.collection_id = "c2";
  ASSERT_OK_AND_ASSIGN(auto moved, upsert_request(c(), r));
  EXPECT_EQ(moved, ExternalMaterialization::changed(2));
  EXPECT_EQ(column_text(c(), "SELECT collection_id FROM api_requests WHERE id = 'r1'"), "c2");
}

// The body and the scripts are compared and written apart from the other columns: a change
// of any one of them alone is written, and the same text again is no change.
TEST_F(Apply, RequestBodyAndScriptsAloneAreChanges) {
  using ea::requests::upsert_request;
  auto r = upsert_of("r1");
  r.body_kind = "text";
  r.body = "first body";
  r.pre_request_script = "pm.variables.set('a', 1);";
  ASSERT_OK_AND_ASSIGN(auto first, upsert_request(c(), r));
  EXPECT_EQ(first, ExternalMaterialization::changed(1));
  struct Case {
    std::string name;
    std::optional<std::string> ExternalApiRequestUpsert::*field;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"body", &ExternalApiRequestUpsert::body, std::string("second body")},
      {"no body", &ExternalApiRequestUpsert::body, std::nullopt},
      {"pre-request script", &ExternalApiRequestUpsert::pre_request_script, std::string("pm.variables.set('a', 2);")},
      {"no pre-request script", &ExternalApiRequestUpsert::pre_request_script, std::nullopt},
      {"post-response script", &ExternalApiRequestUpsert::post_response_script, std::string("pm.test('ok');")},
  };
  std::int64_t revision = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    r.*k.field = k.value;
    ASSERT_OK_AND_ASSIGN(auto changed, upsert_request(c(), r));
    EXPECT_EQ(changed, ExternalMaterialization::changed(++revision));
    ASSERT_OK_AND_ASSIGN(auto again, upsert_request(c(), r));
    EXPECT_EQ(again, ExternalMaterialization::unchanged());
    EXPECT_EQ(
        column_text(c(), "SELECT coalesce(body, '-') || '|' || coalesce(pre_request_script, '-') || '|' || "
                         "coalesce(post_response_script, '-') FROM api_requests WHERE id = 'r1'"),
        r.body.value_or("-") + "|" + r.pre_request_script.value_or("-") + "|" + r.post_response_script.value_or("-"));
  }
}

TEST_F(Apply, RequestSecretsComeFromTheLocalRow) {
  using ea::requests::upsert_request;
  insert_request(c(), {.id = "r1",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .name = "request r1",
                       .auth_json = R"({"token":"local-token","type":"bearer"})",
                       .url = "https://u:local-pw@example.com/r1?token=local-q",
                       .headers_json = R"([{"key":"Authorization","value":"Bearer local","enabled":true}])",
                       .body = R"({"password":"local-body"})"});
  auto r = upsert_of("r1");
  r.method = "GET";
  r.auth_json = R"({"token":"<redacted>","type":"bearer"})";
  r.url = "https://u:<redacted>@example.com/r1?token=%3Credacted%3E";
  r.headers = {{"Authorization", "<redacted>", true}};
  r.body = R"({"password":"<redacted>"})";
  ASSERT_OK_AND_ASSIGN(auto same, upsert_request(c(), r));
  EXPECT_EQ(same, ExternalMaterialization::unchanged());

  // Values typed on the other side never land here.
  r.auth_json = R"({"token":"planted","type":"bearer"})";
  r.headers = {{"Authorization", "Bearer planted", true}};
  r.url = "https://u:planted@example.com/r1?token=planted";
  r.body = R"({"password":"planted"})";
  ASSERT_OK_AND_ASSIGN(auto cleared, upsert_request(c(), r));
  EXPECT_EQ(cleared, ExternalMaterialization::changed(2));
  EXPECT_EQ(column_text(c(), "SELECT auth_json || '|' || url || '|' || headers_json || '|' || body FROM api_requests "
                             "WHERE id = 'r1'"),
            R"({"token":"","type":"bearer"}|https://u:@example.com/r1?token=|)"
            R"([{"key":"Authorization","value":"","enabled":true}]|{"password":""})");

  // A new request whose auth arrives as a whole marker gets no auth.
  auto fresh = upsert_of("r2");
  fresh.auth_json = "<redacted>";
  EXPECT_OK(upsert_request(c(), fresh));
  EXPECT_EQ(column_text(c(), "SELECT auth_json FROM api_requests WHERE id = 'r2'"), R"({"type":"none"})");

  // A deleted local request is revived with its own secrets back.
  insert_request(c(), {.id = "r3",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .query_json = R"([{"key":"api_key","value":"kept","enabled":true}])",
                       .deleted_at = kTime,
                       .revision = 4});
  auto revived = upsert_of("r3");
  revived.query = {{"api_key", "<redacted>", true}};
  ASSERT_OK_AND_ASSIGN(auto back, upsert_request(c(), revived));
  EXPECT_EQ(back, ExternalMaterialization::changed(5));
  EXPECT_EQ(
      column_text(c(), "SELECT query_json || '|' || COALESCE(deleted_at, 'live') FROM api_requests WHERE id = 'r3'"),
      R"([{"key":"api_key","value":"kept","enabled":true}]|live)");
}

TEST_F(Apply, FrameChecksAndEmptyPages) {
  ExternalApplyPage empty;
  EXPECT_ERROR(service_.apply_external_page_on(c(), local_context(), empty), "CONFIG_ERROR",
               "external apply requires an External command context");
  ASSERT_OK_AND_ASSIGN(auto nothing, apply(empty));
  EXPECT_TRUE(nothing.mutations.empty());
  EXPECT_TRUE(nothing.report.materialized.empty());
  EXPECT_EQ(nothing.mutation_count, 0u);

  // A delete of an unknown id is applied without a mutation.
  ExternalApplyPage unknown;
  unknown.api_requests = {{del(DomainEntityType::ApiRequest, "ws", "ghost")}};
  unknown.api_folders = {{del(DomainEntityType::ApiFolder, "ws", "ghost")}};
  unknown.api_collections = {{del(DomainEntityType::ApiCollection, "ws", "ghost")}};
  ASSERT_OK_AND_ASSIGN(auto ghosts, apply(std::move(unknown)));
  EXPECT_TRUE(ghosts.mutations.empty());
  EXPECT_EQ(ghosts.report.materialized.size(), 3u);

  ExternalApplyPage foreign;
  foreign.api_collections = {{del(DomainEntityType::ApiCollection, "ws", "oc")}};
  EXPECT_ERROR(apply(std::move(foreign)), "VALIDATION_ERROR", "external API collection workspace ownership mismatch");
  ExternalApplyPage misplaced;
  misplaced.api_requests = {{del(DomainEntityType::ApiFolder, "ws", "x")}};
  EXPECT_ERROR(apply(std::move(misplaced)), "VALIDATION_ERROR",
               "external delete entity type does not match its apply collection");
}

TEST_F(Apply, Deletes) {
  insert_folder(c(), "ws", "c1", "F", std::nullopt);
  insert_folder(c(), "ws", "c1", "G", std::string("F"));
  insert_request(c(), {.id = "rG", .workspace_id = "ws", .collection_id = "c1", .parent_folder_id = "G"});
  insert_request(c(), {.id = "rTop", .workspace_id = "ws", .collection_id = "c1"});
  insert_request(c(), {.id = "rOther", .workspace_id = "other", .collection_id = "oc"});
  insert_request(c(), {.id = "rMoved", .workspace_id = "ws", .collection_id = "c1", .parent_folder_id = "G"});
  insert_folder(c(), "ws", "c1", "H", std::nullopt);

  // A key that names another parent (a move not taken here) deletes the row its id names, under
  // the parent it has here.
  ExternalApplyPage moved;
  moved.api_requests = {{del(DomainEntityType::ApiRequest, "ws", "rMoved", "elsewhere")}};
  moved.api_folders = {{del(DomainEntityType::ApiFolder, "ws", "H", "F")}};
  ASSERT_OK_AND_ASSIGN(auto moved_result, apply(std::move(moved)));
  ASSERT_EQ(moved_result.mutations.size(), 2u);
  EXPECT_EQ(moved_result.mutations[0].key.entity_id, "rMoved");
  EXPECT_EQ(moved_result.mutations[0].key.parent_entity_id, "G");
  EXPECT_EQ(moved_result.mutations[1].key.entity_id, "H");
  EXPECT_EQ(moved_result.mutations[1].key.parent_entity_id, "c1");
  EXPECT_EQ(column_int(c(), "SELECT deleted_at IS NOT NULL FROM api_requests WHERE id = 'rMoved'"), 1);
  ExternalApplyPage foreign;
  foreign.api_requests = {{del(DomainEntityType::ApiRequest, "ws", "rOther")}};
  EXPECT_ERROR(apply(std::move(foreign)), "VALIDATION_ERROR", "external API request workspace ownership mismatch");

  ExternalApplyPage page;
  page.api_requests = {{del(DomainEntityType::ApiRequest, "ws", "rTop", "c1", "2025-05-05T00:00:00+00:00")}};
  page.api_folders = {{del(DomainEntityType::ApiFolder, "ws", "F")}};
  ASSERT_OK_AND_ASSIGN(auto result, apply(page));
  std::vector<std::string> mutated;
  for (const auto& m : result.mutations) mutated.push_back(m.key.entity_id);
  EXPECT_EQ(mutated, (std::vector<std::string>{"rTop", "rG", "G", "F"}));
  ASSERT_EQ(result.report.materialized.size(), 4u);
  EXPECT_EQ(result.report.materialized[0], page.api_requests[0].remove()->key);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(result.report.materialized[i], result.mutations[i].key);
  EXPECT_EQ(result.mutations[0].key.parent_entity_id, "c1");
  EXPECT_EQ(result.mutations[0].origin, core::domain::CommandOrigin::External);
  EXPECT_EQ(column_text(c(), "SELECT deleted_at FROM api_requests WHERE id = 'rTop'"), "2025-05-05T00:00:00+00:00");

  // Again: only the delete keys, no mutation.
  ASSERT_OK_AND_ASSIGN(auto second, apply(page));
  EXPECT_TRUE(second.mutations.empty());
  EXPECT_EQ(second.report.materialized.size(), 2u);
}

TEST_F(Apply, UpsertThenCollectionDeleteInOnePage) {
  ExternalApplyPage page;
  page.api_requests = {{upsert_of("fresh", "c2")}};
  page.api_collections = {{del(DomainEntityType::ApiCollection, "ws", "c2")}};
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK_AND_ASSIGN(auto result, apply(page));
    std::vector<std::string> ops;
    for (const auto& m : result.mutations) {
      ops.push_back(m.key.entity_id + (m.operation == DomainOperation::Upsert ? "+" : "-"));
    }
    // The collection comes back only in the first round; afterwards its request is placed
    // nowhere (its collection is deleted) and is skipped.
    if (round == 0) {
      EXPECT_EQ(ops, (std::vector<std::string>{"fresh+", "fresh-", "c2-"}));
    } else {
      EXPECT_TRUE(ops.empty());
    }
  }
}

TEST_F(Apply, UpsertAndDeleteOfOneEntityRepeatEveryTime) {
  ExternalApplyPage page;
  page.api_collections = {{collection("c9")}, {del(DomainEntityType::ApiCollection, "ws", "c9")}};
  std::vector<std::int64_t> revisions;
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK_AND_ASSIGN(auto result, apply(page));
    for (const auto& m : result.mutations) revisions.push_back(m.revision);
  }
  EXPECT_EQ(revisions, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(Apply, FailureLeavesEarlierWritesToTheCaller) {
  ASSERT_OK(c().exec_script("BEGIN"));
  ExternalApplyPage page;
  page.api_collections = {{collection("n1")}};
  page.api_folders = {{folder("nf", std::nullopt, "n1")}};
  page.api_requests = {{del(DomainEntityType::ApiRequest, "ws", "ghost")},
                       {del(DomainEntityType::ApiFolder, "ws", "x")}};
  EXPECT_ERROR(apply(std::move(page)), "VALIDATION_ERROR",
               "external delete entity type does not match its apply collection");
  EXPECT_EQ(column_int(c(), "SELECT COUNT(*) FROM api_collection_folders WHERE id = 'nf'"), 1);
  ASSERT_OK(c().exec_script("ROLLBACK"));
  EXPECT_EQ(column_int(c(), "SELECT COUNT(*) FROM api_collections WHERE id = 'n1'"), 0);
}

}  // namespace
}  // namespace ostrel::http
