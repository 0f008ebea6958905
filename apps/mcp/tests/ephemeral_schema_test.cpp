// The ephemeral mode's schema, built in one step from the script written at build time, is
// the schema that the core and sync migrations build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/mcp/adapter.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/migrations.hpp"

namespace ostrel::mcp {
namespace {

std::vector<std::string> texts(const storage::LocalDb& db, const std::string& sql) {
  auto rows = db.query(sql);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back(row.text("line").value_or("?"));
  return out;
}

// Every schema object and every recorded migration, as text.
std::vector<std::string> schema_and_migrations(const storage::LocalDb& db) {
  auto out = texts(db, "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '-') AS line "
                       "FROM sqlite_master ORDER BY type, name");
  for (auto& line : texts(db, "SELECT version || ' ' || description || ' ' || success || ' ' || hex(checksum) AS line "
                              "FROM _schema_migrations ORDER BY version"))
    out.push_back(std::move(line));
  return out;
}

TEST(EphemeralSchema, IsTheSchemaTheCoreAndSyncMigrationsBuild) {
  auto migrated = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(migrated);
  ASSERT_TRUE(migrated->migrate());
  ASSERT_TRUE(sync::migrate_cloud_sync(*migrated));

  auto built = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(built);
  ASSERT_TRUE(build_ephemeral_schema(*built));
  const auto expected = schema_and_migrations(*migrated);
  EXPECT_GT(expected.size(), 100U);
  EXPECT_EQ(schema_and_migrations(*built), expected);
  // The migrations find nothing left to do on it; a second build finds the schema there.
  ASSERT_TRUE(built->migrate());
  ASSERT_TRUE(sync::migrate_cloud_sync(*built));
  EXPECT_EQ(schema_and_migrations(*built), expected);
  EXPECT_FALSE(build_ephemeral_schema(*built));
}

}  // namespace
}  // namespace ostrel::mcp
