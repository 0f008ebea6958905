// What the sync benches share: the account they sign in as, a fixed clock, ids, the session,
// this process's memory figures and a child run of this program.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/sync/service.hpp"

extern char** environ;

namespace ostrel::sync::bench {

inline constexpr std::string_view kAccount = "bench-account";
inline constexpr std::string_view kToken = "bench-token";
inline constexpr std::string_view kWorkspace = "bench-workspace";

class FixedClock final : public Clock {
 public:
  core::time::Instant now() const override { return {1'800'000'000, 0}; }
};

// Ids of one process, apart from another process's by their prefix.
class Ids final : public IdGenerator {
 public:
  explicit Ids(std::string prefix = "id-") : prefix_(std::move(prefix)) {}
  std::string next_id() const override { return prefix_ + std::to_string(++n_); }

 private:
  std::string prefix_;
  mutable std::int64_t n_ = 0;
};

class Session final : public DesktopSessionProvider {
 public:
  SyncResult<DesktopSessionCredential> session_for_cloud_sync() override {
    return DesktopSessionCredential::create(std::string(kToken), std::string(kAccount), 1);
  }
  std::uint64_t generation() override { return 1; }
  void invalidate_cloud_sync(std::uint64_t) override {}
};

// A status line of this process in KiB ("VmRSS:", "VmHWM:"), or 0. VmHWM starts afresh at
// exec: getrusage's ru_maxrss keeps the high-water mark of the process that started this one.
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// Runs this program again with `args` after its path and waits; its exit status, or -1 when
// it could not be started or did not exit.
inline int run_self(std::vector<std::string> args) {
  args.insert(args.begin(), std::filesystem::read_symlink("/proc/self/exe").string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace ostrel::sync::bench
