// A temporary data folder named by OSTREL_DATA_DIR for the life of the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace ostrel::app::testing {

class ScopedDataDir {
 public:
  ScopedDataDir() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("ostrel-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    path_ = root_ / "data";
    ::setenv("OSTREL_DATA_DIR", path_.c_str(), 1);
    ::unsetenv("OSTREL_STORAGE_PROFILE");
  }
  ~ScopedDataDir() {
    ::unsetenv("OSTREL_DATA_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

  // The data root (not created yet) and its scratch parent.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& scratch() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

}  // namespace ostrel::app::testing
