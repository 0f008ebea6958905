// Trusted host keys through the dispatcher: the key trusted at the first connection is the
// server's (ssh-keygen -lf), an import adds keys only where none is trusted, and an imported
// key exports as a known_hosts line OpenSSH checks the server with.
#include "ssh_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

class SshHostKeysTest : public SshCommandsTest {
 protected:
  void SetUp() override {
    SshCommandsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!env("OSTREL_TEST_SSH_HOST_KEY")) FAIL() << "OSTREL_TEST_SSH_HOST_KEY is not set";
  }
  Value host_input() { return object({{"input", object({{"workspaceId", ws}, {"host", host()}, {"port", port()}})}}); }
  Answer import(const std::string& content) {
    return call_with("ssh_known_hosts_import",
                     object({{"input", object({{"workspaceId", ws}, {"content", content}})}}));
  }
  std::string trusted_fingerprint() { return call_with("ssh_host_key_get", host_input())["fingerprint"].as_string(); }
  // Runs `true` on the server with OpenSSH, trusting only the keys of the file.
  Shell openssh_with(const fs::path& known_hosts) {
    std::string command =
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null"
        " -o UserKnownHostsFile=" +
        shell_word(known_hosts);
    command += " -o IdentitiesOnly=yes -i " + shell_word(key());
    command += " -p " + std::to_string(port());
    command += " " + shell_word(env("OSTREL_TEST_SSH_USER").value_or("")) + "@";
    command += host() + " true";
    return shell_run(command);
  }
};

TEST_F(SshHostKeysTest, TrustExportAndImport) {
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  auto listed = call_with("ssh_host_key_list", object({{"workspaceId", ws}}));
  ASSERT_TRUE(listed.ok) << listed.text();
  ASSERT_EQ(listed.value.size(), 1u) << listed.text();
  const std::string fingerprint = at(listed.value.as_array()[0], "fingerprint").as_string();
  const Shell keygen = shell_run("ssh-keygen -lf " + shell_word(*env("OSTREL_TEST_SSH_HOST_KEY")));
  ASSERT_EQ(keygen.status, 0) << keygen.out;
  EXPECT_NE(keygen.out.find(" " + fingerprint + " "), std::string::npos) << keygen.out << " vs " << fingerprint;
  EXPECT_EQ(trusted_fingerprint(), fingerprint);
  std::string label = "[" + host() + "]:";
  label += std::to_string(port());
  // A key trusted at first use has no key data to export, only its fingerprint as a comment.
  auto first_use = call_with("ssh_known_hosts_export", object({{"input", object({{"workspaceId", ws}})}}));
  ASSERT_TRUE(first_use.ok) << first_use.text();
  EXPECT_EQ(first_use["entryCount"].as_i64(), 0);
  EXPECT_EQ(first_use["content"].as_string(), "# " + label + " " + fingerprint + " (fingerprint only, no key data)\n");

  // A different key for the trusted host is kept beside the trusted one (as OpenSSH keeps every
  // line), never put in its place.
  const fs::path other_key = scratch / "other";
  ASSERT_EQ(shell_run("ssh-keygen -q -t ed25519 -N '' -f " + shell_word(other_key)).status, 0);
  const auto key_line = [&](const fs::path& pub) {
    std::ifstream in(pub);
    std::string type_word, blob;
    in >> type_word >> blob;
    return label + " " + type_word + " " + blob + "\n";
  };
  auto beside = import(key_line(other_key.string() + ".pub"));
  ASSERT_TRUE(beside.ok) << beside.text();
  EXPECT_EQ(beside["imported"].as_i64(), 1);
  EXPECT_EQ(beside["skipped"].as_i64(), 0);
  EXPECT_EQ(trusted_fingerprint(), fingerprint);

  auto reset = call_with("ssh_host_key_reset", host_input());
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_TRUE(reset.value.as_bool());
  EXPECT_TRUE(call_with("ssh_host_key_get", host_input()).value.is_null());
  EXPECT_FALSE(call_with("ssh_host_key_reset", host_input()).value.as_bool());

  // The server's own key, imported, is exported as a line OpenSSH checks the server with.
  auto imported = import("# comment\n" + key_line(*env("OSTREL_TEST_SSH_HOST_KEY")) + "|1|aGFzaGVk|aGFzaGVk " +
                         key_line(other_key.string() + ".pub").substr(label.size() + 1));
  ASSERT_TRUE(imported.ok) << imported.text();
  EXPECT_EQ(imported["imported"].as_i64(), 1);
  EXPECT_EQ(imported["skipped"].as_i64(), 1);
  ASSERT_EQ(imported["errors"].size(), 1u) << imported.text();
  EXPECT_NE(imported["errors"].as_array()[0].as_string().find("hashed"), std::string::npos) << imported.text();
  EXPECT_EQ(trusted_fingerprint(), fingerprint);
  EXPECT_EQ(activities("ssh.known_hosts.import"), 2);

  auto exported = call_with("ssh_known_hosts_export", object({{"input", object({{"workspaceId", ws}})}}));
  ASSERT_TRUE(exported.ok) << exported.text();
  EXPECT_EQ(exported["entryCount"].as_i64(), 1);
  const std::string known_hosts = exported["content"].as_string();
  const fs::path file = scratch / "known_hosts";
  std::ofstream(file) << known_hosts;
  const Shell accepted = openssh_with(file);
  EXPECT_EQ(accepted.status, 0) << known_hosts << accepted.out;
  std::ofstream(scratch / "other_known_hosts") << key_line(other_key.string() + ".pub");
  const Shell refused_key = openssh_with(scratch / "other_known_hosts");
  EXPECT_NE(refused_key.status, 0);  // the check above is a real one
  EXPECT_NE(refused_key.out.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << refused_key.out;

  const struct {
    const char* command;
    Value args;
    std::string refusal;
  } refused[] = {
      {"ssh_host_key_get", object({{"input", object({{"workspaceId", ws}, {"host", "h"}, {"port", 0}})}}),
       "validation error: port cannot be 0"},
      {"ssh_host_key_reset", object({{"input", object({{"workspaceId", ws}, {"host", "  "}, {"port", 0}})}}),
       "validation error: host cannot be empty"},
      {"ssh_known_hosts_import", object({{"input", object({{"workspaceId", ws}})}}),
       "invalid args `input` for command `ssh_known_hosts_import`"},
      {"ssh_known_hosts_export", object({{"input", object({{"workspaceId", " "}})}}),
       "validation error: workspace id cannot be empty"},
  };
  for (const auto& r : refused) {
    const std::string why = refusal(call_with(r.command, r.args));
    EXPECT_TRUE(!why.empty() && why.starts_with(r.refusal)) << r.command << ": " << why;
  }
}

}  // namespace
}  // namespace ostrel::desktop::testing
