// SshClient and SshChannel over libssh: each connection has one I/O thread that owns the
// ssh_session; other threads hand it jobs and wait for their results.
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/native_transport.hpp"

namespace ostrel::ssh {

using Clock = std::chrono::steady_clock;

namespace native_transport {

std::optional<std::string> terminal_output_from_channel_message(const ChannelMessage& message) {
  if (message.kind != ChannelMessage::Kind::Data && message.kind != ChannelMessage::Kind::ExtendedData) {
    return std::nullopt;
  }
  return core::text::to_utf8_lossy(message.data);
}

}  // namespace native_transport

namespace {

// Blocking calls on the I/O thread after the connect give up after this long without an
// answer (the span in which the keepalive limit would have ended the connection).
constexpr long kBlockingCallSeconds = 15;
// A caller waits this long for a call to come back from the I/O thread: libssh's own limit
// above, with room for the job queued before it.
constexpr auto kCallLimit = std::chrono::seconds(kBlockingCallSeconds + 5);
// A write gives up when the server has taken none of its bytes for this long: the server
// stopped reading (stopped, or the network between dropped). libssh waits at most a second
// at a time inside a write, so the job sees the limit pass.
constexpr auto kWriteStallLimit = std::chrono::seconds(5);
constexpr long kWriteWaitSeconds = 1;
// A writer or resizer waits this long for its job: the stall limit of the job before it and
// its own.
constexpr auto kWriteCallLimit = 2 * kWriteStallLimit + std::chrono::seconds(1);
// A send to a peer whose TCP window stays shut gives up after this long (libssh sends on a
// blocking socket, which would otherwise wait for the peer for ever).
constexpr int kSendTimeoutSeconds = 10;
// How long a disconnect waits for the I/O thread before it ends the connection under it.
constexpr auto kDisconnectCallLimit = std::chrono::milliseconds(700);
constexpr std::size_t kReadChunk = 32768;
// libssh gives the server more window only when a read asks for more than the window has left,
// and then tops it up to its base (1,280,000 bytes). A paced channel asks for this much each
// time its reader has taken what came: the window is topped up as the output is drawn instead
// of running dry once a window, which stops the remote writer (and its reading of keys) until
// the page has drawn everything before it.
constexpr std::uint32_t kPacedWindowAsk = 1280000;
// Further non-blocking polls of libssh per turn of the I/O loop while data keeps coming.
constexpr int kPollsPerTurn = 31;
// How long a disconnect waits for output libssh still holds.
constexpr int kDisconnectFlushMs = 1000;

void stop_io_threads_at_exit();

// libssh and OpenSSL first, then the exit hook: exit handlers run in reverse order, so the
// I/O threads are stopped before OpenSSL's own clean-up frees what they use. OpenSSL
// registers its clean-up on the first initialisation that asks for something (a call
// without options returns at once), so ask for the ciphers and digests libssh loads anyway.
void init_library() {
  static const bool done = [] {
    (void)ssh_init();
    (void)OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::atexit(stop_io_threads_at_exit);
    return true;
  }();
  (void)done;
}

// The running I/O threads, each with the way to ask it to stop. libssh frees its global
// state when the process exits; a detached I/O thread still releasing its session then
// would touch freed memory. At exit every thread is asked to stop and awaited, for 2 s at
// most. Never destroyed: threads may end after static destruction began.
struct IoThreads {
  core::Mutex mutex;
  core::CondVar ended;
  std::map<std::uint64_t, std::function<void()>> stoppers OSTREL_GUARDED_BY(mutex);
  std::uint64_t next_id OSTREL_GUARDED_BY(mutex) = 0;
};

IoThreads& io_threads() {
  static auto* threads = new IoThreads;
  return *threads;
}

// Held shared by an I/O thread while it is inside libssh; taken exclusively at exit, after
// which no thread calls libssh again (its and OpenSSL's clean-up run next). Never destroyed.
struct LibraryUse {
  std::shared_timed_mutex mutex;
  std::atomic<bool> closed = false;
};

LibraryUse& library_use() {
  static auto* use = new LibraryUse;
  return *use;
}

// Sessions of I/O threads that were still running when the library closed at exit: never
// freed, and never destroyed themselves.
void keep_abandoned(ssh_session session, ssh_event event) {
  struct Kept {
    std::mutex mutex;
    std::vector<void*> held;
  };
  static auto* kept = new Kept;
  std::lock_guard lock(kept->mutex);
  if (session != nullptr) kept->held.push_back(session);
  if (event != nullptr) kept->held.push_back(event);
}

void stop_io_threads_at_exit() {
  auto& threads = io_threads();
  std::vector<std::function<void()>> stoppers;
  {
    core::MutexLock lock(threads.mutex);
    for (const auto& [id, stop] : threads.stoppers) stoppers.push_back(stop);
  }
  for (const auto& stop : stoppers) stop();
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  {
    core::MutexLock lock(threads.mutex);
    while (!threads.stoppers.empty()) {
      if (!threads.ended.wait_until(threads.mutex, deadline)) break;
    }
  }
  // Threads still running (a slow peer, a loaded machine) finish their current libssh call
  // first and then leave their sessions alone. A thread stuck in a call for longer (a write
  // to a peer that stopped reading) is not waited for.
  auto& use = library_use();
  std::unique_lock lock(use.mutex, std::defer_lock);
  (void)lock.try_lock_for(std::chrono::seconds(30));
  use.closed = true;
}

std::string errno_text(int err) { return std::strerror(err); }

// libssh expects a blocking socket once connected (it polls before it reads or writes).
// Packets leave at once: keystrokes and SFTP requests are small, and waiting for the
// acknowledgement of the previous segment would delay each of them. A send that the peer's
// window keeps waiting ends after kSendTimeoutSeconds (libssh then fails the connection).
int set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval send_timeout{kSendTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  return fd;
}

// A TCP connection to host:port made before `deadline`, in blocking mode.
Result<int> tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(AppError::io(fmt::format("failed to resolve hostname {} ({})", host, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return set_blocking(fd);
    if (errno != EINPROGRESS) {
      last_error = errno_text(errno);
      ::close(fd);
      continue;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return fail(AppError::timeout("connect"));
      }
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return set_blocking(fd);
      last_error = errno_text(err);
      ::close(fd);
      break;
    }
  }
  return fail(AppError::io(fmt::format("failed to connect to {} port {}: {}", host, port, last_error)));
}

// The key in SSH wire encoding.
std::optional<std::vector<std::uint8_t>> public_key_blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  const std::string_view text(b64);
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64), static_cast<int>(text.size()));
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  ssh_string_free_char(b64);
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

struct PrivateKey::Impl {
  ssh_key key = nullptr;
};

namespace {

PrivateKey wrap_key(ssh_key key) {
  PrivateKey out;
  out.impl = {new PrivateKey::Impl{key}, [](PrivateKey::Impl* impl) {
                if (impl->key != nullptr) ssh_key_free(impl->key);
                delete impl;
              }};
  return out;
}

}  // namespace

Result<PrivateKey> import_private_key(std::string_view text) {
  init_library();
  const std::string b64(text);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(b64.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return fail(
        AppError::io("unable to load private key (the file is unreadable, in an unsupported format or encrypted)"));
  }
  return wrap_key(key);
}

Result<PrivateKey> decode_private_key(std::string_view text, std::string_view passphrase) {
  init_library();
  const std::string b64(text);
  const std::string pass(passphrase);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(b64.c_str(), pass.c_str(), nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return fail(AppError::io("unable to decode or decrypt the private key"));
  }
  return wrap_key(key);
}

// ---------------------------------------------------------------- shared state

struct SshChannel::State {
  ssh_channel channel = nullptr;  // I/O thread only
  ssh_channel_callbacks_struct callbacks{};
  std::optional<int> exit_status;  // I/O thread only, until queued
  std::optional<ChannelMessage> exit_signal;  // I/O thread only, until queued
  bool eof_queued = false;  // I/O thread only
  // Set by libssh's callbacks whenever it takes in something for this channel, wherever that
  // happens (also inside a read of another channel); cleared when the channel is read.
  bool arrived = false;  // I/O thread only
  // Bytes asked for per read of standard output; more than kReadChunk lets the server send
  // further ahead (libssh widens the channel window to what one read asks for).
  std::uint32_t read_size = kReadChunk;  // I/O thread only
  std::vector<char> read_buffer;  // I/O thread only: read_size bytes once it is above kReadChunk
  // A paced channel's standard output is copied out of libssh's buffer as it arrives (the
  // data callback is handed everything buffered) and left there, counted in libssh's window,
  // until the reader has taken it; only then is it read away, which reopens the window.
  bool peeking = false;  // I/O thread only: the paced state last seen by the I/O thread
  std::uint32_t peeked = 0;  // I/O thread only: bytes at the front of libssh's buffer already copied
  std::string stage;  // I/O thread only: copied, not yet queued
  // Guarded by Io::mutex.
  std::deque<ChannelMessage> queue;
  // Queued as it arrives; read away once the reader has taken everything (set_paced_reads).
  bool paced = false;
  std::optional<std::string> end;  // why nothing more will come
  // Signalled when the queue or the end changes: only this channel's reader wakes.
  core::CondVar changed;

  // Under Io::mutex: the I/O thread may read the channel.
  bool has_room() const { return paced ? queue.empty() : queue.size() < SshClientConfig::kChannelMessageBuffer; }
};

struct SshClient::Io : std::enable_shared_from_this<SshClient::Io> {
  // Also guards the queues and ends of the channels' states.
  core::Mutex mutex;
  // A job runs with true on the I/O thread, or with false when the thread ends before it
  // could run (it then completes its caller with the "stopped" answer).
  std::deque<std::function<void(bool)>> jobs OSTREL_GUARDED_BY(mutex);
  bool stop OSTREL_GUARDED_BY(mutex) = false;
  std::optional<std::string> failure OSTREL_GUARDED_BY(mutex);  // the connection is gone, and why
  int wake_fd = -1;

  // The socket, shut down by an abandoning caller while the I/O thread may still use it.
  core::Mutex fd_mutex;
  int fd OSTREL_GUARDED_BY(fd_mutex) = -1;  // -1 once closed

  // I/O thread only.
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::vector<std::shared_ptr<SshChannel::State>> channels;
  Clock::time_point keepalive_timer{};
  int missed_keepalives = 0;
  // Packets libssh has taken from the server, wherever it read them: in the loop's own
  // polls, or inside a blocking call of a job (which also consumes keepalive answers).
  ssh_counter_struct received{};
  std::uint64_t received_seen = 0;

  ~Io() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Runs f on the I/O thread and waits for its result, for `limit` at most; `on_stopped` when
  // the thread no longer takes jobs. When the limit passes first, `abandoned` is set (a job not
  // yet started is then dropped, and one running may look at it) and the answer is `on_late`:
  // f must then own everything it uses.
  template <class R>
  R call(std::function<R()> f, R on_stopped, Clock::duration limit, R on_late,
         std::shared_ptr<std::atomic<bool>> abandoned = nullptr) {
    if (!abandoned) abandoned = std::make_shared<std::atomic<bool>>(false);
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      core::MutexLock lock(mutex);
      if (stop) return on_stopped;
      jobs.emplace_back([promise, f = std::move(f), on_stopped, abandoned](bool run) {
        promise->set_value(run && !abandoned->load() ? f() : on_stopped);
      });
    }
    wake();
    if (future.wait_for(limit) == std::future_status::ready) return future.get();
    abandoned->store(true);
    return on_late;
  }

  // As call, for a job that borrows the caller's memory: when the limit passes, the
  // connection is ended under the I/O thread (which makes its libssh call fail at once) and
  // the job is still waited for, so that it is done before the caller returns.
  template <class R>
  R call_borrowing(std::function<R()> f, R on_stopped, Clock::duration limit = kCallLimit) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      core::MutexLock lock(mutex);
      if (stop) return on_stopped;
      jobs.emplace_back(
          [promise, f = std::move(f), on_stopped](bool run) { promise->set_value(run ? f() : on_stopped); });
    }
    wake();
    if (future.wait_for(limit) != std::future_status::ready) {
      fail_connection("ssh connection did not answer");
      shut_down_socket();
    }
    return future.get();
  }

  // Shuts the socket down under the I/O thread: a libssh call waiting on it (a send to a peer
  // that stopped reading, a poll) fails at once. Not while the thread is releasing the
  // session (it holds fd_mutex then, and ends by itself).
  void shut_down_socket() {
    if (!fd_mutex.try_lock()) return;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    fd_mutex.unlock();
  }

  // Runs f on the I/O thread without waiting; dropped when the thread has ended.
  void post(std::function<void()> f) {
    {
      core::MutexLock lock(mutex);
      if (stop) return;
      jobs.emplace_back([f = std::move(f)](bool run) {
        if (run) f();
      });
    }
    wake();
  }

  void request_stop() {
    {
      core::MutexLock lock(mutex);
      stop = true;
    }
    wake();
  }

  std::optional<std::string> failed() {
    core::MutexLock lock(mutex);
    return failure;
  }

  // Ends every channel and the connection with a reason (the I/O thread, or a caller that
  // gave up on it).
  void fail_connection(std::string reason) {
    core::MutexLock lock(mutex);
    if (!failure) failure = reason;
    for (auto& ch : channels) {
      if (!ch->end) ch->end = reason;
      ch->changed.notify_all();
    }
  }

  // Disconnects and frees the session; ssh_disconnect and ssh_free free the channels left.
  void release_session() {
    // libssh closes the socket itself when the connection breaks (and forgets it on
    // disconnect): by then its number may belong to another file of this process.
    const bool socket_ours = session != nullptr && fd_is_libssh_socket();
    const bool was_connected = session != nullptr && ssh_is_connected(session);
    // libssh may still hold output written while the socket was not yet known to be
    // writable. The disconnect message would queue behind it, and ssh_disconnect drops that
    // queue, so the loop sends it first (for a second at most).
    if (was_connected && event != nullptr) {
      const auto until = Clock::now() + std::chrono::milliseconds(kDisconnectFlushMs);
      while ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0 && ssh_is_connected(session) &&
             Clock::now() < until)
        if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
    }
    if (was_connected) ssh_disconnect(session);
    for (auto& ch : channels) ch->channel = nullptr;
    if (event != nullptr) {
      if (session != nullptr) ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    if (session == nullptr) return;
    core::MutexLock lock(fd_mutex);
    ssh_free(session);
    session = nullptr;
    // libssh leaves a socket given to it with SSH_OPTIONS_FD open. Closing it with unread
    // input would reset the connection and the server would lose the disconnect message, so
    // the close is a graceful one: end the sending side, read to the server's end (1 s at
    // most), then close.
    if (fd >= 0 && socket_ours) {
      if (was_connected && ::shutdown(fd, SHUT_WR) == 0) drain_until_closed(fd, Clock::now() + std::chrono::seconds(1));
      ::close(fd);
    }
    fd = -1;
  }

  bool fd_is_libssh_socket() {
    core::MutexLock lock(fd_mutex);
    return fd >= 0 && ssh_get_fd(session) == fd;
  }

  static void drain_until_closed(int socket_fd, Clock::time_point until) {
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{socket_fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return;
      const ssize_t n = ::read(socket_fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  void drain_wake_fd() {
    std::uint64_t n;
    (void)!::read(wake_fd, &n, sizeof n);
  }

  void run_jobs() {
    for (;;) {
      std::function<void(bool)> job;
      {
        core::MutexLock lock(mutex);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (session != nullptr) ssh_set_blocking(session, 1);
      job(true);
      if (session != nullptr) ssh_set_blocking(session, 0);
    }
  }

  // Queues what the data callback copied, in messages of at most kReadChunk bytes.
  void queue_stage(SshChannel::State& ch) {
    if (ch.stage.empty()) return;
    core::MutexLock lock(mutex);
    if (!ch.end) {
      for (std::size_t at = 0; at < ch.stage.size(); at += kReadChunk) {
        ch.queue.push_back({ChannelMessage::Kind::Data, ch.stage.substr(at, kReadChunk), 0});
      }
      ch.changed.notify_all();
    }
    ch.stage.clear();
  }

  // A paced channel (I/O thread): its copied output is queued; once the reader has taken all
  // of it, libssh lets go of those bytes (reopening the window) and its standard error is read.
  // False while the queue is not empty.
  bool pump_paced(SshChannel::State& ch, char* buf) {
    queue_stage(ch);
    {
      core::MutexLock lock(mutex);
      if (ch.end) return true;
      if (!ch.queue.empty()) return false;
    }
    // Only the bytes copied so far: output arriving meanwhile waits for its own turn.
    std::uint32_t owed = ch.peeked;
    while (owed > 0) {
      const int n = ssh_channel_read_nonblocking(ch.channel, buf, std::min<std::uint32_t>(owed, kReadChunk), 0);
      if (n <= 0) {
        // The copies are queued already; a channel that has ended holds nothing further.
        ch.peeked = 0;
        break;
      }
      owed -= static_cast<std::uint32_t>(n);
      ch.peeked -= static_cast<std::uint32_t>(n);
    }
    // Output libssh took in before the channel was paced was never offered to the callback.
    if (ch.peeked == 0 && ch.stage.empty()) {
      const int held = ssh_channel_poll(ch.channel, 0);
      if (held > 0 && ch.peeked == 0) {
        auto left = static_cast<std::uint32_t>(held);
        ch.peeked = left;  // a callback during these reads copies only what follows
        while (left > 0) {
          const int n = ssh_channel_read_nonblocking(ch.channel, buf, std::min<std::uint32_t>(left, kReadChunk), 0);
          if (n <= 0) break;
          left -= static_cast<std::uint32_t>(n);
          ch.peeked -= static_cast<std::uint32_t>(n);
          core::MutexLock lock(mutex);
          ch.queue.push_back({ChannelMessage::Kind::Data, std::string(buf, static_cast<std::size_t>(n)), 0});
          ch.changed.notify_all();
        }
        ch.peeked -= left;
      }
    }
    // Standard error (a pty has none of its own) is read with the window's ask, which tops up
    // the window now that standard output has been taken.
    ch.read_buffer.resize(kPacedWindowAsk);
    for (;;) {
      // Not ssh_channel_read_nonblocking, which asks for no more than is there.
      const int n = ssh_channel_read_timeout(ch.channel, ch.read_buffer.data(), kPacedWindowAsk, 1, 0);
      if (n == SSH_ERROR) {
        core::MutexLock lock(mutex);
        if (!ch.end) ch.end = ssh_get_error(session);
        ch.changed.notify_all();
        return true;
      }
      if (n <= 0) break;
      core::MutexLock lock(mutex);
      ch.queue.push_back(
          {ChannelMessage::Kind::ExtendedData, std::string(ch.read_buffer.data(), static_cast<std::size_t>(n)), 0});
      ch.changed.notify_all();
    }
    queue_stage(ch);
    core::MutexLock lock(mutex);
    return ch.queue.empty();
  }

  // Moves readable channel data and state changes into the queues (I/O thread).
  void pump() {
    if (session == nullptr) return;
    char buf[kReadChunk];
    for (auto& ch : channels) {
      if (ch->channel == nullptr) continue;
      ch->arrived = false;
      if (!ch->peeking) {
        core::MutexLock lock(mutex);
        ch->peeking = ch->paced;
      }
      bool full = false;
      if (ch->peeking) full = !pump_paced(*ch, buf);
      while (!ch->peeking) {
        {
          core::MutexLock lock(mutex);
          if (ch->end) break;
          if (!ch->has_room()) {
            full = true;
            break;
          }
        }
        ChannelMessage msg;
        char* into = buf;
        std::uint32_t room = sizeof buf;
        if (ch->read_size > kReadChunk) {
          ch->read_buffer.resize(ch->read_size);
          into = ch->read_buffer.data();
          room = ch->read_size;
        }
        int n = ssh_channel_read_nonblocking(ch->channel, into, room, 0);
        if (n > 0) {
          msg.kind = ChannelMessage::Kind::Data;
        } else if (n != SSH_ERROR && (n = ssh_channel_read_nonblocking(ch->channel, buf, sizeof buf, 1)) > 0) {
          msg.kind = ChannelMessage::Kind::ExtendedData;
          into = buf;
        }
        if (n == SSH_ERROR) {
          core::MutexLock lock(mutex);
          if (!ch->end) ch->end = ssh_get_error(session);
          ch->changed.notify_all();
          break;
        }
        if (n <= 0) break;  // nothing buffered (or SSH_EOF)
        msg.data.assign(into, static_cast<std::size_t>(n));
        core::MutexLock lock(mutex);
        ch->queue.push_back(std::move(msg));
        ch->changed.notify_all();
      }
      // Data still buffered in the channel goes before the end-of-stream messages.
      if (full) continue;
      const bool eof = ssh_channel_is_eof(ch->channel) != 0;
      const bool closed = ssh_channel_is_closed(ch->channel) != 0;
      core::MutexLock lock(mutex);
      if (ch->end) continue;
      const std::size_t queued = ch->queue.size();
      if (eof && !ch->eof_queued) {
        ch->queue.push_back({ChannelMessage::Kind::Eof, {}, 0});
        ch->eof_queued = true;
      }
      if (ch->exit_status) {
        ch->queue.push_back({ChannelMessage::Kind::ExitStatus, {}, static_cast<std::uint32_t>(*ch->exit_status)});
        ch->exit_status.reset();
      }
      if (ch->exit_signal) {
        ch->queue.push_back(std::move(*ch->exit_signal));
        ch->exit_signal.reset();
      }
      if (closed) {
        ch->queue.push_back({ChannelMessage::Kind::Close, {}, 0});
        ch->end = "ssh channel closed";
      }
      if (ch->queue.size() != queued || ch->end) ch->changed.notify_all();
    }
  }

  // Any packet from the server since the last look proves the connection alive.
  void note_server_traffic() {
    if (received.in_packets == received_seen) return;
    received_seen = received.in_packets;
    keepalive_timer = Clock::now();
    missed_keepalives = 0;
  }

  void keepalive() {
    note_server_traffic();
    const auto now = Clock::now();
    if (now - keepalive_timer < SshClientConfig::kKeepaliveInterval) return;
    if (missed_keepalives >= SshClientConfig::kKeepaliveLimit) {
      fail_connection("keepalive timeout");
      return;
    }
    ++missed_keepalives;
    keepalive_timer = now;
    (void)ssh_send_keepalive(session);
  }

  enum class Step { Again, Idle, Stop };

  // One turn of the I/O loop; the caller holds the library in use.
  Step turn() {
    run_jobs();
    {
      core::MutexLock lock(mutex);
      if (stop) return Step::Stop;
    }
    // Not connected yet (or no more): wait for the next job.
    if (event == nullptr || failed()) return Step::Idle;
    pump();
    if (failed()) return Step::Again;
    keepalive();
    if (failed()) return Step::Again;
    const auto until_keepalive = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     keepalive_timer + SshClientConfig::kKeepaliveInterval - Clock::now())
                                     .count();
    // Sleep on the socket and the wake-up together, never longer than the next keepalive;
    // a job queued since run_jobs has written the eventfd, which only this poll drains.
    {
      core::MutexLock lock(mutex);
      if (!jobs.empty()) return Step::Again;
    }
    // libssh may have taken in a packet for a channel already read in this pump (while it
    // read a later one): the socket is quiet now, but that channel has news.
    for (const auto& ch : channels) {
      if (ch->channel != nullptr && !ch->stage.empty()) return Step::Again;
      if (ch->channel != nullptr && ch->arrived) {
        core::MutexLock lock(mutex);
        const bool room = !ch->end && ch->has_room();
        if (room) return Step::Again;
      }
    }
    const int socket_fd = ssh_get_fd(session);
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {socket_fd, POLLIN, 0}};
    if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) fds[1].events |= POLLOUT;
    const int ready =
        ::poll(fds, socket_fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(until_keepalive, 1, 1000)));
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) drain_wake_fd();
    // libssh reads and writes what the socket allows now, and handles what it holds. It
    // takes at most 4 KiB from the socket per poll: a few polls in a row let the channels be
    // read in larger blocks (fewer messages and wake-ups) while the server sends in bulk.
    int rc = ssh_event_dopoll(event, 0);
    for (int more = 0; rc == SSH_OK && more < kPollsPerTurn && ssh_is_connected(session); ++more) {
      rc = ssh_event_dopoll(event, 0);
    }
    if (rc == SSH_ERROR || !ssh_is_connected(session)) {
      const char* text = ssh_get_error(session);
      fail_connection(text != nullptr && *text != '\0' ? text : "ssh connection closed");
      return Step::Again;
    }
    note_server_traffic();
    return Step::Again;
  }

  void thread_main() {
    auto& use = library_use();
    for (;;) {
      Step step = Step::Stop;
      {
        std::shared_lock lock(use.mutex);
        if (!use.closed) step = turn();
      }
      if (step == Step::Stop) break;
      if (step == Step::Idle) {
        pollfd p{wake_fd, POLLIN, 0};
        if (::poll(&p, 1, -1) > 0) drain_wake_fd();
      }
    }
    {
      std::shared_lock lock(use.mutex);
      if (!use.closed) {
        release_session();
        // OpenSSL's state of this thread (error queue, random generators) is otherwise freed
        // by a thread-local destructor when the thread has ended: at exit that can come after
        // OpenSSL's clean-up has dropped the key, and the state is lost. Freed here, before
        // the thread reports that it has ended.
        OPENSSL_thread_stop();
      } else {
        // The library is gone: the session stays as it is, held for the process's last
        // moments (not leaked).
        keep_abandoned(session, event);
      }
    }
    fail_connection("ssh connection closed");
    std::deque<std::function<void(bool)>> left;
    {
      core::MutexLock lock(mutex);
      left.swap(jobs);
    }
    for (auto& job : left) job(false);
  }

  // The connect job: name resolution and TCP, libssh over the connected socket, then the
  // host-key check. A caller that gave up has set `stop` before shutting the socket down.
  Status connect_on_thread(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                           const SshClient::HostKeyCheck& check, const std::string& host_key_algorithms) {
    OSTREL_TRY_ASSIGN(int socket_fd, tcp_connect(host, port, deadline));
    session = ssh_new();
    if (session == nullptr) {
      ::close(socket_fd);
      return fail(AppError::io("failed to create an ssh session"));
    }
    {
      core::MutexLock lock(fd_mutex);
      fd = socket_fd;
    }
    {
      core::MutexLock lock(mutex);
      if (stop) return fail(AppError::timeout("connect"));
    }
    const int no = 0;
    const std::uint64_t rekey_bytes = SshClientConfig::kRekeyBytes;
    const std::uint32_t rekey_seconds = SshClientConfig::kRekeySeconds;
    // One second beyond the caller's deadline, so that the caller's limit is the one seen.
    const long timeout = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count() + 1;
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session, SSH_OPTIONS_FD, &socket_fd);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    ssh_set_counters(session, nullptr, &received);
    if (!host_key_algorithms.empty() &&
        ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, host_key_algorithms.c_str()) != SSH_OK) {
      return fail(AppError::io(ssh_get_error(session)));
    }
    ssh_set_blocking(session, 1);
    if (ssh_connect(session) != SSH_OK) {
      // libssh's own limit lies just past the deadline: when it gives up after the deadline,
      // the deadline is what ended the attempt, even if the caller wakes too late to see it.
      if (Clock::now() >= deadline) return fail(AppError::timeout("connect"));
      return fail(AppError::io(ssh_get_error(session)));
    }

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
      return fail(AppError::io(ssh_get_error(session)));
    }
    auto blob = public_key_blob(key);
    ssh_key_free(key);
    if (!blob) return fail(AppError::io("failed to read the server's host key"));
    if (auto accepted = check(*blob); !accepted) return fail(AppError::io(accepted.error().message()));

    const long call_timeout = kBlockingCallSeconds;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &call_timeout);
    // The wake-up eventfd is not part of libssh's poll: libssh also polls inside channel
    // reads and blocking calls, where it would swallow a wake-up meant for the loop.
    event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK) {
      return fail(AppError::io("failed to set up the ssh connection's event loop"));
    }
    keepalive_timer = Clock::now();
    received_seen = received.in_packets;
    ssh_set_blocking(session, 0);
    return {};
  }
};

// ---------------------------------------------------------------- SshClient

Result<std::shared_ptr<SshClient>> SshClient::connect(std::string host, std::uint16_t port, Clock::time_point deadline,
                                                      HostKeyCheck check, std::string host_key_algorithms) {
  init_library();
  auto io = std::make_shared<Io>();
  io->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (io->wake_fd < 0) return fail(AppError::io(errno_text(errno)));
  std::uint64_t thread_id = 0;
  {
    auto& threads = io_threads();
    core::MutexLock lock(threads.mutex);
    thread_id = threads.next_id++;
    threads.stoppers.emplace(thread_id, [weak = std::weak_ptr<Io>(io)] {
      if (auto live = weak.lock()) live->request_stop();
    });
  }
  std::thread([io, thread_id] {
    io->thread_main();
    auto& threads = io_threads();
    core::MutexLock lock(threads.mutex);
    threads.stoppers.erase(thread_id);
    threads.ended.notify_all();
  }).detach();
  auto client = std::shared_ptr<SshClient>(new SshClient(io));

  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  io->post([io, host, port, deadline, check = std::move(check), algorithms = std::move(host_key_algorithms), promise] {
    promise->set_value(io->connect_on_thread(host, port, deadline, check, algorithms));
  });
  if (future.wait_until(deadline) != std::future_status::ready) {
    // Abandon: the thread ends the attempt and releases it; shutting the socket down wakes
    // libssh out of its wait.
    io->request_stop();
    core::MutexLock lock(io->fd_mutex);
    if (io->fd >= 0) ::shutdown(io->fd, SHUT_RDWR);
    return fail(AppError::timeout("connect"));
  }
  auto connected = future.get();
  if (!connected) {
    io->request_stop();
    return fail(std::move(connected).error());
  }
  return client;
}

SshClient::~SshClient() { io_->request_stop(); }

namespace {

SshClient::AuthOutcome auth_outcome(int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return SshClient::AuthOutcome::Accepted;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return SshClient::AuthOutcome::Refused;
    default:
      return SshClient::AuthOutcome::Failed;
  }
}

}  // namespace

SshClient::AuthOutcome SshClient::auth_none(std::string_view user) {
  std::string u(user);
  return io_->call_borrowing<AuthOutcome>(
      [io = io_.get(), u] {
        if (io->session == nullptr) return AuthOutcome::Failed;
        ssh_options_set(io->session, SSH_OPTIONS_USER, u.c_str());
        return auth_outcome(ssh_userauth_none(io->session, nullptr));
      },
      AuthOutcome::Failed);
}

SshClient::AuthOutcome SshClient::auth_password(std::string_view user, std::string_view password) {
  std::string u(user);
  std::string p(password);
  auto outcome = io_->call_borrowing<AuthOutcome>(
      [io = io_.get(), &u, &p] {
        if (io->session == nullptr) return AuthOutcome::Failed;
        ssh_options_set(io->session, SSH_OPTIONS_USER, u.c_str());
        return auth_outcome(ssh_userauth_password(io->session, nullptr, p.c_str()));
      },
      AuthOutcome::Failed);
  std::fill(p.begin(), p.end(), '\0');
  return outcome;
}

SshClient::AuthOutcome SshClient::auth_public_key(std::string_view user, const PrivateKey& key) {
  std::string u(user);
  ssh_key k = key.impl ? key.impl->key : nullptr;
  if (k == nullptr) return AuthOutcome::Failed;
  return io_->call_borrowing<AuthOutcome>(
      [io = io_.get(), &u, k] {
        if (io->session == nullptr) return AuthOutcome::Failed;
        ssh_options_set(io->session, SSH_OPTIONS_USER, u.c_str());
        return auth_outcome(ssh_userauth_publickey(io->session, nullptr, k));
      },
      AuthOutcome::Failed);
}

namespace {

void on_exit_status(ssh_session, ssh_channel, int exit_status, void* userdata) {
  auto* state = static_cast<SshChannel::State*>(userdata);
  state->exit_status = exit_status;
  state->arrived = true;
}

// Takes nothing: the bytes stay in libssh's buffer for the next read of the channel. A paced
// channel's new standard output (what follows the bytes copied before) is copied for its queue.
int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* userdata) {
  auto* state = static_cast<SshChannel::State*>(userdata);
  state->arrived = true;
  if (state->peeking && is_stderr == 0 && data != nullptr) {
    if (len > state->peeked) state->stage.append(static_cast<const char*>(data) + state->peeked, len - state->peeked);
    state->peeked = len;
  }
  return 0;
}

void on_eof_or_close(ssh_session, ssh_channel, void* userdata) {
  static_cast<SshChannel::State*>(userdata)->arrived = true;
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg, const char*,
                    void* userdata) {
  ChannelMessage msg{ChannelMessage::Kind::ExitSignal, signal != nullptr ? signal : "", 0};
  if (errmsg != nullptr) msg.message = errmsg;
  auto* state = static_cast<SshChannel::State*>(userdata);
  state->exit_signal = std::move(msg);
  state->arrived = true;
}

}  // namespace

Result<std::shared_ptr<SshChannel>> SshClient::open_session_channel() {
  auto state = std::make_shared<SshChannel::State>();
  auto opened = io_->call_borrowing<Status>(
      [io = io_.get(), state]() -> Status {
        if (io->session == nullptr || io->failed()) return fail(AppError::io("ssh connection is closed"));
        ssh_channel ch = ssh_channel_new(io->session);
        if (ch == nullptr) return fail(AppError::io(ssh_get_error(io->session)));
        if (ssh_channel_open_session(ch) != SSH_OK) {
          std::string text = ssh_get_error(io->session);
          ssh_channel_free(ch);
          return fail(AppError::io(std::move(text)));
        }
        state->channel = ch;
        state->callbacks.userdata = state.get();
        state->callbacks.channel_exit_status_function = &on_exit_status;
        state->callbacks.channel_exit_signal_function = &on_exit_signal;
        state->callbacks.channel_data_function = &on_data;
        state->callbacks.channel_eof_function = &on_eof_or_close;
        state->callbacks.channel_close_function = &on_eof_or_close;
        ssh_callbacks_init(&state->callbacks);
        ssh_set_channel_callbacks(ch, &state->callbacks);
        core::MutexLock lock(io->mutex);
        io->channels.push_back(state);
        return {};
      },
      fail(AppError::io("ssh connection is closed")));
  OSTREL_TRY(opened);
  return std::shared_ptr<SshChannel>(new SshChannel(shared_from_this(), std::move(state)));
}

void SshClient::disconnect(std::string_view description) {
  // Bounded: a server that stopped reading keeps the I/O thread in a send; the socket is then
  // shut down under it, which ends that send, and the thread releases the session by itself.
  const bool done = io_->call<bool>(
      [io = io_, text = std::string(description)] {
        if (io->session != nullptr) {
          if (!text.empty()) ssh_session_set_disconnect_message(io->session, text.c_str());
          io->release_session();
        }
        io->fail_connection("ssh connection closed");
        return true;
      },
      false, kDisconnectCallLimit, false);
  io_->request_stop();
  if (!done) io_->shut_down_socket();
}

bool SshClient::is_connected() const { return !io_->failed(); }

// ---------------------------------------------------------------- SshChannel

SshChannel::~SshChannel() { close(); }

namespace {

// A channel request: refused by the server is a RequestRefused message, not an error.
Status channel_request(SshClient::Io& io, SshChannel::State& state, std::string_view name,
                       const std::function<int(ssh_channel)>& send) {
  std::string request(name);
  return io.call_borrowing<Status>(
      [&io, &state, &request, &send]() -> Status {
        if (state.channel == nullptr || io.session == nullptr) return fail(AppError::io("ssh channel is closed"));
        if (send(state.channel) == SSH_OK) return {};
        if (ssh_is_connected(io.session) && !ssh_channel_is_closed(state.channel)) {
          core::MutexLock lock(io.mutex);
          state.queue.push_back({ChannelMessage::Kind::RequestRefused, request, 0});
          state.changed.notify_all();
          return {};
        }
        return fail(AppError::io(ssh_get_error(io.session)));
      },
      fail(AppError::io("ssh connection is closed")));
}

}  // namespace

Status SshChannel::request_pty(std::string_view term, std::uint16_t cols, std::uint16_t rows) {
  std::string t(term);
  return channel_request(*client_->io_, *state_, "pty-req",
                         [&](ssh_channel ch) { return ssh_channel_request_pty_size(ch, t.c_str(), cols, rows); });
}

Status SshChannel::request_shell() {
  return channel_request(*client_->io_, *state_, "shell", [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

Status SshChannel::request_exec(std::string_view command) {
  std::string c(command);
  return channel_request(*client_->io_, *state_, "exec",
                         [&](ssh_channel ch) { return ssh_channel_request_exec(ch, c.c_str()); });
}

Status SshChannel::request_subsystem(std::string_view name) {
  std::string n(name);
  return channel_request(*client_->io_, *state_, "subsystem",
                         [&](ssh_channel ch) { return ssh_channel_request_subsystem(ch, n.c_str()); });
}

namespace {

// An operation on the channel, on the I/O thread; the caller waits kWriteCallLimit at most
// and is then told the connection is not answering. The job owns what it uses.
Status on_channel(const std::shared_ptr<SshClient::Io>& io, const std::shared_ptr<SshChannel::State>& state,
                  std::function<Status(SshClient::Io&, ssh_channel, const std::atomic<bool>& abandoned)> op) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  return io->call<Status>(
      [io = io.get(), state, op = std::move(op), abandoned]() -> Status {
        if (state->channel == nullptr || io->session == nullptr) return fail(AppError::io("ssh channel is closed"));
        return op(*io, state->channel, *abandoned);
      },
      fail(AppError::io("ssh connection is closed")), kWriteCallLimit,
      fail(AppError::timeout(fmt::format("the ssh server has not answered for {} s",
                                         std::chrono::duration_cast<std::chrono::seconds>(kWriteCallLimit).count()))),
      abandoned);
}

Status simple_op(SshClient::Io& io, int rc) {
  if (rc < 0) return fail(AppError::io(ssh_get_error(io.session)));
  return {};
}

// Writes all of `data` (I/O thread, blocking session). libssh waits for the server's window
// a second at a time here; when the server has taken none of the bytes for kWriteStallLimit,
// or the caller has given up, the write ends with what was sent so far.
Status write_all(SshClient::Io& io, ssh_channel ch, std::string_view data, const std::atomic<bool>* abandoned) {
  const long wait = kWriteWaitSeconds;
  const long usual = kBlockingCallSeconds;
  ssh_options_set(io.session, SSH_OPTIONS_TIMEOUT, &wait);
  std::size_t done = 0;
  auto progressed = Clock::now();
  Status out;
  while (done < data.size()) {
    if (abandoned != nullptr && abandoned->load()) {
      out = fail(AppError::timeout(fmt::format("the write was given up after {} of {} bytes", done, data.size())));
      break;
    }
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, kReadChunk));
    const int n = ssh_channel_write(ch, data.data() + done, chunk);
    if (n < 0) {
      out = fail(AppError::io(ssh_get_error(io.session)));
      break;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      progressed = Clock::now();
      continue;
    }
    if (ssh_channel_is_closed(ch) != 0 || ssh_is_connected(io.session) == 0) {
      out = fail(AppError::io("ssh channel is closed"));
      break;
    }
    if (Clock::now() - progressed >= kWriteStallLimit) {
      out = fail(AppError::timeout(
          fmt::format("the ssh server has taken no data for {} s ({} of {} bytes sent)",
                      std::chrono::duration_cast<std::chrono::seconds>(kWriteStallLimit).count(), done, data.size())));
      break;
    }
  }
  ssh_options_set(io.session, SSH_OPTIONS_TIMEOUT, &usual);
  return out;
}

}  // namespace

Status SshChannel::write(std::string_view data) {
  return on_channel(client_->io_, state_,
                    [owned = std::string(data)](SshClient::Io& io, ssh_channel ch, const std::atomic<bool>& abandoned) {
                      return write_all(io, ch, owned, &abandoned);
                    });
}

void SshChannel::set_read_size(std::uint32_t bytes) {
  auto& io = *client_->io_;
  auto state = state_;
  io.post([state, bytes] { state->read_size = std::max<std::uint32_t>(bytes, kReadChunk); });
}

void SshChannel::set_paced_reads() {
  auto& io = *client_->io_;
  core::MutexLock lock(io.mutex);
  state_->paced = true;
}

void SshChannel::write_async(std::string data) {
  auto& io = *client_->io_;
  auto state = state_;
  io.post([&io, state, data = std::move(data)] {
    if (state->channel == nullptr || io.session == nullptr) return;
    {
      // A channel whose write failed takes no more: each would wait out the stall again.
      core::MutexLock lock(io.mutex);
      if (state->end) return;
    }
    if (auto written = write_all(io, state->channel, data, nullptr); !written) {
      core::MutexLock lock(io.mutex);
      if (!state->end) state->end = written.error().text();
      state->changed.notify_all();
    }
  });
}

Status SshChannel::window_change(std::uint16_t cols, std::uint16_t rows) {
  return on_channel(client_->io_, state_, [cols, rows](SshClient::Io& io, ssh_channel ch, const std::atomic<bool>&) {
    return simple_op(io, ssh_channel_change_pty_size(ch, cols, rows));
  });
}

Status SshChannel::send_signal(std::string_view name) {
  return on_channel(client_->io_, state_,
                    [n = std::string(name)](SshClient::Io& io, ssh_channel ch, const std::atomic<bool>&) {
                      return simple_op(io, ssh_channel_request_send_signal(ch, n.c_str()));
                    });
}

Status SshChannel::send_eof() {
  return on_channel(client_->io_, state_, [](SshClient::Io& io, ssh_channel ch, const std::atomic<bool>&) {
    return simple_op(io, ssh_channel_send_eof(ch));
  });
}

void SshChannel::close() {
  auto& io = *client_->io_;
  auto state = state_;
  io.post([&io, state] {
    // Closed only: the session frees its channels when it ends.
    if (state->channel != nullptr && io.session != nullptr && !ssh_channel_is_closed(state->channel)) {
      (void)ssh_channel_close(state->channel);
    }
    core::MutexLock lock(io.mutex);
    if (!state->end) state->end = "ssh channel closed";
    state->changed.notify_all();
  });
}

namespace {

// The read half's wait: for a queued message, the channel's end or the deadline, whichever
// comes first. `take` moves what the reader takes out of the queue; the I/O thread is woken
// when that made room in a full queue. A drained channel that has ended fails with its reason.
template <class Out, class Take>
Result<Out> take_queued(SshClient::Io& io, SshChannel::State& state, std::chrono::milliseconds timeout, Take take) {
  core::MutexLock lock(io.mutex);
  const auto deadline = Clock::now() + timeout;
  while (state.queue.empty() && !state.end.has_value()) {
    if (!state.changed.wait_until(io.mutex, deadline)) break;
  }
  if (!state.queue.empty()) {
    const bool was_full = !state.has_room();
    Out out = take(state.queue);
    const bool room = was_full && state.has_room();
    lock.unlock();
    if (room) io.wake();  // room in the queue: the I/O thread may read on
    return out;
  }
  if (state.end) return fail(AppError::config(*state.end));
  return Out{};
}

}  // namespace

Result<std::optional<ChannelMessage>> SshChannel::next_message(std::chrono::milliseconds timeout) {
  return take_queued<std::optional<ChannelMessage>>(*client_->io_, *state_, timeout, [](auto& queue) {
    ChannelMessage msg = std::move(queue.front());
    queue.pop_front();
    return std::optional<ChannelMessage>(std::move(msg));
  });
}

Result<std::vector<ChannelMessage>> SshChannel::next_messages(std::chrono::milliseconds timeout) {
  return take_queued<std::vector<ChannelMessage>>(*client_->io_, *state_, timeout, [](auto& queue) {
    std::vector<ChannelMessage> out(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    return out;
  });
}

}  // namespace ostrel::ssh
