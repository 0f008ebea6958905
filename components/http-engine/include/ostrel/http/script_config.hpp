// The stored script settings of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/core/app_error.hpp"

namespace ostrel::http::script_runtime {

inline constexpr std::size_t kMaxScriptBytes = 65536;

// The schema version must be 1 and each present script at most 65536 bytes (untrimmed).
core::Status validate_script_config(std::optional<std::string_view> pre_request_script,
                                    std::optional<std::string_view> post_response_script,
                                    std::int64_t script_schema_version);

}  // namespace ostrel::http::script_runtime
