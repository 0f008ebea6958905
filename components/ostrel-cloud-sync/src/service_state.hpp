// The shared state behind every copy of a SyncService, and the small synchronisation
// pieces it is made of.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "ostrel/core/mutex.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/sync/adapters.hpp"
#include "ostrel/sync/service.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::sync {

namespace detail {

// The dirty-workspace channel and the retry notification: one lock and one condition, so
// that the background loop's select can wait on both (and on its timers) at once.
struct SchedulerSignals {
  core::Mutex mu;
  core::CondVar cv;
  std::deque<std::string> queue OSTREL_GUARDED_BY(mu);
  std::size_t senders OSTREL_GUARDED_BY(mu) = 0;
  bool wakeup_stored OSTREL_GUARDED_BY(mu) = false;

  void send(std::string id) {
    {
      core::MutexLock lock(mu);
      queue.push_back(std::move(id));
    }
    cv.notify_all();
  }
  void notify() {
    {
      core::MutexLock lock(mu);
      wakeup_stored = true;
    }
    cv.notify_all();
  }
};

// One sender of the channel; the channel closes when the last one is gone.
struct ChannelSender {
  explicit ChannelSender(std::shared_ptr<SchedulerSignals> s) : signals(std::move(s)) {
    core::MutexLock lock(signals->mu);
    ++signals->senders;
  }
  ~ChannelSender() {
    {
      core::MutexLock lock(signals->mu);
      --signals->senders;
    }
    signals->cv.notify_all();
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  std::shared_ptr<SchedulerSignals> signals;
};

struct FlightState {
  bool running = false;
  bool dirty = false;
};

struct FlightMap {
  core::Mutex mu;
  std::unordered_map<std::string, FlightState> flights OSTREL_GUARDED_BY(mu);
};

// A counting semaphore that serves waiters in order of arrival and can be closed.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : permits_(permits) {}

  // False once closed.
  bool acquire() {
    core::MutexLock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    while (!closed_ && (permits_ == 0 || queue_.front() != ticket)) cv_.wait(mu_);
    std::erase(queue_, ticket);
    if (closed_) {
      cv_.notify_all();
      return false;
    }
    --permits_;
    cv_.notify_all();
    return true;
  }
  void release() {
    {
      core::MutexLock lock(mu_);
      ++permits_;
    }
    cv_.notify_all();
  }
  void close() {
    {
      core::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  std::size_t permits_ OSTREL_GUARDED_BY(mu_);
  std::uint64_t next_ticket_ OSTREL_GUARDED_BY(mu_) = 0;
  std::deque<std::uint64_t> queue_ OSTREL_GUARDED_BY(mu_);
  bool closed_ OSTREL_GUARDED_BY(mu_) = false;
};

// One held permit, given back on destruction.
class Permit {
 public:
  explicit Permit(FifoSemaphore& s) : semaphore_(&s) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { semaphore_->release(); }

 private:
  FifoSemaphore* semaphore_;
};

// The detached tasks still running.
struct DetachedTasks {
  core::Mutex mu;
  core::CondVar cv;
  std::size_t running OSTREL_GUARDED_BY(mu) = 0;
};

}  // namespace detail

struct SyncService::State {
  SyncRepository repository;
  storage::LocalDb pool;
  // The private bus, built once.
  core::Mutex core_init;  // the one initialisation permit
  core::Mutex core_mu;
  std::optional<bus::CommandBus> core_bus OSTREL_GUARDED_BY(core_mu);
  secrets::SecretStore secret_store;
  std::shared_ptr<workspace::WorkspaceService> workspaces;
  std::shared_ptr<http::ApiClientService> api;
  std::shared_ptr<ssh::SshService> ssh;
  std::shared_ptr<db::DatabaseService> database;
  SyncEntityAdapters adapters;
  std::shared_ptr<SyncTransport> transport;
  SyncDependencies dependencies;
  std::shared_ptr<detail::FlightMap> flights = std::make_shared<detail::FlightMap>();
  detail::FifoSemaphore sync_permits{4};
  std::string lease_owner;
  // When this service was made: a lease another owner took before then was taken by a run of
  // the program that has ended (one program syncs a data folder at a time).
  core::time::Instant started_at;
  core::Mutex activation_mu;
  std::optional<SyncAccountContext> activation_sync OSTREL_GUARDED_BY(activation_mu);
  core::Mutex revivals_mu;
  std::set<std::string, std::less<>> protocol_revivals OSTREL_GUARDED_BY(revivals_mu);
  // Per account: no request before this time, as a Retry-After of the service asked.
  core::Mutex retry_hold_mu;
  std::map<std::string, core::time::Instant, std::less<>> retry_not_before OSTREL_GUARDED_BY(retry_hold_mu);
  std::shared_ptr<detail::SchedulerSignals> signals;  // holds the retry notification
  std::shared_ptr<SyncExchange> exchange;
  std::shared_ptr<LoopTimer> loop_timer;
  std::vector<bus::HookHandle> commit_hooks;
  detail::DetachedTasks detached;
};

}  // namespace ostrel::sync
