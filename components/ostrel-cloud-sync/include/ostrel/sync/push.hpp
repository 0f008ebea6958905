// The push: one batch of a bound workspace's due intents, completed, screened, fitted to the
// byte budget, leased, sent, and the outcome recorded on every intent of the batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/transport.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync::push {

inline constexpr std::int64_t kDueIntentsPerBatch = 50;
// The sum of the compact JSON sizes of one batch's operations, and the largest single one.
inline constexpr std::size_t kBatchBudgetBytes = 524'288;
inline constexpr std::int64_t kLeaseSeconds = 45;

// The wire operation of one intent; InvalidData for an operation other than exactly
// "upsert" or "delete", a payload that is not JSON, an upsert without payload or with a
// deletion time, a delete with a payload or without one, or an unknown entity type.
SyncResult<PushOperation> build_push_operation(const OutboxEntry& intent);

// False only for a variable (workspace or environment) whose payload "value" is a string
// and which is secret, has a sensitive key or holds the secret-reference marker.
bool variable_payload_is_safe(const PushOperation& operation);

// "push_invalid_response", "push_result_count_mismatch" or "push_missing_operation_result"
// for a reply that does not answer exactly the operations sent; none when usable.
std::optional<std::string_view> validate_push_response(const std::vector<OutboxEntry>& sent,
                                                       const PushResponse& response);

// The number of bytes of the operation's compact JSON, as it stands in the request.
std::size_t operation_size(const PushOperation& operation);

// A push refused for its base version whose conflicting version is this computer's own: the
// service holds exactly the payload the entry `index` sends (`same`), or that entry is a
// create that `sent_unanswered` says was sent before without an answer, and the service holds
// the entity's first version, which only that earlier send can have made (its id is made on
// this computer). None for any other conflict, or a delete.
struct OwnVersion {
  std::size_t index = 0;
  bool same = false;
};
std::optional<OwnVersion> own_version(const std::vector<OutboxEntry>& batch, const PushRequest& request,
                                      const SyncConflictDetails& details,
                                      const std::function<bool(const OutboxEntry&)>& sent_unanswered);

// One batch. False when nothing was due or everything due was skipped; true when intents
// were refused and none sent, or once a reply's results are stored; otherwise the
// recorded failure's error. A conflict with this computer's own version (own_version) is no
// conflict: the entry is confirmed or based on that version, and the batch is due again (true).
SyncResult<bool> push_one_batch(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding);

// The recording halves, for a batch that was leased and sent.
SyncResult<bool> record_push_reply(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding,
                                   const std::vector<OutboxEntry>& batch, const PushResponse& response,
                                   std::optional<std::string_view> check);
SyncError record_push_failure(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding,
                              const std::vector<OutboxEntry>& batch, const TransportError& error);

}  // namespace ostrel::sync::push
