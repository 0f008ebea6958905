// Rules shared by workspace bundles and collection exports.
#pragma once

#include <string_view>

namespace ostrel::http::local_bundle {

// True for a whole variable template: "{{name}}", optionally after one leading "Bearer "
// (exact case). Blanks are allowed just inside the braces; the trimmed name must be made of
// Unicode letters and digits, "-", "." and "_". Nothing may stand outside the braces.
bool is_bundle_variable_template(std::string_view text);

}  // namespace ostrel::http::local_bundle
