// The JSON forms of the records as written and read today, for a rich fixture of each record
// (every optional field set) and a sparse one (defaults only), compared with golden files:
// the model records (to_json, from_json, the stored configuration texts), the sync payloads
// and the bundle schema records.
#include <gtest/gtest.h>

#include "golden.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/http/exchange.hpp"
#include "ostrel/sync/payload.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::records_golden {
namespace {

namespace models = core::models;
using json::Value;

// What the reader of T makes of a text: the record written back with `write`, or the error.
template <class T, class Write>
std::string read_back(std::string_view text, Write write) {
  // The text is parsed with its key order kept, so the reader meets the keys as the fixture lists
  // them. An error is returned as text, which lets the golden file hold the wording of refusals.
  auto r = json::read_as<T>(parsed(text));
  if (!r) return "error: " + r.error().message;
  return write(*r);
}

// The short form for records that have a writer. The unqualified to_json is found through the
// namespace of T, so records from the models, sync, schema and exchange namespaces all work here
// without naming their own.
template <class T>
std::string read_back(std::string_view text) {
  return read_back<T>(text, [](const T& t) { return json::to_string(to_json(t)); });
}

// The reader of T on the rich text, on the same values as an array, on an empty object, on
// an empty array, with an unknown key and with a repeated one.
template <class T, class Write>
void reader_sections(GoldenText& g, std::string_view name, std::string_view rich, Write write) {
  // The probes differ in text alone; T and the write step stay the same. Two sections that differ
  // therefore show an effect of the reader, such as whether an extra key is ignored or refused.
  const std::string n(name);
  g.add(n + " read rich", read_back<T>(rich, write));
  // The array takes the values in the order of the rich text:
  // {"key":"k","value":"v","enabled":true} becomes ["k","v",true]. The order of keys in a fixture
  // therefore decides what this probe asks, and reordering them changes the answer even though the
  // object reads the same.
  g.add(n + " read array form", read_back<T>(values_as_array(parsed(rich)), write));
  g.add(n + " read {}", read_back<T>("{}", write));
  g.add(n + " read []", read_back<T>("[]", write));
  // The extra key is spliced in right after the first character, so the rich text must start with
  // its brace and hold at least one key: {"port":22} becomes {"zzUnknown":1,"port":22}. A leading
  // space or an empty object would give text that is not JSON.
  g.add(n + " read unknown key", read_back<T>(with_unknown_key(rich), write));
  // The repeat is cut at the first comma: {"a":1,"b":2} becomes {"a":1,"a":1,"b":2}. The first
  // value must therefore hold no comma itself. A fixture with a single key has no comma and is
  // read unchanged, so this section then equals the rich one.
  g.add(n + " read repeated key", read_back<T>(with_first_key_repeated(rich), write));
  g.add(n + " read null", read_back<T>("null", write));
}

// Usable for records with a to_json. Records that can only be read, or that are written by another
// function, pass their own write step to the longer form.
template <class T>
void reader_sections(GoldenText& g, std::string_view name, std::string_view rich) {
  reader_sections<T>(g, name, rich, [](const T& t) { return json::to_string(to_json(t)); });
}

// A writer for records that have a reader but no writer: "read" and nothing more.
template <class T>
std::string read_only(const T&) {
  // The record is ignored, so the golden file shows whether a text was accepted and not which
  // values were read. A field read into the wrong place would not be noticed through this step.
  return "read";
}

// ---------------------------------------------------------------- SSH

models::SshConnection rich_ssh_connection() {
  // Designated initializers must follow the order in which the fields are declared, so moving a
  // field in the struct also means moving it here. A field added to the struct and not here
  // silently takes its default, and the fixture is then no longer rich.
  return models::SshConnection{.id = "c-1",
                               .workspace_id = "w-1",
                               .name = "Build box",
                               .host = "build.example.internal",
                               .port = 2222,
                               .username = "deploy",
                               .auth_kind = "private-key",
                               .key_path = "/home/deploy/.ssh/id_ed25519",
                               .credential_ref = "ssh-passphrase:c-1",
                               .created_at = "2024-05-01T10:00:00Z",
                               .updated_at = "2024-05-02T10:00:00Z",
                               .deleted_at = "2024-05-03T10:00:00Z",
                               .revision = 7,
                               .sync_status = "synced",
                               .remote_id = "r-1"};
}

TEST(RecordForms, Ssh) {
  GoldenText g;
  g.add_json("SshConnection rich", to_json(rich_ssh_connection()));
  g.add_json("SshConnection sparse", to_json(models::SshConnection{}));
  // The same record goes through both writers, so any difference between the two forms can be seen
  // in one file.
  g.add_json("SshConnection value form", models::to_json_value(rich_ssh_connection()));

  // This input has a writer as well, so the golden file also records what becomes of each key
  // after reading, the secret among them.
  constexpr std::string_view input =
      R"({"id":"c-1","workspaceId":"w-1","name":"Build box","host":"build.example.internal","port":2222,)"
      R"("username":"deploy","authKind":"private-key","keyPath":"/k","credentialRef":"ref-1","secret":"s3cret"})";
  reader_sections<models::SshConnectionInput>(g, "SshConnectionInput", input);
  g.add_json("SshConnectionInput sparse", to_json(models::SshConnectionInput{}));
  // Leaves out id, port, keyPath, credentialRef and secret. The record written back shows what a
  // reader puts in their place, which the rich text cannot show.
  g.add("SshConnectionInput minimal read",
        read_back<models::SshConnectionInput>(
            R"({"workspaceId":"w","name":"n","host":"h","username":"u","authKind":"none"})"));

  // The lambda picks one function for one config type. to_config_text is called with several types
  // in this file, so its bare name could not be deduced as a template argument.
  auto config_text = [](const models::SshConnectionConfig& c) { return models::to_config_text(c); };
  reader_sections<models::SshConnectionConfig>(g, "SshConnectionConfig", R"({"keyPath":"/k"})", config_text);
  g.add("SshConnectionConfig sparse", models::to_config_text(models::SshConnectionConfig{}));
  // The texts cover a plain value, no key, spaces around a null, a repeated key, text after the
  // closing brace and an unknown key. The repeated key has to be spelled out here, because the
  // shared probe leaves a one-key fixture as it is.
  for (std::string_view text : {R"({"keyPath":"/k"})", "{}", R"( {"keyPath":null} )",
                                R"({"keyPath":"/a","keyPath":"/b"})", R"({"keyPath":"/k"} x)", R"({"other":1})"}) {
    // The raw text goes straight to the config's own reader. Going through parsed would fail the
    // test on the case with trailing text, which is malformed on purpose and whose error is the
    // wanted answer.
    auto r = models::ssh_connection_config_from_text(text);
    // The input is part of the section name, spaces included, so a changed answer can be traced to
    // its text without counting sections.
    g.add("SshConnectionConfig from text " + std::string(text),
          r ? models::to_config_text(*r) : "error: " + r.error().message);
  }

  // The records from here on are filled by position. Exchanging two fields of the same type in a
  // struct would still compile and would put the values under each other's keys, which then
  // appears as a changed line in the golden file.
  g.add_json("SshTestResult", to_json(models::SshTestResult{true, "ok"}));
  g.add_json("SshHostFingerprintInfo",
             to_json(models::SshHostFingerprintInfo{"w-1", "h", 22, "SHA256:abc", "2024-05-01T10:00:00Z"}));
  // The read-only step is a template, so it is given its type by hand; the compiler could not
  // deduce one from the bare name.
  reader_sections<models::SshHostKeyInput>(g, "SshHostKeyInput", R"({"workspaceId":"w","host":"h","port":22})",
                                           read_only<models::SshHostKeyInput>);
  g.add_json("SshKnownHostsExportResult", to_json(models::SshKnownHostsExportResult{"h ssh-ed25519 AAAA\n", 1}));
  // The three parts are two counts that differ from each other and a list with one entry, so
  // exchanged counts would show.
  g.add_json("SshKnownHostsImportResult", to_json(models::SshKnownHostsImportResult{2, 1, {"line 3: bad"}}));
  g.add_json("SshSessionSummary",
             to_json(models::SshSessionSummary{"s-1", "w-1", "c-1", "connected", 2, "password", "h", "u", 120, 40,
                                               "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"}));
  g.add_json("SshSessionEvent", to_json(models::SshSessionEvent{"s-1", "output", "hi\n", "2024-05-01T10:00:00Z"}));
  g.add_json("SshLogExport", to_json(models::SshLogExport{"s-1", "log.txt", "a\nb\n", 2, true}));
  g.add_json("SshCommandHistoryEntry rich",
             to_json(models::SshCommandHistoryEntry{"h-1", "w-1", "c-1", "s-1", "ls -la", "/tmp", -1, 15, true,
                                                    "2024-05-01T10:00:00Z"}));
  // The sparse entry shows how fields without a value are written, beside the rich one where each
  // position is given.
  g.add_json("SshCommandHistoryEntry sparse", to_json(models::SshCommandHistoryEntry{}));
  reader_sections<models::SshCommandHistoryQuery>(
      g, "SshCommandHistoryQuery",
      R"({"workspaceId":"w","connectionId":"c","search":"ls","limit":5,"includeRedacted":true,"since":"a","until":"b"})",
      read_only<models::SshCommandHistoryQuery>);
  // A successful read records just one word, so the secret in this fixture does not appear in the
  // section for it.
  reader_sections<models::SshConnectInput>(g, "SshConnectInput",
                                           R"({"workspaceId":"w","connectionId":"c","cols":80,"rows":24,"secret":"s"})",
                                           read_only<models::SshConnectInput>);
  reader_sections<models::SshResizeInput>(g, "SshResizeInput",
                                          R"({"workspaceId":"w","sessionId":"s","cols":80,"rows":24})",
                                          read_only<models::SshResizeInput>);
  reader_sections<models::SshCloseInput>(g, "SshCloseInput", R"({"workspaceId":"w","sessionId":"s"})",
                                         read_only<models::SshCloseInput>);
  // The comparison comes once, after the last section. It reports the first differing line and its
  // section, so after a failure later sections may differ too and the diff of the golden file
  // tells the rest.
  expect_golden("record_forms_ssh.txt", g.text());
}

// ---------------------------------------------------------------- databases

models::DatabaseConnection rich_database_connection() {
  // The server fields and the sqlite path are filled together although one driver would not need
  // both. The fixture exists to show each key in the written form, not to describe a connection
  // that could be opened.
  return models::DatabaseConnection{.id = "d-1",
                                    .workspace_id = "w-1",
                                    .name = "Orders",
                                    .driver = "postgres",
                                    .host = "db.example.internal",
                                    .port = 5432,
                                    .database = "orders",
                                    .username = "app",
                                    .ssl_mode = "verify-full",
                                    .sqlite_path = "/data/orders.db",
                                    .credential_ref = "database-password:d-1",
                                    .read_only = true,
                                    .created_at = "2024-05-01T10:00:00Z",
                                    .updated_at = "2024-05-02T10:00:00Z",
                                    .deleted_at = "2024-05-03T10:00:00Z",
                                    .revision = 3,
                                    .sync_status = "pending",
                                    .remote_id = "r-2"};
}

TEST(RecordForms, Database) {
  GoldenText g;
  g.add_json("DatabaseConnection rich", to_json(rich_database_connection()));
  g.add_json("DatabaseConnection sparse", to_json(models::DatabaseConnection{}));
  // As with SSH, the second writer is recorded beside the first for the same record.
  g.add_json("DatabaseConnection value form", models::to_json_value(rich_database_connection()));

  constexpr std::string_view input =
      R"({"id":"d-1","workspaceId":"w-1","name":"Orders","driver":"postgres","host":"db","port":5432,)"
      R"("database":"orders","username":"app","sslMode":"require","sqlitePath":"/x.db","credentialRef":"ref",)"
      R"("readOnly":true})";
  reader_sections<models::DatabaseConnectionInput>(g, "DatabaseConnectionInput", input);
  g.add_json("DatabaseConnectionInput sparse", to_json(models::DatabaseConnectionInput{}));
  // A null is not the same as a missing key: readOnly is present here without a value. The section
  // records whether the reader falls back to a default or refuses it, while other optional keys
  // are simply left out.
  g.add("DatabaseConnectionInput readOnly null",
        read_back<models::DatabaseConnectionInput>(
            R"({"workspaceId":"w","name":"n","driver":"sqlite","readOnly":null})"));

  auto config_text = [](const models::DatabaseConnectionConfig& c) { return models::to_config_text(c); };
  // This config is written as stored text and not through to_json, so the read sections show the
  // exact text that would be stored again.
  reader_sections<models::DatabaseConnectionConfig>(
      g, "DatabaseConnectionConfig",
      R"({"sqlitePath":"/x.db","connectTimeoutMs":5000,"statementTimeoutMs":30000,"defaultSchema":"public"})",
      config_text);
  g.add("DatabaseConnectionConfig sparse", models::to_config_text(models::DatabaseConnectionConfig{}));
  for (std::string_view text :
       {R"({"sqlitePath":"/x.db"})", "{}", R"({"sqlitePath":1})", R"({"sqlitePath":"/a","sqlitePath":"/b"})"}) {
    // Besides a good text and an empty object, the cases hold a number where the path should be
    // text and a path given twice. Each answer is either the config written again or the reader's
    // message, so both outcomes share one kind of section.
    auto r = models::database_connection_config_from_text(text);
    g.add("DatabaseConnectionConfig from text " + std::string(text),
          r ? models::to_config_text(*r) : "error: " + r.error().message);
  }
  g.add_json("DatabaseTestResult rich",
             to_json(models::DatabaseTestResult{true, "connected", "16.2", "tls", "postgres"}));
  // A default result has no version or other detail, so this section shows how the absent parts
  // are written.
  g.add_json("DatabaseTestResult sparse", to_json(models::DatabaseTestResult{}));
  expect_golden("record_forms_database.txt", g.text());
}

// ---------------------------------------------------------------- API client

constexpr std::string_view kSavedRequest =
    R"({"id":"r-1","workspaceId":"w-1","name":"Get order","collectionId":"col-1","parentFolderId":"f-1",)"
    R"("sortOrder":3,"authJson":"{\"type\":\"bearer\",\"token\":\"{{token}}\"}","method":"POST",)"
    R"("url":"https://api.example.test/orders?id=1","headersJson":"[{\"key\":\"Accept\",\"value\":\"*/*\",\"enabled\":true}]",)"
    R"("queryJson":"[]","body":"{\"a\":1}","bodyKind":"json","settingsJson":"{\"timeoutMs\":5000}",)"
    R"j("preRequestScript":"ostrel.variables.set('a','b')","postResponseScript":"ostrel.test('ok',()=>{})",)j"
    R"("scriptSchemaVersion":2,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z",)"
    R"("deletedAt":"2024-05-03T10:00:00Z","revision":4,"syncStatus":"synced","remoteId":"rem-1"})";

TEST(RecordForms, Api) {
  GoldenText g;
  // The auth, header, query and settings values are strings that themselves hold JSON, hence the
  // escaped quotes in the fixture; the reader of the request meets them as plain text. One line of
  // the fixture uses the delimiter j because its script contains a closing parenthesis followed by
  // a quote, which would end an ordinary raw string.
  reader_sections<models::ApiSavedRequest>(g, "ApiSavedRequest", kSavedRequest);
  g.add_json("ApiSavedRequest sparse", to_json(models::ApiSavedRequest{}));
  // Leaves out the parent folder, body, settings, both scripts, the script version, the deletion
  // time and the remote id. The answer shows which of them the reader can do without and what it
  // fills in.
  g.add("ApiSavedRequest minimal read",
        read_back<models::ApiSavedRequest>(
            R"({"id":"r","workspaceId":"w","name":"n","collectionId":"c","sortOrder":0,"authJson":"{}",)"
            R"("method":"GET","url":"u","headersJson":"[]","queryJson":"[]","bodyKind":"none","createdAt":"a",)"
            R"("updatedAt":"b","revision":0,"syncStatus":"local"})"));

  // Here the headers and the query are real arrays of objects, unlike the saved request, where
  // they are JSON held in strings. The reader therefore has to read nested records too, and one
  // entry is enabled and one disabled so that the flag is seen both ways.
  constexpr std::string_view input =
      R"({"workspaceId":"w-1","name":"Get order","parentFolderId":"f-1","collectionId":"col-1",)"
      R"("authJson":"{\"type\":\"none\"}","method":"GET","url":"https://x.test/","headers":[{"key":"A","value":"1","enabled":true}],)"
      R"("query":[{"key":"q","value":"2","enabled":false}],"body":"b","bodyKind":"text","timeoutMs":1000,)"
      R"("preRequestScript":"pre","postResponseScript":"post","scriptSchemaVersion":2,)"
      R"("temporaryVariables":[{"key":"t","value":"v","enabled":true}],"multipartParts":[]})";
  reader_sections<models::ApiRequestInput>(g, "ApiRequestInput", input);
  g.add_json("ApiRequestInput sparse", to_json(models::ApiRequestInput{}));
  // The entry type is also probed alone, which tells an error in an entry from one in the request
  // around it.
  reader_sections<models::KeyValue>(g, "KeyValue", R"({"key":"k","value":"v","enabled":true})");
  // The array form of this fixture is [5000], and with one key the repeated probe equals the rich
  // one.
  reader_sections<models::ApiRequestSettings>(g, "ApiRequestSettings", R"({"timeoutMs":5000})");
  g.add_json("ApiRequestSettings sparse", to_json(models::ApiRequestSettings{}));
  // The default settings come from a function of their own. Standing next to the sparse record,
  // they let a reader compare the default text with what a default record writes.
  g.add("default request settings", models::default_request_settings_json());
  g.add_json("ApiCollection rich", to_json(models::ApiCollection{"col-1", "w-1", "Orders", "All order calls",
                                                                 "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"}));
  g.add_json("ApiCollection sparse", to_json(models::ApiCollection{}));
  // The folder's own id and its parent's id are different values, as are its two numbers, so a
  // mix-up between neighbouring fields would change the text.
  g.add_json("ApiCollectionFolder rich", to_json(models::ApiCollectionFolder{
                                             "f-1", "w-1", "col-1", "f-0", "Admin", 2, "2024-05-01T10:00:00Z",
                                             "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z", 5, "synced", "rem-2"}));
  g.add_json("ApiCollectionFolder sparse", to_json(models::ApiCollectionFolder{}));
  // The list holds one variable, so the form of a nested entry is recorded along with the
  // environment's own keys.
  g.add_json(
      "ApiEnvironment",
      to_json(models::ApiEnvironment{
          "e-1", "w-1", "Staging", {{"host", "s.test", true}}, true, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"}));
  expect_golden("record_forms_api.txt", g.text());
}

// ---------------------------------------------------------------- workspaces, tasks, credentials

TEST(RecordForms, WorkspaceTasksCredentials) {
  GoldenText g;
  // The dates differ by day, so each can be traced to its key: a writer that exchanged the created
  // and updated times would change the golden file.
  const models::Workspace ws{"w-1",
                             "Main",
                             true,
                             "2024-05-04T10:00:00Z",
                             "prod",
                             "guarded",
                             "2024-05-01T10:00:00Z",
                             "2024-05-02T10:00:00Z",
                             "2024-05-03T10:00:00Z",
                             9};
  g.add_json("Workspace rich", to_json(ws));
  // serialize gives text directly, while the section above turns a JSON value into text. Both are
  // recorded because either could change without the other.
  g.add("Workspace serialize", ws.serialize());
  g.add_json("Workspace sparse", to_json(models::Workspace{}));
  // The two neighbouring flags have opposite values, so exchanging them could not go unnoticed.
  // The same holds for the sort order 2 and the last number 3.
  const models::WorkspaceVariable var{"v-1",
                                      "w-1",
                                      "token",
                                      "abc",
                                      true,
                                      false,
                                      "the token",
                                      2,
                                      "2024-05-01T10:00:00Z",
                                      "2024-05-02T10:00:00Z",
                                      "2024-05-03T10:00:00Z",
                                      3};
  g.add_json("WorkspaceVariable rich", to_json(var));
  g.add("WorkspaceVariable serialize", var.serialize());
  g.add_json("WorkspaceVariable sparse", to_json(models::WorkspaceVariable{}));
  // No writer is used for this input, so the probes record acceptance and messages only.
  reader_sections<models::WorkspaceVariableInput>(
      g, "WorkspaceVariableInput",
      R"({"id":"v-1","key":"k","value":"v","isSecret":true,"isEnabled":false,"description":"d","sortOrder":4})",
      read_only<models::WorkspaceVariableInput>);
  g.add_json("CredentialMetadata", to_json(models::CredentialMetadata{"w-1", "database-password", "Orders", "ref-1"}));
  // This record can be both written and read, so the default write step is used and the values
  // read are visible, unlike those of the rotate input below.
  reader_sections<models::CredentialMetadata>(g, "CredentialMetadata",
                                              R"({"workspaceId":"w","kind":"k","label":"l","credentialRef":"r"})");
  reader_sections<models::CredentialRotateInput>(g, "CredentialRotateInput",
                                                 R"({"workspaceId":"w","credentialRef":"r","secret":"s"})",
                                                 read_only<models::CredentialRotateInput>);
  reader_sections<models::SavedSqlInput>(
      g, "SavedSqlInput",
      R"({"id":"q-1","workspaceId":"w","connectionId":"d-1","catalog":"c","schema":"s","name":"n","sql":"select 1"})",
      read_only<models::SavedSqlInput>);
  g.add_json("SavedSql rich",
             to_json(models::SavedSql{"q-1", "w-1", "d-1", "main", "public", "Top", "select 1", "2024-05-01T10:00:00Z",
                                      "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z", 2, "synced", "rem-3"}));
  g.add_json("SavedSql sparse", to_json(models::SavedSql{}));
  // The step sits inside the task and its configJson is a real object, not text. A refusal inside
  // the step therefore surfaces through the task's reader, and the golden file keeps how such an
  // error is worded.
  reader_sections<models::SshTaskSaveInput>(
      g, "SshTaskSaveInput",
      R"({"id":"t-1","workspaceId":"w","name":"Deploy","description":"d","defaultConnectionId":"c-1",)"
      R"("steps":[{"id":"s-1","name":"run","stepType":"command","position":0,"enabled":true,"configVersion":1,)"
      R"("configJson":{"command":"ls"}}]})",
      read_only<models::SshTaskSaveInput>);
  expect_golden("record_forms_workspace.txt", g.text());
}

// ---------------------------------------------------------------- sync payloads

template <class T>
void payload_sections(GoldenText& g, std::string_view name, const T& rich) {
  // Each payload gets the same five sections. T needs a default constructor for the sparse form, a
  // to_json, a reader and an equality operator.
  const std::string n(name);
  g.add_json(n + " rich", to_json(rich));
  // The canonical text is made from the same value as the rich section above it, so comparing the
  // two shows what the canonical form changes.
  g.add(n + " canonical", sync::canonical_text(to_json(rich)));
  g.add_json(n + " sparse", to_json(T{}));
  // The value goes to the reader directly, without passing through text, so this checks that
  // reader and writer agree with each other and leaves the parser out of it.
  auto back = json::read_as<T>(to_json(rich));
  // The outcome is written as a word and does not fail by itself. A payload that does not survive
  // the round trip is noticed because the word no longer matches the golden file.
  g.add(n + " read back", back ? (*back == rich ? "equal" : "differs") : "error: " + back.error().message);
  // An empty object tells whether the payload has required keys; if it does, the section holds the
  // message for them.
  g.add(n + " read {}", read_back<T>("{}"));
}

TEST(RecordForms, SyncPayloads) {
  using core::domain::ConnectionSnapshotConfig;
  GoldenText g;
  // The sync code has a default settings function separate from the one in the models, which the
  // API test records. Each has its own golden section, so a change to one alone is visible.
  g.add("default settings", sync::default_api_request_settings_json());
  payload_sections(g, "WorkspacePayload",
                   sync::WorkspacePayload{"Main", "prod", "guarded", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z",
                                          "2024-05-03T10:00:00Z"});
  payload_sections(g, "VariablePayload",
                   sync::VariablePayload{"token", "abc", false, true, "d", 2, "2024-05-01T10:00:00Z",
                                         "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z"});
  payload_sections(
      g, "EnvironmentPayload",
      sync::EnvironmentPayload{"Staging", 1, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z"});
  // The config holds one of two alternatives, and the two connection calls cover one each. The
  // suffix in the name keeps their sections apart. Their sparse sections are alike, since both
  // come from the same default payload.
  payload_sections(g, "ConnectionPayload ssh",
                   sync::ConnectionPayload{"c-1", "w-1", "ssh", "Build box", "build.example.internal", 2222,
                                           ConnectionSnapshotConfig{ConnectionSnapshotConfig::Ssh{
                                               .username = "deploy", .auth_method = "private-key"}},
                                           "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  payload_sections(
      g, "ConnectionPayload database",
      sync::ConnectionPayload{"d-1", "w-1", "database", "Orders", "db", 5432,
                              ConnectionSnapshotConfig{ConnectionSnapshotConfig::Database{.driver = "postgres",
                                                                                          .database_name = "orders",
                                                                                          .username = "app",
                                                                                          .ssl_mode = "verify-full",
                                                                                          .read_only = true}},
                              "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  payload_sections(g, "ApiCollectionPayload",
                   sync::ApiCollectionPayload{"Orders", "All", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  payload_sections(g, "ApiFolderPayload",
                   sync::ApiFolderPayload{"col-1", "f-0", "Admin", 2, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  // Auth and settings are passed as text holding JSON, while headers and query are lists of
  // entries. One entry is enabled and the other is not, so both values of the flag are written.
  payload_sections(g, "ApiRequestPayload",
                   sync::ApiRequestPayload{"col-1",
                                           "f-1",
                                           "Get order",
                                           3,
                                           R"({"type":"bearer"})",
                                           "POST",
                                           "https://api.example.test/orders",
                                           {{"Accept", "*/*", true}},
                                           {{"q", "1", false}},
                                           "{}",
                                           "json",
                                           R"({"timeoutMs":5000})",
                                           "pre",
                                           "post",
                                           2,
                                           "2024-05-01T10:00:00Z",
                                           "2024-05-02T10:00:00Z"});
  payload_sections(g, "SshTaskPayload",
                   sync::SshTaskPayload{"Deploy", "d", 1, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  // The step's config is a JSON value and not text, so it is built with parsed, which keeps the
  // key order given.
  payload_sections(g, "SshTaskStepPayload",
                   sync::SshTaskStepPayload{"t-1", "run", "command", 0, true, 1, parsed(R"({"command":"ls"})"),
                                            "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  expect_golden("record_forms_sync.txt", g.text());
}

// ---------------------------------------------------------------- bundle schema

template <class T>
void bundle_sections(GoldenText& g, std::string_view name, const T& rich) {
  // Much like payload_sections, but without a canonical text and with a probe for an unknown key,
  // since a bundle is read from a document.
  const std::string n(name);
  g.add_json(n + " rich", to_json(rich));
  g.add_json(n + " sparse", to_json(T{}));
  auto back = json::read_as<T>(to_json(rich));
  g.add(n + " read back", back ? (*back == rich ? "equal" : "differs") : "error: " + back.error().message);
  g.add(n + " read {}", read_back<T>("{}"));
  // The key is inserted into the written value, not spliced into text as the shared helper does,
  // so no fixture text is needed. The changed value then becomes text again and is parsed before
  // reading.
  Value extra = to_json(rich);
  extra.insert("zzUnknown", Value(1));
  g.add(n + " read unknown key", read_back<T>(json::to_string(extra)));
}

TEST(RecordForms, BundleSchema) {
  namespace schema = bus::workspace_bundle::schema;
  using core::domain::SnapshotVariableValue;
  GoldenText g;
  bundle_sections(g, "WorkspaceRecord", schema::WorkspaceRecord{"w-1", "Main", "prod"});
  // The flag given to from_row and the record's own secret flag agree in each of these fixtures:
  // both false here, both true in the next one.
  bundle_sections(
      g, "WorkspaceVariableRecord plain",
      schema::WorkspaceVariableRecord{"v-1", "host", SnapshotVariableValue::from_row(false, "h"), false, true, "d", 1});
  // The secret variant shows in its rich section what is written for a secret value, and in its
  // round trip whether the record read back still equals the one that held it. The missing
  // description also covers an optional field without a value.
  bundle_sections(g, "WorkspaceVariableRecord secret",
                  schema::WorkspaceVariableRecord{"v-2", "token", SnapshotVariableValue::from_row(true, "abc"), true,
                                                  true, std::nullopt, 2});
  bundle_sections(g, "WorkspaceEnvironmentRecord", schema::WorkspaceEnvironmentRecord{"e-1", "Staging", 1});
  // The two ids stand side by side and differ, so the environment's id cannot pass for the
  // variable's own.
  bundle_sections(g, "WorkspaceEnvironmentVariableRecord",
                  schema::WorkspaceEnvironmentVariableRecord{
                      "ev-1", "e-1", "host", SnapshotVariableValue::from_row(false, "s"), false, true, "d", 0});
  bundle_sections(g, "ApiCollectionRecord", schema::ApiCollectionRecord{"col-1", "Orders", "All"});
  bundle_sections(g, "ApiFolderRecord", schema::ApiFolderRecord{"f-1", "col-1", "f-0", "Admin", 2});
  // Compared with the sync payload for a request, this record starts with its own id and carries
  // no times, so the two fixtures cannot share one initializer although the fields between are
  // alike.
  bundle_sections(g, "ApiRequestRecord",
                  schema::ApiRequestRecord{"r-1",
                                           "col-1",
                                           "f-1",
                                           "Get order",
                                           3,
                                           R"({"type":"bearer"})",
                                           "POST",
                                           "https://api.example.test/orders",
                                           {{"Accept", "*/*", true}},
                                           {{"q", "1", false}},
                                           "{}",
                                           "json",
                                           R"({"timeoutMs":5000})",
                                           "pre",
                                           "post",
                                           2});
  // The connection's kind is given twice, as a word in the record and through the alternative
  // chosen for the config; the fixtures keep the two in step.
  bundle_sections(g, "ConnectionRecord ssh",
                  schema::ConnectionRecord{"c-1", "ssh", "Build box", "h", 2222,
                                           schema::BundleConnectionConfig{schema::BundleConnectionConfig::Ssh{
                                               .username = "deploy", .auth_method = "private-key"}}});
  bundle_sections(g, "ConnectionRecord database",
                  schema::ConnectionRecord{
                      "d-1", "database", "Orders", "db", 5432,
                      schema::BundleConnectionConfig{schema::BundleConnectionConfig::Database{.driver = "postgres",
                                                                                              .database_name = "orders",
                                                                                              .username = "app",
                                                                                              .ssl_mode = "verify-full",
                                                                                              .read_only = true}}});
  bundle_sections(g, "SshTaskRecord", schema::SshTaskRecord{"t-1", "Deploy", "", 1});
  bundle_sections(g, "SshTaskStepRecord",
                  schema::SshTaskStepRecord{"s-1", "t-1", "run", "command", 0, true, 1, parsed(R"({"command":"ls"})")});
  // The script ids, names and query are all text given by position, so their order here must
  // follow the struct's declaration.
  bundle_sections(g, "SavedSqlRecord", schema::SavedSqlRecord{"q-1", "d-1", "main", "public", "Top", "select 1"});
  bundle_sections(g, "LocalPath", schema::LocalPath{"c-1", "keyPath", "/k"});
  // Read as a JSON Pointer, /0/value names the value of the first entry of the headers.
  bundle_sections(g, "ApiTemplate", schema::ApiTemplate{"r-1", "headers", "/0/value", "{{token}}"});
  expect_golden("record_forms_bundle.txt", g.text());
}

// The readers of every bundle record on its written text (array form, empty, unknown and
// repeated keys, null), and the bundle document in both layouts.
TEST(RecordForms, BundleReaders) {
  namespace schema = bus::workspace_bundle::schema;
  GoldenText g;
  // The lambda is generic, so one write step serves each record type below; the to_json it calls
  // is chosen by the type it is given.
  auto write = [](const auto& r) { return json::to_string(to_json(r)); };
  // The whole document has its own text writer, so its read sections record the compact layout
  // that writer gives.
  auto bundle_text = [](const schema::WorkspaceBundle& b) { return schema::to_compact_text(b); };
  // This text and the three after it are used twice: each record is read alone, and then again
  // inside the document put together further down. A message that differs between the two places
  // comes from the document's reader.
  const std::string_view flow =
      R"({"id":"fl-1","name":"Check","inputs":[{"name":"limit","type":"number","required":true,"default":10}],)"
      R"("steps":[{"id":"a","name":"Wait","timeoutMs":1000,"next":null,"kind":"wait","durationMs":5}]})";
  const std::string_view request =
      R"({"id":"r-1","collectionId":"col-1","parentFolderId":null,"name":"Get","sortOrder":3,)"
      R"("authJson":"{}","method":"GET","url":"https://x.test","headers":[{"key":"A","value":"b","enabled":true}],)"
      R"("query":[],"body":null,"bodyKind":"none","settingsJson":"{}","preRequestScript":"pre",)"
      R"("postResponseScript":null,"scriptSchemaVersion":1})";
  const std::string_view ssh = R"({"id":"c-1","connectionType":"ssh","name":"Box","host":"h","port":22,)"
                               R"("config":{"kind":"ssh","username":"u","authMethod":"private-key"}})";
  // Here host and port are present and null, while the SSH fixture gives both, so the pair covers
  // a connection with an address and one without.
  const std::string_view database =
      R"({"id":"d-1","connectionType":"database","name":"Pg","host":null,"port":null,)"
      R"("config":{"kind":"database","driver":"postgres","databaseName":"app","username":null,"sslMode":"require","readOnly":true}})";
  reader_sections<schema::WorkspaceRecord>(g, "WorkspaceRecord",
                                           R"({"id":"w-1","name":"Main","environmentType":"prod"})", write);
  // The variable's value is an object with a kind of its own, so this reader also passes through
  // the reader of the nested value.
  reader_sections<schema::WorkspaceVariableRecord>(
      g, "WorkspaceVariableRecord",
      R"({"id":"v-1","key":"host","value":{"kind":"plain","value":"h"},"isSecret":false,"isEnabled":true,"description":null,"sortOrder":1})",
      write);
  reader_sections<schema::WorkspaceEnvironmentRecord>(g, "WorkspaceEnvironmentRecord",
                                                      R"({"id":"e-1","name":"Staging","sortOrder":1})", write);
  // The redacted value has a kind and nothing else, unlike the plain one above. The read sections
  // show that a secret without its content is a case of its own for the reader.
  reader_sections<schema::WorkspaceEnvironmentVariableRecord>(
      g, "WorkspaceEnvironmentVariableRecord",
      R"({"id":"ev-1","environmentId":"e-1","key":"k","value":{"kind":"secretRedacted"},"isSecret":true,"isEnabled":false,"description":"d","sortOrder":0})",
      write);
  reader_sections<schema::ApiCollectionRecord>(g, "ApiCollectionRecord",
                                               R"({"id":"col-1","name":"Orders","description":null})", write);
  reader_sections<schema::ApiFolderRecord>(
      g, "ApiFolderRecord", R"({"id":"f-1","collectionId":"col-1","parentFolderId":"f-0","name":"A","sortOrder":2})",
      write);
  reader_sections<schema::ApiRequestRecord>(g, "ApiRequestRecord", request, write);
  reader_sections<schema::ConnectionRecord>(g, "ConnectionRecord ssh", ssh, write);
  reader_sections<schema::ConnectionRecord>(g, "ConnectionRecord database", database, write);
  // The config is also read without its connection. Its kind is the first key, so the repeated-key
  // probe doubles exactly the key that tells the alternatives apart.
  reader_sections<schema::BundleConnectionConfig>(g, "BundleConnectionConfig ssh",
                                                  R"({"kind":"ssh","username":"u","authMethod":"none"})", write);
  // Each optional key is present and null, which records how the alternative with nothing but a
  // driver is written back.
  reader_sections<schema::BundleConnectionConfig>(
      g, "BundleConnectionConfig database",
      R"({"kind":"database","driver":"sqlite","databaseName":null,"username":null,"sslMode":null,"readOnly":false})",
      write);
  reader_sections<schema::SshTaskRecord>(g, "SshTaskRecord",
                                         R"({"id":"t-1","name":"Deploy","description":"","sortOrder":1})", write);
  reader_sections<schema::SshTaskStepRecord>(
      g, "SshTaskStepRecord",
      R"({"id":"s-1","taskId":"t-1","name":"Up","stepType":"upload","position":0,"enabled":true,"configVersion":1,"configJson":{"localPath":"/x"}})",
      write);
  reader_sections<schema::SavedSqlRecord>(
      g, "SavedSqlRecord",
      R"({"id":"q-1","connectionId":null,"catalog":null,"schema":"public","name":"Top","sql":"select 1"})", write);
  // The flow's step holds a null and a kind, and its input has a default, so the nested readers of
  // a flow are exercised as well.
  reader_sections<schema::FlowRecord>(g, "FlowRecord", flow, write);
  reader_sections<schema::LocalPath>(g, "LocalPath", R"({"entityId":"d-1","field":"sqlitePath","path":"/db"})", write);
  reader_sections<schema::ApiTemplate>(
      g, "ApiTemplate", R"({"entityId":"r-1","field":"auth","pointer":"/token","value":"{{t}}"})", write);

  // This is the middle of a document: keys and lists without the outer braces. Starting from a
  // std::string matters, because two literals cannot be added with +. Several lists stay empty,
  // while the connections hold one entry of each kind.
  const std::string lists = std::string(R"("variables":[],"environments":[],"environmentVariables":[],)") +
                            R"("collections":[{"id":"col-1","name":"Orders","description":null}],"folders":[],)" +
                            R"("requests":[)" + std::string(request) + "],\"connections\":[" + std::string(ssh) + "," +
                            std::string(database) + R"(],"sshTasks":[],"sshSteps":[],"savedSql":[],"flows":[)" +
                            std::string(flow) + "]";
  // The head opens the object and ends with a comma, so the lists must follow directly. Head,
  // lists and a brace make a complete document, and the full text adds three more lists before its
  // closing brace.
  const std::string head =
      R"({"format":"ostrel-workspace","version":2,"workspace":{"id":"w-1","name":"Main","environmentType":"dev"},)";
  const std::string full = head + lists +
                           R"(,"localPaths":[{"entityId":"c-1","field":"keyPath","path":"/k"}],)"
                           R"("credentialRequirements":["d-1"],)"
                           R"("apiTemplates":[{"entityId":"r-1","field":"auth","pointer":"/token","value":"{{t}}"}]})";
  // The array form here lists the document's top-level values in the order in which head, lists
  // and tail name them, so moving a key in those strings changes this probe.
  reader_sections<schema::WorkspaceBundle>(g, "WorkspaceBundle", full, bundle_text);
  // This document ends after the flows, without localPaths, credentialRequirements and
  // apiTemplates. The compact text written back shows what the reader makes of their absence. The
  // joined string is a temporary, but it lives until the call has returned, so the view of it
  // stays valid.
  g.add("WorkspaceBundle without the optional lists",
        read_back<schema::WorkspaceBundle>(head + lists + "}", bundle_text));
  // The version is text instead of a number, and the workspace and the lists are missing too. The
  // answer therefore also depends on what the reader looks at first.
  g.add("WorkspaceBundle version text",
        read_back<schema::WorkspaceBundle>(R"({"format":"ostrel-workspace","version":"2"})", bundle_text));
  auto read = json::read_as<schema::WorkspaceBundle>(parsed(full));
  // This check is fatal because the next lines dereference the result. Stopping here also skips
  // the golden comparison, so a failure names the read error and not a long difference.
  ASSERT_TRUE(read) << read.error().message;
  g.add("WorkspaceBundle pretty", schema::to_pretty_text(*read));
  // The default document shows how the pretty layout prints lists without entries.
  g.add("WorkspaceBundle sparse pretty", schema::to_pretty_text(schema::WorkspaceBundle{}));
  std::string nested;
  // The same document is written again at a starting depth of 2. Next to the pretty section above,
  // it shows what the depth changes in the layout.
  schema::write_bundle(nested, *read, schema::Layout::Pretty, 2);
  g.add("WorkspaceBundle pretty at depth 2", nested);
  expect_golden("record_forms_bundle_readers.txt", g.text());
}

// The workspace snapshots as written (objects in key order) and the external upserts' readers.
TEST(RecordForms, WorkspaceSnapshotsAndUpserts) {
  namespace domain = core::domain;
  GoldenText g;
  // One plain value serves the variable fixture; the environment variable further down uses a
  // secret one, so both kinds are written.
  const auto plain = domain::SnapshotVariableValue::from_row(false, "h");
  g.add_json("WorkspaceSnapshot rich",
             to_json(domain::WorkspaceSnapshot{"w-1", "Main", "prod", "guarded", "2024-05-01T10:00:00Z",
                                               "2024-05-02T10:00:00Z", 3}));
  g.add_json("WorkspaceSnapshot sparse", to_json(domain::WorkspaceSnapshot{}));
  // The last number differs from the sort order, and the two flags differ from each other, so
  // exchanged neighbours would change the text.
  g.add_json("WorkspaceVariableSnapshot rich",
             to_json(domain::WorkspaceVariableSnapshot{"v-1", "w-1", "host", plain, false, true, "d", 2,
                                                       "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", 4}));
  g.add_json("WorkspaceVariableSnapshot sparse", to_json(domain::WorkspaceVariableSnapshot{}));
  g.add_json("WorkspaceEnvironmentSnapshot rich",
             to_json(domain::WorkspaceEnvironmentSnapshot{"e-1", "w-1", "Staging", 1, "2024-05-01T10:00:00Z",
                                                          "2024-05-02T10:00:00Z", 5}));
  g.add_json("WorkspaceEnvironmentSnapshot sparse", to_json(domain::WorkspaceEnvironmentSnapshot{}));
  // A secret value, a disabled flag and a missing description meet here, the opposite of the plain
  // variable above in each of the three.
  g.add_json("WorkspaceEnvironmentVariableSnapshot rich",
             to_json(domain::WorkspaceEnvironmentVariableSnapshot{
                 "ev-1", "w-1", "e-1", "token", domain::SnapshotVariableValue::from_row(true, "abc"), true, false,
                 std::nullopt, 0, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", 6}));
  g.add_json("WorkspaceEnvironmentVariableSnapshot sparse", to_json(domain::WorkspaceEnvironmentVariableSnapshot{}));

  // One text form for four record types with different fields. Inside a generic lambda a requires
  // test in if constexpr drops the branch for a type without that field, so the lambda compiles
  // for each of them. The workspace fixture gives "id=w-1 created=c updated=u name=Main type=dev
  // policy=auto".
  auto upsert_text = [](const auto& r) {
    std::string out = "id=" + r.id + " created=" + r.created_at + " updated=" + r.updated_at;
    if constexpr (requires { r.workspace_id; }) out += " workspace=" + r.workspace_id;
    if constexpr (requires { r.environment_id; }) out += " environment=" + r.environment_id;
    if constexpr (requires { r.name; }) out += " name=" + r.name;
    // Just the first field is tested; the policy is taken to come with the environment type. In
    // the same way a record with a key must also have an enabled flag.
    if constexpr (requires { r.environment_type; }) out += " type=" + r.environment_type + " policy=" + r.mcp_policy;
    if constexpr (requires { r.key; }) out += " key=" + r.key + (r.is_enabled ? " enabled" : " disabled");
    // The value is written through its own to_json, so the operation it asks for appears in the
    // line.
    if constexpr (requires { r.value; }) out += " value=" + json::to_string(to_json(r.value));
    if constexpr (requires { r.description; }) out += " description=" + r.description.value_or("<none>");
    if constexpr (requires { r.is_secret; }) out += r.is_secret ? " secret" : " plain";
    if constexpr (requires { r.sort_order; }) out += " sort=" + std::to_string(r.sort_order);
    return out;
  };
  reader_sections<domain::ExternalWorkspaceUpsert>(
      g, "ExternalWorkspaceUpsert",
      R"({"id":"w-1","name":"Main","environmentType":"dev","mcpPolicy":"auto","createdAt":"c","updatedAt":"u"})",
      upsert_text);
  // The variable's value names an operation. The three fixtures with a value cover set, which
  // carries a value, and preserveLocal and clear, which carry none.
  reader_sections<domain::ExternalWorkspaceVariableUpsert>(
      g, "ExternalWorkspaceVariableUpsert",
      R"({"id":"v-1","workspaceId":"w-1","key":"k","value":{"operation":"set","value":"x"},"isSecret":false,)"
      R"("isEnabled":true,"description":null,"sortOrder":1,"createdAt":"c","updatedAt":"u"})",
      upsert_text);
  reader_sections<domain::ExternalWorkspaceEnvironmentUpsert>(
      g, "ExternalWorkspaceEnvironmentUpsert",
      R"({"id":"e-1","workspaceId":"w-1","name":"Staging","sortOrder":2,"createdAt":"c","updatedAt":"u"})",
      upsert_text);
  // This is the record with both a workspace and an environment id, so it passes through more of
  // the branches above than the others.
  reader_sections<domain::ExternalWorkspaceEnvironmentVariableUpsert>(
      g, "ExternalWorkspaceEnvironmentVariableUpsert",
      R"({"id":"ev-1","workspaceId":"w-1","environmentId":"e-1","key":"k","value":{"operation":"preserveLocal"},)"
      R"("isSecret":true,"isEnabled":false,"description":"d","sortOrder":0,"createdAt":"c","updatedAt":"u"})",
      upsert_text);
  // The description is left out here, where the first variable fixture gives null. Comparing the
  // two sections shows whether the reader treats a missing key and a null alike.
  g.add("ExternalWorkspaceVariableUpsert without description",
        read_back<domain::ExternalWorkspaceVariableUpsert>(
            R"({"id":"v-1","workspaceId":"w-1","key":"k","value":{"operation":"clear"},"isSecret":false,)"
            R"("isEnabled":true,"sortOrder":1,"createdAt":"c","updatedAt":"u"})",
            upsert_text));
  expect_golden("record_forms_workspace_snapshots.txt", g.text());
}

// ---------------------------------------------------------------- collection exchange tree

TEST(RecordForms, NormalizedCollection) {
  namespace exchange = http::exchange;
  GoldenText g;
  // The second folder names the first as its parent, so nesting is covered. The first request sits
  // in a folder and has each optional part set; the second sits at the top level with no body and
  // no scripts. One fixture thus shows the rich and the bare form of a request side by side.
  const exchange::NormalizedCollection rich{"Orders",
                                            "All order calls",
                                            {{"f-1", std::nullopt, "Admin", 0}, {"f-2", "f-1", "Nested", 1}},
                                            {{"f-1",
                                              "Create",
                                              "POST",
                                              "https://x.test/o",
                                              {{"A", "1", true}},
                                              {{"q", "2", false}},
                                              "{}",
                                              "json",
                                              R"({"type":"none"})",
                                              R"({"timeoutMs":null})",
                                              "pre",
                                              "post",
                                              2,
                                              3},
                                             {std::nullopt,
                                              "Ping",
                                              "GET",
                                              "https://x.test/p",
                                              {},
                                              {},
                                              std::nullopt,
                                              "none",
                                              "{}",
                                              "{}",
                                              std::nullopt,
                                              std::nullopt,
                                              1,
                                              0}}};
  g.add_json("NormalizedCollection rich", to_json(rich));
  g.add_json("NormalizedCollection sparse", to_json(exchange::NormalizedCollection{}));
  // The nested types get sparse forms of their own, because a default collection has no request or
  // folder to show them.
  g.add_json("NormalizedRequest sparse", to_json(exchange::NormalizedRequest{}));
  g.add_json("NormalizedFolder sparse", to_json(exchange::NormalizedFolder{}));
  auto write = [](const auto& r) { return json::to_string(to_json(r)); };
  // The reader's text comes from the writer itself and not from a literal. A change to the written
  // form therefore also changes what these probes read, and several sections can differ for one
  // cause.
  reader_sections<exchange::NormalizedCollection>(g, "NormalizedCollection", json::to_string(to_json(rich)), write);
  // The first request is chosen because its optional parts are filled. The text is a temporary
  // that lives until the call ends, which is long enough for the view passed to the probes.
  reader_sections<exchange::NormalizedRequest>(g, "NormalizedRequest", json::to_string(to_json(rich.requests[0])),
                                               write);
  // The second folder is taken because it has a parent, so the probes see that key with a value.
  reader_sections<exchange::NormalizedFolder>(g, "NormalizedFolder", json::to_string(to_json(rich.folders[1])), write);
  expect_golden("record_forms_exchange.txt", g.text());
}

}  // namespace
}  // namespace ostrel::records_golden
