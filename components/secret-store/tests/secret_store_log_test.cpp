// The log lines the store writes through the real diagnostics logger.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "ostrel/diag/diag.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "test_support.hpp"

namespace ostrel::secrets {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Logging is set up once per process, so the logging part runs in a forked child.
TEST(SecretStoreLog, EventsCarryTheKindAndNeverTheSecretOrTheReference) {
  TempDir dir;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 1;
    {
      auto guard = diag::init_logging(diag::LoggingConfig::unified_dev(dir.path()));
      if (guard) {
        const SecretStore store = SecretStore::in_memory("ostrel-test");
        auto m = store.create_credential({"ws-LOGCHECK", "ssh-password", "label", "SECRET-LOGCHECK"});
        if (m && store.read_secret("ws-LOGCHECK", m->credential_ref) &&
            store.rotate_credential({"ws-LOGCHECK", m->credential_ref, "ROTATED-LOGCHECK"}) &&
            store.delete_credential("ws-LOGCHECK", m->credential_ref) &&
            !store.delete_credential("ws-LOGCHECK", m->credential_ref))
          code = 0;
      }
    }  // the guard writes out the queued lines
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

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
