// Every field of an SSH task's or step's external change through every view its line of
// ssh_task.def or ssh_task_step.def names: the fields come from the walk of the lines, so a field added there is
// applied and read back from the reply and the snapshot without a word here, and a line that leaves out a view its
// value must pass through (a synced value the page never shows, or one that never travels on) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "external_apply_support.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ssh_test_support.hpp"
#include "synced_fields.hpp"

namespace ostrel::core::json {
// A step's config, changed by ostrel::testing::change_value (found by its call's
// argument-dependent lookup): another command, in the form normalisation gives it.
static void change_value(Value& config, const std::optional<std::string>&) {
  config = ssh::task::normalized_step_config("command", 1, parse(R"({"command":"pwd"})").value()).value();
}
}  // namespace ostrel::core::json

namespace ostrel::ssh {
namespace {

using core::domain::ExternalSshTaskStepUpsert;
using core::domain::ExternalSshTaskUpsert;
using core::domain::SshTaskSnapshot;
using core::domain::SshTaskStepSnapshot;
using core::models::SshTask;
using core::models::SshTaskStep;

// The upsert's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK upsert, reply, UpsertInReply
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, UpsertInSnapshot
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_WALK upsert, reply, StepInReply
#include "ostrel/core/entities/ssh_task_step.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, StepInSnapshot
#include "ostrel/core/entities/ssh_task_step.def"

// What a view holds, back in the upsert the value started from.
#define OSTREL_ENTITY_COPY reply, SshTask, upsert, ExternalSshTaskUpsert, back_to_upsert
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_COPY snapshot, SshTaskSnapshot, upsert, ExternalSshTaskUpsert, back_to_upsert
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_COPY reply, SshTaskStep, upsert, ExternalSshTaskStepUpsert, back_to_upsert
#include "ostrel/core/entities/ssh_task_step.def"
#define OSTREL_ENTITY_COPY snapshot, SshTaskStepSnapshot, upsert, ExternalSshTaskStepUpsert, back_to_upsert
#include "ostrel/core/entities/ssh_task_step.def"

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
template <class Walk, class S>
void expect_tagged_fields_equal(const S& sent, const S& got, const std::string& view) {
  Walk::each(
      [&](const core::entity::Column& c, const auto& a, const auto& b) {
        if (c.tagged) {
          EXPECT_EQ(a, b) << c.name << " does not reach the " << view;
        }
      },
      sent, got);
}

// Every value an external change brings is shown on the page and travels in the snapshot.
TEST(SshTaskViews, EveryFieldOfAnExternalChangeIsInTheReplyAndTheSnapshot) {
  EXPECT_EQ(untagged<UpsertInReply>(), std::set<std::string>{})
      << "a synced value that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<UpsertInSnapshot>(), std::set<std::string>{})
      << "a synced value that is not in the snapshot never travels on";
  // A step's reply defaults its flag and config version otherwise, each a line of its own:
  // the test below compares them.
  EXPECT_EQ(untagged<StepInReply>(), (std::set<std::string>{"enabled", "config_version"}))
      << "a synced value that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<StepInSnapshot>(), std::set<std::string>{})
      << "a synced value that is not in the snapshot never travels on";
}

class SshTaskViewsTest : public testing::SshDbTest {};

// Each field of an external change in turn is changed, applied as a new task (its id made of
// the field's place, so no two cases meet) and read back from the reply and the snapshot.
// The workspace names where the task is read: the other tests set it.
TEST_F(SshTaskViewsTest, EveryFieldOfAnExternalChangeReachesTheReplyAndTheSnapshot) {
  constexpr const char* kTime = "2024-01-01T00:00:00+00:00";
  ExternalSshTaskUpsert base{
      .workspace_id = "w1", .name = "Deploy", .description = "", .created_at = kTime, .updated_at = kTime};
  const std::map<std::string, std::string> alternatives{{"created_at", "2023-05-06T07:08:09+00:00"},
                                                        {"updated_at", "2024-06-07T08:09:10+00:00"}};
  const CommandContext external = CommandContext::external("workspace.bundle.materialize");
  const std::size_t n = ostrel::testing::field_count<UpsertInReply>();
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i) {
    base.id = "t" + std::to_string(i);
    std::string member;
    const ExternalSshTaskUpsert sent = ostrel::testing::with_one_changed<UpsertInReply>(base, i, alternatives, member);
    if (member == "workspace_id") continue;
    SCOPED_TRACE("changed " + member);
    core::domain::ExternalApplyPage page;
    page.ssh_tasks = {{sent}};
    ASSERT_TRUE(ostrel::testing::applied(ostrel::testing::apply_page(*db_, [&](auto& tx) {
                  return SshService::apply_external_task_page_on(tx, external, std::move(page));
                })).mutations.size() == 1);

    auto conn = db_->acquire().value();
    auto listed = SshService::list_tasks_on(*conn, "w1");
    ASSERT_TRUE(listed) << listed.error().message();
    const SshTask* reply = nullptr;
    for (const auto& task : *listed)
      if (task.id == sent.id) reply = &task;
    ASSERT_NE(reply, nullptr) << "the reply does not list " << sent.id;
    ExternalSshTaskUpsert from_reply;
    back_to_upsert(*reply, from_reply);
    expect_tagged_fields_equal<UpsertInReply>(sent, from_reply, "reply");

    auto snapshot = SshService::read_task_domain_snapshot_on(
        *conn, DomainEntityKey::make(DomainEntityType::SshTask, "w1", sent.id));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const auto* live = std::get_if<SshTaskSnapshot>(&*snapshot);
    ASSERT_NE(live, nullptr);
    ExternalSshTaskUpsert from_snapshot;
    back_to_upsert(*live, from_snapshot);
    expect_tagged_fields_equal<UpsertInSnapshot>(sent, from_snapshot, "snapshot");
  }
}

// Each field of a step's external change in turn is changed and applied as a new step of a
// task of its own (its ids made of the field's place, so no two cases meet; a changed task id
// names the page's second task) and read back from the task's reply and the snapshot. The
// workspace, the step type (which its config follows) and the config version (only 1) take
// one value: the other tests set them.
TEST_F(SshTaskViewsTest, EveryFieldOfAStepsExternalChangeReachesTheReplyAndTheSnapshot) {
  constexpr const char* kTime = "2024-01-01T00:00:00+00:00";
  ExternalSshTaskStepUpsert base;
  base.workspace_id = "w1";
  base.name = "Step";
  base.step_type = "command";
  base.enabled = true;
  base.config_version = 1;
  base.config_json =
      task::normalized_step_config("command", 1, core::json::parse(R"({"command":"ls"})").value()).value();
  base.created_at = kTime;
  base.updated_at = kTime;
  const std::map<std::string, std::string> alternatives{{"created_at", "2023-05-06T07:08:09+00:00"},
                                                        {"updated_at", "2024-06-07T08:09:10+00:00"}};
  const std::set<std::string> not_changed{"workspace_id", "step_type", "config_version"};
  const CommandContext external = CommandContext::external("workspace.bundle.materialize");
  const std::size_t n = ostrel::testing::field_count<StepInReply>();
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i) {
    base.id = "s" + std::to_string(i);
    base.task_id = "t" + std::to_string(i);
    std::string member;
    const ExternalSshTaskStepUpsert sent =
        ostrel::testing::with_one_changed<StepInReply>(base, i, alternatives, member);
    if (not_changed.contains(member)) continue;
    SCOPED_TRACE("changed " + member);
    core::domain::ExternalApplyPage page;
    for (const std::string& task_id : {base.task_id, base.task_id + "x"}) {
      page.ssh_tasks.push_back({ExternalSshTaskUpsert{.id = task_id,
                                                      .workspace_id = "w1",
                                                      .name = "Task " + task_id,
                                                      .description = "",
                                                      .created_at = kTime,
                                                      .updated_at = kTime}});
    }
    page.ssh_task_steps = {{sent}};
    (void)ostrel::testing::applied(ostrel::testing::apply_page(
        *db_, [&](auto& tx) { return SshService::apply_external_task_page_on(tx, external, std::move(page)); }));

    auto conn = db_->acquire().value();
    auto detail = SshService::get_task_on(*conn, "w1", sent.task_id);
    ASSERT_TRUE(detail) << detail.error().message();
    const SshTaskStep* reply = nullptr;
    for (const auto& step : detail->steps)
      if (step.id == sent.id) reply = &step;
    ASSERT_NE(reply, nullptr) << "the task's reply does not list " << sent.id;
    ExternalSshTaskStepUpsert from_reply;
    back_to_upsert(*reply, from_reply);
    expect_tagged_fields_equal<StepInReply>(sent, from_reply, "reply");
    EXPECT_EQ(reply->enabled, sent.enabled);
    EXPECT_EQ(reply->config_version, sent.config_version);

    auto snapshot = SshService::read_task_domain_snapshot_on(
        *conn, DomainEntityKey::make(DomainEntityType::SshTaskStep, "w1", sent.id).with_parent_entity_id(sent.task_id));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const auto* live = std::get_if<SshTaskStepSnapshot>(&*snapshot);
    ASSERT_NE(live, nullptr);
    ExternalSshTaskStepUpsert from_snapshot;
    back_to_upsert(*live, from_snapshot);
    expect_tagged_fields_equal<StepInSnapshot>(sent, from_snapshot, "snapshot");
  }
}

}  // namespace
}  // namespace ostrel::ssh
