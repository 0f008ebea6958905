// Entity ids: UUID text (RFC 9562), lower-case and hyphenated 8-4-4-4-12.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::id {

// A new entity id: UUID version 7. Ids made by one process sort in creation order as text:
// within a millisecond (or while the clock stands still or goes back) a 42-bit counter in
// the random bits counts up; each new millisecond reseeds it from 41 random bits, and an
// exhausted counter moves the timestamp on by one millisecond. Thread-safe.
std::string new_id();

// A new random UUID version 4.
std::string new_uuid_v4();

// True for the hyphenated 36-character form with hexadecimal digits of either case.
bool is_uuid(std::string_view text) noexcept;

// The version nibble of a UUID text; nullopt when the text is not a UUID.
std::optional<int> uuid_version(std::string_view text) noexcept;

}  // namespace ostrel::core::id
