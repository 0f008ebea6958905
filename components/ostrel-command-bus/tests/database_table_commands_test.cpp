// Table operations through the bus: the schema listing, structure, browsing, single-row
// edits with their activity and table export, on a SQLite file and the loopback PostgreSQL
// server.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "database_support.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"

namespace ostrel::bus::testing {
namespace {

// Runs the bus's table commands against real databases and compares their answers with rows the
// tests have just written. exercise() holds the checks that SQLite and PostgreSQL share, and its
// steps build on each other: the edit turns row 2's label into "B", and the export then looks for
// that "B" in the CSV. Setup statements and edits go through DatabaseCommands too, so a connection
// has to be saved first and its id handed to the helpers. The other tests cover schema ranking,
// MySQL catalogs, read-only connections and a failing activity insert.
class DatabaseTableCommandsTest : public DatabaseBusTest {
 protected:
  // A table `name` with the rows (1, 'a'), (2, 'b'), (3, 'c') on the connection.
  void create_items(const std::string& connection_id, const std::string& name) {
    // The drop comes first because a server's database outlives the run: a table of this name left
    // by an earlier run would make CREATE TABLE fail.
    for (const std::string& sql :
         {"DROP TABLE IF EXISTS " + name, "CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, label TEXT NOT NULL)",
          "INSERT INTO " + name + " VALUES (1, 'a'), (2, 'b'), (3, 'c')"}) {
      auto done = bus::DatabaseCommands(*bus).execute_database_query(query(connection_id, sql, true));
      // A fatal failure returns from this function only, not from the test. A caller that must not
      // go on without the table checks HasFatalFailure() afterwards.
      ASSERT_TRUE(done) << sql << ": " << done.error().message();
    }
  }

  // Reads through the bus, so the same check works on a file and on a server. A failed query and a
  // missing row both give nullopt, which never equals an expected label.
  std::optional<std::string> label_of(const std::string& connection_id, const std::string& table, int id) {
    auto read = bus::DatabaseCommands(*bus).execute_database_query(
        query(connection_id, "SELECT label FROM " + table + " WHERE id = " + std::to_string(id)));
    if (!read || read->rows.empty()) return std::nullopt;
    return read->rows.at(0).at(0);
  }

  static DatabaseCellValue cell(std::string column, std::string value) {
    DatabaseCellValue c;
    c.column = std::move(column);
    c.value = std::move(value);
    return c;
  }

  // The update of row 2's label from `original` to `label`.
  DatabaseRowMutationInput relabel(const std::string& connection_id, const std::string& table, std::string original,
                                   std::string label) {
    DatabaseRowMutationInput in;
    in.workspace_id = main_id;
    in.connection_id = connection_id;
    in.table_name = table;
    in.operation = "update";
    in.values = {cell("label", std::move(label))};
    // The key picks the row and the original value guards it: the edit applies only while the
    // label is still the one given in original_values.
    in.primary_key = {cell("id", "2")};
    in.original_values = {cell("label", std::move(original))};
    in.confirm_mutation = true;
    return in;
  }

  // The schema listing, structure, browsing, an edit and a CSV export of one freshly created table, each with
  // one refusal.
  // `own_database` says no other test adds tables there, so totals of two listings can be compared.
  void exercise(const std::string& connection_id, const std::string& table, bool own_database) {
    create_items(connection_id, table);
    // create_items() may have ended early with a fatal failure; everything below needs its table.
    if (HasFatalFailure()) return;

    auto listed = bus::DatabaseCommands(*bus).database_schema(main_id, connection_id, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->connection_id, connection_id);
    // Searched by name because a shared server may list tables of other tests and runs as well.
    auto found =
        std::find_if(listed->tables.begin(), listed->tables.end(), [&](const auto& t) { return t.name == table; });
    ASSERT_NE(found, listed->tables.end());
    EXPECT_EQ(found->kind, "table");
    EXPECT_EQ(found->columns.size(), 2u);
    // A control character in the name is refused. The table listing below gives the same message
    // for \x7f in its schema filter, so both commands apply the rule.
    EXPECT_EQ(
        bus::DatabaseCommands(*bus).database_schema(main_id, connection_id, std::string("main\x01")).error().message(),
        "validation error: database or schema name contains invalid characters");

    auto all =
        bus::DatabaseCommands(*bus).database_list_tables(main_id, connection_id, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(all) << all.error().message();
    // The total is counted before the limit, so the two agree only while the database holds no
    // more than 1000 tables.
    EXPECT_EQ(all->total, all->tables.size());
    auto summary = std::find_if(all->tables.begin(), all->tables.end(), [&](const auto& t) { return t.name == table; });
    ASSERT_NE(summary, all->tables.end());
    EXPECT_EQ(summary->kind, "table");
    EXPECT_EQ(summary->column_count, 2u);
    // A limit of 0 is valid: it gives an empty list and still the total, neither an error nor an
    // unlimited listing.
    auto none = bus::DatabaseCommands(*bus).database_list_tables(main_id, connection_id, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->tables.empty());
    // On a shared server another test may add or drop a table between the two listings, so the
    // totals are compared only where the database is the test's own.
    if (own_database) EXPECT_EQ(none->total, all->total) << "the total is counted before the limit";
    EXPECT_EQ(bus::DatabaseCommands(*bus)
                  .database_list_tables(main_id, connection_id, std::nullopt, std::string("\x7f"), 10)
                  .error()
                  .message(),
              "validation error: database or schema name contains invalid characters");

    core::models::DatabaseTableStructureInput shape;
    shape.workspace_id = main_id;
    shape.connection_id = connection_id;
    // Blanks around the table name are trimmed: " items " is answered as "items".
    shape.table_name = " " + table + " ";
    auto structure = bus::DatabaseCommands(*bus).database_table_structure(shape);
    ASSERT_TRUE(structure) << structure.error().message();
    EXPECT_EQ(structure->name, table);
    EXPECT_EQ(structure->kind, "table");
    ASSERT_EQ(structure->columns.size(), 2u);
    EXPECT_EQ(structure->columns.at(0).name, "id");
    EXPECT_TRUE(structure->columns.at(0).primary_key);
    EXPECT_EQ(structure->columns.at(1).name, "label");
    EXPECT_TRUE(structure->ddl.has_value()) << "every detail is read";
    shape.table_name = table + "_missing";
    auto missing = bus::DatabaseCommands(*bus).database_table_structure(shape);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "NOT_FOUND");

    core::models::DatabaseBrowseInput page;
    page.workspace_id = main_id;
    page.connection_id = connection_id;
    page.table_name = table;
    page.order_by = "id";
    page.order_descending = true;
    // By descending id the rows are 3, 2, 1. A limit of 2 returns 3 and 2, so the first row's
    // label is "c", has_more is true and total_rows still says 3.
    page.limit = 2;
    auto browsed = bus::DatabaseCommands(*bus).browse_database_table(page);
    ASSERT_TRUE(browsed) << browsed.error().message();
    EXPECT_EQ(browsed->total_rows, 3u);
    EXPECT_TRUE(browsed->has_more);
    ASSERT_EQ(browsed->result.rows.size(), 2u);
    EXPECT_EQ(browsed->result.rows.at(0).at(1), "c");
    // A sort column the table does not have is refused with a message that names it, instead of
    // being ignored.
    page.order_by = "nope";
    auto unsorted = bus::DatabaseCommands(*bus).browse_database_table(page);
    ASSERT_FALSE(unsorted);
    EXPECT_EQ(unsorted.error().message(), "validation error: unknown sort column: nope");

    // Taken before the three edits below. Only the first of them succeeds, so the count has to end
    // at exactly one more.
    const auto edits = activity_count("database.row.mutate");
    auto edited = bus::DatabaseCommands(*bus).mutate_database_row(relabel(connection_id, table, "b", "B"));
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(edited->affected_rows, 1u);
    // The target is the connection id. The details name the table and the operation but carry
    // neither the old nor the new label.
    EXPECT_EQ(last_activity("database.row.mutate"),
              main_id + "|" + connection_id +
                  R"(|{"affectedRows":1,"confirmed":true,"operation":"update","tableName":")" + table + R"("})");
    EXPECT_EQ(label_of(connection_id, table, 2), "B");
    // Still claims the original is "b", but the row holds "B" by now, so the edit conflicts
    // instead of overwriting the newer value.
    auto stale = bus::DatabaseCommands(*bus).mutate_database_row(relabel(connection_id, table, "b", "x"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), "ROW_CONFLICT");
    // The original value is right this time, which leaves the missing confirmation as the only
    // reason to refuse.
    auto unconfirmed = relabel(connection_id, table, "B", "x");
    unconfirmed.confirm_mutation = false;
    EXPECT_EQ(bus::DatabaseCommands(*bus).mutate_database_row(unconfirmed).error().code(), "CONFIRMATION_REQUIRED");
    EXPECT_EQ(label_of(connection_id, table, 2), "B");
    EXPECT_EQ(activity_count("database.row.mutate"), edits + 1) << "refused edits record nothing";

    core::models::DatabaseExportTableInput out;
    out.workspace_id = main_id;
    out.connection_id = connection_id;
    out.table_name = table;
    out.format = core::models::DatabaseExportFormat::Csv;
    out.destination_path = (dir.path() / (table + ".csv")).string();
    auto exported = bus::DatabaseCommands(*bus).database_export_table(out);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->row_count, 3u);
    // Binary mode reads the bytes as they are on disk; translated line endings could make the size
    // differ from bytes_written.
    std::ifstream file(out.destination_path, std::ios::binary);
    std::stringstream written;
    written << file.rdbuf();
    // Row 2 as the edit above left it. This line depends on that edit having run.
    EXPECT_NE(written.str().find("2,B"), std::string::npos) << written.str();
    EXPECT_EQ(exported->bytes_written, written.str().size());
    // A bare file name would resolve against the working directory of the process. The last check
    // makes sure that nothing was created there.
    out.destination_path = table + ".csv";
    auto relative = bus::DatabaseCommands(*bus).database_export_table(out);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message(), "validation error: export destination must be an absolute file path");
    EXPECT_FALSE(std::filesystem::exists(out.destination_path));
  }
};

TEST_F(DatabaseTableCommandsTest, SqliteTableOperations) {
  const std::string id = save(sqlite_input("lite"));
  // The file lies in the test's own directory, so a fixed table name is enough and totals can be
  // compared.
  exercise(id, "items", true);
}

TEST_F(DatabaseTableCommandsTest, PostgresTableOperations) {
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  const std::string id = save(server_input(main_id, "postgres", pg), pg.password);
  // The process id keeps parallel runs on one server apart; false because those runs may change
  // the number of tables.
  exercise(id, "bus_items_" + std::to_string(::getpid()), false);
}

TEST_F(DatabaseTableCommandsTest, PostgresTableListRanksTheCurrentSchemaFirstAndFiltersBySchema) {
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  const std::string id = save(server_input(main_id, "postgres", pg), pg.password);
  // The names are chosen against the expected order: "aa_bus_" sorts before "public" and "early"
  // before "zz_bus_items". Plain sorting by schema or by table would put early first.
  const std::string other = "aa_bus_" + std::to_string(::getpid());
  create_items(id, "zz_bus_items");
  // CASCADE also removes the table inside a schema that an earlier run with the same process id
  // left behind.
  for (const std::string& sql : {"DROP SCHEMA IF EXISTS " + other + " CASCADE", "CREATE SCHEMA " + other,
                                 "CREATE TABLE " + other + ".early (id INTEGER)"}) {
    ASSERT_TRUE(bus::DatabaseCommands(*bus).execute_database_query(query(id, sql, true))) << sql;
  }

  auto all = bus::DatabaseCommands(*bus).database_list_tables(main_id, id, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const auto& t : all->tables) {
    // Only this run's schema: earlier runs on the same server leave theirs.
    if (t.name == "zz_bus_items" || (t.name == "early" && t.schema == other))
      order.push_back(t.schema.value_or("-") + "." + t.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"public.zz_bus_items", other + ".early"}))
      << "public is the current schema, so it comes before a schema that sorts earlier";

  // The schema filter is trimmed like the table name in exercise(), and it leaves just the one
  // table of that schema.
  auto only = bus::DatabaseCommands(*bus).database_list_tables(main_id, id, std::nullopt, " " + other + " ", 1000);
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_EQ(only->total, 1u);
  ASSERT_EQ(only->tables.size(), 1u);
  // The trailing 1 is the column count: early has only id.
  EXPECT_EQ(only->tables.at(0), (core::models::DatabaseTableSummary{"early", "table", pg.database, other, 1}));
  auto counted = bus::DatabaseCommands(*bus).database_list_tables(main_id, id, std::nullopt, other, 0);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(counted->total, 1u) << "the total is counted before the limit";
  EXPECT_TRUE(counted->tables.empty());
}

TEST_F(DatabaseTableCommandsTest, MysqlSchemaListsTablesAndViewsByCatalog) {
  OSTREL_BUS_REQUIRE_SERVER(my, "MYSQL");
  const std::string id = save(server_input(main_id, "mysql", my), my.password);
  const std::string table = "bus_items_" + std::to_string(::getpid());
  create_items(id, table);
  if (HasFatalFailure()) return;
  // The view selects one of the table's two columns, so the listing below must show 1 column for
  // it and 2 for the table.
  ASSERT_TRUE(bus::DatabaseCommands(*bus).execute_database_query(
      query(id, "CREATE OR REPLACE VIEW " + table + "_v AS SELECT label FROM " + table, true)));

  // The first pass names the catalog with blanks around it, which have to be trimmed; the second
  // names none and lists every database. The test's table and view must come out the same both
  // times.
  for (const std::optional<std::string>& catalog :
       {std::optional<std::string>(" " + my.database + " "), std::optional<std::string>()}) {
    SCOPED_TRACE(catalog.value_or("every schema"));
    auto listed = bus::DatabaseCommands(*bus).database_schema(main_id, id, catalog);
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> seen;
    for (const auto& t : listed->tables) {
      EXPECT_NE(t.catalog, std::optional<std::string>("mysql")) << "system schemas are left out";
      // MySQL has no schemas inside a database, so the database name is reported as the catalog
      // and the schema stays empty.
      EXPECT_EQ(t.schema, std::nullopt);
      // The prefix matches the table and its "_v" view and passes over whatever else the server
      // holds.
      if (t.name.starts_with(table))
        seen.push_back(*t.catalog + "|" + t.name + "|" + t.kind + "|" + std::to_string(t.columns.size()));
    }
    // Compared in listing order: the table has to come before its view.
    EXPECT_EQ(seen, (std::vector<std::string>{my.database + "|" + table + "|table|2",
                                              my.database + "|" + table + "_v|view|1"}));
  }
  auto scoped = bus::DatabaseCommands(*bus).database_list_tables(main_id, id, my.database, my.database, 1000);
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(scoped->total, 0u) << "MySQL tables carry no schema, so a schema matches none";
}

TEST_F(DatabaseTableCommandsTest, ReadOnlyConnectionRefusesRowEditsWithoutActivity) {
  const std::string writable = save(sqlite_input("lite"));
  create_items(writable, "items");
  // The same name argument gives the same path, so both connections open one file, and opening it
  // again keeps the rows. Only the connection's name is changed afterwards, as changing the
  // argument would point to another file.
  auto read_only = sqlite_input("lite", true);
  read_only.name = "lite read-only";
  const std::string id = save(read_only);
  // Row 2 does hold "b" and the edit is confirmed, so the read-only flag is all that can refuse
  // it.
  auto refused = bus::DatabaseCommands(*bus).mutate_database_row(relabel(id, "items", "b", "B"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "READ_ONLY_CONNECTION");
  EXPECT_EQ(activity_count("database.row.mutate"), 0);
  EXPECT_EQ(label_of(writable, "items", 2), "b");
}

TEST_F(DatabaseTableCommandsTest, FailedActivityFailsTheEditWhichStays) {
  const std::string id = save(sqlite_input("lite"));
  create_items(id, "items");
  // Set after create_items(), so that the trigger cannot disturb the setup.
  refuse_activity();
  ASSERT_FALSE(bus::DatabaseCommands(*bus).mutate_database_row(relabel(id, "items", "b", "B")));
  // The edit lands in the connection's file and the activity row in the bus's own database, and
  // the edit is not taken back when the second write fails. A caller must not read this error as
  // "nothing changed": the label is already "B", so the same edit sent again would carry an
  // outdated original value.
  EXPECT_EQ(label_of(id, "items", 2), "B");
}

}  // namespace
}  // namespace ostrel::bus::testing
