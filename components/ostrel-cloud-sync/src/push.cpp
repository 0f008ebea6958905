// One push batch: selection, materialisation, screening, byte budget, lease, request, reply
// check, and the recording of the outcome on every intent of the batch.
#include "ostrel/sync/push.hpp"

#include <unordered_set>
#include <utility>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/sync/canonical.hpp"

namespace ostrel::sync {

SyncResult<void> transport_account_is_current(SyncTransport& transport, const SyncAccountContext& account) {
  // Compares the generation the transport holds now with the one the pass started under, so work
  // begun for one sign-in is not carried on under another.
  if (transport.account_generation() != account.generation) return sync_fail(SyncError::AccountChanged);
  return {};
}

SyncResult<const bus::CommandBus*> SyncPassContext::command_bus() const {
  // Two cases end in the same error: no provider was set, or the provider failed or gave a null
  // pointer. Callers may therefore dereference the result once the call succeeds.
  auto found = core ? core() : SyncResult<const bus::CommandBus*>(sync_fail(SyncError::CoreApplyFailed));
  if (!found || *found == nullptr) return sync_fail(SyncError::CoreApplyFailed);
  return *found;
}

SyncError SyncPassContext::request_failed(const SyncAccountContext& account, std::string_view cloud_workspace_id,
                                          const TransportError& error) const {
  // The problem is reported only if the error carries one and a recorder is set. The returned
  // error does not depend on that, so a pass without a recorder behaves the same towards its
  // caller.
  if (const auto* problem = error.problem(); problem && record_remote_problem)
    record_remote_problem(account.account_id, cloud_workspace_id, *problem);
  return error.sync_error();
}

namespace push {

namespace {

// An intent may be queued as a mere note that something changed. An upsert then lacks its payload
// and a delete its time, and both must be filled in before build_push_operation, which refuses
// such an intent as invalid data.
bool unmaterialized(const OutboxEntry& intent) {
  return (intent.operation == "upsert" && !intent.canonical_payload_json) ||
         (intent.operation == "delete" && !intent.deleted_at);
}

// The intent completed from the entity's current row; none when it is to be skipped.
SyncResult<std::optional<OutboxEntry>> materialize(SyncPassContext& pass, const OutboxEntry& intent) {
  // Reads the entity as it is now, not as it was when the intent was queued, so several edits
  // before a push travel as their latest state. The parent is set on the key by hand because make
  // takes only type, workspace and id.
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(intent.entity_type));
  core::domain::DomainEntityKey key =
      core::domain::DomainEntityKey::make(to_domain(type), intent.local_workspace_id, intent.entity_id);
  key.parent_entity_id = intent.parent_entity_id;
  OSTREL_TRY_ASSIGN(auto core, pass.command_bus());
  auto snapshot = core->read_domain_snapshot(key);
  if (!snapshot) return sync_fail(SyncError::CoreApplyFailed);
  return pass.repository.materialize_outbox_entry(intent, std::move(*snapshot), pass.clock.now());
}

SyncResult<void> refuse(SyncPassContext& pass, const OutboxEntry& intent, std::string_view code) {
  // Marks one intent as not retryable, so the caller can go on with the rest of the due list
  // instead of failing the batch.
  return pass.repository.mark_not_sent({intent}, code, /*retryable=*/false, pass.clock.now());
}

SyncResult<void> wake_after(SyncPassContext& pass, SyncResult<void> step) {
  // The store call is an argument and so has finished before this runs. The scheduler is woken
  // only after a successful write and finds the new retry state when it looks; a failed write is
  // passed on without a wake.
  if (step && pass.wake_retry_scheduler) pass.wake_retry_scheduler();
  return step;
}

// Steps of a classified server problem, already logged; the answer is its error.
SyncError record_problem(SyncPassContext& pass, const std::vector<OutboxEntry>& batch, const RemoteSyncProblem& problem,
                         core::time::Instant now) {
  using K = RemoteProblemKind;
  const SyncRepository& repo = pass.repository;
  const SyncError answer = problem.sync_error();
  SyncResult<void> step;
  switch (problem.kind) {
    case K::Unauthorized:
      step = wake_after(pass, repo.mark_not_sent(batch, sync_error_code(answer), true, now));
      break;
    case K::ProtocolIncompatible:
      step = wake_after(pass, repo.mark_not_sent(batch, "protocol_version_unsupported", true, now));
      break;
    // The operation id is optional here: with it the store can tell the operation the service
    // named from the others of the batch. The view points into the problem, which outlives the
    // call.
    case K::CompatibilityWaiting: {
      std::optional<std::string_view> operation;
      if (problem.operation_id) operation = *problem.operation_id;
      step = wake_after(pass, repo.mark_batch_compatibility_waiting(batch, problem.code, operation, now));
      break;
    }
    // None of these answers settles what happened to the operations, so the batch is marked
    // uncertain rather than not sent. A conflict that came with its details does not get here;
    // record_push_failure handles it earlier.
    case K::Conflict:
    case K::InvalidResponse:
    case K::OutcomeUnknown:
      step = wake_after(pass, repo.mark_uncertain(batch, now));
      break;
    // If the service names an operation of this batch, that one is recorded as the permanent
    // failure. Without a name, or with one the store does not report as marked, no single culprit
    // is known and the whole batch is released for attention.
    case K::OperationRejected: {
      bool named = false;
      if (problem.operation_id) {
        auto marked = repo.mark_batch_permanent_failure(batch, *problem.operation_id, problem.code, now);
        if (!marked) return marked.error();
        named = *marked;
      }
      if (!named) step = repo.release_batch_for_attention(batch, problem.code, now);
      break;
    }
    // These need attention rather than another timed attempt, so the retry scheduler is not woken.
    case K::RequestRejected:
    case K::NotFound:
    case K::SnapshotRequired:
      step = repo.release_batch_for_attention(batch, problem.code, now);
      break;
    case K::Transient:
      step = wake_after(pass, repo.mark_not_sent(batch, problem.code, true, now));
      break;
  }
  // A failure to store the outcome takes precedence over the server's answer, because the intents
  // then do not reflect it.
  return step ? answer : step.error();
}

// A failure that carries no server problem, by its code.
SyncError record_local_failure(SyncPassContext& pass, const std::vector<OutboxEntry>& batch, SyncError code,
                               core::time::Instant now) {
  const SyncRepository& repo = pass.repository;
  SyncResult<void> step;
  SyncError answer = code;
  switch (code) {
    case SyncError::Unauthorized:
      step = wake_after(pass, repo.mark_not_sent(batch, sync_error_code(code), true, now));
      break;
    case SyncError::ProtocolIncompatible:
      step = wake_after(pass, repo.mark_not_sent(batch, "protocol_version_unsupported", true, now));
      break;
    case SyncError::NotFound:
      step = repo.release_batch_for_attention(batch, "not_found", now);
      break;
    case SyncError::PermanentFailure:
      step = repo.release_batch_for_attention(batch, sync_error_code(code), now);
      break;
    case SyncError::Conflict:
      step = repo.mark_not_sent(batch, "base_version_conflict", true, now);
      break;
    case SyncError::TransportFailed:
      step = wake_after(pass, repo.mark_not_sent(batch, "retryable_transport", true, now));
      break;
    default:
      // Nothing says the request did not arrive: the outcome is unknown.
      step = wake_after(pass, repo.mark_uncertain(batch, now));
      // The caller gets a transport failure whatever the original code was, in line with the
      // uncertain state just stored.
      answer = SyncError::TransportFailed;
      break;
  }
  return step ? answer : step.error();
}

}  // namespace

SyncResult<PushOperation> build_push_operation(const OutboxEntry& intent) {
  const bool upsert = intent.operation == "upsert";
  if (!upsert && intent.operation != "delete") return sync_fail(SyncError::InvalidData);
  std::optional<json::Value> payload;
  if (intent.canonical_payload_json) {
    auto parsed = decode_json_body(*intent.canonical_payload_json);
    if (!parsed) return sync_fail(SyncError::InvalidData);
    payload = std::move(*parsed);
  }
  // The decoded payload must match the operation: present for an upsert, absent for a delete. The
  // next line asks the reverse of the deletion time. An upsert with payload and deletion time
  // passes here as true != true and fails there as true == true.
  if (upsert != payload.has_value()) return sync_fail(SyncError::InvalidData);
  if (upsert == intent.deleted_at.has_value()) return sync_fail(SyncError::InvalidData);
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(intent.entity_type));
  PushOperation op;
  op.operation_id = intent.operation_id;
  op.entity_type = type;
  op.entity_id = intent.entity_id;
  op.parent_entity_id = intent.parent_entity_id;
  op.operation = upsert ? SyncOperation::Upsert : SyncOperation::Delete;
  op.base_version = intent.base_version;
  op.payload_schema_version = intent.payload_schema_version;
  // The version sent can depend on the payload's content, so it replaces the stored one set above.
  // This has to run before the payload is moved into the operation on the next line.
  if (payload) op.payload_schema_version = sent_payload_schema_version(type, intent.payload_schema_version, *payload);
  op.payload = std::move(payload);
  return op;
}

bool variable_payload_is_safe(const PushOperation& op) {
  // Only the two variable types are examined. A delete without a payload, or a value that is not a
  // string, has no text to judge and passes.
  if (op.entity_type != SyncEntityType::WorkspaceVariable &&
      op.entity_type != SyncEntityType::WorkspaceEnvironmentVariable)
    return true;
  if (!op.payload || !op.payload->is_object()) return true;
  const json::Value* value = op.payload->find("value");
  if (value == nullptr || !value->is_string()) return true;
  const json::Value* key = op.payload->find("key");
  const json::Value* secret = op.payload->find("isSecret");
  // A missing or non-string key becomes an empty text and a missing isSecret counts as false, but
  // the value is still judged. An incomplete payload thus does not skip the check.
  const std::string_view key_text = key != nullptr && key->is_string() ? std::string_view(key->as_string()) : "";
  const bool is_secret = secret != nullptr && secret->is_bool() && secret->as_bool();
  return !core::redaction::is_sensitive_workspace_variable(key_text, value->as_string(), is_secret);
}

// Returns no value when the reply fits the batch, else a diagnostic code. The codes are string
// literals, so the view stays valid after the call.
std::optional<std::string_view> validate_push_response(const std::vector<OutboxEntry>& sent,
                                                       const PushResponse& response) {
  if (response.protocol_version != kProtocolVersion || response.current_cursor < 0) return "push_invalid_response";
  if (response.results.size() != sent.size()) return "push_result_count_mismatch";
  std::unordered_set<std::string_view> sent_ids, result_ids;
  for (const auto& e : sent) sent_ids.insert(e.operation_id);
  for (const auto& r : response.results) result_ids.insert(r.operation_id);
  // The count alone would accept a reply that repeats an operation. For A and B sent and A, A
  // returned, two results pass the count, but the set holds one id and is refused. Comparing the
  // sets then catches a foreign id in place of a sent one. Order does not matter.
  if (result_ids.size() != sent.size() || result_ids != sent_ids) return "push_missing_operation_result";
  return std::nullopt;
}

std::size_t operation_size(const PushOperation& operation) {
  if (!operation.payload) return encode_wire(to_json(operation)).size();
  // The payload is counted where it stands, not copied into the operation's value nor
  // written: the operation's text without it has "null" where the payload's text goes (the
  // wire puts the payload's members in another order, which leaves its length as it is).
  PushOperation head;
  // Everything but the payload is copied. A field added to PushOperation that goes on the wire
  // must be added here too, or the size comes out too small for the byte budget.
  head.operation_id = operation.operation_id;
  head.entity_type = operation.entity_type;
  head.entity_id = operation.entity_id;
  head.parent_entity_id = operation.parent_entity_id;
  head.operation = operation.operation;
  head.base_version = operation.base_version;
  head.payload_schema_version = operation.payload_schema_version;
  constexpr std::size_t kNull = std::string_view("null").size();
  // If the head takes 300 bytes with its null and the payload 1000, the result is 300 - 4 + 1000 =
  // 1296.
  return encode_wire(to_json(head)).size() - kNull + json::compact_text_size(*operation.payload);
}

// Tells whether a reported conflict is really this computer's own upsert already held by the
// service. The index in the answer points into the batch, and the flag says whether the payloads
// are equal (true) or only an earlier unanswered create explains it (false).
std::optional<OwnVersion> own_version(const std::vector<OutboxEntry>& batch, const PushRequest& request,
                                      const SyncConflictDetails& details,
                                      const std::function<bool(const OutboxEntry&)>& sent_unanswered) {
  if (details.operation != SyncOperation::Upsert) return std::nullopt;
  // Intent i and operation i belong together, which holds because push_one_batch appends to both
  // lists at once. The payload is taken from the operation, since the intent's copy has been
  // dropped by then. The first intent for the entity decides, and the search ends there.
  for (std::size_t i = 0; i < batch.size() && i < request.operations.size(); ++i) {
    const OutboxEntry& e = batch[i];
    if (e.entity_id != details.entity_id || e.entity_type != as_str(details.entity_type)) continue;
    const PushOperation& op = request.operations[i];
    if (details.payload && op.payload && *details.payload == *op.payload) return OwnVersion{i, true};
    // A create of this computer's (its id is made here) that the service holds as its first
    // version, sent before with no answer: the service's version is that earlier send.
    if (e.base_version == 0 && details.server_version == 1 && sent_unanswered(e)) return OwnVersion{i, false};
    return std::nullopt;
  }
  return std::nullopt;
}

// True means that a batch was settled or an intent was refused, so stored state has moved on.
// False means that nothing was due or that the due intents were skipped without a refusal. A
// failed push comes back as an error after its outcome has been recorded.
SyncResult<bool> push_one_batch(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding) {
  OSTREL_TRY_ASSIGN(auto due, pass.repository.due_outbox(account.account_id, binding.cloud_workspace_id,
                                                         pass.clock.now(), kDueIntentsPerBatch));
  if (due.empty()) return false;

  std::vector<OutboxEntry> batch;
  PushRequest request;
  std::size_t total = 0;
  bool refused = false;
  for (auto& stored : due) {
    if (stored.operation != "upsert" && stored.operation != "delete") return sync_fail(SyncError::InvalidData);
    OutboxEntry intent = std::move(stored);
    if (unmaterialized(intent)) {
      OSTREL_TRY_ASSIGN(auto completed, materialize(pass, intent));
      // Materialisation found nothing to send for this intent. It is passed over without being
      // counted as refused.
      if (!completed) continue;
      intent = std::move(*completed);
    }
    auto op = build_push_operation(intent);
    if (!op) return sync_fail(SyncError::InvalidData);
    // The operation holds the payload from here; what follows reads only the intent's head.
    intent.canonical_payload_json.reset();
    if (!variable_payload_is_safe(*op)) {
      OSTREL_TRY(refuse(pass, intent, "sensitive_variable_payload"));
      refused = true;
      continue;
    }
    const std::size_t size = operation_size(*op);
    // An operation larger than the whole budget would not fit in an empty batch either, so waiting
    // cannot help and it is refused for good. One of exactly the budget's size still goes.
    if (size > kBatchBudgetBytes) {
      // Not held beside SQLite's rewrite of the intent's row, which reads its payload again.
      op->payload.reset();
      OSTREL_TRY(refuse(pass, intent, "payload_too_large"));
      refused = true;
      continue;
    }
    // What does not fit waits, untouched, for the next batch.
    if (!batch.empty() && total + size > kBatchBudgetBytes) break;
    // Only accepted operations count towards the total. With a budget of 100 and sizes 60, 30 and
    // 20, the first two give 90; the third would make 110, so the loop has ended before this line.
    // It stops there rather than trying smaller ones behind, which keeps the due order.
    total += size;
    batch.push_back(std::move(intent));
    request.operations.push_back(std::move(*op));
  }
  // With refusals alone there is no request to make, but the caller still learns that something
  // changed.
  if (batch.empty()) return refused;

  OSTREL_TRY(pass.account_is_current(account));
  // The lease is stored before the request leaves, so a stop in the middle of the push leaves a
  // trace of the attempt. The account is checked before it, to avoid leasing for an account that
  // is gone, and again after it.
  OSTREL_TRY(pass.repository.mark_in_flight(batch, pass.lease_owner, pass.clock.now()));
  // From here a changed account leaves the batch leased until its lease runs out.
  OSTREL_TRY(pass.account_is_current(account));

  auto reply = pass.transport.push(binding.cloud_workspace_id, request);
  // The reply is looked at only if the account is still the same. Otherwise neither success nor
  // failure is recorded for the batch.
  OSTREL_TRY(pass.account_is_current(account));
  if (!reply) {
    if (const auto* conflict = std::get_if<TransportError::RemoteConflict>(&reply.error().value)) {
      // The predicate can answer only yes or no, so a failed store read is carried out through
      // this variable. It is tested before the result of own_version is used, since a read error
      // would otherwise look like an ordinary conflict.
      SyncResult<void> read;
      auto sent_unanswered = [&](const OutboxEntry& e) {
        auto sent = pass.repository.create_sent_unanswered(e);
        if (!sent) read = sync_fail(sent.error());
        return sent && *sent;
      };
      auto own = own_version(batch, request, conflict->details, sent_unanswered);
      OSTREL_TRY(read);
      if (own) {
        OSTREL_TRY(pass.repository.settle_own_version(batch, own->index, conflict->details.server_version, own->same,
                                                      binding, pass.clock.now()));
        return true;
      }
    }
    return sync_fail(record_push_failure(pass, account, binding, batch, reply.error()));
  }
  const auto check = validate_push_response(batch, *reply);
  return record_push_reply(pass, account, binding, batch, *reply, check);
}

SyncResult<bool> record_push_reply(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding,
                                   const std::vector<OutboxEntry>& batch, const PushResponse& response,
                                   std::optional<std::string_view> check) {
  // A reply that failed the check is not used in part: the whole batch becomes uncertain, even
  // where single results looked right. The diagnostic's own failure is ignored, so it cannot hide
  // the invalid reply or prevent the wake that follows.
  if (check) {
    const auto now = pass.clock.now();
    OSTREL_TRY(pass.repository.mark_uncertain(batch, now));
    (void)pass.repository.record_local_diagnostic(account.account_id, binding.cloud_workspace_id, "permanent", *check,
                                                  SyncPhase::Push, now);
    if (pass.wake_retry_scheduler) pass.wake_retry_scheduler();
    return sync_fail(SyncError::InvalidData);
  }
  OSTREL_TRY(pass.repository.apply_push_results(batch, response.results, pass.clock, binding));
  return true;
}

SyncError record_push_failure(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding,
                              const std::vector<OutboxEntry>& batch, const TransportError& error) {
  const auto now = pass.clock.now();
  // A plain failure is handled first because it carries no server problem. The code after it
  // dereferences error.problem() and relies on this early return.
  if (const auto* failure = std::get_if<TransportError::Failure>(&error.value))
    return record_local_failure(pass, batch, failure->code, now);
  if (pass.record_remote_problem)
    pass.record_remote_problem(account.account_id, binding.cloud_workspace_id, *error.problem());
  if (const auto* conflict = std::get_if<TransportError::RemoteConflict>(&error.value)) {
    // The batch is put back as retryable before the conflict is stored, and the scheduler is woken
    // only once both writes have succeeded. If either fails, its storage error is returned in
    // place of Conflict.
    if (auto retry = pass.repository.mark_not_sent(batch, "base_version_conflict", true, now); !retry)
      return retry.error();
    if (auto stored = pass.repository.record_push_conflict(binding, conflict->details, now); !stored)
      return stored.error();
    if (pass.wake_retry_scheduler) pass.wake_retry_scheduler();
    return SyncError::Conflict;
  }
  return record_problem(pass, batch, *error.problem(), now);
}

}  // namespace push
}  // namespace ostrel::sync
