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
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/db/database_service.hpp"
#include "synced_fields.hpp"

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

// The members of a walk's lines that do not name its tag.
template <class Walk>
std::set<std::string> untagged() {
  std::set<std::string> out;
  Walk::each([&](const core::entity::Column& c) {
    if (!c.tagged) out.insert(c.name);
  });
  return out;
}

// Every tagged field of `Walk` holds in `got` what it holds in `sent`.
template <class Walk, class S>
void expect_tagged_fields_equal(const S& sent, const S& got, const std::string& view) {
  Walk::each(
      [&](const core::entity::Column& c, const auto& a, const auto& b) {
        if (c.tagged) {
          EXPECT_EQ(a, b) << c.name << " does not reach the " << view;
        }
      },
      sent, got);
}

// The views a line leaves out are those of a field that names the record (the id) or whose
// value is converted by hand (two lines: the driver, the database's name); any other field
// the input takes is shown in the reply, and every synced value travels in the settings but
// those the connection carries itself.
TEST(DatabaseConnectionViews, TheViewsALineLeavesOutAreTheKnownOnes) {
  EXPECT_EQ(untagged<InputInReply>(), (std::set<std::string>{"id"}))
      << "a field of the input that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<ExternalInSettings>(), (std::set<std::string>{"name", "driver", "host", "port"}))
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
// names: the reply (what the page and the MCP tools see), the snapshot's settings (what
// travels) and the bundle's local fields; once for a server and once for a file. The id and
// the workspace name the record and its workspace, and a driver keeps only its own fields (a
// server no file path, a file no endpoint): the other tests set those.
TEST_F(DatabaseConnectionViewsTest, EveryFieldOfASaveReachesTheViewsItsLineNames) {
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
  // Texts a column takes only some of.
  const std::map<std::string, std::string> alternatives{{"driver", "mysql"}, {"ssl_mode", "prefer"}};
  const std::size_t n = ostrel::testing::field_count<InputInReply>();
  for (const Kind& kind : kinds) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string member;
      const DatabaseConnectionInput sent =
          ostrel::testing::with_one_changed<InputInReply>(kind.base, i, alternatives, member);
      if (kind.not_changed.contains(member)) continue;
      SCOPED_TRACE(kind.base.driver + ", changed " + member);
      const std::string id = save(sent);
      ASSERT_FALSE(id.empty());

      DatabaseConnectionInput from_reply;
      back_to_input(reply(id), from_reply);
      expect_tagged_fields_equal<InputInReply>(sent, from_reply, "reply");

      DatabaseConnectionInput from_settings;
      back_to_input(settings(id), from_settings);
      expect_tagged_fields_equal<InputInSettings>(sent, from_settings, "snapshot's settings");

      DatabaseConnectionInput from_local;
      back_to_input(local(id), from_local);
      expect_tagged_fields_equal<InputInLocal>(sent, from_local, "bundle's local fields");
    }
  }
}

// Each field of an external change's settings in turn is changed, applied, and read back
// from the reply and the snapshot.
TEST_F(DatabaseConnectionViewsTest, EveryFieldOfAnExternalChangeReachesTheReply) {
  const ConnectionSnapshotConfig::Database base{
      .driver = "postgres", .database_name = "d", .username = "u", .ssl_mode = "require", .read_only = false};
  const std::map<std::string, std::string> alternatives{{"driver", "mysql"}, {"ssl_mode", "prefer"}};
  const std::size_t n = ostrel::testing::field_count<SettingsInReply>();
  for (std::size_t i = 0; i < n; ++i) {
    std::string member;
    const ConnectionSnapshotConfig::Database sent =
        ostrel::testing::with_one_changed<SettingsInReply>(base, i, alternatives, member);
    SCOPED_TRACE("changed " + member);
    const std::string id = "x" + std::to_string(i);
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
    ASSERT_TRUE(applied) << applied.error().message();

    ConnectionSnapshotConfig::Database from_reply;
    back_to_settings(reply(id), from_reply);
    expect_tagged_fields_equal<SettingsInReply>(sent, from_reply, "reply");
    EXPECT_EQ(settings(id), sent) << "the snapshot does not carry what the change brought";
  }
}

}  // namespace
}  // namespace ostrel::db::testing
