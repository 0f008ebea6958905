/*
 * Pins the JSON form of the schema and browse records and the mapping of catalogue rows to
 * DatabaseTableColumn. The mapping tests feed hand-made rows from pg_row and sqlite_row into
 * postgres_columns_from_rows and sqlite_columns_from_rows, then compare the derived flags for
 * nullable, generated and auto-increment. A failing row must turn the result into an error that
 * names the column. The last test runs the SQLite path against a real in-memory table, which ties
 * the invented rows to what the database reports.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

// ---------------------------------------------------------------- writers

TEST(DatabaseSchemaRecords, StructureWritesNestedRecordsInOrder) {
  DatabaseTableStructure s{
      .schema = "public",
      .name = "orders",
      .kind = "table",
      .columns = {{"id", "integer", false, true, "nextval('orders_id_seq'::regclass)", false, true},
                  {"note", "text", true, false, {}, false, false}},
      .indexes = {{"orders_pkey", {"id"}, true, true}},
      .foreign_keys = {{"orders_customer_fk", {"customer_id", "region"}, "customers", {"id", "region"}}},
      .capabilities = {true, true, false}};
  const std::string text = to_json_text(s);
  // One piece uses the delimiter R"j( because the default value ends in regclass)" and that
  // character pair would close an ordinary raw string early. The unset catalog and ddl are written
  // as null.
  EXPECT_EQ(text,
            R"({"catalog":null,"schema":"public","name":"orders","kind":"table","columns":[)"
            R"({"name":"id","dataType":"integer","nullable":false,"primaryKey":true,)"
            R"j("defaultValue":"nextval('orders_id_seq'::regclass)","generated":false,"autoIncrement":true},)j"
            R"({"name":"note","dataType":"text","nullable":true,"primaryKey":false,"defaultValue":null,)"
            R"("generated":false,"autoIncrement":false}],"indexes":[{"name":"orders_pkey","columns":["id"],)"
            R"("unique":true,"primary":true}],"foreignKeys":[{"name":"orders_customer_fk",)"
            R"("columns":["customer_id","region"],"referencedTable":"customers","referencedColumns":["id","region"]}],)"
            R"("ddl":null,"capabilities":{"indexes":true,"foreignKeys":true,"ddl":false}})");
  // The MCP value form: same keys, sorted at every level.
  EXPECT_EQ(json::to_string(to_json(s).sorted()), json::to_canonical_string(to_json(s)));
  // Looks inside the first nested object, where ddl must now come before foreignKeys. Sorting just
  // the top level would leave indexes in front.
  EXPECT_TRUE(json::to_string(to_json(s).sorted()).starts_with(R"({"capabilities":{"ddl":false,"foreignKeys":true,)"));

  // A table without columns still writes an empty list, so "columns" can be read without a null
  // check.
  const DatabaseSchema schema{"d1", {{{}, {}, "t", "view", {}}}};
  EXPECT_EQ(to_json_text(schema),
            R"({"connectionId":"d1","tables":[{"catalog":null,"schema":null,"name":"t","kind":"view","columns":[]}]})");
}

TEST(DatabaseSchemaRecords, BrowseResultKeyOrder) {
  // The record carries sql and limit side by side without deriving one from the other: the text
  // says LIMIT 101 while limit is written as 100. The counters, flags and readOnly are left at
  // their defaults, and readOnly defaults to true.
  DatabaseBrowseResult page{
      .table_name = "t", .sql = "SELECT * FROM \"t\" LIMIT 101 OFFSET 500", .limit = 100, .offset = 500};
  page.result.safety = {"read", false, true, {}};
  EXPECT_EQ(
      to_json_text(page),
      R"({"totalRowsExact":false,"hasMore":false,"tableName":"t","sql":"SELECT * FROM \"t\" LIMIT 101 OFFSET 500",)"
      R"("limit":100,"offset":500,"totalRows":0,"readOnly":true,"result":{"columns":[],"rows":[],)"
      R"("affectedRows":0,"durationMs":0,"safety":{"classification":"read","requiresConfirmation":false,)"
      R"("confirmed":true,"message":null}}})");
}

// ---------------------------------------------------------------- readers

TEST(DatabaseSchemaRecords, BrowseInputReader) {
  // The unknown "page" key is skipped, so paging can be set through limit and offset but not
  // through it. The expected record names three members and takes the rest, including limit and
  // offset, from the struct's defaults.
  const auto minimal =
      read_ok<DatabaseBrowseInput>(R"({"workspaceId":"w","connectionId":"c","tableName":"t","page":3})");
  DatabaseBrowseInput expected{.workspace_id = "w", .connection_id = "c", .table_name = "t"};
  EXPECT_EQ(minimal, expected);

  // includeTotal keeps three states: null reads as unset here, and the explicit false in the next
  // check must stay distinguishable from that.
  EXPECT_FALSE(read_ok<DatabaseBrowseInput>(R"({"workspaceId":"w","connectionId":"c","tableName":"t",)"
                                            R"("includeTotal":null})")
                   .include_total.has_value());
  EXPECT_EQ(read_ok<DatabaseBrowseInput>(R"({"workspaceId":"w","connectionId":"c","tableName":"t",)"
                                         R"("includeTotal":false})")
                .include_total,
            false);
  const auto full = read_ok<DatabaseBrowseInput>(
      R"({"includeTotal":true,"workspaceId":"w","connectionId":"c","catalog":"db","schema":"s","tableName":"t",)"
      R"("limit":0,"offset":4294967295,"orderBy":"id","orderDescending":true,"filter":"id > 5",)"
      R"("timeoutMs":18446744073709551615})");
  // The edges of the ranges are valid input: limit 0 is kept as a real value, 4294967295 is the
  // largest u32 and 18446744073709551615 the largest u64.
  EXPECT_EQ(full.limit, 0u);
  EXPECT_EQ(full.offset, 4294967295u);
  EXPECT_TRUE(full.order_descending);
  EXPECT_EQ(full.filter, "id > 5");
  EXPECT_EQ(full.timeout_ms, 18446744073709551615u);

  // The array form needs all twelve elements: six are refused although the remaining members could
  // be left out of an object. Its tenth element is orderDescending, which must be a boolean and
  // not null. Elements are checked as they are read, so ["w","c","t"] fails on the type of its
  // first element before its length matters.
  const ReadCase cases[] = {
      {R"({"workspaceId":"w","connectionId":"c","tableName":"t","orderDescending":null})",
       "invalid type: null, expected a boolean"},
      {R"({"workspaceId":"w","connectionId":"c","tableName":"t","limit":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"workspaceId":"w","connectionId":"c","tableName":"t","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"workspaceId":"w","connectionId":"c","tableName":"t","includeTotal":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"workspaceId":"w","connectionId":"c"})", "missing field `tableName`"},
      // includeTotal comes first in declaration order, so an array starts with it.
      {R"([null,"w","c",null,null,"t",null,null,null,false,null,null])", "ok"},
      {R"([null,"w","c",null,null,"t"])", "invalid length 6, expected struct DatabaseBrowseInput with 12 elements"},
      {R"(["w","c","t"])", "invalid type: string \"w\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<DatabaseBrowseInput>(c.input), c.outcome) << c.input;

  EXPECT_EQ(read_outcome<DatabaseTableStructureInput>(R"({"workspaceId":"w","connectionId":"c","schema":null})"),
            "missing field `tableName`");
  EXPECT_EQ(read_ok<DatabaseTableStructureInput>(R"({"workspaceId":"w","connectionId":"c","tableName":"t"})"),
            (DatabaseTableStructureInput{"w", "c", {}, {}, "t"}));
  EXPECT_EQ(read_outcome<DatabaseTableStructureInput>(R"(1)"),
            "invalid type: integer `1`, expected struct DatabaseTableStructureInput");
}

// ---------------------------------------------------------------- catalogue rows

sqlite::Row pg_row(std::string name, std::string is_nullable, sqlite::Param column_default, std::string is_generated,
                   sqlite::Param identity_generation, sqlite::Param primary_key) {
  // Builds a row with the column names the mapping looks up. The data type is fixed, since none of
  // the derived flags tested here depend on it; the Param arguments can be null, text or boolean,
  // which lets a caller supply a wrongly typed value.
  sqlite::Row row;
  row.push("column_name", std::move(name));
  row.push("data_type", "integer");
  row.push("is_nullable", std::move(is_nullable));
  row.push("column_default", std::move(column_default));
  row.push("is_generated", std::move(is_generated));
  row.push("identity_generation", std::move(identity_generation));
  row.push("primary_key", std::move(primary_key));
  return row;
}

TEST(DatabaseColumnMapping, PostgresRows) {
  struct Case {
    sqlite::Row row;
    std::uint8_t variant;
    bool nullable, generated, auto_increment;
  };
  const std::uint8_t plain = 0, info_schema = 1, gauss = kPostgresCatalogVariantOpenGauss;
  // Nullable needs exactly "YES", so row b with "yes" is not nullable. Auto-increment follows from
  // a default starting with "nextval(", or from a non-null identity, even an empty one as in row
  // i. The gauss variant ignores identity (row j) and instead accepts the exact default
  // AUTO_INCREMENT (row k, but not the lower-case m). Generated is set by ALWAYS in either
  // is_generated or identity, so row g is both generated and auto-increment, while row h is just
  // generated.
  const Case cases[] = {
      {pg_row("a", "YES", nullptr, "NEVER", nullptr, false), plain, true, false, false},
      {pg_row("b", "yes", nullptr, "NEVER", nullptr, false), plain, false, false, false},
      {pg_row("c", "NO", "nextval('c_seq'::regclass)", "NEVER", nullptr, true), plain, false, false, true},
      {pg_row("d", "NO", "nextval(", "NEVER", nullptr, true), gauss, false, false, true},
      {pg_row("e", "NO", "nextval", "NEVER", nullptr, false), plain, false, false, false},
      {pg_row("f", "NO", nullptr, "NEVER", "BY DEFAULT", true), info_schema, false, false, true},
      {pg_row("g", "NO", nullptr, "NEVER", "ALWAYS", true), info_schema, false, true, true},
      {pg_row("h", "YES", "(a * 2)", "ALWAYS", nullptr, false), info_schema, true, true, false},
      {pg_row("i", "NO", nullptr, "NEVER", "", false), plain, false, false, true},
      {pg_row("j", "NO", nullptr, "NEVER", "BY DEFAULT", false), gauss, false, false, false},
      {pg_row("k", "NO", "AUTO_INCREMENT", "NEVER", nullptr, false), gauss, false, false, true},
      {pg_row("l", "NO", "AUTO_INCREMENT", "NEVER", nullptr, false), plain, false, false, false},
      {pg_row("m", "NO", "auto_increment", "NEVER", nullptr, false), gauss, false, false, false},
  };
  for (const auto& c : cases) {
    // Mapping one row at a time keeps a failure tied to its case; the column name serves as the
    // label.
    auto cols = postgres_columns_from_rows(std::vector<sqlite::Row>{c.row}, c.variant);
    ASSERT_TRUE(cols.has_value()) << cols.error().message();
    ASSERT_EQ(cols->size(), 1u);
    const DatabaseTableColumn& col = cols->front();
    const std::string name = col.name;
    EXPECT_EQ(col.nullable, c.nullable) << name;
    EXPECT_EQ(col.generated, c.generated) << name;
    EXPECT_EQ(col.auto_increment, c.auto_increment) << name;
    // Key flag and default are compared with the row itself, as the mapping must pass them on
    // unchanged, including a null default.
    EXPECT_EQ(col.primary_key, c.row.boolean("primary_key").value()) << name;
    EXPECT_EQ(col.default_value, c.row.opt_text("column_default").value()) << name;
    EXPECT_EQ(col.data_type, "integer");
  }

  // Rows keep their order; the first undecodable row ends the mapping.
  std::vector<sqlite::Row> rows = {pg_row("x", "NO", nullptr, "NEVER", nullptr, true),
                                   pg_row("y", "YES", nullptr, "NEVER", nullptr, false)};
  auto ordered = postgres_columns_from_rows(rows, plain);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->at(0).name, "x");
  EXPECT_EQ(ordered->at(1).name, "y");

  // The key flag is the text "t" here, not a boolean. Two good rows precede it, yet the whole call
  // has to fail: no partial list is returned.
  rows.push_back(pg_row("z", "YES", nullptr, "NEVER", nullptr, "t"));
  auto bad = postgres_columns_from_rows(rows, plain);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "DATABASE_ERROR");
  EXPECT_NE(bad.error().message().find("primary_key"), std::string::npos) << bad.error().message();

  // The row stops after column_name, so data_type is the first required column that cannot be
  // found, and the message must name it.
  sqlite::Row missing;
  missing.push("column_name", "a");
  auto missing_result = postgres_columns_from_rows(std::vector<sqlite::Row>{missing}, plain);
  ASSERT_FALSE(missing_result.has_value());
  EXPECT_NE(missing_result.error().message().find("data_type"), std::string::npos);
}

TEST(DatabaseColumnMapping, PostgresAutoIncrementRule) {
  using S = std::optional<std::string>;
  // Calls the rule directly to fix its edges. The prefix is case-sensitive and not trimmed, so
  // "NEXTVAL('s')" and " nextval('s')" do not count. An identity of ALWAYS counts for variant 1
  // but not for variant 2, while the nextval default counts for both variants tested, 0 and 2.
  EXPECT_TRUE(postgres_column_auto_increment(0, S("nextval('s')"), S()));
  EXPECT_TRUE(postgres_column_auto_increment(2, S("nextval('s')"), S()));
  EXPECT_FALSE(postgres_column_auto_increment(0, S("NEXTVAL('s')"), S()));
  EXPECT_FALSE(postgres_column_auto_increment(0, S(" nextval('s')"), S()));
  EXPECT_FALSE(postgres_column_auto_increment(2, S(), S("ALWAYS")));
  EXPECT_TRUE(postgres_column_auto_increment(1, S(), S("ALWAYS")));
}

sqlite::Row sqlite_row(std::string type, std::int64_t notnull, std::int64_t pk, sqlite::Param dflt,
                       std::int64_t hidden) {
  sqlite::Row row;
  row.push("cid", 0);
  row.push("name", "col");
  row.push("type", std::move(type));
  row.push("notnull", notnull);
  row.push("dflt_value", std::move(dflt));
  row.push("pk", pk);
  row.push("hidden", hidden);
  return row;
}

TEST(DatabaseColumnMapping, SqliteRows) {
  struct Case {
    sqlite::Row row;
    bool nullable, primary_key, generated, auto_increment;
  };
  // Auto-increment needs a nonzero pk and the type INTEGER, compared without case or outer blanks;
  // INT and BIGINT do not qualify. The position in the key does not matter, so pk 2 still counts.
  // Any nonzero notnull, such as 5, means not nullable, and a key column with notnull 0 stays
  // nullable. Of the hidden values, 2 and 3 mark a generated column, while 1 does not.
  const Case cases[] = {
      {sqlite_row(" Integer ", 0, 1, nullptr, 0), true, true, false, true},
      {sqlite_row("INTEGER", 1, 2, nullptr, 0), false, true, false, true},
      {sqlite_row("INT", 1, 1, nullptr, 0), false, true, false, false},
      {sqlite_row("BIGINT", 1, 1, nullptr, 0), false, true, false, false},
      {sqlite_row("integer", 0, 0, "0", 0), true, false, false, false},
      {sqlite_row("TEXT", 0, 0, nullptr, 1), true, false, false, false},
      {sqlite_row("TEXT", 0, 0, nullptr, 2), true, false, true, false},
      {sqlite_row("TEXT", 0, 0, nullptr, 3), true, false, true, false},
      {sqlite_row("", 5, 0, "'x'", 0), false, false, false, false},
  };
  for (const auto& c : cases) {
    // Also the expected data_type: the blanks in " Integer " are ignored for the auto-increment
    // test but must be kept in the mapped column.
    const std::string type = c.row.text("type").value();
    auto cols = sqlite_columns_from_rows(std::vector<sqlite::Row>{c.row});
    ASSERT_TRUE(cols.has_value()) << cols.error().message();
    const DatabaseTableColumn& col = cols->front();
    EXPECT_EQ(col.nullable, c.nullable) << type;
    EXPECT_EQ(col.primary_key, c.primary_key) << type;
    EXPECT_EQ(col.generated, c.generated) << type;
    EXPECT_EQ(col.auto_increment, c.auto_increment) << type;
    EXPECT_EQ(col.data_type, type);
    EXPECT_EQ(col.default_value, c.row.opt_text("dflt_value").value());
  }
  sqlite::Row text_pk = sqlite_row("INTEGER", 0, 1, nullptr, 0);
  sqlite::Row broken;
  // Copies the good row column by column and changes the type of pk alone, from the integer 1 to
  // the text "1". With everything else equal, the expected error can come from nothing but that
  // column.
  for (std::size_t i = 0; i < text_pk.column_count(); ++i) {
    const std::string& name = text_pk.column_name(i);
    if (name == "pk") {
      broken.push(name, "1");
    } else if (name == "dflt_value") {
      broken.push(name, nullptr);
    } else if (name == "name" || name == "type") {
      broken.push(name, text_pk.text(name).value());
    } else {
      broken.push(name, text_pk.i64(name).value());
    }
  }
  // The valid row goes first, so the call must still fail after a successful mapping. The message
  // is expected to quote the column name, hence the escaped quotes in the search below.
  auto bad = sqlite_columns_from_rows(std::vector<sqlite::Row>{text_pk, broken});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "DATABASE_ERROR");
  EXPECT_NE(bad.error().message().find("\"pk\""), std::string::npos) << bad.error().message();
}

TEST(DatabaseColumnMapping, SqliteTableXinfoOfARealTable) {
  // The in-memory database exists as long as this connection does, so the table and the query have
  // to use the same conn.
  auto conn = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The composite key gives id position 1 and code position 2, so both are key columns, but the
  // types INTEGER and INT lead to different auto-increment results. The two generated columns
  // cover the virtual and the stored kind.
  ASSERT_TRUE(conn->exec_script(R"(
    CREATE TABLE items (
      id INTEGER NOT NULL,
      code INT NOT NULL,
      price REAL DEFAULT 0,
      doubled REAL GENERATED ALWAYS AS (price * 2) VIRTUAL,
      label TEXT GENERATED ALWAYS AS ('#' || code) STORED,
      PRIMARY KEY (id, code)
    );
  )")
                  .has_value());
  // table_xinfo is needed instead of table_info, which leaves generated columns out and has no
  // hidden column for the mapping to read.
  auto rows = conn->query("PRAGMA table_xinfo(items)");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto cols = sqlite_columns_from_rows(*rows);
  ASSERT_TRUE(cols.has_value()) << cols.error().message();
  // Columns come back in the order of the CREATE TABLE statement. The default of price is the text
  // "0", not a number, and the generating expressions are not reported as defaults, so those two
  // columns show null.
  EXPECT_EQ(to_json_text(*cols),
            R"([{"name":"id","dataType":"INTEGER","nullable":false,"primaryKey":true,"defaultValue":null,)"
            R"("generated":false,"autoIncrement":true},)"
            R"({"name":"code","dataType":"INT","nullable":false,"primaryKey":true,"defaultValue":null,)"
            R"("generated":false,"autoIncrement":false},)"
            R"({"name":"price","dataType":"REAL","nullable":true,"primaryKey":false,"defaultValue":"0",)"
            R"("generated":false,"autoIncrement":false},)"
            R"({"name":"doubled","dataType":"REAL","nullable":true,"primaryKey":false,"defaultValue":null,)"
            R"("generated":true,"autoIncrement":false},)"
            R"({"name":"label","dataType":"TEXT","nullable":true,"primaryKey":false,"defaultValue":null,)"
            R"("generated":true,"autoIncrement":false}])");
}

}  // namespace
}  // namespace ostrel::core::models
