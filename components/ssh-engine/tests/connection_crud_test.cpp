// Saving, reading and listing SSH connections on a migrated database.
#include <gtest/gtest.h>

#include "ostrel/ssh/connection_rules.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

class SshConnectionCrudTest : public testing::SshDbTest {
 protected:
  Result<SshConnectionSaved> save(const SshConnectionInput& input) {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto saved = SshService::save_connection_on(tx->connection(), CommandContext::local("test"), input);
    if (saved) {
      auto committed = tx->commit();
      if (!committed) return std::unexpected(committed.error());
    }
    return saved;
  }
  static SshConnectionInput input() {
    return {.workspace_id = "w1",
            .name = " Prod ",
            .host = " example.org ",
            .username = " deploy ",
            .auth_kind = " Password ",
            .credential_ref = "ostrel:w1:ssh-password:1"};
  }
};

TEST_F(SshConnectionCrudTest, InsertThenReadAndList) {
  auto saved = save(input());
  ASSERT_TRUE(saved) << saved.error().message();
  const auto& c = saved->connection;
  EXPECT_EQ(c.name, "Prod");
  EXPECT_EQ(c.host, "example.org");
  EXPECT_EQ(c.port, 22);
  EXPECT_EQ(c.username, "deploy");
  EXPECT_EQ(c.auth_kind, "password");
  EXPECT_EQ(c.revision, 1);
  EXPECT_EQ(c.sync_status, "local");
  EXPECT_EQ(c.created_at, c.updated_at);
  ASSERT_EQ(saved->mutations.size(), 1u);
  EXPECT_EQ(saved->mutations[0].key.entity_id, c.id);
  EXPECT_EQ(saved->mutations[0].revision, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_connections WHERE config_json = '{}'"), 1);

  EXPECT_EQ(service().get_connection("w1", c.id).value(), c);
  EXPECT_EQ(service().get_connection("w2", c.id).error().message(), "not found: ssh connection");
  EXPECT_EQ(service().get_connection(" ", c.id).error().text(), "workspace id cannot be empty");
  EXPECT_EQ(service().get_connection("w1", "").error().text(), "ssh connection id cannot be empty");

  auto second_input = input();
  second_input.name = "Later";
  auto second = save(second_input);
  ASSERT_TRUE(second);
  ASSERT_TRUE(
      db_->execute("UPDATE connections SET updated_at = '2099-01-01T00:00:00+00:00' WHERE id = ?1", {Param(c.id)}));
  auto list = service().list_connections("w1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, c.id);
  EXPECT_TRUE(service().list_connections("w2")->empty());

  // A deleted one is gone; a row with a broken port fails reads and the list.
  ASSERT_TRUE(db_->execute("UPDATE connections SET deleted_at = '2099-01-01T00:00:00+00:00' WHERE id = ?1",
                           {Param(second->connection.id)}));
  EXPECT_EQ(service().list_connections("w1")->size(), 1u);
  {
    // The table refuses such a port; an older or damaged file may hold one.
    auto conn = db_->acquire().value();
    ASSERT_TRUE(conn->execute("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(conn->execute("UPDATE connections SET port = 70000 WHERE id = ?1", {Param(c.id)}));
    ASSERT_TRUE(conn->execute("PRAGMA ignore_check_constraints = OFF"));
  }
  EXPECT_EQ(service().list_connections("w1").error().text(), "ssh connection port out of range: 70000");
}

TEST_F(SshConnectionCrudTest, UpdateRaisesRevisionOnlyForSyncedFields) {
  auto first = save(input());
  ASSERT_TRUE(first);
  const auto id = first->connection.id;
  ASSERT_TRUE(db_->execute("UPDATE connections SET updated_at = '2000-01-01T00:00:00+00:00', sync_status = 'synced' "
                           "WHERE id = ?1",
                           {Param(id)}));

  // Only device-local fields: nothing synced changes, no mutation.
  auto local = input();
  local.id = " " + id + " ";
  local.key_path = "/home/u/.ssh/id";
  local.credential_ref = "ostrel:w1:ssh-password:2";
  auto same = save(local);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->mutations.empty());
  EXPECT_EQ(same->connection.revision, 1);
  EXPECT_EQ(same->connection.updated_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(same->connection.sync_status, "synced");
  EXPECT_EQ(same->connection.key_path, std::optional<std::string>("/home/u/.ssh/id"));
  EXPECT_EQ(same->connection.credential_ref, std::optional<std::string>("ostrel:w1:ssh-password:2"));

  // A synced field: revision + 1, pending, one mutation.
  auto renamed = local;
  renamed.port = 2222;
  auto changed = save(renamed);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->connection.revision, 2);
  EXPECT_EQ(changed->connection.sync_status, "pending");
  ASSERT_EQ(changed->mutations.size(), 1u);
  EXPECT_EQ(changed->mutations[0].revision, 2);

  // "password" with an id and no reference clears it; a session could then not open.
  auto cleared = renamed;
  cleared.credential_ref = " ";
  auto no_ref = save(cleared);
  ASSERT_TRUE(no_ref);
  EXPECT_EQ(no_ref->connection.credential_ref, std::nullopt);
  EXPECT_EQ(storage::validate_connection_ready_for_session(no_ref->connection).error().text(),
            "password ssh session requires a stored password");

  // Kind "none" stores no reference whatever the input carries.
  auto none = renamed;
  none.auth_kind = "none";
  EXPECT_EQ(save(none)->connection.credential_ref, std::nullopt);
}

TEST_F(SshConnectionCrudTest, Refusals) {
  auto with_secret = input();
  with_secret.secret = "hunter2";
  EXPECT_EQ(save(with_secret).error().text(), "plaintext SSH secret must be prepared outside the database transaction");
  auto empty_secret = input();
  empty_secret.secret = "";
  EXPECT_TRUE(save(empty_secret));

  auto no_ref = input();
  no_ref.credential_ref = std::nullopt;
  EXPECT_EQ(save(no_ref).error().text(), "password ssh auth requires a credential reference");

  auto missing = input();
  missing.id = "nope";
  EXPECT_EQ(save(missing).error().message(), "not found: ssh connection");

  auto blank_ws = input();
  blank_ws.workspace_id = " ";
  EXPECT_EQ(save(blank_ws).error().text(), "workspace id cannot be empty");
}

}  // namespace
}  // namespace ostrel::ssh
