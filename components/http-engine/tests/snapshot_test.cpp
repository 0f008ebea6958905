// Domain snapshots, bundle token restore, and round trips of snapshots through external pages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/secrets.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using namespace testing;

// Builds a key in the workspace that SetUp inserts unless a test passes another one. The key
// starts without a parent of the test's choosing; tests that care about the parent set
// parent_entity_id afterwards.
DomainEntityKey key(DomainEntityType type, const std::string& id, const std::string& ws = "ws") {
  return DomainEntityKey::make(type, ws, id);
}

// GoogleTest constructs a new fixture for each test, so the in-memory database starts out migrated
// but without rows from an earlier test, and ids such as "r1" can be reused between tests.
class Snapshots : public ::testing::Test {
 protected:
  // Rows go in from the top down, workspace, then collection, then folder, so that whatever a row
  // names already exists. Folder f1 sits directly under c1 because its parent is nullopt.
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_collection(c(), "ws", "c1", "C");
    insert_folder(c(), "ws", "c1", "f1", std::nullopt);
  }
  Connection& c() { return conn_.connection(); }
  // Reads on the same connection that the inserts use, so a test sees its own rows at once.
  Result<DomainSnapshot> read(const DomainEntityKey& k) { return service_.read_domain_snapshot_on(c(), k); }

  // Declaration order matters here: conn_ is acquired from db_ and service_ is built on it, and
  // members are initialised from top to bottom. Destruction runs the other way, so the connection
  // is given back before the database goes.
  storage::LocalDb db_ = migrated_memory_db();
  storage::PooledConnection conn_ = db_.acquire().value();
  ApiClientService service_{db_};
};

// A deleted row is read as a TombstoneSnapshot. Its key is filled in from the stored row: the
// parent is the folder if the request has one, otherwise the collection.
TEST_F(Snapshots, TombstonesCarryTheRowsParent) {
  insert_request(c(), {.id = "rf",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .parent_folder_id = "f1",
                       .deleted_at = "2025-03-03T00:00:00+00:00",
                       .revision = 6});
  insert_request(c(), {.id = "rt", .workspace_id = "ws", .collection_id = "c1", .deleted_at = kTime});
  insert_collection(c(), "ws", "cd", "D", true);

  auto asked = key(DomainEntityType::ApiRequest, "rf");
  // The caller's parent must not leak into the answer. The read has to replace "ignored" with the
  // row's own folder, f1.
  asked.parent_entity_id = "ignored";
  ASSERT_OK_AND_ASSIGN(auto rf, read(asked));
  // The deletion time and revision 6 also come from the row, which is why rf is inserted with
  // values that differ from the defaults.
  TombstoneSnapshot expected{key(DomainEntityType::ApiRequest, "rf"), "2025-03-03T00:00:00+00:00", 6};
  expected.key.parent_entity_id = "f1";
  EXPECT_EQ(std::get<TombstoneSnapshot>(rf), expected);
  // rt has no parent folder, so its tombstone falls back to the collection c1 as parent.
  ASSERT_OK_AND_ASSIGN(auto rt, read(key(DomainEntityType::ApiRequest, "rt")));
  EXPECT_EQ(std::get<TombstoneSnapshot>(rt).key.parent_entity_id, "c1");
  // Collections behave differently from requests: there is no parent to read from the row, so the
  // key comes back exactly as asked, "whatever" included.
  auto collection_key = key(DomainEntityType::ApiCollection, "cd");
  collection_key.parent_entity_id = "whatever";
  ASSERT_OK_AND_ASSIGN(auto cd, read(collection_key));
  EXPECT_EQ(std::get<TombstoneSnapshot>(cd).key, collection_key);

  // rf exists, but in "ws". Asking for it under "other" must look the same as asking for an id
  // that was never stored.
  EXPECT_ERROR(read(key(DomainEntityType::ApiRequest, "rf", "other")), "NOT_FOUND", "api request");
  EXPECT_ERROR(read(key(DomainEntityType::ApiFolder, "nope")), "NOT_FOUND", "api collection folder");
  // The workspace row does exist, so this has to fail on the entity type and not as a missing row.
  EXPECT_ERROR(read(key(DomainEntityType::Workspace, "ws")), "VALIDATION_ERROR",
               "API snapshot requires an API domain entity type");
}

// Live rows come back as typed snapshots with secrets masked. Which values count as secret depends
// on the field name and also on the request's own auth settings.
TEST_F(Snapshots, LiveRowsAndMaskedRequests) {
  ASSERT_OK_AND_ASSIGN(auto folder, read(key(DomainEntityType::ApiFolder, "f1")));
  // Sort order 0, kTime for both times and revision 1 are what the insert helper stores when a
  // test gives nothing else.
  EXPECT_EQ(std::get<ApiFolderSnapshot>(folder),
            (ApiFolderSnapshot{"f1", "ws", "c1", std::nullopt, "folder", 0, kTime, kTime, 1}));
  ASSERT_OK_AND_ASSIGN(auto coll, read(key(DomainEntityType::ApiCollection, "c1")));
  EXPECT_EQ(std::get<ApiCollectionSnapshot>(coll).name, "C");

  // The api-key auth names "X-Tenant" and says addTo "query". That makes X-Tenant a secret in the
  // URL and the query list, while a header of the same name stays ordinary data, so the row
  // carries the name in all three places.
  insert_request(
      c(),
      {.id = "r1",
       .workspace_id = "ws",
       .collection_id = "c1",
       .parent_folder_id = "f1",
       .auth_json = R"({"type":"api-key","key":"X-Tenant","value":"kv","addTo":"query"})",
       .url = "https://me:pw@h/p?X-Tenant=1&page=2&token=t#frag",
       .headers_json = R"([{"key":"X-Tenant","value":"h","enabled":true}])",
       .query_json = R"([{"key":"X-Tenant","value":"q","enabled":true},{"key":"page","value":"2","enabled":true}])",
       .body = R"({"secret":"b","n":1})",
       .settings_json = R"({"timeoutMs":5})",
       .pre_request_script = "pm.x('@ostrel-secret:keep')"});
  ASSERT_OK_AND_ASSIGN(auto snap, read(key(DomainEntityType::ApiRequest, "r1")));
  const auto& r = std::get<ApiRequestSnapshot>(snap);
  // Masking goes through a parse and a rewrite, so the members come out sorted by name. Only
  // "value" is hidden; the key name and addTo stay readable, since a later restore needs them to
  // know what is secret.
  EXPECT_EQ(r.auth_json, R"({"addTo":"query","key":"X-Tenant","type":"api-key","value":"<redacted>"})");
  // The password in the user part is replaced with the plain mask, while masked query values are
  // percent-encoded, giving %3Credacted%3E. X-Tenant is hidden because of the auth settings and
  // token because of its own name; page, the user name and the fragment pass unchanged.
  EXPECT_EQ(r.url, "https://me:<redacted>@h/p?X-Tenant=%3Credacted%3E&page=2&token=%3Credacted%3E#frag");
  // The header keeps "h" because the auth sends its key in the query, not in a header.
  EXPECT_EQ(r.headers, (std::vector<KeyValue>{{"X-Tenant", "h", true}}));
  EXPECT_EQ(r.query, (std::vector<KeyValue>{{"X-Tenant", "<redacted>", true}, {"page", "2", true}}));
  // A JSON body is masked by member name and written back sorted, so n now precedes secret.
  EXPECT_EQ(r.body, R"({"n":1,"secret":"<redacted>"})");
  EXPECT_EQ(r.settings_json, R"({"timeoutMs":5})");
  // A script's secret literals and references to stored secrets do not travel.
  EXPECT_EQ(r.pre_request_script, "pm.x('<redacted>')");
  EXPECT_EQ(r.parent_folder_id, "f1");

  // Two columns are malformed in different ways: the auth is not JSON at all, and the headers are
  // an object where a list is expected. Only the headers make the read fail.
  insert_request(c(), {.id = "bad",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .auth_json = "not json",
                       .headers_json = R"({"key":"a"})"});
  EXPECT_ERROR(read(key(DomainEntityType::ApiRequest, "bad")), "CONFIG_ERROR",
               "stored API key-value configuration is invalid");
  // With the list repaired, the unparsable auth no longer stops the read. It cannot be masked
  // member by member, so the whole text is replaced.
  ASSERT_OK(c().execute("UPDATE api_requests SET headers_json = '[]' WHERE id = 'bad'"));
  ASSERT_OK_AND_ASSIGN(auto bad, read(key(DomainEntityType::ApiRequest, "bad")));
  EXPECT_EQ(std::get<ApiRequestSnapshot>(bad).auth_json, "<redacted>");
}

// Every field of a snapshot restored against the stored request gives the stored values
// back; restored against nothing, no secret survives.
TEST_F(Snapshots, SnapshotThenRestoreGivesTheOriginalBack) {
  // One body under test: kind is stored as the request's body_kind and decides how text is parsed
  // for masking and restoring.
  struct Body {
    std::string kind;
    std::string text;
  };
  // The texts are chosen to break a careless rewrite. The number 1.50 must not turn into 1.5, the
  // empty pair in "&&" and the trailing "&" must survive, and p%26w must keep its encoding. A form
  // body can be either raw text or a JSON list of entries. In the first body a whole object sits
  // under "token", so everything below that name has to be hidden.
  const Body bodies[] = {
      {"json", R"({"a":[{"token":{"deep":true}}],"password":"p","z":1.50})"},
      {"form-urlencoded", "user=me&password=p%26w&&token=1&"},
      {"form-urlencoded",
       R"([{"key":"password","value":"pw","enabled":true},{"key":"user","value":"me","enabled":false}])"},
      // The other form words a request may carry follow the same rule.
      {"urlencoded", "user=me&password=p%26w&&token=1&"},
      {"X-WWW-Form-Urlencoded",
       R"([{"key":"password","value":"pw","enabled":true},{"key":"user","value":"me","enabled":false}])"},
      {"multipart-form-data", R"([{"type":"text","id":"a","enabled":true,"key":"api_key","value":"k1"},)"
                              R"({"type":"file","id":"b","enabled":true,"key":"upload","fileName":"x.bin"}])"},
  };
  int n = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.kind + " " + body.text);
    // Each body gets its own row, r0 to r5, so the inserts do not collide and each restore is
    // compared with the row it came from.
    const std::string id = "r" + std::to_string(n++);
    // The URL holds "token" and "Token" with different values. Both must be masked despite the
    // difference in case, and each must get its own value back, not the other's. The encoded
    // s%40cret and a%20b check that stored text is copied back without being re-encoded.
    RequestRow row{
        .id = id,
        .workspace_id = "ws",
        .collection_id = "c1",
        .auth_json = R"({"type":"basic","username":"me","password":"p@ss","extra":["x",{"token":"t"}]})",
        .url = "https://me:s%40cret@h/p?token=a%20b&x=1&Token=second#f",
        .headers_json = R"([{"key":"Cookie","value":"c=1","enabled":true},{"key":"A","value":"b","enabled":true}])",
        // List entries are matched by key alone, so each key appears once here.
        .query_json = R"([{"key":"token","value":"a b","enabled":true},{"key":"api_key","value":"k","enabled":false}])",
        .body = body.text,
        .body_kind = body.kind};
    insert_request(c(), row);
    ASSERT_OK_AND_ASSIGN(auto snap, read(key(DomainEntityType::ApiRequest, id)));
    const auto& s = std::get<ApiRequestSnapshot>(snap);

    // Auth is restored first because its result is an argument of the URL and list restores below.
    // The order of these calls is therefore fixed.
    auto auth = domain::secrets::restore_auth_json(s.auth_json, row.auth_json);
    // The content is back, including the token nested inside the list, but the members are now
    // sorted, so this cannot be compared with row.auth_json directly.
    EXPECT_EQ(auth, R"({"extra":["x",{"token":"t"}],"password":"p@ss","type":"basic","username":"me"})");
    // The URL, unlike the auth, must match the stored text byte for byte.
    EXPECT_EQ(domain::secrets::restore_request_url(s.url, row.url, auth), row.url);
    // The last argument separates the two lists: false for headers, true for the query further
    // down. An api-key auth can apply to one and not the other.
    EXPECT_EQ(core::models::to_json_text(
                  domain::secrets::restore_request_key_values(s.headers, row.headers_json, auth, false)),
              row.headers_json);
    EXPECT_EQ(
        core::models::to_json_text(domain::secrets::restore_request_key_values(s.query, row.query_json, auth, true)),
        row.query_json);
    auto restored_body = domain::secrets::restore_body(s.body, row.body, row.body_kind);
    if (body.kind == "json") {
      EXPECT_EQ(restored_body, R"({"a":[{"token":{"deep":true}}],"password":"p","z":1.50})");
    } else {
      EXPECT_EQ(restored_body, row.body);
    }

    // Without stored data nothing secret is planted.
    auto bare_auth = domain::secrets::restore_auth_json(s.auth_json, std::nullopt);
    // The masks become empty strings. The text "<redacted>" must not be stored as if it were a
    // real password.
    EXPECT_EQ(bare_auth, R"({"extra":["x",{"token":""}],"password":"","type":"basic","username":"me"})");
    EXPECT_EQ(domain::secrets::restore_request_url(s.url, std::nullopt, bare_auth),
              "https://me:@h/p?token=&x=1&Token=#f");
    // Both query keys, token and api_key, are secret names, so every value in this list must be
    // empty, also for the disabled entry.
    for (const auto& kv : domain::secrets::restore_request_key_values(s.query, std::nullopt, bare_auth, true)) {
      EXPECT_EQ(kv.value, "");
    }
    auto bare_body = domain::secrets::restore_body(s.body, std::nullopt, row.body_kind).value_or("");
    // Every string is searched for in every body, though each belongs to only some of them. "p"
    // and "pw" are looked up with their quotes, since a bare p would also match inside "password".
    for (const char* secret : {"\"p\"", "p%26w", "\"pw\"", "k1", "deep", "token=1"}) {
      EXPECT_EQ(bare_body.find(secret), std::string::npos) << secret << " in " << bare_body;
      // The snapshot itself is checked too, not just what was restored from it. The message
      // dereferences s.body only when the search hit something, and then a body is present.
      EXPECT_EQ(s.body.value_or("").find(secret), std::string::npos) << secret << " in " << *s.body;
    }
  }
}

// Writes one secret back into a stored request. The arguments after the ids are the field, a JSON
// pointer to the string to replace, and the new text. A refused call must leave the row as it was.
TEST_F(Snapshots, BundleTokenRestore) {
  insert_request(c(), {.id = "r1",
                       .workspace_id = "ws",
                       .collection_id = "c1",
                       .auth_json = R"({"type":"bearer","token":"{{t}}", "z":1})",
                       .url = "https://h/{{path}}",
                       .headers_json = R"([{"key":"Authorization","value":"{{auth}}","enabled":true}])",
                       .revision = 3});
  ASSERT_OK(service_.restore_bundle_token_on(c(), "ws", "r1", "auth", "/token", "secret-1"));
  // Replacing a member parses and rewrites the JSON: the odd space before "z" disappears and the
  // members are sorted, while z itself keeps its value.
  EXPECT_EQ(column_text(c(), "SELECT auth_json FROM api_requests WHERE id = 'r1'"),
            R"({"token":"secret-1","type":"bearer","z":1})");
  // Headers are a list, so the pointer starts with an index: "/0/value" is the value of the first
  // entry.
  ASSERT_OK(service_.restore_bundle_token_on(c(), "ws", "r1", "headers", "/0/value", "Bearer x"));
  EXPECT_EQ(column_text(c(), "SELECT headers_json FROM api_requests WHERE id = 'r1'"),
            R"([{"enabled":true,"key":"Authorization","value":"Bearer x"}])");
  // The URL is plain text, not JSON, so an empty pointer stands for the whole column.
  ASSERT_OK(service_.restore_bundle_token_on(c(), "ws", "r1", "url", "", "https://h/real"));
  // The revision is still 3, and updated_at and sync_status have not moved either. Putting a
  // secret back does not count as an edit; TwoDatabases relies on this when it compares records
  // and revisions.
  EXPECT_EQ(column_text(c(), "SELECT url || '|' || revision || '|' || updated_at || '|' || sync_status "
                             "FROM api_requests WHERE id = 'r1'"),
            std::string("https://h/real|3|") + kTime + "|local");

  // A body is not among the fields this call accepts, even though it can hold secrets.
  EXPECT_ERROR(service_.restore_bundle_token_on(c(), "ws", "r1", "body", "", "x"), "VALIDATION_ERROR",
               "WORKSPACE_BUNDLE_INVALID");
  // The field has to be a known word, so text that merely begins with "url" is refused. The row
  // count at the end confirms that the table is still there.
  EXPECT_ERROR(service_.restore_bundle_token_on(c(), "ws", "r1", "url; DROP TABLE api_requests", "", "x"),
               "VALIDATION_ERROR", "WORKSPACE_BUNDLE_INVALID");
  // "/z" exists but holds the number 1, and only a string may be replaced.
  EXPECT_ERROR(service_.restore_bundle_token_on(c(), "ws", "r1", "auth", "/z", "x"), "VALIDATION_ERROR",
               "WORKSPACE_BUNDLE_INVALID");
  // For a JSON field the empty pointer means the root, which here is an object and not a string.
  EXPECT_ERROR(service_.restore_bundle_token_on(c(), "ws", "r1", "auth", "", "x"), "VALIDATION_ERROR",
               "WORKSPACE_BUNDLE_INVALID");
  // The list has a single entry, so index 1 is past its end; nothing is appended.
  EXPECT_ERROR(service_.restore_bundle_token_on(c(), "ws", "r1", "headers", "/1/value", "x"), "VALIDATION_ERROR",
               "WORKSPACE_BUNDLE_INVALID");
  // An index with a leading zero is not read as 0, although entry 0 exists.
  EXPECT_ERROR(service_.restore_bundle_token_on(c(), "ws", "r1", "headers", "/00/value", "x"), "VALIDATION_ERROR",
               "WORKSPACE_BUNDLE_INVALID");
  auto not_json = service_.restore_bundle_token_on(c(), "ws", "r1", "url", "/a", "x");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code(), "SERIALIZATION_ERROR");
  // The id exists, but not in workspace "other". Here a missing row shows up as DATABASE_ERROR,
  // not as the NOT_FOUND that snapshot reads give.
  auto missing = service_.restore_bundle_token_on(c(), "other", "r1", "auth", "/token", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "DATABASE_ERROR");
  EXPECT_EQ(column_int(c(), "SELECT COUNT(*) FROM api_requests"), 1);

  // "~1" and "~0" name "/" and "~" inside a member name.
  ASSERT_OK(c().execute(R"(UPDATE api_requests SET auth_json = '{"a/b":{"c~d":"old"}}' WHERE id = 'r1')"));
  // The pointer is split at "/" before the escapes are decoded: a~1b becomes "a/b" and c~0d
  // becomes "c~d". Decoding first would cut "a/b" into two steps.
  ASSERT_OK(service_.restore_bundle_token_on(c(), "ws", "r1", "auth", "/a~1b/c~0d", "new"));
  EXPECT_EQ(column_text(c(), "SELECT auth_json FROM api_requests WHERE id = 'r1'"), R"({"a/b":{"c~d":"new"}})");
}

// ---------------------------------------------------------------- two database files

std::vector<DomainEntityKey> api_keys(Connection& c) {
  // Keys come out as collections, then folders, then requests, each sorted by id. The comparisons
  // between two databases depend on this fixed order.
  std::vector<DomainEntityKey> keys;
  for (auto [table, type] : {std::pair{"api_collections", DomainEntityType::ApiCollection},
                             std::pair{"api_collection_folders", DomainEntityType::ApiFolder},
                             std::pair{"api_requests", DomainEntityType::ApiRequest}}) {
    // There is no filter on deleted rows, so their keys are listed as well and later read as
    // tombstones.
    auto rows = c.query(std::string("SELECT workspace_id, id FROM ") + table + " ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& row : *rows)
      keys.push_back(DomainEntityKey::make(type, *row.text("workspace_id"), *row.text("id")));
  }
  return keys;
}

// Reads every entity in api_keys order. A failed read is reported as a test failure and left out,
// so the rest can still be examined.
std::vector<DomainSnapshot> snapshot_all(const ApiClientService& service, Connection& c) {
  std::vector<DomainSnapshot> out;
  for (const auto& k : api_keys(c)) {
    auto s = service.read_domain_snapshot_on(c, k);
    EXPECT_TRUE(s) << s.error().message();
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// The live records as JSON text, local revisions taken out (tombstones have no row to
// compare on a peer that never held the entity).
std::vector<std::string> live_records(const std::vector<DomainSnapshot>& snapshots) {
  std::vector<std::string> out;
  for (const auto& s : snapshots) {
    std::visit(
        [&](const auto& record) {
          // The condition is settled at compile time for each record type, so tombstones fall
          // through without adding an entry.
          if constexpr (!std::is_same_v<std::decay_t<decltype(record)>, TombstoneSnapshot>) {
            auto copy = record;
            // Each database counts its own revisions. After a remote change r1 stands at 2 on the
            // target, while the source row, edited by plain SQL, does not follow that count.
            copy.revision = 0;
            out.push_back(core::json::to_string(copy.serialize()));
          }
        },
        s);
  }
  return out;
}

// The page a peer would send: every snapshot as an upsert, folders deepest first.
ExternalApplyPage page_from(const std::vector<DomainSnapshot>& snapshots) {
  ExternalApplyPage page;
  // Live folders are held back so that they can be appended in reverse: ids read as f1, f2, f3
  // enter the page as f3, f2, f1. Deletes are pushed during the loop and so come ahead of them.
  std::vector<core::domain::ExternalApiFolderUpsert> folders;
  for (const auto& s : snapshots) {
    if (const auto* c = std::get_if<ApiCollectionSnapshot>(&s)) {
      page.api_collections.push_back({core::domain::ExternalApiCollectionUpsert{
          c->id, c->workspace_id, c->name, c->description, c->created_at, c->updated_at}});
    } else if (const auto* f = std::get_if<ApiFolderSnapshot>(&s)) {
      folders.push_back({f->id, f->workspace_id, f->collection_id, f->parent_folder_id, f->name, f->sort_order,
                         f->created_at, f->updated_at});
    } else if (const auto* r = std::get_if<ApiRequestSnapshot>(&s)) {
      // The fields are copied as the snapshot has them, masks included. The revision is left out,
      // since the receiver keeps its own count.
      page.api_requests.push_back({core::domain::ExternalApiRequestUpsert{
          r->id, r->workspace_id, r->collection_id, r->parent_folder_id, r->name, r->sort_order, r->auth_json,
          r->method, r->url, r->headers, r->query, r->body, r->body_kind, r->settings_json, r->pre_request_script,
          r->post_response_script, r->script_schema_version, r->created_at, r->updated_at}});
    } else if (const auto* t = std::get_if<TombstoneSnapshot>(&s)) {
      // The key goes along whole, with the parent taken from the deleted row, and its type decides
      // which list of the page receives the delete.
      core::domain::ExternalDelete d{t->key, t->deleted_at};
      if (t->key.entity_type == DomainEntityType::ApiRequest) page.api_requests.push_back({d});
      if (t->key.entity_type == DomainEntityType::ApiFolder) page.api_folders.push_back({d});
      if (t->key.entity_type == DomainEntityType::ApiCollection) page.api_collections.push_back({d});
    }
  }
  // Children before parents, so the apply needs several passes.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) page.api_folders.push_back({*it});
  return page;
}

// Applies a page in a transaction of its own. The service works on tx.connection(), so its writes
// belong to that transaction, and an error returns before commit is reached.
Result<ApiExternalApplyResult> apply_committed(storage::LocalDb& db, ExternalApplyPage page) {
  OSTREL_TRY_ASSIGN(auto tx, db.begin());
  ApiClientService service(db);
  OSTREL_TRY_ASSIGN(auto result, service.apply_external_page_on(tx.connection(), external_context(), std::move(page)));
  OSTREL_TRY(tx.commit());
  return result;
}

// Reads the raw bytes in binary mode, so that a search covers the file's content and not just the
// columns a query would return.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows one set of entities from a source database to a target: a first apply, the same page
// again, secrets local to the target, then a small change. Each stage starts from the state the
// previous one left.
TEST(TwoDatabases, PagesCarryEverythingButSecrets) {
  // Both databases live on disk, because the test later searches the target's file for secrets.
  FileDb source;
  FileDb target;
  ApiClientService source_api(source.db);
  ApiClientService target_api(target.db);
  auto sconn = source.db.acquire().value();
  Connection& s = sconn.connection();
  {
    // The target begins with just the workspace row. The inner block gives the connection back
    // before apply_committed opens its own transaction.
    auto tconn = target.db.acquire().value();
    insert_workspace(tconn.connection(), "ws");
  }
  insert_workspace(s, "ws");
  insert_collection(s, "ws", "c1", "Users");
  insert_collection(s, "ws", "c2", "Orders");
  insert_collection(s, "ws", "c3", "Old", true);
  // Folder ids sort so that children come before parents in the page: f3 > f2 > f1.
  insert_folder(s, "ws", "c1", "f1", std::nullopt, "top", 1);
  insert_folder(s, "ws", "c1", "f2", std::string("f1"), "middle", 2);
  insert_folder(s, "ws", "c1", "f3", std::string("f2"), "bottom", 3);
  insert_folder(s, "ws", "c2", "f4", std::nullopt, "gone", 0, true);
  // Each place that can hold a secret gets its own SOURCE- marker, so a leak found later also
  // tells which field it came from.
  insert_request(s, {.id = "r1",
                     .workspace_id = "ws",
                     .collection_id = "c1",
                     .parent_folder_id = "f3",
                     .name = "List",
                     .auth_json = R"({"type":"bearer","token":"SOURCE-TOKEN"})",
                     .method = "POST",
                     .url = "https://u:SOURCE-PW@h/users?api_key=SOURCE-QUERY&page=1",
                     .headers_json = R"([{"key":"X-Api-Key","value":"SOURCE-HEADER","enabled":true}])",
                     .query_json = R"([{"key":"page","value":"1","enabled":true}])",
                     .body = R"({"password":"SOURCE-BODY","n":2})",
                     .settings_json = R"({"timeoutMs":250})",
                     .pre_request_script = "console.log(1)"});
  insert_request(s, {.id = "r2", .workspace_id = "ws", .collection_id = "c2", .name = "Plain"});
  insert_request(s, {.id = "r3", .workspace_id = "ws", .collection_id = "c2", .deleted_at = kTime});

  auto source_snapshots = snapshot_all(source_api, s);
  // Three collections, four folders and three requests, deleted ones included.
  ASSERT_EQ(source_snapshots.size(), 10u);
  ASSERT_OK_AND_ASSIGN(auto first, apply_committed(target.db, page_from(source_snapshots)));
  // Three collection keys (the deleted one as a delete), three live folders, one deleted
  // folder, two requests and one deleted request.
  EXPECT_EQ(first.mutations.size(), 7u);
  // All ten entries are reported as materialized, but only seven are mutations: c1, c2, f1, f2,
  // f3, r1 and r2. The deletes of c3, f4 and r3 concern rows the target never had, so they change
  // nothing.
  EXPECT_EQ(first.report.materialized.size(), 10u);
  std::vector<std::string> folder_order;
  for (const auto& m : first.mutations) {
    if (m.key.entity_type == DomainEntityType::ApiFolder) folder_order.push_back(m.key.entity_id);
  }
  // The page listed f3 first, yet the folders were applied from the top down, because a folder can
  // only go in once its parent is there.
  EXPECT_EQ(folder_order, (std::vector<std::string>{"f1", "f2", "f3"}));
  // No secret of the source reaches the target's file.
  const std::string bytes = file_bytes(target.dir.path() / "ostrel.sqlite");
  for (const char* secret : {"SOURCE-TOKEN", "SOURCE-PW", "SOURCE-QUERY", "SOURCE-HEADER", "SOURCE-BODY"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // Applying the same page again must change nothing, although the masked values in it differ from
  // what the target stores.
  ASSERT_OK_AND_ASSIGN(auto again, apply_committed(target.db, page_from(source_snapshots)));
  EXPECT_TRUE(again.mutations.empty());

  // The target keeps secrets of its own in the same places.
  {
    auto tconn = target.db.acquire().value();
    Connection& t = tconn.connection();
    // These calls leave revision and updated_at alone, so the rows still count as unchanged when
    // the records are compared below.
    ASSERT_OK(target_api.restore_bundle_token_on(t, "ws", "r1", "auth", "/token", "TARGET-TOKEN"));
    ASSERT_OK(target_api.restore_bundle_token_on(t, "ws", "r1", "headers", "/0/value", "TARGET-HEADER"));
    ASSERT_OK(target_api.restore_bundle_token_on(t, "ws", "r1", "url", "",
                                                 "https://u:TARGET-PW@h/users?api_key=TARGET-QUERY&page=1"));
    // The body is set by SQL because restore_bundle_token_on refuses that field.
    ASSERT_OK(t.execute(R"(UPDATE api_requests SET body = '{"n":2,"password":"TARGET-BODY"}' WHERE id = 'r1')"));
    // The stored secrets differ from the source's, but both sides mask them alike, so the records
    // must be equal.
    EXPECT_EQ(live_records(snapshot_all(target_api, t)), live_records(source_snapshots));
  }

  // The source renames a request and moves a folder; only those change on the target, and
  // its own secrets stay.
  ASSERT_OK(s.execute("UPDATE api_requests SET name = 'List all', updated_at = 'later' WHERE id = 'r1'"));
  // f3 moves up one level, from f2 to f1. The revision is not touched, and the new updated_at is
  // written by hand since plain SQL bypasses the service.
  ASSERT_OK(s.execute("UPDATE api_collection_folders SET parent_folder_id = 'f1', updated_at = 'later' "
                      "WHERE id = 'f3'"));
  auto changed = snapshot_all(source_api, s);
  ASSERT_OK_AND_ASSIGN(auto second, apply_committed(target.db, page_from(changed)));
  // Each entry is written as id@revision. Revision 2 shows a single step since the first apply:
  // neither the repeated page nor the target's own secrets raised it.
  std::vector<std::string> updated;
  for (const auto& m : second.mutations) updated.push_back(m.key.entity_id + "@" + std::to_string(m.revision));
  EXPECT_EQ(updated, (std::vector<std::string>{"f3@2", "r1@2"}));
  auto tconn = target.db.acquire().value();
  Connection& t = tconn.connection();
  EXPECT_EQ(live_records(snapshot_all(target_api, t)), live_records(changed));
  // The update of r1 arrived with masks in all four columns, and the target's own values were kept
  // in their place. The header entry now reads key, value, enabled, where the token restore had
  // left it sorted, so the list was rewritten during the apply without losing its secret.
  EXPECT_EQ(column_text(t, "SELECT auth_json || ' ' || url || ' ' || headers_json || ' ' || body FROM api_requests "
                           "WHERE id = 'r1'"),
            R"({"token":"TARGET-TOKEN","type":"bearer"} https://u:TARGET-PW@h/users?api_key=TARGET-QUERY&page=1 )"
            R"([{"key":"X-Api-Key","value":"TARGET-HEADER","enabled":true}] {"n":2,"password":"TARGET-BODY"})");
}

}  // namespace
}  // namespace ostrel::http
