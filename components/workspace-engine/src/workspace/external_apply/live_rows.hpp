// Liveness checks the appliers run before an upsert, on the page's statement runner.
#pragma once

#include <string_view>

#include "ostrel/workspace/external_apply.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::external_apply {

// The workspace exists and is not soft-deleted.
Result<bool> workspace_is_live(Runner& sql, std::string_view workspace_id);
// The environment is a live environment of the workspace.
Result<bool> environment_is_live(Runner& sql, std::string_view workspace_id, std::string_view environment_id);

}  // namespace ostrel::workspace::external_apply
