/*
 * Prepares names and request settings for building SQL. Quoting takes one of two forms, MySQL's or
 * PostgreSQL's, and qualified names quote each part separately before joining with a dot. The
 * other helpers turn optional caller input into trimmed text, bounded numbers or a display label.
 */
#include <algorithm>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db::sql {

std::string quote_identifier(std::string_view name) { return db::quote_identifier(DatabaseDialect::Postgres, name); }

std::string quote_mysql_identifier(std::string_view name) { return db::quote_identifier(DatabaseDialect::Mysql, name); }

std::string quote_qualified_identifier(std::string_view schema, std::string_view name) {
  return quote_identifier(schema) + "." + quote_identifier(name);
}

std::string quote_mysql_qualified_identifier(std::string_view database, std::string_view name) {
  return quote_mysql_identifier(database) + "." + quote_mysql_identifier(name);
}

// Every dialect other than Mysql gets the PostgreSQL form; row edits on SQLite rely on this.
std::string quote_ident(SqlDialect dialect, std::string_view name) {
  return dialect == SqlDialect::Mysql ? quote_mysql_identifier(name) : quote_identifier(name);
}

std::string quote_qualified(SqlDialect dialect, std::optional<std::string_view> schema, std::string_view name) {
  // Only an absent schema drops the prefix; an empty string is still quoted and joined.
  if (!schema) return quote_ident(dialect, name);
  return quote_ident(dialect, *schema) + "." + quote_ident(dialect, name);
}

// The result views the caller's text, which must outlive it. Blank input counts as absent, not as
// an error.
Result<std::optional<std::string_view>> clean_identifier(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // Checks code points, not bytes: "É" is C3 89 in UTF-8, and its second byte alone would look
  // like a control character.
  for (std::string_view rest = trimmed; !rest.empty();) {
    const core::text::Decoded d = core::text::decode_front(rest);
    if (d.ch <= 0x1F || (d.ch >= 0x7F && d.ch <= 0x9F)) {
      return core::fail(core::AppError::validation("database or schema name contains invalid characters"));
    }
    rest.remove_prefix(d.length);
  }
  return trimmed;
}

// Unlike clean_identifier, returns an owned copy and accepts control characters inside the text.
std::optional<std::string> normalize_filter(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::chrono::milliseconds resolve_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(30'000);
  // Clamping while still unsigned keeps huge values from turning negative as milliseconds: 0 gives
  // 1'000, 900'000 gives 300'000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1'000, 300'000));
}

std::uint32_t resolve_row_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 100;
  return std::clamp<std::uint32_t>(*limit, 1, 1000);
}

std::string_view display_driver(std::string_view driver) noexcept {
  if (driver == "postgres") return "PostgreSQL";
  if (driver == "mysql") return "MySQL/MariaDB";
  if (driver == "sqlite") return "SQLite";
  return "Database";
}

}  // namespace ostrel::db::sql
