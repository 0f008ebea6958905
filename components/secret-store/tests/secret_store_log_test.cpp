// The log lines the store writes through the real diagnostics logger.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ostrel/diag/diag.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "test_support.hpp"

namespace ostrel::secrets {
namespace {

using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;

// The logging part of the test below, in a process of its own: logging is set up once per
// process. Started as a new program, not forked: the keychain tests of this binary leave
// GLib's D-Bus threads running, and a fork of a threaded process may copy a lock one of them
// holds and wait on it for ever.
TEST(SecretStoreLogChild, DISABLED_Logs) {
  const char* folder = std::getenv("OSTREL_SECRET_LOG_CHILD_DIR");
  if (folder == nullptr) GTEST_SKIP() << "runs only as a child process";
  auto guard = diag::init_logging(diag::LoggingConfig::unified_dev(folder));
  ASSERT_TRUE(guard);
  const SecretStore store = SecretStore::in_memory("ostrel-test");
  auto m = store.create_credential({"ws-LOGCHECK", "ssh-password", "label", "SECRET-LOGCHECK"});
  ASSERT_TRUE(m);
  EXPECT_TRUE(store.read_secret("ws-LOGCHECK", m->credential_ref));
  EXPECT_TRUE(store.rotate_credential({"ws-LOGCHECK", m->credential_ref, "ROTATED-LOGCHECK"}));
  EXPECT_TRUE(store.delete_credential("ws-LOGCHECK", m->credential_ref));
  EXPECT_FALSE(store.delete_credential("ws-LOGCHECK", m->credential_ref));
}  // the guard writes out the queued lines

TEST(SecretStoreLog, EventsCarryTheKindAndNeverTheSecretOrTheReference) {
  TempDir dir;
  // `env` sets the folder and starts this binary again (by its path: /proc/self/exe would
  // name `env`), without the test runner's output settings.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto child = run_command(
      {"env", "-u", "GTEST_OUTPUT", "-u", "XML_OUTPUT_FILE", "OSTREL_SECRET_LOG_CHILD_DIR=" + dir.path().string(), self,
       "--gtest_filter=SecretStoreLogChild.DISABLED_Logs", "--gtest_also_run_disabled_tests"});
  ASSERT_EQ(child.status, 0) << child.out;

  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) log += read_file(entry.path());
  for (const char* event :
       {"keychain_save_started", "keychain_save_completed", "keychain_load_started", "keychain_load_completed",
        "keychain_delete_started", "keychain_delete_completed", "keychain_delete_failed"})
    EXPECT_NE(log.find(std::string("event=") + event), std::string::npos) << event << "\n" << log;
  EXPECT_NE(log.find("module=keychain"), std::string::npos);
  EXPECT_NE(log.find("error_kind=NOT_FOUND"), std::string::npos);
  EXPECT_NE(log.find("ssh-password"), std::string::npos);
  for (const char* hidden : {"LOGCHECK", "ostrel-test:"}) EXPECT_EQ(log.find(hidden), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::secrets
