// The handler of every command of the command list, declared in the namespace of its area:
// <area>_commands::<name>, given the call and the row's arguments already read, in the row's
// order. Each area's handlers.hpp includes it.
#pragma once

#include "ostrel/app/command_table.hpp"
#include "ostrel/desktop/command_types.hpp"

#define OSTREL_UNPAREN(...) __VA_ARGS__
#define OSTREL_COMMAND(area, name, dispatch, timing, reply, module, wrapper, result, params, ...) \
  namespace ostrel::desktop::command_types {                                                      \
  using name##_args = command::Args<OSTREL_UNPAREN params>;                                       \
  }                                                                                               \
  namespace ostrel::desktop::area##_commands {                                                    \
    command::HandlerOf<command_types::name##_args> name;                                          \
  }
#include "ostrel/desktop/command_list.def"
#undef OSTREL_UNPAREN
