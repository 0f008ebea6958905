// SQLite files of the user, opened without ever creating them.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/text_forms.hpp"
#include "drivers/type_names.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {
namespace {

DriverError sqlite_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) == SQLITE_INTERRUPT) return DriverError{DriverError::Kind::Cancelled, {}, {}, code};
  return DriverError{DriverError::Kind::Database, message != nullptr ? message : sqlite3_errstr(rc), {}, code};
}

class SqliteConnection final : public DriverConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  DriverKind driver() const noexcept override { return DriverKind::Sqlite; }
  bool usable() const noexcept override { return true; }
  bool alive() noexcept override { return true; }

  DriverResult<void> execute(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    // sqlite3_interrupt on cancel; the progress handler stops at the deadline.
    auto registration = cancel.on_cancel([this] { sqlite3_interrupt(db_); });
    sqlite3_progress_handler(
        db_, 1000, [](void* token) { return static_cast<const core::CancelToken*>(token)->stop_requested() ? 1 : 0; },
        const_cast<core::CancelToken*>(&cancel));
    auto done = run(sql, sink);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return done;
  }

  DriverResult<void> exec_plain(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    return {};
  }

 private:
  DriverResult<void> run(std::string_view sql, RowSink& sink) {
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* next = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
      tail = next;
      if (stmt == nullptr) continue;  // white space or a comment
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
      const int width = sqlite3_column_count(stmt);
      std::vector<ColumnInfo> columns(static_cast<std::size_t>(width));
      for (int i = 0; i < width; ++i) {
        auto& c = columns[static_cast<std::size_t>(i)];
        const char* name = sqlite3_column_name(stmt, i);
        c.name = name != nullptr ? name : "";
        const char* decl = sqlite3_column_decltype(stmt, i);
        c.decl_type = decl != nullptr ? decl : "";
      }
      bool begun = false;
      bool wanted = true;
      FetchedRow row;
      row.driver = DriverKind::Sqlite;
      row.columns = &columns;
      for (;;) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db_, rc));
        row.values.assign(static_cast<std::size_t>(width), std::nullopt);
        row.storage.assign(static_cast<std::size_t>(width), kSqliteNull);
        for (int i = 0; i < width; ++i) {
          const auto at = static_cast<std::size_t>(i);
          const int type = sqlite3_column_type(stmt, i);
          row.storage[at] = static_cast<std::uint8_t>(type);
          switch (type) {
            case SQLITE_INTEGER:
              row.values[at] = std::to_string(sqlite3_column_int64(stmt, i));
              break;
            case SQLITE_FLOAT:
              row.values[at] = format_f64(sqlite3_column_double(stmt, i));
              break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
              const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                      : sqlite3_column_blob(stmt, i);
              const int size = sqlite3_column_bytes(stmt, i);
              row.values[at].emplace(static_cast<const char*>(bytes),
                                     bytes != nullptr ? static_cast<std::size_t>(size) : 0);
              break;
            }
            default:
              break;
          }
        }
        if (!begun) {
          for (int i = 0; i < width; ++i) {
            auto& c = columns[static_cast<std::size_t>(i)];
            c.data_type = sqlite_type_name(c.decl_type, row.storage[static_cast<std::size_t>(i)]);
          }
          sink.begin_result(columns);
          begun = true;
        }
        if (wanted) wanted = sink.row(row);
      }
      if (width > 0) {
        if (!begun) {
          for (auto& c : columns) c.data_type = sqlite_type_name(c.decl_type, std::nullopt);
          sink.begin_result(columns);
        }
        sink.end_result(0);
      } else {
        sink.end_result(static_cast<std::uint64_t>(sqlite3_changes64(db_)));
      }
    }
    return {};
  }

  sqlite3* db_;
};

}  // namespace

DriverResult<std::unique_ptr<DriverConnection>> connect_sqlite(const SqliteConnectOptions& options,
                                                               const core::CancelToken& cancel) {
  if (cancel.stop_requested()) return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, {}, 0});
  sqlite3* db = nullptr;
  const int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  auto conn = std::make_unique<SqliteConnection>(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  (void)sqlite3_extended_result_codes(db, 1);
  auto fk =
      conn->exec_plain(options.read_only ? "PRAGMA foreign_keys = ON; PRAGMA query_only = ON; PRAGMA schema_version"
                                         : "PRAGMA foreign_keys = ON; PRAGMA schema_version");
  if (!fk) return std::unexpected(std::move(fk.error()));
  return std::unique_ptr<DriverConnection>(std::move(conn));
}

}  // namespace ostrel::db
