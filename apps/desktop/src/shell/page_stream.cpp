#include "shell/page_stream.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shell/main_thread.hpp"

namespace ostrel::desktop {

namespace {
// What the socket itself holds before the main loop must wait for the page to read.
constexpr int kSocketBytes = 1 << 20;
}  // namespace

std::shared_ptr<PageStream> PageStream::open() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return nullptr;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &kSocketBytes, sizeof kSocketBytes);
  (void)::shutdown(fds[0], SHUT_RD);
  (void)::shutdown(fds[1], SHUT_WR);
  return std::shared_ptr<PageStream>(new PageStream(fds[0], fds[1]));
}

PageStream::~PageStream() {
  if (writer_ >= 0) ::close(writer_);
  if (reader_ >= 0) ::close(reader_);
}

int PageStream::take_reader() { return std::exchange(reader_, -1); }

bool PageStream::write_line(std::string_view text) {
  core::MutexLock lock(mutex_);
  if (closed_) return false;
  if (queued_.size() + text.size() + 1 > kMaxQueuedBytes) {
    // The page has stopped reading: what it would get next is better lost whole than late.
    closed_ = true;
    queued_.clear();
    lock.unlock();
    (void)MainThread::instance().post([self = shared_from_this()] { self->shut(); });
    return false;
  }
  queued_.append(text);
  queued_.push_back('\n');
  if (flushing_) return true;
  flushing_ = true;
  lock.unlock();
  if (!MainThread::instance().post([self = shared_from_this()] { self->flush(); })) {
    core::MutexLock again(mutex_);
    closed_ = true;
    return false;
  }
  return true;
}

void PageStream::close() {
  {
    core::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queued_.clear();
  }
  (void)MainThread::instance().post([self = shared_from_this()] { self->shut(); });
}

bool PageStream::is_closed() const {
  core::MutexLock lock(mutex_);
  return closed_;
}

void PageStream::shut() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  if (writer_ >= 0) ::close(writer_);
  writer_ = -1;
  sending_.clear();
  sent_ = 0;
}

void PageStream::flush() {
  for (;;) {
    if (sent_ == sending_.size()) {
      sending_.clear();
      sent_ = 0;
      core::MutexLock lock(mutex_);
      if (closed_ || queued_.empty()) {
        flushing_ = false;
        return;
      }
      sending_.swap(queued_);
    }
    if (writer_ < 0) return;
    const ssize_t n = ::send(writer_, sending_.data() + sent_, sending_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full: the main loop calls again once the page has read some of it.
      auto* held = new std::shared_ptr<PageStream>(shared_from_this());
      watch_ = g_unix_fd_add_full(
          G_PRIORITY_DEFAULT, writer_, G_IO_OUT,
          +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto& self = *static_cast<std::shared_ptr<PageStream>*>(data);
            self->watch_ = 0;
            self->flush();
            return G_SOURCE_REMOVE;
          },
          held, +[](gpointer data) { delete static_cast<std::shared_ptr<PageStream>*>(data); });
      return;
    }
    // The page's end is gone.
    {
      core::MutexLock lock(mutex_);
      closed_ = true;
      queued_.clear();
      flushing_ = false;
    }
    shut();
    return;
  }
}

}  // namespace ostrel::desktop
