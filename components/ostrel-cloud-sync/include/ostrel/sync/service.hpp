// The sync service: SyncRuntime builds it once at start-up over the database and the
// transport, with the outbox hook and the dirty-workspace channel; SyncService is the
// handle every sync command, the background loop and every sync run work on. Copies of a
// SyncService share all state.
//
// Operations that the sync paths pass through: the account (activation, session check,
// protocol check, recording of server problems), the single flight per account and
// workspace with the four-run limit, the workspace sync entry and run, the account-wide
// sync, and the background loop with its select over the dirty-workspace channel, a 300 s
// interval, the retry notification and the retry sleep. All of them block the calling
// thread; none holds a lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/store.hpp"
#include "ostrel/sync/transport.hpp"

namespace ostrel::workspace {
class WorkspaceService;
}
namespace ostrel::http {
class ApiClientService;
}
namespace ostrel::ssh {
class SshService;
}
namespace ostrel::db {
class DatabaseService;
}

namespace ostrel::sync {

class SyncEntityAdapters;

// How a sync run exchanges changes with the service: the pull of remote changes and one push batch.
class SyncExchange {
 public:
  virtual ~SyncExchange() = default;
  virtual SyncResult<void> pull(const SyncAccountContext& account, const SyncBinding& binding) = 0;
  virtual SyncResult<bool> push_one_batch(const SyncAccountContext& account, const SyncBinding& binding) = 0;
};

// The exchange of a build without push and pull: the pull changes nothing, the push finds
// nothing due.
class IdleSyncExchange final : public SyncExchange {
 public:
  SyncResult<void> pull(const SyncAccountContext&, const SyncBinding&) override { return {}; }
  SyncResult<bool> push_one_batch(const SyncAccountContext&, const SyncBinding&) override { return false; }
};

// The transport of a build that has no sync service address: every call fails with
// TransportFailed before anything is sent, and the session generation is always 0.
class UnconfiguredSyncTransport : public SyncTransport {
 public:
  TransportResult<SyncAccountContext> account_context() override { return refused<SyncAccountContext>(); }
  std::uint64_t account_generation() override { return 0; }
  TransportResult<ProtocolDeclaration> protocol() override { return refused<ProtocolDeclaration>(); }
  TransportResult<std::vector<CloudWorkspace>> list_workspaces() override {
    return refused<std::vector<CloudWorkspace>>();
  }
  TransportResult<CloudWorkspace> create_workspace(std::string_view) override { return refused<CloudWorkspace>(); }
  TransportResult<PushResponse> push(std::string_view, const PushRequest&) override { return refused<PushResponse>(); }
  TransportResult<ChangesPage> changes(std::string_view, std::int64_t, std::uint64_t) override {
    return refused<ChangesPage>();
  }
  TransportResult<SnapshotPage> snapshot(std::string_view, std::optional<std::int64_t>, std::optional<std::string_view>,
                                         std::optional<std::uint64_t> = std::nullopt) override {
    return refused<SnapshotPage>();
  }

 private:
  template <class T>
  static TransportResult<T> refused() {
    return std::unexpected(TransportError{TransportError::Failure{SyncError::TransportFailed}});
  }
};

// The error text a failed transport call leaves on the intents it concerned (attempts and
// outbox rows): the problem's code (the server's, or the classifier's own such as
// "request_timeout") for a Remote or RemoteConflict, the sync error code (for example
// "cloud_sync_unauthorized") for a Failure. The diagnostics log holds only server problems.
std::string transport_failure_code(const TransportError& error);

// What a command says when sync is asked for in a build without a sync service address.
inline constexpr std::string_view kSyncServiceNotConfigured =
    "Cloud sync is not available in this build: it was built without the address of a sync service.";

// ---------------------------------------------------------------- background loop time

// The monotonic time of the background loop: its interval, the retry sleep and the pause
// that collects dirty workspaces. Tests replace it with virtual time.
class LoopTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopTimer() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Waits on `cv` (with `mu` held) until it is notified or `deadline` has come; may wake
  // early.
  virtual void wait_until(core::Mutex& mu, core::CondVar& cv, TimePoint deadline) OSTREL_REQUIRES(mu) = 0;
};

class SteadyLoopTimer final : public LoopTimer {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override;
  void wait_until(core::Mutex& mu, core::CondVar& cv, TimePoint deadline) override OSTREL_REQUIRES(mu) {
    cv.wait_until(mu, deadline);
  }
};

inline constexpr std::chrono::seconds kBackgroundInterval{300};
inline constexpr std::chrono::milliseconds kDirtyCollectPause{500};

// The sleep until a stored retry time: zero once it has passed, none for text that is not
// an RFC 3339 date and time (any offset).
std::optional<std::chrono::nanoseconds> retry_delay(std::string_view retry_at, core::time::Instant now);

// What one wait of the background loop ended with.
enum class BackgroundEvent : std::uint8_t { Workspace, Closed, Tick, Wakeup, RetrySleep };

namespace detail {
struct SchedulerSignals;
struct FlightMap;
}  // namespace detail

// The receiving end of the dirty-workspace channel. The channel is unbounded: a send never
// waits. It is closed once every sender (the outbox hook's) is gone and it is drained.
class DirtyWorkspaceReceiver {
 public:
  explicit DirtyWorkspaceReceiver(std::shared_ptr<detail::SchedulerSignals> signals) : signals_(std::move(signals)) {}
  // The next id without waiting, if one is queued.
  std::optional<std::string> try_recv();
  bool closed() const;
  const std::shared_ptr<detail::SchedulerSignals>& signals() const noexcept { return signals_; }

 private:
  std::shared_ptr<detail::SchedulerSignals> signals_;
};

// The periodic tick of the background loop: the first is due at once; a tick taken late is
// followed by the next one a whole period after it was taken (missed ticks are not made up).
class LoopInterval {
 public:
  LoopInterval(LoopTimer::TimePoint start, std::chrono::nanoseconds period) : next_(start), period_(period) {}
  LoopTimer::TimePoint next_due() const noexcept { return next_; }
  bool due(LoopTimer::TimePoint now) const noexcept { return now >= next_; }
  void take(LoopTimer::TimePoint now) noexcept { next_ = (now > next_ ? now : next_) + period_; }

 private:
  LoopTimer::TimePoint next_;
  std::chrono::nanoseconds period_;
};

struct SelectOutcome {
  BackgroundEvent event = BackgroundEvent::Wakeup;
  std::string workspace_id;  // Workspace only
};

// One wait of the background loop over its four sources (channel, interval, retry
// notification, retry sleep). Each poll starts at a source drawn by `start_index` (0..3)
// and takes the first ready one in cyclic order; the others stay as they are.
SelectOutcome select_background(const DirtyWorkspaceReceiver& channel, LoopTimer& timer, LoopInterval& interval,
                                LoopTimer::TimePoint retry_deadline, const std::function<int()>& start_index);

// ---------------------------------------------------------------- single flight

// The open flight of one account and workspace, owned by the task that opened it; closed on
// destruction.
class FlightGuard {
 public:
  FlightGuard(std::string key, std::shared_ptr<detail::FlightMap> map) : key_(std::move(key)), map_(std::move(map)) {}
  FlightGuard(FlightGuard&& other) noexcept = default;
  FlightGuard& operator=(FlightGuard&& other) noexcept;
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  ~FlightGuard();

  // True (and the mark cleared) when a request marked the flight since the last test.
  bool take_dirty();
  // The same, but with no mark the flight is closed in the same hold of the flight lock,
  // so that no request can fall between the test and the close.
  bool take_dirty_or_finish();

 private:
  void release() noexcept;
  std::string key_;
  std::shared_ptr<detail::FlightMap> map_;
};

// ---------------------------------------------------------------- the service

class SyncService;

struct SyncRuntimeOptions {
  SyncDependencies dependencies = SyncDependencies::defaults();
  // The secret store of the engines and the private bus; none: the keychain service "ostrel".
  std::optional<secrets::SecretStore> secret_store;
  // The pull and push of the runs; none: the push and pull of this service (push.hpp, pull.hpp).
  std::shared_ptr<SyncExchange> exchange;
  // The background loop's time; none: SteadyLoopTimer.
  std::shared_ptr<LoopTimer> loop_timer;
  // The private bus's hooks, told after each commit of what it and the remote applies
  // changed (TransactionalCommandHook::after_commit). Their on_mutations must write nothing,
  // or the bus's changes would be queued for upload again.
  std::vector<bus::HookHandle> commit_hooks;
};

struct SyncRuntime;

class SyncService {
 public:
  struct State;

  SyncService clone() const { return *this; }

  // ------------------------------------------------------------ fields
  const SyncRepository& repository() const noexcept;
  const storage::LocalDb& pool() const noexcept;
  const std::shared_ptr<SyncTransport>& transport() const noexcept;
  const SyncDependencies& dependencies() const noexcept;
  const Clock& clock() const noexcept;
  const IdGenerator& id_generator() const noexcept;
  // This process's mark on the outbox leases it takes; drawn once at build.
  const std::string& lease_owner() const noexcept;
  const workspace::WorkspaceService& workspaces() const noexcept;
  const http::ApiClientService& api() const noexcept;
  const ssh::SshService& ssh() const noexcept;
  const db::DatabaseService& database() const noexcept;
  // The snapshot readers over the engines above.
  const SyncEntityAdapters& adapters() const noexcept;
  const std::shared_ptr<SyncExchange>& exchange() const noexcept;

  // The private command bus over the same database, without transaction hooks (nothing
  // done through it is queued for upload), built once on first use; CoreApplyFailed when
  // it cannot be built (tried again on the next call).
  SyncResult<bus::CommandBus> core() const;

  // ------------------------------------------------------------ account
  // The signed-in account, made the active account of the store. Unauthorized or
  // TransportFailed from the session supply; StorageFailed from the activation.
  SyncResult<SyncAccountContext> account() const;
  // AccountChanged when the desktop session moved on since `account` was taken; no I/O.
  SyncResult<void> account_is_current(const SyncAccountContext& account) const;
  // The service declares protocol version 5; a failed request is recorded and converted.
  SyncResult<void> ensure_protocol(const SyncAccountContext& account) const;
  // The failure of one transport call as a sync error; a server problem (Remote or
  // RemoteConflict) is recorded first, a Failure is not.
  SyncError finish_transport_error(std::string_view account_id, const std::optional<std::string>& cloud_workspace_id,
                                   const TransportError& error) const;
  template <class T>
  SyncResult<T> finish_transport(std::string_view account_id, const std::optional<std::string>& cloud_workspace_id,
                                 TransportResult<T> result) const {
    if (!result) return sync_fail(finish_transport_error(account_id, cloud_workspace_id, result.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  // One "remote" diagnostics event in a transaction of its own; never fails (a failed write
  // is dropped).
  void record_remote_problem(std::string_view account_id, const RemoteSyncProblem& problem,
                             const std::optional<std::string>& cloud_workspace_id) const;
  // The time before which no run of the account sends anything, when a problem recorded for
  // it carried a Retry-After that has not passed yet (by the service clock).
  std::optional<core::time::Instant> retry_hold(std::string_view account_id) const;

  // Used by the account shell: activates the verified account and, when the active account
  // changed, queues its account-wide sync; then schedule_account_sync.
  SyncResult<void> activate_verified_account_context(std::string_view account_id, std::uint64_t generation) const;
  // Pauses the active account's bindings and clears the active account.
  SyncResult<void> deactivate_account_context() const;

  // ------------------------------------------------------------ single flight, scheduling
  // The account id, one NUL and the local workspace id.
  static std::string flight_key(std::string_view account_id, std::string_view local_workspace_id);
  bool is_running(std::string_view key) const;
  // A guard, or none when a flight of the key runs (which is then marked to run again).
  std::optional<FlightGuard> enter_flight(std::string_view key) const;
  // Makes the background loop look at the retry schedule again (one stored wake-up).
  void wake_retry_scheduler() const;
  // The background loop, until the dirty-workspace channel is closed.
  void run_background(DirtyWorkspaceReceiver receiver) const;

  // ------------------------------------------------------------ sync runs
  SyncResult<void> sync_workspace_for(SyncAccountContext account, std::string_view local_workspace_id) const;
  SyncResult<void> sync_workspace_scheduled(std::string_view local_workspace_id) const;
  SyncResult<void> sync_workspace_inner(const SyncAccountContext& account, std::string_view local_workspace_id) const;
  // Forward to the exchange.
  SyncResult<void> pull(const SyncAccountContext& account, const SyncBinding& binding) const;
  SyncResult<bool> push_one_batch(const SyncAccountContext& account, const SyncBinding& binding) const;

  // ------------------------------------------------------------ account-wide
  SyncResult<void> sync_all() const;
  // Takes the activation-sync slot; when it held an account, starts one detached sync_all.
  void schedule_account_sync() const;
  SyncResult<void> set_global_sync_enabled(bool enabled) const;
  // Puts an account into the activation-sync slot (replacing a waiting one).
  void queue_activation_sync(SyncAccountContext account) const;

  // Blocks until the detached tasks started so far (activation syncs, switching sync on)
  // have ended. For shutdown and tests.
  void wait_for_detached_tasks() const;
  // Closes the workspace-run limit: waiting and later runs fail with TransportFailed.
  void close_run_limit() const;

 private:
  friend struct SyncRuntime;
  explicit SyncService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void spawn_detached(std::function<void(const SyncService&)> job) const;
  void record_failure(const SyncAccountContext& account, std::string_view local_workspace_id, SyncError error) const;
  std::shared_ptr<State> state_;
};

struct SyncRuntime {
  SyncService service;
  // The outbox hook for the bus's extensions; it sends on the dirty-workspace channel.
  bus::HookHandle outbox_hook;
  DirtyWorkspaceReceiver dirty_workspaces;

  static SyncRuntime build(storage::LocalDb pool, std::shared_ptr<SyncTransport> transport);
  static SyncRuntime build_with_dependencies(storage::LocalDb pool, std::shared_ptr<SyncTransport> transport,
                                             SyncDependencies dependencies);
  static SyncRuntime build_with_options(storage::LocalDb pool, std::shared_ptr<SyncTransport> transport,
                                        SyncRuntimeOptions options);
};

}  // namespace ostrel::sync
