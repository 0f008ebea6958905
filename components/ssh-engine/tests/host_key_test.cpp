// Host-key trust: fingerprints (against ssh-keygen), the known_hosts line parser, trust on
// first use, lookups and reset, import and export.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "file_text.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "own_sshd.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;
using host_key::parse_known_hosts_line;

using ::ostrel::testing::read_file;

// Strips trailing newlines and carriage returns in any mix; line ends inside the text stay, and an
// empty string is returned as it is.
std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The fingerprint ssh-keygen prints for a public key file (second field of -lf).
std::string keygen_fingerprint(const std::filesystem::path& pub) {
  // The output looks like "256 SHA256:... comment (ED25519)", so the cut runs from "SHA256:" to
  // the next space. The marker must be there: with `start` at npos, substr would throw.
  auto r = run_command("ssh-keygen -lf " + quote(pub.string()) + " -E sha256");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto start = r.output.find("SHA256:");
  return r.output.substr(start, r.output.find(' ', start) - start);
}

// The wire blob of a public key line "type base64 comment".
std::vector<std::uint8_t> blob_of(const std::string& pub_line) {
  // A public key line has the same fields as a known_hosts line except for the host, so putting "h
  // " in front makes it readable for the parser.
  auto entry = parse_known_hosts_line("h " + pub_line);
  EXPECT_TRUE(entry);
  // Decode again through a round trip of the key data (the parser keeps only the text).
  auto r = run_command("printf %s " + quote(entry->key_data) + " | base64 -d | od -An -v -tu1");
  std::vector<std::uint8_t> out;
  std::istringstream in(r.output);
  // od prints each byte as an unsigned decimal number. Reading into an int parses the number;
  // reading straight into a uint8_t would take single characters.
  int b;
  while (in >> b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(SshKnownHostsParser, FingerprintsMatchSshKeygen) {
  ostrel::storage::testing::TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    const auto key = dir.path() / type;
    auto made = run_command("ssh-keygen -q -N '' -t " + std::string(type) + " -f " + quote(key.string()));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string pub = trim_newline(read_file(key.string() + ".pub"));
    auto entry = parse_known_hosts_line("example.org " + pub);
    ASSERT_TRUE(entry) << pub;
    const std::string expected = keygen_fingerprint(key.string() + ".pub");
    EXPECT_EQ(entry->fingerprint, expected) << type;
    // "SHA256:" is 7 characters, and a 32-byte digest takes 43 base64 characters without padding,
    // which gives 50.
    EXPECT_EQ(entry->fingerprint.size(), 50u);
    EXPECT_EQ(host_key::fingerprint_of_blob(blob_of(pub)), expected);
  }
}

TEST(SshKnownHostsParser, Lines) {
  // Key data "AAAA" decodes to three zero bytes; without padding the same bytes.
  const auto fp = parse_known_hosts_line("h ssh-ed25519 AAAA")->fingerprint;
  // `expected` holds the host and port the line must give, or nullopt when the parser must refuse
  // it.
  struct Case {
    const char* line;
    std::optional<std::pair<const char*, std::uint16_t>> expected;
  };
  // A bracketed host gets port 22 unless a colon directly follows the bracket: "[host]x:99" gives
  // 22, while "[host]:" needs a number and is refused. A plus sign and leading zeros pass; a minus
  // sign, trailing letters and 65536, one above the 16-bit range, do not. Port 0 parses here and
  // is refused by the import instead. A comma is refused in a plain name but kept inside brackets.
  // U+3000 and tab separate fields like a space.
  const Case cases[] = {
      {"host ssh-ed25519 AAAA", std::pair{"host", 22}},
      {"[host]:2222 ssh-ed25519 AAAA", std::pair{"host", 2222}},
      {"[host] ssh-ed25519 AAAA", std::pair{"host", 22}},
      {"[host]x:99 ssh-ed25519 AAAA", std::pair{"host", 22}},
      {"[host]: ssh-ed25519 AAAA", std::nullopt},
      {"[]:22 ssh-ed25519 AAAA", std::nullopt},
      {"[host:22 ssh-ed25519 AAAA", std::nullopt},
      {"[host]:+22 ssh-ed25519 AAAA", std::pair{"host", 22}},
      {"[host]:00022 ssh-ed25519 AAAA", std::pair{"host", 22}},
      {"[host]:0 ssh-ed25519 AAAA", std::pair{"host", 0}},
      {"[host]:+ ssh-ed25519 AAAA", std::nullopt},
      {"[host]:-22 ssh-ed25519 AAAA", std::nullopt},
      {"[host]:65536 ssh-ed25519 AAAA", std::nullopt},
      {"[host]:22a ssh-ed25519 AAAA", std::nullopt},
      {"a,b ssh-ed25519 AAAA", std::nullopt},
      {"[a,b]:2200 ssh-ed25519 AAAA", std::pair{"a,b", 2200}},
      {"host ssh-ed25519", std::nullopt},
      {"host rsa-sha2-256 AAAA", std::nullopt},
      {"host ecdsa-sha2-nistp256 AAAA comment with words", std::pair{"host", 22}},
      {"host sk-ssh-ed25519@openssh.com AAAA", std::pair{"host", 22}},
      {"host sk-ecdsa-sha2-nistp256@openssh.com AAAA", std::pair{"host", 22}},
      {"host sk-ssh-ed25519 AAAA", std::nullopt},
      {"host ssh-ed25519 AA-A", std::nullopt},
      {"host ssh-ed25519 AA_A", std::nullopt},
      {"host ssh-ed25519 A=AA", std::nullopt},
      {"|1|abc|def ssh-ed25519 AAAA", std::pair{"|1|abc|def", 22}},
      {"@revoked host ssh-ed25519", std::nullopt},
      {"host\u3000ssh-ed25519\tAAAA", std::pair{"host", 22}},
  };
  for (const auto& c : cases) {
    auto entry = parse_known_hosts_line(c.line);
    // This has to be an ASSERT: once both sides agree, the `continue` below also guards the reads
    // of c.expected.
    ASSERT_EQ(entry.has_value(), c.expected.has_value()) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->host, c.expected->first) << c.line;
    EXPECT_EQ(entry->port, c.expected->second) << c.line;
  }
  // Six base64 characters carry 36 bits, that is four whole bytes and four spare bits, so "AAAAAA"
  // and "AAAAAA==" are both four zero bytes. The fingerprint is taken over the decoded bytes,
  // while key_data keeps the text as written, padding included.
  auto padded = parse_known_hosts_line("h ssh-ed25519 AAAAAA==");
  auto bare = parse_known_hosts_line("h ssh-ed25519 AAAAAA");
  ASSERT_TRUE(padded && bare);
  EXPECT_EQ(padded->fingerprint, bare->fingerprint);
  EXPECT_EQ(padded->key_data, "AAAAAA==");
  EXPECT_EQ(padded->key_type, "ssh-ed25519");
  // A key field of padding alone is accepted and counts as zero bytes of key data.
  EXPECT_EQ(parse_known_hosts_line("h ssh-ed25519 ==")->fingerprint, host_key::fingerprint_of_blob({}));
  EXPECT_EQ(fp, host_key::fingerprint_of_blob(std::vector<std::uint8_t>{0, 0, 0}));
}

// Hashed names as ssh-keygen -H writes them: the host on port 22, "[host]:port" on others,
// lower-cased by OpenSSH before hashing.
TEST(SshKnownHostsParser, HashedNamesMatchWhatSshKeygenHashed) {
  ostrel::storage::testing::TempDir dir;
  const auto file = dir.path() / "known_hosts";
  std::ofstream(file) << "alpha.example ssh-ed25519 AAAA\n[alpha.example]:2222 ssh-ed25519 AAAA\n";
  // ssh-keygen -H rewrites the file in place and salts each name on its own, so a hashed name
  // cannot be compared as text; the match has to hash the asked name with the stored salt.
  auto hashed = run_command("ssh-keygen -q -H -f " + quote(file.string()) + " 2>&1");
  ASSERT_EQ(hashed.exit_code, 0) << hashed.output;
  std::vector<std::string> fields;
  std::istringstream lines(read_file(file));
  for (std::string l; std::getline(lines, l);) fields.push_back(l.substr(0, l.find(' ')));
  ASSERT_EQ(fields.size(), 2u);
  struct Case {
    std::size_t field;
    const char* host;
    std::uint16_t port;
    bool matches;
  };
  // Field 0 was hashed from "alpha.example" and field 1 from "[alpha.example]:2222". The port is
  // therefore part of the hashed text: the same host asked for on 22 and on 2222 gives two
  // different names, and each field matches one of them.
  const Case cases[] = {
      {0, "alpha.example", 22, true},  {0, "Alpha.EXAMPLE", 22, true},    {0, "alpha.example", 2222, false},
      {0, "beta.example", 22, false},  {1, "alpha.example", 2222, true},  {1, "ALPHA.example", 2222, true},
      {1, "alpha.example", 22, false}, {1, "alpha.example", 2223, false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(host_key::is_hashed_host(fields[c.field])) << fields[c.field];
    EXPECT_EQ(host_key::hashed_host_matches(fields[c.field], c.host, c.port), c.matches)
        << c.field << " " << c.host << ":" << c.port;
  }
  // These differ from the accepted form by short parts, another version marker, missing parts, or
  // being a plain name. The line parser still takes "|1|abc|def" as a literal host, so
  // is_hashed_host is the stricter check of the two.
  for (const char* bad : {"|1|abc|def", "|2|AAAAAAAAAAAAAAAAAAAAAAAAAAA=|AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "|1|",
                          "|1|AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "alpha.example"}) {
    EXPECT_FALSE(host_key::is_hashed_host(bad)) << bad;
    EXPECT_FALSE(host_key::hashed_host_matches(bad, "alpha.example", 22)) << bad;
  }
}

class SshHostKeyStoreTest : public testing::SshDbTest {
 protected:
  // A new store object is made per call, so what one step recorded reaches the next step through
  // the database.
  HostKeyStore store() { return HostKeyStore(*db_); }
  // A stand-alone blob of 51 equal bytes. Different seeds give different fingerprints, which is
  // what these tests need; it is not a real encoded key.
  static std::vector<std::uint8_t> key(std::uint8_t seed) { return std::vector<std::uint8_t>(51, seed); }
};

TEST_F(SshHostKeyStoreTest, TrustOnFirstUse) {
  ASSERT_TRUE(store().verify_or_record("w1", "Host", 22, key(1)));
  auto rows = store().list_all("w1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fingerprint, host_key::fingerprint_of_blob(key(1)));
  EXPECT_EQ(rows[0].fingerprint.size(), 50u);
  // First use records the fingerprint without key type or key data. The export can therefore write
  // such a row only as a comment.
  EXPECT_EQ(rows[0].key_type, std::nullopt);
  EXPECT_EQ(rows[0].public_key_data, std::nullopt);
  const std::string created = rows[0].created_at;

  ASSERT_TRUE(store().verify_or_record("w1", "Host", 22, key(1)));
  // An unchanged timestamp shows that meeting the known key again leaves the row as it was.
  EXPECT_EQ(store().list_all("w1").value()[0].created_at, created);

  auto changed = store().verify_or_record("w1", "Host", 22, key(2));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ErrorKind::Config);
  EXPECT_EQ(changed.error().message(),
            "configuration error: SSH host key verification failed for Host:22: server key fingerprint does not "
            "match the previously recorded fingerprint. This could indicate a man-in-the-middle attack.");
  // The refused key did not replace the recorded one, so a later connection is still checked
  // against key(1).
  EXPECT_EQ(store().get_fingerprint("w1", "Host", 22).value(), host_key::fingerprint_of_blob(key(1)));

  // Other port, other workspace, other letter case: separate entries.
  EXPECT_TRUE(store().verify_or_record("w1", "Host", 2222, key(2)));
  EXPECT_TRUE(store().verify_or_record("w2", "Host", 22, key(2)));
  // Plain names are compared with their letter case, unlike hashed names, which match
  // "Alpha.EXAMPLE" and "alpha.example" alike.
  EXPECT_TRUE(store().verify_or_record("w1", "host", 22, key(2)));

  // A failing insert refuses the connection (no such workspace).
  auto refused = store().verify_or_record("w9", "Host", 22, key(1));
  ASSERT_FALSE(refused);
  // The Database kind sets this refusal apart from a changed key, which is reported as Config.
  EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
}

TEST_F(SshHostKeyStoreTest, ConcurrentFirstConnectionsTrustOneKey) {
  for (int round = 0; round < 5; ++round) {
    // A new host name per round means that the threads race for a first entry in each of the five
    // rounds.
    const std::string host = "race" + std::to_string(round);
    constexpr int kThreads = 6;
    std::atomic<int> go{0};
    // Elements of a vector<int> are separate objects, so the threads may write their own slots
    // without a lock. A vector<bool> may pack several flags into one word, and those writes would
    // race.
    std::vector<int> accepted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // The counter works as a start gate: a thread spins until all six have arrived, so that
        // the calls below overlap as much as possible. `i` is captured by value because the loop
        // variable moves on; the rest may be captured by reference because the threads are joined
        // within the round.
        ++go;
        while (go.load() < kThreads) std::this_thread::yield();
        accepted[i] = store().verify_or_record("w1", host, 22, key(static_cast<std::uint8_t>(i))) ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < kThreads; ++i) {
      if (!accepted[i]) continue;
      ++winners;
      // The stored fingerprint must be the winner's own. A thread that was told yes while another
      // key ended up in the table would fail here.
      EXPECT_EQ(store().get_fingerprint("w1", host, 22).value(),
                host_key::fingerprint_of_blob(key(static_cast<std::uint8_t>(i))));
    }
    // Zero winners would mean that the race refused everyone, and two would mean that different
    // keys were trusted for one host.
    EXPECT_EQ(winners, 1) << host;
  }
}

TEST_F(SshHostKeyStoreTest, LookupResetAndList) {
  // All three arguments are invalid here, and the error names the workspace. The next calls repair
  // one argument at a time, which fixes the order of the checks: workspace, host, port.
  EXPECT_EQ(service().get_host_fingerprint(" ", "", 0).error().text(), "workspace id cannot be empty");
  EXPECT_EQ(service().get_host_fingerprint("w1", " ", 0).error().text(), "host cannot be empty");
  EXPECT_EQ(service().get_host_fingerprint("w1", "h", 0).error().text(), "port cannot be 0");
  EXPECT_EQ(service().reset_host_fingerprint("w1", "\t", 0).error().text(), "host cannot be empty");
  EXPECT_EQ(service().reset_host_fingerprint("w1", "h", 0).error().text(), "port cannot be 0");
  EXPECT_EQ(service().list_all_host_fingerprints("").error().text(), "workspace id cannot be empty");
  EXPECT_TRUE(service().list_all_host_fingerprints("w1")->empty());
  EXPECT_EQ(service().get_host_fingerprint("w1", "h", 22).value(), std::nullopt);

  // The timestamps are written by hand so that the order of the list below, newest first, does not
  // depend on the clock.
  ASSERT_TRUE(db_->execute("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES "
                           "('w1', 'old', 22, 'SHA256:a', '2024-01-01T00:00:00+00:00'), "
                           "('w1', 'new', 2222, 'SHA256:b', '2025-01-01T00:00:00+00:00')"));
  // The host is trimmed before the lookup, and the returned info carries the trimmed name.
  auto info = service().get_host_fingerprint("w1", "  new ", 2222).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (core::models::SshHostFingerprintInfo{"w1", "new", 2222, "SHA256:b", "2025-01-01T00:00:00+00:00"}));
  auto list = service().list_all_host_fingerprints("w1").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "new");
  EXPECT_EQ(list[1].host, "old");

  // The result tells whether something was removed: true for the stored host, false when the same
  // reset is repeated.
  EXPECT_TRUE(service().reset_host_fingerprint("w1", " old ", 22).value());
  EXPECT_FALSE(service().reset_host_fingerprint("w1", "old", 22).value());
  EXPECT_EQ(service().list_all_host_fingerprints("w1")->size(), 1u);
}

TEST_F(SshHostKeyStoreTest, ImportAndExport) {
  EXPECT_EQ(service().import_known_hosts("w1", " \n\t").error().text(), "known_hosts content cannot be empty");
  EXPECT_EQ(service().export_known_hosts(" ").error().text(), "workspace id cannot be empty");

  // Blank lines and comments, indented ones included, count neither as imported nor as skipped.
  auto only_comments = service().import_known_hosts("w1", "# a\n\n   # b\n");
  ASSERT_TRUE(only_comments);
  EXPECT_EQ(only_comments->imported, 0u);
  EXPECT_EQ(only_comments->skipped, 0u);
  EXPECT_TRUE(only_comments->errors.empty());

  // This row exists before the import, so the file's "tofu" line meets a host that already has a
  // key without a type.
  ASSERT_TRUE(store().verify_or_record("w1", "tofu", 22, key(7)));
  const std::string text = "# comment\r\n"
                           "\n"
                           "a.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0=\r\n"
                           "[b.example]:2222 ecdsa-sha2-nistp256 AAAAE2VjZHNh\n"
                           "a.example ssh-rsa AAAAB3NzaC1yc2E=\n"  // another type: kept beside the first
                           "a.example ssh-ed25519 AAAA\n"  // a second key of a type: kept too
                           "tofu ssh-ed25519 AAAA\n"  // beside the key trusted on first use
                           "not a line\n"
                           "[zero]:0 ssh-ed25519 AAAA\n"
                           "a.example ssh-rsa AAAAB3NzaC1yc2E=\n"  // held already
                           "a.example ssh-dss\n"
                           "[a.example ssh-ed25519 AAAA\n"
                           "a.example ssh-ed25519 AAAA*\n";
  auto imported = service().import_known_hosts("w1", text);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 5u);
  EXPECT_EQ(imported->skipped, 6u);
  // "not a line" is read field by field: host "not", key type "a", key "line". That is why the
  // complaint is about the type and not about the form of the line.
  EXPECT_EQ(imported->errors, (std::vector<std::string>{
                                  "line 8: not imported: not: the key type a is not known",
                                  "line 9: not imported: zero: the port must be between 1 and 65535",
                                  "line 10: not imported: a.example: this key is trusted already",
                                  "line 11: not imported: the line needs a host name, a key type and a key",
                                  "line 12: not imported: [a.example: the host name is not readable",
                                  "line 13: not imported: a.example: the key is not base64",
                              }));
  // The key trusted on first use stays the host's first.
  EXPECT_EQ(store().get_fingerprint("w1", "tofu", 22).value(), host_key::fingerprint_of_blob(key(7)));

  // The import gives its rows the current time, so the dates are set by hand to make the export
  // order predictable. This update hits both "tofu" rows; the last one moves the typed row on to
  // March 2020.
  ASSERT_TRUE(db_->execute("UPDATE ssh_host_keys SET created_at = '2020-01-01T00:00:00+00:00' WHERE host = 'tofu'"));
  // Both Ed25519 rows of a.example get this date first, and the update by key data further down
  // then moves the "AAAA" row back to June 2020. Swapping the two would leave both rows on the
  // same date.
  ASSERT_TRUE(db_->execute("UPDATE ssh_host_keys SET created_at = '2021-01-01T00:00:00+00:00' WHERE host = "
                           "'a.example' AND key_type = 'ssh-ed25519'"));
  ASSERT_TRUE(db_->execute("UPDATE ssh_host_keys SET created_at = '2021-06-01T00:00:00+00:00' WHERE host = "
                           "'a.example' AND key_type = 'ssh-rsa'"));
  ASSERT_TRUE(db_->execute("UPDATE ssh_host_keys SET created_at = '2022-01-01T00:00:00+00:00' WHERE host = "
                           "'b.example'"));
  ASSERT_TRUE(db_->execute("UPDATE ssh_host_keys SET created_at = '2020-06-01T00:00:00+00:00' WHERE host = "
                           "'a.example' AND public_key_data = 'AAAA'"));
  ASSERT_TRUE(db_->execute("UPDATE ssh_host_keys SET created_at = '2020-03-01T00:00:00+00:00' WHERE host = "
                           "'tofu' AND key_type IS NOT NULL"));
  auto exported = service().export_known_hosts("w1");
  ASSERT_TRUE(exported);
  // Six rows are written but five are counted, since the fingerprint-only row is exported as a
  // comment. The lines run from the newest row to the oldest, from b.example in 2022 to the
  // first-use row of January 2020.
  EXPECT_EQ(exported->entry_count, 5u);
  EXPECT_EQ(exported->content, "[b.example]:2222 ecdsa-sha2-nistp256 AAAAE2VjZHNh\n"
                               "a.example ssh-rsa AAAAB3NzaC1yc2E=\n"
                               "a.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0=\n"
                               "a.example ssh-ed25519 AAAA\n"
                               "tofu ssh-ed25519 AAAA\n"
                               "# tofu " +
                                   host_key::fingerprint_of_blob(key(7)) + " (fingerprint only, no key data)\n");
  EXPECT_EQ(service().export_known_hosts("w2")->content, "");

  // Round trip into an empty workspace: the rows with key data come back.
  auto again = service().import_known_hosts("w2", exported->content);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->imported, 5u);
  // The comment line for the fingerprint-only row is passed over without being counted, so nothing
  // is reported as skipped.
  EXPECT_EQ(again->skipped, 0u);
  EXPECT_EQ(service().export_known_hosts("w2")->entry_count, 5u);
}

// Host patterns, which OpenSSH matches against many names, are reported and never stored as
// a literal name; a plain name beside them in a list is imported.
TEST_F(SshHostKeyStoreTest, HostPatternsAreReportedNotImported) {
  const std::string text = "*.example.com ssh-ed25519 AAAA\n"
                           "!bad.example ssh-ed25519 AAAA\n"
                           "host?.example ssh-ed25519 AAAA\n"
                           "good.example,!bad.example ssh-ed25519 AAAA\n"
                           "[*.example]:2222 ssh-ed25519 AAAA\n"
                           "[10.0.0.?]:22 ssh-ed25519 AAAA\n";
  auto imported = service().import_known_hosts("w1", text);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(imported->skipped, 6u);
  EXPECT_EQ(imported->errors,
            (std::vector<std::string>{
                "line 1: not imported: *.example.com: wildcard and negated host patterns are not supported",
                "line 2: not imported: !bad.example: wildcard and negated host patterns are not supported",
                "line 3: not imported: host?.example: wildcard and negated host patterns are not supported",
                "line 4: not imported: !bad.example: wildcard and negated host patterns are not supported",
                "line 5: not imported: *.example: wildcard and negated host patterns are not supported",
                "line 6: not imported: 10.0.0.?: wildcard and negated host patterns are not supported"}));
  const auto rows = store().list_all("w1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "good.example");
}

// A line does not apply to a host one of its negated patterns matches (OpenSSH's rule, case
// aside), even when the line names the host too: such a name is reported, never trusted.
// ssh-keygen -F, reading the same file, is the judge of which names the lines give a key.
TEST_F(SshHostKeyStoreTest, NegatedPatternsExcludeTheNamesTheyMatch) {
  const auto key_file = dir_.path() / "k";
  ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N '' -f " + quote(key_file.string())).exit_code, 0);
  std::string pub = read_file(std::filesystem::path(key_file.string() + ".pub"));
  // Cuts at the second space, which keeps the key type and the base64 text and drops the comment.
  pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  struct Case {
    std::string names;  // the line's first field
    std::string host;  // the positive name, as ssh-keygen -F is asked for it
    std::uint16_t port;
  };
  // Two names survive. p.example does, because the negated pattern names another host, and
  // [w.example]:2222 does, because "!w.example" without brackets stands for port 22. The others
  // are excluded through an equal name, another letter case, "*" or "?", and in the last case
  // although the negation comes before the name.
  const std::vector<Case> cases = {
      {"[n.example]:2222,![n.example]:2222", "n.example", 2222},
      {"m.example,!M.Example", "m.example", 22},
      {"a.example.com,!*.example.com", "a.example.com", 22},
      {"b.example,!b.examp?e", "b.example", 22},
      {"p.example,!q.example", "p.example", 22},
      {"[w.example]:2222,!w.example", "w.example", 2222},
      {"!x.example,x.example", "x.example", 22},
  };
  // One file holds all the cases. Since no host appears in two lines, a lookup can only be
  // answered by its own case.
  std::string text;
  for (const auto& c : cases) text += c.names + " " + pub + "\n";
  const auto file = dir_.path() / "known_hosts";
  std::ofstream(file) << text;
  auto imported = service().import_known_hosts("w1", text);
  ASSERT_TRUE(imported) << imported.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    // OpenSSH looks up port 22 under the bare name and other ports as "[host]:port", so w.example
    // on 2222 is asked for as "[w.example]:2222".
    const std::string asked = c.port == 22 ? c.host : "[" + c.host + "]:" + std::to_string(c.port);
    // ssh-keygen -F prints a "#" line above a match. With those filtered out, output is left only
    // when a key line was found.
    const bool openssh =
        !run_command("ssh-keygen -F " + quote(asked) + " -f " + quote(file.string()) + " | grep -v '^#'")
             .output.empty();
    EXPECT_EQ(store().get_fingerprint("w1", c.host, c.port).value().has_value(), openssh);
  }
  EXPECT_EQ(imported->imported, 2u);
  ASSERT_GE(imported->errors.size(), 2u);
  EXPECT_EQ(imported->errors[0], "line 1: not imported: n.example: the line's negated pattern excludes it");
  EXPECT_EQ(imported->errors[1], "line 1: not imported: ![n.example]:2222: wildcard and negated host patterns are not "
                                 "supported");
}

// Against the OpenSSH server: ssh-keyscan's output imports with the server's fingerprint,
// and the export is accepted by ssh with strict host key checking.
TEST_F(SshHostKeyStoreTest, OpenSshInterop) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const std::string port = *testing::env("OSTREL_TEST_SSH_PORT");
  const std::string host = *testing::env("OSTREL_TEST_SSH_HOST");
  auto scan = run_command("ssh-keyscan -p " + port + " " + host + " 2>/dev/null");
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  auto imported = service().import_known_hosts("w1", scan.output);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 1u) << scan.output;
  auto info = service().get_host_fingerprint("w1", host, static_cast<std::uint16_t>(std::stoi(port))).value();
  ASSERT_TRUE(info);
  // The expected value comes from the server's own key file through ssh-keygen, so it does not
  // depend on the scan or on the import.
  EXPECT_EQ(info->fingerprint, keygen_fingerprint(*testing::env("OSTREL_TEST_SSH_HOST_KEY")));

  auto exported = service().export_known_hosts("w1");
  ASSERT_TRUE(exported);
  const auto known_hosts = dir_.path() / "known_hosts";
  // The temporary stream is closed at the end of the statement, so the file is complete before ssh
  // reads it.
  std::ofstream(known_hosts) << exported->content;
  const std::string key = *testing::env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
  // The options leave the exported file as the sole source of known hosts and keep personal and
  // system settings out. BatchMode turns a prompt into a failure, so a refused key cannot make the
  // test hang.
  const std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                          quote(known_hosts.string()) + " -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " +
                          quote(key) + " -p " + port + " " + quote(*testing::env("OSTREL_TEST_SSH_USER") + "@" + host);
  auto ok = run_command(ssh + " echo accepted 2>&1");
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_NE(ok.output.find("accepted"), std::string::npos) << ok.output;

  // The same check fails against a file that names another key.
  std::ofstream(known_hosts) << "[" << host << "]:" << port << " ssh-ed25519 "
                             << "AAAAC3NzaC1lZDI1NTE5AAAAIIKE4ZbsX0xNkXmz3jYCJXLvNyFk9ZaxcnQB+8yfzRsS\n";
  auto refused = run_command(ssh + " true 2>&1");
  EXPECT_NE(refused.exit_code, 0) << refused.output;
}

// Lines the store cannot honour are reported; a revoked key is refused even on first use.
TEST_F(SshHostKeyStoreTest, MarkedLinesAreReportedAndRevokedKeysNeverTrusted) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const std::string port_text = *testing::env("OSTREL_TEST_SSH_PORT");
  const std::string host = *testing::env("OSTREL_TEST_SSH_HOST");
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  auto scan = run_command("ssh-keyscan -t ed25519 -p " + port_text + " " + host + " 2>/dev/null");
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  // The key line (ssh-keyscan also prints a "#" line naming the server).
  std::string line;
  std::istringstream scanned(scan.output);
  // The scan may mix comment lines with the key line; the loop keeps the last line that is neither
  // empty nor a comment.
  for (std::string l; std::getline(scanned, l);) {
    if (!l.empty() && !l.starts_with('#')) line = trim_newline(l);
  }

  // Five marked lines, of which the second, the server's real key under @revoked, is the one that
  // can be stored.
  const std::string text = "@cert-authority *.example ssh-ed25519 AAAA\n@revoked " + line + "\n" +
                           "@revoked *.example ssh-ed25519 AAAA\n" + "@revoked a.example,*.example ssh-ed25519 AAAA\n" +
                           "@trusted h ssh-ed25519 AAAA\n";
  auto imported = service().import_known_hosts("w1", text);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(imported->skipped, 4u);
  EXPECT_EQ(imported->errors,
            (std::vector<std::string>{
                "line 1: not imported: certificate authority lines are not supported",
                "line 3: not imported: the revoked key's host must be host names and its key must be readable",
                "line 4: not imported: the revoked key's host must be host names and its key must be readable",
                "line 5: not imported: unknown marker @trusted"}));
  // The revocation counts as imported but is not listed, because the list shows trusted keys.
  EXPECT_TRUE(service().list_all_host_fingerprints("w1")->empty());

  // The genuine server's key is revoked: the first connection does not trust it.
  SshClientHandler handler{"w1", host, *db_, port};
  // The callback hands the server's key blob to the handler and its answer decides about the
  // connection. The handler is captured by reference and so has to outlive the connect call.
  auto client = SshClient::connect(host, port, std::chrono::steady_clock::now() + 10s,
                                   [&](std::span<const std::uint8_t> blob) { return handler.check_server_key(blob); });
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().text().find("is marked as revoked"), std::string::npos) << client.error().text();
  // This was the host's first connection, which would normally record the key. The missing row
  // shows that the revocation is honoured before trust on first use.
  EXPECT_EQ(service().get_host_fingerprint("w1", host, port).value(), std::nullopt);

  // The revocation survives an export and a second import (which changes nothing).
  auto exported = service().export_known_hosts("w1");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->content, "@revoked " + line + "\n");
  auto again = service().import_known_hosts("w1", exported->content);
  EXPECT_EQ(again->imported, 0u);
  // The revocation is held already, so the second import skips it instead of storing it twice.
  EXPECT_EQ(again->skipped, 1u);
}

// A server with several host keys, of which only one it does not prefer is imported from
// ssh-keyscan: the connection asks for the stored type, as OpenSSH does.
TEST_F(SshHostKeyStoreTest, TheStoredKeyTypeIsAskedForFirst) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto dir = dir_.path();
  for (const char* type : {"ed25519", "ecdsa"}) {
    const auto key = dir / (std::string("host_") + type);
    ASSERT_EQ(run_command("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + quote(key.string())).exit_code, 0);
  }
  const std::uint16_t port = testing::free_loopback_port();
  // The server offers both keys and must stay alive for the rest of the test, as both workspaces
  // connect to it.
  testing::OwnSshd server(dir, port, std::vector<std::filesystem::path>{dir / "host_ed25519", dir / "host_ecdsa"});
  std::string lines;
  // The scan asks for ECDSA alone, so the workspace knows one key, of the type the server would
  // not show in the usual order.
  auto scan = run_command("ssh-keyscan -t ecdsa -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null");
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  lines += scan.output;
  auto imported = service().import_known_hosts("w1", lines);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(imported->skipped, 0u);
  EXPECT_EQ(store().list_all("w1")->front().key_type, std::optional<std::string>("ecdsa-sha2-nistp256"));

  core::models::SshConnection c;
  c.id = "c";
  c.workspace_id = "w1";
  c.host = "127.0.0.1";
  c.port = port;
  c.username = *testing::env("OSTREL_TEST_SSH_USER");
  c.auth_kind = "private-key";
  c.key_path = *testing::env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
  // Success is the proof. In the usual order the server would show its Ed25519 key, which does not
  // match the stored ECDSA fingerprint, and the connection would be refused.
  auto handle = service().open_native_transport(c, std::nullopt, 80, 24);
  ASSERT_TRUE(handle) << handle.error().message();
  handle->client->disconnect();

  // Without a stored type (a key trusted on first use) the usual order stands: the server's
  // Ed25519 key is trusted, and the next connection finds it again.
  auto other = c;
  // The second workspace has no stored key for this host, so no type is moved to the front.
  other.workspace_id = "w2";
  auto first = service().open_native_transport(other, std::nullopt, 80, 24);
  ASSERT_TRUE(first) << first.error().message();
  first->client->disconnect();
  EXPECT_EQ(service().get_host_fingerprint("w2", "127.0.0.1", port).value()->fingerprint,
            keygen_fingerprint(dir / "host_ed25519.pub"));
  // A stored key type is not itself what is negotiated: an "ssh-rsa" key is asked for through its
  // SHA-2 signature algorithms, and the usual list follows.
  EXPECT_TRUE(host_key::host_key_algorithms_for({"ssh-rsa"}).starts_with("rsa-sha2-512,rsa-sha2-256,ssh-ed25519-cert"));
  // Several stored types come first in the usual order among themselves.
  EXPECT_TRUE(host_key::host_key_algorithms_for({"ssh-rsa", "unknown-type", "ssh-ed25519"})
                  .starts_with("ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-ed25519-cert"));
  // When no stored type is known the result is empty, which leaves the order of preference
  // unchanged.
  EXPECT_EQ(host_key::host_key_algorithms_for({"unknown-type"}), "");
}

// The test server's Ed25519 key as a known_hosts line, and another key under its name.
struct ServerLines {
  std::string host;
  std::uint16_t port = 0;
  std::string genuine;
  std::string impostor;
};

// Adds to the store fixture what the connection tests share: a third workspace, lines for the test
// server, hashing through ssh-keygen and a connection with the real key check.
class SshKnownHostsEntriesTest : public SshHostKeyStoreTest {
 protected:
  void SetUp() override {
    SshHostKeyStoreTest::SetUp();
    // A failed ASSERT in the base setup merely returns from that function, so it has to be asked
    // for here before the database is used.
    if (HasFatalFailure()) return;
    // Key rows need an existing workspace, as the refused "w9" insert in the first-use test shows;
    // "w3" is therefore created before a test imports into it.
    ASSERT_TRUE(db_->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w3', 'w3', "
                             "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
  }

  ServerLines server_lines() {
    ServerLines out;
    out.host = *testing::env("OSTREL_TEST_SSH_HOST");
    out.port = static_cast<std::uint16_t>(std::stoi(*testing::env("OSTREL_TEST_SSH_PORT")));
    const std::string label = "[" + out.host + "]:" + std::to_string(out.port);
    const std::string key = trim_newline(read_file(*testing::env("OSTREL_TEST_SSH_HOST_KEY")));
    // Cutting at the last space drops the key's comment. The line must have one, and it must be a
    // single word: without it the cut would take the base64 text.
    out.genuine = label + " " + key.substr(0, key.rfind(' '));
    const auto other = dir_.path() / "impostor";
    EXPECT_EQ(run_command("ssh-keygen -q -t ed25519 -N '' -f " + quote(other.string())).exit_code, 0);
    const std::string other_key = trim_newline(read_file(other.string() + ".pub"));
    out.impostor = label + " " + other_key.substr(0, other_key.rfind(' '));
    return out;
  }

  // The lines as ssh-keygen -H writes them.
  std::string hashed(const std::string& lines) {
    const auto file = dir_.path() / "to_hash";
    std::ofstream(file, std::ios::trunc) << lines;
    auto r = run_command("ssh-keygen -q -H -f " + quote(file.string()) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // ssh-keygen -H leaves the unhashed text behind in a ".old" file. It is removed so that one
    // call leaves nothing but the rewritten file for the next.
    std::filesystem::remove(file.string() + ".old");
    return read_file(file);
  }

  // A connection of the workspace to the test server, with the check of every connection.
  core::Status connect(const std::string& workspace, const ServerLines& server) {
    // The handler takes part twice: its algorithm list makes the server show a key of a stored
    // type, and its check then decides about that key. Without the list a host known by its RSA
    // key alone would be shown the Ed25519 key and refused.
    SshClientHandler handler{workspace, server.host, *db_, server.port};
    auto client = SshClient::connect(
        server.host, server.port, std::chrono::steady_clock::now() + 10s,
        [&](std::span<const std::uint8_t> blob) { return handler.check_server_key(blob); },
        handler.host_key_algorithms());
    if (!client) return std::unexpected(client.error());
    (*client)->disconnect();
    return {};
  }
};

// A hashed line is an entry of its host: its key is trusted, another key is refused as a
// changed one, and a hashed revocation is honoured. Nothing is trusted on first use then.
TEST_F(SshKnownHostsEntriesTest, HashedLinesAreMatchedWhenConnecting) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto server = server_lines();
  const std::string genuine = hashed(server.genuine + "\n");
  const std::string impostor = hashed(server.impostor + "\n");
  // If hashing had not worked, the rest would test plain lines and could pass without touching the
  // hashed path.
  ASSERT_TRUE(genuine.starts_with("|1|") && impostor.starts_with("|1|")) << genuine << impostor;

  auto w1 = service().import_known_hosts("w1", genuine);
  ASSERT_TRUE(w1) << w1.error().message();
  EXPECT_EQ(w1->imported, 1u);
  EXPECT_TRUE(w1->errors.empty()) << ::testing::PrintToString(w1->errors);
  auto accepted = connect("w1", server);
  EXPECT_TRUE(accepted) << accepted.error().message();
  // Nothing is recorded: the hashed line is the host's entry, and its lookup finds it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_host_keys WHERE workspace_id = 'w1'"), 1);
  auto info = service().get_host_fingerprint("w1", server.host, server.port).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fingerprint, keygen_fingerprint(*testing::env("OSTREL_TEST_SSH_HOST_KEY")));
  // The lookup answers with the name it was asked for, since the stored name is a hash and cannot
  // be turned back.
  EXPECT_EQ(info->host, server.host);
  auto listed = service().list_all_host_fingerprints("w1").value();
  ASSERT_EQ(listed.size(), 1u);
  // The list has no asked name to show, so it gives the hashed text itself. Its port is 22 because
  // a hashed name has no brackets to read one from; the real port is hidden in the hash.
  EXPECT_EQ(listed[0].host + " ", genuine.substr(0, genuine.find(' ') + 1));
  EXPECT_EQ(listed[0].port, 22);
  EXPECT_EQ(service().export_known_hosts("w1")->content, genuine);

  ASSERT_TRUE(service().import_known_hosts("w2", impostor));
  auto refused = connect("w2", server);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("SSH host key verification failed for " + server.host + ":" +
                                        std::to_string(server.port) +
                                        ": server key fingerprint does not match the previously recorded fingerprint"),
            std::string::npos)
      << refused.error().text();
  // Still the imported row alone: the key that was refused has not been recorded beside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_host_keys WHERE workspace_id = 'w2'"), 1);
  // A hashed line of the genuine key beside it: that key is trusted.
  ASSERT_TRUE(service().import_known_hosts("w2", genuine));
  EXPECT_TRUE(connect("w2", server));
  // Resetting the host forgets its hashed names too; the next connection trusts on first use.
  EXPECT_TRUE(service().reset_host_fingerprint("w2", server.host, server.port).value());
  // Both hashed rows, the impostor's and the genuine one, are gone. The reset has to match the
  // hashes against the host, as comparing names would find neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_host_keys WHERE workspace_id = 'w2'"), 0);
  EXPECT_TRUE(connect("w2", server));
  EXPECT_EQ(service().get_host_fingerprint("w2", server.host, server.port).value()->fingerprint, info->fingerprint);

  auto revoked = service().import_known_hosts("w3", "@revoked " + genuine);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->imported, 1u);
  auto refused_revoked = connect("w3", server);
  ASSERT_FALSE(refused_revoked);
  EXPECT_NE(refused_revoked.error().text().find("is marked as revoked"), std::string::npos)
      << refused_revoked.error().text();
  // The marker and the hashed name come back unchanged, so the export still hides the host.
  EXPECT_EQ(service().export_known_hosts("w3")->content, "@revoked " + genuine);

  // Both names look hashed but cannot be matched against a host. Reporting them avoids entries
  // that would silently apply to nothing.
  auto bad = service().import_known_hosts("w3", "|1|abc|def ssh-ed25519 AAAA\n|2|a|b ssh-ed25519 AAAA\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->imported, 0u);
  EXPECT_EQ(bad->skipped, 2u);
  EXPECT_EQ(bad->errors,
            (std::vector<std::string>{"line 1: not imported: the hashed host name is not in OpenSSH's form",
                                      "line 2: not imported: the hashed host name is not in OpenSSH's form"}));
}

// A line naming several hosts is an entry of each; a name on port 0 is reported.
TEST_F(SshKnownHostsEntriesTest, ListLinesGiveAnEntryPerName) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto server = server_lines();
  // The impostor line begins with its "[host]:port" label; what follows the first space is the key
  // type and key, the form the parser needs behind "h ".
  const std::string impostor_key = server.impostor.substr(server.impostor.find(' ') + 1);
  const std::string text = "alpha.example," + server.impostor + "\n" +
                           "[c.example]:2200,c.example ssh-ed25519 AAAA\n"
                           "z.example,[z.example]:0 ssh-ed25519 AAAA\n"
                           "[a,b]:2222 ssh-ed25519 AAAA\n"
                           "[zero]:0 ssh-ed25519 AAAA\n";
  auto imported = service().import_known_hosts("w1", text);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 6u);
  EXPECT_EQ(imported->skipped, 2u);
  EXPECT_EQ(imported->errors,
            (std::vector<std::string>{"line 3: not imported: z.example: the port must be between 1 and 65535",
                                      "line 5: not imported: zero: the port must be between 1 and 65535"}));
  const std::string fp = parse_known_hosts_line("h " + impostor_key)->fingerprint;
  EXPECT_EQ(store().get_fingerprint("w1", "alpha.example", 22).value(), fp);
  EXPECT_EQ(store().get_fingerprint("w1", server.host, server.port).value(), fp);
  for (auto [host, port] :
       {std::pair{"c.example", 2200}, std::pair{"c.example", 22}, std::pair{"z.example", 22}, std::pair{"a,b", 2222}}) {
    EXPECT_TRUE(store().get_fingerprint("w1", host, port).value()) << host << ":" << port;
  }
  // The server's name in the list holds another key: the connection is refused.
  auto refused = connect("w1", server);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("does not match the previously recorded fingerprint"), std::string::npos)
      << refused.error().text();
}

// A host's keys of several types, as ssh-keyscan prints them, are all kept: listed and
// exported (ssh-keygen -F finds each, ssh accepts the file). As with ssh and
// StrictHostKeyChecking=yes, a connection is trusted when a stored key matches the one the
// server shows (the stored types are asked for first), and refused as a changed key when
// none does, whatever their types.
TEST_F(SshKnownHostsEntriesTest, EveryKeyTypeOfAHostIsKept) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto dir = dir_.path();
  for (const char* name : {"host_ed25519", "host_rsa", "other_ed25519", "other_rsa", "other_ecdsa"}) {
    // The part after the underscore is the ssh-keygen key type: "other_ecdsa" gives "ecdsa". The
    // "host_" keys go to the server, and the "other_" keys play keys it does not have.
    const std::string type = std::string(name).substr(std::string(name).find('_') + 1);
    ASSERT_EQ(run_command("ssh-keygen -q -t " + type + " -N '' -f " + quote((dir / name).string())).exit_code, 0);
  }
  const std::uint16_t port = testing::free_loopback_port();
  testing::OwnSshd server(dir, port, std::vector<std::filesystem::path>{dir / "host_ed25519", dir / "host_rsa"});
  // connect() reads just the host and the port, so the two line fields stay empty.
  const ServerLines target{"127.0.0.1", port, "", ""};
  const std::string label = "[127.0.0.1]:" + std::to_string(port);
  const auto line_of = [&](const char* name) {
    const std::string pub = trim_newline(read_file(dir / (std::string(name) + ".pub")));
    return label + " " + pub.substr(0, pub.rfind(' ')) + "\n";
  };
  const auto known_hosts = dir / "known_hosts";
  // ssh with only the file as its known hosts: its output, and whether it got in.
  const auto openssh = [&](const std::string& content) {
    std::ofstream(known_hosts, std::ios::trunc) << content;
    const std::string key = *testing::env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
    return run_command("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                       quote(known_hosts.string()) + " -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " +
                       quote(key) + " -p " + std::to_string(port) + " " +
                       quote(*testing::env("OSTREL_TEST_SSH_USER") + "@127.0.0.1") + " echo accepted 2>&1");
  };

  auto scan = run_command("ssh-keyscan -t ed25519,rsa -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null");
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  auto imported = service().import_known_hosts("w1", scan.output);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 2u) << scan.output;
  EXPECT_EQ(imported->skipped, 0u);
  EXPECT_TRUE(imported->errors.empty()) << ::testing::PrintToString(imported->errors);
  const auto infos = service().list_all_host_fingerprints("w1").value();
  // Both rows come from one import, so their order is not relied on; a set compares the
  // fingerprints without it.
  std::set<std::string> listed;
  for (const auto& info : infos) listed.insert(info.fingerprint);
  EXPECT_EQ(listed, (std::set<std::string>{keygen_fingerprint(dir / "host_ed25519.pub"),
                                           keygen_fingerprint(dir / "host_rsa.pub")}));
  auto exported = service().export_known_hosts("w1");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->entry_count, 2u);
  auto accepted = openssh(exported->content);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.output;
  // Reads the file that the openssh() call above has just written, which holds the exported lines.
  auto found = run_command("ssh-keygen -F " + quote(label) + " -f " + quote(known_hosts.string()));
  EXPECT_NE(found.output.find(" ssh-ed25519 "), std::string::npos) << found.output;
  EXPECT_NE(found.output.find(" ssh-rsa "), std::string::npos) << found.output;
  auto trusted = connect("w1", target);
  EXPECT_TRUE(trusted) << trusted.error().message();
  // The matching key was already stored, so the successful connection adds no third row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_host_keys WHERE workspace_id = 'w1'"), 2);
  // Reset forgets every key of the host.
  EXPECT_TRUE(service().reset_host_fingerprint("w1", "127.0.0.1", port).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_host_keys WHERE workspace_id = 'w1'"), 0);

  // The same lines with their host names hashed by ssh-keygen.
  const auto hashed = [&](const std::string& lines) {
    const auto file = dir / "to_hash";
    std::ofstream(file, std::ios::trunc) << lines;
    EXPECT_EQ(run_command("ssh-keygen -q -H -f " + quote(file.string())).exit_code, 0);
    std::filesystem::remove(dir / "to_hash.old");
    return read_file(file);
  };
  const auto fingerprint_of = [&](const char* name) { return parse_known_hosts_line(line_of(name))->fingerprint; };

  // One situation for workspace w2: `lines` is imported, `imported` is the expected import count,
  // `rows` the number of stored keys after the connection, and `trusted` the verdict expected from
  // both this engine and ssh.
  struct Case {
    const char* name;
    // Null when the workspace starts without a key for the host.
    const char* trusted_first;  // a key trusted on first use before the import
    std::string lines;
    std::uint32_t imported;
    std::int64_t rows;
    bool trusted;
  };
  // The stored types decide which key the server shows. With another Ed25519 key and the genuine
  // RSA key stored, Ed25519 is asked for first, the server's own Ed25519 key matches neither row,
  // and the connection is refused although the RSA line is right. After a first use with another
  // Ed25519 key, the row holds no type, so RSA is the one stored type, the server shows its RSA
  // key and the connection is trusted. In the last case the import completes the existing row, so
  // one import still leaves one row.
  const Case cases[] = {
      {"genuine rsa only", nullptr, line_of("host_rsa"), 1, 1, true},
      {"genuine ed25519, other rsa", nullptr, line_of("other_rsa") + line_of("host_ed25519"), 2, 2, true},
      {"other ed25519, genuine rsa", nullptr, line_of("host_rsa") + line_of("other_ed25519"), 2, 2, false},
      {"only a type the server lacks", nullptr, line_of("other_ecdsa"), 1, 1, false},
      // An old and a new key of one type: both kept, plain or hashed.
      {"two ed25519 lines, other first", nullptr, line_of("other_ed25519") + line_of("host_ed25519"), 2, 2, true},
      {"two hashed ed25519 lines, other first", nullptr, hashed(line_of("other_ed25519") + line_of("host_ed25519")), 2,
       2, true},
      // Trusted on first use with the old key: the file's rotated key and the host's RSA key
      // are added beside it.
      {"rotated ed25519 after the first use", "other_ed25519", line_of("host_ed25519"), 1, 2, true},
      {"genuine rsa after the first use", "other_ed25519", line_of("host_rsa"), 1, 2, true},
      {"hashed rotated ed25519 after the first use", "other_ed25519", hashed(line_of("host_ed25519")), 1, 2, true},
      // The key trusted on first use takes the file's key type and data.
      {"the key trusted on first use", "host_ed25519", line_of("host_ed25519"), 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one workspace and one host, so the reset gives each a clean start; the rows
    // expected below would otherwise add up.
    ASSERT_TRUE(service().reset_host_fingerprint("w2", "127.0.0.1", port));
    if (c.trusted_first != nullptr) {
      // Plays the earlier first connection by storing the fingerprint alone, without a connection
      // to a server holding that key.
      auto first = store().record_fingerprint("w2", "127.0.0.1", port, fingerprint_of(c.trusted_first));
      ASSERT_TRUE(first) << first.error().message();
    }
    auto result = service().import_known_hosts("w2", c.lines);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->imported, c.imported);
    EXPECT_EQ(result->skipped, 0u);
    EXPECT_TRUE(result->errors.empty()) << ::testing::PrintToString(result->errors);
    auto checked = connect("w2", target);
    if (c.trusted) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // An ASSERT, because the error is read on the next line and exists only on a refused
      // connection.
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().text().find("does not match the previously recorded fingerprint"), std::string::npos)
          << checked.error().text();
    }
    // Nothing is recorded on the way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_host_keys WHERE workspace_id = 'w2'"), c.rows);
    // ssh gets the imported lines without the key trusted on first use, since its file format
    // needs key data. The verdicts can still be compared, because in those cases the imported line
    // alone decides the match.
    auto peer = openssh(c.lines);
    EXPECT_EQ(peer.exit_code == 0, c.trusted) << peer.output;
    // The exit code alone could also reflect a failed login or an unknown host. The changed-key
    // warning shows that ssh refused for the same reason as the engine.
    EXPECT_EQ(peer.output.find("HAS CHANGED") != std::string::npos, !c.trusted) << peer.output;
  }
}
}  // namespace
}  // namespace ostrel::ssh
