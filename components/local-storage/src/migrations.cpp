/*
 * Applies lists of migrations to a SQLite file and keeps the record of them, version and checksum,
 * in `_schema_migrations`. run_migrator takes the write turn and one pooled connection, compares
 * the recorded rows with the given list, then runs what is absent: all in one transaction through
 * apply_all when it can, else one by one through apply. Both look for the row again under the
 * write lock, because another process may have written since the first read. schema_script and
 * apply_schema_script are the short way for an empty database: the finished schema is written out
 * as one script, and is kept on the other side only when its recorded checksums match the
 * migrations known there.
 */
#include "ostrel/storage/migrations.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "embedded_migrations.hpp"
#include "ostrel/storage/local_db.hpp"
#include "pool.hpp"
#include "storage_names.hpp"

namespace ostrel::storage {

using core::sqlite::Connection;

// A SHA-384 digest is 48 bytes and EVP_Digest writes it straight into `out`, so Checksum has to be
// exactly that long; the length test holds the two together.
Checksum sha384(std::string_view bytes) {
  Checksum out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha384(), nullptr) != 1 || len != out.size()) {
    // Only an OpenSSL without SHA-384 gets here; no checksum could ever be checked.
    std::abort();
  }
  return out;
}

// The checksum covers the exact bytes of `sql`, so even a changed space makes a different one. It
// is taken before `sql` is moved from.
Migration Migration::make(std::int64_t version, std::string description, std::string sql) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  m.checksum = sha384(sql);
  m.sql = std::move(sql);
  return m;
}

// Built once, at the first call, and then shared for the life of the process, so pointers into its
// list stay valid.
const Migrator& core_migrator() {
  static const Migrator migrator = [] {
    Migrator m;
    // Recorded versions that are absent from this list are then no error in run_migrator.
    m.ignore_missing = true;
    for (std::size_t i = 0; i < detail::kEmbeddedCoreMigrationCount; ++i) {
      const auto& e = detail::kEmbeddedCoreMigrations[i];
      Migration mig;
      mig.version = e.version;
      mig.description = std::string(e.description);
      mig.sql = std::string(e.sql);
      // The checksum comes ready from the embedded table and is not computed from `sql` here; an
      // entry's SQL and checksum have to be changed together.
      std::memcpy(mig.checksum.data(), e.checksum.data(), mig.checksum.size());
      m.migrations.push_back(std::move(mig));
    }
    return m;
  }();
  return migrator;
}

namespace {

// Run at the start of every run_migrator, hence IF NOT EXISTS. The primary key lets a version be
// recorded only once, whichever migrator it belongs to.
constexpr std::string_view kCreateTable = "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
                                          "    version BIGINT PRIMARY KEY,\n"
                                          "    description TEXT NOT NULL,\n"
                                          "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                          "    success BOOLEAN NOT NULL,\n"
                                          "    checksum BLOB NOT NULL,\n"
                                          "    execution_time BIGINT NOT NULL\n"
                                          ");";

AppError runner_error(const AppError& e) {
  return AppError::database(fmt::format("while executing migrations: {}", e.text()));
}

AppError modified(std::int64_t version) {
  return AppError::database(fmt::format("migration {} was previously applied but has been modified", version));
}

AppError partially_applied(std::int64_t version) {
  return AppError::database(
      fmt::format("migration {} is partially applied; fix and remove row from `_schema_migrations` table", version));
}

// The raw digest bytes, not hex: the form in which the checksum is bound as a blob and compared
// with what blob() gives back.
std::string to_bytes(const Checksum& c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

// Rolls back what is left of a failed migration's transaction.
void roll_back(Connection& conn) {
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK without one would fail.
  // Its result is dropped because the callers report the error that led here.
  if (conn.in_transaction()) (void)conn.exec_script("ROLLBACK");
}

// Applies one migration. Taking the write lock first and then looking for the row again
// means a migration that another process applied meanwhile is skipped, not re-run. Every
// statement that takes the write lock waits through the writer gate of `turn`, so that a
// writer of another process gets its go between two migrations.
Status apply(Connection& conn, const WriteTurn& turn, const Migration& m, const MigrationHooks& hooks) {
  // Some statements, such as VACUUM, cannot run inside a transaction; a migration with such a
  // statement sets no_transaction and skips the locked look at the table below.
  const bool in_tx = !m.no_transaction;
  // Runs a statement that takes the write lock (outside a transaction that holds it).
  auto locking = [&turn](auto&& statement) {
    // Lives just as long as the one statement: the result is made first, then the destructor tells
    // the gate that the wait for the lock is over.
    detail::WriteLockWait wait(turn);
    return statement();
  };
  if (in_tx) {
    // IMMEDIATE takes the write lock now rather than at the first write, so the row looked up next
    // cannot appear between the look and the script.
    if (auto r = locking([&] { return conn.exec_script("BEGIN IMMEDIATE"); }); !r) {
      return fail(runner_error(r.error()));
    }
    auto row = conn.query_one("SELECT success, checksum FROM _schema_migrations WHERE version = ?1", {m.version});
    if (!row) {
      roll_back(conn);
      return fail(runner_error(row.error()));
    }
    // Another process was first. There is nothing to write, so the lock is given up before the row
    // is judged: a row without success or with another checksum is an error, a matching one counts
    // as done.
    if (*row) {
      roll_back(conn);
      auto success = (*row)->boolean("success");
      if (!success) return fail(runner_error(success.error()));
      if (!*success) return fail(partially_applied(m.version));
      auto sum = (*row)->blob("checksum");
      if (!sum) return fail(runner_error(sum.error()));
      if (*sum != to_bytes(m.checksum)) return fail(modified(m.version));
      return {};
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto script = [&] { return conn.exec_script(m.sql); };
  // Inside the transaction the lock is already held and the script runs directly; without one, the
  // script has to wait for the lock itself.
  if (auto r = in_tx ? script() : locking(script); !r) {
    roll_back(conn);
    return fail(AppError::database(fmt::format("while executing migration {}: {}", m.version, r.error().text())));
  }
  // The -1 stands until the time is known. In a transaction this row and the script's changes are
  // committed together or not at all; without one, the script's changes are already stored when
  // the row is written.
  auto insert = [&] {
    return conn.execute("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                        "VALUES (?1, ?2, TRUE, ?3, -1)",
                        {m.version, m.description, Param::blob(to_bytes(m.checksum))});
  };
  auto inserted = in_tx ? insert() : locking(insert);
  if (!inserted) {
    roll_back(conn);
    return fail(runner_error(inserted.error()));
  }
  if (in_tx) {
    // Called with the row written and the transaction still open; a no_transaction migration never
    // gets here.
    if (hooks.before_commit) hooks.before_commit(m);
    if (auto r = conn.exec_script("COMMIT"); !r) {
      roll_back(conn);
      return fail(runner_error(r.error()));
    }
  }
  // Measured up to after the commit, so it has to be stored by a second write. Should that write
  // fail, the migration stays applied with -1 as its time, though the error is returned.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  auto updated = locking([&] {
    return conn.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2",
                        {static_cast<long long>(elapsed.count()), m.version});
  });
  if (!updated) return fail(runner_error(updated.error()));
  return {};
}

// Applies every migration of a migrator that has none applied yet in one BEGIN IMMEDIATE
// transaction: one commit for a new database instead of two per migration. False, with
// nothing written, when another process has applied one of them meanwhile (the caller then
// applies them one by one, which copes with that).
core::Result<bool> apply_all(Connection& conn, const WriteTurn& turn, const std::vector<const Migration*>& ordered,
                             const MigrationHooks& hooks) {
  {
    // The block ends the wait as soon as BEGIN returns; the transaction itself holds the lock
    // through the loop.
    detail::WriteLockWait wait(turn);
    if (auto r = conn.exec_script("BEGIN IMMEDIATE"); !r) return fail(runner_error(r.error()));
  }
  // One row found undoes the whole batch: with 1 and 2 already run and 3 found, both are rolled
  // back and the result is false. Two entries with the same version end the same way, as the
  // second finds the row of the first.
  for (const Migration* m : ordered) {
    auto row = conn.query_one("SELECT 1 FROM _schema_migrations WHERE version = ?1", {m->version});
    if (!row) {
      roll_back(conn);
      return fail(runner_error(row.error()));
    }
    if (*row) {
      roll_back(conn);
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto r = conn.exec_script(m->sql); !r) {
      roll_back(conn);
      return fail(AppError::database(fmt::format("while executing migration {}: {}", m->version, r.error().text())));
    }
    // Taken before the shared commit, so unlike in apply it leaves the commit out and can go into
    // the row at once.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    auto inserted = conn.execute(
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?1, ?2, TRUE, ?3, ?4)",
        {m->version, m->description, Param::blob(to_bytes(m->checksum)), static_cast<long long>(elapsed.count())});
    if (!inserted) {
      roll_back(conn);
      return fail(runner_error(inserted.error()));
    }
    // Called after each migration, while a later one can still fail and roll back those already
    // reported.
    if (hooks.before_commit) hooks.before_commit(*m);
  }
  if (auto r = conn.exec_script("COMMIT"); !r) {
    roll_back(conn);
    return fail(runner_error(r.error()));
  }
  return true;
}

}  // namespace

// The turn is taken before the connection, so a run that waits for its turn keeps no pooled
// connection busy. Leaving the function gives them back in the reverse order.
Status run_migrator(const LocalDb& db, const Migrator& migrator, const MigrationHooks& hooks) {
  // The whole run is one writer of this process; other processes still meet it at each
  // migration's BEGIN IMMEDIATE.
  auto turn = db.write_turn();
  if (!turn) return fail(runner_error(turn.error()));
  auto pooled = db.acquire();
  if (!pooled) return fail(runner_error(pooled.error()));
  Connection& conn = **pooled;

  {
    detail::WriteLockWait wait(*turn);
    if (auto r = conn.exec_script(kCreateTable); !r) return fail(runner_error(r.error()));
  }

  // One row without success, of any migrator that uses this table, stops the run before a script
  // is executed; the lowest such version is named.
  auto dirty = conn.query_one("SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return fail(runner_error(dirty.error()));
  if (*dirty) {
    auto version = (*dirty)->i64("version");
    if (!version) return fail(runner_error(version.error()));
    return fail(partially_applied(*version));
  }

  auto rows = conn.query("SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!rows) return fail(runner_error(rows.error()));
  std::map<std::int64_t, std::string> applied;
  for (const auto& row : *rows) {
    auto version = row.i64("version");
    if (!version) return fail(runner_error(version.error()));
    auto sum = row.blob("checksum");
    if (!sum) return fail(runner_error(sum.error()));
    applied.emplace(*version, std::move(*sum));
  }

  // The pointers lead into `migrator.migrations`, which must not change during the run. Versions
  // given as 3, 1, 2 run as 1, 2, 3; equal versions keep their given order.
  std::vector<const Migration*> ordered;
  for (const auto& m : migrator.migrations) ordered.push_back(&m);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });

  // With 1, 2 and 3 recorded and only 1 and 2 in the list, the run fails on 3 before it has
  // changed a table.
  if (!migrator.ignore_missing) {
    for (const auto& [version, sum] : applied) {
      bool known =
          std::any_of(ordered.begin(), ordered.end(), [&](const Migration* m) { return m->version == version; });
      if (!known) {
        return fail(AppError::database(
            fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
      }
    }
  }

  // Only the versions of this list count: rows that other migrators left in the table do not rule
  // out the single transaction.
  const bool none_applied =
      std::none_of(ordered.begin(), ordered.end(), [&](const Migration* m) { return applied.contains(m->version); });
  const bool all_in_transaction =
      std::none_of(ordered.begin(), ordered.end(), [](const Migration* m) { return m->no_transaction; });
  if (!ordered.empty() && none_applied && all_in_transaction) {
    OSTREL_TRY_ASSIGN(bool done, apply_all(conn, *turn, ordered, hooks));
    // After false the loop below still works from the old `applied`; apply finds the newer rows by
    // its own look at the table.
    if (done) return {};
  }

  // Each migration is finished before the next starts, so after a failure the earlier ones stay
  // applied and the next run skips them by their checksum.
  for (const Migration* m : ordered) {
    if (auto it = applied.find(m->version); it != applied.end()) {
      if (it->second != to_bytes(m->checksum)) return fail(modified(m->version));
      continue;
    }
    OSTREL_TRY(apply(conn, *turn, *m, hooks));
  }
  return {};
}

namespace {

// Doubles each quote, the only character that needs it in an SQL string: it's becomes 'it''s'.
std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string sql_blob_literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (char c : bytes) {
    // Without the cast a byte from 0x80 up could be negative and index outside kHex. 0xA7 gives 10
    // and 7, so "A7".
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out + "'";
}

}  // namespace

// Writes the schema and the migration rows, not data: a row in another table is an error, since
// the script would lose it without a word.
core::Result<std::string> schema_script(const LocalDb& db) {
  // Indexes that SQLite makes for itself have no SQL and are left out. The underscore is escaped
  // because LIKE takes a bare one for any character. Tables come first, as indexes, views and
  // triggers name them; rowid keeps the order within a kind.
  OSTREL_TRY_ASSIGN(auto objects,
                    db.query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
                             "'sqlite\\_%' ESCAPE '\\' ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 "
                             "WHEN 'view' THEN 2 ELSE 3 END, rowid"));
  std::string script;
  for (const auto& object : objects) {
    OSTREL_TRY_ASSIGN(std::string type, object.text("type"));
    OSTREL_TRY_ASSIGN(std::string name, object.text("name"));
    OSTREL_TRY_ASSIGN(std::string sql, object.text("sql"));
    if (type == "table" && name != kMigrationsTable) {
      // The name goes into the query as a quoted identifier, with inner quotes doubled: a"b
      // becomes "a""b".
      std::string quoted = "\"";
      for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
      }
      quoted += '"';
      OSTREL_TRY_ASSIGN(auto row, db.query_one("SELECT 1 FROM " + quoted + " LIMIT 1"));
      if (row) return fail(AppError::database(fmt::format("schema script: table {} holds rows", name)));
    }
    script += sql;
    script += ";\n";
  }
  OSTREL_TRY_ASSIGN(
      auto rows, db.query("SELECT version, description, success, checksum FROM _schema_migrations ORDER BY version"));
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::int64_t version, row.i64("version"));
    OSTREL_TRY_ASSIGN(std::string description, row.text("description"));
    OSTREL_TRY_ASSIGN(bool success, row.boolean("success"));
    OSTREL_TRY_ASSIGN(std::string checksum, row.blob("checksum"));
    // installed_on is left to its default, so it tells when the script was run, not when the
    // source database was migrated.
    script += fmt::format(
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) VALUES ({}, {}, {}, "
        "{}, 0);\n",
        version, sql_text_literal(description), success ? "TRUE" : "FALSE", sql_blob_literal(checksum));
  }
  return script;
}

// True means the script was committed; false or an error leaves the database as it was.
core::Result<bool> apply_schema_script(const LocalDb& db, std::string_view script,
                                       std::span<const Migrator* const> migrators) {
  // Version and checksum are compared as pairs over all migrators together, so a missing, an extra
  // and a changed migration each make the sets differ: 1 and 2 recorded against 1, 2 and 3 wanted
  // gives false.
  std::set<std::pair<std::int64_t, std::string>> wanted;
  for (const Migrator* migrator : migrators) {
    for (const Migration& m : migrator->migrations) wanted.emplace(m.version, to_bytes(m.checksum));
  }
  OSTREL_TRY_ASSIGN(storage::Transaction tx, db.begin_immediate());
  // Looked up inside the write transaction, so no other process can create a table between this
  // and the script. A single object of any kind means the database is not new.
  OSTREL_TRY_ASSIGN(auto existing, tx->query_one("SELECT 1 FROM sqlite_master LIMIT 1"));
  if (existing) return false;
  OSTREL_TRY(tx->exec_script(script));
  OSTREL_TRY_ASSIGN(auto rows, tx->query("SELECT version, success, checksum FROM _schema_migrations"));
  std::set<std::pair<std::int64_t, std::string>> recorded;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::int64_t version, row.i64("version"));
    OSTREL_TRY_ASSIGN(bool success, row.boolean("success"));
    OSTREL_TRY_ASSIGN(std::string checksum, row.blob("checksum"));
    if (!success) return false;
    recorded.emplace(version, std::move(checksum));
  }
  // Returning without the commit rolls the whole script back.
  if (recorded != wanted) return false;
  OSTREL_TRY(tx.commit());
  return true;
}

}  // namespace ostrel::storage
