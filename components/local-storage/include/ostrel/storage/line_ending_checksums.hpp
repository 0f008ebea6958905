// Accepts a migration whose stored checksum is that of the same script with the other
// line-ending convention (LF vs CR LF), by rewriting the stored checksum before a run.
#pragma once

#include <optional>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/storage/migrations.hpp"

namespace ostrel::storage {
class LocalDb;
}

namespace ostrel::storage::line_ending_checksums {

// SHA-384 of the text with CR LF pairs turned into LF (when it has any), else with LF
// turned into CR LF; none for a text without line breaks.
std::optional<Checksum> alternate_line_ending_checksum(std::string_view sql);

// Rewrites the checksum of each applied, successful migration of the migrator whose
// stored checksum is the alternate checksum of its script. Nothing else changes.
core::Status reconcile_line_ending_checksums(const LocalDb& db, const Migrator& migrator);

}  // namespace ostrel::storage::line_ending_checksums
