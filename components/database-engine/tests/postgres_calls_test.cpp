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
    EXPECT_EQ(known_free(c.oid, c.name, c.volatility, false), c.free) << c.oid << ' ' << c.name << ' ' << c.volatility;
  }
  // The patterns match whole names only.
  EXPECT_TRUE(known_free(100, "xpg_notify", 'i', false));
  EXPECT_TRUE(known_free(100, "pg_notifyx", 'i', false));
}

TEST(PostgresCallVerdicts, KeptPerServerForBuiltInsOfTheSourcesOnly) {
  BuiltinVerdicts kept;
  using Kind = BuiltinVerdicts::Kind;
  const std::string server = server_key("16.2", "127.0.0.1", "5432", "app");
  kept.keep(server, Kind::Function, 870, Verdict{});
  kept.keep(server, Kind::Function, 2096, Verdict{"pg_catalog.pg_terminate_backend", 2096});
  kept.keep(server, Kind::Operator, 96, Verdict{});
  // initdb's objects differ from installation to installation, user objects from database
  // to database: never kept; nor anything of a server whose version is not known.
  kept.keep(server, Kind::Function, kFirstInitdbObjectId, Verdict{});
  kept.keep(server, Kind::Function, 13500, Verdict{});
  kept.keep(server, Kind::Function, 16400, Verdict{});
  EXPECT_EQ(server_key("", "127.0.0.1", "5432", "app"), "");
  kept.keep(server_key("", "127.0.0.1", "5432", "app"), Kind::Function, 871, Verdict{});

  ASSERT_TRUE(kept.find(server, Kind::Function, 870).has_value());
  EXPECT_TRUE(kept.find(server, Kind::Function, 870)->refusal.empty());
  ASSERT_TRUE(kept.find(server, Kind::Function, 2096).has_value());
  EXPECT_EQ(kept.find(server, Kind::Function, 2096)->refusal, "pg_catalog.pg_terminate_backend");
  EXPECT_TRUE(kept.find(server, Kind::Operator, 96).has_value());
  // Another version, address or database; the other kind of object; an oid never kept.
  for (const std::string& other :
       {server_key("16.3", "127.0.0.1", "5432", "app"), server_key("16.2 (Debian 16.2-1)", "127.0.0.1", "5432", "app"),
        server_key("16.2", "127.0.0.2", "5432", "app"), server_key("16.2", "127.0.0.1", "5433", "app"),
        server_key("16.2", "127.0.0.1", "5432", "app2"), server_key("16.2", "127.0.0.1:5432", "", "app"),
        std::string()}) {
    EXPECT_FALSE(kept.find(other, Kind::Function, 870).has_value()) << other;
  }
  EXPECT_FALSE(kept.find(server, Kind::Operator, 870).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, 96).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, kFirstInitdbObjectId).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, 13500).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, 16400).has_value());
  EXPECT_FALSE(kept.find(server_key("", "127.0.0.1", "5432", "app"), Kind::Function, 871).has_value());
}

}  // namespace
}  // namespace ostrel::db::postgres_calls
