// Every field of a variable's save through every view its line of variable.def names, for
// both kinds: the fields come from the walks of the lines, so a field added there is sent
// through the save, the reply and the snapshot without a word here, and a line that leaves
// out a view its value must pass through (a saved value that never reaches the page) fails.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "entity_views.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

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

// A created variable takes a place of its own, not the sort order sent (the base's, 0, which
// the copy keeps; the create tests check the place).
constexpr auto back_into_input = [](const auto& view, auto& sent) {
  back_to_input(view, sent);
  sent.sort_order = 0;
};

// A saved variable: its workspace and its reply.
template <class Reply>
struct Saved {
  std::string workspace_id;
  Reply reply;
};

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
  // that the keys never meet) and read back from the reply and the snapshot. The lines leave
  // out of a view what is converted by hand: the id (optional in the input, it names the
  // record), the snapshot's value (redacted for a secret) and its enabled flag (whose default
  // differs), which are compared here. The id names the record: the other tests set it.
  template <class InReply, class InSnapshot, class Snapshot, class Save>
  void expect_each_field_reaches_its_views(DomainEntityType type, Save&& save) {
    using ostrel::testing::view;
    std::size_t cases = 0;
    ostrel::testing::expect_each_field_reaches_its_views(
        ostrel::testing::FieldCases<WorkspaceVariableInput>{.base = {.key = "k", .value = "v"},
                                                            .not_changed = {"id", "sort_order"}},
        [&](const WorkspaceVariableInput& sent) { return save(add_workspace("W" + std::to_string(++cases)), sent); },
        back_into_input, view<InReply>("reply", {"id"}, [](const auto& saved) { return saved.reply; }),
        view<InSnapshot>("snapshot", {"id", "value", "is_enabled"},
                         [&](const auto& saved, const WorkspaceVariableInput& sent) {
                           auto held = snapshot<Snapshot>(type, saved.workspace_id, saved.reply.id);
                           EXPECT_EQ(held.value, SnapshotVariableValue::from_row(sent.is_secret, sent.value));
                           EXPECT_EQ(held.is_enabled, sent.is_enabled);
                           return held;
                         }));
  }
};

TEST_F(VariableViewsTest, EveryFieldOfAWorkspaceVariablesSaveReachesTheViewsItsLineNames) {
  expect_each_field_reaches_its_views<InputInReply, InputInSnapshot, WorkspaceVariableSnapshot>(
      DomainEntityType::WorkspaceVariable, [&](const std::string& workspace_id, const WorkspaceVariableInput& sent) {
        auto tx = db->begin_immediate();
        EXPECT_TRUE(tx) << tx.error().message();
        if (!tx) return Saved<WorkspaceVariable>{};
        auto saved = create_variable_on(**tx, context, workspace_id, sent);
        EXPECT_TRUE(saved) << saved.error().message();
        if (!saved) return Saved<WorkspaceVariable>{};
        EXPECT_TRUE(tx->commit());
        auto conn = db->acquire().value();
        auto reply = variables::get_variable_on(*conn, workspace_id, saved->value.id, false);
        EXPECT_TRUE(reply) << reply.error().message();
        if (reply) EXPECT_EQ(*reply, saved->value) << "the save's reply is not what is read back";
        return Saved<WorkspaceVariable>{workspace_id, saved->value};
      });
}

TEST_F(VariableViewsTest, EveryFieldOfAnEnvironmentVariablesSaveReachesTheViewsItsLineNames) {
  expect_each_field_reaches_its_views<InputInEnvReply, InputInEnvSnapshot, WorkspaceEnvironmentVariableSnapshot>(
      DomainEntityType::WorkspaceEnvironmentVariable,
      [&](const std::string& workspace_id, const WorkspaceVariableInput& sent) {
        const std::string environment_id = add_environment(workspace_id, "Dev");
        auto tx = db->begin_immediate();
        EXPECT_TRUE(tx) << tx.error().message();
        if (!tx) return Saved<WorkspaceEnvironmentVariable>{};
        auto saved = create_environment_variable_on(**tx, context, workspace_id, environment_id, sent);
        EXPECT_TRUE(saved) << saved.error().message();
        if (!saved) return Saved<WorkspaceEnvironmentVariable>{};
        EXPECT_TRUE(tx->commit());
        EXPECT_EQ(saved->value.environment_id, environment_id);
        auto conn = db->acquire().value();
        auto listed = variables::list_environment_variables_on(*conn, workspace_id, environment_id, false);
        EXPECT_TRUE(listed) << listed.error().message();
        if (listed) {
          EXPECT_EQ(listed->size(), 1u);
          if (!listed->empty()) EXPECT_EQ((*listed)[0], saved->value) << "the save's reply is not what is read back";
        }
        return Saved<WorkspaceEnvironmentVariable>{workspace_id, saved->value};
      });
}

}  // namespace
}  // namespace ostrel::workspace
