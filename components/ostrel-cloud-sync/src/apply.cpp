#include "ostrel/sync/apply.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/sync/secret_notices.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "page_lists.hpp"

namespace ostrel::sync {

using core::domain::DomainEntityType;
using core::domain::ExternalApplyPage;

namespace {

template <class Apply>
std::string_view item_id(const Apply& item) {
  if (const auto* upsert = item.upsert()) return upsert->id;
  return item.remove()->key.entity_id;
}

template <class Apply>
void keep_last(std::vector<Apply>& list) {
  std::unordered_set<std::string> seen;
  seen.reserve(list.size());
  std::vector<Apply> kept;
  kept.reserve(list.size());
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (seen.insert(std::string(item_id(*it))).second) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  list = std::move(kept);
}

// Deletes before upserts, each group in its own order.
template <class Apply>
void deletes_first(std::vector<Apply>& list) {
  std::stable_partition(list.begin(), list.end(), [](const Apply& item) { return item.remove() != nullptr; });
}

// The list and entity id of a page's one item (the first item of its first non-empty list).
std::pair<int, std::string> single_key(const ExternalApplyPage& p) {
  int list = 0;
  std::optional<std::string> id;
  auto take = [&](const auto& items) {
    if (!id && !items.empty()) id = std::string(item_id(items.front()));
    if (!id) ++list;
  };
  detail::for_each_list(p, take);
  return {list, id.value_or("")};
}

// A named savepoint on the caller's transaction, rolled back unless released.
class Savepoint {
 public:
  static SyncResult<Savepoint> open(core::sqlite::Connection& conn) {
    if (!conn.exec_script("SAVEPOINT sync_apply")) return sync_fail(SyncError::StorageFailed);
    return Savepoint(conn);
  }
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (conn_ != nullptr) (void)conn_->exec_script("ROLLBACK TO sync_apply; RELEASE sync_apply");
  }
  SyncResult<void> release() {
    core::sqlite::Connection* conn = std::exchange(conn_, nullptr);
    if (!conn->exec_script("RELEASE sync_apply")) return sync_fail(SyncError::StorageFailed);
    return {};
  }

 private:
  explicit Savepoint(core::sqlite::Connection& conn) : conn_(&conn) {}
  core::sqlite::Connection* conn_;
};

// ---------------------------------------------------------------- texts blanked by the secret rule

using secret_notices::KeptBlankText;

// The records of a page whose blanked text (by the one secret rule) is written with a blank
// left: this computer holds no value for it, the computer that sent it does. By id, the name
// the notice goes under and whether a blank was left.
using KeptBlanks = std::map<std::string, std::pair<std::string, bool>, std::less<>>;

bool shows_blank(std::string_view text) { return core::redaction::shows_redaction_mark(text); }

SyncResult<std::optional<std::string>> stored_text_on(core::sqlite::Connection& conn, std::string_view sql,
                                                      std::string_view column, std::string_view id,
                                                      std::string_view workspace_id) {
  auto row = conn.query_one_cached(sql, {id, workspace_id});
  if (!row) return sync_fail(SyncError::StorageFailed);
  if (!*row) return std::optional<std::string>();
  auto text = (*row)->opt_text(column);
  if (!text) return sync_fail(SyncError::StorageFailed);
  return std::move(*text);
}

// The blanks of SSH task descriptions and step configurations of a page taken back from the
// stored rows of the same ids, as the API engine takes back a collection's description (and
// a request's settings); what each left is noted in `tasks` and `steps`.
SyncResult<void> take_back_task_texts_on(core::sqlite::Connection& conn, ExternalApplyPage& page, KeptBlanks& tasks,
                                         KeptBlanks& steps) {
  namespace secrets = http::domain::secrets;
  std::map<std::string_view, std::string_view> task_names;
  for (auto& item : page.ssh_tasks) {
    auto* task = std::get_if<core::domain::ExternalSshTaskUpsert>(&item.change);
    if (task == nullptr) continue;
    task_names.insert_or_assign(task->id, task->name);
    if (!shows_blank(task->description)) {
      tasks.insert_or_assign(task->id, std::pair<std::string, bool>());
      continue;
    }
    OSTREL_TRY_ASSIGN(auto stored,
                      stored_text_on(conn, "SELECT description FROM ssh_task WHERE id = ?1 AND workspace_id = ?2",
                                     "description", task->id, task->workspace_id));
    task->description = *secrets::restore_description(std::move(task->description), stored);
    tasks.insert_or_assign(task->id,
                           std::pair(std::string(core::text::trim(task->name)), shows_blank(task->description)));
  }
  for (auto& item : page.ssh_task_steps) {
    auto* step = std::get_if<core::domain::ExternalSshTaskStepUpsert>(&item.change);
    if (step == nullptr) continue;
    std::string config = core::json::to_string(step->config_json);
    if (!shows_blank(config)) {
      steps.insert_or_assign(step->id, std::pair<std::string, bool>());
      continue;
    }
    OSTREL_TRY_ASSIGN(auto stored,
                      stored_text_on(conn, "SELECT config_json FROM ssh_task_step WHERE id = ?1 AND workspace_id = ?2",
                                     "config_json", step->id, step->workspace_id));
    // Taken back as a JSON body is (the configuration was blanked as one).
    std::string taken = secrets::restore_settings_json(config, stored);
    if (taken != config) {
      auto value = core::json::parse(taken);
      if (!value) return sync_fail(SyncError::InvalidData);
      step->config_json = std::move(*value);
    }
    // A step goes under its task's name (as the page brings it, else as stored) and its own.
    std::optional<std::string> task_name;
    if (auto named = task_names.find(step->task_id); named != task_names.end()) {
      task_name = std::string(named->second);
    } else {
      OSTREL_TRY_ASSIGN(task_name, stored_text_on(conn, "SELECT name FROM ssh_task WHERE id = ?1 AND workspace_id = ?2",
                                                  "name", step->task_id, step->workspace_id));
    }
    std::string name(core::text::trim(task_name.value_or(std::string())));
    if (!name.empty()) name += " \u203a ";
    name += core::text::trim(step->name);
    steps.insert_or_assign(step->id, std::pair(std::move(name), shows_blank(taken)));
  }
  return {};
}

// Whether each workspace holds a notice: one without any (nearly every one) has none to drop.
using Noticed = std::unordered_map<std::string, bool>;

// The notices of the texts of the records a page wrote: a text written with a blank left is
// named, one written without drops its notice; a record deleted drops every notice of it. An
// unchanged record (no mutation) keeps what it had.
SyncResult<void> note_kept_blanks_on(core::sqlite::Connection& conn,
                                     const std::vector<core::domain::DomainMutation>& mutations, DomainEntityType type,
                                     KeptBlankText text, const KeptBlanks& written, Noticed& noticed) {
  for (const auto& m : mutations) {
    if (m.key.entity_type != type) continue;
    auto found = written.find(m.key.entity_id);
    const bool kept =
        m.operation != core::domain::DomainOperation::Delete && found != written.end() && found->second.second;
    auto [any, fresh] = noticed.try_emplace(m.key.workspace_id, true);
    if (fresh) {
      OSTREL_TRY_ASSIGN(any->second, secret_notices::any_on(conn, m.key.workspace_id));
    }
    if (!kept && !any->second) continue;
    any->second = true;
    if (m.operation == core::domain::DomainOperation::Delete) {
      OSTREL_TRY(secret_notices::clear_record_on(conn, m.key.workspace_id, type, m.key.entity_id));
      continue;
    }
    OSTREL_TRY(secret_notices::set_kept_blank_on(conn, m.key.workspace_id, text, m.key.entity_id,
                                                 kept ? std::string_view(found->second.first) : std::string_view(),
                                                 kept));
  }
  return {};
}

bool held_back(SyncError e) { return e == SyncError::CoreApplyFailed || e == SyncError::InvalidData; }

// One apply on a savepoint of its own: the clean-up, or none (rolled back) when the engines
// refused it.
SyncResult<std::optional<ExternalApplyCleanup>> try_apply_on(const bus::CommandBus& core,
                                                             core::sqlite::Connection& conn, ExternalApplyPage page,
                                                             std::string_view actor) {
  OSTREL_TRY_ASSIGN(auto savepoint, Savepoint::open(conn));
  auto applied = apply_external_page_on(core, conn, std::move(page), actor);
  if (!applied) {
    if (!held_back(applied.error())) return sync_fail(applied.error());
    return std::optional<ExternalApplyCleanup>();
  }
  OSTREL_TRY(savepoint.release());
  return std::optional<ExternalApplyCleanup>(std::move(*applied));
}

template <class Apply>
void append(std::vector<Apply>& to, std::vector<Apply>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The refused pages of one kind with the indexes in `without` left out, applied as one
// merged page: true when the engines took it.
SyncResult<bool> try_group_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                              const std::vector<ExternalApplyPage>& pages, const std::vector<std::size_t>& group,
                              const std::vector<std::size_t>& without, std::string_view actor,
                              ExternalApplyCleanup& cleanup) {
  std::vector<ExternalApplyPage> copies;
  copies.reserve(group.size());
  for (std::size_t i : group)
    if (std::find(without.begin(), without.end(), i) == without.end()) copies.push_back(pages[i].clone());
  // A page alone was refused already.
  if (copies.size() < 2) return false;
  OSTREL_TRY_ASSIGN(auto applied, try_apply_on(core, conn, merge_external_pages(std::move(copies)), actor));
  if (!applied) return false;
  cleanup.absorb(std::move(*applied));
  return true;
}

// Groups of at most this many refused pages, refused for another reason than the names they
// take, are searched for the one or two changes that hold the rest back.
constexpr std::size_t kMaxGroupSearch = 24;

// The unique name a record takes in its scope: a workspace's among every workspace, a
// variable's key in its workspace or environment, an environment's name in its workspace;
// trimmed, and without ASCII case where the kind ignores it. (An incoming collection may
// share its name with one of this computer's.)
struct UniqueName {
  std::string scope;
  std::string name;
  auto operator<=>(const UniqueName&) const = default;
};

struct NamedList {
  int list;  // in the page's order of lists
  std::string_view live_sql;  // id, scope and name of this computer's live records
  bool ignores_case;
};

constexpr NamedList kNamedLists[] = {
    {0, "SELECT id, '' AS scope, name FROM workspaces WHERE deleted_at IS NULL", true},
    {2, "SELECT id, workspace_id AS scope, key AS name FROM workspace_variables WHERE deleted_at IS NULL", false},
    {3, "SELECT id, workspace_id AS scope, name FROM workspace_environments WHERE deleted_at IS NULL", true},
    {4, "SELECT id, environment_id AS scope, key AS name FROM workspace_environment_variables WHERE deleted_at IS NULL",
     false},
};

UniqueName unique_name(std::string scope, std::string_view name, bool ignores_case) {
  name = core::text::trim(name);
  return {std::move(scope), ignores_case ? core::text::ascii_lower(name) : std::string(name)};
}

template <class Upsert>
UniqueName upsert_name(const Upsert& u, bool ignores_case) {
  if constexpr (std::is_same_v<Upsert, core::domain::ExternalWorkspaceUpsert>) {
    return unique_name("", u.name, ignores_case);
  } else if constexpr (std::is_same_v<Upsert, core::domain::ExternalWorkspaceVariableUpsert>) {
    return unique_name(u.workspace_id, u.key, ignores_case);
  } else if constexpr (std::is_same_v<Upsert, core::domain::ExternalWorkspaceEnvironmentVariableUpsert>) {
    return unique_name(u.environment_id, u.key, ignores_case);
  } else if constexpr (std::is_same_v<Upsert, core::domain::ExternalWorkspaceEnvironmentUpsert>) {
    return unique_name(u.workspace_id, u.name, ignores_case);
  } else {
    return unique_name(u.id, "", false);  // no name to share
  }
}

// Where each record of one kind stands: its unique name while live, none once deleted.
using Standing = std::map<std::string, std::optional<UniqueName>, std::less<>>;

// What the page changes in its list `named.list`, over `standing`.
void stand_page(const ExternalApplyPage& page, const NamedList& named, Standing& standing) {
  int list = 0;
  detail::for_each_list(page, [&](const auto& items) {
    if (list++ != named.list) return;
    for (const auto& item : items) {
      if (const auto* upsert = item.upsert()) {
        standing[upsert->id] = upsert_name(*upsert, named.ignores_case);
      } else {
        standing[item.remove()->key.entity_id] = std::nullopt;
      }
    }
  });
}

bool page_touches(const ExternalApplyPage& page, const NamedList& named, const std::set<std::string>& ids) {
  int list = 0;
  bool touches = false;
  detail::for_each_list(page, [&](const auto& items) {
    if (list++ != named.list) return;
    for (const auto& item : items) touches = touches || ids.contains(std::string(item_id(item)));
  });
  return touches;
}

// The pages of a group of a kind with unique names that really clash: those that would leave
// a name held twice, with this computer's records or with each other, once every other page
// of the group is applied; leaving one out keeps its record where it stands here, which may
// make another clash in turn. None for a kind without unique names.
SyncResult<std::optional<std::vector<std::size_t>>> clashing_pages(core::sqlite::Connection& conn,
                                                                   const std::vector<ExternalApplyPage>& pages,
                                                                   const std::vector<std::size_t>& group) {
  const int kind = single_key(pages[group.front()]).first;
  const auto* named = std::ranges::find(kNamedLists, kind, &NamedList::list);
  if (named == std::end(kNamedLists)) return std::optional<std::vector<std::size_t>>();
  auto rows = conn.query(named->live_sql);
  if (!rows) return sync_fail(SyncError::StorageFailed);
  Standing here;
  for (const auto& row : *rows) {
    auto id = row.text("id");
    auto scope = row.text("scope");
    auto name = row.text("name");
    if (!id || !scope || !name) return sync_fail(SyncError::StorageFailed);
    here[std::move(*id)] = unique_name(std::move(*scope), *name, named->ignores_case);
  }
  std::vector<std::size_t> applied = group;
  std::vector<std::size_t> clashing;
  for (bool dropped = true; dropped && !applied.empty();) {
    Standing standing = here;
    for (std::size_t i : applied) stand_page(pages[i], *named, standing);
    std::map<UniqueName, std::vector<const std::string*>> holders;
    for (const auto& [id, name] : standing)
      if (name) holders[*name].push_back(&id);
    std::set<std::string> twice;
    for (const auto& [name, ids] : holders)
      if (ids.size() > 1)
        for (const std::string* id : ids) twice.insert(*id);
    dropped = false;
    std::vector<std::size_t> kept;
    for (std::size_t i : applied) {
      if (page_touches(pages[i], *named, twice)) {
        clashing.push_back(i);
        dropped = true;
      } else {
        kept.push_back(i);
      }
    }
    applied = std::move(kept);
  }
  std::sort(clashing.begin(), clashing.end());
  return std::optional<std::vector<std::size_t>>(std::move(clashing));
}

// Refused pages of one kind that may apply only together (names swapped or rotated among
// them meet a unique index half-way when applied alone): the group whole, then, for a kind
// with unique names, without the pages that really clash by the names they would take. The
// pages left out, or the whole group, are what stays held.
SyncResult<std::vector<std::size_t>> apply_group_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                                                    const std::vector<ExternalApplyPage>& pages,
                                                    const std::vector<std::size_t>& group, std::string_view actor,
                                                    ExternalApplyCleanup& cleanup) {
  using Held = std::vector<std::size_t>;
  OSTREL_TRY_ASSIGN(bool whole, try_group_on(core, conn, pages, group, {}, actor, cleanup));
  if (whole) return Held{};
  OSTREL_TRY_ASSIGN(auto clashing, clashing_pages(conn, pages, group));
  if (clashing && !clashing->empty()) {
    OSTREL_TRY_ASSIGN(bool rest, try_group_on(core, conn, pages, group, *clashing, actor, cleanup));
    if (rest) return std::move(*clashing);
  }
  // Refused for another reason: a small group is searched for the one or two pages that hold
  // the rest back.
  if (group.size() > kMaxGroupSearch) return group;
  for (std::size_t a : group) {
    OSTREL_TRY_ASSIGN(bool rest, try_group_on(core, conn, pages, group, {a}, actor, cleanup));
    if (rest) return Held{a};
  }
  for (std::size_t x = 0; x < group.size(); ++x) {
    for (std::size_t y = x + 1; y < group.size(); ++y) {
      OSTREL_TRY_ASSIGN(bool rest, try_group_on(core, conn, pages, group, {group[x], group[y]}, actor, cleanup));
      if (rest) return Held{group[x], group[y]};
    }
  }
  return group;
}

// Each page of `waiting` alone, in order, again while a round applied one (a later change
// may free what an earlier one needs): the pages refused in the last round.
SyncResult<std::vector<std::size_t>> apply_one_at_a_time_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                                                            const std::vector<ExternalApplyPage>& pages,
                                                            std::vector<std::size_t> waiting, std::string_view actor,
                                                            ExternalApplyCleanup& cleanup) {
  for (bool progress = true; progress && !waiting.empty();) {
    progress = false;
    std::vector<std::size_t> refused;
    for (std::size_t i : waiting) {
      OSTREL_TRY_ASSIGN(auto one, try_apply_on(core, conn, pages[i].clone(), actor));
      if (!one) {
        refused.push_back(i);
        continue;
      }
      cleanup.absorb(std::move(*one));
      progress = true;
    }
    waiting = std::move(refused);
  }
  return waiting;
}

}  // namespace

ExternalApplyPage merge_external_pages(std::vector<ExternalApplyPage> pages) {
  ExternalApplyPage out;
  for (auto& p : pages) detail::for_each_list_pair(out, p, [](auto& to, auto& from) { append(to, from); });
  detail::for_each_list(out, [](auto& list) { keep_last(list); });
  deletes_first(out.workspace_variables);
  deletes_first(out.workspace_environments);
  deletes_first(out.workspace_environment_variables);
  return out;
}

void ExternalApplyCleanup::record_key(DomainEntityType type, std::string_view entity_id) {
  keys_.emplace(type, std::string(entity_id));
}

void ExternalApplyCleanup::record_keys(const std::vector<core::domain::DomainEntityKey>& keys) {
  for (const auto& k : keys) record_key(k.entity_type, k.entity_id);
}

void ExternalApplyCleanup::record_connection(const core::domain::ExternalConnectionApply& change) {
  if (const auto* upsert = change.upsert()) {
    record_key(DomainEntityType::Connection, upsert->id);
  } else {
    record_key(change.remove()->key.entity_type, change.remove()->key.entity_id);
  }
}

void ExternalApplyCleanup::absorb(ExternalApplyCleanup other) {
  keys_.merge(other.keys_);
  append(ssh_cleanups, other.ssh_cleanups);
  append(database_cleanups, other.database_cleanups);
  append(deleted, other.deleted);
}

void ExternalApplyCleanup::record_deleted(const std::vector<core::domain::DomainMutation>& mutations) {
  for (const auto& m : mutations)
    if (m.operation == core::domain::DomainOperation::Delete) deleted.push_back(m);
}

bool ExternalApplyCleanup::materialized(DomainEntityType type, std::string_view entity_id) const {
  return keys_.contains(std::pair<DomainEntityType, std::string>(type, std::string(entity_id)));
}

SyncResult<ExternalApplyCleanup> apply_external_page_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                                                        ExternalApplyPage page, std::string_view actor) {
  ExternalApplyCleanup cleanup;
  if (page.empty()) return cleanup;
  const auto context = core::domain::CommandContext::external(actor);
  const auto engine_failed = sync_fail(SyncError::CoreApplyFailed);

  // A deleted workspace takes what it owns in the other stores with it, at its own time.
  for (const auto& item : page.workspaces) {
    const auto* remove = item.remove();
    if (remove == nullptr) continue;
    const std::string& workspace_id = remove->key.workspace_id;
    const std::string_view at = remove->deleted_at;
    OSTREL_TRY(secret_notices::clear_workspace_on(conn, workspace_id));
    auto api = core.api_client().delete_workspace_api_entities_on(conn, context, workspace_id, at);
    if (!api) return engine_failed;
    cleanup.record_deleted(api->first);
    cleanup.record_keys(api->second);
    auto tasks = ssh::SshService::delete_workspace_ssh_task_entities_on(conn, context, workspace_id, at);
    if (!tasks) return engine_failed;
    cleanup.record_deleted(tasks->mutations);
    cleanup.record_keys(tasks->keys);
    auto ssh_connections = ssh::SshService::delete_workspace_connections_on(conn, context, workspace_id, at);
    if (!ssh_connections) return engine_failed;
    cleanup.record_deleted(ssh_connections->mutations);
    cleanup.record_keys(ssh_connections->keys);
    append(cleanup.ssh_cleanups, ssh_connections->cleanups);
    auto db_connections = db::DatabaseService::delete_workspace_connections_on(conn, context, workspace_id, at);
    if (!db_connections) return engine_failed;
    cleanup.record_deleted(db_connections->mutations);
    cleanup.record_keys(db_connections->keys);
    append(cleanup.database_cleanups, db_connections->cleanups);
  }

  // Each engine takes only its own lists, moved out of the page: a large change is never
  // copied for an engine that does not read it.
  ExternalApplyPage workspace_lists;
  workspace_lists.workspaces = std::move(page.workspaces);
  workspace_lists.workspace_variables = std::move(page.workspace_variables);
  workspace_lists.workspace_environments = std::move(page.workspace_environments);
  workspace_lists.workspace_environment_variables = std::move(page.workspace_environment_variables);
  auto workspace = workspace::WorkspaceService::apply_external_page_on(conn, context, std::move(workspace_lists));
  if (!workspace) return engine_failed;
  cleanup.record_deleted(workspace->mutations);
  cleanup.record_keys(workspace->value.materialized);

  for (auto& item : page.connections) {
    std::string type;
    if (const auto* remove = item.remove()) {
      if (!core::domain::validate_external_connection_delete(*remove)) return engine_failed;
      auto row = conn.query_one("SELECT workspace_id, connection_type FROM connections WHERE id = ?1",
                                {remove->key.entity_id});
      if (!row) return sync_fail(SyncError::StorageFailed);
      if (!*row) {
        cleanup.record_connection(item);
        continue;
      }
      auto stored_workspace = (*row)->text("workspace_id");
      auto stored_type = (*row)->text("connection_type");
      if (!stored_workspace || !stored_type) return sync_fail(SyncError::StorageFailed);
      if (*stored_workspace != remove->key.workspace_id) return sync_fail(SyncError::InvalidData);
      type = std::move(*stored_type);
    } else {
      type = item.upsert()->connection_type;
    }
    cleanup.record_connection(item);
    if (type == "ssh") {
      auto applied = ssh::SshService::apply_external_connection_on(conn, context, std::move(item));
      if (!applied) return engine_failed;
      for (const auto& m : applied->mutations) cleanup.record_key(m.key.entity_type, m.key.entity_id);
      cleanup.record_deleted(applied->mutations);
      if (applied->cleanup) cleanup.ssh_cleanups.push_back(std::move(*applied->cleanup));
    } else if (type == "database") {
      auto applied = db::DatabaseService::apply_external_connection_on(conn, context, std::move(item));
      if (!applied) return engine_failed;
      for (const auto& m : applied->mutations) cleanup.record_key(m.key.entity_type, m.key.entity_id);
      cleanup.record_deleted(applied->mutations);
      if (applied->cleanup) cleanup.database_cleanups.push_back(std::move(*applied->cleanup));
    } else {
      return sync_fail(SyncError::InvalidData);
    }
  }

  // The API engine takes back the blanks of collection descriptions and request settings; what
  // it wrote of those that came with one is read back after it.
  KeptBlanks descriptions, settings;
  for (const auto& item : page.api_collections) {
    const auto* c = item.upsert();
    if (c != nullptr && c->description && shows_blank(*c->description))
      descriptions.insert_or_assign(c->id, std::pair(std::string(core::text::trim(c->name)), true));
  }
  for (const auto& item : page.api_requests) {
    const auto* r = item.upsert();
    if (r != nullptr && shows_blank(r->settings_json))
      settings.insert_or_assign(r->id, std::pair(std::string(core::text::trim(r->name)), true));
  }

  ExternalApplyPage api_lists;
  api_lists.api_collections = std::move(page.api_collections);
  api_lists.api_folders = std::move(page.api_folders);
  api_lists.api_requests = std::move(page.api_requests);
  auto api = core.api_client().apply_external_page_on(conn, context, std::move(api_lists));
  if (!api) return engine_failed;
  cleanup.record_deleted(api->mutations);
  cleanup.record_keys(api->report.materialized);
  // A notice of secrets left empty outlives later changes of its request (the secret stays
  // empty until typed here): each change adds the places it left empty, a delete ends it.
  for (const auto& m : api->mutations) {
    if (m.key.entity_type != DomainEntityType::ApiRequest) continue;
    if (m.operation == core::domain::DomainOperation::Delete) {
      OSTREL_TRY(secret_notices::set_on(conn, m.key.workspace_id, m.key.entity_id, {}, {}));
    } else {
      OSTREL_TRY(secret_notices::rename_on(conn, m.key.workspace_id, m.key.entity_id));
    }
  }
  for (const auto& left : api->secrets_left_empty) {
    OSTREL_TRY(secret_notices::add_on(conn, left.workspace_id, left.request_id, left.request_name, left.places));
  }
  for (const auto& m : api->mutations) {
    const bool collection = m.key.entity_type == DomainEntityType::ApiCollection;
    if (m.operation == core::domain::DomainOperation::Delete ||
        (!collection && m.key.entity_type != DomainEntityType::ApiRequest))
      continue;
    KeptBlanks& written = collection ? descriptions : settings;
    auto found = written.find(m.key.entity_id);
    if (found == written.end()) continue;
    OSTREL_TRY_ASSIGN(
        auto stored,
        stored_text_on(conn,
                       collection
                           ? "SELECT description AS text FROM api_collections WHERE id = ?1 AND workspace_id = ?2"
                           : "SELECT settings_json AS text FROM api_requests WHERE id = ?1 AND workspace_id = ?2",
                       "text", m.key.entity_id, m.key.workspace_id));
    found->second.second = stored && shows_blank(*stored);
  }
  Noticed noticed;
  OSTREL_TRY(note_kept_blanks_on(conn, api->mutations, DomainEntityType::ApiCollection,
                                 KeptBlankText::CollectionDescription, descriptions, noticed));
  OSTREL_TRY(note_kept_blanks_on(conn, api->mutations, DomainEntityType::ApiRequest, KeptBlankText::RequestSettings,
                                 settings, noticed));

  KeptBlanks task_texts, step_texts;
  OSTREL_TRY(take_back_task_texts_on(conn, page, task_texts, step_texts));
  auto tasks = ssh::SshService::apply_external_task_page_on(conn, context, std::move(page));
  if (!tasks) return engine_failed;
  cleanup.record_deleted(tasks->mutations);
  cleanup.record_keys(tasks->value.materialized);
  OSTREL_TRY(note_kept_blanks_on(conn, tasks->mutations, DomainEntityType::SshTask, KeptBlankText::TaskDescription,
                                 task_texts, noticed));
  OSTREL_TRY(note_kept_blanks_on(conn, tasks->mutations, DomainEntityType::SshTaskStep, KeptBlankText::StepConfig,
                                 step_texts, noticed));
  return cleanup;
}

SyncResult<HeldApply> apply_pages_holding_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                                             std::vector<ExternalApplyPage> pages, std::string_view actor) {
  HeldApply out;
  if (pages.empty()) return out;
  if (pages.size() == 1) {
    // One page: applying it alone again could only be refused again.
    OSTREL_TRY_ASSIGN(auto only, try_apply_on(core, conn, std::move(pages.front()), actor));
    if (only) {
      out.cleanup = std::move(*only);
    } else {
      out.held.push_back(0);
    }
    return out;
  }
  std::vector<ExternalApplyPage> copies;
  copies.reserve(pages.size());
  for (const auto& p : pages) copies.push_back(p.clone());
  OSTREL_TRY_ASSIGN(auto whole, try_apply_on(core, conn, merge_external_pages(std::move(copies)), actor));
  if (whole) {
    out.cleanup = std::move(*whole);
    return out;
  }
  // One at a time: the last page of each entity, in order, until a round applies none.
  std::vector<std::size_t> waiting;
  std::set<std::pair<int, std::string>> seen;
  for (std::size_t i = pages.size(); i-- > 0;)
    if (seen.insert(single_key(pages[i])).second) waiting.push_back(i);
  std::reverse(waiting.begin(), waiting.end());
  OSTREL_TRY_ASSIGN(waiting, apply_one_at_a_time_on(core, conn, pages, std::move(waiting), actor, out.cleanup));
  // What is left of each kind is tried as a group, so that one refused change holds back only
  // itself; what the groups applied may let another alone pass.
  std::map<int, std::vector<std::size_t>> kinds;
  for (std::size_t i : waiting) kinds[single_key(pages[i]).first].push_back(i);
  std::vector<std::size_t> held;
  bool grouped = false;
  for (const auto& [kind, group] : kinds) {
    if (group.size() < 2) {
      held.insert(held.end(), group.begin(), group.end());
      continue;
    }
    OSTREL_TRY_ASSIGN(auto left, apply_group_on(core, conn, pages, group, actor, out.cleanup));
    grouped = grouped || left.size() < group.size();
    held.insert(held.end(), left.begin(), left.end());
  }
  std::sort(held.begin(), held.end());
  if (grouped) {
    OSTREL_TRY_ASSIGN(held, apply_one_at_a_time_on(core, conn, pages, std::move(held), actor, out.cleanup));
  }
  out.held = std::move(held);
  return out;
}

void finish_external_cleanup(const bus::CommandBus& core, ExternalApplyCleanup cleanup) {
  core.ssh().cleanup_connection_changes(std::move(cleanup.ssh_cleanups));
  core.database().cleanup_connection_changes(std::move(cleanup.database_cleanups));
  core.announce_committed(cleanup.deleted);
}

}  // namespace ostrel::sync
