// A thin layer over the SQLite C API: connections, prepared statements, and rows whose
// columns are read by name with their storage type checked.
//
// Every failure is an AppError of kind Database whose text is SQLite's own message
// (or, for decoding, "error occurred while decoding column \"x\": ..." texts).
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/string_hash.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::core::sqlite {

// A bound parameter value.
struct Param {
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // Text or Blob bytes

  Param() = default;
  Param(std::nullptr_t) {}
  Param(bool b) : kind(Kind::Integer), integer(b ? 1 : 0) {}
  Param(int v) : kind(Kind::Integer), integer(v) {}
  Param(long v) : kind(Kind::Integer), integer(v) {}
  Param(long long v) : kind(Kind::Integer), integer(v) {}
  Param(unsigned v) : kind(Kind::Integer), integer(v) {}
  Param(double v) : kind(Kind::Real), real(v) {}
  Param(const char* s) : kind(Kind::Text), text(s) {}
  Param(std::string s) : kind(Kind::Text), text(std::move(s)) {}
  Param(std::string_view s) : kind(Kind::Text), text(s) {}
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) *this = Param(*o);
  }
  static Param blob(std::string bytes) {
    Param p;
    p.kind = Kind::Blob;
    p.text = std::move(bytes);
    return p;
  }
  // A text that the statement reads where it stands, so a large one is not copied: `s` must
  // outlive the call it is bound for. Copies of the parameter share it.
  static Param borrowed(const std::string& s) {
    Param p;
    p.kind = Kind::Text;
    p.borrowed_text = &s;
    return p;
  }
  static Param borrowed(const std::optional<std::string>& s) { return s ? borrowed(*s) : Param(); }
  // The text or blob bytes, owned or borrowed.
  const std::string& bytes() const noexcept { return borrowed_text != nullptr ? *borrowed_text : text; }

  const std::string* borrowed_text = nullptr;
};

// SQLite storage class of a column value.
enum class StorageType : std::uint8_t { Null, Integer, Real, Text, Blob };

// One result row, detached from the statement (values copied).
class Row {
 public:
  Row() = default;
  std::size_t column_count() const noexcept { return names_.size(); }
  const std::string& column_name(std::size_t i) const {
    assert(i < names_.size());
    return names_[i];
  }
  // Storage type by name; Database error when the column does not exist.
  Result<StorageType> type_of(std::string_view column) const;

  // Typed reads by column name. A missing column or a value of another storage type is a
  // Database error (decoding error). Booleans read INTEGER 0/1 (any non-zero is true).
  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> opt_text(std::string_view column) const;
  Result<std::int64_t> i64(std::string_view column) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view column) const;
  Result<bool> boolean(std::string_view column) const;
  Result<std::optional<bool>> opt_boolean(std::string_view column) const;
  Result<double> real(std::string_view column) const;
  Result<std::optional<double>> opt_real(std::string_view column) const;
  Result<std::string> blob(std::string_view column) const;

  // Same reads by index.
  Result<std::string> text(std::size_t i) const;
  Result<std::int64_t> i64(std::size_t i) const;

  // Building rows by hand (tests, in-memory results).
  void push(std::string name, Param value);

 private:
  const Param* find(std::string_view column) const;
  std::vector<std::string> names_;
  std::vector<Param> values_;
};

class Connection;

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Binds positional parameters (1-based in SQL text as ?1, ?2 ... or ?).
  Status bind(int index, const Param& p);
  Status bind_all(const std::vector<Param>& params);
  // Steps once: a row, or nullopt when done.
  Result<std::optional<Row>> next();
  Status reset();
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (flags as for sqlite3_open_v2) a file, ":memory:" or a URI.
  static Result<Connection> open(const std::string& path, int flags);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One statement (trailing blanks and comments allowed); a second statement is refused.
  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Status exec_script(std::string_view sql);
  // Runs one statement; returns the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Param>& params = {});
  // execute, with the CHECK constraints set aside for this one statement (NOT NULL, keys and
  // foreign keys still hold), for a caller that has checked their rules itself: SQLite copies
  // a text whole when a CHECK reads it. They hold again afterwards, whatever happened: a
  // connection on which they cannot be turned on again is closed, and fails from then on.
  Result<std::int64_t> execute_without_checks(std::string_view sql, const std::vector<Param>& params);
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params = {});
  Result<std::optional<Row>> query_one(std::string_view sql, const std::vector<Param>& params = {});
  // execute, with the statement kept prepared on this connection for the next run of the same
  // text (reset after every run, so it holds no lock between runs; SQLite prepares it again
  // after a schema change). For the few constant statements of hot paths.
  Result<std::int64_t> execute_cached(std::string_view sql, const std::vector<Param>& params = {});
  // query and query_one with the same kept statement (reset after the read, so no read lock
  // is held between runs).
  Result<std::vector<Row>> query_cached(std::string_view sql, const std::vector<Param>& params = {});
  Result<std::optional<Row>> query_one_cached(std::string_view sql, const std::vector<Param>& params = {});
  std::int64_t last_insert_rowid() const noexcept;
  bool in_transaction() const noexcept;
  // Makes a running statement stop with SQLITE_INTERRUPT (thread-safe).
  void interrupt() noexcept;
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close() noexcept;
  // The kept statement for the text, bound to the parameters (earlier bindings cleared).
  Result<Statement*> cached_statement(std::string_view sql, const std::vector<Param>& params);
  sqlite3* db_ = nullptr;
  // Made on first use; finalized before the connection closes.
  std::unique_ptr<StringMap<Statement>> cached_;
};

// Runs statements on one connection. With caching on, each distinct SQL text is prepared
// once and reused (reset and re-bound) for the cache's lifetime, which makes many runs of
// the same few statements cheap; the cache must not outlive the connection. With caching
// off every call goes straight to the connection.
class StatementCache {
 public:
  explicit StatementCache(Connection& conn, bool enabled = false) : conn_(conn), enabled_(enabled) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  Connection& connection() const noexcept { return conn_; }

  // The first row, if any; statements with RETURNING make their change on this step.
  Result<std::optional<Row>> query_one(std::string_view sql, const std::vector<Param>& params);
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params);
  // Steps the statement once.
  Status execute(std::string_view sql, const std::vector<Param>& params);

 private:
  Result<Statement*> prepared(std::string_view sql, const std::vector<Param>& params);

  Connection& conn_;
  bool enabled_;
  StringMap<Statement> statements_;
};

// Reads every row with T::from_row; the first bad row fails the whole list.
template <class T>
Result<std::vector<T>> from_rows(const std::vector<Row>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto item = T::from_row(row);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}
template <class T>
Result<std::vector<T>> from_rows(const Result<std::vector<Row>>& rows) {
  if (!rows) return std::unexpected(rows.error());
  return from_rows<T>(*rows);
}

// The Database error of the last failure on a connection.
AppError last_error(sqlite3* db);

// The Database error of a statement or read that had to return a row and returned none.
AppError row_not_found();

// The "revision" column of the row a statement (as a rule one with RETURNING revision)
// returned: row_not_found() when it returned none; errors of the statement pass through.
Result<std::int64_t> required_revision(Result<std::optional<Row>> row);
// The same, but none when the statement returned no row.
Result<std::optional<std::int64_t>> optional_revision(Result<std::optional<Row>> row);

}  // namespace ostrel::core::sqlite
