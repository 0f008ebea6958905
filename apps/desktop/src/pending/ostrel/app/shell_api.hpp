// TEMPORARY: the bridge contract's native interface, until components/ostrel-app lands.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::app {

class Channel {
 public:
  // Virtual, so that an implementation held through this interface is destroyed completely.
  virtual ~Channel() = default;
  virtual bool send(const core::json::Value& message) = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(core::json::Value value) = 0;
  virtual void reject(core::json::Value error) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  // A plain string: having no default path and having an empty one look the same.
  std::string default_path;
  bool multiple = false;
  bool directory = false;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit_event(const std::string& name, const core::json::Value& payload) = 0;
  virtual std::shared_ptr<Channel> channel_from_arg(const core::json::Value& arg) = 0;
  // The optional lets an implementation report that nothing was chosen separately from a list of
  // paths.
  virtual std::optional<std::vector<std::string>> pick_open_files(const DialogOptions& options) = 0;
  virtual std::optional<std::string> pick_save_path(const DialogOptions& options) = 0;
  virtual bool open_url(const std::string& url) = 0;
  virtual bool open_path(const std::string& path) = 0;
  virtual void show_main_window() = 0;
};

struct Invocation {
  std::string command;
  core::json::Value args;
  // Shared ownership lets whoever copies the pointer answer after the Invocation itself is gone.
  std::shared_ptr<Responder> responder;
};

}  // namespace ostrel::app
