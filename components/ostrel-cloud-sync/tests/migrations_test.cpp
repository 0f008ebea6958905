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

std::string fmt_hex(std::uint8_t b) {
  const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

// The sync set cut down to its first n migrations (a file as an older build left it).
storage::Migrator sync_prefix(std::size_t n) {
  storage::Migrator m = cloud_sync_migrator();
  m.migrations.resize(n);
  return m;
}

std::string cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = run_command("sqlite3 " + quote(db.string()) + " " + quote(sql));
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.output;
  return r.output;
}

class SyncMigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "ostrel.sqlite"; }

  // Core set, then the first n sync migrations (all when n is none).
  LocalDb open(std::optional<std::size_t> n = std::nullopt) {
    auto db = LocalDb::connect_path(file());
    EXPECT_TRUE(db) << db.error().message();
    auto core = db->migrate();
    EXPECT_TRUE(core) << core.error().message();
    auto sync = n ? storage::run_migrator(*db, sync_prefix(*n)) : migrate_cloud_sync(*db);
    EXPECT_TRUE(sync) << sync.error().message();
    return std::move(*db);
  }

  void exec(const LocalDb& db, std::string_view sql) {
    auto r = db.exec_script(sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }

  TempDir dir_;
};

TEST_F(SyncMigrationsTest, FreshFileHasTheFinalSchemaAndASecondStartAppliesNothing) {
  { LocalDb db = open(); }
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
       "conflict_operation_id,updated_at,conflict_payload_schema_version,applied_reader_revision"},
      {"cloud_sync_remote_entity",
       "account_id,cloud_workspace_id,entity_type,entity_id,parent_entity_id,server_version,payload_schema_version,"
       "operation,canonical_payload_json,deleted_at,operation_id,compatibility_state,created_at,updated_at"},
      {"cloud_sync_snapshot_staging",
       "stage_id,account_id,cloud_workspace_id,at_cursor,entity_type,entity_id,parent_entity_id,server_version,"
       "payload_schema_version,payload_json,topology_rank,created_at"},
      {"cloud_sync_diagnostics",
       "id,account_id,cloud_workspace_id,category,error_code,entity_type,entity_id,occurred_at,request_id,"
       "http_status,phase,operation_id,operation_index,source"},
      {"cloud_sync_account_settings", "account_id,sync_enabled,updated_at"},
      {"cloud_sync_runtime_context", "singleton,active_account_id,generation,updated_at"},
      {"cloud_sync_account_binding_pause_reasons",
       "account_id,local_workspace_id,previous_state,created_at,updated_at"},
      {"cloud_sync_workspace_ownership", "local_workspace_id,account_id,cloud_workspace_id,created_at,updated_at"},
  };
  EXPECT_EQ(cli(file(), "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                        "AND (name LIKE 'cloud_sync%' OR name LIKE 'ostrel_%') ORDER BY name)"),
            "cloud_sync_account_binding_pause_reasons,cloud_sync_account_settings,cloud_sync_attempts,"
            "cloud_sync_diagnostics,cloud_sync_entity_state,cloud_sync_outbox,cloud_sync_remote_entity,"
            "cloud_sync_runtime_context,cloud_sync_snapshot_staging,cloud_sync_workspace_bindings,"
            "cloud_sync_workspace_ownership\n");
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

  const std::string schema = storage::testing::cli_schema(file());
  const std::string applied = cli(file(), "SELECT count(*) FROM _schema_migrations");
  { LocalDb again = open(); }
  EXPECT_EQ(storage::testing::cli_schema(file()), schema);
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM _schema_migrations"), applied);
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM _schema_migrations WHERE version BETWEEN 20260727120000 AND "
                        "20260906010000 AND description LIKE '%sync%'"),
            "16\n");
}

TEST_F(SyncMigrationsTest, ChecksOfTheFinalTables) {
  LocalDb db = open();
  exec(db, "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'W', 't', 't');"
           "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, created_at,"
           " updated_at) VALUES ('a', 'w1', 'c1', 't', 't');");
  const std::string outbox =
      "INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
      " operation_id, operation, payload_schema_version, canonical_payload_json, content_revision, created_at,"
      " updated_at) VALUES ('a', 'w1', 'c1', ";
  struct Case {
    std::string sql;
    bool ok;
  };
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
  for (const auto& c : cases) EXPECT_EQ(db.execute(c.sql).has_value(), c.ok) << c.sql;
  // Deleting the workspace takes its binding and everything under it.
  exec(db, "DELETE FROM workspaces WHERE id = 'w1'");
  EXPECT_EQ(cli(file(), "SELECT (SELECT count(*) FROM cloud_sync_outbox) + (SELECT count(*) FROM "
                        "cloud_sync_remote_entity) + (SELECT count(*) FROM cloud_sync_workspace_bindings)"),
            "0\n");
}

TEST_F(SyncMigrationsTest, UpgradeFromTheFirstMigrationParksEverything) {
  {
    LocalDb db = open(1);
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
  EXPECT_EQ(cli(file(), "SELECT local_workspace_id, account_id, last_pulled_cursor, sync_enabled, state, "
                        "initialization_checkpoint, last_error FROM cloud_sync_workspace_bindings ORDER BY 1"),
            "w1|unclaimed|42|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n"
            "w2|unclaimed|0|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n"
            "w3|unclaimed|0|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n"
            "w4|unclaimed|7|0|paused|legacy-unclaimed|legacy_binding_unclaimed\n");
  EXPECT_EQ(cli(file(), "SELECT operation_id, status, canonical_payload_json IS NULL, deleted_at, last_error FROM "
                        "cloud_sync_outbox ORDER BY 1"),
            "o1|dead|1||legacy_binding_unclaimed\no2|dead|1|x2|legacy_binding_unclaimed\n");
  EXPECT_EQ(cli(file(), "SELECT account_id, sync_status, server_version, applied_reader_revision, "
                        "conflict_payload_schema_version IS NULL FROM cloud_sync_entity_state"),
            "unclaimed|paused|3|0|1\n");
  // Each binding was alone on its workspace: owned, and flagged as an ambiguous legacy pause.
  EXPECT_EQ(cli(file(), "SELECT count(*) FROM cloud_sync_workspace_ownership"), "4\n");
  EXPECT_EQ(cli(file(), "SELECT cloud_workspace_id, category, error_code, occurred_at, source IS NULL FROM "
                        "cloud_sync_diagnostics ORDER BY cloud_workspace_id"),
            "c1|permanent|cloud_sync_legacy_paused_binding_ambiguous|u1|1\n"
            "c2|permanent|cloud_sync_legacy_paused_binding_ambiguous|u2|1\n"
            "c3|permanent|cloud_sync_legacy_paused_binding_ambiguous|u3|1\n"
            "c4|permanent|cloud_sync_legacy_paused_binding_ambiguous|u4|1\n");
  EXPECT_EQ(cli(file(), "PRAGMA foreign_key_check"), "");
}

TEST_F(SyncMigrationsTest, UpgradeFromMigrationElevenSettlesOwnership) {
  {
    LocalDb db = open(11);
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
  EXPECT_EQ(cli(file(), "SELECT local_workspace_id, account_id FROM cloud_sync_workspace_ownership"), "solo|acc1\n");
  EXPECT_EQ(cli(file(), "SELECT account_id, local_workspace_id, sync_enabled, state, last_error FROM "
                        "cloud_sync_workspace_bindings ORDER BY 2, 1"),
            "acc1|quiet|0|paused|cloud_sync_legacy_paused_binding_ambiguous\n"
            "acc2|quiet|0|paused|cloud_sync_workspace_ownership_ambiguous\n"
            "acc1|shared|0|error|cloud_sync_workspace_ownership_ambiguous\n"
            "acc2|shared|0|paused|kept_code\n"
            "acc1|solo|1|active|\n");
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

TEST_F(SyncMigrationsTest, CrLfChecksumIsReconciledAndChangedScriptStopsTheRun) {
  const storage::Migration& third = cloud_sync_migrator().migrations[2];
  {
    LocalDb db = open();
    auto crlf = storage::line_ending_checksums::alternate_line_ending_checksum(third.sql);
    ASSERT_TRUE(crlf);
    ASSERT_TRUE(db.execute("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2",
                           {core::sqlite::Param::blob(std::string(crlf->begin(), crlf->end())), third.version}));
  }
  { LocalDb db = open(); }
  // The stored checksum is back to the script's own.
  std::string hex;
  for (auto b : third.checksum) hex += fmt_hex(b);
  EXPECT_EQ(
      cli(file(), "SELECT hex(checksum) FROM _schema_migrations WHERE version = " + std::to_string(third.version)),
      hex + "\n");

  storage::Migrator changed = cloud_sync_migrator();
  changed.migrations[3] = storage::Migration::make(changed.migrations[3].version, changed.migrations[3].description,
                                                   changed.migrations[3].sql + "\n-- edited\n");
  auto db = LocalDb::connect_path(file());
  ASSERT_TRUE(db);
  EXPECT_FALSE(storage::run_migrator(*db, changed));
}

}  // namespace
}  // namespace ostrel::sync
