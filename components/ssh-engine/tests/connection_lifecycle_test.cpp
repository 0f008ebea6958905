// The connection side of sessions: a delete that closes live sessions and releases the
// keychain entry (gnome-keyring, checked with secret-tool), the workspace cascade, and sync
// snapshots written into a second database through the external apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ostrel/core/id.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;

SshConnectionInput key_input(const char* key, std::optional<std::string> passphrase) {
  return {.workspace_id = "w1",
          .name = key,
          .host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1"),
          .port = static_cast<std::uint16_t>(std::stoi(env("OSTREL_TEST_SSH_PORT").value_or("22"))),
          .username = env("OSTREL_TEST_SSH_USER").value_or(""),
          .auth_kind = "private-key",
          .key_path = env("OSTREL_TEST_SSH_KEY_DIR").value_or("") + "/" + key,
          .secret = std::move(passphrase)};
}

class ConnectionDeleteTest : public testing::SshKeyringDbTest {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
    OSTREL_REQUIRE_ENV("OSTREL_TEST_KEYRING");
    use_own_keyring_service();
    SshDbTest::SetUp();
  }

  // A save as the command bus runs it: the keychain first, then the transaction.
  core::models::SshConnection save(SshConnectionInput input) {
    auto prepared = service().prepare_connection_save(std::move(input));
    EXPECT_TRUE(prepared) << prepared.error().message();
    auto tx = db_->begin().value();
    auto saved =
        SshService::save_connection_on(tx.connection(), CommandContext::local("t"), prepared->take_transaction_input());
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(tx.commit());
    if (saved->connection.credential_ref) created_.push_back(*saved->connection.credential_ref);
    return saved->connection;
  }
  std::string connect(const std::string& connection_id) {
    auto summary =
        service().connect(core::models::SshConnectInput{.workspace_id = "w1", .connection_id = connection_id});
    EXPECT_TRUE(summary) << summary.error().message();
    return summary ? summary->session_id : std::string();
  }
  bool in_keyring(const std::string& ref) { return keyring_secret(ref).has_value(); }
  std::int64_t history_rows(const std::string& connection_id) {
    return count("SELECT COUNT(*) FROM ssh_terminal_history WHERE connection_id = ?1", {Param(connection_id)});
  }
};

// A test of a connection that is not saved yet signs in with the passphrase as typed.
TEST_F(ConnectionDeleteTest, TestingAnEncryptedKeyUsesThePassphraseAsTyped) {
  const auto passphrase = env("OSTREL_TEST_SSH_KEY_PASSPHRASE");
  ASSERT_TRUE(passphrase);
  const struct {
    std::optional<std::string> secret;
    bool ok;
  } cases[] = {{*passphrase, true}, {*passphrase + "-wrong", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    auto result = service().test_connection(key_input("id_ed25519_enc", c.secret));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->ok, c.ok) << result->message;
  }
}

TEST_F(ConnectionDeleteTest, DeletingAConnectionClosesItsSessionsAndReleasesItsCredential) {
  const auto encrypted = save(key_input("id_ed25519_enc", env("OSTREL_TEST_SSH_KEY_PASSPHRASE")));
  ASSERT_TRUE(encrypted.credential_ref);
  const std::string ref = *encrypted.credential_ref;
  const auto plain = save(key_input("id_ed25519", std::nullopt));
  const auto session = connect(encrypted.id);
  const auto other = connect(plain.id);
  ASSERT_TRUE(in_keyring(ref));
  EXPECT_EQ(history_rows(encrypted.id), 1);

  auto tx = db_->begin().value();
  auto deleted = SshService::delete_connection_on(tx.connection(), CommandContext::local("t"), "w1", encrypted.id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(deleted->mutation.operation, DomainOperation::Delete);
  EXPECT_EQ(deleted->mutation.revision, 2);
  ASSERT_EQ(deleted->connections.size(), 1u);
  EXPECT_EQ(deleted->connections[0].id, plain.id);
  EXPECT_EQ(
      deleted->cleanup,
      (SshConnectionCleanup{
          .workspace_id = "w1", .connection_id = encrypted.id, .credential_ref = ref, .connection_deleted = true}));
  // Committed, but nothing is torn down before the cleanup runs.
  EXPECT_TRUE(service().session_snapshot(session));
  EXPECT_TRUE(in_keyring(ref));

  service().cleanup_connection_changes({deleted->cleanup});
  EXPECT_FALSE(service().session_snapshot(session));
  EXPECT_EQ(history_rows(encrypted.id), 0);
  EXPECT_FALSE(in_keyring(ref));
  // The other connection's session is untouched.
  ASSERT_TRUE(service().session_snapshot(other));
  EXPECT_EQ(service().session_snapshot(other)->summary.status, "connected");

  {
    auto gone = db_->begin().value();
    auto again = SshService::delete_connection_on(gone.connection(), CommandContext::local("t"), "w1", encrypted.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "not found: ssh connection");
  }

  // Deleting the workspace's connections closes the rest.
  auto cascade_tx = db_->begin().value();
  auto cascade = SshService::delete_workspace_connections_on(cascade_tx.connection(), CommandContext::local("t"), "w1",
                                                             "2024-06-01T00:00:00+00:00");
  ASSERT_TRUE(cascade) << cascade.error().message();
  ASSERT_TRUE(cascade_tx.commit());
  service().cleanup_connection_changes(std::move(cascade->cleanups));
  EXPECT_FALSE(service().session_snapshot(other));
  EXPECT_EQ(history_rows(plain.id), 0);
}

class ConnectionSyncTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    if (HasFatalFailure()) return;
    // A second device: a copy of the freshly migrated file.
    std::filesystem::copy_file(file(), dir_.path() / "other.sqlite");
    auto other = ostrel::storage::LocalDb::connect_path(dir_.path() / "other.sqlite");
    ASSERT_TRUE(other) << other.error().message();
    other_.emplace(std::move(*other));
  }
  static DomainEntityKey key(const std::string& id) {
    return DomainEntityKey::make(DomainEntityType::Connection, "w1", id);
  }
  static Result<DomainSnapshot> snapshot(const ostrel::storage::LocalDb& db, const std::string& id) {
    OSTREL_TRY_ASSIGN(auto conn, db.acquire());
    return SshService::read_connection_domain_snapshot_on(*conn, key(id));
  }
  static Result<SshExternalConnectionApplied> apply(const ostrel::storage::LocalDb& db, ExternalConnectionApply change,
                                                    CommandContext context = CommandContext::external("sync")) {
    OSTREL_TRY_ASSIGN(auto tx, db.begin());
    OSTREL_TRY_ASSIGN(auto applied,
                      SshService::apply_external_connection_on(tx.connection(), context, std::move(change)));
    OSTREL_TRY(tx.commit());
    return applied;
  }
  static ExternalConnectionUpsert upsert_of(const core::domain::ConnectionSnapshot& s) {
    return ExternalConnectionUpsert{.id = s.id,
                                    .workspace_id = s.workspace_id,
                                    .connection_type = s.connection_type,
                                    .name = s.name,
                                    .host = s.host,
                                    .port = s.port,
                                    .config = s.config,
                                    .created_at = s.created_at,
                                    .updated_at = s.updated_at};
  }
  std::string column(const ostrel::storage::LocalDb& db, const char* sql, const std::string& id) {
    auto row = db.query_one(sql, {Param(id)});
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    auto v = (*row)->opt_text("v").value();
    return v.value_or("NULL");
  }

  std::optional<ostrel::storage::LocalDb> other_;
};

TEST_F(ConnectionSyncTest, SnapshotApplySnapshotAcrossTwoDatabases) {
  auto in = key_input("id_ed25519", std::nullopt);
  in.host = "db.example.internal";
  in.port = 2222;
  in.username = "deploy";
  auto tx = db_->begin().value();
  auto saved = SshService::save_connection_on(tx.connection(), CommandContext::local("t"), in);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(tx.commit());
  const std::string id = saved->connection.id;

  auto first = snapshot(*db_, id);
  ASSERT_TRUE(first) << first.error().message();
  const auto* live = std::get_if<core::domain::ConnectionSnapshot>(&*first);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->config, (ConnectionSnapshotConfig{.settings = ConnectionSnapshotConfig::Ssh{
                                                        .username = "deploy", .auth_method = "private-key"}}));

  // The bundle's snapshots: the live SSH connections of the workspace.
  {
    auto conn = db_->acquire().value();
    auto exported = SshService::export_connection_snapshots_on(*conn, "w1");
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(*exported, std::vector<DomainSnapshot>{*first});
  }

  auto applied = apply(*other_, ExternalConnectionApply{upsert_of(*live)});
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->mutations.size(), 1u);
  EXPECT_EQ(applied->mutations[0].revision, 1);
  EXPECT_FALSE(applied->cleanup);
  auto second = snapshot(*other_, id);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  // The key path stays on its device.
  EXPECT_EQ(column(*other_, "SELECT config_json AS v FROM ssh_connections WHERE connection_id = ?1", id), "{}");
  // The same change again writes nothing.
  auto repeated = apply(*other_, ExternalConnectionApply{upsert_of(*live)});
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->mutations.empty());

  // A remote delete: a tombstone on both sides, and the cleanup item for the other device.
  auto removed = apply(*other_, ExternalConnectionApply{core::domain::ExternalDelete{
                                    .key = key(id), .deleted_at = "2024-07-01T00:00:00+00:00"}});
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_TRUE(removed->cleanup);
  EXPECT_EQ(
      *removed->cleanup,
      (SshConnectionCleanup{
          .workspace_id = "w1", .connection_id = id, .credential_ref = std::nullopt, .connection_deleted = true}));
  auto tombstone = snapshot(*other_, id);
  ASSERT_TRUE(tombstone);
  EXPECT_EQ(*tombstone, DomainSnapshot(core::domain::TombstoneSnapshot{
                            .key = key(id), .deleted_at = "2024-07-01T00:00:00+00:00", .revision = 2}));

  auto local = apply(*db_, ExternalConnectionApply{upsert_of(*live)}, CommandContext::local("t"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "configuration error: external connection apply requires an External command "
                                     "context");
}

TEST_F(ConnectionSyncTest, AnUpsertKeepsDeviceLocalValuesOnlyWhileTheMethodStays) {
  const std::string id = "c1";
  ostrel::storage::testing::insert_connection(*db_, {.workspace_id = "w1",
                                                     .id = id,
                                                     .type = "ssh",
                                                     .credential_ref = "ostrel:w1:ssh-key-passphrase:1",
                                                     .config_json = R"({"keyPath":"/k"})",
                                                     .created_at = "2024-01-01T00:00:00+00:00"});
  ASSERT_TRUE(db_->execute("UPDATE connections SET host = 'h', port = 22 WHERE id = 'c1'"));
  ASSERT_TRUE(db_->execute("UPDATE ssh_connections SET username = 'u', auth_method = 'private-key'"));
  ExternalConnectionUpsert base{
      .id = id,
      .workspace_id = "w1",
      .connection_type = "ssh",
      .name = "renamed",
      .host = "h",
      .port = 22,
      .config = {.settings = ConnectionSnapshotConfig::Ssh{.username = "u", .auth_method = " Private-Key "}},
      .created_at = "2024-01-01T00:00:00+00:00",
      .updated_at = "2024-02-01T00:00:00+00:00"};
  struct Case {
    const char* method;
    const char* credential;  // stored afterwards
    const char* config_json;  // stored afterwards
    bool cleanup;
  };
  int step = 0;
  for (const auto& c : {Case{" Private-Key ", "ostrel:w1:ssh-key-passphrase:1", R"({"keyPath":"/k"})", false},
                        Case{"password", "NULL", "{}", true}, Case{"password", "NULL", "{}", false}}) {
    auto upsert = base;
    upsert.config = {.settings = ConnectionSnapshotConfig::Ssh{.username = "u", .auth_method = c.method}};
    upsert.updated_at = "2024-02-0" + std::to_string(++step) + "T00:00:00+00:00";
    auto applied = apply(*db_, ExternalConnectionApply{upsert});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->mutations.size(), 1u) << c.method;
    EXPECT_EQ(applied->cleanup.has_value(), c.cleanup) << c.method;
    if (c.cleanup) {
      EXPECT_EQ(*applied->cleanup, (SshConnectionCleanup{.workspace_id = "w1",
                                                         .connection_id = id,
                                                         .credential_ref = "ostrel:w1:ssh-key-passphrase:1",
                                                         .connection_deleted = false}));
    }
    EXPECT_EQ(column(*db_, "SELECT credential_ref AS v FROM connections WHERE id = ?1", id), c.credential);
    EXPECT_EQ(column(*db_, "SELECT config_json AS v FROM ssh_connections WHERE connection_id = ?1", id), c.config_json);
  }
  EXPECT_EQ(column(*db_, "SELECT auth_method AS v FROM ssh_connections WHERE connection_id = ?1", id), "password");

  struct Refusal {
    std::function<void(ExternalConnectionUpsert&)> change;
    const char* message;
  };
  const Refusal refusals[] = {
      {[](auto& u) { u.connection_type = "SSH"; }, "validation error: external SSH connection must use "
                                                   "connection_type=ssh"},
      {[](auto& u) { u.port = 0; }, "validation error: external SSH port is required"},
      {[](auto& u) { u.host.reset(); }, "validation error: external SSH host is required"},
      {[](auto& u) {
         u.config = {.settings = ConnectionSnapshotConfig::Ssh{.username = "u", .auth_method = "publickey"}};
       },
       "validation error: unsupported external SSH auth method: publickey"},
      {[](auto& u) { u.workspace_id = "w2"; }, "validation error: external connection workspace ownership mismatch"},
      {[](auto& u) { u.workspace_id = "nowhere"; }, "not found: workspace"},
  };
  for (const auto& r : refusals) {
    auto upsert = base;
    r.change(upsert);
    auto refused = apply(*db_, ExternalConnectionApply{upsert});
    ASSERT_FALSE(refused) << r.message;
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

}  // namespace
}  // namespace ostrel::ssh
