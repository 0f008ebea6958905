// The request authentication this build reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::models {

// Whether this build reads an authentication type: "none", "basic", "bearer" or "api-key".
bool known_auth_type(std::string_view type);

// Why a request's auth JSON is one that a computer receiving the request would not read, if
// it is: the text must be the redaction mark "<redacted>" or a JSON object whose "type",
// when present, is a string of a known type. A save refuses what this names, and so does
// every computer that receives the request from the cloud, so the two never disagree.
std::optional<std::string> request_auth_problem(std::string_view auth_json);

}  // namespace ostrel::core::models
