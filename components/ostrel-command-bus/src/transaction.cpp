// The domain-command transaction: begin, body, finalize (activity, journal reconcile,
// hooks), commit or roll back, and the post-commit collection.
#include "transaction.hpp"

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "log.hpp"

namespace ostrel::bus {

CommandContext system_context(std::string_view actor) { return CommandContext::make(actor, kSystemOrigin); }

// ---------------------------------------------------------------- extensions

CommandBusExtensions::CommandBusExtensions()
    : hooks_(std::make_shared<const std::vector<HookHandle>>()),
      guards_(std::make_shared<const std::vector<GuardHandle>>()) {}

CommandBusExtensions::CommandBusExtensions(std::vector<HookHandle> hooks)
    : hooks_(std::make_shared<const std::vector<HookHandle>>(std::move(hooks))),
      guards_(std::make_shared<const std::vector<GuardHandle>>()) {}

CommandBusExtensions CommandBusExtensions::with_ssh_task_execution_guards(std::vector<GuardHandle> guards) const {
  CommandBusExtensions out = *this;
  out.guards_ = std::make_shared<const std::vector<GuardHandle>>(std::move(guards));
  return out;
}

// ---------------------------------------------------------------- created entity

namespace transaction {

const DomainMutation* resolve_created_entity(const CommandContext& context, const CommandActivity& activity,
                                             std::span<const DomainMutation> mutations) {
  if (context.origin != CommandOrigin::Local) return nullptr;
  if (activity.target_id) return nullptr;
  if (mutations.empty()) return nullptr;
  if (mutations.size() == 1) return &mutations.front();
  for (auto it = mutations.rbegin(); it != mutations.rend(); ++it) {
    if (it->operation == DomainOperation::Upsert) return &*it;
  }
  return nullptr;
}

}  // namespace transaction

// ---------------------------------------------------------------- the transaction

namespace {

// Rolls back after a failure: the failure, or the rollback's error when that fails too.
AppError abort_domain_transaction(storage::Transaction& tx, AppError failure) {
  if (auto rolled_back = tx.rollback(); !rolled_back) return std::move(rolled_back).error();
  return failure;
}

}  // namespace

Status CommandBus::run_domain_transaction(const CommandContext& context, transaction::BodyRef body,
                                          transaction::ActivityRef activity, bool record_without_mutations) const {
  {
    // The write lock is taken at the start, so that two writers (also in the other program)
    // queue on the busy timeout instead of failing when a reader turns writer.
    OSTREL_TRY_ASSIGN(storage::Transaction tx, impl_->pool.begin_immediate());
    auto mutations = body(tx.connection(), context);
    if (!mutations) return core::fail(abort_domain_transaction(tx, std::move(mutations).error()));
    if (auto finalized =
            finalize_domain_command(tx.connection(), context, *mutations, activity(), record_without_mutations);
        !finalized) {
      return core::fail(abort_domain_transaction(tx, std::move(finalized).error()));
    }
    OSTREL_TRY(tx.commit());
    announce_committed(*mutations);
  }
  if (!collect_bundle_credentials(false)) {
    detail::log_warning(detail::kTransactionTarget, detail::kCredentialCleanupPending);
  }
  return {};
}

void CommandBus::announce_committed(std::span<const DomainMutation> mutations) const {
  if (mutations.empty()) return;
  for (const HookHandle& hook : impl_->extensions.hooks()) hook->after_commit(mutations);
}

Status CommandBus::finalize_domain_command(core::sqlite::Connection& conn, const CommandContext& context,
                                           std::span<const DomainMutation> mutations,
                                           std::optional<CommandActivity> activity,
                                           bool record_without_mutations) const {
  if (mutations.empty() && !record_without_mutations) return {};
  if (activity) {
    const DomainMutation* created = transaction::resolve_created_entity(context, *activity, mutations);
    std::optional<std::string_view> workspace_id;
    if (activity->workspace_id) {
      workspace_id = *activity->workspace_id;
    } else if (created != nullptr) {
      workspace_id = created->key.workspace_id;
    }
    std::optional<std::string_view> target;
    if (activity->target_id) {
      target = *activity->target_id;
    } else if (created != nullptr) {
      target = created->key.entity_id;
    }
    OSTREL_TRY(impl_->activity_log.record_on(conn, workspace_id, activity->action, target, activity->details));
  }
  if (mutations.empty()) return {};
  OSTREL_TRY(reconcile_bundle_credentials_on(conn));
  for (const HookHandle& hook : impl_->extensions.hooks()) {
    OSTREL_TRY(hook->on_mutations(conn, context, mutations));
  }
  return {};
}

}  // namespace ostrel::bus
