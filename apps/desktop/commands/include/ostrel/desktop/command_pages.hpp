// The page's function of each command of the command list: its parameters, the object it
// sends and its reply type, written from the row's types (command_params.hpp). In the order of
// command_descriptions().
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ostrel/desktop/command_list.hpp"
#include "ostrel/desktop/command_types.hpp"

namespace ostrel::desktop {

struct CommandPage {
  std::string (*params)() = nullptr;  // null: the row has no page function
  std::string (*args)() = nullptr;
  std::string (*result)() = nullptr;
};

namespace command_types {

// A row without a module has no page function, so its types need no page names.
template <bool OnPage, class A, class R>
constexpr CommandPage page_of() {
  if constexpr (OnPage) {
    return {&command::page_params<A>, &command::page_args<A>, &command::page_reply<R>};
  } else {
    return {};
  }
}

#define OSTREL_UNPAREN(...) __VA_ARGS__
inline constexpr CommandPage kCommandPages[] = {
#define OSTREL_COMMAND(area, name, dispatch, timing, reply, module, wrapper, result, params, ...) \
  page_of<!std::string_view(module).empty(), command::Args<OSTREL_UNPAREN params>, result>(),
#define OSTREL_SHELL_COMMAND(name, timing, reply, module, wrapper, result, params, ...) \
  page_of<!std::string_view(module).empty(), command::Args<OSTREL_UNPAREN params>, result>(),
#include "ostrel/desktop/command_list.def"
};
#undef OSTREL_UNPAREN

static_assert(std::size(kCommandPages) == std::size(kCommandDescriptions));

}  // namespace command_types

// The page function of a row of command_descriptions().
inline const CommandPage& command_page(const CommandDescription& row) {
  return command_types::kCommandPages[&row - kCommandDescriptions];
}

}  // namespace ostrel::desktop
