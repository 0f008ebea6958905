// The session supply of cloud sync over the account service: confirmation by the account
// API, its 30-second cache within a generation, and the removal of refused sessions.
#include <gtest/gtest.h>

#include "account_answers.hpp"
#include "ostrel/account/session_supply.hpp"
#include "ostrel/secrets/keychain.hpp"

namespace ostrel::account {
namespace {

class SessionSupplyTest : public ::testing::Test {
 protected:
  ScriptedServer api_;
  secrets::SecretStore secrets_{"ostrel-test", secrets::memory_keychain()};
  std::vector<int> waits_;
  std::chrono::steady_clock::time_point clock_{};
  AccountService service_ = make();
  AccountTokenProvider provider_{service_, [this] { return clock_; }};

  AccountService make() {
    return *AccountService::create(api_.base(), "https://accounts.example.test", loopback_options(&waits_), secrets_);
  }
  void store_session() {
    ASSERT_TRUE(SessionStore(secrets_).save({kToken, *Timestamp::parse("2099-01-01T00:00:00Z")}));
  }
};

TEST_F(SessionSupplyTest, ConfirmedSessionsAreRememberedForThirtySeconds) {
  store_session();
  api_.script({{200, profile_json()}});
  auto first = provider_.session_for_cloud_sync();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_token(), kToken);
  EXPECT_EQ(first->account_id(), "acc-1");
  EXPECT_EQ(first->generation(), provider_.generation());

  clock_ += std::chrono::seconds(10);
  ASSERT_TRUE(provider_.session_for_cloud_sync());
  EXPECT_EQ(api_.seen().size(), 1u);
  clock_ += std::chrono::seconds(21);
  ASSERT_TRUE(provider_.session_for_cloud_sync());
  EXPECT_EQ(api_.seen().size(), 2u);

  // Invalidation of an older generation changes nothing; of the current one, asks again.
  provider_.invalidate_cloud_sync(provider_.generation() + 1);
  ASSERT_TRUE(provider_.session_for_cloud_sync());
  EXPECT_EQ(api_.seen().size(), 2u);
  provider_.invalidate_cloud_sync(provider_.generation());
  ASSERT_TRUE(provider_.session_for_cloud_sync());
  EXPECT_EQ(api_.seen().size(), 3u);

  // After sign-out nothing is asked.
  api_.script({{204, ""}});
  ASSERT_TRUE(service_.sign_out());
  api_.script({{200, profile_json()}});
  EXPECT_EQ(provider_.session_for_cloud_sync().error(), sync::SyncError::Unauthorized);
  EXPECT_TRUE(api_.seen().empty());
}

TEST_F(SessionSupplyTest, RefusedAndUnreachable) {
  store_session();
  api_.script({{503, ""}});
  EXPECT_EQ(provider_.session_for_cloud_sync().error(), sync::SyncError::TransportFailed);
  EXPECT_EQ(api_.seen().size(), 5u);
  EXPECT_EQ(waits_, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(*SessionStore(secrets_).load()) << "the session stays";

  api_.script({{403, error_json("forbidden")}});
  EXPECT_EQ(provider_.session_for_cloud_sync().error(), sync::SyncError::TransportFailed);

  const auto before = provider_.generation();
  api_.script({{401, error_json("unauthorized")}});
  EXPECT_EQ(provider_.session_for_cloud_sync().error(), sync::SyncError::Unauthorized);
  EXPECT_FALSE(*SessionStore(secrets_).load());
  EXPECT_EQ(provider_.generation(), before + 1);

  // An expired session goes without a request.
  ASSERT_TRUE(SessionStore(secrets_).save({kToken, *Timestamp::parse("2001-01-01T00:00:00Z")}));
  api_.script({{200, profile_json()}});
  EXPECT_EQ(provider_.session_for_cloud_sync().error(), sync::SyncError::Unauthorized);
  EXPECT_TRUE(api_.seen().empty());
}

}  // namespace
}  // namespace ostrel::account
