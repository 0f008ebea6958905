// A database file in a temporary folder, opened and not yet migrated.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "test_support.hpp"

namespace ostrel::storage::testing {

// The number of migrations the program embeds: what a migrated file records.
inline std::int64_t all_migrations() { return static_cast<std::int64_t>(core_migrator().migrations.size()); }

class FreshDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = LocalDb::connect_path(dir_ / "ostrel.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  // Applies the first n core migrations.
  void apply_prefix(std::size_t n) { ASSERT_OK(run_migrator(*db_, core_prefix(n))); }

  TempDir dir_;
  std::optional<LocalDb> db_;
};

}  // namespace ostrel::storage::testing
