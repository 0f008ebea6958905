/*
 * Converts between local domain snapshots and the sync protocol, in both directions. Outgoing, a
 * snapshot yields its key, protocol parent and JSON payload, with secret values left out or
 * blanked, and these are gathered into an intent holding canonical text. Incoming, a remote change
 * or snapshot item has its envelope and parent checked, its payload read into a typed record, and
 * the result placed in an apply page holding that single item. Both directions take the parent
 * rule from the entity descriptor, so what one side writes the other accepts. Nothing is kept
 * between calls; only the parent lookup touches the database.
 */
#include "ostrel/sync/canonical.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/sync/payload.hpp"
#include "page_lists.hpp"

namespace ostrel::sync {

namespace dom = core::domain;
using dom::DomainEntityKey;
using dom::DomainEntityType;
using json::Value;

// ---------------------------------------------------------------- parents

SyncResult<std::optional<std::string>> canonical_parent(SyncEntityType type, std::string_view workspace_id,
                                                        std::optional<std::string_view> raw_parent) {
  // Works out the parent to send. A raw parent is ignored unless the rule is ParentColumn: None
  // gives an empty parent and Workspace gives the workspace id. With ParentColumn a missing or
  // blank value is an error, not an empty parent.
  switch (descriptor(type).parent_rule) {
    case SyncParentRule::None:
      return std::optional<std::string>();
    case SyncParentRule::Workspace:
      return std::optional<std::string>(std::string(workspace_id));
    case SyncParentRule::ParentColumn:
      if (!raw_parent || core::text::is_blank(*raw_parent)) return sync_fail(SyncError::InvalidData);
      return std::optional<std::string>(std::string(*raw_parent));
  }
  return sync_fail(SyncError::InvalidData);
}

// Goes to the database only when the type takes its parent from a column and the key does not
// carry one, such as a key made from an id alone. In all other cases the key is enough.
SyncResult<std::optional<std::string>> protocol_parent(core::sqlite::Connection& conn, const DomainEntityKey& key) {
  const auto& row = entity_registry::sync_entity_descriptor_for_domain(key.entity_type);
  if (row.parent_rule == SyncParentRule::ParentColumn && !key.parent_entity_id) {
    // Without a workspace column the lookup could not be limited to the key's workspace, so it is
    // refused.
    if (row.workspace_column.empty()) return sync_fail(SyncError::InvalidData);
    // Built from registry constants only.
    std::string sql = "SELECT ";
    sql += row.parent_sql;
    sql += " AS parent_id FROM ";
    sql += row.local_table;
    sql += " WHERE id = ?1 AND ";
    sql += row.workspace_column;
    sql += " = ?2";
    // The ids are bound as values; only table and column text is joined into the statement.
    auto found = conn.query_one(sql, {core::sqlite::Param(key.entity_id), core::sqlite::Param(key.workspace_id)});
    if (!found) return sync_fail(storage_failed(found.error()));
    // A row that is not there is a storage error, while a row with a blank parent becomes
    // InvalidData in canonical_parent.
    if (!*found) return sync_fail(SyncError::StorageFailed);
    auto parent = (*found)->text("parent_id");
    if (!parent) return sync_fail(storage_failed(parent.error()));
    return canonical_parent(row.entity_type, key.workspace_id, std::string_view(*parent));
  }
  std::optional<std::string_view> raw;
  if (key.parent_entity_id) raw = *key.parent_entity_id;
  return canonical_parent(row.entity_type, key.workspace_id, raw);
}

// The incoming counterpart of canonical_parent: a wrong parent is refused, not replaced. Under the
// Workspace rule, a parent "w2" for workspace "w1" fails, and under None the mere presence of a
// parent fails.
SyncResult<void> validate_parent(std::string_view workspace_id, SyncEntityType type, std::string_view entity_id,
                                 const std::optional<std::string>& parent) {
  bool ok = false;
  switch (descriptor(type).parent_rule) {
    case SyncParentRule::None:
      ok = !parent.has_value();
      break;
    case SyncParentRule::Workspace:
      ok = parent && *parent == workspace_id;
      break;
    case SyncParentRule::ParentColumn:
      ok = parent && !core::text::is_blank(*parent);
      break;
  }
  // A workspace is its own root, so its entity id must be the workspace id whatever the parent
  // rule said.
  if (type == SyncEntityType::Workspace && entity_id != workspace_id) ok = false;
  if (!ok) return sync_fail(SyncError::InvalidData);
  return {};
}

// ---------------------------------------------------------------- local snapshot to payload

namespace {

// Serves workspace and environment variables alike. The payload ends up either secret without a
// value or plain with one, which is the pair variable_value accepts on the way in.
template <class Snapshot>
SyncResult<VariablePayload> variable_payload(const Snapshot& s) {
  using Kind = dom::SnapshotVariableValue::Kind;
  VariablePayload p{.key = s.key,
                    .is_enabled = s.is_enabled,
                    .description = s.description,
                    .sort_order = s.sort_order,
                    .created_at = s.created_at,
                    .updated_at = s.updated_at};
  const bool plain = s.value.kind == Kind::Plain;
  if (s.is_secret) {
    // A variable marked secret must not hold a plain value; failing here keeps that value from
    // being sent.
    if (plain) return sync_fail(SyncError::InvalidData);
    p.is_secret = true;
  } else if (core::redaction::is_sensitive_workspace_variable(s.key, plain ? s.value.value : std::string(), false)) {
    // The variable is not marked secret, but its key or value looks sensitive. It goes out as
    // secret and p.value stays unset, so the text itself is not sent.
    p.is_secret = true;
  } else {
    // A variable that is not secret needs a plain value, since there would be nothing to send
    // otherwise.
    if (!plain) return sync_fail(SyncError::InvalidData);
    p.value = s.value.value;
  }
  return p;
}

}  // namespace

// Gives the identity under which a snapshot is synced. Child types also get their parent here, so
// canonical_parent needs no database lookup for them.
DomainEntityKey snapshot_key(const dom::DomainSnapshot& snapshot) {
  return std::visit(
      [](const auto& s) -> DomainEntityKey {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, dom::TombstoneSnapshot>) {
          return s.key;
        } else if constexpr (std::is_same_v<S, dom::WorkspaceSnapshot>) {
          // The id is used twice because validate_parent requires a workspace's entity id and
          // workspace id to be equal.
          return DomainEntityKey::make(DomainEntityType::Workspace, s.id, s.id);
        } else if constexpr (std::is_same_v<S, dom::ConnectionSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::Connection, s.workspace_id, s.id);
        } else if constexpr (std::is_same_v<S, dom::WorkspaceVariableSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::WorkspaceVariable, s.workspace_id, s.id);
        } else if constexpr (std::is_same_v<S, dom::WorkspaceEnvironmentSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::WorkspaceEnvironment, s.workspace_id, s.id);
        } else if constexpr (std::is_same_v<S, dom::WorkspaceEnvironmentVariableSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::WorkspaceEnvironmentVariable, s.workspace_id, s.id)
              .with_parent_entity_id(s.environment_id);
        } else if constexpr (std::is_same_v<S, dom::ApiCollectionSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::ApiCollection, s.workspace_id, s.id);
        } else if constexpr (std::is_same_v<S, dom::ApiFolderSnapshot>) {
          // A folder inside folder f1 has parent f1; one at the top of collection c1 has no parent
          // folder and falls back to c1. Requests follow the same rule, and parent_matches_api
          // checks it on incoming changes.
          return DomainEntityKey::make(DomainEntityType::ApiFolder, s.workspace_id, s.id)
              .with_parent_entity_id(s.parent_folder_id.value_or(s.collection_id));
        } else if constexpr (std::is_same_v<S, dom::ApiRequestSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::ApiRequest, s.workspace_id, s.id)
              .with_parent_entity_id(s.parent_folder_id.value_or(s.collection_id));
        } else if constexpr (std::is_same_v<S, dom::SshTaskSnapshot>) {
          return DomainEntityKey::make(DomainEntityType::SshTask, s.workspace_id, s.id);
        } else {
          // Makes a newly added snapshot type fail to compile here instead of being treated as a
          // task step.
          static_assert(std::is_same_v<S, dom::SshTaskStepSnapshot>);
          return DomainEntityKey::make(DomainEntityType::SshTaskStep, s.workspace_id, s.id)
              .with_parent_entity_id(s.task_id);
        }
      },
      snapshot);
}

namespace {

// A snapshot's member for a payload: moved out of a snapshot that is given up (large texts
// such as a request body are not copied), copied from one that is kept.
template <class Ref, class T>
decltype(auto) taken(T& member) {
  // Ref is the type of the visited snapshot reference, not of the member. Returning a reference
  // moves nothing by itself; the text leaves the snapshot only when the payload is built from it.
  if constexpr (std::is_rvalue_reference_v<Ref>) {
    return std::move(member);
  } else {
    return std::as_const(member);
  }
}

// A step's configuration by the one secret rule, as a JSON body is (what a bundle blanks of it:
// the secret forms of its texts, such as a password set in a command); the value itself when
// nothing is blanked.
Value blanked_step_config(const Value& config) {
  namespace secrets = http::domain::secrets;
  const std::string text = json::to_string(config);
  std::string blanked = secrets::snapshot_text_body(text);
  // Unchanged text means there was nothing to blank, so the value is returned without parsing it a
  // second time.
  if (blanked == text) return config;
  auto parsed = json::parse(blanked);
  // If blanking has left text that is no longer JSON, the whole configuration is replaced by the
  // marker instead of falling back to the original with its secrets.
  return parsed ? std::move(*parsed) : Value(std::string(secrets::kMarker));
}

// One body for both kept and given-up snapshots: forwarding into std::visit makes s an rvalue
// reference only when the caller handed the snapshot over, and taken() acts on that. A payload
// error is returned as an error, distinct from the empty optional of a tombstone.
template <class Snapshot>
SyncResult<std::optional<Value>> payload_of(Snapshot&& snapshot) {
  namespace secrets = http::domain::secrets;
  return std::visit(
      [](auto&& s) -> SyncResult<std::optional<Value>> {
        using S = std::decay_t<decltype(s)>;
        using Ref = decltype(s);
        if constexpr (std::is_same_v<S, dom::TombstoneSnapshot>) {
          // A deletion has no payload; the empty optional tells intent_of to leave the payload
          // text unset.
          return std::optional<Value>();
        } else if constexpr (std::is_same_v<S, dom::WorkspaceSnapshot>) {
          return to_json(
              WorkspacePayload{s.name, s.environment_type, s.mcp_policy, s.created_at, s.updated_at, std::nullopt});
        } else if constexpr (std::is_same_v<S, dom::ConnectionSnapshot>) {
          return to_json(ConnectionPayload{s.id, s.workspace_id, s.connection_type, s.name, s.host, s.port, s.config,
                                           s.created_at, s.updated_at});
        } else if constexpr (std::is_same_v<S, dom::WorkspaceVariableSnapshot> ||
                             std::is_same_v<S, dom::WorkspaceEnvironmentVariableSnapshot>) {
          auto p = variable_payload(s);
          if (!p) return sync_fail(p.error());
          return to_json(*p);
        } else if constexpr (std::is_same_v<S, dom::WorkspaceEnvironmentSnapshot>) {
          return to_json(EnvironmentPayload{s.name, s.sort_order, s.created_at, s.updated_at, std::nullopt});
        } else if constexpr (std::is_same_v<S, dom::ApiCollectionSnapshot>) {
          // The description by the one secret rule (a bundle blanks it on its own and names what).
          return to_json(
              ApiCollectionPayload{s.name, secrets::snapshot_description(s.description), s.created_at, s.updated_at});
        } else if constexpr (std::is_same_v<S, dom::ApiFolderSnapshot>) {
          return to_json(
              ApiFolderPayload{s.collection_id, s.parent_folder_id, s.name, s.sort_order, s.created_at, s.updated_at});
        } else if constexpr (std::is_same_v<S, dom::ApiRequestSnapshot>) {
          // Checked before s.body can be moved out below, since the view points into it. A
          // multipart body whose definition does not parse fails here instead of being sent.
          if (s.body_kind == "multipart-form-data") {
            std::optional<std::string_view> body;
            if (s.body) body = *s.body;
            if (!core::models::parse_multipart_definition(body)) return sync_fail(SyncError::InvalidData);
          }
          return to_json(ApiRequestPayload{s.collection_id, s.parent_folder_id, s.name, s.sort_order, s.auth_json,
                                           s.method, s.url, s.headers, s.query, taken<Ref>(s.body), s.body_kind,
                                           secrets::snapshot_settings_json(s.settings_json),
                                           taken<Ref>(s.pre_request_script), taken<Ref>(s.post_response_script),
                                           s.script_schema_version, s.created_at, s.updated_at});
        } else if constexpr (std::is_same_v<S, dom::SshTaskSnapshot>) {
          // The description as a collection's goes.
          auto description = secrets::snapshot_description(std::optional<std::string>(taken<Ref>(s.description)));
          return to_json(SshTaskPayload{s.name, std::move(*description), s.sort_order, s.created_at, s.updated_at});
        } else {
          static_assert(std::is_same_v<S, dom::SshTaskStepSnapshot>);
          return to_json(SshTaskStepPayload{s.task_id, s.name, s.step_type, s.position, s.enabled, s.config_version,
                                            blanked_step_config(s.config_json), s.created_at, s.updated_at});
        }
      },
      std::forward<Snapshot>(snapshot));
}

// Everything but the payload is read first, because payload_of may move texts out of the snapshot.
// Keep new reads of the snapshot above that call.
template <class Snapshot>
SyncResult<CanonicalSnapshotIntent> intent_of(Snapshot&& snapshot) {
  CanonicalSnapshotIntent intent;
  intent.key = snapshot_key(snapshot);
  intent.entity_type = from_domain(intent.key.entity_type);
  std::optional<std::string_view> raw;
  if (intent.key.parent_entity_id) raw = *intent.key.parent_entity_id;
  OSTREL_TRY_ASSIGN(intent.protocol_parent, canonical_parent(intent.entity_type, intent.key.workspace_id, raw));
  std::visit(
      [&](const auto& s) {
        intent.revision = s.revision;
        // Only a tombstone marks the intent as deleted. Its payload text stays unset, so an intent
        // has either a deletion time or a payload, not both.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, dom::TombstoneSnapshot>) {
          intent.deleted_at = s.deleted_at;
          intent.deleted = true;
        }
      },
      snapshot);
  // The last use of the snapshot: after this it may have been emptied.
  OSTREL_TRY_ASSIGN(auto payload, payload_of(std::forward<Snapshot>(snapshot)));
  if (payload) intent.canonical_payload_json = canonical_text(*payload);
  return intent;
}

}  // namespace

SyncResult<std::optional<Value>> canonical_payload(const dom::DomainSnapshot& snapshot) { return payload_of(snapshot); }

// Uses up the snapshot: request bodies, scripts and task descriptions are moved out, so the caller
// must not read it afterwards. The overload above copies them and leaves the snapshot whole.
SyncResult<std::optional<Value>> canonical_payload(dom::DomainSnapshot&& snapshot) {
  return payload_of(std::move(snapshot));
}

// Chooses the schema version to send. The stored one is kept unless the payload holds blanked text
// that an earlier release could not restore; then it is raised to the version beyond that release,
// so that it does not take the change. Only requests, collections, tasks and task steps are
// examined.
std::int64_t sent_payload_schema_version(SyncEntityType type, std::int64_t stored, const Value& payload) {
  namespace secrets = http::domain::secrets;
  // That release takes back nothing of a text (it stores a mark there as its value).
  auto text_kept = [&](std::string_view key) {
    // A text that is missing or not a string has nothing to restore, so it counts as kept.
    const Value* text = payload.find(key);
    return text == nullptr || !text->is_string() || secrets::earlier_release_takes_back_text(text->as_string());
  };
  bool kept = true;
  if (type == SyncEntityType::ApiRequest) {
    // A request is tested as a whole and then once more for its settings text; failing either
    // raises the version.
    kept = secrets::earlier_release_takes_back(payload) &&
           text_kept(core::record::key_of(&ApiRequestPayload::settings_json));
  } else if (type == SyncEntityType::ApiCollection) {
    kept = text_kept(core::record::key_of(&ApiCollectionPayload::description));
  } else if (type == SyncEntityType::SshTask) {
    kept = text_kept(core::record::key_of(&SshTaskPayload::description));
  } else if (type == SyncEntityType::SshTaskStep) {
    const Value* config = payload.find(core::record::key_of(&SshTaskStepPayload::config_json));
    // The configuration is a JSON value, so it is tested in its serialised form.
    kept = config == nullptr || secrets::earlier_release_takes_back_text(json::to_string(*config));
  }
  // Taking the larger of the two means a stored version already above the constant is never
  // lowered.
  return kept ? stored : std::max(stored, kPayloadSchemaVersionBeyondEarlierKeyWords);
}

SyncResult<CanonicalSnapshotIntent> canonical_snapshot_intent(const dom::DomainSnapshot& snapshot) {
  return intent_of(snapshot);
}

SyncResult<CanonicalSnapshotIntent> canonical_snapshot_intent(dom::DomainSnapshot&& snapshot) {
  return intent_of(std::move(snapshot));
}

// ---------------------------------------------------------------- remote change to apply page

namespace {

// Declared ahead because upsert_page calls it before its definition further down.
template <class Upsert>
void place(dom::ExternalApplyPage& page, SyncEntityType type, dom::ExternalApply<Upsert> item);

// Turns every mismatch between the JSON and the record into InvalidData, so callers go on only
// with a fully read record.
template <class T>
SyncResult<T> read_payload(const Value& payload) {
  T record{};
  if (!json::read(payload, record)) return sync_fail(SyncError::InvalidData);
  return record;
}

// An RFC 3339 date-time with "T" (or "t") between date and time and a zone.
bool is_rfc3339_with_t(std::string_view text) {
  // The date part fills indexes 0 to 9, so the separator sits at index 10, and the size test makes
  // that index valid. A space there is refused before the parser sees the text.
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return false;
  return core::time::parse_rfc3339(text).has_value();
}

// The reverse of variable_payload. A secret arrives without its value, so the local value is kept;
// a secret with a value, or a plain variable without one, is refused. An empty string still counts
// as a value and is set.
SyncResult<dom::ExternalVariableValue> variable_value(const VariablePayload& p) {
  if (p.is_secret) {
    if (p.value) return sync_fail(SyncError::InvalidData);
    return dom::ExternalVariableValue::preserve_local();
  }
  if (!p.value) return sync_fail(SyncError::InvalidData);
  return dom::ExternalVariableValue::set(*p.value);
}

// The envelope must name the nearest container. With parent folder f1 in collection c1 it has to
// be f1; with no parent folder it has to be c1.
bool parent_matches_api(const std::optional<std::string>& envelope_parent,
                        const std::optional<std::string>& parent_folder_id, const std::string& collection_id) {
  return envelope_parent && *envelope_parent == parent_folder_id.value_or(collection_id);
}

template <class Upsert>
dom::ExternalApplyPage upsert_page(SyncEntityType type, Upsert upsert) {
  dom::ExternalApplyPage page;
  place(page, type, dom::ExternalApply<Upsert>{std::move(upsert)});
  return page;
}

// Expects a change that parse_remote_change_as has already checked: the payload is dereferenced
// without a test, and the envelope's parent is known to suit the type. Each case then compares
// what the payload repeats of the envelope before building the upsert.
SyncResult<dom::ExternalApplyPage> upsert_of(std::string_view workspace_id, SyncEntityType type,
                                             const RemoteChange& change) {
  // The texts read from the payload move into the upsert: a large one is not copied again.
  const Value& payload = *change.payload;
  const std::string ws(workspace_id);
  const std::string& id = change.entity_id;
  switch (type) {
    case SyncEntityType::Workspace: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<WorkspacePayload>(payload));
      // An upsert describes a live entity, so a deletion time inside its payload contradicts the
      // operation.
      if (p.deleted_at) return sync_fail(SyncError::InvalidData);
      return upsert_page(type, dom::ExternalWorkspaceUpsert{id, std::move(p.name), std::move(p.environment_type),
                                                            std::move(p.mcp_policy), std::move(p.created_at),
                                                            std::move(p.updated_at)});
    }
    case SyncEntityType::Connection: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<ConnectionPayload>(payload));
      // A connection's payload repeats its own id and workspace; both must agree with the
      // envelope, or the change could write to a different row than the one it names.
      if (p.id != id || p.workspace_id != workspace_id) return sync_fail(SyncError::InvalidData);
      return upsert_page(type, dom::ExternalConnectionUpsert{id, ws, std::move(p.connection_type), std::move(p.name),
                                                             std::move(p.host), p.port, std::move(p.config),
                                                             std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::WorkspaceVariable: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<VariablePayload>(payload));
      if (p.deleted_at) return sync_fail(SyncError::InvalidData);
      OSTREL_TRY_ASSIGN(auto value, variable_value(p));
      return upsert_page(type, dom::ExternalWorkspaceVariableUpsert{
                                   id, ws, std::move(p.key), value, p.is_secret, p.is_enabled, std::move(p.description),
                                   p.sort_order, std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::WorkspaceEnvironment: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<EnvironmentPayload>(payload));
      if (p.deleted_at) return sync_fail(SyncError::InvalidData);
      return upsert_page(type,
                         dom::ExternalWorkspaceEnvironmentUpsert{id, ws, std::move(p.name), p.sort_order,
                                                                 std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::WorkspaceEnvironmentVariable: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<VariablePayload>(payload));
      if (p.deleted_at) return sync_fail(SyncError::InvalidData);
      OSTREL_TRY_ASSIGN(auto value, variable_value(p));
      // The payload does not name its environment, so the envelope is the only source of it.
      // Dereferencing the parent relies on validate_parent having required one.
      return upsert_page(type,
                         dom::ExternalWorkspaceEnvironmentVariableUpsert{
                             id, ws, *change.parent_entity_id, std::move(p.key), value, p.is_secret, p.is_enabled,
                             std::move(p.description), p.sort_order, std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::ApiCollection: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<ApiCollectionPayload>(payload));
      return upsert_page(type, dom::ExternalApiCollectionUpsert{id, ws, std::move(p.name), std::move(p.description),
                                                                std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::ApiFolder: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<ApiFolderPayload>(payload));
      // The folder's place is stated in the envelope and in the payload; a change where the two
      // differ is refused instead of trusting one of them.
      if (!parent_matches_api(change.parent_entity_id, p.parent_folder_id, p.collection_id))
        return sync_fail(SyncError::InvalidData);
      return upsert_page(type, dom::ExternalApiFolderUpsert{
                                   id, ws, std::move(p.collection_id), std::move(p.parent_folder_id), std::move(p.name),
                                   p.sort_order, std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::ApiRequest: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<ApiRequestPayload>(payload));
      if (!parent_matches_api(change.parent_entity_id, p.parent_folder_id, p.collection_id))
        return sync_fail(SyncError::InvalidData);
      return upsert_page(
          type, dom::ExternalApiRequestUpsert{
                    id, ws, std::move(p.collection_id), std::move(p.parent_folder_id), std::move(p.name), p.sort_order,
                    std::move(p.auth_json), std::move(p.method), std::move(p.url), std::move(p.headers),
                    std::move(p.query), std::move(p.body), std::move(p.body_kind), std::move(p.settings_json),
                    std::move(p.pre_request_script), std::move(p.post_response_script), p.script_schema_version,
                    std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::SshTask: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<SshTaskPayload>(payload));
      return upsert_page(type,
                         dom::ExternalSshTaskUpsert{id, ws, std::move(p.name), std::move(p.description), p.sort_order,
                                                    std::move(p.created_at), std::move(p.updated_at)});
    }
    case SyncEntityType::SshTaskStep: {
      OSTREL_TRY_ASSIGN(auto p, read_payload<SshTaskStepPayload>(payload));
      // A step names its task in the payload too, and the envelope must give the same one.
      if (!change.parent_entity_id || *change.parent_entity_id != p.task_id) return sync_fail(SyncError::InvalidData);
      return upsert_page(
          type, dom::ExternalSshTaskStepUpsert{id, ws, std::move(p.task_id), std::move(p.name), std::move(p.step_type),
                                               p.position, p.enabled, p.config_version, std::move(p.config_json),
                                               std::move(p.created_at), std::move(p.updated_at)});
    }
  }
  return sync_fail(SyncError::InvalidData);
}

template <class Upsert>
void place(dom::ExternalApplyPage& page, SyncEntityType type, dom::ExternalApply<Upsert> item) {
  // The lambda is compiled for each list type, and the constexpr test drops the push for lists of
  // another item type. If type and Upsert do not belong together the code still compiles but the
  // page stays empty, so each case in upsert_of must pair them correctly.
  detail::with_list_of(page, type, [&](auto& list) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(list)>::value_type, dom::ExternalApply<Upsert>>)
      list.push_back(std::move(item));
  });
}

}  // namespace

// Needs no type test as place() does, since every list's item can be built from a delete. Only the
// list chosen by type receives it.
dom::ExternalApplyPage delete_page(SyncEntityType type, dom::ExternalDelete remove) {
  dom::ExternalApplyPage page;
  detail::with_list_of(page, type, [&](auto& list) {
    using Item = typename std::decay_t<decltype(list)>::value_type;
    list.push_back(Item{std::move(remove)});
  });
  return page;
}

SyncResult<dom::ExternalApplyPage> parse_remote_change(std::string_view workspace_id, const RemoteChange& change) {
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(change.entity_type));
  return parse_remote_change_as(workspace_id, type, change);
}

// Checks run from the envelope inwards: id and versions, then parent, then the fields the
// operation allows, and last the payload. upsert_of depends on that order.
SyncResult<dom::ExternalApplyPage> parse_remote_change_as(std::string_view workspace_id, SyncEntityType type,
                                                          const RemoteChange& change) {
  if (core::text::is_blank(change.entity_id) || change.server_version < 1 || change.payload_schema_version < 1)
    return sync_fail(SyncError::InvalidData);
  OSTREL_TRY(validate_parent(workspace_id, type, change.entity_id, change.parent_entity_id));
  if (change.operation == SyncOperation::Delete) {
    // A delete carries a deletion time and no payload. The time is checked for its form because it
    // goes into the page as text.
    if (change.payload || !change.deleted_at || !is_rfc3339_with_t(*change.deleted_at))
      return sync_fail(SyncError::InvalidData);
    return delete_page(type, dom::ExternalDelete{change.key(workspace_id, to_domain(type)), *change.deleted_at});
  }
  // Both ends of the range are allowed: if a type's versions run from 2 to 3, then 2 and 3 pass
  // while 1 and 4 are refused. An upsert must have a payload and no deletion time.
  if (change.payload_schema_version < payload_schema_version(type) ||
      change.payload_schema_version > newest_payload_schema_version(type) || change.deleted_at || !change.payload)
    return sync_fail(SyncError::InvalidData);
  return upsert_of(workspace_id, type, change);
}

// Turns the item into a change, so that snapshot data passes the same checks as a pulled change.
SyncResult<dom::ExternalApplyPage> parse_snapshot_item(std::string_view workspace_id, const SnapshotItem& item) {
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(item.entity_type));
  RemoteChange change = item.as_change();
  // A fixed id stands in for the operation, as the item describes a state and not one single
  // operation.
  change.operation_id = "snapshot";
  return parse_remote_change_as(workspace_id, type, change);
}

// An item of another type gives an empty optional, so callers may pass any item. A workspace item
// is parsed in full, so a malformed one is an error and not a missing name.
SyncResult<std::optional<std::string>> snapshot_workspace_name(std::string_view workspace_id,
                                                               const SnapshotItem& item) {
  if (item.entity_type != "workspace") return std::optional<std::string>();
  OSTREL_TRY_ASSIGN(auto page, parse_snapshot_item(workspace_id, item));
  // A delete also parses into a workspace entry but has no name to read, hence the test before
  // upsert() is dereferenced.
  if (page.workspaces.empty() || !page.workspaces.front().is_upsert()) return sync_fail(SyncError::InvalidData);
  return std::optional<std::string>(page.workspaces.front().upsert()->name);
}

}  // namespace ostrel::sync
