#include "shell/helper_process.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "ostrel/core/base64.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::desktop {

namespace json = core::json;

// An answer is a few paths; more than this is no answer of ours.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;

struct HelperProcesses::Call {
  HelperProcesses* owner = nullptr;
  unsigned id = 0;
  GPid pid = 0;
  int to_helper = -1;
  int from_helper = -1;
  guint reading = 0;
  guint reaping = 0;
  std::string received;
  Done done;
  bool answered = false;
  bool reaped = false;

  ~Call() {
    if (reading != 0) g_source_remove(reading);
    if (reaping != 0) g_source_remove(reaping);
    close_pipes();
  }

  void close_pipes() {
    if (to_helper >= 0) ::close(to_helper);
    if (from_helper >= 0) ::close(from_helper);
    to_helper = from_helper = -1;
  }
};

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes to a helper that may have ended already: that is an error here, not SIGPIPE's end of
// the program.
bool write_without_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const bool written = write_all(fd, text);
  if (!written && errno == EPIPE) {
    const timespec now{};
    (void)::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// The first line of what the helper wrote, read as JSON; nothing when there is none.
std::optional<json::Value> answer_in(const std::string& received) {
  const auto end = received.find('\n');
  if (end == std::string::npos) return std::nullopt;
  auto parsed = json::parse(std::string_view(received).substr(0, end));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// In the child, before the helper starts: it is killed when the program ends, however that
// ends (a stopped helper never sees its standard input close).
void end_with_the_program(gpointer parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(reinterpret_cast<std::intptr_t>(parent))) ::_exit(1);
}

// Ends a helper, stopped or not: SIGTERM waits for a stopped process to go on.
void end_helper(GPid pid) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
}

}  // namespace

json::Value helper_name_value(std::string_view name) {
  if (core::text::is_valid_utf8(name)) return json::Value(std::string(name));
  json::Value bytes = json::Value::object();
  bytes.insert("bytes", core::base64::encode(name));
  return bytes;
}

std::optional<std::string> helper_name_of(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  const json::Value* bytes = value.is_object() ? value.find("bytes") : nullptr;
  if (bytes == nullptr || !bytes->is_string()) return std::nullopt;
  const std::string& text = bytes->as_string();
  const auto size = core::base64::decoded_size(text);
  if (!size) return std::nullopt;
  std::string name(*size, '\0');
  if (!core::base64::decode(text, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()})) return std::nullopt;
  return name;
}

HelperProcesses::HelperProcesses(AsUsual as_usual) : as_usual_(std::move(as_usual)) {}

HelperProcesses::~HelperProcesses() {
  for (auto& call : calls_) {
    if (!call->reaped && call->pid > 0) end_helper(call->pid);
  }
}

unsigned HelperProcesses::start(const json::Value& request, Done done) {
  auto owned = std::make_unique<Call>();
  Call& call = *owned;
  call.owner = this;
  call.id = next_id_++;
  call.done = std::move(done);
  // The running image itself, even after an update replaced the file it came from; named as
  // the program is.
  const char* argv[] = {"/proc/self/exe", "ostrel", kHelperArgument.data(), nullptr};
  GError* error = nullptr;
  gboolean started = FALSE;
  as_usual_([&] {
    started = g_spawn_async_with_pipes(
        nullptr, const_cast<char**>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_CLOEXEC_PIPES),
        &end_with_the_program, reinterpret_cast<gpointer>(static_cast<std::intptr_t>(::getpid())), &call.pid,
        &call.to_helper, &call.from_helper, nullptr, &error);
  });
  if (!started) {
    g_warning("the helper process did not start: %s", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    call.done(std::nullopt);
    return call.id;
  }
  calls_.push_back(std::move(owned));
  const std::string line = json::to_string(request) + "\n";
  // A request is small: the pipe takes it whole.
  if (!write_without_sigpipe(call.to_helper, line)) {
    cancel(call.id);
    return call.id;
  }
  (void)g_unix_set_fd_nonblocking(call.from_helper, TRUE, nullptr);
  call.reading = g_unix_fd_add(
      call.from_helper, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        char buffer[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) {
            c->received.append(buffer, static_cast<std::size_t>(n));
            // The answer is its first line, taken as soon as it is whole: the helper may stay a
            // moment longer (writing the recent files).
            const bool whole = c->received.find('\n') != std::string::npos;
            if (!whole && c->received.size() <= kMaxAnswerBytes) continue;
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return G_SOURCE_CONTINUE;
          }
          // The answer, the end of its output, or too much of it.
          c->reading = 0;
          c->owner->finished(*c, answer_in(c->received));
          return G_SOURCE_REMOVE;
        }
      },
      &call);
  call.reaping = g_child_watch_add(
      call.pid,
      +[](GPid pid, gint, gpointer data) {
        auto* c = static_cast<Call*>(data);
        g_spawn_close_pid(pid);
        c->reaping = 0;
        c->reaped = true;
        c->owner->forget(*c);
      },
      &call);
  return call.id;
}

void HelperProcesses::cancel(unsigned id) {
  for (auto& call : calls_) {
    if (call->id != id || call->answered) continue;
    if (!call->reaped) end_helper(call->pid);
    if (call->reading != 0) g_source_remove(call->reading);
    call->reading = 0;
    finished(*call, std::nullopt);
    return;
  }
}

void HelperProcesses::finished(Call& call, std::optional<json::Value> answer) {
  if (call.answered) return;
  call.answered = true;
  call.close_pipes();
  auto done = std::move(call.done);
  forget(call);  // may free the call
  done(std::move(answer));
}

void HelperProcesses::forget(Call& call) {
  if (!call.answered || !call.reaped) return;
  calls_.remove_if([&](const std::unique_ptr<Call>& c) { return c.get() == &call; });
}

}  // namespace ostrel::desktop
