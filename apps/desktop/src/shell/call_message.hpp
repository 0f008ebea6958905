// The page's call message, `{"id":<integer>,"cmd":"<name>","args":{…}}` as its bridge writes
// it with JSON.stringify: half a surrogate pair in its text (`\ud800`) reads as U+FFFD.
//
// A message that does not read is still answered when its id can be found: the top level is
// scanned for "id" and "cmd" without reading the values nested below it, so a message that
// fails for its arguments (nested too deep, say) keeps its id and command.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::desktop {

struct CallMessage {
  // Absent when no integer id was found: the call cannot be answered.
  std::optional<std::int64_t> id;
  // Empty when the message names no command.
  std::string cmd;
  // An object ({} when the message has no args or null).
  core::json::Value args;
  // Empty when the message reads; else the rejection text: "invalid args `args` for command
  // `<cmd>`: <reason>" when the command is known, "invalid call: <reason>" otherwise.
  std::string error;
};

CallMessage read_call_message(std::string_view text);

// A member of a call's arguments (or of a helper process's request): its text, "" when it is
// absent or no string; its flag, false when it is absent or no boolean.
std::string string_arg(const core::json::Value& args, std::string_view key);
bool bool_arg(const core::json::Value& args, std::string_view key);

}  // namespace ostrel::desktop
