/*
 * Pins the JSON wire format of the API client's records by comparing written text with exact
 * strings and read failures with exact messages. Writing has two orders: `to_json` and
 * `to_json_text` keep the record's own field order, while `to_json_value` yields sorted keys.
 * Reading goes through `read_ok` when a record is expected and `read_outcome` when the result is
 * compared as text, either "ok" or the error message. The tests share no mutable state and can run
 * in any order. Renaming or reordering a field, or changing a default or an error's wording, shows
 * up here as a text mismatch.
 */
#include <gtest/gtest.h>

#include "ostrel/core/models/api.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

// ------------------------------------------------------------------ key-value entries

TEST(KeyValueRecord, WritesCompactPrettyAndValueForms) {
  const KeyValue kv{"Accept", "application/json", false};
  // Without spaces, and in the order key, value, enabled. The comparison is on text, so a
  // reordered field fails even though the JSON would mean the same.
  EXPECT_EQ(to_json_text(kv), R"({"key":"Accept","value":"application/json","enabled":false})");
  // Placed into a JSON value, the keys print in code-point order.
  EXPECT_EQ(json::to_string(to_json_value(kv)), R"({"enabled":false,"key":"Accept","value":"application/json"})");
  // `to_json` keeps the record's order, unlike `to_json_value` above, so the pretty form starts
  // with "key" and not "enabled".
  EXPECT_EQ(json::to_pretty_string(to_json(kv)),
            "{\n  \"key\": \"Accept\",\n  \"value\": \"application/json\",\n  \"enabled\": false\n}");
  EXPECT_EQ(to_json_text(std::vector<KeyValue>{}), "[]");
  // Two entries with the key "a" both survive, in order: the list is a sequence of entries, not a
  // map, so nothing may merge or sort it by key.
  EXPECT_EQ(to_json_text(std::vector<KeyValue>{{"a", "", true}, {"a", "2", false}}),
            R"([{"key":"a","value":"","enabled":true},{"key":"a","value":"2","enabled":false}])");
}

TEST(KeyValueRecord, ReaderCases) {
  // Unknown keys are skipped whatever their value holds, and an array of exactly three elements is
  // taken by position. When several keys are absent the first in field order is named, so
  // `{"enabled":true}` reports `key`, not `value`. Nothing is coerced: the number 1 is no string
  // and "yes" is no boolean. A repeated key is an error and does not overwrite the first value.
  const ReadCase cases[] = {
      {R"({"key":"a","value":"b","enabled":true})", "ok"},
      {R"({"enabled":false,"note":[1,{"x":null}],"value":"","key":""})", "ok"},
      {R"(["a","b",true])", "ok"},
      {R"({"key":"a","value":"b"})", "missing field `enabled`"},
      {R"({})", "missing field `key`"},
      {R"({"enabled":true})", "missing field `key`"},
      {R"({"key":"a","value":null,"enabled":true})", "invalid type: null, expected a string"},
      {R"({"key":1,"value":"b","enabled":true})", "invalid type: integer `1`, expected a string"},
      {R"({"key":"a","value":"b","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"key":"a","key":"b","value":"c","enabled":true})", "duplicate field `key`"},
      {R"(null)", "invalid type: null, expected struct KeyValue"},
      {R"("a=b")", "invalid type: string \"a=b\", expected struct KeyValue"},
      {R"(["a","b"])", "invalid length 2, expected struct KeyValue with 3 elements"},
  };
  // The input is streamed into the failure message because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(read_outcome<KeyValue>(c.input), c.outcome) << c.input;
}

TEST(KeyValueRecord, ForeignKeyIsDroppedAndDisabledEntryRoundTrips) {
  // Being dropped means `extra` cannot come back on writing: the text below has only the three
  // known keys. `enabled` is false here so that a reader that ignored it and assumed true would
  // fail.
  const auto kv = read_ok<KeyValue>(R"({"key":"k","value":"v","enabled":false,"extra":"x"})");
  EXPECT_EQ(kv, (KeyValue{"k", "v", false}));
  EXPECT_EQ(to_json_text(kv), R"({"key":"k","value":"v","enabled":false})");
  // Read back from a JSON value as well as from text.
  EXPECT_EQ(json::read_as<KeyValue>(to_json_value(kv)).value(), kv);
}

// There is no partial result. The first element below is valid, yet the list as a whole fails with
// the second element's own message, which carries no index.
TEST(KeyValueRecord, ListFailsWholeOnOneBadElement) {
  using List = std::vector<KeyValue>;
  EXPECT_EQ(read_outcome<List>(R"([{"key":"a","value":"b","enabled":true},{"value":"x","enabled":true}])"),
            "missing field `key`");
  // A lone object is not promoted to a list of one.
  EXPECT_EQ(read_outcome<List>(R"({"key":"a","value":"b","enabled":true})"), "invalid type: map, expected a sequence");
  EXPECT_TRUE(read_ok<List>("[]").empty());
  // Duplicate keys and their order survive reading as well as writing.
  EXPECT_EQ(read_ok<List>(R"([{"key":"a","value":"1","enabled":true},{"key":"a","value":"2","enabled":false}])"),
            (List{{"a", "1", true}, {"a", "2", false}}));
}

// ------------------------------------------------------------------ settings and preferences

TEST(ApiRequestSettingsRecord, DefaultTextAndReaderCases) {
  EXPECT_EQ(default_request_settings_json(), R"({"timeoutMs":null})");
  // Counted by hand: 2 braces, 11 characters for the quoted name, 1 colon and 4 for null make 18,
  // so no whitespace or terminator has slipped into the text.
  EXPECT_EQ(default_request_settings_json().size(), 18u);

  // An absent timeout and an explicit null read to the same state, and both are written back as
  // null, so the key is present in the output either way.
  EXPECT_EQ(to_json_text(read_ok<ApiRequestSettings>("{}")), R"({"timeoutMs":null})");
  EXPECT_EQ(to_json_text(read_ok<ApiRequestSettings>(R"({"timeoutMs":null})")), R"({"timeoutMs":null})");
  // Zero is a value of its own and must not collapse into null.
  EXPECT_EQ(to_json_text(read_ok<ApiRequestSettings>(R"({"timeoutMs":0})")), R"({"timeoutMs":0})");
  // This is 2^64 - 1, the largest u64. A reader that passed through a signed integer or a double
  // could not return it exactly. The extra key `x` is skipped.
  EXPECT_EQ(read_ok<ApiRequestSettings>(R"({"timeoutMs":18446744073709551615,"x":1})").timeout_ms,
            18446744073709551615ull);

  // The wording separates two failures: -1 is an integer outside the range, hence "invalid value",
  // while 1.5 and "5" are the wrong kind, hence "invalid type". Numeric strings are not parsed.
  const ReadCase bad[] = {
      {R"({"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"timeoutMs":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"timeoutMs":1,"timeoutMs":2})", "duplicate field `timeoutMs`"},
      {R"(5)", "invalid type: integer `5`, expected struct ApiRequestSettings"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_outcome<ApiRequestSettings>(c.input), c.outcome) << c.input;
}

TEST(ApiClientPreferencesRecord, DefaultsAbsentTimeoutToZero) {
  // Read from a parsed JSON value here and from text below, so the default has to hold on both
  // routes.
  const auto p = json::read_as<ApiClientPreferences>(value_of("{}"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(to_json_text(*p), R"({"requestTimeoutMs":0})");
  EXPECT_EQ(to_json_text(read_ok<ApiClientPreferences>(R"({"requestTimeoutMs":2500})")),
            R"({"requestTimeoutMs":2500})");
  // Unlike `timeoutMs` in the request settings, this field has no null state: leaving the key out
  // gives 0, but writing null is an error.
  EXPECT_EQ(read_outcome<ApiClientPreferences>(R"({"requestTimeoutMs":null})"), "invalid type: null, expected u64");
  EXPECT_EQ(read_outcome<ApiClientPreferences>(R"({"requestTimeoutMs":-5})"),
            "invalid value: integer `-5`, expected u64");
}

// ------------------------------------------------------------------ saved requests

ApiSavedRequest sample_saved_request() {
  // Mixes set and unset optionals so the golden text covers both: body, post-response script,
  // deletion time and remote id are empty, the rest are filled. The negative sort order exercises
  // the sign. Designated initializers must follow the member declaration order, so reordering the
  // struct's members means reordering these too.
  return {.id = "req-1",
          .workspace_id = "ws-1",
          .name = "List users",
          .collection_id = "col-1",
          .parent_folder_id = "fold-1",
          .sort_order = -3,
          .auth_json = R"({"type":"bearer","token":"{{token}}"})",
          .method = "GET",
          .url = "https://example.test/users?page=1",
          .headers_json = R"([{"key":"Accept","value":"*/*","enabled":true}])",
          .query_json = "[]",
          .body = std::nullopt,
          .body_kind = "json",
          .settings_json = R"({"timeoutMs":1500})",
          .pre_request_script = "ost.variables.set('a', 1);",
          .post_response_script = std::nullopt,
          .script_schema_version = 1,
          .created_at = "2024-05-01T10:00:00+00:00",
          .updated_at = "2024-05-02T11:30:00.123+00:00",
          .deleted_at = std::nullopt,
          .revision = 4,
          .sync_status = "pending",
          .remote_id = std::nullopt};
}

// The adjacent raw literals join into one line with no breaks between them. Fields ending in
// `Json` hold JSON as a string, so their quotes appear escaped and they are not nested objects.
// Empty optionals are written as null and not left out.
constexpr std::string_view kSavedRequestGolden =
    R"({"id":"req-1","workspaceId":"ws-1","name":"List users","collectionId":"col-1","parentFolderId":"fold-1",)"
    R"("sortOrder":-3,"authJson":"{\"type\":\"bearer\",\"token\":\"{{token}}\"}","method":"GET",)"
    R"("url":"https://example.test/users?page=1",)"
    R"("headersJson":"[{\"key\":\"Accept\",\"value\":\"*/*\",\"enabled\":true}]","queryJson":"[]","body":null,)"
    R"("bodyKind":"json","settingsJson":"{\"timeoutMs\":1500}","preRequestScript":"ost.variables.set('a', 1);",)"
    R"("postResponseScript":null,"scriptSchemaVersion":1,"createdAt":"2024-05-01T10:00:00+00:00",)"
    R"("updatedAt":"2024-05-02T11:30:00.123+00:00","deletedAt":null,"revision":4,"syncStatus":"pending",)"
    R"("remoteId":null})";

TEST(ApiSavedRequestRecord, GoldenTextAndRoundTrips) {
  const ApiSavedRequest r = sample_saved_request();
  EXPECT_EQ(to_json_text(r), kSavedRequestGolden);
  // Since null fields keep their keys, the count is the same whichever optionals are set. A new
  // field changes this number and the golden text together.
  EXPECT_EQ(to_json(r).size(), 23u);
  // Together with the text comparison above, this shows that nothing is lost in either direction
  // for this record.
  EXPECT_EQ(read_ok<ApiSavedRequest>(kSavedRequestGolden), r);
  // The JSON-value form (keys sorted) reads back to the same record.
  EXPECT_EQ(json::read_as<ApiSavedRequest>(to_json_value(r)).value(), r);
  EXPECT_EQ(to_json_text(std::vector<ApiSavedRequest>{}), "[]");
}

// Holds 15 of the 23 keys, those a reader cannot do without. The other eight are the six optionals
// plus `settingsJson` and `scriptSchemaVersion`, which have defaults. The tests below add or
// remove keys starting from this text.
constexpr std::string_view kMinimalSavedRequest =
    R"({"id":"r","workspaceId":"w","name":"n","collectionId":"c","sortOrder":0,"authJson":"{\"type\":\"none\"}",)"
    R"("method":"POST","url":"u","headersJson":"[]","queryJson":"[]","bodyKind":"json",)"
    R"("createdAt":"t1","updatedAt":"t2","revision":1,"syncStatus":"local"})";

TEST(ApiSavedRequestRecord, DefaultsAndOptionalKeys) {
  const auto r = read_ok<ApiSavedRequest>(kMinimalSavedRequest);
  // The default is the text that `default_request_settings_json` returns, so a request saved
  // without settings reads as one with no timeout set.
  EXPECT_EQ(r.settings_json, R"({"timeoutMs":null})");
  EXPECT_EQ(r.script_schema_version, 1);
  EXPECT_FALSE(r.deleted_at.has_value());
  EXPECT_FALSE(r.parent_folder_id.has_value());
  // Writing fills in what the input left out: the 15 keys given become all 23, with null or the
  // default in the added places. Read and write therefore round-trip the record, not the input
  // text.
  EXPECT_EQ(to_json_text(r),
            R"({"id":"r","workspaceId":"w","name":"n","collectionId":"c","parentFolderId":null,"sortOrder":0,)"
            R"("authJson":"{\"type\":\"none\"}","method":"POST","url":"u","headersJson":"[]","queryJson":"[]",)"
            R"("body":null,"bodyKind":"json","settingsJson":"{\"timeoutMs\":null}","preRequestScript":null,)"
            R"("postResponseScript":null,"scriptSchemaVersion":1,"createdAt":"t1","updatedAt":"t2",)"
            R"("deletedAt":null,"revision":1,"syncStatus":"local","remoteId":null})");

  // deletedAt given as null reads like an absent key.
  std::string with_null(kMinimalSavedRequest);
  // `size() - 1` is the position of the closing brace, so the new keys land just before it and the
  // leading comma joins them to the last existing one. `id2` is unknown and must not be confused
  // with `id`.
  with_null.insert(with_null.size() - 1, R"(,"deletedAt":null,"id2":5)");
  EXPECT_EQ(read_ok<ApiSavedRequest>(with_null), r);
}

TEST(ApiSavedRequestRecord, ReaderFailures) {
  // Parses the minimal request anew on each call, so removing a key for one case cannot affect
  // another.
  auto without = [](std::string_view key) {
    json::Value v = value_of(kMinimalSavedRequest);
    v.as_object().erase(key);
    return json::to_string(v);
  };
  // Sets one key to any JSON, given as text. For a key already in the minimal request, such as
  // `headersJson`, the new value takes the place of the old: the expected message is about the
  // type, not about a duplicate.
  auto with = [](std::string_view key, std::string_view value_json) {
    json::Value v = value_of(kMinimalSavedRequest);
    v.insert(std::string(key), value_of(value_json));
    return json::to_string(v);
  };
  // Defaults apply only to absent keys: `settingsJson` and `scriptSchemaVersion` may be left out,
  // yet null is refused for both. A real array under `headersJson` is refused too, since the field
  // carries JSON as a string.
  const std::pair<std::string, std::string_view> cases[] = {
      {without("revision"), "missing field `revision`"},
      {without("syncStatus"), "missing field `syncStatus`"},
      {without("sortOrder"), "missing field `sortOrder`"},
      {without("id"), "missing field `id`"},
      {with("headersJson", "[]"), "invalid type: sequence, expected a string"},
      {with("settingsJson", "null"), "invalid type: null, expected a string"},
      {with("scriptSchemaVersion", "null"), "invalid type: null, expected i64"},
      {with("sortOrder", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {with("revision", "\"1\""), "invalid type: string \"1\", expected i64"},
  };
  for (const auto& [input, outcome] : cases) EXPECT_EQ(read_outcome<ApiSavedRequest>(input), outcome) << input;

  // The first missing key in declaration order is named.
  json::Value v = value_of(kMinimalSavedRequest);
  // Erased in the reverse of their field order, so the result shows that the order of the record
  // decides which key is named, not the order of removal.
  v.as_object().erase("revision");
  v.as_object().erase("sortOrder");
  EXPECT_EQ(read_outcome<ApiSavedRequest>(json::to_string(v)), "missing field `sortOrder`");
  // Nearly all required keys are missing here as well, but the repeat is met while the keys are
  // being read, before the check for missing ones.
  EXPECT_EQ(read_outcome<ApiSavedRequest>(R"({"id":"a","id":"b"})"), "duplicate field `id`");
}

// ------------------------------------------------------------------ request input

TEST(ApiRequestInputRecord, WritesSixteenKeysWithoutRuntimeParts) {
  // `multipart_parts` pairs a part's id with a file path for the running request. The body
  // describes part `p1` by its file name alone, so the path exists only in the runtime parts.
  ApiRequestInput in{.workspace_id = "ws",
                     .name = "Upload",
                     .method = "POST",
                     .url = "https://h.test/up",
                     .headers = {{"X-A", "1", true}},
                     .body = R"([{"type":"file","id":"p1","enabled":true,"key":"f","fileName":"a.txt"}])",
                     .body_kind = "multipart-form-data",
                     .timeout_ms = 0,
                     .temporary_variables = {{"tmp", "v", false}},
                     .multipart_parts = {{"p1", "/tmp/a.txt"}, {"p2", "/tmp/b.txt"}}};

  const json::Value written = to_json(in);
  // All fields but `multipart_parts` are written, with empty optionals as null. If a runtime part
  // leaked into the output, the count would be 17.
  EXPECT_EQ(written.size(), 16u);
  EXPECT_EQ(written.find("multipartParts"), nullptr);
  // Headers, query and temporary variables are real nested arrays here, whereas a saved request
  // keeps headers and query as JSON strings. The timeout of 0 is written as 0, not null.
  EXPECT_EQ(json::to_string(written),
            R"({"workspaceId":"ws","name":"Upload","parentFolderId":null,"collectionId":null,"authJson":null,)"
            R"("method":"POST","url":"https://h.test/up","headers":[{"key":"X-A","value":"1","enabled":true}],)"
            R"("query":[],"body":"[{\"type\":\"file\",\"id\":\"p1\",\"enabled\":true,\"key\":\"f\",)"
            R"(\"fileName\":\"a.txt\"}]","bodyKind":"multipart-form-data","timeoutMs":0,"preRequestScript":null,)"
            R"("postResponseScript":null,"scriptSchemaVersion":1,)"
            R"("temporaryVariables":[{"key":"tmp","value":"v","enabled":false}]})");

  // Written as a JSON value and read back, the input has lost only its runtime parts.
  auto back = json::read_as<ApiRequestInput>(to_json_value(in));
  // Must be a fatal assertion, because the lines below dereference the result. The error message
  // is streamed to show why a read failed.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->multipart_parts.empty());
  // Clearing the parts on a copy makes the comparison cover all other fields while `in` keeps its
  // parts for the copy test below.
  ApiRequestInput expected = in;
  expected.multipart_parts.clear();
  EXPECT_EQ(*back, expected);

  // A copy is deep: it keeps the runtime parts and is independent of the original.
  ApiRequestInput copy = in;
  in.multipart_parts[0].file_path = "/changed";
  EXPECT_EQ(copy.multipart_parts.size(), 2u);
  EXPECT_EQ(copy.multipart_parts[0].file_path, "/tmp/a.txt");
}

TEST(ApiRequestInputRecord, ReaderCases) {
  // Reading and writing are not symmetric: `multipartParts` is accepted on input although it is
  // never written. The unknown `id` is dropped, absent temporary variables become an empty list,
  // an absent timeout stays empty, and version 2 replaces the default of 1.
  const auto in = json::read_as<ApiRequestInput>(value_of(
      R"({"id":"dropped","workspaceId":"ws","method":"get","url":"u","headers":[],"query":[],"bodyKind":"none",)"
      R"("scriptSchemaVersion":2,"multipartParts":[{"id":"p1","filePath":"/x"}]})"));
  ASSERT_TRUE(in.has_value()) << in.error().message;
  EXPECT_TRUE(in->headers.empty());
  EXPECT_TRUE(in->temporary_variables.empty());
  EXPECT_EQ(in->script_schema_version, 2);
  EXPECT_EQ(in->multipart_parts, (std::vector<ApiMultipartRuntimePart>{{"p1", "/x"}}));
  EXPECT_FALSE(in->timeout_ms.has_value());

  // Holds the four required scalar keys without braces or headers and query. `obj` adds the
  // braces, so what a case passes in has to begin with a comma.
  constexpr std::string_view base = R"("workspaceId":"ws","method":"GET","url":"u","bodyKind":"json")";
  auto obj = [&](std::string_view more) { return "{" + std::string(base) + std::string(more) + "}"; };
  // `headers` must be given even when empty, while `temporaryVariables` may be absent but not
  // null. Errors inside a list element surface with the element's own message. A multipart part is
  // stricter than the other records here: an unknown key in it fails the read instead of being
  // skipped.
  const std::pair<std::string, std::string_view> cases[] = {
      {obj(R"(,"query":[])"), "missing field `headers`"},
      {obj(R"(,"headers":null,"query":[])"), "invalid type: null, expected a sequence"},
      {obj(R"(,"headers":[],"query":[],"temporaryVariables":null)"), "invalid type: null, expected a sequence"},
      {obj(R"(,"headers":[{"key":"a","value":"b"}],"query":[])"), "missing field `enabled`"},
      {obj(R"(,"headers":[],"query":[],"timeoutMs":-1)"), "invalid value: integer `-1`, expected u64"},
      {obj(R"(,"headers":[],"query":[],"authJson":{"type":"none"})"), "invalid type: map, expected a string"},
      {obj(R"(,"headers":[],"query":[],"multipartParts":[{"id":"p","filePath":"/f","x":1}])"),
       "unknown field `x`, expected `id` or `filePath`"},
      {R"({"method":"GET"})", "missing field `workspaceId`"},
  };
  for (const auto& [input, outcome] : cases) EXPECT_EQ(read_outcome<ApiRequestInput>(input), outcome) << input;
}

// ------------------------------------------------------------------ collections

TEST(ApiCollectionRecords, GoldenTexts) {
  // Positional initialization ties these values to the member order, so inserting a member shifts
  // the ones after it. The missing description is written as null.
  EXPECT_EQ(to_json_text(ApiCollection{"c1", "w1", "Pets", std::nullopt, "t1", "t2"}),
            R"({"id":"c1","workspaceId":"w1","name":"Pets","description":null,"createdAt":"t1","updatedAt":"t2"})");

  ApiCollectionFolder f{"f1", "w1", "c1", std::nullopt, "Admin", 2, "t1", "t2", "t3", 5, "deleted", "rem-9"};
  EXPECT_EQ(to_json_text(f),
            R"({"id":"f1","workspaceId":"w1","collectionId":"c1","parentFolderId":null,"name":"Admin",)"
            R"("sortOrder":2,"createdAt":"t1","updatedAt":"t2","deletedAt":"t3","revision":5,)"
            R"("syncStatus":"deleted","remoteId":"rem-9"})");

  // An environment without variables writes an empty array, not null, so a consumer can iterate
  // without a check.
  EXPECT_EQ(to_json_text(ApiEnvironment{"e1", "w1", "Dev", {}, true, "t1", "t2"}),
            R"({"id":"e1","workspaceId":"w1","name":"Dev","variables":[],"isActive":true,)"
            R"("createdAt":"t1","updatedAt":"t2"})");
  EXPECT_EQ(to_json_text(ApiEnvironment{"e1", "w1", "Dev", {{"host", "h", false}}, false, "t1", "t2"}),
            R"({"id":"e1","workspaceId":"w1","name":"Dev","variables":[{"key":"host","value":"h","enabled":false}],)"
            R"("isActive":false,"createdAt":"t1","updatedAt":"t2"})");

  // When nothing was imported the `collection` key stays, holding null, and the counts are zero.
  EXPECT_EQ(to_json_text(ApiCollectionImportResult{false, std::nullopt, 0, 0}),
            R"({"imported":false,"collection":null,"folderCount":0,"requestCount":0})");
  // 4294967295 is 2^32 - 1. It must print as a positive number, which it would not if the count
  // passed through a signed 32-bit integer.
  EXPECT_EQ(to_json_text(ApiCollectionImportResult{true, ApiCollection{"c", "w", "N", "d", "t", "t"}, 3, 4294967295u}),
            R"({"imported":true,"collection":{"id":"c","workspaceId":"w","name":"N","description":"d",)"
            R"("createdAt":"t","updatedAt":"t"},"folderCount":3,"requestCount":4294967295})");
  EXPECT_EQ(to_json_text(ApiCollectionExportResult{.saved = false}), R"({"saved":false,"blanked":[],"warnings":[]})");
  EXPECT_EQ(
      to_json_text(ApiCollectionExportResult{
          .saved = true, .blanked = {"R \u203a header \u203a Cookie"}, .warnings = {"Request \"F\": raw."}}),
      "{\"saved\":true,\"blanked\":[\"R \u203a header \u203a Cookie\"],\"warnings\":[\"Request \\\"F\\\": raw.\"]}");
}

TEST(ApiCollectionRecords, ImportPreviewIsWrittenIntoASortedValue) {
  // The three counts differ (2, 7, 1), so folder, request and script counts cannot trade places
  // unnoticed.
  CollectionImportPreview p{false, "Pets", "openapi", "Pets", 2, 7, 1, {"baseUrl"}, {"variablesNotImported"}};
  EXPECT_EQ(json::to_string(to_json_value(p)),
            R"({"conflict":false,"folderCount":2,"format":"openapi","name":"Pets","requestCount":7,)"
            R"("scriptCount":1,"targetName":"Pets","variables":["baseUrl"],"warnings":["variablesNotImported"]})");
  // The same preview in the record's own order: `conflict` comes first in both forms, but
  // `targetName` follows here and `folderCount` in the sorted one.
  EXPECT_EQ(to_json_text(p),
            R"({"conflict":false,"targetName":"Pets","format":"openapi","name":"Pets","folderCount":2,)"
            R"("requestCount":7,"scriptCount":1,"variables":["baseUrl"],"warnings":["variablesNotImported"]})");
}

TEST(ApiCollectionRecords, ExportFormatWireNames) {
  using F = ApiCollectionExportFormat;
  const std::pair<std::string_view, F> good[] = {
      {R"("json")", F::Json}, {R"("yaml")", F::Yaml}, {R"("ostrel")", F::Ostrel}, {R"("postman")", F::Postman}};
  // Each name is checked in both directions, so the reader and the writer cannot drift apart.
  for (const auto& [text, format] : good) {
    EXPECT_EQ(read_ok<F>(text), format);
    EXPECT_EQ(to_json_text(format), text);
  }
  // Names match exactly, including case. `openapi` appears as the format of an import preview
  // above but is not an export format.
  const ReadCase bad[] = {
      {R"("YAML")", "unknown variant `YAML`, expected one of `json`, `yaml`, `ostrel`, `postman`"},
      {R"("Json")", "unknown variant `Json`, expected one of `json`, `yaml`, `ostrel`, `postman`"},
      {R"("openapi")", "unknown variant `openapi`, expected one of `json`, `yaml`, `ostrel`, `postman`"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_outcome<F>(c.input), c.outcome) << c.input;
  // Only the refusal of a number is pinned, not its wording.
  EXPECT_NE(read_outcome<F>("1"), "ok");
}

// ------------------------------------------------------------------ history

TEST(ApiHistoryRecords, GoldenTexts) {
  // Leaves five optionals unset (name, request body, status, duration and response preview), and
  // each is still written as null.
  ApiHistoryDetail d{.id = "h1",
                     .workspace_id = "w1",
                     .method = "GET",
                     .url = "https://h.test/?q=1",
                     .request_headers_json = R"([{"key":"Authorization","value":"<redacted>","enabled":true}])",
                     .request_query_json = "[]",
                     .request_body_kind = "json",
                     .response_headers_json = "[]",
                     .created_at = "t1",
                     .updated_at = "t2"};
  EXPECT_EQ(to_json_text(d),
            R"({"id":"h1","workspaceId":"w1","name":null,"method":"GET","url":"https://h.test/?q=1",)"
            R"("requestHeadersJson":"[{\"key\":\"Authorization\",\"value\":\"<redacted>\",\"enabled\":true}]",)"
            R"("requestQueryJson":"[]","requestBody":null,"requestBodyKind":"json","status":null,"durationMs":null,)"
            R"("responseHeadersJson":"[]","responseBodyPreview":null,"createdAt":"t1","updatedAt":"t2"})");

  // Fills the same five. The duration of 0 and the empty request body are the telling ones: both
  // must be written as values and not fall back to null.
  d.name = "Ping";
  d.status = 204;
  d.duration_ms = 0;
  d.request_body = "";
  d.response_body_preview = "ok";
  EXPECT_EQ(to_json_text(d),
            R"({"id":"h1","workspaceId":"w1","name":"Ping","method":"GET","url":"https://h.test/?q=1",)"
            R"("requestHeadersJson":"[{\"key\":\"Authorization\",\"value\":\"<redacted>\",\"enabled\":true}]",)"
            R"("requestQueryJson":"[]","requestBody":"","requestBodyKind":"json","status":204,"durationMs":0,)"
            R"("responseHeadersJson":"[]","responseBodyPreview":"ok","createdAt":"t1","updatedAt":"t2"})");

  // A list item is the short form of the detail record: it has no headers, query or body keys.
  EXPECT_EQ(to_json_text(std::vector<ApiHistoryItem>{
                {"h1", "w1", std::nullopt, "GET", "u", std::nullopt, std::nullopt, "t1", "t2"},
                {"h2", "w1", "Named", "POST", "u2", 500, 12, "t3", "t4"}}),
            R"([{"id":"h1","workspaceId":"w1","name":null,"method":"GET","url":"u","status":null,)"
            R"("durationMs":null,"createdAt":"t1","updatedAt":"t2"},)"
            R"({"id":"h2","workspaceId":"w1","name":"Named","method":"POST","url":"u2","status":500,)"
            R"("durationMs":12,"createdAt":"t3","updatedAt":"t4"}])");
}

// ------------------------------------------------------------------ execution results

TEST(ExecutionResultRecords, GoldenTexts) {
  // Only the error fields are set, so the rest shows the defaults: no response, and both script
  // phases "skipped" with zero duration and empty lists. A caller that stops before running
  // scripts need not fill them in.
  RequestExecutionResult cancelled;
  cancelled.http_error = "API request cancelled: cancelled by user";
  cancelled.http_error_code = "API_CANCELLED";
  EXPECT_EQ(to_json_text(cancelled),
            R"({"response":null,"httpError":"API request cancelled: cancelled by user",)"
            R"("httpErrorCode":"API_CANCELLED",)"
            R"("preRequest":{"status":"skipped","durationMs":0,"console":[],"tests":[],"error":null},)"
            R"("postResponse":{"status":"skipped","durationMs":0,"console":[],"tests":[],"error":null}})");

  RequestExecutionResult full;
  // The last member is the base64 body. Left empty, its key is absent from the text below, unlike
  // `httpError` and the other optionals, which are written as null.
  full.response = ApiResponse{"hist-1", 200, "OK", {{"Content-Type", "text/plain", true}}, "hi", 37, std::nullopt};
  full.pre_request.status = ScriptExecutionStatus::Success;
  full.pre_request.duration_ms = 4;
  full.pre_request.console = {{ScriptConsoleLevel::Warn, "careful", 0}, {ScriptConsoleLevel::Log, "x", 1}};
  full.post_response.status = ScriptExecutionStatus::Timeout;
  full.post_response.duration_ms = 1000;
  // One passing and one failing test: the passing one still writes `errorMessage`, as null.
  full.post_response.tests = {{"status is 200", true, std::nullopt, 0}, {"body", false, "expected 1", 2}};
  full.post_response.error = ScriptError{ScriptErrorKind::Timeout, "SCRIPT_TIMEOUT", "script timed out"};
  EXPECT_EQ(to_json_text(full),
            R"({"response":{"historyId":"hist-1","status":200,"statusText":"OK",)"
            R"("headers":[{"key":"Content-Type","value":"text/plain","enabled":true}],"body":"hi","durationMs":37},)"
            R"("httpError":null,"httpErrorCode":null,)"
            R"("preRequest":{"status":"success","durationMs":4,"console":[{"level":"warn","message":"careful",)"
            R"("sequence":0},{"level":"log","message":"x","sequence":1}],"tests":[],"error":null},)"
            R"("postResponse":{"status":"timeout","durationMs":1000,"console":[],"tests":[{"name":"status is 200",)"
            R"("passed":true,"errorMessage":null,"durationMs":0},{"name":"body","passed":false,)"
            R"("errorMessage":"expected 1","durationMs":2}],"error":{"kind":"timeout","code":"SCRIPT_TIMEOUT",)"
            R"("message":"script timed out"}}})");

  // An image's bytes follow the text body only when they came.
  EXPECT_EQ(to_json_text(ApiResponse{"hist-2", 200, "OK", {}, "PNG", 5, "iVBORw=="}),
            R"({"historyId":"hist-2","status":200,"statusText":"OK","headers":[],"body":"PNG",)"
            R"("durationMs":5,"bodyBase64":"iVBORw=="})");

  // An enum turns into a JSON string, so the printed form includes the quotes.
  EXPECT_EQ(json::to_string(to_json(ScriptExecutionStatus::Failed)), R"("failed")");
  EXPECT_EQ(to_json_text(ScriptError{ScriptErrorKind::Limit, "SCRIPT_OUTPUT_LIMIT", "m"}),
            R"({"kind":"limit","code":"SCRIPT_OUTPUT_LIMIT","message":"m"})");
  EXPECT_EQ(to_json_text(ScriptError{ScriptErrorKind::Validation, "SCRIPT_OUTPUT_INVALID", "m"}),
            R"({"kind":"validation","code":"SCRIPT_OUTPUT_INVALID","message":"m"})");
}

TEST(ExecutionResultRecords, ScriptConsoleEntryReader) {
  // The sequence is at its upper limit, 2^32 - 1. The case list below has the next number,
  // 4294967296, which must be refused and not wrap to 0.
  EXPECT_EQ(read_ok<ScriptConsoleEntry>(R"({"level":"error","message":"boom","sequence":4294967295,"extra":1})"),
            (ScriptConsoleEntry{ScriptConsoleLevel::Error, "boom", 4294967295u}));
  // All three fields are required, and unlike a key-value entry's list form, nothing here tests
  // reading by position. Level names are matched exactly, so `Log` fails like the unknown `info`.
  const ReadCase cases[] = {
      {R"({"level":"log","message":"m"})", "missing field `sequence`"},
      {R"({"level":"log","message":"m","sequence":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"level":"log","message":"m","sequence":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"level":"log","message":"m","sequence":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"level":"info","message":"m","sequence":0})",
       "unknown variant `info`, expected one of `log`, `warn`, `error`"},
      {R"({"level":"Log","message":"m","sequence":0})",
       "unknown variant `Log`, expected one of `log`, `warn`, `error`"},
      {R"({"level":"log","level":"warn","message":"m","sequence":0})", "duplicate field `level`"},
      {R"("log")", "invalid type: string \"log\", expected struct ScriptConsoleEntry"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<ScriptConsoleEntry>(c.input), c.outcome) << c.input;

  using List = std::vector<ScriptConsoleEntry>;
  // Entries keep the order of the input.
  EXPECT_EQ(
      read_ok<List>(R"([{"level":"log","message":"a","sequence":0},{"level":"warn","message":"b","sequence":1}])"),
      (List{{ScriptConsoleLevel::Log, "a", 0}, {ScriptConsoleLevel::Warn, "b", 1}}));
}

TEST(ExecutionResultRecords, ScriptTestResultReader) {
  // An absent `errorMessage` and an explicit null both read as no message, so older or terser
  // input and the writer's own output are equal.
  EXPECT_EQ(read_ok<ScriptTestResult>(R"({"name":"t","passed":true,"durationMs":0})"),
            (ScriptTestResult{"t", true, std::nullopt, 0}));
  EXPECT_EQ(read_ok<ScriptTestResult>(R"({"name":"t","passed":false,"errorMessage":null,"durationMs":3})"),
            (ScriptTestResult{"t", false, std::nullopt, 3}));
  // Keys are matched by name, so their order in the input is free, and the unknown `x` is skipped.
  EXPECT_EQ(read_ok<ScriptTestResult>(R"({"durationMs":3,"errorMessage":"bad","passed":false,"name":"t","x":[]})"),
            (ScriptTestResult{"t", false, "bad", 3}));
  // Being optional does not loosen the type: `errorMessage` may be null or absent, but a number is
  // refused. The string "true" does not count as a boolean.
  const ReadCase cases[] = {
      {R"({"name":"t","passed":true})", "missing field `durationMs`"},
      {R"({"name":"t","passed":"true","durationMs":1})", "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"t","passed":true,"durationMs":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"name":"t","passed":true,"errorMessage":5,"durationMs":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"t","name":"u","passed":true,"durationMs":1})", "duplicate field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<ScriptTestResult>(c.input), c.outcome) << c.input;
}

}  // namespace
}  // namespace ostrel::core::models
