/*
 * Fixes how the SSH records cross their borders: JSON text for connections, host keys, sessions
 * and command history, the small config text that holds the key path, and database rows for
 * history entries. Writers are compared mostly with complete texts. Reader cases go through
 * read_outcome for the exact error, or read_ok where the fields matter. The history tests start
 * from one good row and change single columns by rebuilding it, so a failure can be traced to the
 * column that was changed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/sqlite.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

// ---------------------------------------------------------------- connections

TEST(SshConnectionRecord, WritesEveryKeyInOrderWithNulls) {
  // keyPath, credentialRef, deletedAt and remoteId are left unset, so they appear as null in the
  // text below. The times are plain text and are written as given: one has a fraction of a second,
  // the other has none.
  SshConnection c{.id = "c1",
                  .workspace_id = "w1",
                  .name = "prod box",
                  .host = "10.0.0.5",
                  .port = 2222,
                  .username = "deploy",
                  .auth_kind = "password",
                  .created_at = "2024-01-02T03:04:05+00:00",
                  .updated_at = "2024-01-02T03:04:06.5+00:00",
                  .revision = 3,
                  .sync_status = "local"};
  EXPECT_EQ(to_json_text(c),
            R"({"id":"c1","workspaceId":"w1","name":"prod box","host":"10.0.0.5","port":2222,"username":"deploy",)"
            R"("authKind":"password","keyPath":null,"credentialRef":null,"createdAt":"2024-01-02T03:04:05+00:00",)"
            R"("updatedAt":"2024-01-02T03:04:06.5+00:00","deletedAt":null,"revision":3,"syncStatus":"local",)"
            R"("remoteId":null})");

  // Fills the four fields that were null, so the second text has a real value for each key.
  c.key_path = "/home/u/.ssh/id_ed25519";
  c.credential_ref = "ssh-key-passphrase:c1";
  c.deleted_at = "2024-02-01T00:00:00+00:00";
  c.remote_id = "r-9";
  // The value form lists its keys sorted.
  EXPECT_EQ(
      json::to_string(to_json(c).sorted()),
      R"({"authKind":"password","createdAt":"2024-01-02T03:04:05+00:00","credentialRef":"ssh-key-passphrase:c1",)"
      R"("deletedAt":"2024-02-01T00:00:00+00:00","host":"10.0.0.5","id":"c1","keyPath":"/home/u/.ssh/id_ed25519",)"
      R"("name":"prod box","port":2222,"remoteId":"r-9","revision":3,"syncStatus":"local",)"
      R"("updatedAt":"2024-01-02T03:04:06.5+00:00","username":"deploy","workspaceId":"w1"})");
}

TEST(SshConnectionInputRecord, ReaderCases) {
  // A missing or null port is fine, and 0 and an unknown authKind read too, so the reader checks
  // form and not meaning. A whole number outside 0 to 65535, such as 70000 or -1, is an invalid
  // value, while 22.5 and "22" are invalid types. When several keys are missing only one is named:
  // the row without workspaceId and authKind reports workspaceId.
  const ReadCase cases[] = {
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none"})", "ok"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"kerberos","port":null})", "ok"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none","port":0})", "ok"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none","port":65535})", "ok"},
      {R"({"name":"n","host":"h","username":"u"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","name":"n","username":"u"})", "missing field `host`"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u"})", "missing field `authKind`"},
      {R"({"workspaceId":"w","name":"n","host":5,"username":"u","authKind":"none"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none","port":22.5})",
       "invalid type: floating point `22.5`, expected u16"},
      {R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none","port":"22"})",
       "invalid type: string \"22\", expected u16"},
      {R"({"workspaceId":"w","workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none"})",
       "duplicate field `workspaceId`"},
      {R"([])", "invalid length 0, expected struct SshConnectionInput with 10 elements"},
      {R"("w")", "invalid type: string \"w\", expected struct SshConnectionInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<SshConnectionInput>(c.input), c.outcome) << c.input;
}

TEST(SshConnectionInputRecord, SecretComesOnlyFromSecretKey) {
  const auto in =
      read_ok<SshConnectionInput>(R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"password",)"
                                  R"("password":"p1","passphrase":"p2"})");
  // password and passphrase are unknown keys here. They are skipped without an error, and neither
  // may end up in secret.
  EXPECT_FALSE(in.secret.has_value());
  EXPECT_FALSE(in.port.has_value());

  const auto with_secret = read_ok<SshConnectionInput>(
      R"({"id":null,"workspaceId":"w","name":"n","host":"h","port":22,"username":"u","authKind":"password",)"
      R"("keyPath":null,"credentialRef":"cr","secret":"s3"})");
  // Comparing an optional with a plain value also checks that it is set, because an empty optional
  // equals no value.
  EXPECT_EQ(with_secret.secret, "s3");
  EXPECT_EQ(with_secret.port, 22);
  // The MCP update writes all ten keys, absent ones as null.
  EXPECT_EQ(to_json_text(with_secret), R"({"id":null,"workspaceId":"w","name":"n","host":"h","port":22,"username":"u",)"
                                       R"("authKind":"password","keyPath":null,"credentialRef":"cr","secret":"s3"})");
}

TEST(SshConnectionConfigText, WritesAndReads) {
  // An absent key path is left out of the config text, unlike in the connection record, where it
  // is written as null.
  EXPECT_EQ(to_config_text(SshConnectionConfig{}), "{}");
  // In memory the path is C:\keys\"id" followed by a line feed. The backslashes, the quotes and
  // the line feed are each escaped in the written text.
  EXPECT_EQ(to_config_text(SshConnectionConfig{.key_path = "C:\\keys\\\"id\"\n"}),
            R"({"keyPath":"C:\\keys\\\"id\"\n"})");

  struct Case {
    std::string_view text;
    std::optional<std::string> key_path;
    std::string_view error;  // empty when the text reads
  };
  // An absent and a null keyPath both read as empty, and unknown keys are skipped however deeply
  // their values nest. A repeated keyPath is refused even when both values are the same.
  const Case cases[] = {
      {"{}", std::nullopt, ""},
      {R"( {"keyPath":null} )", std::nullopt, ""},
      {R"({"other":[1,2,{"a":null}]})", std::nullopt, ""},
      {R"({"keyPath":"/k","keyPath":"/k"})", std::nullopt, "duplicate field `keyPath`"},
      {R"({"keyPath":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"keyPath":"/k"})", "/k", ""},
  };
  for (const auto& c : cases) {
    auto r = ssh_connection_config_from_text(c.text);
    // The expected error picks the branch. Both assertions are fatal because the next line uses
    // the value or the error that they prove to be there, so a wrong outcome ends the test and the
    // later rows do not run.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
      EXPECT_EQ(r->key_path, c.key_path) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Trailing characters after the value fail with the parser's positioned text.
  auto trailing = ssh_connection_config_from_text(R"({"keyPath":"/k"} x)");
  ASSERT_FALSE(trailing.has_value());
  // Only the form of the position is checked. The column number itself is left open.
  EXPECT_NE(trailing.error().message.find(" at line 1 column "), std::string::npos) << trailing.error().message;

  // Written text reads back unchanged.
  const SshConnectionConfig cfg{"/home/ü/.ssh/id \"rsa\""};
  // The path has a non-ASCII letter, a space and quotes, so writing and reading must agree on both
  // the encoding and the escapes.
  EXPECT_EQ(ssh_connection_config_from_text(to_config_text(cfg)).value(), cfg);
}

TEST(SshHostKeyRecords, WritersAndReaders) {
  // The braces fill the fields by position, so swapping two strings in the record would still
  // compile. The text with its key names is what catches it.
  EXPECT_EQ(to_json_text(SshHostFingerprintInfo{"w", "example.org", 22, "SHA256:abc", "2024-01-01T00:00:00+00:00"}),
            R"({"workspaceId":"w","host":"example.org","port":22,"fingerprint":"SHA256:abc",)"
            R"("createdAt":"2024-01-01T00:00:00+00:00"})");
  EXPECT_EQ(to_json_text(SshTestResult{true, "SSH connection OK"}), R"({"ok":true,"message":"SSH connection OK"})");
  EXPECT_EQ(to_json_text(SshKnownHostsExportResult{"h ssh-ed25519 AAAA\n", 1}),
            R"({"content":"h ssh-ed25519 AAAA\n","entryCount":1})");
  // A result with nothing in it is written as zeros and an empty list, with no nulls.
  EXPECT_EQ(to_json_text(SshKnownHostsImportResult{}), R"({"imported":0,"skipped":0,"errors":[]})");
  EXPECT_EQ(to_json_text(SshKnownHostsImportResult{2, 1, {"line 3: failed to store h: locked"}}),
            R"({"imported":2,"skipped":1,"errors":["line 3: failed to store h: locked"]})");

  // The port is required here: null is refused, while SshConnectionInput reads null as no port.
  const ReadCase host_key[] = {
      {R"({"workspaceId":"w","host":"h","port":22})", "ok"},
      {R"({"workspaceId":"w","host":"h"})", "missing field `port`"},
      {R"({"workspaceId":"w","host":"h","port":null})", "invalid type: null, expected u16"},
      {R"(7)", "invalid type: integer `7`, expected struct SshHostKeyInput"},
  };
  for (const auto& c : host_key) EXPECT_EQ(read_outcome<SshHostKeyInput>(c.input), c.outcome) << c.input;

  // An empty known-hosts text reads; the import refuses it later.
  EXPECT_EQ(read_ok<SshKnownHostsImportInput>(R"({"workspaceId":"w","content":""})").content, "");
  EXPECT_EQ(read_outcome<SshKnownHostsImportInput>(R"({"workspaceId":"w"})"), "missing field `content`");
  EXPECT_EQ(read_outcome<SshKnownHostsExportInput>(R"({})"), "missing field `workspaceId`");
}

// ---------------------------------------------------------------- terminal sessions

TEST(SshSessionRecords, WriteInDeclaredOrder) {
  // Most of the twelve values are strings given by position, so their order must follow the
  // declaration. The expected text ties each one to its key.
  const SshSessionSummary s{"s1",
                            "w1",
                            "c1",
                            "connected",
                            0,
                            "private-key",
                            "h",
                            "u",
                            120,
                            32,
                            "2024-01-01T00:00:00+00:00",
                            "2024-01-01T00:00:01+00:00"};
  EXPECT_EQ(to_json_text(s),
            R"({"sessionId":"s1","workspaceId":"w1","connectionId":"c1","status":"connected",)"
            R"("reconnectAttempt":0,"authKind":"private-key","host":"h","username":"u","cols":120,"rows":32,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:01+00:00"})");
  // Copies the summary and raises two numbers to 255 and 65535, the upper limits of saturate_u8
  // and saturate_u16. They must come out as digits; the comma in the searched text makes sure that
  // the number ends there.
  SshSessionSummary big = s;
  big.reconnect_attempt = 255;
  big.cols = 65535;
  EXPECT_NE(to_json_text(big).find(R"("reconnectAttempt":255,)"), std::string::npos);
  EXPECT_NE(to_json_text(big).find(R"("cols":65535,)"), std::string::npos);

  EXPECT_EQ(
      to_json_text(std::vector<SshSessionEvent>{{"s1", "output", "a\u001b[0m\n", "t1"}, {"s1", "resize", "", "t2"}}),
      R"([{"sessionId":"s1","kind":"output","data":"a\u001b[0m\n","createdAt":"t1"},)"
      R"({"sessionId":"s1","kind":"resize","data":"","createdAt":"t2"}])");
  EXPECT_EQ(to_json_text(SshLogExport{"s1", "ssh-session-s1.log", "[t1] output x", 1, false}),
            R"({"sessionId":"s1","filename":"ssh-session-s1.log","content":"[t1] output x","lineCount":1,)"
            R"("redacted":false})");
}

// Stored 64-bit integers are pulled to the nearest end of the smaller range. A plain cast would
// wrap instead: 256 would become 0 as a u8, -1 would become 255, and 65536 would become 0 as a
// u16. This differs from the JSON readers, which refuse such numbers.
TEST(SshSessionNarrowing, ClampsStoredIntegers) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(saturate_u8(-1), 0);
  EXPECT_EQ(saturate_u8(min), 0);
  EXPECT_EQ(saturate_u8(7), 7);
  EXPECT_EQ(saturate_u8(255), 255);
  EXPECT_EQ(saturate_u8(256), 255);
  EXPECT_EQ(saturate_u8(max), 255);
  EXPECT_EQ(saturate_u16(-5), 0);
  EXPECT_EQ(saturate_u16(65535), 65535);
  EXPECT_EQ(saturate_u16(65536), 65535);
  EXPECT_EQ(saturate_u16(max), 65535);
}

TEST(SshSessionInputs, ReaderCases) {
  EXPECT_EQ(read_outcome<SshConnectInput>(R"({"workspaceId":"w","connectionId":"c"})"), "ok");
  // cols and rows are optional and null counts as absent, but a value that is present must still
  // be a whole number that fits a u16. That covers "80", -1 and 8.5 below.
  const auto connect = read_ok<SshConnectInput>(R"({"workspaceId":"w","connectionId":"c","cols":null,"rows":500})");
  EXPECT_FALSE(connect.cols.has_value());
  EXPECT_EQ(connect.rows, 500);
  EXPECT_EQ(read_outcome<SshConnectInput>(R"({"workspaceId":"w","connectionId":"c","cols":"80"})"),
            "invalid type: string \"80\", expected u16");
  EXPECT_EQ(read_outcome<SshConnectInput>(R"({"workspaceId":"w","connectionId":"c","cols":-1})"),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(read_outcome<SshConnectInput>(R"({"workspaceId":"w","connectionId":"c","rows":8.5})"),
            "invalid type: floating point `8.5`, expected u16");
  EXPECT_EQ(read_outcome<SshConnectInput>(R"({"connectionId":"c"})"), "missing field `workspaceId`");

  // Empty data is valid input, but the key must be there: leaving it out is an error.
  EXPECT_EQ(read_outcome<SshSessionInput>(R"({"workspaceId":"w","sessionId":"s","data":""})"), "ok");
  EXPECT_EQ(read_outcome<SshSessionInput>(R"({"workspaceId":"w","sessionId":1,"data":"x"})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_outcome<SshSessionInput>(R"({"workspaceId":"w","sessionId":"s"})"), "missing field `data`");

  // A resize keeps an out-of-range size for the engine to refuse.
  const auto resize = read_ok<SshResizeInput>(R"({"workspaceId":"w","sessionId":"s","cols":10,"rows":8})");
  EXPECT_EQ(resize.cols, 10);
  EXPECT_EQ(read_outcome<SshResizeInput>(R"({"workspaceId":"w","sessionId":"s","cols":10})"), "missing field `rows`");

  // The three inputs need the same checks, but the record type is a template argument and must be
  // fixed at compile time, hence a branch for each name. The last branch takes any name not
  // matched before it, so a further type needs its own branch as well as its entry in the list.
  for (std::string_view name : {"SshCloseInput", "SshReconnectCancelInput", "SshLogExportInput"}) {
    std::string outcome;
    std::string not_object;
    if (name == "SshCloseInput") {
      outcome = read_outcome<SshCloseInput>(R"({"sessionId":"s"})");
      not_object = read_outcome<SshCloseInput>("true");
      // A close input with an unknown key still reads, and the extra key is dropped.
      EXPECT_EQ(read_ok<SshCloseInput>(R"({"workspaceId":"w","sessionId":"s","x":1})").session_id, "s");
    } else if (name == "SshReconnectCancelInput") {
      outcome = read_outcome<SshReconnectCancelInput>(R"({"sessionId":"s"})");
      not_object = read_outcome<SshReconnectCancelInput>("true");
    } else {
      outcome = read_outcome<SshLogExportInput>(R"({"sessionId":"s"})");
      not_object = read_outcome<SshLogExportInput>("true");
    }
    EXPECT_EQ(outcome, "missing field `workspaceId`") << name;
    // The name from the list doubles as the struct name in the error, so it must be spelled
    // exactly like the type.
    EXPECT_EQ(not_object, "invalid type: boolean `true`, expected struct " + std::string(name));
  }
}

// ---------------------------------------------------------------- command history

TEST(SshCommandHistoryQueryRecord, ReaderCases) {
  // Only workspaceId is required. The other optional fields stay empty and includeRedacted becomes
  // false.
  const auto minimal = read_ok<SshCommandHistoryQuery>(R"({"workspaceId":"w"})");
  EXPECT_EQ(minimal, (SshCommandHistoryQuery{"w", {}, {}, {}, false, {}, {}}));

  const auto full = read_ok<SshCommandHistoryQuery>(
      R"({"workspaceId":"w","connectionId":"c","search":"50%_\\","limit":-5,"includeRedacted":true,)"
      R"("since":"2024-01-01T00:00:00Z","until":null,"page":3})");
  // The search text looks alike in both places but is escaped by different rules. In the raw
  // string the two backslashes are a JSON escape, here they are a C++ escape, and both mean one
  // backslash. The limit of -5 is kept as sent, a null until is empty, and the unknown page key is
  // skipped.
  EXPECT_EQ(full, (SshCommandHistoryQuery{"w", "c", "50%_\\", -5, true, "2024-01-01T00:00:00Z", {}}));
  // A large limit is kept as well: reading does not clamp it.
  EXPECT_EQ(read_ok<SshCommandHistoryQuery>(R"({"workspaceId":"w","limit":1000})").limit, 1000);

  // The array form may not stop after the workspace, although the object form needs nothing else.
  // A null includeRedacted is refused, because only a missing one means false.
  const ReadCase cases[] = {
      {R"({})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","includeRedacted":null})", "invalid type: null, expected a boolean"},
      {R"({"workspaceId":"w","limit":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"workspaceId":"w","limit":"10"})", "invalid type: string \"10\", expected i64"},
      {R"({"workspaceId":"w","search":1})", "invalid type: integer `1`, expected a string"},
      {R"(["w"])", "invalid length 1, expected struct SshCommandHistoryQuery with 7 elements"},
      {R"(null)", "invalid type: null, expected struct SshCommandHistoryQuery"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<SshCommandHistoryQuery>(c.input), c.outcome) << c.input;
}

// The good row from which the history tests start. The columns that may be null are null and the
// others hold valid values, so after one change the outcome depends on that column alone.
sqlite::Row history_row() {
  sqlite::Row row;
  row.push("id", "h1");
  row.push("workspace_id", "w1");
  row.push("connection_id", "c1");
  row.push("session_id", nullptr);
  row.push("command", "ls -la");
  row.push("cwd", nullptr);
  row.push("exit_code", nullptr);
  row.push("duration_ms", nullptr);
  row.push("redacted", 0);
  row.push("executed_at", "2024-05-06T07:08:09.123+00:00");
  return row;
}

// A copy of `row` with one column replaced (or dropped when `value` is nullopt).
sqlite::Row with_column(const sqlite::Row& row, std::string_view column, std::optional<sqlite::Param> value) {
  // The row is rebuilt column by column, which keeps the order. Only columns already in the row
  // are visited, so a misspelled name changes nothing and returns a plain copy; a test expecting
  // success could then pass without testing its column.
  sqlite::Row out;
  for (std::size_t i = 0; i < row.column_count(); ++i) {
    const std::string& name = row.column_name(i);
    if (name == column) {
      // Two kinds of nothing are kept apart: nullopt drops the column from the row, while a Param
      // holding nullptr keeps it with a database null.
      if (value) out.push(name, *value);
      // Needed in both cases. Without it the old value would be copied too, and the column would
      // come back or appear twice.
      continue;
    }
    // The other columns are copied by their storage type. A null needs its own case, since there
    // is no number or text to fetch.
    switch (row.type_of(name).value()) {
      case sqlite::StorageType::Null:
        out.push(name, nullptr);
        break;
      case sqlite::StorageType::Integer:
        out.push(name, row.i64(name).value());
        break;
      case sqlite::StorageType::Text:
        out.push(name, row.text(name).value());
        break;
      default:
        // Reached for a real number, for instance when a row whose duration_ms was replaced by 1.5
        // is copied again. The test is marked as failed and the copy goes on without that column.
        ADD_FAILURE() << "unexpected storage type in " << name;
    }
  }
  return out;
}

TEST(SshCommandHistoryEntryRecord, ReadsRowAndWritesNulls) {
  const auto entry = SshCommandHistoryEntry::from_row(history_row());
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(to_json_text(*entry),
            R"({"id":"h1","workspaceId":"w1","connectionId":"c1","sessionId":null,"command":"ls -la","cwd":null,)"
            R"("exitCode":null,"durationMs":null,"redacted":false,"executedAt":"2024-05-06T07:08:09.123+00:00"})");

  // Each call starts from the previous result, so the replacements add up to a row without nulls.
  // Passing history_row() again would lose the earlier ones.
  sqlite::Row full = with_column(history_row(), "session_id", sqlite::Param("s1"));
  full = with_column(full, "cwd", sqlite::Param("/srv"));
  full = with_column(full, "exit_code", sqlite::Param(-1));
  // Nine billion does not fit 32 bits, so the duration must be carried as a 64-bit value all the
  // way to the JSON text.
  full = with_column(full, "duration_ms", sqlite::Param(9'000'000'000LL));
  full = with_column(full, "redacted", sqlite::Param(1));
  const auto e = SshCommandHistoryEntry::from_row(full).value();
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.exit_code, -1);
  EXPECT_EQ(e.duration_ms, 9'000'000'000LL);
  EXPECT_TRUE(e.redacted);
  EXPECT_EQ(to_json_text(std::vector<SshCommandHistoryEntry>{e}),
            R"([{"id":"h1","workspaceId":"w1","connectionId":"c1","sessionId":"s1","command":"ls -la",)"
            R"("cwd":"/srv","exitCode":-1,"durationMs":9000000000,"redacted":true,)"
            R"("executedAt":"2024-05-06T07:08:09.123+00:00"}])");
  // Any non-zero flag reads as true.
  EXPECT_TRUE(SshCommandHistoryEntry::from_row(with_column(history_row(), "redacted", sqlite::Param(7)))->redacted);
  // Exit codes at the edges of i32 read.
  EXPECT_EQ(SshCommandHistoryEntry::from_row(with_column(history_row(), "exit_code", sqlite::Param(-2147483648LL)))
                ->exit_code,
            std::numeric_limits<std::int32_t>::min());
}

TEST(SshCommandHistoryEntryRecord, BadColumnsFailAsDatabaseErrorNamingTheColumn) {
  // The value has the same meaning as in with_column, which receives it unchanged: nullopt removes
  // the column, Param(nullptr) stores a null.
  struct Case {
    std::string_view column;
    std::optional<sqlite::Param> value;  // nullopt: column missing
  };
  // Values are not converted to fit: the text "0" is no exit code, 1.5 is no duration and "true"
  // is no flag. The numbers 2147483648 and -2147483649 lie one step outside the 32-bit range at
  // either end, next to the edge value -2147483648 that reads above. session_id may be null but
  // not an integer, while command and redacted may not be null.
  const Case cases[] = {
      {"id", std::nullopt},
      {"executed_at", std::nullopt},
      {"command", sqlite::Param(nullptr)},
      {"connection_id", sqlite::Param(5)},
      {"session_id", sqlite::Param(5)},
      {"exit_code", sqlite::Param("0")},
      {"exit_code", sqlite::Param(2147483648LL)},
      {"exit_code", sqlite::Param(-2147483649LL)},
      {"duration_ms", sqlite::Param(1.5)},
      {"redacted", sqlite::Param("true")},
      {"redacted", sqlite::Param(nullptr)},
  };
  for (const auto& c : cases) {
    auto r = SshCommandHistoryEntry::from_row(with_column(history_row(), c.column, c.value));
    // Fatal, because the checks below call error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.column;
    EXPECT_EQ(r.error().kind(), ErrorKind::Database) << c.column;
    EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
    // The column name is searched for and not the whole message, so the wording around it may
    // change as long as the bad column can still be found from the error.
    EXPECT_NE(r.error().message().find(c.column), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace ostrel::core::models
