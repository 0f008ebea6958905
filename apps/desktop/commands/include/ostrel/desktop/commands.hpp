// The desktop program's command table: every command name the page may call, each with its
// handler (or none yet, which the shell answers as not found).
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop {

// Built once; lives for the process.
const app::CommandTable& command_table();

}  // namespace ostrel::desktop
