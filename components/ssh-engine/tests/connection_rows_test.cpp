// The synced values of an SSH connection's rows, field by field (test-support synced_fields.hpp).
#include <gtest/gtest.h>

#include "ssh_connection_rows.hpp"
#include "ssh_test_support.hpp"
#include "synced_fields.hpp"

namespace ostrel::ssh {
namespace {

class SshConnectionRowsTest : public testing::SshDbTest {};

TEST_F(SshConnectionRowsTest, EverySyncedFieldIsWrittenReadAndCompared) {
  auto conn = db_->acquire().value();
  const rows::SyncedSshValues base{.name = "n", .host = "h", .port = 22, .username = "u", .auth_method = "password"};
  const std::string config_json = "{}";
  bool inserted = false;
  auto write = [&](const rows::SyncedSshValues& values) {
    if (!inserted) {
      auto done = rows::statements().insert_on(*conn,
                                               {.id = "c1",
                                                .workspace_id = "w1",
                                                .credential_ref = "ref",
                                                .created_at = "2024-01-01T00:00:00+00:00",
                                                .updated_at = "2024-01-01T00:00:00+00:00",
                                                .config_json = config_json},
                                               values);
      ASSERT_TRUE(done) << done.error().message();
      inserted = true;
      return;
    }
    static const std::string sql = rows::statements().update_connection_sql("revision = revision + 1", "");
    auto revision = conn->query_one(sql, rows::Rows::update_connection_values(values, {}, "c1", "w1"));
    ASSERT_TRUE(revision && *revision) << (revision ? "no row" : revision.error().message());
    auto changed = rows::statements().update_kind_row_on(*conn, "c1", values, config_json);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, 1);
  };
  auto read = [&] {
    auto found = rows::read_synced_on(*conn, "w1", "c1");
    EXPECT_TRUE(found && *found) << (found ? "no row" : found.error().message());
    return found && *found ? std::move(**found) : rows::SyncedSshConnection{};
  };
  ostrel::testing::expect_each_synced_field_stored_and_compared<rows::SyncedColumns>(base, write, read,
                                                                                     {{"auth_method", "none"}});

  // The values that are not synced stay as the insert wrote them.
  const auto stored = read();
  EXPECT_EQ(stored.credential_ref, "ref");
  EXPECT_EQ(stored.config_json, config_json);
  EXPECT_EQ(stored.sync_status, "local");
  EXPECT_EQ(stored.connection_type, "ssh");
}

}  // namespace
}  // namespace ostrel::ssh
