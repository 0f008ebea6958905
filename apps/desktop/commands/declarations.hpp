// The handler of every command of the command list, declared in the namespace of its area:
// <name>_reply <area>_commands::<name>(call, the row's arguments already read, in the row's
// order), where <name>_reply is the Typed reply of the row's reply type. Each area's
// handlers.hpp includes it.
#pragma once

#include "ostrel/app/command_table.hpp"
#include "ostrel/desktop/command_types.hpp"

#define OSTREL_UNPAREN(...) __VA_ARGS__
#define OSTREL_COMMAND(area, name, dispatch, timing, reply, module, wrapper, result, params, ...) \
  namespace ostrel::desktop::command_types {                                                      \
  using name##_args = command::Args<OSTREL_UNPAREN params>;                                       \
  using name##_reply = command::Typed<result>;                                                    \
  using name##_handler = command::HandlerOf<name##_args, result>;                                 \
  }                                                                                               \
  namespace ostrel::desktop::area##_commands {                                                    \
    using command_types::name##_reply;                                                            \
    command_types::name##_handler name;                                                           \
  }
#include "ostrel/desktop/command_list.def"
#undef OSTREL_UNPAREN
