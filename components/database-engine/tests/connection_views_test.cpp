// Every field of a database connection through every view its line of
// database_connection.def names: the fields come from the walks of the lines, so a field added
// there is sent through the save, the reply, the snapshot and the bundle's local fields
// without a word here, and a line that leaves out a view its value must pass through (a saved
// value that never reaches the page) fails.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "connection_rows.hpp"
#include "entity_views.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::testing {
namespace {

using core::models::DatabaseConnection;
using core::models::DatabaseConnectionInput;

// The input's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_WALK input, settings, InputInSettings
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_WALK input, local, InputInLocal
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_WALK settings, reply, SettingsInReply
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_WALK settings, settings, SettingsInSettings
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_WALK external, settings, ExternalInSettings
#include "ostrel/core/entities/database_connection.def"

// What a view holds, back in the struct the value started from.
#define OSTREL_ENTITY_COPY reply, DatabaseConnection, input, DatabaseConnectionInput, back_to_input
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY settings, ConnectionSnapshotConfig::Database, input, DatabaseConnectionInput, back_to_input
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY local, DatabaseBundleFields, input, DatabaseConnectionInput, back_to_input
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY reply, DatabaseConnection, settings, ConnectionSnapshotConfig::Database, back_to_settings
#include "ostrel/core/entities/database_connection.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_input(view, sent); };
constexpr auto back_settings = [](const auto& view, auto& sent) { back_to_settings(view, sent); };

// Every synced value travels in the settings but those the connection carries itself.
TEST(DatabaseConnectionViews, EverySyncedValueButTheConnectionsOwnTravelsInTheSettings) {
  EXPECT_EQ(ostrel::testing::untagged<ExternalInSettings>(), (std::set<std::string>{"name", "driver", "host", "port"}))
      << "a synced value that is not in the settings never travels";
}

class DatabaseConnectionViewsTest : public ConnectionRowsTest {
 protected:
  std::string save(const DatabaseConnectionInput& input) {
    auto saved = committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::save_connection_on(conn, CommandContext::local("t"), input);
    });
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->value.id : std::string();
  }
  DatabaseConnection reply(const std::string& id) {
    auto conn = db_->acquire().value();
    auto got = DatabaseService::get_connection_on(*conn, "w1", id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : DatabaseConnection{};
  }
  ConnectionSnapshotConfig::Database settings(const std::string& id) {
    auto conn = db_->acquire().value();
    auto snapshot = DatabaseService::read_connection_domain_snapshot_on(
        *conn, DomainEntityKey::make(DomainEntityType::Connection, "w1", id));
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    const auto* live = snapshot ? std::get_if<core::domain::ConnectionSnapshot>(&*snapshot) : nullptr;
    EXPECT_NE(live, nullptr);
    const auto* database = live != nullptr ? live->config.database() : nullptr;
    EXPECT_NE(database, nullptr);
    return database != nullptr ? *database : ConnectionSnapshotConfig::Database{};
  }
  DatabaseBundleFields local(const std::string& id) {
    auto conn = db_->acquire().value();
    auto fields = DatabaseService::bundle_connection_fields_on(*conn, "w1");
    EXPECT_TRUE(fields) << fields.error().message();
    if (fields) {
      for (auto& f : *fields)
        if (f.connection_id == id) return std::move(f);
    }
    ADD_FAILURE() << "no bundle fields for " << id;
    return {};
  }
};

// Each field of the input in turn is changed, saved, and read back from each view its line
// names: the reply (what the page and the MCP tools see: every field but the id, which names
// the record), the snapshot's settings (what travels) and the bundle's local fields; once for
// a server and once for a file. The id and the workspace name the record and its workspace,
// and a driver keeps only its own fields (a server no file path, a file no endpoint): the
// other tests set those.
TEST_F(DatabaseConnectionViewsTest, EveryFieldOfASaveReachesTheViewsItsLineNames) {
  using ostrel::testing::view;
  struct Kind {
    DatabaseConnectionInput base;
    std::set<std::string> not_changed;
  };
  const Kind kinds[] = {
      {{.workspace_id = "w1",
        .name = "n",
        .driver = "postgres",
        .host = "h",
        .port = 5432,
        .database = "d",
        .username = "u",
        .ssl_mode = "require",
        .credential_ref = "database-password:w1:c:1",
        .read_only = false},
       {"id", "workspace_id", "sqlite_path"}},
      {{.workspace_id = "w1", .name = "n", .driver = "sqlite", .sqlite_path = "a.sqlite", .read_only = true},
       {"id", "workspace_id", "driver", "host", "port", "database", "username", "ssl_mode", "credential_ref"}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.base.driver);
    ostrel::testing::expect_each_field_reaches_its_views(
        ostrel::testing::FieldCases<DatabaseConnectionInput>{
            .base = kind.base,
            // Texts a column takes only some of.
            .alternatives = {{"driver", "mysql"}, {"ssl_mode", "prefer"}},
            .not_changed = kind.not_changed},
        [&](const DatabaseConnectionInput& sent) { return save(sent); }, back,
        view<InputInReply>("reply", {"id"}, [&](const std::string& id) { return reply(id); }),
        view<InputInSettings>("snapshot's settings", [&](const std::string& id) { return settings(id); }),
        view<InputInLocal>("bundle's local fields", [&](const std::string& id) { return local(id); }));
  }
}

// Each field of an external change's settings in turn is changed, applied, and read back
// from the reply and the snapshot.
TEST_F(DatabaseConnectionViewsTest, EveryFieldOfAnExternalChangeReachesTheReply) {
  using ostrel::testing::view;
  std::size_t cases = 0;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ConnectionSnapshotConfig::Database>{
          .base =
              {.driver = "postgres", .database_name = "d", .username = "u", .ssl_mode = "require", .read_only = false},
          .alternatives = {{"driver", "mysql"}, {"ssl_mode", "prefer"}}},
      [&](const ConnectionSnapshotConfig::Database& sent) {
        const std::string id = "x" + std::to_string(++cases);
        auto applied = committed([&](core::sqlite::Connection& conn) {
          return DatabaseService::apply_external_connection_on(
              conn, CommandContext::external("sync"),
              ExternalConnectionApply{ExternalConnectionUpsert{.id = id,
                                                               .workspace_id = "w1",
                                                               .connection_type = "database",
                                                               .name = "n",
                                                               .host = "h",
                                                               .port = 5432,
                                                               .config = {.settings = sent},
                                                               .created_at = "2024-01-01T00:00:00+00:00",
                                                               .updated_at = "2024-01-02T00:00:00+00:00"}});
        });
        EXPECT_TRUE(applied) << applied.error().message();
        return id;
      },
      back_settings,
      // The driver and the database's name are lines of the reply's own, converted by hand.
      view<SettingsInReply>("reply", {"driver", "database_name"}, [&](const std::string& id) { return reply(id); }),
      view<SettingsInSettings>("snapshot", {}, [&](const std::string& id) { return settings(id); }));
}

}  // namespace
}  // namespace ostrel::db::testing
