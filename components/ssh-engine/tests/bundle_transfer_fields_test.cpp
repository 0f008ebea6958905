// The local files of a workspace's transfer steps, listed for a bundle export.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>

#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {
namespace {

class BundleTransferFieldsTest : public storage::testing::MigratedDbTest<BundleTransferFieldsTest> {
 public:
  static constexpr const char* kSeedSql =
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'w1', 't', 't'), ('w2', 'w2', 't', "
      "'t');"
      "INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, sort_order) VALUES "
      "('t1', 'w1', 't1', 't', 't', 0), ('t2', 'w2', 't2', 't', 't', 0);";

 protected:
  void add_step(const char* workspace, const char* task, const char* id, const char* type, const char* config,
                bool enabled = true, bool deleted = false) {
    auto r = db_->execute(
        "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, enabled, config_json, "
        "created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?1, ?4, 0, ?5, ?6, 't', 't', ?7)",
        {core::sqlite::Param(id), core::sqlite::Param(workspace), core::sqlite::Param(task), core::sqlite::Param(type),
         core::sqlite::Param(enabled ? 1 : 0), core::sqlite::Param(config),
         deleted ? core::sqlite::Param("t") : core::sqlite::Param()});
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(BundleTransferFieldsTest, ListsLiveTransferStepsOfTheWorkspace) {
  add_step("w1", "t1", "up", "upload", R"({"localPath":"/home/u/a.txt","remotePath":"/tmp/a"})");
  add_step("w1", "t1", "down", "download", R"({"remotePath":"/tmp/b"})", false);
  add_step("w1", "t1", "odd", "download", R"({"localPath":7})");
  add_step("w1", "t1", "cmd", "command", R"({"command":"ls","localPath":"/x"})");
  add_step("w1", "t1", "gone", "upload", R"({"localPath":"/y"})", true, true);
  add_step("w2", "t2", "other", "upload", R"({"localPath":"/z"})");
  auto conn = db_->acquire().value();
  auto fields = SshService::bundle_transfer_fields_on(*conn, "w1");
  ASSERT_TRUE(fields) << fields.error().message();
  std::sort(fields->begin(), fields->end(), [](const auto& a, const auto& b) { return a.step_id < b.step_id; });
  EXPECT_EQ(*fields, (std::vector<SshBundleTransferField>{
                         {"down", "", false}, {"odd", "", true}, {"up", "/home/u/a.txt", true}}));

  add_step("w1", "t1", "bad", "upload", "{not json");
  auto bad = SshService::bundle_transfer_fields_on(*conn, "w1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::Serialization);
}

}  // namespace
}  // namespace ostrel::ssh
