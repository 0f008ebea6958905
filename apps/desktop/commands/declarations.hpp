// The handler of every command of the command list, declared in the namespace of its area:
// <area>_commands::<name>. Each area's handlers.hpp includes it.
#pragma once

#include "ostrel/app/command_table.hpp"

#define OSTREL_COMMAND(area, name, ...)            \
  namespace ostrel::desktop::area##_commands {     \
    app::Reply name(const app::CommandCall& call); \
  }
#include "ostrel/desktop/command_list.def"
