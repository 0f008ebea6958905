// Full Unicode case mapping, the one part of the text helpers that needs ICU.
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/core/text.hpp"

namespace ostrel::core::text {

namespace {

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Full Unicode case mapping of (lossily decoded) UTF-8 through ICU; ASCII-only mapping when
// ICU cannot do it.
std::string map_case(std::string_view input, CaseMapFn map_fn, std::string (*fallback)(std::string_view)) {
  std::string valid = to_utf8_lossy(input);
  if (valid.empty()) return valid;
  if (valid.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fallback(valid);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status) || !map) return fallback(valid);
  std::string out(valid.size() + valid.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = map_fn(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                       static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return fallback(valid);
}

}  // namespace

std::string to_lower_unicode(std::string_view input) {
  return map_case(input, &ucasemap_utf8ToLower, [](std::string_view v) { return ascii_lower(v); });
}

std::string to_upper_unicode(std::string_view input) {
  return map_case(input, &ucasemap_utf8ToUpper, [](std::string_view v) { return ascii_upper(v); });
}

}  // namespace ostrel::core::text
