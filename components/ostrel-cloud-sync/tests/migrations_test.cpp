/*
 * Runs the sync migrations on real files and checks what they leave behind. A test opens a file
 * with the core set and either the whole sync set or a prefix of it, closes it, and then reads
 * schema and rows through the sqlite3 command line program. Upgrade tests open the same file
 * twice: first with a prefix, to put in rows of the older shape, then with the whole set, to see
 * how those rows were carried over. The last tests guard the scripts themselves, through the
 * checksums stored in a file and through a fixed table of released versions.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel/storage/line_ending_checksums.hpp"
#include "ostrel/sync/migrations.hpp"
#include "test_support.hpp"

namespace ostrel::sync {
namespace {

using storage::LocalDb;
using storage::testing::quote;
using storage::testing::run_command;
using storage::testing::TempDir;

// High half first, in capitals: 0x2D gives "2D". The capitals matter, as the result is compared
// with SQLite's hex() and with the released table, and both use them.
std::string fmt_hex(std::uint8_t b) {
  const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

// The sync set cut down to its first n migrations (a file as an older build left it).
storage::Migrator sync_prefix(std::size_t n) {
  // Works on a copy, so the shared set keeps all its scripts. n must not exceed the size of the
  // set: resize() would then append empty migrations instead of cutting.
  storage::Migrator m = cloud_sync_migrator();
  m.migrations.resize(n);
  return m;
}

// Reads the file from a separate process and so sees what was committed to it, not the state of an
// open connection. The output is the program's plain text: columns joined by |, a null as nothing,
// and a newline after each row, which is why expected values end in \n. It needs sqlite3 on the
// path.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = run_command("sqlite3 " + quote(db.string()) + " " + quote(sql));
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.output;
  return r.output;
}

// One directory and one file for each test. Calling open() again within a test continues on the
// same file, which is how a second start or an upgrade is played.
class SyncMigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "ostrel.sqlite"; }

  // Core set, then the first n sync migrations (all when n is none).
  LocalDb open(std::optional<std::size_t> n = std::nullopt) {
    auto db = LocalDb::connect_path(file());
    EXPECT_TRUE(db) << db.error().message();
    // The core set has to run first, because the sync tables hang on the core workspaces table.
    auto core = db->migrate();
    EXPECT_TRUE(core) << core.error().message();
    // A prefix goes through the general runner, while the full set goes through
    // migrate_cloud_sync(), so the tests without n also cover that entry point.
    auto sync = n ? storage::run_migrator(*db, sync_prefix(*n)) : migrate_cloud_sync(*db);
    EXPECT_TRUE(sync) << sync.error().message();
    return std::move(*db);
  }

  // ASSERT_TRUE returns from this helper and not from the calling test, so after a failed script
  // the test is marked as failed but runs on.
  void exec(const LocalDb& db, std::string_view sql) {
    auto r = db.exec_script(sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }

  TempDir dir_;
};

TEST_F(SyncMigrationsTest, FreshFileHasTheFinalSchemaAndASecondStartAppliesNothing) {
  { LocalDb db = open(); }
  // Columns are listed in table order, and SQLite puts a column added by ALTER TABLE at the end.
  // That is why consecutive_failure_count follows updated_at. A script that rebuilds a table in
  // another order would fail this comparison even with the same set of columns.
  const std::map<std::string, std::string> columns = {
      {"cloud_sync_workspace_bindings",
       "account_id,local_workspace_id,cloud_workspace_id,last_pulled_cursor,sync_enabled,state,initial_cursor,"
       "initial_total,initial_confirmed,initialization_checkpoint,generation,last_success_at,last_error,created_at,"
       "updated_at,consecutive_failure_count"},
      {"cloud_sync_outbox",
       "account_id,local_workspace_id,cloud_workspace_id,entity_type,entity_id,operation_id,parent_entity_id,"
       "operation,base_version,payload_schema_version,canonical_payload_json,deleted_at,content_revision,status,"
       "attempt_count,next_attempt_at,lease_owner,lease_started_at,lease_expires_at,last_error,created_at,updated_at"},
      {"cloud_sync_attempts",
       "account_id,cloud_workspace_id,operation_id,entity_type,entity_id,base_version,status,lease_owner,started_at,"
       "lease_expires_at,finished_at,result_server_version,result_cursor,error_code"},
      {"cloud_sync_entity_state",
       "account_id,cloud_workspace_id,entity_type,entity_id,server_version,last_operation_id,sync_status,"
       "conflict_remote_payload_json,conflict_remote_operation,conflict_parent_entity_id,conflict_deleted_at,"
       "conflict_operation_id,updated_at,conflict_payload_schema_version,applied_reader_revision,conflict_base_payload_"
       "json"},
      {"cloud_sync_remote_entity",
       "account_id,cloud_workspace_id,entity_type,entity_id,parent_entity_id,server_version,payload_schema_version,"
       "operation,canonical_payload_json,deleted_at,operation_id,compatibility_state,created_at,updated_at,base_"
       "payload_json"},
      {"cloud_sync_snapshot_staging",
       "stage_id,account_id,cloud_workspace_id,at_cursor,entity_type,entity_id,parent_entity_id,server_version,"
       "payload_schema_version,payload_json,topology_rank,created_at"},
      {"cloud_sync_diagnostics",
       "id,account_id,cloud_workspace_id,category,error_code,entity_type,entity_id,occurred_at,request_id,"
       "http_status,phase,operation_id,operation_index,source,entity_name"},
      {"cloud_sync_account_settings", "account_id,sync_enabled,updated_at"},
      {"cloud_sync_runtime_context", "singleton,active_account_id,generation,updated_at"},
      {"cloud_sync_account_binding_pause_reasons",
       "account_id,local_workspace_id,previous_state,created_at,updated_at"},
      {"cloud_sync_workspace_ownership", "local_workspace_id,account_id,cloud_workspace_id,created_at,updated_at"},
      {"cloud_sync_secret_notices", "local_workspace_id,request_id,request_name,places_json"},
  };
  // Names starting with ostrel_ are searched for as well although none is expected: a table left
  // behind under its early name would show up in the list.
  EXPECT_EQ(cli(file(), "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                        "AND (name LIKE 'cloud_sync%' OR name LIKE 'ostrel_%') ORDER BY name)"),
            "cloud_sync_account_binding_pause_reasons,cloud_sync_account_settings,cloud_sync_attempts,"
            "cloud_sync_diagnostics,cloud_sync_entity_state,cloud_sync_outbox,cloud_sync_remote_entity,"
            "cloud_sync_runtime_context,cloud_sync_secret_notices,cloud_sync_snapshot_staging,"
            "cloud_sync_workspace_bindings,"
            "cloud_sync_workspace_ownership\n");
  // The query above fixes the set of tables and this loop their columns, so a new table has to be
  // entered in both places. The count also shows that the scripts put no starting rows into a
  // fresh file, not even into cloud_sync_runtime_context.
  for (const auto& [table, cols] : columns) {
    EXPECT_EQ(cli(file(), "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')"), cols + "\n");
    EXPECT_EQ(cli(file(), "SELECT count(*) FROM " + table), "0\n") << table;
  }
  // Index names keep their early spelling where the table was renamed under them.
  EXPECT_EQ(cli(file(), "SELECT group_concat(tbl_name || ':' || name, ' ') FROM (SELECT tbl_name, name FROM "
                        "sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' AND tbl_name LIKE "
                        "'cloud_sync%' ORDER BY name)"),
            "cloud_sync_account_binding_pause_reasons:idx_cloud_sync_account_pause_reasons_account "
            "cloud_sync_remote_entity:idx_cloud_sync_remote_entity_compatibility "
            "cloud_sync_snapshot_staging:idx_cloud_sync_snapshot_staging_apply "
            "cloud_sync_workspace_ownership:idx_cloud_sync_workspace_ownership_account "
            "cloud_sync_attempts:idx_ostrel_sync_attempts_recovery "
            "cloud_sync_workspace_bindings:idx_ostrel_sync_bindings_account_enabled "
            "cloud_sync_diagnostics:idx_ostrel_sync_diagnostics_recent "
            "cloud_sync_entity_state:idx_ostrel_sync_entity_state_conflicts "
            "cloud_sync_outbox:idx_ostrel_sync_outbox_due\n");
  EXPECT_EQ(cli(file(), "PRAGMA foreign_key_check"), "");
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name LIKE 'cloud_sync%'"),
            "0\n");

  // Both values are taken before the second start. An equal schema alone would not show that a
  // script had run again, so the number of applied migrations is compared too.
  const std::string schema = storage::testing::cli_schema(file());
  const std::string applied = cli(file(), "SELECT count(*) FROM _schema_migrations");
  { LocalDb again = open(); }
  EXPECT_EQ(storage::testing::cli_schema(file()), schema);
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM _schema_migrations"), applied);
  // The range runs from the first to the last version of the released table at the end of the
  // file, which makes 16. Scripts added later fall outside it, and the filter on the description
  // leaves out other migrations whose versions lie in between.
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM _schema_migrations WHERE version BETWEEN 20260727120000 AND "
                        "20260906010000 AND description LIKE '%sync%'"),
            "16\n");
}

// Tries single inserts against the constraints of the finished tables. Outgoing tables are strict
// about what they take, while the tables for incoming data must also hold kinds and payload
// versions that this build does not know.
TEST_F(SyncMigrationsTest, ChecksOfTheFinalTables) {
  LocalDb db = open();
  // The binding comes first because the sync rows refer to it. The entity state row for the cloud
  // workspace nope, which has no binding, is refused for that reason.
  exec(db, "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'W', 't', 't');"
           "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, created_at,"
           " updated_at) VALUES ('a', 'w1', 'c1', 't', 't');");
  // Stops after the first three values; each case adds the entity type, entity id, operation id,
  // operation, payload version, payload, content revision and the two times.
  const std::string outbox =
      "INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
      " operation_id, operation, payload_schema_version, canonical_payload_json, content_revision, created_at,"
      " updated_at) VALUES ('a', 'w1', 'c1', ";
  struct Case {
    std::string sql;
    bool ok;
  };
  // The refused workspace rows o2, o3 and o5 differ from the accepted o6, apart from the operation
  // id, in one value each: a null payload, payload version 2, and text that is not JSON. A null
  // payload is still allowed for an apiRequest, as o1 shows. The kind futureKind is refused in the
  // outbox and in the entity state, but accepted in the remote and staging tables with payload
  // version 7.
  const std::vector<Case> cases = {
      {outbox + "'apiRequest', 'r', 'o1', 'upsert', 1, NULL, 1, 't', 't')", true},
      {outbox + "'workspace', 'w1', 'o2', 'upsert', 1, NULL, 1, 't', 't')", false},
      {outbox + "'workspace', 'w1', 'o3', 'upsert', 2, '{}', 1, 't', 't')", false},
      {outbox + "'futureKind', 'x', 'o4', 'upsert', 1, '{}', 1, 't', 't')", false},
      {outbox + "'workspace', 'w1', 'o5', 'upsert', 1, '{bad', 1, 't', 't')", false},
      {outbox + "'workspace', 'w1', 'o6', 'upsert', 1, '{}', 1, 't', 't')", true},
      {"INSERT INTO cloud_sync_remote_entity (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " payload_schema_version, operation, canonical_payload_json, compatibility_state, created_at, updated_at)"
       " VALUES ('a', 'c1', 'futureKind', 'x', 1, 7, 'upsert', '{}', 'deferred_compatibility', 't', 't')",
       true},
      {"INSERT INTO cloud_sync_remote_entity (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " payload_schema_version, operation, canonical_payload_json, compatibility_state, created_at, updated_at)"
       " VALUES ('a', 'c1', 'sshTask', 'y', 1, 1, 'delete', '{}', 'supported', 't', 't')",
       false},
      {"INSERT INTO cloud_sync_snapshot_staging (stage_id, account_id, cloud_workspace_id, at_cursor, entity_type,"
       " entity_id, server_version, payload_schema_version, payload_json, topology_rank, created_at)"
       " VALUES ('s', 'a', 'c1', 0, 'futureKind', 'x', 1, 7, 'null', 100, 't')",
       true},
      {"INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, updated_at)"
       " VALUES ('a', 'c1', 'futureKind', 'x', 't')",
       false},
      {"INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, updated_at)"
       " VALUES ('a', 'nope', 'workspace', 'w1', 't')",
       false},
      {"INSERT INTO cloud_sync_diagnostics (account_id, category, error_code, occurred_at, source)"
       " VALUES ('a', 'permanent', 'e', 't', 'server')",
       false},
  };
  // Accepted rows stay in the database for the cases after them. The operation ids are all
  // different, so a refusal in the outbox is not caused by a duplicate.
  for (const auto& c : cases) EXPECT_EQ(db.execute(c.sql).has_value(), c.ok) << c.sql;
  // Deleting the workspace takes its binding and everything under it.
  exec(db, "DELETE FROM workspaces WHERE id = 'w1'");
  // The sum is 0 only if all three tables are empty. SQLite follows foreign keys on connections
  // that have them switched on, so the delete above has to go through db and its result is then
  // read from the file.
  EXPECT_EQ(cli(file(), "SELECT (SELECT count(*) FROM cloud_sync_outbox) + (SELECT count(*) FROM "
                        "cloud_sync_remote_entity) + (SELECT count(*) FROM cloud_sync_workspace_bindings)"),
            "0\n");
}

// Rows from the first schema name no account. The upgrade must keep them without letting them sync
// under whichever account happens to be active, so it files them under unclaimed and switches them
// off.
TEST_F(SyncMigrationsTest, UpgradeFromTheFirstMigrationParksEverything) {
  {
    // After one script the tables still have their ostrel_ names, so the rows are written under
    // those names and read back below under the cloud_sync_ ones.
    LocalDb db = open(1);
    // The cursor is still text here, and the four bindings cover a number, an empty text, a word,
    // and a number with a letter behind it.
    exec(db, R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'a', 't', 't'), ('w2', 'b', 't', 't'),
  ('w3', 'c', 't', 't'), ('w4', 'd', 't', 't');
INSERT INTO ostrel_workspace_sync_bindings (local_workspace_id, cloud_workspace_id, last_pulled_cursor, state,
  last_error, created_at, updated_at) VALUES ('w1', 'c1', '42', 'active', NULL, 't', 'u1'),
  ('w2', 'c2', '', 'active', NULL, 't', 'u2'), ('w3', 'c3', 'abc', 'error', 'boom', 't', 'u3'),
  ('w4', 'c4', '7x', 'active', NULL, 't', 'u4');
INSERT INTO ostrel_sync_outbox (operation_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,
  operation, canonical_payload_json, content_revision, created_at, updated_at) VALUES
  ('o1', 'w1', 'c1', 'workspace', 'w1', 'upsert', '{"name":"a"}', 1, 't', 'x1'),
  ('o2', 'w1', 'c1', 'workspaceVariable', 'v1', 'delete', NULL, 2, 't', 'x2');
INSERT INTO ostrel_sync_entity_state (cloud_workspace_id, entity_type, entity_id, server_version, updated_at)
  VALUES ('c1', 'workspace', 'w1', 3, 't');
)sql");
  }
  { LocalDb db = open(); }
  // The cursor becomes the number at the start of the text, or 0 without one: 42 stays 42, the
  // empty text and abc give 0, and 7x gives 7. The earlier state makes no difference: active and
  // error both end as paused, and the old error boom is replaced.
  EXPECT_EQ(cli(file(), "SELECT local_workspace_id, account_id, last_pulled_cursor, sync_enabled, state, "
                        "initialization_checkpoint, last_error FROM cloud_sync_workspace_bindings ORDER BY 1"),
            "w1|unclaimed|42|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n"
            "w2|unclaimed|0|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n"
            "w3|unclaimed|0|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n"
            "w4|unclaimed|7|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n");
  // Both intents are dead, so neither is sent. The upsert o1 loses its payload, and the delete o2
  // had no deletion time and takes it from its updated_at, x2.
  EXPECT_EQ(cli(file(), "SELECT operation_id, status, canonical_payload_json IS NULL, deleted_at, last_error FROM "
                        "cloud_sync_outbox ORDER BY 1"),
            "o1|dead|1||legacy_binding_unclaimed\no2|dead|1|x2|legacy_binding_unclaimed\n");
  // The known server version 3 survives the upgrade. The reader revision starts at 0, the same
  // value that an unknown type gets from the registry lookup.
  EXPECT_EQ(cli(file(), "SELECT account_id, sync_status, server_version, applied_reader_revision, "
                        "conflict_payload_schema_version IS NULL FROM cloud_sync_entity_state"),
            "unclaimed|paused|3|0|1\n");
  // Each binding was alone on its workspace: owned, and flagged as an ambiguous legacy pause.
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM cloud_sync_workspace_ownership"), "4\n");
  // The time of each diagnostic is the updated_at of its binding, u1 to u4, and not the time of
  // the upgrade, so the result is the same on each run.
  EXPECT_EQ(cli(file(), "SELECT cloud_workspace_id, category, error_code, occurred_at, source IS NULL FROM "
                        "cloud_sync_diagnostics ORDER BY cloud_workspace_id"),
            "c1|permanent|cloud_sync_legacy_paused_binding_ambiguous|u1|1\n"
            "c2|permanent|cloud_sync_legacy_paused_binding_ambiguous|u2|1\n"
            "c3|permanent|cloud_sync_legacy_paused_binding_ambiguous|u3|1\n"
            "c4|permanent|cloud_sync_legacy_paused_binding_ambiguous|u4|1\n");
  EXPECT_EQ(cli(file(), "PRAGMA foreign_key_check"), "");
}

// Eleven scripts end just before the one for workspace ownership, so these rows already have
// accounts but no owner. The scripts after it have to settle who owns each workspace.
TEST_F(SyncMigrationsTest, UpgradeFromMigrationElevenSettlesOwnership) {
  {
    LocalDb db = open(11);
    // Three situations: shared is bound by two accounts, one of them active; solo by one account;
    // quiet by two accounts that are both paused, with a recorded pause reason for acc2 alone.
    exec(db, R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('shared', 'a', 't', 't'), ('solo', 'b', 't', 't'),
  ('quiet', 'c', 't', 't');
INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, sync_enabled, state,
  last_error, created_at, updated_at) VALUES
  ('acc1', 'shared', 'c1', 1, 'active', NULL, 't', 'u1'),
  ('acc2', 'shared', 'c2', 0, 'paused', 'kept_code', 't', 'u2'),
  ('acc1', 'solo', 'c3', 1, 'active', NULL, 't', 'u3'),
  ('acc1', 'quiet', 'c4', 0, 'paused', NULL, 't', 'u4'),
  ('acc2', 'quiet', 'c5', 0, 'paused', NULL, 't', 'u5');
INSERT INTO cloud_sync_account_binding_pause_reasons (account_id, local_workspace_id, previous_state, created_at,
  updated_at) VALUES ('acc2', 'quiet', 'active', 't', 't');
INSERT INTO cloud_sync_diagnostics (account_id, cloud_workspace_id, category, error_code, occurred_at) VALUES
  ('acc1', 'c3', 'retryable', 'old', 't0');
)sql");
  }
  { LocalDb db = open(); }
  // Two accounts on one workspace leave it without an owner, even for shared, where just acc1 was
  // active. No account is picked by its state.
  EXPECT_EQ(cli(file(), "SELECT local_workspace_id, account_id FROM cloud_sync_workspace_ownership"), "solo|acc1\n");
  // On shared, the active binding of acc1 is switched off and put in error, while the paused one
  // of acc2 keeps its own kept_code: an error that is already there is not overwritten. On quiet,
  // acc1 has no recorded pause reason and ends with the legacy pause code, whereas acc2 has one
  // and ends with the ownership code. The binding on solo is untouched.
  EXPECT_EQ(cli(file(), "SELECT account_id, local_workspace_id, sync_enabled, state, last_error FROM "
                        "cloud_sync_workspace_bindings ORDER BY 2, 1"),
            "acc1|quiet|0|paused|cloud_sync_legacy_paused_binding_ambiguous\n"
            "acc2|quiet|0|paused|cloud_sync_workspace_ownership_ambiguous\n"
            "acc1|shared|0|error|cloud_sync_workspace_ownership_ambiguous\n"
            "acc2|shared|0|paused|kept_code\n"
            "acc1|solo|1|active|\n");
  // The four bindings of shared and quiet each get an ownership row. A legacy pause row is added
  // for paused bindings without a recorded reason, c4 and c2, but not for c5, which has one. For
  // c2 it is written although the binding keeps its own last_error. The row old from before the
  // upgrade stays as it was.
  EXPECT_EQ(cli(file(), "SELECT account_id, cloud_workspace_id, error_code, occurred_at, source IS NULL FROM "
                        "cloud_sync_diagnostics ORDER BY error_code, account_id, cloud_workspace_id"),
            "acc1|c4|cloud_sync_legacy_paused_binding_ambiguous|u4|1\n"
            "acc2|c2|cloud_sync_legacy_paused_binding_ambiguous|u2|1\n"
            "acc1|c1|cloud_sync_workspace_ownership_ambiguous|u1|1\n"
            "acc1|c4|cloud_sync_workspace_ownership_ambiguous|u4|1\n"
            "acc2|c2|cloud_sync_workspace_ownership_ambiguous|u2|1\n"
            "acc2|c5|cloud_sync_workspace_ownership_ambiguous|u5|1\n"
            "acc1|c3|old|t0|1\n");
  EXPECT_EQ(cli(file(), "PRAGMA foreign_key_check"), "");
}

// Two kinds of checksum mismatch must be told apart: one that comes from line endings alone is
// repaired in the file, and one that comes from different script text stops the run.
TEST_F(SyncMigrationsTest, CrLfChecksumIsReconciledAndChangedScriptStopsTheRun) {
  const storage::Migration& third = cloud_sync_migrator().migrations[2];
  {
    LocalDb db = open();
    // Puts the checksum of the same script with the other line endings into the file, as if a
    // build with such a copy of the script had applied it.
    auto crlf = storage::line_ending_checksums::alternate_line_ending_checksum(third.sql);
    ASSERT_TRUE(crlf);
    // The checksum is stored as raw bytes, so it is bound as a blob; bound as text it would not
    // compare equal to one.
    ASSERT_TRUE(db.execute("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2",
                           {core::sqlite::Param::blob(std::string(crlf->begin(), crlf->end())), third.version}));
  }
  { LocalDb db = open(); }
  // The stored checksum is back to the script's own.
  std::string hex;
  // The expected value is taken from the script in the set, so the check after the second start
  // proves that the row was rewritten and not merely tolerated.
  for (auto b : third.checksum) hex += fmt_hex(b);
  EXPECT_EQ(
      cli(file(), "SELECT hex(checksum) FROM _schema_migrations WHERE version = " + std::to_string(third.version)),
      hex + "\n");

  storage::Migrator changed = cloud_sync_migrator();
  // Version and description stay the same and the added line is just an SQL comment, so the
  // checksum is the one thing that differs. Even an edit without effect on the schema counts as a
  // change.
  changed.migrations[3] = storage::Migration::make(changed.migrations[3].version, changed.migrations[3].description,
                                                   changed.migrations[3].sql + "\n-- edited\n");
  auto db = LocalDb::connect_path(file());
  ASSERT_TRUE(db);
  // All scripts up to the fourth were applied to this file before, so the failure comes from
  // comparing checksums and not from running SQL.
  EXPECT_FALSE(storage::run_migrator(*db, changed));
}

// The scripts are stored with their checksums in every file they ran on, and older builds
// read the same set: a script once released never changes by a byte.
TEST(SyncMigrationScripts, ReleasedScriptsKeepTheirVersionsDescriptionsAndChecksums) {
  struct Released {
    std::int64_t version;
    std::string_view description;
    std::string_view sha384;
  };
  // The rows stand in the order of the set and are compared by position. A new script goes at the
  // end of the set; one inserted in between would shift all later rows and fail. A script is not
  // guarded until it has a row here, so a release should add one.
  const std::vector<Released> released = {
      {20260727120000, "ostrel workspace cloud sync v1",
       "2DE736638BD673496F62464B7C07F9EA5E969FB17D36F9DF3AE36B4CE05AD4FB4768AD905585AC17F9E3C7572C9E2D2A"},
      {20260728100000, "ostrel cloud sync recovery and accounts",
       "0CD69F125E46F7FCF787AE9EB049503D916A295FF759F40F1CC1B787C0285D9212E7E2861CC51D136B84B640EB101DE4"},
      {20260729120000, "ostrel global sync settings",
       "B9553D5C6954DC3800DCA3B05C223E2A703CE982789A654174A51B0CA558B1EC95CCB6A95625B2130FDB2030630EBA32"},
      {20260813010000, "ostrel api client cloud sync entities",
       "4D38B707F2A0E316FCF9BF15E8A5C034A83F5AD8504471F6886F4925D46306B54B5DA3DF4DA7CB9C60AC59B4FB209028"},
      {20260817020000, "ostrel ssh task cloud sync entities",
       "404C58B0E3A918F41E3DAD214F5CAB416D0A2311E9B286D92BA9F775AC4E4E0B6173BFE4B36901A976E615F09F0A2FFD"},
      {20260818010000, "ostrel ssh task v3 bootstrap state",
       "A6DA2DDD9036AE8D2ACC300E1BBBCC32FE30EA24F4CC13F125DC9419A49A8EB8B84F7E3BC06E8CE4F8168F71E046D668"},
      {20260821055320, "ostrel connection cloud sync protocol v4",
       "B2803342A875109325D571ECE0736D69207101541BA0E26157685995028EEB830AA15B8E4768C9EFB1806701809CD485"},
      {20260821120000, "ostrel connection cloud sync v4 reconciliation retry",
       "E42CD1178A58F620EB9B9491B29B4F0097EE7C2B5DCD43BC83EC60B1CFCB205FF2CEECA24E0430400B7CA641C151122B"},
      {20260827010000, "core cloud sync table rename",
       "7CE7D98F4ADE3C6ECB6ED93DC8082CEBA3DB32032FE33A701F33CE6A47AD6320B6E4B10F75453853B76FC0EDFBDF141E"},
      {20260903010000, "core cloud sync api v2 bootstrap state",
       "C1B08773AE1B8838862172B6297241372F25D88048409D04C4B26CDCC63A3B90532B81D73065347CF63452807C24C83A"},
      {20260903020000, "core cloud sync account pause reasons",
       "09652B5B2C91E2F9FA0E477A5AAF21460C9B5906B93F6F3277068B81CCF0FF3538373CECE8D1D092900651138751FEB1"},
      {20260903030000, "core cloud sync workspace ownership",
       "430D173A1168600DA944267CDA39EABF86A65339BD5EEA0C018DF859E2AE101101FCA4C383382C2982F19A58A4215FC6"},
      {20260903040000, "core cloud sync legacy safety",
       "900BA694D8F4F189EBB6B797635F928B542221C35F5F1F3C1458125A2F9C78C7DC7B0906F5F4B86507735E5969D2D0F7"},
      {20260904010000, "core cloud sync diagnostic context",
       "DF69472F7A10B064CC848864AD10328ECEBA00D8D35E87392B57D53F7A64910225A507FAAADAE345062DD5B122E38B71"},
      {20260904020000, "core cloud sync entity registry",
       "AB5038EF18D6F6F0A2CB434FCD2E79D6683BD5C34024A8E704C34C4F13A1ABD197A085BA01D36D9954460793562917E1"},
      {20260906010000, "core cloud sync applied reader revision",
       "0D12D9F47785402159C9A19D8C6794E3A6FEF20C54C9816272ADAB4A66A716B51C75FD59AB14DC3772350A09EBFA04D1"},
  };
  const auto& migrations = cloud_sync_migrator().migrations;
  // The set may be longer than the table, but not shorter. The check has to stop the test, because
  // the loop below indexes the set by the table's length.
  ASSERT_GE(migrations.size(), released.size());
  for (std::size_t i = 0; i < released.size(); ++i) {
    std::string hex;
    for (auto b : migrations[i].checksum) hex += fmt_hex(b);
    EXPECT_EQ(migrations[i].version, released[i].version) << i;
    EXPECT_EQ(migrations[i].description, released[i].description) << i;
    // A mismatch is fixed by restoring the script and putting the change into a new migration.
    // Editing the checksum here instead would let the test pass while files that ran the released
    // script refuse to open, as the test before this one shows.
    EXPECT_EQ(hex, released[i].sha384) << migrations[i].version;
  }
}

}  // namespace
}  // namespace ostrel::sync
