#include <fmt/format.h>

#include "core_names.hpp"
#include "ostrel/http/script_config.hpp"

namespace ostrel::http::script_runtime {

core::Status validate_script_config(std::optional<std::string_view> pre_request_script,
                                    std::optional<std::string_view> post_response_script,
                                    std::int64_t script_schema_version) {
  if (script_schema_version != 1) {
    return fail(
        AppError::validation(fmt::format("unsupported API request script schema version: {}", script_schema_version)));
  }
  if (pre_request_script && pre_request_script->size() > kMaxScriptBytes) {
    return fail(
        AppError::validation(fmt::format("{} script exceeds the {} byte limit", "pre-request", kMaxScriptBytes)));
  }
  if (post_response_script && post_response_script->size() > kMaxScriptBytes) {
    return fail(
        AppError::validation(fmt::format("{} script exceeds the {} byte limit", "post-response", kMaxScriptBytes)));
  }
  return {};
}

}  // namespace ostrel::http::script_runtime
