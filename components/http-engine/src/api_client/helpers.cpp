/*
 * Checks and normalises the raw parts of an API request: the workspace id, entity ids, method and
 * URL. Bad input comes back as a validation error, or as no value for an optional id.
 */
#include "ostrel/http/helpers.hpp"

#include <climits>
#include <memory>

#include "core_names.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http::helpers {

core::Status validate_workspace_id(std::string_view workspace_id) {
  if (text::is_blank(workspace_id)) return fail(AppError::validation("workspace id cannot be empty"));
  return {};
}

// A missing id and a blank one both become nullopt, so callers have a single empty case to handle.
std::optional<std::string> normalize_entity_id(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  std::string_view trimmed = text::trim(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string to_upper_unicode(std::string_view input) { return text::to_upper_unicode(input); }

namespace {

// RFC 9110 tchar.
bool is_token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

core::Result<std::string> parse_method(std::string_view method) {
  // Trimming and upper-casing come before the check, so " get " gives "GET", while "G ET" fails on
  // its inner space. Custom methods pass if they consist of token characters.
  std::string upper = to_upper_unicode(text::trim(method));
  bool ok = !upper.empty();
  for (unsigned char c : upper) {
    if (!is_token_char(c)) {
      ok = false;
      break;
    }
  }
  if (!ok) return fail(AppError::validation("invalid HTTP method: " + std::string(method)));
  return upper;
}

core::Result<core::url::Url> build_url(std::string_view url, const std::vector<core::models::KeyValue>& query) {
  auto parsed = core::url::Url::parse(text::trim(url));
  if (!parsed) return fail(AppError::validation("API_URL_INVALID"));
  // Rows are added after the query already in the URL: a=1 with a row b, 2 becomes a=1&b=2.
  std::string q = parsed->query().value_or(std::string());
  for (const auto& pair : query) {
    // A row with an empty key is dropped, but an empty value is kept and gives "b=".
    if (!pair.enabled || pair.key.empty()) continue;
    if (!q.empty()) q += '&';
    core::url::append_urlencoded(q, pair.key);
    q += '=';
    core::url::append_urlencoded(q, pair.value);
  }
  parsed->set_query(std::move(q));
  return std::move(*parsed);
}

}  // namespace ostrel::http::helpers
