// SecretStore against the in-memory backend and against a real Secret Service
// (gnome-keyring under scripts/with-services.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel_build_paths.hpp"
#include "test_support.hpp"

namespace ostrel::secrets {
namespace {

using testing_support::EventCapture;
using testing_support::keyring_available;

// One parameter of the suite. The store is built by a function rather than held ready-made because
// its service name is generated anew for each test.
struct Backend {
  std::string name;
  bool needs_keyring;
  std::function<SecretStore(std::string service)> make;
};

// Becomes the last part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
std::string PrintBackend(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }
// GoogleTest finds this by argument-dependent lookup. Without it, a parameter would be printed as
// raw bytes.
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

// Runs each test body once per backend against a store with a service name of its own. Accounts
// written along the way are noted in created_ and removed afterwards, because items in a real
// keyring outlive the process.
class SecretStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().needs_keyring) {
      OSTREL_REQUIRE_KEYRING();
    }
    // A service of its own keeps parallel runs apart in the shared keyring.
    service_ = "ostrel-test-" + core::id::new_uuid_v4();
    store_.emplace(GetParam().make(service_));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, and then there is no store to clean
    // up with.
    if (!store_) return;
    // The result is dropped on purpose: many tests delete their items themselves, and removing
    // those again reports NotFound.
    for (const auto& account : created_) (void)store_->remove_secret(account);
  }
  const SecretStore& store() { return *store_; }

  // Creates a credential and notes it for cleanup. ASSERT macros cannot be used in a function that
  // returns a value, so a failure is recorded with EXPECT and an empty record comes back, which
  // lets the test go on without touching a missing value.
  CredentialMetadata create(std::string workspace_id, std::string kind, std::string secret) {
    auto m = store().create_credential({std::move(workspace_id), std::move(kind), "Label", std::move(secret)});
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    created_.push_back(m->credential_ref);
    return *m;
  }
  // For accounts that a test writes by other means than create().
  void track(std::string account) { created_.push_back(std::move(account)); }

  std::string service_;
  // Optional because the store depends on the test parameter and the generated service name, which
  // are put together only in SetUp.
  std::optional<SecretStore> store_;
  // Account names. For a credential, the account is the full reference, so created references can
  // be passed to remove_secret as they are.
  std::vector<std::string> created_;
};

// The workspace id and kind come back trimmed, the secret byte for byte: a single space stays a
// space. The NUL case gives its length, 3 + 1 + 6 = 10, so that the text after the NUL is kept.
TEST_P(SecretStoreTest, CreateThenReadRoundTrips) {
  for (const std::string& secret :
       std::vector<std::string>{"hunter2", " ", "pässwörd ✓ 😀", std::string("nul\0inside", 10)}) {
    const CredentialMetadata m = create("  ws-1 ", " ssh-password ", secret);
    EXPECT_EQ(m.workspace_id, "ws-1");
    EXPECT_EQ(m.kind, "ssh-password");
    EXPECT_EQ(m.label, "Label");
    auto parsed = store().parse_ref(m.credential_ref);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->workspace_id, "ws-1");
    // Taking the text after the last colon yields the whole id only because a generated UUID
    // contains no colon.
    const std::string id = m.credential_ref.substr(m.credential_ref.rfind(':') + 1);
    EXPECT_EQ(core::id::uuid_version(id), 4) << id;
    EXPECT_EQ(m.credential_ref, service_ + ":ws-1:ssh-password:" + id);

    // Reading trims the workspace id as well before comparing it with the one in the reference.
    auto read = store().read_secret(" ws-1\t", m.credential_ref);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, secret);
  }
}

TEST_P(SecretStoreTest, SuccessfulReadLogsStartAndCompletionWithTheKindOnly) {
  const CredentialMetadata m = create("ws", "database-password", "s3cret");
  // Started after create(), so the save events are not among the captured ones.
  EventCapture capture;
  ASSERT_TRUE(store().read_secret("ws", m.credential_ref));
  ASSERT_EQ(capture.names(), (std::vector<std::string>{"keychain_load_started", "keychain_load_completed"}));
  core::json::Value fields = core::json::Value::object();
  fields.insert("credential_kind", "database-password");
  for (const auto& e : capture.events) {
    EXPECT_EQ(e.operation, "read_secret");
    // The fields are compared as a whole object, so any additional field, such as the reference or
    // the workspace id, would fail the test.
    EXPECT_EQ(e.fields, fields);
    EXPECT_FALSE(e.error_kind);
  }
  EXPECT_EQ(capture.events[0].status, "started");
  // A duration is present only once the call has ended, so the start event has none.
  EXPECT_FALSE(capture.events[0].duration_ms);
  EXPECT_EQ(capture.events[1].status, "ok");
  EXPECT_TRUE(capture.events[1].duration_ms);
}

TEST_P(SecretStoreTest, OwnershipIsCheckedBeforeAnySecretIsTouched) {
  const CredentialMetadata m = create("ws-a", "ssh-password", "secret-a");
  EventCapture capture;
  struct Case {
    std::string workspace_id;
    std::string ref;
    std::string error;
  };
  // The comparison with the owning workspace respects case, hence the "WS-A" row. In the last row
  // both arguments are bad and the workspace id is reported, which shows that it is checked before
  // the reference.
  const std::vector<Case> cases = {
      {"ws-b", m.credential_ref, "credential reference does not belong to the workspace"},
      {"WS-A", m.credential_ref, "credential reference does not belong to the workspace"},
      {"ws-a", "ostrel-other:ws-a:ssh-password:x", "credential reference is invalid"},
      {"ws-a", " " + m.credential_ref, "credential reference is invalid"},
      {"  ", m.credential_ref, "workspace id cannot be empty"},
      {"ws:a", "garbage", "workspace id cannot contain separators or control characters"},
  };
  // All four operations have to refuse a case with the same text, so a check dropped from just one
  // of them is noticed.
  for (const auto& c : cases) {
    auto read = store().read_secret(c.workspace_id, c.ref);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(read.error().text(), c.error);
    auto del = store().delete_credential(c.workspace_id, c.ref);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().text(), c.error);
    auto inspect = store().inspect_credential(c.workspace_id, c.ref);
    ASSERT_FALSE(inspect);
    EXPECT_EQ(inspect.error().text(), c.error);
    auto rotate = store().rotate_credential({c.workspace_id, c.ref, "new"});
    ASSERT_FALSE(rotate);
    EXPECT_EQ(rotate.error().text(), c.error);
  }
  // The store logs a start event before it turns to the keychain, so an empty capture shows that
  // each call was refused earlier than that.
  EXPECT_TRUE(capture.events.empty());
  // The refused delete and rotate calls used the real reference in some rows. The original value
  // is still there, so none of them took effect.
  EXPECT_EQ(store().read_secret("ws-a", m.credential_ref).value(), "secret-a");
}

TEST_P(SecretStoreTest, DeletingTwiceReportsTheMissingItem) {
  const CredentialMetadata m = create("ws", "ssh-key-passphrase", "pass");
  EventCapture capture;
  ASSERT_TRUE(store().delete_credential("ws", m.credential_ref));
  // A second delete is an error, not a silent success. Callers that want "already gone" to be fine
  // have to accept NotFound themselves.
  auto again = store().delete_credential("ws", m.credential_ref);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(again.error().message(), "not found: credential");

  auto read = store().read_secret("ws", m.credential_ref);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "not found: credential");

  // Each call logs a pair: entries 0 and 1 belong to the first delete, 2 and 3 to the second, 4
  // and 5 to the read. The indexes below rely on this order.
  ASSERT_EQ(capture.names(),
            (std::vector<std::string>{"keychain_delete_started", "keychain_delete_completed", "keychain_delete_started",
                                      "keychain_delete_failed", "keychain_load_started", "keychain_load_failed"}));
  EXPECT_EQ(capture.events[3].status, "error");
  EXPECT_EQ(capture.events[3].error_kind, "NOT_FOUND");
  EXPECT_TRUE(capture.events[3].duration_ms);
  EXPECT_EQ(capture.events[5].error_kind, "NOT_FOUND");
  EXPECT_EQ(capture.events[5].operation, "read_secret");
}

TEST_P(SecretStoreTest, RotationReplacesOrCreatesTheItem) {
  const CredentialMetadata m = create("ws", "ssh-password", "old");
  EventCapture capture;
  auto rotated = store().rotate_credential({" ws ", m.credential_ref, "new"});
  ASSERT_TRUE(rotated) << rotated.error().message();
  // Rotation keeps the reference and returns a fixed label instead of the "Label" given at
  // creation, so a caller must not overwrite its own label with this one.
  EXPECT_EQ(*rotated, (CredentialMetadata{"ws", "ssh-password", "Rotated credential", m.credential_ref}));
  EXPECT_EQ(store().read_secret("ws", m.credential_ref).value(), "new");
  // Entries 0 and 1 are the rotation's, since it was the first call after the capture began. The
  // read above only adds entries behind them.
  EXPECT_EQ(capture.events[0].event, "keychain_save_started");
  EXPECT_EQ(capture.events[0].operation, "rotate_credential");
  EXPECT_EQ(capture.events[1].event, "keychain_save_completed");

  // A reference owned by the workspace with no item yet: inspection describes it and
  // rotation creates the item.
  const std::string fresh = store().make_ref("ws", "db", core::id::new_id());
  // Noted before the item exists, so that it is cleaned up even if an assertion ends the test
  // right after rotation.
  track(fresh);
  // Inspection succeeds although nothing is stored under the reference. Its answer comes from the
  // reference's own parts and is no proof that a secret exists.
  EXPECT_EQ(store().inspect_credential("ws", fresh).value(),
            (CredentialMetadata{"ws", "db", "Credential reference", fresh}));
  auto created = store().rotate_credential({"ws", fresh, "first"});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->label, "Rotated credential");
  EXPECT_EQ(store().read_secret("ws", fresh).value(), "first");
}

// Equal input does not merge: each creation gets a new id, and therefore an account that can be
// deleted without affecting the other.
TEST_P(SecretStoreTest, TwoCreationsMakeTwoItems) {
  const CredentialMetadata a = create("ws", "k", "same");
  const CredentialMetadata b = create("ws", "k", "same");
  EXPECT_NE(a.credential_ref, b.credential_ref);
  ASSERT_TRUE(store().delete_credential("ws", a.credential_ref));
  EXPECT_EQ(store().read_secret("ws", b.credential_ref).value(), "same");
}

TEST_P(SecretStoreTest, NamedSecrets) {
  // Writing a named secret returns no reference to note, so the account is spelled out here, in
  // the form named_secret_storage_key builds.
  track("named:ostrel-auth:login-key");
  ASSERT_TRUE(store().put_named_secret(" ostrel-auth ", "login-key", "session-token"));
  EXPECT_EQ(store().get_named_secret("ostrel-auth", "login-key").value(), "session-token");
  // Reads the same item by its account, which shows that the padded scope was trimmed before the
  // key was built.
  EXPECT_EQ(store().load_secret("named:ostrel-auth:login-key").value(), "session-token");
  ASSERT_TRUE(store().put_named_secret("ostrel-auth", "login-key", "replaced"));
  EXPECT_EQ(store().get_named_secret("ostrel-auth", "login-key").value(), "replaced");

  // The service name is unique to this test, so this pair cannot have been left behind by another
  // program or run.
  auto missing = store().get_named_secret("telemetry", "anonymous-installation-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: named secret");
}

// Calls by account report a missing item as "credential", whatever the account looks like. Only
// the named-secret calls change the wording.
TEST_P(SecretStoreTest, AccountLevelRemoveOfMissingItemIsNotFound) {
  auto removed = store().remove_secret("never-written");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "not found: credential");
  auto loaded = store().load_secret("never-written");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "not found: credential");
}

TEST_P(SecretStoreTest, CopiesWorkFromManyThreadsAtOnce) {
  // The keyring run does 4 * 5 = 20 cycles and the memory run 8 * 200 = 1600, because each keyring
  // call is a round trip to another process.
  const int threads = GetParam().needs_keyring ? 4 : 8;
  const int rounds = GetParam().needs_keyring ? 5 : 200;
  std::vector<std::thread> workers;
  // Sized before any thread starts and with one slot per thread, so the workers write without a
  // lock and no element ever moves.
  std::vector<int> failures(static_cast<std::size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. Each
    // worker owns a copy of the store, and these copies share one backend.
    workers.emplace_back([t, rounds, &failures, copy = store()] {
      for (int i = 0; i < rounds; ++i) {
        const std::string secret = "s-" + std::to_string(t) + "-" + std::to_string(i);
        auto m = copy.create_credential({"ws", "k", "l", secret});
        // A failed read becomes an empty string, which never equals a secret starting with "s-",
        // so it counts as a failure. The terms stop at the first problem: without a created
        // credential there is no reference to use.
        if (!m || copy.read_secret("ws", m->credential_ref).value_or("") != secret ||
            !copy.delete_credential("ws", m->credential_ref))
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // All workers must have finished before their counters are read.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, std::vector<int>(static_cast<std::size_t>(threads), 0));
}

// Every TEST_P above runs twice, once per row. The second row uses the constructor that takes only
// a service name and thereby selects the platform keychain.
INSTANTIATE_TEST_SUITE_P(
    Backends, SecretStoreTest,
    ::testing::Values(Backend{"Memory", false, [](std::string s) { return SecretStore::in_memory(std::move(s)); }},
                      Backend{"SecretService", true, [](std::string s) { return SecretStore(std::move(s)); }}),
    PrintBackend);

// ---------------------------------------------------------------- validation order

TEST(SecretStoreValidation, InputsAreCheckedInOrder) {
  const SecretStore store = SecretStore::in_memory("ostrel");
  const std::string ref = store.make_ref("ws", "k", "1");
  struct CreateCase {
    CredentialCreateInput input;
    std::string error;
  };
  // The first three rows leave later fields invalid too, so the reported error shows which check
  // comes first. The row with the empty workspace id, for instance, also has a bad kind, an empty
  // label and an empty secret.
  const std::vector<CreateCase> create_cases = {
      {{"", "k:x", "", ""}, "workspace id cannot be empty"},
      {{"ws", "k:x", "", ""}, "credential kind cannot contain separators or control characters"},
      {{"ws", "k", " ", ""}, "credential label cannot be empty"},
      {{"ws", "k", std::string(121, 'l'), "s"}, "credential label must be 120 characters or fewer"},
      {{"ws", "k", "l", ""}, "credential secret cannot be empty"},
  };
  EventCapture capture;
  for (const auto& c : create_cases) {
    auto r = store.create_credential(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The secret is examined before the reference.
  auto rotate = store.rotate_credential({"ws", "not a reference", ""});
  ASSERT_FALSE(rotate);
  EXPECT_EQ(rotate.error().text(), "credential secret cannot be empty");

  auto empty_value = store.put_named_secret("scope", "key", "");
  ASSERT_FALSE(empty_value);
  EXPECT_EQ(empty_value.error().text(), "named secret value cannot be empty");
  // Scope and value are both empty here and the scope is reported, so the value is checked after
  // the scope.
  auto bad_scope = store.put_named_secret("", "key", "");
  ASSERT_FALSE(bad_scope);
  EXPECT_EQ(bad_scope.error().text(), "named secret scope cannot be empty");
  // Invalid input is refused before any start event, for named secrets as well as for credentials.
  EXPECT_TRUE(capture.events.empty());
}

// Secrets are tested for emptiness without trimming, whereas a label of one space is refused as
// empty.
TEST(SecretStoreValidation, SecretOfOneSpaceIsAccepted) {
  const SecretStore store = SecretStore::in_memory("ostrel");
  auto m = store.create_credential({"ws", "k", "l", " "});
  ASSERT_TRUE(m);
  EXPECT_EQ(store.read_secret("ws", m->credential_ref).value(), " ");
}

// ---------------------------------------------------------------- in-memory store

TEST(InMemorySecretStore, CopiesShareOneMap) {
  const SecretStore first = SecretStore::in_memory("ostrel-test");
  // The copy is the subject of the test, so the linter's advice to use a reference does not apply.
  const SecretStore copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
  auto m = first.create_credential({"ws", "ssh-password", "l", "shared"});
  ASSERT_TRUE(m);
  EXPECT_EQ(copy.read_secret("ws", m->credential_ref).value(), "shared");
  ASSERT_TRUE(copy.delete_credential("ws", m->credential_ref));
  EXPECT_FALSE(first.load_secret(m->credential_ref));

  // The map belongs to one in_memory call and the copies of its result. A second call with the
  // same service name starts with a map of its own.
  const SecretStore other = SecretStore::in_memory("ostrel-test");
  ASSERT_TRUE(first.write_secret("acct", "x"));
  EXPECT_FALSE(other.load_secret("acct"));

  // References of the in-memory store are foreign to a store of service "ostrel".
  const SecretStore persistent = SecretStore::in_memory("ostrel");
  // The reference is refused because of its service prefix, before any lookup, so the error is
  // Validation wording and not NotFound.
  auto foreign = persistent.read_secret("ws", first.make_ref("ws", "k", "1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "credential reference is invalid");
}

// Calls by account hand their arguments to the backend as they are, and the in-memory one takes
// even empty strings. The Secret Service keychain refuses an empty account.
TEST(InMemorySecretStore, AccountLevelDoesNoValidation) {
  const SecretStore store = SecretStore::in_memory("ostrel-test");
  ASSERT_TRUE(store.write_secret("", ""));
  EXPECT_EQ(store.load_secret("").value(), "");
  ASSERT_TRUE(store.remove_secret(""));
}

// ---------------------------------------------------------------- failing keychain

// A keychain that fails every call the way a locked or unreachable one does.
class UnreachableKeychain final : public Keychain {
 public:
  core::Result<std::string> get(std::string_view, std::string_view) override { return fail_call(); }
  core::Status set(std::string_view, std::string_view, std::string_view) override { return fail_call(); }
  core::Status remove(std::string_view, std::string_view) override { return fail_call(); }

 private:
  // Returns std::unexpected, which converts both to the Result of get and to the Status of set and
  // remove, so one helper serves all three.
  static std::unexpected<AppError> fail_call() {
    return core::fail(AppError::config(access_failure_message("the collection holding the secret is locked")));
  }
};

TEST(SecretStoreFailures, KeychainFailuresPassThroughAsConfig) {
  // This constructor takes the keychain to use, so a test can put in a failing one without any
  // service running.
  const SecretStore store("ostrel", std::make_shared<UnreachableKeychain>());
  const std::string ref = store.make_ref("ws", "ssh-password", "1");
  EventCapture capture;

  // The message has three layers: the prefix of the Config kind, the wording added by
  // access_failure_message, and the reason itself.
  auto del = store.delete_credential("ws", ref);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind(), ErrorKind::Config);
  EXPECT_EQ(
      del.error().message(),
      "configuration error: Couldn't access platform secure storage: the collection holding the secret is locked");
  auto create = store.create_credential({"ws", "ssh-password", "l", "TOPSECRET"});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().kind(), ErrorKind::Config);
  // An error may end up in logs or on screen, so the secret being saved must not appear in it.
  EXPECT_EQ(create.error().text().find("TOPSECRET"), std::string::npos);
  auto named = store.get_named_secret("ostrel-auth", "login-key");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), ErrorKind::Config);

  // The named read above also failed while the capture was active, yet only the delete and the
  // save left events.
  ASSERT_EQ(capture.names(), (std::vector<std::string>{"keychain_delete_started", "keychain_delete_failed",
                                                       "keychain_save_started", "keychain_save_failed"}));
  EXPECT_EQ(capture.events[1].error_kind, "CONFIG_ERROR");
  EXPECT_EQ(capture.events[3].error_kind, "CONFIG_ERROR");
  EXPECT_EQ(capture.events[3].operation, "create_credential");
}

// ---------------------------------------------------------------- Secret Service specifics

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_KEYRING();
    service_ = "ostrel-test-" + core::id::new_uuid_v4();
  }
  // The keychain is called directly, since these tests build their stores locally. If SetUp
  // stopped early the list is empty and no call is made.
  void TearDown() override {
    for (const auto& account : accounts_) (void)secret_service_keychain()->remove(service_, account);
  }
  // Returns the name it notes, so a test can register an account in the same expression that first
  // uses it.
  std::string account(std::string name) {
    accounts_.push_back(name);
    return name;
  }
  // Asks a separate client by the attributes "service" and "account". The store must file its
  // items under exactly these names, or other programs could not find them.
  testing_support::CommandResult lookup(const std::string& acct) {
    return testing_support::run_command({"secret-tool", "lookup", "service", service_, "account", acct});
  }

  std::string service_;
  std::vector<std::string> accounts_;
};

TEST_F(SecretServiceKeychainTest, ItemsAreVisibleToOtherSecretServiceClients) {
  const SecretStore store(service_);
  auto m = store.create_credential({"ws", "ssh-password", "l", "visible-secret"});
  ASSERT_TRUE(m) << m.error().message();
  account(m->credential_ref);

  auto found = lookup(m->credential_ref);
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "visible-secret");

  ASSERT_TRUE(store.put_named_secret("telemetry", "anonymous-installation-id", "install-1"));
  account("named:telemetry:anonymous-installation-id");
  EXPECT_EQ(lookup("named:telemetry:anonymous-installation-id").out, "install-1");

  ASSERT_TRUE(store.delete_credential("ws", m->credential_ref));
  auto gone = lookup(m->credential_ref);
  // secret-tool signals an absent item by a non-zero exit status and prints nothing.
  EXPECT_NE(gone.status, 0);
  EXPECT_EQ(gone.out, "");
}

TEST_F(SecretServiceKeychainTest, ReadsItemsStoredByOtherClients) {
  const std::string acct = account("named:ostrel-installation:installation-id");
  // The last argument is handed to secret-tool as its input, which is where it reads the secret
  // from, so the value is not on the command line.
  auto stored = testing_support::run_command(
      {"secret-tool", "store", "--label=stored elsewhere", "service", service_, "account", acct}, "from-secret-tool");
  ASSERT_EQ(stored.status, 0);
  const SecretStore store(service_);
  EXPECT_EQ(store.get_named_secret("ostrel-installation", "installation-id").value(), "from-secret-tool");
  // Writing replaces the secret of the one item, which others then read.
  ASSERT_TRUE(store.put_named_secret("ostrel-installation", "installation-id", "replaced"));
  EXPECT_EQ(lookup(acct).out, "replaced");
}

TEST_F(SecretServiceKeychainTest, SecretThatIsNotTextIsAFailureNotAMissingItem) {
  const std::string acct = account("binary");
  // The bytes ff, fe and 80 cannot form valid UTF-8. The item exists, so NotFound would be a false
  // answer, and the error has to be of kind Config.
  auto stored = testing_support::run_command(
      {"secret-tool", "store", "--label=binary", "service", service_, "account", acct}, "\xff\xfe\x80");
  ASSERT_EQ(stored.status, 0);
  auto read = secret_service_keychain()->get(service_, acct);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Config);
  EXPECT_EQ(read.error().text(), "Platform secure storage failure: the stored secret is not UTF-8 text");
}

// An empty attribute is an error of kind Config for writing, reading and removing alike. The
// message calls the account "user".
TEST_F(SecretServiceKeychainTest, EmptyServiceOrAccountIsRefused) {
  auto keychain = secret_service_keychain();
  auto no_service = keychain->set("", "acct", "x");
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().message(), "configuration error: Attribute service is invalid: cannot be empty");
  auto no_account = keychain->get(service_, "");
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().message(), "configuration error: Attribute user is invalid: cannot be empty");
  auto remove = keychain->remove(service_, "");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().kind(), ErrorKind::Config);
}

// A locked keyring must never look like a missing item: callers treat NotFound as "already
// gone". The probe locks the whole login collection, so it runs against a keyring of its own:
// the test starts a nested scripts/with-services.sh that runs only the probe.
TEST_F(SecretServiceKeychainTest, LockedKeyringIsAFailureNotAMissingItem) {
  const auto script = std::filesystem::path(OSTREL_SOURCE_DIR) / "scripts" / "with-services.sh";
  // Resolved in this process, because the same link read by a child would name the child's program
  // instead.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The environment variable turns the probe on and the filter keeps everything else out of the
  // nested run, so this test does not start itself again. With both display variables removed, the
  // nested session does not inherit the desktop's display.
  const auto r = testing_support::run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                               "OSTREL_TEST_LOCK_PROBE=1", "bash", script.string(), self.string(),
                                               "--gtest_filter=LockedKeyringProbe.*", "--gtest_brief=1"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The exit status alone is not enough: a run whose only test was skipped also ends with 0. The
  // summary line shows that the probe really ran and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(LockedKeyringProbe, Run) {
  const char* probe = std::getenv("OSTREL_TEST_LOCK_PROBE");
  // In an ordinary run of the binary the variable is unset and the probe skips, so it does not
  // lock the user's own login collection.
  if (probe == nullptr || !keyring_available())
    GTEST_SKIP() << "runs inside SecretServiceKeychainTest.LockedKeyringIsAFailureNotAMissingItem";
  // A fixed service name with no cleanup will do, as the keyring belongs to the nested session
  // alone.
  const SecretStore store("ostrel-test-locked");
  auto m = store.create_credential({"ws", "ssh-password", "l", "kept-secret"});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(store.put_named_secret("ostrel-auth", "login-key", "session"));
  // Both items are written before the lock, so the failures below concern items that are known to
  // exist.
  const auto lock = testing_support::run_command(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(lock.status, 0);

  auto read = store.read_secret("ws", m->credential_ref);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Config) << read.error().message();
  EXPECT_EQ(read.error().message().find("kept-secret"), std::string::npos);
  auto del = store.delete_credential("ws", m->credential_ref);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind(), ErrorKind::Config) << del.error().message();
  // The named read goes through the error mapping, which must leave this Config error as it is.
  auto named = store.get_named_secret("ostrel-auth", "login-key");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), ErrorKind::Config) << named.error().message();
  // An item that does not exist is still reported as missing.
  auto missing = store.get_named_secret("telemetry", "anonymous-installation-id");
  // The answer stays NotFound while the collection is locked, so callers can still tell an absent
  // item from one they cannot reach.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: named secret");
  std::fprintf(stderr, "locked read: %s\nlocked delete: %s\n", read.error().message().c_str(),
               del.error().message().c_str());
}

// Calls the store over a bus address where nothing listens; returns the number of results
// that are not the expected access failure.
template <class T>
core::Status status_of(const core::Result<T>& r) {
  // Drops the value and keeps only success or the error, so results of different value types fit
  // into one array of Status.
  if (r) return {};
  return core::fail(r.error());
}

int count_unexpected_results_without_a_bus() {
  // Changes the environment of the whole process and does so before the store is built, so this
  // function has to run in a process that no other test shares.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus", 1);
  unsetenv("DISPLAY");
  const SecretStore store("ostrel");
  const std::string ref = store.make_ref("ws", "ssh-password", "1");
  // The delete call returns a Status already and needs no conversion.
  const core::Status results[] = {
      status_of(store.read_secret("ws", ref)),
      store.delete_credential("ws", ref),
      status_of(store.create_credential({"ws", "k", "l", "TOPSECRET"})),
  };
  int bad = 0;
  for (const auto& r : results) {
    // A success counts as unexpected as well. It is tested first because error() may be called
    // only on a failed result.
    if (r || r.error().kind() != ErrorKind::Config ||
        !r.error().text().starts_with("Couldn't access platform secure storage: ") ||
        r.error().message().find("TOPSECRET") != std::string::npos)
      ++bad;
    if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
  }
  // The caller leaves through _exit, which does not flush stdio buffers, and the parent matches
  // its pattern against this output.
  std::fflush(stderr);
  return bad;
}

// Runs in a fresh process (threadsafe death-test style) pointed at a bus that does not
// exist, so the failure is real and no other test's connection is disturbed.
TEST(SecretServiceKeychainDeathTest, NoSecretServiceIsAConfigErrorNeverNotFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The number of unexpected results becomes the exit code, so 0 means that all three calls failed
  // as they should. The pattern is searched for in the child's stderr, and _exit ends the child
  // without running exit handlers.
  EXPECT_EXIT(_exit(count_unexpected_results_without_a_bus()), ::testing::ExitedWithCode(0),
              "configuration error: Couldn't access platform secure storage: ");
}

}  // namespace
}  // namespace ostrel::secrets
