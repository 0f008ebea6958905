/*
 * Checks the rules for variable inputs, then single row writes, then the exact replace, which
 * makes a stored list equal a given one and returns a mutation for each row it deletes or writes.
 * VariableWritesTest supplies an environment and helpers that read its rows and run a replace in a
 * transaction of its own. ExactReplaceModelTest builds on that fixture: it replaces with random
 * lists, predicts rows and mutations in an in-memory model, compares them with the store and
 * carries the model into the next step. New ids, sort orders and times are read from the result,
 * since the model cannot predict them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

namespace persistence = variable_persistence;

// ---------------------------------------------------------------- rules

TEST(VariableRules, ValidationStopsAtTheFirstBrokenRule) {
  struct Case {
    std::vector<WorkspaceVariableInput> inputs;
    std::string message;  // empty: valid
  };
  const std::string long_key(121, 'k');
  // The last character takes two bytes in UTF-8, so this key has 121 bytes but 120 characters. It
  // passes only while the limit counts characters.
  const std::string key_120 = std::string(119, 'k') + "\u00e9";
  // Keys are compared after trimming and with ASCII letters folded, so " a " and "A" collide while
  // the two non-ASCII letters do not. Ids are compared with their case kept. The last case breaks
  // two rules, and the empty key is reported because it comes before the duplicate.
  const Case cases[] = {
      {{input(" a ", "1"), input("A", "2")}, "duplicate workspace variable key: A"},
      {{input("\u00c4", "1"), input("\u00e4", "2")}, ""},
      {{input("  ", "1")}, "variable key cannot be empty"},
      {{input(long_key, "1")}, "variable key must be 120 characters or fewer"},
      {{input(key_120, "1")}, ""},
      {{input("a", "1", "id1"), input("b", "2", " id1 ")}, "duplicate variable id"},  // ids are trimmed first
      {{input("a", "1", "id1"), input("b", "2", "ID1")}, ""},
      {{input("a", "1", "id1"), input("b", "2", "id1")}, "duplicate variable id"},
      {{input("a", "1", " "), input("b", "2", " ")}, ""},  // blank ids are no ids
      {{input("", "1"), input("a", "1"), input("a", "2")}, "variable key cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = variables::validate_variables(c.inputs);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
}

TEST(VariableRules, NamesAndDescriptions) {
  EXPECT_EQ(variables::normalize_environment_name("  Staging\t").value(), "Staging");
  EXPECT_EQ(variables::normalize_environment_name(std::string(80, 'e')).value(), std::string(80, 'e'));
  EXPECT_EQ(variables::normalize_environment_name(std::string(81, 'e')).error().text(),
            "environment name must be 80 characters or fewer");
  // U+2003 is a Unicode space, so trimming leaves nothing and the name counts as empty.
  EXPECT_EQ(variables::normalize_environment_name("\u2003").error().text(), "environment name cannot be empty");
  EXPECT_EQ(variables::normalize_description(std::optional<std::string>("   ")), std::nullopt);
  EXPECT_EQ(variables::normalize_description(std::optional<std::string>(" note ")), "note");
  EXPECT_EQ(variables::normalize_description(std::nullopt), std::nullopt);
}

// ---------------------------------------------------------------- row writes

class VariableWritesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    env = add_environment(main_id, "Env");
  }
  // Reads the environment's rows in list order, which callers rely on when they index the result.
  // The connection is local to the call, so it is given up before the caller goes on to write.
  std::vector<core::models::WorkspaceEnvironmentVariable> env_rows(bool include_deleted = false) {
    auto conn = db->acquire();
    auto rows = variables::list_environment_variables_on(**conn, main_id, env, include_deleted);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    return *rows;
  }
  // Replaces in its own transaction, committed only on success.
  core::Result<std::vector<DomainMutation>> replace(const std::vector<WorkspaceVariableInput>& inputs) {
    auto tx = db->begin_immediate();
    EXPECT_TRUE(tx);
    auto r = persistence::replace_environment_variables_exact(**tx, context, main_id, env, inputs);
    // On failure the transaction leaves scope without a commit; the test for a foreign id relies
    // on this to find the rows unchanged.
    if (r) {
      EXPECT_TRUE(tx->commit());
    }
    return r;
  }
  // Id of the environment that env_rows and replace work on, created anew by SetUp for each test.
  std::string env;
};

TEST_F(VariableWritesTest, SoftDeleteRules) {
  set_environment_variables(main_id, env, {input("a", "1")});
  std::string id = env_rows()[0].id;
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  // The calls down to wrong_workspace must all fail without touching the row: the delete that
  // follows expects revision 2, one above the 1 the row was created with.
  auto missing_env = persistence::soft_delete(*tx, "workspace_environment_variables", main_id, id, std::nullopt, "t");
  EXPECT_EQ(missing_env.error().kind(), ErrorKind::Config);
  EXPECT_EQ(missing_env.error().text(), "environment id required for variable delete");
  auto bad_table = persistence::soft_delete(*tx, "workspaces", main_id, id, std::nullopt, "t");
  EXPECT_EQ(bad_table.error().kind(), ErrorKind::Config);
  EXPECT_EQ(bad_table.error().text(), "unsupported workspace entity table");
  auto bad_mark = persistence::mark_temporarily_deleted(*tx, "workspace_environments", id, "t");
  EXPECT_EQ(bad_mark.error().text(), "unsupported variable table");
  // The id and the environment are right but the workspace is not, so no row matches. That is a
  // Database error, while the bad arguments above are Config errors.
  auto wrong_workspace = persistence::soft_delete(*tx, "workspace_environment_variables", "elsewhere", id, env, "t");
  EXPECT_EQ(wrong_workspace.error().kind(), ErrorKind::Database);

  ASSERT_OK_AND_ASSIGN(auto revision, persistence::soft_delete(*tx, "workspace_environment_variables", main_id, id, env,
                                                               "2025-06-01T00:00:00+00:00"));
  EXPECT_EQ(revision, 2);
  // Deleting a deleted row is an error and must not move its times: the row read below still
  // carries the first delete's date and revision 2.
  auto again =
      persistence::soft_delete(*tx, "workspace_environment_variables", main_id, id, env, "2025-06-02T00:00:00+00:00");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Database);
  // The last argument includes deleted rows; without it this row would not be found. The read goes
  // through the open transaction, which sees its own uncommitted writes.
  ASSERT_OK_AND_ASSIGN(auto row, variables::get_environment_variable_on(*tx, main_id, env, id, true));
  EXPECT_EQ(row.revision, 2);
  EXPECT_EQ(row.deleted_at, "2025-06-01T00:00:00+00:00");
  EXPECT_EQ(row.updated_at, "2025-06-01T00:00:00+00:00");
}

TEST_F(VariableWritesTest, InsertAndUpdateStoreNormalisedColumns) {
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  // The key is stored trimmed, but the spaces around the value are part of it and must survive.
  auto in = input("  spaced key ", "  value kept  ");
  in.is_secret = true;
  in.is_enabled = false;
  in.description = "   ";
  in.sort_order = 99;  // not used: the sort order argument is
  ASSERT_OK(persistence::insert_workspace_variable(*tx, main_id, "w1", in, 7, "2025-06-01T00:00:00+00:00"));
  ASSERT_OK_AND_ASSIGN(auto row, variables::get_variable_on(*tx, main_id, "w1", false));
  EXPECT_EQ(row.key, "spaced key");
  EXPECT_EQ(row.value, "  value kept  ");
  EXPECT_TRUE(row.is_secret);
  EXPECT_FALSE(row.is_enabled);
  EXPECT_EQ(row.description, std::nullopt);
  EXPECT_EQ(row.sort_order, 7);
  EXPECT_EQ(row.revision, 1);
  EXPECT_EQ(row.created_at, row.updated_at);
  // A blank description equals an absent one in the change test.
  auto same = in;
  same.description = std::nullopt;
  // The input still has its padded key here, so the comparison has to trim the key just as the
  // insert does.
  EXPECT_TRUE(persistence::same_workspace_variable(row, same, 7));
  // The order compared is the argument, 8 against the stored 7; the input's own 99 plays no part.
  EXPECT_FALSE(persistence::same_workspace_variable(row, same, 8));
  // Validation treats keys that differ in ASCII case as duplicates, but here such a difference is
  // a change that has to be written.
  same.key = "Spaced key";
  EXPECT_FALSE(persistence::same_workspace_variable(row, same, 7));

  // The id is new, but a live row in the workspace already has this key, and the database refuses
  // the second one.
  auto duplicate = persistence::insert_workspace_variable(*tx, main_id, "w2", input("spaced key", ""), 0, "t");
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Database);
  // An update that matches no row is an error, not a silent success.
  auto nowhere = persistence::update_workspace_variable(*tx, "elsewhere", "w1", in, 0, "t");
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::Database);

  ASSERT_OK(
      persistence::soft_delete(*tx, "workspace_variables", main_id, "w1", std::nullopt, "2025-06-02T00:00:00+00:00"));
  auto revived_in = input("revived", "v");
  revived_in.description = " note ";
  // Updating a deleted row brings it back. The insert gave revision 1, the delete 2 and this
  // update 3, and deleted_at is cleared, so the next read finds the row without asking for deleted
  // ones.
  ASSERT_OK_AND_ASSIGN(auto revision, persistence::update_workspace_variable(*tx, main_id, "w1", revived_in, 3,
                                                                             "2025-06-03T00:00:00+00:00"));
  EXPECT_EQ(revision, 3);
  ASSERT_OK_AND_ASSIGN(row, variables::get_variable_on(*tx, main_id, "w1", false));
  EXPECT_EQ(row.key, "revived");
  EXPECT_EQ(row.description, "note");
  EXPECT_EQ(row.deleted_at, std::nullopt);
  EXPECT_EQ(row.updated_at, "2025-06-03T00:00:00+00:00");
}

TEST_F(VariableWritesTest, ReplacingWithTheStoredListWritesNothing) {
  set_environment_variables(main_id, env, {input("a", "1"), input("b", "2"), input("c", "3")});
  auto before = env_rows();
  std::vector<WorkspaceVariableInput> same;
  for (const auto& row : before) {
    // Passing the stored id is what ties an input to its row; without it the same key would be a
    // new variable and the old row would be deleted.
    auto in = input(row.key, row.value, row.id);
    in.description = row.description;
    same.push_back(in);
  }
  ASSERT_OK_AND_ASSIGN(auto mutations, replace(same));
  EXPECT_TRUE(mutations.empty());
  // The rows are compared as well as the mutations, so a write that was not reported would show
  // too.
  EXPECT_EQ(env_rows(), before);
}

// A save rewrites only the rows it adds, changes or moves: a row deleted or added around the
// others, a row moved between two, or rows that share a sort order (two computers added them
// at once) leave every other row as it was, in the saved order.
TEST_F(VariableWritesTest, ASaveRewritesOnlyTheRowsItAddsChangesOrMoves) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> stored_orders;  // of a, b, c, d, created in that order
    std::vector<std::string> saved;  // keys in the saved order; "+e" is new, "a=2" a new value
    // Keys of the rows that get an Upsert. Deleted rows are not listed, which is why the case that
    // only deletes b expects an empty set.
    std::set<std::string> written;
  };
  // Equal sort orders fall back to creation time, which lets a row move without renumbering its
  // neighbours. In the swap, a, c and d keep 0, 2 and 3; b can take 3 as well, because it was
  // created before d and so sorts ahead of it. Moving c instead would also give the saved order,
  // so this case pins which of the two rows is written.
  const std::vector<Case> cases = {
      {"unchanged", {0, 1, 2, 3}, {"a", "b", "c", "d"}, {}},
      {"one higher up deleted", {0, 1, 2, 3}, {"a", "c", "d"}, {}},
      {"added at the end", {0, 1, 2, 3}, {"a", "b", "c", "d", "+e"}, {"e"}},
      {"added in the middle", {0, 1, 2, 3}, {"a", "+e", "b", "c", "d"}, {"e"}},
      {"last moved first", {0, 1, 2, 3}, {"d", "a", "b", "c"}, {"d"}},
      {"first moved last", {0, 1, 2, 3}, {"b", "c", "d", "a"}, {"a"}},
      {"moved between two", {0, 1, 2, 3}, {"a", "d", "b", "c"}, {"d"}},
      {"two neighbours swapped", {0, 1, 2, 3}, {"a", "c", "b", "d"}, {"b"}},
      {"one value changed beside a shared order", {0, 1, 1, 3}, {"a", "b", "c", "d=9"}, {"d"}},
      {"gaps kept", {0, 10, 20, 30}, {"b", "a", "c", "d"}, {"a"}},
      {"deleted, added and moved at once", {0, 1, 2, 3}, {"d", "+e", "a", "c"}, {"d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the rows for real, soft-deleted ones included, so that no case sees what an earlier
    // one left behind.
    exec("DELETE FROM workspace_environment_variables");
    set_environment_variables(main_id, env, {input("a", "1"), input("b", "2"), input("c", "3"), input("d", "4")});
    // Sets orders and times directly in the table. Creation times one second apart give rows that
    // share a sort order a known sequence: b and c, both at 1, list as b then c.
    for (std::size_t i = 0; i < 4; ++i) {
      exec("UPDATE workspace_environment_variables SET sort_order = ?1, created_at = ?2 WHERE key = ?3",
           {core::sqlite::Param(c.stored_orders[i]), core::sqlite::Param(fmt::format("2026-01-01T00:00:0{}Z", i)),
            core::sqlite::Param(std::string(1, static_cast<char>('a' + i)))});
    }
    std::map<std::string, core::models::WorkspaceEnvironmentVariable> before;
    // Taken after the direct updates, so that the later comparison of untouched rows starts from
    // the arranged orders and times.
    for (auto& row : env_rows()) before[row.key] = row;
    std::vector<WorkspaceVariableInput> inputs;
    std::vector<std::string> keys;
    for (const std::string& item : c.saved) {
      if (item.starts_with("+")) {
        inputs.push_back(input(item.substr(1), "new"));
        keys.push_back(item.substr(1));
        continue;
      }
      // Stored keys have one letter, so a value starts at index 2: "d=9" gives key d and value 9,
      // while plain "d" keeps the stored value.
      const std::string key = item.substr(0, 1);
      const auto& row = before.at(key);
      inputs.push_back(input(key, item.size() > 2 ? item.substr(2) : row.value, row.id));
      keys.push_back(key);
    }
    ASSERT_OK_AND_ASSIGN(auto mutations, replace(inputs));
    std::set<std::string> written;
    auto after = env_rows();
    // Mutations carry ids, not keys, so the key is looked up among the rows read after the
    // replace.
    for (const auto& m : mutations) {
      if (m.operation != DomainOperation::Upsert) continue;
      for (const auto& row : after)
        if (row.id == m.key.entity_id) written.insert(row.key);
    }
    EXPECT_EQ(written, c.written);
    std::vector<std::string> order;
    for (const auto& row : after) order.push_back(row.key);
    // The sort orders themselves are not compared, just the sequence they produce, so the replace
    // is free to choose the numbers.
    EXPECT_EQ(order, keys);
    for (const auto& row : after)
      if (!c.written.contains(row.key)) EXPECT_EQ(row, before.at(row.key)) << row.key;
  }
}

TEST_F(VariableWritesTest, KeySwapReviveAndDropInOneReplace) {
  set_environment_variables(main_id, env, {input("a", "1"), input("b", "2"), input("gone", "3")});
  auto rows = env_rows();
  set_environment_variables(main_id, env, {input("a", "1", rows[0].id), input("b", "2", rows[1].id)});
  // rows[2] ("gone") is now deleted at revision 2.
  ASSERT_OK_AND_ASSIGN(auto mutations, replace({input("b", "1", rows[0].id), input("a", "2", rows[1].id),
                                                input("back", "x", rows[2].id), input("new", "n", "  ")}));
  // The first two rows trade keys while both are live. Updating them one after the other would
  // briefly give two live rows the same key, which the database refuses, so the replace has to
  // avoid that clash and still raise each row by a single revision.
  ASSERT_EQ(mutations.size(), 4u);
  EXPECT_EQ(mutations[0].key.entity_id, rows[0].id);
  EXPECT_EQ(mutations[0].revision, 2);
  EXPECT_EQ(mutations[1].key.entity_id, rows[1].id);
  EXPECT_EQ(mutations[1].revision, 2);
  EXPECT_EQ(mutations[2].key.entity_id, rows[2].id);
  // Created at 1, deleted at 2, brought back at 3: a revived row continues its count and does not
  // start again.
  EXPECT_EQ(mutations[2].revision, 3);
  // The blank id counts as no id, so this input becomes a new row at revision 1 with an id of its
  // own.
  EXPECT_EQ(mutations[3].revision, 1);
  auto after = env_rows();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].key, "b");
  EXPECT_EQ(after[0].id, rows[0].id);
  // The row is the same one under another key, so its creation time must survive the replace.
  EXPECT_EQ(after[0].created_at, rows[0].created_at);
  EXPECT_EQ(after[1].key, "a");
  EXPECT_EQ(after[2].key, "back");
  EXPECT_EQ(after[2].deleted_at, std::nullopt);
  EXPECT_EQ(after[3].key, "new");
  EXPECT_EQ(after[3].id, mutations[3].key.entity_id);
  EXPECT_NE(after[3].id, "  ");

  // An empty list deletes everything live, one Delete each in list order.
  ASSERT_OK_AND_ASSIGN(mutations, replace({}));
  ASSERT_EQ(mutations.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mutations[i].operation, DomainOperation::Delete);
    EXPECT_EQ(mutations[i].key.entity_id, after[i].id);
    EXPECT_EQ(mutations[i].revision, after[i].revision + 1);
  }
  EXPECT_TRUE(env_rows().empty());
}

TEST_F(VariableWritesTest, ForeignIdFailsAndRollsBack) {
  std::string other = add_environment(main_id, "Other");
  set_environment_variables(main_id, other, {input("x", "1")});
  set_environment_variables(main_id, env, {input("a", "1")});
  auto conn = db->acquire();
  std::string foreign = variables::list_environment_variables_on(**conn, main_id, other, false).value()[0].id;
  conn = db->acquire();  // release before the writes
  // Deleted rows are included, so that a row wrongly left deleted or newly added would show in the
  // comparison.
  auto before = env_rows(true);
  // An id that exists in another environment must fail just like an unknown one; otherwise a
  // replace could take over a row that belongs to a different list.
  for (const std::string& id : {foreign, std::string("nowhere")}) {
    // The first input is valid by itself and would add b, and the list leaves out a. Neither
    // change may remain once the second input fails.
    auto r = replace({input("b", "2"), input("x", "1", id)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), "workspace environment variable");
    EXPECT_EQ(env_rows(true), before);
  }
}

TEST_F(VariableWritesTest, WorkspaceReplaceHasNoParentAndOwnNotFound) {
  set_workspace_variables(main_id, {input("a", "1"), input("b", "2")});
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  ASSERT_OK_AND_ASSIGN(auto rows, variables::list_variables_on(*tx, main_id, false));
  // The kept row, b, takes the key a from the row being dropped. This works only if the old a
  // gives up its key first, in line with the Delete being reported ahead of the Upsert.
  ASSERT_OK_AND_ASSIGN(auto mutations, persistence::replace_workspace_variables_exact(*tx, context, main_id,
                                                                                      {input("a", "1", rows[1].id)}));
  ASSERT_EQ(mutations.size(), 2u);
  EXPECT_EQ(mutations[0].operation, DomainOperation::Delete);
  EXPECT_EQ(mutations[0].key.entity_id, rows[0].id);
  EXPECT_EQ(mutations[1].key.entity_id, rows[1].id);
  for (const auto& m : mutations) {
    EXPECT_EQ(m.key.entity_type, DomainEntityType::WorkspaceVariable);
    EXPECT_EQ(m.key.parent_entity_id, std::nullopt);
    EXPECT_EQ(m.revision, 2);
  }
  // The error names the kind of variable: this text has no "environment" in it, unlike that of the
  // environment replace.
  auto missing = persistence::replace_workspace_variables_exact(*tx, context, main_id, {input("a", "1", "nowhere")});
  EXPECT_EQ(missing.error().text(), "workspace variable");
}

// ---------------------------------------------------------------- exact replace against a model

// The stored state of one variable as the model predicts it.
struct ModelRow {
  std::string id;
  std::string key;
  std::string value;
  bool is_secret = false;
  bool is_enabled = true;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  // Stands for an absent deleted_at. The model keeps deleted rows, because a later step may bring
  // them back by id.
  bool live = true;
  std::int64_t revision = 1;
  // Empty for a row created in the current step, until the stored time is copied in at the end of
  // that step.
  std::string created_at;
  // Copied from the store after each step, so that the next step can tell whether a row it did not
  // expect to change was written.
  std::string updated_at;
};

// Runs the same random test for both kinds of variable: true means the workspace's own, false
// those of the environment.
class ExactReplaceModelTest : public VariableWritesTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool workspace_scope() const { return GetParam(); }

  // Unlike replace, this leaves the transaction to the caller, who commits or rolls back depending
  // on the expected result.
  core::Result<std::vector<DomainMutation>> run(core::sqlite::Connection& ex,
                                                const std::vector<WorkspaceVariableInput>& inputs) {
    if (workspace_scope()) return persistence::replace_workspace_variables_exact(ex, context, main_id, inputs);
    return persistence::replace_environment_variables_exact(ex, context, main_id, env, inputs);
  }

  // Every row of the set, deleted ones included, by id.
  std::map<std::string, ModelRow> stored() {
    auto conn = db->acquire();
    std::map<std::string, ModelRow> out;
    // Generic because the two lists hold different row types that share these field names.
    auto add = [&](const auto& r) {
      out[r.id] = ModelRow{r.id,         r.key,         r.value,      r.is_secret,
                           r.is_enabled, r.description, r.sort_order, !r.deleted_at.has_value(),
                           r.revision,   r.created_at,  r.updated_at};
    };
    if (workspace_scope()) {
      auto rows = variables::list_variables_on(**conn, main_id, true).value();
      for (const auto& r : rows) add(r);
    } else {
      auto rows = variables::list_environment_variables_on(**conn, main_id, env, true).value();
      for (const auto& r : rows) add(r);
    }
    return out;
  }

  // Returns pointers into the model, so the result must not outlive it. Adding rows to a std::map
  // does not move the others, but a changed row is seen through the pointer.
  static std::vector<const ModelRow*> live_in_order(const std::map<std::string, ModelRow>& model) {
    std::vector<const ModelRow*> rows;
    for (const auto& [id, row] : model) {
      if (row.live) rows.push_back(&row);
    }
    std::sort(rows.begin(), rows.end(), [](const ModelRow* a, const ModelRow* b) {
      // Must match the order in which the store lists rows: sort order, then creation time, then
      // id. The expected Delete mutations and the final order check both depend on it.
      return std::tie(a->sort_order, a->created_at, a->id) < std::tie(b->sort_order, b->created_at, b->id);
    });
    return rows;
  }
};

TEST_P(ExactReplaceModelTest, RandomSequencesMatchTheModel) {
  const std::string foreign_env = add_environment(main_id, "Foreign");
  // Uses a key that the random lists also use, so a replace that reached beyond its own
  // environment would be noticed at the end.
  set_environment_variables(main_id, foreign_env, {input("a", "foreign")});
  std::string foreign_id;
  {
    // The inner block gives the connection back before the loop starts its write transactions.
    auto conn = db->acquire();
    foreign_id = variables::list_environment_variables_on(**conn, main_id, foreign_env, false).value()[0].id;
  }
  // No two of these are equal under ASCII folding, not even the last two, so they can all stand in
  // one list.
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "F", "\u00e4", "\u00c4"};
  const std::vector<std::string> values = {"", "1", "2", " spaced "};
  // The first three mean no description, and the last two are equal after trimming. Some inputs
  // therefore look different from the stored row without being a change.
  const std::vector<std::optional<std::string>> descriptions = {std::nullopt, "", "  ", "note", " note "};
  // What the generated sequences went through, so that a weak generator shows.
  int revived = 0;
  int rekeyed = 0;
  int refused = 0;
  int unchanged = 0;

  // Fixed seeds repeat the same steps on a given standard library; the distribution and the
  // shuffle may differ between libraries, so a failing step number need not carry over.
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    // Gives an index from 0 to n - 1. n must not be 0, since n - 1 would wrap around to a huge
    // bound.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // The table is not cleared between seeds, so the second and third start from the rows, live
    // and deleted, that the one before left.
    std::map<std::string, ModelRow> model = stored();

    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      // Inputs: distinct keys (ASCII case folded), distinct ids.
      std::vector<std::string> pool = keys;
      std::shuffle(pool.begin(), pool.end(), rng);
      std::vector<std::string> known_ids;
      // Takes the ids of deleted rows too; this is how the random lists come to revive variables.
      for (const auto& [id, row] : model) known_ids.push_back(id);
      std::shuffle(known_ids.begin(), known_ids.end(), rng);
      // From 0 to 5 new inputs. With 0 and no edit the list is empty, which must delete whatever
      // is live.
      std::size_t count = pick(6);
      bool expect_not_found = false;
      std::set<std::string> folded;
      std::vector<WorkspaceVariableInput> inputs;
      int edit = -1;  // the kind of edit of the stored list, if the inputs are one
      if (pick(3) == 0) {
        // An edit of the stored list: mostly unchanged rows, plus a swap of positions or
        // keys, a new value, a dropped row.
        for (const ModelRow* row : live_in_order(model)) {
          auto in = input(row->key, row->value, row->id);
          in.is_secret = row->is_secret;
          in.is_enabled = row->is_enabled;
          in.description = row->description;
          inputs.push_back(in);
        }
        // With fewer than two rows edit stays -1 and the stored list is sent as it is.
        if (inputs.size() >= 2) {
          std::size_t i = pick(inputs.size());
          // j may equal i, in which case the two swaps change nothing. That is why the upsert
          // counts below are checked for kinds 2 and 3 alone.
          std::size_t j = pick(inputs.size());
          edit = static_cast<int>(pick(4));
          switch (edit) {
            case 0:
              std::swap(inputs[i], inputs[j]);
              break;
            case 1:
              std::swap(inputs[i].key, inputs[j].key);
              break;
            case 2:
              // Appending always makes a different value, so this edit must lead to exactly one
              // write.
              inputs[i].value += "!";
              break;
            default:
              inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(i));
              break;
          }
        }
        // Turns off the loop below, so that an edited list gets no random inputs added.
        count = 0;
      }
      for (std::size_t i = 0; i < count && i < pool.size(); ++i) {
        // Keeps the list valid if a key such as "A" is ever added to the pool, since it would
        // collide with "a" in validation.
        if (!folded.insert(core::text::ascii_lower(pool[i])).second) continue;
        // About one key in four is padded, so the replace has to trim it to match the model's key.
        std::string key = pick(4) == 0 ? " " + pool[i] + "\t" : pool[i];
        auto in = input(key, values[pick(values.size())]);
        in.is_secret = pick(2) == 0;
        in.is_enabled = pick(3) != 0;
        in.description = descriptions[pick(descriptions.size())];
        // 0 to 5 take a known id while there are any, 6 gives a blank id, and 7 gives a bad id one
        // time in four. Everything else leaves the id out and asks for a new row.
        std::size_t choice = pick(10);
        if (choice < 6 && !known_ids.empty()) {
          in.id = known_ids.back();
          // Removing the id keeps two inputs of one list from naming the same known row.
          known_ids.pop_back();
        } else if (choice == 6) {
          in.id = " ";
        } else if (choice == 7 && pick(4) == 0) {
          in.id = pick(2) == 0 ? std::string("nowhere") : foreign_id;
          expect_not_found = true;
        }
        inputs.push_back(in);
      }
      // Checks the generator, not the replace: a list that breaks the input rules would make the
      // prediction below meaningless.
      ASSERT_TRUE(variables::validate_variables(inputs));

      ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
      auto result = run(*tx, inputs);
      if (expect_not_found) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
        ++refused;
        // The failed call may already have changed rows, so the transaction has to be rolled back
        // before the store is read. The model is left alone and serves the next step unchanged.
        ASSERT_OK(tx.rollback());
        auto after = stored();
        ASSERT_EQ(after.size(), model.size());
        for (const auto& [id, row] : model) {
          EXPECT_EQ(after[id].revision, row.revision);
          EXPECT_EQ(after[id].live, row.live);
          EXPECT_EQ(after[id].key, row.key);
        }
        continue;
      }
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_OK(tx.commit());
      const auto& mutations = *result;

      // The sort orders the replace chose; the rows keep the inputs' order (checked below).
      auto after = stored();
      // Predict: deletes in the starting order, then upserts in input order; a row is written
      // when its content or its sort order changed.
      std::set<std::string> requested;
      for (const auto& in : inputs) {
        // Blank ids are left out because they name no row; such an input cannot keep a stored row
        // from being deleted.
        if (auto id = variables::non_empty_optional(in.id)) requested.insert(*id);
      }
      std::vector<std::pair<std::string, DomainOperation>> expected;  // id ("" for a new row)
      std::set<std::string> changed;
      for (const ModelRow* row : live_in_order(model)) {
        if (requested.contains(row->id)) continue;
        expected.emplace_back(row->id, DomainOperation::Delete);
      }
      // At this point expected holds nothing but the deletes, so this loop marks exactly those
      // rows as gone, one revision higher.
      for (const auto& id : expected) {
        auto& row = model[id.first];
        row.live = false;
        row.revision += 1;
        changed.insert(row.id);
      }
      // Index in mutations of the next upsert; the deletes come first. It moves only when a write
      // is expected: after two deletes and one unchanged input, a new row's id is read from
      // mutations[2].
      std::size_t upsert_at = expected.size();
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        ModelRow next{.id = "",
                      .key = std::string(core::text::trim(in.key)),
                      .value = in.value,
                      .is_secret = in.is_secret,
                      .is_enabled = in.is_enabled,
                      .description = variables::normalize_description(in.description),
                      .sort_order = 0,
                      .live = true,
                      .revision = 1,
                      .created_at = "",
                      .updated_at = ""};
        auto id = variables::non_empty_optional(in.id);
        if (!id) {
          // Stops the test before the next line reads past the end, should the replace report too
          // few mutations.
          ASSERT_LT(upsert_at, mutations.size());
          next.id = mutations[upsert_at].key.entity_id;
          // A new row must get an id that no row of this set has had, deleted rows included.
          ASSERT_FALSE(model.contains(next.id));
          ASSERT_TRUE(after.contains(next.id));
          next.sort_order = after.at(next.id).sort_order;
          expected.emplace_back(next.id, DomainOperation::Upsert);
          changed.insert(next.id);
          model[next.id] = next;
          ++upsert_at;
          continue;
        }
        ModelRow& row = model.at(*id);
        next.sort_order = after.at(*id).sort_order;
        // A deleted row with the same content still has to be written, hence the test of live
        // first. The order compared with is the one just stored, so a row that moved counts as
        // changed.
        bool same = row.live && row.key == next.key && row.value == next.value && row.is_secret == next.is_secret &&
                    row.is_enabled == next.is_enabled && row.description == next.description &&
                    row.sort_order == next.sort_order;
        if (same) {
          ++unchanged;
          continue;
        }
        revived += row.live ? 0 : 1;
        rekeyed += row.live && row.key != next.key ? 1 : 0;
        next.id = row.id;
        // One replace raises a row by one revision, even when it changes key, value and place
        // together.
        next.revision = row.revision + 1;
        next.created_at = row.created_at;
        // row refers into the model, so this updates the prediction itself. updated_at becomes
        // empty here and is filled from the store at the end of the step.
        row = next;
        expected.emplace_back(row.id, DomainOperation::Upsert);
        changed.insert(row.id);
        ++upsert_at;
      }

      ASSERT_EQ(mutations.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& m = mutations[i];
        EXPECT_EQ(m.key.entity_id, expected[i].first);
        EXPECT_EQ(m.operation, expected[i].second);
        // Ties the reported revision to the model's, which is compared with the stored row further
        // down.
        EXPECT_EQ(m.revision, model[expected[i].first].revision);
        EXPECT_EQ(m.key.workspace_id, main_id);
        EXPECT_EQ(m.key.entity_type, workspace_scope() ? DomainEntityType::WorkspaceVariable
                                                       : DomainEntityType::WorkspaceEnvironmentVariable);
        EXPECT_EQ(m.key.parent_entity_id, workspace_scope() ? std::nullopt : std::optional<std::string>(env));
      }

      // An edit that changes one value, or drops one row, rewrites no other row.
      std::size_t upserts = 0;
      for (const auto& m : mutations) upserts += m.operation == DomainOperation::Upsert ? 1 : 0;
      if (edit == 2) EXPECT_EQ(upserts, 1u);
      // Dropping a row must leave a gap in the sort orders; closing it would rewrite the rows
      // after it.
      if (edit == 3) EXPECT_EQ(upserts, 0u);

      // The stored rows equal the model; changed rows share one new updated_at.
      ASSERT_EQ(after.size(), model.size());
      // The first changed row sets the time and the others must match it, so one replace stamps
      // its deletes and upserts alike.
      std::optional<std::string> stamp;
      for (auto& [id, want] : model) {
        const ModelRow& got = after.at(id);
        EXPECT_EQ(got.key, want.key) << id;
        EXPECT_EQ(got.value, want.value) << id;
        EXPECT_EQ(got.is_secret, want.is_secret) << id;
        EXPECT_EQ(got.is_enabled, want.is_enabled) << id;
        EXPECT_EQ(got.description, want.description) << id;
        EXPECT_EQ(got.live, want.live) << id;
        EXPECT_EQ(got.revision, want.revision) << id;
        // The order of a deleted row is not predicted, as it no longer places the row in the list.
        if (want.live) {
          EXPECT_EQ(got.sort_order, want.sort_order) << id;
        }
        if (!want.created_at.empty()) {
          EXPECT_EQ(got.created_at, want.created_at) << id;
        }
        if (changed.contains(id)) {
          if (!stamp) stamp = got.updated_at;
          EXPECT_EQ(got.updated_at, *stamp) << id;
        } else {
          EXPECT_EQ(got.updated_at, want.updated_at) << id;
        }
        // The times must reach the model before live_in_order runs below, because creation time
        // decides between equal sort orders and a new row has none until now.
        want.created_at = got.created_at;
        want.updated_at = got.updated_at;
      }
      // The live rows in list order are exactly the inputs.
      auto live = live_in_order(model);
      ASSERT_EQ(live.size(), inputs.size());
      // Inputs and live rows are matched by position, which proves the sort orders taken over from
      // the store give the requested sequence.
      for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(live[i]->key, core::text::trim(inputs[i].key));
    }
  }
  // Summed over the three seeds of one run. A zero means the generator no longer reaches that
  // path, even if the other checks pass.
  EXPECT_GT(revived, 0);
  EXPECT_GT(rekeyed, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(unchanged, 0);
  // The other environment never changed.
  auto conn = db->acquire();
  auto foreign = variables::list_environment_variables_on(**conn, main_id, foreign_env, true).value();
  ASSERT_EQ(foreign.size(), 1u);
  // Still at its first revision, and the list, read with deleted rows included, holds no second
  // row.
  EXPECT_EQ(foreign[0].revision, 1);
}

// The last argument names the two runs. GoogleTest needs these names to be distinct and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothSets, ExactReplaceModelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WorkspaceVariables" : "EnvironmentVariables"; });

}  // namespace
}  // namespace ostrel::workspace
