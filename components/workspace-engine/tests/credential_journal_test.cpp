#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "support.hpp"

namespace ostrel::workspace {
namespace {

class CredentialJournalTest : public EngineTest {
 protected:
  std::vector<BundleCredential> rows(const std::string& workspace_id) {
    auto conn = db->acquire();
    auto r = WorkspaceService::bundle_credentials_on(**conn, workspace_id);
    EXPECT_TRUE(r) << r.error().message();
    auto out = r ? *r : std::vector<BundleCredential>{};
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.credential_ref < b.credential_ref; });
    return out;
  }
};

TEST_F(CredentialJournalTest, StatesMoveAsTheOperationsSay) {
  ASSERT_OK(service->journal_bundle_credential("ws1", "svc:ws1:db:1"));
  EXPECT_EQ(rows("ws1"), (std::vector<BundleCredential>{{"svc:ws1:db:1", "staged"}}));
  auto again = service->journal_bundle_credential("ws1", "svc:ws1:db:1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(text("SELECT created_at FROM workspace_bundle_credential_journal")->empty());

  // Adopting: a new row is attached to the given workspace; an existing one keeps its own.
  ASSERT_OK(service->adopt_bundle_credential("ws2", "svc:ws2:ssh:2"));
  ASSERT_OK(service->journal_bundle_credential("ws1", "svc:ws1:db:3"));
  ASSERT_OK(service->adopt_bundle_credential("ws9", "svc:ws1:db:3"));
  EXPECT_EQ(rows("ws2"), (std::vector<BundleCredential>{{"svc:ws2:ssh:2", "attached"}}));
  EXPECT_EQ(rows("ws1"), (std::vector<BundleCredential>{{"svc:ws1:db:1", "staged"}, {"svc:ws1:db:3", "attached"}}));
  EXPECT_TRUE(rows("ws9").empty());

  // Discarding touches staged rows only; unknown references are fine.
  ASSERT_OK(service->discard_staged_credentials({"svc:ws1:db:1", "svc:ws1:db:3", "unknown"}));
  EXPECT_EQ(rows("ws1"), (std::vector<BundleCredential>{{"svc:ws1:db:1", "garbage"}, {"svc:ws1:db:3", "attached"}}));
  ASSERT_OK(service->discard_staged_credentials({}));
  ASSERT_OK(service->adopt_bundle_credential("ws1", "svc:ws1:db:1"));
  EXPECT_EQ(rows("ws1")[0].state, "attached");

  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  ASSERT_OK(WorkspaceService::track_bundle_reference_on(*tx, "ws1", "svc:ws1:db:3", "garbage"));
  auto bad = WorkspaceService::track_bundle_reference_on(*tx, "ws1", "svc:ws1:db:3", "pending");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
  ASSERT_OK_AND_ASSIGN(auto workspaces, WorkspaceService::bundle_credential_workspaces_on(*tx));
  std::sort(workspaces.begin(), workspaces.end());
  EXPECT_EQ(workspaces, (std::vector<std::string>{"ws1", "ws2"}));
  ASSERT_OK(tx.rollback());
  EXPECT_EQ(rows("ws1")[1].state, "attached");
}

TEST_F(CredentialJournalTest, EmptyJournalHasNoWorkspaces) {
  auto conn = db->acquire();
  ASSERT_OK_AND_ASSIGN(auto workspaces, WorkspaceService::bundle_credential_workspaces_on(**conn));
  EXPECT_TRUE(workspaces.empty());
}

TEST_F(CredentialJournalTest, JournalledRowSurvivesTheCallersRollback) {
  ASSERT_OK(service->journal_bundle_credential("ws1", "svc:ws1:db:1"));
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  ASSERT_OK(WorkspaceService::track_bundle_reference_on(*tx, "ws1", "svc:ws1:db:1", "attached"));
  ASSERT_OK(WorkspaceService::track_bundle_reference_on(*tx, "ws1", "svc:ws1:db:2", "attached"));
  ASSERT_OK(tx.rollback());
  EXPECT_EQ(rows("ws1"), (std::vector<BundleCredential>{{"svc:ws1:db:1", "staged"}}));
}

constexpr int kChildRows = 60;

// Child side of the two-process test: journals, adopts and discards on the shared file.
TEST(CredentialJournalChild, DISABLED_Main) {
  const char* file = std::getenv("OSTREL_JOURNAL_DB");
  const char* tag = std::getenv("OSTREL_JOURNAL_TAG");
  if (file == nullptr || tag == nullptr) GTEST_SKIP() << "runs only as a child process";
  auto db = storage::LocalDb::connect_path(file);
  ASSERT_TRUE(db) << db.error().message();
  WorkspaceService service(*db);
  for (int i = 0; i < kChildRows; ++i) {
    std::string ref = std::string("svc:") + tag + ":db:" + std::to_string(i);
    ASSERT_OK(service.journal_bundle_credential(tag, ref));
    if (i % 3 == 1) ASSERT_OK(service.adopt_bundle_credential(tag, ref));
    if (i % 3 == 2) ASSERT_OK(service.discard_staged_credentials({ref}));
  }
}

TEST_F(CredentialJournalTest, TwoProcessesWriteOneFile) {
  const std::string file = (dir / "ostrel.sqlite").string();
  int first = testing::spawn_self("CredentialJournalChild.DISABLED_Main",
                                  {{"OSTREL_JOURNAL_DB", file}, {"OSTREL_JOURNAL_TAG", "p1"}}, dir / "p1.log");
  int second = testing::spawn_self("CredentialJournalChild.DISABLED_Main",
                                   {{"OSTREL_JOURNAL_DB", file}, {"OSTREL_JOURNAL_TAG", "p2"}}, dir / "p2.log");
  // This process writes too, meanwhile.
  for (int i = 0; i < kChildRows; ++i) {
    ASSERT_OK(service->journal_bundle_credential("p0", "svc:p0:db:" + std::to_string(i)));
  }
  EXPECT_EQ(testing::wait_child(first), 0) << testing::read_file(dir / "p1.log");
  EXPECT_EQ(testing::wait_child(second), 0) << testing::read_file(dir / "p2.log");
  EXPECT_NE(testing::read_file(dir / "p1.log").find("[  PASSED  ] 1 test"), std::string::npos);

  for (const char* tag : {"p1", "p2"}) {
    auto list = rows(tag);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kChildRows)) << tag;
    std::map<std::string, int> states;
    for (const auto& r : list) states[r.state]++;
    EXPECT_EQ(states["staged"], kChildRows / 3) << tag;
    EXPECT_EQ(states["attached"], kChildRows / 3) << tag;
    EXPECT_EQ(states["garbage"], kChildRows / 3) << tag;
  }
  EXPECT_EQ(rows("p0").size(), static_cast<std::size_t>(kChildRows));
  auto conn = db->acquire();
  ASSERT_OK_AND_ASSIGN(auto workspaces, WorkspaceService::bundle_credential_workspaces_on(**conn));
  EXPECT_EQ(std::set<std::string>(workspaces.begin(), workspaces.end()), (std::set<std::string>{"p0", "p1", "p2"}));
}

}  // namespace
}  // namespace ostrel::workspace
