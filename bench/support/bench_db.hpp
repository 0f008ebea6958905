// What the benchmarks on a database file share: a checked result that aborts on an error, and
// a migrated database file in a folder of its own that is removed at the end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "ostrel/core/app_error.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::bench {

// The checked value as a plain std::expected, which callers may drop.
template <class T>
std::expected<typename T::value_type, core::AppError> must(T result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message().c_str());
    std::abort();
  }
  return result;
}

// A migrated ostrel.sqlite in a new temporary folder named after `prefix`. Whoever holds
// connections or a bus on it resets them before this goes.
struct MigratedDbFile {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::optional<storage::LocalDb> db;

  explicit MigratedDbFile(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    file = dir / "ostrel.sqlite";
    db.emplace(*must(storage::LocalDb::connect_path(file), "open"));
    must(db->migrate(), "migrate");
  }
  ~MigratedDbFile() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  MigratedDbFile(const MigratedDbFile&) = delete;
  MigratedDbFile& operator=(const MigratedDbFile&) = delete;
};

}  // namespace ostrel::bench
