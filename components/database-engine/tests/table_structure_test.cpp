// Table structure read from SQLite files and the loopback PostgreSQL and MariaDB servers:
// indexes, foreign keys (composite, self-referencing, without parent columns), kind, and a
// DDL that recreates the same structure when run on a fresh schema.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ostrel/db/database_service.hpp"
#include "ostrel/db/table_structure.hpp"
#include "server_support.hpp"
#include "test_support.hpp"

namespace ostrel::db {
namespace {

using namespace std::chrono_literals;
using storage::testing::quote;
using testing::suffix;

// Flattens each index to one string, so that a failed comparison shows readable text. The index on
// region and code of parent becomes "sqlite_autoindex_parent_2(region,code) unique". Neither the
// columns nor the list are sorted, so the expected values in the tests also pin both orders.
std::vector<std::string> describe(const std::vector<core::models::DatabaseIndex>& indexes) {
  std::vector<std::string> out;
  for (const auto& i : indexes) {
    std::string line = i.name + "(";
    for (std::size_t k = 0; k < i.columns.size(); ++k) line += (k ? "," : "") + i.columns[k];
    out.push_back(line + ")" + (i.unique ? " unique" : "") + (i.primary ? " primary" : ""));
  }
  return out;
}

// Gives a key as "to_parent(pa,pb)->parent(a,b)", pairing the columns by position. ON DELETE rules
// are not in this form; the tests see them through the DDL text instead.
std::vector<std::string> describe(const std::vector<core::models::DatabaseForeignKey>& keys) {
  std::vector<std::string> out;
  for (const auto& f : keys) {
    std::string line = f.name + "(";
    for (std::size_t k = 0; k < f.columns.size(); ++k) line += (k ? "," : "") + f.columns[k];
    line += ")->" + f.referenced_table + "(";
    for (std::size_t k = 0; k < f.referenced_columns.size(); ++k) line += (k ? "," : "") + f.referenced_columns[k];
    out.push_back(line + ")");
  }
  return out;
}

// Common ground for the three database fixtures: it stores connections, reads structures through a
// DatabaseService and runs set-up SQL on the servers. The members db_, store_ and dir_ come from
// the base class.
class TableStructure : public testing::StoredConnectionsTest<TableStructure> {
 protected:
  // A stored connection `id`; server connections get their password in the keychain.
  void add(const std::string& id, const std::string& driver, const testing::ServerEnv* server,
           const std::string& config_json = "{}", bool with_database = true) {
    testing::add_stored_connection(*db_, store_, id, driver, server, false, config_json, with_database);
  }

  // Builds a new service on every call over the same db_ and store_, so a connection added with
  // add() is found by later calls and the tests keep no service of their own.
  DatabaseService service() const { return DatabaseService(*db_).with_secret_store(store_); }

  // Fills the input with workspace "ws" and hands the names on untouched, so blanks around them
  // reach the service and its trimming can be tested. With details false the tests expect indexes,
  // keys and DDL to stay empty. Mind the argument order: schema comes before catalog.
  core::Result<DatabaseTableStructure> read(const std::string& id, const std::string& table,
                                            std::optional<std::string> schema = std::nullopt,
                                            std::optional<std::string> catalog = std::nullopt, bool details = true) {
    core::models::DatabaseTableStructureInput in;
    in.workspace_id = "ws";
    in.connection_id = id;
    in.table_name = table;
    in.schema = std::move(schema);
    in.catalog = std::move(catalog);
    return service().table_structure_metadata(std::move(in), details, core::CancelToken::with_timeout(60s));
  }

  // Runs each statement on its own on a connection of the stored connection's server.
  void run_sql(const std::string& id, const std::vector<std::string>& statements) {
    // The assertions below return from this helper alone, not from the test that called it.
    // Callers that depend on the SQL having run must wrap the call in ASSERT_NO_FATAL_FAILURE.
    auto connection = service().get_connection("ws", id);
    ASSERT_TRUE(connection) << connection.error().message();
    // Any driver other than "postgres" takes the MySQL pool, so this helper is not meant for
    // SQLite connections; those tests use script() instead.
    auto pool =
        connection->driver == "postgres" ? service().postgres_pool(*connection) : service().mysql_pool(*connection);
    ASSERT_TRUE(pool) << pool.error().message();
    auto conn = pool->pool.acquire(core::CancelToken::with_timeout(20s));
    ASSERT_TRUE(conn);
    // All statements share one connection and run in the given order. The first failure ends the
    // run, since later statements may build on earlier ones, such as a view on its table.
    for (const auto& s : statements) {
      auto done = testing::run(**conn, s);
      ASSERT_TRUE(done) << s << ": " << done.error().display();
    }
  }

  // The structure with the column defaults that name a sequence left out (a serial
  // column comes back from its DDL as an identity column without one).
  static DatabaseTableStructure comparable(DatabaseTableStructure s) {
    // The structure was passed by value, so the caller's own is left alone unless it was moved in.
    // The default of num in the serials table also starts with "nextval(" and is cleared here, but
    // it is still compared through the DDL text, which stays as it was.
    for (auto& c : s.columns)
      if (c.default_value && c.default_value->starts_with("nextval(")) c.default_value.reset();
    return s;
  }
};

// ---------------------------------------------------------------- frame

TEST_F(TableStructure, RefusesBadInputBeforeReading) {
  // The path points to a file that is never created, which the last case relies on.
  add("lite", "sqlite", nullptr, "{\"sqlitePath\":\"" + (dir_ / "none.db").string() + "\"}");
  struct Case {
    std::string workspace, connection, table, code, text;
  };
  // The first three cases use the same workspace and connection set-up as the last, yet must
  // report the empty argument and not the missing file. Blank text counts as empty: " " for the
  // connection id and " \t " for the table.
  const std::vector<Case> cases = {
      {"", "lite", "t", "VALIDATION_ERROR", "workspace id cannot be empty"},
      {"ws", " ", "t", "VALIDATION_ERROR", "database connection id cannot be empty"},
      {"ws", "lite", " \t ", "VALIDATION_ERROR", "table name cannot be empty"},
      {"ws", "lite", "t", "VALIDATION_ERROR", "SQLite file does not exist: " + (dir_ / "none.db").string()},
  };
  for (const auto& c : cases) {
    // The two nullopt values leave schema and catalog unset, so nothing but the varied arguments
    // can cause the refusal.
    core::models::DatabaseTableStructureInput in{c.workspace, c.connection, std::nullopt, std::nullopt, c.table};
    // Calls table_structure directly instead of going through read(), because read() always fills
    // in the workspace "ws" and could not produce the empty one.
    auto r = service().table_structure(in);
    ASSERT_FALSE(r) << c.connection << " " << c.table;
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// ---------------------------------------------------------------- SQLite

class SqliteStructure : public TableStructure {
 protected:
  // The base set-up has to come first, as dir_ is used right after it, and file_ must be set
  // before script() runs because script() writes to that path.
  void SetUp() override {
    TableStructure::SetUp();
    file_ = (dir_ / "user.db").string();
    // The tables cover the special cases of SQLite: a text primary key that gets an automatic
    // index, an INTEGER PRIMARY KEY that gets none because it is the rowid, a reference to parent
    // that names no column, an index on an expression, and names that hold a double quote and a
    // blank.
    ASSERT_NO_FATAL_FAILURE(
        script("CREATE TABLE parent (code TEXT PRIMARY KEY, region TEXT NOT NULL, UNIQUE (region, code));"
               "CREATE TABLE child (id INTEGER PRIMARY KEY, pcode TEXT, pregion TEXT, up INTEGER REFERENCES child(id),"
               " pc TEXT REFERENCES parent, FOREIGN KEY (pregion, pcode) REFERENCES parent (region, code),"
               " CHECK (id > 0));"
               "CREATE INDEX child_expr ON child (lower(pcode), id);"
               "CREATE UNIQUE INDEX \"od\"\"d ix\" ON child (pregion);"
               "CREATE TABLE \"od\"\"d t\" (\"a b\" TEXT DEFAULT 'x', c INT, PRIMARY KEY (\"a b\", c));"
               "CREATE VIEW v AS SELECT id, pc FROM child;"));
    add("lite", "sqlite", nullptr, "{\"sqlitePath\":\"" + file_ + "\"}");
  }
  // Creates and changes the file with the sqlite3 command-line tool, outside the code under test.
  // Both arguments are quoted for the shell, since the SQL holds quotes, blanks and semicolons. A
  // failed assertion leaves just this helper, so callers wrap it.
  void script(const std::string& sql) {
    auto r = storage::testing::run_command("sqlite3 " + quote(file_) + " " + quote(sql));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  std::string file_;
};

TEST_F(SqliteStructure, ReadsIndexesKeysKindAndDdl) {
  struct Case {
    std::string table, kind;
    std::vector<std::string> indexes, keys;
    std::string ddl;
  };
  // Indexes are expected newest first, as SQLite lists them, and keys likewise: up is declared
  // first in child but gets number 2, while the table-level key declared last gets 0. The names
  // fk_child_0 to fk_child_2 are made from the table and that number, as the keys are unnamed. The
  // key on pc names no parent column and must resolve to code, the primary key of parent. An
  // indexed expression is shown as the bare word "expression".
  const std::vector<Case> cases = {
      {"parent",
       "table",
       {"sqlite_autoindex_parent_2(region,code) unique", "sqlite_autoindex_parent_1(code) unique primary"},
       {},
       "CREATE TABLE parent (code TEXT PRIMARY KEY, region TEXT NOT NULL, UNIQUE (region, code));"},
      {"child",
       "table",
       {"od\"d ix(pregion) unique", "child_expr(expression,id)"},
       {"fk_child_0(pregion,pcode)->parent(region,code)", "fk_child_1(pc)->parent(code)", "fk_child_2(up)->child(id)"},
       "CREATE TABLE child (id INTEGER PRIMARY KEY, pcode TEXT, pregion TEXT, up INTEGER REFERENCES child(id), pc "
       "TEXT REFERENCES parent, FOREIGN KEY (pregion, pcode) REFERENCES parent (region, code), CHECK (id > 0));\n"
       "CREATE INDEX child_expr ON child (lower(pcode), id);\n"
       "CREATE UNIQUE INDEX \"od\"\"d ix\" ON child (pregion);"},
      {"od\"d t",
       "table",
       {"sqlite_autoindex_od\"d t_1(a b,c) unique primary"},
       {},
       "CREATE TABLE \"od\"\"d t\" (\"a b\" TEXT DEFAULT 'x', c INT, PRIMARY KEY (\"a b\", c));"},
      {"v", "view", {}, {}, "CREATE VIEW v AS SELECT id, pc FROM child;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Catalog and schema play no part on SQLite; surrounding blanks are trimmed.
    auto s = read("lite", "  " + c.table + "\n", "other", "nowhere");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->name, c.table);
    // The call passed "other" as schema and "nowhere" as catalog; neither may be echoed in the
    // result.
    EXPECT_FALSE(s->catalog);
    EXPECT_FALSE(s->schema);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(describe(s->indexes), c.indexes);
    EXPECT_EQ(describe(s->foreign_keys), c.keys);
    EXPECT_EQ(s->ddl, c.ddl);
    EXPECT_EQ(s->capabilities, (core::models::DatabaseMetadataCapabilities{true, true, true}));

    // The same read without details must agree on kind and columns and leave out the rest.
    auto plain = read("lite", c.table, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->kind, c.kind);
    EXPECT_EQ(plain->columns, s->columns);
    EXPECT_FALSE(plain->columns.empty());
    EXPECT_TRUE(plain->indexes.empty());
    EXPECT_TRUE(plain->foreign_keys.empty());
    EXPECT_FALSE(plain->ddl);
    // The capabilities are equal in both reads: they tell what the database supports, not what
    // this read loaded, so they cannot be used to detect missing details.
    EXPECT_EQ(plain->capabilities, s->capabilities);
  }
}

// A round trip: read the four objects, drop them, run the DDL that was read, and compare. The file
// stays the same, so only the DDL can bring the objects back.
TEST_F(SqliteStructure, DdlRecreatesTheSameStructure) {
  std::vector<DatabaseTableStructure> before;
  std::string ddl;
  for (const std::string table : {"parent", "child", "od\"d t", "v"}) {
    auto s = read("lite", table);
    ASSERT_TRUE(s) << s.error().message();
    // The DDL is copied out before the structure is moved into the list on the next line; after
    // the move its contents can no longer be relied on.
    ddl += *s->ddl + "\n";
    before.push_back(std::move(*s));
  }
  // The view goes before the table it selects from, and child before the parent it refers to.
  ASSERT_NO_FATAL_FAILURE(script("DROP VIEW v; DROP TABLE child; DROP TABLE \"od\"\"d t\"; DROP TABLE parent;"));
  ASSERT_NO_FATAL_FAILURE(script(ddl));
  for (const auto& b : before) {
    auto s = read("lite", b.name);
    ASSERT_TRUE(s) << s.error().message();
    // Compares the whole structure, index order included. That works because the DDL of child
    // creates child_expr before the second index, as the set-up did, so SQLite lists them in the
    // same order again.
    EXPECT_EQ(*s, b) << b.name;
  }
}

TEST_F(SqliteStructure, MissingTablesAndBrokenKeysFailTheRead) {
  // nokey has neither a primary key nor a unique column, so the reference in orphan has nothing to
  // resolve to. Users is spelled with a capital to test how names are matched.
  ASSERT_NO_FATAL_FAILURE(script("CREATE TABLE nokey (x TEXT);"
                                 "CREATE TABLE orphan (x TEXT REFERENCES nokey);"
                                 "CREATE TABLE Users (x TEXT);"));
  struct Case {
    std::string table, code, text;
  };
  // SQLite itself ignores case in table names, but this lookup does not: "users" must not find
  // Users. The internal table sqlite_master and the index child_expr are not found either. An
  // empty text means that the message is not compared, which leaves the wording for orphan open.
  const std::vector<Case> cases = {
      {"missing", "NOT_FOUND", "missing"},
      {"users", "NOT_FOUND", "users"},
      {"sqlite_master", "NOT_FOUND", "sqlite_master"},
      {"child_expr", "NOT_FOUND", "child_expr"},
      // A key without parent columns whose parent has no primary key.
      {"orphan", "DATABASE_ERROR", ""},
  };
  for (const auto& c : cases) {
    auto s = read("lite", c.table);
    ASSERT_FALSE(s) << c.table;
    EXPECT_EQ(s.error().code(), c.code) << s.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().text(), c.text);
    }
  }
  // Without details the broken key does not matter, so the same table that failed above can still
  // be read for its columns.
  auto plain = read("lite", "orphan", std::nullopt, std::nullopt, false);
  EXPECT_TRUE(plain) << plain.error().message();
}

// ---------------------------------------------------------------- PostgreSQL

class PostgresStructure : public TableStructure {
 protected:
  // The schema name holds a blank, so it works only when quoted, and the suffix keeps runs apart.
  // The schema is created in a call of its own before the fixture statements, which all put their
  // objects in it.
  void SetUp() override {
    TableStructure::SetUp();
    OSTREL_REQUIRE_SERVER(server, "PG");
    server_ = server;
    schema_ = "ostrel st" + suffix();
    add("pg", "postgres", &*server_);
    ASSERT_NO_FATAL_FAILURE(run_sql("pg", {"CREATE SCHEMA " + q(schema_)}));
    ASSERT_NO_FATAL_FAILURE(run_sql("pg", fixture(q(schema_))));
  }
  // DdlRecreatesTheSameStructure renames the schema and creates a second one under the first name,
  // so both names are dropped; IF EXISTS covers the tests that never make the second. server_ is
  // empty when set-up ended before a server was assigned, and then there is nothing to drop.
  void TearDown() override {
    if (server_)
      run_sql("pg", {"DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE",
                     "DROP SCHEMA IF EXISTS " + q(schema_ + " old") + " CASCADE"});
  }
  // Only adds the outer quotes and does not double quotes inside the name, unlike the function of
  // the same name in MysqlStructure. A caller with such a name must double them first, so od"d t
  // has to be passed as od""d t.
  static std::string q(const std::string& name) { return "\"" + name + "\""; }

  // Composite and self-referencing keys, identity, generated and serial columns, checks,
  // defaults, an expression index and a partial unique index, a comment, a view.
  static std::vector<std::string> fixture(const std::string& s) {
    // The order matters: parent precedes the table that refers to it, and the indexes, comment and
    // view follow the table they use. The default of num can name serials_n_seq within the same
    // statement because PostgreSQL creates the sequence of a serial column before the table. The
    // argument s is expected to be quoted already.
    return {
        "CREATE TABLE " + s + ".parent (a integer, b text, note varchar(40) DEFAULT 'x', PRIMARY KEY (a, b))",
        "CREATE TABLE " + s +
            ".\"od\"\"d t\" ("
            " id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
            " small smallint GENERATED BY DEFAULT AS IDENTITY,"
            " pa integer NOT NULL, pb text NOT NULL,"
            " up integer REFERENCES " +
            s +
            ".\"od\"\"d t\" (id) ON DELETE SET NULL,"
            " price numeric(10,2) DEFAULT 0 CHECK (price >= 0),"
            " label character varying(40) DEFAULT 'x' UNIQUE,"
            " doubled numeric GENERATED ALWAYS AS (price * 2) STORED,"
            " created timestamp with time zone NOT NULL DEFAULT now(),"
            " \"we\"\"ird col\" text, \"größe\" text,"
            " CONSTRAINT to_parent FOREIGN KEY (pa, pb) REFERENCES " +
            s + ".parent (a, b) ON DELETE CASCADE)",
        "CREATE INDEX lower_label ON " + s + ".\"od\"\"d t\" (lower(label), pa)",
        "CREATE UNIQUE INDEX uq_pb ON " + s + ".\"od\"\"d t\" (pb) WHERE pb <> ''",
        "COMMENT ON TABLE " + s + ".\"od\"\"d t\" IS 'not part of the DDL'",
        "CREATE TABLE " + s + ".serials (big bigserial, n serial NOT NULL, num numeric DEFAULT nextval('" + s +
            ".serials_n_seq'::regclass))",
        "CREATE VIEW " + s + ".v AS SELECT id, label FROM " + s + ".\"od\"\"d t\" WHERE price > 0;",
        // The DDL of a partitioned table and of a partition is that of a plain table.
        "CREATE TABLE " + s + ".events (id bigint, at date NOT NULL, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)",
        "CREATE TABLE " + s + ".events_2024 PARTITION OF " + s +
            ".events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')",
        "CREATE INDEX events_at_idx ON " + s + ".events (at)",
    };
  }

  // Returns the server's own description of one table, as a second opinion beside the DDL under
  // test. The table name must come quoted, because it is joined to the quoted schema as a pg_dump
  // pattern. The exit code is checked with EXPECT since fatal assertions cannot be used in a
  // function that returns a value.
  std::string pg_dump(const std::string& table) {
    auto r = storage::testing::run_command(
        "PGPASSWORD=" + quote(server_->password) + " pg_dump -s --no-owner --no-privileges --no-comments -h " +
        quote(server_->host) + " -p " + std::to_string(server_->plain_port) + " -U " + quote(server_->user) + " -d " +
        quote(server_->database) + " -t " + quote(q(schema_) + "." + table));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Without the random key of the \restrict lines.
    std::string out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out += line + "\n";
    return out;
  }

  // Empty until SetUp has a server; TearDown uses this to decide whether there is anything to
  // clean up.
  std::optional<testing::ServerEnv> server_;
  std::string schema_;
};

TEST_F(PostgresStructure, ReadsIndexesKeysKindAndDdl) {
  const std::string qs = q(schema_);
  struct Case {
    std::string table, kind;
    std::vector<std::string> indexes, keys;
    std::vector<std::string> ddl_lines;
  };
  // An indexed expression appears here as its text, lower(label::text), where SQLite gives a fixed
  // word; the DDL shows the same expression with more parentheses. The condition of uq_pb is
  // visible in the DDL alone. Serial columns big and n turn into identity columns, but num keeps
  // its nextval default, as PostgreSQL allows identity only on integer types.
  const std::vector<Case> cases = {
      {"parent",
       "table",
       {"parent_pkey(a,b) unique primary"},
       {},
       {"CREATE TABLE " + qs + ".\"parent\" (", "    \"a\" integer NOT NULL,", "    \"b\" text NOT NULL,",
        "    \"note\" character varying(40) DEFAULT 'x'::character varying,",
        "    CONSTRAINT \"parent_pkey\" PRIMARY KEY (a, b)", ");"}},
      {"od\"d t",
       "table",
       {"lower_label(lower(label::text),pa)", "od\"d t_label_key(label) unique", "od\"d t_pkey(id) unique primary",
        "uq_pb(pb) unique"},
       {"od\"d t_up_fkey(up)->od\"d t(id)", "to_parent(pa,pb)->parent(a,b)"},
       {"CREATE TABLE " + qs + ".\"od\"\"d t\" (",
        "    \"id\" integer GENERATED ALWAYS AS IDENTITY NOT NULL,",
        "    \"small\" smallint GENERATED BY DEFAULT AS IDENTITY NOT NULL,",
        "    \"pa\" integer NOT NULL,",
        "    \"pb\" text NOT NULL,",
        "    \"up\" integer,",
        "    \"price\" numeric(10,2) DEFAULT 0,",
        "    \"label\" character varying(40) DEFAULT 'x'::character varying,",
        "    \"doubled\" numeric GENERATED ALWAYS AS ((price * (2)::numeric)) STORED,",
        "    \"created\" timestamp with time zone DEFAULT now() NOT NULL,",
        "    \"we\"\"ird col\" text,",
        "    \"größe\" text,",
        "    CONSTRAINT \"od\"\"d t_pkey\" PRIMARY KEY (id),",
        "    CONSTRAINT \"od\"\"d t_label_key\" UNIQUE (label),",
        "    CONSTRAINT \"od\"\"d t_price_check\" CHECK (price >= 0::numeric),",
        "    CONSTRAINT \"od\"\"d t_up_fkey\" FOREIGN KEY (up) REFERENCES " + qs +
            ".\"od\"\"d t\"(id) ON DELETE SET NULL,",
        "    CONSTRAINT \"to_parent\" FOREIGN KEY (pa, pb) REFERENCES " + qs + ".parent(a, b) ON DELETE CASCADE",
        ");",
        "CREATE INDEX lower_label ON " + qs + ".\"od\"\"d t\" USING btree (lower((label)::text), pa);",
        "CREATE UNIQUE INDEX uq_pb ON " + qs + ".\"od\"\"d t\" USING btree (pb) WHERE (pb <> ''::text);"}},
      {"serials",
       "table",
       {},
       {},
       {"CREATE TABLE " + qs + ".\"serials\" (", "    \"big\" bigint GENERATED BY DEFAULT AS IDENTITY NOT NULL,",
        "    \"n\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL,",
        "    \"num\" numeric DEFAULT nextval('" + qs + ".serials_n_seq'::regclass)", ");"}},
      {"events",
       "table",
       {"events_at_idx(at)", "events_pkey(id,at) unique primary"},
       {},
       {"CREATE TABLE " + qs + ".\"events\" (", "    \"id\" bigint NOT NULL,", "    \"at\" date NOT NULL,",
        "    CONSTRAINT \"events_pkey\" PRIMARY KEY (id, at)", ");",
        "CREATE INDEX events_at_idx ON ONLY " + qs + ".events USING btree (at);"}},
      {"v",
       "view",
       {},
       {},
       {"CREATE VIEW " + qs + ".\"v\" AS", " SELECT \"od\"\"d t\".id,", "    \"od\"\"d t\".label",
        "   FROM " + qs + ".\"od\"\"d t\"", "  WHERE \"od\"\"d t\".price > 0::numeric;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Table and schema get blanks around them, and the checks below expect the trimmed names back.
    // Unlike on SQLite, schema and catalog are both filled in.
    auto s = read("pg", " " + c.table + " ", " " + schema_ + " ", server_->database);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->name, c.table);
    EXPECT_EQ(s->schema, schema_);
    EXPECT_EQ(s->catalog, server_->database);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(describe(s->indexes), c.indexes);
    EXPECT_EQ(describe(s->foreign_keys), c.keys);
    std::string ddl;
    // Joins the lines with a newline between them and none at the end, so the DDL must not end
    // with a line break.
    for (const auto& line : c.ddl_lines) ddl += (ddl.empty() ? "" : "\n") + line;
    EXPECT_EQ(s->ddl, ddl);
    EXPECT_EQ(s->capabilities, (core::models::DatabaseMetadataCapabilities{true, true, true}));

    auto plain = read("pg", c.table, schema_, std::nullopt, false);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->kind, c.kind);
    EXPECT_EQ(plain->columns, s->columns);
    EXPECT_TRUE(plain->indexes.empty() && plain->foreign_keys.empty() && !plain->ddl);
    EXPECT_EQ(plain->capabilities, s->capabilities);
  }
}

TEST_F(PostgresStructure, DdlRecreatesTheSameStructure) {
  // The list is also the order in which the DDL is run later, so parent must stay before the table
  // that refers to it, and v after the table it selects from.
  const std::vector<std::string> tables = {"parent", "od\"d t", "serials", "v", "events", "events_2024"};
  std::vector<DatabaseTableStructure> before;
  std::vector<std::string> ddl, dumps;
  for (const auto& table : tables) {
    auto s = read("pg", table, schema_);
    ASSERT_TRUE(s) << s.error().message();
    ddl.push_back(*s->ddl);
    before.push_back(comparable(std::move(*s)));
    // The dump has to be taken now, before the schema is renamed. The name with a quote is given
    // with the quote doubled because q() does not do that.
    dumps.push_back(pg_dump(q(table == "od\"d t" ? "od\"\"d t" : table)));
  }
  // The old schema keeps the sequence the numeric default names.
  ASSERT_NO_FATAL_FAILURE(
      run_sql("pg", {"ALTER SCHEMA " + q(schema_) + " RENAME TO " + q(schema_ + " old"), "CREATE SCHEMA " + q(schema_),
                     "CREATE SEQUENCE " + q(schema_) + ".serials_n_seq"}));
  // The new schema has the old name, so the schema names inside the DDL lead to the new objects.
  // One element can hold several statements: that of od"d t brings the table and its two indexes.
  // serials_n_seq was created beforehand because the default of num names it.
  ASSERT_NO_FATAL_FAILURE(run_sql("pg", ddl));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i]);
    auto s = read("pg", tables[i], schema_);
    ASSERT_TRUE(s) << s.error().message();
    auto after = comparable(std::move(*s));
    // A partitioned table's index statements read ON ONLY, which a plain table's do not.
    if (tables[i] == "events") {
      // Turns "ON ONLY" into "ON" in the earlier DDL to get what the plain table should give. The
      // 9 is the length of " ON ONLY " with both blanks and must change with that text. If the
      // text were not found, replace would throw std::out_of_range.
      std::string plain = *before[i].ddl;
      plain.replace(plain.find(" ON ONLY "), 9, " ON ");
      EXPECT_EQ(after.ddl, plain);
      // With the DDL difference already checked, the old text is put back so that the comparisons
      // below can cover every other field of events too.
      after.ddl = before[i].ddl;
    }
    // The index list and the DDL are compared on their own first, because they give a clearer
    // failure than the comparison of whole structures, which includes them.
    EXPECT_EQ(describe(after.indexes), describe(before[i].indexes));
    EXPECT_EQ(after.ddl, before[i].ddl);
    EXPECT_EQ(after, before[i]);
    // Serial columns come back as identity columns, partitioned tables and partitions as
    // plain tables; the rest agrees with the server's dump.
    if (tables[i] != "serials" && !tables[i].starts_with("events")) {
      // Both dumps were taken under the same schema name, so they can be compared as plain text
      // with no names replaced.
      EXPECT_EQ(pg_dump(q(tables[i] == "od\"d t" ? "od\"\"d t" : tables[i])), dumps[i]);
    }
  }
}

TEST_F(PostgresStructure, ResolvesSchemaAndCatalog) {
  // This table lives in public, which other runs may share, so its name carries a suffix.
  const std::string probe = "ostrel_probe" + suffix();
  ASSERT_NO_FATAL_FAILURE(run_sql("pg", {"CREATE TABLE public." + q(probe) + " (x int)"}));
  struct Case {
    std::string table;
    std::optional<std::string> schema, catalog;
    std::string code, text;
  };
  // An empty code marks a read that must succeed. A missing or blank schema means public, which is
  // why parent without a schema is reported as "public.parent" although it exists in the test's
  // own schema. System tables such as pg_class count as not found. For a database that does not
  // exist, the code is checked but not the text.
  const std::vector<Case> cases = {
      {probe, std::nullopt, std::nullopt, "", ""},
      {probe, "   ", std::nullopt, "", ""},
      {"parent", std::nullopt, std::nullopt, "NOT_FOUND", "public.parent"},
      {"missing", schema_, std::nullopt, "NOT_FOUND", schema_ + ".missing"},
      {"pg_class", "pg_catalog", std::nullopt, "NOT_FOUND", "pg_catalog.pg_class"},
      {"parent", schema_, "no_such_database_here", "DATABASE_ERROR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " in " + c.schema.value_or("(none)"));
    auto s = read("pg", c.table, c.schema, c.catalog);
    if (c.code.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->schema, "public");
      EXPECT_EQ(s->columns.at(0).name, "x");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), c.code) << s.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().text(), c.text);
    }
  }
  // TearDown drops just the schemas of this fixture, so a table in public has to be removed here.
  run_sql("pg", {"DROP TABLE public." + q(probe)});
}

// ---------------------------------------------------------------- MariaDB

class MysqlStructure : public TableStructure {
 protected:
  // These tests make no database of their own, so every table and view name carries tag_ to stay
  // clear of others. The second connection, "nodb", is stored without a database, for
  // ResolvesTheDatabase.
  void SetUp() override {
    TableStructure::SetUp();
    OSTREL_REQUIRE_SERVER(server, "MYSQL");
    server_ = server;
    tag_ = suffix();
    add("my", "mysql", &*server_);
    add("nodb", "mysql", &*server_, "{}", false);
    ASSERT_NO_FATAL_FAILURE(run_sql("my", fixture()));
  }
  void TearDown() override {
    if (server_) {
      // The view goes first, then the referring table, then parent, because InnoDB refuses to drop
      // a table that a foreign key of another table still points to.
      run_sql("my", {"DROP VIEW IF EXISTS " + q("v" + tag_), "DROP TABLE IF EXISTS " + q("od`d t" + tag_),
                     "DROP TABLE IF EXISTS " + q("parent" + tag_)});
    }
  }
  // Doubles each backtick inside the name, so od`d t becomes `od``d t` and callers can pass names
  // as they are.
  static std::string q(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }
  std::vector<std::string> fixture() const {
    // parent comes first since fk_parent needs it, and the view last. k_multi covers the columns
    // of fk_parent in reverse order on purpose to the eye of the reader: an index on (pb, pa)
    // cannot serve a key on (pa, pb).
    return {
        "CREATE TABLE " + q("parent" + tag_) + " (a INT, b VARCHAR(20), PRIMARY KEY (a, b)) ENGINE=InnoDB",
        "CREATE TABLE " + q("od`d t" + tag_) +
            " (id INT AUTO_INCREMENT PRIMARY KEY, pa INT NOT NULL, pb VARCHAR(20) NOT NULL, up INT,"
            " label VARCHAR(40) DEFAULT 'x', doubled INT AS (pa * 2) VIRTUAL, `we\"ird col` TEXT,"
            " UNIQUE KEY uq_label (label), KEY k_multi (pb, pa),"
            " CONSTRAINT " +
            q("fk_parent" + tag_) + " FOREIGN KEY (pa, pb) REFERENCES " + q("parent" + tag_) +
            " (a, b) ON DELETE CASCADE,"
            " CONSTRAINT " +
            q("fk_self" + tag_) + " FOREIGN KEY (up) REFERENCES " + q("od`d t" + tag_) +
            " (id),"
            " CONSTRAINT positive CHECK (pa > 0)) ENGINE=InnoDB COMMENT='kept in the DDL'",
        "CREATE VIEW " + q("v" + tag_) + " AS SELECT id, label FROM " + q("od`d t" + tag_),
    };
  }
  std::optional<testing::ServerEnv> server_;
  std::string tag_;
};

TEST_F(MysqlStructure, ReadsIndexesKeysKindAndDdl) {
  const std::string child = "od`d t" + tag_, parent = "parent" + tag_;
  struct Case {
    std::string table, kind;
    std::vector<std::string> indexes, keys;
    std::string ddl_start;
  };
  // Two of the expected indexes are not in the CREATE statement: InnoDB adds fk_parent on (pa,pb)
  // and fk_self on (up), as no declared index starts with those columns. The names sort without
  // regard to case, so PRIMARY stands between k_multi and uq_label. For the view, only the start
  // of the DDL is given, because the definer that follows depends on the account.
  const std::vector<Case> cases = {
      {parent, "table", {"PRIMARY(a,b) unique primary"}, {}, "CREATE TABLE " + q(parent) + " ("},
      {child,
       "table",
       {"fk_parent" + tag_ + "(pa,pb)", "fk_self" + tag_ + "(up)", "k_multi(pb,pa)", "PRIMARY(id) unique primary",
        "uq_label(label) unique"},
       {"fk_parent" + tag_ + "(pa,pb)->" + parent + "(a,b)", "fk_self" + tag_ + "(up)->" + child + "(id)"},
       "CREATE TABLE " + q(child) + " ("},
      {"v" + tag_, "view", {}, {}, "CREATE ALGORITHM=UNDEFINED DEFINER="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto s = read("my", "\t" + c.table + " ");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->name, c.table);
    // A MySQL database is reported as the catalog, and the schema stays empty, even though a
    // caller may name the database through either of them.
    EXPECT_EQ(s->catalog, server_->database);
    EXPECT_FALSE(s->schema);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(describe(s->indexes), c.indexes);
    EXPECT_EQ(describe(s->foreign_keys), c.keys);
    ASSERT_TRUE(s->ddl);
    EXPECT_TRUE(s->ddl->starts_with(c.ddl_start)) << *s->ddl;
    // In contrast to the SQLite and PostgreSQL results, this DDL carries no closing semicolon, so
    // anyone joining several of them must add one.
    EXPECT_FALSE(s->ddl->ends_with(";")) << *s->ddl;
    EXPECT_EQ(s->capabilities, (core::models::DatabaseMetadataCapabilities{true, true, true}));

    auto plain = read("my", c.table, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->kind, c.kind);
    EXPECT_EQ(plain->columns, s->columns);
    EXPECT_TRUE(plain->indexes.empty() && plain->foreign_keys.empty() && !plain->ddl);
  }
}

TEST_F(MysqlStructure, DdlRecreatesTheSameStructure) {
  // Creation order: the referring table needs parent, and the view needs that table. The drops
  // below use the same list backwards, from index 2 to 0.
  const std::vector<std::string> tables = {"parent" + tag_, "od`d t" + tag_, "v" + tag_};
  std::vector<DatabaseTableStructure> before;
  std::vector<std::string> ddl;
  for (const auto& table : tables) {
    auto s = read("my", table);
    ASSERT_TRUE(s) << s.error().message();
    ddl.push_back(*s->ddl);
    before.push_back(std::move(*s));
  }
  ASSERT_NO_FATAL_FAILURE(
      run_sql("my", {"DROP VIEW " + q(tables[2]), "DROP TABLE " + q(tables[1]), "DROP TABLE " + q(tables[0])}));
  ASSERT_NO_FATAL_FAILURE(run_sql("my", ddl));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto s = read("my", tables[i]);
    ASSERT_TRUE(s) << s.error().message();
    // The names are the same as before, so the structures can be compared whole, including the DDL
    // and the indexes that InnoDB had added.
    EXPECT_EQ(*s, before[i]) << tables[i];
  }
}

TEST_F(MysqlStructure, ResolvesTheDatabase) {
  const std::string table = "parent" + tag_;
  struct Case {
    std::string id;
    std::optional<std::string> schema, catalog;
    std::string code, text;
  };
  // The database can come from the schema, the catalog or the stored connection; a blank catalog
  // counts as not given. "nodb" with neither has no source left and is refused. A named schema
  // wins over the connection's database: "my" with information_schema looks there and fails,
  // although the table exists in its own database.
  const std::vector<Case> cases = {
      {"my", std::nullopt, std::nullopt, "", ""},
      {"my", server_->database, "   ", "", ""},
      {"nodb", server_->database, std::nullopt, "", ""},
      {"nodb", std::nullopt, server_->database, "", ""},
      {"nodb", std::nullopt, std::nullopt, "VALIDATION_ERROR", "MySQL database name is required"},
      {"my", "information_schema", std::nullopt, "NOT_FOUND", "information_schema." + table},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.schema.value_or("(none)") + " " + c.catalog.value_or("(none)"));
    auto s = read(c.id, table, c.schema, c.catalog);
    if (c.code.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->catalog, server_->database);
      EXPECT_EQ(describe(s->indexes), std::vector<std::string>{"PRIMARY(a,b) unique primary"});
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), c.code) << s.error().message();
    // Unlike in the PostgreSQL test, the text is compared without a check for empty, so each
    // failing case here must state its full message.
    EXPECT_EQ(s.error().text(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::db
