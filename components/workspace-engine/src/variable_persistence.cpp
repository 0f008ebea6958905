/*
 * Stores workspace and environment variables: single-row inserts, updates and soft deletes, and
 * the replacement of a whole list. One pair of templates does the replacement for both kinds, with
 * a small scope struct supplying the table, ids and row calls. A replacement reads the live rows,
 * frees keys that change, deletes rows no longer asked for, works out sort orders and then writes
 * just the rows that differ. A replacement with a base first merges the edit with the current rows
 * and then takes the same path. The writes run on the caller's executor, and their order matters
 * because keys can pass from one row to another.
 */
#include "ostrel/workspace/variable_persistence.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_places.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "variable_rebase.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::variable_persistence {

namespace {

// Tells whether a write would change nothing. It trims the key and normalizes the description just
// as input_params does; if the two drifted apart, an untouched row would look changed on each
// save. The sort order is a separate argument because a list replacement works out its own.
template <class Stored>
bool same_variable(const Stored& stored, const WorkspaceVariableInput& input, std::int64_t sort_order) {
  return !stored.deleted_at && stored.key == core::text::trim(input.key) && stored.value == input.value &&
         stored.is_secret == input.is_secret && stored.is_enabled == input.is_enabled &&
         stored.description == variables::normalize_description(input.description) && stored.sort_order == sort_order;
}

// The parameters of a variable's write: `before`, then the input's columns from key to the
// timestamp, then `after`, as the statements number them.
std::vector<Param> input_params(std::vector<Param> before, const WorkspaceVariableInput& input, std::int64_t sort_order,
                                std::string_view timestamp, std::initializer_list<Param> after = {}) {
  // Seven values, from key to timestamp. After the two ids of a workspace insert they are ?3 to
  // ?9, after the three of an environment insert ?4 to ?10; in an update they are ?1 to ?7 and the
  // ids follow from ?8. A new column shifts the numbers in all four statements.
  before.insert(before.end(), {Param(core::text::trim(input.key)), Param(input.value), Param(input.is_secret),
                               Param(input.is_enabled), Param(variables::normalize_description(input.description)),
                               Param(sort_order), Param(timestamp)});
  before.insert(before.end(), after);
  return before;
}

// The two variable sets differ only in their table, row reads, writes and mutation shape.
struct WorkspaceScope {
  using Row = WorkspaceVariable;
  // A view, not a copy: the scope must not outlive the call whose argument it points to.
  std::string_view workspace_id;

  static constexpr std::string_view table = kWorkspaceVariablesTable;
  Result<std::vector<Row>> list(Executor& ex) const { return variables::list_variables_on(ex, workspace_id, false); }
  // Passes true where list passes false, so a deleted row can come back as well. Callers look at
  // deleted_at themselves.
  Result<Row> get(Executor& ex, std::string_view id) const {
    return variables::get_variable_on(ex, workspace_id, id, true);
  }
  Result<std::int64_t> remove(Executor& ex, std::string_view id, std::string_view ts) const {
    return soft_delete(ex, table, workspace_id, id, std::nullopt, ts);
  }
  Status insert(Executor& ex, std::string_view id, const WorkspaceVariableInput& in, std::int64_t order,
                std::string_view ts) const {
    return insert_workspace_variable(ex, workspace_id, id, in, order, ts);
  }
  Result<std::int64_t> update(Executor& ex, std::string_view id, const WorkspaceVariableInput& in, std::int64_t order,
                              std::string_view ts) const {
    return update_workspace_variable(ex, workspace_id, id, in, order, ts);
  }
  DomainMutation mutation(const CommandContext& ctx, DomainOperation op, std::string_view id,
                          std::int64_t revision) const {
    return variable_executor::entity_mutation(ctx, DomainEntityType::WorkspaceVariable, op, workspace_id, id, revision);
  }
};

// Offers the same member names as WorkspaceScope, which is all the templates below rely on. An
// operation added to one is needed in the other as soon as a template calls it.
struct EnvironmentScope {
  using Row = WorkspaceEnvironmentVariable;
  std::string_view workspace_id;
  std::string_view environment_id;

  static constexpr std::string_view table = kWorkspaceEnvironmentVariablesTable;
  Result<std::vector<Row>> list(Executor& ex) const {
    return variables::list_environment_variables_on(ex, workspace_id, environment_id, false);
  }
  Result<Row> get(Executor& ex, std::string_view id) const {
    return variables::get_environment_variable_on(ex, workspace_id, environment_id, id, true);
  }
  Result<std::int64_t> remove(Executor& ex, std::string_view id, std::string_view ts) const {
    return soft_delete(ex, table, workspace_id, id, environment_id, ts);
  }
  Status insert(Executor& ex, std::string_view id, const WorkspaceVariableInput& in, std::int64_t order,
                std::string_view ts) const {
    return insert_environment_variable(ex, workspace_id, environment_id, id, in, order, ts);
  }
  Result<std::int64_t> update(Executor& ex, std::string_view id, const WorkspaceVariableInput& in, std::int64_t order,
                              std::string_view ts) const {
    return update_environment_variable(ex, workspace_id, environment_id, id, in, order, ts);
  }
  DomainMutation mutation(const CommandContext& ctx, DomainOperation op, std::string_view id,
                          std::int64_t revision) const {
    return variable_executor::entity_mutation_with_parent(ctx, DomainEntityType::WorkspaceEnvironmentVariable, op,
                                                          workspace_id, id, environment_id, revision);
  }
};

using variable_places::kSortOrderSpacing;

// Where a row stands in the list's order: by sort order, then creation time, then id.
struct Place {
  // created_at is compared as text, so ties follow time as long as the timestamps share one
  // format.
  std::int64_t sort_order;
  std::string_view created_at;
  std::string_view id;
  bool operator<(const Place& o) const {
    return std::tie(sort_order, created_at, id) < std::tie(o.sort_order, o.created_at, o.id);
  }
};

// One element of a saved list: the place of its stored row when that row is live and keeps
// its sort order if the order allows, and what keeping it is worth.
struct Slot {
  // Empty for a new row and for one that was not live when the save began; such an element is
  // placed freely.
  std::optional<std::int64_t> stored_order;
  std::string_view created_at;
  std::string_view id;
  std::int64_t worth = 0;
  Place at(std::int64_t sort_order) const { return {sort_order, created_at, id}; }
};

// The lowest place after `after` for `slot` with a sort order of its own choosing.
Place next_place(const Place& after, const Slot& slot) {
  // After order 5, a slot created later than the row before it can share 5, since the tie already
  // puts it behind. One created earlier would sort in front, so it gets 6.
  Place same = slot.at(after.sort_order);
  return after < same ? same : slot.at(after.sort_order + 1);
}

// Sort orders for a saved list, element by element, that put it in its order while keeping
// the stored sort order of the rows worth most: a row moved, added or deleted rewrites no
// row around it when it fits between its neighbours (ties are ordered by creation time and
// id); rows before the first kept one go below it.
std::vector<std::int64_t> sort_orders(const std::vector<Slot>& slots) {
  // Finds the worthiest set of rows whose stored places already rise in list order, then fits the
  // others around them. With A at 0 and B at 1000, moving C from 2000 to the front keeps A and B,
  // and C alone gets a new order, below 0.
  const std::size_t n = slots.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // best[q]: the most a kept set ending with q is worth; from[q]: the kept one before q.
  std::vector<std::int64_t> best(n, -1);
  std::vector<std::size_t> from(n, kNone);
  // Each stored row can be a kept set by itself. Rows without a stored order stay at -1, which
  // marks them as unable to be kept.
  for (std::size_t q = 0; q < n; ++q)
    if (slots[q].stored_order) best[q] = slots[q].worth;
  for (std::size_t p = 0; p < n; ++p) {
    if (best[p] < 0) continue;
    // The lowest place reached so far if p is kept and nothing after it is. It starts at p's own
    // place and moves up by one element at a time.
    Place chain = slots[p].at(*slots[p].stored_order);
    for (std::size_t q = p + 1; q < n; ++q) {
      if (slots[q].stored_order) {
        const Place kept = slots[q].at(*slots[q].stored_order);
        // q can follow p when its stored place still lies above the lowest places that the
        // elements between them need. This is what guarantees room later, when the gap is filled.
        if (chain < kept && best[p] + slots[q].worth > best[q]) {
          best[q] = best[p] + slots[q].worth;
          from[q] = p;
        }
      }
      // Moves past q as an element that is not kept, so the next candidate has to leave room for
      // it too.
      chain = next_place(chain, slots[q]);
    }
  }
  std::vector<bool> kept(n, false);
  std::size_t last = kNone;
  // Of equally worthy sets, the one that ends earliest in the list is taken.
  for (std::size_t q = 0; q < n; ++q)
    if (best[q] >= 0 && (last == kNone || best[q] > best[last])) last = q;
  std::size_t first = kNone;
  // Follows the links back from the last kept row to the earliest, which is left in `first`.
  for (std::size_t q = last; q != kNone; q = from[q]) {
    kept[q] = true;
    first = q;
  }

  // Rows given a sort order of their own are spread out where the room allows, each a little
  // off the even spacing by its id: a later move or add finds room between two rows without
  // rewriting either, and rows two computers add at the same place rarely share an order.
  auto off = [&](std::size_t i, std::int64_t step) {
    // The offset lies from 0 up to half the step, exclusive: a step of 10 gives 0 to 4. It stays
    // below the step, so neighbours cannot change places. A step of 1 leaves no room and gives 0.
    const std::int64_t room = step / 2;
    if (room <= 0) return std::int64_t{0};
    return static_cast<std::int64_t>(std::hash<std::string_view>{}(slots[i].id) % static_cast<std::size_t>(room));
  };
  std::vector<std::int64_t> orders(n);
  // Nothing to keep, as when all rows are new: they are spread out upwards from 0. An empty list
  // ends here too, with no orders.
  if (first == kNone) {
    for (std::size_t i = 0; i < n; ++i)
      orders[i] = static_cast<std::int64_t>(i) * kSortOrderSpacing + off(i, kSortOrderSpacing);
    return orders;
  }
  // Rows ahead of the first kept one count down from it, which can give negative orders. The
  // offset is less than half the spacing, so the last of them still ends below the kept row.
  const std::int64_t base = *slots[first].stored_order;
  for (std::size_t i = 0; i < first; ++i)
    orders[i] = base - static_cast<std::int64_t>(first - i) * kSortOrderSpacing + off(i, kSortOrderSpacing);
  orders[first] = base;
  // Goes from one kept row to the next and fills the gap between them; each turn starts at an
  // order that is already final.
  for (std::size_t p = first; p < n;) {
    std::size_t q = p + 1;
    while (q < n && !kept[q]) ++q;
    // Hides the vector `from` of the links above: from here on it is the sort order of the kept
    // row p.
    const std::int64_t from = orders[p];
    const auto between = static_cast<std::int64_t>(q - p - 1);
    // No kept row follows, so the rest of the list can run upwards at full spacing.
    if (q == n) {
      for (std::size_t i = p + 1; i < n; ++i)
        orders[i] = from + static_cast<std::int64_t>(i - p) * kSortOrderSpacing + off(i, kSortOrderSpacing);
      break;
    }
    const std::int64_t to = *slots[q].stored_order;
    orders[q] = to;
    // Enough whole numbers lie between for one each. From 10 to 50 with three rows the step is 10,
    // and they land in 18 to 22, 28 to 32 and 38 to 42. From 10 to 13 there is no room for three,
    // and the other branch shares orders.
    if (to - from > between) {
      const std::int64_t step = (to - from) / (between + 1);
      for (std::size_t i = p + 1; i < q; ++i)
        orders[i] = from + step * static_cast<std::int64_t>(i - p) - step / 4 + off(i, step);
    } else {
      // No room for one each: the lowest places after the kept row, ties ordered by
      // creation time and id (the search above checked that they end before the next).
      Place chain = slots[p].at(from);
      for (std::size_t i = p + 1; i < q; ++i) {
        chain = next_place(chain, slots[i]);
        orders[i] = chain.sort_order;
      }
    }
    p = q;
  }
  return orders;
}

// Compares all but the position, by handing the row its own sort order.
template <class Row>
bool same_content(const Row& stored, const WorkspaceVariableInput& input) {
  return same_variable(stored, input, stored.sort_order);
}

// Makes the live rows of the scope equal to `inputs`, in their order. An input without an id
// becomes a new row, a live row that no input names is deleted, and a named row that was deleted
// comes back. Position in the list decides the order; the inputs' own sort_order is not used here.
template <class Scope>
Result<std::vector<DomainMutation>> replace_exact(Executor& ex, const CommandContext& context, const Scope& scope,
                                                  const std::vector<WorkspaceVariableInput>& inputs,
                                                  const std::vector<bool>& moved = {}) {
  using Row = typename Scope::Row;
  OSTREL_TRY_ASSIGN(std::vector<Row> starting, scope.list(ex));
  // Keys and pointers refer to the rows in `starting`, which therefore must not change or grow
  // until the last lookup in the write loop.
  std::unordered_map<std::string_view, const Row*> by_id;
  by_id.reserve(starting.size());
  for (const Row& row : starting) by_id.emplace(row.id, &row);
  std::vector<std::optional<std::string>> requested_ids;
  requested_ids.reserve(inputs.size());
  std::unordered_set<std::string_view> requested;
  for (const auto& input : inputs) requested_ids.push_back(variables::non_empty_optional(input.id));
  for (const auto& id : requested_ids) {
    if (id) requested.insert(*id);
  }
  std::string now = WorkspaceService::rfc3339_now();

  // Free the keys that move to another row; a row asked for that is not live here comes
  // back in its place of creation.
  std::vector<Row> requested_rows(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!requested_ids[i]) continue;
    OSTREL_TRY_ASSIGN(requested_rows[i], scope.get(ex, *requested_ids[i]));
    const Row& row = requested_rows[i];
    // When two rows swap keys, whichever is written first would meet the other still live with
    // that key. Both are marked deleted here, and their updates below bring them back.
    if (!row.deleted_at && row.key != core::text::trim(inputs[i].key)) {
      OSTREL_TRY(mark_temporarily_deleted(ex, Scope::table, row.id, now));
    }
  }

  std::vector<DomainMutation> mutations;
  // Deletes come before the inserts and updates, so a new row can take the key of one that goes
  // away in the same save.
  for (const Row& row : starting) {
    if (requested.contains(row.id)) continue;
    OSTREL_TRY_ASSIGN(std::int64_t revision, scope.remove(ex, row.id, now));
    mutations.push_back(scope.mutation(context, DomainOperation::Delete, row.id, revision));
  }

  // The list's order with as few rows rewritten as it allows: a row the save does not
  // change keeps its sort order before all else, a changed row next; of as many, a row the
  // screen did not move before one it moved (so a neighbour is never re-placed for it).
  std::vector<std::string> new_ids(inputs.size());
  std::vector<Slot> slots(inputs.size());
  // Large enough that one unchanged row outweighs all changed ones: with three inputs it is 8, or
  // 7 if moved, against 4 for two changed rows.
  const auto untouched_worth = 2 * (static_cast<std::int64_t>(inputs.size()) + 1);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Slot& slot = slots[i];
    // The id is made ahead of the insert because it settles ties and the offset. created_at is the
    // same `now` the insert stores, so the order worked out here is the order later reads see.
    if (!requested_ids[i]) {
      new_ids[i] = core::id::new_id();
      slot.created_at = now;
      slot.id = new_ids[i];
      continue;
    }
    const Row& row = requested_rows[i];
    slot.created_at = row.created_at;
    slot.id = row.id;
    auto live = by_id.find(row.id);
    // A row that was not live keeps its creation time and id for ties, but its old sort order is
    // not held on to.
    if (live == by_id.end()) continue;
    slot.stored_order = live->second->sort_order;
    // `moved` is empty when the list was not merged, hence the bounds check; no row then loses the
    // point.
    slot.worth =
        (same_content(*live->second, inputs[i]) ? untouched_worth : 2) - (i < moved.size() && moved[i] ? 1 : 0);
  }
  const std::vector<std::int64_t> orders = sort_orders(slots);

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::int64_t sort_order = orders[i];
    if (!requested_ids[i]) {
      OSTREL_TRY(scope.insert(ex, new_ids[i], inputs[i], sort_order, now));
      mutations.push_back(scope.mutation(context, DomainOperation::Upsert, new_ids[i], 1));
      continue;
    }
    const std::string& id = *requested_ids[i];
    // Read again because the key step above may have marked the row deleted since. Such a row
    // fails the test below and is updated, which is what makes it live again.
    OSTREL_TRY_ASSIGN(Row row, scope.get(ex, id));
    if (!row.deleted_at && by_id.contains(row.id) && same_variable(row, inputs[i], sort_order)) continue;
    OSTREL_TRY_ASSIGN(std::int64_t revision, scope.update(ex, id, inputs[i], sort_order, now));
    mutations.push_back(scope.mutation(context, DomainOperation::Upsert, id, revision));
  }
  return mutations;
}

// Merges the edit from `base` to `inputs` with the rows stored now, then saves the result as an
// exact list. Rows added elsewhere are thus part of the merge instead of being deleted for missing
// from `inputs`.
template <class Scope>
Result<std::vector<DomainMutation>> replace_onto(Executor& ex, const CommandContext& context, const Scope& scope,
                                                 const std::vector<WorkspaceVariableInput>& inputs,
                                                 const std::vector<WorkspaceVariableInput>& base) {
  OSTREL_TRY_ASSIGN(auto rows, scope.list(ex));
  std::vector<WorkspaceVariableInput> current;
  current.reserve(rows.size());
  for (const auto& row : rows) {
    // Stored rows take the shape of inputs so that all three lists can be compared field by field.
    current.push_back({.id = row.id,
                       .key = row.key,
                       .value = row.value,
                       .is_secret = row.is_secret,
                       .is_enabled = row.is_enabled,
                       .description = row.description,
                       .sort_order = row.sort_order});
  }
  std::vector<bool> moved;
  OSTREL_TRY_ASSIGN(auto merged, variable_rebase::rebase(base, inputs, current, &moved));
  // The command checked `inputs` alone. The merged list also draws on current rows, so the rules
  // are checked again before the first write.
  OSTREL_TRY(variables::validate_variables(merged));
  return replace_exact(ex, context, scope, merged, moved);
}

}  // namespace

// Sets deleted_at on a live row and returns its raised revision. The condition on deleted_at means
// a second delete matches no row, so neither the first delete's time nor the revision is
// overwritten.
Result<std::int64_t> soft_delete(Executor& ex, std::string_view table, std::string_view workspace_id,
                                 std::string_view row_id, std::optional<std::string_view> environment_id,
                                 std::string_view timestamp) {
  const bool environment_variable = table == kWorkspaceEnvironmentVariablesTable;
  // The table name is formatted into the SQL text, where it cannot be a bound parameter, so a name
  // outside this list is refused first.
  if (table != kWorkspaceVariablesTable && table != kWorkspaceEnvironmentsTable && !environment_variable) {
    return core::fail(AppError::config("unsupported workspace entity table"));
  }
  if (environment_variable && !environment_id) {
    return core::fail(AppError::config("environment id required for variable delete"));
  }
  std::vector<Param> params{Param(timestamp), Param(row_id), Param(workspace_id)};
  // Bound just when the statement has its ?4, so that the parameters match the placeholders.
  if (environment_variable) params.emplace_back(*environment_id);
  // `table` is one of the three names above.
  return core::sqlite::required_revision(ex.query_one(
      fmt::format("UPDATE {} SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE id = ?2 AND "
                  "workspace_id = ?3{} AND deleted_at IS NULL RETURNING revision",
                  table, environment_variable ? " AND environment_id = ?4" : ""),
      params));
}

// Frees a row's key for the length of a replacement. It leaves revision and updated_at alone,
// since the update that must follow raises the revision: the whole save counts as one step, not
// two.
Status mark_temporarily_deleted(Executor& ex, std::string_view table, std::string_view row_id,
                                std::string_view timestamp) {
  std::string_view sql;
  if (table == kWorkspaceVariablesTable) {
    sql = "UPDATE workspace_variables SET deleted_at = ?1 WHERE id = ?2";
  } else if (table == kWorkspaceEnvironmentVariablesTable) {
    sql = "UPDATE workspace_environment_variables SET deleted_at = ?1 WHERE id = ?2";
  } else {
    return core::fail(AppError::config("unsupported variable table"));
  }
  OSTREL_TRY(ex.execute(sql, {Param(timestamp), Param(row_id)}));
  return {};
}

Status insert_workspace_variable(Executor& ex, std::string_view workspace_id, std::string_view row_id,
                                 const WorkspaceVariableInput& input, std::int64_t sort_order,
                                 std::string_view timestamp) {
  // The two ids are ?1 and ?2, and ?9 serves as both created_at and updated_at.
  OSTREL_TRY(ex.execute("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, "
                        "description, sort_order, created_at, updated_at, revision) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, 1)",
                        input_params({Param(row_id), Param(workspace_id)}, input, sort_order, timestamp)));
  return {};
}

// Also matches deleted rows and clears deleted_at, which a replacement relies on to bring rows
// back. created_at is not written, so the row keeps its place among equal sort orders.
Result<std::int64_t> update_workspace_variable(Executor& ex, std::string_view workspace_id, std::string_view row_id,
                                               const WorkspaceVariableInput& input, std::int64_t sort_order,
                                               std::string_view timestamp) {
  return core::sqlite::required_revision(ex.query_one(
      "UPDATE workspace_variables SET key = ?1, value = ?2, is_secret = ?3, is_enabled = ?4, description = ?5, "
      "sort_order = ?6, updated_at = ?7, deleted_at = NULL, revision = revision + 1 WHERE id = ?8 AND "
      "workspace_id = ?9 RETURNING revision",
      input_params({}, input, sort_order, timestamp, {Param(row_id), Param(workspace_id)})));
}

Status insert_environment_variable(Executor& ex, std::string_view workspace_id, std::string_view environment_id,
                                   std::string_view row_id, const WorkspaceVariableInput& input,
                                   std::int64_t sort_order, std::string_view timestamp) {
  OSTREL_TRY(ex.execute(
      "INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, "
      "is_secret, is_enabled, description, sort_order, created_at, updated_at, revision) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 1)",
      input_params({Param(row_id), Param(workspace_id), Param(environment_id)}, input, sort_order, timestamp)));
  return {};
}

// Needs all three ids to match, so a variable id paired with another environment updates nothing.
Result<std::int64_t> update_environment_variable(Executor& ex, std::string_view workspace_id,
                                                 std::string_view environment_id, std::string_view row_id,
                                                 const WorkspaceVariableInput& input, std::int64_t sort_order,
                                                 std::string_view timestamp) {
  return core::sqlite::required_revision(ex.query_one(
      "UPDATE workspace_environment_variables SET key = ?1, value = ?2, is_secret = ?3, is_enabled = ?4, "
      "description = ?5, sort_order = ?6, updated_at = ?7, deleted_at = NULL, revision = revision + 1 WHERE id = "
      "?8 AND workspace_id = ?9 AND environment_id = ?10 RETURNING revision",
      input_params({}, input, sort_order, timestamp, {Param(row_id), Param(workspace_id), Param(environment_id)})));
}

bool same_workspace_variable(const WorkspaceVariable& stored, const WorkspaceVariableInput& input,
                             std::int64_t sort_order) {
  return same_variable(stored, input, sort_order);
}

bool same_environment_variable(const WorkspaceEnvironmentVariable& stored, const WorkspaceVariableInput& input,
                               std::int64_t sort_order) {
  return same_variable(stored, input, sort_order);
}

Result<std::vector<DomainMutation>> replace_workspace_variables_exact(
    Executor& ex, const CommandContext& context, std::string_view workspace_id,
    const std::vector<WorkspaceVariableInput>& inputs) {
  return replace_exact(ex, context, WorkspaceScope{workspace_id}, inputs);
}

Result<std::vector<DomainMutation>> replace_environment_variables_exact(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    const std::vector<WorkspaceVariableInput>& inputs) {
  return replace_exact(ex, context, EnvironmentScope{workspace_id, environment_id}, inputs);
}

Result<std::vector<DomainMutation>> replace_workspace_variables_onto(Executor& ex, const CommandContext& context,
                                                                     std::string_view workspace_id,
                                                                     const std::vector<WorkspaceVariableInput>& inputs,
                                                                     const std::vector<WorkspaceVariableInput>& base) {
  return replace_onto(ex, context, WorkspaceScope{workspace_id}, inputs, base);
}

Result<std::vector<DomainMutation>> replace_environment_variables_onto(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    const std::vector<WorkspaceVariableInput>& inputs, const std::vector<WorkspaceVariableInput>& base) {
  return replace_onto(ex, context, EnvironmentScope{workspace_id, environment_id}, inputs, base);
}

}  // namespace ostrel::workspace::variable_persistence
