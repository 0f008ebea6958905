// The session and installation-id stores on gnome-keyring (read back with secret-tool), and
// on a keychain that fails every call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ostrel/account/stores.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "test_support.hpp"

namespace ostrel::account {
namespace {

using storage::testing::quote;
using storage::testing::run_command;

class BrokenKeychain final : public secrets::Keychain {
 public:
  core::Result<std::string> get(std::string_view, std::string_view) override { return broken(); }
  core::Status set(std::string_view, std::string_view, std::string_view) override { return broken(); }
  core::Status remove(std::string_view, std::string_view) override { return broken(); }

 private:
  static std::unexpected<core::AppError> broken() {
    return std::unexpected(core::AppError::config(secrets::access_failure_message("locked")));
  }
};

class AccountStores : public ::testing::Test {
 protected:
  // A service name of its own keeps parallel runs apart in the shared keyring.
  std::string service_ = "ostrel-test-" + core::id::new_uuid_v4();
  secrets::SecretStore secrets_{service_};

  void TearDown() override {
    for (auto key : {"named:ostrel-auth:login-key", "named:ostrel-installation:installation-id"})
      (void)secrets_.remove_secret(key);
  }
  // The item as the keyring holds it; empty when there is none.
  std::string lookup(const std::string& account) const {
    auto r =
        run_command("secret-tool lookup service " + quote(service_) + " account " + quote(account) + " 2>/dev/null");
    return r.exit_code == 0 ? r.output : "";
  }
  void store_raw(std::string_view scope, std::string_view key, std::string_view text) const {
    ASSERT_TRUE(secrets_.put_named_secret(scope, key, text));
  }
};

TEST_F(AccountStores, SessionRoundTrip) {
  SessionStore store(secrets_);
  auto none = store.load();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store.remove());

  // An expired session still loads: expiry is the caller's business.
  StoredSession session{std::string(43, 'T'), *Timestamp::parse("2001-02-03T04:05:06+01:00")};
  ASSERT_TRUE(store.save(session));
  EXPECT_EQ(lookup("named:ostrel-auth:login-key"),
            R"({"sessionToken":")" + std::string(43, 'T') + R"(","expiresAt":"2001-02-03T04:05:06+01:00"})");
  auto loaded = store.load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, session);

  ASSERT_TRUE(store.remove());
  EXPECT_EQ(lookup("named:ostrel-auth:login-key"), "");
  EXPECT_FALSE(store.load()->has_value());
}

TEST_F(AccountStores, CorruptSessionsAndBrokenKeychain) {
  SessionStore store(secrets_);
  for (std::string text :
       {std::string("not json"), R"({"sessionToken":")" + std::string(43, 'T') + R"("})",
        R"({"sessionToken":")" + std::string(42, 'T') + R"(","expiresAt":"2030-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(text);
    store_raw(kSessionScope, kSessionKey, text);
    auto r = store.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "corrupt_stored_session");
    EXPECT_EQ(lookup("named:ostrel-auth:login-key"), text) << "a corrupt session is left for the service to remove";
  }

  secrets::SecretStore broken(service_, std::make_shared<BrokenKeychain>());
  SessionStore unavailable(broken);
  StoredSession session{std::string(43, 'T'), *Timestamp::parse("2030-01-01T00:00:00Z")};
  EXPECT_EQ(unavailable.load().error().code(), "keychain_unavailable");
  EXPECT_EQ(unavailable.save(session).error().code(), "keychain_unavailable");
  EXPECT_EQ(unavailable.remove().error().code(), "keychain_unavailable");
  EXPECT_EQ(InstallationStore(broken).get_or_create().error().code(), "installation_id_unavailable");
}

TEST_F(AccountStores, InstallationIdentifier) {
  InstallationStore store(secrets_);
  auto first = store.get_or_create();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(is_url_safe_value(*first));
  EXPECT_EQ(lookup("named:ostrel-installation:installation-id"), *first);
  EXPECT_EQ(*store.get_or_create(), *first);

  // A stored value of the wrong form fails every call and stays where it is.
  const std::string wrong(44, 'A');
  store_raw(kInstallationScope, kInstallationKey, wrong);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(store.get_or_create().error().code(), "corrupt_installation_id");
  EXPECT_EQ(lookup("named:ostrel-installation:installation-id"), wrong);
}

}  // namespace
}  // namespace ostrel::account
