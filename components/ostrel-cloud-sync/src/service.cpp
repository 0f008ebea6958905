// Building the sync service, its private bus, and the account operations every sync path
// passes through: activation, the session check, the protocol check and the recording of
// server problems.
#include <algorithm>
#include <thread>
#include <utility>

#include "ostrel/sync/outbox_hook.hpp"
#include "ostrel/sync/pass.hpp"
#include "service_state.hpp"

namespace ostrel::sync {

// ---------------------------------------------------------------- building

SyncRuntime SyncRuntime::build(storage::LocalDb pool, std::shared_ptr<SyncTransport> transport) {
  return build_with_options(std::move(pool), std::move(transport), SyncRuntimeOptions{});
}

SyncRuntime SyncRuntime::build_with_dependencies(storage::LocalDb pool, std::shared_ptr<SyncTransport> transport,
                                                 SyncDependencies dependencies) {
  SyncRuntimeOptions options;
  options.dependencies = std::move(dependencies);
  return build_with_options(std::move(pool), std::move(transport), std::move(options));
}

SyncRuntime SyncRuntime::build_with_options(storage::LocalDb pool, std::shared_ptr<SyncTransport> transport,
                                            SyncRuntimeOptions options) {
  SyncDependencies deps = std::move(options.dependencies);
  if (!deps.clock) deps.clock = std::make_shared<SystemClock>();
  if (!deps.ids) deps.ids = std::make_shared<UuidGenerator>();

  // The channel: the hook holds its only sender, the loop its only receiver.
  auto signals = std::make_shared<detail::SchedulerSignals>();
  auto sender = std::make_shared<detail::ChannelSender>(signals);
  bus::HookHandle hook = make_sync_outbox_hook(SyncDependencies{deps.clock, deps.ids},
                                               [sender](std::string id) { sender->signals->send(std::move(id)); });
  std::string lease_owner = deps.ids->next_id();
  const core::time::Instant started_at = deps.clock->now();

  secrets::SecretStore secrets = options.secret_store ? std::move(*options.secret_store)
                                                      : secrets::SecretStore(std::string(secrets::kServiceName));
  auto api = std::make_shared<http::ApiClientService>(pool);
  auto ssh = std::make_shared<ssh::SshService>(pool, secrets);
  auto database = std::make_shared<db::DatabaseService>(db::DatabaseService(pool).with_secret_store(secrets));

  auto state = std::shared_ptr<SyncService::State>(new SyncService::State{
      .repository = SyncRepository(pool),
      .pool = pool,
      .secret_store = secrets,
      .workspaces = std::make_shared<workspace::WorkspaceService>(pool),
      .api = api,
      .ssh = std::move(ssh),
      .database = std::move(database),
      .adapters = SyncEntityAdapters(api),
      .transport = std::move(transport),
      .dependencies = std::move(deps),
      .lease_owner = std::move(lease_owner),
      .started_at = started_at,
      .signals = signals,
      .exchange = std::move(options.exchange),
      .loop_timer = options.loop_timer ? std::move(options.loop_timer) : std::make_shared<SteadyLoopTimer>(),
      .commit_hooks = std::move(options.commit_hooks),
  });
  return SyncRuntime{.service = SyncService(std::move(state)),
                     .outbox_hook = std::move(hook),
                     .dirty_workspaces = DirtyWorkspaceReceiver(std::move(signals))};
}

// ---------------------------------------------------------------- fields

const SyncRepository& SyncService::repository() const noexcept { return state_->repository; }
const storage::LocalDb& SyncService::pool() const noexcept { return state_->pool; }
const std::shared_ptr<SyncTransport>& SyncService::transport() const noexcept { return state_->transport; }
const SyncDependencies& SyncService::dependencies() const noexcept { return state_->dependencies; }
const Clock& SyncService::clock() const noexcept { return *state_->dependencies.clock; }
const IdGenerator& SyncService::id_generator() const noexcept { return *state_->dependencies.ids; }
const std::string& SyncService::lease_owner() const noexcept { return state_->lease_owner; }
const workspace::WorkspaceService& SyncService::workspaces() const noexcept { return *state_->workspaces; }
const http::ApiClientService& SyncService::api() const noexcept { return *state_->api; }
const ssh::SshService& SyncService::ssh() const noexcept { return *state_->ssh; }
const db::DatabaseService& SyncService::database() const noexcept { return *state_->database; }
const SyncEntityAdapters& SyncService::adapters() const noexcept { return state_->adapters; }
const std::shared_ptr<SyncExchange>& SyncService::exchange() const noexcept { return state_->exchange; }

SyncResult<bus::CommandBus> SyncService::core() const {
  {
    core::MutexLock lock(state_->core_mu);
    if (state_->core_bus) return state_->core_bus->clone();
  }
  core::MutexLock init(state_->core_init);
  {
    core::MutexLock lock(state_->core_mu);
    if (state_->core_bus) return state_->core_bus->clone();
  }
  // No guards, and hooks that only hear of commits: nothing done through this bus is queued
  // for upload again.
  auto built = bus::CommandBus::from_db_without_workspace_seed(state_->pool, state_->secret_store,
                                                               bus::CommandBusExtensions(state_->commit_hooks));
  if (!built) return sync_fail(SyncError::CoreApplyFailed);
  core::MutexLock lock(state_->core_mu);
  state_->core_bus.emplace(built->clone());
  return std::move(*built);
}

// ---------------------------------------------------------------- account

SyncResult<SyncAccountContext> SyncService::account() const {
  auto context = state_->transport->account_context();
  if (!context) return sync_fail(context.error().sync_error());
  const core::time::Instant now = clock().now();
  OSTREL_TRY(
      state_->repository.activate_account(context->account_id, static_cast<std::int64_t>(context->generation), now));
  return std::move(*context);
}

SyncResult<void> SyncService::account_is_current(const SyncAccountContext& account) const {
  return transport_account_is_current(*state_->transport, account);
}

SyncResult<void> SyncService::ensure_protocol(const SyncAccountContext& account) const {
  auto declaration = finish_transport(account.account_id, std::nullopt, state_->transport->protocol());
  if (!declaration) return sync_fail(declaration.error());
  OSTREL_TRY(account_is_current(account));
  const auto& versions = declaration->supported_protocol_versions;
  if (std::find(versions.begin(), versions.end(), kTransportProtocolVersion) == versions.end())
    return sync_fail(SyncError::ProtocolIncompatible);
  return {};
}

SyncError SyncService::finish_transport_error(std::string_view account_id,
                                              const std::optional<std::string>& cloud_workspace_id,
                                              const TransportError& error) const {
  if (const RemoteSyncProblem* problem = error.problem())
    record_remote_problem(account_id, *problem, cloud_workspace_id);
  return error.sync_error();
}

std::string transport_failure_code(const TransportError& error) {
  if (const RemoteSyncProblem* problem = error.problem()) return problem->code;
  return std::string(sync_error_code(error.sync_error()));
}

std::optional<core::time::Instant> SyncService::retry_hold(std::string_view account_id) const {
  core::MutexLock lock(state_->retry_hold_mu);
  auto it = state_->retry_not_before.find(account_id);
  if (it == state_->retry_not_before.end()) return std::nullopt;
  if (it->second <= clock().now()) {
    state_->retry_not_before.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void SyncService::record_remote_problem(std::string_view account_id, const RemoteSyncProblem& problem,
                                        const std::optional<std::string>& cloud_workspace_id) const {
  if (problem.retry_after_seconds && *problem.retry_after_seconds > 0) {
    core::time::Instant until = clock().now();
    until.seconds += std::min(*problem.retry_after_seconds, kMaxRetryAfterSeconds);
    core::MutexLock lock(state_->retry_hold_mu);
    auto [it, added] = state_->retry_not_before.try_emplace(std::string(account_id), until);
    if (!added && it->second < until) it->second = until;
  }
  const std::string occurred_at = core::time::format_rfc3339_utc(clock().now());
  auto tx = state_->pool.begin();
  if (!tx) return;
  DiagnosticRequestContext context{
      .request_id = problem.request_id,
      .http_status = problem.http_status ? std::optional<std::int64_t>(*problem.http_status) : std::nullopt,
      .phase = problem.phase,
      .operation_id = problem.operation_id,
      .operation_index = problem.operation_index};
  auto written = SyncRepository::record_diagnostic_context_on(
      tx->connection(), account_id, cloud_workspace_id, remote_problem_category(problem.kind), problem.code,
      std::string("remote"), context, problem.entity_type, problem.entity_id, occurred_at);
  if (!written) return;  // rolled back with the transaction; the event is lost
  (void)tx->commit();
}

SyncResult<void> SyncService::activate_verified_account_context(std::string_view account_id,
                                                                std::uint64_t generation) const {
  const core::time::Instant now = clock().now();
  OSTREL_TRY_ASSIGN(bool changed,
                    state_->repository.activate_account(account_id, static_cast<std::int64_t>(generation), now));
  if (changed) queue_activation_sync(SyncAccountContext{std::string(account_id), generation});
  schedule_account_sync();
  return {};
}

SyncResult<void> SyncService::deactivate_account_context() const {
  return state_->repository.deactivate_active_account(clock().now());
}

void SyncService::queue_activation_sync(SyncAccountContext account) const {
  core::MutexLock lock(state_->activation_mu);
  state_->activation_sync = std::move(account);
}

// ---------------------------------------------------------------- detached tasks

void SyncService::spawn_detached(std::function<void(const SyncService&)> job) const {
  {
    core::MutexLock lock(state_->detached.mu);
    ++state_->detached.running;
  }
  std::thread([service = clone(), job = std::move(job)] {
    try {
      job(service);
    } catch (...) {
      // A failed background sync reports nothing beyond what the runs recorded.
    }
    auto& tasks = service.state_->detached;
    {
      core::MutexLock lock(tasks.mu);
      --tasks.running;
    }
    tasks.cv.notify_all();
  }).detach();
}

void SyncService::wait_for_detached_tasks() const {
  auto& tasks = state_->detached;
  core::MutexLock lock(tasks.mu);
  while (tasks.running > 0) tasks.cv.wait(tasks.mu);
}

void SyncService::close_run_limit() const { state_->sync_permits.close(); }

}  // namespace ostrel::sync
