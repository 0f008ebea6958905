// Table browsing and single-row edits through DatabaseService on SQLite files and the
// loopback PostgreSQL and MariaDB servers: totals equal COUNT(*), paging visits every row
// once, filters travel only as bound patterns, and an edit whose row changed meanwhile is a
// conflict that changes nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrel/db/row_edit.hpp"
#include "table_data_fixture.hpp"

namespace ostrel::db {
namespace {

using testing::suffix;

// Runs once per driver, chosen by GetParam(). SetUp() leaves the table to make_table(), so a test
// has to call that before it uses input() or table_.
class Browse : public testing::TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    if (HasFatalFailure()) return;
  }

  // "br t"x<suffix>" with the ids 1 ... 10000, a text that names its id and a marked row.
  void make_table() {
    // The space and the double quote make any statement that pastes this name without q() fail, so
    // quoting is exercised by each query below.
    table_ = "br t\"x" + suffix();
    // MySQL reads || as a logical OR by default, so the text is built there with CONCAT; the other
    // two drivers join with ||.
    const bool my = GetParam() == DriverKind::Mysql;
    // The order matters: the ids must exist before the names are derived from them, and the marked
    // row 7777 comes last because the update of all rows would overwrite it.
    run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, " + q("na me") + " VARCHAR(80), " +
                 (my ? "score DOUBLE" : "score REAL") + ")",
             insert_series(q(table_), "id", 10000),
             "UPDATE " + q(table_) + " SET " + q("na me") + " = " +
                 (my ? "CONCAT('n', id)" : "'n' || CAST(id AS VARCHAR(10))"),
             "UPDATE " + q(table_) + " SET " + q("na me") + " = 'O''Brien; DROP TABLE x; --' WHERE id = 7777"});
  }

  // Builds a new input on each call, so a limit, filter or sort set for one case does not leak
  // into the next.
  DatabaseBrowseInput input() const { return browse_input(table_); }

  // The raw name, without quotes. Statements written by the tests pass it through q(), while
  // service inputs carry it as it is.
  std::string table_;
};

TEST_P(Browse, TotalsPagesFiltersAndSorting) {
  OSTREL_REQUIRE_CONNECTION();
  // A fatal assertion inside a helper returns from that helper alone, so the wrapper is needed to
  // stop the test when the table could not be built.
  ASSERT_NO_FATAL_FAILURE(make_table());
  auto svc = service();

  // Counted totals agree with COUNT(*).
  auto counted = svc.browse_table(input());
  ASSERT_TRUE(counted) << counted.error().message();
  // first_text() yields text, so the number is turned into text for the comparison.
  EXPECT_EQ(std::to_string(counted->total_rows), first_text("SELECT COUNT(*) FROM " + q(table_)));
  EXPECT_TRUE(counted->total_rows_exact);
  EXPECT_TRUE(counted->has_more);
  EXPECT_EQ(counted->result.rows.size(), 100u);
  // When the total is counted by its own query, the page asks for exactly the 100 rows it shows.
  // Without the total it asks for 101, as the page cases below check.
  EXPECT_TRUE(counted->sql.ends_with(" LIMIT 100 OFFSET 0")) << counted->sql;
  ASSERT_EQ(counted->result.columns.size(), 3u);
  EXPECT_EQ(counted->result.columns[1].name, "na me");

  // Paging by 1000 in id order visits every row exactly once.
  std::set<std::string> seen;
  std::size_t visited = 0;
  // has_more ends the loop, not a row count. The last full page starts at offset 9000 and holds
  // the rows 9001 to 10000; nothing follows it, so has_more is false after ten pages.
  for (std::uint32_t offset = 0;; offset += 1000) {
    auto in = input();
    in.limit = 5000;  // clamped to 1000
    in.offset = offset;
    // The spaces check that the column name is trimmed. The sort itself is needed too: without a
    // fixed order a database may return rows differently for each offset, and pages could overlap
    // or leave gaps.
    in.order_by = " id ";
    in.include_total = false;
    auto page = svc.browse_table(in);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->limit, 1000u);
    for (const auto& row : page->result.rows) {
      // The key column holds no NULL, so the cell can be dereferenced without a check.
      seen.insert(*row[0]);
      ++visited;
    }
    if (!page->has_more) break;
    // Ends the test if has_more never turns false; otherwise such an error would keep the loop
    // running.
    ASSERT_LT(offset, 20000u);
  }
  // The two counts work together: a row returned twice raises visited but not seen, and a skipped
  // row lowers both.
  EXPECT_EQ(visited, 10000u);
  EXPECT_EQ(seen.size(), 10000u);

  struct PageCase {
    std::uint32_t offset;
    std::size_t rows;
    bool more;
    std::uint64_t total;
    bool exact;
  };
  // Without a counted total the service fetches one row more than the page. At offset 0 it gets
  // 101, shows 100 and can only say at least 101 rows. At 9950 it gets 50, which proves 9950 + 50
  // = 10000 exactly. At 10100 it gets none, which proves nothing about the count, so the total is
  // 0 and not exact.
  for (const auto& c :
       std::vector<PageCase>{{0, 100, true, 101, false}, {9950, 50, false, 10000, true}, {10100, 0, false, 0, false}}) {
    auto in = input();
    in.offset = c.offset;
    in.include_total = false;
    auto page = svc.browse_table(in);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->result.rows.size(), c.rows) << c.offset;
    EXPECT_EQ(page->has_more, c.more) << c.offset;
    EXPECT_EQ(page->total_rows, c.total) << c.offset;
    EXPECT_EQ(page->total_rows_exact, c.exact) << c.offset;
    // The SQL text shows the extra row: 101 for a page of 100.
    EXPECT_TRUE(page->sql.ends_with(" LIMIT 101 OFFSET " + std::to_string(c.offset))) << page->sql;
    EXPECT_EQ(page->result.columns.size(), 3u);  // also for the empty page
  }

  // The filter is a bound pattern over every column; its quote and semicolon are data.
  struct FilterCase {
    std::string filter;
    std::uint64_t total;
  };
  // The first filter matches the marked row once its outer spaces are trimmed. "n999" is found in
  // n999 and n9990 to n9999, 11 rows. In "n999_" the underscore stands for one character, so n999
  // itself drops out and 10 remain. A filter of spaces counts as no filter.
  for (const auto& c : std::vector<FilterCase>{{"  O'Brien; DROP  ", 1}, {"n999", 11}, {"n999_", 10}, {"   ", 10000}}) {
    auto in = input();
    in.filter = c.filter;
    in.order_by = "id";
    in.order_descending = true;
    auto page = svc.browse_table(in);
    ASSERT_TRUE(page) << c.filter << ": " << page.error().message();
    EXPECT_EQ(page->total_rows, c.total) << c.filter;
    // A filter pasted into the statement would leave its text in the reported SQL; a bound one
    // does not.
    EXPECT_EQ(page->sql.find("Brien"), std::string::npos);
  }
  // Had the DROP inside the filter or the stored name been run as SQL, this count would fail or
  // differ.
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_)), "10000");

  auto in = input();
  in.order_by = "id";
  in.order_descending = true;
  // A limit of 0 is raised to 1, the lower end of the range whose upper end of 1000 the paging
  // loop checks. With the descending sort that one row must be the highest id.
  in.limit = 0;
  auto last = svc.browse_table(in);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->result.rows.size(), 1u);
  EXPECT_EQ(last->result.rows[0][0], "10000");

  struct ErrorCase {
    std::string table, order_by, code, text;
  };
  const std::string missing = GetParam() == DriverKind::Sqlite ? "nope" : "";
  // The column is named id, so "ID" shows that sort columns are matched with their exact case for
  // each driver, even where the server itself would accept either case.
  for (const auto& c : std::vector<ErrorCase>{
           {table_, "ID", "VALIDATION_ERROR", "unknown sort column: ID"},
           {" ", "", "VALIDATION_ERROR", "table name cannot be empty"},
           {"no such table", "", "NOT_FOUND", ""},
       }) {
    auto bad = input();
    bad.table_name = c.table;
    // Cases without a sort column keep the setting that input() delivers.
    if (!c.order_by.empty()) bad.order_by = c.order_by;
    auto r = svc.browse_table(bad);
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    // Cases without a text compare the error code alone, because the message for a table that does
    // not exist is left open here.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  run_sql({"DROP TABLE " + q(table_)});
}

INSTANTIATE_TEST_SUITE_P(Drivers, Browse,
                         ::testing::Values(DriverKind::Sqlite, DriverKind::Postgres, DriverKind::Mysql),
                         testing::driver_test_name);

// ---------------------------------------------------------------- row edits

class RowEdit : public testing::TableDataTest {
 protected:
  // Makes a confirmed edit with no cells; the caller adds values, primary_key and original_values
  // as the operation needs. table_ must be set first. The spaces around the table name mean that
  // each edit also relies on the name being trimmed.
  DatabaseRowMutationInput edit(std::string operation) const {
    DatabaseRowMutationInput in;
    in.workspace_id = "ws";
    in.connection_id = "c";
    in.table_name = " " + table_ + " ";
    in.operation = std::move(operation);
    // Without the confirmation an edit is answered with CONFIRMATION_REQUIRED before the checks
    // the tests are after.
    in.confirm_mutation = true;
    return in;
  }
  // An empty optional becomes an explicit NULL, which stays distinct from an empty text. The third
  // mode, Default, is not reachable from here and is written out where a test needs it. Braces
  // evaluate from left to right, so the mode is settled before value is moved.
  static DatabaseCellValue cell(std::string column, std::optional<std::string> value) {
    return {std::move(column), value ? DatabaseCellValueMode::Value : DatabaseCellValueMode::Null, std::move(value)};
  }
  // The cells of a browsed row but its first (the key) as the grid shows them: an edit's
  // original values.
  template <class Browsed>
  static std::vector<DatabaseCellValue> shown_cells(const Browsed& shown, std::size_t row = 0) {
    // The result is shifted by one against the row: entry 0 is column 1, which is "na me" in the
    // tables used here. Tests that replace originals[0] rely on this.
    std::vector<DatabaseCellValue> cells;
    for (std::size_t i = 1; i < shown.result.columns.size(); ++i) {
      cells.push_back(cell(shown.result.columns[i].name, shown.result.rows[row][i]));
    }
    return cells;
  }
  // Reads past the service with plain SQL, so an edit is checked against what the database holds
  // and not against what the service reports. An empty optional becomes "<null>", which keeps the
  // comparisons on plain strings.
  std::string row_text(int id) {
    return first_text("SELECT " + q("na me") + " FROM " + q(table_) + " WHERE id = " + std::to_string(id))
        .value_or("<null>");
  }
  std::string table_;
};

// One row passes through its whole life, and each step starts from the state the step before left:
// inserted as Ann, renamed to Bea, kept as Bea through all refusals, then deleted. Reordering the
// steps breaks the original values they send.
TEST_P(RowEdit, InsertUpdateDeleteAndConflicts) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "ed it\"" + suffix();
  run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, " + q("na me") + " VARCHAR(40), n INTEGER)"});
  auto svc = service();

  // The padding and the capitals check that the operation name is trimmed and matched without
  // regard to case.
  auto ins = edit(" INSERT ");
  // The quotes, the semicolon and the comment dashes would end or change a statement that pasted
  // the value in.
  ins.values = {cell("id", "1"), cell("na me", "Ann ' \"; --"), cell("n", std::nullopt)};
  auto inserted = svc.mutate_table_row(ins);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(inserted->affected_rows, 1u);
  EXPECT_EQ(inserted->sql.find("Ann"), std::string::npos);
  if (GetParam() == DriverKind::Postgres) {
    // id is the first value and so the first parameter. It is declared as text and then cast to
    // the column type, which lets the server parse the same text the grid works with.
    EXPECT_NE(inserted->sql.find("($1::text::integer)"), std::string::npos) << inserted->sql;
  }
  EXPECT_EQ(row_text(1), "Ann ' \"; --");

  // Update with the original values as last seen; a NULL original matches the NULL.
  auto upd = edit("update");
  upd.values = {cell("na me", "Bea")};
  upd.primary_key = {cell("id", "1")};
  // The NULL cell needs a comparison that treats two NULLs as equal; a plain n = NULL is never
  // true and would turn this update into a conflict.
  upd.original_values = {cell("na me", "Ann ' \"; --"), cell("n", std::nullopt)};
  auto updated = svc.mutate_table_row(upd);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(row_text(1), "Bea");

  // The same edit again: the original values are stale now, nothing changes.
  upd.values = {cell("na me", "Cid")};
  auto stale = svc.mutate_table_row(upd);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), "ROW_CONFLICT");
  EXPECT_EQ(stale.error().text(), "expected to affect exactly one row, affected 0; reload the table before retrying");
  EXPECT_EQ(row_text(1), "Bea");

  struct Refusal {
    std::string operation;
    std::vector<DatabaseCellValue> values, key;
    std::string code, text;
  };
  // Each entry expects one particular message, so the order of the checks counts: "upsert" has
  // neither values nor a key and is still refused for its operation. "N" against the column n
  // shows that column names are matched with their exact case. DEFAULT is refused in the values of
  // an update.
  const std::vector<Refusal> refusals = {
      {"upsert", {}, {}, "VALIDATION_ERROR", "unsupported row operation: upsert"},
      {"update", {}, {cell("id", "1")}, "VALIDATION_ERROR", "update requires at least one column value"},
      {"update",
       {cell("n", "1"), cell("n", "2")},
       {cell("id", "1")},
       "VALIDATION_ERROR",
       "values contains an empty or duplicate column"},
      {"update", {cell("N", "1")}, {cell("id", "1")}, "VALIDATION_ERROR", "unknown table column: N"},
      {"delete", {}, {cell("n", "1")}, "VALIDATION_ERROR", "primary key columns do not match the table primary key"},
      {"update",
       {{"n", DatabaseCellValueMode::Default, std::nullopt}},
       {cell("id", "1")},
       "VALIDATION_ERROR",
       "DEFAULT is not valid in values"},
  };
  for (const auto& r : refusals) {
    auto in = edit(r.operation);
    in.values = r.values;
    in.primary_key = r.key;
    auto out = svc.mutate_table_row(in);
    ASSERT_FALSE(out) << r.text;
    EXPECT_EQ(out.error().code(), r.code);
    EXPECT_EQ(out.error().text(), r.text);
  }
  // This delete has no key either, so the expected code also shows that the confirmation is
  // checked before the key columns.
  auto unconfirmed = edit("delete");
  unconfirmed.confirm_mutation = false;
  auto refused = svc.mutate_table_row(unconfirmed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "CONFIRMATION_REQUIRED");

  auto del = edit("delete");
  del.primary_key = {cell("id", "1")};
  // Original values may cover just some of the columns: n is left out here and the delete still
  // goes through.
  del.original_values = {cell("na me", "Bea")};
  auto deleted = svc.mutate_table_row(del);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_)), "0");
  run_sql({"DROP TABLE " + q(table_)});
}

// The original values are the row exactly as the grid shows it (binary cells as "<binary N
// bytes>", jsonb compacted): every column type matches its own row, a cell set to the value
// it already holds is still the one row edited, and a stale value is still a conflict.
TEST_P(RowEdit, TheRowAsShownMatchesWhateverItsTypes) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "ty pes" + suffix();
  std::string columns;
  std::string row;
  // columns and row are pasted into one CREATE and one INSERT, so their entries must stay in the
  // same order. No value may be NULL, as the stale loop below dereferences each original.
  switch (GetParam()) {
    case DriverKind::Sqlite:
      columns = "loose, blob_col BLOB, num NUMERIC";
      row = "42, x'00010203', 2.5";
      break;
    case DriverKind::Postgres:
      // json, xml and point have no = operator in PostgreSQL, and = on box compares areas, so a
      // plain comparison would either raise an error or match the wrong boxes.
      columns = "j json, jb jsonb, js json[], x xml, p point, bx box, by bytea";
      // json keeps its input as written, so the uneven spacing and the key order of this text are
      // part of the stored value.
      row = R"('{"b": [1, 2],  "a": 1}', '{"k": true}', ARRAY['{"z": 0}']::json[], '<a>1</a>', '(1,2)', )"
            R"('((0,0),(1,1))', '\x00010203')";
      break;
    case DriverKind::Mysql:
      columns = "vb VARBINARY(8), bl BLOB, d DOUBLE";
      row = "0x00010203, 0x0506, 0.1";
      break;
  }
  run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, " + q("na me") + " VARCHAR(40), " + columns + ")",
           "INSERT INTO " + q(table_) + " VALUES (1, 'same', " + row + ")"});
  auto svc = service();
  auto shown = svc.browse_table(browse_input(table_));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), 1u);
  std::vector<DatabaseCellValue> originals = shown_cells(*shown);

  auto upd = edit("update");
  upd.primary_key = {cell("id", "1")};
  upd.original_values = originals;
  // MySQL by default counts changed rows and not matched ones, so writing "same" over "same" would
  // report 0 and look like a conflict unless matched rows are counted.
  upd.values = {cell("na me", "same")};
  auto unchanged = svc.mutate_table_row(upd);
  ASSERT_TRUE(unchanged) << unchanged.error().message() << "\n" << upd.original_values.size();
  EXPECT_EQ(unchanged->affected_rows, 1u);

  // The originals are still current, because the update before wrote the value the row already
  // had.
  upd.values = {cell("na me", "changed")};
  auto changed = svc.mutate_table_row(upd);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(row_text(1), "changed");

  // Every column still decides: one stale cell, whichever, and nothing changes.
  for (std::size_t i = 1; i < originals.size(); ++i) {
    SCOPED_TRACE(originals[i].column);
    auto stale = edit("update");
    stale.primary_key = {cell("id", "1")};
    stale.original_values = originals;
    // The row is named "changed" by now. Without this line the name would cause the conflict in
    // each pass, and column i would prove nothing.
    stale.original_values[0] = cell("na me", "changed");
    const std::string& seen = *originals[i].value;
    // Gives each cell a different text of a similar form: another size for a binary cell, another
    // object for a text that starts with a brace, and "7" for the rest. "7" is not a valid point,
    // and still a conflict is expected, so an original that does not parse must fail to match and
    // not raise a server error.
    stale.original_values[i].value = seen.starts_with("<binary ") ? "<binary 99 bytes>"
                                     : seen.starts_with("{")      ? std::string(R"({"other":1})")
                                                                  : std::string("7");
    stale.values = {cell("na me", "never")};
    auto refused = svc.mutate_table_row(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "ROW_CONFLICT") << refused.error().message();
  }
  EXPECT_EQ(row_text(1), "changed");
  run_sql({"DROP TABLE " + q(table_)});
}

// Numbers of every numeric type, single-precision and double floats at the edges of their
// range included, match the row they are shown in; an update also writes a BIT column as
// the number shown, and a value one step away is still a conflict.
TEST_P(RowEdit, NumbersMatchTheRowTheyAreShownIn) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "nu m" + suffix();
  std::string columns;
  std::vector<std::string> rows;
  // The values sit where a detour through another type loses something: 0.30000000000000004 needs
  // 17 digits, 5e-324 is the smallest double above zero, 9223372036854775807 has no exact double,
  // and the numeric value of 29 digits exceeds what a double can hold.
  switch (GetParam()) {
    case DriverKind::Sqlite:
      columns = "r REAL, n NUMERIC, i INTEGER, loose";
      rows = {"0.1, 0.1, 0.5, 0.30000000000000004", "-7.943982494007309e-305, 2.260904845047128e-275, 1, 5e-324",
              "1.7976931348623157e308, -9.32196486452814e-307, -3, 2.2250738585072014e-308"};
      break;
    case DriverKind::Postgres:
      columns = "r real, d double precision, s smallint, b bigint, n numeric(30,9)";
      rows = {"0.1, 0.1, -1, 9223372036854775807, 12345678901234567890.123456789",
              "3.4028235e38, 5e-324, 32767, -9223372036854775808, -0.000000001",
              "1.17549435e-38, 0.30000000000000004, 0, 0, 0"};
      break;
    case DriverKind::Mysql:
      // A FLOAT is widened to double when compared, so 0.1 stored in f is not equal to the literal
      // 0.1. FLOAT cannot hold 16777217 either and stores 16777216, so the original has to be
      // matched as the stored number, not as the inserted one.
      columns = "f FLOAT, fu FLOAT UNSIGNED, fm FLOAT(7,4), d DOUBLE, ti TINYINT, si SMALLINT, mi MEDIUMINT, ii INT, "
                "bi BIGINT, bu BIGINT UNSIGNED, dc DECIMAL(30,9), bt BIT(8), bo BOOLEAN";
      rows = {"0.1, 0.1, 0.1, 0.1, -128, -32768, -8388608, -2147483648, -9223372036854775808, 18446744073709551615, "
              "12345678901234567890.123456789, b'101', TRUE",
              "3.4028234e38, 1.17549435e-38, 123.4567, 5e-324, 127, 32767, 8388607, 2147483647, 9223372036854775807, "
              "0, -0.000000001, b'11111111', FALSE",
              "-1.1754944e-38, 16777217, -0.0001, 1.7976931348623157e308, 0, 0, 0, 0, 0, 1, 0, b'0', NULL",
              // The largest floats, shown as "340282350000000000000000000000000000000".
              "-3.4028234663852886e38, 3.4028234663852886e38, 0, 0, 0, 0, 0, 0, 0, 0, 0, b'1', TRUE"};
      break;
  }
  std::vector<std::string> statements = {"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, " + q("na me") +
                                         " VARCHAR(40), " + columns + ")"};
  // Ids follow the list, so rows[0] becomes id 1. The sort by id below keeps that link, and the
  // MySQL part depends on it when it takes page row 3 for id 4.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    statements.push_back("INSERT INTO " + q(table_) + " VALUES (" + std::to_string(i + 1) + ", 'same', " + rows[i] +
                         ")");
  }
  run_sql(statements);
  auto svc = service();
  DatabaseBrowseInput browse = browse_input(table_);
  browse.order_by = "id";
  auto shown = svc.browse_table(browse);
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = shown->result.rows[r];
    SCOPED_TRACE(*row[0]);
    std::vector<DatabaseCellValue> originals;
    for (std::size_t i = 1; i < shown->result.columns.size(); ++i) {
      originals.push_back(cell(shown->result.columns[i].name, row[i]));
    }
    auto upd = edit("update");
    upd.primary_key = {cell("id", *row[0])};
    upd.original_values = originals;
    upd.values = {cell("na me", "edited")};
    auto edited = svc.mutate_table_row(upd);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(row_text(std::stoi(*row[0])), "edited");

    // A stale number in any column is a conflict.
    for (std::size_t i = 1; i < originals.size(); ++i) {
      // A NULL has no text to replace, and dereferencing it would be undefined. This concerns bo
      // in the third MySQL row.
      if (!originals[i].value) continue;
      SCOPED_TRACE(originals[i].column);
      // The copy keeps the key and the originals of the update that just succeeded; the name is
      // then brought up to date so that column i is the one cell that differs.
      auto stale = upd;
      stale.original_values[0] = cell("na me", "edited");
      // "7" parses in all the numeric types used here, so the refusal comes from the comparison. A
      // cell that shows 7 gets "6" instead, since "7" would match it.
      stale.original_values[i].value = *originals[i].value == "7" ? "6" : "7";
      stale.values = {cell("na me", "never")};
      auto refused = svc.mutate_table_row(stale);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), "ROW_CONFLICT") << refused.error().message();
    }
  }
  if (GetParam() == DriverKind::Mysql) {
    // No original values are sent, so the key alone selects the row. Its bt was b'0' before.
    auto bits = edit("update");
    bits.primary_key = {cell("id", "3")};
    // The number 5 must be stored as b'101'. Given as a character string, MySQL would take the
    // byte of the digit "5", which is 53.
    bits.values = {cell("bt", "5")};
    auto written = svc.mutate_table_row(bits);
    ASSERT_TRUE(written) << written.error().message();
    // Adding 0 makes MySQL return the BIT value as a number and not as raw bytes.
    EXPECT_EQ(first_text("SELECT bt + 0 FROM " + q(table_) + " WHERE id = 3"), "5");

    // The largest floats written back as they are shown stay the largest floats.
    const auto& top = shown->result.rows[3];
    auto same = edit("update");
    same.primary_key = {cell("id", "4")};
    // Page columns 0 and 1 are id and "na me", so f is column 2 and fu is column 3.
    same.values = {cell("f", top[2]), cell("fu", top[3])};
    auto kept = svc.mutate_table_row(same);
    ASSERT_TRUE(kept) << kept.error().message();
    // Widening a float to double is exact, so comparing with the largest float written in full as
    // a double tells whether the stored value moved.
    EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_) +
                         " WHERE id = 4 AND f = -3.4028234663852886e38 AND fu = 3.4028234663852886e38"),
              "1");
  }
  run_sql({"DROP TABLE " + q(table_)});
}

INSTANTIATE_TEST_SUITE_P(Drivers, RowEdit,
                         ::testing::Values(DriverKind::Sqlite, DriverKind::Postgres, DriverKind::Mysql),
                         testing::driver_test_name);

// SQLite lets primary-key columns hold NULLs: a delete by a NULL key matches two rows, is
// reported as a conflict and rolled back, so both rows stay.
class SqliteRowEdit : public RowEdit {};

// The number of affected rows is known only after the delete has run. The test therefore checks
// two things: that 2 is refused just like 0, and that the work already done is undone.
TEST_P(SqliteRowEdit, TwoMatchingRowsAreRolledBack) {
  OSTREL_REQUIRE_CONNECTION();
  // edit() takes its table from table_, so this must be the same name as in the statements below.
  table_ = "loose";
  // A unique index in SQLite treats NULLs as different from each other, which is why both rows are
  // accepted under the primary key.
  run_sql({"CREATE TABLE loose (code TEXT PRIMARY KEY, " + q("na me") + " TEXT)",
           "INSERT INTO loose VALUES (NULL, 'a'), (NULL, 'a')"});
  auto del = edit("delete");
  del.primary_key = {cell("code", std::nullopt)};
  auto out = service().mutate_table_row(del);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "ROW_CONFLICT");
  EXPECT_EQ(out.error().text(), "expected to affect exactly one row, affected 2; reload the table before retrying");
  // Both rows had matched the delete, so finding 2 here shows that the transaction was rolled back
  // before the error was returned.
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM loose"), "2");
}

// An infinity the grid shows as "inf" or "-inf" edits back to that infinity in every column
// that takes numbers from texts, inserted or updated; a column of no declared type keeps
// the text it is given, as SQLite does.
TEST_P(SqliteRowEdit, InfinitiesEditBackToTheValuesShown) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "in f" + suffix();
  // 9e999 is beyond the range of a double, and SQLite reads it as infinity. NUMERIC and INTEGER
  // columns keep it as a REAL because no integer can represent it. The texts 'inf' in t and loose
  // look the same in the grid but are stored as text.
  run_sql({"CREATE TABLE " + q(table_) + " (id INTEGER PRIMARY KEY, " + q("na me") +
               " TEXT, r REAL, d DOUBLE PRECISION, n NUMERIC, i INTEGER, t TEXT, loose)",
           "INSERT INTO " + q(table_) + " VALUES (1, 'a', 9e999, -9e999, 9e999, -9e999, 'inf', 'inf')"});
  auto svc = service();
  auto shown = svc.browse_table(browse_input(table_));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), 1u);
  const auto& row = shown->result.rows[0];
  std::vector<DatabaseCellValue> originals;
  // Starts at 2 to leave out id and "na me", so the list can serve as original values, as new
  // values and, with an id added, as a whole insert.
  for (std::size_t i = 2; i < shown->result.columns.size(); ++i) {
    originals.push_back(cell(shown->result.columns[i].name, row[i]));
  }
  EXPECT_EQ(*row[2], "inf");
  EXPECT_EQ(*row[3], "-inf");
  // Storage classes are compared because the shown text cannot tell them apart. SQLite does not
  // turn the text 'inf' into a number by itself, so a text bound as it is would give "text" for r,
  // d, n and i.
  const std::string kinds = "SELECT typeof(r) || typeof(d) || typeof(n) || typeof(i) || typeof(t) || typeof(loose) "
                            "FROM " +
                            q(table_) + " WHERE id = ";
  auto upd = edit("update");
  upd.primary_key = {cell("id", "1")};
  upd.original_values = originals;
  // Writes each cell back with the very text it is shown as, which is what happens when a user
  // saves a row without changing it.
  upd.values = originals;
  ASSERT_TRUE(svc.mutate_table_row(upd));
  EXPECT_EQ(first_text(kinds + "1"), "realrealrealrealtexttext");
  // Checks the sign and the value, which typeof leaves open: a REAL column could hold a wrong
  // number and still say "real".
  EXPECT_EQ(first_text("SELECT r = 9e999 AND d = -9e999 AND n = 9e999 AND i = -9e999 FROM " + q(table_)), "1");

  auto ins = edit("insert");
  ins.values = originals;
  // The id comes last although it is the first column of the table, so the cells are matched by
  // name and not by position. "na me" is not given.
  ins.values.push_back(cell("id", "2"));
  ASSERT_TRUE(svc.mutate_table_row(ins));
  EXPECT_EQ(first_text(kinds + "2"), "realrealrealrealtexttext");
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_) +
                       " WHERE r = 9e999 AND d = -9e999 AND n = 9e999 AND "
                       "i = -9e999"),
            "2");
  run_sql({"DROP TABLE " + q(table_)});
}

// Every stored value of every column affinity, edited with the text the grid shows for it,
// keeps its storage class and its value: REAL 100000.0 (shown "100000") stays REAL in a
// column of no declared type, TEXT 'inf' (shown "inf") stays TEXT in a REAL column.
TEST_P(SqliteRowEdit, EveryValueEditedWithItsShownTextKeepsItsTypeAndValue) {
  OSTREL_REQUIRE_CONNECTION();
  const std::vector<std::string> affinities = {"", "BLOB", "REAL", "NUMERIC", "INTEGER", "TEXT"};
  // These are SQL literals, with inner quotes marking texts. Several look alike in the grid but
  // differ in storage, such as 100000.0, 100000 and '100000'. 9007199254740993 is 2^53 + 1 and
  // would become 9007199254740992 if it passed through a double, and '007' would lose its zeros if
  // it became a number.
  const std::vector<std::string> stored = {"100000.0",
                                           "9e999",
                                           "-9e999",
                                           "-0.0",
                                           "0.0",
                                           "0.1",
                                           "-1.5",
                                           "1e300",
                                           "2.5e-7",
                                           "5e-324",
                                           "9007199254740992.0",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9007199254740993",
                                           "100000",
                                           "0",
                                           "'inf'",
                                           "'-inf'",
                                           "'100000'",
                                           "'100000.0'",
                                           "'0.1'",
                                           "'007'",
                                           "'-0'",
                                           "' 5'",
                                           "'1e5'",
                                           "'abc'",
                                           "''"};
  auto svc = service();
  for (std::size_t a = 0; a < affinities.size(); ++a) {
    table_ = "af" + std::to_string(a) + suffix();
    const std::string t = q(table_);
    // The reference copy declares no type for v, so SQLite stores there what it is given without
    // converting it.
    const std::string kept = q(table_ + "_kept");
    run_sql({"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, v " + affinities[a] + ")",
             "CREATE TABLE " + kept + " (id INTEGER PRIMARY KEY, v)"});
    for (std::size_t i = 0; i < stored.size(); ++i) {
      run_sql({"INSERT INTO " + t + " VALUES (" + std::to_string(i + 1) + ", " + stored[i] + ")"});
    }
    // The copy is taken from the table and not from the literals, because the column may already
    // have converted them: '100000' in an INTEGER column is the integer 100000, and that is what
    // has to survive. It must be made before the first edit.
    run_sql({"INSERT INTO " + kept + " SELECT id, v FROM " + t});
    auto input = browse_input(table_);
    input.limit = 1000;
    auto shown = svc.browse_table(input);
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_EQ(shown->result.rows.size(), stored.size());
    for (const auto& row : shown->result.rows) {
      // None of the stored values is NULL, so both cells must have a text; the edit below
      // dereferences them.
      ASSERT_TRUE(row[0] && row[1]);
      const std::string place = "v " + affinities[a] + " id " + *row[0] + " shown " + *row[1];
      auto upd = edit("update");
      upd.primary_key = {cell("id", *row[0])};
      // The same text serves as the original and as the new value, so the row must first be found
      // by it and then end up unchanged.
      upd.original_values = {cell("v", row[1])};
      upd.values = {cell("v", row[1])};
      auto done = svc.mutate_table_row(upd);
      ASSERT_TRUE(done) << place << ": " << done.error().message();
      // The result has four fields, such as "real real 1 1". The types are compared separately
      // because SQLite treats 100000 and 100000.0 as equal, so IS alone would miss a change from
      // REAL to INTEGER. From here to the end of the body, stored and shown are query results that
      // hide the list and the page of the same names.
      const auto stored = first_text("SELECT typeof(a.v) || ' ' || typeof(k.v) || ' ' || (a.v IS k.v) || ' ' || "
                                     "(typeof(a.v) <> 'real' OR printf('%e', a.v) = printf('%e', k.v)) FROM " +
                                     t + " a JOIN " + kept + " k USING (id) WHERE id = " + *row[0]);
      // Builds the expected text from the copy: its type twice, then the two checks that must both
      // be 1.
      const auto shown =
          first_text("SELECT typeof(v) || ' ' || typeof(v) || ' 1 1' FROM " + kept + " WHERE id = " + *row[0]);
      EXPECT_EQ(stored, shown) << place;
    }
    run_sql({"DROP TABLE " + t, "DROP TABLE " + kept});
  }
}

// Runs the tests declared on SqliteRowEdit. Those of RowEdit are not repeated, because gtest ties
// a test to the suite it is declared on and not to its subclasses.
INSTANTIATE_TEST_SUITE_P(Drivers, SqliteRowEdit, ::testing::Values(DriverKind::Sqlite), testing::driver_test_name);

// PostgreSQL dates, timestamps and timestamptz before year 1 or after 9999 are shown as the
// server writes them, and a row holding them is edited and deleted by those texts.
class PostgresRowEdit : public RowEdit {};

TEST_P(PostgresRowEdit, DatesBeyondTheCommonYearsAreShownAndMatchedAsTheServerWritesThem) {
  OSTREL_REQUIRE_CONNECTION();
  table_ = "da tes" + suffix();
  // Row 1 lies before year 1 and row 2 after 9999, with the last date PostgreSQL accepts. Row 3
  // sits on the border: its d and ts are in year 1, but 00:30 at +01 is 23:30 UTC on the last day
  // of 1 BC, so tz falls before year 1 in UTC.
  run_sql({"CREATE TABLE " + q(table_) + " (id integer PRIMARY KEY, " + q("na me") +
               " text, d date, ts timestamp, tz timestamptz)",
           "INSERT INTO " + q(table_) +
               " VALUES (1, 'a', '0044-03-15 BC', '0044-03-15 03:04:05.5 BC', '0001-01-01 00:00:00+00 BC'), "
               "(2, 'b', '5874897-12-31', '10000-01-01 00:00:00', '10000-01-01 00:00:00+00'), "
               "(3, 'c', '0001-01-01', '0001-01-01 00:00:00', '0001-01-01 00:30:00+01')"});
  auto svc = service();
  DatabaseBrowseInput browse = browse_input(table_);
  // The checks below address rows by position, so the order has to be fixed by id.
  browse.order_by = "id";
  auto shown = svc.browse_table(browse);
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), 3u);
  EXPECT_EQ(shown->result.rows[0][2], std::optional<std::string>("0044-03-15 BC"));
  EXPECT_EQ(shown->result.rows[0][3], std::optional<std::string>("0044-03-15 03:04:05.5 BC"));
  EXPECT_EQ(shown->result.rows[1][2], std::optional<std::string>("5874897-12-31"));
  EXPECT_EQ(shown->result.rows[1][3], std::optional<std::string>("10000-01-01 00:00:00"));
  EXPECT_EQ(shown->result.rows[2][2], std::optional<std::string>("0001-01-01"));
  for (std::size_t r = 0; r < 3; ++r) {
    const auto& row = shown->result.rows[r];
    SCOPED_TRACE(*row[0]);
    // The server's own text of each cell, as it writes it in this session.
    for (std::size_t i = 2; i < 5; ++i) {
      if (r == 2 && i < 4) continue;  // year 1 AD keeps the common form
      // Compares with the text from the server and not with a constant, because the text of a
      // timestamptz depends on the time zone of the session.
      EXPECT_EQ(row[i], first_text("SELECT " + q(shown->result.columns[i].name) + "::text FROM " + q(table_) +
                                   " WHERE id = " + *row[0]));
    }
    std::vector<DatabaseCellValue> originals;
    for (std::size_t i = 1; i < row.size(); ++i) originals.push_back(cell(shown->result.columns[i].name, row[i]));
    auto upd = edit("update");
    upd.primary_key = {cell("id", *row[0])};
    upd.original_values = originals;
    // d is written back with its shown text, so a text such as "0044-03-15 BC" must also be
    // accepted as input. The delete below sends the same d again and would be a conflict if the
    // write had moved the date.
    upd.values = {cell("na me", "edited"), cell("d", row[2])};
    auto edited = svc.mutate_table_row(upd);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(row_text(std::stoi(*row[0])), "edited");
    auto del = edit("delete");
    del.primary_key = {cell("id", *row[0])};
    del.original_values = originals;
    // The update changed the name, so this one original must follow; the others still hold.
    del.original_values[0] = cell("na me", "edited");
    auto deleted = svc.mutate_table_row(del);
    ASSERT_TRUE(deleted) << deleted.error().message();
  }
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_)), "0");
  run_sql({"DROP TABLE " + q(table_)});
}

// Columns of domains (over an enum, over another domain, over a sized text), of arrays of
// enums and of an enum in a schema whose name needs quotes: a row holding them is matched as
// shown, updated, refused when a cell is stale, and deleted.
TEST_P(PostgresRowEdit, DomainsAndArraysOfEnumsAreMatchedAsShown) {
  OSTREL_REQUIRE_CONNECTION();
  // The suffix is taken once and shared, so the table, the types and the drops at the end all
  // refer to the same names.
  const std::string sfx = suffix();
  table_ = "do mains" + sfx;
  const std::string schema = q("Sch " + sfx);
  const std::string mood = "mood" + sfx;
  // Each object is created after those it builds on. The check bars 'sad' from dm and, through the
  // nested domain, from ddm, but not from ma, whose elements are of the plain enum.
  run_sql({"CREATE TYPE " + mood + " AS ENUM ('happy', 'sad', 'so so')",
           "CREATE DOMAIN dmood" + sfx + " AS " + mood + " CHECK (VALUE <> 'sad')",
           "CREATE DOMAIN ddmood" + sfx + " AS dmood" + sfx, "CREATE DOMAIN dshort" + sfx + " AS varchar(5)",
           "CREATE SCHEMA " + schema, "CREATE TYPE " + schema + "." + q("Mood Type") + " AS ENUM ('up', 'down')",
           "CREATE TABLE " + q(table_) + " (id integer PRIMARY KEY, " + q("na me") + " text, dm dmood" + sfx +
               ", ddm ddmood" + sfx + ", ds dshort" + sfx + ", ma " + mood + "[], qe " + schema + "." + q("Mood Type") +
               ", qa " + schema + "." + q("Mood Type") + "[])",
           "INSERT INTO " + q(table_) + " VALUES (1, 'a', 'happy', 'so so', 'abc', ARRAY['happy', 'so so']::" + mood +
               "[], 'up', ARRAY['down']::" + schema + "." + q("Mood Type") + "[])"});
  auto svc = service();
  auto shown = svc.browse_table(browse_input(table_));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), 1u);
  std::vector<DatabaseCellValue> originals = shown_cells(*shown);
  auto upd = edit("update");
  upd.primary_key = {cell("id", "1")};
  upd.original_values = originals;
  // "so so" contains a space, and the arrays are given in the brace form PostgreSQL uses. {sad} is
  // allowed in ma, while the same value is refused for dm below.
  upd.values = {cell("na me", "edited"), cell("dm", "so so"), cell("ma", "{sad}"), cell("qa", "{up,down}")};
  auto edited = svc.mutate_table_row(upd);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(row_text(1), "edited");
  EXPECT_EQ(first_text("SELECT dm::text || ' ' || ma::text || ' ' || qa::text FROM " + q(table_)),
            std::optional<std::string>("so so {sad} {up,down}"));

  // The domain's own check still holds for what is written through it.
  auto checked = edit("update");
  checked.primary_key = {cell("id", "1")};
  checked.values = {cell("dm", "sad")};
  ASSERT_FALSE(svc.mutate_table_row(checked));

  // A stale cell of each kind is a conflict.
  auto again = svc.browse_table(browse_input(table_));
  ASSERT_TRUE(again) << again.error().message();
  originals = shown_cells(*again);
  // Each text is a valid value of its column but not the current one, so the refusal has to come
  // from the comparison and not from a failed cast. dm, for example, holds "so so" since the
  // update, which makes its former "happy" stale.
  const std::map<std::string, std::string> stale_values = {{"dm", "happy"},   {"ddm", "happy"}, {"ds", "abd"},
                                                           {"ma", "{happy}"}, {"qe", "down"},   {"qa", "{down}"}};
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const auto it = stale_values.find(originals[i].column);
    if (it == stale_values.end()) continue;
    SCOPED_TRACE(it->first);
    auto stale = edit("update");
    stale.primary_key = {cell("id", "1")};
    stale.original_values = originals;
    stale.original_values[i].value = it->second;
    stale.values = {cell("na me", "never")};
    auto refused = svc.mutate_table_row(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "ROW_CONFLICT") << refused.error().message();
  }
  auto del = edit("delete");
  del.primary_key = {cell("id", "1")};
  // The refused updates changed nothing, so the originals of the second page still match the row.
  del.original_values = originals;
  auto deleted = svc.mutate_table_row(del);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_)), "0");
  // PostgreSQL refuses to drop a type that is still in use, so the table goes first, then the
  // outer domain before the inner one, and the enum last. CASCADE takes the quoted enum along with
  // its schema.
  run_sql({"DROP TABLE " + q(table_), "DROP SCHEMA " + schema + " CASCADE", "DROP DOMAIN ddmood" + sfx,
           "DROP DOMAIN dmood" + sfx, "DROP DOMAIN dshort" + sfx, "DROP TYPE " + mood});
}

// Columns of types without an equality operator (or with one that is not equality), arrays
// of them, a domain over one, composites holding them (directly, in an array, through a
// domain or another composite), arrays and domains of such composites, a composite whose
// members all have equality, and "char" cells holding the zero byte and a byte outside
// ASCII (shown as its Latin-1 character): a row holding them is matched by the texts the
// grid shows, updated, refused when one of them is stale, and deleted.
TEST_P(PostgresRowEdit, TypesWithoutEqualityAreMatchedByTheirText) {
  OSTREL_REQUIRE_CONNECTION();
  const std::string sfx = suffix();
  table_ = "no eq" + sfx;
  const std::string domain = "djp" + sfx;
  const std::string with_path = "cjp" + sfx;  // (n integer, j jsonpath)
  const std::string with_rest = "crest" + sfx;  // members of the other types without equality
  const std::string nested = "cnest" + sfx;  // (core cjp, paths djp[])
  const std::string over = "dcjp" + sfx;  // domain over cjp
  const std::string plain = "cplain" + sfx;  // (n integer, t text)
  // value is pasted between single quotes without escaping, so it must not contain one. stale has
  // to differ both from value and from what the update writes, since the conflicts are tested
  // after the update.
  struct Column {
    std::string name, type, value, stale;
  };
  // The server may print a value differently from how it is written here, so the originals are
  // taken from the browsed row and not from this list. For composites and arrays the stale text
  // changes a single part where possible: cr differs in its cursor member, and cja just lacks its
  // NULL element.
  const std::vector<Column> columns = {
      {"jp", "jsonpath", "$.a[*] ? (@ > 1)", "$.b"},
      {"ps", "pg_snapshot", "10:20:10,14,15", "10:20:"},
      {"xs", "txid_snapshot", "10:20:10,14", "10:21:"},
      {"rc", "refcursor", "cur", "cu2"},
      {"jpa", "jsonpath[]", "{$.a,$.b}", "{$.a}"},
      {"xa", "xml[]", "{<a/>}", "{<b/>}"},
      {"pa", "point[]", "{\"(1,2)\"}", "{\"(1,3)\"}"},
      {"dj", domain, "$.c", "$.d"},
      {"dja", domain + "[]", "{$.c}", "{$.d}"},
      {"cj", with_path, "(1,$.a)", "(2,$.\"\"a\"\")"},
      {"cr", with_rest, "(10:20:10,10:20:,cur,\"(1,2)\",\"{\"\"k\"\": 1}\",<a/>)",
       "(10:20:10,10:20:,cu2,\"(1,2)\",\"{\"\"k\"\": 1}\",<a/>)"},
      {"cja", with_path + "[]", "{\"(1,$.b)\",NULL}", "{\"(1,$.b)\"}"},
      {"cn", nested, "(\"(1,$.c)\",{$.d})", "(\"(1,$.c)\",{$.e})"},
      {"dc", over, "(4,$.e)", "(5,$.\"\"e\"\")"},
      {"cp", plain, "(1,x)", "(1,y)"},
      {"ch", "\"char\"", "", "x"},
      {"hc", "\"char\"", "\\351", "\u00ea"},
  };
  std::string ddl = "CREATE TABLE " + q(table_) + " (id integer PRIMARY KEY, " + q("na me") + " text";
  std::string values = "1, 'a'";
  // One loop builds the column list and the value list, which keeps them in the same order.
  for (const auto& c : columns) {
    ddl += ", " + c.name + " " + c.type;
    values += ", '" + c.value + "'";
  }
  // The order follows the dependencies: the domain and the first composite are needed by the
  // nested composite and by the domain over it, and the table needs them all.
  run_sql({"CREATE DOMAIN " + domain + " AS jsonpath", "CREATE TYPE " + with_path + " AS (n integer, j jsonpath)",
           "CREATE TYPE " + with_rest + " AS (s pg_snapshot, t txid_snapshot, r refcursor, p point, j json, x xml)",
           "CREATE TYPE " + nested + " AS (core " + with_path + ", paths " + domain + "[])",
           "CREATE DOMAIN " + over + " AS " + with_path, "CREATE TYPE " + plain + " AS (n integer, t text)", ddl + ")",
           "INSERT INTO " + q(table_) + " VALUES (" + values + ")"});
  auto svc = service();
  auto shown = svc.browse_table(browse_input(table_));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->result.rows.size(), 1u);
  std::vector<DatabaseCellValue> originals = shown_cells(*shown);
  for (const auto& original : originals) {
    // Octal 351 is the byte 0xE9, and Latin-1 reads that byte as this character.
    if (original.column == "hc") EXPECT_EQ(original.value, "\u00e9");
  }
  auto upd = edit("update");
  upd.primary_key = {cell("id", "1")};
  upd.original_values = originals;
  // The update writes through a bare jsonpath, an array, a composite and a "char" column. For hc
  // the character must arrive as the single byte 0xFC, octal 374; its UTF-8 form starts with 0xC3,
  // octal 303.
  upd.values = {cell("na me", "edited"), cell("jp", "$.e"), cell("jpa", "{$.f}"), cell("cj", "(3,$.g)"),
                cell("hc", "\u00fc")};
  auto edited = svc.mutate_table_row(upd);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(row_text(1), "edited");
  // The server prints a path with its keys quoted, so $.e reads back as $."e", and inside an array
  // those quotes are escaped once more.
  EXPECT_EQ(first_text("SELECT jp::text || ' ' || jpa::text FROM " + q(table_)),
            std::optional<std::string>("$.\"e\" {\"$.\\\"f\\\"\"}"));
  // The byte the grid shows as \u00fc, not the first byte of its UTF-8 form.
  EXPECT_EQ(first_text("SELECT cj::text || ' ' || hc::text FROM " + q(table_)),
            std::optional<std::string>("(3,\"$.\"\"g\"\"\") \\374"));

  auto again = svc.browse_table(browse_input(table_));
  ASSERT_TRUE(again) << again.error().message();
  originals = shown_cells(*again);
  // Here the stale cell is found by column name. If the name were not in the page, the originals
  // would stay current, the update would succeed and ASSERT_FALSE would report it.
  for (const auto& c : columns) {
    SCOPED_TRACE(c.name);
    auto stale = edit("update");
    stale.primary_key = {cell("id", "1")};
    stale.original_values = originals;
    for (auto& original : stale.original_values) {
      if (original.column == c.name) original.value = c.stale;
    }
    stale.values = {cell("na me", "never")};
    auto refused = svc.mutate_table_row(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "ROW_CONFLICT") << refused.error().message();
  }
  auto del = edit("delete");
  del.primary_key = {cell("id", "1")};
  del.original_values = originals;
  auto deleted = svc.mutate_table_row(del);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(first_text("SELECT COUNT(*) FROM " + q(table_)), "0");
  // Dependents go first: the domain over the composite and the nested composite before the
  // composite itself, and the jsonpath domain last, since the nested type holds an array of it.
  run_sql({"DROP TABLE " + q(table_), "DROP DOMAIN " + over, "DROP TYPE " + nested, "DROP TYPE " + with_path,
           "DROP TYPE " + with_rest, "DROP TYPE " + plain, "DROP DOMAIN " + domain});
}

INSTANTIATE_TEST_SUITE_P(Drivers, PostgresRowEdit, ::testing::Values(DriverKind::Postgres), testing::driver_test_name);

}  // namespace
}  // namespace ostrel::db
