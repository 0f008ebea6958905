#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db::sql {

namespace {

constexpr std::string_view kMutation = "This SQL statement may change data. Confirm to execute it.";
constexpr std::string_view kSchemaChange =
    "This SQL statement may change schema or database storage. Confirm to execute it.";
constexpr std::string_view kTransaction = "Transaction control statements require confirmation in this editor.";
constexpr std::string_view kUnknown = "Unrecognized SQL statement type requires confirmation before execution.";
constexpr std::string_view kExplainWith =
    "This statement can modify data or schema despite its EXPLAIN/WITH prefix. Confirm to execute it.";
constexpr std::string_view kSelectInto =
    "This SELECT INTO statement creates a table (schema change). Confirm to execute it.";
constexpr std::string_view kOutfile =
    "This statement writes to the server filesystem (INTO OUTFILE/DUMPFILE). Confirm to execute it.";

// Both word lists must stay in lower case, because they are compared with pieces that have already
// been lowered.
constexpr std::array<std::string_view, 8> kSchemaWords = {"create", "alter",   "drop",  "truncate",
                                                          "vacuum", "reindex", "grant", "revoke"};
constexpr std::array<std::string_view, 6> kDataWords = {"insert", "update", "delete", "replace", "merge", "upsert"};
constexpr std::array<std::string_view, 8> kReadingPragmas = {"table_info",      "table_xinfo",     "index_list",
                                                             "index_info",      "index_xinfo",     "database_list",
                                                             "compile_options", "foreign_key_list"};

DatabaseQuerySafety needs_confirmation(std::string_view classification, std::string_view message) {
  return DatabaseQuerySafety{std::string(classification), true, false, std::string(message)};
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr bool is_piece_char(char c, bool at_sign) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (at_sign && c == '@');
}

// The text cut at every character that is not an ASCII letter, digit or "_" (nor "@" when
// asked), empty pieces dropped, ASCII letters lowered.
std::vector<std::string> pieces(std::string_view text, bool keep_at_sign) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (is_piece_char(c, keep_at_sign)) {
      current.push_back(core::text::ascii_lower(c));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The whitespace-separated words of a safety-words text (single spaces by construction).
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = text.find(' ', i);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > i) out.push_back(text.substr(i, end - i));
    // May step one past the end of the text, which simply ends the loop.
    i = end + 1;
  }
  return out;
}

// Looks at every piece, not just the first, since a writing statement can sit behind the prefix:
// "with x as (delete ...) select" is a mutation. Underscores are part of a piece, so "update_time"
// does not match "update". If both kinds of word occur, schema-change wins.
DatabaseQuerySafety writing_word_scan(std::string_view safety_words) {
  bool schema = false;
  bool data = false;
  for (const std::string& piece : pieces(safety_words, false)) {
    schema = schema || is_one_of(piece, kSchemaWords);
    data = data || is_one_of(piece, kDataWords);
  }
  if (schema) return needs_confirmation("schema-change", kExplainWith);
  if (data) return needs_confirmation("mutation", kExplainWith);
  return read_safety();
}

DatabaseQuerySafety pragma_test(const std::vector<std::string_view>& words, std::string_view safety_words) {
  if (words.size() < 2) return needs_confirmation("unknown", kUnknown);
  // The lowered temporary lives until the end of the full condition, so the view onto it is valid
  // during the search.
  if (!is_one_of(std::string_view(core::text::ascii_lower(words[1])), kReadingPragmas)) {
    return needs_confirmation("unknown", kUnknown);
  }
  if (safety_words.find('=') != std::string_view::npos) return needs_confirmation("unknown", kUnknown);
  return read_safety();
}

}  // namespace

DatabaseQuerySafety read_safety() { return DatabaseQuerySafety{"read", false, true, std::nullopt}; }

// Finds an INTO after a SELECT and judges it by the piece that follows. Returns nullopt when there
// is no such INTO, leaving the verdict to the caller.
std::optional<DatabaseQuerySafety> detect_select_into(std::string_view safety_words) {
  // "@" is kept so that a variable target such as "@total" can be told apart from a table called
  // "total".
  const std::vector<std::string> p = pieces(safety_words, true);
  // Every later SELECT would scan a tail of what the first one scans, so the first SELECT
  // that is not the last piece decides.
  std::size_t i = 0;
  while (i + 1 < p.size() && p[i] != "select") ++i;
  if (i + 1 >= p.size()) return std::nullopt;
  for (std::size_t j = i + 1; j < p.size(); ++j) {
    if (p[j] != "into") continue;
    // INTO as the last piece has no visible target, so it gets the stricter table-creating
    // verdict.
    if (j + 1 == p.size()) return needs_confirmation("schema-change", kSelectInto);
    const std::string& next = p[j + 1];
    // These two words write a file on the server and create no table, hence mutation and not
    // schema-change.
    if (next == "outfile" || next == "dumpfile") return needs_confirmation("mutation", kOutfile);
    // Storing into a variable creates nothing, but the scan goes on because a later INTO may still
    // name a table or a file.
    if (next.starts_with('@')) continue;
    return needs_confirmation("schema-change", kSelectInto);
  }
  return std::nullopt;
}

DatabaseQuerySafety classify_query_for_dialect(std::string_view sql, SqlSyntax syntax) {
  auto safety = script_parser::safety_words(sql, syntax);
  // If the words cannot be extracted, the text is empty and the statement ends as unknown. The
  // views in `words` point into this string, so it has to outlive them.
  const std::string words_text = safety ? std::move(*safety) : std::string();
  const std::vector<std::string_view> words = words_of(words_text);
  if (words.empty()) return needs_confirmation("unknown", kUnknown);
  const std::string first = core::text::ascii_lower(words[0]);
  if (first == "show") return read_safety();
  if (first == "select") {
    if (auto into = detect_select_into(words_text)) return std::move(*into);
    return read_safety();
  }
  if (first == "with" || first == "explain") {
    // Checked before the word scan because "into" is in neither word list: "explain select a into
    // t" would otherwise pass as a read.
    if (auto into = detect_select_into(words_text)) return std::move(*into);
    return writing_word_scan(words_text);
  }
  if (first == "pragma") return pragma_test(words, words_text);
  if (first == "insert" || first == "update" || first == "delete" || first == "replace") {
    return needs_confirmation("mutation", kMutation);
  }
  if (first == "create" || first == "alter" || first == "drop" || first == "truncate" || first == "vacuum" ||
      first == "reindex") {
    return needs_confirmation("schema-change", kSchemaChange);
  }
  if (first == "begin" || first == "commit" || first == "rollback") {
    return needs_confirmation("transaction-control", kTransaction);
  }
  // Words with no branch above, such as "merge", "grant" or "call", land here and still need
  // confirmation.
  return needs_confirmation("unknown", kUnknown);
}

}  // namespace ostrel::db::sql
