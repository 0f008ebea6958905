// The interface between the window shell and the native command layer. The shell implements
// Channel, Responder and AppHandle; it hands every admitted page call to a Dispatcher as an
// Invocation. Nothing here knows about the window toolkit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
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
  virtual std::optional<std::vector<std::string>> pick_open_files(const FileDialogOptions& options,
                                                                  bool multiple) = 0;
  // The chosen path, or nullopt when the dialog was cancelled.
  virtual std::optional<std::string> pick_save_path(const FileDialogOptions& options) = 0;
  // Hands a URL or a local path to the desktop's default application.
  virtual core::Status open_url(std::string_view url) = 0;
  virtual core::Status open_path(std::string_view path) = 0;
  virtual void show_main_window() = 0;
};

// One admitted page call.
struct Invocation {
  std::string command;
  core::json::Value args;  // an object keyed by the handler's camelCase parameter names
  std::shared_ptr<Responder> responder;
};

class AppState;
class WorkerPool;
class CommandTable;

// Routes invocations to the handlers of a command table. Four short commands run on the
// calling thread; every other call is moved to the worker pool and answered from there.
// Holds references only: the state, handle, pool and table outlive it.
class Dispatcher {
 public:
  Dispatcher(AppState& state, AppHandle& app, WorkerPool& pool, const CommandTable& table);

  // False when the name has no handler (exact, case-sensitive match); the shell then
  // refuses the call with "Command <name> not found". True when a handler took the call,
  // which it answers exactly once.
  bool dispatch(Invocation&& call) const;

 private:
  AppState& state_;
  AppHandle& app_;
  WorkerPool& pool_;
  const CommandTable& table_;
};

}  // namespace ostrel::app
