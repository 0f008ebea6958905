// The JSON and row forms of the smaller records (terminal sessions and their history, SFTP,
// SSH tasks and their runs, API history and environments), rich and sparse, with their
// readers' answers, compared with golden files.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "golden.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/system.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::records_golden {
namespace {

namespace models = core::models;
using core::sqlite::Param;
using core::sqlite::Row;
using json::Value;

template <class T>
std::string written(const T& t) {
  if constexpr (requires { to_json(t); }) {
    return json::to_string(to_json(t));
  } else {
    return "read";
  }
}

template <class T>
std::string read_back(std::string_view text) {
  auto r = json::read_as<T>(parsed(text));
  if (!r) return "error: " + r.error().message;
  return written(*r);
}

// The reader of T on the rich text, on its values as an array, on {}, on [], with an
// unknown key, with the first key repeated, on null and on each key set to null.
template <class T>
void reader_sections(GoldenText& g, std::string_view name, std::string_view rich) {
  const std::string n(name);
  g.add(n + " read rich", read_back<T>(rich));
  const Value object = parsed(rich);
  g.add(n + " read array form", read_back<T>(values_as_array(object)));
  g.add(n + " read {}", read_back<T>("{}"));
  g.add(n + " read []", read_back<T>("[]"));
  add_key_probes(g, n, rich, object, [](std::string_view text) { return read_back<T>(text); });
}

template <class T>
void writer_sections(GoldenText& g, std::string_view name, const T& rich) {
  const std::string n(name);
  g.add_json(n + " rich", to_json(rich));
  g.add_json(n + " sparse", to_json(T{}));
  g.add_json(n + " value form", models::to_json_value(rich));
}

// A row reader on a full row, then on the row with each column left out, set to NULL and
// set to a value of another storage type (a blob, or a text for a text column).
template <class T>
void row_sections(GoldenText& g, std::string_view name, const std::vector<std::pair<std::string, Param>>& columns) {
  const std::string n(name);
  auto read = [](const std::vector<std::pair<std::string, Param>>& cols) {
    Row row;
    for (const auto& [c, p] : cols) row.push(c, p);
    auto r = T::from_row(row);
    return r ? json::to_string(to_json(*r)) : "error: " + r.error().message();
  };
  g.add(n + " row", read(columns));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i].first;
    auto without = columns;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    g.add(n + " row without " + c, read(without));
    auto null = columns;
    null[i].second = Param(nullptr);
    g.add(n + " row " + c + " null", read(null));
    auto other = columns;
    other[i].second = columns[i].second.kind == Param::Kind::Text ? Param::blob("x") : Param("x");
    g.add(n + " row " + c + " other type", read(other));
  }
}

// ---------------------------------------------------------------- terminal sessions

TEST(SmallRecordForms, Terminal) {
  GoldenText g;
  writer_sections(g, "SshTestResult", models::SshTestResult{true, "connected"});
  writer_sections(g, "SshHostFingerprintInfo",
                  models::SshHostFingerprintInfo{"w-1", "h", 65535, "SHA256:abc", "2024-05-01T10:00:00Z"});
  reader_sections<models::SshHostKeyInput>(g, "SshHostKeyInput", R"({"workspaceId":"w","host":"h","port":22})");
  reader_sections<models::SshKnownHostsImportInput>(g, "SshKnownHostsImportInput",
                                                    R"({"workspaceId":"w","content":"h ssh-ed25519 AAAA\n"})");
  reader_sections<models::SshKnownHostsExportInput>(g, "SshKnownHostsExportInput", R"({"workspaceId":"w"})");
  writer_sections(g, "SshKnownHostsExportResult",
                  models::SshKnownHostsExportResult{"h ssh-ed25519 AAAA\n", 4294967295});
  writer_sections(g, "SshKnownHostsImportResult", models::SshKnownHostsImportResult{2, 1, {"line 3: bad", "line 4"}});
  writer_sections(g, "SshSessionSummary",
                  models::SshSessionSummary{"s-1", "w-1", "c-1", "reconnecting", 255, "password", "h", "u", 65535, 40,
                                            "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"});
  writer_sections(g, "SshSessionEvent", models::SshSessionEvent{"s-1", "output", "hi\n", "2024-05-01T10:00:00Z"});
  writer_sections(g, "SshLogExport", models::SshLogExport{"s-1", "log.txt", "a\nb\n", 2, true});
  writer_sections(g, "SshCommandHistoryEntry",
                  models::SshCommandHistoryEntry{"h-1", "w-1", "c-1", "s-1", "ls -la", "/tmp", -1, 15, true,
                                                 "2024-05-01T10:00:00Z"});
  row_sections<models::SshCommandHistoryEntry>(g, "SshCommandHistoryEntry",
                                               {{"id", "h-1"},
                                                {"workspace_id", "w-1"},
                                                {"connection_id", "c-1"},
                                                {"session_id", "s-1"},
                                                {"command", "ls"},
                                                {"cwd", "/tmp"},
                                                {"exit_code", 2},
                                                {"duration_ms", 15},
                                                {"redacted", 1},
                                                {"executed_at", "2024-05-01T10:00:00Z"}});
  for (long long code : {2147483647LL, 2147483648LL, -2147483648LL, -2147483649LL}) {
    Row row;
    for (const char* c : {"id", "workspace_id", "connection_id", "command", "executed_at"}) row.push(c, "x");
    row.push("session_id", nullptr);
    row.push("cwd", nullptr);
    row.push("exit_code", code);
    row.push("duration_ms", nullptr);
    row.push("redacted", 0);
    auto r = models::SshCommandHistoryEntry::from_row(row);
    g.add("SshCommandHistoryEntry row exit code " + std::to_string(code),
          r ? json::to_string(to_json(*r)) : "error: " + r.error().message());
  }
  reader_sections<models::SshCommandHistoryQuery>(
      g, "SshCommandHistoryQuery",
      R"({"workspaceId":"w","connectionId":"c","search":"ls","limit":5,"includeRedacted":true,"since":"a","until":"b"})");
  reader_sections<models::SshConnectInput>(
      g, "SshConnectInput", R"({"workspaceId":"w","connectionId":"c","cols":80,"rows":24,"secret":"s"})");
  g.add("SshConnectInput cols beyond u16",
        read_back<models::SshConnectInput>(R"({"workspaceId":"w","connectionId":"c","cols":65536})"));
  reader_sections<models::SshSessionInput>(g, "SshSessionInput",
                                           R"({"workspaceId":"w","sessionId":"s","data":"ls\r"})");
  reader_sections<models::SshResizeInput>(g, "SshResizeInput",
                                          R"({"workspaceId":"w","sessionId":"s","cols":80,"rows":24})");
  reader_sections<models::SshCloseInput>(g, "SshCloseInput", R"({"workspaceId":"w","sessionId":"s"})");
  reader_sections<models::SshReconnectCancelInput>(g, "SshReconnectCancelInput",
                                                   R"({"workspaceId":"w","sessionId":"s"})");
  reader_sections<models::SshLogExportInput>(g, "SshLogExportInput", R"({"workspaceId":"w","sessionId":"s"})");
  expect_golden("small_forms_terminal.txt", g.text());
}

// ---------------------------------------------------------------- SFTP

TEST(SmallRecordForms, Sftp) {
  GoldenText g;
  const models::SftpFileEntry entry{
      "a.txt", "/home/u/a.txt", "symlink", 18446744073709551615ULL, "2024-05-01T10:00:00Z", "rwxr-xr-x", "/etc/a"};
  writer_sections(g, "SftpFileEntry", entry);
  writer_sections(g, "SftpDirectoryListing",
                  models::SftpDirectoryListing{"w-1", "s-1", "c-1", "/home/u", {entry, models::SftpFileEntry{}}});
  writer_sections(g, "SftpOpenResult", models::SftpOpenResult{"w-1", "s-1", "c-1", "/home/u"});
  const models::SftpTransferState state{"t-1",
                                        "w-1",
                                        "s-1",
                                        "c-1",
                                        "upload",
                                        "/tmp/a",
                                        "/a",
                                        100,
                                        200,
                                        50,
                                        "failed",
                                        "disk full",
                                        "2024-05-01T10:00:00Z",
                                        "2024-05-01T10:00:02Z"};
  writer_sections(g, "SftpTransferState", state);
  g.add("SftpTransferState message", models::sftp_transfer_message(state));
  g.add("SftpTransferState message sparse", models::sftp_transfer_message(models::SftpTransferState{}));
  reader_sections<models::SftpSessionInput>(g, "SftpSessionInput", R"({"workspaceId":"w","sessionId":"s"})");
  reader_sections<models::SftpPathInput>(g, "SftpPathInput", R"({"workspaceId":"w","sessionId":"s","path":"/a"})");
  reader_sections<models::SftpRenameInput>(g, "SftpRenameInput",
                                           R"({"workspaceId":"w","sessionId":"s","oldPath":"/a","newPath":"/b"})");
  reader_sections<models::SftpDeleteInput>(g, "SftpDeleteInput",
                                           R"({"workspaceId":"w","sessionId":"s","path":"/a","isDirectory":true})");
  reader_sections<models::SftpTransferInput>(
      g, "SftpTransferInput",
      R"({"workspaceId":"w","sessionId":"s","localPath":"/l","remotePath":"/r","overwrite":true})");
  reader_sections<models::SftpCancelTransferInput>(g, "SftpCancelTransferInput",
                                                   R"({"workspaceId":"w","transferId":"t"})");
  expect_golden("small_forms_sftp.txt", g.text());
}

// ---------------------------------------------------------------- SSH tasks

TEST(SmallRecordForms, SshTasks) {
  GoldenText g;
  writer_sections(g, "SshTaskCommandConfig", models::SshTaskCommandConfig{"make", "/src", 60, true});
  reader_sections<models::SshTaskCommandConfig>(
      g, "SshTaskCommandConfig",
      R"({"command":"make","workingDirectory":"/src","timeoutSeconds":60,"continueOnError":true})");
  writer_sections(g, "SshTaskUploadConfig", models::SshTaskUploadConfig{"/l", "/r", true});
  reader_sections<models::SshTaskUploadConfig>(g, "SshTaskUploadConfig",
                                               R"({"localPath":"/l","remotePath":"/r","overwrite":true})");
  writer_sections(g, "SshTaskDownloadConfig", models::SshTaskDownloadConfig{"/r", "/l", true});
  reader_sections<models::SshTaskDownloadConfig>(g, "SshTaskDownloadConfig",
                                                 R"({"remotePath":"/r","localPath":"/l","overwrite":true})");
  g.add("stored step config", models::stored_step_config_text(parsed(R"({"b":[1,{"z":1,"a":2}],"a":"x"})")));

  const models::SshTask task{
      "t-1", "w-1", "Deploy", "ship it", 3, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z"};
  writer_sections(g, "SshTask", task);
  row_sections<models::SshTask>(g, "SshTask",
                                {{"id", "t-1"},
                                 {"workspace_id", "w-1"},
                                 {"name", "Deploy"},
                                 {"description", ""},
                                 {"sort_order", 3},
                                 {"created_at", "a"},
                                 {"updated_at", "b"},
                                 {"deleted_at", "c"}});
  const models::SshTaskStep step{"s-1",
                                 "w-1",
                                 "t-1",
                                 "run",
                                 "command",
                                 2,
                                 false,
                                 1,
                                 parsed(R"({"command":"ls"})"),
                                 "2024-05-01T10:00:00Z",
                                 "2024-05-02T10:00:00Z",
                                 "2024-05-03T10:00:00Z"};
  writer_sections(g, "SshTaskStep", step);
  reader_sections<models::SshTaskStep>(g, "SshTaskStep", json::to_string(to_json(step)));
  const models::SshTaskLocalBinding binding{"t-1", "w-1", "c-1", "c-2", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"};
  writer_sections(g, "SshTaskLocalBinding", binding);
  row_sections<models::SshTaskLocalBinding>(g, "SshTaskLocalBinding",
                                            {{"task_id", "t-1"},
                                             {"workspace_id", "w-1"},
                                             {"default_connection_id", "c-1"},
                                             {"last_used_connection_id", "c-2"},
                                             {"created_at", "a"},
                                             {"updated_at", "b"}});
  writer_sections(g, "SshTaskDetail", models::SshTaskDetail{task, {step, step}, binding, {"host", "port"}});
  reader_sections<models::SshTaskStepInput>(
      g, "SshTaskStepInput",
      R"({"id":"s-1","name":"run","stepType":"command","position":0,"enabled":true,"configVersion":1,"configJson":{"command":"ls"}})");
  reader_sections<models::SshTaskSaveInput>(
      g, "SshTaskSaveInput",
      R"({"id":"t-1","workspaceId":"w","name":"Deploy","description":"d","defaultConnectionId":"c-1","steps":[]})");
  reader_sections<models::SshTasksReorderInput>(g, "SshTasksReorderInput",
                                                R"({"workspaceId":"w","taskIds":["t-2","t-1"]})");
  const models::SshTaskRun run{
      "r-1", "w-1", "t-1", "c-1", "failed", "2024-05-01T10:00:00Z", "2024-05-01T10:00:05Z", "exit 2", "/logs/r-1.log"};
  writer_sections(g, "SshTaskRun", run);
  row_sections<models::SshTaskRun>(g, "SshTaskRun",
                                   {{"id", "r-1"},
                                    {"workspace_id", "w-1"},
                                    {"task_id", "t-1"},
                                    {"connection_id", "c-1"},
                                    {"status", "failed"},
                                    {"started_at", "a"},
                                    {"finished_at", "b"},
                                    {"error_message", "exit 2"},
                                    {"log_path", "/logs/r-1.log"}});
  writer_sections(
      g, "SshTaskRunEvent",
      models::SshTaskRunEvent{"r-1", "t-1", "transfer", "s-1", "put", "upload", 1, "running", "stderr", "data", -3,
                              18446744073709551615ULL, "upload", 10, 20, 5, "boom", "2024-05-01T10:00:00Z"});
  reader_sections<models::SshTaskRunInput>(
      g, "SshTaskRunInput",
      R"({"workspaceId":"w","taskId":"t","connectionId":"c","inputs":{"b":"2","a":"1"},"secretInputNames":["a"]})");
  g.add("SshTaskRunInput inputs not strings",
        read_back<models::SshTaskRunInput>(R"({"workspaceId":"w","taskId":"t","inputs":{"a":1}})"));
  g.add("SshTaskRunInput inputs an array",
        read_back<models::SshTaskRunInput>(R"({"workspaceId":"w","taskId":"t","inputs":["a"]})"));
  reader_sections<models::SshTaskCancelInput>(g, "SshTaskCancelInput", R"({"workspaceId":"w","runId":"r"})");
  reader_sections<models::SshTaskCleanupInput>(g, "SshTaskCleanupInput", R"({"workspaceId":"w","taskId":"t"})");
  writer_sections(g, "SshTaskCleanupResult", models::SshTaskCleanupResult{3, 18446744073709551615ULL});
  expect_golden("small_forms_ssh_task.txt", g.text());
}

// ---------------------------------------------------------------- API history and environments

TEST(SmallRecordForms, ApiHistory) {
  GoldenText g;
  writer_sections(g, "ApiHistoryDetail",
                  models::ApiHistoryDetail{"h-1", "w-1", "Get", "GET", "https://x.test/", "[]", "[]", "{}", "json", 200,
                                           15, "[]", "ok", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"});
  row_sections<models::ApiHistoryDetail>(g, "ApiHistoryDetail",
                                         {{"id", "h-1"},
                                          {"workspace_id", "w-1"},
                                          {"name", "Get"},
                                          {"method", "GET"},
                                          {"url", "https://x.test/"},
                                          {"request_headers_json", "[]"},
                                          {"request_query_json", "[]"},
                                          {"request_body", "{}"},
                                          {"request_body_kind", "json"},
                                          {"status", 200},
                                          {"duration_ms", 15},
                                          {"response_headers_json", "[]"},
                                          {"response_body_preview", "ok"},
                                          {"created_at", "a"},
                                          {"updated_at", "b"}});
  writer_sections(g, "ApiHistoryItem",
                  models::ApiHistoryItem{"h-1", "w-1", "Get", "GET", "https://x.test/", 200, 15, "2024-05-01T10:00:00Z",
                                         "2024-05-02T10:00:00Z"});
  writer_sections(g, "ApiEnvironment",
                  models::ApiEnvironment{"e-1",
                                         "w-1",
                                         "Staging",
                                         {{"host", "s.test", true}, {"port", "1", false}},
                                         true,
                                         "2024-05-01T10:00:00Z",
                                         "2024-05-02T10:00:00Z"});
  expect_golden("small_forms_api.txt", g.text());
}

// ---------------------------------------------------------------- database queries, schemas, exports and history

TEST(SmallRecordForms, DatabaseQueries) {
  GoldenText g;
  reader_sections<models::DatabaseQueryInput>(
      g, "DatabaseQueryInput",
      R"({"workspaceId":"w","connectionId":"c","sql":"select 1","limit":10,"confirmMutation":false,)"
      R"("catalog":"main","schema":"public","timeoutMs":5000})");
  g.add("DatabaseQueryInput read minimal",
        read_back<models::DatabaseQueryInput>(R"({"workspaceId":"w","connectionId":"c","sql":"x"})"));
  g.add("DatabaseQueryInput read limit negative",
        read_back<models::DatabaseQueryInput>(R"({"workspaceId":"w","connectionId":"c","sql":"x","limit":-1})"));
  constexpr std::string_view script =
      R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"select 1; select 2","cursorOffset":3,)"
      R"("explain":true,"limit":5})";
  reader_sections<models::DatabaseScriptInput>(g, "DatabaseScriptInput", script);
  for (std::string_view text :
       {R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x"})", R"({"workspaceId":"w","connectionId":"c"})",
        R"({"runId":"r","workspaceId":"w","connectionId":"c","sql":"x","explain":null})",
        R"({"runId":"r","workspaceId":"w","sql":"x","connectionId":"c","sql":"y"})"})
    g.add("DatabaseScriptInput read " + std::string(text), read_back<models::DatabaseScriptInput>(text));

  const models::DatabaseQuerySafety safety{"mutation", true, true, "Changes rows"};
  const models::DatabaseQueryResult result{
      {{"id", "integer"}, {"name", "text"}}, {{"1", "a"}, {"2", std::nullopt}}, 2, 15, safety};
  writer_sections(g, "DatabaseResultColumn", models::DatabaseResultColumn{"id", "integer"});
  writer_sections(g, "DatabaseQuerySafety", safety);
  writer_sections(g, "DatabaseQueryResult", result);
  writer_sections(g, "DatabaseStatementResult",
                  models::DatabaseStatementResult{"main", 1, 0, 8, "select 1", "success", result,
                                                  parsed(R"({"kind":"database","message":"no"})")});
  writer_sections(g, "DatabaseScriptResult",
                  models::DatabaseScriptResult{{models::DatabaseStatementResult{std::nullopt, 0, 0, 1, "x", "failed",
                                                                                std::nullopt, std::nullopt}},
                                               true,
                                               {"stopped early", "second"}});

  const models::DatabaseTableColumn column{"id", "integer", false, true, "0", true, true};
  writer_sections(g, "DatabaseTableColumn", column);
  writer_sections(g, "DatabaseTable", models::DatabaseTable{"main", "public", "orders", "view", {column, column}});
  const models::DatabaseIndex index{"orders_pk", {"id", "kind"}, true, true};
  writer_sections(g, "DatabaseIndex", index);
  const models::DatabaseForeignKey key{"orders_user", {"user_id"}, "users", {"id"}};
  writer_sections(g, "DatabaseForeignKey", key);
  writer_sections(g, "DatabaseMetadataCapabilities", models::DatabaseMetadataCapabilities{true, true, true});
  writer_sections(g, "DatabaseTableStructure",
                  models::DatabaseTableStructure{"main",
                                                 "public",
                                                 "orders",
                                                 "table",
                                                 {column},
                                                 {index},
                                                 {key},
                                                 "CREATE TABLE orders (id integer)",
                                                 {true, false, true}});
  writer_sections(g, "DatabaseSchema",
                  models::DatabaseSchema{"c-1", {models::DatabaseTable{std::nullopt, std::nullopt, "t", "table", {}}}});
  reader_sections<models::DatabaseTableStructureInput>(
      g, "DatabaseTableStructureInput",
      R"({"workspaceId":"w","connectionId":"c","catalog":"main","schema":"public","tableName":"orders"})");
  reader_sections<models::DatabaseBrowseInput>(
      g, "DatabaseBrowseInput",
      R"({"includeTotal":true,"workspaceId":"w","connectionId":"c","catalog":"main","schema":"public",)"
      R"("tableName":"orders","limit":50,"offset":100,"orderBy":"id","orderDescending":true,"filter":"id > 1",)"
      R"("timeoutMs":2000})");
  writer_sections(
      g, "DatabaseBrowseResult",
      models::DatabaseBrowseResult{true, true, "orders", "SELECT * FROM orders", 50, 100, 1000, true, result});

  reader_sections<models::DatabaseExportFilter>(g, "DatabaseExportFilter",
                                                R"({"column":"id","op":"in","values":["1",null,"3"]})");
  writer_sections(g, "DatabaseExportFilter",
                  models::DatabaseExportFilter{"id", models::DatabaseExportFilterOp::In, {"1", std::nullopt}});
  reader_sections<models::DatabaseExportTableInput>(
      g, "DatabaseExportTableInput",
      R"({"workspaceId":"w","connectionId":"c","catalog":"main","schema":"public","tableName":"orders",)"
      R"("content":"structure-and-data","format":"csv","destinationPath":"/tmp/o.csv","columns":["id"],)"
      R"("filters":[{"column":"id","op":"eq","values":["1"]}],"limit":10})");
  writer_sections(g, "DatabaseExportTableResult",
                  models::DatabaseExportTableResult{"/tmp/o.csv", 10, 4096, models::DatabaseExportFormat::Json});
  reader_sections<models::DatabaseCellValue>(g, "DatabaseCellValue", R"({"column":"id","mode":"default","value":"1"})");
  reader_sections<models::DatabaseRowMutationInput>(
      g, "DatabaseRowMutationInput",
      R"({"workspaceId":"w","connectionId":"c","catalog":"main","schema":"public","tableName":"orders",)"
      R"("operation":"update","values":[{"column":"name","value":"b"}],"primaryKey":[{"column":"id","value":"1"}],)"
      R"("originalValues":[{"column":"name","mode":"null"}],"confirmMutation":true})");
  writer_sections(g, "DatabaseRowMutationResult", models::DatabaseRowMutationResult{1, "UPDATE orders SET name = ?"});

  writer_sections(g, "DbQueryHistoryEntry",
                  models::DbQueryHistoryEntry{"h-1", "w-1", "c-1", "main", "public", "Orders", "select 1", "failed",
                                              "read", 1, 0, 15, "boom", "2024-05-01T10:00:00Z"});
  row_sections<models::DbQueryHistoryEntry>(g, "DbQueryHistoryEntry",
                                            {{"id", "h-1"},
                                             {"workspace_id", "w-1"},
                                             {"connection_id", "c-1"},
                                             {"catalog", "main"},
                                             {"schema", "public"},
                                             {"connection_name", "Orders"},
                                             {"sql", "select 1"},
                                             {"status", "success"},
                                             {"classification", "read"},
                                             {"row_count", 1},
                                             {"affected_rows", 0},
                                             {"duration_ms", 15},
                                             {"error", "none"},
                                             {"executed_at", "a"}});
  reader_sections<models::DbQueryHistoryRecordInput>(
      g, "DbQueryHistoryRecordInput",
      R"({"id":"h-1","workspaceId":"w","connectionId":"c","catalog":"main","schema":"public",)"
      R"("connectionName":"Orders","sql":"select 1","status":"success","classification":"read","rowCount":1,)"
      R"("affectedRows":0,"durationMs":15,"error":null,"executedAt":"a"})");
  expect_golden("small_forms_database.txt", g.text());
}

// ---------------------------------------------------------------- API requests' settings, imports and execution

TEST(SmallRecordForms, ApiExecution) {
  GoldenText g;
  writer_sections(g, "KeyValue", models::KeyValue{"Accept", "text/plain", true});
  reader_sections<models::KeyValue>(g, "KeyValue", R"({"key":"Accept","value":"text/plain","enabled":true})");
  writer_sections(g, "ApiRequestSettings", models::ApiRequestSettings{30000});
  reader_sections<models::ApiRequestSettings>(g, "ApiRequestSettings", R"({"timeoutMs":30000})");
  writer_sections(g, "ApiClientPreferences", models::ApiClientPreferences{15000});
  reader_sections<models::ApiClientPreferences>(g, "ApiClientPreferences", R"({"requestTimeoutMs":15000})");
  writer_sections(
      g, "CollectionImportPreview",
      models::CollectionImportPreview{true, "Shop (2)", "postman", "Shop", 2, 5, 1, {"host"}, {"w1", "w2"}});
  writer_sections(
      g, "ApiCollectionImportResult",
      models::ApiCollectionImportResult{
          true, models::ApiCollection{"c-1", "w-1", "Shop", "d", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"}, 2,
          5});
  writer_sections(
      g, "ApiCollectionExportResult",
      models::ApiCollectionExportResult{.saved = true, .blanked = {"Login \u203a header \u203a Authorization"}});

  const models::ApiResponse response{"h-1", 404, "Not Found", {{"Content-Type", "image/png", true}}, "x", 15, "iVBO"};
  writer_sections(g, "ApiResponse", response);
  const models::ScriptConsoleEntry entry{models::ScriptConsoleLevel::Warn, "careful", 4};
  writer_sections(g, "ScriptConsoleEntry", entry);
  reader_sections<models::ScriptConsoleEntry>(g, "ScriptConsoleEntry",
                                              R"({"level":"error","message":"m","sequence":2})");
  const models::ScriptTestResult test{"status is 200", false, "expected 200", 3};
  writer_sections(g, "ScriptTestResult", test);
  reader_sections<models::ScriptTestResult>(g, "ScriptTestResult",
                                            R"({"name":"t","passed":false,"errorMessage":"no","durationMs":3})");
  const models::ScriptError error{models::ScriptErrorKind::Limit, "E_LIMIT", "too long"};
  writer_sections(g, "ScriptError", error);
  const models::ScriptExecutionResult script{
      models::ScriptExecutionStatus::Timeout, 250, {entry, entry}, {test}, error};
  writer_sections(g, "ScriptExecutionResult", script);
  writer_sections(g, "RequestExecutionResult",
                  models::RequestExecutionResult{response, "refused", "E_CONNECT", script, script});

  reader_sections<models::ApiMultipartRuntimePart>(g, "ApiMultipartRuntimePart", R"({"id":"p","filePath":"/a.txt"})");
  writer_sections(g, "ApiPickedFile", models::ApiPickedFile{"/home/u/a.txt", "a.txt"});
  expect_golden("small_forms_api_execution.txt", g.text());
}

// ---------------------------------------------------------------- workspace layout

TEST(SmallRecordForms, WorkspaceLayout) {
  GoldenText g;
  writer_sections(g, "WorkspaceLayoutTab", models::WorkspaceLayoutTab{"t-1", "Orders", "database"});
  reader_sections<models::WorkspaceLayoutTab>(g, "WorkspaceLayoutTab", R"({"id":"t","title":"T","kind":"api"})");
  writer_sections(g, "WorkspaceSidebarWidths", models::WorkspaceSidebarWidths{300, 200, 250, 260});
  reader_sections<models::WorkspaceSidebarWidths>(g, "WorkspaceSidebarWidths",
                                                  R"({"api":300,"ssh":200,"database":250,"flow":260})");
  g.add("WorkspaceSidebarWidths read without flow",
        read_back<models::WorkspaceSidebarWidths>(R"({"api":1,"ssh":2,"database":3})"));
  writer_sections(g, "WorkspaceLayout",
                  models::WorkspaceLayout{"w-1",
                                          true,
                                          "t-1",
                                          {{"t-1", "Orders", "database"}, {"t-2", "Get", "api"}},
                                          "r-1",
                                          "d-1",
                                          "s-1",
                                          {300, 200, 250, 260},
                                          111,
                                          240,
                                          360,
                                          "2024-05-01T10:00:00Z"});
  reader_sections<models::WorkspaceLayout>(
      g, "WorkspaceLayout",
      R"({"workspaceId":"w","sidebarCollapsed":true,"activeTabId":"t","tabs":[{"id":"t","title":"T","kind":"ssh"}],)"
      R"("selectedApiRequestId":"r","selectedDatabaseConnectionId":"d","selectedSshConnectionId":"s",)"
      R"("sidebarWidths":{"api":1,"ssh":2,"database":3,"flow":4},"sidebarWidth":5,"bottomPanelHeight":6,)"
      R"("rightInspectorWidth":7,"updatedAt":"u"})");
  g.add("WorkspaceLayout read minimal",
        read_back<models::WorkspaceLayout>(
            R"({"workspaceId":"w","sidebarCollapsed":false,"activeTabId":"t","tabs":[],"updatedAt":"u"})"));
  expect_golden("small_forms_workspace_layout.txt", g.text());
}

// ---------------------------------------------------------------- SSH task snapshots and upserts

TEST(SmallRecordForms, SshTaskSnapshots) {
  namespace domain = core::domain;
  GoldenText g;
  writer_sections(g, "SshTaskSnapshot",
                  domain::SshTaskSnapshot{"t-1", "w-1", "Deploy", "ships it", 2, "2024-05-01T10:00:00Z",
                                          "2024-05-02T10:00:00Z", 5});
  writer_sections(g, "SshTaskStepSnapshot",
                  domain::SshTaskStepSnapshot{"s-1", "w-1", "t-1", "run", "command", 1, true, 2,
                                              parsed(R"({"timeoutSeconds":5,"command":"ls","cwd":null})"),
                                              "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", 6});
  reader_sections<domain::ExternalSshTaskUpsert>(
      g, "ExternalSshTaskUpsert",
      R"({"id":"t","workspaceId":"w","name":"n","description":"","sortOrder":1,"createdAt":"a","updatedAt":"b"})");
  reader_sections<domain::ExternalSshTaskStepUpsert>(
      g, "ExternalSshTaskStepUpsert",
      R"({"id":"s","workspaceId":"w","taskId":"t","name":"n","stepType":"upload","position":0,"enabled":false,)"
      R"("configVersion":1,"configJson":{"b":1,"a":[2]},"createdAt":"a","updatedAt":"b"})");
  expect_golden("small_forms_ssh_task_snapshots.txt", g.text());
}

// ---------------------------------------------------------------- script variables, multipart parts and health

TEST(SmallRecordForms, ScriptsMultipartAndHealth) {
  GoldenText g;
  writer_sections(g, "ScriptVariable", models::ScriptVariable{"host", "s.test", true});
  reader_sections<models::ScriptVariable>(g, "ScriptVariable", R"({"key":"host","value":"s.test","enabled":true})");

  writer_sections(g, "ApiMultipartPart text",
                  models::ApiMultipartPart(models::ApiMultipartTextPart{"p-1", true, "name", "Ada"}));
  writer_sections(g, "ApiMultipartPart file",
                  models::ApiMultipartPart(models::ApiMultipartFilePart{"p-2", false, "upload", "a.txt"}));
  g.add_json("ApiMultipartPart file without name",
             to_json(models::ApiMultipartPart(models::ApiMultipartFilePart{"p-3", true, "upload", std::nullopt})));
  reader_sections<models::ApiMultipartPart>(g, "ApiMultipartPart text",
                                            R"({"type":"text","id":"p","enabled":true,"key":"k","value":"v"})");
  reader_sections<models::ApiMultipartPart>(g, "ApiMultipartPart file",
                                            R"({"id":"p","enabled":false,"key":"k","fileName":"a.txt","type":"file"})");
  for (std::string_view text :
       {R"({"type":"file","id":"p","enabled":true,"key":"k"})", R"({"type":"text","id":"p","enabled":true,"key":"k"})",
        R"({"type":"text","id":"p","enabled":true,"key":"k","value":"v","fileName":"x"})", R"({"type":"blob"})",
        R"({"id":"p"})", R"({"type":"file","type":"file","id":"p","enabled":true,"key":"k"})"})
    g.add("ApiMultipartPart read " + std::string(text), read_back<models::ApiMultipartPart>(text));
  g.add("multipart definition text",
        models::multipart_definition_text({models::ApiMultipartTextPart{"a", true, "k", "v"},
                                           models::ApiMultipartFilePart{"b", true, "f", std::nullopt}}));

  writer_sections(g, "SystemHealth", models::SystemHealth{"Ostrel", true, false, {"ai.chat", "ai.tools"}});
  g.add("SystemHealth text", models::to_json_string(models::system_health(true, true)));
  expect_golden("small_forms_script_multipart.txt", g.text());
}

}  // namespace
}  // namespace ostrel::records_golden
