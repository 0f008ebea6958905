// What every handler shares: the bus of the call, replies from results and the command trace
// of logged commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/app/app_state.hpp"
#include "ostrel/app/command_table.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/desktop/command_params.hpp"

namespace ostrel::desktop {

using app::CommandCall;
using app::Reply;

inline const bus::CommandBus& command_bus(const CommandCall& call) { return call.state.command_bus; }

template <class T>
core::json::Value reply_json(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return core::json::Value(value);  // counts and sizes: the page reads a `number`
  } else {
    return to_json(value);  // the record's writer, found next to its type
  }
}
template <class T>
core::json::Value reply_json(const std::vector<T>& items) {
  core::json::Value out = core::json::Value::array();
  out.as_array().reserve(items.size());
  for (const auto& item : items) out.push_back(reply_json(item));
  return out;
}
template <class T>
core::json::Value reply_json(const std::optional<T>& value) {
  return value ? reply_json(*value) : core::json::Value(nullptr);
}
inline core::json::Value reply_json(const std::string& s) { return core::json::Value(s); }
inline core::json::Value reply_json(const core::json::Value& v) { return v; }

// The result's JSON, or its AppError object: the reply of a row whose reply is T.
template <class T>
command::Typed<T> reply(core::Result<T> result) {
  if (!result) return command::Typed<T>::of(app::reject(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return command::Typed<T>::of(core::json::Value(nullptr));
  } else {
    return command::Typed<T>::of(reply_json(*result));
  }
}

// Runs a logged command's operation between "command_started" and "command_completed" or
// "command_failed".
struct TraceHandle;
std::shared_ptr<TraceHandle> begin_trace(std::string_view command);
void end_trace(const std::shared_ptr<TraceHandle>& trace, const core::AppError* error);
template <class Fn>
auto traced(std::string_view command, Fn&& operation) -> decltype(operation()) {
  auto trace = begin_trace(command);
  auto result = operation();
  end_trace(trace, result ? nullptr : &result.error());
  return result;
}

// A location a file dialog returned: an absolute path as it is, or a file URL without a host
// (or with "localhost") as its decoded path; anything else is none.
std::optional<std::filesystem::path> local_path(std::string_view location);

using ReplaceOptions = core::working_file::ReplaceOptions;

// Writes the text to `path` through core::working_file::replace_whole: a target that is one of
// Ostrel's own database files or not a regular file is refused (Io, with its sentence alone),
// and a failed write leaves what was there. Other Io errors name the path.
core::Status replace_file(const std::filesystem::path& path, std::string_view text, ReplaceOptions options = {});

}  // namespace ostrel::desktop
