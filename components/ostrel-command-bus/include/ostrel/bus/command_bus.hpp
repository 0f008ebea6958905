// CommandBus: the one façade through which the desktop handlers, the MCP server and cloud
// sync act on the engines. Every change to workspace data runs through it as a domain
// command: one SQLite transaction in which a body writes its rows and reports its
// mutations, the activity row is recorded, the bundle credential journal is reconciled and
// the transaction hooks see the mutations; after the commit, keychain secrets that lost
// their owner are collected.
//
// A bus is a cheap handle: copies share one private implementation that owns the pool, the
// engine services, the API execution registry and both extension lists. All operations are
// synchronous and thread-safe; the callers run them on worker threads.
//
// This header holds what the domains share: construction, the engine services, the domain
// command and its extensions, the snapshot reads, and the credential journal and staging.
// The engine services are declared, not defined, here: a caller of an accessor such as
// ssh() includes that engine's header itself. The operations of each domain are a class of
// their own, a view of the bus that a caller makes from it and includes alone:
// ApiCommands (api_commands.hpp), DatabaseCommands, CredentialCommands, SshCommands,
// FlowCommands, WorkspaceCommands and BundleCommands, each implemented in the bus's source
// files of that domain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/bus/credential_lock.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/terminal_output.hpp"

namespace ostrel::core::sqlite {
class Connection;
}
namespace ostrel::storage {
class LocalDb;
class ActivityLogService;
}  // namespace ostrel::storage
namespace ostrel::secrets {
class SecretStore;
}
namespace ostrel::workspace {
class WorkspaceService;
}
namespace ostrel::db {
class DatabaseService;
}
namespace ostrel::ssh {
class SshService;
}
namespace ostrel::http {
class ApiClientService;
}
namespace ostrel::flow {
class FlowService;
}

namespace ostrel::bus {

using core::AppError;
using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::CommandOrigin;
using core::domain::DomainCommandResult;
using core::domain::DomainMutation;

class ApiExecutionManager;

// The origin of the start-up seeding of the default workspace: neither a user's command
// (no created entity is attributed, the sync outbox skips it) nor an external apply.
inline constexpr CommandOrigin kSystemOrigin = CommandOrigin::System;

// A context with a fresh command id and the system origin.
CommandContext system_context(std::string_view actor);

// The activity row of one domain command.
struct CommandActivity {
  std::optional<std::string> workspace_id{};
  std::optional<std::string> target_id{};
  core::json::Value details = core::json::Value::object();
  std::string action{};
};

// Receives the mutations of every domain command that produced some, on the command's open
// transaction; its writes commit or roll back with the command, and its error fails it.
// Called from many threads, never concurrently for one command.
class TransactionalCommandHook {
 public:
  virtual ~TransactionalCommandHook() = default;
  virtual Status on_mutations(core::sqlite::Connection& conn, const CommandContext& context,
                              std::span<const DomainMutation> mutations) = 0;
  // The same mutations once the command committed (never after a rollback or a failed
  // commit), and the deletions of an external apply its caller committed
  // (CommandBus::announce_committed). Never fails.
  virtual void after_commit(std::span<const DomainMutation> mutations) { (void)mutations; }
};

// Consulted before an SSH task run starts; an error refuses the run.
class SshTaskExecutionGuard {
 public:
  virtual ~SshTaskExecutionGuard() = default;
  virtual Status validate(std::string_view workspace_id, std::string_view task_id) = 0;
};

using HookHandle = std::shared_ptr<TransactionalCommandHook>;
using GuardHandle = std::shared_ptr<SshTaskExecutionGuard>;

// The callback type of the SSH engine's output streams (the same type as the engine's own).
using OutputCallback = std::function<void(const std::string&)>;
using core::TerminalOutput;
using core::TerminalOutputCallback;

// The two frozen lists a bus is built with.
class CommandBusExtensions {
 public:
  // Both lists empty.
  CommandBusExtensions();
  // The hooks frozen into the shared list; no guard.
  explicit CommandBusExtensions(std::vector<HookHandle> hooks);
  // The same hooks with the guard list replaced.
  CommandBusExtensions with_ssh_task_execution_guards(std::vector<GuardHandle> guards) const;

  const std::vector<HookHandle>& hooks() const noexcept { return *hooks_; }
  const std::vector<GuardHandle>& ssh_task_execution_guards() const noexcept { return *guards_; }

 private:
  std::shared_ptr<const std::vector<HookHandle>> hooks_;
  std::shared_ptr<const std::vector<GuardHandle>> guards_;
};

namespace transaction {

template <class R>
struct command_value;
template <class T>
struct command_value<DomainCommandResult<T>> {
  using type = T;
};

// The value type T of a body returning Result<DomainCommandResult<T>>.
template <class Body>
using body_value_t = typename command_value<
    typename std::invoke_result_t<Body&, core::sqlite::Connection&, const CommandContext&>::value_type>::type;

// A non-owning reference to a callable, valid while the callable lives.
template <class Signature>
class CallbackRef;
template <class R, class... Args>
class CallbackRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, CallbackRef>) CallbackRef(F& f)
  noexcept  // NOLINT(google-explicit-constructor)
      : object_(static_cast<void*>(std::addressof(f))), call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<F*>(object), std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Runs the body on the open transaction; on success keeps the value where the caller holds
// it and returns the mutations.
using BodyRef = CallbackRef<Result<std::vector<DomainMutation>>(core::sqlite::Connection&, const CommandContext&)>;
// The activity of the value the body kept.
using ActivityRef = CallbackRef<std::optional<CommandActivity>()>;

}  // namespace transaction

class CommandBus {
 public:
  // ================================================================ construction and services

  // The full bus: builds the services, seeds "Default Workspace" when no live workspace
  // exists and recovers pending bundle credentials under the credential lock.
  static Result<CommandBus> from_db_with_secret_store_and_extensions(storage::LocalDb pool,
                                                                     secrets::SecretStore secret_store,
                                                                     CommandBusExtensions extensions);
  // The bus without seeding and without credential recovery.
  static Result<CommandBus> from_db_without_workspace_seed(storage::LocalDb pool, secrets::SecretStore secret_store,
                                                           CommandBusExtensions extensions);
  // Over the keychain store of the service "ostrel", without seeding.
  static Result<CommandBus> from_existing_db_without_seeding_with_extensions(storage::LocalDb pool,
                                                                             CommandBusExtensions extensions);
  static Result<CommandBus> from_existing_db_without_seeding(storage::LocalDb pool);
  // The full bus over an in-memory secret store of the service "ostrel-test".
  static Result<CommandBus> from_db_with_extensions(storage::LocalDb pool, CommandBusExtensions extensions);

  CommandBus clone() const { return *this; }

  // The services every copy shares. The engine types are only declared here: include the
  // engine's header to use one.
  const storage::LocalDb& pool() const noexcept;
  const workspace::WorkspaceService& workspaces() const noexcept;
  const storage::ActivityLogService& activity_log() const noexcept;
  const secrets::SecretStore& secret_store() const noexcept;
  const db::DatabaseService& database() const noexcept;
  const ssh::SshService& ssh() const noexcept;
  const http::ApiClientService& api_client() const noexcept;
  // Include "ostrel/bus/api_execution.hpp" to use it.
  const ApiExecutionManager& api_executions() const noexcept;
  const CommandBusExtensions& extensions() const noexcept;

  // Output callbacks of the SSH engine, installed for every copy of the bus.
  void set_task_run_callback(OutputCallback callback) const;
  void set_sftp_transfer_callback(OutputCallback callback) const;
  void set_terminal_output_callback(TerminalOutputCallback callback) const;
  // While held, the terminal sessions read no further output (SshService); the callable form
  // keeps nothing of the bus alive.
  void hold_terminal_output(bool held) const;
  std::function<void(bool held)> terminal_output_hold() const;

  // ================================================================ domain commands
  //
  // A body is called as body(connection, context) on the open transaction and returns
  // Result<DomainCommandResult<T>>; the wrappers return the value T. The transaction is
  // BEGIN IMMEDIATE; the body's or the finalisation's error rolls it back and is returned
  // (or the rollback's own error when that fails too); after the commit the bundle
  // credentials are collected, a failure of which is only logged.

  // Activity given before the transaction begins; recorded only with mutations.
  template <class Body>
  Result<transaction::body_value_t<Body>> execute_domain_command(const CommandContext& context,
                                                                 std::optional<CommandActivity> activity,
                                                                 Body&& body) const {
    using T = transaction::body_value_t<Body>;
    return run_domain_command<T>(
        context, body, [&](const T&) { return std::move(activity); }, false);
  }
  // Activity computed from the value; recorded only with mutations.
  template <class Body, class ActivityFn>
  Result<transaction::body_value_t<Body>> execute_domain_command_with_activity(const CommandContext& context,
                                                                               Body&& body,
                                                                               ActivityFn&& activity) const {
    return execute_domain_command_with_activity_policy(context, std::forward<Body>(body),
                                                       std::forward<ActivityFn>(activity), false);
  }
  // Activity computed from the value; recorded also without mutations.
  template <class Body, class ActivityFn>
  Result<transaction::body_value_t<Body>> execute_domain_command_with_activity_even_without_mutation(
      const CommandContext& context, Body&& body, ActivityFn&& activity) const {
    return execute_domain_command_with_activity_policy(context, std::forward<Body>(body),
                                                       std::forward<ActivityFn>(activity), true);
  }
  // The policy maps the value to an activity (CommandActivity or optional of it).
  template <class Body, class Policy>
  Result<transaction::body_value_t<Body>> execute_domain_command_with_activity_policy(
      const CommandContext& context, Body&& body, Policy&& policy, bool record_without_mutations) const {
    using T = transaction::body_value_t<Body>;
    return run_domain_command<T>(
        context, body, [&](const T& value) -> std::optional<CommandActivity> { return std::invoke(policy, value); },
        record_without_mutations);
  }

  // For writers that commit their own transaction on the engines (the sync's apply): hands
  // what they committed to each hook's after_commit. Nothing when there is nothing.
  void announce_committed(std::span<const DomainMutation> mutations) const;

  // The last step inside a domain command's transaction: the activity row, the journal
  // reconcile and the hooks, as the mutations and record_without_mutations call for.
  Status finalize_domain_command(core::sqlite::Connection& conn, const CommandContext& context,
                                 std::span<const DomainMutation> mutations, std::optional<CommandActivity> activity,
                                 bool record_without_mutations) const;

  // ================================================================ domain snapshot reads

  // The current local state of any syncable entity: the owning engine's snapshot, or its
  // tombstone when the row is soft-deleted, returned unchanged, success or error. Each read
  // runs on a pooled connection outside any transaction. A connection key is first checked
  // against the connections table (found also when soft-deleted): the key rules
  // (Validation), NotFound "connection", Validation "connection domain key workspace
  // ownership mismatch" when the row belongs to another workspace, and Config "unsupported
  // stored connection type: <type>" unless the stored type is exactly "ssh" or "database".
  Result<core::domain::DomainSnapshot> read_domain_snapshot(const core::domain::DomainEntityKey& key) const;

  // ================================================================ bundle credential journal

  // The non-NULL credential references of the live SSH and database connections of a live
  // workspace; empty for a missing or deleted workspace.
  Result<std::unordered_set<std::string>> live_bundle_references_on(core::sqlite::Connection& conn,
                                                                    std::string_view workspace_id) const;
  // Inside a domain command: attaches journaled references that are live again and turns
  // attached ones that are no longer live into garbage, for every workspace of the journal.
  Status reconcile_bundle_credentials_on(core::sqlite::Connection& conn) const;
  // In one BEGIN IMMEDIATE transaction: deletes the keychain secret and the journal row of
  // every reference that is no longer live (staged ones only with include_staged).
  Status collect_bundle_credentials(bool include_staged) const;
  Status cleanup_bundle_garbage() const { return collect_bundle_credentials(false); }
  // Under the credential lock, collects including staged rows; failures only log a warning.
  void recover_bundle_credentials() const;

  // ================================================================ credential staging

  // The credential lock of the bus's database file (none for an in-memory database).
  Result<std::optional<CredentialLock>> credential_stage_guard() const;
  // Adopts the edited connection's current reference into the journal as attached.
  Status track_connection_credential_edit(std::string_view workspace_id, std::optional<std::string_view> connection_id,
                                          std::string_view connection_type) const;
  // Journals a freshly minted reference as staged, then writes the secret under it.
  Result<std::string> stage_connection_credential(std::string_view workspace_id, std::string_view kind,
                                                  std::string_view secret,
                                                  std::optional<std::string_view> existing_ref) const;
  // Discards what the save staged but did not use and collects; the result passes unchanged.
  template <class T>
  Result<T> finish_bundle_credential_edits(Result<T> result, const std::vector<std::string>& staged_refs) const {
    discard_staged_and_collect(staged_refs);
    return result;
  }

 protected:
  // The domain classes reach the shared implementation.
  struct Impl;

  explicit CommandBus(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  static Result<CommandBus> build(storage::LocalDb pool, secrets::SecretStore secret_store,
                                  CommandBusExtensions extensions);

  // The type-erased domain command: begin, body, activity, finalize, commit (rolling back
  // on failure), then the post-commit collection.
  Status run_domain_transaction(const CommandContext& context, transaction::BodyRef body,
                                transaction::ActivityRef activity, bool record_without_mutations) const;
  void discard_staged_and_collect(const std::vector<std::string>& staged_refs) const;

  template <class T, class Body, class ActivityOf>
  Result<T> run_domain_command(const CommandContext& context, Body& body, ActivityOf&& activity_of,
                               bool record_without_mutations) const {
    std::optional<T> value;
    auto run_body = [&](core::sqlite::Connection& conn,
                        const CommandContext& ctx) -> Result<std::vector<DomainMutation>> {
      Result<DomainCommandResult<T>> result = std::invoke(body, conn, ctx);
      if (!result) return core::fail(std::move(result).error());
      value.emplace(std::move(result->value));
      return std::move(result->mutations);
    };
    auto activity = [&]() -> std::optional<CommandActivity> { return activity_of(std::as_const(*value)); };
    if (auto done = run_domain_transaction(context, run_body, activity, record_without_mutations); !done) {
      return core::fail(std::move(done).error());
    }
    return std::move(*value);
  }

  std::shared_ptr<const Impl> impl_;
};

}  // namespace ostrel::bus
