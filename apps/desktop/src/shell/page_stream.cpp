/*
 * Keeps framed messages in one string and hands them out in whole-message portions to the pulls
 * that ask for them. A write appends its message and, when a pull is waiting, posts one
 * answer_waiting to the main thread; a pull takes bytes at once if no older pull is waiting. One
 * lock guards the state, and answers are collected under it but run after its release, so they may
 * call the stream again. A timer ends long waits with empty answers, and close ends them with
 * none.
 */
#include "shell/page_stream.hpp"

#include <glib.h>

#include <utility>
#include <vector>

#include "shell/main_thread.hpp"

namespace ostrel::desktop {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first: 258 is written as 2, 1, 0, 0.
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(bytes, sizeof bytes);
}

std::uint32_t get_u32(std::string_view at) {
  // Goes through unsigned char because a byte such as 0xFF in a signed char would widen to a
  // negative number and set all the higher bits.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(at[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(at[3])) << 24;
}

}  // namespace

std::shared_ptr<PageStream> PageStream::open() { return std::shared_ptr<PageStream>(new PageStream()); }

PageStream::~PageStream() {
  core::MutexLock lock(mutex_);
  if (timer_ != 0) g_source_remove(timer_);
}

bool PageStream::write(std::uint32_t channel, std::span<const std::string_view> pieces) {
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  core::MutexLock lock(mutex_);
  if (closed_) return false;
  // The header counts towards the limit: with 67,108,800 bytes queued, a message of 56 just fits
  // (67,108,864) and one of 57 closes the stream. The lock is let go first because close takes it
  // itself.
  if (length > UINT32_MAX || queued_.size() + kHeaderBytes + length > kMaxQueuedBytes) {
    // The page has stopped pulling although it was told it is behind: what it would get
    // next is better lost whole than late.
    lock.unlock();
    close();
    return false;
  }
  put_u32(queued_, channel);
  put_u32(queued_, static_cast<std::uint32_t>(length));
  for (std::string_view piece : pieces) queued_.append(piece);
  if (queued_.size() >= kBehindBytes) set_behind(true);
  // With no pull waiting, the next one takes the bytes itself; with an answer already posted, that
  // answer will find this message in the queue.
  if (waiting_.empty() || answer_posted_) return true;
  answer_posted_ = true;
  lock.unlock();
  // Answered from the main loop's next turn: messages written meanwhile go in the same answer.
  if (!MainThread::instance().post([self = shared_from_this()] { self->answer_waiting(); })) {
    core::MutexLock again(mutex_);
    answer_posted_ = false;
  }
  return true;
}

std::string PageStream::take() {
  std::size_t cut = 0;
  while (cut + kHeaderBytes <= queued_.size()) {
    const std::size_t next = cut + kHeaderBytes + get_u32(std::string_view(queued_).substr(cut + 4, 4));
    // Whole messages only, at least one.
    if (cut > 0 && next > kTakeBytes) break;
    cut = next;
  }
  std::string out;
  if (cut == queued_.size()) {
    out.swap(queued_);
  } else {
    out.assign(queued_, 0, cut);
    queued_.erase(0, cut);
  }
  // The gap between kBehindBytes and kCaughtUpBytes keeps the writers from being stopped and
  // started around a single mark.
  if (queued_.size() <= kCaughtUpBytes) set_behind(false);
  return out;
}

void PageStream::set_behind(bool behind) {
  if (!behind && !behind_) return;
  behind_ = behind;
  if (backlog_) backlog_(behind);
}

void PageStream::pull(Answer answer) {
  std::vector<std::pair<Answer, std::optional<std::string>>> answers;
  {
    core::MutexLock lock(mutex_);
    if (closed_) {
      answers.emplace_back(std::move(answer), std::nullopt);
    } else {
      // A page has at most kPullsInFlight pulls out: one past them means it let the oldest go.
      if (waiting_.size() >= kPullsInFlight) {
        answers.emplace_back(std::move(waiting_.front()), std::string());
        waiting_.pop_front();
      }
      // While older pulls wait, this one lines up behind them even if bytes are queued, so answers
      // keep the order of the pulls.
      if (waiting_.empty() && !queued_.empty()) {
        answers.emplace_back(std::move(answer), take());
      } else {
        waiting_.push_back(std::move(answer));
        arm_timer();
      }
    }
  }
  for (auto& [to, bytes] : answers) to(std::move(bytes));
}

void PageStream::arm_timer() {
  // One timer serves all waiting pulls, so a pull that joins while it runs may be answered empty
  // sooner than kPullWait.
  if (timer_ != 0) return;
  timer_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kPullWait.count()),
      +[](gpointer p) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<PageStream>*>(p)->lock()) self->answer_empty_if_waiting();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<PageStream>(weak_from_this()),
      +[](gpointer p) { delete static_cast<std::weak_ptr<PageStream>*>(p); });
}

void PageStream::answer_waiting() {
  std::vector<std::pair<Answer, std::string>> answers;
  {
    core::MutexLock lock(mutex_);
    answer_posted_ = false;
    // Pulls or bytes may be gone since this was posted, for instance when the timer has answered
    // the pulls; then nothing is sent.
    while (!waiting_.empty() && !queued_.empty()) {
      answers.emplace_back(std::move(waiting_.front()), take());
      waiting_.pop_front();
    }
    // The wait is counted from the last answer.
    if (!answers.empty() && timer_ != 0) {
      g_source_remove(timer_);
      timer_ = 0;
    }
    if (!waiting_.empty()) arm_timer();
  }
  for (auto& [to, bytes] : answers) to(std::move(bytes));
}

void PageStream::answer_empty_if_waiting() {
  std::deque<Answer> answers;
  {
    core::MutexLock lock(mutex_);
    timer_ = 0;  // the source ends itself
    answers.swap(waiting_);
  }
  for (auto& to : answers) to(std::string());
}

void PageStream::watch_backlog(Backlog backlog) {
  core::MutexLock lock(mutex_);
  backlog_ = std::move(backlog);
  // A watcher that comes late is told at once, without waiting for the next write.
  if (behind_ && backlog_) backlog_(true);
}

void PageStream::close() {
  std::deque<Answer> answers;
  {
    core::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queued_.clear();
    set_behind(false);
    answers.swap(waiting_);
    // On another thread the timer is left to run out: its callback finds no pull waiting, since a
    // closed stream takes in no more.
    if (timer_ != 0 && MainThread::instance().is_current()) {
      g_source_remove(timer_);
      timer_ = 0;
    }
  }
  if (answers.empty()) return;
  if (MainThread::instance().is_current()) {
    for (auto& to : answers) to(std::nullopt);
  } else {
    (void)MainThread::instance().post([answers = std::move(answers)]() mutable {
      for (auto& to : answers) to(std::nullopt);
    });
  }
}

bool PageStream::is_closed() const {
  core::MutexLock lock(mutex_);
  return closed_;
}

std::size_t PageStream::queued_bytes() const {
  core::MutexLock lock(mutex_);
  return queued_.size();
}

}  // namespace ostrel::desktop
