// The hierarchy scope of a remote change: the entity itself and, for the delete of a
// container, what lies below it (every entity for the workspace, an environment's
// variables, a collection's or folder's folders and requests, a task's steps). The pull
// asks whether local work (a waiting intent or a stored conflict) lies in the scope of a
// change; a conflict resolution asks which stored conflicts share its scope. Read only, on
// the caller's connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/sqlite.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync::conflict_scope {

struct HierarchyScope {
  std::string descendant_api_ids = "[]";  // JSON array of folder and request ids below the entity
  bool whole_workspace = false;
  bool environment_variables = false;
  bool task_steps = false;
  friend bool operator==(const HierarchyScope&, const HierarchyScope&) = default;
};

// The folders below a collection or folder (not the folder itself) and the requests in any
// of them, soft-deleted rows included, in the binding's local workspace; empty for other
// kinds. Cyclic parent links end the walk with each folder once.
SyncResult<std::vector<std::string>> api_descendant_ids(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                        SyncEntityType type, std::string_view entity_id);

// Empty unless `remote_delete` and the kind is a container.
SyncResult<HierarchyScope> hierarchy_scope(core::sqlite::Connection& conn, const SyncBinding& binding,
                                           SyncEntityType type, std::string_view entity_id, bool remote_delete);

// The binding's stored conflicts in the scope of `conflict` (a delete widens it), parents
// before children, then by type and id. InvalidData for a kind that is no wire name or a
// remote operation other than "upsert" and "delete".
SyncResult<std::vector<SyncConflict>> conflicts_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                   const SyncConflict& conflict);

// Whether keeping the local row of `conflict` would give the cloud two live records of one
// unique name: another record of the same kind that the cloud holds (and this computer has
// queued no change of) has the name the local row holds, in the same scope (a variable's
// key; an environment variable's key in its environment; an environment's or a collection's
// name, ASCII letter case ignored). Other kinds have no unique names: false.
SyncResult<bool> name_taken_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                               const SyncConflict& conflict);

// The resolutions of `conflict` that would be refused now, as the conflict
// list shows them: "keepLocal" where a record of its scope meets a record of the cloud under
// name_taken_on's rule (a workspace's name is checked against the service's list only when
// kept), "useRemote" where the cloud's upsert takes a name (key) that another live record of
// this computer holds in the scope of its unique index, or (reason "parentDeleted", then alone
// of its kind) where it goes below a parent this computer deleted, or (reason
// "parentNotPulled", alone of its kind) below a parent this computer has not pulled yet (the
// parent's kind and id; its name where the cloud's version is retained). Each names the first such
// record by kind and id, with its name and whether it is in conflict here. InvalidData as
// conflicts_on, or for a stored remote payload that is no JSON.
SyncResult<std::vector<BlockedResolution>> blocked_resolutions_on(core::sqlite::Connection& conn,
                                                                  const SyncBinding& binding,
                                                                  const SyncConflict& conflict);

// Whether an intent (pending, uncertain, in flight or dead) or a stored conflict of the
// binding lies in the scope of the entity.
SyncResult<bool> has_local_intent_on(core::sqlite::Connection& conn, const SyncBinding& binding, SyncEntityType type,
                                     std::string_view entity_id, bool remote_delete);

namespace detail {
// ?1 account, ?2 cloud workspace, ?3 whole workspace, ?4 wire name, ?5 entity id,
// ?6 environment variables, ?7 descendant ids, ?8 task steps.
std::string_view local_intent_sql() noexcept;
std::string_view conflicts_sql() noexcept;
}  // namespace detail

}  // namespace ostrel::sync::conflict_scope
