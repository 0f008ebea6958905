/*
 * Checks how connection records are written to JSON, read back, validated and turned into
 * mutations. Two sample snapshots, one SSH and one database, feed the golden-file test and the
 * test that reads a snapshot back as an upsert. The reader tables compare exact error texts, so
 * the order in which a reader looks at its tag and fields is part of what is tested. Validation
 * works on records already built in memory and applies rules the readers do not, such as refusing
 * blank ids. The tests build their own data and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/json_tagged.hpp"
#include "support.hpp"

namespace ostrel::core::domain {
namespace {

using namespace domain_test;

// Serialized, this must match connection_snapshot_ssh.json character for character, so a changed
// value here needs the same change in that file. The trailing 6 has no place in the upsert and is
// dropped when the snapshot is read back as one.
ConnectionSnapshot ssh_snapshot() {
  return ConnectionSnapshot{"conn-1",
                            "ws-1",
                            "ssh",
                            "Build box",
                            "build.example.internal",
                            22,
                            {ConnectionSnapshotConfig::Ssh{.username = "deploy", .auth_method = "private-key"}},
                            "2024-05-01T10:00:00+00:00",
                            "2024-05-01T10:00:00+00:00",
                            6};
}

// Covers the absent side: no host, no port, and the database name, user name and SSL mode of the
// settings left unset.
ConnectionSnapshot database_snapshot() {
  return ConnectionSnapshot{"conn-2",
                            "ws-1",
                            "database",
                            "Local cache",
                            std::nullopt,
                            std::nullopt,
                            {ConnectionSnapshotConfig::Database{.driver = "sqlite", .read_only = true}},
                            "2024-05-01T10:00:00+00:00",
                            "2024-05-01T10:00:00+00:00",
                            1};
}

// The comparison is between texts, so a changed key order or number format fails it even when the
// JSON means the same.
TEST(DomainRecordsConnectionSnapshots, WriteGoldenJson) {
  EXPECT_EQ(json::to_string(ssh_snapshot().serialize()), golden("connection_snapshot_ssh.json"));
  EXPECT_EQ(json::to_string(database_snapshot().serialize()), golden("connection_snapshot_database.json"));
}

TEST(DomainRecordsConnectionSnapshots, SnapshotReadsBackAsUpsert) {
  // The braces make a temporary list of copies that lives until the loop ends, so the reference
  // stays valid.
  for (const ConnectionSnapshot& s : {ssh_snapshot(), database_snapshot()}) {
    // The upsert reader skips snapshot keys it has no field for. The parentheses around the
    // expected value keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(read_back_as<ExternalConnectionUpsert>(s),
              (ExternalConnectionUpsert{s.id, s.workspace_id, s.connection_type, s.name, s.host, s.port, s.config,
                                        s.created_at, s.updated_at}));
  }
}

TEST(DomainRecordsConnectionSettings, ReaderTable) {
  // Keys that belong to the other kind are skipped without a type check, which is why an SSH
  // object with a numeric `sslMode` still reads. Missing fields are reported in a fixed order:
  // `{"kind":"ssh"}` lacks two and names `username`. In array form the tag comes first and is not
  // counted in the reported length, so `["ssh","u"]` has length 1 and
  // `["ssh","u","password","extra"]` has length 3. An empty array has no tag and therefore reports
  // the missing `kind`.
  expect_read_cases<ConnectionSnapshotConfig>({
      {R"({"kind":"ssh","username":"u","authMethod":"private-key"})", ""},
      {R"({"kind":"ssh","username":"u","authMethod":"password","driver":"x","sslMode":5,"readOnly":"y"})", ""},
      {R"({"kind":"database","driver":"postgres","readOnly":false})", ""},
      {R"({"kind":"database","driver":"mysql","readOnly":true,"authMethod":[],"databaseName":null})", ""},
      {R"({"kind":"SSH","username":"u","authMethod":"password"})",
       "unknown variant `SSH`, expected `ssh` or `database`"},
      {R"({"kind":" ssh","username":"u","authMethod":"password"})",
       "unknown variant ` ssh`, expected `ssh` or `database`"},
      // The tag is judged before any field, wherever it stands.
      {R"({"authMethod":5,"kind":"SSH"})", "unknown variant `SSH`, expected `ssh` or `database`"},
      {R"({"kind":1,"username":"u","authMethod":"password"})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"username":"u","authMethod":"password"})", "missing field `kind`"},
      {R"({"kind":"ssh","authMethod":"password"})", "missing field `username`"},
      {R"({"kind":"ssh"})", "missing field `username`"},
      {R"({"kind":"ssh","username":null,"authMethod":"none"})", "invalid type: null, expected a string"},
      {R"({"kind":"database","driver":"postgres"})", "missing field `readOnly`"},
      {R"({"kind":"database","readOnly":true})", "missing field `driver`"},
      {R"({"kind":"database","driver":"postgres","readOnly":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"database","driver":"sqlite","readOnly":false,"sslMode":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(["ssh","u","password"])", ""},
      {R"(["database","sqlite",null,null,null,true])", ""},
      {R"(["ssh","u"])", "invalid length 1, expected struct variant ConnectionSnapshotConfig::Ssh with 2 elements"},
      {R"(["ssh"])", "invalid length 0, expected struct variant ConnectionSnapshotConfig::Ssh with 2 elements"},
      {R"(["database","sqlite",null,null,null])",
       "invalid length 4, expected struct variant ConnectionSnapshotConfig::Database with 5 elements"},
      {R"(["ssh","u","password","extra"])", "invalid length 3, expected fewer elements in array"},
      {R"([])", "missing field `kind`"},
      {R"([5,"u","password"])", "invalid type: integer `5`, expected variant identifier"},
      {R"("ssh")", R"(invalid type: string "ssh", expected internally tagged enum ConnectionSnapshotConfig)"},
      {R"(null)", "invalid type: null, expected internally tagged enum ConnectionSnapshotConfig"},
  });

  // The success rows above check just that the read succeeds; this read and the next also check
  // what was stored. The numeric `readOnly` belongs to the other kind and must leave no trace.
  auto ssh = json::read_as<ConnectionSnapshotConfig>(
      value_of(R"({"kind":"ssh","username":"deploy","authMethod":"private-key","readOnly":1})"));
  ASSERT_TRUE(ssh.has_value());
  EXPECT_EQ(
      *ssh,
      (ConnectionSnapshotConfig{ConnectionSnapshotConfig::Ssh{.username = "deploy", .auth_method = "private-key"}}));

  // Three optional texts are left out of the input and must come back as empty optionals, not as
  // empty strings.
  auto db =
      json::read_as<ConnectionSnapshotConfig>(value_of(R"({"kind":"database","driver":"postgres","readOnly":false})"));
  ASSERT_TRUE(db.has_value());
  // Stops the test if the wrong kind was read, before the lines below go through database().
  ASSERT_TRUE(db->is_database());
  EXPECT_FALSE(db->database()->database_name.has_value());
  EXPECT_FALSE(db->database()->username.has_value());
  EXPECT_FALSE(db->database()->ssl_mode.has_value());
}

// The parse itself accepts the repeated key, and the error appears when the record is read. That
// needs parse_for_record, whose result still tells the reader about the second `kind`, even though
// both carry the same value.
TEST(DomainRecordsConnectionSettings, RepeatedTagInTextIsADuplicate) {
  auto parsed = json::tagged::parse_for_record(R"({"kind":"ssh","username":"u","authMethod":"none","kind":"ssh"})");
  ASSERT_TRUE(parsed.has_value());
  auto r = json::read_as<ConnectionSnapshotConfig>(*parsed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `kind`");
}

// An unset text is written as null and its key stays. The keys come out in alphabetical order, so
// `kind` stands third here and not first.
TEST(DomainRecordsConnectionSettings, WritesEveryKeyWithNullsForAbsentTexts) {
  ConnectionSnapshotConfig db{ConnectionSnapshotConfig::Database{
      .driver = "postgres", .database_name = "app", .ssl_mode = "verify-full", .read_only = false}};
  EXPECT_EQ(
      json::to_string(db.serialize()),
      R"({"databaseName":"app","driver":"postgres","kind":"database","readOnly":false,"sslMode":"verify-full","username":null})");
  // The null written for the unset user name must read back as an empty optional, or the two
  // records would differ.
  EXPECT_EQ(read_back_as<ConnectionSnapshotConfig>(db), db);
}

// A complete upsert object that the change tables alter one case at a time. `revision`,
// `deletedAt` and `credentialRef` have no field in the upsert and hold odd types on purpose: the
// reader must skip them without looking at their values.
Value upsert_base() {
  return value_of(R"({"id":"c1","workspaceId":"ws","connectionType":"ssh","name":"box","host":"h","port":22,
    "config":{"kind":"ssh","username":"u","authMethod":"password"},"createdAt":"a","updatedAt":"b",
    "revision":"x","deletedAt":7,"credentialRef":{"k":"v"}})");
}

TEST(DomainRecordsConnectionUpserts, ReaderTable) {
  auto full = ExternalConnectionUpsert::deserialize(upsert_base());
  // The unchanged base has to read first; otherwise a failing row below could not be blamed on its
  // own change.
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->host, "h");
  EXPECT_EQ(full->port, 22);

  // Host and port may be removed or null, while `name` must be present and a string. Port takes 0
  // to 65535: 70000 and -1 are integers out of range and give "invalid value", while 22.5 and "22"
  // have the wrong type and give "invalid type". With two keys missing, the one earlier in the
  // record is named. Errors inside `config` come out unchanged, with no path in front.
  expect_change_cases<ExternalConnectionUpsert>(
      upsert_base(), {
                         {{{"host", nullptr}, {"port", nullptr}}, ""},
                         {{{"host", "null"}, {"port", "null"}}, ""},
                         {{{"port", "0"}}, ""},
                         {{{"port", "65535"}}, ""},
                         {{{"port", "70000"}}, "invalid value: integer `70000`, expected u16"},
                         {{{"port", "-1"}}, "invalid value: integer `-1`, expected u16"},
                         {{{"port", "22.5"}}, "invalid type: floating point `22.5`, expected u16"},
                         {{{"port", R"("22")"}}, R"(invalid type: string "22", expected u16)"},
                         {{{"host", "1"}}, "invalid type: integer `1`, expected a string"},
                         {{{"workspaceId", nullptr}, {"createdAt", nullptr}}, "missing field `workspaceId`"},
                         {{{"config", nullptr}}, "missing field `config`"},
                         {{{"config", R"({"kind":"ftp"})"}}, "unknown variant `ftp`, expected `ssh` or `database`"},
                         {{{"config", R"({"kind":"database","driver":"postgres"})"}}, "missing field `readOnly`"},
                         {{{"name", "null"}}, "invalid type: null, expected a string"},
                     });

  // One field is null and the other is removed, and both must end as an empty optional.
  auto absent =
      ExternalConnectionUpsert::deserialize(with_changes(upsert_base(), {{"host", "null"}, {"port", nullptr}}));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->host.has_value());
  EXPECT_FALSE(absent->port.has_value());

  // The array form lists the nine fields by position, with null for an absent host or port and the
  // settings nested as their own tagged array. Too few elements name the struct, as with 8; too
  // many report the full length, as with 10.
  expect_read_cases<ExternalConnectionUpsert>({
      {R"(["c1","ws","database","db",null,null,["database","postgres","app","me","require",false],"a","b"])", ""},
      {R"(["c1","ws","database","db",null,null,["database","postgres","app","me","require",false],"a"])",
       "invalid length 8, expected struct ExternalConnectionUpsert with 9 elements"},
      {R"(["c1","ws","database","db",null,null,["database","postgres","app","me","require",false],"a","b",1])",
       "invalid length 10, expected fewer elements in array"},
      {R"(false)", "invalid type: boolean `false`, expected struct ExternalConnectionUpsert"},
  });
}

TEST(DomainRecordsConnectionValidation, KeyDeleteAndUpsertChecks) {
  // One text covers the key rules, so a caller cannot tell from the message which rule was broken.
  const char* key_fault =
      "validation error: connection domain key must use entity type Connection without a parent and include ids";
  auto key = [](DomainEntityType type, const char* ws, const char* id) { return DomainEntityKey::make(type, ws, id); };
  struct KeyCase {
    DomainEntityKey key;
    bool ok;
  };
  // An id fails when it is empty or holds nothing but Unicode white space, so `" c1 "` passes with
  // its spaces. A parent id counts as present even when it is empty, which makes the first refused
  // key fail.
  const KeyCase keys[] = {
      {key(DomainEntityType::Connection, "ws", "c1"), true},
      {key(DomainEntityType::Connection, "ws", " c1 "), true},
      {key(DomainEntityType::Connection, "ws", "\u200B"), true},  // zero-width space is not white space
      {key(DomainEntityType::Connection, "ws", "\uFEFF"), true},  // nor is the byte-order mark
      {key(DomainEntityType::Connection, "ws", "c1").with_parent_entity_id(""), false},
      {key(DomainEntityType::Connection, "   ", "c1"), false},
      {key(DomainEntityType::Connection, "\u3000", "c1"), false},  // ideographic space
      {key(DomainEntityType::Connection, "ws", "\u0085\u00A0"), false},
      {key(DomainEntityType::Connection, "ws", ""), false},
      {key(DomainEntityType::SshTask, "ws", "c1"), false},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.key.workspace_id + "/" + c.key.entity_id);
    Status r = validate_connection_domain_key(c.key);
    EXPECT_EQ(r.has_value(), c.ok);
    // EXPECT does not end the test, so this guard keeps error() from being called on a successful
    // status.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().message(), key_fault);
    }
  }

  // The deletion time must be present but is not parsed, so this text passes while the empty one
  // below is refused.
  ExternalDelete good{key(DomainEntityType::Connection, "ws", "c1"), "not even a time"};
  EXPECT_TRUE(validate_external_connection_delete(good).has_value());
  ExternalDelete no_time{good.key, ""};
  auto r = validate_external_connection_delete(no_time);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "validation error: external connection delete requires deleted_at");
  // Both the entity type and the time are wrong here. The key message must win, which fixes the
  // order of the two checks.
  ExternalDelete wrong_kind{key(DomainEntityType::Workspace, "ws", "ws"), ""};
  r = validate_external_connection_delete(wrong_kind);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), key_fault);

  // Shows what the upsert check leaves alone: an empty name, port 0, empty SSH settings, and a
  // connection type of "database" that disagrees with those settings.
  ExternalConnectionUpsert upsert{
      "c1", "ws", "database", "", std::nullopt, 0, {ConnectionSnapshotConfig::Ssh{.username = "", .auth_method = ""}},
      "a",  "b"};
  EXPECT_TRUE(validate_external_connection_upsert(upsert).has_value());
  const char* upsert_fault = "validation error: external connection upsert requires ids, type, and timestamps";
  // Goes through pointers to the five required text fields. Each pass blanks one field in a fresh
  // copy, so an error belongs to that field alone. A tab is used because white space counts as
  // blank here too.
  for (std::string ExternalConnectionUpsert::*field :
       {&ExternalConnectionUpsert::id, &ExternalConnectionUpsert::workspace_id,
        &ExternalConnectionUpsert::connection_type, &ExternalConnectionUpsert::created_at,
        &ExternalConnectionUpsert::updated_at}) {
    ExternalConnectionUpsert bad = upsert;
    bad.*field = "\t";
    auto status = validate_external_connection_upsert(bad);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(status.error().message(), upsert_fault);
  }
}

TEST(DomainRecordsConnectionMutation, CopiesIdsAndContextOrigin) {
  CommandContext ctx = CommandContext::external("ostrel.sync.pull");
  // The id is a single space, which the key check would refuse. The call still returns a mutation
  // holding it unchanged, so a caller that needs a valid key has to validate it separately.
  DomainMutation m = connection_mutation(ctx, DomainOperation::Delete, "ws", " ", 5);
  EXPECT_EQ(m.key, DomainEntityKey::make(DomainEntityType::Connection, "ws", " "));
  EXPECT_FALSE(m.key.parent_entity_id.has_value());
  EXPECT_EQ(m.revision, 5);
  EXPECT_EQ(m.operation, DomainOperation::Delete);
  // The origin comes from the command context and is not an argument of the call.
  EXPECT_EQ(m.origin, CommandOrigin::External);

  // The apply is built from a delete here, so its copy must compare equal and still report that it
  // is not an upsert.
  ExternalConnectionApply apply{ExternalDelete{m.key, "t"}};
  ExternalConnectionApply copy = apply.clone();
  EXPECT_EQ(copy, apply);
  EXPECT_FALSE(copy.is_upsert());
}

}  // namespace
}  // namespace ostrel::core::domain
