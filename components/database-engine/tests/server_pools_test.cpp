// Pools, TLS modes, failures, value conversion and read-only sessions against the loopback
// PostgreSQL and MariaDB servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ostrel/db/database_service.hpp"
#include "server_support.hpp"

namespace ostrel::db {
namespace {

using namespace std::chrono_literals;
using testing::run;
using Clock = std::chrono::steady_clock;

// Builds a service over an ephemeral local database, with the given CA file for checking servers.
// It carries no secret store, so a test that needs stored passwords adds one through
// with_secret_store. A failed local database is reported with EXPECT_TRUE because the ASSERT
// macros return without a value and cannot be used in a function that returns one.
DatabaseService service(std::string ca_file) {
  auto local = storage::LocalDb::connect_ephemeral();
  EXPECT_TRUE(local);
  return DatabaseService(std::move(*local)).with_ca_file(std::move(ca_file));
}

// Chooses by the exact driver name: "postgres" goes to PostgreSQL and anything else to MySQL. The
// test passes the password in itself, so no secret store is needed. With the default token nobody
// cancels, and the pool's own time limit decides how long a connect may take.
Result<RuntimePool> open_pool(const DatabaseService& svc, const core::models::DatabaseConnection& c,
                              std::optional<std::string> password,
                              const core::CancelToken& cancel = core::CancelToken()) {
  if (c.driver == "postgres") return svc.postgres_pool_with_secret(c, std::move(password), cancel);
  return svc.mysql_pool_with_secret(c, std::move(password), cancel);
}

// A pool of plain (non-TLS) sessions on a server and one session of it.
struct Session {
  // Declared before conn because members are destroyed in reverse order: the session is given up
  // while its pool still exists.
  RuntimePool pool;
  PooledDriverConnection conn;
};

// Opens the pool (of read-only sessions when asked) and takes a session; a failure fails the
// test.
std::optional<Session> open_session(const DatabaseService& svc, const std::string& driver,
                                    const testing::ServerEnv& server, bool read_only = false) {
  auto c = testing::server_connection(driver, server, false, "disable");
  c.read_only = read_only;
  auto pool = open_pool(svc, c, server.password);
  EXPECT_TRUE(pool) << (pool ? "" : pool.error().message());
  // The failure is already recorded by EXPECT_TRUE; the empty optional lets the caller end its
  // test with ASSERT_TRUE on the result.
  if (!pool) return std::nullopt;
  auto conn = pool->pool.acquire(core::CancelToken());
  EXPECT_TRUE(conn);
  if (!conn) return std::nullopt;
  return Session{std::move(*pool), std::move(*conn)};
}

// Opening a pool on a port nobody listens on fails at once with the driver's refusal, a
// database error: the pool does not wait out its acquire limit for a server that said no.
void expect_refused_at_once(const testing::ServerEnv& server, const std::string& driver, Clock::duration acquire_limit,
                            const std::string& refusal) {
  auto svc = service(server.ca);
  auto c = testing::server_connection(driver, server, false, std::nullopt);
  // The port is the one setting made unusable, so the error text comes from the refused connect
  // and not from a rejected login.
  c.port = testing::closed_port();
  const auto started = Clock::now();
  auto failed = open_pool(svc, c, server.password);
  const auto took = Clock::now() - started;
  // A fatal assertion returns from this helper but not from the test that called it, so a second
  // driver checked after this one still gets its turn.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
  EXPECT_NE(failed.error().text().find(refusal), std::string::npos) << failed.error().text();
  EXPECT_LT(took, acquire_limit);
}

// Whether the session runs over TLS, asked of the server itself.
bool session_uses_tls(const RuntimePool& pool) {
  // The session is returned when conn goes out of scope, so a second call on the same pool can
  // find it idle.
  auto conn = pool.pool.acquire(core::CancelToken::with_timeout(10s));
  EXPECT_TRUE(conn);
  const bool pg = pool.pool.driver() == DriverKind::Postgres;
  // PostgreSQL answers with one boolean column for the backend's own pid. MySQL answers with a
  // name and a value, so the cipher is in column 1, and it is an empty string on a plain session.
  auto result = run(**conn, pg ? "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
                               : "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  EXPECT_TRUE(result) << result.error().display();
  if (!result || result->rows.empty()) return false;
  const auto& cell = result->rows[0][pg ? 0 : 1];
  return pg ? cell == "true" : cell.has_value() && !cell->empty();
}

// One row of the table below: the requested mode (empty when the connection sets none), the kind
// of server, whether the service is given a CA that did not sign the server's certificate, and the
// outcome. The encrypted field is read only when opens is true.
struct TlsCase {
  std::optional<std::string> mode;
  bool tls_server;
  bool wrong_ca;
  bool opens;
  bool encrypted;
};

// The same expectations hold for both drivers.
const TlsCase kTlsCases[] = {
    {"disable", true, false, true, false},       {std::nullopt, true, false, true, true},
    {"prefer", true, false, true, true},         {"require", true, false, true, true},
    {"verify-ca", true, false, true, true},      {"verify-full", true, false, true, true},
    {"disable", false, false, true, false},      {"prefer", false, false, true, false},
    {"require", false, false, false, false},     {"verify-ca", false, false, false, false},
    {"verify-full", false, false, false, false}, {"require", true, true, true, true},
    {"verify-ca", true, true, false, false},     {"verify-full", true, true, false, false},
};

// Runs the table for one driver, with a new service and a new pool for each row. An absent mode
// behaves like "prefer": encrypted on the TLS server. "require" encrypts without checking the
// certificate, so {"require", true, true} still opens with the wrong CA, while both verify modes
// fail there.
void check_tls_modes(const std::string& driver, const testing::ServerEnv& s) {
  for (const auto& c : kTlsCases) {
    SCOPED_TRACE(driver + " mode=" + c.mode.value_or("(absent)") + (c.tls_server ? " tls-server" : " plain-server") +
                 (c.wrong_ca ? " wrong-ca" : ""));
    auto svc = service(c.wrong_ca ? s.wrong_ca : s.ca);
    auto pool = open_pool(svc, testing::server_connection(driver, s, c.tls_server, c.mode), s.password);
    // Fatal, since the branches below depend on it; a row that opens or fails unexpectedly ends
    // the remaining rows for this driver.
    ASSERT_EQ(pool.has_value(), c.opens) << (pool ? "opened" : pool.error().message());
    if (pool) {
      EXPECT_EQ(session_uses_tls(*pool), c.encrypted);
      // The idle connection passes the liveness check and is reused, TLS or not.
      EXPECT_EQ(session_uses_tls(*pool), c.encrypted);
      // Two acquires in a row have taken place by now. A size of 1 shows that the second one got
      // the first connection back instead of opening another.
      EXPECT_EQ(pool->pool.size(), 1u);
    } else {
      EXPECT_EQ(pool.error().code(), "DATABASE_ERROR");
    }
  }
}

TEST(PostgresPool, EverySslModeAgainstTlsAndPlainServers) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  check_tls_modes("postgres", pg);
}

TEST(MysqlPool, EverySslModeAgainstTlsAndPlainServers) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  check_tls_modes("mysql", my);
}

// A server that offers no TLS and asks for the clear-text password: with an enforcing
// mode the client leaves before sending a byte, so neither user nor password reach it.
// The same server gets the login when TLS is only preferred, which shows it asks for one.
TEST(MysqlPool, EnforcedTlsSendsNothingToAServerWithoutIt) {
  auto svc = service("");
  // "prefer" comes last as the control case: it shows that an empty received() in the other modes
  // is the client's doing and not a server that fails to record.
  for (const std::string mode : {"require", "verify-ca", "verify-full", "prefer"}) {
    SCOPED_TRACE(mode);
    // A new server for each mode, so that received() starts empty and bytes from one mode cannot
    // be counted for the next.
    testing::GreetingServer server(testing::mysql_greeting_without_tls());
    core::models::DatabaseConnection c;
    c.id = "c1";
    c.workspace_id = "ws";
    c.driver = "mysql";
    c.host = "127.0.0.1";
    c.port = server.port();
    c.username = "stand_in_user";
    c.ssl_mode = mode;
    auto pool = open_pool(svc, c, "typed-secret", core::CancelToken::with_timeout(10s));
    // The open fails in all four modes. Even under "prefer" the server never answers the login; it
    // records the bytes and later closes the connection.
    ASSERT_FALSE(pool);
    if (mode == "prefer") {
      EXPECT_NE(server.received().find("stand_in_user"), std::string::npos);
      continue;
    }
    EXPECT_NE(pool.error().message().find("TLS"), std::string::npos) << pool.error().message();
    // Must be exactly empty: a single byte here would mean the client had begun its reply before
    // noticing that TLS is not on offer.
    EXPECT_EQ(server.received(), "");
  }
}

// Checks what opening a pool learns about the server, and how test_connection_inner words the same
// facts for the user.
TEST(ServerPools, ProbeProfileAndConnectionTest) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  auto svc = service(pg.ca);
  auto pg_pool =
      svc.postgres_pool_with_secret(testing::server_connection("postgres", pg, true, "verify-full"), pg.password);
  ASSERT_TRUE(pg_pool) << pg_pool.error().message();
  EXPECT_EQ(pg_pool->profile.flavor, DatabaseFlavor::PostgreSql);
  ASSERT_TRUE(pg_pool->profile.server_version);
  EXPECT_TRUE(pg_pool->profile.server_version->starts_with("PostgreSQL 15."));
  // Nothing has been acquired by the test yet, so this one connection is the one opened along with
  // the pool.
  EXPECT_EQ(pg_pool->pool.size(), 1u);

  auto test = svc.test_connection_inner(testing::server_connection("mysql", my, false, std::nullopt), my.password);
  ASSERT_TRUE(test) << test.error().message();
  EXPECT_TRUE(test->ok);
  EXPECT_EQ(test->message, "MySQL connection OK");
  EXPECT_EQ(test->protocol, "mysql");
  EXPECT_EQ(test->detected_server, "MySQL");
  // The server reports a MariaDB version while the detected name stays "MySQL". With value_or(""),
  // a missing version fails the expectation instead of reading an empty optional.
  EXPECT_NE(test->server_version.value_or("").find("MariaDB"), std::string::npos);

  auto pg_test = svc.test_connection_inner(testing::server_connection("postgres", pg, false, "disable"), pg.password);
  ASSERT_TRUE(pg_test) << pg_test.error().message();
  EXPECT_EQ(pg_test->message, "PostgreSQL connection OK");

  // The account is optional in the server environment; without it this step is skipped and the
  // rest of the test still runs.
  if (my.ed25519_user) {
    auto ed = testing::server_connection("mysql", my, false, std::nullopt);
    ed.username = *my.ed25519_user;
    auto ed_pool = svc.mysql_pool_with_secret(ed, my.password);
    EXPECT_TRUE(ed_pool) << ed_pool.error().message();
  }
  auto no_db = testing::server_connection("mysql", my, true, "require");
  // For MySQL a blank database name is accepted, and the pool opens without one. PostgreSQL
  // rejects a blank name, as the validation test below shows.
  no_db.database = "  ";
  EXPECT_TRUE(svc.mysql_pool_with_secret(no_db, my.password));

  // Driver names are matched with their case: "Postgres" is not "postgres". The error repeats the
  // name as it was given.
  auto capital = testing::server_connection("Postgres", pg, true, std::nullopt);
  auto unsupported = svc.test_connection_inner(capital, pg.password);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code(), "UNSUPPORTED_OPERATION");
  EXPECT_EQ(unsupported.error().text(), "database driver is not supported: Postgres");
}

// Walks through the ways a pool can fail before a usable login: first a wrong password at the
// server, then each local check in the order in which it is made.
TEST(ServerPools, WrongPasswordAndValidationBeforeKeychain) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  auto svc = service(pg.ca);
  for (const std::string driver : {"postgres", "mysql"}) {
    const auto& s = driver == "postgres" ? pg : my;
    auto failed = open_pool(svc, testing::server_connection(driver, s, true, "require"), "not-" + s.password);
    ASSERT_FALSE(failed) << driver;
    EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
    // The wrong password is "not-" followed by the real one, so it contains the real one. This
    // search therefore catches a message that repeats either of them.
    EXPECT_EQ(failed.error().message().find(s.password), std::string::npos);
  }
  // Blank database and user fail before the (broken) reference is looked at.
  auto c = testing::server_connection("postgres", pg, true, std::nullopt);
  c.database = " ";
  c.username.reset();
  c.credential_ref = "broken";
  EXPECT_EQ(svc.postgres_pool(c).error().text(), "PostgreSQL database name is required");
  // Each step repairs just the field that failed, so the next error shows which check comes after
  // it: database name, then user name, then the secret store.
  c.database = "x";
  EXPECT_EQ(svc.postgres_pool(c).error().text(), "PostgreSQL username is required");
  c.username = "u";
  // Name and user now pass. The service has no store, and that is what gets reported, not the
  // malformed reference.
  auto no_store = svc.postgres_pool(c);
  EXPECT_EQ(no_store.error().text(), "SecretStore is not available; cannot load database password");
  auto with_store = service(pg.ca).with_secret_store(secrets::SecretStore::in_memory("ostrel"));
  // A well-formed reference whose workspace part is "other". Nothing was written to this store,
  // and the error text names neither the reference nor the cause.
  c.credential_ref = "ostrel:other:database:1";
  auto foreign = with_store.postgres_pool(c);
  EXPECT_EQ(foreign.error().code(), "CONFIG_ERROR");
  EXPECT_EQ(foreign.error().text(), "Failed to load database password from SecretStore");
  auto m = testing::server_connection("mysql", my, true, std::nullopt);
  // A user name made of spaces counts as missing, just like the one that was reset for PostgreSQL.
  m.username = "  ";
  EXPECT_EQ(svc.mysql_pool(m).error().text(), "MySQL username is required");
}

// Opens the pool through postgres_pool, which takes no password argument, so the one written to
// the store is the password on hand.
TEST(ServerPools, KeychainPasswordIsUsed) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  auto store = secrets::SecretStore::in_memory("ostrel");
  const std::string ref = store.make_ref("ws", "database", "c1");
  ASSERT_TRUE(store.write_secret(ref, pg.password));
  auto svc = service(pg.ca).with_secret_store(store);
  auto c = testing::server_connection("postgres", pg, false, "disable");
  // The spaces around the reference check that it is trimmed before the lookup; used as it stands,
  // it would not equal the key written above.
  c.credential_ref = " " + ref + " ";
  auto pool = svc.postgres_pool(c);
  EXPECT_TRUE(pool) << pool.error().message();
}

TEST(ServerPools, StoppedServerIsReportedAsRefusedBeforeTheAcquireLimit) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  OSTREL_REQUIRE_SERVER(pg, "PG");
  // The durations are the acquire limits that the refusal has to beat. Waiting out the limit would
  // give a timeout text instead, so both the wording and the time tell the two cases apart.
  expect_refused_at_once(my, "mysql", 5s, "Can't connect to server on");
  expect_refused_at_once(pg, "postgres", 30s, "Connection refused");
}

// The listener completes the TCP handshake but never sends a byte, so the connect succeeds and the
// driver waits for a reply. The MySQL half lets the pool's limit end that wait; the PostgreSQL
// half ends it early through the token.
TEST(ServerPools, SilentServerFailsAtTheLimitAndCancelStopsTheConnect) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  testing::SilentListener silent;
  auto svc = service(my.ca);
  auto c = testing::server_connection("mysql", my, false, std::nullopt);
  c.port = silent.port();
  auto started = Clock::now();
  auto failed = svc.mysql_pool_with_secret(c, my.password);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pool timed out while waiting for an open connection");
  // A loose upper bound, three times the 5s limit used for MySQL in the test above, so that a slow
  // machine does not fail it.
  EXPECT_LT(Clock::now() - started, 15s);

  c.driver = "postgres";
  core::CancelToken cancel;
  // The token is captured by copy, so this works because copies share one cancelled state:
  // cancelling the thread's copy must stop the connect that holds the other.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  started = Clock::now();
  auto stopped = svc.postgres_pool_with_secret(c, my.password, cancel);
  // Joined before any fatal assertion: ASSERT_FALSE may return from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "DATABASE_ERROR");
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(ServerPools, RunningStatementsAreCancelledOnTheServer) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  auto svc = service(pg.ca);
  for (const std::string driver : {"postgres", "mysql"}) {
    SCOPED_TRACE(driver);
    const auto& s = driver == "postgres" ? pg : my;
    auto pool = open_pool(svc, testing::server_connection(driver, s, false, "disable"), s.password);
    ASSERT_TRUE(pool) << pool.error().message();
    auto conn = pool->pool.acquire(core::CancelToken());
    ASSERT_TRUE(conn);
    const auto started = Clock::now();
    // The statement would run for 30s and the token expires after 500ms, so finishing within 5s is
    // possible only if the cancel took effect.
    auto slept = run(**conn, driver == "postgres" ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)",
                     core::CancelToken::with_timeout(500ms));
    EXPECT_LT(Clock::now() - started, 5s);
    // Either outcome is accepted. MySQL's SLEEP can return a normal row when it is interrupted,
    // whereas an interrupted pg_sleep is an error. If there is an error, it has to be of the
    // Cancelled kind.
    if (!slept) {
      EXPECT_EQ(slept.error().kind, DriverError::Kind::Cancelled);
    }
    // The server stopped the statement and the session still works.
    ASSERT_TRUE((*conn)->usable());
    // A fresh query on the same session shows that no late reply or late cancel from the stopped
    // statement spills over into the next one.
    auto after = run(**conn, "SELECT 1");
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->rows[0][0], "1");
  }
}

// (SQL expression, expected cell, expected dataType) per driver.
struct TypeCase {
  // The expression becomes one column of a SELECT. An empty cell stands for SQL NULL and differs
  // from "", which is an empty string.
  std::string expr;
  std::optional<std::string> cell;
  std::string type;
};

// Puts all expressions into a single SELECT, such as "SELECT 1::int2, (-2147483648)::int4, ...",
// so column i belongs to cases[i]. One expression the server rejects fails the whole query, and
// with it every case.
void check_types(DriverConnection& conn, const std::vector<TypeCase>& cases) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < cases.size(); ++i) sql += (i ? ", " : "") + cases[i].expr;
  auto result = run(conn, sql);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->rows.size(), 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(result->rows[0][i], cases[i].cell) << cases[i].expr;
    EXPECT_EQ(result->columns[i].data_type, cases[i].type) << cases[i].expr;
  }
}

TEST(ServerValues, PostgresTypes) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  // The service is a temporary that is gone after this statement; the session has to keep working
  // without it.
  auto session = open_session(service(pg.ca), "postgres", pg);
  ASSERT_TRUE(session);
  // The type is dropped first so that the test can be repeated on the same server. The session
  // time zone is deliberately not UTC: the timestamptz case expects +00:00, which a value printed
  // in the session's zone (08:34:05+05:30) would not match.
  ASSERT_TRUE(run(*session->conn,
                  "DROP TYPE IF EXISTS mood; CREATE TYPE mood AS ENUM ('ok', 'sad'); SET TimeZone = 'Asia/Kolkata'"));
  // Pairs that look alike but differ: json keeps its text, including the duplicate key, while
  // jsonb comes back compact and sorted. A time pads its fraction to three digits (.500), but a
  // timestamp keeps .5. 1e21 is written out in full without an exponent. The "char" byte \351 is
  // 0xE9 and must arrive as the UTF-8 letter é. Dates run from BC years to the year 5874897, so
  // they cannot go through a four-digit year.
  check_types(*session->conn,
              {
                  {"1::int2", "1", "INT2"},
                  {"(-2147483648)::int4", "-2147483648", "INT4"},
                  {"9223372036854775807::int8", "9223372036854775807", "INT8"},
                  {"0.1::float4", "0.1", "FLOAT4"},
                  {"1e21::float8", "1000000000000000000000", "FLOAT8"},
                  {"'-0'::float8", "-0", "FLOAT8"},
                  {"'NaN'::float8", "NaN", "FLOAT8"},
                  {"'-Infinity'::float4", "-inf", "FLOAT4"},
                  {"1.50::numeric", "1.50", "NUMERIC"},
                  {"true", "true", "BOOL"},
                  {"'x'::text", "x", "TEXT"},
                  {"''::varchar", "", "VARCHAR"},
                  {"'ab'::char(4)", "ab  ", "CHAR"},
                  {"'a'::\"char\"", "a", "\"CHAR\""},
                  {"'\\351'::\"char\"", "é", "\"CHAR\""},
                  {"'n'::name", "n", "NAME"},
                  {"'\\x0102'::bytea", "<binary 2 bytes>", "BYTEA"},
                  {"''::bytea", "<binary 0 bytes>", "BYTEA"},
                  {"'{\"b\": 1, \"a\": [1.50, 2], \"b\": 3}'::json", "{\"b\": 1, \"a\": [1.50, 2], \"b\": 3}", "JSON"},
                  {"'{\"b\": 1, \"a\": 2}'::jsonb", "{\"a\":2,\"b\":1}", "JSONB"},
                  {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "UUID"},
                  {"'2024-02-29'::date", "2024-02-29", "DATE"},
                  {"'0044-03-15 BC'::date", "0044-03-15 BC", "DATE"},
                  {"'5874897-12-31'::date", "5874897-12-31", "DATE"},
                  {"'0044-03-15 03:04:05.5 BC'::timestamp", "0044-03-15 03:04:05.5 BC", "TIMESTAMP"},
                  {"'03:04:05.5'::time", "03:04:05.500", "TIME"},
                  {"'03:04:05+02'::timetz", "03:04:05+02", "TIMETZ"},
                  {"'2024-01-02 03:04:05.000001'::timestamp", "2024-01-02 03:04:05.000001", "TIMESTAMP"},
                  {"'2024-01-02 03:04:05+00'::timestamptz", "2024-01-02T03:04:05+00:00", "TIMESTAMPTZ"},
                  {"'1 day 02:00'::interval", "1 day 02:00:00", "INTERVAL"},
                  {"12.5::money", "$12.50", "MONEY"},
                  {"'10.0.0.1'::inet", "10.0.0.1", "INET"},
                  {"ARRAY[1,2]", "{1,2}", "INT4[]"},
                  {"'ok'::mood", "ok", "mood"},
                  {"ARRAY['sad'::mood]", "{sad}", "mood[]"},
                  {"int4range(1, 5)", "[1,5)", "INT4RANGE"},
                  {"NULL::int4", std::nullopt, "INT4"},
              });
}

TEST(ServerValues, MysqlTypes) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  auto session = open_session(service(my.ca), "mysql", my);
  ASSERT_TRUE(session);
  auto& conn = *session->conn;
  // The columns are in the same order as the expected list below; a new column needs a value in
  // the INSERT and an entry in that list at the same position.
  ASSERT_TRUE(run(conn, "CREATE OR REPLACE TABLE all_types (ti TINYINT, tu TINYINT UNSIGNED, b BOOLEAN, bi BIGINT, "
                        "bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, de DECIMAL(10,3), vc VARCHAR(10), tx TEXT, "
                        "vb VARBINARY(10), bl BLOB, dt DATE, tm TIME(6), dtm DATETIME(3), ts TIMESTAMP NULL, y YEAR, "
                        "bt BIT(8), e ENUM('a','b'), j JSON, lt LONGTEXT, zd DATE)"));
  // Without strict or zero-date modes, the INSERT can store '0000-00-00', which the last column
  // needs.
  ASSERT_TRUE(run(conn, "SET SESSION sql_mode = ''"));
  // Uses the ends of the ranges: the lowest BIGINT, and the highest BIGINT UNSIGNED, which does
  // not fit a signed 64-bit integer. Fractions follow the declared scale: TIME(6) gives .000000
  // and DATETIME(3) turns .5 into .500. The bits b'101' are read as the number 5.
  ASSERT_TRUE(run(conn, "INSERT INTO all_types VALUES (-1, 255, 1, -9223372036854775808, 18446744073709551615, 0.1, "
                        "1e21, 1.500, 'v', 't', x'0102', x'', '2024-02-29', '838:59:59', '2024-01-02 03:04:05.5', "
                        "'2024-01-02 03:04:05', 2024, b'101', 'b', '{\"b\": 1}', 'long', '0000-00-00')"));
  auto result = run(conn, "SELECT * FROM all_types");
  ASSERT_TRUE(result) << result.error().display();
  const std::vector<std::pair<std::optional<std::string>, std::string>> expected = {
      {"-1", "TINYINT"},
      {"255", "TINYINT UNSIGNED"},
      {"1", "BOOLEAN"},
      {"-9223372036854775808", "BIGINT"},
      {"18446744073709551615", "BIGINT UNSIGNED"},
      {"0.1", "FLOAT"},
      {"1000000000000000000000", "DOUBLE"},
      {"1.500", "DECIMAL"},
      {"v", "VARCHAR"},
      {"t", "TEXT"},
      {"<binary 2 bytes>", "VARBINARY"},
      {"<binary 0 bytes>", "BLOB"},
      {"2024-02-29", "DATE"},
      {"838:59:59.000000", "TIME"},
      {"2024-01-02 03:04:05.500", "DATETIME"},
      {"2024-01-02 03:04:05", "TIMESTAMP"},
      {"2024", "YEAR"},
      {"5", "BIT"},
      {"b", "ENUM"},
      {"{\"b\": 1}", "JSON"},  // MariaDB marks its JSON alias of LONGTEXT
      {"long", "LONGTEXT"},
      {"0000-00-00", "DATE"},
  };
  ASSERT_EQ(result->rows.size(), 1u);
  // Fatal, because the loop indexes rows and columns by the size of the expected list.
  ASSERT_EQ(result->columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result->rows[0][i], expected[i].first) << result->columns[i].name;
    EXPECT_EQ(result->columns[i].data_type, expected[i].second) << result->columns[i].name;
  }
}

// After `setup` on a writable session, a session of the read-only connection refuses each of
// `writes` with SQLSTATE 25006 and still runs each of `reads`.
void expect_read_only_sessions(const DatabaseService& svc, const std::string& driver, const testing::ServerEnv& server,
                               const std::vector<std::string_view>& setup, const std::vector<std::string_view>& writes,
                               const std::vector<std::string_view>& reads) {
  SCOPED_TRACE(driver);
  auto writer = open_session(svc, driver, server);
  ASSERT_TRUE(writer);
  for (std::string_view sql : setup) ASSERT_TRUE(run(*writer->conn, sql)) << sql;
  // Opened after the setup, through a pool of its own whose connection has read_only set; the
  // writer's session stays writable.
  auto reader = open_session(svc, driver, server, true);
  ASSERT_TRUE(reader);
  for (std::string_view sql : writes) {
    auto refused = run(*reader->conn, sql);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().sqlstate, "25006") << sql << ": " << refused.error().display();
  }
  // Runs on the session that has just refused the writes, so a refusal must not leave it unable to
  // read.
  for (std::string_view sql : reads) EXPECT_TRUE(run(*reader->conn, sql)) << sql;
}

// Most of the refused statements begin with SELECT yet write or lock: they move a sequence, lock
// rows or call a function that inserts. A check on the first word of a statement would let them
// pass, so the session itself has to be read-only.
TEST(ServerReadOnly, SessionsRefuseWrites) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  auto svc = service(pg.ca);
  expect_read_only_sessions(svc, "postgres", pg,
                            {"CREATE TABLE IF NOT EXISTS ro_t (id int); CREATE SEQUENCE IF NOT EXISTS ro_seq; "
                             "CREATE OR REPLACE FUNCTION ro_write() RETURNS int LANGUAGE sql AS "
                             "'INSERT INTO ro_t VALUES (1) RETURNING id'"},
                            {"SELECT setval('ro_seq', 5)", "SELECT * FROM ro_t FOR UPDATE", "SELECT ro_write()"},
                            {"SELECT count(*) FROM ro_t"});
  // The setup is given as separate statements here, where PostgreSQL gets one string holding
  // three. The list of reads is empty, so for MySQL only the refusals are checked.
  expect_read_only_sessions(
      svc, "mysql", my,
      {"CREATE TABLE IF NOT EXISTS ro_t (id int) ENGINE=InnoDB", "CREATE SEQUENCE IF NOT EXISTS ro_seq",
       "CREATE OR REPLACE FUNCTION ro_write() RETURNS INT MODIFIES SQL DATA "
       "BEGIN INSERT INTO ro_t VALUES (1); RETURN 1; END"},
      {"INSERT INTO ro_t VALUES (1)", "SELECT * FROM ro_t FOR UPDATE", "SELECT setval(ro_seq, 5)", "SELECT ro_write()"},
      {});
}

}  // namespace
}  // namespace ostrel::db

namespace ostrel::db {
namespace {

// The pool must still open when the server accepts the login but never answers the version query.
// The proxy holds back exactly that query and passes on what comes before it.
TEST(ServerPools, ProbeThatStallsLeavesAReducedProfile) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  auto svc = service(pg.ca);
  {
    testing::StallingProxy proxy(pg.plain_port, "SELECT pg_catalog.version()");
    // TLS has to be off: the proxy looks for the query text in the bytes it forwards and could not
    // find it in an encrypted stream.
    auto c = testing::server_connection("postgres", pg, false, "disable");
    c.port = proxy.port();
    const auto started = Clock::now();
    auto test = svc.test_connection_inner(c, pg.password);
    ASSERT_TRUE(test) << test.error().message();
    // The lower bound shows that the probe really waited for an answer; the upper one shows that
    // it gave up by itself.
    EXPECT_GE(Clock::now() - started, 2s);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(test->message, "UnknownPostgresCompatible connection OK");
    EXPECT_EQ(test->detected_server, "UnknownPostgresCompatible");
    EXPECT_FALSE(test->server_version);
  }
  {
    testing::StallingProxy proxy(my.plain_port, "SELECT VERSION()");
    auto c = testing::server_connection("mysql", my, false, "disable");
    c.port = proxy.port();
    auto pool = svc.mysql_pool_with_secret(c, my.password);
    ASSERT_TRUE(pool) << pool.error().message();
    // A stalled MySQL probe keeps the MySql flavor and loses just the version, whereas PostgreSQL
    // falls back to an unknown compatible flavor.
    EXPECT_EQ(pool->profile.flavor, DatabaseFlavor::MySql);
    EXPECT_FALSE(pool->profile.server_version);
  }
}

}  // namespace
}  // namespace ostrel::db
