// Bound parameters on the loopback PostgreSQL and MariaDB servers and on SQLite: values of
// every kind round-trip into typed columns and come back in the same text forms a plain
// query gives, a text with a second statement runs nothing, the count of parameters must
// match, and a bound statement stops when its token is cancelled.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server_support.hpp"
#include "test_support.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/db/driver.hpp"
#include "ostrel/db/row_values.hpp"

namespace ostrel::db {
namespace {

using namespace std::chrono_literals;
using Row = core::models::DatabaseRow;

// A default argument is evaluated at every call, so each statement that leaves out its token gets
// its own 20 seconds; a server that hangs ends one step and takes no time from the next.
core::CancelToken token() { return core::CancelToken::with_timeout(20s); }

// The rows gathered so far go away with the local sink when the statement fails, and the caller
// sees the error alone. A test that needs the rows sent before an error must pass a sink of its
// own, as RowsArriveBeforeALaterError does.
DriverResult<testing::Collected> run_params(DriverConnection& conn, std::string_view sql, std::vector<SqlParam> params,
                                            const core::CancelToken& cancel = token()) {
  testing::CollectSink sink;
  auto done = conn.execute_params(sql, params, sink, cancel);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(sink.out);
}

// Any kind but Postgres takes the MySQL branch, so SQLite must not be passed here; SqliteFile
// opens that one. A failed connect is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value, and gives nullptr: callers must check the pointer before using
// it.
std::unique_ptr<DriverConnection> open_server(DriverKind kind, const testing::ServerEnv& s) {
  ServerConnectOptions o;
  o.host = s.host;
  o.port = s.plain_port;
  o.database = s.database;
  o.user = s.user;
  o.password = s.password;
  o.tls = TlsMode::Disable;
  auto conn = kind == DriverKind::Postgres ? connect_postgres(o, token()) : connect_mysql(o, token());
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
  return conn ? std::move(*conn) : nullptr;
}

// The order of the members matters: path_ is built from dir_, and members are initialised in the
// order they are declared, so dir_ has to stay first.
class SqliteFile {
 public:
  SqliteFile() : path_((dir_ / "params.sqlite").string()) {
    sqlite3* h = nullptr;
    // Opening and closing once leaves an empty database file at the path, so open() connects to a
    // file that exists. sqlite3_close is right after a failed open as well, and does nothing for a
    // null handle.
    sqlite3_open(path_.c_str(), &h);
    sqlite3_close(h);
  }
  std::unique_ptr<DriverConnection> open() const {
    auto conn = connect_sqlite({path_, false}, token());
    EXPECT_TRUE(conn);
    return conn ? std::move(*conn) : nullptr;
  }

 private:
  storage::testing::TempDir dir_;
  std::string path_;
};

// The length is given because the first byte is a NUL: built from the literal alone the string
// would be empty. The quote and the backslash are bytes that would need escaping in a SQL literal.
const std::string kBlob("\x00\xff\x01' \\x", 7);

struct Dialect {
  DriverKind kind;
  std::string table;  // CREATE TABLE of the typed columns
  std::string insert;  // INSERT with one placeholder per column
  // The text ends right after the comparison with id, so that round_trip can append " AND raw =
  // ..." with the next placeholder.
  std::string select_eq;  // SELECT * with one placeholder filtering the id column
};

// Each driver's typed table; the same parameters go into every one of them.
Dialect dialect(DriverKind kind) {
  switch (kind) {
    case DriverKind::Postgres:
      return {kind,
              "CREATE TABLE bind_t (id bigint, t text, n numeric(12,3), d double precision, b boolean, "
              "raw bytea, ts timestamp, missing text)",
              "INSERT INTO bind_t VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", "SELECT * FROM bind_t WHERE id = $1"};
    case DriverKind::Mysql:
      // datetime(3) keeps the .250 of the timestamp in row_params; a plain datetime has no
      // fractional digits.
      return {kind,
              "CREATE TABLE bind_t (id bigint, t text, n decimal(12,3), d double, b boolean, raw blob, "
              "ts datetime(3), missing text)",
              "INSERT INTO bind_t VALUES (?, ?, ?, ?, ?, ?, ?, ?)", "SELECT * FROM bind_t WHERE id = ?"};
    // SQLite leaves the switch for the return below it, so the function has a value to return on
    // every path and the switch needs no default.
    case DriverKind::Sqlite:
      break;
  }
  return {kind,
          "CREATE TABLE bind_t (id INTEGER, t TEXT, n NUMERIC, d REAL, b BOOLEAN, raw BLOB, ts TEXT, missing TEXT)",
          "INSERT INTO bind_t VALUES (?, ?, ?, ?, ?, ?, ?, ?)", "SELECT * FROM bind_t WHERE id = ?"};
}

// One value per column of bind_t, in the order of the CREATE TABLE texts; a column added there
// needs a value here and a placeholder in each insert. The text would end a quoted literal early
// if it were spliced into the SQL, and -1234.500 has exactly the three decimals of numeric(12,3),
// so nothing is rounded.
std::vector<SqlParam> row_params(std::int64_t id) {
  return {SqlParam::integer(id),
          SqlParam::text("it's \"quoted\" ; DROP TABLE bind_t; -- ünï"),
          SqlParam::real_text("-1234.500"),
          SqlParam::real_text("0.1"),
          SqlParam::boolean(true),
          SqlParam::blob(kBlob),
          SqlParam::text("2024-02-29 13:14:15.250"),
          SqlParam::null()};
}

// Inserts through bound parameters, then reads the row back both with a plain query and
// with a bound filter: the two must agree cell by cell, and the raw bytes of the blob and
// the text survive.
void round_trip(DriverConnection& conn, const Dialect& d) {
  // A server keeps its tables between runs, so a run that stopped before its final drop would make
  // the CREATE below fail.
  ASSERT_TRUE(testing::run(conn, "DROP TABLE IF EXISTS bind_t"));
  auto created = testing::run(conn, d.table);
  ASSERT_TRUE(created) << created.error().display();
  auto inserted = run_params(conn, d.insert, row_params(7));
  ASSERT_TRUE(inserted) << inserted.error().display();
  ASSERT_EQ(inserted->affected, std::vector<std::uint64_t>{1});

  // The literal 7 has to be the id given to row_params above.
  auto plain = testing::run(conn, "SELECT * FROM bind_t WHERE id = 7");
  ASSERT_TRUE(plain) << plain.error().display();
  auto bound = run_params(conn, d.select_eq, {SqlParam::integer(7)});
  ASSERT_TRUE(bound) << bound.error().display();
  // Exactly one row is required before front() is read below; with none that call would be
  // undefined.
  ASSERT_EQ(plain->rows.size(), 1u);
  EXPECT_EQ(bound->rows, plain->rows);
  ASSERT_EQ(bound->columns.size(), plain->columns.size());
  for (std::size_t i = 0; i < plain->columns.size(); ++i) {
    EXPECT_EQ(bound->columns[i].name, plain->columns[i].name);
    EXPECT_EQ(bound->columns[i].data_type, plain->columns[i].data_type) << plain->columns[i].name;
  }
  const Row& row = plain->rows.front();
  // Just the id, the text and the null are held to fixed values. The other cells are compared
  // between the two queries alone, as a boolean or a blob need not have the same text form in each
  // driver.
  EXPECT_EQ(row[0], "7");
  EXPECT_EQ(row[1], "it's \"quoted\" ; DROP TABLE bind_t; -- ünï");
  EXPECT_EQ(row[7], std::nullopt);

  // The blob's bytes exactly, through a bound comparison.
  auto blob = run_params(conn, d.select_eq + (d.kind == DriverKind::Postgres ? " AND raw = $2" : " AND raw = ?"),
                         {SqlParam::integer(7), SqlParam::blob(kBlob)});
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(blob->rows.size(), 1u);
  // The same bytes without the leading NUL must find nothing, which shows that the match above
  // depended on that first byte too.
  auto other = run_params(conn, d.select_eq + (d.kind == DriverKind::Postgres ? " AND raw = $2" : " AND raw = ?"),
                          {SqlParam::integer(7), SqlParam::blob(kBlob.substr(1))});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->rows.empty());
}

// Text forms of values selected straight from parameters and from typed expressions.
void text_forms(DriverConnection& conn, DriverKind kind) {
  const bool pg = kind == DriverKind::Postgres;
  struct Case {
    std::string sql;
    std::vector<SqlParam> params;
  };
  // The Postgres texts cast their parameters to fix the types the server would otherwise have to
  // infer. The second case keeps a null apart from an empty text. The lowest 64-bit integer is
  // written as a subtraction because 9223372036854775808 alone does not fit a long long.
  std::vector<Case> cases = {
      {pg ? "SELECT $1::int + 1, $2::float8 * 2, $3::bool" : "SELECT ? + 1, ? * 2, ? = 1",
       {SqlParam::integer(41), SqlParam::real_text("1.25"), SqlParam::boolean(true)}},
      {pg ? "SELECT $1::text IS NULL, $2::text" : "SELECT ? IS NULL, ?", {SqlParam::null(), SqlParam::text("")}},
      {pg ? "SELECT CAST($1 AS numeric) / 4" : "SELECT CAST(? AS DECIMAL(20,4)) / 4",
       {SqlParam::real_text("12345678901234.5")}},
      {pg ? "SELECT $1::bigint" : "SELECT CAST(? AS SIGNED)", {SqlParam::integer(-9223372036854775807LL - 1)}},
  };
  if (kind == DriverKind::Mysql) {
    // The values sit at the edges of their types: -838:59:59 is the lowest TIME, and
    // 18446744073709551615 is the highest unsigned 64-bit integer, beyond any signed one.
    cases.push_back({"SELECT CAST(? AS DATETIME(6)), CAST(? AS TIME), CAST(? AS DATE), CAST(? AS UNSIGNED)",
                     {SqlParam::text("2024-01-02 03:04:05.123456"), SqlParam::text("-838:59:59"),
                      SqlParam::text("0999-12-31"), SqlParam::text("18446744073709551615")}});
    // b'101' and YEAR(...) take no parameter: they are there for their column types, so this case
    // has five columns and three values.
    cases.push_back({"SELECT CAST(? AS FLOAT), CAST(? AS DOUBLE), b'101', YEAR('2001-01-01'), CAST(? AS CHAR)",
                     {SqlParam::real_text("0.1"), SqlParam::real_text("1e300"), SqlParam::text("ü")}});
  }
  if (pg) {
    // The server may rewrite these texts (the offset, the order of the JSON keys); the literal
    // form of the query is rewritten alike, so no expected text is spelled out.
    cases.push_back({"SELECT $1::timestamptz, $2::date, $3::jsonb, $4::float8",
                     {SqlParam::text("2024-01-02 03:04:05+01:30"), SqlParam::text("0044-03-15 BC"),
                      SqlParam::text(R"({"b": 1.50, "a": [true]})"), SqlParam::real_text("NaN")}});
  }
  for (const auto& c : cases) {
    // The same statement with the parameters written as literals gives the reference rows.
    std::string literal = c.sql;
    // Replaced from last to first. For "?" rfind then finds the marker of parameter i: "SELECT ? +
    // 1, ? * 2, ? = 1" gets (1), then (1.25), then (41). For Postgres it keeps a search for $1
    // from hitting the start of a $10. Each marker must stand once in the text, and no value may
    // contain one.
    for (std::size_t i = c.params.size(); i-- > 0;) {
      const SqlParam& p = c.params[i];
      // Numbers stay unquoted so that the server types them as numbers; a bare NaN would be read
      // as a name, hence its quotes. Texts are quoted without escaping, so the values of the cases
      // must hold no single quote.
      std::string value = p.type == SqlParam::Type::Null ? "NULL"
                          : p.type == SqlParam::Type::Integer || p.type == SqlParam::Type::Real
                              ? (p.value == "NaN" ? "'NaN'" : p.value)
                          : p.type == SqlParam::Type::Bool ? (pg ? p.value : (p.value == "true" ? "1" : "0"))
                                                           : "'" + p.value + "'";
      if (p.type == SqlParam::Type::Real && !pg && p.value.find('e') == std::string::npos) {
        value = p.value;  // MySQL reads a decimal literal as DECIMAL, as the bound decimal
      }
      const std::string marker = pg ? "$" + std::to_string(i + 1) : "?";
      const auto at = pg ? literal.find(marker) : literal.rfind(marker);
      // A case with more parameters than markers stops here, before replace is called with npos,
      // which would throw.
      ASSERT_NE(at, std::string::npos);
      // The parentheses matter for negative numbers in Postgres, where :: binds tighter than the
      // minus: without them 9223372036854775808 would be cast to bigint first and be out of range.
      literal.replace(at, marker.size(), "(" + value + ")");
    }
    auto expected = testing::run(conn, literal);
    ASSERT_TRUE(expected) << literal << ": " << expected.error().display();
    auto got = run_params(conn, c.sql, c.params);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().display();
    EXPECT_EQ(got->rows, expected->rows) << c.sql;
  }
}

// A second statement is refused and runs nothing; a count of parameters that does not
// match is refused.
void refusals(DriverConnection& conn, DriverKind kind) {
  const bool pg = kind == DriverKind::Postgres;
  // The table starts empty, so the count below tells whether any part of a refused text ran.
  ASSERT_TRUE(testing::run(conn, "DROP TABLE IF EXISTS bind_marker"));
  ASSERT_TRUE(testing::run(conn, "CREATE TABLE bind_marker (x int)"));
  const std::vector<std::string> smuggled = {
      pg ? "SELECT $1; INSERT INTO bind_marker VALUES (1)" : "SELECT ?; INSERT INTO bind_marker VALUES (1)",
      pg ? "INSERT INTO bind_marker VALUES ($1); INSERT INTO bind_marker VALUES (2)"
         : "INSERT INTO bind_marker VALUES (?); INSERT INTO bind_marker VALUES (2)",
  };
  for (const auto& sql : smuggled) {
    auto refused = run_params(conn, sql, {SqlParam::integer(1)});
    EXPECT_FALSE(refused) << sql;
  }
  auto count = query_first_text(conn, "SELECT COUNT(*) FROM bind_marker", token());
  ASSERT_TRUE(count);
  // Zero also rules out that the first half ran: the second text starts with an INSERT that would
  // have left one row.
  EXPECT_EQ(count->value_or(""), "0");

  auto too_few = run_params(conn, pg ? "SELECT $1, $2" : "SELECT ?, ?", {SqlParam::integer(1)});
  EXPECT_FALSE(too_few);
  auto too_many = run_params(conn, pg ? "SELECT $1" : "SELECT ?", {SqlParam::integer(1), SqlParam::integer(2)});
  EXPECT_FALSE(too_many);
  // This goes through the overload of query_first_text that takes parameters. MySQL gets CONCAT
  // because || is a logical OR there by default.
  auto first = query_first_text(conn,
                                pg                          ? "SELECT $1::text || 'x'"
                                : kind == DriverKind::Mysql ? "SELECT CONCAT(?, 'x')"
                                                            : "SELECT ? || 'x'",
                                std::vector<SqlParam>{SqlParam::text("a")}, token());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, "ax");
  // The connection is still good after the refusals.
  EXPECT_TRUE(testing::run(conn, "SELECT 1"));
}

void cancelled(DriverConnection& conn, DriverKind kind) {
  // SQLite has no SQL function that sleeps, so it counts through a recursive query whose bound
  // parameter is the number of rows.
  const std::string sql = kind == DriverKind::Postgres ? "SELECT pg_sleep($1)"
                          : kind == DriverKind::Mysql
                              ? "SELECT SLEEP(?)"
                              : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                                "SELECT COUNT(*) FROM c";
  const SqlParam duration = kind == DriverKind::Sqlite ? SqlParam::integer(4'000'000'000LL) : SqlParam::integer(30);
  const auto started = std::chrono::steady_clock::now();
  // The token runs out after 300 ms while the statement is still busy; a deadline that passes is
  // expected to be reported as Cancelled, like any other cancel.
  auto stopped = run_params(conn, sql, {duration}, core::CancelToken::with_timeout(300ms));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, DriverError::Kind::Cancelled) << stopped.error().display();
  // The limit lies well below the 30 seconds of the sleeps, so a driver that waited for the
  // statement to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A driver may give up its connection to stop a statement. Where it is still usable, the next
  // statement must get its own result and nothing left over from the cancelled one.
  if (conn.usable()) {
    auto after = run_params(conn, kind == DriverKind::Postgres ? "SELECT $1::int" : "SELECT ?", {SqlParam::integer(3)});
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->rows, std::vector<Row>{Row{"3"}});
  }
}

// Rows reach the sink as the server sends them: a statement that fails after 500 rows
// has delivered those rows first, also when a column has a type the connection has not
// seen yet (its name is looked up before the first row).
TEST(PostgresStreaming, RowsArriveBeforeALaterError) {
  OSTREL_REQUIRE_SERVER(s, "PG");
  auto setup = open_server(DriverKind::Postgres, s);
  ASSERT_TRUE(setup);
  // The plain path takes several statements in one text, which the bound path refuses. The type is
  // created on a connection of its own, so that the ones under test have not met it.
  ASSERT_TRUE(testing::run(*setup, "DROP TYPE IF EXISTS stream_mood; CREATE TYPE stream_mood AS ENUM ('calm', 'ok')"));
  // Rows 1 to 500 give x; row 501 divides by zero. The divisor is written x - x because a constant
  // 1 / 0 could be computed while planning and fail before any row is sent.
  const std::string sql = "SELECT 'ok'::stream_mood AS mood, CASE WHEN x <= 500 THEN x ELSE 1 / (x - x) END AS n "
                          "FROM generate_series(1, 100000) AS x";
  enum class Path { Plain, One, Params };
  for (Path path : {Path::Plain, Path::One, Path::Params}) {
    auto conn = open_server(DriverKind::Postgres, s);  // a fresh connection: the type is unknown to it
    ASSERT_TRUE(conn);
    testing::CollectSink sink;
    const std::vector<SqlParam> none;
    auto done = path == Path::Plain ? conn->execute(sql, sink, token())
                : path == Path::One ? conn->execute_one(sql, sink, token())
                                    : conn->execute_params(sql, none, sink, token());
    ASSERT_FALSE(done);
    // 22012 is the SQLSTATE for division by zero: the error is the one planted in row 501 and not,
    // say, a failed lookup of the type.
    EXPECT_EQ(done.error().sqlstate, "22012") << done.error().display();
    ASSERT_EQ(sink.out.columns.size(), 2u);
    EXPECT_EQ(sink.out.columns[0].data_type, "stream_mood");
    ASSERT_FALSE(sink.out.rows.empty());
    EXPECT_EQ(sink.out.rows.front(), (Row{"ok", "1"}));
    // Row 501 fails, so more than 500 rows cannot arrive. The test asks for the first row and this
    // upper bound, not for an exact count.
    EXPECT_LE(sink.out.rows.size(), 500u);
    // The connection is ready for the next statement.
    auto next = run_params(*conn, "SELECT $1::stream_mood", {SqlParam::text("calm")});
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->rows, std::vector<Row>{Row{"calm"}});
  }
  (void)testing::run(*setup, "DROP TYPE IF EXISTS stream_mood");
}

class DriverParams : public ::testing::TestWithParam<DriverKind> {};

// All steps share one connection, and the cancel comes last because it may leave the connection
// unusable. An ASSERT that fails inside a helper returns from that helper alone, so the later
// steps still run; SCOPED_TRACE tells which step a failure belongs to.
TEST_P(DriverParams, BoundValuesRefusalsAndCancel) {
  std::unique_ptr<DriverConnection> conn;
  // Made for every driver, though only SQLite opens it; it stands outside the branch so that it
  // lives through all the steps.
  SqliteFile file;
  if (GetParam() == DriverKind::Sqlite) {
    conn = file.open();
  } else if (GetParam() == DriverKind::Postgres) {
    OSTREL_REQUIRE_SERVER(s, "PG");
    conn = open_server(GetParam(), s);
  } else {
    OSTREL_REQUIRE_SERVER(s, "MYSQL");
    conn = open_server(GetParam(), s);
  }
  ASSERT_TRUE(conn);
  {
    SCOPED_TRACE("round trip");
    round_trip(*conn, dialect(GetParam()));
  }
  {
    SCOPED_TRACE("text forms");
    text_forms(*conn, GetParam());
  }
  {
    SCOPED_TRACE("refusals");
    refusals(*conn, GetParam());
  }
  {
    SCOPED_TRACE("cancel");
    cancelled(*conn, GetParam());
  }
  (void)testing::run(*conn, "DROP TABLE IF EXISTS bind_t");
  (void)testing::run(*conn, "DROP TABLE IF EXISTS bind_marker");
}

// The lambda turns each kind into the last part of the test's name, as in
// Drivers/DriverParams.BoundValuesRefusalsAndCancel/Postgres. GoogleTest wants these names unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverParams,
                         ::testing::Values(DriverKind::Postgres, DriverKind::Mysql, DriverKind::Sqlite),
                         [](const auto& info) {
                           switch (info.param) {
                             case DriverKind::Postgres:
                               return std::string("Postgres");
                             case DriverKind::Mysql:
                               return std::string("Mysql");
                             case DriverKind::Sqlite:
                               break;
                           }
                           return std::string("Sqlite");
                         });

}  // namespace
}  // namespace ostrel::db
