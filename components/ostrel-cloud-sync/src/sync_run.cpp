// The workspace sync: its entry (ownership, protocol revival, single flight, the four-run
// limit, reruns for requests that came meanwhile, failure bookkeeping), the run itself, and
// the account-wide sync.
#include <future>
#include <utility>
#include <vector>

#include "ostrel/sync/commands.hpp"
#include "ostrel/sync/pull.hpp"
#include "ostrel/sync/push.hpp"
#include "service_state.hpp"

namespace ostrel::sync {

namespace {

constexpr std::string_view kDeadLetterBlocked = "cloud_sync_dead_letter_blocked";

// Bindings whose last error stops every run before it pulls or pushes.
std::optional<SyncError> stopping_error(const SyncBinding& b) {
  // Both parts are needed: record_error leaves a binding in 'conflict' while still writing
  // last_error, and such a binding is not stopped here.
  if (b.state != "error" || !b.last_error) return std::nullopt;
  // last_error holds the text of an error code, so the codes are compared as text.
  // DeadLetterBlocked is not in the list, so a binding blocked by dead letters goes on to the pull
  // and is judged again by its current counts.
  for (SyncError e :
       {SyncError::NotFound, SyncError::WorkspaceDeleted, SyncError::SnapshotRequired, SyncError::PermanentFailure})
    if (*b.last_error == sync_error_code(e)) return e;
  return std::nullopt;
}

}  // namespace

// An exchange set in the state replaces the built-in pull completely. push_one_batch makes the
// same choice, so both directions go through the same exchange.
SyncResult<void> SyncService::pull(const SyncAccountContext& account, const SyncBinding& binding) const {
  if (state_->exchange) return state_->exchange->pull(account, binding);
  ServicePass pass(*this);
  return pull::pull(*pass, account, binding);
}

// True asks the caller to call again, and false ends the push loop of sync_workspace_inner.
SyncResult<bool> SyncService::push_one_batch(const SyncAccountContext& account, const SyncBinding& binding) const {
  if (state_->exchange) return state_->exchange->push_one_batch(account, binding);
  ServicePass pass(*this);
  return push::push_one_batch(*pass, account, binding);
}

// ---------------------------------------------------------------- the run

SyncResult<void> SyncService::sync_workspace_inner(const SyncAccountContext& account,
                                                   std::string_view local_workspace_id) const {
  const SyncRepository& repo = state_->repository;
  const Clock& time = clock();
  const std::string_view account_id = account.account_id;

  // The service asked this account to wait (Retry-After): nothing is sent before then.
  if (retry_hold(account_id)) return sync_fail(SyncError::TransportFailed);
  // Account and protocol are checked before the first write, so a stale account context cannot
  // claim the binding.
  OSTREL_TRY(account_is_current(account));
  OSTREL_TRY(ensure_protocol(account));
  // Comes before the first read of the binding, so that `first` already carries this run's
  // generation.
  OSTREL_TRY(repo.claim_generation(account_id, local_workspace_id, account.generation, time.now()));
  // Stuck intents have to be pending again before the push; otherwise they would be left out of it
  // and still count as in flight at the end of the run. The second call covers leases of other
  // owners that have not expired yet.
  OSTREL_TRY(repo.recover_expired_leases(account_id, time.now()));
  OSTREL_TRY(repo.recover_abandoned_leases(account_id, state_->lease_owner, state_->started_at, time.now()));

  // The binding as it stands now; every guarded write compares with the latest read.
  auto read_binding = [&]() -> SyncResult<SyncBinding> {
    OSTREL_TRY_ASSIGN(auto b, repo.binding(account_id, local_workspace_id));
    if (!b) return sync_fail(SyncError::NotFound);
    return std::move(*b);
  };
  // Writes the blocked state and then returns the error, so callers can return its result
  // directly. If the write fails, that failure is returned instead.
  auto block_on_dead_letters = [&](const SyncBinding& b) -> SyncResult<void> {
    OSTREL_TRY(repo.set_binding_state(b, "error", kDeadLetterBlocked, time.now()));
    return sync_fail(SyncError::DeadLetterBlocked);
  };

  OSTREL_TRY_ASSIGN(SyncBinding first, read_binding());
  if (!first.sync_enabled || first.state == "paused") return {};
  if (auto stop = stopping_error(first)) return sync_fail(*stop);

  OSTREL_TRY(pull(account, first));

  // The pull can change the binding, so it is read again rather than reusing `first`. A conflict
  // stops the run before anything is queued or sent.
  OSTREL_TRY_ASSIGN(SyncBinding after_pull, read_binding());
  if (after_pull.state == "conflict") return sync_fail(SyncError::Conflict);

  // Placed ahead of the push so that the intents it queues can leave in the same run.
  OSTREL_TRY(repo.reconcile_missing_local_sync_state(state_->adapters, id_generator(), time, after_pull));

  OSTREL_TRY_ASSIGN(SyncBinding before_push, read_binding());
  OSTREL_TRY_ASSIGN(SyncStatus status, repo.status(account_id, local_workspace_id, false));
  // Dead intents block the push only when nothing else is due: with one dead and one due intent
  // the batch is still sent, and the check after the loop reports the dead one. The limit of 1 is
  // enough, since only emptiness matters.
  if (status.dead_count > 0) {
    OSTREL_TRY_ASSIGN(auto due, repo.due_outbox(account_id, before_push.cloud_workspace_id, time.now(), 1));
    if (due.empty()) return block_on_dead_letters(before_push);
  }

  bool pushed = false;
  for (;;) {
    // `pushed` is set only by a batch that returned true. If the first call returns false, the
    // second pull is skipped.
    OSTREL_TRY_ASSIGN(bool more, push_one_batch(account, before_push));
    if (!more) break;
    pushed = true;
  }

  OSTREL_TRY_ASSIGN(SyncBinding after_push, read_binding());
  OSTREL_TRY_ASSIGN(SyncStatus after_push_status, repo.status(account_id, local_workspace_id, false));
  if (after_push_status.dead_count > 0) return block_on_dead_letters(after_push);
  // The initial upload is complete, for example 10 of 10 confirmed, and there is no conflict. An
  // 'active' binding is left out so that a routine run does not set it back to 'reconciling'.
  if (after_push.initial_confirmed >= after_push.initial_total && after_push_status.conflict_count == 0 &&
      after_push.state != "conflict" && after_push.state != "active" && after_push.state != "paused") {
    OSTREL_TRY(repo.set_binding_state(after_push, "reconciling", std::nullopt, time.now()));
  }

  if (pushed) OSTREL_TRY(pull(account, after_push));

  // Counted again because the second pull may have changed the picture. Dead intents are tested
  // before conflicts, so a workspace with both reports DeadLetterBlocked.
  OSTREL_TRY_ASSIGN(SyncStatus end, repo.status(account_id, local_workspace_id, false));
  if (!end.binding) return sync_fail(SyncError::NotFound);
  const SyncBinding& last = *end.binding;
  if (end.dead_count > 0) return block_on_dead_letters(last);
  if (end.conflict_count > 0) return sync_fail(SyncError::Conflict);
  // From here on, unfinished work is no error: the run succeeds but the binding is not yet
  // 'active'. A single intent waiting for its retry is enough to hold it back.
  if (last.initial_confirmed < last.initial_total) return {};
  if (end.pending_count != 0 || end.uncertain_count != 0 || end.in_flight_count != 0) return {};
  if (last.state == "conflict" || last.state == "paused" || last.state == "error") return {};
  return repo.set_binding_state(last, "active", std::nullopt, time.now());
}

// ---------------------------------------------------------------- the entry

void SyncService::record_failure(const SyncAccountContext& account, std::string_view local_workspace_id,
                                 SyncError error) const {
  // Dead intents outrank the error at hand as the recorded text. If the status cannot be read, the
  // code of the error is used. The outcome of the write is dropped, because the caller already has
  // an error to return.
  auto status = state_->repository.status(account.account_id, local_workspace_id, false);
  const std::string_view text = status && status->dead_count > 0 ? kDeadLetterBlocked : sync_error_code(error);
  (void)state_->repository.record_error(text, account.account_id, local_workspace_id, account.generation,
                                        clock().now());
}

SyncResult<void> SyncService::sync_workspace_scheduled(std::string_view local_workspace_id) const {
  OSTREL_TRY_ASSIGN(SyncAccountContext context, account());
  OSTREL_TRY_ASSIGN(bool enabled, state_->repository.global_sync_enabled(context.account_id));
  if (!enabled) return {};
  return sync_workspace_for(std::move(context), local_workspace_id);
}

// Runs one workspace under the single-flight rule. Requests that arrive during a run mark its
// flight and return at once, and the running call then repeats the sync for them. The caller gets
// the first error met, even if a later rerun succeeded.
SyncResult<void> SyncService::sync_workspace_for(SyncAccountContext account,
                                                 std::string_view local_workspace_id) const {
  const SyncRepository& repo = state_->repository;

  OSTREL_TRY_ASSIGN(auto owner, repo.resolve_cloud_sync_owner(local_workspace_id));
  if (!owner) return sync_fail(SyncError::NotFound);
  if (owner->account_id != account.account_id) return sync_fail(SyncError::WorkspaceOwnedByAnotherAccount);
  OSTREL_TRY_ASSIGN(auto binding, repo.binding(account.account_id, local_workspace_id));
  if (!binding || binding->cloud_workspace_id != owner->cloud_workspace_id)
    return sync_fail(SyncError::WorkspaceOwnershipInvariant);

  // Intents that died because the service did not speak our protocol get one more chance,
  // once per account and process; a failed revival is not tried again.
  bool first_for_account = false;
  {
    core::MutexLock lock(state_->revivals_mu);
    // insert() reports true only to the first caller for an account. The entry is made before the
    // revival runs, and the revival itself happens after the lock is released, so other workspaces
    // do not wait for the database.
    first_for_account = state_->protocol_revivals.insert(account.account_id).second;
  }
  if (first_for_account) OSTREL_TRY(repo.revive_protocol_dead_letters(account.account_id, clock().now()));

  std::optional<FlightGuard> guard = enter_flight(flight_key(account.account_id, local_workspace_id));
  if (!guard) return {};  // the running sync was marked and runs once more
  // Taken after the flight, so a request that merely marks a running sync does not use up a
  // permit.
  if (!state_->sync_permits.acquire()) return sync_fail(SyncError::TransportFailed);
  detail::Permit permit(state_->sync_permits);

  // `snapshot` keeps the identity the call began with, while `current` is replaced before each
  // rerun.
  const SyncAccountContext snapshot = account;
  SyncAccountContext current = std::move(account);
  // first_error is for the caller and is never cleared. `pending` is the latest failure not yet
  // recorded on the binding, and a new run clears it.
  std::optional<SyncError> first_error;
  std::optional<SyncError> pending;
  auto fail = [&](SyncError e) {
    pending = e;
    if (!first_error) first_error = e;
  };
  auto run = [&] {
    pending.reset();
    if (auto r = sync_workspace_inner(current, local_workspace_id); !r) fail(r.error());
  };

  run();
  // Example: the first run fails with Conflict and no request came. take_dirty() is false, the
  // failure is recorded and `pending` is cleared. The next turn uses take_dirty_or_finish(): a
  // request that came while recording causes a rerun, otherwise the flight closes and the loop
  // ends.
  for (;;) {
    // With nothing left to record, the dirty test and the close of the flight are one step.
    const bool dirty = pending ? guard->take_dirty() : guard->take_dirty_or_finish();
    if (dirty) {
      auto refreshed = this->account();
      if (!refreshed) {
        // This replaces the failure of the earlier run, so the one recorded below is the failed
        // refresh.
        fail(refreshed.error());
      } else if (refreshed->account_id == snapshot.account_id && refreshed->generation == snapshot.generation) {
        // A rerun goes ahead only for the same account and generation. The earlier failure is then
        // not recorded, because run() clears `pending`, but first_error keeps it.
        current = std::move(*refreshed);
        run();
        continue;
      } else {
        fail(SyncError::AccountChanged);
      }
    }
    if (!pending) break;
    const SyncError outcome = *pending;
    pending.reset();
    // A wait the service asked for (Retry-After) is no failure of the workspace: its status
    // keeps its state, and the diagnostics name the time the wait ends.
    const bool waiting = outcome == SyncError::TransportFailed && retry_hold(current.account_id);
    // AccountChanged is not written to the binding, since it describes the session and not the
    // workspace.
    if (outcome != SyncError::AccountChanged && !waiting) record_failure(current, local_workspace_id, outcome);
  }
  if (first_error) return sync_fail(*first_error);
  return {};
}

// ---------------------------------------------------------------- account-wide

SyncResult<void> SyncService::sync_all() const {
  // Syncs the account's runnable workspaces at the same time, one task each, and waits for all of
  // them. The permits in sync_workspace_for limit how many really run at once. One failing
  // workspace does not stop the others.
  OSTREL_TRY_ASSIGN(SyncAccountContext context, account());
  OSTREL_TRY_ASSIGN(bool enabled, state_->repository.global_sync_enabled(context.account_id));
  if (!enabled) return {};
  OSTREL_TRY_ASSIGN(auto bindings, state_->repository.enabled_bindings(context.account_id));

  std::vector<std::future<SyncResult<void>>> tasks;
  tasks.reserve(bindings.size());
  for (auto& binding : bindings) {
    // Each task owns its clone of the service, its context and its workspace id, so it refers to
    // nothing in this function's frame.
    tasks.push_back(
        std::async(std::launch::async, [service = clone(), context, workspace = std::move(binding.local_workspace_id)] {
          return service.sync_workspace_for(context, workspace);
        }));
  }
  std::optional<SyncError> first_error;
  // Results are collected in the order of the bindings, so the error returned is that of the
  // earliest failing binding, not of the first to fail in time.
  for (auto& task : tasks) {
    // get() rethrows an exception that left the task. It is turned into an error here, so the
    // remaining tasks still have their results read.
    try {
      auto result = task.get();
      if (!result && !first_error) first_error = result.error();
    } catch (...) {
      if (!first_error) first_error = SyncError::TransportFailed;
    }
  }
  if (first_error) return sync_fail(*first_error);
  return {};
}

void SyncService::schedule_account_sync() const {
  std::optional<SyncAccountContext> taken;
  {
    core::MutexLock lock(state_->activation_mu);
    // Reads and empties the request in one step under the lock, so of two concurrent callers only
    // one starts the sync.
    taken = std::exchange(state_->activation_sync, std::nullopt);
  }
  if (!taken) return;
  // The task finds the account afresh.
  spawn_detached([](const SyncService& service) { (void)service.sync_all(); });
}

SyncResult<void> SyncService::set_global_sync_enabled(bool enabled) const {
  OSTREL_TRY_ASSIGN(SyncAccountContext context, account());
  // Stored before the task starts, because sync_all reads the switch and would return at once if
  // it were still off.
  OSTREL_TRY(state_->repository.set_global_sync_enabled(context.account_id, enabled, clock().now()));
  if (enabled) spawn_detached([](const SyncService& service) { (void)service.sync_all(); });
  // Needed in both directions: next_scheduled_retry skips accounts whose switch is off, so its
  // answer may have changed either way.
  wake_retry_scheduler();
  return {};
}

}  // namespace ostrel::sync
