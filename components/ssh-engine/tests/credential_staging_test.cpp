// The keychain side of connection saves: preparation, the transaction input and the undo
// after a failed save, on the in-memory keychain and on gnome-keyring (checked with
// secret-tool).
#include <gtest/gtest.h>

#include "ostrel/core/id.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

using core::AppError;

// A form of connection n to u@h in w1, authenticating by `kind`.
SshConnectionInput input_for(const char* kind) {
  SshConnectionInput in;
  in.workspace_id = "w1";
  in.name = "n";
  in.host = "h";
  in.username = "u";
  in.auth_kind = kind;
  return in;
}

// `name` becomes the suffix of the generated test name; `keyring` decides whether SetUp asks for
// OSTREL_TEST_KEYRING and whether stored() reads through secret-tool.
struct Backend {
  const char* name;
  bool keyring;
};

class SshCredentialStagingTest : public testing::SshKeyringDbTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().keyring) {
      OSTREL_REQUIRE_ENV("OSTREL_TEST_KEYRING");
      use_own_keyring_service();
    }
    // The qualified call runs the database fixture's setup itself. The switch to an own keyring
    // service comes before it, so nothing in that setup meets the default service name.
    SshDbTest::SetUp();
  }

  // The secret as the keychain holds it: through secret-tool for gnome-keyring.
  std::optional<std::string> stored(const std::string& ref) {
    if (!GetParam().keyring) {
      auto s = secret_store_.load_secret(ref);
      // A failed load also becomes nullopt, so a caller of stored() cannot tell a keychain error
      // from a missing entry on the in-memory backend.
      if (!s) return std::nullopt;
      return *s;
    }
    return keyring_secret(ref);
  }

  // A save as the command bus runs it: prepare, write in a transaction, undo on failure.
  Result<core::models::SshConnection> staged_save(SshConnectionInput input, bool fail_transaction) {
    OSTREL_TRY_ASSIGN(auto prepared, service().prepare_connection_save(std::move(input)));
    // The rollback is only looked at here, not taken, because a failure below still needs it. Both
    // action alternatives carry a credential_ref, so one generic visitor serves them; the ref is
    // noted before the transaction so that a failed save's entry can still be looked up.
    if (auto& rb = prepared.rollback()) {
      const auto& ref = std::visit([](const auto& a) -> const std::string& { return a.credential_ref; }, rb->action);
      created_.push_back(ref);
    }
    auto tx_input = prepared.take_transaction_input();
    // The lambda bounds the life of the transaction: on an early return `tx` is destroyed
    // uncommitted before the keychain undo below starts.
    auto written = [&]() -> Result<core::models::SshConnection> {
      OSTREL_TRY_ASSIGN(auto tx, db_->begin());
      OSTREL_TRY_ASSIGN(auto saved,
                        SshService::save_connection_on(tx.connection(), CommandContext::local("t"), tx_input));
      // The simulated failure sits after the row is written and before the commit, so both the
      // database write and the keychain change have something to take back.
      if (fail_transaction) return std::unexpected(AppError::database("disk I/O error"));
      OSTREL_TRY(tx.commit());
      return saved.connection;
    }();
    // The caller gets what the rollback returns: the original error when the undo worked, or one
    // text naming both errors when it did not.
    if (!written) return std::unexpected(service().rollback_connection_save(prepared.take_rollback(), written.error()));
    return written;
  }

  static SshConnectionInput input(const char* kind, std::optional<std::string> secret) {
    SshConnectionInput in = input_for(kind);
    if (std::string(kind) == "private-key") in.key_path = "/k";
    in.secret = std::move(secret);
    return in;
  }
};

TEST_P(SshCredentialStagingTest, NewPasswordCommitsOrIsDeleted) {
  auto saved = staged_save(input("password", "s3cret one"), false);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->credential_ref);
  EXPECT_TRUE(saved->credential_ref->find(":w1:ssh-password:") != std::string::npos) << *saved->credential_ref;
  EXPECT_EQ(stored(*saved->credential_ref), std::optional<std::string>("s3cret one"));
  auto meta = secret_store_.inspect_credential("w1", *saved->credential_ref);
  ASSERT_TRUE(meta) << meta.error().message();

  auto failed = staged_save(input("password", "s3cret two"), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: disk I/O error");
  // Both saves noted a ref, the committed one at index 0 and the failed one at index 1. The size
  // is asserted because the next line indexes the vector.
  ASSERT_EQ(created_.size(), 2u);
  EXPECT_EQ(stored(created_[1]), std::nullopt);
  // The one row is the first save's; the second row went with its uncommitted transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1);
}

TEST_P(SshCredentialStagingTest, RotationIsRestoredAfterAFailure) {
  auto first = staged_save(input("private-key", "old phrase"), false);
  ASSERT_TRUE(first) << first.error().message();
  const std::string ref = *first->credential_ref;
  EXPECT_TRUE(ref.find(":ssh-key-passphrase:") != std::string::npos);

  auto edit = input("private-key", "new phrase");
  edit.id = first->id;
  edit.credential_ref = ref;
  // staged_save takes its input by value, so `edit` stays intact and the same rotation can be run
  // three times: failed, committed, and failed again with the entry missing.
  auto failed = staged_save(edit, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(stored(ref), std::optional<std::string>("old phrase"));

  auto committed = staged_save(edit, false);
  ASSERT_TRUE(committed) << committed.error().message();
  // A rotation overwrites the entry under its existing reference instead of making a new one,
  // which is why the undo has to put the old secret back.
  EXPECT_EQ(committed->credential_ref, std::optional<std::string>(ref));
  EXPECT_EQ(stored(ref), std::optional<std::string>("new phrase"));

  // A missing entry is written by the rotation and deleted again by the undo.
  ASSERT_TRUE(secret_store_.remove_secret(ref));
  auto again = staged_save(edit, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "database error: disk I/O error");
  EXPECT_EQ(stored(ref), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, SshCredentialStagingTest,
                         ::testing::Values(Backend{"memory", false}, Backend{"keyring", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class SshCredentialPrepareTest : public testing::SshDbTest {};

TEST_F(SshCredentialPrepareTest, DecisionsWithoutAKeychainChange) {
  // "none" drops the secret and the reference.
  auto none = input_for("none");
  none.secret = "ignored";
  none.credential_ref = "ostrel:w1:ssh-password:x";
  auto p = service().prepare_connection_save(none);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->rollback());
  auto in = p->take_transaction_input();
  EXPECT_EQ(in.secret, std::nullopt);
  EXPECT_EQ(in.credential_ref, std::nullopt);
  // EXPECT_DEATH runs the statement in a child process. The input was already taken above, so the
  // second take ends that process with this message.
  EXPECT_DEATH((void)p->take_transaction_input(), "prepared SSH connection input can only be consumed once");

  // An empty secret is no secret.
  auto empty = input_for("password");
  empty.secret = "";
  EXPECT_EQ(service().prepare_connection_save(empty).error().text(), "password ssh auth requires a password");
  // With an id the same form is an edit, and a missing password is accepted; without one it was
  // refused just above.
  empty.id = "existing";
  auto existing = service().prepare_connection_save(empty);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->take_transaction_input().credential_ref, std::nullopt);

  // The reference is kept when no secret comes; checks run first.
  auto keep = input_for("password");
  keep.credential_ref = " ostrel:w1:ssh-password:k ";
  EXPECT_EQ(service().prepare_connection_save(keep)->take_transaction_input().credential_ref,
            std::optional<std::string>("ostrel:w1:ssh-password:k"));
  // The reference is still valid here, so the blank name alone causes the error.
  keep.name = " ";
  EXPECT_EQ(service().prepare_connection_save(keep).error().text(), "ssh connection name cannot be empty");
}

TEST_F(SshCredentialPrepareTest, FailedRollbackReportsBothErrors) {
  // A restore whose reference belongs to another workspace cannot be written.
  SshConnectionSecretRollback restore{
      SshConnectionSecretRollback::RestoreSecret{"w1", "ostrel:w2:ssh-password:x", "old"}};
  // The original error is of the not-found kind, but the combined one is reported as Config, with
  // both messages nested in its text.
  auto error = service().rollback_connection_save(restore, AppError::not_found("ssh connection"));
  EXPECT_EQ(error.kind(), ErrorKind::Config);
  EXPECT_EQ(error.text(),
            "ssh connection save failed (not found: ssh connection); secret rollback failed (validation error: "
            "credential reference does not belong to the workspace)");
  // Deleting an entry that is already gone is no failure.
  SshConnectionSecretRollback gone{SshConnectionSecretRollback::DeleteCredential{"w1", "ostrel:w1:ssh-password:x"}};
  EXPECT_EQ(service().rollback_connection_save(gone, AppError::not_found("ssh connection")).message(),
            "not found: ssh connection");
}

}  // namespace
}  // namespace ostrel::ssh
