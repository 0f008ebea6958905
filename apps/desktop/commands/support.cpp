/*
 * Implements the helpers the handlers share: reading a channel argument, tracing a command,
 * turning a dialog's location into a local path, and replacing a file. Failures come back as
 * values, either an error JSON, an empty optional or a failed status, so callers must test them
 * before going on.
 */
#include "support.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "ostrel/core/url.hpp"
#include "ostrel/desktop/command_params.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

std::expected<command::ChannelPtr, core::json::Value> command::read_channel(const CommandCall& call,
                                                                            std::string_view key) {
  const core::json::Value* v = call.args.find(key);
  // A missing key and an explicit null get the same "missing required key" error; a value that is
  // present but names no channel gets a different one below.
  if (v == nullptr || v->is_null()) {
    return std::unexpected(core::json::Value(
        app::argument_error(call.command, key, fmt::format("command {} missing required key {}", call.command, key))));
  }
  auto channel = call.app.channel_from_arg(*v);
  if (channel == nullptr) {
    return std::unexpected(
        core::json::Value(app::argument_error(call.command, key, "the value is not a channel of this page")));
  }
  return channel;
}

// Defined here because the header only declares it: the `traced` template can then hold a
// shared_ptr to it without knowing diag::CommandTrace.
struct TraceHandle {
  explicit TraceHandle(std::string_view command) : trace(command) {}
  diag::CommandTrace trace;
};

std::shared_ptr<TraceHandle> begin_trace(std::string_view command) { return std::make_shared<TraceHandle>(command); }

// A null `error` means success. The pointer is read only during this call, so it may point into
// the caller's result.
void end_trace(const std::shared_ptr<TraceHandle>& handle, const core::AppError* error) {
  if (error == nullptr) {
    handle->trace.completed();
  } else {
    handle->trace.failed(*error);
  }
}

std::optional<fs::path> local_path(std::string_view location) {
  if (location.starts_with('/')) return fs::path(location);
  auto url = core::url::Url::parse(location);
  if (!url || url->scheme() != "file" || url->has_opaque_path()) return std::nullopt;
  const std::string host = url->hostname();
  if (!host.empty() && host != "localhost") return std::nullopt;
  const std::string path = core::url::percent_decode(url->pathname());
  // Checked after decoding, because "%00" turns into a NUL only then. The empty test must precede
  // `front()`.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

core::Status replace_file(const fs::path& path, std::string_view text, ReplaceOptions options) {
  auto written = core::working_file::replace_whole(path, text, options);
  if (written) return {};
  // A refused target: the sentence alone (the path is the one the user just chose).
  if (written.error().error == EPERM || written.error().error == EINVAL) {
    // Other error numbers fall through to the form "path: text".
    return core::fail(core::AppError::io(std::move(written.error().text)));
  }
  return core::fail(core::AppError::io(fmt::format("{}: {}", path.string(), written.error().text)));
}

}  // namespace ostrel::desktop
