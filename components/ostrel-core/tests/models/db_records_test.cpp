/*
 * Pins the JSON form of the database records for connections, queries, scripts, exports, row
 * edits, query history and saved SQL. Writer checks fill a record and compare its text, so key
 * order, null handling and defaults are part of the contract. Reader checks use read_ok for input
 * that must be accepted and then compare fields, while tables of bad input go through
 * read_outcome, where the exact error wording must match. The tests share no mutable state and can
 * run in any order; base_connection and read_verdict just supply common starting values.
 */
#include <gtest/gtest.h>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

// A reader case whose input is built at run time.
struct OwnedCase {
  // Owns its text because the cases below build it as head + literal. That sum is a temporary
  // std::string, so a string_view here would dangle as soon as the array was initialised.
  std::string input;
  // A view is enough here, since the expected messages are string literals and live for the whole
  // program.
  std::string_view outcome;
};

// ---------------------------------------------------------------- connections

DatabaseConnection base_connection() {
  // Leaves driver, revision and read_only to the caller or to the record's own defaults. The
  // SQLite check below relies on this: its "revision":1 and "readOnly":false are not set anywhere
  // in the test.
  return {.id = "d1",
          .workspace_id = "w",
          .name = "local",
          .created_at = "2024-01-01T00:00:00+00:00",
          .updated_at = "2024-01-01T00:00:00+00:00",
          .sync_status = "local"};
}

TEST(DatabaseConnectionRecord, SqliteAndServerConnections) {
  DatabaseConnection sqlite = base_connection();
  sqlite.driver = "sqlite";
  sqlite.sqlite_path = "/data/app.db";
  // Optional members that were never set must still appear as null, in declaration order. Dropping
  // such a key, or moving a member in the struct, changes this text.
  EXPECT_EQ(to_json_text(sqlite),
            R"({"id":"d1","workspaceId":"w","name":"local","driver":"sqlite","host":null,"port":null,)"
            R"("database":null,"username":null,"sslMode":null,"sqlitePath":"/data/app.db","credentialRef":null,)"
            R"("readOnly":false,"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00",)"
            R"("deletedAt":null,"revision":1,"syncStatus":"local","remoteId":null})");

  DatabaseConnection pg = base_connection();
  pg.driver = "postgres";
  pg.host = "db.internal";
  pg.port = 5432;
  pg.database = "app";
  pg.username = "svc";
  pg.ssl_mode = "verify-full";
  pg.credential_ref = "db-password:d1";
  pg.read_only = true;
  pg.revision = 4;
  // Sorting the value form first makes this comparison independent of declaration order: createdAt
  // comes before credentialRef, and id moves behind host. The port must stay a JSON number, not a
  // string.
  EXPECT_EQ(json::to_string(to_json(pg).sorted()),
            R"({"createdAt":"2024-01-01T00:00:00+00:00","credentialRef":"db-password:d1","database":"app",)"
            R"("deletedAt":null,"driver":"postgres","host":"db.internal","id":"d1","name":"local","port":5432,)"
            R"("readOnly":true,"remoteId":null,"revision":4,"sqlitePath":null,"sslMode":"verify-full",)"
            R"("syncStatus":"local","updatedAt":"2024-01-01T00:00:00+00:00","username":"svc","workspaceId":"w"})");
}

TEST(DatabaseConnectionInputRecord, ReaderCases) {
  // Three rules in one input: "password" is not a key of this record and is skipped without an
  // error, a null port reads the same as a missing one, and the driver keeps its capital letter
  // because the reader does not normalise it.
  const auto minimal = read_ok<DatabaseConnectionInput>(
      R"({"workspaceId":"w","name":"n","driver":"Postgres","password":"hunter2","port":null})");
  // The initialiser is positional over twelve members, so an added or moved member shifts the
  // meaning of the values after it. The empty braces stand for id and the seven optional members
  // from host to credentialRef.
  EXPECT_EQ(minimal, (DatabaseConnectionInput{{}, "w", "n", "Postgres", {}, {}, {}, {}, {}, {}, {}, false}));
  // The MCP server writes all twelve keys.
  EXPECT_EQ(to_json_text(minimal),
            R"({"id":null,"workspaceId":"w","name":"n","driver":"Postgres","host":null,"port":null,"database":null,)"
            R"("username":null,"sslMode":null,"sqlitePath":null,"credentialRef":null,"readOnly":false})");
  // Port 0 lies inside the u16 range and has to arrive as a set value. Treating zero as "no port"
  // would make this comparison fail, because the record would then hold an empty optional.
  EXPECT_EQ(read_ok<DatabaseConnectionInput>(
                R"({"workspaceId":"w","name":"n","driver":"mysql","port":0,"readOnly":true,"database":"db"})"),
            (DatabaseConnectionInput{{}, "w", "n", "mysql", {}, 0, "db", {}, {}, {}, {}, true}));

  // readOnly may be left out, which gives false, but an explicit null is refused, unlike the
  // optional keys. Ports are held to 0..65535, so 70000 and -1 fail on value, while 5432.0 fails
  // on type although it is a whole number. The empty array gets a length error rather than a type
  // error, which shows that this record also has a positional array form.
  const ReadCase cases[] = {
      {R"({"workspaceId":"w","name":"n","driver":"x","readOnly":null})", "invalid type: null, expected a boolean"},
      {R"({"workspaceId":"w","name":"n","driver":"x","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"workspaceId":"w","name":"n","driver":"x","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"workspaceId":"w","name":"n","driver":"x","port":5432.0})",
       "invalid type: floating point `5432.0`, expected u16"},
      {R"({"workspaceId":"w","name":"n"})", "missing field `driver`"},
      {R"({"name":"n","driver":"x"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","name":"n","driver":"x","host":1})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct DatabaseConnectionInput with 12 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DatabaseConnectionInput>(c.input), c.outcome) << c.input;
}

TEST(DatabaseTestResultRecord, LeavesOutOnlyProtocolAndDetectedServer) {
  // An unset serverVersion is written as null, whereas unset protocol and detectedServer lose
  // their keys entirely. Making the three behave alike would break one side or the other.
  EXPECT_EQ(to_json_text(DatabaseTestResult{true, "SQLite connection OK", {}, {}, {}}),
            R"({"ok":true,"message":"SQLite connection OK","serverVersion":null})");
  EXPECT_EQ(to_json_text(DatabaseTestResult{true, "MySQL connection OK", "10.11.6-MariaDB", "mysql", "MySQL"}),
            R"({"ok":true,"message":"MySQL connection OK","serverVersion":"10.11.6-MariaDB","protocol":"mysql",)"
            R"("detectedServer":"MySQL"})");
  // The two omittable keys are decided separately: here protocol is absent while detectedServer is
  // still written.
  EXPECT_EQ(to_json_text(DatabaseTestResult{false, "x", {}, {}, "openGauss"}),
            R"({"ok":false,"message":"x","serverVersion":null,"detectedServer":"openGauss"})");
}

TEST(DatabaseConnectionConfigText, WritesAndReads) {
  // The config text drops unset members instead of writing null, so a default config shrinks to an
  // empty object.
  EXPECT_EQ(to_config_text(DatabaseConnectionConfig{}), "{}");
  EXPECT_EQ(to_config_text(DatabaseConnectionConfig{"/data/a \"b\".db", {}, {}, {}}),
            R"({"sqlitePath":"/data/a \"b\".db"})");
  EXPECT_EQ(to_config_text(DatabaseConnectionConfig{{}, {}, {}, "reporting"}), R"({"defaultSchema":"reporting"})");
  // 18446744073709551615 is the largest u64. A writer that passed it through a double would round
  // it to 18446744073709551616, so this checks that the integer keeps its full precision.
  EXPECT_EQ(to_config_text(DatabaseConnectionConfig{"/p", 5000, 18446744073709551615ULL, "s"}),
            R"({"sqlitePath":"/p","connectTimeoutMs":5000,"statementTimeoutMs":18446744073709551615,)"
            R"("defaultSchema":"s"})");

  struct Case {
    std::string_view text;
    std::string_view error;  // empty when the text reads
    // Compared just for texts that read; rows with an error leave it at its default.
    DatabaseConnectionConfig expected;
  };
  // Surrounding blanks, a null member and an unknown key holding nested data are all accepted. A
  // repeated key is refused even when both values are equal, so the reader does not fall back to
  // the last one.
  const Case cases[] = {
      {"{}", "", {}},
      {R"( {"sqlitePath":null,"legacy":[1,{"x":2}]}  )", "", {}},
      {R"({"connectTimeoutMs":2500})", "", {{}, 2500, {}, {}}},
      {R"({"sqlitePath":"/a","sqlitePath":"/a"})", "duplicate field `sqlitePath`", {}},
      {R"({"connectTimeoutMs":-1})", "invalid value: integer `-1`, expected u64", {}},
      {R"({"statementTimeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64", {}},
      {R"({"sqlitePath":3})", "invalid type: integer `3`, expected a string", {}},
  };
  for (const auto& c : cases) {
    auto r = database_connection_config_from_text(c.text);
    if (c.error.empty()) {
      // The ASSERT form leaves the test on failure, so the dereference on the next line is not
      // reached without a value. The error branch guards its r.error() call the same way.
      ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Blanks may follow the object, as in the table above, but a second JSON value may not. Empty
  // text is an error too and does not stand for a default config.
  EXPECT_FALSE(database_connection_config_from_text(R"({} {})").has_value());
  EXPECT_FALSE(database_connection_config_from_text("").has_value());
  // The two timeouts get different values, 1 and 2, so that swapping them in the writer or in the
  // reader alone would break the round trip.
  const DatabaseConnectionConfig full{"/p", 1, 2, "s"};
  EXPECT_EQ(database_connection_config_from_text(to_config_text(full)).value(), full);
}

// ---------------------------------------------------------------- queries and scripts

TEST(DatabaseQueryInputRecord, OptionalKeysAndThreeStateConfirmation) {
  const auto absent = read_ok<DatabaseQueryInput>(R"({"workspaceId":"w","connectionId":"c","sql":"select 1"})");
  const auto nulls = read_ok<DatabaseQueryInput>(
      R"({"workspaceId":"w","connectionId":"c","sql":"select 1","limit":null,"catalog":null,"schema":null,)"
      R"("timeoutMs":null,"confirmMutation":null})");
  EXPECT_EQ(absent, nulls);
  // confirm_mutation has to tell "not given" from an explicit false, so it is an optional bool.
  // Folding the missing case into false would lose that difference.
  EXPECT_FALSE(absent.confirm_mutation.has_value());
  EXPECT_EQ(read_ok<DatabaseQueryInput>(R"({"workspaceId":"w","connectionId":"c","sql":"x","confirmMutation":false})")
                .confirm_mutation,
            false);
  // The comparison is against the optional itself, so it passes only if limit is set and holds 0;
  // an unset limit would not equal 0u.
  EXPECT_EQ(read_ok<DatabaseQueryInput>(R"({"workspaceId":"w","connectionId":"c","sql":"x","limit":0})").limit, 0u);

  // 4294967296 is 2^32, one past the largest u32, so the limit is refused rather than wrapped to
  // 0. Types are not coerced either: the text "5" is no number and the integer 1 is no boolean.
  const ReadCase cases[] = {
      {R"({"workspaceId":"w","connectionId":"c"})", "missing field `sql`"},
      {R"({"workspaceId":"w","connectionId":"c","sql":"x","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"workspaceId":"w","connectionId":"c","sql":"x","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"workspaceId":"w","connectionId":"c","sql":"x","timeoutMs":"5"})",
       "invalid type: string \"5\", expected u64"},
      {R"({"workspaceId":"w","connectionId":"c","sql":"x","confirmMutation":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DatabaseQueryInput>(c.input), c.outcome) << c.input;
}

TEST(DatabaseScriptInputRecord, FlattenedQueryKeys) {
  // In JSON the query keys sit beside runId and cursorOffset, yet they land in the nested query
  // member. The unknown "page" key must still be tolerated, although keys are being divided
  // between two records.
  const auto in = read_ok<DatabaseScriptInput>(
      R"({"runId":"r1","workspaceId":"w","connectionId":"c","sql":"select 1; select 2","cursorOffset":10,)"
      R"("limit":5,"page":2})");
  EXPECT_EQ(in.run_id, "r1");
  EXPECT_EQ(in.cursor_offset, 10u);
  EXPECT_FALSE(in.explain);
  // The fourth value is the limit, 5. Comparing the whole nested record also shows that neither
  // runId nor cursorOffset leaked into it.
  EXPECT_EQ(in.query, (DatabaseQueryInput{"w", "c", "select 1; select 2", 5, {}, {}, {}, {}, {}}));
  EXPECT_TRUE(read_ok<DatabaseScriptInput>(
                  R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x","explain":true,"cursorOffset":null})")
                  .explain);

  // Null is fine for cursorOffset, as read above, but not for explain, which is a plain bool.
  // Duplicates are caught for the script's own keys and for the flattened query keys alike. This
  // record has no positional form: an array fails on its type, whereas DatabaseConnectionInput
  // answers an array with a length error.
  const ReadCase cases[] = {
      // runId is checked before any query key.
      {R"({"workspaceId":"w","connectionId":"c"})", "missing field `runId`"},
      {R"({"runId":"r","workspaceId":"w","connectionId":"c"})", "missing field `sql`"},
      {R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x","explain":null})",
       "invalid type: null, expected a boolean"},
      {R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x","cursorOffset":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x","limit":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"runId":"r","runId":"s","workspaceId":"w","connectionId":"c","sql":"x"})", "duplicate field `runId`"},
      {R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x","sql":"y"})", "duplicate field `sql`"},
      {R"(["r","w","c","x"])", "invalid type: sequence, expected struct DatabaseScriptInput"},
      {R"(null)", "invalid type: null, expected struct DatabaseScriptInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DatabaseScriptInput>(c.input), c.outcome) << c.input;
}

// The verdict for a statement that needs no confirmation: confirmed is true even though
// requiresConfirmation is false, and the message stays unset so that it is written as null.
DatabaseQuerySafety read_verdict() { return {"read", false, true, {}}; }

TEST(DatabaseQueryResultRecord, WritesCellsNullsAndVerdict) {
  DatabaseQueryResult empty{.affected_rows = 3,
                            .duration_ms = 12,
                            .safety = {"mutation", true, true, "Statements that change data require confirmation."}};
  // Empty columns and rows are written as [] and not as null, so a consumer can iterate over them
  // without a check.
  EXPECT_EQ(to_json_text(empty),
            R"({"columns":[],"rows":[],"affectedRows":3,"durationMs":12,"safety":{"classification":"mutation",)"
            R"("requiresConfirmation":true,"confirmed":true,)"
            R"("message":"Statements that change data require confirmation."}})");

  // The second cells differ on purpose: std::nullopt becomes null and an empty string becomes "".
  // Merging them would make a database NULL look like empty text.
  DatabaseQueryResult rows{.columns = {{"id", "INTEGER"}, {"name", "TEXT"}},
                           .rows = {{"1", std::nullopt}, {"2", ""}},
                           .safety = read_verdict()};
  EXPECT_EQ(to_json_text(rows),
            R"({"columns":[{"name":"id","dataType":"INTEGER"},{"name":"name","dataType":"TEXT"}],)"
            R"("rows":[["1",null],["2",""]],"affectedRows":0,"durationMs":0,"safety":{"classification":"read",)"
            R"("requiresConfirmation":false,"confirmed":true,"message":null}})");
  EXPECT_TRUE(json::to_string(to_json(rows).sorted()).starts_with(R"({"affectedRows":0,"columns":)"));
}

TEST(DatabaseScriptResultRecord, StatementsWithResultOrError) {
  // The offsets form a half-open range. "select 1" has 8 characters and covers 0 to 8; the next
  // statement starts at 10, after the semicolon and a blank, and its 11 characters end at 21.
  DatabaseStatementResult ok{.index = 0,
                             .start = 0,
                             .end = 8,
                             .sql = "select 1",
                             .status = "success",
                             .result = DatabaseQueryResult{{{"1", "int4"}}, {{"1"}}, 0, 1, read_verdict()}};

  DatabaseStatementResult failed{.catalog = "analytics",
                                 .index = 1,
                                 .start = 10,
                                 .end = 21,
                                 .sql = "select nope",
                                 .status = "failed",
                                 .error = AppError::database("column \"nope\" does not exist").serialize()};

  const DatabaseScriptResult script{{ok, failed}, true, {"stopped after the first failure"}};
  // The error part is spliced in from the same value the record holds, so this test fixes where
  // the error goes without fixing the layout of AppError. Both result and error keys are present
  // for both statements, with null for the one that does not apply.
  EXPECT_EQ(to_json_text(script),
            R"({"statements":[{"catalog":null,"index":0,"start":0,"end":8,"sql":"select 1","status":"success",)"
            R"("result":{"columns":[{"name":"1","dataType":"int4"}],"rows":[["1"]],"affectedRows":0,"durationMs":1,)"
            R"("safety":{"classification":"read","requiresConfirmation":false,"confirmed":true,"message":null}},)"
            R"("error":null},{"catalog":"analytics","index":1,"start":10,"end":21,"sql":"select nope",)"
            R"("status":"failed","result":null,"error":)" +
                json::to_string(failed.error.value()) +
                R"(}],"stopped":true,"warnings":["stopped after the first failure"]})");
  // A script without statements still writes its empty lists and stopped as false.
  EXPECT_EQ(to_json_text(DatabaseScriptResult{}), R"({"statements":[],"stopped":false,"warnings":[]})");
}

// ---------------------------------------------------------------- exports and row edits

TEST(DatabaseExportRecords, ReaderCases) {
  const auto minimal = read_ok<DatabaseExportTableInput>(
      R"({"workspaceId":"w","connectionId":"c","tableName":"t","content":"structure-and-data","format":"csv",)"
      R"("destinationPath":"/tmp/t.csv","columns":null})");
  EXPECT_EQ(minimal.content, DatabaseExportContent::StructureAndData);
  EXPECT_EQ(minimal.format, DatabaseExportFormat::Csv);
  // Missing filters give an empty list, while missing or null columns give an unset optional. The
  // two members therefore need different checks.
  EXPECT_TRUE(minimal.filters.empty());
  EXPECT_FALSE(minimal.columns.has_value());
  EXPECT_FALSE(minimal.limit.has_value());

  const auto full = read_ok<DatabaseExportTableInput>(
      R"({"workspaceId":"w","connectionId":"c","catalog":"db","schema":"s","tableName":"t","content":"data",)"
      R"("format":"json","destinationPath":"/x.json","columns":[],"limit":10,)"
      R"("filters":[{"column":"a","op":"eq","values":[null]},{"column":"b","op":"in","values":["1","2"]}]})");
  // An empty columns array is a set optional holding no names, which differs from the unset
  // optional in the minimal case. Code that tests for emptiness alone would mix the two up.
  EXPECT_EQ(full.columns, std::vector<std::string>{});
  ASSERT_EQ(full.filters.size(), 2u);
  // A null inside values survives as an empty cell, so a filter can carry a database NULL apart
  // from the text "null".
  EXPECT_EQ(full.filters[0], (DatabaseExportFilter{"a", DatabaseExportFilterOp::Eq, {std::nullopt}}));
  EXPECT_EQ(full.filters[1], (DatabaseExportFilter{"b", DatabaseExportFilterOp::In, {"1", "2"}}));
  EXPECT_EQ(json::to_string(to_json(full.filters[0]).sorted()), R"({"column":"a","op":"eq","values":[null]})");
  EXPECT_EQ(to_json_text(full.filters[1]), R"({"column":"b","op":"in","values":["1","2"]})");

  // Ends with a comma inside an open object, so the tail in each case below has to supply the
  // remaining keys and the closing brace.
  const std::string head = R"({"workspaceId":"w","connectionId":"c","tableName":"t",)";
  // Enum names are matched exactly, so "Data" fails although "data" is valid. The wording depends
  // on the number of variants: three are listed after "one of", two are joined by "or". A null
  // filters is refused, whereas null columns were accepted above.
  const OwnedCase cases[] = {
      {head + R"("content":"data","format":"csv","destinationPath":"/x","filters":null})",
       "invalid type: null, expected a sequence"},
      {head + R"("content":"Data","format":"csv","destinationPath":"/x"})",
       "unknown variant `Data`, expected one of `structure`, `data`, `structure-and-data`"},
      {head + R"("content":"data","format":"xlsx","destinationPath":"/x"})",
       "unknown variant `xlsx`, expected one of `sql`, `csv`, `json`"},
      {head + R"("content":null,"format":"csv","destinationPath":"/x"})",
       "invalid type: null, expected enum DatabaseExportContent"},
      {head + R"("content":"data","format":"csv"})", "missing field `destinationPath`"},
      {head + R"("content":"data","format":"csv","destinationPath":"/x","columns":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {head + R"("content":"data","format":"csv","destinationPath":"/x","limit":-1})",
       "invalid value: integer `-1`, expected u32"},
      {head + R"("content":"data","format":"csv","destinationPath":"/x","filters":[{"column":"a","op":"like",)"
              R"("values":[]}]})",
       "unknown variant `like`, expected `eq` or `in`"},
      {head + R"("content":"data","format":"csv","destinationPath":"/x","filters":[{"column":"a","op":"eq"}]})",
       "missing field `values`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DatabaseExportTableInput>(c.input), c.outcome) << c.input;

  EXPECT_EQ(to_json_text(DatabaseExportTableResult{"/tmp/t.sql", 20, 1234, DatabaseExportFormat::Sql}),
            R"({"path":"/tmp/t.sql","rowCount":20,"bytesWritten":1234,"format":"sql"})");
  EXPECT_EQ(json::to_string(to_json(DatabaseExportTableResult{"/p", 0, 0, DatabaseExportFormat::Json}).sorted()),
            R"({"bytesWritten":0,"format":"json","path":"/p","rowCount":0})");
  // Checks the enum names directly, including one that no writer check in this test covers.
  EXPECT_EQ(wire_name(DatabaseCellValueMode::Default), "default");
  EXPECT_EQ(wire_name(DatabaseExportContent::StructureAndData), "structure-and-data");
}

TEST(DatabaseRowEditRecords, ReaderCases) {
  const auto minimal = read_ok<DatabaseRowMutationInput>(
      R"({"workspaceId":"w","connectionId":"c","tableName":"t","operation":"upsert"})");
  // The operation is kept as free text: a word such as "upsert" passes the reader, so any
  // restriction on it has to be applied after reading.
  EXPECT_EQ(minimal.operation, "upsert");
  EXPECT_TRUE(minimal.values.empty() && minimal.primary_key.empty() && minimal.original_values.empty());
  // A plain bool here, unlike the optional in DatabaseQueryInput: a missing key already means
  // false, and the cases below refuse null.
  EXPECT_FALSE(minimal.confirm_mutation);

  const auto full = read_ok<DatabaseRowMutationInput>(
      R"({"workspaceId":"w","connectionId":"c","tableName":"t","operation":"update","confirmMutation":true,)"
      R"("values":[{"column":"a"},{"column":"b","mode":"null","value":"ignored"},{"column":"c","mode":"default"}],)"
      R"("primaryKey":[{"column":"id","value":"7"}],"originalValues":[{"column":"a","value":null}]})");
  EXPECT_TRUE(full.confirm_mutation);
  // A cell without a mode reads as Value, and without a value it stays unset, as in column a. For
  // column b the reader keeps the text "ignored" beside mode Null, so code using the cell must
  // look at the mode first.
  EXPECT_EQ(full.values, (std::vector<DatabaseCellValue>{{"a", DatabaseCellValueMode::Value, {}},
                                                         {"b", DatabaseCellValueMode::Null, "ignored"},
                                                         {"c", DatabaseCellValueMode::Default, {}}}));
  EXPECT_EQ(full.primary_key, (std::vector<DatabaseCellValue>{{"id", DatabaseCellValueMode::Value, "7"}}));

  const std::string head = R"({"workspaceId":"w","connectionId":"c","tableName":"t","operation":"insert",)";
  // The three lists may be missing but not null. The last case cannot use head, because head
  // already contains the operation whose absence it tests.
  const OwnedCase cases[] = {
      {head + R"("confirmMutation":null})", "invalid type: null, expected a boolean"},
      {head + R"("values":[{"column":"a","mode":null}]})", "invalid type: null, expected enum DatabaseCellValueMode"},
      {head + R"("values":[{"column":"a","mode":"VALUE"}]})",
       "unknown variant `VALUE`, expected one of `value`, `null`, `default`"},
      {head + R"("primaryKey":null})", "invalid type: null, expected a sequence"},
      {head + R"("originalValues":[{"value":"x"}]})", "missing field `column`"},
      {R"({"workspaceId":"w","connectionId":"c","tableName":"t"})", "missing field `operation`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DatabaseRowMutationInput>(c.input), c.outcome) << c.input;

  EXPECT_EQ(to_json_text(DatabaseRowMutationResult{1, "DELETE FROM \"t\" WHERE \"id\" = ?"}),
            R"({"affectedRows":1,"sql":"DELETE FROM \"t\" WHERE \"id\" = ?"})");
}

// ---------------------------------------------------------------- query history and saved SQL

TEST(DbQueryHistoryRecords, RecordInputReaderCases) {
  const auto minimal = read_ok<DbQueryHistoryRecordInput>(
      R"({"id":"q","workspaceId":"w","connectionName":"local","sql":"select 1","status":"weird",)"
      R"("executedAt":"2024-01-01T00:00:00Z","rowCount":-1})");
  // The count is signed, so -1 is valid input and must not be refused or clamped to zero. The
  // status is likewise taken as given.
  EXPECT_EQ(minimal.row_count, -1);
  EXPECT_EQ(minimal.status, "weird");
  EXPECT_FALSE(minimal.connection_id.has_value() || minimal.duration_ms.has_value());

  const std::string head = R"({"id":"q","workspaceId":"w","connectionName":"c","sql":"s","status":"success",)";
  // 9223372036854775808 is 2^63, one above the largest i64. The tail "x":1 adds an unknown key
  // just to close the object properly after head's comma, which leaves executedAt missing. In the
  // last case several keys are missing and id is the one reported.
  const OwnedCase cases[] = {
      {head + R"("executedAt":"t","rowCount":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {head + R"("executedAt":"t","rowCount":"1"})", "invalid type: string \"1\", expected i64"},
      {head + R"("executedAt":"t","durationMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {head + R"("executedAt":null})", "invalid type: null, expected a string"},
      {head + "\"x\":1}", "missing field `executedAt`"},
      {R"({"workspaceId":"w"})", "missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DbQueryHistoryRecordInput>(c.input), c.outcome) << c.input;

  // The initialiser is positional. The three numbers are rowCount 0, affectedRows 0 and durationMs
  // 5, so the zeros are set values and must be written as 0, not null.
  DbQueryHistoryEntry entry{"q",      "w",    "d1", "main", "public", "local", "select 1",
                            "failed", "read", 0,    0,      5,        "boom",  "2024-01-01T00:00:00+00:00"};
  EXPECT_EQ(to_json_text(std::vector<DbQueryHistoryEntry>{entry}),
            R"([{"id":"q","workspaceId":"w","connectionId":"d1","catalog":"main","schema":"public",)"
            R"("connectionName":"local","sql":"select 1","status":"failed","classification":"read","rowCount":0,)"
            R"("affectedRows":0,"durationMs":5,"error":"boom","executedAt":"2024-01-01T00:00:00+00:00"}])");
}

TEST(SavedSqlRecords, InputReaderCases) {
  // Comparing two readings with each other shows that null and missing are equal for id and
  // connectionId without spelling out the record.
  EXPECT_EQ(read_ok<SavedSqlInput>(R"({"workspaceId":"w","name":"n","sql":"s"})"),
            read_ok<SavedSqlInput>(R"({"id":null,"workspaceId":"w","name":"n","sql":"s","connectionId":null})"));
  // In the struct the schema precedes name and sql, so "p" is the fifth value although it is the
  // last key in the JSON.
  EXPECT_EQ(read_ok<SavedSqlInput>(R"({"id":"x","workspaceId":"w","name":"n","sql":"s","schema":"p"})"),
            (SavedSqlInput{"x", "w", {}, {}, "p", "n", "s"}));
  EXPECT_EQ(read_outcome<SavedSqlInput>(R"({"workspaceId":"w","name":"n"})"), "missing field `sql`");
  EXPECT_EQ(read_outcome<SavedSqlInput>(R"({"workspaceId":"w","name":1,"sql":"s"})"),
            "invalid type: integer `1`, expected a string");

  // Positional again: the empty braces are catalog, schema and deletedAt, which must all come out
  // as null, and 2 is the revision.
  const SavedSql saved{"s1", "w", "d1", {}, {}, "n", "select 1", "c", "u", {}, 2, "pending", "r1"};
  EXPECT_EQ(to_json_text(saved),
            R"({"id":"s1","workspaceId":"w","connectionId":"d1","catalog":null,"schema":null,"name":"n",)"
            R"("sql":"select 1","createdAt":"c","updatedAt":"u","deletedAt":null,"revision":2,)"
            R"("syncStatus":"pending","remoteId":"r1"})");
}

}  // namespace
}  // namespace ostrel::core::models
