/*
 * Fixes the JSON contract of the API collection, folder and request records. Snapshots are
 * compared with golden texts and read back, both as themselves and as the matching upsert types,
 * which have no revision. Tables of altered objects and arrays then pin which fields may be absent
 * and the exact error text for the rest. In those tables an empty expected text means that reading
 * succeeds.
 */
#include <gtest/gtest.h>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain_defaults.hpp"
#include "support.hpp"

namespace ostrel::core::domain {
namespace {

using namespace domain_test;

ApiRequestSnapshot request_snapshot() {
  // Fields not named here keep their defaults, and later checks rely on that: body and
  // post_response_script must come out absent. The auth and settings values are strings that
  // themselves hold JSON, so they are escaped once more when the record is written.
  return {.id = "req-1",
          .workspace_id = "ws-1",
          .collection_id = "col-1",
          .parent_folder_id = "fold-1",
          .name = "List invoices",
          .sort_order = 0,
          .auth_json = R"({"type":"bearer","token":"<redacted>"})",
          .method = "GET",
          .url = "https://api.example/invoices?limit=10",
          .headers = {{"Accept", "application/json", true}, {"X-Trace", "1", false}},
          .body_kind = "none",
          .settings_json = R"({"timeoutMs":5000})",
          .pre_request_script = "ostrel.log(1)",
          .script_schema_version = 1,
          .created_at = "2024-05-01T10:00:00+00:00",
          .updated_at = "2024-05-04T09:15:00.123456+00:00",
          .revision = 9};
}

TEST(DomainRecordsApiSnapshots, WriteGoldenJson) {
  ApiCollectionSnapshot col{
      "col-1", "ws-1", "Billing API", std::nullopt, "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00", 1};
  // The whole text is compared, so key order and the way an absent description is written matter
  // as much as the values.
  EXPECT_EQ(json::to_string(col.serialize()), golden("api_collection_snapshot.json"));

  ApiFolderSnapshot folder{
      "fold-1", "ws-1", "col-1", std::nullopt, "Invoices", 3, "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00",
      5};
  EXPECT_EQ(json::to_string(folder.serialize()), golden("api_folder_snapshot.json"));

  EXPECT_EQ(json::to_string(request_snapshot().serialize()), golden("api_request_snapshot.json"));
}

TEST(DomainRecordsApiSnapshots, RequestSnapshotReadsBackAsSnapshotAndAsUpsert) {
  const ApiRequestSnapshot s = request_snapshot();
  // Equality over the whole record catches a field that is written but not read, or the reverse,
  // provided its value here differs from the default.
  EXPECT_EQ(read_back_as<ApiRequestSnapshot>(s), s);

  // The same JSON must also be readable as an upsert, whose reader passes over the revision it has
  // no field for.
  const auto upsert = read_back_as<ExternalApiRequestUpsert>(s);
  EXPECT_EQ(upsert.id, s.id);
  EXPECT_EQ(upsert.parent_folder_id, s.parent_folder_id);
  EXPECT_EQ(upsert.headers, s.headers);
  EXPECT_EQ(upsert.settings_json, s.settings_json);
  EXPECT_EQ(upsert.pre_request_script, s.pre_request_script);
  EXPECT_FALSE(upsert.post_response_script.has_value());
  EXPECT_FALSE(upsert.body.has_value());
  EXPECT_EQ(upsert.updated_at, s.updated_at);
}

TEST(DomainRecordsApiSnapshots, RequestSnapshotReaderRequiresSettingsAndRevision) {
  const Value base = request_snapshot().serialize();
  // A nullptr in a change removes the key, while a text replaces its value. The last case removes
  // three optional fields at once and must still read.
  expect_change_cases<ApiRequestSnapshot>(
      base, {
                {{{"settingsJson", nullptr}}, "missing field `settingsJson`"},
                {{{"revision", nullptr}}, "missing field `revision`"},
                {{{"parentFolderId", nullptr}, {"body", nullptr}, {"preRequestScript", nullptr}}, ""},
            });
  // Arrays are read by position and must be complete: 19 elements fail, and the same 19 followed
  // by the revision 2 succeed.
  expect_read_cases<ApiRequestSnapshot>({
      {R"(true)", "invalid type: boolean `true`, expected struct ApiRequestSnapshot"},
      {R"(["r","ws","c",null,"n",0,"{}","GET","u",[],[],null,"none","{}",null,null,1,"c","u"])",
       "invalid length 19, expected struct ApiRequestSnapshot with 20 elements"},
      {R"(["r","ws","c",null,"n",0,"{}","GET","u",[],[],null,"none","{}",null,null,1,"c","u",2])", ""},
  });
}

Value request_upsert_base() {
  // The last line of keys has no counterpart in the upsert, and their values have odd types on
  // purpose: "not a number" as the revision shows that unknown keys are skipped without being
  // checked. settingsJson is left out so that its default comes into play.
  return value_of(R"({"id":"r","workspaceId":"ws","collectionId":"c","name":"n","sortOrder":0,
    "authJson":"{}","method":"POST","url":"https://x.example","headers":[{"key":"A","value":"1","enabled":true}],
    "query":[],"bodyKind":"json","scriptSchemaVersion":1,"createdAt":"c","updatedAt":"u",
    "deletedAt":"2024","syncStatus":{"x":1},"remoteId":[null],"revision":"not a number"})");
}

TEST(DomainRecordsApiUpserts, RequestUpsertDefaultsOnlyMissingSettings) {
  auto r = ExternalApiRequestUpsert::deserialize(request_upsert_base());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Compared with both the helper and the literal text, so a change of the default cannot slip
  // through by altering the two sides together.
  EXPECT_EQ(r->settings_json, default_api_request_settings_json());
  EXPECT_EQ(r->settings_json, R"({"timeoutMs":null})");
  EXPECT_FALSE(r->parent_folder_id.has_value());
  EXPECT_FALSE(r->body.has_value());
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0], (models::KeyValue{"A", "1", true}));

  // The settings default covers a missing key, not a null one, which is a type error. Integers are
  // strict: 2.0 is refused though it is whole, and 18446744073709551616, one above the largest
  // unsigned 64-bit value, is reported as a floating point number. The query case shows that a
  // key-value entry may also be given as an array. With id and name both missing, the error names
  // id.
  expect_change_cases<ExternalApiRequestUpsert>(
      request_upsert_base(), {
                                 {{{"settingsJson", R"("{\"timeoutMs\":10}")"}}, ""},
                                 {{{"settingsJson", "null"}}, "invalid type: null, expected a string"},
                                 {{{"settingsJson", "{}"}}, "invalid type: map, expected a string"},
                                 {{{"sortOrder", "1.5"}}, "invalid type: floating point `1.5`, expected i64"},
                                 {{{"sortOrder", R"("1")"}}, R"(invalid type: string "1", expected i64)"},
                                 {{{"sortOrder", "18446744073709551616"}},
                                  "invalid type: floating point `1.8446744073709552e19`, expected i64"},
                                 {{{"scriptSchemaVersion", "2.0"}}, "invalid type: floating point `2.0`, expected i64"},
                                 {{{"headers", R"([{"key":"A","value":"1"}])"}}, "missing field `enabled`"},
                                 {{{"headers", R"({"key":"A"})"}}, "invalid type: map, expected a sequence"},
                                 {{{"query", R"([["k","v",false]])"}}, ""},
                                 {{{"body", "null"}, {"preRequestScript", "null"}}, ""},
                                 {{{"url", nullptr}}, "missing field `url`"},
                                 {{{"id", nullptr}, {"name", nullptr}}, "missing field `id`"},
                             });
}

TEST(DomainRecordsApiUpserts, RequestUpsertArrayTakesDefaultOnlyForSettings) {
  const char* nineteen =
      R"(["r","ws","c",null,"n",0,"{}","GET","u",[],[],null,"none","{\"timeoutMs\":1}",null,null,1,"c","u"])";
  // With all 19 positions present, the settings text is taken as given and the default stays out
  // of it.
  auto full = json::read_as<ExternalApiRequestUpsert>(value_of(nineteen));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->settings_json, R"({"timeoutMs":1})");

  // An optional field may be missing from an object but not from an array. With 13 elements the
  // default supplies the fourteenth, settingsJson, and reading then stops at the pre-request
  // script, hence "invalid length 14". With 12 elements bodyKind is missing, which has no default,
  // so the length stays 12.
  expect_read_cases<ExternalApiRequestUpsert>({
      // Ending right before settingsJson: the default fills it, the next position is missing.
      {R"(["r","ws","c",null,"n",0,"{}","GET","u",[],[],null,"none"])",
       "invalid length 14, expected struct ExternalApiRequestUpsert with 19 elements"},
      {R"(["r","ws","c",null,"n",0,"{}","GET","u",[],[],null])",
       "invalid length 12, expected struct ExternalApiRequestUpsert with 19 elements"},
      {R"(["r","ws","c",null,"n",0,"{}","GET","u",[],[],null,"none","{}",null,null,1,"c","u",0])",
       "invalid length 20, expected fewer elements in array"},
  });
}

TEST(DomainRecordsApiUpserts, CollectionAndFolderUpserts) {
  const Value collection = value_of(R"({"id":"c","workspaceId":"ws","name":"n","createdAt":"a","updatedAt":"b"})");
  auto col = ExternalApiCollectionUpsert::deserialize(collection);
  ASSERT_TRUE(col.has_value());
  EXPECT_EQ(*col, (ExternalApiCollectionUpsert{"c", "ws", "n", std::nullopt, "a", "b"}));
  // A null description reads like an absent one, and the extra revision and deletedAt keys are
  // ignored.
  expect_change_cases<ExternalApiCollectionUpsert>(
      collection, {
                      {{{"description", "null"}}, ""},
                      {{{"description", R"("About")"}, {"revision", "3"}, {"deletedAt", R"("x")"}}, ""},
                      {{{"id", nullptr}, {"name", nullptr}}, "missing field `id`"},
                  });
  // Too few elements name the struct and its size, whereas too many give the general "fewer
  // elements" text.
  expect_read_cases<ExternalApiCollectionUpsert>({
      {R"(["c","ws","n",null,"a"])", "invalid length 5, expected struct ExternalApiCollectionUpsert with 6 elements"},
      {R"(["c","ws","n",null,"a","b",null])", "invalid length 7, expected fewer elements in array"},
      {R"("c")", R"(invalid type: string "c", expected struct ExternalApiCollectionUpsert)"},
  });
  // sortOrder has no default, but a negative value such as -2 is accepted. The parent folder may
  // be left out of the object form, yet in an array its position must hold null or a string, so 3
  // is refused.
  expect_read_cases<ExternalApiFolderUpsert>({
      {R"({"id":"f","workspaceId":"ws","collectionId":"c","name":"n","sortOrder":-2,"createdAt":"a","updatedAt":"b"})",
       ""},
      {R"({"id":"f","workspaceId":"ws","collectionId":"c","name":"n","createdAt":"a","updatedAt":"b"})",
       "missing field `sortOrder`"},
      {R"(["f","ws","c","p","n",1,"a","b"])", ""},
      {R"(["f","ws","c","p","n",1,"a"])", "invalid length 7, expected struct ExternalApiFolderUpsert with 8 elements"},
      {R"(["f","ws","c",3,"n",1,"a","b"])", "invalid type: integer `3`, expected a string"},
      {R"(12)", "invalid type: integer `12`, expected struct ExternalApiFolderUpsert"},
  });

  // The snapshot has the upsert's eight values plus the revision 3, which is dropped on the way.
  ApiFolderSnapshot folder{"f", "ws", "c", "p", "n", 1, "a", "b", 3};
  EXPECT_EQ(read_back_as<ExternalApiFolderUpsert>(folder),
            (ExternalApiFolderUpsert{"f", "ws", "c", "p", "n", 1, "a", "b"}));
}

}  // namespace
}  // namespace ostrel::core::domain
