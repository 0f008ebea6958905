/*
 * Checks how sync records are built from SQLite rows and how a stored remote entity becomes a
 * change. The row tests run a literal SELECT on an in-memory database and hand the resulting row
 * to a from_row function, so column names, order and storage types are set by the SQL text and no
 * table is needed. The as_change tests need no database: they fill a record in memory and compare
 * the change, or the error, that comes back.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "ostrel/sync/records.hpp"

namespace ostrel::sync {
namespace {

class RowRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = core::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
  }
  // Returns a value, so it can't use the ASSERT macros, which need a void function. A failed query
  // is recorded with its select text and an empty Row is handed on.
  core::sqlite::Row row(const std::string& select) {
    auto r = conn_->query_one("SELECT " + select);
    EXPECT_TRUE(r && *r) << select;
    return r && *r ? **r : core::sqlite::Row{};
  }
  std::optional<core::sqlite::Connection> conn_;
};

// Leaves out sync_enabled on purpose: each case adds that column itself, before or after these,
// with the type under test.
constexpr const char* kBinding =
    "'a' AS account_id, 'w' AS local_workspace_id, 'c' AS cloud_workspace_id, 4 AS last_pulled_cursor, "
    "'active' AS state, NULL AS initial_cursor, 0 AS initial_total, 0 AS initial_confirmed, "
    "NULL AS initialization_checkpoint, 2 AS generation, NULL AS last_success_at, NULL AS last_error, "
    "0 AS consecutive_failure_count";

TEST_F(RowRecordsTest, ColumnsAreReadByNameWithStrictTypes) {
  struct Case {
    std::string select;
    std::optional<bool> enabled;  // none: the read fails
  };
  // The first two cases move sync_enabled and add an unknown column, which shows that position
  // doesn't matter. Any nonzero integer is true, so 2 reads as true, while the text '1' and the
  // real 1.0 are refused, not converted.
  const std::vector<Case> cases = {
      {std::string("1 AS sync_enabled, ") + kBinding, true},
      {std::string(kBinding) + ", 'extra' AS other, 0 AS sync_enabled", false},
      {std::string(kBinding) + ", 2 AS sync_enabled", true},
      {std::string(kBinding) + ", '1' AS sync_enabled", std::nullopt},
      {std::string(kBinding) + ", 1.0 AS sync_enabled", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = SyncBinding::from_row(row(c.select));
    ASSERT_EQ(b.has_value(), c.enabled.has_value()) << c.select;
    if (b) {
      EXPECT_EQ(b->sync_enabled, *c.enabled);
      EXPECT_EQ(b->last_pulled_cursor, 4);
      EXPECT_FALSE(b->initial_cursor);
    } else {
      EXPECT_NE(b.error().message().find("sync_enabled"), std::string::npos) << b.error().message();
    }
  }
  // Every field is looked up, optional ones too; an integer column takes no text.
  std::string without_optional = std::string(kBinding) + ", 1 AS sync_enabled";
  // The count 20 is the exact length of the searched text with its comma and trailing space, so
  // the SELECT stays valid after the cut.
  without_optional.replace(without_optional.find("NULL AS last_error, "), 20, "");
  EXPECT_FALSE(SyncBinding::from_row(row(without_optional)));
  std::string text_cursor = std::string(kBinding) + ", 1 AS sync_enabled";
  text_cursor.replace(text_cursor.find("4 AS"), 4, "'4' AS");
  EXPECT_FALSE(SyncBinding::from_row(row(text_cursor)));

  auto dead = DeadLetterView::from_row(
      row("'o' AS operation_id, 'sshTask' AS entity_type, 't' AS entity_id, NULL AS entity_name, "
          "COALESCE(NULL, 'cloud_sync_permanent_failure') AS error_code"));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->error_code, "cloud_sync_permanent_failure");
  EXPECT_FALSE(dead->entity_name);

  auto event = SyncDiagnosticEvent::from_row(
      row("NULL AS source, 'permanent' AS category, 'e' AS error_code, NULL AS request_id, NULL AS http_status, "
          "NULL AS phase, NULL AS operation_id, NULL AS operation_index, NULL AS entity_type, NULL AS entity_id, "
          "'t' AS occurred_at"));
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->source);
}

RemoteEntityRecord record(std::string operation, std::optional<std::string> payload, std::optional<std::string> op_id) {
  RemoteEntityRecord r;
  r.entity_type = "futureKind";
  r.entity_id = "e";
  r.server_version = 3;
  r.payload_schema_version = 7;
  r.operation = std::move(operation);
  r.canonical_payload_json = std::move(payload);
  r.operation_id = std::move(op_id);
  if (r.operation == "delete") r.deleted_at = "2026-01-01T00:00:00+00:00";
  return r;
}

TEST(RemoteEntityRecordTest, AsChange) {
  // With no operation id the change gets a fixed placeholder id. The payload comes out with its
  // keys sorted, and 1.50 keeps its trailing zero, so the number isn't passed through a double.
  auto up = record("upsert", R"({"b":1.50,"a":null})", std::nullopt).as_change(9);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->operation_id, "snapshot-remote-record");
  EXPECT_EQ(up->cursor, 9);
  EXPECT_EQ(up->entity_type, "futureKind");
  EXPECT_EQ(up->payload_schema_version, 7);
  EXPECT_EQ(json::to_string(*up->payload), R"({"a":null,"b":1.50})");
  auto del = record("delete", std::nullopt, "op").as_change(1);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->operation, SyncOperation::Delete);
  EXPECT_EQ(del->operation_id, "op");
  EXPECT_FALSE(del->payload);
  EXPECT_EQ(del->deleted_at, "2026-01-01T00:00:00+00:00");
  // Operation names are case-sensitive and limited to known words, and a payload that doesn't
  // parse gives the same InvalidData.
  for (const auto& bad : {record("Upsert", "{}", {}), record("update", "{}", {}), record("upsert", "{bad", {})})
    EXPECT_EQ(bad.as_change(1).error(), SyncError::InvalidData);
}

}  // namespace
}  // namespace ostrel::sync
