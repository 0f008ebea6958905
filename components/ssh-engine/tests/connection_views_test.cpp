// Every field of an SSH connection through every view its line of ssh_connection.def names:
// the fields come from the walks of the lines, so a field added there is sent through the
// save, the reply, the snapshot and the bundle's local fields without a word here, and a
// line that leaves out a view its value must pass through (a saved value that never reaches
// the page) fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ssh_connection_rows.hpp"
#include "ssh_test_support.hpp"
#include "synced_fields.hpp"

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

// The views a line leaves out are those whose value is converted by hand (two lines, as the
// port), names the record (the id) or never comes back (the secret goes to the keyring); any
// other field the input takes is shown in the reply, and every synced value travels in the
// settings but those the connection carries itself.
TEST(SshConnectionViews, TheViewsALineLeavesOutAreTheKnownOnes) {
  EXPECT_EQ(untagged<InputInReply>(), (std::set<std::string>{"id", "port", "secret"}))
      << "a field of the input that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<ExternalInSettings>(), (std::set<std::string>{"name", "host", "port"}))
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
// travels) and the bundle's local fields. The id, the workspace and the secret name the
// record, its workspace and the keyring: the other tests set them.
TEST_F(SshConnectionViewsTest, EveryFieldOfASaveReachesTheViewsItsLineNames) {
  const SshConnectionInput base{.workspace_id = "w1",
                                .name = "n",
                                .host = "h",
                                .port = 22,
                                .username = "u",
                                .auth_kind = "private-key",
                                .key_path = "k",
                                .credential_ref = "ref"};
  // `auth_kind` takes only some texts.
  const std::map<std::string, std::string> alternatives{{"auth_kind", "password"}};
  const std::set<std::string> set_elsewhere{"id", "workspace_id", "secret"};
  const std::size_t n = ostrel::testing::field_count<InputInReply>();
  for (std::size_t i = 0; i < n; ++i) {
    std::string member;
    const SshConnectionInput sent = ostrel::testing::with_one_changed<InputInReply>(base, i, alternatives, member);
    if (set_elsewhere.contains(member)) continue;
    SCOPED_TRACE("changed " + member);
    const std::string id = save(sent);
    ASSERT_FALSE(id.empty());

    SshConnectionInput from_reply;
    back_to_input(reply(id), from_reply);
    expect_tagged_fields_equal<InputInReply>(sent, from_reply, "reply");

    SshConnectionInput from_settings;
    back_to_input(settings(id), from_settings);
    expect_tagged_fields_equal<InputInSettings>(sent, from_settings, "snapshot's settings");

    SshConnectionInput from_local;
    back_to_input(local(id), from_local);
    expect_tagged_fields_equal<InputInLocal>(sent, from_local, "bundle's local fields");
  }
}

// Each field of an external change's settings in turn is changed, applied, and read back
// from the reply.
TEST_F(SshConnectionViewsTest, EveryFieldOfAnExternalChangeReachesTheReply) {
  const ConnectionSnapshotConfig::Ssh base{.username = "u", .auth_method = "none"};
  const std::map<std::string, std::string> alternatives{{"auth_method", "password"}};
  const std::size_t n = ostrel::testing::field_count<SettingsInReply>();
  for (std::size_t i = 0; i < n; ++i) {
    std::string member;
    ConnectionSnapshotConfig::Ssh sent =
        ostrel::testing::with_one_changed<SettingsInReply>(base, i, alternatives, member);
    SCOPED_TRACE("changed " + member);
    const std::string id = "x" + std::to_string(i);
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
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(tx.commit());

    ConnectionSnapshotConfig::Ssh from_reply;
    back_to_settings(reply(id), from_reply);
    expect_tagged_fields_equal<SettingsInReply>(sent, from_reply, "reply");
    EXPECT_EQ(settings(id), sent) << "the snapshot does not carry what the change brought";
  }
}

}  // namespace
}  // namespace ostrel::ssh
