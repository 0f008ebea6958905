// The session syntaxes the database engine reads SQL with. Kept apart from policy.hpp so that
// only code which already links the database engine sees its types.
#pragma once

#include <array>

#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::mcp::policy {

// Every way the engine reads SQL text: a text counts as one read statement only when it does
// under each of them.
const std::array<db::SqlSyntax, 8>& every_sql_syntax();

}  // namespace ostrel::mcp::policy
