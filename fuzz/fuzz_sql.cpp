// Splits and classifies arbitrary text in every SQL dialect. Whatever splits must map back
// to the input: each statement sits at its offsets, the text between statements holds only
// white space, comments and semicolons, and a statement split on its own gives itself. On
// SQLite every statement but an unfinished last one is complete for the library and no inner semicolon is.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/core/text.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"

namespace {

using ostrel::db::DatabaseDialect;
using ostrel::db::SqlTokenKind;
namespace script_parser = ostrel::db::script_parser;
namespace text = ostrel::core::text;

void check(bool ok, const char* what, std::string_view a, std::string_view b = {}) {
  if (ok) return;
  std::fprintf(stderr, "%s\n--- first\n%.*s\n--- second\n%.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_safety(const ostrel::core::models::DatabaseQuerySafety& s, std::string_view sql) {
  const std::string_view c = s.classification;
  check(c == "read" || c == "mutation" || c == "schema-change" || c == "transaction-control" || c == "unknown",
        "unknown class", sql, c);
  const bool read = c == "read";
  check(s.requires_confirmation == !read && s.confirmed == read && s.message.has_value() == !read,
        "verdict fields disagree with the class", sql, c);
}

// The gap between statements tokenizes to white space, comments and semicolons only.
void check_gap(std::string_view gap, DatabaseDialect dialect, std::string_view sql) {
  auto tokens = ostrel::db::tokenize_sql(gap, dialect);
  check(tokens.has_value(), "a gap between statements does not tokenize", sql, gap);
  for (const auto& t : *tokens) {
    check(t.is_trivia() || t.kind == SqlTokenKind::Semicolon, "SQL outside every statement", sql, gap);
  }
}

// The last statement may be an unfinished trigger body that ran to the end of the text.
void check_sqlite(const script_parser::ScriptStatement& s, bool last) {
  if (s.sql.find('\0') != std::string::npos) return;
  auto tokens = ostrel::db::tokenize_sql(s.sql, DatabaseDialect::Sqlite);
  check(tokens.has_value() && !tokens->empty(), "a statement does not tokenize", s.sql);
  if (!last) check(sqlite3_complete(s.sql.c_str()) != 0, "a closed statement is incomplete for SQLite", s.sql);
  for (std::size_t i = 0; i + 1 < tokens->size(); ++i) {
    if ((*tokens)[i].kind != SqlTokenKind::Semicolon) continue;
    const std::string prefix = s.sql.substr(0, (*tokens)[i].end_byte);
    check(sqlite3_complete(prefix.c_str()) == 0, "a statement runs past a semicolon SQLite finds complete", prefix);
  }
}

void run(std::string_view sql, DatabaseDialect dialect) {
  check_safety(ostrel::db::sql::classify_query_for_dialect(sql, dialect), sql);
  (void)script_parser::safety_words(sql, dialect);
  auto tokens = script_parser::tokens(sql, dialect);
  if (tokens) {
    std::size_t at = 0;
    for (const auto& t : *tokens) {
      check(t.start_byte == at && t.end_byte > t.start_byte, "tokens do not cover the text", sql);
      at = t.end_byte;
    }
    check(at == sql.size(), "tokens stop short of the end", sql);
  }
  auto split = script_parser::split_script(sql, dialect);
  check(split.has_value() ? tokens.has_value() : true, "split succeeds where tokens fail", sql);
  if (!tokens) {
    // Only the executable-comment refusal comes before tokenizing.
    check(!split && (split.error() == tokens.error() || split.error().code() == "UNSUPPORTED_OPERATION"),
          "split and tokens fail differently", sql);
  }
  if (!split) return;
  const bool valid = text::is_valid_utf8(sql);
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < split->size(); ++i) {
    const auto& s = (*split)[i];
    check(s.index == i + 1, "statement indexes are not consecutive", sql, s.sql);
    check(!s.sql.empty() && s.start <= s.end, "empty statement", sql);
    check_safety(ostrel::db::sql::classify_query_for_dialect(s.sql, dialect), s.sql);
    if (dialect == DatabaseDialect::Sqlite) check_sqlite(s, i + 1 == split->size());

    // On its own a statement splits to itself; only a MySQL "--" that now ends the text
    // may turn into a trailing comment.
    auto alone = script_parser::split_script(s.sql, dialect);
    check(alone.has_value() && alone->size() <= 1, "a statement split on its own is not one statement", sql, s.sql);
    const std::string_view kept = alone->empty() ? std::string_view() : std::string_view(alone->front().sql);
    if (kept != s.sql) {
      check(dialect == DatabaseDialect::Mysql && s.sql.ends_with("--") && s.sql.starts_with(kept),
            "a statement split on its own is not itself", s.sql, kept);
      check_gap(std::string_view(s.sql).substr(kept.size()), dialect, s.sql);
    }

    if (!valid) continue;
    check(s.start < s.end, "a statement has no UTF-16 length", sql, s.sql);
    const auto start = text::utf16_to_byte_offset(sql, s.start);
    const auto end = text::utf16_to_byte_offset(sql, s.end);
    check(start && end && *start >= previous_end && *end - *start == s.sql.size(), "offsets do not fit", sql, s.sql);
    check(sql.substr(*start, s.sql.size()) == s.sql, "statement is not the text at its offsets", sql, s.sql);
    check_gap(sql.substr(previous_end, *start - previous_end), dialect, sql);
    previous_end = *end;
  }
  if (valid) check_gap(sql.substr(previous_end), dialect, sql);
  if (dialect == DatabaseDialect::Mysql) (void)script_parser::mysql_use_catalog(sql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  for (const DatabaseDialect dialect :
       {DatabaseDialect::Sqlite, DatabaseDialect::Postgres, DatabaseDialect::Mysql, DatabaseDialect::Generic}) {
    run(sql, dialect);
  }
  return 0;
}
