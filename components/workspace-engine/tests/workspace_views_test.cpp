// Every field of a workspace's or environment's external change through every view its line
// (workspace.def, environment.def) names: the fields come from the walks of the lines, so a
// field added there is applied and read back from the reply and the snapshot without a word
// here, and a line that leaves out a view its value must pass through (a synced value the page
// never shows, or one that never travels on) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "entity_views.hpp"
#include "external_apply_support.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::ExternalWorkspaceEnvironmentUpsert;
using core::domain::ExternalWorkspaceUpsert;
using core::domain::WorkspaceEnvironmentSnapshot;
using core::domain::WorkspaceSnapshot;
using core::models::Workspace;
using core::models::WorkspaceEnvironment;

// The upsert's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK upsert, reply, WorkspaceInReply
#include "ostrel/core/entities/workspace.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, WorkspaceInSnapshot
#include "ostrel/core/entities/workspace.def"
#define OSTREL_ENTITY_WALK upsert, reply, EnvironmentInReply
#include "ostrel/core/entities/environment.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, EnvironmentInSnapshot
#include "ostrel/core/entities/environment.def"

// What a view holds, back in the upsert the value started from.
#define OSTREL_ENTITY_COPY reply, Workspace, upsert, ExternalWorkspaceUpsert, back_to_upsert
#include "ostrel/core/entities/workspace.def"
#define OSTREL_ENTITY_COPY snapshot, WorkspaceSnapshot, upsert, ExternalWorkspaceUpsert, back_to_upsert
#include "ostrel/core/entities/workspace.def"
#define OSTREL_ENTITY_COPY reply, WorkspaceEnvironment, upsert, ExternalWorkspaceEnvironmentUpsert, back_to_upsert
#include "ostrel/core/entities/environment.def"
#define OSTREL_ENTITY_COPY \
  snapshot, WorkspaceEnvironmentSnapshot, upsert, ExternalWorkspaceEnvironmentUpsert, back_to_upsert
#include "ostrel/core/entities/environment.def"

constexpr auto back_into_upsert = [](const auto& view, auto& sent) { back_to_upsert(view, sent); };

class WorkspaceViewsTest : public testing::EngineTest {
 protected:
  template <class Snapshot>
  Snapshot snapshot(DomainEntityType type, const std::string& workspace_id, const std::string& id) {
    auto read = service->read_snapshot(DomainEntityKey::make(type, workspace_id, id));
    EXPECT_TRUE(read) << read.error().message();
    const auto* held = read ? std::get_if<Snapshot>(&*read) : nullptr;
    EXPECT_NE(held, nullptr);
    return held != nullptr ? *held : Snapshot{};
  }

  // Applies `page` as an external change.
  void apply(core::domain::ExternalApplyPage page) {
    const core::domain::CommandContext external =
        core::domain::CommandContext::external("workspace.bundle.materialize");
    (void)ostrel::testing::applied(ostrel::testing::apply_page(
        *db, [&](auto& tx) { return WorkspaceService::apply_external_page_on(tx, external, std::move(page)); }));
  }
};

// The times of a change, each another valid time than the base's.
const std::map<std::string, std::string> kOtherTimes{{"created_at", "2024-05-06T07:08:09+00:00"},
                                                     {"updated_at", "2025-06-07T08:09:10+00:00"}};
constexpr const char* kTime = "2025-02-01T00:00:00+00:00";

// Each field of an external change in turn is changed (a text that takes only some values to
// its alternative), applied as a new record (an id and name of its own, so no two cases meet)
// and read back from the reply and the snapshot: every value it brings is shown on the page
// and travels on. The workspace an environment names is where it is read: the other tests
// set it.
TEST_F(WorkspaceViewsTest, EveryFieldOfAWorkspacesExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
  auto alternatives = kOtherTimes;
  alternatives.emplace("environment_type", "prod");
  alternatives.emplace("mcp_policy", "guarded");
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ExternalWorkspaceUpsert>{
          .base = {.environment_type = "dev", .mcp_policy = "auto", .created_at = kTime, .updated_at = kTime},
          .alternatives = alternatives,
          .not_changed = {"workspace_id"},
          .fresh =
              [](ExternalWorkspaceUpsert& base, std::size_t i) {
                base.id = "ws" + std::to_string(i);
                base.name = "Workspace " + std::to_string(i);
              }},
      [&](const ExternalWorkspaceUpsert& sent) {
        core::domain::ExternalApplyPage page;
        page.workspaces = {{sent}};
        apply(std::move(page));
        return sent.id;
      },
      back_into_upsert,
      view<WorkspaceInReply>("reply", {},
                             [&](const std::string& id) {
                               auto conn = db->acquire().value();
                               return ostrel::testing::read_or_empty(get_workspace_on(*conn, id, false));
                             }),
      view<WorkspaceInSnapshot>("snapshot", {}, [&](const std::string& id) {
        return snapshot<WorkspaceSnapshot>(DomainEntityType::Workspace, id, id);
      }));
}

TEST_F(WorkspaceViewsTest, EveryFieldOfAnEnvironmentsExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ExternalWorkspaceEnvironmentUpsert>{
          .base = {.workspace_id = main_id, .created_at = kTime, .updated_at = kTime},
          .alternatives = kOtherTimes,
          .not_changed = {"workspace_id"},
          .fresh =
              [](ExternalWorkspaceEnvironmentUpsert& base, std::size_t i) {
                base.id = "env" + std::to_string(i);
                base.name = "Environment " + std::to_string(i);
              }},
      [&](const ExternalWorkspaceEnvironmentUpsert& sent) {
        core::domain::ExternalApplyPage page;
        page.workspace_environments = {{sent}};
        apply(std::move(page));
        return sent.id;
      },
      back_into_upsert,
      view<EnvironmentInReply>("reply", {},
                               [&](const std::string& id) {
                                 auto conn = db->acquire().value();
                                 return ostrel::testing::listed_with_id(variables::list_environments_on(*conn, main_id),
                                                                        id);
                               }),
      view<EnvironmentInSnapshot>("snapshot", {}, [&](const std::string& id) {
        return snapshot<WorkspaceEnvironmentSnapshot>(DomainEntityType::WorkspaceEnvironment, main_id, id);
      }));
}

}  // namespace
}  // namespace ostrel::workspace
