// Every field of an SSH task's or step's external change through every view its line of
// ssh_task.def or ssh_task_step.def names: the fields come from the walk of the lines, so a field added there is
// applied and read back from the reply and the snapshot without a word here, and a line that leaves out a view its
// value must pass through (a synced value the page never shows, or one that never travels on) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "entity_views.hpp"
#include "external_apply_support.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::core::json {
// A step's config, changed by ostrel::testing::change_value (found by its call's
// argument-dependent lookup): another command, in the form normalisation gives it.
static void change_value(Value& config, const std::optional<std::string>&) {
  config = ssh::task::normalized_step_config("command", 1, parse(R"({"command":"pwd"})").value()).value();
}
}  // namespace ostrel::core::json

namespace ostrel::core::models {
// A task's steps, changed by ostrel::testing::change_value: the list gains a command.
static void change_value(std::vector<SshTaskStepInput>& steps, const std::optional<std::string>&) {
  SshTaskStepInput step;
  step.name = "Added";
  step.step_type = "command";
  step.config_json = json::parse(R"({"command":"id"})").value();
  steps.push_back(std::move(step));
}
}  // namespace ostrel::core::models

namespace ostrel::ssh {
namespace {

using core::domain::ExternalSshTaskStepUpsert;
using core::domain::ExternalSshTaskUpsert;
using core::domain::SshTaskSnapshot;
using core::domain::SshTaskStepSnapshot;
using core::models::SshTask;
using core::models::SshTaskSaveInput;
using core::models::SshTaskStep;
using core::models::SshTaskStepInput;

// The upsert's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK upsert, reply, UpsertInReply
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, UpsertInSnapshot
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_WALK upsert, reply, StepInReply
#include "ostrel/core/entities/ssh_task_step.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, StepInSnapshot
#include "ostrel/core/entities/ssh_task_step.def"

// A save's lines, each tagged when the line also names the reply.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_WALK input, reply, StepInputInReply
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

// What a reply holds, back in the save's input the value started from.
#define OSTREL_ENTITY_COPY reply, SshTask, input, SshTaskSaveInput, back_to_input
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_COPY reply, SshTaskStep, input, SshTaskStepInput, back_to_input
#include "ostrel/core/entities/ssh_task_step.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_upsert(view, sent); };
constexpr auto back_to_save = [](const auto& view, auto& sent) { back_to_input(view, sent); };
constexpr const char* kTime = "2024-01-01T00:00:00+00:00";
const std::map<std::string, std::string> kOtherTimes{{"created_at", "2023-05-06T07:08:09+00:00"},
                                                     {"updated_at", "2024-06-07T08:09:10+00:00"}};

class SshTaskViewsTest : public testing::SshDbTest {
 protected:
  void apply(core::domain::ExternalApplyPage page) {
    const CommandContext external = CommandContext::external("workspace.bundle.materialize");
    EXPECT_EQ(
        ostrel::testing::applied(
            ostrel::testing::apply_page(
                *db_, [&](auto& tx) { return SshService::apply_external_task_page_on(tx, external, std::move(page)); }))
            .mutations.size(),
        page_size);
  }
  template <class Snapshot>
  Snapshot snapshot(const DomainEntityKey& key) {
    auto conn = db_->acquire().value();
    auto read = SshService::read_task_domain_snapshot_on(*conn, key);
    EXPECT_TRUE(read) << read.error().message();
    const auto* held = read ? std::get_if<Snapshot>(&*read) : nullptr;
    EXPECT_NE(held, nullptr);
    return held != nullptr ? *held : Snapshot{};
  }
  std::size_t page_size = 1;
};

// Each field of an external change in turn is changed, applied as a new task (its id made of
// the field's place, so no two cases meet) and read back from the reply and the snapshot:
// every value it brings is shown on the page and travels on. The workspace names where the
// task is read: the other tests set it.
TEST_F(SshTaskViewsTest, EveryFieldOfAnExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ExternalSshTaskUpsert>{
          .base = {.workspace_id = "w1", .name = "Deploy", .description = "", .created_at = kTime, .updated_at = kTime},
          .alternatives = kOtherTimes,
          .not_changed = {"workspace_id"},
          .fresh = [](ExternalSshTaskUpsert& base, std::size_t i) { base.id = "t" + std::to_string(i); }},
      [&](const ExternalSshTaskUpsert& sent) {
        core::domain::ExternalApplyPage page;
        page.ssh_tasks = {{sent}};
        apply(std::move(page));
        return sent.id;
      },
      back,
      view<UpsertInReply>("reply", {},
                          [&](const std::string& id) {
                            auto conn = db_->acquire().value();
                            return ostrel::testing::listed_with_id(SshService::list_tasks_on(*conn, "w1"), id);
                          }),
      view<UpsertInSnapshot>("snapshot", {}, [&](const std::string& id) {
        return snapshot<SshTaskSnapshot>(DomainEntityKey::make(DomainEntityType::SshTask, "w1", id));
      }));
}

// Each field of a step's external change in turn is changed and applied as a new step of a
// task of its own (its ids made of the field's place, so no two cases meet; a changed task id
// names the page's second task) and read back from the task's reply and the snapshot. A
// step's reply defaults its flag and config version otherwise, each a line of its own:
// compared here. The workspace, the step type (which its config follows) and the config
// version (only 1) take one value: the other tests set them.
TEST_F(SshTaskViewsTest, EveryFieldOfAStepsExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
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
  page_size = 3;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ExternalSshTaskStepUpsert>{
          .base = base,
          .alternatives = kOtherTimes,
          .not_changed = {"workspace_id", "step_type", "config_version"},
          .fresh =
              [](ExternalSshTaskStepUpsert& step, std::size_t i) {
                step.id = "s" + std::to_string(i);
                step.task_id = "t" + std::to_string(i);
              }},
      [&](const ExternalSshTaskStepUpsert& sent) {
        core::domain::ExternalApplyPage page;
        // The step's own task, and the one a changed task id names.
        const std::string task_id =
            sent.task_id.ends_with("x") ? sent.task_id.substr(0, sent.task_id.size() - 1) : sent.task_id;
        for (const std::string& id : {task_id, task_id + "x"}) {
          page.ssh_tasks.push_back({ExternalSshTaskUpsert{.id = id,
                                                          .workspace_id = "w1",
                                                          .name = "Task " + id,
                                                          .description = "",
                                                          .created_at = kTime,
                                                          .updated_at = kTime}});
        }
        page.ssh_task_steps = {{sent}};
        apply(std::move(page));
        return sent.id;
      },
      back,
      view<StepInReply>("reply", {"enabled", "config_version"},
                        [&](const std::string& id, const ExternalSshTaskStepUpsert& sent) {
                          auto conn = db_->acquire().value();
                          auto detail = SshService::get_task_on(*conn, "w1", sent.task_id);
                          EXPECT_TRUE(detail) << detail.error().message();
                          if (detail) {
                            for (const auto& step : detail->steps) {
                              if (step.id != id) continue;
                              EXPECT_EQ(step.enabled, sent.enabled);
                              EXPECT_EQ(step.config_version, sent.config_version);
                              return step;
                            }
                          }
                          ADD_FAILURE() << "the task's reply does not list " << id;
                          return SshTaskStep{};
                        }),
      view<StepInSnapshot>("snapshot", {}, [&](const std::string& id, const ExternalSshTaskStepUpsert& sent) {
        return snapshot<SshTaskStepSnapshot>(
            DomainEntityKey::make(DomainEntityType::SshTaskStep, "w1", id).with_parent_entity_id(sent.task_id));
      }));
}

// A task's save, and its reply with its steps.
class SshTaskSaveViewsTest : public SshTaskViewsTest {
 protected:
  core::models::SshTaskDetail save(const SshTaskSaveInput& input) {
    auto tx = db_->begin().value();
    auto saved = SshService::save_task_on(tx.connection(), CommandContext::local("t"), input);
    EXPECT_TRUE(saved) << saved.error().message();
    if (!saved) return {};
    EXPECT_TRUE(tx.commit());
    auto conn = db_->acquire().value();
    auto read =
        ostrel::testing::read_or_empty(SshService::get_task_on(*conn, input.workspace_id, saved->value.task.id));
    EXPECT_EQ(read, saved->value) << "the save's reply is not what is read back";
    return saved->value;
  }
  // An SSH connection of the workspace, for a task's default.
  std::string connection() {
    auto tx = db_->begin().value();
    auto saved = SshService::save_connection_on(
        tx.connection(), CommandContext::local("t"),
        {.workspace_id = "w1", .name = "n", .host = "h", .port = 22, .username = "u", .auth_kind = "none"});
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(tx.commit());
    return saved ? saved->connection.id : std::string();
  }
  static SshTaskStepInput step() {
    SshTaskStepInput out;
    out.name = "Step";
    out.step_type = "command";
    out.config_json =
        task::normalized_step_config("command", 1, core::json::parse(R"({"command":"ls"})").value()).value();
    return out;
  }
};

// Each field of a task's save in turn is changed, saved as a new task and read back from its
// reply. The reply leaves out what it shows elsewhere: the default connection is the task's
// binding on this device, the steps are the detail's own, both compared here; the id is
// optional in the input (it names the record). The workspace names where the task is read:
// the other tests set it.
TEST_F(SshTaskSaveViewsTest, EveryFieldOfASaveReachesTheReply) {
  const std::string connection_id = connection();
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<SshTaskSaveInput>{
          .base = {.workspace_id = "w1", .name = "Deploy", .description = "", .steps = {step()}},
          .alternatives = {{"default_connection_id", connection_id}},
          .not_changed = {"id", "workspace_id"}},
      [&](const SshTaskSaveInput& sent) { return save(sent); }, back_to_save,
      ostrel::testing::view<InputInReply>("reply", {"id", "default_connection_id", "steps"},
                                          [&](const core::models::SshTaskDetail& saved, const SshTaskSaveInput& sent) {
                                            EXPECT_EQ(saved.local_binding ? saved.local_binding->default_connection_id
                                                                          : std::nullopt,
                                                      sent.default_connection_id);
                                            EXPECT_EQ(saved.steps.size(), sent.steps.size());
                                            return saved.task;
                                          }));
}

// Each field of a step of a save in turn is changed, saved as the one step of a new task and
// read back from the task's reply. The id is optional in the input (it names the record) and
// the input's config version is optional, each a line of its own; the step type (which its
// config follows) and the config version (only 1) take one value, and a save numbers the
// steps by their place in the list: the other tests set them.
TEST_F(SshTaskSaveViewsTest, EveryFieldOfAStepOfASaveReachesTheReply) {
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<SshTaskStepInput>{.base = step(),
                                                    .not_changed = {"id", "step_type", "position", "config_version"}},
      [&](const SshTaskStepInput& sent) {
        return save({.workspace_id = "w1", .name = "Deploy", .description = "", .steps = {sent}});
      },
      back_to_save,
      ostrel::testing::view<StepInputInReply>("reply", {"id", "config_version"},
                                              [&](const core::models::SshTaskDetail& saved) {
                                                EXPECT_EQ(saved.steps.size(), 1u);
                                                return saved.steps.empty() ? SshTaskStep{} : saved.steps[0];
                                              }));
}

}  // namespace
}  // namespace ostrel::ssh
