// The request body kinds this build reads.
#pragma once

#include <string_view>

namespace ostrel::core::models {

// Whether this build reads a request body kind, compared in ASCII lower case: "none",
// "json", "text", "raw:text", "xml", "html", "urlencoded", "form-urlencoded",
// "x-www-form-urlencoded" and "multipart-form-data". A save refuses any other, and so does every computer that receives
// the request from the cloud (it waits for a newer version), so the two never disagree.
bool known_body_kind(std::string_view body_kind);

}  // namespace ostrel::core::models
