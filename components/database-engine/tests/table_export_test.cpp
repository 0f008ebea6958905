// Table export: the query, the cell renderings and the byte layout of the three formats,
// and whole exports from SQLite files and the loopback servers whose files the servers'
// own clients, Python's csv and json readers and PostgreSQL's \copy read back to the same
// rows. A failure midway leaves the destination as it was and no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.hpp"
#include "ostrel/db/table_export.hpp"
#include "table_data_fixture.hpp"

namespace ostrel::db {
namespace {

using testing::suffix;
using namespace exporting;
namespace fs = std::filesystem;

using ::ostrel::testing::read_file;

// Only the name and the two flags vary; nullability, key and default keep the record's initial
// values. Of these columns the writer tests below depend on the name, generated and
// auto_increment.
DatabaseTableColumn column(std::string name, bool generated = false, bool auto_increment = false) {
  DatabaseTableColumn c;
  c.name = std::move(name);
  c.data_type = "text";
  c.generated = generated;
  c.auto_increment = auto_increment;
  return c;
}

TEST(ExportSelect, ColumnsFiltersAndLimit) {
  const std::vector<DatabaseTableColumn> table = {column("id"), column("name"), column("status")};
  // The requested name " name " is trimmed before it is looked up, and the select list follows the
  // request's order, not the table's. An Eq filter on null turns into IS NULL and uses no
  // placeholder, so numbering goes on without a gap: "active" is $1 and the two In values are $2
  // and $3.
  auto pg = build_export_select(DatabaseDialect::Postgres, "\"public\".\"users\"", table,
                                std::vector<std::string>{" name ", "id"},
                                {{"status", DatabaseExportFilterOp::Eq, {"active"}},
                                 {"status", DatabaseExportFilterOp::Eq, {std::nullopt}},
                                 {"id", DatabaseExportFilterOp::In, {"1", "2"}}},
                                10);
  ASSERT_TRUE(pg) << pg.error().message();
  // The pg_catalog qualifiers keep the statement independent of the session's search_path. Both
  // sides are compared as text, which lets the filter values travel as strings whatever the
  // column's type is.
  EXPECT_EQ(pg->sql,
            "SELECT \"name\", \"id\" FROM \"public\".\"users\" WHERE CAST(\"status\" AS pg_catalog.text) "
            "OPERATOR(pg_catalog.=) $1::pg_catalog.text AND \"status\" IS NULL AND CAST(\"id\" AS pg_catalog.text) "
            "OPERATOR(pg_catalog.=) ANY (ARRAY[$2::pg_catalog.text, $3::pg_catalog.text]) LIMIT 10");
  EXPECT_EQ(pg->params, (std::vector<std::string>{"active", "1", "2"}));
  ASSERT_EQ(pg->columns.size(), 2u);
  EXPECT_EQ(pg->columns[0].name, "name");

  // Without a column list the query selects * and still reports all three table columns to the
  // caller. MySQL placeholders are plain question marks, so their order alone ties them to params.
  auto my = build_export_select(DatabaseDialect::Mysql, "`db`.`users`", table, std::nullopt,
                                {{"id", DatabaseExportFilterOp::In, {"1", "2"}}}, std::nullopt);
  ASSERT_TRUE(my);
  EXPECT_EQ(my->sql, "SELECT * FROM `db`.`users` WHERE CAST(`id` AS CHAR) IN (?, ?)");
  EXPECT_EQ(my->columns.size(), 3u);

  struct Bad {
    std::optional<std::vector<std::string>> columns;
    std::vector<core::models::DatabaseExportFilter> filters;
    std::optional<std::uint32_t> limit;
    std::string text;
  };
  // Each entry breaks one rule and expects the exact message. Names match case-sensitively ("ID"
  // is unknown), a blank name counts as empty, and 1001 values are one more than In accepts. Null
  // is refused inside In although Eq takes it, because Eq can become IS NULL and a list member
  // cannot.
  const std::vector<Bad> bad = {
      {std::vector<std::string>{}, {}, std::nullopt, "export columns cannot be empty"},
      {std::vector<std::string>{"id", "id"}, {}, std::nullopt, "duplicate export column: id"},
      {std::vector<std::string>{"ID"}, {}, std::nullopt, "unknown export column: ID"},
      {std::vector<std::string>{" "}, {}, std::nullopt, "export column name cannot be empty"},
      {std::nullopt, {{"nope", DatabaseExportFilterOp::Eq, {"1"}}}, std::nullopt, "unknown export filter column: nope"},
      {std::nullopt,
       {{"id", DatabaseExportFilterOp::In, {}}},
       std::nullopt,
       "in export filter requires between 1 and 1000 values"},
      {std::nullopt,
       {{"id", DatabaseExportFilterOp::In, std::vector<std::optional<std::string>>(1001, "1")}},
       std::nullopt,
       "in export filter requires between 1 and 1000 values"},
      {std::nullopt,
       {{"id", DatabaseExportFilterOp::In, {"1", std::nullopt}}},
       std::nullopt,
       "in export filter cannot include null"},
      {std::nullopt,
       {{"id", DatabaseExportFilterOp::Eq, {"1", "2"}}},
       std::nullopt,
       "eq export filter requires exactly one value"},
      {std::nullopt, std::vector<core::models::DatabaseExportFilter>(33, {"id", DatabaseExportFilterOp::Eq, {"1"}}),
       std::nullopt, "too many export filters"},
      {std::nullopt, {}, 0u, "export limit must be greater than zero"},
  };
  // The dialect and the table stay the same throughout, so only the request decides the outcome.
  // The ASSERT stops at the first request that is wrongly accepted, before error() is read.
  for (const auto& b : bad) {
    auto r = build_export_select(DatabaseDialect::Sqlite, "\"t\"", table, b.columns, b.filters, b.limit);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.text);
  }
}

TEST(ExportCells, Renderings) {
  struct Case {
    ExportCell cell;
    DatabaseDialect dialect;
    std::string sql, text, json;
  };
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and hold just "a".
  const std::string nul("a\0b", 3);
  // Each cell has three renderings: an SQL literal that depends on the dialect, a plain text and a
  // JSON value. A tab makes MySQL switch to a hex form, where "a\tb" is X'610962', and a zero byte
  // does the same on SQLite. NaN and the infinities become JSON strings because JSON has no such
  // numbers. With its second field true, a number keeps a decimal point on SQLite, so 100000 is
  // written as 100000.0 and stays a REAL there.
  const std::vector<Case> cases = {
      {TextCell{"O'Brien\\x"}, DatabaseDialect::Postgres, "E'O''Brien\\\\x'", "O'Brien\\x", "\"O'Brien\\\\x\""},
      {TextCell{"a\tb"}, DatabaseDialect::Mysql, "CONVERT(X'610962' USING utf8mb4)", "a\tb", "\"a\\tb\""},
      {TextCell{nul}, DatabaseDialect::Sqlite, "CAST(X'610062' AS TEXT)", nul, "\"a\\u0000b\""},
      {TextCell{""}, DatabaseDialect::Sqlite, "''", "", "\"\""},
      {TextCell{""}, DatabaseDialect::Postgres, "E''", "", "\"\""},
      {NumberCell{"12345678901234567890.123456789"}, DatabaseDialect::Postgres, "12345678901234567890.123456789",
       "12345678901234567890.123456789", "12345678901234567890.123456789"},
      {NumberCell{"NaN"}, DatabaseDialect::Postgres, "'NaN'::float8", "NaN", "\"NaN\""},
      {NumberCell{"-inf"}, DatabaseDialect::Postgres, "'-Infinity'::float8", "-inf", "\"-inf\""},
      {NumberCell{"inf"}, DatabaseDialect::Sqlite, "9e999", "inf", "\"inf\""},
      {NumberCell{"-0", true}, DatabaseDialect::Postgres, "'-0'::float8", "-0", "-0.0"},
      {NumberCell{"-0", true}, DatabaseDialect::Sqlite, "-0.0", "-0", "-0.0"},
      {NumberCell{"-0", false}, DatabaseDialect::Sqlite, "-0", "-0", "-0"},
      {NumberCell{"100000", true}, DatabaseDialect::Sqlite, "100000.0", "100000", "100000"},
      {NumberCell{"100000", false}, DatabaseDialect::Sqlite, "100000", "100000", "100000"},
      {NumberCell{"100000", true}, DatabaseDialect::Postgres, "100000", "100000", "100000"},
      {NumberCell{"NaN"}, DatabaseDialect::Mysql, "NULL", "NaN", "\"NaN\""},
      {BoolCell{true}, DatabaseDialect::Postgres, "TRUE", "true", "true"},
      {BoolCell{false}, DatabaseDialect::Mysql, "0", "false", "false"},
      {BytesCell{""}, DatabaseDialect::Postgres, "decode('', 'hex')", "", "\"\""},
      {BytesCell{std::string("\x00\xff", 2)}, DatabaseDialect::Mysql, "X'00ff'", "00ff", "\"00ff\""},
      {JsonCell{core::json::Value("x")}, DatabaseDialect::Sqlite, "'\"x\"'", "\"x\"", "\"x\""},
      {JsonTextCell{"{\"b\": 1, \"a\": 2}"}, DatabaseDialect::Postgres, "E'{\"b\": 1, \"a\": 2}'",
       "{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"},
      {NullCell{}, DatabaseDialect::Postgres, "NULL", "", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_literal(c.cell, c.dialect), c.sql);
    EXPECT_EQ(cell_text(c.cell), c.text);
    // cell_json parses a JSON text, so its keys come out sorted, while cell_text returns the same
    // cell untouched. The "{"b": 1, "a": 2}" case shows both.
    EXPECT_EQ(core::json::to_string(cell_json(c.cell)), c.json);
  }
}

// A "char" byte outside ASCII that a server sends bare (the form before version 15, where
// later ones send its octal text) is read back from no text: its export is refused.
TEST(ExportCells, BareCharBytesOutsideAsciiAreRefused) {
  // The row holds a pointer to this vector, so the vector must outlive both calls. The type id on
  // the column, not the text of the value, makes the export treat the cell as a "char".
  std::vector<ColumnInfo> columns(1);
  columns[0].name = "ch";
  columns[0].type_id = 18;  // "char"
  // The C++ literal is a single backslash. It is ASCII and passes through unchanged, without being
  // taken for the start of an octal escape.
  auto ascii = postgres_export_values(FetchedRow{DriverKind::Postgres, &columns, {std::string("\\")}, {}});
  ASSERT_TRUE(ascii) << ascii.error().message();
  EXPECT_EQ(cell_text((*ascii)[0]), "\\");
  // The byte E9 alone is not valid UTF-8. The error names both the byte and the column, so a user
  // can find the cell in the table.
  auto bare = postgres_export_values(FetchedRow{DriverKind::Postgres, &columns, {std::string("\xe9")}, {}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code(), "UNSUPPORTED_OPERATION");
  EXPECT_NE(bare.error().text().find("byte 0xE9 in column ch"), std::string::npos) << bare.error().text();
}

// Writes rows through the writer into a file and returns the file's bytes.
std::string written(DatabaseExportFormat format, DatabaseDialect dialect, std::vector<DatabaseTableColumn> columns,
                    const std::vector<std::vector<ExportCell>>& rows, std::optional<std::string> ddl = std::nullopt) {
  storage::testing::TempDir dir;
  const auto path = dir / "out";
  // O_EXCL demands a new file, which the fresh directory provides. The handle is passed on, and
  // the writer below keeps using this file object, so it has to stay alive until the bytes are
  // read.
  BufferedFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  // The quoted table name is passed ready-made and copied into the output as it is. That is why
  // the MySQL layouts below show a double-quoted table beside backquoted columns.
  auto writer = ExportWriter::create(file, format, dialect, "\"public\".\"t\"", std::move(columns));
  EXPECT_TRUE(writer);
  // An absent ddl writes nothing, whereas an empty one still goes through write_ddl. The structure
  // has to come before the first row, as in a finished dump.
  if (ddl) {
    EXPECT_TRUE(writer->write_ddl(*ddl));
  }
  for (const auto& row : rows) EXPECT_TRUE(writer->write_row(row));
  // finish writes the closing part of the format, such as the last semicolon or bracket, and
  // returns the number of rows. It must run before read_file: the file object is still open at
  // that point, so everything has to have reached the file by then.
  auto finished = writer->finish();
  EXPECT_TRUE(finished);
  EXPECT_EQ(*finished, rows.size());
  return read_file(path);
}

TEST(ExportWriter, Layouts) {
  const std::vector<DatabaseTableColumn> two = {column("b"), column("a,z")};
  // Lines end in CRLF. A field is quoted when it holds a comma or a quote, with inner quotes
  // doubled, and the header follows the same rule ("a,z"). Two spaces need no quotes, and the NULL
  // after them is simply nothing between the comma and the line end.
  EXPECT_EQ(written(DatabaseExportFormat::Csv, DatabaseDialect::Sqlite, two,
                    {{TextCell{"Smith, J"}, TextCell{"say \"hi\""}}, {TextCell{"  "}, NullCell{}}}),
            "b,\"a,z\"\r\n\"Smith, J\",\"say \"\"hi\"\"\"\r\n  ,\r\n");
  // CSV as each server's loader reads it: NULL apart from empty values, binary as its hex
  // input form, a text NULL quoted where the bare word is NULL.
  struct Csv {
    DatabaseDialect dialect;
    std::string row;
  };
  // One cell for each ambiguity: NULL, empty text, empty bytes, real bytes, the word NULL,
  // backslash-dot and JSON text. Backslash-dot alone on a line ends the input of PostgreSQL's
  // COPY, so it is expected in quotes.
  const std::vector<ExportCell> cells = {NullCell{},
                                         TextCell{""},
                                         BytesCell{""},
                                         BytesCell{"\x01\xff"},
                                         TextCell{"NULL"},
                                         TextCell{"\\."},
                                         JsonTextCell{"{\"b\": 1}"}};
  // On PostgreSQL and SQLite an unquoted empty field stands for NULL, so the empty text needs
  // quotes and the word NULL does not. On MySQL the bare word is the null value, which reverses
  // the need. Only PostgreSQL puts \x before the hex digits.
  const std::vector<Csv> csv = {
      {DatabaseDialect::Postgres, ",\"\",\\x,\\x01ff,NULL,\"\\.\",\"{\"\"b\"\": 1}\"\r\n"},
      {DatabaseDialect::Sqlite, ",\"\",\"\",01ff,NULL,\"\\.\",\"{\"\"b\"\": 1}\"\r\n"},
      {DatabaseDialect::Mysql, "NULL,\"\",\"\",01ff,\"NULL\",\"\\.\",\"{\"\"b\"\": 1}\"\r\n"},
  };
  std::vector<DatabaseTableColumn> seven;
  // The header needs as many names as there are cells; the names are single letters so that the
  // header line never needs quoting.
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) seven.push_back(column(name));
  for (const auto& c : csv) {
    EXPECT_EQ(written(DatabaseExportFormat::Csv, c.dialect, seven, {cells}), "a,b,c,d,e,f,g\r\n" + c.row);
  }
  // A JSON text keeps its key order (white space between tokens dropped); the later of two
  // columns of one name wins.
  EXPECT_EQ(written(DatabaseExportFormat::Json, DatabaseDialect::Postgres, {column("j"), column("a"), column("j")},
                    {{JsonTextCell{"{\"z\": [1, 2.50], \"a\" : \" x \\\" \"}"}, NumberCell{"1"},
                      JsonTextCell{"{\"z\": 1, \"a\": 2}"}}}),
            "[\n{\"a\":1,\"j\":{\"z\":1,\"a\":2}}\n]\n");
  // Object keys follow the sorted column names, so "a" comes first although "j" is the first
  // column. Inside the JSON text nothing is sorted or reparsed as a double: 2.50 keeps its zero,
  // and the spaces within the string stay.
  EXPECT_EQ(written(DatabaseExportFormat::Json, DatabaseDialect::Postgres, {column("j"), column("a")},
                    {{JsonTextCell{"{\"z\": [1, 2.50], \"a\" : \" x \\\" \"}"}, NumberCell{"1"}}}),
            "[\n{\"a\":1,\"j\":{\"z\":[1,2.50],\"a\":\" x \\\" \"}}\n]\n");
  // With no rows the brackets are still written, so the file remains a valid, empty JSON array.
  EXPECT_EQ(written(DatabaseExportFormat::Json, DatabaseDialect::Sqlite, two, {}), "[\n\n]\n");
  // The comma belongs between two rows: it follows the first object and is absent after the last,
  // since JSON allows no trailing comma. Numbers keep their digits, as in 1.50.
  EXPECT_EQ(written(DatabaseExportFormat::Json, DatabaseDialect::Sqlite, {column("b"), column("a")},
                    {{NumberCell{"1.50"}, TextCell{"x"}}, {NullCell{}, BoolCell{true}}}),
            "[\n{\"a\":\"x\",\"b\":1.50},\n{\"a\":true,\"b\":null}\n]\n");
  // Rows share one INSERT, one tuple on each line, and the semicolon comes only with the last one.
  EXPECT_EQ(written(DatabaseExportFormat::Sql, DatabaseDialect::Postgres, {column("id"), column("name")},
                    {{NumberCell{"1"}, TextCell{"Ann"}}, {NumberCell{"2"}, NullCell{}}}),
            "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES\n(1, E'Ann'),\n(2, NULL);\n");
  // Identity columns stay (with the override on PostgreSQL), computed columns are left out;
  // after the rows PostgreSQL's identity and serial sequences move past the largest value.
  EXPECT_EQ(written(DatabaseExportFormat::Sql, DatabaseDialect::Postgres,
                    {column("id", true, true), column("sum", true), column("n'o", false, true)},
                    {{NumberCell{"1"}, NumberCell{"2"}, NumberCell{"3"}}}, "CREATE x"),
            "CREATE x;\nINSERT INTO \"public\".\"t\" (\"id\", \"n'o\") OVERRIDING SYSTEM VALUE VALUES\n(1, 3);\n"
            "SELECT setval(pg_get_serial_sequence(E'\"public\".\"t\"', E'id'), MAX(\"id\")) FROM \"public\".\"t\" "
            "HAVING MAX(\"id\") IS NOT NULL;\n"
            "SELECT setval(pg_get_serial_sequence(E'\"public\".\"t\"', E'n''o'), MAX(\"n'o\")) FROM \"public\".\"t\" "
            "HAVING MAX(\"n'o\") IS NOT NULL;\n");
  // Without rows there is neither an INSERT nor a sequence statement, even for an identity column.
  // Only the structure is left, with the semicolon that its text lacked.
  EXPECT_EQ(written(DatabaseExportFormat::Sql, DatabaseDialect::Postgres, {column("id", true, true)}, {}, "CREATE x"),
            "CREATE x;\n");
  // An auto-increment column on MySQL is written like any other: there is no override clause and
  // no statement after the rows, because the server moves its counter when a larger value is
  // inserted.
  EXPECT_EQ(
      written(DatabaseExportFormat::Sql, DatabaseDialect::Mysql, {column("id", false, true)}, {{NumberCell{"1"}}}),
      "INSERT INTO \"public\".\"t\" (`id`) VALUES\n(1);\n");
  EXPECT_EQ(written(DatabaseExportFormat::Sql, DatabaseDialect::Mysql, {column("sum", true)}, {{NumberCell{"2"}}},
                    "CREATE y;\n"),
            "CREATE y;\n\nINSERT INTO \"public\".\"t\" DEFAULT VALUES;\n");
  EXPECT_EQ(written(DatabaseExportFormat::Sql, DatabaseDialect::Sqlite, {column("id")}, {}, ""), ";\n");

  // 250 rows show how the writer splits its statements, here at 100 tuples.
  std::vector<std::vector<ExportCell>> rows;
  for (int i = 0; i < 250; ++i) rows.push_back({NumberCell{std::to_string(i)}});
  const std::string sql = written(DatabaseExportFormat::Sql, DatabaseDialect::Sqlite, {column("id")}, rows);
  std::vector<std::size_t> tuples;
  // Counts the opening parentheses of each INSERT up to its ";\n" and takes one off for the column
  // list: 101 in the first statement make 100 tuples. This works because the values are bare
  // numbers, which hold neither parentheses nor semicolons. The ++at moves past the match, so the
  // next search cannot find the same statement again.
  for (std::size_t at = 0; (at = sql.find("INSERT INTO", at)) != std::string::npos; ++at) {
    const std::size_t end = sql.find(";\n", at);
    tuples.push_back(static_cast<std::size_t>(std::count(sql.begin() + at, sql.begin() + end, '(')) - 1);
  }
  EXPECT_EQ(tuples, (std::vector<std::size_t>{100, 100, 50}));
}

// ---------------------------------------------------------------- whole exports

class TableExport : public testing::TableDataTest {
 protected:
  // Builds the request for the table named in table_, so a test has to set table_ before it calls
  // this. Columns, filters and limit stay unset, which exports the whole table.
  core::models::DatabaseExportTableInput input(DatabaseExportFormat format, DatabaseExportContent content,
                                               std::string dest) const {
    core::models::DatabaseExportTableInput in;
    in.workspace_id = "ws";
    in.connection_id = "c";
    in.table_name = table_;
    in.format = format;
    in.content = content;
    in.destination_path = std::move(dest);
    return in;
  }

  // The table with ids 1 ... n and values of every kind the driver stores.
  void make_table(int n) {
    // The space in the name breaks any statement that forgets to quote it, and the suffix keeps
    // tables of different runs apart on a shared server. table_ holds the raw name, and q() makes
    // the form used in SQL.
    table_ = "ex t" + suffix();
    const DriverKind kind = GetParam();
    const std::string t = q(table_);
    if (kind == DriverKind::Postgres) {
      // The series inserts only ids; the UPDATE then fills the other columns from them, and the
      // server computes "twice" by itself. Labels carry a comma, quotes, a backslash, a non-ASCII
      // letter and a line break, the characters that each format must escape. Row 2 is changed
      // last, because the general UPDATE covers it as well and would overwrite its NaN and NULL.
      run_sql({"CREATE TABLE " + t +
                   " (id integer PRIMARY KEY, label text, amount numeric(30,9), ratio double precision, ok boolean, "
                   "raw bytea, doc jsonb, at timestamp, twice integer GENERATED ALWAYS AS (id * 2) STORED)",
               insert_series(t, "id", n),
               "UPDATE " + t +
                   " SET label = 'row ' || id || E', \"q\" \\\\ ü\\n', amount = id * 1.5, ratio = id / 3.0, ok = id % "
                   "2 = 0, raw = decode('00ff', 'hex'), doc = '{\"b\": [1, 2.50], \"a\": null}', at = "
                   "'2024-01-02 03:04:05.25'",
               "UPDATE " + t + " SET ratio = 'NaN', label = NULL WHERE id = 2"});
    } else if (kind == DriverKind::Mysql) {
      // There is no boolean or JSON column here, and row 2 gets only a NULL label, since a DOUBLE
      // cannot hold NaN. Backslash escapes work in a plain MySQL literal, so no E prefix is needed
      // for the line break.
      run_sql({"CREATE TABLE " + t +
                   " (id INT PRIMARY KEY, label VARCHAR(100), amount DECIMAL(30,9), ratio DOUBLE, raw VARBINARY(16), "
                   "at DATETIME(3), twice INT AS (id * 2) STORED)",
               insert_series(t, "id", n),
               "UPDATE " + t +
                   " SET label = CONCAT('row ', id, ', \"q\" \\\\ ü\\n'), amount = id * 1.5, ratio = id / 3.0, "
                   "raw = X'00ff', at = '2024-01-02 03:04:05.25'",
               "UPDATE " + t + " SET label = NULL WHERE id = 2"});
    } else {
      // SQLite literals know no backslash escapes, hence the single backslash and char(10) for the
      // line break. The NUMERIC column mixes storage classes: 1 * 1.5 is stored as the real 1.5,
      // while 2 * 1.5 is stored as the integer 3.
      run_sql({"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, label TEXT, amount NUMERIC, ratio REAL, raw BLOB)",
               insert_series(t, "id", n),
               "UPDATE " + t +
                   " SET label = 'row ' || id || ', \"q\" \\ ü' || char(10), amount = id * 1.5, ratio = id / 3.0, raw "
                   "= X'00ff'",
               "UPDATE " + t + " SET label = NULL WHERE id = 2"});
    }
  }

  // Callers compare two results row by row, and without ORDER BY a server may return a restored
  // table in another order.
  testing::Collected rows() { return query("SELECT * FROM " + q(table_) + " ORDER BY id"); }

  // Opens a pool of its own for each call, so it reads what other connections, such as the
  // command-line clients, have committed. A failed query is recorded and gives an empty result,
  // with which the test goes on.
  testing::Collected query(const std::string& sql) {
    auto svc = service();
    auto connection = svc.get_connection("ws", "c");
    auto pool = connection->driver == "postgres" ? svc.postgres_pool(*connection)
                : connection->driver == "mysql"  ? svc.mysql_pool(*connection)
                                                 : sqlite::sqlite_pool(*connection);
    EXPECT_TRUE(pool);
    auto conn = pool->pool.acquire(core::CancelToken::with_timeout(std::chrono::seconds(20)));
    auto r = testing::run(**conn, sql);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : testing::Collected{};
  }

  // Runs an SQL file with the driver's own command-line client.
  void run_client(const fs::path& file) {
    std::string command;
    const DriverKind kind = GetParam();
    if (kind == DriverKind::Postgres) {
      // -X ignores a personal psqlrc. Without ON_ERROR_STOP, psql would go on after a failed
      // statement and still exit with 0, so the exit code checked below would say nothing. The
      // password goes through the environment, which avoids a prompt.
      command = "PGPASSWORD=" + storage::testing::quote(server_.password) + " psql -X -q -v ON_ERROR_STOP=1 -h " +
                server_.host + " -p " + std::to_string(server_.plain_port) + " -U " + server_.user + " -d " +
                server_.database + " -f " + storage::testing::quote(file.string());
    } else if (kind == DriverKind::Mysql) {
      // The mariadb client stops at the first error when it reads a script from standard input, so
      // its exit code covers the whole file.
      command = "MYSQL_PWD=" + storage::testing::quote(server_.password) + " mariadb --skip-ssl -h " + server_.host +
                " -P " + std::to_string(server_.plain_port) + " -u " + server_.user + " " + server_.database + " < " +
                storage::testing::quote(file.string());
    } else {
      // -bail gives the same effect for sqlite3. The shell opens the very database file that the
      // stored connection uses, so later queries see the restored table.
      command =
          "sqlite3 -bail " + storage::testing::quote(sqlite_file) + " < " + storage::testing::quote(file.string());
    }
    // Error output is joined to the normal output, so that the failure message shows what the
    // client complained about.
    auto r = storage::testing::run_command(command + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
  }

  // Exports the table's structure and data as SQL into `file_name`, drops the table and
  // runs the file with the driver's own client.
  void export_drop_and_restore(const std::string& file_name) {
    // The caller must read the rows it wants to compare before this call, since the table is
    // dropped on the way. Only the table goes: types, domains and schemas that it uses have to
    // remain for the file to run. An ASSERT here ends just this helper, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    const auto dest = dir_ / file_name;
    auto done = service().export_table(
        input(DatabaseExportFormat::Sql, DatabaseExportContent::StructureAndData, dest.string()));
    ASSERT_TRUE(done) << done.error().message();
    run_sql({"DROP TABLE " + q(table_)});
    ASSERT_NO_FATAL_FAILURE(run_client(dest));
  }

  std::string table_;
};

TEST_P(TableExport, SqlFileRecreatesTheRows) {
  // This has to come first in each test: it stores the connection "c" and fills in server_ or
  // sqlite_file, on which the helpers depend.
  OSTREL_REQUIRE_CONNECTION();
  // With 250 rows the SQL file needs several INSERT statements, so the restore also crosses the
  // borders between them.
  ASSERT_NO_FATAL_FAILURE(make_table(250));
  const auto before = rows();
  ASSERT_EQ(before.rows.size(), 250u);
  const auto dest = dir_ / "dump.sql";
  auto done =
      service().export_table(input(DatabaseExportFormat::Sql, DatabaseExportContent::StructureAndData, dest.string()));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->row_count, 250u);
  // The reported size has to agree with the file at its final path, not with some count taken
  // before the last bytes were written.
  EXPECT_EQ(done->bytes_written, fs::file_size(dest));
  EXPECT_EQ(done->path, dest.string());
  run_sql({"DROP TABLE " + q(table_)});
  ASSERT_NO_FATAL_FAILURE(run_client(dest));
  const auto after = rows();
  // All cells are compared, the computed column "twice" included. The file leaves its values out,
  // so they match only if the restored structure still defines the expression.
  EXPECT_EQ(after.rows, before.rows);
  run_sql({"DROP TABLE " + q(table_)});
}

// Floats at the ends of their range read back from an SQL file as the same values, not
// clipped to what an exact decimal literal holds.
TEST_P(TableExport, FloatExtremesReadBackFromSql) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "fl oat" + suffix();
  const DriverKind kind = GetParam();
  const std::string type = kind == DriverKind::Mysql      ? "DOUBLE"
                           : kind == DriverKind::Postgres ? "double precision"
                                                          : "REAL";
  // Single precision: the largest float, its negative, the smallest normal and subnormal
  // floats, each written as the double that holds it exactly.
  const std::string single = kind == DriverKind::Mysql ? "FLOAT" : kind == DriverKind::Postgres ? "real" : "REAL";
  // The d column takes the largest double, the smallest positive one (5e-324) and the smallest
  // normal one with a minus sign. 16777216 is 2^24, up to which a single-precision float holds
  // every integer.
  run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, d " + type + ", f " + single + ")",
           "INSERT INTO " + q(table_) +
               " VALUES (1, 1.7976931348623157e308, 3.4028234663852886e38), (2, 5e-324, -3.4028234663852886e38), "
               "(3, -2.2250738585072014e-308, 1.1754943508222875e-38), (4, 0.1, 1.401298464324817e-45), "
               "(5, 1.2345678901234568e20, 0.1), (6, -9.8765432109876e-200, 16777216)"});
  // Negative zero, which PostgreSQL keeps; SQLite's infinities.
  if (kind == DriverKind::Postgres) {
    // The zero is quoted so that the server reads it as a float. An unquoted -0 would be the
    // integer 0 negated, and its sign would be lost before it reached the table.
    run_sql({"INSERT INTO " + q(table_) + " VALUES (7, '-0', '-0')"});
  } else if (kind == DriverKind::Sqlite) {
    // 9e999 is beyond the range of a double, and SQLite reads such a literal as infinity.
    run_sql({"INSERT INTO " + q(table_) + " VALUES (7, 9e999, -9e999)"});
  }
  const auto before = rows();
  // Six common rows, plus the seventh that PostgreSQL and SQLite receive. The count makes sure
  // that the inserts took effect, as two empty tables would also compare equal.
  ASSERT_EQ(before.rows.size(), kind == DriverKind::Mysql ? 6u : 7u);
  ASSERT_NO_FATAL_FAILURE(export_drop_and_restore("floats.sql"));
  EXPECT_EQ(rows().rows, before.rows);
  run_sql({"DROP TABLE " + q(table_)});
}

// Floats come back from an SQL file as floats with their sign, also in a column of SQLite with
// no declared type, where 100000.0 written as 100000 would come back as an integer, and -0.0
// as the integer 0.
TEST_P(TableExport, FloatsReadBackFromSqlAsFloats) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "re al" + suffix();
  const DriverKind kind = GetParam();
  // The leading space belongs to the type, so that on SQLite the column definition ends right
  // after "v". Without a declared type SQLite converts nothing, and a stored value shows exactly
  // the kind of literal that the file used.
  const std::string type = kind == DriverKind::Mysql      ? " DOUBLE"
                           : kind == DriverKind::Postgres ? " double precision"
                                                          : "";
  // Rows 1 and 5 hold the same number, once as 100000.0 and once as 100000. In a typed column both
  // become doubles; in SQLite's untyped column the first stays real and the second integer.
  run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, v" + type + ")",
           "INSERT INTO " + q(table_) + " VALUES (1, 100000.0), (2, -1.5), (3, 2.5e-7), (4, 1e300), (5, 100000)"});
  if (kind == DriverKind::Sqlite) run_sql({"INSERT INTO " + q(table_) + " VALUES (6, -0.0)"});
  const auto before = rows();
  ASSERT_NO_FATAL_FAILURE(export_drop_and_restore("floats.sql"));
  EXPECT_EQ(rows().rows, before.rows);
  // Equal text is not enough here, because a real and an integer can print alike. typeof reads the
  // storage class of each restored value.
  if (kind == DriverKind::Sqlite) {
    const auto types = query("SELECT typeof(v) FROM " + q(table_) + " ORDER BY id");
    std::string seen;
    for (const auto& row : types.rows) seen += (row[0] ? *row[0] : "NULL") + " ";
    // Row 5 is the one integer among the six. Had the export dropped the decimal point, row 1
    // would read "integer" too; had it always added one, row 5 would read "real".
    EXPECT_EQ(seen, "real real real real integer real ");
    // The sqlite3 shell's own reading of the stored doubles: -0.0 keeps its sign bit.
    auto shell = storage::testing::run_command("sqlite3 " + storage::testing::quote(sqlite_file) +
                                               " \"SELECT ieee754(v) FROM \\\"" + table_ + "\\\" WHERE id = 6\"");
    EXPECT_EQ(shell.output, "ieee754(1,-3071)\n");
  }
  run_sql({"DROP TABLE " + q(table_)});
}

// Dates and times without a form of ours that the server reads back (PostgreSQL BC dates,
// years past 9999, infinity, 24:00; MySQL zero dates, times beyond a day) are written in
// the server's own form: the SQL file recreates them and the export does not fail.
TEST_P(TableExport, DatesAndTimesAtTheEdgesReadBackFromSql) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "da te" + suffix();
  const DriverKind kind = GetParam();
  if (kind == DriverKind::Postgres) {
    // The values sit at the borders of the types: 5874897-12-31 is the last date PostgreSQL can
    // store, infinity is legal for dates as well as timestamps, and 24:00:00 is a valid time that
    // differs from 00:00:00.
    run_sql({"CREATE TABLE " + q(table_) + " (id integer PRIMARY KEY, d date, ts timestamp, tz timestamptz, t time)",
             "INSERT INTO " + q(table_) +
                 " VALUES (1, '0044-03-15 BC', '0044-03-15 03:04:05.5 BC', '0001-01-01 00:00:00+00 BC', '24:00:00'), "
                 "(2, '5874897-12-31', 'infinity', '-infinity', '23:59:59.999999'), "
                 "(3, '-infinity', '10000-01-01 00:00:00', 'infinity', '00:00:00')"});
  } else if (kind == DriverKind::Mysql) {
    // -838:59:59 is the lower end of TIME. The rows to compare are read only after this insert, so
    // any rounding the server applies to 100:00:00.5 has already happened and cannot cause a
    // difference.
    run_sql({"CREATE TABLE " + q(table_) + " (id INT PRIMARY KEY, d DATE, dt DATETIME(3), t TIME)",
             "INSERT INTO " + q(table_) +
                 " VALUES (1, '0000-00-00', '0000-00-00 00:00:00', '-838:59:59'), "
                 "(2, '2024-00-10', '2024-01-02 03:04:05.25', '100:00:00.5')"});
  } else {
    // SQLite has no date type. The value is plain text and has to come back character for
    // character, with its leading minus.
    run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, d TEXT)",
             "INSERT INTO " + q(table_) + " VALUES (1, '-0043-03-15')"});
  }
  const auto before = rows();
  ASSERT_NO_FATAL_FAILURE(export_drop_and_restore("dates.sql"));
  EXPECT_EQ(rows().rows, before.rows);
  run_sql({"DROP TABLE " + q(table_)});
}

// PostgreSQL columns of domains over enums, of arrays of enums and of an enum in a schema
// whose name needs quotes: exported as their text, the SQL file restores the same rows and
// the CSV and JSON files hold the server's text of each cell.
class PostgresTableExport : public TableExport {};

TEST_P(PostgresTableExport, EnumsBehindDomainsAndInArraysAreExported) {
  OSTREL_REQUIRE_CONNECTION();
  const std::string sfx = suffix();
  table_ = "en ums" + sfx;
  // The capital letter and the space make the schema name unusable without quotes. An export that
  // wrote it bare would produce a file that psql rejects.
  const std::string schema = q("Sch " + sfx);
  const std::string mood = "mood" + sfx;
  const std::string qmood = schema + "." + q("Mood Type");
  // The order follows the dependencies: the enum before the domain over it, the schema before the
  // type inside it, and all of them before the table. Row 2 adds an empty array beside NULLs, so
  // the two have to stay distinct.
  run_sql({"CREATE TYPE " + mood + " AS ENUM ('happy', 'so so')", "CREATE DOMAIN dmood" + sfx + " AS " + mood,
           "CREATE SCHEMA " + schema, "CREATE TYPE " + qmood + " AS ENUM ('up', 'down')",
           "CREATE TABLE " + q(table_) + " (id integer PRIMARY KEY, dm dmood" + sfx + ", ma " + mood + "[], qe " +
               qmood + ", qa " + qmood + "[])",
           "INSERT INTO " + q(table_) + " VALUES (1, 'happy', ARRAY['happy', 'so so']::" + mood +
               "[], 'up', ARRAY['down', 'up']::" + qmood + "[]), (2, NULL, '{}', NULL, NULL)"});
  const auto before = rows();
  auto svc = service();
  const auto json = dir_ / "enums.json";
  auto j = svc.export_table(input(DatabaseExportFormat::Json, DatabaseExportContent::Data, json.string()));
  ASSERT_TRUE(j) << j.error().message();
  const std::string text = read_file(json.string());
  // PostgreSQL puts quotes around the label with a space inside the array text, and JSON escapes
  // those quotes again, so {happy,"so so"} appears with backslashes in the file. The labels of
  // {down,up} need no quotes.
  EXPECT_NE(text.find("\"{happy,\\\"so so\\\"}\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"{down,up}\""), std::string::npos) << text;
  const auto csv = dir_ / "enums.csv";
  auto c = svc.export_table(input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, csv.string()));
  ASSERT_TRUE(c) << c.error().message();
  // The export leaves out the types, and the file can be restored because the helper drops nothing
  // but the table.
  ASSERT_NO_FATAL_FAILURE(export_drop_and_restore("enums.sql"));
  EXPECT_EQ(rows().rows, before.rows);
  // Objects go in reverse order of dependency: the table first, then the schema, whose CASCADE
  // takes the enum inside it, then the domain, and last the enum it is based on.
  run_sql({"DROP TABLE " + q(table_), "DROP SCHEMA " + schema + " CASCADE", "DROP DOMAIN dmood" + sfx,
           "DROP TYPE " + mood});
}

TEST_P(TableExport, CsvAndJsonReadBack) {
  OSTREL_REQUIRE_CONNECTION();
  ASSERT_NO_FATAL_FAILURE(make_table(30));
  auto svc = service();
  const auto csv = dir_ / "rows.csv";
  const auto json = dir_ / "rows.json";
  auto in = input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, csv.string());
  // The padded " label " is trimmed, so the header reads label,id, in the requested order and not
  // the table's.
  in.columns = std::vector<std::string>{" label ", "id"};
  // Filter values are strings even for an integer column, and the three of them select rows 1 to
  // 3, row 2 with its NULL label included.
  in.filters = {{"id", DatabaseExportFilterOp::In, {"1", "2", "3"}}};
  auto a = svc.export_table(in);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->row_count, 3u);
  auto b = svc.export_table(input(DatabaseExportFormat::Json, DatabaseExportContent::Data, json.string()));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->row_count, 30u);

  // Python's readers: the CSV's second field of row 1 and the NULL label of row 2 (on MySQL
  // the bare word NULL of LOAD DATA), the JSON row count and the label of row 1.
  const std::string script =
      "import csv, json, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "assert rows[0] == ['label', 'id'], rows[0]\n"
      "data = {r[1]: r[0] for r in rows[1:]}\n"
      "assert sorted(data) == ['1', '2', '3'], data\n"
      "assert data['2'] == sys.argv[3], data\n"
      "doc = json.load(open(sys.argv[2], encoding='utf-8'))\n"
      "assert len(doc) == 30, len(doc)\n"
      "first = [r for r in doc if r['id'] == 1][0]\n"
      "assert first['label'] == data['1'], (first['label'], data['1'])\n"
      "assert '\"q\"' in data['1'] and '\\u00fc' in data['1'] and '\\n' in data['1'], data['1']\n"
      "print('ok')\n";
  // The script takes the CSV path, the JSON path and the text expected for a NULL. It compares the
  // label of row 1 between the two files, so an escaping error in either format shows up as a
  // difference. newline='' leaves line breaks to the csv module, which the break inside a label
  // needs.
  const auto py = dir_ / "check.py";
  std::ofstream(py) << script;
  // On the drivers other than MySQL the third argument is a quoted empty string. Without the
  // quotes the shell would drop it, and sys.argv[3] would not exist.
  auto r = storage::testing::run_command(
      "python3 " + storage::testing::quote(py.string()) + " " + storage::testing::quote(csv.string()) + " " +
      storage::testing::quote(json.string()) + " " + (GetParam() == DriverKind::Mysql ? "NULL" : "''") + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;

  if (GetParam() == DriverKind::Postgres) {
    // PostgreSQL's own CSV reader takes the file back.
    const std::string copy = "CREATE TEMP TABLE back (label text, id int); \\copy back from " + csv.string() +
                             " csv header\nSELECT string_agg(id || '=' || coalesce(label, '<null>'), '|' ORDER BY id) "
                             "FROM back";
    // Everything has to run in one psql session, because the temporary table vanishes with it.
    // \copy is a psql command that reads to the end of its line, so the SELECT starts on a new
    // one.
    const auto sql = dir_ / "copy.sql";
    std::ofstream(sql) << copy;
    auto c = storage::testing::run_command("PGPASSWORD=" + storage::testing::quote(server_.password) +
                                           " psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + server_.host + " -p " +
                                           std::to_string(server_.plain_port) + " -U " + server_.user + " -d " +
                                           server_.database + " -f " + storage::testing::quote(sql.string()) + " 2>&1");
    ASSERT_EQ(c.exit_code, 0) << c.output;
    // Label 1 ends in a line break, which is why the separator before "2=" follows a \n. The
    // <null> shows that the unquoted empty field came back as NULL and not as an empty text.
    EXPECT_NE(c.output.find("1=row 1, \"q\" \\ ü\n|2=<null>|3=row 3"), std::string::npos) << c.output;
  }
  run_sql({"DROP TABLE " + q(table_)});
}

// Runs SQL text with the driver's own command-line client (MariaDB's may read local files)
// and returns what it prints, unaligned and without headers.
std::string client_output(const testing::ServerEnv& server, DriverKind kind, const std::string& sqlite_file,
                          const fs::path& dir, const std::string& sql) {
  // The suffix gives each call a file of its own, so several calls can share one directory. Binary
  // mode writes the SQL without changing its line ends.
  const auto file = dir / ("client" + suffix() + ".sql");
  std::ofstream(file, std::ios::binary) << sql;
  const std::string quoted = storage::testing::quote(file.string());
  std::string command;
  if (kind == DriverKind::Postgres) {
    // -A and -t drop the alignment and the headers, which leaves the bare value of the query to
    // compare.
    command = "PGPASSWORD=" + storage::testing::quote(server.password) + " psql -X -q -A -t -v ON_ERROR_STOP=1 -h " +
              server.host + " -p " + std::to_string(server.plain_port) + " -U " + server.user + " -d " +
              server.database + " -f " + quoted;
  } else if (kind == DriverKind::Mysql) {
    // --local-infile=1 allows LOAD DATA LOCAL, which the client may otherwise refuse. -N leaves
    // out column names, and -r keeps the client from escaping special characters in the result.
    command = "MYSQL_PWD=" + storage::testing::quote(server.password) +
              " mariadb --skip-ssl --local-infile=1 -N -B -r -h " + server.host + " -P " +
              std::to_string(server.plain_port) + " -u " + server.user + " " + server.database + " < " + quoted;
  } else {
    command = "sqlite3 -bail -batch " + storage::testing::quote(sqlite_file) + " < " + quoted;
  }
  auto r = storage::testing::run_command(command + " 2>&1");
  // A failed command is recorded but does not stop the caller, which then compares whatever was
  // printed, error text included.
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.output;
  return r.output;
}

// Each server's own CSV loader (psql's \copy, LOAD DATA LOCAL INFILE with UNHEX for the
// binary column, sqlite3's .import) reads the CSV back to the same cells: NULL and the
// empty text apart, binary data byte for byte. SQLite's .import reads every field as text,
// so there a NULL arrives as '' and a BLOB as its hex text; the file still tells them apart.
TEST_P(TableExport, CsvReadsBackWithTheServersOwnLoader) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "cs v" + suffix();
  // The second table receives the CSV, so both can be fingerprinted by the same query and compared
  // without dropping the first.
  const std::string back = table_ + "b";
  const DriverKind kind = GetParam();
  const std::string t = q(table_);
  const std::string b = q(back);
  std::string fingerprint;  // every cell of a table in an unambiguous text; {} is the table
  if (kind == DriverKind::Postgres) {
    // The rows pair up cases that a careless format would merge: NULL with the empty value, the
    // text 'NULL' with a real null, and the JSON value null with a NULL document. LIKE copies the
    // column types, so the loader faces the same types as the source.
    run_sql({"CREATE TABLE " + t +
                 " (id integer PRIMARY KEY, label text, raw bytea, doc json, ok boolean, ratio double precision)",
             "INSERT INTO " + t +
                 " VALUES (1, 'plain', '\\x00ff2c220d0a', '{\"b\": 1, \"a\": [2]}', true, 0.1), "
                 "(2, NULL, NULL, NULL, NULL, NULL), (3, '', '\\x', '\"\"', false, 'NaN'), "
                 "(4, 'NULL', '\\x4e554c4c', 'null', NULL, '-Infinity'), "
                 "(5, E'a,\"b\"\\r\\nc \\\\ d', '\\x5c78', '[1, 2.50]', true, 1e300), "
                 "(6, E'\\\\.', '\\x2e', '{}', false, -0.0)",
             "CREATE TABLE " + b + " (LIKE " + t + ")"});
    // quote_nullable turns a null into the bare word NULL and the text into 'NULL' with quotes. It
    // also keeps the positions: concat_ws skips null arguments, so without it a missing cell would
    // shift the ones after it.
    fingerprint =
        "SELECT string_agg(concat_ws('|', id, quote_nullable(label), quote_nullable(encode(raw, 'hex')), "
        "quote_nullable(doc::text), quote_nullable(ok), quote_nullable(ratio)), ' / ' ORDER BY id) FROM {};\n";
  } else if (kind == DriverKind::Mysql) {
    // The BIT column and the 29-digit decimal are here because a loader that went through text
    // bytes or doubles would change them.
    run_sql({"CREATE TABLE " + t +
                 " (id INT PRIMARY KEY, label VARCHAR(40), raw VARBINARY(16), doc JSON, ratio DOUBLE, "
                 "amount DECIMAL(30,9), bits BIT(10))",
             "INSERT INTO " + t +
                 " VALUES (1, 'plain', X'00ff2c220d0a', '{\"b\": 1, \"a\": [2]}', 0.1, "
                 "12345678901234567890.123456789, b'1010'), (2, NULL, NULL, NULL, NULL, NULL, NULL), "
                 "(3, '', X'', '\"\"', 0, 0, 0), (4, 'NULL', X'4e554c4c', 'null', -1e-300, -1, b'1111111111'), "
                 "(5, 'a,\"b\"\\r\\nc \\\\ d', X'5c78', '[1, 2.50]', 1e300, 0.5, 1), "
                 "(6, 'null', X'2e', '{}', -0.5, 2, b'1000000000')",
             "CREATE TABLE " + b + " LIKE " + t});
    // GROUP_CONCAT cuts its result at the session's limit, so the limit is raised first; both
    // statements run in the same client session. HEX makes the bytes printable, and bits + 0 turns
    // the bit string into a number.
    fingerprint = "SET SESSION group_concat_max_len = 100000;\nSELECT GROUP_CONCAT(CONCAT_WS('|', id, QUOTE(label), "
                  "QUOTE(HEX(raw)), QUOTE(doc), QUOTE(ratio), QUOTE(amount), QUOTE(bits + 0)) ORDER BY id SEPARATOR "
                  "' / ') FROM {};\n";
  } else {
    const std::string ddl = " (id INTEGER PRIMARY KEY, label TEXT, raw BLOB, ratio REAL)";
    run_sql({"CREATE TABLE " + t + ddl,
             "INSERT INTO " + t +
                 " VALUES (1, 'plain', X'00ff2c220d0a', 0.1), (2, NULL, NULL, NULL), (3, '', X'', 0.5), "
                 "(4, 'NULL', X'4e554c4c', -2.5), (5, 'a,\"b\"' || char(13, 10) || 'c \\ d', X'5c78', 1e300), "
                 "(6, 'inf', X'', 9e999), (7, '-inf', X'', -9e999)",
             "CREATE TABLE " + b + ddl});
    // After .import each field was read as text, so the source is put into the same form: a NULL
    // counts as '' and a blob as its lower-case hex. Without this the two fingerprints could never
    // agree.
    const std::string cell = "quote(CASE WHEN typeof({c}) = 'blob' THEN lower(hex({c})) ELSE ifnull({c}, '') END)";
    // Replaces each {c} in the template by the column name; 3 is the length of the marker. The
    // loop ends because the names put in do not contain the marker themselves.
    auto of = [&](const std::string& c) {
      std::string out = cell;
      for (std::size_t at; (at = out.find("{c}")) != std::string::npos;) out.replace(at, 3, c);
      return out;
    };
    // The rows are sorted in a subquery, which feeds them to group_concat in id order. Otherwise
    // the two tables could list the same cells in a different sequence.
    fingerprint = "SELECT group_concat(id || '|' || " + of("label") + " || '|' || " + of("raw") + " || '|' || " +
                  of("ratio") + ", ' / ') FROM (SELECT * FROM {} ORDER BY id);\n";
  }
  // Puts the quoted table name in the place of the single {} in the fingerprint, so one query text
  // serves both tables.
  auto of_table = [&](const std::string& table) {
    std::string out = fingerprint;
    const std::size_t at = out.find("{}");
    out.replace(at, 2, table);
    return out;
  };

  const auto csv = dir_ / "cells.csv";
  auto done = service().export_table(input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, csv.string()));
  ASSERT_TRUE(done) << done.error().message();
  const std::string file = read_file(csv);
  // The NULL row and the row of empty values, as written.
  const std::string nulls = kind == DriverKind::Postgres ? "\r\n2,,,,,\r\n"
                            : kind == DriverKind::Mysql  ? "\r\n2,NULL,NULL,NULL,NULL,NULL,NULL\r\n"
                                                         : "\r\n2,,,\r\n";
  // The JSON document "" consists of two quote characters. In CSV both are doubled and the field
  // is enclosed, which makes six quotes in a row. MySQL prints the decimal 0 with the nine
  // decimals of its type, and the empty bytes show as \x only on PostgreSQL.
  const std::string empties = kind == DriverKind::Postgres ? "\r\n3,\"\",\\x,\"\"\"\"\"\",false,NaN\r\n"
                              : kind == DriverKind::Mysql  ? "\r\n3,\"\",\"\",\"\"\"\"\"\",0,0.000000000,0\r\n"
                                                           : "\r\n3,\"\",\"\",0.5\r\n";
  // Checking the raw file as well matters most for SQLite, whose loader turns both kinds of row
  // into empty texts and would hide a mix-up.
  EXPECT_NE(file.find(nulls), std::string::npos) << file;
  EXPECT_NE(file.find(empties), std::string::npos) << file;

  // Each loader skips the header line. For MySQL, ESCAPED BY '' makes a backslash ordinary data,
  // and with it the unquoted word NULL is read as a null. The hex field needs UNHEX and the bit
  // field a CAST, since the digits would otherwise be stored as characters.
  std::string load;
  if (kind == DriverKind::Postgres) {
    load = "\\copy " + b + " FROM '" + csv.string() + "' WITH (FORMAT csv, HEADER true)\n";
  } else if (kind == DriverKind::Mysql) {
    // The options as the export dialog names them; binary and BIT columns through variables.
    load = "LOAD DATA LOCAL INFILE '" + csv.string() + "' INTO TABLE " + b +
           " CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY "
           "'\\r\\n' IGNORE 1 LINES (id, label, @raw, doc, ratio, amount, @bits) SET raw = UNHEX(@raw), bits = "
           "CAST(@bits AS UNSIGNED);\n";
  } else {
    load = ".import --csv --skip 1 " + csv.string() + " " + b + "\n";
  }
  (void)client_output(server_, kind, sqlite_file, dir_.path(), load);
  const std::string before = client_output(server_, kind, sqlite_file, dir_.path(), of_table(t));
  const std::string after = client_output(server_, kind, sqlite_file, dir_.path(), of_table(b));
  // Two identical error messages or two empty outputs would also compare equal. Looking for a
  // known label proves that the fingerprint really read the rows.
  EXPECT_NE(before.find("plain"), std::string::npos) << before;
  EXPECT_EQ(after, before);
  run_sql({"DROP TABLE " + t, "DROP TABLE " + b});
}

// PostgreSQL columns of a "char" holding the zero byte (its text is empty), a backslash and
// bytes outside ASCII (the grid shows their Latin-1 characters, which the server would read
// back as the first byte of their UTF-8 form), of domains over an array and over a range, of
// an array of a domain over an enum, of the types these stand on, and of the types whose text
// is their value (jsonpath, the snapshots, refcursor, xml, network addresses, bit strings,
// text search, LSN, transaction and row ids, oid): psql restores each format to the same
// cells (the CSV file by \copy, the JSON file by json_populate_recordset, the SQL file as it
// is).
TEST_P(PostgresTableExport, DomainsOverArraysAndRangesAndTheZeroCharRestoreWithPsql) {
  OSTREL_REQUIRE_CONNECTION();
  const std::string sfx = suffix();
  table_ = "do ex" + sfx;
  const std::string t = q(table_);
  const std::string back = q(table_ + "b");
  const std::string mood = "mood" + sfx;
  // The values are finished SQL literals with their quotes, ready to be pasted into the INSERT;
  // there must be three for each column.
  struct Column {
    std::string name, type;
    std::vector<std::string> values;  // rows 1, 2 and 3
  };
  // Most columns give a typical value, an edge value and NULL. "hc" has a value in row 3 as well,
  // so that row is not entirely null apart from its id. The unsigned types use their largest
  // value, such as 18446744073709551615 for xid8, which neither a signed integer nor a double can
  // hold.
  const std::vector<Column> columns = {
      {"ch", "\"char\"", {"''", "'a'", "NULL"}},
      {"ia", "integer[]", {"'{1,2}'", "'{}'", "NULL"}},
      {"ir", "int4range", {"'[1,5)'", "'empty'", "NULL"}},
      {"dia", "dia" + sfx, {"'{3,NULL}'", "'{{1,2},{3,4}}'", "NULL"}},
      {"dir", "dir" + sfx, {"'[2,6)'", "'empty'", "NULL"}},
      {"dma", "dmood" + sfx + "[]", {"'{happy,\"so so\"}'", "'{}'", "NULL"}},
      {"me", "dmood" + sfx, {"'so so'", "'happy'", "NULL"}},
      {"hc", "\"char\"", {"'\\351'", "'\\'", "'\\200'"}},
      {"jp", "jsonpath", {"'$.a[*] ? (@ > 1)'", "'strict $.\"k y\"'", "NULL"}},
      {"ps", "pg_snapshot", {"'10:20:10,14,15'", "'10:10:'", "NULL"}},
      {"xs", "txid_snapshot", {"'10:20:10,14'", "'10:10:'", "NULL"}},
      {"rc", "refcursor", {"'my \"cur\", 1'", "''", "NULL"}},
      {"xm", "xml", {"'<a x=\"1\">t &amp; u</a>'", "'only, text'", "NULL"}},
      {"na", "inet", {"'192.0.2.1/24'", "'::1'", "NULL"}},
      {"cn", "cidr", {"'198.51.100.0/24'", "'2001:db8::/32'", "NULL"}},
      {"ma", "macaddr", {"'08:00:2b:01:02:03'", "'00:00:00:00:00:00'", "NULL"}},
      {"m8", "macaddr8", {"'08:00:2b:01:02:03:04:05'", "'ff:ff:ff:ff:ff:ff:ff:ff'", "NULL"}},
      {"bt", "bit(3)", {"'101'", "'000'", "NULL"}},
      {"vb", "varbit", {"'10110'", "''", "NULL"}},
      {"tv", "tsvector", {"'a fat:1A cat:2,3'", "''", "NULL"}},
      {"tq", "tsquery", {"'fat & (rat | !cat)'", "'x:*'", "NULL"}},
      {"ls", "pg_lsn", {"'16/B374D848'", "'0/0'", "NULL"}},
      {"x8", "xid8", {"'18446744073709551615'", "'0'", "NULL"}},
      {"xi", "xid", {"'4294967295'", "'3'", "NULL"}},
      {"ci", "cid", {"'7'", "'0'", "NULL"}},
      {"ti", "tid", {"'(0,1)'", "'(4294967295,65535)'", "NULL"}},
      {"oi", "oid", {"'4294967295'", "'0'", "NULL"}},
  };
  std::string ddl = "CREATE TABLE " + t + " (id integer PRIMARY KEY";
  std::string fingerprint = "SELECT string_agg(concat_ws('|', id";
  std::vector<std::string> rows(3);
  // One pass builds the table definition, the fingerprint and the three row tails, so their
  // columns cannot get out of step. Each part begins with a comma because the id comes first.
  for (const auto& c : columns) {
    ddl += ", " + c.name + " " + c.type;
    fingerprint += ", quote_nullable(" + c.name + "::text)";
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] += ", " + c.values[r];
  }
  fingerprint += "), ' / ' ORDER BY id) FROM ";
  std::string insert = "INSERT INTO " + t + " VALUES ";
  // Joins the row tails into one INSERT. The first tuple opens with "(", the others with ", (",
  // followed by the id r + 1: "(1, '', ...), (2, 'a', ...)".
  for (std::size_t r = 0; r < rows.size(); ++r) insert += (r ? ", (" : "(") + std::to_string(r + 1) + rows[r] + ")";
  // The enum has to exist before the domain over it, and the domains before the table. ddl still
  // lacks its closing parenthesis, which is added here.
  run_sql({"CREATE TYPE " + mood + " AS ENUM ('happy', 'so so')", "CREATE DOMAIN dmood" + sfx + " AS " + mood,
           "CREATE DOMAIN dia" + sfx + " AS integer[]", "CREATE DOMAIN dir" + sfx + " AS int4range", ddl + ")", insert,
           "CREATE TABLE " + back + " (LIKE " + t + ")"});
  const std::string before = client_output(server_, GetParam(), sqlite_file, dir_.path(), fingerprint + t);
  // Pins the start of row 1 in the server's own form, so that an empty fingerprint cannot pass.
  // The "char" in hc reads back as the octal text \351, whose backslash the quoting doubles, and
  // jsonpath is printed in its normalized spelling.
  EXPECT_NE(before.find("1|''|'{1,2}'|'[1,5)'|'{3,NULL}'|'[2,6)'|'{happy,\"so so\"}'|'so so'|E'\\\\351'|"
                        "'$.\"a\"[*]?(@ > 1)'|'10:20:10,14,15'"),
            std::string::npos)
      << before;
  auto svc = service();
  // The {} marks the place of the file path. For JSON, \set reads the whole file into a psql
  // variable, and :'doc' inserts it as a properly quoted literal. json_populate_recordset then
  // matches keys to columns by name, so the sorted key order in the file does no harm.
  const std::vector<std::pair<DatabaseExportFormat, std::string>> loads = {
      {DatabaseExportFormat::Csv, "\\copy " + back + " FROM '{}' WITH (FORMAT csv, HEADER true)\n"},
      {DatabaseExportFormat::Json, "\\set doc `cat '{}'`\nINSERT INTO " + back +
                                       " SELECT * FROM json_populate_recordset(NULL::" + back + ", :'doc');\n"}};
  for (const auto& [format, load] : loads) {
    const fs::path file = dir_ / (format == DatabaseExportFormat::Csv ? "types.csv" : "types.json");
    SCOPED_TRACE(file.filename().string());
    auto done = svc.export_table(input(format, DatabaseExportContent::Data, file.string()));
    ASSERT_TRUE(done) << done.error().message();
    // PostgreSQL text cannot contain a zero byte, and neither could the psql variable. The zero
    // "char" therefore has to leave the export as an empty text.
    EXPECT_EQ(read_file(file).find('\0'), std::string::npos);
    std::string sql = load;
    sql.replace(sql.find("{}"), 2, file.string());
    (void)client_output(server_, GetParam(), sqlite_file, dir_.path(), sql);
    EXPECT_EQ(client_output(server_, GetParam(), sqlite_file, dir_.path(), fingerprint + back), before);
    // Empties the copy, so the next format is judged by its own rows alone.
    run_sql({"DELETE FROM " + back});
  }
  ASSERT_NO_FATAL_FAILURE(export_drop_and_restore("types.sql"));
  EXPECT_EQ(read_file(dir_ / "types.sql").find('\0'), std::string::npos);
  EXPECT_EQ(client_output(server_, GetParam(), sqlite_file, dir_.path(), fingerprint + t), before);
  // Both tables go first, because a type in use cannot be dropped; the enum goes last, after the
  // domain that rests on it.
  run_sql({"DROP TABLE " + t, "DROP TABLE " + back, "DROP DOMAIN dia" + sfx, "DROP DOMAIN dir" + sfx,
           "DROP DOMAIN dmood" + sfx, "DROP TYPE " + mood});
}

// A restored SQL file takes new rows: the identity and serial counters stand past the
// largest restored value.
TEST_P(TableExport, RestoredSqlTakesNewRows) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "se q" + suffix();
  const DriverKind kind = GetParam();
  const std::string t = q(table_);
  if (kind == DriverKind::Postgres) {
    // The three columns cover the three kinds of counter: identity by default, serial and identity
    // always. Values given explicitly do not move a sequence, so after 10, 20 and 30 all three
    // still stand at 2. Column k accepts the 30 only with OVERRIDING SYSTEM VALUE.
    run_sql({"CREATE TABLE " + t +
                 " (id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, n bigserial, k integer GENERATED ALWAYS "
                 "AS IDENTITY, label text)",
             "INSERT INTO " + t + " (label) VALUES ('a'), ('b')",
             "INSERT INTO " + t + " (id, n, k, label) OVERRIDING SYSTEM VALUE VALUES (10, 20, 30, 'c')"});
  } else if (kind == DriverKind::Mysql) {
    run_sql({"CREATE TABLE " + t + " (id INT AUTO_INCREMENT PRIMARY KEY, label VARCHAR(10))",
             "INSERT INTO " + t + " (label) VALUES ('a'), ('b')",
             "INSERT INTO " + t + " (id, label) VALUES (10, 'c')"});
  } else {
    run_sql({"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT)",
             "INSERT INTO " + t + " (label) VALUES ('a'), ('b')",
             "INSERT INTO " + t + " (id, label) VALUES (10, 'c')"});
  }
  ASSERT_NO_FATAL_FAILURE(export_drop_and_restore("seq.sql"));
  run_sql({"INSERT INTO " + t + " (label) VALUES ('new')"});
  // The largest restored id is 10, so the next one is 11. On PostgreSQL a file that only inserted
  // the rows would leave the new counter at its start and give 1.
  EXPECT_EQ(first_text("SELECT id FROM " + t + " WHERE label = 'new'"), "11");
  if (kind == DriverKind::Postgres) {
    // The other two counters follow their own columns: 20 leads to 21 and 30 to 31. A single
    // shared position would fail here.
    EXPECT_EQ(first_text("SELECT n || ',' || k FROM " + t + " WHERE label = 'new'"), "21,31");
  }
  // An empty table gives a file without rows, which restores as well.
  run_sql({"DELETE FROM " + t});
  // The same path is used again, so this export also replaces an existing file.
  const auto dest = dir_ / "seq.sql";
  auto empty = service().export_table(input(DatabaseExportFormat::Sql, DatabaseExportContent::Data, dest.string()));
  ASSERT_TRUE(empty) << empty.error().message();
  // With data only and no rows there is nothing to write, neither an INSERT nor a sequence
  // statement, so the file is empty.
  EXPECT_EQ(empty->bytes_written, 0u);
  run_sql({"DROP TABLE " + t});
}

// JSON whose text is the value (PostgreSQL json, MariaDB JSON, SQLite text) is shown in the
// grid and written to every format as the server holds it: keys in their order, repeated
// keys kept; PostgreSQL jsonb stays in its compact form. MariaDB's JSON (a LONGTEXT with a
// JSON check) is JSON in JSON files, as PostgreSQL's json is.
TEST_P(TableExport, JsonTextIsKeptAsTheServerHoldsIt) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "js on" + suffix();
  const DriverKind kind = GetParam();
  const std::string t = q(table_);
  // The two spaces, the number 2.50 and the repeated key "n" would all be lost if the text were
  // parsed and written anew at some point on the way.
  const std::string doc = R"({"tier": "gold",  "n": [1, 2.50], "n": {"b": 1, "a": 2}})";
  const std::string type = kind == DriverKind::Postgres ? "json" : kind == DriverKind::Mysql ? "JSON" : "TEXT";
  std::vector<std::string> setup = {"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, doc " + type +
                                        (kind == DriverKind::Postgres ? ", docb jsonb)" : ")"),
                                    "INSERT INTO " + t + " (id, doc) VALUES (1, '" + doc + "')"};
  // The cast makes the server normalize the document: of the repeated keys only the last "n"
  // survives, which the jsonb expectations below rely on.
  if (kind == DriverKind::Postgres) setup.push_back("UPDATE " + t + " SET docb = doc::jsonb");
  run_sql(setup);

  auto shown = service().browse_table(browse_input(table_));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), 1u);
  // Compares the exact text, double space included, so the grid must not reformat it.
  EXPECT_EQ(shown->result.rows[0][1], doc);
  EXPECT_EQ(shown->result.columns[1].data_type, kind == DriverKind::Sqlite ? "TEXT" : "JSON");
  if (kind == DriverKind::Postgres) EXPECT_EQ(shown->result.rows[0][2], R"({"n":{"a":2,"b":1},"tier":"gold"})");

  const auto csv = dir_ / "doc.csv";
  const auto json = dir_ / "doc.json";
  const auto sql = dir_ / "doc.sql";
  auto svc = service();
  ASSERT_TRUE(svc.export_table(input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, csv.string())));
  ASSERT_TRUE(svc.export_table(input(DatabaseExportFormat::Json, DatabaseExportContent::Data, json.string())));
  ASSERT_TRUE(
      svc.export_table(input(DatabaseExportFormat::Sql, DatabaseExportContent::StructureAndData, sql.string())));
  std::string csv_field = "\"";
  // Builds the expected CSV field by the rule for quoted fields: each inner quote is doubled and
  // the whole is enclosed once.
  for (char c : doc) csv_field += c == '"' ? std::string("\"\"") : std::string(1, c);
  csv_field += "\"";
  EXPECT_NE(read_file(csv).find("\r\n1," + csv_field), std::string::npos) << read_file(csv);
  if (kind == DriverKind::Postgres) {
    // In JSON files the value is written without white space between its tokens.
    EXPECT_NE(
        read_file(json).find(
            R"({"doc":{"tier":"gold","n":[1,2.50],"n":{"b":1,"a":2}},"docb":{"n":{"a":2,"b":1},"tier":"gold"},"id":1})"),
        std::string::npos)
        << read_file(json);
  } else if (kind == DriverKind::Mysql) {
    // The row's own keys are sorted, "doc" before "id", while the document inside keeps its order
    // and both "n" entries.
    EXPECT_NE(read_file(json).find(R"({"doc":{"tier":"gold","n":[1,2.50],"n":{"b":1,"a":2}},"id":1})"),
              std::string::npos)
        << read_file(json);
  } else {
    // SQLite's TEXT is a text column: the text as a JSON string.
    std::string quoted;
    // The document arrives as one escaped JSON string. The same string writer produces the
    // expectation, so this checks that the text is unchanged and is not embedded as an object.
    core::json::write_string(quoted, doc);
    EXPECT_NE(read_file(json).find("\"doc\":" + quoted), std::string::npos) << read_file(json);
  }
  // The SQL file was written earlier, before the drop, and holds the structure as well, so it can
  // recreate the table here.
  run_sql({"DROP TABLE " + t});
  ASSERT_NO_FATAL_FAILURE(run_client(sql));
  EXPECT_EQ(
      first_text("SELECT CAST(doc AS " + std::string(kind == DriverKind::Mysql ? "CHAR" : "TEXT") + ") FROM " + t),
      doc);
  run_sql({"DROP TABLE " + t});
}

// A refused value at a late row: the existing destination keeps its bytes and no temporary
// file stays behind. Checks that come before any file is made are refused as well.
TEST_P(TableExport, FailuresLeaveTheDestinationAlone) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "exf" + suffix();
  const DriverKind kind = GetParam();
  if (kind == DriverKind::Postgres) {
    // Only row 2500 of 3000 holds a value that the export refuses; the others are NULL in that
    // column. The failure therefore comes when many rows have already been written.
    run_sql({"CREATE TABLE " + q(table_) + " (id int, span interval)", insert_series(q(table_), "id", 3000),
             "UPDATE " + q(table_) + " SET span = '1 day' WHERE id = 2500"});
  } else if (kind == DriverKind::Mysql) {
    run_sql({"CREATE TABLE " + q(table_) + " (id int, shape GEOMETRY)", insert_series(q(table_), "id", 3000),
             "UPDATE " + q(table_) + " SET shape = POINT(1, 2) WHERE id = 2500"});
  } else {
    run_sql({"CREATE TABLE " + q(table_) + " (id int)"});
  }
  const auto dest = dir_ / "keep.csv";
  // This content is the yardstick for the whole test: the refused exports below aim at this file,
  // and the end of the test expects to read "old" again.
  std::ofstream(dest) << "old";
  auto svc = service();
  if (kind != DriverKind::Sqlite) {
    auto in = input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, dest.string());
    auto r = svc.export_table(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "UNSUPPORTED_OPERATION") << r.error().message();
    EXPECT_NE(r.error().text().find(kind == DriverKind::Postgres ? "INTERVAL" : "GEOMETRY"), std::string::npos);
  }
  struct Refusal {
    DatabaseExportFormat format;
    DatabaseExportContent content;
    std::string dest, text;
  };
  // These requests fail on their own terms, before any row is read: a structure has no CSV form, a
  // relative path is refused, and an existing directory gets the same message as a relative path.
  const std::vector<Refusal> refusals = {
      {DatabaseExportFormat::Csv, DatabaseExportContent::Structure, dest.string(),
       "structure export requires SQL format"},
      {DatabaseExportFormat::Csv, DatabaseExportContent::Data, "relative.csv",
       "export destination must be an absolute file path"},
      {DatabaseExportFormat::Csv, DatabaseExportContent::Data, dir_.path().string(),
       "export destination must be an absolute file path"},
  };
  for (const auto& c : refusals) {
    auto r = svc.export_table(input(c.format, c.content, c.dest));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  if (kind == DriverKind::Sqlite) {
    run_sql({"CREATE VIEW " + q(table_ + "v") + " AS SELECT id FROM " + q(table_)});
    auto view = input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, dest.string());
    view.table_name = table_ + "v";
    auto v = svc.export_table(view);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "Only tables can be exported");
    // Paths from elsewhere also pass the local-path checks.
    auto templated = input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, (dir_ / "{{name}}.csv").string());
    // The Checked mode adds rules for the path itself. Here the braces in the file name lead to a
    // validation error, and no file of that name may appear.
    auto t = svc.export_table(templated, DatabaseService::ExportPathCheck::Checked);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), "VALIDATION_ERROR");
    EXPECT_FALSE(fs::exists(dir_ / "{{name}}.csv"));
    // Checked paths only ever make a new file: what stands at the path, a dangling link
    // included, stays as it was.
    fs::create_symlink(dir_ / "nowhere.csv", dir_ / "link.csv");
    // The loop covers a regular file and a link that points nowhere. A plain existence test
    // follows links and would take the second name for free, so the refusal has to consider the
    // link itself.
    for (const fs::path& taken : {dest, dir_ / "link.csv"}) {
      auto kept = svc.export_table(input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, taken.string()),
                                   DatabaseService::ExportPathCheck::Checked);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().text(), "export destination already exists");
    }
    // If the export had written through the link, its target would exist now.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.csv"));
    fs::remove(dir_ / "link.csv");
    auto fresh =
        svc.export_table(input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, (dir_ / "fresh.csv").string()),
                         DatabaseService::ExportPathCheck::Checked);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(fresh->path, (dir_ / "fresh.csv").string());
    fs::remove(dir_ / "fresh.csv");
    // Replacing the database file with its own export would destroy the source, so this path is
    // refused although it is absolute and names a file.
    auto r = svc.export_table(input(DatabaseExportFormat::Sql, DatabaseExportContent::Data, sqlite_file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "export destination is the source database");
    auto missing = svc.export_table(
        input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, (dir_ / "no" / "x.csv").string()));
    ASSERT_FALSE(missing);
    // The parent folder "no" does not exist and is not created, which shows as an I/O error and
    // not as a validation error.
    EXPECT_EQ(missing.error().code(), "IO_ERROR");

    // A folder made at the destination once the old file is moved aside: neither the export
    // nor the old file can take the name back. The old file is kept under its working name and
    // the failure names it; the person's file is never removed.
    const fs::path contested = dir_ / "contested.csv";
    // The flag ends the thread below, which keeps trying to make a folder at the contested path.
    // mkdir succeeds only while the name is free, so the folder can appear just in the moment when
    // the export has moved the old file away.
    std::atomic<bool> stop{false};
    std::thread folder_maker([&] {
      while (!stop.load(std::memory_order_relaxed)) (void)::mkdir(contested.c_str(), 0700);
    });
    int kept = 0;
    // The collision depends on timing, so the export is repeated up to 1000 times and stops once
    // it has happened twice. The number in the content tells each round's file from the earlier
    // ones.
    for (int i = 0; i < 1000 && kept < 2; ++i) {
      const std::string old = "old " + std::to_string(i);
      std::ofstream(dir_ / "staging") << old;
      // Puts the old file in place in one step, against the running thread. RENAME_NOREPLACE fails
      // while a folder holds the name; the folder is then removed and the rename tried again until
      // it wins.
      while (::renameat2(AT_FDCWD, (dir_ / "staging").c_str(), AT_FDCWD, contested.c_str(), RENAME_NOREPLACE) != 0)
        (void)::rmdir(contested.c_str());
      auto r = svc.export_table(input(DatabaseExportFormat::Csv, DatabaseExportContent::Data, contested.string()));
      std::error_code ec;
      // Three outcomes are allowed: the export replaced the file, the old file was kept under a
      // name that the error gives, or the old file is back in its place. In none of them may its
      // content be lost.
      if (r) {
        EXPECT_NE(read_file(contested), old);
      } else if (const auto at = r.error().text().find(" is kept as "); at != std::string::npos) {
        // The marker " is kept as " is 12 characters long, and the rest of the message after it is
        // the path.
        const fs::path aside = r.error().text().substr(at + 12);
        EXPECT_EQ(aside.parent_path(), dir_.path());
        EXPECT_EQ(read_file(aside), old);
        fs::remove(aside, ec);
        ++kept;
      } else {
        EXPECT_EQ(read_file(contested), old) << r.error().text();
      }
      // Clears a file left by this round. symlink_status looks at the entry itself, and a folder
      // is left for the rmdir in the next round.
      if (fs::is_regular_file(fs::symlink_status(contested, ec))) fs::remove(contested, ec);
    }
    // The flag must be set before the join, as the thread would otherwise loop forever.
    stop = true;
    folder_maker.join();
    // Without at least one collision the loop would have proved nothing about the kept file.
    EXPECT_GT(kept, 0);
    std::error_code ec;
    // With the thread gone, whatever it left at the path can be removed for good; if nothing is
    // there, that is fine as well.
    fs::remove(contested, ec);
  }
  // Runs for each driver after all the refusals: the old bytes are still there, and no file with
  // the export's working prefix remains in the directory.
  EXPECT_EQ(read_file(dest), "old");
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ostrel-export-")) << entry.path();
  }
  run_sql({"DROP TABLE " + q(table_)});
}

// Each TEST_P of TableExport runs once for each driver, under a readable suffix such as Sqlite.
// ::testing is GoogleTest, while plain testing is the nested namespace of the project's own
// fixtures.
INSTANTIATE_TEST_SUITE_P(Drivers, TableExport,
                         ::testing::Values(DriverKind::Sqlite, DriverKind::Postgres, DriverKind::Mysql),
                         testing::driver_test_name);
// The derived class is a suite of its own: it shares the helpers, but the tests of TableExport do
// not run again for it.
INSTANTIATE_TEST_SUITE_P(Drivers, PostgresTableExport, ::testing::Values(DriverKind::Postgres),
                         testing::driver_test_name);

}  // namespace
}  // namespace ostrel::db
