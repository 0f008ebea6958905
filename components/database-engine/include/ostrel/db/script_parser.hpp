// Splitting SQL scripts into statements with the SQL tokenizer of a dialect, the safety
// words that statement classification reads, and recognition of a MySQL USE statement.
// Offsets that leave this module count UTF-16 code units from the start of the script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/db/runtime_profile.hpp"
#include "ostrel/db/sql_tokenizer.hpp"

namespace ostrel::db::script_parser {

// Limits of one script.
inline constexpr std::size_t kMaxScriptBytes = 1'000'000;
inline constexpr std::size_t kMaxStatements = 1000;

struct ScriptStatement {
  // The script from the statement's first token through its terminating semicolon, or
  // through its last token when it is the unterminated last statement. Comments inside
  // are kept; comments and blanks before the first token are not part of it.
  std::string sql;
  // 1-based position in the script.
  std::uint64_t index = 0;
  // UTF-16 code units before the first token / before the end of the statement's text.
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const ScriptStatement&, const ScriptStatement&) = default;
};

// The statements of the script, in order, indexed 1, 2, 3, ...; empty for a text with no
// statement (empty, blank, comments or semicolons only). Checks, in this order:
// - more than kMaxScriptBytes bytes: Validation "SQL script exceeds 1 MB";
// - Mysql only, "/*!" or "/*M!" (M in either case) anywhere in the raw text: Unsupported
//   "MySQL executable comments require expansion into explicit SQL before execution";
// - a tokenizer failure: Validation "SQL lexical error: " and the tokenizer's text;
// then, whichever comes first while walking the statements:
// - a statement whose first token is the word DELIMITER (any case, quoted or not, every
//   dialect): Unsupported "MySQL DELIMITER scripts are not supported by this editor. Use a
//   MySQL script client for routine definitions; no statement was executed.";
// - Sqlite only, a statement text up to a semicolon that holds a NUL byte: Validation
//   "SQL contains NUL";
// - more than kMaxStatements statements: Validation "SQL script exceeds 1000 statements".
// On Sqlite a semicolon closes a statement only when sqlite3_complete accepts the text
// through it, so the semicolons of a trigger body stay inside the CREATE TRIGGER.
core::Result<std::vector<ScriptStatement>> split_script(std::string_view sql, SqlSyntax syntax);

// Every token of the text (white space and comments included); a tokenizer failure gives
// Validation "SQL lexical error: " and the tokenizer's text.
core::Result<std::vector<SqlToken>> tokens(std::string_view sql, SqlSyntax syntax);

// In order, the text of every unquoted word as written, "(" for every left parenthesis and
// "=" for every lone equals sign, joined with single spaces. Fails as `tokens` does.
core::Result<std::string> safety_words(std::string_view sql, SqlSyntax syntax);

// The database named by a text that is exactly one MySQL USE statement ("use shop;" gives
// "shop", a backtick-quoted name gives its unquoted text); none for anything else,
// including text the tokenizer cannot read.
std::optional<std::string> mysql_use_catalog(std::string_view sql);

namespace detail {
// The statement walk of split_script without the byte and statement limits (the other
// checks hold). For measuring the splitter on texts beyond the limits; callers that run
// SQL use split_script.
core::Result<std::vector<ScriptStatement>> split_unbounded(std::string_view sql, SqlSyntax syntax);
}  // namespace detail

}  // namespace ostrel::db::script_parser
