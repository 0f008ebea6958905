// Every field of an SSH task's external change through every view its line of ssh_task.def
// names: the fields come from the walk of the lines, so a field added there is applied and
// read back from the reply and the snapshot without a word here, and a line that leaves out
// a view its value must pass through (a synced value the page never shows, or one that never
// travels on) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "external_apply_support.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ssh_test_support.hpp"
#include "synced_fields.hpp"

namespace ostrel::ssh {
namespace {

using core::domain::ExternalSshTaskUpsert;
using core::domain::SshTaskSnapshot;
using core::models::SshTask;

// The upsert's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK upsert, reply, UpsertInReply
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, UpsertInSnapshot
#include "ostrel/core/entities/ssh_task.def"

// What a view holds, back in the upsert the value started from.
#define OSTREL_ENTITY_COPY reply, SshTask, upsert, ExternalSshTaskUpsert, back_to_upsert
#include "ostrel/core/entities/ssh_task.def"
#define OSTREL_ENTITY_COPY snapshot, SshTaskSnapshot, upsert, ExternalSshTaskUpsert, back_to_upsert
#include "ostrel/core/entities/ssh_task.def"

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
void expect_tagged_fields_equal(const ExternalSshTaskUpsert& sent, const ExternalSshTaskUpsert& got,
                                const std::string& view) {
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

}  // namespace
}  // namespace ostrel::ssh
