// The collection store's rules: names, request inputs, reorder lists, sort orders and where
// a saved request goes.
#include <gtest/gtest.h>

#include "ostrel/http/domain.hpp"
#include "ostrel/http/script_config.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using namespace testing;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Names, CollectionAndFolderNames) {
  // The input ends in a blank and U+3000, so trimming has to cover Unicode white space and not
  // just ASCII blanks.
  ASSERT_OK_AND_ASSIGN(auto trimmed, domain::normalize_collection_name("  My API \u3000"));
  EXPECT_EQ(trimmed, "My API");
  // 120 characters of two bytes each pass; 121 fail.
  EXPECT_OK(domain::normalize_collection_name(repeat("\u00e9", 120)));
  EXPECT_ERROR(domain::normalize_collection_name(repeat("\u00e9", 121)), "VALIDATION_ERROR",
               "collection name must be 120 characters or fewer");
  // Trimming happens before the emptiness check: a name of blanks and a tab shrinks to nothing and
  // gets the "empty" message.
  EXPECT_ERROR(domain::normalize_collection_name(" \t "), "VALIDATION_ERROR", "collection name cannot be empty");
  // The characters | < > are accepted in a collection name, while the folder rules below reject
  // them.
  EXPECT_OK(domain::normalize_collection_name("a|b<c>"));

  ASSERT_OK_AND_ASSIGN(auto folder, domain::normalize_folder_name(" a/b:c\\d "));
  EXPECT_EQ(folder, "a/b:c\\d");
  // The message quotes the name as it was passed in, not the trimmed form, hence the two blanks
  // after the colon and the one at the end.
  EXPECT_ERROR(domain::normalize_folder_name(" a|b "), "VALIDATION_ERROR", "invalid folder name:  a|b ");
  // The \x01 string is joined from two parts because a hex escape takes as many hex digits as
  // follow: "a\x01b" would be read as one escape \x01b. Besides quotes and angle brackets, the
  // list holds control characters and the Unicode line and paragraph separators.
  for (const std::string& bad : std::vector<std::string>{"a\"b", "a<b", "a>b", std::string("a\x01") + "b", "a\x7f",
                                                         "a\u0085b", "a\u2028b", "a\u2029b"}) {
    EXPECT_ERROR(domain::normalize_folder_name(bad), "VALIDATION_ERROR", "invalid folder name: " + bad);
  }
  EXPECT_ERROR(domain::normalize_folder_name(""), "VALIDATION_ERROR", "folder name cannot be empty");
  EXPECT_ERROR(domain::normalize_folder_name(repeat("x", 121)), "VALIDATION_ERROR",
               "folder name must be 120 characters or fewer");
}

TEST(Names, StoredAndDuplicateRequestNames) {
  ASSERT_OK_AND_ASSIGN(auto fallback, domain::stored_request_name(std::nullopt, "get", "https://x/y"));
  EXPECT_EQ(fallback, "GET https://x/y");
  // A blank name counts as a missing one. Uppercasing the method follows the full Unicode mapping,
  // so one letter may become two: the sharp s turns into SS and the method grows from 6 to 7
  // characters.
  ASSERT_OK_AND_ASSIGN(auto blank, domain::stored_request_name("   ", "stra\u00dfe", "u"));
  EXPECT_EQ(blank, "STRASSE u");
  // A generated name that is too long is cut, not refused. "GET " uses 4 of the 120 characters, so
  // 116 of the 200 URL characters stay.
  ASSERT_OK_AND_ASSIGN(auto cut, domain::stored_request_name(std::nullopt, "GET", repeat("\u00e9", 200)));
  EXPECT_EQ(cut, "GET " + repeat("\u00e9", 116));
  ASSERT_OK_AND_ASSIGN(auto named, domain::stored_request_name(" List users ", "GET", "u"));
  EXPECT_EQ(named, "List users");
  // A name given by the caller is refused at 121 characters; it doesn't get the cut that the
  // generated fallback gets.
  EXPECT_ERROR(domain::stored_request_name(repeat("n", 121), "GET", "u"), "VALIDATION_ERROR",
               "request name must be 120 characters or fewer");

  EXPECT_EQ(domain::duplicate_request_name(" Users "), "Users Copy");
  // An existing " Copy" ending isn't recognised, so copies of copies pile up the suffix.
  EXPECT_EQ(domain::duplicate_request_name("Users Copy"), "Users Copy Copy");
  // 114 letters, a blank, then more: the cut lands after the blank, which is trimmed away.
  std::string long_name = repeat("\u00e9", 114) + " tail";
  // The suffix needs 5 of the 120 characters, which leaves 115: the 114 letters and the blank.
  // Without the second trim the result would have two blanks before "Copy".
  EXPECT_EQ(domain::duplicate_request_name(long_name), repeat("\u00e9", 114) + " Copy");
  // Here the cut falls inside the letters, nothing is trimmed, and the result is exactly 115 + 5 =
  // 120 characters.
  EXPECT_EQ(domain::duplicate_request_name(repeat("a", 120)), repeat("a", 115) + " Copy");
}

TEST(RequestInput, ChecksInOrder) {
  // A valid baseline. The cases below change a copy of it, so an error comes from the fields that
  // the case touches.
  ApiRequestInput ok;
  ok.workspace_id = "ws";
  ok.method = "GET";
  ok.body_kind = "none";
  EXPECT_OK(domain::validate_request_input(ok));

  // An empty error means the changed input must still be accepted. The change is a std::function
  // and not a plain function pointer because some of the lambdas capture script_limit.
  struct Case {
    std::function<void(ApiRequestInput&)> change;
    std::optional<std::string> error;
  };
  const std::string script_limit(65536, 'x');
  const Case cases[] = {
      {[](ApiRequestInput& i) { i.workspace_id = " "; }, "workspace id cannot be empty"},
      // A kind no receiver reads, before every other rule.
      {[](ApiRequestInput& i) {
         i.body_kind = "raw";
         // A second broken rule in the same input: the expected message shows that the body kind
         // is reported ahead of the timeout.
         i.timeout_ms = 9007199254740992ULL;
       },
       "unsupported request body kind: raw"},
      {[](ApiRequestInput& i) { i.body_kind = "RAW:TEXT"; }, std::nullopt},
      // An authentication no receiver reads.
      {[](ApiRequestInput& i) { i.auth_json = R"({"type":"digest"})"; }, "unsupported request auth type: digest"},
      {[](ApiRequestInput& i) { i.auth_json = "[]"; }, "request auth must be a JSON object"},
      {[](ApiRequestInput& i) { i.auth_json = "<redacted>"; }, std::nullopt},
      {[](ApiRequestInput& i) { i.auth_json = R"({"type":"bearer","token":"<redacted>"})"; }, std::nullopt},
      {[](ApiRequestInput& i) {
         i.body_kind = "multipart-form-data";
         // Both parts carry the id "a", which breaks the uniqueness rule.
         i.body = R"([{"type":"text","id":"a","enabled":true,"key":"k","value":"v"},)"
                  R"({"type":"text","id":"a","enabled":true,"key":"k","value":"v"}])";
         // One past the largest timeout, so this input also shows that the multipart parts are
         // checked before the timeout.
         i.timeout_ms = 9007199254740992ULL;
       },
       "Multipart part ids must be unique and non-empty"},
      {[](ApiRequestInput& i) { i.body_kind = "multipart-form-data"; }, std::nullopt},
      {[](ApiRequestInput& i) {
         // In mixed case the kind is still accepted, but the parts check doesn't apply: a body
         // that isn't JSON passes. The check above matched the lower-case spelling.
         i.body_kind = "Multipart-Form-Data";
         i.body = "not json";
       },
       std::nullopt},
      {[](ApiRequestInput& i) { i.timeout_ms = 9007199254740991ULL; }, std::nullopt},
      {[](ApiRequestInput& i) { i.timeout_ms = 0; }, std::nullopt},
      {[](ApiRequestInput& i) {
         i.timeout_ms = 9007199254740992ULL;
         // The timeout is already out of range, so the expected message puts the timeout check
         // before the script version check.
         i.script_schema_version = 2;
       },
       "request timeout must be between 0 and 9007199254740991 milliseconds"},
      {[](ApiRequestInput& i) { i.script_schema_version = 2; }, "unsupported API request script schema version: 2"},
      {[&](ApiRequestInput& i) {
         // Both scripts sit at the limit, 131072 bytes together: the limit holds per script, not
         // for the sum.
         i.pre_request_script = script_limit;
         i.post_response_script = script_limit;
       },
       std::nullopt},
      {[&](ApiRequestInput& i) {
         // Both scripts are one byte over, and the pre-request script is the one reported.
         i.pre_request_script = script_limit + "x";
         i.post_response_script = script_limit + "x";
       },
       "pre-request script exceeds the 65536 byte limit"},
      {[&](ApiRequestInput& i) { i.post_response_script = script_limit + "x"; },
       "post-response script exceeds the 65536 byte limit"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The cases have no names, so a failure is traced by its index in the table.
    SCOPED_TRACE(index++);
    ApiRequestInput input = ok;
    c.change(input);
    if (c.error) {
      EXPECT_ERROR(domain::validate_request_input(input), "VALIDATION_ERROR", *c.error);
    } else {
      EXPECT_OK(domain::validate_request_input(input));
    }
  }
}

TEST(ScriptConfig, VersionFirstThenSizes) {
  // One byte over the limit and made of blanks, so the size is measured without trimming.
  const std::string big(65537, ' ');
  EXPECT_OK(script_runtime::validate_script_config(std::nullopt, std::nullopt, 1));
  EXPECT_OK(script_runtime::validate_script_config("", std::string(65536, 'x'), 1));
  // The same oversized scripts are passed with version 0 and version 1. With 0 the version is
  // reported, and the sizes come into play once the version is accepted.
  EXPECT_ERROR(script_runtime::validate_script_config(big, big, 0), "VALIDATION_ERROR",
               "unsupported API request script schema version: 0");
  EXPECT_ERROR(script_runtime::validate_script_config(big, big, 1), "VALIDATION_ERROR",
               "pre-request script exceeds the 65536 byte limit");
  EXPECT_ERROR(script_runtime::validate_script_config("", big, 1), "VALIDATION_ERROR",
               "post-response script exceeds the 65536 byte limit");
}

TEST(Reorder, EverySiblingExactlyOnce) {
  using V = std::vector<std::string>;
  // The same ids in another order pass, since changing the order is the purpose of the list.
  EXPECT_OK(domain::validate_reorder_ids({"b", "a"}, {"a", "b"}, "folder"));
  EXPECT_OK(domain::validate_reorder_ids({}, {}, "folder"));
  // As a set, {a, a, b} equals {a, b}. Comparing sets alone would let this list through, so the
  // repeated id has to be caught as well.
  EXPECT_ERROR(domain::validate_reorder_ids(V{"a", "a", "b"}, V{"a", "b"}, "folder"), "VALIDATION_ERROR",
               "folder reorder must contain every sibling exactly once");
  EXPECT_ERROR(domain::validate_reorder_ids(V{"a"}, V{"a", "b"}, "folder"), "VALIDATION_ERROR",
               "folder reorder must contain every sibling exactly once");
  EXPECT_ERROR(domain::validate_reorder_ids(V{}, V{"a"}, "x"), "VALIDATION_ERROR",
               "x reorder must contain every sibling exactly once");
  // The length is right but "c" isn't a sibling, so comparing counts alone wouldn't be enough
  // either.
  EXPECT_ERROR(domain::validate_request_reorder(V{"a", "c"}, V{"a", "b"}), "VALIDATION_ERROR",
               "request reorder must contain every sibling exactly once");
}

// GoogleTest builds a new fixture object per test, so each test starts from its own migrated
// in-memory database with two live workspaces and one inserted as deleted.
class StoreRules : public ::testing::Test {
 protected:
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_workspace(c(), "other");
    insert_workspace(c(), "gone", true);
  }
  Connection& c() { return conn_.connection(); }

  storage::LocalDb db_ = migrated_memory_db();
  // Must stay declared after db_: members are built in declaration order and destroyed in reverse,
  // so the connection is taken from an existing database and released before that database goes
  // away.
  storage::PooledConnection conn_ = db_.acquire().value();
};

TEST_F(StoreRules, WorkspaceAndCollectionNameChecks) {
  EXPECT_OK(domain::validate_workspace_on(c(), "ws"));
  // A deleted workspace gives the same answer as one that was never inserted.
  EXPECT_ERROR(domain::validate_workspace_on(c(), "gone"), "NOT_FOUND", "workspace");
  EXPECT_ERROR(domain::validate_workspace_on(c(), "missing"), "NOT_FOUND", "workspace");

  insert_collection(c(), "ws", "c1", "Users");
  insert_collection(c(), "ws", "c2", "\u00c4pfel");
  insert_collection(c(), "ws", "old", "Archive", true);
  insert_collection(c(), "other", "o1", "Shared");
  // The comparison ignores ASCII letter case, so "USERS" collides with the stored "Users". The
  // message quotes the new spelling.
  EXPECT_ERROR(domain::validate_collection_name_on(c(), "ws", "USERS", std::nullopt), "VALIDATION_ERROR",
               "collection name 'USERS' already exists in this workspace");
  // Passing the id of the collection being renamed leaves it out of the search, so a rename may
  // change nothing but letter case.
  EXPECT_OK(domain::validate_collection_name_on(c(), "ws", "USERS", std::string_view("c1")));
  // Case folding stops at ASCII: the upper and lower case umlauts count as different names.
  EXPECT_OK(domain::validate_collection_name_on(c(), "ws", "\u00e4pfel", std::nullopt));
  // A deleted collection no longer holds its name, and the next check shows that a name in another
  // workspace doesn't clash.
  EXPECT_OK(domain::validate_collection_name_on(c(), "ws", "Archive", std::nullopt));
  EXPECT_OK(domain::validate_collection_name_on(c(), "ws", "Shared", std::nullopt));
}

TEST_F(StoreRules, NextSortOrders) {
  insert_collection(c(), "ws", "c1", "C");
  insert_folder(c(), "ws", "c1", "f0", std::nullopt, "a", 0);
  insert_folder(c(), "ws", "c1", "f1", std::nullopt, "b", 1);
  insert_folder(c(), "ws", "c1", "f7", std::nullopt, "c", 7);
  insert_folder(c(), "ws", "c1", "f9", std::nullopt, "d", 9, true);
  insert_folder(c(), "ws", "c1", "sub", std::string("f0"), "e", 50);
  insert_folder(c(), "ws", "c1", "sub-dead", std::string("f1"), "e", 3, true);
  ASSERT_OK_AND_ASSIGN(auto top, domain::next_folder_sort_order_on(c(), "ws", "c1", std::nullopt));
  // One more than the highest live sibling, 7 + 1. The gap from 2 to 6 isn't filled, the deleted
  // folder at 9 doesn't count, and "sub" at 50 belongs to f0.
  EXPECT_EQ(top, 8);
  ASSERT_OK_AND_ASSIGN(auto under_f1, domain::next_folder_sort_order_on(c(), "ws", "c1", "f1"));
  // The one child of f1 is deleted, so numbering starts at 0 as in an empty folder.
  EXPECT_EQ(under_f1, 0);
  ASSERT_OK_AND_ASSIGN(auto under_f0, domain::next_folder_sort_order_on(c(), "ws", "c1", "f0"));
  EXPECT_EQ(under_f0, 51);

  insert_request(c(), {.id = "r1", .workspace_id = "ws", .collection_id = "c1", .sort_order = 4});
  insert_request(c(),
                 {.id = "r2", .workspace_id = "ws", .collection_id = "c1", .parent_folder_id = "f0", .sort_order = 9});
  ASSERT_OK_AND_ASSIGN(auto root, domain::next_request_sort_order_on(c(), "ws", "c1", std::nullopt));
  // Requests are numbered apart from folders: r1 at 4 gives 5, although a live folder beside it
  // sits at 7.
  EXPECT_EQ(root, 5);
  ASSERT_OK_AND_ASSIGN(auto in_f0, domain::next_request_sort_order_on(c(), "ws", "c1", "f0"));
  EXPECT_EQ(in_f0, 10);
  ASSERT_OK_AND_ASSIGN(auto in_f7, domain::next_request_sort_order_on(c(), "ws", "c1", "f7"));
  EXPECT_EQ(in_f7, 0);
}

TEST_F(StoreRules, ResolveLocation) {
  auto context = local_context();
  // No collection at all: "My Collection" is created with its mutation, then reused.
  ASSERT_OK_AND_ASSIGN(auto created,
                       domain::requests::resolve_location_on(c(), context, "ws", std::nullopt, " ", kTime));
  ASSERT_EQ(created.mutations.size(), 1u);
  // Comparing with a freshly built mutation works because make_mutation gives equal results for
  // the same context and arguments.
  EXPECT_EQ(created.mutations[0],
            domain::make_mutation(context, core::domain::DomainEntityType::ApiCollection,
                                  core::domain::DomainOperation::Upsert, "ws", created.collection_id, std::nullopt, 1));
  // Four columns are joined into one string and checked at once. In SQL, || with a NULL operand
  // gives NULL, so a missing value in one of them fails the comparison too.
  EXPECT_EQ(column_text(c(),
                        "SELECT name || '|' || sync_status || '|' || revision || '|' || created_at FROM "
                        "api_collections WHERE id = ?1",
                        {created.collection_id}),
            std::string("My Collection|local|1|") + kTime);
  ASSERT_OK_AND_ASSIGN(auto again,
                       domain::requests::resolve_location_on(c(), context, "ws", std::nullopt, std::nullopt, kTime));
  EXPECT_EQ(again.collection_id, created.collection_id);
  EXPECT_TRUE(again.mutations.empty());

  // The first live collection by name (NOCASE) wins.
  insert_collection(c(), "other", "beta", "beta");
  insert_collection(c(), "other", "alpha", "Alpha");
  // "Aardvark" would sort first, but it is deleted. "beta" was inserted before "Alpha", so
  // insertion order doesn't decide either.
  insert_collection(c(), "other", "aaa", "Aardvark", true);
  ASSERT_OK_AND_ASSIGN(auto first,
                       domain::requests::resolve_location_on(c(), context, "other", std::nullopt, std::nullopt, kTime));
  EXPECT_EQ(first.collection_id, "alpha");

  insert_folder(c(), "other", "beta", "fb", std::nullopt);
  // A folder id alone settles the collection: the result is beta, not alpha, which is the default
  // for this workspace. Blanks around the id are ignored.
  ASSERT_OK_AND_ASSIGN(auto by_folder,
                       domain::requests::resolve_location_on(c(), context, "other", std::nullopt, " fb ", kTime));
  EXPECT_EQ(by_folder.collection_id, "beta");
  EXPECT_EQ(by_folder.parent_folder_id, "fb");
  // When both ids are given they must agree. The folder doesn't override the collection, and the
  // collection doesn't drop the folder.
  EXPECT_ERROR(domain::requests::resolve_location_on(c(), context, "other", "alpha", "fb", kTime), "VALIDATION_ERROR",
               "parent folder must belong to the target collection");
  EXPECT_ERROR(domain::requests::resolve_location_on(c(), context, "other", "alpha", "nope", kTime), "NOT_FOUND",
               "api collection folder");
  // Naming a deleted collection is an error; there's no fallback to the first live one.
  EXPECT_ERROR(domain::requests::resolve_location_on(c(), context, "other", "aaa", std::nullopt, kTime), "NOT_FOUND",
               "api collection");
  ASSERT_OK_AND_ASSIGN(auto by_collection,
                       domain::requests::resolve_location_on(c(), context, "other", " beta ", "", kTime));
  EXPECT_EQ(by_collection.collection_id, "beta");
  EXPECT_EQ(by_collection.parent_folder_id, std::nullopt);
}

TEST_F(StoreRules, StoredRequestFields) {
  insert_collection(c(), "ws", "c1", "C");
  ApiRequestInput input;
  input.workspace_id = "ws";
  input.collection_id = "c1";
  input.method = "patch";
  input.url = "https://x/";
  input.headers = {{"A", "1", true}, {"B", "2", false}};
  ASSERT_OK_AND_ASSIGN(auto fields, domain::requests::stored_request_fields_on(c(), local_context(), input, kTime));
  EXPECT_EQ(fields.location.collection_id, "c1");
  EXPECT_EQ(fields.name, "PATCH https://x/");
  EXPECT_EQ(fields.method, "PATCH");
  EXPECT_EQ(fields.auth_json, R"({"type":"none"})");
  // A disabled header is stored with its flag, not left out, so it survives saving.
  EXPECT_EQ(fields.headers_json, R"([{"key":"A","value":"1","enabled":true},{"key":"B","value":"2","enabled":false}])");
  EXPECT_EQ(fields.query_json, "[]");
  // A timeout that isn't set is written as an explicit null and the key stays.
  EXPECT_EQ(fields.settings_json, R"({"timeoutMs":null})");

  input.timeout_ms = 1500;
  // This step copies the authentication text as it stands, without parsing it.
  input.auth_json = "not even json";
  ASSERT_OK_AND_ASSIGN(auto with_timeout,
                       domain::requests::stored_request_fields_on(c(), local_context(), input, kTime));
  EXPECT_EQ(with_timeout.settings_json, R"({"timeoutMs":1500})");
  EXPECT_EQ(with_timeout.auth_json, "not even json");
}

}  // namespace
}  // namespace ostrel::http
