// Every field of an SSH connection through every view its line of ssh_connection.def names:
// the fields come from the walks of the lines, so a field added there is sent through the
// save, the reply, the snapshot and the bundle's local fields without a word here, and a
// line that leaves out a view its value must pass through (a saved value that never reaches
// the page) fails.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "entity_views.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ssh_connection_rows.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

using core::domain::ConnectionSnapshotConfig;
using core::models::SshConnection;
using core::models::SshConnectionInput;

// The input's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_WALK input, settings, InputInSettings
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_WALK input, local, InputInLocal
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_WALK settings, reply, SettingsInReply
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_WALK settings, settings, SettingsInSettings
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_WALK external, settings, ExternalInSettings
#include "ostrel/core/entities/ssh_connection.def"

// What a view holds, back in the struct the value started from.
#define OSTREL_ENTITY_COPY reply, SshConnection, input, SshConnectionInput, back_to_input
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY settings, ConnectionSnapshotConfig::Ssh, input, SshConnectionInput, back_to_input
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY local, SshBundleFields, input, SshConnectionInput, back_to_input
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY reply, SshConnection, settings, ConnectionSnapshotConfig::Ssh, back_to_settings
#include "ostrel/core/entities/ssh_connection.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_input(view, sent); };
constexpr auto back_settings = [](const auto& view, auto& sent) { back_to_settings(view, sent); };

// Every synced value travels in the settings but those the connection carries itself.
TEST(SshConnectionViews, EverySyncedValueButTheConnectionsOwnTravelsInTheSettings) {
  EXPECT_EQ(ostrel::testing::untagged<ExternalInSettings>(), (std::set<std::string>{"name", "host", "port"}))
      << "a synced value that is not in the settings never travels";
}

class SshConnectionViewsTest : public testing::SshDbTest {
 protected:
  // Saves `input` as a new connection and returns its id.
  std::string save(const SshConnectionInput& input) {
    auto tx = db_->begin().value();
    auto saved = SshService::save_connection_on(tx.connection(), CommandContext::local("t"), input);
    EXPECT_TRUE(saved) << saved.error().message();
    if (!saved) return {};
    EXPECT_TRUE(tx.commit());
    return saved->connection.id;
  }
  SshConnection reply(const std::string& id) {
    auto got = service().get_connection("w1", id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : SshConnection{};
  }
  ConnectionSnapshotConfig::Ssh settings(const std::string& id) {
    auto conn = db_->acquire().value();
    auto snapshot = SshService::read_connection_domain_snapshot_on(
        *conn, core::domain::DomainEntityKey::make(core::domain::DomainEntityType::Connection, "w1", id));
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    const auto* live = snapshot ? std::get_if<core::domain::ConnectionSnapshot>(&*snapshot) : nullptr;
    EXPECT_NE(live, nullptr);
    const auto* ssh = live != nullptr ? live->config.ssh() : nullptr;
    EXPECT_NE(ssh, nullptr);
    return ssh != nullptr ? *ssh : ConnectionSnapshotConfig::Ssh{};
  }
  SshBundleFields local(const std::string& id) {
    auto conn = db_->acquire().value();
    auto fields = SshService::bundle_connection_fields_on(*conn, "w1");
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
// travels) and the bundle's local fields. The lines leave out of a view a value converted by
// hand (two lines, as the port), the record's id, and the secret (it goes to the keyring); the
// id, the workspace and the secret name the record, its workspace and the keyring: the other
// tests set them.
TEST_F(SshConnectionViewsTest, EveryFieldOfASaveReachesTheViewsItsLineNames) {
  using ostrel::testing::view;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<SshConnectionInput>{.base = {.workspace_id = "w1",
                                                               .name = "n",
                                                               .host = "h",
                                                               .port = 22,
                                                               .username = "u",
                                                               .auth_kind = "private-key",
                                                               .key_path = "k",
                                                               .credential_ref = "ref"},
                                                      // `auth_kind` takes only some texts.
                                                      .alternatives = {{"auth_kind", "password"}},
                                                      .not_changed = {"id", "workspace_id", "secret"}},
      [&](const SshConnectionInput& sent) { return save(sent); }, back,
      view<InputInReply>("reply", {"id", "port", "secret"}, [&](const std::string& id) { return reply(id); }),
      view<InputInSettings>("snapshot's settings", [&](const std::string& id) { return settings(id); }),
      view<InputInLocal>("bundle's local fields", [&](const std::string& id) { return local(id); }));
}

// Each field of an external change's settings in turn is changed, applied, and read back
// from the reply and the snapshot.
TEST_F(SshConnectionViewsTest, EveryFieldOfAnExternalChangeReachesTheReply) {
  using ostrel::testing::view;
  std::size_t cases = 0;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ConnectionSnapshotConfig::Ssh>{.base = {.username = "u", .auth_method = "none"},
                                                                 .alternatives = {{"auth_method", "password"}}},
      [&](const ConnectionSnapshotConfig::Ssh& sent) {
        const std::string id = "x" + std::to_string(++cases);
        auto tx = db_->begin().value();
        auto applied = SshService::apply_external_connection_on(
            tx.connection(), CommandContext::external("sync"),
            core::domain::ExternalConnectionApply{
                core::domain::ExternalConnectionUpsert{.id = id,
                                                       .workspace_id = "w1",
                                                       .connection_type = "ssh",
                                                       .name = "n",
                                                       .host = "h",
                                                       .port = 22,
                                                       .config = {.settings = sent},
                                                       .created_at = "2024-01-01T00:00:00+00:00",
                                                       .updated_at = "2024-01-02T00:00:00+00:00"}});
        EXPECT_TRUE(applied) << applied.error().message();
        EXPECT_TRUE(tx.commit());
        return id;
      },
      back_settings,
      // The auth method is the reply's auth kind, converted by hand.
      view<SettingsInReply>("reply", {"auth_method"}, [&](const std::string& id) { return reply(id); }),
      view<SettingsInSettings>("snapshot", {}, [&](const std::string& id) { return settings(id); }));
}

}  // namespace
}  // namespace ostrel::ssh
