// The interface between the window shell and the native command layer. The shell implements
// Channel, Responder and AppHandle; it hands every admitted page call to a Dispatcher as an
// Invocation. Nothing here knows about the window toolkit.
//
// The program's start-up with these pieces, in order:
//   1. handle_build_metadata_cli(arguments after the program path) (build_metadata.hpp): true
//      exits 0; an error text prints "ostrel build metadata error: <text>\n" to standard error
//      and exits 2.
//   2. initialize_unified_runtime() (runtime.hpp): an error prints startup_failure_text(error)
//      to standard error and exits 1.
//   3. The window from application_config() (app_config.hpp), hidden, with its content
//      security policy.
//   4. The setup step: initialize_logging(app_config()), then make_app_state(bus, app_config(),
//      guard, handle) (app_state.hpp), which installs the SSH output forwarders.
//   5. CommandPools and a Dispatcher over the state, the handle, the pools and the program's
//      command table (ostrel/desktop/commands.hpp). Join the pools before the state goes.
//   6. Every page call goes through admit() (permissions.hpp) first: Dispatch hands it to the
//      dispatcher (false: reject with not_found_text(name)); ShellOperation goes to the group's
//      own handler with the admitting entries (opener:open_url also checks
//      opener_url_allowed()); Refused rejects with the admission's text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::app {

// A channel the page created and passed as `{"__channel": <id>}`. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  // Delivers one message to the page; false when the page that made the channel is gone
  // (reloaded or closed).
  virtual bool send(const core::json::Value& message) = 0;
  // Delivers one binary message (the pieces in turn) on the channel's stream; false when the
  // channel has no stream or it has ended (the caller then sends it another way).
  virtual bool send_bytes(std::span<const std::string_view> pieces) {
    (void)pieces;
    return false;
  }
  // `backlog(true)` when the page has fallen behind on the channel's stream (again for each
  // message sent while it is), `backlog(false)` once it has caught up or the stream ended.
  // Never called for a channel without a stream. It must be quick and must not send.
  virtual void watch_backlog(std::function<void(bool behind)> backlog) { (void)backlog; }
};

// Answers one page call. Thread-safe; the first answer wins and later ones are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(core::json::Value value) = 0;
  // An AppError object ({code, message, details}), or a text for the shell's own refusals.
  virtual void reject(core::json::Value error) = 0;
};

// One entry of a file dialog's type filter: "JSON files" with {"json"}.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  // A folder, or a file name (save) / file path (open) to start from.
  std::optional<std::string> default_path;
};

// The application handle. Thread-safe and callable from worker threads; work that must run
// on the toolkit's main loop is posted there and waited for.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // A window event addressed to the whole application; false when it could not be sent.
  virtual bool emit_event(std::string_view name, const core::json::Value& payload) = 0;
  // The channel a `{"__channel": <id>}` argument names on the current page; null when the
  // value is no such reference.
  virtual std::shared_ptr<Channel> channel_from_arg(const core::json::Value& value) = 0;
  // The chosen files (one unless multiple), or nullopt when the dialog was cancelled.
  virtual std::optional<std::vector<std::string>> pick_open_files(const FileDialogOptions& options, bool multiple) = 0;
  // The chosen path, or nullopt when the dialog was cancelled.
  virtual std::optional<std::string> pick_save_path(const FileDialogOptions& options) = 0;
  // Hands a URL or a local path to the desktop's default application.
  virtual core::Status open_url(std::string_view url) = 0;
  virtual core::Status open_path(std::string_view path) = 0;
  virtual void show_main_window() = 0;
  // The user's home folder: $HOME when set, else the account's; none when neither is known.
  virtual std::optional<std::filesystem::path> home_dir() const;
};

// One admitted page call.
struct Invocation {
  std::string command;
  core::json::Value args;  // an object keyed by the handler's camelCase parameter names
  std::shared_ptr<Responder> responder;
};

class AppState;
class CommandPools;
class CommandTable;

// Routes invocations to the handlers of a command table. A few very short commands run on the
// calling thread; every other call is moved to the pool of its kind of work (quick, long or
// control) and answered from there. Holds references only: the state, handle, pools and
// table outlive it.
class Dispatcher {
 public:
  Dispatcher(AppState& state, AppHandle& app, CommandPools& pools, const CommandTable& table);

  // False when the name has no handler (exact, case-sensitive match); the shell then
  // refuses the call with "Command <name> not found". True when a handler took the call,
  // which it answers exactly once.
  bool dispatch(Invocation&& call) const;

 private:
  AppState& state_;
  AppHandle& app_;
  CommandPools& pools_;
  const CommandTable& table_;
};

}  // namespace ostrel::app
