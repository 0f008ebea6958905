#include "support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "ostrel/core/url.hpp"
#include "ostrel/desktop/command_params.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

std::expected<command::ChannelPtr, core::json::Value> command::read_channel(const CommandCall& call,
                                                                            std::string_view key) {
  const core::json::Value* v = call.args.find(key);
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

struct TraceHandle {
  explicit TraceHandle(std::string_view command) : trace(command) {}
  diag::CommandTrace trace;
};

std::shared_ptr<TraceHandle> begin_trace(std::string_view command) { return std::make_shared<TraceHandle>(command); }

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
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

namespace {

core::AppError io_error(const fs::path& path, int error) {
  return core::AppError::io(fmt::format("{}: {}", path.string(), std::strerror(error)));
}

// Writes all of `text` to `fd`; the errno of the failure, or 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

core::Status replace_file(const fs::path& path, std::string_view text, ReplaceOptions options) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path temp = folder / fmt::format(".{}.{:08x}{:08x}.tmp", path.filename().string(), random(), random());
    // A new name of our own: never an existing file or a link someone placed there.
    int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(options.mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return core::fail(io_error(path, errno));
    }
    int error = write_all(fd, text);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
      ::unlink(temp.c_str());
      return core::fail(io_error(path, error));
    }
    if (options.sync_folder) {
      int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return core::fail(io_error(folder, errno));
      error = ::fsync(dir) != 0 ? errno : 0;
      ::close(dir);
      if (error != 0) return core::fail(io_error(folder, error));
    }
    return {};
  }
  return core::fail(io_error(path, EEXIST));
}

}  // namespace ostrel::desktop
