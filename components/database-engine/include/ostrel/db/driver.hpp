// The driver layer under the engine: one live connection to a user's database (PostgreSQL
// through libpq, MySQL/MariaDB through Connector/C, SQLite files), its errors and the rows
// it streams. Query execution, browsing, export and the version probe run on it.
//
// A DriverConnection is used by one thread at a time. Every wait on a server or a file
// takes a CancelToken: cancelling it (or passing its deadline) stops the statement for
// real (a PostgreSQL cancel request, a KILL QUERY on a second MySQL connection,
// sqlite3_interrupt). A server that does not acknowledge within a short grace period gets
// its connection closed, and the connection is then no longer usable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db {

enum class DriverKind : std::uint8_t { Postgres, Mysql, Sqlite };

// An error as a driver reported it. display() is the fixed text of its kind followed by
// the message; the sanitiser and AppError::Database carry that text.
struct DriverError {
  enum class Kind : std::uint8_t {
    Database,  // "error returned from database: " + the server's (or SQLite's) message
    Configuration,  // "error with configuration: " + message
    Io,  // "error communicating with database: " + message
    Tls,  // "error occurred while attempting to establish a TLS connection: " + message
    Protocol,  // "encountered unexpected or invalid data: " + message
    PoolTimedOut,  // "pool timed out while waiting for an open connection"
    PoolClosed,  // "attempted to acquire a connection on a closed pool"
    Cancelled,  // "statement cancelled" (+ ": " + message when there is one)
    ColumnIndex,  // "no column found for index: " + message
    UnknownCall,  // the message alone: a statement calls what is not known to be free of effects
  };
  Kind kind = Kind::Database;
  std::string message;
  // The five-character SQLSTATE when the server gave one (PostgreSQL, MySQL); empty else.
  std::string sqlstate;
  // MySQL's numeric error code, SQLite's extended result code; 0 otherwise.
  int code = 0;

  std::string display() const;
  friend bool operator==(const DriverError&, const DriverError&) = default;
};

template <class T>
using DriverResult = std::expected<T, DriverError>;

// AppError::Database carrying the driver error's display text, unsanitised.
core::AppError to_app_error(const DriverError& error);

// One column of a result set. type_id is the PostgreSQL type OID or the MySQL field type;
// flags, charset and length are MySQL's field attributes (PostgreSQL: kPostgresLiteralFlag);
// decl_type is SQLite's declared column type. data_type is the display name of the
// column's type.
struct ColumnInfo {
  std::string name;
  std::string data_type;
  std::uint32_t type_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t charset = 0;
  std::uint64_t length = 0;
  std::string decl_type;

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// In a PostgreSQL column's flags: its type is an enum, whose values are their labels, an
// array, a range or a multirange, whose values are their literals (a column of a domain
// reports its base type): texts the server reads back as the same value.
inline constexpr std::uint32_t kPostgresLiteralFlag = 1;

// SQLite storage classes as sqlite3_column_type numbers them.
inline constexpr std::uint8_t kSqliteInteger = 1, kSqliteFloat = 2, kSqliteText = 3, kSqliteBlob = 4, kSqliteNull = 5;

// One fetched row: per column the value as the server sent it in its text form (SQLite:
// the decimal text of an integer, the shortest text of a real, the bytes of a text or
// blob), nullopt for SQL NULL. `columns` outlives the row's use inside a sink call.
struct FetchedRow {
  DriverKind driver = DriverKind::Postgres;
  const std::vector<ColumnInfo>* columns = nullptr;
  std::vector<std::optional<std::string>> values;
  std::vector<std::uint8_t> storage;  // SQLite only: the storage class of each value
};

// Receives the results of one execute() in order: for each statement that returns rows,
// begin_result, then its rows; for every statement end_result with the count the server
// reports (PostgreSQL also for statements that return rows: the rows of a SELECT or of a
// RETURNING clause; MySQL and SQLite 0 for those).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin_result(const std::vector<ColumnInfo>& columns) = 0;
  // Returning false skips the remaining rows of this result (they are still read off the
  // connection).
  virtual bool row(const FetchedRow& row) = 0;
  virtual void end_result(std::uint64_t affected_rows) = 0;
};

// One bound parameter. `value` holds the text form: decimal text for Integer and Real,
// "true"/"false" for Bool, raw bytes for Blob; empty for Null.
//
// How the drivers send them: PostgreSQL as text of an unspecified type (the server infers
// it from the statement, so "1.50" reaches a numeric column exactly), Blob as binary
// bytea; MySQL as typed parameters of a prepared statement (Integer as a 64-bit integer,
// Real as a decimal, or a double when the text has an exponent or is not finite, Bool as
// 1/0); SQLite with sqlite3_bind_* (Real as a double, Bool as 1/0).
struct SqlParam {
  enum class Type : std::uint8_t { Null, Text, Integer, Real, Bool, Blob };
  Type type = Type::Null;
  std::string value;
  static SqlParam null();
  static SqlParam text(std::string value);
  static SqlParam integer(std::int64_t value);
  static SqlParam real_text(std::string decimal_text);
  static SqlParam boolean(bool value);
  static SqlParam blob(std::string bytes);
  friend bool operator==(const SqlParam&, const SqlParam&) = default;
};

class DriverConnection {
 public:
  virtual ~DriverConnection() = default;
  virtual DriverKind driver() const noexcept = 0;

  // Sends `sql` unprepared (PostgreSQL simple protocol, MySQL text protocol, SQLite's
  // statements in turn) and streams every result into `sink`. The first failing
  // statement ends the call with its error; results before it were delivered.
  virtual DriverResult<void> execute(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) = 0;

  // As execute, for a text the server must read as exactly one statement: PostgreSQL sends
  // it over the extended protocol (the server refuses a second command), MySQL sessions
  // never accept several statements, and SQLite refuses a text with anything but blanks and
  // comments after its first statement. A refused text runs nothing.
  virtual DriverResult<void> execute_one(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) = 0;

  // As execute_one (exactly one statement, refused otherwise), with the placeholders bound
  // in order to `params`: PostgreSQL $1, $2, ...; MySQL and SQLite `?`. Rows arrive in the
  // same text forms as execute() delivers them. A count of params that differs from the
  // statement's placeholders is refused before anything runs.
  virtual DriverResult<void> execute_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                            const core::CancelToken& cancel) = 0;

  // One statement of the engine's own about the catalog, as execute_params (execute_one
  // without params). PostgreSQL runs it inside a read-only transaction (a savepoint inside
  // one already open) whose search path holds only the server's catalog, so that no
  // operator, function or type a role created can take the place of one it names; the
  // caller's current schema is the setting "ostrel.current_schema" there. Other drivers run
  // it as given.
  virtual DriverResult<void> execute_catalog(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                             const core::CancelToken& cancel);

  // How the session reads SQL text now: PostgreSQL from the standard_conforming_strings
  // the server reports (kept current by the server), MySQL from the sql_mode read when the
  // connection opened or at the last refresh_syntax, SQLite always the same.
  virtual SqlSyntax syntax() const noexcept = 0;
  // Reads the session's settings again, after a statement that may have changed them. A
  // failure leaves the connection unusable, since its syntax is no longer known.
  virtual DriverResult<void> refresh_syntax(const core::CancelToken& cancel) = 0;

  // From now on, on a read-only PostgreSQL connection, execute_one first judges what the
  // server resolves the statement to reach: the functions and operators of its
  // parse-analysed tree and what the catalog leads from it and its types and relations to
  // (views and row-security policies expanded, index expressions and predicates, statistics
  // expressions, domain checks, types' input and output functions, ranges' and operator
  // classes' functions, foreign tables' wrappers; for an EXPLAIN the explained statement).
  // A call not known to be free of effects outside the transaction, or a statement that
  // cannot be judged, fails with UnknownCall (a sentence naming the function or object)
  // before the statement runs. Nothing the statement reaches runs while it is judged, and
  // the server logs nothing for the judging. The relations it names and those the judging
  // reaches are locked (ACCESS SHARE) from before they are read until the call ends, so that
  // the views, policies, rules and columns judged are those that run; casts to text, json
  // and jsonb of the types it reaches are judged with them. execute_params judges alike, its values all
  // text ($n of type text; any other value cannot be judged). Other drivers and connections
  // ignore it.
  virtual void judge_calls() noexcept {}

  // PostgreSQL: the search path of every statement from now on, `schema` a quoted name. A
  // read-only connection sets it inside each call's own transaction. Other drivers refuse.
  virtual DriverResult<void> set_search_path(std::string_view schema, const core::CancelToken& cancel);
  // Before the connection serves another call: what an earlier call set on it (a search path)
  // and learnt of the catalog (type names) is forgotten. (The server's session keeps nothing
  // of a read-only connection's calls: each runs in a transaction that is rolled back.)
  virtual void reset_call_state() noexcept {}

  // A local check (no round trip) that the connection is open, idle and its socket has
  // not been closed or sent anything unasked.
  virtual bool alive() noexcept = 0;
  // False once the connection is known to be broken or was abandoned mid-statement.
  virtual bool usable() const noexcept = 0;
};

// The first column of the first row as text (nullopt: no row or NULL).
DriverResult<std::optional<std::string>> query_first_text(DriverConnection& conn, std::string_view sql,
                                                          const core::CancelToken& cancel);
DriverResult<std::optional<std::string>> query_first_text(DriverConnection& conn, std::string_view sql,
                                                          std::span<const SqlParam> params,
                                                          const core::CancelToken& cancel);

// ---------------------------------------------------------------- opening connections

// Transport security of a PostgreSQL or MySQL connection, by the stored ssl mode (absent
// means prefer). The verify modes check against the CA bundle of the options (the
// system's unless the service names another) and never fall back to an unchecked
// connection.
//
//   mode         PostgreSQL (libpq)                  MySQL/MariaDB (Connector/C)
//   disable      sslmode=disable: no TLS             no TLS
//   prefer       sslmode=prefer: TLS when offered,   TLS when the server offers it,
//                certificate not checked             certificate not checked
//   require      sslmode=require: TLS enforced,      TLS enforced (the connect fails
//                certificate not checked             without it), certificate not checked
//   verify-ca    sslmode=verify-ca + sslrootcert:    TLS enforced, chain and host name
//                chain checked                       checked (no chain-only check exists)
//   verify-full  sslmode=verify-full + sslrootcert:  TLS enforced, chain and host name
//                chain and host name checked         checked
enum class TlsMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };

// The stored mode text ("disable" ... "verify-full"); absent means Prefer. Unknown texts
// are refused (Configuration).
DriverResult<TlsMode> tls_mode_from_text(const std::optional<std::string>& mode);

struct ServerConnectOptions {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::string user;
  std::optional<std::string> password;
  TlsMode tls = TlsMode::Prefer;
  // The CA bundle the verify modes check the server certificate against.
  std::string ca_file;
  // Makes the session read-only on the server. PostgreSQL also runs every call in a
  // read-only transaction that is rolled back afterwards, so that no statement can switch
  // the session's read-only default off or keep what a function wrote.
  bool read_only = false;
  // MySQL: an UPDATE's affected rows are the rows it matched (CLIENT_FOUND_ROWS).
  bool found_rows = false;
};

// connect_sqlite refuses (Configuration) a file that is, or whose -wal, -shm or -journal
// is, one of Ostrel's own database files, compared by device and inode before the open
// (nothing else opens the path first: closing a descriptor of a file drops this process's
// locks on it) and again on the file opened, before any statement runs.
struct SqliteConnectOptions {
  std::string path;  // a file (never created) or ":memory:"
  bool read_only = false;
};

// Opens one connection, bounded by the token. Errors keep the driver's message.
DriverResult<std::unique_ptr<DriverConnection>> connect_postgres(const ServerConnectOptions& options,
                                                                 const core::CancelToken& cancel);
DriverResult<std::unique_ptr<DriverConnection>> connect_mysql(const ServerConnectOptions& options,
                                                              const core::CancelToken& cancel);
DriverResult<std::unique_ptr<DriverConnection>> connect_sqlite(const SqliteConnectOptions& options,
                                                               const core::CancelToken& cancel);

// Process-wide, off until called and never undone: every SQLite connection opened afterwards
// refuses, through SQLite's authorizer, to attach a database file, whatever spells its name
// (so ATTACH and VACUUM INTO fail with "not authorized"), and to call load_extension. For a program that runs an
// agent's SQL; the desktop program never calls it.
void confine_sqlite_connections() noexcept;

// The CA bundle of the system (OpenSSL's default file, or SSL_CERT_FILE when set).
std::string system_ca_file();

}  // namespace ostrel::db
