// The desktop commands as data: one description of each (command_list.def), for the code that
// walks them all (the shell's secret replies, the page's functions and lists, the tests). The
// rows' arguments are left out here, so the shell needs none of their types.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop {

// Whether the page gives up on a call that stays unanswered (see the page's bridge).
enum class PageTiming : std::uint8_t { Timed, Untimed };
// Whether the reply holds a secret, which the shell wipes once handed over.
enum class ReplySecrecy : std::uint8_t { Plain, Secret };

struct CommandDescription {
  std::string_view name;
  bool shell = false;  // answered by the window shell itself, not by the command table
  app::Dispatch dispatch = app::Dispatch::Long;  // for the command table's commands
  PageTiming timing = PageTiming::Timed;
  ReplySecrecy reply = ReplySecrecy::Plain;
  // The page's typed function that calls it; none when `module` is empty. Its parameters,
  // what it sends and its reply type come from the row's types (command_pages.hpp).
  std::string_view module;
  std::string_view wrapper;
  std::string_view doc;
};

inline constexpr CommandDescription kCommandDescriptions[] = {
#define OSTREL_COMMAND(area, name, dispatch, timing, reply, module, wrapper, result, params, ...) \
  {#name, false, app::Dispatch::dispatch, PageTiming::timing, ReplySecrecy::reply, module, wrapper, "" __VA_ARGS__},
#define OSTREL_SHELL_COMMAND(name, timing, reply, module, wrapper, result, params, ...) \
  {name, true, app::Dispatch::Inline, PageTiming::timing, ReplySecrecy::reply, module, wrapper, "" __VA_ARGS__},
#include "ostrel/desktop/command_list.def"
};

inline constexpr std::span<const CommandDescription> command_descriptions() { return kCommandDescriptions; }

}  // namespace ostrel::desktop
