/*
 * Checks the JSON form of workspaces, environments and their variables. Snapshots are written and
 * compared with golden files, while upserts are read from objects and arrays with exact error
 * texts. Variable values come in two tagged forms that do not mix: snapshot values are tagged by
 * `kind` and hide secrets, while external values are tagged by `operation` and say what to do with
 * the stored value. The last test ties the two together by showing that a workspace or environment
 * snapshot reads back as an upsert but a variable snapshot does not.
 */
#include <gtest/gtest.h>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/json_tagged.hpp"
#include "support.hpp"

namespace ostrel::core::domain {
namespace {

using namespace domain_test;

// The value holds a non-ASCII letter, quotes and a tab, so the golden comparison also covers how
// the writer escapes text.
WorkspaceVariableSnapshot plain_variable() {
  return {.id = "var-1",
          .workspace_id = "ws-1",
          .key = "baseUrl",
          .value = SnapshotVariableValue::from_row(false, "https://api.example/ü?q=\"x\"\t"),
          .is_secret = false,
          .is_enabled = true,
          .sort_order = 0,
          .created_at = "2024-05-01T10:00:00+00:00",
          .updated_at = "2024-05-01T10:00:00+00:00",
          .revision = 1};
}

// The first argument of from_row marks the row as secret, and the stored text passed with it must
// not reach the output. The golden test searches for it.
WorkspaceEnvironmentVariableSnapshot secret_environment_variable() {
  return {.id = "ev-2",
          .workspace_id = "ws-1",
          .environment_id = "env-1",
          .key = "token",
          .value = SnapshotVariableValue::from_row(true, "s3cr3t-stored-value"),
          .is_secret = true,
          .is_enabled = false,
          .description = "Bearer token",
          .sort_order = 2,
          .created_at = "2024-05-01T10:00:00+00:00",
          .updated_at = "2024-05-03T08:00:00+00:00",
          .revision = 4};
}

TEST(DomainRecordsWorkspaceSnapshots, WriteGoldenJson) {
  WorkspaceSnapshot ws{
      "0190a1b2-0000-7000-8000-000000000001", "Payments", "dev", "read_only", "2024-05-01T10:00:00+00:00",
      "2024-05-02T11:30:00.250+00:00",        3};
  EXPECT_EQ(json::to_string(ws.serialize()), golden("workspace_snapshot.json"));

  EXPECT_EQ(json::to_string(plain_variable().serialize()), golden("workspace_variable_snapshot.json"));

  // The sort order is negative to show that the writer keeps the sign.
  WorkspaceEnvironmentSnapshot env{
      "env-1", "ws-1", "Staging", -1, "2024-05-01T10:00:00+00:00", "2024-05-01T12:00:00+00:00", 2};
  EXPECT_EQ(json::to_string(env.serialize()), golden("workspace_environment_snapshot.json"));

  std::string secret = json::to_string(secret_environment_variable().serialize());
  EXPECT_EQ(secret, golden("workspace_environment_variable_snapshot.json"));
  // This check does not depend on the golden file: if that file were rewritten from output that
  // leaks the stored text, the comparison above would pass and this line would still fail.
  EXPECT_EQ(secret.find("s3cr3t"), std::string::npos);
}

// Forms without a value leave the `value` key out and do not write null. Setting an empty text is
// different: it keeps the key with "", so it cannot be confused with clearing.
TEST(DomainRecordsVariableValues, WriteTagFirstInTextForms) {
  EXPECT_EQ(json::to_string(SnapshotVariableValue::plain("abc").serialize()), R"({"kind":"plain","value":"abc"})");
  EXPECT_EQ(json::to_string(SnapshotVariableValue::secret_redacted().serialize()), R"({"kind":"secretRedacted"})");
  EXPECT_EQ(json::to_pretty_string(SnapshotVariableValue::plain("abc").serialize()),
            "{\n  \"kind\": \"plain\",\n  \"value\": \"abc\"\n}");
  EXPECT_EQ(json::to_string(ExternalVariableValue::set("").serialize()), R"({"operation":"set","value":""})");
  EXPECT_EQ(json::to_string(ExternalVariableValue::preserve_local().serialize()), R"({"operation":"preserveLocal"})");
  EXPECT_EQ(json::to_string(ExternalVariableValue::clear().serialize()), R"({"operation":"clear"})");
}

TEST(DomainRecordsVariableValues, SnapshotValueReadsFromText) {
  // Failing rows leave `expected` as `{}`, since it is compared just when the read succeeds.
  struct Case {
    const char* text;
    const char* error;  // "" when the read succeeds
    SnapshotVariableValue expected;
  };
  const SnapshotVariableValue redacted = SnapshotVariableValue::secret_redacted();
  // The tag may follow the value, so the reader has to hold the value until it knows the kind. A
  // redacted secret accepts a missing or null value but no text. In array form the tag counts
  // towards the length, so `["secretRedacted"]` has length 1 and is refused: the second element
  // must be there even if null. Repeated keys are errors wherever they stand, even with equal
  // values.
  const Case cases[] = {
      {R"({"kind":"plain","value":"abc"})", "", SnapshotVariableValue::plain("abc")},
      {R"({"value":"abc","note":[1,{"x":null}],"kind":"plain"})", "", SnapshotVariableValue::plain("abc")},
      {R"({"kind":"secretRedacted"})", "", redacted},
      {R"({"kind":"secretRedacted","value":null})", "", redacted},
      {R"(["plain","abc"])", "", SnapshotVariableValue::plain("abc")},
      {R"(["secretRedacted",null])", "", redacted},
      {R"({"kind":"plain"})", "missing field `value`", {}},
      {R"({"value":"abc"})", "missing field `kind`", {}},
      {R"({})", "missing field `kind`", {}},
      {R"({"kind":"secretRedacted","value":"abc"})",
       R"(invalid type: string "abc", expected unit variant SnapshotVariableValue::SecretRedacted)",
       {}},
      {R"({"kind":"Plain","value":"abc"})", "unknown variant `Plain`, expected `plain` or `secretRedacted`", {}},
      {R"({"kind":5,"value":"abc"})", "invalid type: integer `5`, expected variant identifier", {}},
      {R"({"kind":"plain","value":null})", "invalid type: null, expected a string", {}},
      {R"({"value":7,"kind":"plain"})", "invalid type: integer `7`, expected a string", {}},
      {R"({"kind":"plain","kind":"plain","value":"a"})", "duplicate field `kind`", {}},
      {R"({"kind":"plain","value":"a","kind":"plain"})", "duplicate field `kind`", {}},
      {R"({"value":"a","value":"b","kind":"plain"})", "duplicate field `value`", {}},
      {R"({"value":"a","kind":"plain","value":"b"})", "duplicate field `value`", {}},
      {R"([])", "invalid length 0, expected adjacently tagged enum SnapshotVariableValue", {}},
      {R"(["secretRedacted"])", "invalid length 1, expected adjacently tagged enum SnapshotVariableValue", {}},
      {R"(["plain","a","b"])", "invalid length 3, expected fewer elements in array", {}},
      {R"(["nope","a"])", "unknown variant `nope`, expected `plain` or `secretRedacted`", {}},
      {R"("plain")", R"(invalid type: string "plain", expected adjacently tagged enum SnapshotVariableValue)", {}},
      {R"(null)", "invalid type: null, expected adjacently tagged enum SnapshotVariableValue", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SnapshotVariableValue::deserialize_text(c.text);
    if (std::string_view(c.error).empty()) {
      // ASSERT ends the whole test at the first row that fails to read, because the next line
      // dereferences the result.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Text that is cut off must give an error result. Its wording is left open here, unlike in the
  // table.
  EXPECT_FALSE(SnapshotVariableValue::deserialize_text(R"({"kind":)").has_value());
}

TEST(DomainRecordsVariableValues, EditedParsedObjectIsReadByItsMembers) {
  // Once a parsed object is edited, its recorded text order no longer describes it.
  auto parsed = json::tagged::parse_for_record(R"({"value":"abc","kind":"plain"})");
  ASSERT_TRUE(parsed.has_value());
  // The edits are made on a copy, so the parsed object stays whole for the second case below.
  Value edited = *parsed;
  edited.as_object().erase("value");
  auto r = json::read_as<SnapshotVariableValue>(edited);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing field `value`");

  // Starts again from the unedited object, so that `kind` is the one key missing this time.
  edited = *parsed;
  edited.as_object().erase("kind");
  r = json::read_as<SnapshotVariableValue>(edited);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing field `kind`");

  // The same rule for connection settings, whose tag sits among the fields and is read by other
  // code than the pair of tag and value above.
  auto config = json::tagged::parse_for_record(R"({"kind":"ssh","username":"u","authMethod":"none"})");
  ASSERT_TRUE(config.has_value());
  config->as_object().erase("kind");
  auto c = json::read_as<ConnectionSnapshotConfig>(*config);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "missing field `kind`");
}

// Goes through the indented text form, with a quote and a line break in the value, so escaping and
// extra white space must both survive the trip.
TEST(DomainRecordsVariableValues, SnapshotValueRoundTripsThroughText) {
  for (const auto& v : {SnapshotVariableValue::plain("a\"b\n"), SnapshotVariableValue::secret_redacted()}) {
    auto back = SnapshotVariableValue::deserialize_text(json::to_pretty_string(v.serialize()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
}

TEST(DomainRecordsVariableValues, ExternalValueReadsFromValue) {
  // `clear` and `preserveLocal` accept a null value but refuse other values, even `false`. With
  // three variants the unknown-name message says "expected one of", whereas two are joined with
  // "or". An object tagged `kind` is reported as lacking `operation`, because the reader does not
  // know the other tag.
  expect_read_cases<ExternalVariableValue>({
      {R"({"operation":"set","value":"x"})", ""},
      {R"({"operation":"preserveLocal"})", ""},
      {R"({"operation":"clear","value":null})", ""},
      {R"({"operation":"set","value":null})", "invalid type: null, expected a string"},
      {R"({"operation":"set"})", "missing field `value`"},
      {R"({"operation":"clear","value":"x"})",
       R"(invalid type: string "x", expected unit variant ExternalVariableValue::Clear)"},
      {R"({"operation":"preserveLocal","value":false})",
       "invalid type: boolean `false`, expected unit variant ExternalVariableValue::PreserveLocal"},
      {R"({"operation":"keep"})", "unknown variant `keep`, expected one of `set`, `preserveLocal`, `clear`"},
      {R"({"kind":"plain","value":"x"})", "missing field `operation`"},
      {R"(["clear"])", "invalid length 1, expected adjacently tagged enum ExternalVariableValue"},
      {R"(7)", "invalid type: integer `7`, expected adjacently tagged enum ExternalVariableValue"},
  });
  // The table proves success but not which variant was read, so one is compared here.
  auto r = json::read_as<ExternalVariableValue>(value_of(R"({"operation":"preserveLocal"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ExternalVariableValue::preserve_local());
}

// A full variable upsert for the change tables. The last three keys have no field in the record
// and carry a number, an object and null, which the reader must skip.
Value variable_upsert_base() {
  return value_of(R"({"id":"v1","workspaceId":"ws","key":"token","value":{"operation":"preserveLocal"},
    "isSecret":true,"isEnabled":true,"description":"d","sortOrder":3,"createdAt":"c","updatedAt":"u",
    "revision":9,"deletedAt":{"any":[1]},"syncStatus":null})");
}

TEST(DomainRecordsWorkspaceUpserts, VariableUpsertReadsAndRefuses) {
  auto full = ExternalWorkspaceVariableUpsert::deserialize(variable_upsert_base());
  ASSERT_TRUE(full.has_value()) << full.error().message;
  // Full equality shows that the extra keys changed nothing and that each field took its own
  // value.
  EXPECT_EQ(*full, (ExternalWorkspaceVariableUpsert{"v1", "ws", "token", ExternalVariableValue::preserve_local(), true,
                                                    true, "d", 3, "c", "u"}));

  // The description alone may be missing or null, yet a number in it is still refused.
  // 9223372036854775808 is one more than the largest i64, so it counts as an integer out of range
  // ("invalid value"), while 1.5 and "3" are of the wrong type. With `workspaceId` and `key` both
  // missing, the first in record order is named.
  expect_change_cases<ExternalWorkspaceVariableUpsert>(
      variable_upsert_base(),
      {
          {{{"description", nullptr}}, ""},
          {{{"description", "null"}}, ""},
          {{{"value", R"({"operation":"set","value":"v"})"}, {"isSecret", "false"}}, ""},
          {{{"isEnabled", nullptr}}, "missing field `isEnabled`"},
          {{{"workspaceId", nullptr}, {"key", nullptr}}, "missing field `workspaceId`"},
          {{{"value", nullptr}}, "missing field `value`"},
          {{{"value", R"({"kind":"plain","value":"x"})"}}, "missing field `operation`"},
          {{{"sortOrder", "1.5"}}, "invalid type: floating point `1.5`, expected i64"},
          {{{"sortOrder", R"("3")"}}, R"(invalid type: string "3", expected i64)"},
          {{{"sortOrder", "9223372036854775808"}}, "invalid value: integer `9223372036854775808`, expected i64"},
          {{{"isSecret", "1"}}, "invalid type: integer `1`, expected a boolean"},
          {{{"key", "null"}}, "invalid type: null, expected a string"},
          {{{"description", "5"}}, "invalid type: integer `5`, expected a string"},
      });

  // The table accepts a null description; this confirms that it is stored as an empty optional.
  auto no_description =
      ExternalWorkspaceVariableUpsert::deserialize(with_changes(variable_upsert_base(), {{"description", "null"}}));
  ASSERT_TRUE(no_description.has_value());
  EXPECT_FALSE(no_description->description.has_value());
}

TEST(DomainRecordsWorkspaceUpserts, ArrayForms) {
  // Ten fields by position: the null in seventh place is the description, and the value in fourth
  // place keeps its object form inside the array.
  const char* ten = R"(["v1","ws","k",{"operation":"clear"},false,true,null,0,"c","u"])";
  auto r = json::read_as<ExternalWorkspaceVariableUpsert>(value_of(ten));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->value, ExternalVariableValue::clear());
  EXPECT_FALSE(r->description.has_value());

  // The length is judged for the whole array: with six elements the message reports 6 and does not
  // name the first field left out.
  expect_read_cases<ExternalWorkspaceVariableUpsert>({
      {R"(["v1","ws","k",{"operation":"clear"},false,true,null,0,"c"])",
       "invalid length 9, expected struct ExternalWorkspaceVariableUpsert with 10 elements"},
      {R"(["v1","ws","k",{"operation":"clear"},false,true,null,0,"c","u",1])",
       "invalid length 11, expected fewer elements in array"},
      {R"(["v1","ws","k",{"operation":"clear"},false,true])",
       "invalid length 6, expected struct ExternalWorkspaceVariableUpsert with 10 elements"},
      {R"("v1")", R"(invalid type: string "v1", expected struct ExternalWorkspaceVariableUpsert)"},
  });
  expect_read_cases<ExternalWorkspaceUpsert>({
      {R"(["ws","Main","dev","auto","c","u"])", ""},
      {R"(["ws","Main","dev","auto","c"])",
       "invalid length 5, expected struct ExternalWorkspaceUpsert with 6 elements"},
      {R"(null)", "invalid type: null, expected struct ExternalWorkspaceUpsert"},
  });
  // The object row shows that `sortOrder` is required and has no default of 0.
  expect_read_cases<ExternalWorkspaceEnvironmentUpsert>({
      {R"(["e","ws","Prod",1,"c","u"])", ""},
      {R"(["e","ws","Prod",1,"c","u",null])", "invalid length 7, expected fewer elements in array"},
      {R"({"id":"e","workspaceId":"ws","name":"Prod","createdAt":"c","updatedAt":"u"})", "missing field `sortOrder`"},
  });
  // An environment variable has one element more than a workspace variable, the environment id in
  // third place, so ten elements are too few here.
  expect_read_cases<ExternalWorkspaceEnvironmentVariableUpsert>({
      {R"(["ev","ws","e","k",{"operation":"set","value":"1"},false,true,null,0,"c","u"])", ""},
      {R"(["ev","ws","e","k",{"operation":"set","value":"1"},false,true,null,0,"c"])",
       "invalid length 10, expected struct ExternalWorkspaceEnvironmentVariableUpsert with 11 elements"},
  });
}

TEST(DomainRecordsWorkspaceUpserts, SnapshotsReadBackAsUpserts) {
  // The 12 at the end is the snapshot's revision. The upsert has no such field, and the reader
  // skips the key.
  WorkspaceSnapshot ws{"ws", "Main", "prod", "guarded", "c", "u", 12};
  EXPECT_EQ(read_back_as<ExternalWorkspaceUpsert>(ws),
            (ExternalWorkspaceUpsert{"ws", "Main", "prod", "guarded", "c", "u"}));

  WorkspaceEnvironmentSnapshot env{"e", "ws", "Prod", 4, "c", "u", 2};
  EXPECT_EQ(read_back_as<ExternalWorkspaceEnvironmentUpsert>(env),
            (ExternalWorkspaceEnvironmentUpsert{"e", "ws", "Prod", 4, "c", "u"}));

  // A snapshot's value carries "kind", which an upsert's value does not accept.
  auto var = ExternalWorkspaceEnvironmentVariableUpsert::deserialize(secret_environment_variable().serialize());
  ASSERT_FALSE(var.has_value());
  EXPECT_EQ(var.error().message, "missing field `operation`");
  // The plain variable fails in the same way, so it is the tag name that stops the read and not
  // the hidden secret. Code that turns a variable snapshot into an upsert has to convert the value
  // first.
  auto plain = ExternalWorkspaceVariableUpsert::deserialize(plain_variable().serialize());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "missing field `operation`");
}

}  // namespace
}  // namespace ostrel::core::domain
