// Default texts of domain records.
#pragma once

#include <string>

namespace ostrel::core::domain {

// The request settings an API request gets when an external upsert supplies none:
// {"timeoutMs":null}.
std::string default_api_request_settings_json();

}  // namespace ostrel::core::domain
