// Stand-ins for the window shell's side of the interface: channels whose sends succeed or
// fail as scripted, a handle that records events, and a responder that can be waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::app::testing {

class FakeChannel : public Channel {
 public:
  // Results of the coming sends; true once the script runs out.
  explicit FakeChannel(std::deque<bool> script = {}) : script_(std::move(script)) {}
  bool send(const core::json::Value& message) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    bool ok = true;
    if (!script_.empty()) {
      ok = script_.front();
      script_.pop_front();
    }
    if (ok) delivered_.push_back(message);
    return ok;
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<core::json::Value> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::deque<bool> script_;
  int attempts_ = 0;
  std::vector<core::json::Value> delivered_;
};

// A channel with a stream that a page reads only when told to: binary messages wait in it,
// and from `behind_at` bytes on it says the page is behind, until take_all().
class FakeStreamChannel : public Channel {
 public:
  explicit FakeStreamChannel(std::size_t behind_at = SIZE_MAX) : behind_at_(behind_at) {}
  bool send(const core::json::Value& message) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(message);
    return true;
  }
  bool send_bytes(std::span<const std::string_view> pieces) override {
    std::string joined;
    for (std::string_view piece : pieces) joined.append(piece);
    std::lock_guard lock(mu_);
    waiting_ += joined.size();
    frames_.push_back(std::move(joined));
    if (waiting_ >= behind_at_ && backlog_) {
      told_behind_ = true;
      backlog_(true);
    }
    return true;
  }
  void watch_backlog(std::function<void(bool)> backlog) override {
    std::lock_guard lock(mu_);
    backlog_ = std::move(backlog);
  }
  // The page took everything: it has caught up.
  void take_all() {
    std::lock_guard lock(mu_);
    waiting_ = 0;
    told_behind_ = false;
    if (backlog_) backlog_(false);
  }
  // Whether the sender has been told the page is behind, and the framed bytes it holds.
  bool told_behind() {
    std::lock_guard lock(mu_);
    return told_behind_;
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<core::json::Value> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::size_t behind_at_;
  std::size_t waiting_ = 0;
  bool told_behind_ = false;
  std::function<void(bool)> backlog_;
  std::vector<std::string> frames_;
  std::vector<core::json::Value> delivered_;
};

class FakeApp : public AppHandle {
 public:
  bool emit_event(std::string_view name, const core::json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
    return true;
  }
  // A channel reference is {"__channel": <id>}; ids map to the channels registered here.
  std::shared_ptr<Channel> channel_from_arg(const core::json::Value& value) override {
    const core::json::Value* id = value.find("__channel");
    if (id == nullptr || !id->as_i64()) return nullptr;
    std::lock_guard lock(mu_);
    for (auto& [key, channel] : channels_) {
      if (key == *id->as_i64()) return channel;
    }
    return nullptr;
  }
  std::optional<std::vector<std::string>> pick_open_files(const FileDialogOptions& options, bool) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(options.title);
    return open_result;
  }
  std::optional<std::string> pick_save_path(const FileDialogOptions& options) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(options.title);
    return save_result;
  }
  core::Status open_url(std::string_view url) override {
    std::lock_guard lock(mu_);
    if (open_url_failure) return core::fail(core::AppError::io(*open_url_failure));
    opened_.emplace_back(url);
    return {};
  }
  core::Status open_path(std::string_view path) override {
    std::lock_guard lock(mu_);
    if (open_failure) return core::fail(core::AppError::io(*open_failure));
    opened_.emplace_back(path);
    return {};
  }
  void show_main_window() override {}

  void add_channel(std::int64_t id, std::shared_ptr<Channel> channel) {
    std::lock_guard lock(mu_);
    channels_.emplace_back(id, std::move(channel));
  }
  std::vector<std::pair<std::string, core::json::Value>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::optional<std::vector<std::string>> open_result;
  std::optional<std::string> save_result;
  std::optional<std::string> open_failure;  // the platform's refusal of open_path
  std::optional<std::string> open_url_failure;  // and of open_url

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, core::json::Value>> events_;
  std::vector<std::pair<std::int64_t, std::shared_ptr<Channel>>> channels_;
  std::vector<std::string> dialogs_;
  std::vector<std::string> opened_;
};

// Keeps the one answer of a call; wait() blocks until it came.
class RecordingResponder : public Responder {
 public:
  void resolve(core::json::Value value) override { answer(true, std::move(value)); }
  void reject(core::json::Value error) override { answer(false, std::move(error)); }

  // The answer: ok and value; nullopt after the timeout.
  std::optional<std::pair<bool, core::json::Value>> wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    core::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!answer_) {
      if (!cv_.wait_until(mu_, deadline)) break;
    }
    return answer_;
  }
  int answers() {
    core::MutexLock lock(mu_);
    return count_;
  }

 private:
  void answer(bool ok, core::json::Value v) {
    core::MutexLock lock(mu_);
    ++count_;
    if (!answer_) answer_.emplace(ok, std::move(v));
    cv_.notify_all();
  }
  core::Mutex mu_;
  core::CondVar cv_;
  std::optional<std::pair<bool, core::json::Value>> answer_ OSTREL_GUARDED_BY(mu_);
  int count_ OSTREL_GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::app::testing
