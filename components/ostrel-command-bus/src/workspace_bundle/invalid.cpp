/*
 * Wraps the kInvalid code in a validation error, fresh for each call.
 */
#include "workspace_bundle/invalid.hpp"

#include <string>

namespace ostrel::bus::workspace_bundle {

core::AppError invalid() { return core::AppError::validation(std::string(kInvalid)); }

}  // namespace ostrel::bus::workspace_bundle
