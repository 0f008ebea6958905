/*
 * Wraps SQLite's C interface: it opens connections, prepares and runs statements, and hands back
 * rows whose typed readers return decoding failures as error results. A connection compiles SQL
 * into a statement, parameters are bound to it, and each step copies one result row out of SQLite,
 * so rows stay usable after the statement is reset or finalized. One-shot calls finalize their
 * statement on return. The cached calls keep it under its SQL text instead, and must reset it and
 * clear its bindings after each run, because these calls bind texts and blobs in place.
 */
#include "ostrel/core/sqlite.hpp"

#include <cassert>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace ostrel::core::sqlite {

namespace {

// A kind outside the listed ones falls past the switch and counts as NULL.
StorageType storage_type_of(Param::Kind kind) noexcept {
  switch (kind) {
    case Param::Kind::Null:
      return StorageType::Null;
    case Param::Kind::Integer:
      return StorageType::Integer;
    case Param::Kind::Real:
      return StorageType::Real;
    case Param::Kind::Text:
      return StorageType::Text;
    case Param::Kind::Blob:
      return StorageType::Blob;
  }
  return StorageType::Null;
}

const char* type_label(StorageType t) noexcept {
  switch (t) {
    case StorageType::Null:
      return "NULL";
    case StorageType::Integer:
      return "INTEGER";
    case StorageType::Real:
      return "REAL";
    case StorageType::Text:
      return "TEXT";
    case StorageType::Blob:
      return "BLOB";
  }
  return "NULL";
}

// How a decoding error names its column: a name in double quotes, an index bare.
std::string quoted(std::string_view name) {
  // A quote or backslash in the name gets a backslash in front, so the closing quote stays
  // unambiguous: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

AppError decode_error(const std::string& column_label, std::string_view reason) {
  return AppError::database(fmt::format("error occurred while decoding column {}: {}", column_label, reason));
}

// An INTEGER found by a TEXT read of title ends in: column "title": mismatched types; expected
// TEXT, found INTEGER. The expected side is a free label rather than a StorageType, which lets
// boolean reads say BOOLEAN.
AppError mismatch(const std::string& column_label, const char* expected, StorageType found) {
  return decode_error(column_label,
                      fmt::format("mismatched types; expected {}, found {}", expected, type_label(found)));
}

AppError unexpected_null(const std::string& column_label) {
  return decode_error(column_label, "unexpected null; try decoding as an `Option`");
}

AppError no_column(std::string_view name) {
  return AppError::database(fmt::format("no column found for name: {}", name));
}

// Reads one value whose storage type must be `want` (NULL allowed when `nullable`).
template <class T, class Get>
Result<std::optional<T>> read_value(const Param* p, const std::string& label, StorageType want, const char* expected,
                                    bool nullable, Get get) {
  StorageType have = storage_type_of(p->kind);
  // NULL is settled before the types are compared; otherwise a nullable read of a NULL would end
  // as a mismatch instead of an empty optional.
  if (have == StorageType::Null) {
    if (nullable) return std::optional<T>();
    return fail(unexpected_null(label));
  }
  // No conversion is tried: the text 12 read as INTEGER is an error, though SQLite's own column
  // functions would convert it. Past this check, get reads the field that belongs to the kind.
  if (have != want) return fail(mismatch(label, expected, have));
  return std::optional<T>(get(*p));
}

}  // namespace

// ---------------------------------------------------------------- Row

const Param* Row::find(std::string_view column) const {
  assert(names_.size() == values_.size());
  // The first match wins and the comparison is exact, case included. If a join yields two columns
  // named id, the second can be reached only by position.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return &values_[i];
  }
  return nullptr;
}

// Both vectors grow together, which lets find use an index into names_ for values_. Growing
// values_ may move its elements, so a pointer from find does not survive a push.
void Row::push(std::string name, Param value) {
  names_.push_back(std::move(name));
  values_.push_back(std::move(value));
}

Result<StorageType> Row::type_of(std::string_view column) const {
  const Param* p = find(column);
  if (!p) return fail(no_column(column));
  return storage_type_of(p->kind);
}

// Declares p and label in the calling method and returns from that method when the column is
// missing. It can therefore stand once per scope, and p is non-null after it.
#define OSTREL_ROW_FIND(column)           \
  const Param* p = find(column);          \
  if (!p) return fail(no_column(column)); \
  const std::string label = quoted(column)

Result<std::string> Row::text(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  auto v = read_value<std::string>(p, label, StorageType::Text, "TEXT", false, [](const Param& x) { return x.text; });
  if (!v) return fail(std::move(v).error());
  // With nullable false, a successful read_value holds a value, so both dereferences are valid:
  // the first opens the Result, the second the optional.
  return std::move(**v);
}

// A NULL value gives an empty optional, while a column that is not in the row is still an error.
Result<std::optional<std::string>> Row::opt_text(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  return read_value<std::string>(p, label, StorageType::Text, "TEXT", true, [](const Param& x) { return x.text; });
}

Result<std::int64_t> Row::i64(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  auto v = read_value<std::int64_t>(p, label, StorageType::Integer, "INTEGER", false,
                                    [](const Param& x) { return x.integer; });
  if (!v) return fail(std::move(v).error());
  return **v;
}

Result<std::optional<std::int64_t>> Row::opt_i64(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  return read_value<std::int64_t>(p, label, StorageType::Integer, "INTEGER", true,
                                  [](const Param& x) { return x.integer; });
}

Result<bool> Row::boolean(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  // Booleans are stored as integers: 0 is false and any other value, such as 1 or -1, is true.
  auto v =
      read_value<bool>(p, label, StorageType::Integer, "BOOLEAN", false, [](const Param& x) { return x.integer != 0; });
  if (!v) return fail(std::move(v).error());
  return **v;
}

Result<std::optional<bool>> Row::opt_boolean(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  return read_value<bool>(p, label, StorageType::Integer, "BOOLEAN", true,
                          [](const Param& x) { return x.integer != 0; });
}

// A REAL read also takes an INTEGER value: SQLite hands back integral results of
// expressions as INTEGER, and widening them loses nothing that matters here.
Result<double> Row::real(std::string_view column) const {
  // Going through opt_real gives both readers the same integer widening; only the empty optional
  // has to be turned into an error here.
  auto v = opt_real(column);
  if (!v) return fail(std::move(v).error());
  if (!*v) return fail(unexpected_null(quoted(column)));
  return **v;
}

Result<std::optional<double>> Row::opt_real(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  // This has to come before read_value, which would refuse an INTEGER as a mismatch. A stored 3 is
  // returned as 3.0.
  if (p->kind == Param::Kind::Integer) return std::optional<double>(static_cast<double>(p->integer));
  return read_value<double>(p, label, StorageType::Real, "REAL", true, [](const Param& x) { return x.real; });
}

// Blob bytes share the string field used for text, so only the kind tells them apart, and a TEXT
// value is refused here.
Result<std::string> Row::blob(std::string_view column) const {
  OSTREL_ROW_FIND(column);
  auto v = read_value<std::string>(p, label, StorageType::Blob, "BLOB", false, [](const Param& x) { return x.text; });
  if (!v) return fail(std::move(v).error());
  return std::move(**v);
}

#undef OSTREL_ROW_FIND

namespace {
AppError index_out_of_bounds(std::size_t len, std::size_t index) {
  return AppError::database(fmt::format("column index out of bounds: the len is {}, but the index is {}", len, index));
}
}  // namespace

// Positions count from 0, unlike SQL parameters, which count from 1. In a row of two columns,
// index 2 is the first one out of bounds.
Result<std::string> Row::text(std::size_t i) const {
  if (i >= values_.size()) return fail(index_out_of_bounds(values_.size(), i));
  auto v = read_value<std::string>(&values_[i], std::to_string(i), StorageType::Text, "TEXT", false,
                                   [](const Param& x) { return x.text; });
  if (!v) return fail(std::move(v).error());
  return std::move(**v);
}

Result<std::int64_t> Row::i64(std::size_t i) const {
  if (i >= values_.size()) return fail(index_out_of_bounds(values_.size(), i));
  auto v = read_value<std::int64_t>(&values_[i], std::to_string(i), StorageType::Integer, "INTEGER", false,
                                    [](const Param& x) { return x.integer; });
  if (!v) return fail(std::move(v).error());
  return **v;
}

// ---------------------------------------------------------------- errors

AppError last_error(sqlite3* db) {
  // A null handle, as left by close() or a move, has no connection to ask, so a fixed message
  // stands in.
  if (!db) return AppError::database("out of memory");
  // SQLite describes the most recent call on the connection, so this has to run before another
  // call replaces the message.
  return AppError::database(sqlite3_errmsg(db));
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

// The statement held so far is finalized first, or it would leak. The self-assignment check keeps
// it from finalizing the very handle it is about to take.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

// A moved-from statement has a null handle, so one owner alone finalizes.
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {

// 65536 bytes. Shorter texts are bound by length and skip the strlen scan that the terminated form
// needs.
constexpr std::size_t kTerminatedBindBytes = 64 * 1024;

// One parameter bound to `stmt`; `keep` is SQLITE_TRANSIENT (SQLite copies texts and blobs)
// or SQLITE_STATIC (they are read in place, so must outlive the statement's steps).
int bind_param(sqlite3_stmt* stmt, int index, const Param& p, sqlite3_destructor_type keep) {
  switch (p.kind) {
    case Param::Kind::Null:
      return sqlite3_bind_null(stmt, index);
    case Param::Kind::Integer:
      return sqlite3_bind_int64(stmt, index, p.integer);
    case Param::Kind::Real:
      return sqlite3_bind_double(stmt, index, p.real);
    case Param::Kind::Text: {
      // A large text without an inner NUL is bound as NUL-terminated: SQLite would otherwise
      // copy it whole to end it whenever a function or a CHECK reads it as text.
      const std::string& text = p.bytes();
      // A length of -1 makes SQLite stop at the first NUL. A text of 70000 bytes with a NUL at
      // offset 10 has a strlen of 10, fails the comparison and takes the sized call below, which
      // keeps it whole.
      if (text.size() >= kTerminatedBindBytes && text.size() <= std::numeric_limits<int>::max() &&
          std::strlen(text.c_str()) == text.size())
        return sqlite3_bind_text(stmt, index, text.c_str(), -1, keep);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), keep, SQLITE_UTF8);
    }
    case Param::Kind::Blob:
      // A zero-length blob bound through a null pointer would read back as NULL.
      if (p.bytes().empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
      return sqlite3_bind_blob64(stmt, index, p.bytes().data(), p.bytes().size(), keep);
  }
  return SQLITE_OK;
}

// The parameters of a statement that is stepped and finalized while they live: a large text
// is not copied once more on its way into the database.
Status bind_borrowed(Statement& stmt, sqlite3* db, const std::vector<Param>& params) {
  if (!stmt.handle()) return fail(AppError::database("bind on an empty statement"));
  // SQLite numbers parameters from 1, so params[0] goes to index 1. A surplus value fails as out
  // of range; with too few values the remaining parameters read as NULL. The vector must stay
  // unchanged until the run ends.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (bind_param(stmt.handle(), static_cast<int>(i + 1), params[i], SQLITE_STATIC) != SQLITE_OK)
      return fail(last_error(db));
  return {};
}

// A kept statement after a run: reset, and its bindings cleared, as they were read in place
// from parameters that do not outlive the run.
void finish_kept(Statement& stmt) {
  // Resetting keeps the bindings, so clearing them is a separate step. The return code is dropped
  // because it can only repeat a step's failure, which next() has already reported.
  sqlite3_reset(stmt.handle());
  sqlite3_clear_bindings(stmt.handle());
}

}  // namespace

// SQLite takes its own copy here, so p may go away right after the call, unlike with
// bind_borrowed.
Status Statement::bind(int index, const Param& p) {
  if (!stmt_) return fail(AppError::database("bind on an empty statement"));
  if (bind_param(stmt_, index, p, SQLITE_TRANSIENT) != SQLITE_OK) return fail(last_error(db_));
  return {};
}

// A failure leaves the earlier parameters bound. SQLite refuses to bind while a statement is in
// the middle of a run, so reset it first.
Status Statement::bind_all(const std::vector<Param>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    OSTREL_TRY(bind(static_cast<int>(i + 1), params[i]));
  }
  return {};
}

Result<std::optional<Row>> Statement::next() {
  // Blank or comment-only SQL prepares to a null handle; it simply has no rows.
  if (!stmt_) return std::optional<Row>();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return std::optional<Row>();
  if (rc != SQLITE_ROW) {
    // The error is taken before the reset so that no later call can replace it. The reset ends the
    // failed run and lets the statement be stepped again.
    AppError err = last_error(db_);
    sqlite3_reset(stmt_);
    return fail(std::move(err));
  }
  Row row;
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    Param v;
    // The type has to be asked before the value is read, because a converting read leaves the
    // reported type undefined.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        v = Param(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        v = Param(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // Asked after sqlite3_column_text, this is the byte count of the UTF-8 text just returned,
        // without its terminator. Passing it on explicitly keeps inner NULs.
        int len = sqlite3_column_bytes(stmt_, i);
        v = Param(std::string(t ? t : "", t ? static_cast<std::size_t>(len) : 0));
        break;
      }
      case SQLITE_BLOB: {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        // SQLite returns a null pointer for a zero-length blob; it becomes an empty blob here, not
        // a NULL.
        v = Param::blob(std::string(b ? b : "", b ? static_cast<std::size_t>(len) : 0));
        break;
      }
      // SQLITE_NULL ends here and leaves v as default-constructed.
      default:
        break;
    }
    row.push(name ? name : "", std::move(v));
  }
  return std::optional<Row>(std::move(row));
}

// Bindings survive a reset, so the statement can run again with the same values.
Status Statement::reset() {
  if (!stmt_) return {};
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(last_error(db_));
  return {};
}

// ---------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied out first, since closing frees it. With no handle at all, the text comes
    // from the code alone, and closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(AppError::database(std::move(msg)));
  }
  // With extended codes off, calls return primary codes such as SQLITE_CONSTRAINT rather than
  // their finer variants.
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cached_(std::move(o.cached_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Releases this object's own statements and handle before the other's are taken over.
    close();
    db_ = std::exchange(o.db_, nullptr);
    cached_ = std::move(o.cached_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements belong to db_ and are finalized before it closes. If a caller still holds a
// Statement, sqlite3_close_v2 puts off the real close until that one is finalized. A second call
// finds nothing left to do.
void Connection::close() noexcept {
  cached_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // SQLite compiles the first statement only and sets tail just past it: for SELECT 1; SELECT 2
  // the tail is the text after the semicolon.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error(db_));
  }
  // From here out owns the handle, so the error returns below finalize it.
  Statement out(db_, stmt);
  // A second statement after the first would be silently skipped: refuse it. Trailing
  // blanks and comments prepare to nothing.
  const char* end = sql.data() + sql.size();
  // A tail of blanks and semicolons is accepted without a second compile; anything else is
  // compiled to learn whether it is a statement or just a comment.
  if (tail && tail < end &&
      std::string_view(tail, static_cast<std::size_t>(end - tail)).find_first_not_of(" \t\r\n;") !=
          std::string_view::npos) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
    // Finalized at once, as it is never run. Afterwards extra is only tested for null, not used.
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK) return fail(last_error(db_));
    if (extra) return fail(AppError::database("more than one statement given; run scripts with exec_script"));
  }
  return out;
}

// Statements are compiled one at a time, right before each runs, so a later one can use a table
// that an earlier one created. On failure the earlier ones keep their effect unless a transaction
// surrounds them.
Status Connection::exec_script(std::string_view sql) {
  const char* cur = sql.data();
  const char* end = sql.data() + sql.size();
  while (cur < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cur, static_cast<int>(end - cur), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(last_error(db_));
    }
    // Blanks or comments compile to a null statement, which is skipped.
    if (stmt) {
      do {
        // Result rows are stepped over and dropped.
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      if (rc != SQLITE_DONE) {
        AppError err = last_error(db_);
        sqlite3_finalize(stmt);
        return fail(std::move(err));
      }
      sqlite3_finalize(stmt);
    }
    // Without progress the loop would compile the same text forever.
    if (!tail || tail <= cur) break;
    cur = tail;
  }
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(Statement stmt, prepare(sql));
  OSTREL_TRY(bind_borrowed(stmt, db_, params));
  // Rows, for instance from a RETURNING clause, are discarded, but the statement is still stepped
  // to its end.
  while (true) {
    OSTREL_TRY_ASSIGN(auto row, stmt.next());
    if (!row) break;
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on the connection. After other
  // statements, such as CREATE TABLE, this is still the older count.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::int64_t> Connection::execute_without_checks(std::string_view sql, const std::vector<Param>& params) {
  // The flag is read when a statement is prepared, and changing it expires every prepared
  // statement: the statement is prepared and run in between.
  auto off = exec_script("PRAGMA ignore_check_constraints = ON");
  Result<std::int64_t> changed = off ? execute(sql, params) : std::unexpected(off.error());
  // A connection whose CHECKs cannot be turned on again is closed, not left without them:
  // every later use of it fails.
  if (auto on = exec_script("PRAGMA ignore_check_constraints = OFF"); !on) {
    close();
    // This error replaces changed, so the call can fail even though sql itself ran.
    return std::unexpected(std::move(on).error());
  }
  return changed;
}

Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Param>& params) {
  // The statement is finalized on return and the rows are copies, so params need to live only as
  // long as this call.
  OSTREL_TRY_ASSIGN(Statement stmt, prepare(sql));
  OSTREL_TRY(bind_borrowed(stmt, db_, params));
  std::vector<Row> rows;
  while (true) {
    OSTREL_TRY_ASSIGN(auto row, stmt.next());
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::optional<Row>> Connection::query_one(std::string_view sql, const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(Statement stmt, prepare(sql));
  OSTREL_TRY(bind_borrowed(stmt, db_, params));
  // Only the first row is read; finalizing the statement on return abandons the rest.
  return stmt.next();
}

Result<Statement*> Connection::cached_statement(std::string_view sql, const std::vector<Param>& params) {
  // Only constant texts of hot paths come here; the bound is a guard against a caller that
  // builds its text, not a working limit.
  constexpr std::size_t kMaxCached = 64;
  if (!cached_) cached_ = std::make_unique<StringMap<Statement>>();
  auto it = cached_->find(sql);
  if (it == cached_->end()) {
    OSTREL_TRY_ASSIGN(Statement stmt, prepare(sql));
    // The 65th distinct text empties the whole cache, which invalidates pointers returned earlier,
    // so a caller must finish its run before the next cached call. Preparing comes first, so SQL
    // that does not compile evicts nothing.
    if (cached_->size() >= kMaxCached) cached_->clear();
    it = cached_->emplace(std::string(sql), std::move(stmt)).first;
  }
  Statement& stmt = it->second;
  // Bindings of an earlier run never carry over.
  sqlite3_clear_bindings(stmt.handle());
  if (Status bound = bind_borrowed(stmt, db_, params); !bound) {
    // Parameters bound before the failing one still point into params and must not stay on a kept
    // statement.
    finish_kept(stmt);
    return fail(std::move(bound).error());
  }
  return &stmt;
}

Result<std::int64_t> Connection::execute_cached(std::string_view sql, const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(Statement * stmt, cached_statement(sql, params));
  // The statement is reset whatever happens.
  Status ran;
  while (true) {
    // The error is carried out of the loop in ran rather than returned on the spot, which would
    // skip finish_kept.
    auto row = stmt->next();
    if (!row) {
      ran = fail(std::move(row).error());
      break;
    }
    if (!*row) break;
  }
  finish_kept(*stmt);
  if (!ran) return fail(std::move(ran).error());
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

namespace {

// A kept statement's rows, read to the end; the statement is reset whatever happens, so it
// holds no lock between runs.
Result<std::vector<Row>> kept_rows(Statement& stmt) {
  std::vector<Row> rows;
  while (true) {
    auto row = stmt.next();
    if (!row) {
      finish_kept(stmt);
      return fail(std::move(row).error());
    }
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  finish_kept(stmt);
  return rows;
}

// The row is already a copy, so the statement can be reset before it is returned. The reset also
// gives up any unread rows.
Result<std::optional<Row>> kept_first_row(Statement& stmt) {
  auto row = stmt.next();
  finish_kept(stmt);
  return row;
}

}  // namespace

Result<std::vector<Row>> Connection::query_cached(std::string_view sql, const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(Statement * stmt, cached_statement(sql, params));
  return kept_rows(*stmt);
}

Result<std::optional<Row>> Connection::query_one_cached(std::string_view sql, const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(Statement * stmt, cached_statement(sql, params));
  return kept_first_row(*stmt);
}

// Holds the rowid of the connection's latest successful insert, so read it before another insert
// runs.
std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
// rollback it performs itself after some errors.
bool Connection::in_transaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

// May be called from another thread while a statement runs, provided the connection stays open
// meanwhile. The running step then fails, and next() returns that as an error.
void Connection::interrupt() noexcept {
  if (db_) sqlite3_interrupt(db_);
}

// ---------------------------------------------------------------- StatementCache

Result<Statement*> StatementCache::prepared(std::string_view sql, const std::vector<Param>& params) {
  // Each distinct text adds a statement and nothing here evicts one, so values belong in params
  // rather than in the text.
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    OSTREL_TRY_ASSIGN(Statement stmt, conn_.prepare(sql));
    it = statements_.emplace(std::string(sql), std::move(stmt)).first;
  } else {
    sqlite3_clear_bindings(it->second.handle());
  }
  if (Status bound = bind_borrowed(it->second, conn_.handle(), params); !bound) {
    finish_kept(it->second);
    return fail(std::move(bound).error());
  }
  return &it->second;
}

Result<std::optional<Row>> StatementCache::query_one(std::string_view sql, const std::vector<Param>& params) {
  // With caching off, the connection prepares and finalizes a statement for this call alone.
  if (!enabled_) return conn_.query_one(sql, params);
  OSTREL_TRY_ASSIGN(Statement * stmt, prepared(sql, params));
  return kept_first_row(*stmt);
}

Result<std::vector<Row>> StatementCache::query(std::string_view sql, const std::vector<Param>& params) {
  if (!enabled_) return conn_.query(sql, params);
  OSTREL_TRY_ASSIGN(Statement * stmt, prepared(sql, params));
  return kept_rows(*stmt);
}

Status StatementCache::execute(std::string_view sql, const std::vector<Param>& params) {
  if (!enabled_) {
    OSTREL_TRY(conn_.execute(sql, params));
    return {};
  }
  OSTREL_TRY_ASSIGN(Statement * stmt, prepared(sql, params));
  // One step is enough for an INSERT, UPDATE or DELETE: SQLite makes all its changes before the
  // first step returns. A returned row is ignored.
  auto row = stmt->next();
  // The outcome is already held in row, so the reset covers success and failure alike.
  finish_kept(*stmt);
  if (!row) return fail(std::move(row).error());
  return {};
}

// ---------------------------------------------------------------- revisions

AppError row_not_found() {
  return AppError::database("no rows returned by a query that expected to return at least one row");
}

// Takes the result of a single-row query as it is: its error is passed on, a missing row becomes
// an error, and the revision must be a non-null INTEGER.
Result<std::int64_t> required_revision(Result<std::optional<Row>> row) {
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(row_not_found());
  return (*row)->i64("revision");
}

// Here a missing row is a normal, empty answer. A row whose revision is NULL is still an error,
// because i64 does not accept NULL.
Result<std::optional<std::int64_t>> optional_revision(Result<std::optional<Row>> row) {
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>();
  OSTREL_TRY_ASSIGN(std::int64_t revision, (*row)->i64("revision"));
  return std::optional<std::int64_t>(revision);
}

}  // namespace ostrel::core::sqlite
