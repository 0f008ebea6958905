#include "ostrel/mcp/transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "ostrel/core/cancel.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/mcp/call_control.hpp"
#include "worker_threads.hpp"

namespace ostrel::mcp::stdio_transport {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

std::expected<bool, std::string> FdOutput::write_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return false;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

struct Event {
  enum class Kind { Line, ReadError, EndOfInput, CallFinished };
  Kind kind = Kind::Line;
  std::string text;
  std::optional<json::Value> response;
};

// A bounded channel: senders block while it is full; once closed, sends fail at once.
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  bool send(Event event) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || events_.size() < capacity_; });
    if (closed_) return false;
    events_.push_back(std::move(event));
    not_empty_.notify_one();
    return true;
  }

  std::optional<Event> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    not_full_.notify_one();
    return event;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Event> events_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Reads lines in order until the input ends, a line is not UTF-8 or the loop has gone.
void read_lines(int fd, const std::shared_ptr<Channel>& channel) {
  std::string pending;
  char buffer[8192];
  auto send_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::text::is_valid_utf8(line)) {
      (void)channel->send(Event{.kind = Event::Kind::ReadError, .text = kInvalidUtf8, .response = {}});
      return false;
    }
    return channel->send(Event{.kind = Event::Kind::Line, .text = std::move(line), .response = {}});
  };
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      (void)channel->send(Event{.kind = Event::Kind::ReadError, .text = std::strerror(errno), .response = {}});
      break;
    }
    if (n == 0) {
      if (!pending.empty() && !send_line(std::move(pending))) break;
      (void)channel->send(Event{.kind = Event::Kind::EndOfInput, .text = {}, .response = {}});
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool go_on = true;
    for (std::size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      go_on = send_line(pending.substr(start, nl - start));
    if (!go_on) break;
    pending.erase(0, start);
  }
  ::close(fd);
}

// The running call. Dropping it cancels the call's flag.
struct Active {
  Clock::time_point started;
  json::Value id;
  core::CancelToken cancel;
  bool cancel_requested = false;

  Active(Clock::time_point s, json::Value i) : started(s), id(std::move(i)) {}
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  ~Active() { cancel.cancel(); }
};

bool usable_call_id(const json::Value& id) {
  return id.is_string() || (id.is_number() && id.is_integer() && id.as_i64().has_value());
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

}  // namespace

std::expected<void, std::string> run(std::shared_ptr<const McpServer> server, int input_fd, Output& output,
                                     std::optional<Clock::duration> idle_limit, const Options& options) {
  auto channel = std::make_shared<Channel>(options.channel_capacity);
  struct CloseOnExit {
    std::shared_ptr<Channel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{channel};

  const int reader_fd = ::dup(input_fd);
  if (reader_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::thread([reader_fd, channel] { read_lines(reader_fd, channel); }).detach();

  Clock::time_point last_activity = Clock::now();
  std::optional<Active> active;
  std::deque<json::Value> queue;
  std::optional<Clock::time_point> end_of_input;

  // nullopt: go on; otherwise the loop's result.
  using Exit = std::optional<std::expected<void, std::string>>;
  auto write = [&](const json::Value& message) -> Exit {
    auto written = output.write_line(json::to_string(message));
    if (!written) return std::expected<void, std::string>(std::unexpected(std::move(written.error())));
    if (!*written) return std::expected<void, std::string>();
    return std::nullopt;
  };

  auto start_call = [&](json::Value message) {
    const json::Value* id = member(message, "id");
    active.emplace(Clock::now(), id ? *id : json::Value(nullptr));
    // The call runs on a kept thread, which is as good as detached: nothing waits for it.
    (void)worker_threads::start([server, channel, flag = active->cancel, message = std::move(message)] {
      std::optional<json::Value> response;
      call_control::with_cancellation(flag, [&] { response = server->handle_message(message); });
      (void)channel->send(Event{.kind = Event::Kind::CallFinished, .text = {}, .response = std::move(response)});
    });
  };

  auto handle_line = [&](const std::string& text) -> Exit {
    if (core::text::trim(text).empty()) return std::nullopt;
    auto parsed = json::parse(text);
    if (!parsed) return write(protocol::error(nullptr, -32700, "Parse error"));
    json::Value& message = *parsed;
    const json::Value* version = member(message, "jsonrpc");
    const json::Value* method = member(message, "method");
    if (version && version->is_string() && version->as_string() == "2.0" && method && method->is_string()) {
      const json::Value* id = member(message, "id");
      if (method->as_string() == "notifications/cancelled" && !id) {
        const json::Value* params = member(message, "params");
        const json::Value* request_id = params ? member(*params, "requestId") : nullptr;
        if (request_id) {
          std::erase_if(queue, [&](const json::Value& waiting) {
            const json::Value* waiting_id = member(waiting, "id");
            return waiting_id && *waiting_id == *request_id;
          });
          if (active && active->id == *request_id) {
            active->cancel_requested = true;
            active->cancel.cancel();
          }
        }
        return std::nullopt;
      }
      if (method->as_string() == "tools/call") {
        if (!id || !usable_call_id(*id)) return std::nullopt;
        bool duplicate = active && active->id == *id;
        for (const auto& waiting : queue) {
          const json::Value* waiting_id = member(waiting, "id");
          duplicate = duplicate || (waiting_id && *waiting_id == *id);
        }
        if (duplicate) return write(protocol::error(*id, -32600, "Duplicate in-flight request ID"));
        if (queue.size() >= options.queue_limit)
          return write(protocol::error(*id, -32000, "MCP_SERVER_BUSY: tool call queue is full"));
        queue.push_back(std::move(message));
        return std::nullopt;
      }
    }
    if (auto response = server->handle_message(message)) return write(*response);
    return std::nullopt;
  };

  auto watchdog_error = [&] {
    return write(protocol::error(
        active->id, -32000, "MCP_CALL_TIMEOUT: execution may have partially completed; inspect state before retrying"));
  };
  auto watchdog_passed = [&](Clock::time_point now) {
    return !active->cancel_requested && now - active->started >= options.call_watchdog;
  };
  // Set once the loop ends with a call running: it is cancelled and waited for until then.
  std::optional<Clock::time_point> stop_deadline;
  auto begin_stop = [&](Clock::time_point now) {
    queue.clear();
    active->cancel_requested = true;
    active->cancel.cancel();
    stop_deadline = now + options.stop_wait;
  };

  while (true) {
    const Clock::time_point now = Clock::now();
    if (stop_deadline) {
      if (now >= *stop_deadline) return {};
    } else if (options.stop.is_cancelled() || (end_of_input && now - *end_of_input >= options.end_of_input_grace)) {
      if (!active) return {};
      begin_stop(now);
    }
    std::chrono::milliseconds wait = options.poll;
    if (stop_deadline) {
      // Only the cancelled call's end is awaited.
    } else if (active) {
      if (watchdog_passed(now)) {
        active->cancel.cancel();
        if (auto exit = watchdog_error()) return *exit;
        active->cancel_requested = true;
      } else if (!active->cancel_requested) {
        // Woken at the watchdog's moment, not up to a poll later.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(active->started + options.call_watchdog - now);
        wait = std::min(wait, left);
      }
    } else if (!queue.empty()) {
      json::Value next = std::move(queue.front());
      queue.pop_front();
      start_call(std::move(next));
    } else {
      if (end_of_input) return {};
      if (idle_limit && now - last_activity >= *idle_limit) return {};
    }

    auto event = channel->receive_for(wait);
    if (!event) continue;
    switch (event->kind) {
      case Event::Kind::ReadError:
        return std::unexpected(std::move(event->text));
      case Event::Kind::Line:
        last_activity = Clock::now();
        if (stop_deadline) break;
        if (auto exit = handle_line(event->text)) return *exit;
        break;
      case Event::Kind::EndOfInput:
        end_of_input = Clock::now();
        break;
      case Event::Kind::CallFinished: {
        if (stop_deadline) return {};
        const Clock::time_point finished = Clock::now();
        // A call that reached the watchdog gets its answer, whatever it returned meanwhile.
        if (active && watchdog_passed(finished)) {
          if (auto exit = watchdog_error()) return *exit;
          active->cancel_requested = true;
        }
        const bool cancelled = active && active->cancel_requested;
        active.reset();
        last_activity = finished;
        if (!cancelled && event->response)
          if (auto exit = write(*event->response)) return *exit;
        break;
      }
    }
  }
}

}  // namespace ostrel::mcp::stdio_transport
