// Refusals of bundle documents and of their import. Each travels as the message of a
// validation error (code VALIDATION_ERROR); none carries the JSON reader's own words or a
// secret.
#pragma once

#include <cstddef>
#include <string_view>

#include "ostrel/core/app_error.hpp"

namespace ostrel::bus::workspace_bundle {

inline constexpr std::string_view kInvalid = "WORKSPACE_BUNDLE_INVALID";
inline constexpr std::string_view kTooLarge = "WORKSPACE_BUNDLE_TOO_LARGE";
inline constexpr std::string_view kUnsupportedVersion = "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION";
inline constexpr std::string_view kMissingReference = "WORKSPACE_BUNDLE_MISSING_REFERENCE";
inline constexpr std::string_view kDuplicateId = "WORKSPACE_BUNDLE_DUPLICATE_ID";
inline constexpr std::string_view kFolderCycle = "WORKSPACE_BUNDLE_FOLDER_CYCLE";
inline constexpr std::string_view kFolderDepth = "WORKSPACE_BUNDLE_FOLDER_DEPTH";
inline constexpr std::string_view kInvalidSql = "WORKSPACE_BUNDLE_INVALID_SQL";
inline constexpr std::string_view kSqlConnection = "WORKSPACE_BUNDLE_SQL_CONNECTION";
inline constexpr std::string_view kCleanupPending = "WORKSPACE_BUNDLE_CLEANUP_PENDING";

// Largest plain bundle text that is read; any bundle text, plain or encrypted.
inline constexpr std::size_t kMaxPlainTextBytes = 33554432;
inline constexpr std::size_t kMaxTextBytes = 50331648;

// Validation "WORKSPACE_BUNDLE_INVALID".
core::AppError invalid();

}  // namespace ostrel::bus::workspace_bundle
