/*
 * Cuts SQL text into statements by lexer tokens, so a semicolon inside a literal or comment does
 * not split. walk does the work for split_script and split_unbounded: dialects other than SQLite
 * end a statement at each semicolon, while on SQLite TriggerTracker and then sqlite3_complete
 * decide whether a semicolon ends it. Byte positions are turned into UTF-16 offsets by a counter
 * that can only move forward. The remaining functions read tokens for other purposes, such as
 * spotting a MySQL USE.
 */
#include "ostrel/db/script_parser.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::db::script_parser {

namespace {

constexpr std::string_view kDelimiterRefusal =
    "MySQL DELIMITER scripts are not supported by this editor. Use a MySQL script client for routine "
    "definitions; no statement was executed.";

AppError lexical_error(const SqlLexError& e) { return AppError::validation("SQL lexical error: " + e.text()); }

// "/*!" or "/*M!" (M in either case) anywhere in the text.
bool has_executable_comment(std::string_view sql) noexcept {
  for (std::size_t i = sql.find("/*"); i != std::string_view::npos; i = sql.find("/*", i + 1)) {
    const std::string_view rest = sql.substr(i + 2);
    if (rest.starts_with('!')) return true;
    if (rest.size() >= 2 && (rest[0] == 'M' || rest[0] == 'm') && rest[1] == '!') return true;
  }
  return false;
}

// UTF-16 code units of a UTF-8 prefix, counted byte by byte as offsets only grow.
class Utf16Counter {
 public:
  explicit Utf16Counter(std::string_view text) : text_(text) {}

  // Offsets must not decrease from call to call, nor pass the end of the text. Lead bytes carry
  // the count and continuation bytes add nothing: for "é😀a" (2 + 4 + 1 bytes) at(6) gives 1 + 2 =
  // 3 and at(7) gives 4.
  std::uint64_t at(std::size_t byte) {
    for (; byte_ < byte; ++byte_) {
      const auto b = static_cast<unsigned char>(text_[byte_]);
      if (b < 0x80) {
        ++units_;
      } else if (b >= 0xF0) {
        units_ += 2;
      } else if (b >= 0xC0) {
        ++units_;
      }
    }
    return units_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::uint64_t units_ = 0;
};

// The statement-completeness automaton that sqlite3_complete runs, over our tokens. Inside
// a trigger body (states Trigger and Semi) a semicolon can never complete the statement, so
// those candidates skip the library call; every other candidate is asked of the library.
// This keeps a long trigger body from being re-scanned at each of its semicolons.
class TriggerTracker {
 public:
  // The order here is the row order of kNext, and that of Class its column order; both index the
  // table directly.
  enum State : std::uint8_t { Invalid, Start, Normal, Explain, Create, Trigger, Semi, End };

  void reset() noexcept { state_ = Invalid; }
  State state() const noexcept { return state_; }

  void feed(const SqlToken& token) noexcept { state_ = kNext[state_][token_class(token)]; }

 private:
  enum Class : std::uint8_t { CSemi, CWs, COther, CExplain, CCreate, CTemp, CTrigger, CEnd };

  static Class token_class(const SqlToken& token) noexcept {
    if (token.is_trivia()) return CWs;
    if (token.kind == SqlTokenKind::Semicolon) return CSemi;
    // Quoted words are names, so a table called "end" does not count as the keyword.
    if (token.kind != SqlTokenKind::Word || token.quote != SqlQuoteStyle::None) return COther;
    const std::string_view w = token.value;
    if (core::text::ascii_iequals(w, "explain")) return CExplain;
    if (core::text::ascii_iequals(w, "create")) return CCreate;
    if (core::text::ascii_iequals(w, "temp") || core::text::ascii_iequals(w, "temporary")) return CTemp;
    if (core::text::ascii_iequals(w, "trigger")) return CTrigger;
    if (core::text::ascii_iequals(w, "end")) return CEnd;
    return COther;
  }

  // For CREATE TRIGGER t ... BEGIN SELECT 1; END; the states run Create, Trigger, Semi at the
  // first semicolon, End at END and Start at the last. END closes the body only when it follows a
  // semicolon, so the END of a CASE leaves the state at Trigger.
  static constexpr std::array<std::array<State, 8>, 8> kNext = {{
      // Semi   Ws       Other    Explain  Create   Temp     Trigger  End
      {Start, Invalid, Normal, Explain, Create, Normal, Normal, Normal},  // Invalid
      {Start, Start, Normal, Explain, Create, Normal, Normal, Normal},  // Start
      {Start, Normal, Normal, Normal, Normal, Normal, Normal, Normal},  // Normal
      {Start, Explain, Explain, Normal, Create, Normal, Normal, Normal},  // Explain
      {Start, Create, Normal, Normal, Normal, Create, Trigger, Normal},  // Create
      {Semi, Trigger, Trigger, Trigger, Trigger, Trigger, Trigger, Trigger},  // Trigger
      {Semi, Semi, Trigger, Trigger, Trigger, Trigger, Trigger, End},  // Semi
      {Start, End, Trigger, Trigger, Trigger, Trigger, Trigger, Trigger},  // End
  }};

  State state_ = Invalid;
};

Result<std::vector<ScriptStatement>> walk(std::string_view sql, SqlSyntax syntax,
                                          std::optional<std::size_t> max_statements) {
  const DatabaseDialect dialect = syntax.dialect;
  if (dialect == DatabaseDialect::Mysql && has_executable_comment(sql)) {
    return fail(
        AppError::unsupported("MySQL executable comments require expansion into explicit SQL before execution"));
  }
  const bool sqlite = dialect == DatabaseDialect::Sqlite;
  std::vector<ScriptStatement> statements;
  Utf16Counter utf16(sql);
  TriggerTracker trigger;
  // A refusal met during the walk waits for the end of the text: a lexical error anywhere
  // takes precedence.
  std::optional<AppError> refusal;
  bool open = false;
  bool first = false;
  std::size_t start = 0;
  std::size_t last_end = 0;
  std::size_t nul_checked = 0;

  auto close = [&](std::size_t end) {
    // The start is converted first because the counter cannot go back.
    const std::uint64_t start16 = utf16.at(start);
    statements.push_back(
        ScriptStatement{std::string(sql.substr(start, end - start)), statements.size() + 1, start16, utf16.at(end)});
    open = false;
    // Tested after the push, so a script of exactly the maximum passes and one more statement is
    // refused.
    if (max_statements && statements.size() > *max_statements) {
      refusal = AppError::validation("SQL script exceeds 1000 statements");
    }
  };

  SqlLexer lexer(sql, syntax);
  SqlToken token;
  while (true) {
    auto more = lexer.next(token);
    if (!more) return fail(lexical_error(more.error()));
    if (!*more) break;
    if (refusal) continue;
    if (token.is_trivia()) {
      if (open && sqlite) trigger.feed(token);
      continue;
    }
    const bool semicolon = token.kind == SqlTokenKind::Semicolon;
    // Stray semicolons, as in ";;", make no empty statements.
    if (semicolon && !open) continue;
    if (!open) {
      open = true;
      first = true;
      start = token.start_byte;
      nul_checked = start;
      trigger.reset();
    }
    // An unterminated last statement ends here, which leaves comments and spaces after it out of
    // its text.
    last_end = token.end_byte;
    if (first && token.kind == SqlTokenKind::Word && core::text::ascii_iequals(token.value, "delimiter")) {
      refusal = AppError::unsupported(std::string(kDelimiterRefusal));
      continue;
    }
    first = false;
    if (!sqlite) {
      if (semicolon) close(token.end_byte);
      continue;
    }
    // Read before feed, which moves the state on: the semicolon that follows END takes it from End
    // to Start.
    const TriggerTracker::State before = trigger.state();
    trigger.feed(token);
    if (!semicolon) continue;
    // The C string handed to sqlite3_complete would stop at a NUL and hide the rest. Only the
    // stretch since the last semicolon is searched, so a long trigger body is not read again for
    // each one.
    const std::string_view checked = sql.substr(nul_checked, token.end_byte - nul_checked);
    nul_checked = token.end_byte;
    if (checked.find('\0') != std::string_view::npos) {
      refusal = AppError::validation("SQL contains NUL");
      continue;
    }
    if (before == TriggerTracker::Trigger || before == TriggerTracker::Semi) continue;
    const std::string candidate(sql.substr(start, token.end_byte - start));
    if (sqlite3_complete(candidate.c_str()) == 0) continue;
    close(token.end_byte);
  }
  // Takes a final statement that has no semicolon. close may itself set the refusal, so that is
  // tested again afterwards.
  if (!refusal && open) close(last_end);
  if (refusal) return fail(std::move(*refusal));
  return statements;
}

}  // namespace

Result<std::vector<ScriptStatement>> split_script(std::string_view sql, SqlSyntax syntax) {
  if (sql.size() > kMaxScriptBytes) return fail(AppError::validation("SQL script exceeds 1 MB"));
  return walk(sql, syntax, kMaxStatements);
}

namespace detail {
Result<std::vector<ScriptStatement>> split_unbounded(std::string_view sql, SqlSyntax syntax) {
  return walk(sql, syntax, std::nullopt);
}
}  // namespace detail

Result<std::vector<SqlToken>> tokens(std::string_view sql, SqlSyntax syntax) {
  auto all = tokenize_sql(sql, syntax);
  if (!all) return fail(lexical_error(all.error()));
  return std::move(*all);
}

// Joins unquoted words, "(" and "=" with single spaces and drops other tokens without a
// placeholder: in PostgreSQL, UPDATE "t" SET a = 'b' gives UPDATE SET a =. A keyword inside a
// string or a quoted name thus does not show up in the result.
Result<std::string> safety_words(std::string_view sql, SqlSyntax syntax) {
  std::string words;
  SqlLexer lexer(sql, syntax);
  SqlToken token;
  while (true) {
    auto more = lexer.next(token);
    if (!more) return fail(lexical_error(more.error()));
    if (!*more) return words;
    std::string_view kept;
    if (token.kind == SqlTokenKind::Word && token.quote == SqlQuoteStyle::None) {
      kept = token.value;
    } else if (token.kind == SqlTokenKind::LeftParen) {
      kept = "(";
    } else if (token.kind == SqlTokenKind::Equals) {
      kept = "=";
    } else {
      continue;
    }
    if (!words.empty()) words.push_back(' ');
    words.append(kept);
  }
}

std::optional<std::string> mysql_use_catalog(std::string_view sql) {
  SqlLexer lexer(sql, DatabaseDialect::Mysql);
  SqlToken token;
  std::vector<SqlToken> kept;
  while (true) {
    auto more = lexer.next(token);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (token.is_trivia() || token.kind == SqlTokenKind::Semicolon) continue;
    // A third token already rules the text out, whatever follows.
    if (kept.size() == 2) return std::nullopt;
    kept.push_back(token);
  }
  if (kept.size() != 2) return std::nullopt;
  const SqlToken& keyword = kept[0];
  if (keyword.kind != SqlTokenKind::Word || keyword.quote != SqlQuoteStyle::None ||
      !core::text::ascii_iequals(keyword.value, "use")) {
    return std::nullopt;
  }
  // The name may be quoted, unlike the keyword. USE shop; gives shop, while USE alone gives
  // nothing.
  if (kept[1].kind != SqlTokenKind::Word) return std::nullopt;
  return std::move(kept[1].value);
}

}  // namespace ostrel::db::script_parser
