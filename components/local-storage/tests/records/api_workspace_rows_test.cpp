// Row readers of the API-client and workspace records against the migrated schema.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "migrated_memory_test.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {
namespace {

// Checks that workspace, variable and API-client records are read correctly from rows, and that a
// bad row fails with an exact error text. A test inserts rows with SQL, fetches one by a query,
// passes it to the model's from_row and compares the serialized result or single fields. Failing
// reads go through read_outcome, whose text is compared with the messages built by unexpected_null
// and mismatch. The workspace ws-1 seeded here is the parent of the rows added later, and ApiRows
// builds on it with a collection and two nested folders.
class RecordRows : public MigratedMemoryTest {
 protected:
  // The insert names just five columns, so the remaining workspace columns take the schema's
  // defaults; the first test depends on these omissions.
  RecordRows()
      : MigratedMemoryTest(R"(INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
            VALUES ('ws-1', 'Main', 1, '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00'))") {}
};

// The columns of a table as a select list, with some of them replaced by expressions.
std::string select_list(const std::vector<std::string_view>& columns,
                        const std::vector<std::pair<std::string_view, std::string_view>>& replaced) {
  // Builds the list in the order of the columns given, so a replaced column keeps its position.
  // With {"revision", "NULL"} the entry "revision" becomes "NULL AS revision" and its neighbours
  // stay as they are.
  std::string out;
  for (std::string_view c : columns) {
    // The separator goes in front of an entry once the output holds something, so there is no
    // leading or trailing comma.
    if (!out.empty()) out += ", ";
    std::string_view expr;
    // The scan does not stop at a match, so the last replacement for a name wins. A replacement
    // whose name is not in the columns is ignored without an error, and a misspelt name therefore
    // leaves the query unchanged.
    for (const auto& [name, e] : replaced)
      if (name == c) expr = e;
    // An empty expression means that no replacement was found, so an empty string can't be used as
    // a replacement; SQL's NULL has to be passed as the text "NULL".
    if (expr.empty()) {
      out += c;
    } else {
      // The alias is what lets the reader still find the column by name. Without it the read would
      // fail with "no column found" rather than with the decoding error under test.
      out += std::string(expr) + " AS " + std::string(c);
    }
  }
  return out;
}

// Gives the complete message for a NULL in a column that must hold a value. The tests compare it
// with ==, so punctuation and backticks count as well.
std::string unexpected_null(std::string_view column) {
  return "error occurred while decoding column \"" + std::string(column) +
         "\": unexpected null; try decoding as an `Option`";
}

// The expected name is the type the reader asks for, such as BOOLEAN for a flag, while the found
// name is the storage class of the value in the row. This is why a flag stored as text gives
// "expected BOOLEAN, found TEXT".
std::string mismatch(std::string_view column, std::string_view expected, std::string_view found) {
  return "error occurred while decoding column \"" + std::string(column) + "\": mismatched types; expected " +
         std::string(expected) + ", found " + std::string(found);
}

// ------------------------------------------------------------------ workspaces and variables

const std::vector<std::string_view> kWorkspaceColumns = {
    "id",         "name",       "is_default", "last_opened_at", "environment_type",
    "mcp_policy", "created_at", "updated_at", "deleted_at",     "revision"};

// Reads the seeded workspace, whose insert left out environment_type, mcp_policy and revision. The
// values "dev", "auto" and 1 in the result therefore come from the table definition, so changing a
// schema default breaks this test.
TEST_F(RecordRows, WorkspaceRowReadsWithTableDefaults) {
  auto w = models::Workspace::from_row(row("SELECT * FROM workspaces WHERE id = 'ws-1'"));
  // A fatal assertion is needed here because the next statement uses w->, which has no record to
  // reach after a failed read.
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // Comparing the whole text fixes the key order, the camelCase names, the flag written as true
  // instead of 1, and the absent values written as null rather than left out.
  EXPECT_EQ(w->serialize(),
            R"({"id":"ws-1","name":"Main","isDefault":true,"lastOpenedAt":null,"environmentType":"dev",)"
            R"("mcpPolicy":"auto","createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00+00:00",)"
            R"("deletedAt":null,"revision":1})");
}

// Spoils one or two columns at a time in the select list and leaves the stored row intact, so the
// cases don't affect each other and can run in any order.
TEST_F(RecordRows, WorkspaceBadRows) {
  // The expressions change the storage class without touching the table: CAST(revision AS TEXT)
  // turns 1 into '1', which must be refused even though it looks like a number. The last case
  // leaves mcp_policy out altogether, and that has its own message because there is no value to
  // decode.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT " + select_list(kWorkspaceColumns, {{"revision", "CAST(revision AS TEXT)"}}) + " FROM workspaces",
       mismatch("revision", "INTEGER", "TEXT")},
      {"SELECT " + select_list(kWorkspaceColumns, {{"name", "NULL"}}) + " FROM workspaces", unexpected_null("name")},
      {"SELECT " + select_list(kWorkspaceColumns, {{"is_default", "'1'"}}) + " FROM workspaces",
       mismatch("is_default", "BOOLEAN", "TEXT")},
      // The first bad column in declaration order decides.
      {"SELECT " + select_list(kWorkspaceColumns, {{"revision", "NULL"}, {"environment_type", "1.5"}}) +
           " FROM workspaces",
       mismatch("environment_type", "TEXT", "REAL")},
      {"SELECT id, name, is_default, last_opened_at, environment_type, created_at, updated_at, deleted_at, revision "
       "FROM workspaces",
       "no column found for name: mcp_policy"},
  };
  // The query is printed on a mismatch, since the loop would otherwise not show which case failed.
  for (const auto& [sql, outcome] : cases) EXPECT_EQ(read_outcome<models::Workspace>(sql), outcome) << sql;
}

// Covers plain workspace variables and those bound to an environment. The short times 't1' and
// 't2' come back unchanged, so the readers must carry timestamps as text and not parse them as
// dates.
TEST_F(RecordRows, VariableRows) {
  // The order matters for references: env-1 is inserted before ev1, which points to it. In v2 the
  // value is the blob x'00ff'; SQLite doesn't convert blobs to text on insert, so the wrong
  // storage class survives in the table.
  exec(R"(INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, created_at, updated_at)
          VALUES ('v1', 'ws-1', 'token', 's3cr3t', 1, 't1', 't2');
          INSERT INTO workspace_variables (id, workspace_id, key, value, is_enabled, description, sort_order,
                                           created_at, updated_at, deleted_at, revision)
          VALUES ('v2', 'ws-1', 'host', x'00ff', 0, 'd', -4, 't1', 't2', 't3', 7);
          INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at)
          VALUES ('env-1', 'ws-1', 'Dev', 't1', 't2');
          INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, is_enabled,
                                                       description, sort_order, created_at, updated_at)
          VALUES ('ev1', 'ws-1', 'env-1', 'base', 'https://h.test', 0, 'API base', 3, 't1', 't2'))");

  // v1 sets is_secret but leaves out is_enabled, description and sort_order, so the expected true,
  // null and 0 are the schema's defaults.
  auto v1 = models::WorkspaceVariable::from_row(row("SELECT * FROM workspace_variables WHERE id = 'v1'"));
  ASSERT_TRUE(v1.has_value()) << v1.error().message();
  // The secret value appears in the serialized text as stored: isSecret is a flag beside the value
  // and does not mask it here.
  EXPECT_EQ(v1->serialize(),
            R"({"id":"v1","workspaceId":"ws-1","key":"token","value":"s3cr3t","isSecret":true,"isEnabled":true,)"
            R"("description":null,"sortOrder":0,"createdAt":"t1","updatedAt":"t2","deletedAt":null,"revision":1})");

  // A value stored as a blob is not text.
  EXPECT_EQ(read_outcome<models::WorkspaceVariable>("SELECT * FROM workspace_variables WHERE id = 'v2'"),
            mismatch("value", "TEXT", "BLOB"));

  // ev1 is the reverse of v1: is_enabled is set to 0 and is_secret is left out, so a reader that
  // swapped the two flags would fail one of the two comparisons.
  auto ev = models::WorkspaceEnvironmentVariable::from_row(
      row("SELECT * FROM workspace_environment_variables WHERE id = 'ev1'"));
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  // The description and the sort order are filled in here, which checks the non-null path that v1
  // leaves untested.
  EXPECT_EQ(ev->serialize(),
            R"({"id":"ev1","workspaceId":"ws-1","environmentId":"env-1","key":"base","value":"https://h.test",)"
            R"("isSecret":false,"isEnabled":false,"description":"API base","sortOrder":3,"createdAt":"t1",)"
            R"("updatedAt":"t2","deletedAt":null,"revision":1})");
  // The list names the other columns and drops environment_id, the field that sets this record
  // apart from a plain workspace variable.
  EXPECT_EQ(read_outcome<models::WorkspaceEnvironmentVariable>(
                "SELECT id, workspace_id, key, value, is_secret, is_enabled, description, sort_order, created_at, "
                "updated_at, deleted_at, revision FROM workspace_environment_variables"),
            "no column found for name: environment_id");
  // An additional column at the end is ignored, so SELECT * keeps working when a query or the
  // table has more columns than the record; "ok" is the outcome of a successful read.
  EXPECT_EQ(
      read_outcome<models::WorkspaceEnvironmentVariable>("SELECT *, 0 AS unused FROM workspace_environment_variables"),
      "ok");
}

// ------------------------------------------------------------------ API client tables

class ApiRows : public RecordRows {
 protected:
  // Prepares the rows that the API tests refer to, after the base class has done its own setup.
  void SetUp() override {
    // The base setup has to run first, because the exec call below needs a database that is ready
    // for use.
    RecordRows::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // inserts would still run after a failed setup and hide the first error behind others.
    if (HasFatalFailure()) return;
    // Parents come before children: the collection, then f-1, then f-2 with f-1 as its parent. f-1
    // takes the defaults while f-2 sets each column FolderRows reads, so the two rows give the
    // sparse and the full case.
    exec(R"(INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at)
            VALUES ('col-1', 'ws-1', 'Pets', 't1', 't2');
            INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, created_at, updated_at)
            VALUES ('f-1', 'ws-1', 'col-1', 'Top', 't1', 't2');
            INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, sort_order,
                                                created_at, updated_at, deleted_at, revision, sync_status, remote_id)
            VALUES ('f-2', 'ws-1', 'col-1', 'f-1', 'Child', 5, 't1', 't2', 't3', 3, 'deleted', 'r-2'))");
  }
};

// Holds the full set of columns the request reader asks for, so that a bad case fails on the
// replaced column and not on a missing one. A new field in the record needs an entry here too.
const std::vector<std::string_view> kRequestColumns = {"id",
                                                       "workspace_id",
                                                       "name",
                                                       "collection_id",
                                                       "parent_folder_id",
                                                       "sort_order",
                                                       "auth_json",
                                                       "method",
                                                       "url",
                                                       "headers_json",
                                                       "query_json",
                                                       "body",
                                                       "body_kind",
                                                       "settings_json",
                                                       "pre_request_script",
                                                       "post_response_script",
                                                       "script_schema_version",
                                                       "created_at",
                                                       "updated_at",
                                                       "deleted_at",
                                                       "revision",
                                                       "sync_status",
                                                       "remote_id"};

// Reads a sparse request and a nearly full one, then spoils single columns. r-1 depends on
// defaults for authentication, headers, query, body kind and settings; r-2 supplies unusual values
// to show they come through unchanged.
TEST_F(ApiRows, SavedRequestRows) {
  // In r-1 the body is an explicit NULL, which is a valid value and is expected back as null,
  // while the omitted body_kind still reads as "json".
  exec(R"(INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, body,
                                    created_at, updated_at)
          VALUES ('r-1', 'ws-1', 'List', 'col-1', 'f-1', 'GET', 'https://h.test/pets', NULL, 't1', 't2');
          INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, headers_json, body, body_kind,
                                    settings_json, pre_request_script, post_response_script, script_schema_version,
                                    created_at, updated_at, deleted_at, revision, sync_status, remote_id, sort_order)
          VALUES ('r-2', 'ws-1', 'Upload', 'col-1', 'POST', 'u', 'not json', '[]', 'multipart-form-data',
                  '{"timeoutMs":5}', 'pre()', 'post()', 1, 't1', 't2', 't3', 6, 'synced', 'rem', -1))");

  // The row is chosen by id because the table holds two requests at this point.
  auto r1 = models::ApiSavedRequest::from_row(row("SELECT * FROM api_requests WHERE id = 'r-1'"));
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  // The columns ending in _json are written as strings and not as nested objects. The default
  // {"type":"none"} therefore shows up with escaped quotes, and a client has to parse it a second
  // time.
  EXPECT_EQ(models::to_json_text(*r1),
            R"({"id":"r-1","workspaceId":"ws-1","name":"List","collectionId":"col-1","parentFolderId":"f-1",)"
            R"("sortOrder":0,"authJson":"{\"type\":\"none\"}","method":"GET","url":"https://h.test/pets",)"
            R"("headersJson":"[]","queryJson":"[]","body":null,"bodyKind":"json",)"
            R"("settingsJson":"{\"timeoutMs\":null}","preRequestScript":null,"postResponseScript":null,)"
            R"("scriptSchemaVersion":1,"createdAt":"t1","updatedAt":"t2","deletedAt":null,"revision":1,)"
            R"("syncStatus":"local","remoteId":null})");

  // Text columns pass through unparsed, invalid JSON included.
  auto r2 = models::ApiSavedRequest::from_row(row("SELECT * FROM api_requests WHERE id = 'r-2'"));
  // Stops the test before the field checks below reach into a record that was never read.
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  // The reader makes no attempt to parse the headers, so one malformed value can't keep a saved
  // request from loading.
  EXPECT_EQ(r2->headers_json, "not json");
  // The stored settings replace the default completely; nothing is merged in from
  // {"timeoutMs":null}.
  EXPECT_EQ(r2->settings_json, R"({"timeoutMs":5})");
  // Negative sort orders are valid and keep their sign.
  EXPECT_EQ(r2->sort_order, -1);
  // The field is optional, and comparing an empty optional with a string gives false, so this also
  // proves that a value is present.
  EXPECT_EQ(r2->deleted_at, "t3");
  EXPECT_EQ(r2->remote_id, "rem");
  EXPECT_EQ(r2->pre_request_script, "pre()");

  // Nullable and required columns behave differently: r-1 reads a NULL body without trouble, yet a
  // blob body is refused, and a NULL in auth_json, settings_json or sort_order fails. The last
  // query has three valid columns and fails at collection_id, the next one in the list. No WHERE
  // is needed, since the constant replaces the column in both rows.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT " + select_list(kRequestColumns, {{"auth_json", "NULL"}}) + " FROM api_requests",
       unexpected_null("auth_json")},
      {"SELECT " + select_list(kRequestColumns, {{"settings_json", "NULL"}}) + " FROM api_requests",
       unexpected_null("settings_json")},
      {"SELECT " + select_list(kRequestColumns, {{"revision", "'1'"}}) + " FROM api_requests",
       mismatch("revision", "INTEGER", "TEXT")},
      {"SELECT " + select_list(kRequestColumns, {{"body", "x'01'"}}) + " FROM api_requests",
       mismatch("body", "TEXT", "BLOB")},
      {"SELECT " + select_list(kRequestColumns, {{"sort_order", "NULL"}}) + " FROM api_requests",
       unexpected_null("sort_order")},
      {"SELECT id, workspace_id, name FROM api_requests", "no column found for name: collection_id"},
  };
  // Both stored requests are readable as they stand, so the message can come only from the altered
  // select list.
  for (const auto& [sql, outcome] : cases) EXPECT_EQ(read_outcome<models::ApiSavedRequest>(sql), outcome) << sql;
}

// Checks the top folder with its defaults, the child with each column set, and two NULLs in
// columns that need a number.
TEST_F(ApiRows, FolderRows) {
  auto top = models::ApiCollectionFolder::from_row(row("SELECT * FROM api_collection_folders WHERE id = 'f-1'"));
  ASSERT_TRUE(top.has_value()) << top.error().message();
  // A folder without a parent is written with parentFolderId null, which is how a top-level folder
  // differs from the child read next.
  EXPECT_EQ(models::to_json_text(*top),
            R"({"id":"f-1","workspaceId":"ws-1","collectionId":"col-1","parentFolderId":null,"name":"Top",)"
            R"("sortOrder":0,"createdAt":"t1","updatedAt":"t2","deletedAt":null,"revision":1,"syncStatus":"local",)"
            R"("remoteId":null})");

  // Column order in the query does not matter.
  auto child = models::ApiCollectionFolder::from_row(
      row("SELECT remote_id, sync_status, revision, deleted_at, updated_at, created_at, sort_order, name, "
          "parent_folder_id, collection_id, workspace_id, id, 'x' AS extra FROM api_collection_folders "
          "WHERE id = 'f-2'"));
  // The query above lists the columns backwards and adds one named extra, so a reader that went by
  // position would put the remote id into the id.
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The output keeps the record's own field order whatever the order of the query. A folder with
  // deleted_at set and sync status "deleted" is still read as a normal record; leaving such rows
  // out is a matter for the query.
  EXPECT_EQ(models::to_json_text(*child),
            R"({"id":"f-2","workspaceId":"ws-1","collectionId":"col-1","parentFolderId":"f-1","name":"Child",)"
            R"("sortOrder":5,"createdAt":"t1","updatedAt":"t2","deletedAt":"t3","revision":3,"syncStatus":"deleted",)"
            R"("remoteId":"r-2"})");

  // The inner query sets sort_order to NULL and the outer one adds a column with a similar name.
  // The message must name sort_order itself, which shows that the lookup matches the exact name.
  EXPECT_EQ(read_outcome<models::ApiCollectionFolder>(
                "SELECT *, NULL AS sort_order_copy FROM (SELECT id, workspace_id, collection_id, parent_folder_id, "
                "name, NULL AS sort_order, created_at, updated_at, deleted_at, revision, sync_status, remote_id "
                "FROM api_collection_folders)"),
            unexpected_null("sort_order"));
  // Here sort_order is valid again, so the reader gets past it and stops at revision.
  EXPECT_EQ(read_outcome<models::ApiCollectionFolder>(
                "SELECT id, workspace_id, collection_id, parent_folder_id, name, sort_order, created_at, updated_at, "
                "deleted_at, NULL AS revision, sync_status, remote_id FROM api_collection_folders"),
            unexpected_null("revision"));
}

// The request_body_kind column stands last here, although the record writes it straight after the
// request body; the comparison in HistoryRows holds only if columns are found by name.
const std::vector<std::string_view> kHistoryColumns = {"h.id",
                                                       "h.workspace_id",
                                                       "h.name",
                                                       "h.method",
                                                       "h.url",
                                                       "h.request_headers_json",
                                                       "h.request_query_json",
                                                       "h.request_body",
                                                       "h.status",
                                                       "h.duration_ms",
                                                       "h.response_headers_json",
                                                       "h.response_body_preview",
                                                       "h.created_at",
                                                       "h.updated_at",
                                                       "h.request_body_kind"};

TEST_F(ApiRows, HistoryRows) {
  // Inserted without request_body_kind, as rows from before that column: it reads the default.
  exec(R"(INSERT INTO api_history (id, workspace_id, method, url, created_at, updated_at)
          VALUES ('h-1', 'ws-1', 'GET', 'https://h.test/', 't1', 't2');
          INSERT INTO api_history (id, workspace_id, name, method, url, request_body, status, duration_ms,
                                   response_body_preview, created_at, updated_at, request_body_kind)
          VALUES ('h-2', 'ws-1', 'Create', 'POST', 'u', '{}', 'abc', 12, 'ok', 't3', 't4', 'text'))");

  // Apart from the five columns given a value, h-1 holds NULLs and defaults, as for a request that
  // got no response: status and duration are NULL.
  auto h1 = models::ApiHistoryDetail::from_row(row("SELECT * FROM api_history WHERE id = 'h-1'"));
  ASSERT_TRUE(h1.has_value()) << h1.error().message();
  // The header and query columns read "[]" when nothing was stored, while the body and the
  // response preview read null, so a client must handle both forms of empty.
  EXPECT_EQ(models::to_json_text(*h1),
            R"({"id":"h-1","workspaceId":"ws-1","name":null,"method":"GET","url":"https://h.test/",)"
            R"("requestHeadersJson":"[]","requestQueryJson":"[]","requestBody":null,"requestBodyKind":"json",)"
            R"("status":null,"durationMs":null,"responseHeadersJson":"[]","responseBodyPreview":null,)"
            R"("createdAt":"t1","updatedAt":"t2"})");

  // Naming the fifteen columns with a table prefix reads the same record as SELECT *.
  std::string named = "SELECT ";
  // The first entry gets no separator, which gives "SELECT h.id, h.workspace_id, ..." and so on up
  // to the last column.
  for (std::size_t i = 0; i < kHistoryColumns.size(); ++i) named += (i ? ", " : "") + std::string(kHistoryColumns[i]);
  named += " FROM api_history h WHERE h.id = 'h-1'";
  auto h1_named = models::ApiHistoryDetail::from_row(row(named));
  ASSERT_TRUE(h1_named.has_value()) << h1_named.error().message();
  // Compares whole records, so a column lost or mixed up because of the "h." prefix shows here
  // without a second expected text.
  EXPECT_EQ(*h1_named, *h1);

  // A status holding text fails the row.
  EXPECT_EQ(read_outcome<models::ApiHistoryDetail>("SELECT * FROM api_history WHERE id = 'h-2'"),
            mismatch("status", "INTEGER", "TEXT"));
  // Replaces the bad status of h-2 with 204 so that the reader gets past it, and then puts a NULL
  // where the response headers belong. The new error shows that status was the first obstacle in
  // this row.
  EXPECT_EQ(read_outcome<models::ApiHistoryDetail>(
                "SELECT * FROM (SELECT id, workspace_id, name, method, url, request_headers_json, request_query_json, "
                "request_body, request_body_kind, 204 AS status, duration_ms, NULL AS response_headers_json, "
                "response_body_preview, created_at, updated_at FROM api_history WHERE id = 'h-2')"),
            unexpected_null("response_headers_json"));
}

}  // namespace
}  // namespace ostrel::storage
