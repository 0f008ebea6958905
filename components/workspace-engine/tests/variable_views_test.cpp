// Every field of a variable's save through every view its line of variable.def names, for
// both kinds: the fields come from the walks of the lines, so a field added there is sent
// through the save, the reply and the snapshot without a word here, and a line that leaves
// out a view its value must pass through (a saved value that never reaches the page) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"
#include "synced_fields.hpp"

namespace ostrel::workspace {
namespace {

using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::SnapshotVariableValue;
using core::domain::WorkspaceEnvironmentVariableSnapshot;
using core::domain::WorkspaceVariableSnapshot;
using core::models::WorkspaceEnvironmentVariable;
using core::models::WorkspaceVariable;
using core::models::WorkspaceVariableInput;

// The input's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/variable.def"
#define OSTREL_ENTITY_WALK input, env_reply, InputInEnvReply
#include "ostrel/core/entities/variable.def"
#define OSTREL_ENTITY_WALK input, snapshot, InputInSnapshot
#include "ostrel/core/entities/variable.def"
#define OSTREL_ENTITY_WALK input, env_snapshot, InputInEnvSnapshot
#include "ostrel/core/entities/variable.def"

// What a view holds, back in the input the value started from.
#define OSTREL_ENTITY_COPY reply, WorkspaceVariable, input, WorkspaceVariableInput, back_to_input
#include "ostrel/core/entities/variable.def"
#define OSTREL_ENTITY_COPY env_reply, WorkspaceEnvironmentVariable, input, WorkspaceVariableInput, back_to_input
#include "ostrel/core/entities/variable.def"
#define OSTREL_ENTITY_COPY snapshot, WorkspaceVariableSnapshot, input, WorkspaceVariableInput, back_to_input
#include "ostrel/core/entities/variable.def"
#define OSTREL_ENTITY_COPY \
  env_snapshot, WorkspaceEnvironmentVariableSnapshot, input, WorkspaceVariableInput, back_to_input
#include "ostrel/core/entities/variable.def"

// The members of a walk's lines that do not name its tag.
template <class Walk>
std::set<std::string> untagged() {
  std::set<std::string> out;
  Walk::each([&](const core::entity::Column& c) {
    if (!c.tagged) out.insert(c.name);
  });
  return out;
}

// Every tagged field of `Walk` holds in `got` what it holds in `sent`.
template <class Walk>
void expect_tagged_fields_equal(const WorkspaceVariableInput& sent, const WorkspaceVariableInput& got,
                                const std::string& view) {
  Walk::each(
      [&](const core::entity::Column& c, const auto& a, const auto& b) {
        if (c.tagged) {
          EXPECT_EQ(a, b) << c.name << " does not reach the " << view;
        }
      },
      sent, got);
}

// The views a line leaves out are those whose value is converted by hand: the id (optional in
// the input, it names the record), the snapshot's value (redacted for a secret) and its
// enabled flag (whose default differs); any other field the input takes is shown in the
// reply and travels in the snapshot.
TEST(VariableViews, TheViewsALineLeavesOutAreTheKnownOnes) {
  const std::string lost = "a field of the input that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<InputInReply>(), (std::set<std::string>{"id"})) << lost;
  EXPECT_EQ(untagged<InputInEnvReply>(), (std::set<std::string>{"id"})) << lost;
  const std::string stays = "a field of the input that is not in the snapshot never travels";
  EXPECT_EQ(untagged<InputInSnapshot>(), (std::set<std::string>{"id", "value", "is_enabled"})) << stays;
  EXPECT_EQ(untagged<InputInEnvSnapshot>(), (std::set<std::string>{"id", "value", "is_enabled"})) << stays;
}

class VariableViewsTest : public testing::EngineTest {
 protected:
  template <class Snapshot>
  Snapshot snapshot(DomainEntityType type, const std::string& workspace_id, const std::string& id) {
    auto read = service->read_snapshot(DomainEntityKey::make(type, workspace_id, id));
    EXPECT_TRUE(read) << read.error().message();
    const auto* held = read ? std::get_if<Snapshot>(&*read) : nullptr;
    EXPECT_NE(held, nullptr);
    return held != nullptr ? *held : Snapshot{};
  }

  // Each field of the input in turn is changed, saved by `save` (in a workspace of its own, so
  // that the keys never meet) and read back from the reply and the snapshot. The id names the
  // record: the other tests set it.
  template <class InReply, class InSnapshot, class Save>
  void expect_each_field_reaches_its_views(Save&& save) {
    const WorkspaceVariableInput base{.key = "k", .value = "v"};
    const std::size_t n = ostrel::testing::field_count<InReply>();
    ASSERT_GT(n, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      std::string member;
      const WorkspaceVariableInput sent = ostrel::testing::with_one_changed<InReply>(base, i, {}, member);
      if (member == "id") continue;
      SCOPED_TRACE("changed " + member);
      const std::string workspace_id = add_workspace("W" + std::to_string(i));
      save(workspace_id, sent, [&](const auto& reply, const auto& snapshot) {
        WorkspaceVariableInput from_reply;
        back_to_input(reply, from_reply);
        expect_tagged_fields_equal<InReply>(sent, from_reply, "reply");

        WorkspaceVariableInput from_snapshot;
        back_to_input(snapshot, from_snapshot);
        expect_tagged_fields_equal<InSnapshot>(sent, from_snapshot, "snapshot");
        EXPECT_EQ(snapshot.value, SnapshotVariableValue::from_row(sent.is_secret, sent.value));
        EXPECT_EQ(snapshot.is_enabled, sent.is_enabled);
      });
    }
  }
};

TEST_F(VariableViewsTest, EveryFieldOfAWorkspaceVariablesSaveReachesTheViewsItsLineNames) {
  expect_each_field_reaches_its_views<InputInReply, InputInSnapshot>(
      [&](const std::string& workspace_id, const WorkspaceVariableInput& sent, auto&& check) {
        ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
        ASSERT_OK_AND_ASSIGN(auto saved, create_variable_on(*tx, context, workspace_id, sent));
        ASSERT_OK(tx.commit());
        auto conn = db->acquire().value();
        ASSERT_OK_AND_ASSIGN(auto reply, variables::get_variable_on(*conn, workspace_id, saved.value.id, false));
        EXPECT_EQ(reply, saved.value) << "the save's reply is not what is read back";
        check(reply,
              snapshot<WorkspaceVariableSnapshot>(DomainEntityType::WorkspaceVariable, workspace_id, saved.value.id));
      });
}

TEST_F(VariableViewsTest, EveryFieldOfAnEnvironmentVariablesSaveReachesTheViewsItsLineNames) {
  expect_each_field_reaches_its_views<InputInEnvReply, InputInEnvSnapshot>(
      [&](const std::string& workspace_id, const WorkspaceVariableInput& sent, auto&& check) {
        const std::string environment_id = add_environment(workspace_id, "Dev");
        ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
        ASSERT_OK_AND_ASSIGN(auto saved,
                             create_environment_variable_on(*tx, context, workspace_id, environment_id, sent));
        ASSERT_OK(tx.commit());
        EXPECT_EQ(saved.value.environment_id, environment_id);
        auto conn = db->acquire().value();
        ASSERT_OK_AND_ASSIGN(auto listed,
                             variables::list_environment_variables_on(*conn, workspace_id, environment_id, false));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0], saved.value) << "the save's reply is not what is read back";
        check(listed[0], snapshot<WorkspaceEnvironmentVariableSnapshot>(DomainEntityType::WorkspaceEnvironmentVariable,
                                                                        workspace_id, saved.value.id));
      });
}

}  // namespace
}  // namespace ostrel::workspace
