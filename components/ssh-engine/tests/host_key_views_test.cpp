// Every field of a host key lookup through the reply its line of ssh_host_key.def names: the
// fields come from the walk of the lines, so a field added there is looked up and read back
// without a word here, and a line that leaves the reply out of the input's views (a value the
// page never shows) fails.
#include <gtest/gtest.h>

#include <string>

#include "entity_views.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

using core::models::SshHostFingerprintInfo;
using core::models::SshHostKeyInput;

// The input's lines, each tagged when the line also names the reply.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/ssh_host_key.def"

// What the reply holds, back in the input the value started from.
#define OSTREL_ENTITY_COPY reply, SshHostFingerprintInfo, input, SshHostKeyInput, back_to_input
#include "ostrel/core/entities/ssh_host_key.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_input(view, sent); };

class SshHostKeyViewsTest : public testing::SshDbTest {};

// Each field of a lookup in turn is changed, a key is trusted for the host it names and the
// lookup's reply is read: it names the host asked about. The port is a line of each view's
// own (the input's is 0 until given), compared here.
TEST_F(SshHostKeyViewsTest, EveryFieldOfALookupReachesTheReply) {
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<SshHostKeyInput>{.base = {.workspace_id = "w1", .host = "h.example", .port = 22},
                                                   // The other workspace of the fixture.
                                                   .alternatives = {{"workspace_id", "w2"}}},
      [&](const SshHostKeyInput& sent) {
        const std::string host = sent.port == 22 ? sent.host : "[" + sent.host + "]:" + std::to_string(sent.port);
        auto imported =
            service().import_known_hosts(sent.workspace_id, host + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0=\n");
        EXPECT_TRUE(imported) << imported.error().message();
        if (imported) EXPECT_EQ(imported->imported, 1u);
        return sent;
      },
      back, ostrel::testing::view<InputInReply>("reply", {"port"}, [&](const SshHostKeyInput& sent) {
        auto found =
            ostrel::testing::read_or_empty(service().get_host_fingerprint(sent.workspace_id, sent.host, sent.port));
        if (!found) ADD_FAILURE() << "no key for " << sent.host;
        const SshHostFingerprintInfo reply = found.value_or(SshHostFingerprintInfo{});
        EXPECT_EQ(reply.port, sent.port);
        return reply;
      }));
}

}  // namespace
}  // namespace ostrel::ssh
