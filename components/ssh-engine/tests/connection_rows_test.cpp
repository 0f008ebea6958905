// The synced values of an SSH connection's rows, field by field (test-support synced_fields.hpp).
#include <gtest/gtest.h>

#include "ssh_connection_rows.hpp"
#include "ssh_test_support.hpp"
#include "synced_fields.hpp"

namespace ostrel::ssh {
namespace {

using core::domain::ConnectionSnapshotConfig;

// The synced values as a save's input and as an external change's settings carry them: the
// members on one line of ssh_connection.def with the view. Those with a rule of their own are
// set by the test's hand code (the port, the auth kind; the upsert's name, host and port).
#define OSTREL_ENTITY_COPY external, rows::SyncedSshValues, input, SshConnectionInput, copy_fields
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY external, rows::SyncedSshValues, settings, ConnectionSnapshotConfig::Ssh, copy_fields
#include "ostrel/core/entities/ssh_connection.def"

class SshConnectionRowsTest : public testing::SshDbTest {
 protected:
  rows::SyncedSshConnection read_row(const std::string& id) {
    auto conn = db_->acquire().value();
    auto found = rows::read_synced_on(*conn, "w1", id);
    EXPECT_TRUE(found && *found) << (found ? "no row" : found.error().message());
    return found && *found ? std::move(**found) : rows::SyncedSshConnection{};
  }
};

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

// Every synced field through the real paths: a save (input, storage, row) and an external
// change (upsert, synced values, row) each write it and the stored row reads it back. A field
// that input_to_storage or external_values drops fails here.
TEST_F(SshConnectionRowsTest, EverySyncedFieldSurvivesTheSaveAndTheExternalApply) {
  // `auth_method` changes to "password": its column takes only some texts.
  const rows::SyncedSshValues base{.name = "n", .host = "h", .port = 22, .username = "u", .auth_method = "none"};
  const std::map<std::string, std::string> alternatives{{"auth_method", "password"}};
  std::string saved_id;
  auto save = [&](const rows::SyncedSshValues& values) {
    SshConnectionInput input{.workspace_id = "w1"};
    if (!saved_id.empty()) input.id = saved_id;
    copy_fields(values, input);
    input.port = values.port;
    input.auth_kind = values.auth_method;
    auto tx = db_->begin().value();
    auto saved = SshService::save_connection_on(tx.connection(), CommandContext::local("t"), input);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(tx.commit());
    saved_id = saved->connection.id;
  };
  ostrel::testing::expect_each_synced_field_stored_and_compared<rows::SyncedColumns>(
      base, save, [&] { return read_row(saved_id); }, alternatives);

  auto apply = [&](const rows::SyncedSshValues& values) {
    ConnectionSnapshotConfig::Ssh settings;
    copy_fields(values, settings);
    ExternalConnectionUpsert upsert{.id = "c2",
                                    .workspace_id = "w1",
                                    .connection_type = "ssh",
                                    .name = values.name,
                                    .host = values.host,
                                    .port = values.port,
                                    .config = {.settings = std::move(settings)},
                                    .created_at = "2024-01-01T00:00:00+00:00",
                                    .updated_at = "2024-01-02T00:00:00+00:00"};
    auto tx = db_->begin().value();
    auto applied = SshService::apply_external_connection_on(tx.connection(), CommandContext::external("sync"),
                                                            ExternalConnectionApply{std::move(upsert)});
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(tx.commit());
  };
  ostrel::testing::expect_each_synced_field_stored_and_compared<rows::SyncedColumns>(
      base, apply, [&] { return read_row("c2"); }, alternatives);
}

}  // namespace
}  // namespace ostrel::ssh
