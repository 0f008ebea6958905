// What the sync commands return to the interface (status and diagnostics of a binding) and
// how two sync enums are read from command arguments. Compact JSON, keys in declared
// order, every key written (null for absent values), walked from each record's description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/records.hpp"

namespace ostrel::sync {

// A remote record the workspace holds back because this build cannot take it, with the
// reason: "entity_type_unknown" (a kind this build does not know), "payload_unsupported" (a
// newer payload schema or an unknown subtype value), "payload_invalid" (the change does not
// decode; the pull stops before it) or "parent_missing" (retained, not applied, its parent
// known neither locally nor remotely), "apply_failed" (the engines refused it) or
// "too_large". Its name (or key) is the cloud's, from the change when it was read, else from
// the version before it or this computer's row; for "apply_failed", the live record of this
// computer of the same kind whose unique name it would take, if one does.
struct HeldRemoteEntity {
#define OSTREL_ENTITY_MEMBERS held
#include "ostrel/core/entities/sync_change.def"
  friend bool operator==(const HeldRemoteEntity&, const HeldRemoteEntity&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION held, HeldRemoteEntity, "HeldRemoteEntity", core::record::Forms::Write
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const HeldRemoteEntity& h);

// How many named rows of each reason a held list carries at most.
inline constexpr std::int64_t kHeldNamedPerReason = 20;

// The held records of a binding: at most kHeldNamedPerReason named rows of each reason, and
// how many are held in all (the named rows and those beyond them).
struct HeldRemoteEntities {
#define OSTREL_ENTITY_MEMBERS held_list
#include "ostrel/core/entities/sync_binding.def"
  friend bool operator==(const HeldRemoteEntities&, const HeldRemoteEntities&) = default;
};

// A request of the workspace whose body secrets a pull left empty rather than put into an
// entry this computer could not tell for certain: its name as stored and the places. Or, under
// a key of its own in place of the request id (secret_notices::kept_blank_key), a text of a
// record that a pull wrote with a secret still blanked, its value held by the computer that
// sent it: the record's name and the text.
struct SyncSecretNotice {
#define OSTREL_ENTITY_MEMBERS secret_notice
#include "ostrel/core/entities/sync_binding.def"
  friend bool operator==(const SyncSecretNotice&, const SyncSecretNotice&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION secret_notice, SyncSecretNotice, "SyncSecretNotice", core::record::Forms::Write
#include "ostrel/core/entities/sync_binding.def"
json::Value to_json(const SyncSecretNotice& n);

struct SyncStatus {
#define OSTREL_ENTITY_MEMBERS status
#include "ostrel/core/entities/sync_binding.def"
};
#define OSTREL_ENTITY_DESCRIPTION status, SyncStatus, "SyncStatus", core::record::Forms::Write
#include "ostrel/core/entities/sync_binding.def"
json::Value to_json(const SyncStatus& s);

struct SyncDiagnostics {
#define OSTREL_ENTITY_MEMBERS diagnostics
#include "ostrel/core/entities/sync_binding.def"
};
#define OSTREL_ENTITY_DESCRIPTION diagnostics, SyncDiagnostics, "SyncDiagnostics", core::record::Forms::Write
#include "ostrel/core/entities/sync_binding.def"
json::Value to_json(const SyncDiagnostics& d);
// The diagnostics command's body: the record, or the text null when there is none.
std::string diagnostics_body(const std::optional<SyncDiagnostics>& d);

enum class DownloadDecision : std::uint8_t { Cancel, DownloadToNewWorkspace };

// "cancel" or "downloadToNewWorkspace", as a string or a one-key object whose value is
// null; other names fail with the unknown-variant message, other types with invalid type.
json::ReadStatus read_download_decision(const json::Value& v, DownloadDecision& out);

// A command argument naming an entity kind: a string holding a wire name; another string
// fails with "unsupported sync entity type", another type with the invalid-type message.
json::ReadStatus read_entity_type_argument(const json::Value& v, SyncEntityType& out);

}  // namespace ostrel::sync
