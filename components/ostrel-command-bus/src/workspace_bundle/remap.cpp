/*
 * Turns a parsed bundle into an import plan in two phases. register_all first gives each record id
 * a fresh id and notes its kind; only then are records written as JSON, stamped, their references
 * replaced through that map, and read back as upserts for the plan's page. Saved SQL and flows
 * skip the page and go to lists of their own. The map has to be complete before the second phase,
 * since a record may refer to one that stands later in the bundle. A failure returns at once and
 * drops the partly built plan.
 */
#include "workspace_bundle/remap.hpp"
#include "bus_names.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/id.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::workspace_bundle::remap {
namespace {

namespace json = core::json;
namespace domain = core::domain;
using namespace id_kind;

AppError refusal(std::string_view word) { return AppError::validation(std::string(word)); }

// ---------------------------------------------------------------- ids

core::Status register_id(IdMap& ids, const std::string& old_id, std::string_view kind) {
  // An unusable id shares the refusal word of a repeated one. An id of 128 bytes passes, one of
  // 129 does not.
  if (old_id.size() > kMaxIdBytes || core::text::is_blank(old_id)) return fail(refusal(kDuplicateId));
  // try_emplace leaves an existing entry alone and reports false, which is how a repeat is found.
  // The kind is not part of the key, so a folder and a request that are both called "a1" clash.
  if (!ids.try_emplace(old_id, core::id::new_id(), std::string(kind)).second) return fail(refusal(kDuplicateId));
  return {};
}

// The declared type and the config actually held must agree: type "ssh" with a database config is
// refused. The kind chosen here later decides which references to the connection are accepted.
core::Result<std::string_view> connection_kind(const schema::ConnectionRecord& c) {
  if (c.connection_type == "ssh" && c.config.ssh() != nullptr) return kSshConnection;
  if (c.connection_type == "database" && c.config.database() != nullptr) return kDbConnection;
  return fail(invalid());
}

template <class Records>
core::Status register_list(IdMap& ids, const Records& records, std::string_view kind) {
  for (const auto& r : records) OSTREL_TRY(register_id(ids, r.id, kind));
  return {};
}

// Every id of the bundle, in list order; fresh ids are made in that order.
core::Result<IdMap> register_all(const schema::WorkspaceBundle& b) {
  IdMap ids;
  ids.reserve(1 + b.variables.size() + b.environments.size() + b.environment_variables.size() + b.collections.size() +
              b.folders.size() + b.requests.size() + b.connections.size() + b.ssh_tasks.size() + b.ssh_steps.size() +
              b.saved_sql.size() + b.flows.size());
  OSTREL_TRY(register_id(ids, b.workspace.id, kWorkspace));
  OSTREL_TRY(register_list(ids, b.variables, kVariable));
  OSTREL_TRY(register_list(ids, b.environments, kEnvironment));
  OSTREL_TRY(register_list(ids, b.environment_variables, kEnvironmentVariable));
  OSTREL_TRY(register_list(ids, b.collections, kCollection));
  OSTREL_TRY(register_list(ids, b.folders, kFolder));
  OSTREL_TRY(register_list(ids, b.requests, kRequest));
  for (const auto& c : b.connections) {
    OSTREL_TRY_ASSIGN(const std::string_view kind, connection_kind(c));
    OSTREL_TRY(register_id(ids, c.id, kind));
  }
  OSTREL_TRY(register_list(ids, b.ssh_tasks, kTask));
  OSTREL_TRY(register_list(ids, b.ssh_steps, kTaskStep));
  OSTREL_TRY(register_list(ids, b.saved_sql, kSql));
  OSTREL_TRY(register_list(ids, b.flows, kFlow));
  // Each registration adds exactly one entry, so the size equals the number of records, workspace
  // included: the workspace with 49999 others passes, one more fails.
  if (ids.size() > kMaxIds) return fail(invalid());
  return ids;
}

// ---------------------------------------------------------------- records

struct Stamp {
  // Borrowed, so the map must outlive the stamp and stay in place. In prepare it is the plan's own
  // id_map.
  const IdMap& ids;
  std::string workspace_id;
  std::string now;
};

// The record's value form with its new id, the new workspace id and the import time.
core::Result<Value> stamped(Value v, const Stamp& stamp) {
  const Value* id = v.find("id");
  if (id == nullptr || !id->is_string()) return fail(invalid());
  // Looked up before the first insert, because `id` points into `v` and must not be read once `v`
  // changes. The kind needs no check, as this is the record's own id and not a reference.
  const auto found = stamp.ids.find(id->as_string());
  if (found == stamp.ids.end()) return fail(invalid());
  v.insert("id", Value(found->second.first));
  v.insert("workspaceId", Value(stamp.workspace_id));
  v.insert("createdAt", Value(stamp.now));
  v.insert("updatedAt", Value(stamp.now));
  return v;
}

template <class R>
core::Result<Value> stamped_record(const R& record, const Stamp& stamp) {
  return stamped(schema::to_value(record), stamp);
}

// Consumes the value. A reader's error keeps its message but leaves as a serialization error.
template <class Upsert>
core::Result<Upsert> read_upsert(Value v) {
  auto read = Upsert::deserialize(std::move(v));
  if (!read) return fail(AppError::serialization(std::move(read.error().message)));
  return std::move(*read);
}

// The upsert of a list entry, appended as a change of the page.
template <class Upsert, class Apply>
core::Status append_upsert(std::vector<Apply>& list, Value v) {
  OSTREL_TRY_ASSIGN(Upsert upsert, read_upsert<Upsert>(std::move(v)));
  list.push_back(Apply{std::move(upsert)});
  return {};
}

// Every record of a bundle list that needs nothing but its stamp, appended as upserts.
template <class Upsert, class Apply, class R>
core::Status append_stamped(std::vector<Apply>& list, const std::vector<R>& records, const Stamp& stamp) {
  for (const auto& r : records) {
    OSTREL_TRY_ASSIGN(Value v, stamped_record(r, stamp));
    OSTREL_TRY(append_upsert<Upsert>(list, std::move(v)));
  }
  return {};
}

// The value a variable record applies with: a secret or redacted value is cleared, so no
// secret value travels in the plan.
Value upsert_value(const core::domain::SnapshotVariableValue& value, bool is_secret) {
  // Both conditions are needed: a plain value flagged secret is cleared, and so is a value of
  // another kind that is not flagged.
  const bool plain_public = value.kind == core::domain::SnapshotVariableValue::Kind::Plain && !is_secret;
  return (plain_public ? domain::ExternalVariableValue::set(value.value) : domain::ExternalVariableValue::clear())
      .serialize();
}

// Replaces a text member holding an old id by its new id of the given kind.
core::Status replace_reference(Value& record, std::string_view key, const IdMap& ids, std::string_view kind) {
  // The member must already exist as text, else the record is invalid. An id that is unknown or of
  // another kind fails in reference() instead, as a missing reference.
  Value* old_id = record.find(key);
  if (old_id == nullptr || !old_id->is_string()) return fail(invalid());
  OSTREL_TRY_ASSIGN(std::string new_id, reference(ids, old_id->as_string(), kind));
  *old_id = Value(std::move(new_id));
  return {};
}

// "parentFolderId": the new folder id, or null when there is none.
core::Status replace_parent_folder(Value& record, const std::optional<std::string>& parent, const IdMap& ids) {
  if (!parent) {
    // Written explicitly, so the upsert gets the key whether or not the record's own form had it.
    record.insert("parentFolderId", Value(nullptr));
    return {};
  }
  OSTREL_TRY_ASSIGN(std::string new_id, reference(ids, *parent, kFolder));
  record.insert("parentFolderId", Value(std::move(new_id)));
  return {};
}

// ---------------------------------------------------------------- folders

using FolderMap = core::StringMap<const schema::ApiFolderRecord*>;

// Walks the parents from `start`: each folder in the bundle and in `collection_id`, no
// folder twice, at most kMaxFolderAncestors folders.
core::Status check_folder_chain(const FolderMap& folders, const std::optional<std::string>& start,
                                std::string_view collection_id) {
  if (!start) return {};
  // Holds views into the bundle's strings, which must stay unchanged during the walk.
  std::unordered_set<std::string_view> visited;
  std::string_view current = *start;
  while (true) {
    // Tested on entry to each folder. If A has parent B and B has parent A, the walk for A starts
    // at B, goes to A, and fails on meeting B again.
    if (!visited.insert(current).second) return fail(refusal(kFolderCycle));
    const auto found = folders.find(current);
    // An unknown parent is reported as invalid here, before replace_parent_folder could call it a
    // missing reference.
    if (found == folders.end()) return fail(invalid());
    const schema::ApiFolderRecord& folder = *found->second;
    if (folder.collection_id != collection_id) return fail(invalid());
    if (!folder.parent_folder_id) return {};
    // `visited` counts the ancestors so far, the current one included. A chain whose 128th
    // ancestor has no parent has already returned above; one that goes on to a 129th fails. A loop
    // of 128 or more folders also ends here, as a depth refusal and not as a cycle.
    if (visited.size() >= kMaxFolderAncestors) return fail(refusal(kFolderDepth));
    current = *folder.parent_folder_id;
  }
}

// Folder indexes, every parent before its children; each pass keeps bundle order. Every
// chain has been checked, so each pass places at least one folder.
core::Result<std::vector<std::size_t>> parent_first(const std::vector<schema::ApiFolderRecord>& folders) {
  core::StringMap<std::size_t> index;
  index.reserve(folders.size());
  // Keyed by old id. register_all has refused repeats, so no folder is lost in emplace.
  for (std::size_t i = 0; i < folders.size(); ++i) index.emplace(folders[i].id, i);
  std::vector<bool> placed(folders.size(), false);
  std::vector<std::size_t> order;
  order.reserve(folders.size());
  // With at most 128 ancestors per folder, 129 passes are enough even when children stand before
  // their parents.
  while (order.size() < folders.size()) {
    const std::size_t before = order.size();
    // For the bundle order C (in B), B (in A), A, the first pass places A, the second B and the
    // third C, giving 2, 1, 0. In the order A, B, C one pass places all three, because `placed` is
    // updated during the pass.
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (placed[i]) continue;
      const auto& parent = folders[i].parent_folder_id;
      if (parent) {
        const auto found = index.find(*parent);
        if (found == index.end() || !placed[found->second]) continue;
      }
      placed[i] = true;
      order.push_back(i);
    }
    // Without this, a list holding a cycle or an unknown parent would loop forever.
    if (order.size() == before) return fail(invalid());
  }
  return order;
}

// ---------------------------------------------------------------- requests

// A multipart body with a fresh id for every part; absent reads as no parts.
core::Result<std::string> remapped_multipart(const std::optional<std::string>& body) {
  OSTREL_TRY_ASSIGN(auto parts, core::models::parse_multipart_definition(body ? std::optional<std::string_view>(*body)
                                                                              : std::nullopt));
  // Part ids are not entered in the IdMap and do not count towards kMaxIds. The generic lambda
  // requires an `id` member in every alternative of the variant.
  for (auto& part : parts) std::visit([](auto& p) { p.id = core::id::new_id(); }, part.part);
  return core::models::multipart_definition_text(parts);
}

}  // namespace

core::Result<std::string> reference(const IdMap& id_map, std::string_view old_id, std::string_view kind) {
  const auto found = id_map.find(old_id);
  // The kind must match too: a saved SQL record naming an SSH connection is refused although the
  // id exists.
  if (found == id_map.end() || found->second.second != kind) return fail(refusal(kMissingReference));
  return found->second.first;
}

core::Result<ImportPlan> prepare(schema::WorkspaceBundle bundle, std::optional<std::string_view> mcp_policy) {
  // Everything below reads through this const view, and `folders` keeps pointers into it, so
  // nothing may be moved out of `bundle` until the end.
  const schema::WorkspaceBundle& b = bundle;
  ImportPlan plan;
  OSTREL_TRY_ASSIGN(plan.id_map, register_all(b));
  const IdMap& ids = plan.id_map;
  OSTREL_TRY_ASSIGN(plan.workspace_id, reference(ids, b.workspace.id, kWorkspace));
  const Stamp stamp{ids, plan.workspace_id, workspace::WorkspaceService::rfc3339_now()};
  domain::ExternalApplyPage& page = plan.page;

  {
    OSTREL_TRY_ASSIGN(Value v, stamped_record(b.workspace, stamp));
    v.insert("mcpPolicy", Value(std::string(mcp_policy.value_or("disabled"))));
    OSTREL_TRY(append_upsert<domain::ExternalWorkspaceUpsert>(page.workspaces, std::move(v)));
  }

  // Keyed by old connection id, because the flow records handed to convert_flow_record still use
  // the old ids.
  core::StringMap<std::string> drivers;
  for (const auto& c : b.connections) {
    if (const auto* database = c.config.database()) drivers.emplace(c.id, database->driver);
  }

  // Records of these four lists get a new id, workspace id and times; their other members pass on
  // as the record's value form wrote them.
  OSTREL_TRY(
      append_stamped<domain::ExternalWorkspaceEnvironmentUpsert>(page.workspace_environments, b.environments, stamp));
  OSTREL_TRY(append_stamped<domain::ExternalApiCollectionUpsert>(page.api_collections, b.collections, stamp));
  OSTREL_TRY(append_stamped<domain::ExternalConnectionUpsert>(page.connections, b.connections, stamp));
  OSTREL_TRY(append_stamped<domain::ExternalSshTaskUpsert>(page.ssh_tasks, b.ssh_tasks, stamp));
  for (const auto& r : b.variables) {
    OSTREL_TRY_ASSIGN(Value v, stamped_record(r, stamp));
    // Replaces the value in the record's own form, which must happen before the upsert is read
    // from it.
    v.insert("value", upsert_value(r.value, r.is_secret));
    OSTREL_TRY(append_upsert<domain::ExternalWorkspaceVariableUpsert>(page.workspace_variables, std::move(v)));
  }
  for (const auto& r : b.environment_variables) {
    OSTREL_TRY_ASSIGN(Value v, stamped_record(r, stamp));
    v.insert("value", upsert_value(r.value, r.is_secret));
    OSTREL_TRY(replace_reference(v, "environmentId", ids, kEnvironment));
    OSTREL_TRY(append_upsert<domain::ExternalWorkspaceEnvironmentVariableUpsert>(page.workspace_environment_variables,
                                                                                 std::move(v)));
  }

  FolderMap folders;
  folders.reserve(b.folders.size());
  for (const auto& f : b.folders) folders.emplace(f.id, &f);
  // All chains are checked before the ordering, because parent_first relies on every parent being
  // present and free of cycles.
  for (const auto& f : b.folders) OSTREL_TRY(check_folder_chain(folders, f.parent_folder_id, f.collection_id));
  OSTREL_TRY_ASSIGN(const std::vector<std::size_t> folder_order, parent_first(b.folders));
  page.api_folders.reserve(b.folders.size());
  for (const std::size_t i : folder_order) {
    const auto& r = b.folders[i];
    OSTREL_TRY_ASSIGN(Value v, stamped_record(r, stamp));
    OSTREL_TRY(replace_reference(v, "collectionId", ids, kCollection));
    OSTREL_TRY(replace_parent_folder(v, r.parent_folder_id, ids));
    OSTREL_TRY(append_upsert<domain::ExternalApiFolderUpsert>(page.api_folders, std::move(v)));
  }

  page.api_requests.reserve(b.requests.size());
  for (const auto& r : b.requests) {
    // The containing folder counts as the request's first ancestor. A folder with 128 ancestors is
    // therefore accepted, but a request placed in it has 129 and is refused.
    OSTREL_TRY(check_folder_chain(folders, r.parent_folder_id, r.collection_id));
    OSTREL_TRY_ASSIGN(Value v, stamped_record(r, stamp));
    // Other body kinds keep their text. A multipart request without a body gets the text of an
    // empty part list.
    if (r.body_kind == "multipart-form-data") {
      OSTREL_TRY_ASSIGN(std::string body, remapped_multipart(r.body));
      v.insert("body", Value(std::move(body)));
    }
    OSTREL_TRY(replace_reference(v, "collectionId", ids, kCollection));
    OSTREL_TRY(replace_parent_folder(v, r.parent_folder_id, ids));
    OSTREL_TRY(append_upsert<domain::ExternalApiRequestUpsert>(page.api_requests, std::move(v)));
  }

  for (const auto& r : b.ssh_steps) {
    OSTREL_TRY_ASSIGN(Value v, stamped_record(r, stamp));
    OSTREL_TRY(replace_reference(v, "taskId", ids, kTask));
    OSTREL_TRY(append_upsert<domain::ExternalSshTaskStepUpsert>(page.ssh_task_steps, std::move(v)));
  }

  plan.saved_sql.reserve(b.saved_sql.size());
  for (const auto& r : b.saved_sql) {
    OSTREL_TRY_ASSIGN(std::string new_id, reference(ids, r.id, kSql));
    core::models::SavedSqlInput input;
    input.workspace_id = plan.workspace_id;
    if (r.connection_id) {
      // The connection is optional and stays unset when the record names none; a named one must be
      // registered as a database connection.
      OSTREL_TRY_ASSIGN(input.connection_id, reference(ids, *r.connection_id, kDbConnection));
    }
    input.catalog = r.catalog;
    input.schema = r.schema;
    input.name = r.name;
    input.sql = r.sql;
    plan.saved_sql.emplace_back(std::move(new_id), std::move(input));
  }

  plan.flows.reserve(b.flows.size());
  for (const auto& r : b.flows) {
    OSTREL_TRY_ASSIGN(auto definition, convert_flow_record(r, plan.workspace_id, ids, drivers));
    plan.flows.push_back(std::move(definition));
  }

  // Left until last, since `b` refers to the same bundle. The plan keeps id_map, through which the
  // old ids in these lists can still be translated.
  plan.local_paths = std::move(bundle.local_paths);
  plan.api_templates = std::move(bundle.api_templates);
  return plan;
}

}  // namespace ostrel::bus::workspace_bundle::remap
