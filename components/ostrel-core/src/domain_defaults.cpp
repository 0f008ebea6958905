/*
 * Supplies default API request settings as JSON text, with a null timeout.
 */
#include "ostrel/core/domain_defaults.hpp"

namespace ostrel::core::domain {

std::string default_api_request_settings_json() { return R"({"timeoutMs":null})"; }

}  // namespace ostrel::core::domain
