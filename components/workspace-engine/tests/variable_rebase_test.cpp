// A list saved from a screen read before another writer changed the rows: only the screen's
// own changes are written, the other writer's stay. First the merge on its own, as a table of
// cases, then the saves on the database for both variable sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"
#include "variable_rebase.hpp"

namespace ostrel::workspace {
namespace {

namespace persistence = variable_persistence;

// Rows written "id:key=value"; a row without an id is written "key=value".
std::vector<WorkspaceVariableInput> rows(std::initializer_list<std::string_view> texts) {
  std::vector<WorkspaceVariableInput> out;
  for (std::string_view text : texts) {
    const auto colon = text.find(':');
    const auto equals = text.find('=');
    std::optional<std::string> id;
    std::string_view rest = text;
    if (colon != std::string_view::npos && colon < equals) {
      id = std::string(text.substr(0, colon));
      rest = text.substr(colon + 1);
    }
    const auto eq = rest.find('=');
    out.push_back(input(std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1)), id));
  }
  return out;
}

std::string shown(const std::vector<WorkspaceVariableInput>& list) {
  std::string out;
  for (const auto& row : list) {
    if (!out.empty()) out += ", ";
    out += (row.id ? *row.id + ":" : "") + row.key + "=" + row.value;
  }
  return out;
}

TEST(VariableRebase, AppliesOnlyTheScreensChangesOntoTheCurrentRows) {
  struct Case {
    const char* name;
    std::vector<WorkspaceVariableInput> base, edited, current;
    std::string merged;  // or the failure's text
  };
  const Case cases[] = {
      {"elsewhere: x added, y edited, z deleted; here: w edited", rows({"w:w=w0", "y:y=y0", "z:z=z0"}),
       rows({"w:w=w from A", "y:y=y0", "z:z=z0"}), rows({"w:w=w0", "y:y=y from B", "x:x=x1"}),
       "w:w=w from A, y:y=y from B, x:x=x1"},
      {"nothing changed here", rows({"a:a=1", "b:b=2"}), rows({"a:a=1", "b:b=2"}), rows({"b:b=3", "c:c=4"}),
       "b:b=3, c:c=4"},
      {"added on both sides at the end", rows({"a:a=1"}), rows({"a:a=1", "n=here"}), rows({"a:a=1", "x:x=there"}),
       "a:a=1, n=here, x:x=there"},
      {"added here at the top", rows({"a:a=1", "b:b=2"}), rows({"n=here", "a:a=1", "b:b=2"}),
       rows({"x:x=there", "a:a=1", "b:b=2"}), "n=here, x:x=there, a:a=1, b:b=2"},
      {"moved here, edited elsewhere: the move and the edit", rows({"a:a=1", "b:b=2", "c:c=3"}),
       rows({"b:b=2", "a:a=1", "c:c=3"}), rows({"a:a=1", "b:b=two", "c:c=3"}), "b:b=two, a:a=1, c:c=3"},
      {"moved elsewhere, edited here: the edit where it is now", rows({"a:a=1", "b:b=2", "c:c=3"}),
       rows({"a:a=1", "b:b=2", "c:c=here"}), rows({"c:c=3", "a:a=1", "b:b=2"}), "c:c=here, a:a=1, b:b=2"},
      {"moved here after a row deleted elsewhere", rows({"a:a=1", "b:b=2", "c:c=3"}), rows({"b:b=2", "a:a=1", "c:c=3"}),
       rows({"b:b=2", "c:c=3"}), "b:b=2, c:c=3"},
      {"moved down here behind a row deleted elsewhere", rows({"a:a=1", "b:b=2", "c:c=3"}),
       rows({"b:b=2", "c:c=3", "a:a=1"}), rows({"a:a=1", "c:c=3"}), "c:c=3, a:a=1"},
      {"removed here, left alone elsewhere", rows({"a:a=1", "b:b=2"}), rows({"a:a=1"}), rows({"a:a=1", "b:b=2"}),
       "a:a=1"},
      {"removed on both sides", rows({"a:a=1", "b:b=2"}), rows({"a:a=1"}), rows({"a:a=1"}), "a:a=1"},
      {"renamed here", rows({"a:a=1"}), rows({"a:k=1"}), rows({"a:a=1", "x:x=2"}), "a:k=1, x:x=2"},
      {"the same edit on both sides", rows({"a:a=1"}), rows({"a:a=2"}), rows({"a:a=2"}), "a:a=2"},
      {"edited on both sides", rows({"a:a=1", "b:b=2"}), rows({"a:a=here", "b:b=2"}), rows({"a:a=there", "b:b=2"}),
       "variables changed elsewhere since the list was read: a"},
      {"edited here, deleted elsewhere; removed here, edited elsewhere", rows({"a:a=1", "b:b=2", "c:c=3"}),
       rows({"a:a=here", "c:c=3"}), rows({"b:b=there", "c:c=3"}),
       "variables changed elsewhere since the list was read: a, b"},
      {"ids trimmed as the exact replace trims them", rows({" a :a=1", "b:b=2"}), rows({"a :a=here", "b:b=2"}),
       rows({"a:a=1", "b:b=there"}), "a:a=here, b:b=there"},
      {"a base row without its id", rows({"a=1"}), rows({"a=1"}), rows({}), "every row of the base list needs its id"},
      {"a base id twice", rows({"a:a=1", "a:b=2"}), rows({}), rows({}), "duplicate variable id in the base list"},
      {"a screen row of a row not read", rows({"a:a=1"}), rows({"a:a=1", "q:q=2"}), rows({"a:a=1", "q:q=2"}),
       "variable q is not in the base list"},
  };
  for (const auto& c : cases) {
    auto merged = variable_rebase::rebase(c.base, c.edited, c.current);
    EXPECT_EQ(merged ? shown(*merged) : merged.error().text(), c.merged) << c.name;
  }
}

TEST(VariableRebase, ComparesWhatTheRowsHoldNotHowItIsWritten) {
  auto a = input(" a ", "1", "a");
  a.description = " note ";
  auto b = input("a", "1", "a");
  b.description = "note";
  b.sort_order = 9;
  EXPECT_TRUE(variable_rebase::same_content(a, b));
  for (auto change : {+[](WorkspaceVariableInput& v) { v.is_secret = true; },
                      +[](WorkspaceVariableInput& v) { v.is_enabled = false; },
                      +[](WorkspaceVariableInput& v) { v.description.reset(); },
                      +[](WorkspaceVariableInput& v) { v.value = "1 "; }}) {
    auto c = b;
    change(c);
    EXPECT_FALSE(variable_rebase::same_content(a, c));
  }
}

// ---------------------------------------------------------------- on the database

// The two writers on either variable set: the screen read w0/y0/z0; another writer
// then added x, changed y and deleted z; the screen changed only w and saves.
class StaleScreenSaveTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    env = add_environment(main_id, "Env");
  }
  bool workspace_scope() const { return GetParam(); }

  void set(const std::vector<WorkspaceVariableInput>& inputs) {
    if (workspace_scope()) {
      set_workspace_variables(main_id, inputs);
    } else {
      set_environment_variables(main_id, env, inputs);
    }
  }
  // The live rows as a screen reads them: "key=value" in display order, and as inputs.
  std::vector<WorkspaceVariableInput> read() {
    auto conn = db->acquire();
    std::vector<WorkspaceVariableInput> out;
    auto add = [&](const auto& list) {
      for (const auto& v : list) {
        auto row = input(v.key, v.value, v.id);
        row.is_secret = v.is_secret;
        row.is_enabled = v.is_enabled;
        row.description = v.description;
        row.sort_order = v.sort_order;
        out.push_back(row);
      }
    };
    if (workspace_scope()) {
      add(variables::list_variables_on(**conn, main_id, false).value());
    } else {
      add(variables::list_environment_variables_on(**conn, main_id, env, false).value());
    }
    return out;
  }
  std::string live() {
    std::string out;
    for (const auto& row : read()) out += (out.empty() ? "" : ", ") + row.key + "=" + row.value;
    return out;
  }
  core::Result<std::vector<DomainMutation>> save(const std::vector<WorkspaceVariableInput>& inputs,
                                                 const std::vector<WorkspaceVariableInput>& base) {
    auto tx = db->begin_immediate();
    EXPECT_TRUE(tx);
    auto saved = workspace_scope()
                     ? persistence::replace_workspace_variables_onto(**tx, context, main_id, inputs, base)
                     : persistence::replace_environment_variables_onto(**tx, context, main_id, env, inputs, base);
    if (saved) {
      EXPECT_TRUE(tx->commit());
    }
    return saved;
  }
  std::string env;
};

TEST_P(StaleScreenSaveTest, KeepsWhatAnotherWriterDidMeanwhile) {
  set({input("w", "w0"), input("y", "y0"), input("z", "z0")});
  const auto screen = read();  // the screen's base
  // Another writer: x added, y changed, z deleted.
  auto other = read();
  other[1].value = "y from B";
  other.erase(other.begin() + 2);
  other.push_back(input("x", "x1"));
  set(other);
  ASSERT_EQ(live(), "w=w0, y=y from B, x=x1");

  auto typed = screen;
  typed[0].value = "w from A";
  ASSERT_OK_AND_ASSIGN(auto mutations, save(typed, screen));
  EXPECT_EQ(live(), "w=w from A, y=y from B, x=x1");
  ASSERT_EQ(mutations.size(), 1u) << "only the row typed on the screen is written";
  EXPECT_EQ(mutations[0].key.entity_id, *screen[0].id);
  EXPECT_EQ(mutations[0].operation, DomainOperation::Upsert);

  // The same screen, unaware still, edits y too: y changed on both sides is refused and
  // nothing is written (w, saved from it already, is no conflict).
  typed[1].value = "y from A";
  auto refused = save(typed, screen);
  EXPECT_TRUE(
      testing::failed_with(refused, ErrorKind::RowConflict, "variables changed elsewhere since the list was read: y"));
  EXPECT_EQ(live(), "w=w from A, y=y from B, x=x1");

  // Read again, the screen's own edit goes through, over the other writer's value.
  auto fresh = read();
  auto again = fresh;
  again[1].value = "y from A";
  again.insert(again.begin(), input("n", "new"));
  ASSERT_OK(save(again, fresh));
  EXPECT_EQ(live(), "n=new, w=w from A, y=y from A, x=x1");
}

// A row moved on the screen is the one re-placed, one place or more, up or down: its
// neighbours keep their sort orders, so the save writes no row the person did not move. The
// screen says which rows it left in place by their sort order as read.
TEST_P(StaleScreenSaveTest, AMoveRewritesOnlyTheMovedRow) {
  const struct {
    std::size_t from;
    std::ptrdiff_t by;
  } moves[] = {{1, -1}, {2, -1}, {3, -1}, {0, 1}, {1, 1}, {2, 1}, {3, -3}, {0, 3}, {2, -2}, {1, 2}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m.from) + " by " + std::to_string(m.by));
    set({input("a", "1"), input("b", "2"), input("c", "3"), input("d", "4")});
    const auto screen = read();
    auto moved = screen;
    auto row = moved[m.from];
    moved.erase(moved.begin() + static_cast<std::ptrdiff_t>(m.from));
    const auto to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m.from) + m.by);
    row.sort_order = static_cast<std::int64_t>(to);  // a moved row carries its position
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(to), row);
    ASSERT_OK_AND_ASSIGN(auto mutations, save(moved, screen));
    std::string expected;
    for (const auto& r : moved) expected += (expected.empty() ? "" : ", ") + r.key + "=" + r.value;
    EXPECT_EQ(live(), expected);
    ASSERT_EQ(mutations.size(), 1u);
    EXPECT_EQ(mutations[0].key.entity_id, *row.id);
  }
}

INSTANTIATE_TEST_SUITE_P(BothSets, StaleScreenSaveTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Workspace" : "Environment"; });

TEST_F(EngineTest, EnvironmentNameReadOnTheScreenKeepsARenameMadeElsewhere) {
  const std::string env = add_environment(main_id, "Dev");
  set_environment_variables(main_id, env, {input("a", "1")});
  auto update = [&](std::string_view name, std::optional<std::string_view> base_name) {
    auto tx = db->begin_immediate();
    EXPECT_TRUE(tx);
    auto conn_rows = variables::list_environment_variables_on(**tx, main_id, env, false).value();
    std::vector<WorkspaceVariableInput> rows_now{input(conn_rows[0].key, conn_rows[0].value, conn_rows[0].id)};
    auto r = WorkspaceService::update_environment_on(**tx, context, main_id, env, name, rows_now, base_name, rows_now);
    if (r) {
      EXPECT_TRUE(tx->commit());
    }
    return r;
  };
  auto name_now = [&] { return *text("SELECT name FROM workspace_environments WHERE id = ?1", {env}); };
  ASSERT_OK(update("Staging", std::nullopt));  // renamed elsewhere
  ASSERT_OK(update("Dev", "Dev"));  // the screen left the name it read
  EXPECT_EQ(name_now(), "Staging");
  EXPECT_TRUE(testing::failed_with(update("Prod", "Dev"), ErrorKind::RowConflict,
                                   "environment renamed elsewhere since it was read"));
  ASSERT_OK(update("Staging", "Dev"));  // the same rename on both sides
  ASSERT_OK(update(" QA ", "Staging"));
  EXPECT_EQ(name_now(), "QA");
}

}  // namespace
}  // namespace ostrel::workspace
