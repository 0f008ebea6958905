/*
 * Updates stored migration checksums that differ from the embedded ones only because the SQL had
 * the other line endings, LF or CRLF, when it was applied. It has to run before the migrator,
 * which works with the same table.
 */
#include "ostrel/storage/line_ending_checksums.hpp"

#include <string>

#include "ostrel/storage/local_db.hpp"
#include "storage_names.hpp"

namespace ostrel::storage::line_ending_checksums {

// Converts in one direction only: any CRLF in the text means CRLF becomes LF, otherwise LF becomes
// CRLF. So "a\r\nb" is hashed as "a\nb" and the reverse. Text without a newline has no alternate.
std::optional<Checksum> alternate_line_ending_checksum(std::string_view sql) {
  if (sql.empty()) return std::nullopt;
  std::string converted;
  converted.reserve(sql.size() + sql.size() / 16);
  if (sql.find("\r\n") != std::string_view::npos) {
    for (std::size_t i = 0; i < sql.size(); ++i) {
      // Drops only a CR directly before LF; a lone CR is content and stays.
      if (sql[i] == '\r' && i + 1 < sql.size() && sql[i + 1] == '\n') continue;
      converted.push_back(sql[i]);
    }
  } else if (sql.find('\n') != std::string_view::npos) {
    for (char c : sql) {
      if (c == '\n') converted.push_back('\r');
      converted.push_back(c);
    }
  } else {
    return std::nullopt;
  }
  return sha384(converted);
}

Status reconcile_line_ending_checksums(const LocalDb& db, const Migrator& migrator) {
  OSTREL_TRY_ASSIGN(auto table,
                    db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_schema_migrations'"));
  // A new database has no migration table yet, so there is nothing to reconcile.
  if (!table) return {};

  for (const Migration& m : migrator.migrations) {
    OSTREL_TRY_ASSIGN(
        auto row,
        db.query_one("SELECT checksum FROM _schema_migrations WHERE version = ?1 AND success = 1", {m.version}));
    if (!row) continue;
    OSTREL_TRY_ASSIGN(std::string stored, row->blob("checksum"));
    const std::string embedded(reinterpret_cast<const char*>(m.checksum.data()), m.checksum.size());
    if (stored == embedded) continue;
    auto alternate = alternate_line_ending_checksum(m.sql);
    if (!alternate) continue;
    // Any other difference is left as stored, so a real change to a migration's text is not
    // papered over here.
    if (stored != std::string_view(reinterpret_cast<const char*>(alternate->data()), alternate->size())) continue;
    OSTREL_TRY(db.execute("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2",
                          {Param::blob(embedded), m.version}));
  }
  return {};
}

}  // namespace ostrel::storage::line_ending_checksums
