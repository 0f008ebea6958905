// The fixture of the row-reader tests: a fresh in-memory database with every migration
// applied. The tests use core's SQLite rows unqualified, as the storage sources do, and name
// the records models::X.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"
#include "storage_names.hpp"

namespace ostrel::core::models {}

namespace ostrel::storage {

namespace models = core::models;

class MigratedMemoryTest : public ::testing::Test {
 protected:
  // `seed_sql` holds the rows every test of the suite starts from.
  explicit MigratedMemoryTest(std::string_view seed_sql = {}) : seed_sql_(seed_sql) {}

  void SetUp() override {
    auto db = LocalDb::connect_ephemeral();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_.emplace(std::move(*db));
    auto migrated = db_->migrate();
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
    if (!seed_sql_.empty()) exec(seed_sql_);
  }

  // Runs a script; an error fails the test, naming the script.
  void exec(std::string_view sql) {
    auto r = db_->exec_script(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }

  // The rows of `sql`; an error fails the test.
  std::vector<core::sqlite::Row> rows(std::string_view sql) {
    auto r = db_->query(sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << "\n" << sql;
    return r ? std::move(*r) : std::vector<core::sqlite::Row>{};
  }

  // The first row of `sql`; an error or no row fails the test.
  core::sqlite::Row row(std::string_view sql) {
    auto r = db_->query_one(sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << "\n" << sql;
    EXPECT_TRUE(r && r->has_value()) << "no row: " << sql;
    return r && *r ? std::move(**r) : core::sqlite::Row{};
  }

  // The Database error text of reading the first row of `sql` as T, or "ok".
  template <class T>
  std::string read_outcome(std::string_view sql) {
    auto r = T::from_row(row(sql));
    if (r) return "ok";
    EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
    return r.error().text();
  }

  // The only row of `sql` read as T; no row, more rows or an error fails the test (none).
  template <class T>
  std::optional<T> only_row_as(std::string_view sql) {
    auto all = rows(sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    if (all.size() != 1) return std::nullopt;
    auto r = T::from_row(all[0]);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::optional<LocalDb> db_;

 private:
  std::string_view seed_sql_;
};

}  // namespace ostrel::storage
