/*
 * Decides whether a text is nothing but one variable placeholder, such as "{{token}}" or "Bearer
 * {{ api.key }}", by removing the wrapping and checking the name inside it.
 */
#include "ostrel/http/local_bundle.hpp"

#include <unicode/uchar.h>

#include "ostrel/core/text.hpp"

namespace ostrel::http::local_bundle {

namespace {

// Unicode Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t ch) {
  auto c = static_cast<UChar32>(ch);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_bundle_variable_template(std::string_view text) {
  constexpr std::string_view kBearer = "Bearer ";
  if (text.starts_with(kBearer)) text.remove_prefix(kBearer.size());
  if (text.size() < 4 || !text.starts_with("{{") || !text.ends_with("}}")) return false;
  std::string_view name = core::text::trim(text.substr(2, text.size() - 4));
  // "{{}}" and "{{  }}" get this far and are refused here.
  if (name.empty()) return false;
  // Steps by whole code points, so malformed UTF-8 is refused; "{{a}}{{b}}" fails at its first
  // inner "}".
  while (!name.empty()) {
    auto d = core::text::decode_front(name);
    if (!d.valid) return false;
    char32_t ch = d.ch;
    if (!(ch == U'-' || ch == U'.' || ch == U'_' || is_alphanumeric(ch))) return false;
    name.remove_prefix(d.length);
  }
  return true;
}

}  // namespace ostrel::http::local_bundle
