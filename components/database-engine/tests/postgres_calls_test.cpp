#include <gtest/gtest.h>

#include "drivers/postgres_calls.hpp"

namespace ostrel::db::postgres_calls {
namespace {

TEST(PostgresCallVerdicts, BuiltInsOnlyAndNeverTheDenied) {
  struct Case {
    std::uint32_t oid;
    std::string_view name;
    char volatility;
    bool free;
  };
  const Case cases[] = {
      {870, "lower", 'i', true},
      {2311, "md5", 'i', true},
      {1299, "now", 's', true},
      {1598, "random", 'v', true},
      {2022, "pg_stat_get_activity", 's', true},
      // Volatile and not known to only read.
      {3, "nextval", 'v', false},
      {2096, "pg_terminate_backend", 'v', false},
      // Denied whatever the volatility says, by name or by the start or inside of the name.
      {2171, "pg_cancel_backend", 's', false},
      {3307, "pg_notify", 'i', false},
      {1, "dblink_exec", 'i', false},
      {2, "pg_ls_dir", 's', false},
      {4, "pg_drop_replication_slot", 's', false},
      {5, "pg_stat_reset_shared", 's', false},
      {6, "query_to_xml_and_xmlschema", 's', false},
      // A user function, even one named as a free built-in.
      {16384, "lower", 'i', false},
      {40000, "md5", 'i', false},
      // A volatility this check does not know.
      {870, "lower", 'x', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(known_free(c.oid, c.name, c.volatility), c.free) << c.oid << ' ' << c.name << ' ' << c.volatility;
  }
  // The patterns match whole names only.
  EXPECT_TRUE(known_free(100, "xpg_notify", 'i'));
  EXPECT_TRUE(known_free(100, "pg_notifyx", 'i'));
}

TEST(PostgresCallVerdicts, KeptPerServerVersionForBuiltInsOfTheSourcesOnly) {
  BuiltinVerdicts kept;
  using Kind = BuiltinVerdicts::Kind;
  kept.keep("16.2", Kind::Function, 870, Verdict{});
  kept.keep("16.2", Kind::Function, 2096, Verdict{"pg_catalog.pg_terminate_backend", 2096});
  kept.keep("16.2", Kind::Operator, 96, Verdict{});
  // initdb's objects differ from installation to installation, user objects from database
  // to database: never kept.
  kept.keep("16.2", Kind::Function, kFirstInitdbObjectId, Verdict{});
  kept.keep("16.2", Kind::Function, 13500, Verdict{});
  kept.keep("16.2", Kind::Function, 16400, Verdict{});
  kept.keep("", Kind::Function, 871, Verdict{});

  ASSERT_TRUE(kept.find("16.2", Kind::Function, 870).has_value());
  EXPECT_TRUE(kept.find("16.2", Kind::Function, 870)->refusal.empty());
  ASSERT_TRUE(kept.find("16.2", Kind::Function, 2096).has_value());
  EXPECT_EQ(kept.find("16.2", Kind::Function, 2096)->refusal, "pg_catalog.pg_terminate_backend");
  EXPECT_TRUE(kept.find("16.2", Kind::Operator, 96).has_value());
  // Another server version, the other kind of object, an oid never kept.
  EXPECT_FALSE(kept.find("16.3", Kind::Function, 870).has_value());
  EXPECT_FALSE(kept.find("16.2 (Debian 16.2-1)", Kind::Function, 870).has_value());
  EXPECT_FALSE(kept.find("16.2", Kind::Operator, 870).has_value());
  EXPECT_FALSE(kept.find("16.2", Kind::Function, 96).has_value());
  EXPECT_FALSE(kept.find("16.2", Kind::Function, kFirstInitdbObjectId).has_value());
  EXPECT_FALSE(kept.find("16.2", Kind::Function, 13500).has_value());
  EXPECT_FALSE(kept.find("16.2", Kind::Function, 16400).has_value());
  EXPECT_FALSE(kept.find("", Kind::Function, 871).has_value());
}

}  // namespace
}  // namespace ostrel::db::postgres_calls
