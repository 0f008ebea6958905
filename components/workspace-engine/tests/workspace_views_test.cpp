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

#include "external_apply_support.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"
#include "synced_fields.hpp"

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
TEST(WorkspaceViews, EveryFieldOfAnExternalChangeIsInTheReplyAndTheSnapshot) {
  const std::string shown = "a synced value that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<WorkspaceInReply>(), std::set<std::string>{}) << shown;
  EXPECT_EQ(untagged<EnvironmentInReply>(), std::set<std::string>{}) << shown;
  const std::string travels = "a synced value that is not in the snapshot never travels on";
  EXPECT_EQ(untagged<WorkspaceInSnapshot>(), std::set<std::string>{}) << travels;
  EXPECT_EQ(untagged<EnvironmentInSnapshot>(), std::set<std::string>{}) << travels;
}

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

  // Each field of `base` in turn is changed (a text that takes only some values to its
  // alternative), applied as a new record by `apply` (`fresh` gives it an id and name of its
  // own, so no two cases meet) and read back by `read_back`. The workspace an environment
  // names is where it is read: the other tests set it.
  template <class InReply, class Upsert, class Fresh, class Apply, class ReadBack>
  void expect_each_field_applied(Upsert base, const std::map<std::string, std::string>& alternatives, Fresh&& fresh,
                                 Apply&& apply, ReadBack&& read_back) {
    const core::domain::CommandContext external =
        core::domain::CommandContext::external("workspace.bundle.materialize");
    const std::size_t n = ostrel::testing::field_count<InReply>();
    ASSERT_GT(n, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      fresh(base, i);
      std::string member;
      const Upsert sent = ostrel::testing::with_one_changed<InReply>(base, i, alternatives, member);
      if (member == "workspace_id") continue;
      SCOPED_TRACE("changed " + member);
      core::domain::ExternalApplyPage page;
      apply(page, sent);
      (void)ostrel::testing::applied(ostrel::testing::apply_page(
          *db, [&](auto& tx) { return WorkspaceService::apply_external_page_on(tx, external, std::move(page)); }));
      read_back(sent);
    }
  }
};

// The times of a change, each another valid time than the base's.
const std::map<std::string, std::string> kOtherTimes{{"created_at", "2024-05-06T07:08:09+00:00"},
                                                     {"updated_at", "2025-06-07T08:09:10+00:00"}};
constexpr const char* kTime = "2025-02-01T00:00:00+00:00";

TEST_F(WorkspaceViewsTest, EveryFieldOfAWorkspacesExternalChangeReachesTheReplyAndTheSnapshot) {
  auto alternatives = kOtherTimes;
  alternatives.emplace("environment_type", "prod");
  alternatives.emplace("mcp_policy", "guarded");
  expect_each_field_applied<WorkspaceInReply>(
      ExternalWorkspaceUpsert{
          .environment_type = "dev", .mcp_policy = "auto", .created_at = kTime, .updated_at = kTime},
      alternatives,
      [](ExternalWorkspaceUpsert& base, std::size_t i) {
        base.id = "ws" + std::to_string(i);
        base.name = "Workspace " + std::to_string(i);
      },
      [](core::domain::ExternalApplyPage& page, const ExternalWorkspaceUpsert& sent) { page.workspaces = {{sent}}; },
      [&](const ExternalWorkspaceUpsert& sent) {
        auto conn = db->acquire().value();
        ASSERT_OK_AND_ASSIGN(auto reply, get_workspace_on(*conn, sent.id, false));
        ExternalWorkspaceUpsert from_reply;
        back_to_upsert(reply, from_reply);
        expect_tagged_fields_equal<WorkspaceInReply>(sent, from_reply, "reply");

        ExternalWorkspaceUpsert from_snapshot;
        back_to_upsert(snapshot<WorkspaceSnapshot>(DomainEntityType::Workspace, sent.id, sent.id), from_snapshot);
        expect_tagged_fields_equal<WorkspaceInSnapshot>(sent, from_snapshot, "snapshot");
      });
}

TEST_F(WorkspaceViewsTest, EveryFieldOfAnEnvironmentsExternalChangeReachesTheReplyAndTheSnapshot) {
  expect_each_field_applied<EnvironmentInReply>(
      ExternalWorkspaceEnvironmentUpsert{.workspace_id = main_id, .created_at = kTime, .updated_at = kTime},
      kOtherTimes,
      [](ExternalWorkspaceEnvironmentUpsert& base, std::size_t i) {
        base.id = "env" + std::to_string(i);
        base.name = "Environment " + std::to_string(i);
      },
      [](core::domain::ExternalApplyPage& page, const ExternalWorkspaceEnvironmentUpsert& sent) {
        page.workspace_environments = {{sent}};
      },
      [&](const ExternalWorkspaceEnvironmentUpsert& sent) {
        auto conn = db->acquire().value();
        ASSERT_OK_AND_ASSIGN(auto listed, variables::list_environments_on(*conn, main_id));
        const WorkspaceEnvironment* reply = nullptr;
        for (const auto& environment : listed)
          if (environment.id == sent.id) reply = &environment;
        ASSERT_NE(reply, nullptr) << "the reply does not list " << sent.id;
        ExternalWorkspaceEnvironmentUpsert from_reply;
        back_to_upsert(*reply, from_reply);
        expect_tagged_fields_equal<EnvironmentInReply>(sent, from_reply, "reply");

        ExternalWorkspaceEnvironmentUpsert from_snapshot;
        back_to_upsert(snapshot<WorkspaceEnvironmentSnapshot>(DomainEntityType::WorkspaceEnvironment, main_id, sent.id),
                       from_snapshot);
        expect_tagged_fields_equal<EnvironmentInSnapshot>(sent, from_snapshot, "snapshot");
      });
}

}  // namespace
}  // namespace ostrel::workspace
