#include "ostrel/core/naming.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "ostrel/core/text.hpp"

namespace ostrel::core::naming {

namespace {

AppError too_long(std::size_t limit) {
  return AppError::validation(fmt::format("name must be {} characters or fewer", limit));
}

}  // namespace

Result<std::string> import_copy_name(std::string_view base, const std::vector<std::string_view>& existing_names,
                                     std::size_t limit) {
  const std::size_t base_chars = text::char_count(base);
  if (base_chars > limit) return fail(too_long(limit));

  // NOCASE equality is equality after ASCII lower-casing.
  std::unordered_set<std::string> taken;
  taken.reserve(existing_names.size());
  for (std::string_view name : existing_names) taken.insert(text::ascii_lower(name));

  std::string candidate(base);
  for (std::int32_t counter = 1;; ++counter) {
    if (!taken.contains(text::ascii_lower(candidate))) return candidate;
    std::string suffix = fmt::format(" (Copy {})", counter);
    // The suffix is ASCII: its byte length is its character count.
    if (suffix.size() > limit) return fail(too_long(limit));
    candidate.assign(text::truncate_chars(base, limit - suffix.size()));
    candidate += suffix;
  }
}

}  // namespace ostrel::core::naming
