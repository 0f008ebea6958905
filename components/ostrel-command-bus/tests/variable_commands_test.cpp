// Workspace-variable and environment-variable commands, checked in the database: rows,
// revisions, mutations handed to the hooks, and activity rows; the exact replace also
// against a model under random edits.
#include <algorithm>
#include <random>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/variable_places.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

// Drops the value and keeps the error, so that commands with different result types fit the one
// function type that a refusal case holds.
template <class T>
Status as_status(Result<T> r) {
  if (!r) return core::fail(std::move(r).error());
  return {};
}

// A command expected to fail with this kind and text.
struct Refusal {
  const char* name;
  // Run by expect_refused and not when the table is built, so a case sees the database as it is at
  // that moment.
  std::function<Status()> run;
  ErrorKind kind;
  std::string text;
};

// Its fatal assertions return from this helper alone. Callers wrap the call in
// ASSERT_NO_FATAL_FAILURE so that the test stops as well.
void expect_refused(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    Status s = c.run();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
  }
}

// Adds compact views of the stored revision and of the mutations the hook saw, so that a test can
// compare a whole change in one line.
class VariableTest : public HookedBusTest {
 protected:
  // The table name is joined into the SQL because SQLite cannot bind an identifier; the id is
  // bound. Deleted rows are found too, as there is no filter on deleted_at.
  std::int64_t revision_of(const std::string& table, const std::string& id) {
    return scalar("SELECT revision FROM " + table + " WHERE id = ?1", {Param(id)});
  }
  // "<op><type>:<id>[<parent]" per mutation of the last hook call.
  std::vector<std::string> last_mutations() {
    // An upsert of v1 under the parent e1 at revision 2 reads "U:v1<e1@2", and a delete of v1
    // without a parent at revision 3 reads "D:v1@3". The order is the one in which the hook
    // received them, so comparisons check order as well.
    std::vector<std::string> out;
    for (const auto& m : hook->last_mutations()) {
      out.push_back(std::string(m.operation == DomainOperation::Upsert ? "U" : "D") + ":" + m.key.entity_id +
                    (m.key.parent_entity_id ? "<" + *m.key.parent_entity_id : "") + "@" + std::to_string(m.revision));
    }
    return out;
  }
};

// Follows one variable through revisions 1, 2 and 3 and checks at each change that the row, the
// mutation and the activity agree.
TEST_F(VariableTest, CreateUpdateDelete) {
  // The blanks around the key and the caller's id are deliberate: the key is stored trimmed, and
  // create gives the variable an id of its own.
  WorkspaceVariableInput in = input("  API_URL ", "https://x", "caller-id");
  in.description = "  base url  ";
  in.sort_order = 4;
  in.is_secret = true;
  ASSERT_OK_AND_ASSIGN(auto created, bus::WorkspaceCommands(*b).workspace_variable_create(main_id, in));
  EXPECT_NE(created.id, "caller-id");
  EXPECT_EQ(created.key, "API_URL");
  EXPECT_EQ(created.description, "base url");
  // Create places the variable itself (the first one near 0); the input's sort order is not used.
  EXPECT_GE(created.sort_order, 0);
  // A range and not an exact number, since the place is merely known to lie within one spacing
  // from 0. The 4 set above is also in this range, so the check does not tell it apart.
  EXPECT_LT(created.sort_order, workspace::variable_places::kSortOrderSpacing);
  EXPECT_TRUE(created.is_secret);
  EXPECT_EQ(created.revision, 1);
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"U:" + created.id + "@1"}));
  EXPECT_EQ(hook->last_mutations()[0].key.entity_type, DomainEntityType::WorkspaceVariable);
  EXPECT_EQ(hook->last_context()->actor, "workspace.variable.create");
  EXPECT_EQ(activity("workspace.variable.create"), main_id + "|" + created.id + "|{}");

  // The same values again: no write, no activity.
  in.sort_order = created.sort_order;
  // The input still carries the blanks around key and description. It must be normalized before
  // the comparison with the stored row, or this call would count as a change. The sort order was
  // copied above because update, unlike create, takes it from the input.
  ASSERT_OK_AND_ASSIGN(auto same, bus::WorkspaceCommands(*b).workspace_variable_update(main_id, created.id, in));
  EXPECT_EQ(same, created);
  EXPECT_EQ(activity_count("workspace.variable.update"), 0);
  // Still the one call from the create: an update that changes nothing gives the hooks nothing.
  EXPECT_EQ(hook->calls, 1);

  // A key that differs only in letter case is a change; a missing sortOrder means 0.
  WorkspaceVariableInput lower = input("api_url", "https://x");
  // Secrecy and description repeat the stored values, because update replaces the whole set of
  // fields and does not merge the input into the row.
  lower.is_secret = true;
  lower.description = "base url";
  ASSERT_OK_AND_ASSIGN(auto updated, bus::WorkspaceCommands(*b).workspace_variable_update(main_id, created.id, lower));
  EXPECT_EQ(updated.key, "api_url");
  EXPECT_EQ(updated.sort_order, 0);
  EXPECT_EQ(updated.revision, 2);
  EXPECT_EQ(updated.created_at, created.created_at);
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"U:" + created.id + "@2"}));
  EXPECT_EQ(activity("workspace.variable.update"), main_id + "|" + created.id + "|{}");

  // Keys differing in case are two keys; an exact duplicate breaks the unique index.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input("API_URL", "y")));
  // Trimmed, the key equals the live "api_url". The error kind is Database and not Validation
  // because the unique index refuses the row, not a check made beforehand.
  auto duplicate = bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input(" api_url", "z"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Database);

  // Delete answers with the variables still live in the workspace, so the caller needs no second
  // read.
  ASSERT_OK_AND_ASSIGN(auto remaining, bus::WorkspaceCommands(*b).workspace_variable_delete(main_id, created.id));
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0].key, "API_URL");
  // The row is still there after the delete, one revision further. A deletion is a marked row,
  // which leaves the id available for a later replace to bring back.
  EXPECT_EQ(revision_of("workspace_variables", created.id), 3);
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"D:" + created.id + "@3"}));
  EXPECT_EQ(activity("workspace.variable.delete"), main_id + "|" + created.id + "|{}");
  auto again = bus::WorkspaceCommands(*b).workspace_variable_delete(main_id, created.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "workspace variable");
  // The key in this input is valid, so the NotFound comes from the row: a deleted variable cannot
  // be changed through update.
  auto update_deleted = bus::WorkspaceCommands(*b).workspace_variable_update(main_id, created.id, lower);
  ASSERT_FALSE(update_deleted);
  EXPECT_EQ(update_deleted.error().kind(), ErrorKind::NotFound);
}

// Each case pins one refusal by kind and exact text. Where an input is wrong in two ways, the
// expected error also fixes which check comes first.
TEST_F(VariableTest, Refusals) {
  // 120 characters is the longest key accepted, which the create below proves. The "long key" case
  // adds one character and is refused at 121.
  const std::string key120(120, 'k');
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input(key120, "v")));
  const std::string env = bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Dev").value().id;
  // The "missing workspace" case also has a blank key and still expects NotFound, so create looks
  // up the workspace before it checks the key. The environment update further down has the
  // opposite order.
  const std::vector<Refusal> cases = {
      {"blank key",
       [&] { return as_status(bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input("   ", "v"))); },
       ErrorKind::Validation, "variable key cannot be empty"},
      {"long key",
       [&] {
         return as_status(bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input(key120 + "x", "v")));
       },
       ErrorKind::Validation, "variable key must be 120 characters or fewer"},
      {"missing workspace",
       [&] { return as_status(bus::WorkspaceCommands(*b).workspace_variable_create("nope", input("", "v"))); },
       ErrorKind::NotFound, "workspace"},
      {"replace keys by case",
       [&] {
         // The replace compares keys without regard to case and names the later one in the
         // message. Creating variables one by one does accept two keys that differ in case.
         return as_status(bus::WorkspaceCommands(*b).workspace_variables_replace(
             main_id, {input("Token", "1"), input("TOKEN", "2")}));
       },
       ErrorKind::Validation, "duplicate workspace variable key: TOKEN"},
      {"replace ids",
       [&] {
         // The first id is trimmed before the comparison, so " x " and "x" collide. Neither id
         // exists, so the duplicate is found before the rows are looked up.
         return as_status(bus::WorkspaceCommands(*b).workspace_variables_replace(
             main_id, {input("a", "1", " x "), input("b", "2", "x")}));
       },
       ErrorKind::Validation, "duplicate variable id"},
      {"replace unknown id",
       [&] {
         return as_status(bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, {input("a", "1", "nope")}));
       },
       ErrorKind::NotFound, "workspace variable"},
      // Update validates before it reads the variable.
      {"env update validates first",
       [&] {
         // Both the id and the key are wrong here. The Validation answer shows that the input is
         // checked first.
         return as_status(
             bus::WorkspaceCommands(*b).workspace_environment_variable_update(main_id, env, "nope", input("", "v")));
       },
       ErrorKind::Validation, "variable key cannot be empty"},
      {"env create in missing environment",
       [&] {
         return as_status(
             bus::WorkspaceCommands(*b).workspace_environment_variable_create(main_id, "nope", input("k", "v")));
       },
       ErrorKind::NotFound, "workspace environment"},
      {"env replace in missing environment",
       [&] {
         // The list is empty, so there is nothing to write, and the environment must still exist.
         // Without that check the call would pass as a change of nothing.
         return as_status(bus::WorkspaceCommands(*b).workspace_environment_variables_replace(main_id, "nope", {}));
       },
       ErrorKind::NotFound, "workspace environment"},
  };
  // Counted after the setup, whose two creates record activity of their own. The comparison at the
  // end then covers the refused commands alone.
  const std::int64_t writes = scalar("SELECT COUNT(*) FROM activity_events");
  ASSERT_NO_FATAL_FAILURE(expect_refused(cases));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), writes);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE deleted_at IS NULL"), 1);
}

// Variables created one at a time, of the workspace and of an environment, each take a place
// of their own after the last live one, spaced as the list save spaces them; a deleted last
// one leaves its place to the next.
TEST_F(VariableTest, VariablesCreatedOneAtATimeGoLastWithRoomBetween) {
  ASSERT_OK_AND_ASSIGN(auto env, bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Prod"));
  // Reports a failure with EXPECT and returns an empty pair, because the fatal ASSERT macros can
  // be used just in functions that return void.
  const auto create = [&](bool in_environment, const std::string& key) -> std::pair<std::string, std::int64_t> {
    if (in_environment) {
      auto v = bus::WorkspaceCommands(*b).workspace_environment_variable_create(main_id, env.id, input(key, "v"));
      EXPECT_TRUE(v);
      return v ? std::pair(v->id, v->sort_order) : std::pair(std::string(), std::int64_t{0});
    }
    auto v = bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input(key, "v"));
    EXPECT_TRUE(v);
    return v ? std::pair(v->id, v->sort_order) : std::pair(std::string(), std::int64_t{0});
  };
  // The same keys serve both rounds, since variables of the workspace and of an environment are
  // stored in separate tables.
  for (const bool in_environment : {false, true}) {
    SCOPED_TRACE(in_environment ? "environment variables" : "workspace variables");
    std::vector<std::int64_t> orders;
    std::vector<std::string> keys;
    for (const char* key : {"a", "b", "c", "d"}) {
      orders.push_back(create(in_environment, key).second);
      keys.push_back(key);
    }
    for (std::size_t i = 1; i < orders.size(); ++i) {
      // Half a spacing is the least gap accepted. Places need not be exact multiples of the
      // spacing, but there must be room to insert between neighbours.
      EXPECT_GE(orders[i] - orders[i - 1], workspace::variable_places::kSortOrderSpacing / 2) << i;
    }
    std::vector<std::string> listed;
    if (in_environment) {
      ASSERT_OK_AND_ASSIGN(auto envs, bus::WorkspaceCommands(*b).workspace_environments_list(main_id));
      for (const auto& v : envs.at(0).variables) listed.push_back(v.key);
    } else {
      ASSERT_OK_AND_ASSIGN(auto vars, bus::WorkspaceCommands(*b).workspace_variables_list(main_id));
      for (const auto& v : vars) listed.push_back(v.key);
    }
    // The list comes in display order, so equality with the order of creation shows that each new
    // variable went last.
    EXPECT_EQ(listed, keys);
  }
  // The place after a deleted last variable is taken again, after the live ones.
  ASSERT_OK_AND_ASSIGN(auto vars, bus::WorkspaceCommands(*b).workspace_variables_list(main_id));
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_variable_delete(main_id, vars.back().id));
  const std::int64_t again = create(false, "e").second;
  // The list was read before the delete, so index 2 is "c", the last variable still live once "d"
  // is gone.
  EXPECT_GT(again, vars[2].sort_order);
}

// The reads: display order, resolution with and without an environment, their refusals,
// and nothing written by any of them.
TEST_F(VariableTest, ReadsListAndResolveWithoutWriting) {
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input("host", "db.local")));
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input("scheme", "https")));
  // Turns the display order round: host was created first and now comes second. Plain SQL bypasses
  // the commands, so no revision moves and no hook is called.
  exec("UPDATE workspace_variables SET sort_order = CASE key WHEN 'scheme' THEN 0 ELSE 1 END");
  ASSERT_OK_AND_ASSIGN(auto env, bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Prod"));
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_variables_replace(main_id, env.id,
                                                                               {input("host", "prod.example")}));
  // Created after Prod although it sorts before it by name, so the listing below shows that
  // environments are not ordered by name.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Dev"));

  const std::int64_t activity = scalar("SELECT COUNT(*) FROM activity_events");
  // A sum of revisions notices a changed row even when the number of rows stays the same. It is
  // taken after the setup and compared again after the reads and the refusals.
  const std::int64_t revisions = scalar(
      "SELECT (SELECT SUM(revision) FROM workspace_variables) + (SELECT SUM(revision) FROM workspace_environments)");
  const int hook_calls = hook->calls.load();

  ASSERT_OK_AND_ASSIGN(auto listed, bus::WorkspaceCommands(*b).workspace_variables_list(main_id));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, "scheme");
  EXPECT_EQ(listed[1].key, "host");
  ASSERT_OK_AND_ASSIGN(auto envs, bus::WorkspaceCommands(*b).workspace_environments_list(main_id));
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].name, "Prod");
  EXPECT_EQ(envs[1].name, "Dev");
  EXPECT_EQ(envs[0].variables.size(), 1u);

  const std::string text = "{{scheme}}://{{host}}/x";
  // Without an environment both names come from the workspace: scheme gives "https" and host gives
  // "db.local".
  ASSERT_OK_AND_ASSIGN(auto plain, bus::WorkspaceCommands(*b).workspace_variables_resolve(main_id, std::nullopt, text));
  EXPECT_EQ(plain, "https://db.local/x");
  // The environment's host takes precedence over the workspace's, while scheme, which Prod does
  // not define, falls back to the workspace value.
  ASSERT_OK_AND_ASSIGN(auto prod, bus::WorkspaceCommands(*b).workspace_variables_resolve(main_id, env.id, text));
  EXPECT_EQ(prod, "https://prod.example/x");

  const std::vector<Refusal> cases = {
      {"list of a missing workspace",
       [&] { return as_status(bus::WorkspaceCommands(*b).workspace_variables_list("nope")); }, ErrorKind::NotFound,
       "workspace"},
      {"environments of a missing workspace",
       [&] { return as_status(bus::WorkspaceCommands(*b).workspace_environments_list("nope")); }, ErrorKind::NotFound,
       "workspace"},
      {"resolve in a missing workspace",
       [&] { return as_status(bus::WorkspaceCommands(*b).workspace_variables_resolve("nope", std::nullopt, text)); },
       ErrorKind::NotFound, "workspace"},
      {"resolve with a missing environment",
       [&] {
         // An environment id that is given but unknown is refused. It does not fall back to the
         // workspace values as a missing id does.
         return as_status(
             bus::WorkspaceCommands(*b).workspace_variables_resolve(main_id, std::string_view("nope"), text));
       },
       ErrorKind::NotFound, "workspace environment"},
      {"resolve an unknown name",
       [&] {
         // A name without a value fails the whole resolution, so a caller does not receive text
         // with a placeholder left in it.
         return as_status(bus::WorkspaceCommands(*b).workspace_variables_resolve(main_id, std::nullopt, "{{port}}"));
       },
       ErrorKind::Validation, "unresolved variable: port"},
  };
  ASSERT_NO_FATAL_FAILURE(expect_refused(cases));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), activity);
  EXPECT_EQ(scalar("SELECT (SELECT SUM(revision) FROM workspace_variables) + "
                   "(SELECT SUM(revision) FROM workspace_environments)"),
            revisions);
  EXPECT_EQ(hook->calls.load(), hook_calls);
}

TEST_F(VariableTest, ReplaceEdgeCases) {
  auto a = bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input("A", "1")).value();
  auto bv = bus::WorkspaceCommands(*b).workspace_variable_create(main_id, input("B", "2")).value();
  // Set through SQL to get known places with a wide gap. The revisions stay at 1, which the
  // expected numbers further down rely on.
  exec("UPDATE workspace_variables SET sort_order = 10 WHERE id = ?1", {Param(a.id)});
  exec("UPDATE workspace_variables SET sort_order = 20 WHERE id = ?1", {Param(bv.id)});

  // Named by id in the stored order, unchanged: the sort orders 10 and 20 already give that
  // order, so nothing is written or recorded.
  const int calls = hook->calls;
  ASSERT_OK_AND_ASSIGN(auto listed, bus::WorkspaceCommands(*b).workspace_variables_replace(
                                        main_id, {input("A", "1", a.id), input("B", "2", bv.id)}));
  // The inputs carry no places, so 10 and 20 are the stored ones. The list order decides, and
  // places that already give that order are kept.
  EXPECT_EQ(listed[0].sort_order, 10);
  EXPECT_EQ(listed[1].sort_order, 20);
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity_count("workspace.variables.update"), 0);

  // The keys swap places; both rows keep their ids and places and move one revision on.
  ASSERT_OK_AND_ASSIGN(listed, bus::WorkspaceCommands(*b).workspace_variables_replace(
                                   main_id, {input("B", "1", a.id), input("A", "2", bv.id)}));
  // Each row takes a key that the other still holds, so writing the final keys one after the other
  // would break the unique index. However the replace gets past that, each variable must show one
  // mutation and one revision step.
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"U:" + a.id + "@2", "U:" + bv.id + "@2"}));
  EXPECT_EQ(listed[0].id, a.id);
  EXPECT_EQ(listed[0].key, "B");
  EXPECT_EQ(listed[0].sort_order, 10);
  EXPECT_EQ(listed[1].sort_order, 20);
  // The whole list is the subject, so the target is the workspace's own id, and the count is the
  // length of the new list. The activity is named update while the actor checked below is named
  // replace.
  EXPECT_EQ(activity("workspace.variables.update"), main_id + "|" + main_id + "|{\"variableCount\":2}");
  EXPECT_EQ(hook->last_context()->actor, "workspace.variables.replace");

  // An input without an id is a new row even with a live key; the old row goes.
  ASSERT_OK_AND_ASSIGN(listed, bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, {input("B", "new")}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].id, a.id);
  const std::string fresh = listed[0].id;
  // Deletes come before upserts, which frees the key "B" for the new row. The old rows go from
  // revision 2 to 3, and the new one starts at 1.
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"D:" + a.id + "@3", "D:" + bv.id + "@3", "U:" + fresh + "@1"}));

  // A deleted variable comes back when named, keeping its created_at.
  ASSERT_OK_AND_ASSIGN(listed,
                       bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, {input("A", "back", a.id)}));
  EXPECT_EQ(listed.size(), 1u);
  // The revision continues across the deletion: created at 1, swapped at 2, deleted at 3, brought
  // back at 4. It does not restart, so the revived row counts as newer than its deletion.
  EXPECT_EQ(listed[0].revision, 4);
  EXPECT_EQ(listed[0].created_at, a.created_at);

  // Another workspace's variable counts as no row.
  const std::string other = add_workspace("Other");
  auto foreign = bus::WorkspaceCommands(*b).workspace_variable_create(other, input("F", "f")).value();
  // The id exists, but in the other workspace. The answer is the same as for an unknown id, and
  // the variable is not moved over.
  auto refused = bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, {input("F", "f", foreign.id)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "workspace variable");
  // The one live variable is still there. A refused replace must not have deleted the rows that
  // its list left out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE workspace_id = ?1 AND deleted_at IS NULL",
                   {Param(main_id)}),
            1);

  // The empty list deletes everything; on an empty set it records nothing.
  ASSERT_OK_AND_ASSIGN(listed, bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, {}));
  EXPECT_TRUE(listed.empty());
  // Read after the replace that emptied the set. The second empty replace finds nothing to delete
  // and so must not reach the hook.
  const int before = hook->calls;
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, {}));
  EXPECT_EQ(hook->calls, before);
}

// Random lists of edits against a model of what the live set must become.
TEST_F(VariableTest, ReplaceMatchesAModel) {
  // A fixed seed repeats the same edits from run to run with the same standard library, so the
  // round printed by a failing check can be reproduced.
  std::mt19937 rng(20240517);
  struct Model {
    std::string id;
    std::string key;
    std::string value;
  };
  std::vector<Model> live;
  // Ids deleted in earlier rounds and not brought back since. They are offered again as
  // candidates, so that rounds mix revivals with updates, new rows and deletes.
  std::vector<std::string> deleted_ids;
  const std::vector<std::string> keys = {"A", "B", "C", "D", "E", "F", "G"};
  for (int round = 0; round < 60; ++round) {
    // Taking keys from a shuffled copy keeps them distinct within a round, as the replace would
    // refuse a repeated key.
    std::vector<std::string> pool = keys;
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<WorkspaceVariableInput> inputs;
    std::vector<std::optional<std::string>> named;
    std::vector<std::string> candidates;
    for (const auto& m : live) candidates.push_back(m.id);
    for (const auto& d : deleted_ids) candidates.push_back(d);
    std::shuffle(candidates.begin(), candidates.end(), rng);
    // Gives 0 to 7 inputs for the seven keys, so the empty list occurs too and pool[i] stays
    // within range.
    const std::size_t count = rng() % (keys.size() + 1);
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<std::string> id;
      // While candidates remain, about two inputs in three name an existing or deleted row. The
      // others have no id and must become new rows.
      if (!candidates.empty() && rng() % 3 != 0) {
        id = candidates.back();
        // Taken off the list once used, because the replace refuses an id that is named twice.
        candidates.pop_back();
      }
      // With just three values, some rows come out unchanged, which exercises the path that writes
      // nothing for a row.
      inputs.push_back(input(pool[i], "v" + std::to_string(rng() % 3), id));
      // Random on purpose. The checks below expect the result in the order of the list, so these
      // numbers must not decide it.
      inputs.back().sort_order = static_cast<std::int64_t>(rng() % 50);
      named.push_back(id);
    }
    ASSERT_OK_AND_ASSIGN(auto listed, bus::WorkspaceCommands(*b).workspace_variables_replace(main_id, inputs));
    // Fatal, because the loop below reads both lists by the same index.
    ASSERT_EQ(listed.size(), inputs.size()) << round;
    std::vector<Model> next;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(listed[i].key, inputs[i].key) << round;
      EXPECT_EQ(listed[i].value, inputs[i].value) << round;
      if (i > 0) {
        // Equal places are accepted here; the order of the returned list is checked by comparing
        // keys index by index.
        EXPECT_LE(listed[i - 1].sort_order, listed[i].sort_order) << round;
      }
      if (named[i]) {
        EXPECT_EQ(listed[i].id, *named[i]) << round;
      }
      // Built from the answer and not from the input, since new rows get their ids from the
      // command.
      next.push_back({listed[i].id, listed[i].key, listed[i].value});
    }
    for (const auto& m : live) {
      if (std::none_of(next.begin(), next.end(), [&](const Model& n) { return n.id == m.id; })) {
        deleted_ids.push_back(m.id);
      }
    }
    // Brought-back ids leave the deleted list. An id in both lists would be offered twice in the
    // next round and could lead to a duplicate-id refusal.
    std::erase_if(deleted_ids, [&](const std::string& id) {
      return std::any_of(next.begin(), next.end(), [&](const Model& n) { return n.id == id; });
    });
    live = std::move(next);
    // Counts the live rows in the table itself, which would show a row that should have been
    // deleted but is missing from the returned list.
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE workspace_id = ?1 AND deleted_at IS NULL",
                     {Param(main_id)}),
              static_cast<std::int64_t>(live.size()))
        << round;
  }
}

// The same life cycle as for workspace variables, with the environment as a second scope: it is
// the parent in each mutation key, and it limits which rows a command can find.
TEST_F(VariableTest, EnvironmentVariablesCarryTheirEnvironment) {
  const std::string dev = bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Dev").value().id;
  const std::string prod = bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Prod").value().id;
  ASSERT_OK_AND_ASSIGN(auto created, bus::WorkspaceCommands(*b).workspace_environment_variable_create(
                                         main_id, dev, input("API_URL", "d")));
  EXPECT_EQ(created.environment_id, dev);
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"U:" + created.id + "<" + dev + "@1"}));
  EXPECT_EQ(hook->last_mutations()[0].key.entity_type, DomainEntityType::WorkspaceEnvironmentVariable);
  EXPECT_EQ(activity("workspace.environment_variable.create"), main_id + "|" + created.id + "|{}");
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_variable_create(main_id, prod, input("API_URL", "p")));
  // Keys are unique within one environment. Prod accepted the same key above, while a second one
  // in dev breaks the index.
  auto duplicate =
      bus::WorkspaceCommands(*b).workspace_environment_variable_create(main_id, dev, input("API_URL", "again"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Database);

  // The variable exists but belongs to dev. Named together with prod it counts as not found, so an
  // id alone does not reach across environments.
  auto wrong_env = bus::WorkspaceCommands(*b).workspace_environment_variable_update(main_id, prod, created.id,
                                                                                    input("API_URL", "x"));
  ASSERT_FALSE(wrong_env);
  EXPECT_EQ(wrong_env.error().text(), "workspace environment variable");
  ASSERT_OK_AND_ASSIGN(auto updated, bus::WorkspaceCommands(*b).workspace_environment_variable_update(
                                         main_id, dev, created.id, input("API_URL", "d2")));
  EXPECT_EQ(updated.revision, 2);
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"U:" + created.id + "<" + dev + "@2"}));

  // Answers with what is left in this environment. The list is empty although prod still has a
  // variable with the same key.
  ASSERT_OK_AND_ASSIGN(auto left,
                       bus::WorkspaceCommands(*b).workspace_environment_variable_delete(main_id, dev, created.id));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(last_mutations(), (std::vector<std::string>{"D:" + created.id + "<" + dev + "@3"}));
  EXPECT_EQ(activity("workspace.environment_variable.delete"), main_id + "|" + created.id + "|{}");

  // The replace brings the deleted one back and adds one; Deletes carry the parent too.
  ASSERT_OK_AND_ASSIGN(left, bus::WorkspaceCommands(*b).workspace_environment_variables_replace(
                                 main_id, dev, {input("API_URL", "d3", created.id), input("TOKEN", "t")}));
  ASSERT_EQ(left.size(), 2u);
  // The revived variable goes on from its deletion at revision 3 to 4 and keeps the first place,
  // as it comes first in the list.
  EXPECT_EQ(left[0].revision, 4);
  // The target is the environment whose list was replaced, where the workspace variant records the
  // workspace's id.
  EXPECT_EQ(activity("workspace.environment_variables.replace"), main_id + "|" + dev + "|{\"variableCount\":2}");
  EXPECT_EQ(hook->last_context()->actor, "workspace.environment_variables.replace");
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_variables_replace(main_id, dev, {}));
  for (const auto& m : hook->last_mutations()) {
    EXPECT_EQ(m.operation, DomainOperation::Delete);
    EXPECT_EQ(m.key.parent_entity_id, dev);
  }
  // The loop above would also pass with no mutations, so the count makes sure that both variables
  // were reported as deleted.
  EXPECT_EQ(hook->last_mutations().size(), 2u);
  // Prod and the workspace variables are untouched.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environment_variables WHERE environment_id = ?1 AND deleted_at IS "
                   "NULL",
                   {Param(prod)}),
            1);

  // A deleted environment takes no variables.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_delete(main_id, prod));
  // The environment row is marked deleted and no longer found, so the error names the environment
  // and not the variable.
  auto gone = bus::WorkspaceCommands(*b).workspace_environment_variable_create(main_id, prod, input("K", "v"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "workspace environment");
}

}  // namespace
}  // namespace ostrel::bus::testing
