// The fixture of the row-reader tests: a fresh in-memory database with every migration
// applied.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ostrel/storage/local_db.hpp"

namespace ostrel::storage {

class MigratedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = LocalDb::connect_ephemeral();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_.emplace(std::move(*db));
    auto migrated = db_->migrate();
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  }

  // Runs a script; an error fails the test, naming the script.
  void exec(std::string_view sql) {
    auto r = db_->exec_script(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }

  std::optional<LocalDb> db_;
};

}  // namespace ostrel::storage
